// Field values as text: strict parsing of values given on the command line or in table files
// (decimal or 0x hex, true/false for truth values; a value outside the field's range is
// refused, never masked), and the names of types and ranges the messages and the help show.
// TypeName and RangeText are declared in catalog.h and defined in values.cpp.
#ifndef HIDCTL_CLI_VALUES_H
#define HIDCTL_CLI_VALUES_H

#include <cstdint>
#include <string>
#include <vector>

#include "catalog.h"

namespace cli {

// Parses `text` for `field`. On failure returns false and sets `error` to a message that
// names the field and the allowed range.
bool ParseValue(const Field &field, const std::string &text, int64_t &value, std::string &error);
// Parses a plain number (decimal or 0x hex) within min..max.
bool ParseNumber(const std::string &text, int64_t min, int64_t max, int64_t &value);

// The values a field with choices ("0|2") allows, in their order; empty for a field without.
std::vector<int64_t> ChoiceValues(const Field &field);

// "index:u8(0-255) value:u32(0-4294967295)": each field with its type and range.
std::string FieldList(const std::vector<Field> &fields);

// Parses FIELD=VALUE words against `fields`, in any order; a field not given takes its value
// from `defaults` when given, else it is a usage failure naming `what`, as is an unknown
// field, one given twice or a value out of range.
Values ParseAssignments(const std::vector<Field> &fields, const std::vector<std::string> &words,
                        const std::string &what, const Values *defaults = nullptr);

} // namespace cli

#endif
