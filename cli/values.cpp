#include "values.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "io.h"

namespace cli {

const char *TypeName(Type type)
{
    switch (type) {
    case Type::U8:
        return "u8";
    case Type::U16:
        return "u16";
    case Type::U32:
        return "u32";
    case Type::U64:
        return "u64";
    case Type::I32:
        return "int";
    case Type::Bool:
        return "bool";
    case Type::Text:
        return "text";
    }
    return "?";
}

std::string RangeText(const Field &field)
{
    if (field.type == Type::Bool)
        return "true|false";
    if (field.type == Type::Text)
        return "up to 32 characters";
    if (field.type == Type::U64)
        return "0-18446744073709551615";
    if (field.choices != nullptr)
        return field.choices;
    return std::to_string(field.min) + "-" + std::to_string(field.max);
}

std::string FieldList(const std::vector<Field> &fields)
{
    std::string out;
    for (const Field &f : fields)
        out += (out.empty() ? "" : " ") + std::string(f.name) + ":" + TypeName(f.type) + "(" +
               RangeText(f) + ")";
    return out;
}

bool ParseNumber(const std::string &text, int64_t min, int64_t max, int64_t &value)
{
    if (text.empty())
        return false;
    size_t start = text[0] == '-' ? 1 : 0;
    int base = 10;
    // Needs at least one character after the prefix, so a bare "0x" stays decimal and fails on the
    // 'x'.
    if (text.size() > start + 2 && text[start] == '0' && (text[start + 1] == 'x' || text[start + 1] == 'X')) {
        base = 16;
        start += 2;
    }
    if (start >= text.size())
        return false;
    // strtoll alone would skip leading spaces, accept a second sign and stop quietly at trailing
    // junk.
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        bool digit = (c >= '0' && c <= '9') ||
                     (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit)
            return false;
    }
    // strtoll leaves errno alone on success, so a stale ERANGE would reject a good number.
    errno = 0;
    long long parsed = std::strtoll(text.c_str() + start, nullptr, base);
    if (errno == ERANGE)
        return false;
    // Only the magnitude was parsed, so negating it cannot overflow: "-0x10" gives 16, then -16.
    if (text[0] == '-')
        parsed = -parsed;
    if (parsed < min || parsed > max)
        return false;
    value = parsed;
    return true;
}

std::vector<int64_t> ChoiceValues(const Field &field)
{
    std::vector<int64_t> values;
    if (field.choices == nullptr)
        return values;
    std::string list = field.choices;
    for (size_t at = 0; at <= list.size();) {
        size_t bar = list.find('|', at);
        int64_t value = 0;
        if (ParseNumber(list.substr(at, bar == std::string::npos ? std::string::npos : bar - at), field.min,
                        field.max, value))
            values.push_back(value);
        if (bar == std::string::npos)
            break;
        at = bar + 1;
    }
    return values;
}

bool ParseValue(const Field &field, const std::string &text, int64_t &value, std::string &error)
{
    if (field.type == Type::Bool) {
        if (text == "true" || text == "1") {
            value = 1;
            return true;
        }
        if (text == "false" || text == "0") {
            value = 0;
            return true;
        }
        error = std::string(field.name) + ": " + Quote(text) + " is not a truth value (true|false|1|0)";
        return false;
    }
    // What a getter shows as a truth value, a setter that takes a number accepts back.
    if ((text == "true" || text == "false") && field.type != Type::Text) {
        int64_t truth = text == "true" ? 1 : 0;
        if (truth >= field.min && truth <= field.max && field.choices == nullptr) {
            value = truth;
            return true;
        }
    }
    if (!ParseNumber(text, field.min, field.max, value)) {
        error = std::string(field.name) + ": " + Quote(text) + " is not allowed (" + RangeText(field) +
                ", decimal or 0x hex)";
        return false;
    }
    if (field.choices != nullptr) {
        std::vector<int64_t> allowed = ChoiceValues(field);
        if (std::find(allowed.begin(), allowed.end(), value) != allowed.end())
            return true;
        error = std::string(field.name) + ": " + Quote(text) + " is not allowed (" + RangeText(field) + ")";
        return false;
    }
    return true;
}

Values ParseAssignments(const std::vector<Field> &fields, const std::vector<std::string> &words,
                        const std::string &what, const Values *defaults)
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

} // namespace cli
