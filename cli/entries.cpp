#include "entries.h"

#include <array>
#include <cstdio>
#include <sstream>

#include "catalog.h"
#include "io.h"
#include "tables/tables.h"
#include "values.h"

namespace cli {
namespace {

struct EntryField {
    Field field;
    int64_t Entry::*member;
    bool tableB_only;
};

const EntryField kFields[] = {
    {{"bits0to1", Type::I32, 0, 3}, &Entry::bits0to1, false},
    {{"bits2to7", Type::I32, 0, 24}, &Entry::bits2to7, false},
    {{"bits8to11", Type::I32, 1, 8}, &Entry::bits8to11, false},
    {{"bits12to14", Type::I32, 0, 7}, &Entry::bits12to14, false},
    {{"flag16", Type::Bool, 0, 1}, &Entry::flag16, false},
    {{"flag17", Type::Bool, 0, 1}, &Entry::flag17, false},
    {{"flag18", Type::Bool, 0, 1}, &Entry::flag18, false},
    {{"flag19", Type::Bool, 0, 1}, &Entry::flag19, false},
    {{"word1", Type::U32, 0, 4294967295LL}, &Entry::word1, true},
    {{"word2", Type::U32, 0, 4294967295LL}, &Entry::word2, true},
};

std::string FieldNames(bool tableB)
{
    std::string names;
    for (const EntryField &f : kFields)
        if (tableB || !f.tableB_only)
            names += (names.empty() ? "" : " ") + std::string(f.field.name);
    return names + " (or word" + (tableB ? " word1 word2" : "") + ")";
}

// Table A entries travel as bits 0-23 of their word, table B entries as the whole word.
Field WordField(bool tableB) { return {"word", Type::U32, 0, tableB ? 4294967295LL : 0xFFFFFF}; }

bool Decodes(const Entry &e) { return e.bits2to7 <= 24 && e.bits8to11 >= 1 && e.bits8to11 <= 8; }

} // namespace

bool ParseTableFile(const std::string &text, bool tableB, const std::string &source,
                    std::vector<Entry> &entries, std::string &error)
{
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    entries.clear();
    while (std::getline(lines, line)) {
        ++number;
        std::string where = source + ":" + std::to_string(number) + ": ";
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string word;
        Entry entry;
        bool any = false, seen_bits8to11 = false;
        unsigned seen = 0;
        while (words >> word) {
            any = true;
            size_t eq = word.find('=');
            std::string name = word.substr(0, eq);
            if (name == "word") {
                std::string message;
                if (eq == std::string::npos || entry.raw ||
                    !ParseValue(WordField(tableB), word.substr(eq + 1), entry.word, message)) {
                    error = where + (entry.raw ? "'word' given twice"
                                               : message.empty() ? "'word' needs a value (word=VALUE)" : message);
                    return false;
                }
                entry.raw = true;
                any = true;
                continue;
            }
            const EntryField *match = nullptr;
            unsigned bit = 0;
            for (const EntryField &f : kFields) {
                if (name == f.field.name && (tableB || !f.tableB_only)) {
                    match = &f;
                    break;
                }
                ++bit;
            }
            if (match == nullptr) {
                error = where + "unknown field " + Quote(name) + " (fields: " + FieldNames(tableB) + ")";
                return false;
            }
            if (eq == std::string::npos) {
                error = where + Quote(name) + " needs a value (" + name + "=VALUE)";
                return false;
            }
            if (seen & (1u << bit)) {
                error = where + Quote(name) + " given twice";
                return false;
            }
            seen |= 1u << bit;
            std::string message;
            if (!ParseValue(match->field, word.substr(eq + 1), entry.*(match->member), message)) {
                error = where + message;
                return false;
            }
            seen_bits8to11 = seen_bits8to11 || match->member == &Entry::bits8to11;
        }
        if (!any)
            continue;
        if (entry.raw && (seen & ~(3u << 8)) != 0) {
            error = where + "an entry is given either by word or by its fields, not both";
            return false;
        }
        if (!entry.raw && !seen_bits8to11) {
            error = where + "bits8to11 missing (1-8)";
            return false;
        }
        size_t capacity = tableB ? 1824 : 128;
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
    return static_cast<uint32_t>((e.bits0to1 & 3) | (e.bits2to7 & 0x3F) << 2 | (e.bits8to11 & 0xF) << 8 |
                                 (e.bits12to14 & 7) << 12 | (e.flag16 != 0) << 16 | (e.flag17 != 0) << 17 |
                                 (e.flag18 != 0) << 18 | (e.flag19 != 0) << 19);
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
    std::ostringstream out;
    if (e.raw) {
        char word[16];
        std::snprintf(word, sizeof word, tableB ? "0x%08llx" : "0x%06llx", static_cast<long long>(e.word));
        out << "word=" << word;
        if (tableB)
            out << std::hex << " word1=0x" << e.word1 << " word2=0x" << e.word2;
        return out.str();
    }
    out << "bits0to1=" << e.bits0to1 << " bits2to7=" << e.bits2to7 << " bits8to11=" << e.bits8to11
        << " bits12to14=" << e.bits12to14 << " flag16=" << e.flag16 << " flag17=" << e.flag17
        << " flag18=" << e.flag18 << " flag19=" << e.flag19;
    if (tableB)
        out << std::hex << " word1=0x" << e.word1 << " word2=0x" << e.word2;
    return out.str();
}

Json EntryJson(const Entry &e, bool tableB, int index)
{
    if (e.raw) {
        Json raw = {{"index", index}, {"word", Unsigned(static_cast<uint64_t>(e.word))}};
        if (tableB) {
            raw["word1"] = Unsigned(static_cast<uint64_t>(e.word1));
            raw["word2"] = Unsigned(static_cast<uint64_t>(e.word2));
        }
        return raw;
    }
    Json out = {{"index", index},         {"bits0to1", e.bits0to1}, {"bits2to7", e.bits2to7},
                {"bits8to11", e.bits8to11}, {"bits12to14", e.bits12to14}, {"flag16", e.flag16},
                {"flag17", e.flag17},     {"flag18", e.flag18},     {"flag19", e.flag19}};
    if (tableB) {
        out["word1"] = Unsigned(static_cast<uint64_t>(e.word1));
        out["word2"] = Unsigned(static_cast<uint64_t>(e.word2));
    }
    return out;
}

Entry ReadEntry(bool tableB, int index, bool &present)
{
    Entry e;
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
        int r = tableB ? AddTableBEntry(int32_t(e.bits0to1), int32_t(e.bits2to7), int32_t(e.bits8to11),
                                        int32_t(e.bits12to14), uint8_t(e.flag16), uint8_t(e.flag17),
                                        uint8_t(e.flag18), uint8_t(e.flag19), uint32_t(e.word1), uint32_t(e.word2))
                       : AddTableAEntry(int32_t(e.bits0to1), int32_t(e.bits2to7), int32_t(e.bits8to11),
                                        int32_t(e.bits12to14), uint8_t(e.flag16), uint8_t(e.flag17),
                                        uint8_t(e.flag18), uint8_t(e.flag19));
        if (r != 0)
            Fail(EXIT_USAGE, "the library refused a table entry; nothing more sent");
    }
    return (tableB ? UploadTableB() : UploadTableA()) == 0;
}

} // namespace cli
