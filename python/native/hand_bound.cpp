// The methods whose arguments or results are more than integers: records with arrays, text,
// byte strings, the entry tables, blocks and the download.
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding.h"
#include "catalogue/entry_word.h"
#include "commands/commands.h"
#include "download/download.h"
#include "link/link.h"
#include "tables/tables.h"

namespace hidpy {

namespace {

// The bytes of a bytes-like argument (bytes, bytearray, memoryview, ...), at most `max`.
std::string TakeBytes(const char *method, const char *name, py::handle value, size_t min, size_t max)
{
    // The type is checked before the buffer is requested so the error names the method and
    // argument, where PyObject_GetBuffer's own would not.
    if (PyUnicode_Check(value.ptr()) || !PyObject_CheckBuffer(value.ptr()))
        throw py::type_error(std::string("hidctl: ") + method + ": " + name +
                             " must be bytes-like, not " + Py_TYPE(value.ptr())->tp_name);
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes; an object that cannot give it, such as a
    // memoryview with a step, fails here with Python's own error.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw py::error_already_set();
    // A copy, because the library reads it later with the GIL released, when another Python thread
    // could change or resize a bytearray.
    std::string bytes(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    // Both limits are inclusive. With limits 1 and 64, 65 bytes raise "data of 65 bytes, outside 1
    // to 64".
    if (bytes.size() < min || bytes.size() > max)
        throw py::value_error(std::string("hidctl: ") + method + ": " + name + " of " +
                              std::to_string(bytes.size()) + " bytes, outside " +
                              std::to_string(min) + " to " + std::to_string(max) +
                              "; nothing sent");
    return bytes;
}

// The pointer holds only as long as the string lives unchanged, so callers keep the string in
// their own frame until Run or Locked returns.
const uint8_t *Data(const std::string &bytes)
{
    return reinterpret_cast<const uint8_t *>(bytes.data());
}

// Copies the bytes into a new Python object, so it needs the GIL and is called after Run has
// returned.
py::bytes Bytes(const std::vector<uint8_t> &bytes)
{
    return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// The kind matters only when the result is not negative: a missing acknowledgement then raises for
// WRITE and is let through for READ.
enum Kind { READ, WRITE };

// Runs `call` on the Device; a negative result (or, for a WRITE, a missing acknowledgement)
// raises hidctl.DeviceError naming the method and the library function, with the call's code
// and the link's messages of the call.
template <typename F> void Run(Device &device, Kind kind, const char *method, const char *function, F &&call)
{
    // Naming the method here lets RunLocked add its note to an exception raised by a callback, and
    // raise a signal that arrived during a call that finished.
    Failure failure;
    failure.method = method;
    // The call has ended when Locked returns, which is why callers may pass lambdas that capture
    // their locals by reference. Such a lambda runs without the GIL and must not touch Python
    // objects.
    int result = Locked(device, std::forward<F>(call), &failure);
    if (Failed(result, failure, kind == WRITE))
        RaiseDeviceError(method, function, result, failure);
}

// ---- entries ----

using hidctl::catalogue::ENTRY_FIELDS;
using hidctl::catalogue::ENTRY_WORD_FIELDS;
using hidctl::catalogue::TABLE_B_ENTRY_FIELDS;

// The argument checks of an entry's fields: the catalogue's names and ranges, in its order (the
// EntryWord's fields, then table B's words).
template <size_t... I>
constexpr std::array<Field, sizeof...(I)> EntryFields(std::index_sequence<I...>)
{
    // The choice count keeps its default of 0, so an entry's field is checked against min and max
    // alone.
    return {{Field{ENTRY_FIELDS[I].name, ENTRY_FIELDS[I].min, ENTRY_FIELDS[I].max}...}};
}
// Sized for table B. Table A uses the first ENTRY_WORD_FIELDS elements of the same array, which
// works because the catalogue lists the shared fields first.
constexpr auto ENTRY_ARGUMENTS = EntryFields(std::make_index_sequence<TABLE_B_ENTRY_FIELDS>{});

// One entry of either table, with room for the longer one. For table A the values past
// ENTRY_WORD_FIELDS stay 0 and are not used.
struct Entry {
    long long v[TABLE_B_ENTRY_FIELDS];
};

// The fields of each entry, from objects with the fields as attributes (TableAEntry,
// TableBEntry) or sequences of them in order; every entry is checked before anything is sent.
std::vector<Entry> TakeEntries(const char *method, py::handle entries, size_t fields, size_t max)
{
    // The entries are walked once, so a generator works as well as a list.
    std::vector<Entry> taken;
    for (py::handle entry : py::iter(entries)) {
        // Tested when a further entry arrives, before it is read: exactly `max` entries pass, and
        // an endless generator is stopped at the one after them.
        if (taken.size() == max)
            throw py::value_error(std::string("hidctl: ") + method + ": more than " +
                                  std::to_string(max) + " entries; nothing sent");
        Entry e = {};
        // Subclasses count too, so a namedtuple is read by position and must have the exact
        // length. Any other object is read by attribute name, and attributes beyond the needed
        // ones are ignored.
        bool sequence = PyTuple_Check(entry.ptr()) || PyList_Check(entry.ptr());
        if (sequence && static_cast<size_t>(py::len(entry)) != fields)
            throw py::value_error(std::string("hidctl: ") + method + ": entry " +
                                  std::to_string(taken.size()) + " has " +
                                  std::to_string(py::len(entry)) + " fields, not " +
                                  std::to_string(fields) + "; nothing sent");
        for (size_t f = 0; f < fields; ++f) {
            py::object value = sequence ? py::reinterpret_borrow<py::object>(entry[py::int_(f)])
                                        : entry.attr(ENTRY_ARGUMENTS[f].name);
            // The entry is appended after its fields are checked, so the current size is its index
            // from 0: a bad value in the third entry is reported for "entry 2".
            std::string where = std::string(method) + ": entry " + std::to_string(taken.size());
            e.v[f] = TakeInt(where.c_str(), ENTRY_ARGUMENTS[f], value);
        }
        taken.push_back(e);
    }
    return taken;
}

// Calls an add operation with the entry's values in the catalogue's order, each as it takes it.
template <typename... A, size_t... I>
int Add(int (*add)(A...), const Entry &e, std::index_sequence<I...>)
{
    // The casts narrow from long long to the operation's own parameter types, relying on TakeInt
    // having checked each value's range. Values are matched by position, so the operation's
    // parameters must keep the catalogue's order.
    return add(static_cast<A>(e.v[I])...);
}
template <typename... A>
int Add(int (*add)(A...), const Entry &e)
{
    // The index sequence comes from the operation's parameter count, so this bound keeps Add from
    // reading past Entry::v.
    static_assert(sizeof...(A) <= TABLE_B_ENTRY_FIELDS, "an add operation takes an entry's fields");
    return Add(add, e, std::index_sequence_for<A...>{});
}

// Calls a get operation for entry `index`, keeping what it delivers in `e`.
template <typename... P, size_t... I>
int Get(int (*get)(int32_t, P *...), int32_t index, Entry &e, std::index_sequence<I...>)
{
    // The library writes into variables of its own types, which are then widened into the entry.
    // The copy happens even when the get fails, so the caller must look at the result before using
    // `e`.
    std::tuple<P...> out{};
    int result = get(index, &std::get<I>(out)...);
    ((e.v[I] = static_cast<long long>(std::get<I>(out))), ...);
    return result;
}
template <typename... P>
int Get(int (*get)(int32_t, P *...), int32_t index, Entry &e)
{
    static_assert(sizeof...(P) <= TABLE_B_ENTRY_FIELDS, "a get operation delivers an entry's fields");
    return Get(get, index, e, std::index_sequence_for<P...>{});
}

// An entry read back as its record: the flags as bools, the other fields as ints.
py::object EntryObject(const py::object &type, const Entry &e, bool b)
{
    py::list values;
    // The record's length comes from the table: `b` picks table B's fields, otherwise the loop
    // stops after those of the EntryWord.
    for (int f = 0; f < (b ? TABLE_B_ENTRY_FIELDS : ENTRY_WORD_FIELDS); ++f) {
        if (ENTRY_FIELDS[f].truth)
            values.append(py::bool_(e.v[f] != 0));
        else
            values.append(e.v[f]);
    }
    // The values are passed by position, so the record type must declare its fields in the
    // catalogue's order.
    return type(*values);
}

py::object Entries()
{
    // Imported on first use and deliberately not destroyed: a static py::object would drop its
    // reference at process exit, when the interpreter may already be gone.
    static py::object *module = new py::object(py::module_::import("hidctl._entries"));
    return *module;
}

py::object UploadTable(Device &device, py::handle entries, bool clear, bool b)
{
    const char *method = b ? "upload_table_b" : "upload_table_a";
    // Reports a closed Device before looking at the arguments. Converting them can run Python code
    // that closes it, a case RunLocked catches with its own check.
    CheckOpen(device);
    // All conversion from Python objects happens here, with the GIL held; the lambda below sees
    // plain integers only.
    std::vector<Entry> taken = TakeEntries(method, entries, b ? TABLE_B_ENTRY_FIELDS : ENTRY_WORD_FIELDS,
                                           b ? TABLE_B_CAPACITY : TABLE_A_CAPACITY);
    // As the tool has it: an empty upload, which wipes the device table, only when asked for.
    if (taken.empty() && !clear)
        throw py::value_error(std::string("hidctl: ") + method + ": no entries; " + method +
                              "([], clear=True) uploads an empty table; nothing sent");
    // Clearing, adding and uploading share one locked call, so another thread's call on this
    // Device cannot slip in between and change the table being built. For an empty upload the loop
    // adds nothing and the cleared table is sent.
    Run(device, WRITE, method, b ? "UploadTableB" : "UploadTableA", [&] {
        b ? ClearTableB() : ClearTableA();
        for (const Entry &e : taken)
            if ((b ? Add(&AddTableBEntry, e) : Add(&AddTableAEntry, e)) != 0)
                return -3; // ruled out by the checks above
        return b ? UploadTableB() : UploadTableA();
    });
    return py::none();
}

py::list ReadTable(Device &device, py::handle countObject, bool b)
{
    const char *method = b ? "read_table_b" : "read_table_a";
    CheckOpen(device);
    Field countField = {"count", 0, b ? TABLE_B_CAPACITY : TABLE_A_CAPACITY};
    // The check against the table's capacity comes first, so the value fits int32_t.
    int32_t count = static_cast<int32_t>(TakeInt(method, countField, countObject));
    std::vector<Entry> read;
    // The entries are gathered as plain C++ values because the GIL is released here; the Python
    // records are built after the call.
    Run(device, READ, method, b ? "ReadTableB" : "ReadTableA", [&] {
        // The read fetches the entries into the library, and the loop below then takes them out
        // one index at a time.
        int r = b ? ReadTableB(count) : ReadTableA(count);
        if (r < 0)
            return r;
        // Zeroed once and reused: each successful get overwrites its table's fields, and the copy
        // pushed into the list is independent of the next round.
        Entry e = {};
        for (int32_t i = 0;; ++i) {
            if ((b ? Get(&GetTableBEntry, i, e) : Get(&GetTableAEntry, i, e)) != 0)
                break;
            // The walk ends at the first index the get operation refuses, so the list's length
            // follows what the library holds and may be smaller than `count`.
            read.push_back(e);
        }
        return r;
    });
    // Reached only when the read succeeded, since Run raises otherwise.
    py::object type = Entries().attr(b ? "TableBEntry" : "TableAEntry");
    py::list list;
    for (const Entry &e : read)
        list.append(EntryObject(type, e, b));
    return list;
}

// ---- byte strings ----

py::object UploadBytes(Device &device, py::handle data, bool b)
{
    const char *method = b ? "upload_bytes_b" : "upload_bytes_a";
    CheckOpen(device);
    // The minimum of 1 refuses an empty string with ValueError before the library is called.
    std::string bytes = TakeBytes(method, "data", data, 1, b ? MAX_BYTES_B : MAX_BYTES_A);
    auto count = static_cast<uint32_t>(bytes.size());
    Run(device, WRITE, method, b ? "UploadBytesB" : "UploadBytesA",
        [&] { return b ? UploadBytesB(Data(bytes), count) : UploadBytesA(Data(bytes), count); });
    return py::none();
}

py::bytes ReadBytes(Device &device, py::handle countObject, bool b)
{
    const char *method = b ? "read_bytes_b" : "read_bytes_a";
    CheckOpen(device);
    // The device answers a read with the whole string (64 or 256 bytes, in two or five reports),
    // and ReadBytesA/B copy `count` bytes from the reports whatever the reply's length says:
    // beyond the string they would be the reports' padding, beyond the reports a wait for one
    // that never comes.
    Field countField = {"count", 0, b ? MAX_BYTES_B : MAX_BYTES_A};
    auto count = static_cast<uint32_t>(TakeInt(method, countField, countObject));
    // Sized before the call, as the library writes straight into it. It starts zero-filled, so a
    // byte the library left unwritten would read as 0.
    std::vector<uint8_t> dest(count);
    Run(device, READ, method, b ? "ReadBytesB" : "ReadBytesA",
        [&] { return b ? ReadBytesB(dest.data(), count) : ReadBytesA(dest.data(), count); });
    return Bytes(dest);
}

// ---- blocks of 0x1A3B ----

const Field BLOCK_FLAG = {"flag", 0, 255};
// The maximum is the whole range of uint32_t, so the cast after the check loses nothing.
const Field BLOCK_VALUE32 = {"value32", 0, 0xFFFFFFFFll};
// The library takes this value as a uint32_t, so the 16-bit limit is enforced here: 65536 raises
// ValueError instead of being passed on.
const Field BLOCK_VALUE16 = {"value16", 0, 0xFFFF};
// This value also sizes the buffer Get1A3BMethod allocates for the reply.
const Field BLOCK_REPLY = {"reply_length", 0, MAX_GET_1A3B_REPLY};

py::object Set1A3BMethod(Device &device, py::handle flag, py::handle value32, py::handle value16,
                         py::handle data)
{
    const char *method = "set_1a3b";
    CheckOpen(device);
    // Arguments are checked in signature order, and the first bad one raises before the library is
    // called.
    auto f = static_cast<uint8_t>(TakeInt(method, BLOCK_FLAG, flag));
    auto v32 = static_cast<uint32_t>(TakeInt(method, BLOCK_VALUE32, value32));
    auto v16 = static_cast<uint32_t>(TakeInt(method, BLOCK_VALUE16, value16));
    std::string bytes = TakeBytes(method, "data", data, 0, MAX_SET_1A3B_DATA);
    // Empty data is allowed and goes out as length 0 with a valid pointer, since a std::string's
    // data is not null.
    Run(device, WRITE, method, "Set1A3B",
        [&] { return Set1A3B(f, v32, v16, static_cast<uint32_t>(bytes.size()), Data(bytes)); });
    return py::none();
}

py::bytes Get1A3BMethod(Device &device, py::handle flag, py::handle value32, py::handle value16,
                        py::handle replyLength, py::handle data)
{
    const char *method = "get_1a3b";
    CheckOpen(device);
    auto f = static_cast<uint8_t>(TakeInt(method, BLOCK_FLAG, flag));
    auto v32 = static_cast<uint32_t>(TakeInt(method, BLOCK_VALUE32, value32));
    auto v16 = static_cast<uint32_t>(TakeInt(method, BLOCK_VALUE16, value16));
    auto length = static_cast<uint32_t>(TakeInt(method, BLOCK_REPLY, replyLength));
    std::string bytes = TakeBytes(method, "data", data, 0, MAX_GET_1A3B_DATA);
    std::vector<uint8_t> dest(length);
    // Two lengths stand side by side here: first the size of the request's data, then that of the
    // reply buffer. Swapped, they would still compile, and the library would be told the wrong
    // size for `dest`.
    Run(device, READ, method, "Get1A3B", [&] {
        return Get1A3B(f, v32, v16, static_cast<uint32_t>(bytes.size()), length, Data(bytes),
                       dest.data());
    });
    // Returns reply_length bytes; a non-negative result of the call is not used to shorten them.
    return Bytes(dest);
}

// ---- download ----

py::object Send0025BlockMethod(Device &device, py::handle data)
{
    const char *method = "send_0025_block";
    CheckOpen(device);
    // One call sends one block, so longer data is refused here rather than split; Download does
    // the splitting.
    std::string bytes = TakeBytes(method, "data", data, 0, MAX_BLOCK_BYTES);
    Run(device, WRITE, method, "Send0025Block",
        [&] { return Send0025Block(Data(bytes), static_cast<uint32_t>(bytes.size())); });
    return py::none();
}

// A call of the Device's own that runs callbacks with the Device free between its library calls
// (download's progress): the Device is not closed meanwhile.
class Running {
public:
    // Keeps the thread recorded before, so a download started from inside another's progress
    // callback hands the outer one's thread back when it ends. Both fields are guarded by the GIL,
    // which must be held here and in the destructor.
    explicit Running(Device &device) : device_(device), thread_(device.runningThread)
    {
        ++device_.running;
        device_.runningThread = PyThread_get_thread_ident();
    }
    ~Running()
    {
        // Runs on exceptions too, so a stopped or failed download does not leave the Device marked
        // as running.
        --device_.running;
        device_.runningThread = thread_;
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

private:
    Device &device_;
    unsigned long thread_;
};

py::object Download(Device &device, py::handle data, py::object progress)
{
    const char *method = "download";
    CheckOpen(device);
    // There is no practical upper limit. Empty data is accepted: the loop is skipped and only the
    // final wait runs.
    std::string bytes = TakeBytes(method, "data", data, 0, PY_SSIZE_T_MAX);
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("hidctl: download: progress must be callable(done, total) or None");
    // Placed after the argument checks and before the first block, so it covers the sends, the
    // callbacks and the wait.
    Running running(device);
    const size_t total = bytes.size();
    // Bytes the library has reported as sent. It is the offset of the next block and the figure
    // given to progress and to the notes.
    size_t done = 0;
    // Stopped between two blocks (Ctrl-C, or what a callback raised): said so on the exception.
    auto stopped = [&] {
        // Replaces the code left by the last send, which may have succeeded, so last_error tells
        // of the stop.
        SetLastError(device, HIDLINK_E_CANCELLED);
        // Needs the Python error to be set. The throw comes last because error_already_set takes
        // that error out of the interpreter, note included.
        AddNote("hidctl: download stopped after " + std::to_string(done) + " of " + std::to_string(total) +
                " bytes");
        throw py::error_already_set();
    };
    // With 504-byte blocks, 1200 bytes go out as 504, 504 and 192, and `done` passes through 504,
    // 1008 and 1200.
    while (done < total) {
        size_t left = total - done;
        // The smaller value is chosen in size_t and narrowed afterwards, so a remainder too large
        // for uint32_t is not cut off first.
        auto count = static_cast<uint32_t>(left < size_t{MAX_BLOCK_BYTES} ? left : size_t{MAX_BLOCK_BYTES});
        // The method is left unset, so RunLocked adds no note of its own and leaves a signal that
        // arrived during a finished send to StopRequested below. The notes here count the whole
        // download, not one block.
        Failure failure;
        int sent = 0;
        try {
            // Each block is a locked call of its own, which leaves the Device free in between for
            // other threads and for calls made by the progress callback.
            sent = Locked(device, [&] { return Send0025Block(Data(bytes) + done, count); }, &failure);
        } catch (py::error_already_set &e) {
            // Locked threw before `sent` was assigned, so the number of bytes comes from the
            // Failure.
            if (failure.result > 0) // the block went out, and then a trace raised
                done += static_cast<size_t>(failure.result);
            // Makes the caught exception Python's current error again, as stopped() expects.
            e.restore();
            stopped();
        }
        // A result of 0 counts as a failure, reported as -1; carrying on would send the same block
        // again without end.
        if (sent <= 0) {
            // `done` has not moved yet, so this is the offset where the failed block starts, for
            // example 504 for the second one.
            failure.messages += "at byte " + std::to_string(done) + "\n";
            RaiseDeviceError(method, "Send0025Block", sent < 0 ? sent : -1, failure);
        }
        done += static_cast<size_t>(sent);
        // Called with the GIL held and the Device unlocked. If progress raises after the last
        // block, the download still counts as stopped, and the final wait is skipped.
        try {
            if (!progress.is_none())
                progress(done, total);
        } catch (py::error_already_set &e) {
            e.restore();
            stopped();
        }
        // Between two blocks the GIL is held here, as the library's cancel hook would ask.
        if (done < total && StopRequested(device))
            stopped();
    }
    // As with the blocks, the method stays unset, so the notes about the wait are written here.
    Failure failure;
    int result = 0;
    const std::string all = std::to_string(total) + " bytes";
    try {
        result = Locked(device, [] { return Wait0015Bit3Clear(); }, &failure);
    } catch (py::error_already_set &e) {
        e.restore();
        // The Failure tells three endings apart: the wait was cancelled, it had succeeded before
        // the exception surfaced, or it failed by itself. In each the data had already been sent
        // in full.
        if (failure.code == HIDLINK_E_CANCELLED)
            AddNote("hidctl: download stopped in its wait, all " + all + " sent");
        else if (failure.result >= 0)
            AddNote("hidctl: download had finished (" + all + " sent, the device done) when this was raised");
        else
            AddNote(std::string("hidctl: download failed in its wait (") + HidLinkErrorName(failure.code) +
                    "), all " + all + " sent");
        throw py::error_already_set();
    }
    // Reached when no callback raised, so a negative result is the library's own failure of the
    // wait.
    if (result < 0)
        RaiseDeviceError(method, "Wait0015Bit3Clear", result, failure);
    // Ctrl-C that came in once the device was done: the download finished, and says so.
    if (StopRequested(device)) {
        // stopped() is not used here: the download is complete, so last_error keeps the code of
        // the wait.
        AddNote("hidctl: download had finished (" + all + " sent, the device done) when this was raised");
        throw py::error_already_set();
    }
    return py::none();
}

// ---- records with arrays, and text ----

py::object Get071CMethod(Device &device)
{
    CheckOpen(device);
    Reply071C reply = {};
    Run(device, READ, "get_071c", "Get071C", [&] { return Get071C(&reply); });
    // A tuple made by size starts with empty slots, so each must be filled before the tuple is
    // handed on.
    py::tuple values12(8);
    for (size_t i = 0; i < 8; ++i)
        values12[i] = py::int_(reply.values12[i]);
    return MakeRecord(Record("Reply071C"),
                      py::make_tuple(reply.low2, reply.value1, reply.value3, reply.byte5,
                                     reply.byte6, reply.byte7, reply.value8, values12));
}

WordQuad TakeQuad(const char *method, const char *name, py::handle value)
{
    WordQuad quad = {};
    // Converting to a tuple accepts any iterable and gives it a length to check. The string "1234"
    // passes that check as four characters, and TakeInt then refuses the first one.
    py::tuple words = py::tuple(py::reinterpret_borrow<py::object>(value));
    if (words.size() != 4)
        throw py::value_error(std::string("hidctl: ") + method + ": " + name +
                              " must hold 4 words; nothing sent");
    for (size_t i = 0; i < 4; ++i) {
        // Gives errors the word's place, such as "first[2]". Field keeps only a pointer to the
        // name, so this string must outlive `f`.
        std::string field = std::string(name) + "[" + std::to_string(i) + "]";
        Field f = {field.c_str(), 0, 0xFFFF};
        quad.words[i] = static_cast<uint16_t>(TakeInt(method, f, words[i]));
    }
    return quad;
}

py::object Set1000Method(Device &device, py::handle first, py::handle second)
{
    CheckOpen(device);
    // Both groups are checked before the call, so a bad word in the second also keeps the first
    // from being sent.
    WordQuad a = TakeQuad("set_1000", "first", first);
    WordQuad b = TakeQuad("set_1000", "second", second);
    Run(device, WRITE, "set_1000", "Set1000", [&] { return Set1000(a, b); });
    return py::none();
}

py::object Get1000Method(Device &device)
{
    CheckOpen(device);
    WordQuad a = {}, b = {};
    Run(device, READ, "get_1000", "Get1000", [&] { return Get1000(&a, &b); });
    auto tuple = [](const WordQuad &q) {
        return py::make_tuple(q.words[0], q.words[1], q.words[2], q.words[3]);
    };
    return MakeRecord(Record("Reply1000"), py::make_tuple(tuple(a), tuple(b)));
}

py::str Get1AFFMethod(Device &device)
{
    CheckOpen(device);
    // One element longer than the longest text and zero-filled, so strlen finds an end even after
    // a text of full length. A zero byte within the text ends it early.
    char text[MAX_TEXT_CHARS + 1] = {};
    Run(device, READ, "get_1aff", "Get1AFF", [&] { return Get1AFF(text); });
    // Bytes as they came, one character each: nothing is lost whatever the device sends.
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(strlen(text)), nullptr));
}

} // namespace

// These methods go through pybind11's usual dispatch. Most arguments arrive as plain handles, so
// the checks above raise their own messages instead of pybind11's signature error.
void BindSpecialCommands(py::class_<Device> &cls)
{
    cls.def("get_071c", Get071CMethod, "Reads 0x071C: the 28-byte record as a Reply071C.");
    cls.def("set_1000", Set1000Method, py::arg("first"), py::arg("second"),
            "Writes 0x1000: two groups of four 16-bit words.");
    cls.def("get_1000", Get1000Method, "Reads 0x1000: Reply1000(first, second), 4 words each.");
    cls.def("get_1aff", Get1AFFMethod, "Reads 0x1AFF: the device's text (at most 32 characters).");
    // `clear` is keyword-only, so a stray second positional argument cannot turn an empty list
    // into a wipe of the device table.
    cls.def(
        "upload_table_a", [](Device &d, py::handle e, bool clear) { return UploadTable(d, e, clear, false); },
        py::arg("entries"), py::kw_only(), py::arg("clear") = false,
        "Sends up to 128 TableAEntry (or tuples of their 8 fields) as table A; every entry is "
        "checked before anything is sent. No entries (which empties the device table) only with "
        "clear=True.");
    // The two tables share one implementation, and the lambda's last argument picks the table. The
    // sizes in these texts are literals and must follow the constants that set the limits.
    cls.def(
        "upload_table_b", [](Device &d, py::handle e, bool clear) { return UploadTable(d, e, clear, true); },
        py::arg("entries"), py::kw_only(), py::arg("clear") = false,
        "Sends up to 1824 TableBEntry (or tuples of their 10 fields) as table B; no entries only "
        "with clear=True.");
    cls.def(
        "read_table_a", [](Device &d, py::handle n) { return ReadTable(d, n, false); },
        py::arg("count"), "Reads count (0-128) entries of table A back: a list of TableAEntry.");
    cls.def(
        "read_table_b", [](Device &d, py::handle n) { return ReadTable(d, n, true); },
        py::arg("count"),
        "Reads count (0-1824) entries of table B back: a list of TableBEntry (an entry whose "
        "read fails is skipped, as the library does).");
    cls.def(
        "upload_bytes_a", [](Device &d, py::handle b) { return UploadBytes(d, b, false); },
        py::arg("data"), "Sends byte string A (1-64 bytes).");
    cls.def(
        "upload_bytes_b", [](Device &d, py::handle b) { return UploadBytes(d, b, true); },
        py::arg("data"), "Sends byte string B (1-256 bytes).");
    cls.def(
        "read_bytes_a", [](Device &d, py::handle n) { return ReadBytes(d, n, false); },
        py::arg("count"), "Reads count (0-64) bytes of byte string A: bytes.");
    cls.def(
        "read_bytes_b", [](Device &d, py::handle n) { return ReadBytes(d, n, true); },
        py::arg("count"), "Reads count (0-256) bytes of byte string B: bytes.");
    // The default is created once, at binding, and shared by later calls, which is harmless
    // because bytes objects cannot change.
    cls.def("set_1a3b", Set1A3BMethod, py::arg("flag"), py::arg("value32"), py::arg("value16"),
            py::arg("data") = py::bytes(),
            "Writes a 0x1A3B block: the header and up to 497 data bytes.");
    cls.def("get_1a3b", Get1A3BMethod, py::arg("flag"), py::arg("value32"), py::arg("value16"),
            py::arg("reply_length"), py::arg("data") = py::bytes(),
            "Reads a 0x1A3B block of reply_length (0-65535) bytes; the request carries up to "
            "495 data bytes.");
    cls.def("send_0025_block", Send0025BlockMethod, py::arg("data"),
            "Sends up to 504 bytes as one 0x0025 packet (not acknowledged).");
    cls.def("download", Download, py::arg("data"), py::arg("progress") = py::none(),
            "Sends data in 504-byte 0x0025 blocks, calling progress(done, total) after each, "
            "then waits until download status bit 3 is clear. Ctrl-C stops it between two "
            "blocks; the exception's note says how far it got.");
}

} // namespace hidpy
