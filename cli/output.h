// How results are shown: one JSON object per command (--json), or name=value lines; numbers
// in decimal, or with --hex as 0x hex (JSON strings then, since JSON has no hex numbers).
// ShownInHex is declared in catalog.h and defined in output.cpp.
#ifndef HIDCTL_CLI_OUTPUT_H
#define HIDCTL_CLI_OUTPUT_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog.h"

namespace cli {

using Json = nlohmann::ordered_json;

struct Style {
    bool json = false;
    bool hex = false;
};
extern Style g_style;

// A number as the style shows it.
Json Number(int64_t value);
Json Unsigned(uint64_t value);
// A field's value as a result shows it: true/false for a truth value; in text without --hex
// a field the catalogue shows in hex (ShownInHex) as a 0x string; else Number (Unsigned for
// 64 bits).
Json FieldValue(const Field &field, int64_t value);
// The same, and the text itself for a Text field.
Json FieldValue(const Field &field, int64_t value, const std::string &text);
// One result: "command", the key fields given on the command line, then the fields read.
Json Result(const std::string &command, const std::vector<Field> &keys, const Values &key_values,
            const std::vector<Field> &fields, const Output &out);
// Bytes as lower-case hex digits, two per byte.
std::string HexBytes(const uint8_t *bytes, size_t count);
// A value's text in name=value lines: true/false, the number, or the string itself.
std::string Text(const Json &value);
// The object as one JSON line, or (text) one name=value line per member but "command";
// arrays of objects print one line per element with its members side by side.
void Emit(const Json &object);
// One JSON line (valid UTF-8: bytes that are not are replaced by U+FFFD); in a unit's thread of
// a rack run, with the unit's name in "device" first.
std::string JsonLine(const Json &object);

} // namespace cli

#endif
