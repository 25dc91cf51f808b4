// What the command bindings share: the Device object, the call that runs library code on the
// Device's own context with the GIL released and the Device held, the errors, and the adapter
// that turns a library function into a Device method from its signature (leading value
// parameters are the method's arguments, trailing pointer parameters its results). Those
// methods are called by CPython directly (vectorcall), not through pybind11's general
// dispatch, which on its own cost more than the library call it wraps.
#ifndef HIDCTL_PYTHON_BINDING_H
#define HIDCTL_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "link/link.h"

namespace hidpy {

namespace py = pybind11;

struct OwnFaults; // the emulated device's faults of this open (module.cpp)

// An open connection to one device, on a device context of its own (from open_path). Its
// library calls run one at a time under `lock`, each with the context current in the calling
// thread; calls on different Devices run at once.
struct Device {
    std::string path;
    bool open = false;                 // under the GIL
    int openedBy = 0;                  // the process that opened it
    bool inherited = false;            // open in the parent of this forked child: never used here
    int running = 0;                   // download's under way, whose progress callback runs between
    unsigned long runningThread = 0;   //   its library calls, and the thread it runs in; under the GIL
    py::object trace = py::none();     // under the GIL
    std::atomic<int> lastError{HIDLINK_OK}; // the code of its last call

    std::mutex lock;                   // held for every library call on it
    HidLinkContext *context = nullptr; // under lock; null once closed
    std::string messages;              // the link's lines of the running call; under lock
    OwnFaults *faults = nullptr;       // under lock: the faults its open asked for, to undo at its close
    std::string saveFailure;           // under lock: why the emulator could not save its state file
                                       //   when this Device's connection closed ("" when it could)
    // An exception to raise when the running call returns (a signal's, or a KeyboardInterrupt
    // or SystemExit from a callback); set with the GIL held by the calling thread, which then
    // has the cancel hook stop the call.
    PyObject *pendingType = nullptr;
    PyObject *pendingValue = nullptr;
    PyObject *pendingTrace = nullptr;

    Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    ~Device(); // closes it
};

// Closes the connection, lets go of the device and returns its context to the pool.
void Close(Device &device);

// An argument of a method: its name and the values it accepts. With choices, only those (at
// most four) within min..max.
struct Field {
    const char *name;
    long long min;
    long long max;
    int choiceCount = 0;
    long long choices[4] = {};
};

// A library function bound as a method.
struct MethodFacts {
    const char *method;   // Python name, e.g. "get_1a11"
    const char *function; // the C function, e.g. "Get1A11"
    const Field *fields;  // its arguments, in order
    const char *doc;
    bool write;           // a setter (or a poll after a write): a missing acknowledgement raises
};

// Raises ValueError when the device is closed (or a forked child's inherited one).
void CheckOpen(const Device &device);

// A call and why it failed: the method it runs for (named in the notes of an exception its
// callbacks raise), the library's code and the lines the link printed during the call.
struct Failure {
    const char *method = nullptr;
    int result = 0;
    int code = HIDLINK_OK;
    std::string messages;
};

// The call failed, or, for a write (`write`: a setter, an upload), the device never acknowledged
// it (raised as NoAcknowledgement). A read whose transfer-control writes went unacknowledged
// returns what it read; its code (last_error) tells.
inline bool Failed(int result, const Failure &failure, bool write)
{
    return result < 0 || (write && failure.code == HIDLINK_E_NO_ACK);
}

// Runs `call` (library code) on the Device's context with the GIL released and the Device
// held by this thread; returns its result. The lines the link prints during the call go to
// the `hidctl` logger and, when the result is negative, into *failure; the call's code goes
// there always. ValueError when the Device was closed meanwhile, RuntimeError from inside a
// callback. What a callback raised (or a signal's handler, through the cancel hook) is raised
// when the call returns, the call having stopped at its next packet, with a note on how the
// call ended when failure->method names it; so is a signal that came in during a call that
// finished, when the call is made from Python's main thread with a method named.
int RunLocked(Device &device, int (*call)(void *), void *context, Failure *failure);

template <typename F> int Locked(Device &device, F &&f, Failure *failure)
{
    return RunLocked(device, [](void *c) -> int { return (*static_cast<std::remove_reference_t<F> *>(c))(); },
                     &f, failure);
}

// With the GIL, in the thread of `device`'s call, between two steps of a call made of several
// library calls (download's blocks): true, with the Python error set, when a callback of it
// raised or, on Python's main thread, a signal's handler did (Ctrl-C).
bool StopRequested(Device &device);

// With the GIL: the Python error being set gets `note` (PEP 678).
void AddNote(const std::string &note);

// Records `code` as the Device's last code (last_error).
void SetLastError(Device &device, int code);

// Raises hidctl.DeviceError (or the subclass of the code: NoDevice, DeviceBusy,
// NoAcknowledgement) for the method's failed call.
[[noreturn]] void RaiseDeviceError(const char *method, const char *function, int result,
                                   const Failure &failure);

// The value of argument `field` of `method` as an integer within its range: TypeError for a
// non-integer, ValueError outside the range (nothing has been sent then).
long long TakeInt(const char *method, const Field &field, py::handle value);

// The Device behind `self` of a method (TypeError for one not made by open_path).
Device &DeviceOf(PyObject *self);

// The arguments of a vectorcall (positional, then the keywords named in kwnames) in the order
// of `fields`, into out[0..count): TypeError for too many, a missing, an unknown or a
// repeated argument.
void TakeArguments(const char *method, const Field *fields, size_t count, PyObject *const *args,
                   Py_ssize_t nargs, PyObject *kwnames, py::handle *out);

// Sets the Python error for the C++ exception being handled (inside a catch); returns nullptr.
PyObject *ErrorFromException();

// Makes `def` (which lives as long as the process) a method of the class.
void AddMethod(py::class_<Device> &cls, PyMethodDef *def);

// A record type of hidctl._records, e.g. Record("Reply1A11").
py::object Record(const char *name);

// Builds an instance of a record type (a namedtuple) from the values.
py::object MakeRecord(const py::object &type, py::tuple values);

template <typename T> T FromInt(long long v)
{
    if constexpr (std::is_same_v<T, bool>)
        return v != 0;
    else
        return static_cast<T>(v);
}

template <typename T> py::object ToPython(const T &v)
{
    if constexpr (std::is_same_v<T, bool>)
        return py::bool_(v);
    else
        return py::int_(v);
}

template <typename T> constexpr bool CheckRange(long long min, long long max)
{
    if constexpr (std::is_same_v<T, bool>)
        return min >= 0 && max <= 1;
    else
        return min >= static_cast<long long>(std::numeric_limits<T>::min()) &&
               static_cast<unsigned long long>(max) <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
}

template <typename Sig, Sig F> struct Command;

// int F(inputs..., outputs*...): the method takes the inputs (each checked against its Field)
// and returns None (no outputs), the one output, or a record of the outputs.
template <typename... A, int (*F)(A...)> struct Command<int (*)(A...), F> {
    using Params = std::tuple<A...>;
    static constexpr size_t kCount = sizeof...(A);
    static constexpr size_t CountInputs()
    {
        constexpr bool pointer[] = {std::is_pointer_v<A>..., true};
        size_t n = 0;
        while (n < kCount && !pointer[n])
            ++n;
        return n;
    }
    static constexpr size_t kIn = CountInputs();
    static constexpr size_t kOut = kCount - kIn;
    template <size_t I> using In = std::tuple_element_t<I, Params>;
    template <size_t J> using Out = std::remove_pointer_t<std::tuple_element_t<kIn + J, Params>>;

    // Set at binding: one binding per library function and module.
    static inline const MethodFacts *s_facts = nullptr;
    static inline py::object *s_record = nullptr; // lives as long as the interpreter
    static inline std::string *s_doc = nullptr; // as long as the interpreter too
    static inline PyMethodDef s_def = {};

    template <size_t... I, size_t... J>
    static py::object Call(const MethodFacts &facts, const py::object &record, Device &device,
                           const py::handle *args, std::index_sequence<I...>,
                           std::index_sequence<J...>)
    {
        CheckOpen(device);
        std::tuple<In<I>...> in{FromInt<In<I>>(TakeInt(facts.method, facts.fields[I], args[I]))...};
        std::tuple<Out<J>...> out{};
        Failure failure;
        failure.method = facts.method;
        int result = Locked(device, [&] { return F(std::get<I>(in)..., &std::get<J>(out)...); }, &failure);
        if (Failed(result, failure, facts.write))
            RaiseDeviceError(facts.method, facts.function, result, failure);
        if constexpr (kOut == 0)
            return py::none();
        else if constexpr (kOut == 1)
            return ToPython(std::get<0>(out));
        else
            return MakeRecord(record, py::make_tuple(ToPython(std::get<J>(out))...));
    }

    // The method as CPython calls it (vectorcall, without pybind11's general dispatch: this
    // is the call a script makes in its loops).
    static PyObject *Fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
    {
        try {
            Device &device = DeviceOf(self);
            py::handle handles[kIn + 1] = {};
            TakeArguments(s_facts->method, s_facts->fields, kIn, args, nargs, kwnames, handles);
            return Call(*s_facts, *s_record, device, handles, std::make_index_sequence<kIn>(),
                        std::make_index_sequence<kOut>())
                .release()
                .ptr();
        } catch (...) {
            return ErrorFromException();
        }
    }

    template <size_t... I>
    static void Bind(py::class_<Device> &cls, const MethodFacts &facts, py::object record,
                     std::index_sequence<I...>)
    {
        static_assert(((!std::is_pointer_v<In<I>>) && ... && true), "value parameters come first");
        bool fits[] = {CheckRange<std::remove_cv_t<In<I>>>(facts.fields[I].min, facts.fields[I].max)...,
                       true};
        for (size_t i = 0; i < kIn; ++i)
            if (!fits[i])
                throw std::logic_error(std::string(facts.function) + ": the range of " +
                                       facts.fields[i].name + " does not fit its C type");
        if (kOut > 1 && record.is_none())
            throw std::logic_error(std::string(facts.function) + ": no record type for its results");
        if (s_facts != nullptr && s_facts != &facts)
            throw std::logic_error(std::string(facts.function) + ": bound as two methods");
        s_facts = &facts;
        s_record = new py::object(std::move(record));
        // The signature for help() and inspect, then the text.
        std::string doc = std::string(facts.method) + "($self, /";
        for (size_t i = 0; i < kIn; ++i)
            doc += std::string(", ") + facts.fields[i].name;
        s_doc = new std::string(doc + ")\n--\n\n" + facts.doc);
        s_def = {facts.method, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Fast)),
                 METH_FASTCALL | METH_KEYWORDS, s_doc->c_str()};
        AddMethod(cls, &s_def);
    }
};

// Binds library function F as method facts.method; `record` is the result record type when it
// has more than one output (else None).
template <auto F> void BindCommand(py::class_<Device> &cls, const MethodFacts &facts, py::object record)
{
    using C = Command<decltype(F), F>;
    C::Bind(cls, facts, std::move(record), std::make_index_sequence<C::kIn>());
}

// The methods generated from the catalogue (commands.inc) and the ones bound by hand.
void BindCommands(py::class_<Device> &cls);
void BindSpecialCommands(py::class_<Device> &cls);

} // namespace hidpy

#endif
