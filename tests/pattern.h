// Test data for long transfers: byte k of a payload or of a reply is 1 + k % 251, so a byte taken
// from the wrong place or the wrong report shows, and none is 0 (written reports are compared
// with their trailing zeros left out).
#ifndef HIDCTL_TESTS_PATTERN_H
#define HIDCTL_TESTS_PATTERN_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_hidapi.h"

inline uint8_t Pattern(int k) { return static_cast<uint8_t>(1 + k % 251); }

inline std::vector<uint8_t> PatternBytes(int count)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k)
        bytes[static_cast<size_t>(k)] = Pattern(k);
    return bytes;
}

// Pattern bytes from..from+count-1 as hex, the way fake::written() shows reports.
inline std::string PatternHex(int from, int count)
{
    std::string out;
    char buf[4];
    for (int k = from; k < from + count; ++k) {
        std::snprintf(buf, sizeof buf, "%02X", Pattern(k));
        out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

// The device's answer of `count` pattern data bytes with `length` in its length field: a first
// report with the header and 60 data bytes, then headerless reports of 64.
inline std::vector<fake::Reply> PatternReply(uint16_t length, int count)
{
    std::vector<uint8_t> first{0x00, 0x00, static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8)};
    for (int k = 0; k < std::min(count, 60); ++k)
        first.push_back(Pattern(k));
    std::vector<fake::Reply> reports{fake::raw(first)};
    for (int offset = 60; offset < count; offset += 64) {
        std::vector<uint8_t> next;
        for (int k = offset; k < std::min(count, offset + 64); ++k)
            next.push_back(Pattern(k));
        reports.push_back(fake::raw(next));
    }
    return reports;
}

#endif
