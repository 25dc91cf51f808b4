#include "values.h"

#include "io.h"

#include <cerrno>
#include <cstdlib>

namespace cli {

bool ParseNumber(const std::string &text, int64_t min, int64_t max, int64_t &value)
{
    if (text.empty())
        return false;
    size_t start = text[0] == '-' ? 1 : 0;
    int base = 10;
    if (text.size() > start + 2 && text[start] == '0' && (text[start + 1] == 'x' || text[start + 1] == 'X')) {
        base = 16;
        start += 2;
    }
    if (start >= text.size())
        return false;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        bool digit = (c >= '0' && c <= '9') ||
                     (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit)
            return false;
    }
    errno = 0;
    long long parsed = std::strtoll(text.c_str() + start, nullptr, base);
    if (errno == ERANGE)
        return false;
    if (text[0] == '-')
        parsed = -parsed;
    if (parsed < min || parsed > max)
        return false;
    value = parsed;
    return true;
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
        std::string choices = field.choices;
        size_t at = 0;
        while (at <= choices.size()) {
            size_t bar = choices.find('|', at);
            std::string option = choices.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
            int64_t allowed = 0;
            if (ParseNumber(option, field.min, field.max, allowed) && allowed == value)
                return true;
            if (bar == std::string::npos)
                break;
            at = bar + 1;
        }
        error = std::string(field.name) + ": " + Quote(text) + " is not allowed (" + RangeText(field) + ")";
        return false;
    }
    return true;
}

} // namespace cli
