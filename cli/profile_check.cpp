#include "profile_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "quote.h"
#include "tables/tables.h"
#include "values.h"

namespace cli {
namespace {

// A 64-bit word, decimal or 0x hex, up to 2^64 - 1 (kept in an int64_t's bits).
bool ParseU64(const std::string &word, int64_t &value)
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

int Line(const toml::node &node) { return static_cast<int>(node.source().begin.line); }

} // namespace

void ProfileChecker::Error(const toml::source_region &where, const std::string &message)
{
    Error(static_cast<int>(where.begin.line), message);
}

std::vector<std::string> ProfileChecker::Errors() const
{
    std::vector<std::pair<int, std::string>> sorted = errors_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto &e : sorted)
        out.push_back(source_ + ":" + std::to_string(e.first) + ": " + e.second);
    return out;
}

bool ProfileChecker::Value(const toml::node &node, const std::string &where, const Field &field,
                           const Field *setter, int64_t &value, std::string &text)
{
    if (field.type != Type::Text)
        return Number(node, where, field, setter, value);
    if (!node.is_string()) {
        Error(node.source(), where + field.name + ": expected a quoted text");
        return false;
    }
    text = node.as_string()->get();
    return true;
}

bool ProfileChecker::Number(const toml::node &node, const std::string &where, const Field &field,
                            const Field *setter, int64_t &value)
{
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
    if (field.type == Type::U64) {
        if (ParseU64(word, value))
            return true;
        Error(node.source(), where + field.name + ": " + Quote(word) +
                                 " is not allowed (0-18446744073709551615, decimal or 0x hex)");
        return false;
    }
    std::string error;
    int64_t again = 0;
    if (!ParseValue(field, word, value, error) || (setter && !ParseValue(*setter, word, again, error))) {
        Error(node.source(), where + error);
        return false;
    }
    return true;
}

// The index first, so that messages about the other fields can name it.
bool ProfileChecker::ReadIndex(const Command &c, bool setting, const toml::table &table, ProfileRecord &r,
                               std::string &where)
{
    const toml::node *node = table.get(c.get_index[0].name);
    if (node == nullptr) {
        Error(r.line, where + "missing " + c.get_index[0].name);
        return false;
    }
    std::string unused;
    if (!Value(*node, where, c.get_index[0], setting ? &c.set_fields[0] : nullptr, r.index, unused))
        return false;
    where = RecordKey(r, hex_) + ": ";
    return true;
}

bool ProfileChecker::ReadRecordTable(const Command &c, bool setting, const toml::table &table, ProfileRecord &r)
{
    r.command = &c;
    r.line = Line(table);
    r.values.assign(c.get_outputs.size(), 0);
    std::vector<bool> given(c.get_outputs.size(), false);
    std::string where = std::string(c.name) + ": ";
    bool ok = !Indexed(c) || ReadIndex(c, setting, table, r, where);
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

void ProfileChecker::ReadIndexed(const Command &c, bool setting, const toml::node &node,
                                 std::vector<ProfileRecord> &out)
{
    if (!node.is_array()) {
        Error(node.source(), std::string(c.name) + ": expected a list [ { " + c.get_index[0].name +
                                 " = ..., field = value, ... }, ... ]");
        return;
    }
    std::set<int64_t> seen;
    for (const toml::node &element : *node.as_array()) {
        if (!element.is_table()) {
            Error(element.source(), std::string(c.name) + ": expected { " + c.get_index[0].name +
                                        " = ..., field = value, ... }");
            continue;
        }
        ProfileRecord r;
        r.index = -1;
        bool ok = ReadRecordTable(c, setting, *element.as_table(), r);
        if (r.index >= 0 && !seen.insert(r.index).second) {
            Error(r.line, RecordKey(r, hex_) + " given twice");
            continue;
        }
        if (ok)
            out.push_back(r);
    }
}

void ProfileChecker::ReadSection(const toml::table &section, bool setting, std::vector<ProfileRecord> &out)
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
        if (Indexed(*c)) {
            ReadIndexed(*c, setting, node, out);
            continue;
        }
        if (!node.is_table()) {
            Error(node.source(), std::string(c->name) + ": expected { field = value, ... }");
            continue;
        }
        ProfileRecord r;
        if (ReadRecordTable(*c, setting, *node.as_table(), r))
            out.push_back(r);
    }
}

void ProfileChecker::ReadTables(const toml::table &section, ProfileTables &t)
{
    t.present = true;
    for (auto &&[key, node] : section) {
        std::string name(key.str());
        bool tableB = name == "b" || name == "bytes_b";
        if (name == "a" || name == "b") {
            (tableB ? t.has_b : t.has_a) = true;
            ReadTable(node, name, tableB, tableB ? t.b : t.a);
        } else if (name == "bytes_a" || name == "bytes_b") {
            ReadBytes(node, name, tableB, tableB ? t.bytes_b : t.bytes_a);
        } else {
            Error(key.source(), "[tables]: unknown part " + Quote(name) + " (a, b, bytes_a, bytes_b)");
        }
    }
}

// A list cut short is a fault, where a text cut short could read as an empty table.
void ProfileChecker::ReadTable(const toml::node &node, const std::string &name, bool tableB,
                               std::vector<Entry> &entries)
{
    const std::string where = "[tables] " + name + ": ";
    if (!node.is_array()) {
        Error(node.source(), where + "expected a list of entries [ \"bits8to11=1 ...\", ... ]");
        return;
    }
    const size_t capacity = tableB ? TABLE_B_CAPACITY : TABLE_A_CAPACITY;
    for (const toml::node &element : *node.as_array()) {
        int line = Line(element);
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

void ProfileChecker::ReadBytes(const toml::node &node, const std::string &name, bool tableB, std::string &bytes)
{
    if (!node.is_string()) {
        Error(node.source(), "[tables] " + name + ": expected a quoted text");
        return;
    }
    const std::string &value = node.as_string()->get();
    size_t limit = tableB ? 256 : 64;
    bool hex = !value.empty() && value.size() % 2 == 0 && value.size() / 2 <= limit &&
               value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    bytes.clear();
    for (size_t i = 0; hex && i < value.size(); i += 2)
        bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
    if (!hex)
        Error(Line(node), "[tables] " + name + ": expected 1-" + std::to_string(limit) +
                              " bytes as pairs of hex digits");
}

} // namespace cli
