// What a profile holds of a command, as the catalogue describes it, and how its values are
// written.
#include <cinttypes>
#include <cstdio>

#include "profile_api.h"
#include "quote.h"

namespace cli {
namespace {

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

} // namespace

const char *PartName(TablePart part)
{
    switch (part) {
    case TablePart::TableA:
        return "table a";
    case TablePart::TableB:
        return "table b";
    case TablePart::BytesA:
        return "bytes a";
    case TablePart::BytesB:
        return "bytes b";
    }
    return "";
}

std::vector<TablePart> Parts(const ProfileTables &t)
{
    std::vector<TablePart> parts;
    if (t.has_a)
        parts.push_back(TablePart::TableA);
    if (t.has_b)
        parts.push_back(TablePart::TableB);
    if (!t.bytes_a.empty())
        parts.push_back(TablePart::BytesA);
    if (!t.bytes_b.empty())
        parts.push_back(TablePart::BytesB);
    return parts;
}

const Field *FindField(const std::vector<Field> &fields, const std::string &name)
{
    for (const Field &f : fields)
        if (name == f.name)
            return &f;
    return nullptr;
}

bool Indexed(const Command &c) { return !c.get_index.empty(); }

// The setter takes the index (when there is one) and then what the getter shows, by name.
// Setters without fields start something rather than store it.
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

size_t CatalogPosition(const Command *c) { return static_cast<size_t>(c - Catalog().data()); }

std::string ShowValue(const Field &field, int64_t value, const std::string &text, bool hex)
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
    if (value >= 0 && (hex || field.type == Type::U32)) {
        std::snprintf(out, sizeof out, "0x%0*" PRIX64, HexDigits(field.type), static_cast<uint64_t>(value));
        return out;
    }
    return std::to_string(value);
}

std::string RecordKey(const ProfileRecord &r, bool hex)
{
    const Command &c = *r.command;
    if (!Indexed(c))
        return c.name;
    return std::string(c.name) + " " + c.get_index[0].name + "=" + ShowValue(c.get_index[0], r.index, {}, hex);
}

std::string SetLine(const ProfileRecord &r, bool hex)
{
    const Command &c = *r.command;
    std::string out = std::string("set ") + c.name;
    for (size_t i = 0; i < c.set_fields.size(); ++i) {
        const Field &f = c.set_fields[i];
        if (Indexed(c) && i == 0) {
            out += std::string(" ") + f.name + "=" + ShowValue(c.get_index[0], r.index, {}, hex);
            continue;
        }
        size_t at = static_cast<size_t>(FindField(c.get_outputs, f.name) - c.get_outputs.data());
        out += std::string(" ") + f.name + "=" + ShowValue(c.get_outputs[at], r.values[at], {}, hex);
    }
    return out;
}

} // namespace cli
