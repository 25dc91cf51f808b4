#include "verbs.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "catalog.h"
#include "commands/commands.h"
#include "device.h"
#include "download/download.h"
#include "entries.h"
#include "interrupt.h"
#include "io.h"
#include "link/link.h"
#include "output.h"
#include "profile.h"
#include "tables/tables.h"
#include "values.h"

namespace cli {

bool g_help = false;

namespace {

// hidctl's own bounds: a download file, and a table file (far above what a full table B takes).
constexpr size_t kDownloadLimit = 16u << 20;
constexpr size_t kTableFileLimit = 4u << 20;

std::string FieldList(const std::vector<Field> &fields)
{
    std::string out;
    for (const Field &f : fields)
        out += (out.empty() ? "" : " ") + std::string(f.name) + ":" + TypeName(f.type) + "(" +
               RangeText(f) + ")";
    return out;
}

std::string DescribeCommand(const Command &c)
{
    std::string out = std::string(c.name) + "  " + c.summary + "\n";
    if (c.set) {
        out += "  set " + std::string(c.name) + (c.set_fields.empty() ? "" : " ");
        for (size_t i = 0; i < c.set_fields.size(); ++i) {
            const Field &f = c.set_fields[i];
            out += std::string(i ? " " : "") + f.name + "=" + TypeName(f.type) + "(" + RangeText(f) + ")";
        }
        if (!c.set_outputs.empty())
            out += " -> " + FieldList(c.set_outputs);
        out += "\n";
    }
    if (c.get) {
        out += "  get " + std::string(c.name);
        for (const Field &f : c.get_index)
            out += " " + std::string(f.name) + ":" + TypeName(f.type) + "(" + RangeText(f) + ")";
        out += " -> " + FieldList(c.get_outputs) + "\n";
    }
    return out;
}

Json FieldsJson(const std::vector<Field> &fields)
{
    Json out = Json::array();
    for (const Field &f : fields) {
        Json field = {{"name", f.name}, {"type", TypeName(f.type)}, {"range", RangeText(f)}};
        out.push_back(field);
    }
    return out;
}

const Command &RequireCommand(const Args &args, size_t at)
{
    if (at >= args.size())
        Usage(args[0] + ": which command? (see `hidctl list`)");
    const Command *c = FindCommand(args[at]);
    std::string upper = args[at];
    for (char &ch : upper)
        ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    if (c == nullptr && (upper == "1A0A" || upper == "1A0B" || upper == "1A0C"))
        Usage(args[0] + ": unknown device command " + Quote(args[at]) +
              ": 1A0A, 1A0B and 1A0C are read together, by `hidctl status`");
    if (c == nullptr)
        Usage(args[0] + ": unknown device command " + Quote(args[at]) + " (see `hidctl list`)");
    return *c;
}

Json FieldValue(const Field &field, int64_t value)
{
    if (field.type == Type::Bool)
        return value != 0;
    if (!g_style.json && !g_style.hex && ShownInHex(field)) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
        return std::string(text);
    }
    if (field.type == Type::U64)
        return Unsigned(static_cast<uint64_t>(value));
    return Number(value);
}

// One result: the key fields given on the command line, then the fields read.
Json Result(const std::string &command, const std::vector<Field> &keys, const Values &key_values,
            const std::vector<Field> &fields, const Output &out)
{
    Json result = {{"command", command}};
    for (size_t i = 0; i < keys.size(); ++i)
        result[keys[i].name] = FieldValue(keys[i], key_values[i]);
    size_t next = 0;
    for (const Field &field : fields) {
        if (field.type == Type::Text)
            result[field.name] = out.text;
        else
            result[field.name] = FieldValue(field, out.values.at(next++));
    }
    return result;
}

// Parses FIELD=VALUE words against `fields`; fields not given take `defaults` when allowed.
Values ParseAssignments(const std::vector<Field> &fields, const Args &words, const std::string &what,
                        const Values *defaults = nullptr)
{
    Values values(fields.size(), 0);
    std::vector<bool> given(fields.size(), false);
    for (const std::string &word : words) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            Usage(what + ": expected FIELD=VALUE, got " + Quote(word));
        std::string name = word.substr(0, eq);
        size_t i = 0;
        while (i < fields.size() && name != fields[i].name)
            ++i;
        if (i == fields.size())
            Usage(what + ": unknown field " + Quote(name) +
                  (fields.empty() ? " (it takes none)" : " (fields: " + FieldList(fields) + ")"));
        if (given[i])
            Usage(what + ": " + Quote(name) + " given twice");
        std::string error;
        if (!ParseValue(fields[i], word.substr(eq + 1), values[i], error))
            Usage(what + ": " + error);
        given[i] = true;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (given[i])
            continue;
        if (defaults == nullptr)
            Usage(what + ": missing " + fields[i].name + " (" + RangeText(fields[i]) + ")");
        values[i] = (*defaults)[i];
    }
    return values;
}

// ---- verbs ----

int Status(const Args &args)
{
    if (args.size() > 1)
        Usage("status takes no arguments");
    CheckStdoutWritable();
    Device device;
    uint8_t hw = 0, sys = 0, main_status = 0;
    if (GetStatus(&hw, &sys, &main_status) != 0)
        DeviceFailed("status");
    Emit({{"command", "status"},
          {"HWStatus", Number(hw)},
          {"SysStatus", Number(sys)},
          {"MainStatus", Number(main_status)}});
    return EXIT_OK;
}

int List(const Args &args)
{
    if (args.size() > 1)
        Usage("list takes no arguments");
    if (g_style.json) {
        Json commands = Json::array();
        for (const Command &c : Catalog()) {
            Json command = {{"name", c.name}, {"summary", c.summary}};
            if (c.set)
                command["set"] = FieldsJson(c.set_fields);
            if (!c.set_outputs.empty())
                command["set_outputs"] = FieldsJson(c.set_outputs);
            if (c.get) {
                command["get_index"] = FieldsJson(c.get_index);
                command["get"] = FieldsJson(c.get_outputs);
            }
            commands.push_back(command);
        }
        WriteStdout(JsonLine({{"command", "list"}, {"commands", commands}}));
        return EXIT_OK;
    }
    std::string out;
    for (const Command &c : Catalog())
        out += DescribeCommand(c);
    WriteStdout(out);
    return EXIT_OK;
}

int Get(const Args &args)
{
    const Command &c = RequireCommand(args, 1);
    if (g_help) {
        WriteStdout(DescribeCommand(c));
        return EXIT_OK;
    }
    const std::string what = "get " + std::string(c.name);
    if (!c.get)
        Usage(std::string(c.name) + " cannot be read (see `hidctl list`)");
    size_t given = args.size() - 2;
    if (given < c.get_index.size())
        Usage(what + " needs " + FieldList(c.get_index));
    if (given > c.get_index.size())
        Usage(what + (c.get_index.empty() ? " takes no index"
                                          : " takes only " + FieldList(c.get_index)) +
              "; unexpected " + Quote(args[2 + c.get_index.size()]));
    Values index;
    for (size_t i = 0; i < c.get_index.size(); ++i) {
        int64_t value = 0;
        std::string error;
        if (!ParseValue(c.get_index[i], args[2 + i], value, error))
            Usage(what + ": " + error);
        index.push_back(value);
    }
    CheckStdoutWritable();
    Device device;
    Output out;
    if (c.get(index, out) != 0)
        DeviceFailed(what);
    Emit(Result(c.name, c.get_index, index, c.get_outputs, out));
    return EXIT_OK;
}

int Set(const Args &args)
{
    const Command &c = RequireCommand(args, 1);
    if (g_help) {
        WriteStdout(DescribeCommand(c));
        return EXIT_OK;
    }
    if (!c.set)
        Usage(std::string(c.name) + " cannot be written (see `hidctl list`)");
    const std::string what = "set " + std::string(c.name);
    Values values = ParseAssignments(c.set_fields, {args.begin() + 2, args.end()}, what);
    if (g_style.json || !c.set_outputs.empty())
        CheckStdoutWritable();
    Device device;
    Output out;
    if (c.set(values, out) < 0)
        DeviceFailed(what);
    // Sent, and a success as the library counts it, but the acknowledgement it waited for never
    // came: the device may not have taken the value. Setters sent without one never get here.
    if (Unacknowledged())
        Fail(EXIT_FAILED, what + ": sent, but the device did not acknowledge it (" +
                              HidLinkErrorName(HidLinkLastError()) + ")");
    if (g_style.json || !c.set_outputs.empty())
        Emit(Result(c.name, c.set_fields, values, c.set_outputs, out));
    return EXIT_OK;
}

bool WhichTable(const std::string &verb, const std::string &which)
{
    if (which == "a")
        return false;
    if (which == "b")
        return true;
    Usage(verb + ": expected a or b, got " + Quote(which));
}

bool IsTableAction(const std::string &word)
{
    return word == "load" || word == "clear" || word == "upload" || word == "read" || word == "dump";
}

int Table(const Args &args)
{
    const char *actions_help = "load FILE, clear, upload, read COUNT, dump [FILE]";
    if (args.size() < 3)
        Usage(std::string("table a|b ACTION ... (") + actions_help + ")");
    const bool tableB = WhichTable("table", args[1]);
    const std::string what = "table " + args[1];
    const int capacity = tableB ? TABLE_B_CAPACITY : TABLE_A_CAPACITY;
    struct Action {
        std::string verb;
        std::vector<Entry> entries;       // load
        int64_t count = 0;                // read
        std::unique_ptr<OutputFile> file; // dump
    };
    std::vector<Action> actions;
    bool needs_device = false;
    // What the host table holds at this point of the command line: unknown until an action
    // fills it, so that an upload never sends a table nobody asked for.
    enum { NOTHING, EMPTY, FILLED } filled = NOTHING;
    // Everything is parsed and checked, output files included, before anything is sent.
    for (size_t i = 2; i < args.size(); ++i) {
        Action a;
        a.verb = args[i];
        if (a.verb == "load") {
            if (++i >= args.size())
                Usage(what + " load needs a FILE (or - for standard input)");
            std::string error;
            std::string source = args[i] == "-" ? "<stdin>" : args[i];
            if (!ParseTableFile(ReadInput(args[i], kTableFileLimit, "a table file"), tableB, source,
                                a.entries, error))
                Usage(error + "; nothing sent");
            filled = a.entries.empty() ? EMPTY : FILLED;
        } else if (a.verb == "clear") {
            filled = EMPTY;
        } else if (a.verb == "upload") {
            if (filled == NOTHING)
                Usage(what + " upload: nothing to send (load FILE or read COUNT first; `" + what +
                      " clear upload` empties the device table); nothing sent");
            if (filled == EMPTY && actions.back().verb != "clear")
                Usage(what + " upload: the table is empty; `" + what +
                      " clear upload` empties the device table; nothing sent");
            needs_device = true;
        } else if (a.verb == "read") {
            if (++i >= args.size() || !ParseNumber(args[i], 0, capacity, a.count))
                Usage(what + " read needs a COUNT (0-" + std::to_string(capacity) + ")" +
                      (i < args.size() ? ", got " + Quote(args[i]) : ""));
            filled = a.count == 0 ? EMPTY : FILLED;
            needs_device = true;
        } else if (a.verb == "dump") {
            std::string path = "-";
            if (i + 1 < args.size() && !IsTableAction(args[i + 1]))
                path = args[++i];
            a.file = std::make_unique<OutputFile>(path);
        } else {
            Usage(what + ": unknown action " + Quote(a.verb) + " (" + actions_help + ")");
        }
        actions.push_back(std::move(a));
    }
    std::unique_ptr<Device> device;
    if (needs_device)
        device = std::make_unique<Device>();
    Json result = {{"command", "table"}, {"table", args[1]}};
    std::vector<Entry> host; // what the host table holds, entries given by word included
    size_t done = 0;
    for (Action &a : actions) {
        StopIfInterrupted(what + ": interrupted after " + std::to_string(done) + " of " +
                          std::to_string(actions.size()) + " actions");
        if (a.verb == "load" || a.verb == "clear") {
            host = a.entries;
            result[a.verb == "load" ? "loaded" : "cleared"] = host.size();
        } else if (a.verb == "upload") {
            if (!UploadEntries(tableB, host))
                DeviceFailed(what + " upload");
            result["uploaded"] = host.size();
        } else if (a.verb == "read") {
            int r = tableB ? ReadTableB(int32_t(a.count)) : ReadTableA(int32_t(a.count));
            if (r < 0)
                DeviceFailed(what + " read");
            host.clear();
            bool present = true;
            for (int i = 0;; ++i) {
                Entry e = ReadEntry(tableB, i, present);
                if (!present)
                    break;
                host.push_back(ReadBack(e));
            }
            result["read"] = host.size();
        } else if (a.verb == "dump") {
            std::string text;
            Json entries = Json::array();
            for (size_t i = 0; i < host.size(); ++i) {
                text += FormatEntry(host[i], tableB) + "\n";
                entries.push_back(EntryJson(host[i], tableB, static_cast<int>(i)));
            }
            if (!g_style.json || !a.file->IsStdout())
                a.file->Write(text);
            if (a.file->IsStdout())
                result["entries"] = entries;
            else
                result["dumped"] = {{"entries", entries.size()}, {"file", a.file->path()}};
        }
        ++done;
    }
    if (g_style.json)
        WriteStdout(JsonLine(result));
    return EXIT_OK;
}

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
    Args assignments;
    std::string file;
    std::string data_path;
    int64_t length = -1;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (read && word.rfind("length=", 0) == 0) {
            if (!ParseNumber(word.substr(7), 0, int64_t{MAX_GET_1A3B_REPLY}, length))
                Usage(what + ": length " + Quote(word.substr(7)) + " is not allowed (0-" +
                      std::to_string(int64_t{MAX_GET_1A3B_REPLY}) + ")");
        } else if (read && word.rfind("data=", 0) == 0) {
            data_path = word.substr(5);
        } else if (word.find('=') != std::string::npos) {
            assignments.push_back(word);
        } else if (file.empty()) {
            file = word;
        } else {
            Usage(what + ": one FILE only; unexpected " + Quote(word));
        }
    }
    const Values defaults = {0, 0, 0};
    Values h = ParseAssignments(header, assignments, what, &defaults);
    Json result = {{"command", "block"}, {"action", args[1]}};
    for (size_t i = 0; i < header.size(); ++i)
        result[header[i].name] = Number(h[i]);
    if (!read) {
        if (file.empty())
            Usage(what + " needs a FILE (or - for standard input)");
        std::string data = ReadInput(file, size_t{MAX_SET_1A3B_DATA}, "a block write");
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
    if (length < 0)
        Usage(what + " needs length=N (0-" + std::to_string(int64_t{MAX_GET_1A3B_REPLY}) + ")");
    std::string data =
        data_path.empty() ? std::string() : ReadInput(data_path, size_t{MAX_GET_1A3B_DATA}, "a block read's data");
    OutputFile out(file.empty() ? "-" : file);
    RefuseBytesAmongLines(out, what);
    if (g_style.json)
        CheckStdoutWritable();
    std::vector<uint8_t> dest(static_cast<size_t>(length));
    Device device;
    if (Get1A3B(uint8_t(h[0]), uint32_t(h[1]), uint32_t(h[2]), uint32_t(data.size()), uint32_t(length),
                reinterpret_cast<const uint8_t *>(data.data()), dest.data()) != 0)
        DeviceFailed(what);
    result["length"] = length;
    Deliver(out, dest, result);
    return EXIT_OK;
}

// A progress bar on a terminal, for one unit only: units of a rack run would overwrite theirs.
bool ShowProgress() { return isatty(STDERR_FILENO) && !IsRack(); }

void Progress(size_t done, size_t total)
{
    if (!ShowProgress())
        return;
    int width = 40;
    int filled = total ? static_cast<int>(done * static_cast<size_t>(width) / total) : width;
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu bytes", filled,
                 "========================================", width - filled, "", done, total);
    if (done == total)
        std::fputc('\n', stderr);
}

void WaitForStatus()
{
    if (Wait0015Bit3Clear() == 0)
        return;
    StopIfCancelled("waiting for the download status");
    switch (HidLinkLastError()) {
    case HIDLINK_E_DEVICE_ERROR:
        Fail(EXIT_FAILED, "download status: the device answered with its error flag set");
    case HIDLINK_E_TIMEOUT: // busy at every poll, or no answer
        Fail(EXIT_FAILED, "download status stayed busy (bit 3 set) or did not answer");
    default:
        DeviceFailed("download status");
    }
}

int Wait(const Args &args)
{
    if (args.size() != 1)
        Usage("wait takes no arguments");
    if (g_style.json)
        CheckStdoutWritable();
    Device device;
    WaitForStatus();
    if (g_style.json)
        WriteStdout(JsonLine({{"command", "wait"}}));
    return EXIT_OK;
}

int Download(const Args &args)
{
    if (args.size() != 2)
        Usage("download needs one FILE (or - for standard input)");
    std::string data = ReadInput(args[1], kDownloadLimit, "a download");
    if (data.empty())
        Usage("download: " + (args[1] == "-" ? std::string("standard input") : Quote(args[1])) +
              " is empty; nothing to send (`hidctl wait` waits for the download status alone)");
    if (g_style.json)
        CheckStdoutWritable();
    Device device;
    size_t done = 0;
    Progress(0, data.size());
    while (done < data.size()) {
        // Between two packets is the one place a download can stop without leaving the
        // device in the middle of one.
        if (Interrupted() != 0) {
            if (ShowProgress())
                std::fputc('\n', stderr);
            StopIfInterrupted("download: interrupted after " + std::to_string(done) + " of " +
                              std::to_string(data.size()) + " bytes");
        }
        size_t left = data.size() - done;
        uint32_t count = static_cast<uint32_t>(left < size_t{MAX_BLOCK_BYTES} ? left : size_t{MAX_BLOCK_BYTES});
        int sent = Send0025Block(reinterpret_cast<const uint8_t *>(data.data()) + done, count);
        if (sent <= 0)
            DeviceFailed("download at byte " + std::to_string(done) + " of " + std::to_string(data.size()));
        done += static_cast<size_t>(sent);
        Progress(done, data.size());
    }
    WaitForStatus();
    if (g_style.json)
        WriteStdout(JsonLine({{"command", "download"}, {"bytes", data.size()}}));
    return EXIT_OK;
}

int Devices(const Args &args)
{
    if (args.size() > 1)
        Usage("devices takes no arguments");
    Json devices = Json::array();
    const std::vector<DeviceInfo> attached = ListDevices();
    if (attached.empty())
        WriteStderr("hidctl: " + NoneAttached() + "\n");
    for (const DeviceInfo &d : attached)
        devices.push_back({{"path", d.path},
                           {"serial", d.serial},
                           {"interface", d.interface_number},
                           {"release", Unsigned(d.release_number)}});
    if (g_style.json) {
        WriteStdout(JsonLine({{"command", "devices"}, {"devices", devices}}));
        return EXIT_OK;
    }
    std::string out;
    for (const Json &d : devices) {
        char release[8];
        std::snprintf(release, sizeof release, "0x%04x", d["release"].is_number() ? d["release"].get<unsigned>() : 0u);
        out += "path=" + d["path"].get<std::string>() + " serial=" + d["serial"].get<std::string>() +
               " interface=" + std::to_string(d["interface"].get<int>()) + " release=" +
               (d["release"].is_string() ? d["release"].get<std::string>() : std::string(release)) + "\n";
    }
    WriteStdout(out);
    return EXIT_OK;
}

const std::vector<Verb> kVerbs = {
    {"status", Status, "", "read the three status bytes"},
    {"devices", Devices, "", "the attached devices: path, serial, interface, release"},
    {"list", List, "", "every device command with its fields, types and ranges"},
    {"get", Get, "CMD [INDEX]", "read a command (INDEX: index, selector or address)"},
    {"set", Set, "CMD FIELD=VALUE ...", "write a command"},
    {"table", Table, "a|b ACTION ...", "in order: load FILE, clear, upload, read COUNT, dump [FILE]"},
    {"bytes", Bytes, "a|b upload FILE|-", "send a byte string (a: 1-64 bytes, b: 1-256)"},
    {"bytes", Bytes, "a|b read COUNT [FILE|-]", "read a byte string back"},
    {"block", Block, "write [FIELD=VALUE ...] FILE|-", "write a 0x1A3B block (up to 497 bytes)"},
    {"block", Block, "read length=N [FIELD=VALUE ...] [data=FILE] [FILE|-]",
     "read a 0x1A3B block of N bytes (fields: flag value32 value16)"},
    {"download", Download, "FILE|-", "send a file in 504-byte blocks, then wait for the status"},
    {"wait", Wait, "", "wait until download status bit 3 is clear"},
    {"profile", Profile, "save|apply FILE", "keep a unit's settings in FILE, or write them to a unit"},
    {"profile", Profile, "diff FILE [FILE]", "how a unit differs from a profile, or two profiles"},
};

} // namespace

const std::vector<Verb> &Verbs() { return kVerbs; }

const Verb *FindVerb(const std::string &name)
{
    for (const Verb &verb : kVerbs)
        if (name == verb.name)
            return &verb;
    return nullptr;
}

} // namespace cli
