// The profile's file: TOML read into a checked profile, and a profile written as text.
#include <algorithm>

#include "output.h"
#include "profile_api.h"
#include "profile_check.h"
#include "quote.h"

namespace cli {
namespace {

void CheckFormat(const toml::table &doc, ProfileChecker &checker)
{
    const toml::node *format = doc.get("format");
    if (format == nullptr)
        checker.Error(1, "no format = " + std::to_string(kProfileFormat) + " line: not a hidctl profile");
    else if (!format->is_integer() || format->as_integer()->get() != kProfileFormat)
        checker.Error(format->source(), "format " +
                                            (format->is_integer() ? std::to_string(format->as_integer()->get())
                                                                  : std::string("that is not a number")) +
                                            " is not one this hidctl reads (" + std::to_string(kProfileFormat) +
                                            ")");
}

void ReadSections(const toml::table &doc, ProfileChecker &checker, ParsedProfile &profile)
{
    for (auto &&[key, node] : doc) {
        std::string name(key.str());
        if (name == "format")
            continue;
        if (name != "settings" && name != "read-only" && name != "tables") {
            checker.Error(key.source(), "unknown section " + Quote(name) + " (format, [settings], [read-only], [tables])");
            continue;
        }
        if (!node.is_table()) {
            checker.Error(node.source(), "[" + name + "] must be a section");
            continue;
        }
        if (name == "tables")
            checker.ReadTables(*node.as_table(), profile.tables);
        else
            checker.ReadSection(*node.as_table(), name == "settings",
                                name == "settings" ? profile.settings : profile.reference);
    }
}

std::string RecordLine(const ProfileRecord &r, bool hex)
{
    const Command &c = *r.command;
    std::string out = "{ ";
    if (Indexed(c))
        out += std::string(c.get_index[0].name) + " = " + ShowValue(c.get_index[0], r.index, {}, hex) + ", ";
    for (size_t i = 0; i < c.get_outputs.size(); ++i)
        out += std::string(c.get_outputs[i].name) + " = " + ShowValue(c.get_outputs[i], r.values[i], r.text, hex) +
               (i + 1 < c.get_outputs.size() ? ", " : " ");
    return out + "}";
}

void FormatSection(std::string &out, const char *title, const std::vector<ProfileRecord> &records, bool hex)
{
    out += std::string("\n[") + title + "]\n";
    for (size_t i = 0; i < records.size(); ++i) {
        const ProfileRecord &r = records[i];
        if (!Indexed(*r.command)) {
            out += std::string(r.command->name) + " = " + RecordLine(r, hex) + "\n";
            continue;
        }
        if (i == 0 || records[i - 1].command != r.command)
            out += std::string(r.command->name) + " = [\n";
        out += "  " + RecordLine(r, hex) + ",\n";
        if (i + 1 == records.size() || records[i + 1].command != r.command)
            out += "]\n";
    }
}

void FormatTables(std::string &out, const ProfileTables &t)
{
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
}

// The line of the first byte outside ASCII that stands outside a string and a comment, or 0.
// TOML allows none there, and the TOML library's check of such a character reaches a branch it
// marks unreachable for some of them (undefined behaviour): the profile is refused before.
size_t StrayNonAscii(const std::string &text)
{
    enum { NORMAL, COMMENT, BASIC, LITERAL, MULTI_BASIC, MULTI_LITERAL } state = NORMAL;
    size_t line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool three = text.compare(i, 3, std::string(3, c)) == 0;
        if (c == '\n') {
            ++line;
            if (state != MULTI_BASIC && state != MULTI_LITERAL)
                state = NORMAL;
        } else if (state == NORMAL && static_cast<unsigned char>(c) >= 0x80) {
            return line;
        } else if (state == NORMAL && (c == '"' || c == '\'')) {
            state = three ? (c == '"' ? MULTI_BASIC : MULTI_LITERAL) : (c == '"' ? BASIC : LITERAL);
            i += three ? 2 : 0;
        } else if (state == NORMAL && c == '#') {
            state = COMMENT;
        } else if ((state == BASIC || state == MULTI_BASIC) && c == '\\') {
            ++i; // an escaped character, a newline among them
            line += i < text.size() && text[i] == '\n';
        } else if ((state == BASIC && c == '"') || (state == LITERAL && c == '\'')) {
            state = NORMAL;
        } else if (((state == MULTI_BASIC && c == '"') || (state == MULTI_LITERAL && c == '\'')) && three) {
            for (i += 2; i + 1 < text.size() && text[i + 1] == c;)
                ++i; // up to two quotes of the text itself before the closing three
            state = NORMAL;
        }
    }
    return 0;
}

} // namespace

ParseResult ParseProfile(const std::string &text, const std::string &source, bool hex)
{
    ParseResult result;
    ParsedProfile &profile = result.profile;
    profile.source = source;
    if (size_t line = StrayNonAscii(text)) {
        result.problems.push_back(source + ":" + std::to_string(line) +
                                  ": a character outside ASCII, outside a string or a comment");
        return result;
    }
    toml::table doc;
    try {
        doc = toml::parse(text, source);
    } catch (const toml::parse_error &e) {
        result.problems.push_back(source + ":" + std::to_string(e.source().begin.line) + ": " +
                                  std::string(e.description()));
        return result;
    }
    ProfileChecker checker(source, hex);
    CheckFormat(doc, checker);
    ReadSections(doc, checker, profile);
    result.problems = checker.Errors();
    auto order = [](const ProfileRecord &a, const ProfileRecord &b) {
        return CatalogPosition(a.command) < CatalogPosition(b.command);
    };
    std::stable_sort(profile.settings.begin(), profile.settings.end(), order);
    std::stable_sort(profile.reference.begin(), profile.reference.end(), order);
    return result;
}

std::string FormatProfile(const ParsedProfile &profile, bool hex)
{
    std::string out =
        "# hidctl profile: a unit's settings as `hidctl get` shows them.\n"
        "# `hidctl profile apply FILE` sends [settings] in this order and reads each one back;\n"
        "# [read-only] is kept for reference and never sent. Delete what a unit should keep.\n"
        "format = " + std::to_string(kProfileFormat) + "\n";
    FormatSection(out, "settings", profile.settings, hex);
    FormatSection(out, "read-only", profile.reference, hex);
    if (profile.tables.present)
        FormatTables(out, profile.tables);
    return out;
}

} // namespace cli
