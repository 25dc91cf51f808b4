// The tool's table of the device's commands: names, fields, types and ranges, and the library
// call behind each. The parser, `hidctl list`, the per-command help and the calls all read it.
// Its entries are generated from catalogue/commands.toml (catalogue/generate.py); each field's
// type comes from the library function's signature.
#ifndef HIDCTL_CLI_CATALOG_H
#define HIDCTL_CLI_CATALOG_H

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

enum class Type { U8, U16, U32, U64, I32, Bool, Text };

struct Field {
    const char *name;
    Type type;
    int64_t min;
    int64_t max;
    const char *choices = nullptr; // "0|2": only these values, within min..max
    bool hex = false;              // the catalogue's base: shown in 0x hex in text output
};

using Values = std::vector<int64_t>;

struct Output {
    Values values;
    std::string text; // for a Text field
};

struct Command {
    const char *name; // four hex digits as in the function names, or the function's own name
    const char *summary;
    std::vector<Field> set_fields;
    int (*set)(const Values &in, Output &out); // null when the command has no setter
    std::vector<Field> set_outputs;            // a setter that delivers a value (polling)
    std::vector<Field> get_index;              // at most one: index, selector or address
    std::vector<Field> get_outputs;
    int (*get)(const Values &index, Output &out); // null when the command has no getter
};

const std::vector<Command> &Catalog();
const Command *FindCommand(const std::string &name);

// How fields are named and shown: TypeName and RangeText are defined in values.cpp,
// ShownInHex in output.cpp.
const char *TypeName(Type type);
// "0-255", "0|2", "true|false"
std::string RangeText(const Field &field);
// Whether the tool's text output shows the field in 0x hex without --hex: the field's base in
// the catalogue (Field::hex).
bool ShownInHex(const Field &field);

} // namespace cli

#endif
