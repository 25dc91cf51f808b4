#include "output.h"

#include <cstdio>

#include "io.h"

namespace cli {

Style g_style;

Json Number(int64_t value)
{
    if (value >= 0 && g_style.hex)
        return Unsigned(static_cast<uint64_t>(value));
    return value;
}

Json Unsigned(uint64_t value)
{
    if (!g_style.hex)
        return value;
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return std::string(text);
}

bool ShownInHex(const Field &field) { return field.hex; }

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

Json FieldValue(const Field &field, int64_t value, const std::string &text)
{
    if (field.type == Type::Text)
        return text;
    return FieldValue(field, value);
}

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

std::string HexBytes(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string Text(const Json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

std::string JsonLine(const Json &object)
{
    if (!UnitName().empty() && object.is_object() && !object.contains("device")) {
        Json named = {{"device", UnitName()}};
        named.update(object);
        return JsonLine(named);
    }
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void Emit(const Json &object)
{
    if (g_style.json) {
        WriteStdout(JsonLine(object));
        return;
    }
    std::string out;
    for (auto item = object.begin(); item != object.end(); ++item) {
        if (item.key() == "command")
            continue;
        if (item->is_array()) {
            for (const Json &element : *item) {
                std::string line;
                for (auto member = element.begin(); member != element.end(); ++member)
                    line += (line.empty() ? "" : " ") + member.key() + "=" + Text(*member);
                out += line + "\n";
            }
            continue;
        }
        out += item.key() + "=" + Text(*item) + "\n";
    }
    WriteStdout(out);
}

} // namespace cli
