// Text as the tool shows it: quoted in messages, so that a message never breaks on what the
// user typed or a file held, and as a TOML string in a profile.
#ifndef HIDCTL_CLI_QUOTE_H
#define HIDCTL_CLI_QUOTE_H

#include <cstddef>
#include <string>

namespace cli {

// Length of the UTF-8 sequence starting at text[i] (a byte of 0x80 or more), or 0 when it is
// not a valid one: truncated, overlong, a surrogate or beyond U+10FFFF.
size_t Utf8Length(const std::string &text, size_t i);

// `text` with every byte that is not part of a UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(const std::string &text);

// `text` in single quotes, with control bytes, quotes and bytes that are not UTF-8 shown as
// \xNN.
std::string Quote(const std::string &text);

// A TOML basic string of ValidUtf8(text): quotes and backslashes escaped, control characters
// as \uXXXX.
std::string TomlString(const std::string &text);

} // namespace cli

#endif
