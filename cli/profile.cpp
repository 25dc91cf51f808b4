#include "profile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include "catalog.h"
#include "device.h"
#include "entries.h"
#include "interrupt.h"
#include "io.h"
#include "link/link.h"
#include "output.h"
#include "tables/tables.h"
#include "values.h"

namespace cli {

ProfileOptions g_profile;

namespace {

constexpr int64_t kFormat = 1;
constexpr size_t kProfileLimit = 16u << 20;
// An index range up to this size is saved whole unless --index says otherwise.
constexpr int64_t kAllIndexes = 256;
// The most indexes --index may name for one command.
constexpr size_t kIndexLimit = 4096;
// Failed exchanges in a row after which apply stops: the device no longer answers.
constexpr int kFailuresInARow = 5;

// ---- the catalogue as a profile sees it ----

const Field *FindField(const std::vector<Field> &fields, const std::string &name)
{
    for (const Field &f : fields)
        if (name == f.name)
            return &f;
    return nullptr;
}

bool Indexed(const Command &c) { return !c.get_index.empty(); }

// A setting: read and written under the same fields. The setter takes the index (when there
// is one) and then what the getter shows, by name. Setters without fields start something
// rather than store it.
bool Settable(const Command &c)
{
    if (!c.set || !c.get || c.set_fields.empty() || !c.set_outputs.empty())
        return false;
    for (size_t i = 0; i < c.set_fields.size(); ++i) {
        const Field &f = c.set_fields[i];
        if (Indexed(c) && i == 0) {
            if (std::string(f.name) != c.get_index[0].name)
                return false;
        } else if (FindField(c.get_outputs, f.name) == nullptr) {
            return false;
        }
    }
    return true;
}

size_t Position(const Command *c)
{
    const std::vector<Command> &all = Catalog();
    return static_cast<size_t>(c - all.data());
}

// ---- records: one command, or one index of an indexed command ----

struct Record {
    const Command *command = nullptr;
    int64_t index = 0;   // when the command is indexed
    Values values;       // one per get output, in their order (0 for a text field)
    std::string text;    // the text field's value
    int line = 0;        // where a profile holds it
};

// ---- values as text ----

int HexDigits(Type type)
{
    switch (type) {
    case Type::U8:
        return 2;
    case Type::U16:
        return 4;
    case Type::U64:
        return 16;
    default:
        return 8;
    }
}

// `text` with every byte that is not part of a UTF-8 sequence replaced by U+FFFD: what a profile
// can hold, so that text read from a unit compares equal to the same text read from a file.
std::string ValidUtf8(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : Utf8Length(text, i);
        if (length > 0)
            out.append(text, i, length);
        else
            out += "\xEF\xBF\xBD";
        i += length > 0 ? length : 1;
    }
    return out;
}

// A TOML basic string: quotes and backslashes escaped, control characters as \uXXXX.
std::string TomlString(const std::string &text)
{
    std::string out = "\"";
    for (char ch : ValidUtf8(text)) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// A value as the profile holds it and `get` shows it: truth values true/false, 32-bit words
// (and, with --hex, every number) in 0x hex, text quoted.
std::string Show(const Field &field, int64_t value, const std::string &text = {})
{
    if (field.type == Type::Text)
        return TomlString(text);
    if (field.type == Type::Bool)
        return value ? "true" : "false";
    char out[32];
    if (field.type == Type::U64) {
        // TOML integers are signed 64-bit: a larger value is kept as a string.
        auto u = static_cast<uint64_t>(value);
        std::snprintf(out, sizeof out, u > INT64_MAX ? "\"0x%016" PRIX64 "\"" : "0x%016" PRIX64, u);
        return out;
    }
    if (value >= 0 && (g_style.hex || field.type == Type::U32)) {
        std::snprintf(out, sizeof out, "0x%0*" PRIX64, HexDigits(field.type), static_cast<uint64_t>(value));
        return out;
    }
    return std::to_string(value);
}

Json JsonValue(const Field &field, int64_t value, const std::string &text)
{
    if (field.type == Type::Text)
        return text;
    if (field.type == Type::Bool)
        return value != 0;
    if (field.type == Type::U64)
        return Unsigned(static_cast<uint64_t>(value));
    return Number(value);
}

// "1A11 index=3", or "1A02".
std::string Key(const Record &r)
{
    const Command &c = *r.command;
    if (!Indexed(c))
        return c.name;
    return std::string(c.name) + " " + c.get_index[0].name + "=" + Show(c.get_index[0], r.index);
}

std::string RecordLine(const Record &r)
{
    const Command &c = *r.command;
    std::string out = "{ ";
    if (Indexed(c))
        out += std::string(c.get_index[0].name) + " = " + Show(c.get_index[0], r.index) + ", ";
    for (size_t i = 0; i < c.get_outputs.size(); ++i)
        out += std::string(c.get_outputs[i].name) + " = " + Show(c.get_outputs[i], r.values[i], r.text) +
               (i + 1 < c.get_outputs.size() ? ", " : " ");
    return out + "}";
}

// The `hidctl set` line that writes a setting.
std::string SetLine(const Record &r)
{
    const Command &c = *r.command;
    std::string out = std::string("set ") + c.name;
    for (size_t i = 0; i < c.set_fields.size(); ++i) {
        const Field &f = c.set_fields[i];
        if (Indexed(c) && i == 0) {
            out += std::string(" ") + f.name + "=" + Show(c.get_index[0], r.index);
            continue;
        }
        size_t at = static_cast<size_t>(FindField(c.get_outputs, f.name) - c.get_outputs.data());
        out += std::string(" ") + f.name + "=" + Show(c.get_outputs[at], r.values[at]);
    }
    return out;
}

Values SetterValues(const Record &r)
{
    const Command &c = *r.command;
    Values values;
    for (size_t i = 0; i < c.set_fields.size(); ++i) {
        if (Indexed(c) && i == 0) {
            values.push_back(r.index);
            continue;
        }
        const Field *f = FindField(c.get_outputs, c.set_fields[i].name);
        values.push_back(r.values[static_cast<size_t>(f - c.get_outputs.data())]);
    }
    return values;
}

// ---- the device ----

bool ReadRecord(Record &r)
{
    const Command &c = *r.command;
    Output out;
    Values index;
    if (Indexed(c))
        index.push_back(r.index);
    if (c.get(index, out) != 0)
        return false;
    r.values.clear();
    size_t next = 0;
    for (const Field &f : c.get_outputs) {
        if (f.type == Type::Text) {
            r.values.push_back(0);
            r.text = ValidUtf8(out.text);
        } else {
            r.values.push_back(next < out.values.size() ? out.values[next++] : 0);
        }
    }
    return true;
}

// ---- reading a profile ----

// The device's two entry tables and two byte strings ([tables], with --with-tables).
// A profile's [tables] holds the parts it names: a table it leaves out is neither sent nor
// compared (a section cut short never clears a table), a = "" sends an empty one.
struct Tables {
    bool present = false;
    bool has_a = false, has_b = false;
    std::vector<Entry> a, b;
    std::string bytes_a, bytes_b;
};

// The parts `t` holds: "table a", "table b", "bytes a", "bytes b".
std::vector<std::string> Parts(const Tables &t)
{
    std::vector<std::string> parts;
    if (t.has_a)
        parts.push_back("table a");
    if (t.has_b)
        parts.push_back("table b");
    if (!t.bytes_a.empty())
        parts.push_back("bytes a");
    if (!t.bytes_b.empty())
        parts.push_back("bytes b");
    return parts;
}

struct Profile {
    std::string source;
    std::vector<Record> settings;  // in the catalogue's order, then the file's
    std::vector<Record> reference; // [read-only]
    Tables tables;
};

// An unwritten entry of the device's table B, as it reads back.
bool EmptyEntry(const Entry &e)
{
    return PackEntry(e) == 0 && e.word1 == 0 && e.word2 == 0;
}

std::vector<Entry> HostTable(bool tableB)
{
    std::vector<Entry> entries;
    bool present = true;
    for (int i = 0;; ++i) {
        Entry e = ReadEntry(tableB, i, present);
        if (!present)
            return entries;
        entries.push_back(ReadBack(e));
    }
}

// What the device holds: table A as long as its reply says (3 bytes an entry), table B up to
// its last written entry, and the byte strings that `want` holds, at their length: the device
// does not tell a byte string's length, and a read of more than it holds fails. False when
// the device refused or did not answer.
bool ReadTables(Tables &t, const Tables *want)
{
    // Compared with `want`, only the tables it holds are read.
    t.present = true;
    t.has_a = want == nullptr || want->has_a;
    t.has_b = want == nullptr || want->has_b;
    if (t.has_a) {
        int length = ReadTableA(0);
        if (length < 0)
            return false;
        int count = std::min(length / 3, int{TABLE_A_CAPACITY});
        if (count > 0 && ReadTableA(count) < 0)
            return false;
        t.a = HostTable(false);
    }
    if (t.has_b) {
        if (ReadTableB(TABLE_B_CAPACITY) != 0)
            return false;
        t.b = HostTable(true);
        while (!t.b.empty() && EmptyEntry(t.b.back()))
            t.b.pop_back();
    }
    for (bool b : {false, true}) {
        size_t size = want ? (b ? want->bytes_b : want->bytes_a).size() : 0;
        if (size == 0)
            continue;
        uint8_t bytes[256] = {};
        auto n = static_cast<uint32_t>(size);
        if ((b ? ReadBytesB(bytes, n) : ReadBytesA(bytes, n)) != 0)
            return false;
        (b ? t.bytes_b : t.bytes_a).assign(reinterpret_cast<const char *>(bytes), size);
    }
    return true;
}

// Sends the tables and the byte strings; one message per part the device refused.
void SendTables(const Tables &t, std::vector<std::string> &failed)
{
    for (bool tableB : {false, true}) {
        if ((tableB ? t.has_b : t.has_a) && !UploadEntries(tableB, tableB ? t.b : t.a)) {
            StopIfCancelled(std::string("profile apply: table ") + (tableB ? "b" : "a"));
            failed.push_back(std::string("table ") + (tableB ? "b" : "a") + ": the device refused the upload or did not answer");
        }
    }
    for (bool b : {false, true}) {
        const std::string &bytes = b ? t.bytes_b : t.bytes_a;
        auto data = reinterpret_cast<const uint8_t *>(bytes.data());
        auto count = static_cast<uint32_t>(bytes.size());
        if (!bytes.empty() && (b ? UploadBytesB(data, count) : UploadBytesA(data, count)) < 0) {
            StopIfCancelled(std::string("profile apply: bytes ") + (b ? "b" : "a"));
            failed.push_back(std::string("bytes ") + (b ? "b" : "a") + ": the device refused the upload or did not answer");
        }
    }
}

// Each part that differs ("table a entry 3", "bytes b") with its two sides, or that only one
// side holds (`only_in` 'x' or 'y').
struct TableDifference {
    std::string part, left, right;
    char only_in = 0;
};

std::vector<TableDifference> CompareTables(const Tables &x, const Tables &y)
{
    std::vector<TableDifference> out;
    for (bool tableB : {false, true}) {
        const std::vector<Entry> &p = tableB ? x.b : x.a, &q = tableB ? y.b : y.a;
        std::string name = std::string("table ") + (tableB ? "b" : "a");
        bool in_x = tableB ? x.has_b : x.has_a, in_y = tableB ? y.has_b : y.has_a;
        if (in_x != in_y) {
            out.push_back({name, "", "", in_x ? 'x' : 'y'});
            continue;
        }
        for (size_t i = 0; i < std::max(p.size(), q.size()); ++i) {
            std::string left = i < p.size() ? FormatEntry(p[i], tableB) : "(none)";
            std::string right = i < q.size() ? FormatEntry(q[i], tableB) : "(none)";
            if (left != right)
                out.push_back({name + " entry " + std::to_string(i), left, right, 0});
        }
    }
    for (bool b : {false, true}) {
        const std::string &p = b ? x.bytes_b : x.bytes_a, &q = b ? y.bytes_b : y.bytes_a;
        auto hex = [](const std::string &s) {
            return s.empty() ? std::string("(none)") : HexBytes(reinterpret_cast<const uint8_t *>(s.data()), s.size());
        };
        if (p != q)
            out.push_back({std::string("bytes ") + (b ? "b" : "a"), hex(p), hex(q), 0});
    }
    return out;
}

class Reader {
public:
    explicit Reader(const std::string &source) : source_(source) {}

    void Error(const toml::source_region &where, const std::string &message)
    {
        Error(static_cast<int>(where.begin.line), message);
    }
    void Error(int line, const std::string &message) { errors_.push_back({line, message}); }
    // "FILE:LINE: message", in the file's order.
    std::vector<std::string> Errors() const
    {
        std::vector<std::pair<int, std::string>> sorted = errors_;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<std::string> out;
        for (const auto &e : sorted)
            out.push_back(source_ + ":" + std::to_string(e.first) + ": " + e.second);
        return out;
    }

    // Parses `node` for `field` (and, for a setting, for the setter's field of that name).
    bool Value(const toml::node &node, const std::string &where, const Field &field, const Field *setter,
               int64_t &value, std::string &text)
    {
        if (field.type == Type::Text) {
            if (!node.is_string()) {
                Error(node.source(), where + field.name + ": expected a quoted text");
                return false;
            }
            text = node.as_string()->get();
            return true;
        }
        std::string word;
        if (node.is_boolean())
            word = node.as_boolean()->get() ? "true" : "false";
        else if (node.is_integer())
            word = std::to_string(node.as_integer()->get());
        else if (node.is_string())
            word = node.as_string()->get();
        else {
            Error(node.source(), where + field.name + ": expected " +
                                     (field.type == Type::Bool ? "true or false" : "a number"));
            return false;
        }
        std::string error;
        if (field.type == Type::U64) {
            if (!ParseU64(word, value)) {
                Error(node.source(), where + field.name + ": " + Quote(word) +
                                         " is not allowed (0-18446744073709551615, decimal or 0x hex)");
                return false;
            }
            return true;
        }
        int64_t again = 0;
        if (!ParseValue(field, word, value, error) || (setter && !ParseValue(*setter, word, again, error))) {
            Error(node.source(), where + error);
            return false;
        }
        return true;
    }

    // One record: `table` holds the index (for an indexed command) and every get output.
    bool ReadRecordTable(const Command &c, bool setting, const toml::table &table, Record &r)
    {
        r.command = &c;
        r.line = static_cast<int>(table.source().begin.line);
        r.values.assign(c.get_outputs.size(), 0);
        std::vector<bool> given(c.get_outputs.size(), false);
        bool ok = true;
        std::string where = std::string(c.name) + ": ";
        // The index first, so that messages about the other fields can name it.
        if (Indexed(c)) {
            const toml::node *node = table.get(c.get_index[0].name);
            if (node == nullptr) {
                Error(r.line, where + "missing " + c.get_index[0].name);
                ok = false;
            } else {
                std::string unused;
                ok = Value(*node, where, c.get_index[0], setting ? &c.set_fields[0] : nullptr, r.index, unused);
                if (ok)
                    where = Key(r) + ": ";
            }
        }
        for (auto &&[key, node] : table) {
            std::string name(key.str());
            if (Indexed(c) && name == c.get_index[0].name)
                continue;
            const Field *field = FindField(c.get_outputs, name);
            if (field == nullptr) {
                std::string names = Indexed(c) ? c.get_index[0].name : "";
                for (const Field &f : c.get_outputs)
                    names += (names.empty() ? "" : " ") + std::string(f.name);
                Error(key.source(), where + "unknown field " + Quote(name) + " (fields: " + names + ")");
                ok = false;
                continue;
            }
            size_t at = static_cast<size_t>(field - c.get_outputs.data());
            const Field *setter = setting ? FindField(c.set_fields, name) : nullptr;
            ok = Value(node, where, *field, setter, r.values[at], r.text) && ok;
            given[at] = true;
        }
        for (size_t i = 0; i < given.size(); ++i)
            if (!given[i]) {
                Error(r.line, where + "missing " + c.get_outputs[i].name);
                ok = false;
            }
        return ok;
    }

    void ReadSection(const toml::table &section, bool setting, std::vector<Record> &out)
    {
        for (auto &&[key, node] : section) {
            std::string name(key.str());
            const Command *c = FindCommand(name);
            if (c == nullptr) {
                Error(key.source(), "unknown command " + Quote(name) + " (see `hidctl list`)");
                continue;
            }
            if (!c->get) {
                Error(key.source(), std::string(c->name) + " cannot be read, so a profile does not hold it");
                continue;
            }
            if (setting && !Settable(*c)) {
                Error(key.source(), std::string(c->name) +
                                        " cannot be written back from what it reads; it belongs under [read-only]");
                continue;
            }
            if (!Indexed(*c)) {
                if (!node.is_table()) {
                    Error(node.source(), std::string(c->name) + ": expected { field = value, ... }");
                    continue;
                }
                Record r;
                if (ReadRecordTable(*c, setting, *node.as_table(), r))
                    out.push_back(r);
                continue;
            }
            if (!node.is_array()) {
                Error(node.source(), std::string(c->name) + ": expected a list [ { " + c->get_index[0].name +
                                         " = ..., field = value, ... }, ... ]");
                continue;
            }
            std::set<int64_t> seen;
            for (const toml::node &element : *node.as_array()) {
                if (!element.is_table()) {
                    Error(element.source(), std::string(c->name) + ": expected { " + c->get_index[0].name +
                                                " = ..., field = value, ... }");
                    continue;
                }
                Record r;
                r.index = -1;
                bool ok = ReadRecordTable(*c, setting, *element.as_table(), r);
                if (r.index >= 0 && !seen.insert(r.index).second) {
                    Error(r.line, Key(r) + " given twice");
                    continue;
                }
                if (ok)
                    out.push_back(r);
            }
        }
    }

    void ReadTables(const toml::table &section, Tables &t)
    {
        t.present = true;
        for (auto &&[key, node] : section) {
            std::string name(key.str());
            bool tableB = name == "b" || name == "bytes_b";
            if (name != "a" && name != "b" && name != "bytes_a" && name != "bytes_b") {
                Error(key.source(), "[tables]: unknown part " + Quote(name) + " (a, b, bytes_a, bytes_b)");
                continue;
            }
            if (name == "a" || name == "b") {
                (tableB ? t.has_b : t.has_a) = true;
                ReadTable(node, name, tableB, tableB ? t.b : t.a);
                continue;
            }
            if (!node.is_string()) {
                Error(node.source(), "[tables] " + name + ": expected a quoted text");
                continue;
            }
            const std::string &value = node.as_string()->get();
            int line = static_cast<int>(node.source().begin.line);
            std::string bytes;
            size_t limit = tableB ? 256 : 64;
            bool hex = !value.empty() && value.size() % 2 == 0 && value.size() / 2 <= limit &&
                       value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            for (size_t i = 0; hex && i < value.size(); i += 2)
                bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
            if (!hex)
                Error(line, "[tables] " + name + ": expected 1-" + std::to_string(limit) +
                                " bytes as pairs of hex digits");
            (tableB ? t.bytes_b : t.bytes_a) = bytes;
        }
    }

private:
    // A table: a list of entries, each a quoted line as `hidctl table a|b dump` writes it. A
    // list cut short is a fault, where a text cut short could read as an empty table.
    void ReadTable(const toml::node &node, const std::string &name, bool tableB, std::vector<Entry> &entries)
    {
        const std::string where = "[tables] " + name + ": ";
        if (!node.is_array()) {
            Error(node.source(), where + "expected a list of entries [ \"bits8to11=1 ...\", ... ]");
            return;
        }
        const size_t capacity = tableB ? TABLE_B_CAPACITY : TABLE_A_CAPACITY;
        for (const toml::node &element : *node.as_array()) {
            int line = static_cast<int>(element.source().begin.line);
            if (!element.is_string()) {
                Error(line, where + "expected an entry in quotes");
                continue;
            }
            std::vector<Entry> parsed;
            std::string error;
            // The error reads ":N: message", N the line within the entry's text.
            if (!ParseTableFile(element.as_string()->get(), tableB, "", parsed, error)) {
                size_t colon = error.find(": ", 1);
                int within = std::max(1, std::atoi(error.c_str() + 1));
                Error(line + within - 1, where + (colon == std::string::npos ? error : error.substr(colon + 2)));
                continue;
            }
            entries.insert(entries.end(), parsed.begin(), parsed.end());
            if (entries.size() > capacity) {
                Error(line, where + "more than " + std::to_string(capacity) + " entries");
                return;
            }
        }
    }

    static bool ParseU64(const std::string &word, int64_t &value)
    {
        if (word.empty() || word[0] == '-' || word[0] == '+')
            return false;
        bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
        for (size_t i = hex ? 2 : 0; i < word.size(); ++i)
            if (!(hex ? std::isxdigit(static_cast<unsigned char>(word[i])) : std::isdigit(static_cast<unsigned char>(word[i]))))
                return false;
        errno = 0;
        unsigned long long parsed = std::strtoull(word.c_str(), nullptr, hex ? 16 : 10);
        if (errno == ERANGE)
            return false;
        value = static_cast<int64_t>(parsed);
        return true;
    }

    std::string source_;
    std::vector<std::pair<int, std::string>> errors_;
};

// Reads and checks the whole profile; any fault ends the command with exit 2, each fault on
// its own line with the file and line, before anything is sent.
Profile Load(const std::string &path, const std::string &what)
{
    Profile profile;
    profile.source = path == "-" ? "<stdin>" : path;
    std::string text = ReadInput(path, kProfileLimit, "a profile");
    Reader reader(profile.source);
    toml::table doc;
    try {
        doc = toml::parse(text, profile.source);
    } catch (const toml::parse_error &e) {
        Usage(profile.source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()) +
              "; " + what);
    }
    const toml::node *format = doc.get("format");
    if (format == nullptr)
        reader.Error(1, "no format = " + std::to_string(kFormat) + " line: not a hidctl profile");
    else if (!format->is_integer() || format->as_integer()->get() != kFormat)
        reader.Error(format->source(), "format " +
                                           (format->is_integer() ? std::to_string(format->as_integer()->get())
                                                                 : std::string("that is not a number")) +
                                           " is not one this hidctl reads (" + std::to_string(kFormat) + ")");
    for (auto &&[key, node] : doc) {
        std::string name(key.str());
        if (name == "format")
            continue;
        if (name != "settings" && name != "read-only" && name != "tables") {
            reader.Error(key.source(), "unknown section " + Quote(name) + " (format, [settings], [read-only], [tables])");
            continue;
        }
        if (!node.is_table()) {
            reader.Error(node.source(), "[" + name + "] must be a section");
            continue;
        }
        if (name == "tables")
            reader.ReadTables(*node.as_table(), profile.tables);
        else
            reader.ReadSection(*node.as_table(), name == "settings",
                               name == "settings" ? profile.settings : profile.reference);
    }
    std::vector<std::string> errors = reader.Errors();
    if (errors.size() == 1)
        Usage(errors[0] + "; " + what);
    if (!errors.empty()) {
        std::string message;
        for (const std::string &error : errors)
            message += error + "\n";
        std::fputs(message.c_str(), stderr);
        Usage(std::to_string(errors.size()) + " faults in " + profile.source + "; " + what);
    }
    auto order = [](const Record &a, const Record &b) { return Position(a.command) < Position(b.command); };
    std::stable_sort(profile.settings.begin(), profile.settings.end(), order);
    std::stable_sort(profile.reference.begin(), profile.reference.end(), order);
    return profile;
}

// ---- writing a profile ----

std::string Format(const Profile &profile)
{
    std::string out =
        "# hidctl profile: a unit's settings as `hidctl get` shows them.\n"
        "# `hidctl profile apply FILE` sends [settings] in this order and reads each one back;\n"
        "# [read-only] is kept for reference and never sent. Delete what a unit should keep.\n"
        "format = " + std::to_string(kFormat) + "\n";
    auto section = [&](const char *title, const std::vector<Record> &records) {
        out += std::string("\n[") + title + "]\n";
        for (size_t i = 0; i < records.size(); ++i) {
            const Record &r = records[i];
            if (!Indexed(*r.command)) {
                out += std::string(r.command->name) + " = " + RecordLine(r) + "\n";
                continue;
            }
            if (i == 0 || records[i - 1].command != r.command)
                out += std::string(r.command->name) + " = [\n";
            out += "  " + RecordLine(r) + ",\n";
            if (i + 1 == records.size() || records[i + 1].command != r.command)
                out += "]\n";
        }
    };
    section("settings", profile.settings);
    section("read-only", profile.reference);
    if (!profile.tables.present)
        return out;
    const Tables &t = profile.tables;
    out += "\n[tables]\n"
           "# Entries one a line as `hidctl table a|b dump` writes them. The device does not tell how\n"
           "# long its byte strings are: to send one, add bytes_a = \"HEX\" (1-64 bytes) or bytes_b\n"
           "# (1-256 bytes).\n";
    for (bool tableB : {false, true}) {
        const std::vector<Entry> &entries = tableB ? t.b : t.a;
        out += std::string(tableB ? "b" : "a") + " = [" + (entries.empty() ? "" : "\n");
        for (const Entry &e : entries)
            out += "  " + TomlString(FormatEntry(e, tableB)) + ",\n";
        out += "]\n";
    }
    for (bool b : {false, true}) {
        const std::string &bytes = b ? t.bytes_b : t.bytes_a;
        if (!bytes.empty())
            out += std::string("bytes_") + (b ? "b" : "a") + " = \"" +
                   HexBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()) + "\"\n";
    }
    return out;
}

// The indexes --index names for each command.
struct IndexChoice {
    const Command *command;
    std::vector<int64_t> indexes;
};

std::vector<int64_t> ParseIndexList(const Command &c, const std::string &list, const std::string &option)
{
    std::vector<int64_t> indexes;
    const Field &field = c.get_index[0];
    const Field *setter = Settable(c) ? &c.set_fields[0] : nullptr;
    auto check = [&](int64_t value) {
        std::string error, word = std::to_string(value);
        int64_t unused = 0;
        if (!ParseValue(field, word, unused, error) || (setter && !ParseValue(*setter, word, unused, error)))
            Usage(option + ": " + error);
        if (std::find(indexes.begin(), indexes.end(), value) == indexes.end())
            indexes.push_back(value);
        if (indexes.size() > kIndexLimit)
            Usage(option + ": more than " + std::to_string(kIndexLimit) + " indexes");
    };
    size_t at = 0;
    while (at <= list.size() && !list.empty()) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = item.find('-', 1);
        int64_t low = 0, high = 0;
        if (!ParseNumber(item.substr(0, dash), 0, INT64_MAX, low) ||
            (dash != std::string::npos && (!ParseNumber(item.substr(dash + 1), low, INT64_MAX, high))))
            Usage(option + ": " + Quote(item) + " is not an index or a range LOW-HIGH");
        if (dash == std::string::npos)
            high = low;
        if (high - low >= static_cast<int64_t>(kIndexLimit))
            Usage(option + ": more than " + std::to_string(kIndexLimit) + " indexes");
        for (int64_t i = low; i <= high; ++i)
            check(i);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

std::vector<IndexChoice> ParseIndexOptions()
{
    std::vector<IndexChoice> choices;
    for (const std::string &item : g_profile.indexes) {
        std::string option = "--index " + Quote(item);
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            Usage(option + ": expected CMD=LIST (1A11=0-15, 1A16=0xF9093400,0xF9093404; nothing after = "
                           "leaves the command out)");
        const Command *c = FindCommand(item.substr(0, eq));
        if (c == nullptr || !c->get || !Indexed(*c))
            Usage(option + ": " + Quote(item.substr(0, eq)) + " is not an indexed command that can be read");
        for (const IndexChoice &choice : choices)
            if (choice.command == c)
                Usage(option + ": " + c->name + " given twice");
        choices.push_back({c, ParseIndexList(*c, item.substr(eq + 1), option)});
    }
    return choices;
}

// Every index of a small range: the setter's (whose choices or range say which the device
// keeps) for a setting, else the getter's. Empty when the range is too large to go through.
std::vector<int64_t> DefaultIndexes(const Command &c)
{
    const Field &f = Settable(c) ? c.set_fields[0] : c.get_index[0];
    std::vector<int64_t> indexes;
    if (f.choices != nullptr) {
        std::string list = f.choices;
        for (size_t at = 0; at <= list.size();) {
            size_t bar = list.find('|', at);
            int64_t value = 0;
            if (ParseNumber(list.substr(at, bar == std::string::npos ? std::string::npos : bar - at), f.min, f.max,
                            value))
                indexes.push_back(value);
            if (bar == std::string::npos)
                break;
            at = bar + 1;
        }
        return indexes;
    }
    if (f.max - f.min + 1 > kAllIndexes)
        return indexes;
    for (int64_t i = f.min; i <= f.max; ++i)
        indexes.push_back(i);
    return indexes;
}

// ---- the verbs ----

int Save(const std::string &path)
{
    std::vector<IndexChoice> choices = ParseIndexOptions();
    OutputFile file(path);
    if (g_style.json && !file.IsStdout())
        CheckStdoutWritable();
    // What will be read, before the device is opened.
    Profile profile;
    std::vector<std::string> left_out;
    for (const Command &c : Catalog()) {
        if (!c.get)
            continue;
        std::vector<Record> &records = Settable(c) ? profile.settings : profile.reference;
        Record r;
        r.command = &c;
        if (!Indexed(c)) {
            records.push_back(r);
            continue;
        }
        auto chosen = std::find_if(choices.begin(), choices.end(), [&](const IndexChoice &x) { return x.command == &c; });
        std::vector<int64_t> indexes = chosen != choices.end() ? chosen->indexes : DefaultIndexes(c);
        if (indexes.empty() && chosen == choices.end())
            left_out.push_back(c.name);
        for (int64_t index : indexes) {
            r.index = index;
            records.push_back(r);
        }
    }
    size_t total = profile.settings.size() + profile.reference.size(), done = 0;
    {
        Device device;
        for (std::vector<Record> *records : {&profile.settings, &profile.reference})
            for (Record &r : *records) {
                StopIfInterrupted("profile save: interrupted after " + std::to_string(done) + " of " +
                                  std::to_string(total) + " reads; nothing written");
                if (!ReadRecord(r))
                    DeviceFailed("profile save: get " + Key(r) + " (nothing written)");
                ++done;
            }
        if (g_profile.with_tables && !ReadTables(profile.tables, nullptr))
            DeviceFailed("profile save: reading the tables and byte strings (nothing written)");
    }
    std::string text = Format(profile);
    // With --json, standard output holds the one JSON object, the profile in it.
    if (!g_style.json || !file.IsStdout())
        file.Write(text);
    for (const std::string &name : left_out)
        WriteStderr("hidctl: profile save: " + name + " left out: its index range is too large to read whole; "
                    "name the ones to keep with --index " + name + "=LIST\n");
    if (g_style.json) {
        Json result = {{"command", "profile"}, {"action", "save"},
                       {"settings", profile.settings.size()}, {"read_only", profile.reference.size()}};
        if (file.IsStdout())
            result["profile"] = text;
        else
            result["file"] = file.path();
        WriteStdout(JsonLine(result));
    }
    return EXIT_OK;
}

struct Failed {
    const Record *record;
    std::string field;   // empty: the whole setting
    std::string message;
};

// What apply sends of the tables, one line a part: "upload table a: 2 entries".
std::vector<std::string> TableLines(const Tables &t)
{
    std::vector<std::string> lines;
    for (const std::string &part : Parts(t)) {
        size_t count = part == "table a" ? t.a.size() : part == "table b" ? t.b.size()
                                                     : part == "bytes a" ? t.bytes_a.size() : t.bytes_b.size();
        bool table = part[0] == 't';
        lines.push_back("upload " + part + ": " + std::to_string(count) +
                        (table ? (count == 1 ? " entry" : " entries") : (count == 1 ? " byte" : " bytes")));
    }
    return lines;
}

// "1 setting", "3 settings".
std::string Settings(size_t count)
{
    return std::to_string(count) + (count == 1 ? " setting" : " settings");
}

int Apply(const std::string &path)
{
    Profile profile = Load(path, "nothing sent");
    const std::vector<Record> &settings = profile.settings;
    std::vector<std::string> parts = Parts(profile.tables);
    if (g_profile.dry_run) {
        std::vector<std::string> lines;
        for (const Record &r : settings)
            lines.push_back(SetLine(r));
        for (const std::string &line : TableLines(profile.tables))
            lines.push_back(line);
        std::string out;
        Json commands = Json::array();
        for (const std::string &line : lines) {
            out += line + "\n";
            commands.push_back(line);
        }
        if (g_style.json)
            WriteStdout(JsonLine({{"command", "profile"}, {"action", "apply"}, {"dry_run", true},
                                  {"commands", commands}}));
        else
            WriteStdout(out);
        return EXIT_OK;
    }
    CheckStdoutWritable();
    std::vector<Failed> failed;
    std::vector<bool> sent(settings.size(), false);
    // The table parts that did not take, each counted once however many entries differ.
    std::set<std::string> failed_parts;
    size_t tried = 0, not_sent = 0, unchecked = 0;
    {
        Device device;
        int in_a_row = 0;
        auto gone = [&] { return in_a_row >= kFailuresInARow || !HidLinkIsConnected(); };
        for (size_t i = 0; i < settings.size() && !gone(); ++i, ++tried) {
            StopIfInterrupted("profile apply: interrupted after " + std::to_string(i) + " of " +
                              std::to_string(settings.size()) + " settings");
            Output out;
            if (settings[i].command->set(SetterValues(settings[i]), out) < 0) {
                StopIfCancelled("profile apply: " + SetLine(settings[i]));
                failed.push_back({&settings[i], "", "the device refused it or did not answer"});
                ++in_a_row;
                continue;
            }
            sent[i] = true;
            in_a_row = 0;
        }
        std::vector<std::pair<std::string, std::string>> table_failures; // part, message
        bool tables_sent = !parts.empty() && !gone();
        if (tables_sent) {
            std::vector<std::string> messages;
            SendTables(profile.tables, messages);
            // Each message starts with its part's name ("table a", "bytes b").
            for (const std::string &m : messages)
                table_failures.push_back({m.substr(0, 7), m});
        }
        size_t checked = 0;
        for (size_t i = 0; i < settings.size() && !gone(); ++i) {
            if (!sent[i])
                continue;
            ++checked;
            StopIfInterrupted("profile apply: interrupted while reading back");
            const Record &want = settings[i];
            Record got = want;
            if (!ReadRecord(got)) {
                StopIfCancelled("profile apply: reading back " + Key(want));
                failed.push_back({&want, "", "sent, but could not be read back"});
                ++in_a_row;
                continue;
            }
            in_a_row = 0;
            const std::vector<Field> &fields = want.command->get_outputs;
            for (size_t k = 0; k < fields.size(); ++k)
                if (got.values[k] != want.values[k] || (fields[k].type == Type::Text && got.text != want.text))
                    failed.push_back({&want, fields[k].name,
                                      "sent " + Show(fields[k], want.values[k], want.text) + ", reads " +
                                          Show(fields[k], got.values[k], got.text)});
        }
        bool tables_checked = tables_sent && !gone();
        if (tables_checked) {
            Tables got;
            if (!ReadTables(got, &profile.tables)) {
                StopIfCancelled("profile apply: reading back the tables");
                for (const std::string &part : parts)
                    failed_parts.insert(part);
                table_failures.push_back({"", "tables: sent, but could not be read back"});
            } else {
                for (const TableDifference &d : CompareTables(profile.tables, got))
                    table_failures.push_back({d.part.substr(0, 7), d.part + ": sent " + d.left + ", reads " + d.right});
            }
        }
        for (const auto &[part, message] : table_failures) {
            if (!part.empty())
                failed_parts.insert(part);
            failed.push_back({nullptr, "", message});
        }
        size_t sent_count = static_cast<size_t>(std::count(sent.begin(), sent.end(), true));
        not_sent = settings.size() - tried + (!parts.empty() && !tables_sent ? parts.size() : 0);
        unchecked = sent_count - checked + (tables_sent && !tables_checked ? parts.size() : 0);
        if (not_sent > 0)
            failed.push_back({nullptr, "", "the device stopped answering; " + Settings(not_sent) + " not sent"});
        if (unchecked > 0)
            failed.push_back({nullptr, "", "the device stopped answering; " + Settings(unchecked) +
                                               " sent but not read back"});
    }
    size_t did_not_take = failed_parts.size() + not_sent + unchecked;
    for (size_t i = 0; i < failed.size(); ++i)
        if (failed[i].record && (i == 0 || failed[i - 1].record != failed[i].record))
            ++did_not_take;
    Json result = {{"command", "profile"}, {"action", "apply"}, {"settings", settings.size()}};
    Json list = Json::array();
    std::string text;
    for (const Failed &f : failed) {
        std::string key = f.record ? Key(*f.record) + (f.field.empty() ? "" : " " + f.field) : "";
        text += key + (key.empty() ? "" : ": ") + f.message + "\n";
        Json item = Json::object();
        if (f.record) {
            item["setting"] = f.record->command->name;
            if (Indexed(*f.record->command))
                item[f.record->command->get_index[0].name] = Number(f.record->index);
            if (!f.field.empty())
                item["field"] = f.field;
        }
        item["message"] = f.message;
        list.push_back(item);
    }
    result["failed"] = list;
    if (g_style.json)
        WriteStdout(JsonLine(result));
    else
        WriteStdout(failed.empty() ? "applied=" + std::to_string(settings.size() + parts.size()) + "\n" : text);
    if (!failed.empty())
        Fail(EXIT_FAILED, "profile apply: " + std::to_string(did_not_take) + " of " +
                              std::to_string(settings.size() + parts.size()) +
                              " settings did not take");
    return EXIT_OK;
}

struct Difference {
    const Record *a;
    const Record *b;     // null: only in a (or a null: only in b)
    size_t field;
};

std::vector<Difference> Compare(const std::vector<Record> &a, const std::vector<Record> &b)
{
    // Records are matched by key through a map: a profile may hold hundreds of thousands.
    auto key = [](const Record &r) {
        return std::make_pair(Position(r.command), Indexed(*r.command) ? r.index : int64_t{0});
    };
    std::map<std::pair<size_t, int64_t>, size_t> in_b;
    for (size_t j = 0; j < b.size(); ++j)
        in_b.emplace(key(b[j]), j);
    std::vector<Difference> out;
    std::vector<bool> matched(b.size(), false);
    for (const Record &x : a) {
        auto found = in_b.find(key(x));
        if (found == in_b.end() || matched[found->second]) {
            out.push_back({&x, nullptr, 0});
            continue;
        }
        size_t j = found->second;
        matched[j] = true;
        const std::vector<Field> &fields = x.command->get_outputs;
        for (size_t k = 0; k < fields.size(); ++k)
            if (x.values[k] != b[j].values[k] || (fields[k].type == Type::Text && x.text != b[j].text))
                out.push_back({&x, &b[j], k});
    }
    for (size_t j = 0; j < b.size(); ++j)
        if (!matched[j])
            out.push_back({nullptr, &b[j], 0});
    return out;
}

std::vector<Record> Compared(const Profile &p)
{
    std::vector<Record> records = p.settings;
    if (g_profile.all)
        records.insert(records.end(), p.reference.begin(), p.reference.end());
    return records;
}

int Diff(const std::vector<std::string> &files)
{
    Profile a = Load(files[0], "nothing compared");
    Profile b;
    std::string b_name = "the unit";
    if (files.size() == 2) {
        b = Load(files[1], "nothing compared");
        b_name = b.source;
    } else {
        CheckStdoutWritable();
        Device device;
        b.settings = a.settings;
        if (g_profile.all)
            b.reference = a.reference;
        size_t done = 0, total = b.settings.size() + b.reference.size();
        for (std::vector<Record> *records : {&b.settings, &b.reference})
            for (Record &r : *records) {
                StopIfInterrupted("profile diff: interrupted after " + std::to_string(done) + " of " +
                                  std::to_string(total) + " reads");
                if (!ReadRecord(r))
                    DeviceFailed("profile diff: get " + Key(r), EXIT_NOT_COMPARED);
                ++done;
            }
        if (a.tables.present && !ReadTables(b.tables, &a.tables))
            DeviceFailed("profile diff: reading the tables and byte strings", EXIT_NOT_COMPARED);
    }
    std::vector<Record> left = Compared(a), right = Compared(b);
    std::vector<Difference> differences = Compare(left, right);
    std::string text;
    Json list = Json::array();
    for (const Difference &d : differences) {
        const Record &r = d.a ? *d.a : *d.b;
        const Command &c = *r.command;
        Json item = {{"setting", c.name}};
        if (Indexed(c))
            item[c.get_index[0].name] = Number(r.index);
        if (d.a && d.b) {
            const Field &f = c.get_outputs[d.field];
            text += Key(r) + " " + f.name + ": " + Show(f, d.a->values[d.field], d.a->text) + " -> " +
                    Show(f, d.b->values[d.field], d.b->text) + "\n";
            item["field"] = f.name;
            item["a"] = JsonValue(f, d.a->values[d.field], d.a->text);
            item["b"] = JsonValue(f, d.b->values[d.field], d.b->text);
        } else {
            text += Key(r) + ": only in " + (d.a ? a.source : b_name) + "\n";
            item["only_in"] = d.a ? "a" : "b";
        }
        list.push_back(item);
    }
    if (a.tables.present && b.tables.present) {
        for (const TableDifference &d : CompareTables(a.tables, b.tables)) {
            if (d.only_in != 0) {
                text += d.part + ": only in " + (d.only_in == 'x' ? a.source : b_name) + "\n";
                list.push_back({{"part", d.part}, {"only_in", d.only_in == 'x' ? "a" : "b"}});
                continue;
            }
            text += d.part + ": " + d.left + " -> " + d.right + "\n";
            list.push_back({{"part", d.part}, {"a", d.left}, {"b", d.right}});
        }
    } else if (a.tables.present || b.tables.present) {
        text += "[tables]: only in " + (a.tables.present ? a.source : b_name) + "\n";
        list.push_back({{"part", "tables"}, {"only_in", a.tables.present ? "a" : "b"}});
    }
    if (g_style.json)
        WriteStdout(JsonLine({{"command", "profile"}, {"action", "diff"}, {"a", a.source},
                              {"b", files.size() == 2 ? Json(b.source) : Json("unit")},
                              {"equal", list.empty()}, {"differences", list}}));
    else
        WriteStdout(text);
    return list.empty() ? EXIT_OK : EXIT_FAILED;
}

bool AnyOption()
{
    return g_profile.dry_run || g_profile.with_tables || g_profile.all || !g_profile.indexes.empty();
}

} // namespace

void AddProfileOptions(CLI::App &app)
{
    app.add_flag("--dry-run", g_profile.dry_run);
    app.add_flag("--with-tables", g_profile.with_tables);
    app.add_flag("--all", g_profile.all);
    app.add_option("--index", g_profile.indexes)->allow_extra_args(false);
}

void CheckProfileOptions(const std::vector<std::string> &args)
{
    if (AnyOption() && (args.empty() || args[0] != "profile"))
        Usage("--dry-run, --with-tables, --all and --index are options of `hidctl profile`");
}

int Profile(const std::vector<std::string> &args)
{
    const char *usage = "profile save FILE, profile apply FILE, profile diff FILE [FILE]";
    if (args.size() < 2)
        Usage(std::string(usage) + " (see `hidctl --help`)");
    const std::string &action = args[1];
    std::vector<std::string> files(args.begin() + 2, args.end());
    auto only = [&](bool given, const char *option, const char *verb) {
        if (given && action != verb)
            Usage(std::string(option) + " is an option of `profile " + verb + "`");
    };
    only(g_profile.dry_run, "--dry-run", "apply");
    only(g_profile.with_tables || !g_profile.indexes.empty(), g_profile.with_tables ? "--with-tables" : "--index",
         "save");
    only(g_profile.all, "--all", "diff");
    if (action == "save" || action == "apply") {
        if (files.size() != 1)
            Usage("profile " + action + " needs one FILE (or - for standard " +
                  (action == "save" ? "output)" : "input)"));
        return action == "save" ? Save(files[0]) : Apply(files[0]);
    }
    if (action == "diff") {
        if (files.empty() || files.size() > 2)
            Usage("profile diff FILE (against the unit) or profile diff A B (two profiles)");
        if (files.size() == 2 && files[0] == "-" && files[1] == "-")
            Usage("profile diff: only one of the two can be standard input");
        return Diff(files);
    }
    Usage("profile: unknown action " + Quote(action) + " (" + usage + ")");
}

} // namespace cli
