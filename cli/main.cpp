// hidctl: every device command from the shell, for people at a terminal and for scripts.
// Data goes to standard output, messages to standard error. Exit codes: 0 success, 1 the
// device refused or failed, 2 usage error, 3 no device.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "catalog.h"
#include "commands/commands.h"
#include "download/download.h"
#include "entries.h"
#include "link/link.h"
#include "tables/tables.h"
#include "values.h"

namespace {

using cli::Command;
using cli::Field;
using cli::Output;
using cli::Type;
using cli::Values;

enum Exit { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_NO_DEVICE = 3 };

struct Options {
    bool json = false;
    bool verbose = false;
    bool help = false;
    bool sim = false;
    std::string capture; // --capture FILE: the run's reports as a pcapng
};

Options g_options;
FILE *g_data = stdout; // standard output as the program started; the library's lines go to stderr

struct UsageError {
    std::string message;
};

const char *kUsage =
    "usage: hidctl [--json] [--sim] [-v] [--capture FILE.pcapng] COMMAND ...\n"
    "\n"
    "  status                          read the three status bytes\n"
    "  list                            every device command with its fields, types and ranges\n"
    "  get CMD [INDEX]                 read a command (INDEX: index, selector or address)\n"
    "  set CMD FIELD=VALUE ...         write a command\n"
    "  table a|b ACTION ...            actions in order: load FILE, upload, read COUNT, dump [FILE]\n"
    "  bytes a|b upload FILE|-         send a byte string (a: 1-64 bytes, b: 1-256)\n"
    "  bytes a|b read COUNT [FILE|-]   read a byte string back\n"
    "  block write [FIELD=VALUE ...] FILE|-        write a 0x1A3B block (up to 497 bytes)\n"
    "  block read length=N [FIELD=VALUE ...] [data=FILE] [FILE|-]\n"
    "                                  read a 0x1A3B block of N bytes (fields: flag value32 value16)\n"
    "  download FILE|-                 send a file in 504-byte blocks, then wait for the status\n"
    "  wait                            wait until download status bit 3 is clear\n"
    "\n"
    "Values are decimal or 0x hex; truth values true|false|1|0. CMD is the command's four hex\n"
    "digits as in the library's function names (1A11), see `hidctl list`.\n"
    "--json prints one JSON object per result. --sim (or HIDCTL_SIM=1) uses the emulator.\n"
    "--capture writes the run's reports to FILE.pcapng for Wireshark (docs/wireshark.md).\n"
    "Exit codes: 0 success, 1 device refused or failed, 2 usage error, 3 no device.\n";

[[noreturn]] void Usage(const std::string &message) { throw UsageError{message}; }

std::string ReadInput(const std::string &path)
{
    if (path == "-")
        return std::string(std::istreambuf_iterator<char>(std::cin), {});
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Usage("cannot read '" + path + "'");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteOutput(const std::string &path, const uint8_t *bytes, size_t count)
{
    FILE *out = path == "-" ? g_data : std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        Usage("cannot write '" + path + "'");
    std::fwrite(bytes, 1, count, out);
    if (out != g_data)
        std::fclose(out);
    else
        std::fflush(out);
}

std::string Hex(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string FormatValue(const Field &field, int64_t value)
{
    if (field.type == Type::Bool)
        return value ? "true" : "false";
    if (field.type == Type::U64)
        return std::to_string(static_cast<uint64_t>(value));
    return std::to_string(value);
}

// One result: text "name=value" lines, or one JSON object.
void PrintResult(const std::string &command, const std::vector<Field> &keys, const Values &key_values,
                 const std::vector<Field> &fields, const Output &out)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < keys.size(); ++i)
        pairs.emplace_back(keys[i].name, FormatValue(keys[i], key_values[i]));
    size_t next = 0;
    for (const Field &field : fields) {
        if (field.type == Type::Text)
            pairs.emplace_back(field.name, g_options.json ? JsonString(out.text) : out.text);
        else
            pairs.emplace_back(field.name, FormatValue(field, out.values.at(next++)));
    }
    if (g_options.json) {
        std::string line = "{\"command\":" + JsonString(command);
        for (const auto &p : pairs)
            line += ",\"" + p.first + "\":" + p.second;
        std::fprintf(g_data, "%s}\n", line.c_str());
    } else {
        for (const auto &p : pairs)
            std::fprintf(g_data, "%s=%s\n", p.first.c_str(), p.second.c_str());
    }
}

// ---- the device ----

struct Device {
    Device()
    {
        if (HidLinkInit() != 0) {
            std::fprintf(stderr, "hidctl: the HID library could not be set up\n");
            std::exit(EXIT_FAILED);
        }
        // HidLinkOpen announces the IDs and the interfaces it found on standard output, which
        // here is standard error; keep that for -v.
        int saved = dup(STDOUT_FILENO);
        if (!g_options.verbose) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            close(null);
        }
        int opened = HidLinkOpen();
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        if (opened != 0) {
            std::fprintf(stderr, "hidctl: no device %04x:%04x found (or it could not be opened)\n",
                         MY_VID, MY_PID);
            HidLinkExit();
            std::exit(EXIT_NO_DEVICE);
        }
    }
    ~Device()
    {
        HidLinkClose();
        HidLinkExit();
    }
};

int Failed(const std::string &what)
{
    std::fflush(stdout);
    std::fprintf(stderr, "hidctl: %s: the device refused or did not answer%s\n", what.c_str(),
                 HidLinkIsConnected() ? "" : " (connection lost)");
    return EXIT_FAILED;
}

// ---- command help and list ----

std::string FieldList(const std::vector<Field> &fields)
{
    std::string out;
    for (const Field &f : fields)
        out += (out.empty() ? "" : " ") + std::string(f.name) + ":" + cli::TypeName(f.type) + "(" +
               cli::RangeText(f) + ")";
    return out;
}

std::string DescribeCommand(const Command &c)
{
    std::string out = std::string(c.name) + "  " + c.summary + "\n";
    if (c.set) {
        out += "  set " + std::string(c.name) + (c.set_fields.empty() ? "" : " ");
        for (const Field &f : c.set_fields)
            out += std::string(f.name) + "=" + cli::TypeName(f.type) + "(" + cli::RangeText(f) + ") ";
        if (!c.set_outputs.empty())
            out += " -> " + FieldList(c.set_outputs);
        out += "\n";
    }
    if (c.get) {
        out += "  get " + std::string(c.name);
        for (const Field &f : c.get_index)
            out += " " + std::string(f.name) + ":" + cli::TypeName(f.type) + "(" + cli::RangeText(f) + ")";
        out += " -> " + FieldList(c.get_outputs) + "\n";
    }
    return out;
}

int List()
{
    for (const Command &c : cli::Catalog())
        std::fputs(DescribeCommand(c).c_str(), g_data);
    return EXIT_OK;
}

const Command &RequireCommand(const std::vector<std::string> &args, size_t at)
{
    if (at >= args.size())
        Usage("which command? (see `hidctl list`)");
    const Command *c = cli::FindCommand(args[at]);
    if (c == nullptr)
        Usage("unknown command '" + args[at] + "' (see `hidctl list`)");
    return *c;
}

// ---- verbs ----

int Status(const std::vector<std::string> &args)
{
    if (args.size() > 1)
        Usage("status takes no arguments");
    Device device;
    uint8_t hw = 0, sys = 0, main_status = 0;
    if (GetStatus(&hw, &sys, &main_status) != 0)
        return Failed("status");
    const std::vector<Field> fields = {{"HWStatus", Type::U8, 0, 255},
                                       {"SysStatus", Type::U8, 0, 255},
                                       {"MainStatus", Type::U8, 0, 255}};
    Output out;
    out.values = {hw, sys, main_status};
    PrintResult("status", {}, {}, fields, out);
    return EXIT_OK;
}

int Get(const std::vector<std::string> &args)
{
    const Command &c = RequireCommand(args, 1);
    if (g_options.help) {
        std::fputs(DescribeCommand(c).c_str(), g_data);
        return EXIT_OK;
    }
    if (!c.get)
        Usage(std::string(c.name) + " cannot be read (see `hidctl list`)");
    Values index;
    if (args.size() != 2 + c.get_index.size())
        Usage("get " + std::string(c.name) +
              (c.get_index.empty() ? " takes no index" : " needs " + FieldList(c.get_index)));
    for (size_t i = 0; i < c.get_index.size(); ++i) {
        int64_t value = 0;
        std::string error;
        if (!cli::ParseValue(c.get_index[i], args[2 + i], value, error))
            Usage(error);
        index.push_back(value);
    }
    Device device;
    Output out;
    if (c.get(index, out) != 0)
        return Failed("get " + std::string(c.name));
    PrintResult(c.name, c.get_index, index, c.get_outputs, out);
    return EXIT_OK;
}

// Parses FIELD=VALUE words against `fields`; fields not given take `defaults` when allowed.
Values ParseAssignments(const std::vector<Field> &fields, const std::vector<std::string> &words,
                        const std::string &what, const Values *defaults = nullptr)
{
    Values values(fields.size(), 0);
    std::vector<bool> given(fields.size(), false);
    for (const std::string &word : words) {
        size_t eq = word.find('=');
        if (eq == std::string::npos)
            Usage(what + ": expected FIELD=VALUE, got '" + word + "'");
        std::string name = word.substr(0, eq);
        size_t i = 0;
        while (i < fields.size() && name != fields[i].name)
            ++i;
        if (i == fields.size())
            Usage(what + ": unknown field '" + name + "'" +
                  (fields.empty() ? " (it takes none)" : " (fields: " + FieldList(fields) + ")"));
        if (given[i])
            Usage(what + ": '" + name + "' given twice");
        std::string error;
        if (!cli::ParseValue(fields[i], word.substr(eq + 1), values[i], error))
            Usage(what + ": " + error);
        given[i] = true;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (given[i])
            continue;
        if (defaults == nullptr)
            Usage(what + ": missing " + fields[i].name + " (" + cli::RangeText(fields[i]) + ")");
        values[i] = (*defaults)[i];
    }
    return values;
}

int Set(const std::vector<std::string> &args)
{
    const Command &c = RequireCommand(args, 1);
    if (g_options.help) {
        std::fputs(DescribeCommand(c).c_str(), g_data);
        return EXIT_OK;
    }
    if (!c.set)
        Usage(std::string(c.name) + " cannot be written (see `hidctl list`)");
    Values values = ParseAssignments(c.set_fields, {args.begin() + 2, args.end()},
                                     "set " + std::string(c.name));
    Device device;
    Output out;
    if (c.set(values, out) < 0)
        return Failed("set " + std::string(c.name));
    if (!c.set_outputs.empty())
        PrintResult(c.name, {}, {}, c.set_outputs, out);
    return EXIT_OK;
}

bool TableB(const std::string &which)
{
    if (which == "a")
        return false;
    if (which == "b")
        return true;
    Usage("expected table a or b, got '" + which + "'");
}

cli::Entry ReadEntry(bool tableB, int index, bool &present)
{
    cli::Entry e;
    int32_t f[4] = {};
    uint8_t flags[4] = {};
    uint32_t w1 = 0, w2 = 0;
    int r = tableB ? GetTableBEntry(index, &f[0], &f[1], &f[2], &f[3], &flags[0], &flags[1],
                                    &flags[2], &flags[3], &w1, &w2)
                   : GetTableAEntry(index, &f[0], &f[1], &f[2], &f[3], &flags[0], &flags[1],
                                    &flags[2], &flags[3]);
    present = r == 0;
    e.bits0to1 = f[0];
    e.bits2to7 = f[1];
    e.bits8to11 = f[2];
    e.bits12to14 = f[3];
    e.flag16 = flags[0];
    e.flag17 = flags[1];
    e.flag18 = flags[2];
    e.flag19 = flags[3];
    e.word1 = w1;
    e.word2 = w2;
    return e;
}

int Table(const std::vector<std::string> &args)
{
    if (args.size() < 3)
        Usage("table a|b ACTION ... (load FILE, upload, read COUNT, dump [FILE])");
    bool tableB = TableB(args[1]);
    struct Action {
        std::string verb;
        std::vector<cli::Entry> entries; // load
        int64_t count = 0;               // read
        std::string path = "-";          // dump
    };
    std::vector<Action> actions;
    bool needs_device = false;
    // Everything is parsed and checked before anything is sent.
    for (size_t i = 2; i < args.size(); ++i) {
        Action a;
        a.verb = args[i];
        if (a.verb == "load") {
            if (++i >= args.size())
                Usage("table load needs a FILE");
            std::string error;
            std::string source = args[i] == "-" ? "<stdin>" : args[i];
            if (!cli::ParseTableFile(ReadInput(args[i]), tableB, source, a.entries, error))
                Usage(error + "; nothing sent");
        } else if (a.verb == "upload") {
            needs_device = true;
        } else if (a.verb == "read") {
            if (++i >= args.size() ||
                !cli::ParseNumber(args[i], 0, tableB ? TABLE_B_CAPACITY : TABLE_A_CAPACITY, a.count))
                Usage(std::string("table read needs a COUNT (0-") +
                      std::to_string(tableB ? TABLE_B_CAPACITY : TABLE_A_CAPACITY) + ")");
            needs_device = true;
        } else if (a.verb == "dump") {
            if (i + 1 < args.size() && args[i + 1] != "load" && args[i + 1] != "upload" &&
                args[i + 1] != "read" && args[i + 1] != "dump")
                a.path = args[++i];
        } else {
            Usage("unknown table action '" + a.verb + "' (load FILE, upload, read COUNT, dump [FILE])");
        }
        actions.push_back(a);
    }
    std::unique_ptr<Device> device;
    if (needs_device)
        device = std::make_unique<Device>();
    for (const Action &a : actions) {
        if (a.verb == "load") {
            tableB ? ClearTableB() : ClearTableA();
            for (const cli::Entry &e : a.entries) {
                int r = tableB ? AddTableBEntry(int32_t(e.bits0to1), int32_t(e.bits2to7),
                                                int32_t(e.bits8to11), int32_t(e.bits12to14),
                                                uint8_t(e.flag16), uint8_t(e.flag17),
                                                uint8_t(e.flag18), uint8_t(e.flag19),
                                                uint32_t(e.word1), uint32_t(e.word2))
                               : AddTableAEntry(int32_t(e.bits0to1), int32_t(e.bits2to7),
                                                int32_t(e.bits8to11), int32_t(e.bits12to14),
                                                uint8_t(e.flag16), uint8_t(e.flag17),
                                                uint8_t(e.flag18), uint8_t(e.flag19));
                if (r != 0)
                    Usage("table entry refused by the library");
            }
        } else if (a.verb == "upload") {
            if ((tableB ? UploadTableB() : UploadTableA()) != 0)
                return Failed(std::string("table ") + args[1] + " upload");
        } else if (a.verb == "read") {
            int r = tableB ? ReadTableB(int32_t(a.count)) : ReadTableA(int32_t(a.count));
            if (r < 0)
                return Failed(std::string("table ") + args[1] + " read");
        } else if (a.verb == "dump") {
            std::string text;
            bool present = true;
            for (int i = 0;; ++i) {
                cli::Entry e = ReadEntry(tableB, i, present);
                if (!present)
                    break;
                text += (g_options.json ? cli::EntryJson(e, tableB, i) : cli::FormatEntry(e, tableB)) + "\n";
            }
            WriteOutput(a.path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
        }
    }
    return EXIT_OK;
}

int Bytes(const std::vector<std::string> &args)
{
    if (args.size() < 3)
        Usage("bytes a|b upload FILE|-  or  bytes a|b read COUNT [FILE|-]");
    bool b = TableB(args[1]);
    uint32_t limit = b ? 256 : 64;
    if (args[2] == "upload") {
        if (args.size() != 4)
            Usage("bytes upload needs one FILE (or - for standard input)");
        std::string data = ReadInput(args[3]);
        if (data.empty() || data.size() > limit)
            Usage("a byte string of " + std::to_string(data.size()) + " bytes; allowed 1-" +
                  std::to_string(limit));
        Device device;
        auto bytes = reinterpret_cast<const uint8_t *>(data.data());
        auto count = static_cast<uint32_t>(data.size());
        if ((b ? UploadBytesB(bytes, count) : UploadBytesA(bytes, count)) < 0)
            return Failed("bytes upload");
        return EXIT_OK;
    }
    if (args[2] == "read") {
        int64_t count = 0;
        if (args.size() < 4 || args.size() > 5 || !cli::ParseNumber(args[3], 0, 65535, count))
            Usage("bytes read needs a COUNT (0-65535) and optionally a FILE");
        std::string path = args.size() == 5 ? args[4] : "-";
        std::vector<uint8_t> dest(static_cast<size_t>(count));
        Device device;
        uint32_t n = static_cast<uint32_t>(count);
        if ((b ? ReadBytesB(dest.data(), n) : ReadBytesA(dest.data(), n)) != 0)
            return Failed("bytes read");
        if (g_options.json)
            std::fprintf(g_data, "{\"bytes\":\"%s\"}\n", Hex(dest.data(), dest.size()).c_str());
        else
            WriteOutput(path, dest.data(), dest.size());
        return EXIT_OK;
    }
    Usage("unknown bytes action '" + args[2] + "' (upload, read)");
}

int Block(const std::vector<std::string> &args)
{
    if (args.size() < 2)
        Usage("block write ... FILE|-  or  block read length=N ...");
    const std::vector<Field> header = {{"flag", Type::U8, 0, 255},
                                       {"value32", Type::U32, 0, 4294967295LL},
                                       {"value16", Type::U16, 0, 65535}};
    std::vector<std::string> assignments;
    std::string file;
    std::string data_path;
    int64_t length = -1;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (word.rfind("length=", 0) == 0 && args[1] == "read") {
            if (!cli::ParseNumber(word.substr(7), 0, 65535, length))
                Usage("block read: length '" + word.substr(7) + "' is not allowed (0-65535)");
        } else if (word.rfind("data=", 0) == 0 && args[1] == "read") {
            data_path = word.substr(5);
        } else if (word.find('=') != std::string::npos) {
            assignments.push_back(word);
        } else if (file.empty()) {
            file = word;
        } else {
            Usage("block: one FILE only");
        }
    }
    const Values defaults = {0, 0, 0};
    Values h = ParseAssignments(header, assignments, "block " + args[1], &defaults);
    if (args[1] == "write") {
        if (file.empty())
            Usage("block write needs a FILE (or - for standard input)");
        std::string data = ReadInput(file);
        if (data.size() > 497)
            Usage("a block of " + std::to_string(data.size()) + " bytes; allowed 0-497");
        Device device;
        if (Set1A3B(uint8_t(h[0]), uint32_t(h[1]), uint32_t(h[2]), uint32_t(data.size()),
                    reinterpret_cast<const uint8_t *>(data.data())) != 0)
            return Failed("block write");
        return EXIT_OK;
    }
    if (args[1] == "read") {
        if (length < 0)
            Usage("block read needs length=N (0-65535)");
        std::string data = data_path.empty() ? std::string() : ReadInput(data_path);
        if (data.size() > 495)
            Usage("request data of " + std::to_string(data.size()) + " bytes; allowed 0-495");
        std::vector<uint8_t> dest(static_cast<size_t>(length));
        Device device;
        if (Get1A3B(uint8_t(h[0]), uint32_t(h[1]), uint32_t(h[2]), uint32_t(data.size()),
                    uint32_t(length), reinterpret_cast<const uint8_t *>(data.data()),
                    dest.data()) != 0)
            return Failed("block read");
        if (g_options.json)
            std::fprintf(g_data, "{\"bytes\":\"%s\"}\n", Hex(dest.data(), dest.size()).c_str());
        else
            WriteOutput(file.empty() ? "-" : file, dest.data(), dest.size());
        return EXIT_OK;
    }
    Usage("unknown block action '" + args[1] + "' (write, read)");
}

void Progress(size_t done, size_t total)
{
    if (!isatty(STDERR_FILENO))
        return;
    int width = 40;
    int filled = total ? static_cast<int>(done * static_cast<size_t>(width) / total) : width;
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu bytes", filled,
                 "========================================", width - filled, "", done, total);
    if (done == total)
        std::fputc('\n', stderr);
}

int Wait()
{
    if (Wait0015Bit3Clear() != 0) {
        std::fprintf(stderr, "hidctl: download status stayed busy (bit 3 set) or did not answer\n");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int Download(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        Usage("download needs one FILE (or - for standard input)");
    std::string data = ReadInput(args[1]);
    Device device;
    size_t done = 0;
    Progress(0, data.size());
    while (done < data.size()) {
        size_t left = data.size() - done;
        uint32_t count = static_cast<uint32_t>(left < size_t{MAX_BLOCK_BYTES} ? left : size_t{MAX_BLOCK_BYTES});
        int sent = Send0025Block(reinterpret_cast<const uint8_t *>(data.data()) + done, count);
        if (sent <= 0)
            return Failed("download at byte " + std::to_string(done));
        done += static_cast<size_t>(sent);
        Progress(done, data.size());
    }
    int waited = Wait();
    if (waited == EXIT_OK && g_options.json)
        std::fprintf(g_data, "{\"command\":\"download\",\"bytes\":%zu}\n", data.size());
    return waited;
}

int Run(const std::vector<std::string> &args)
{
    if (args.empty() || args[0] == "help") {
        std::fputs(kUsage, args.empty() && !g_options.help ? stderr : g_data);
        return args.empty() && !g_options.help ? EXIT_USAGE : EXIT_OK;
    }
    const std::string &verb = args[0];
    if (g_options.help && verb != "get" && verb != "set") {
        std::fputs(kUsage, g_data);
        return EXIT_OK;
    }
    if (verb == "status")
        return Status(args);
    if (verb == "list")
        return List();
    if (verb == "get")
        return Get(args);
    if (verb == "set")
        return Set(args);
    if (verb == "table")
        return Table(args);
    if (verb == "bytes")
        return Bytes(args);
    if (verb == "block")
        return Block(args);
    if (verb == "download")
        return Download(args);
    if (verb == "wait") {
        if (args.size() != 1)
            Usage("wait takes no arguments");
        Device device;
        return Wait();
    }
    Usage("unknown command '" + verb + "'");
}

#ifndef HIDCTL_CLI_EMULATOR
// With --sim, the same command line runs in hidctl-sim, which sits beside this program and
// is linked with the emulator instead of the device's hidapi.
void RunInEmulator(const std::vector<std::string> &args)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "hidctl: --sim: cannot find my own location\n");
        std::exit(EXIT_USAGE);
    }
    self[n] = 0;
    std::string path = self;
    path = path.substr(0, path.rfind('/') + 1) + "hidctl-sim";
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    if (g_options.json)
        argv.push_back(const_cast<char *>("--json"));
    if (g_options.verbose)
        argv.push_back(const_cast<char *>("-v"));
    if (g_options.help)
        argv.push_back(const_cast<char *>("--help"));
    if (!g_options.capture.empty()) {
        argv.push_back(const_cast<char *>("--capture"));
        argv.push_back(const_cast<char *>(g_options.capture.c_str()));
    }
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    std::fprintf(stderr, "hidctl: --sim needs %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(EXIT_USAGE);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json")
            g_options.json = true;
        else if (a == "--sim")
            g_options.sim = true;
        else if (a == "-v" || a == "--verbose")
            g_options.verbose = true;
        else if (a == "--help" || a == "-h")
            g_options.help = true;
        else if (a == "--capture" && i + 1 < argc)
            g_options.capture = argv[++i];
        else
            args.push_back(a);
    }
    const char *env = std::getenv("HIDCTL_SIM");
    if (env != nullptr && *env != 0 && std::strcmp(env, "0") != 0)
        g_options.sim = true;
#ifndef HIDCTL_CLI_EMULATOR
    if (g_options.sim)
        RunInEmulator(args);
#endif
    // Data keeps the original standard output; the library's own lines go to standard error.
    int data_fd = dup(STDOUT_FILENO);
    g_data = fdopen(data_fd, "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    int code;
    try {
        code = cli::WithCapture(g_options.capture, [&] { return Run(args); });
    } catch (const UsageError &e) {
        std::fprintf(stderr, "hidctl: %s\n", e.message.c_str());
        code = EXIT_USAGE;
    }
    std::fflush(stdout);
    std::fclose(g_data);
    return code;
}
