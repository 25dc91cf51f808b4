// table, bytes and block: the device's entry tables, its byte strings and its 0x1A3B blocks.
#include <memory>

#include "commands/commands.h"
#include "device.h"
#include "entries.h"
#include "interrupt.h"
#include "io.h"
#include "link/link.h"
#include "output.h"
#include "profile_api.h"
#include "tables/tables.h"
#include "values.h"
#include "verbs.h"

namespace cli {
namespace {

// hidctl's own bound on a table file (far above what a full table B takes).
constexpr size_t kTableFileLimit = 4u << 20;

bool WhichTable(const std::string &verb, const std::string &which)
{
    if (which == "a")
        return false;
    if (which == "b")
        return true;
    Usage(verb + ": expected a or b, got " + Quote(which));
}

// ---- table a|b ACTION ... ----

const char kTableActions[] = "load FILE, clear, upload, read COUNT, dump [FILE]";

enum class TableVerb { Load, Clear, Upload, Read, Dump };

struct TableAction {
    TableVerb verb;
    std::vector<Entry> entries;       // load
    int64_t count = 0;                // read
    std::unique_ptr<OutputFile> file; // dump
};

bool IsTableAction(const std::string &word)
{
    return word == "load" || word == "clear" || word == "upload" || word == "read" || word == "dump";
}

// A table command line, parsed and checked whole, output files included, before anything is
// sent. What the host table holds at each point is tracked: unknown until an action fills
// it, so that an upload never sends a table nobody asked for.
class TableCommand {
public:
    TableCommand(const Args &args) : args_(args), tableB_(WhichTable("table", args[1])), what_("table " + args[1]) {}

    void Parse()
    {
        for (size_t i = 2; i < args_.size(); ++i)
            actions_.push_back(ParseAction(i));
    }
    void Run();

private:
    TableAction ParseAction(size_t &i);
    void ParseLoad(size_t &i, TableAction &a);
    void CheckUpload() const;
    void ParseRead(size_t &i, TableAction &a);
    void RunAction(TableAction &a);
    void Dump(const TableAction &a);

    const Args &args_;
    const bool tableB_;
    const std::string what_;
    std::vector<TableAction> actions_;
    bool needs_device_ = false;
    enum { NOTHING, EMPTY, FILLED } filled_ = NOTHING;
    std::vector<Entry> host_; // what the host table holds, entries given by word included
    Json result_;
};

TableAction TableCommand::ParseAction(size_t &i)
{
    TableAction a;
    const std::string &word = args_[i];
    if (word == "load") {
        a.verb = TableVerb::Load;
        ParseLoad(i, a);
    } else if (word == "clear") {
        a.verb = TableVerb::Clear;
        filled_ = EMPTY;
    } else if (word == "upload") {
        a.verb = TableVerb::Upload;
        CheckUpload();
        needs_device_ = true;
    } else if (word == "read") {
        a.verb = TableVerb::Read;
        ParseRead(i, a);
        needs_device_ = true;
    } else if (word == "dump") {
        a.verb = TableVerb::Dump;
        std::string path = "-";
        if (i + 1 < args_.size() && !IsTableAction(args_[i + 1]))
            path = args_[++i];
        a.file = std::make_unique<OutputFile>(path);
    } else {
        Usage(what_ + ": unknown action " + Quote(word) + " (" + kTableActions + ")");
    }
    return a;
}

void TableCommand::ParseLoad(size_t &i, TableAction &a)
{
    if (++i >= args_.size())
        Usage(what_ + " load needs a FILE (or - for standard input)");
    std::string error;
    std::string source = args_[i] == "-" ? "<stdin>" : args_[i];
    if (!ParseTableFile(ReadInput(args_[i], kTableFileLimit, "a table file"), tableB_, source, a.entries, error))
        Usage(error + "; nothing sent");
    filled_ = a.entries.empty() ? EMPTY : FILLED;
}

void TableCommand::CheckUpload() const
{
    if (filled_ == NOTHING)
        Usage(what_ + " upload: nothing to send (load FILE or read COUNT first; `" + what_ +
              " clear upload` empties the device table); nothing sent");
    if (filled_ == EMPTY && actions_.back().verb != TableVerb::Clear)
        Usage(what_ + " upload: the table is empty; `" + what_ +
              " clear upload` empties the device table; nothing sent");
}

void TableCommand::ParseRead(size_t &i, TableAction &a)
{
    const int capacity = tableB_ ? TABLE_B_CAPACITY : TABLE_A_CAPACITY;
    if (++i >= args_.size() || !ParseNumber(args_[i], 0, capacity, a.count))
        Usage(what_ + " read needs a COUNT (0-" + std::to_string(capacity) + ")" +
              (i < args_.size() ? ", got " + Quote(args_[i]) : ""));
    filled_ = a.count == 0 ? EMPTY : FILLED;
}

void TableCommand::Run()
{
    std::unique_ptr<Device> device;
    if (needs_device_)
        device = std::make_unique<Device>();
    result_ = {{"command", "table"}, {"table", args_[1]}};
    size_t done = 0;
    for (TableAction &a : actions_) {
        StopIfInterrupted(what_ + ": interrupted after " + std::to_string(done) + " of " +
                          std::to_string(actions_.size()) + " actions");
        RunAction(a);
        ++done;
    }
    if (g_style.json)
        WriteStdout(JsonLine(result_));
}

void TableCommand::RunAction(TableAction &a)
{
    switch (a.verb) {
    case TableVerb::Load:
    case TableVerb::Clear:
        host_ = a.entries;
        result_[a.verb == TableVerb::Load ? "loaded" : "cleared"] = host_.size();
        break;
    case TableVerb::Upload:
        if (!UploadEntries(tableB_, host_))
            DeviceFailed(what_ + " upload");
        result_["uploaded"] = host_.size();
        break;
    case TableVerb::Read:
        if ((tableB_ ? ReadTableB(int32_t(a.count)) : ReadTableA(int32_t(a.count))) < 0)
            DeviceFailed(what_ + " read");
        host_ = HostTable(tableB_);
        result_["read"] = host_.size();
        break;
    case TableVerb::Dump:
        Dump(a);
        break;
    }
}

void TableCommand::Dump(const TableAction &a)
{
    std::string text;
    Json entries = Json::array();
    for (size_t i = 0; i < host_.size(); ++i) {
        text += FormatEntry(host_[i], tableB_) + "\n";
        entries.push_back(EntryJson(host_[i], tableB_, static_cast<int>(i)));
    }
    if (!g_style.json || !a.file->IsStdout())
        a.file->Write(text);
    if (a.file->IsStdout())
        result_["entries"] = entries;
    else
        result_["dumped"] = {{"entries", entries.size()}, {"file", a.file->path()}};
}

// ---- bytes and block ----

// The units of a rack run write lines, each with the unit's name: bytes have none.
void RefuseBytesAmongLines(const OutputFile &file, const std::string &what)
{
    if (IsRack() && file.IsStdout() && !g_style.json)
        Usage(what + ": with several units the bytes go to --json (in hex) or to a FILE naming {unit}; "
                     "nothing sent");
}

// Bytes read from the device: to their file (or standard output), and with --json the result
// object, which carries them in hex when they are not in a file.
void Deliver(OutputFile &file, const std::vector<uint8_t> &bytes, Json &result)
{
    if (!g_style.json || !file.IsStdout())
        file.Write(bytes.data(), bytes.size());
    if (!g_style.json)
        return;
    if (file.IsStdout())
        result["bytes"] = HexBytes(bytes.data(), bytes.size());
    else
        result["file"] = file.path();
    WriteStdout(JsonLine(result));
}


// block write|read: what follows the action.
struct BlockWords {
    Args assignments;      // FIELD=VALUE of the header
    std::string file;      // write: the data; read: where the reply goes ("" standard output)
    std::string data_path; // read: data=FILE, sent with the request
    int64_t length = -1;   // read: length=N
};

BlockWords ParseBlockWords(const Args &args, bool read, const std::string &what)
{
    BlockWords b;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (read && word.rfind("length=", 0) == 0) {
            if (!ParseNumber(word.substr(7), 0, int64_t{MAX_GET_1A3B_REPLY}, b.length))
                Usage(what + ": length " + Quote(word.substr(7)) + " is not allowed (0-" +
                      std::to_string(int64_t{MAX_GET_1A3B_REPLY}) + ")");
        } else if (read && word.rfind("data=", 0) == 0) {
            b.data_path = word.substr(5);
        } else if (word.find('=') != std::string::npos) {
            b.assignments.push_back(word);
        } else if (b.file.empty()) {
            b.file = word;
        } else {
            Usage(what + ": one FILE only; unexpected " + Quote(word));
        }
    }
    return b;
}

int BlockWrite(const Values &h, const BlockWords &b, const std::string &what, Json &result)
{
    if (b.file.empty())
        Usage(what + " needs a FILE (or - for standard input)");
    std::string data = ReadInput(b.file, size_t{MAX_SET_1A3B_DATA}, "a block write");
    if (g_style.json)
        CheckStdoutWritable();
    Device device;
    if (Set1A3B(uint8_t(h[0]), uint32_t(h[1]), uint32_t(h[2]), uint32_t(data.size()),
                reinterpret_cast<const uint8_t *>(data.data())) != 0)
        DeviceFailed(what);
    result["bytes"] = data.size();
    if (g_style.json)
        WriteStdout(JsonLine(result));
    return EXIT_OK;
}

int BlockRead(const Values &h, const BlockWords &b, const std::string &what, Json &result)
{
    if (b.length < 0)
        Usage(what + " needs length=N (0-" + std::to_string(int64_t{MAX_GET_1A3B_REPLY}) + ")");
    std::string data =
        b.data_path.empty() ? std::string() : ReadInput(b.data_path, size_t{MAX_GET_1A3B_DATA}, "a block read's data");
    OutputFile out(b.file.empty() ? "-" : b.file);
    RefuseBytesAmongLines(out, what);
    if (g_style.json)
        CheckStdoutWritable();
    std::vector<uint8_t> dest(static_cast<size_t>(b.length));
    Device device;
    if (Get1A3B(uint8_t(h[0]), uint32_t(h[1]), uint32_t(h[2]), uint32_t(data.size()), uint32_t(b.length),
                reinterpret_cast<const uint8_t *>(data.data()), dest.data()) != 0)
        DeviceFailed(what);
    result["length"] = b.length;
    Deliver(out, dest, result);
    return EXIT_OK;
}

} // namespace

int Table(const Args &args)
{
    if (args.size() < 3)
        Usage(std::string("table a|b ACTION ... (") + kTableActions + ")");
    TableCommand command(args);
    command.Parse();
    command.Run();
    return EXIT_OK;
}

int Bytes(const Args &args)
{
    if (args.size() < 3)
        Usage("bytes a|b upload FILE|-  or  bytes a|b read COUNT [FILE|-]");
    const bool b = WhichTable("bytes", args[1]);
    const std::string what = "bytes " + args[1] + " " + args[2];
    const size_t limit = b ? size_t{MAX_BYTES_B} : size_t{MAX_BYTES_A};
    Json result = {{"command", "bytes"}, {"string", args[1]}};
    if (args[2] == "upload") {
        if (args.size() != 4)
            Usage(what + " needs one FILE (or - for standard input)");
        std::string data = ReadInput(args[3], limit, "byte string " + args[1]);
        if (data.empty())
            Usage(what + ": " + (args[3] == "-" ? std::string("standard input") : Quote(args[3])) +
                  " is empty; a byte string has 1-" + std::to_string(limit) + " bytes; nothing sent");
        if (g_style.json)
            CheckStdoutWritable();
        Device device;
        auto bytes = reinterpret_cast<const uint8_t *>(data.data());
        auto count = static_cast<uint32_t>(data.size());
        if ((b ? UploadBytesB(bytes, count) : UploadBytesA(bytes, count)) < 0)
            DeviceFailed(what);
        result["uploaded"] = data.size();
        if (g_style.json)
            WriteStdout(JsonLine(result));
        return EXIT_OK;
    }
    if (args[2] == "read") {
        int64_t count = 0;
        const std::string range = "(0-" + std::to_string(int64_t{MAX_READ_BYTES}) + ")";
        if (args.size() < 4 || args.size() > 5)
            Usage(what + " needs a COUNT " + range + " and optionally a FILE");
        if (!ParseNumber(args[3], 0, int64_t{MAX_READ_BYTES}, count))
            Usage(what + ": COUNT " + Quote(args[3]) + " is not allowed " + range);
        OutputFile file(args.size() == 5 ? args[4] : "-");
        RefuseBytesAmongLines(file, what);
        if (g_style.json)
            CheckStdoutWritable();
        std::vector<uint8_t> dest(static_cast<size_t>(count));
        Device device;
        uint32_t n = static_cast<uint32_t>(count);
        if ((b ? ReadBytesB(dest.data(), n) : ReadBytesA(dest.data(), n)) != 0)
            DeviceFailed(what);
        result["count"] = count;
        Deliver(file, dest, result);
        return EXIT_OK;
    }
    Usage("bytes: unknown action " + Quote(args[2]) + " (upload, read)");
}

int Block(const Args &args)
{
    if (args.size() < 2)
        Usage("block write [FIELD=VALUE ...] FILE|-  or  block read length=N [FIELD=VALUE ...] "
              "[data=FILE] [FILE|-]");
    if (args[1] != "write" && args[1] != "read")
        Usage("block: unknown action " + Quote(args[1]) + " (write, read)");
    const bool read = args[1] == "read";
    const std::string what = "block " + args[1];
    const std::vector<Field> header = {{"flag", Type::U8, 0, 255},
                                       {"value32", Type::U32, 0, 4294967295LL},
                                       {"value16", Type::U16, 0, 65535}};
    BlockWords words = ParseBlockWords(args, read, what);
    const Values defaults = {0, 0, 0};
    Values h = ParseAssignments(header, words.assignments, what, &defaults);
    Json result = {{"command", "block"}, {"action", args[1]}};
    for (size_t i = 0; i < header.size(); ++i)
        result[header[i].name] = Number(h[i]);
    return read ? BlockRead(h, words, what, result) : BlockWrite(h, words, what, result);
}

} // namespace cli
