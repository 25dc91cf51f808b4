// Commands with several fields, including the counts that travel as the count minus 1.
#include <climits>

#include "exchange_rows.h"

using rows::Get;
using rows::Row;
using rows::Set;

// Counts are sent minus 1 and cut to the field's width: 300 travels as 299 (2B 01), 0 wraps to FF
// FF, and 257 in a one-byte field becomes 00. Getters add the 1 back, so FF FF reads as 65536 and
// a count never reads as 0.
class MultiFieldTest : public rows::RowTest {};

TEST_P(MultiFieldTest, Exchanges) { RunRow(); }

// Setter rows queue no reply, so the acknowledgement times out, which counts as success. Their
// result is the wire size: 12 parameter bytes, 2 code bytes and 4 header bytes make 18 for
// Set1204. Trailing zero bytes are dropped from the expected lines, so the length field and the
// result are what prove they were sent. Set1A35 keeps bits 0-18, so 0xFFFFFFFF goes out as FF FF
// 07 and 0x00080000 as zeros, while Get1A35 returns all 32 bits unmasked.
const Row kMultiFieldRows[] = {
    {"Set1204SixLittleEndianValues",
     Set(+[] { return Set1204(0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0xFFFF); }), {},
     {"40 00 0E 00 04 12 02 01 04 03 06 05 08 07 0A 09 FF FF"}, 18, "", 1},
    {"Get1204Unsigned", Get(Get1204),
     {fake::ok({0xFF, 0xFF, 0x02, 0x01, 0x00, 0x80, 0x34, 0x12, 0x01, 0x00, 0x00, 0x01})},
     {"C0 00 02 00 04 12"}, 0, "0xFFFF 0x102 0x8000 0x1234 0x1 0x100", 1},

    {"Set1A40OnesSendZeros", Set(+[] { return Set1A40(1, 1, 1, false); }), {},
     {"40 00 08 00 40 1A"}, 12, "", 1},
    {"Set1A40ZeroCountsWrapToAllOnes", Set(+[] { return Set1A40(300, 0, 0, true); }), {},
     {"40 00 08 00 40 1A 2B 01 FF FF FF 01"}, 12, "", 1},
    {"Set1A40CountsBeyondTheFieldWrapToZero", Set(+[] { return Set1A40(65537, 65536, 257, false); }),
     {}, {"40 00 08 00 40 1A 00 00 FF FF"}, 12, "", 1},
    {"Set1A40IntLimits", Set(+[] { return Set1A40(INT_MIN, INT_MAX, 256, true); }), {},
     {"40 00 08 00 40 1A FF FF FE FF FF 01"}, 12, "", 1},
    {"Get1A40ZerosReadAsOnes", Get(Get1A40), {fake::ok({0, 0, 0, 0, 0, 0})}, {"C0 00 02 00 40 1A"},
     0, "1 1 1 false", 1},
    {"Get1A40AllOnesReadAsFieldRange", Get(Get1A40), {fake::ok({0xFF, 0xFF, 0x2B, 0x01, 0xFF, 0x02})},
     {"C0 00 02 00 40 1A"}, 0, "65536 300 256 true", 1},
    {"Get1A40FlagHighBit", Get(Get1A40), {fake::ok({0x00, 0x01, 0xFF, 0x7F, 0x7F, 0x80})},
     {"C0 00 02 00 40 1A"}, 0, "257 32768 128 true", 1},

    {"Set1A31", Set(+[] { return Set1A31(0, 0x80, 1, 257); }), {}, {"40 00 06 00 31 1A FF 80"}, 10, "", 1},
    {"Set1A31EveryField", Set(+[] { return Set1A31(5, 0x01, 200, -1); }), {},
     {"40 00 06 00 31 1A 04 01 C7 FE"}, 10, "", 1},
    {"Get1A31", Get(Get1A31), {fake::ok({0xFF, 0x80, 0x00, 0x07})}, {"C0 00 02 00 31 1A"}, 0,
     "256 true 1 8", 1},
    {"Get1A31ZeroFlag", Get(Get1A31), {fake::ok({0x00, 0x00, 0xFF, 0xFF})}, {"C0 00 02 00 31 1A"}, 0,
     "1 false 256 256", 1},

    {"Set1A29", Set(+[] { return Set1A29(0x04030201u, 0xFFFFFFFFu); }), {},
     {"40 00 0A 00 29 1A 01 02 03 04 FF FF FF FF"}, 14, "", 1},
    {"Get1A29", Get(Get1A29), {fake::ok({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88})},
     {"C0 00 02 00 29 1A"}, 0, "0x4030201 0x88070605", 1},

    {"Set1A35KeepsNineteenBits", Set(+[] { return Set1A35(0xFFFFFFFFu); }), {},
     {"40 00 06 00 35 1A FF FF 07"}, 10, "", 1},
    {"Set1A35BitNineteenDropped", Set(+[] { return Set1A35(0x00080000u); }), {},
     {"40 00 06 00 35 1A"}, 10, "", 1},
    {"Set1A35", Set(+[] { return Set1A35(0x00054321u); }), {}, {"40 00 06 00 35 1A 21 43 05"}, 10, "", 1},
    {"Get1A35Unmasked", Get(Get1A35), {fake::ok({0xFF, 0xFF, 0xFF, 0xFF})}, {"C0 00 02 00 35 1A"}, 0,
     "0xFFFFFFFF", 1},

    {"Set1A3A", Set(+[] { return Set1A3A(0x01, 0xFE); }), {}, {"40 00 04 00 3A 1A 01 FE"}, 8, "", 1},
    {"Get1A3ATwoBytes", Get(Get1A3A), {fake::ok({0x01, 0x02, 0x00, 0x00})}, {"C0 00 02 00 3A 1A"}, 0,
     "0x201", 1},
    {"Get1A3AFourBytes", Get(Get1A3A), {fake::ok({0x01, 0x02, 0x03, 0x04})}, {"C0 00 02 00 3A 1A"}, 0,
     "0x4030201", 1},
};

// Every row becomes a test of its own, so adding a row to the array is enough to cover another
// case.
INSTANTIATE_TEST_SUITE_P(Rows, MultiFieldTest, testing::ValuesIn(kMultiFieldRows), CaseName());
