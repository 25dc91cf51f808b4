#include "entries.h"

#include <cstdio>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <utility>

#include "catalog.h"
#include "io.h"
#include "tables/tables.h"
#include "values.h"

namespace cli {
namespace {

using hidctl::catalogue::ENTRY_FIELDS;
using hidctl::catalogue::ENTRY_WORD_FIELDS;
using hidctl::catalogue::EntryField;
using hidctl::catalogue::TABLE_B_ENTRY_FIELDS;

static_assert(TABLE_B_ENTRY_FIELDS == ENTRY_WORD_FIELDS + 2, "table B's words are Entry::word1 and word2");

// Value `i` of an entry (E: Entry or const Entry) in the catalogue's order: the EntryWord's
// fields, then table B's words.
template <typename E>
auto &Value(E &e, size_t i)
{
    return i < ENTRY_WORD_FIELDS ? e.fields[i] : i == ENTRY_WORD_FIELDS ? e.word1 : e.word2;
}

int FieldCount(bool tableB) { return tableB ? TABLE_B_ENTRY_FIELDS : ENTRY_WORD_FIELDS; }

template <typename T>
constexpr Type TypeOf()
{
    return std::is_same_v<T, uint32_t> ? Type::U32 : std::is_same_v<T, uint8_t> ? Type::U8 : Type::I32;
}
template <typename R, typename... A>
std::vector<Type> ParameterTypes(R (*)(A...))
{
    static_assert(sizeof...(A) == TABLE_B_ENTRY_FIELDS, "AddTableBEntry takes every field of an entry");
    return {TypeOf<A>()...};
}

// The tool's fields of an entry: the catalogue's, typed as the library's AddTableBEntry takes
// them (a flag as a truth value).
const std::vector<Field> &EntryFields()
{
    static const std::vector<Field> fields = [] {
        std::vector<Type> types = ParameterTypes(&AddTableBEntry);
        std::vector<Field> out;
        for (int i = 0; i < TABLE_B_ENTRY_FIELDS; ++i) {
            const EntryField &f = ENTRY_FIELDS[i];
            out.push_back({f.name, f.truth ? Type::Bool : types[size_t(i)], f.min, f.max});
        }
        return out;
    }();
    return fields;
}

// Calls `f` with the entry's values in the catalogue's order, each as `f` takes it.
template <typename R, typename... A, size_t... I>
R CallWith(R (*f)(A...), const Entry &e, std::index_sequence<I...>)
{
    return f(static_cast<A>(Value(e, I))...);
}
template <typename R, typename... A>
R CallWith(R (*f)(A...), const Entry &e)
{
    return CallWith(f, e, std::index_sequence_for<A...>{});
}

// Calls a get operation for entry `index` and keeps what it delivers in the entry.
template <typename R, typename... P, size_t... I>
R ReadInto(R (*f)(int32_t, P *...), int32_t index, Entry &e, std::index_sequence<I...>)
{
    std::tuple<P...> out{};
    R result = f(index, &std::get<I>(out)...);
    ((Value(e, I) = static_cast<int64_t>(std::get<I>(out))), ...);
    return result;
}
template <typename R, typename... P>
R ReadInto(R (*f)(int32_t, P *...), int32_t index, Entry &e)
{
    return ReadInto(f, index, e, std::index_sequence_for<P...>{});
}

// A value as the catalogue's base shows it: 0x hex (lower case) or decimal.
std::string Shown(const EntryField &f, int64_t value)
{
    if (!f.hex)
        return std::to_string(value);
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string FieldNames(bool tableB)
{
    std::string names, words;
    for (int i = 0; i < FieldCount(tableB); ++i)
        names += (names.empty() ? "" : " ") + std::string(ENTRY_FIELDS[i].name);
    for (int i = ENTRY_WORD_FIELDS; tableB && i < TABLE_B_ENTRY_FIELDS; ++i)
        words += " " + std::string(ENTRY_FIELDS[i].name);
    return names + " (or word" + words + ")";
}

// Table A entries travel as bits 0-23 of their word, table B entries as the whole word.
Field WordField(bool tableB) { return {"word", Type::U32, 0, tableB ? 4294967295LL : 0xFFFFFF}; }

// Whether the add operations take the entry's fields: each within the catalogue's range.
bool Decodes(const Entry &e)
{
    for (int i = 0; i < ENTRY_WORD_FIELDS; ++i)
        if (e.fields[i] < ENTRY_FIELDS[i].min || e.fields[i] > ENTRY_FIELDS[i].max)
            return false;
    return true;
}

// One name=value of an entry's line into `entry`; `seen` has a bit for each field given so far.
// False with `error` (without the line's place) for a name, value or repetition refused.
bool ParseEntryPair(const std::string &pair, bool tableB, Entry &entry, unsigned &seen, std::string &error)
{
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    if (name == "word") {
        std::string message;
        if (eq == std::string::npos || entry.raw ||
            !ParseValue(WordField(tableB), pair.substr(eq + 1), entry.word, message)) {
            error = entry.raw ? "'word' given twice" : message.empty() ? "'word' needs a value (word=VALUE)" : message;
            return false;
        }
        entry.raw = true;
        return true;
    }
    int bit = 0;
    while (bit < FieldCount(tableB) && name != ENTRY_FIELDS[bit].name)
        ++bit;
    if (bit == FieldCount(tableB)) {
        error = "unknown field " + Quote(name) + " (fields: " + FieldNames(tableB) + ")";
        return false;
    }
    if (eq == std::string::npos) {
        error = Quote(name) + " needs a value (" + name + "=VALUE)";
        return false;
    }
    if (seen & (1u << bit)) {
        error = Quote(name) + " given twice";
        return false;
    }
    seen |= 1u << bit;
    std::string message;
    if (!ParseValue(EntryFields()[size_t(bit)], pair.substr(eq + 1), Value(entry, size_t(bit)), message)) {
        error = message;
        return false;
    }
    return true;
}

// Whether an entry's pairs make a whole entry: its word or its fields, not both, and every
// field whose range leaves out 0 (it has no default) given.
bool Whole(const Entry &entry, unsigned seen, std::string &error)
{
    if (entry.raw && (seen & ((1u << ENTRY_WORD_FIELDS) - 1)) != 0) {
        error = "an entry is given either by word or by its fields, not both";
        return false;
    }
    for (int i = 0; i < ENTRY_WORD_FIELDS && !entry.raw; ++i) {
        const EntryField &f = ENTRY_FIELDS[i];
        if (f.min > 0 && !(seen & (1u << i))) {
            error = f.name + std::string(" missing (") + std::to_string(f.min) + "-" + std::to_string(f.max) + ")";
            return false;
        }
    }
    return true;
}

// One line of a table file, its comment removed: `given` false for a line without pairs, else
// the entry. False with `error` (without the line's place) for a line refused.
bool ParseEntryLine(const std::string &line, bool tableB, Entry &entry, bool &given, std::string &error)
{
    std::istringstream pairs(line);
    std::string pair;
    unsigned seen = 0;
    entry = Entry();
    given = false;
    while (pairs >> pair) {
        given = true;
        if (!ParseEntryPair(pair, tableB, entry, seen, error))
            return false;
    }
    return !given || Whole(entry, seen, error);
}

} // namespace

bool ParseTableFile(const std::string &text, bool tableB, const std::string &source,
                    std::vector<Entry> &entries, std::string &error)
{
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    entries.clear();
    size_t capacity = static_cast<size_t>(tableB ? TABLE_B_CAPACITY : TABLE_A_CAPACITY);
    while (std::getline(lines, line)) {
        std::string where = source + ":" + std::to_string(++number) + ": ";
        Entry entry;
        bool given = false;
        std::string message;
        if (!ParseEntryLine(line.substr(0, line.find('#')), tableB, entry, given, message)) {
            error = where + message;
            return false;
        }
        if (!given)
            continue;
        if (entries.size() == capacity) {
            error = where + "more than " + std::to_string(capacity) + " entries";
            return false;
        }
        entries.push_back(entry);
    }
    return true;
}

uint32_t PackEntry(const Entry &e)
{
    if (e.raw)
        return static_cast<uint32_t>(e.word);
    uint32_t word = 0;
    for (int i = 0; i < ENTRY_WORD_FIELDS; ++i) {
        const EntryField &f = ENTRY_FIELDS[i];
        uint64_t value = f.truth ? uint64_t{e.fields[i] != 0} : static_cast<uint64_t>(e.fields[i]);
        word |= static_cast<uint32_t>(value << f.shift) & f.mask;
    }
    return word;
}

Entry ReadBack(const Entry &fields)
{
    if (Decodes(fields))
        return fields;
    Entry e;
    e.raw = true;
    e.word = PackEntry(fields);
    e.word1 = fields.word1;
    e.word2 = fields.word2;
    return e;
}

std::string FormatEntry(const Entry &e, bool tableB)
{
    std::string out;
    int first = 0;
    if (e.raw) {
        char word[16];
        std::snprintf(word, sizeof word, tableB ? "0x%08llx" : "0x%06llx", static_cast<long long>(e.word));
        out = std::string("word=") + word;
        first = ENTRY_WORD_FIELDS;
    }
    for (int i = first; i < FieldCount(tableB); ++i)
        out += (out.empty() ? "" : " ") + std::string(ENTRY_FIELDS[i].name) + "=" +
               Shown(ENTRY_FIELDS[i], Value(e, size_t(i)));
    return out;
}

Json EntryJson(const Entry &e, bool tableB, int index)
{
    Json out = {{"index", index}};
    int first = 0;
    if (e.raw) {
        out["word"] = Unsigned(static_cast<uint64_t>(e.word));
        first = ENTRY_WORD_FIELDS;
    }
    for (int i = first; i < FieldCount(tableB); ++i) {
        int64_t value = Value(e, size_t(i));
        out[ENTRY_FIELDS[i].name] = ENTRY_FIELDS[i].hex ? Unsigned(static_cast<uint64_t>(value)) : Json(value);
    }
    return out;
}

Entry ReadEntry(bool tableB, int index, bool &present)
{
    Entry e;
    present = (tableB ? ReadInto(&GetTableBEntry, index, e) : ReadInto(&GetTableAEntry, index, e)) == 0;
    return e;
}

// Sends the entries: through the library's table when every entry has fields it takes, as
// words otherwise. False when the device refused or failed.
bool UploadEntries(bool tableB, const std::vector<Entry> &entries)
{
    bool raw = false;
    for (const Entry &e : entries)
        raw = raw || e.raw;
    if (raw) {
        std::vector<uint32_t> words;
        for (const Entry &e : entries) {
            words.push_back(PackEntry(e));
            if (tableB) {
                words.push_back(uint32_t(e.word1));
                words.push_back(uint32_t(e.word2));
            }
        }
        auto count = static_cast<int32_t>(entries.size());
        return (tableB ? UploadRawTableB(words.data(), count) : UploadRawTableA(words.data(), count)) == 0;
    }
    tableB ? ClearTableB() : ClearTableA();
    for (const Entry &e : entries) {
        int r = tableB ? CallWith(&AddTableBEntry, e) : CallWith(&AddTableAEntry, e);
        if (r != 0)
            Fail(EXIT_USAGE, "the library refused a table entry; nothing more sent");
    }
    return (tableB ? UploadTableB() : UploadTableA()) == 0;
}

} // namespace cli
