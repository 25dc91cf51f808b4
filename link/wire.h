// Internal helpers shared by every command source: little-endian packing, the report layout,
// and the two shapes of a command function (write a packet, read a reply). Not installed.
#ifndef HIDCTL_WIRE_H
#define HIDCTL_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "link.h"

namespace hidctl {

// Byte offsets of an output report (byte 0 is the report ID) and of an input report as hidapi
// delivers it (no report ID byte).
enum OutputReportOffset { OUT_REPORT_ID = 0, OUT_FLAGS = 1, OUT_SEQ = 2, OUT_LENGTH = 3,
                          OUT_DATA = 5, OUT_CONTINUATION_DATA = 1 };
enum InputReportOffset { IN_FLAGS = 0, IN_SEQ = 1, IN_LENGTH = 2, IN_DATA = 4,
                         IN_CONTINUATION_DATA = 0 };

// The two code bytes come first in a packet's data; parameter byte k is data[2 + k].
enum { CODE_BYTES = 2 };

constexpr void PutLe16(uint8_t *out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void PutLe32(uint8_t *out, uint32_t value)
{
    PutLe16(out, static_cast<uint16_t>(value));
    PutLe16(out + 2, static_cast<uint16_t>(value >> 16));
}

constexpr uint16_t GetLe16(const uint8_t *in)
{
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

constexpr uint32_t GetLe32(const uint8_t *in)
{
    return static_cast<uint32_t>(GetLe16(in)) | (static_cast<uint32_t>(GetLe16(in + 2)) << 16);
}

inline uint8_t *ParamBytes(Packet *packet) { return packet->data + CODE_BYTES; }

// True when every pointer is set: getters refuse null outputs before anything is sent.
template <typename... T>
constexpr bool NonNull(const T *...pointers)
{
    return ((pointers != nullptr) && ...);
}

// A flag bit of a packed byte: `bit` when on, else 0; and the test of one.
constexpr uint8_t Flag(bool on, unsigned bit) { return static_cast<uint8_t>(on ? bit : 0); }
constexpr bool Has(uint8_t byte, unsigned bit) { return (byte & bit) != 0; }

// Truth values travel as 1 or 0.
constexpr uint8_t BoolByte(bool value) { return value ? 1 : 0; }

// Number of reports a packet of this length takes: one up to 60 data bytes, then one per 64.
constexpr int ReportCount(uint16_t length)
{
    return length <= FIRST_REPORT_DATA
               ? 1
               : 1 + (length - FIRST_REPORT_DATA + CONTINUATION_DATA - 1) / CONTINUATION_DATA;
}

// Composes report `index` (0 = the first, with the header) of a packet into OutputReport,
// every byte behind the packet's end 0. The packet's length must not exceed 512.
void ComposeReport(const Packet *packet, int index);

// Setter shape: PreparePacket for the row, then SendPacket; SendPacket's result.
int WriteCommand(Packet *packet, int cmdIndex, uint8_t waitReply = 1);

// The one way to a packet whose length is not the row's (0x1A34, 0x0025, 0x1A3B): PreparePacket
// for the row, with the packet's length taken from `paramLength` parameter bytes. The rows of
// 0x1A34 and 0x0025 keep the length given, where their callers have always found it; no other
// row changes.
void PrepareSizedPacket(Packet *packet, int cmdIndex, uint16_t paramLength);

// A read request with `paramLength` parameter bytes that the caller has put in place: flags
// 0xC0, sequence 0 (SequenceNumber is left alone), the row's code bytes.
void PrepareReadPacket(Packet *request, int cmdIndex, uint16_t paramLength);
// Sends a read request of one report or several and reads the first reply report: every report
// but the last is written without waiting, the last goes out with ExchangeRead. ExchangeRead's
// result; -1 when an earlier report could not be written (those before it stay written).
int ExchangeReadPacket(const Packet *request);

// Getter shape, after a read request has been placed in OutputReport: ExchangeRead, then a
// copy of InputReport into `reply` so that reply byte k is reply->data[k]. 0, or -1 with
// `reply` untouched when the exchange failed.
int ReadReply(Packet *reply);
// PrepareReadRequest(cmdIndex), then ReadReply.
int ReadCommand(int cmdIndex, Packet *reply);
// PrepareReadRequestParam(cmdIndex, param), then ReadReply.
int ReadCommandParam(int cmdIndex, uint8_t param, Packet *reply);

} // namespace hidctl

#endif
