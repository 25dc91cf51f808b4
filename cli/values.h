// Strict parsing of values given on the command line or in table files: decimal or 0x hex,
// true/false for truth values; a value outside the field's range is refused, never masked.
#ifndef HIDCTL_CLI_VALUES_H
#define HIDCTL_CLI_VALUES_H

#include <cstdint>
#include <string>

#include "catalog.h"

namespace cli {

// Parses `text` for `field`. On failure returns false and sets `error` to a message that
// names the field and the allowed range.
bool ParseValue(const Field &field, const std::string &text, int64_t &value, std::string &error);
// Parses a plain number (decimal or 0x hex) within min..max.
bool ParseNumber(const std::string &text, int64_t min, int64_t max, int64_t &value);

} // namespace cli

#endif
