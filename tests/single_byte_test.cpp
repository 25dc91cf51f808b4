// Commands with one parameter byte and one reply byte.
#include "exchange_rows.h"

using rows::Get;
using rows::Row;
using rows::Set;

// Checks the exact bytes sent and the value returned for commands that carry a single byte. Each
// table row gives a call, the replies to queue, the expected requests, the result and the outputs
// as text; RunRow carries it out. The inputs are chosen to show how a byte is converted, such as
// 0xFF for sign extension and 0x80 or 0x02 for flags.
class SingleByteTest : public rows::RowTest {};

TEST_P(SingleByteTest, Exchanges) { RunRow(); }

// In "40 00 03 00 1B 1A 80" the second byte is the sequence number, 03 00 the length with its low
// byte first, covering command and parameter, and 1B 1A the command 0x1A1B. Trailing zeros are
// left out of the text, but the length still counts them, so sending 0 also shows 03. Set1A24
// keeps two bits: 7 and -1 send 3, and 4 sends 0. Its getter does not mask, so 0xFF reads as 255.
const Row kSingleByteRows[] = {
    {"Set1A1BAllEightBits", Set(+[] { return Set1A1B(0x80); }), {}, {"40 00 03 00 1B 1A 80"}, 7, "", 1},
    {"Set1A1BZero", Set(+[] { return Set1A1B(0x00); }), {}, {"40 00 03 00 1B 1A"}, 7, "", 1},
    {"Get1A1BHighBitIsTrue", Get(Get1A1B), {fake::ok({0x80})}, {"C0 00 02 00 1B 1A"}, 0, "true", 1},
    {"Get1A1BTwoIsTrue", Get(Get1A1B), {fake::ok({0x02})}, {"C0 00 02 00 1B 1A"}, 0, "true", 1},
    {"Get1A1BZeroIsFalse", Get(Get1A1B), {fake::ok({0x00})}, {"C0 00 02 00 1B 1A"}, 0, "false", 1},

    {"Set1A39", Set(+[] { return Set1A39(0xFF); }), {}, {"40 00 03 00 39 1A FF"}, 7, "", 1},
    {"Get1A39ZeroExtended", Get(Get1A39), {fake::ok({0xFF})}, {"C0 00 02 00 39 1A"}, 0, "255", 1},
    {"Get1A42ZeroExtended", Get(Get1A42), {fake::ok({0xFF})}, {"C0 00 02 00 42 1A"}, 0, "255", 1},
    {"Set1A23", Set(+[] { return Set1A23(0x5A); }), {}, {"40 00 03 00 23 1A 5A"}, 7, "", 1},
    {"Get1A23ZeroExtended", Get(Get1A23), {fake::ok({0xFF})}, {"C0 00 02 00 23 1A"}, 0, "255", 1},
    {"Get1A23HighBit", Get(Get1A23), {fake::ok({0x80})}, {"C0 00 02 00 23 1A"}, 0, "128", 1},

    {"Set1A24SevenKeepsBitsZeroAndOne", Set(+[] { return Set1A24(7); }), {}, {"40 00 03 00 24 1A 03"}, 7, "", 1},
    {"Set1A24MinusOne", Set(+[] { return Set1A24(-1); }), {}, {"40 00 03 00 24 1A 03"}, 7, "", 1},
    {"Set1A24FourSendsZero", Set(+[] { return Set1A24(4); }), {}, {"40 00 03 00 24 1A"}, 7, "", 1},
    {"Set1A24Two", Set(+[] { return Set1A24(2); }), {}, {"40 00 03 00 24 1A 02"}, 7, "", 1},
    {"Get1A24Unmasked", Get(Get1A24), {fake::ok({0xFF})}, {"C0 00 02 00 24 1A"}, 0, "255", 1},

    {"Set1A36True", Set(+[] { return Set1A36(true); }), {}, {"40 00 03 00 36 1A 01"}, 7, "", 1},
    {"Set1A36False", Set(+[] { return Set1A36(false); }), {}, {"40 00 03 00 36 1A"}, 7, "", 1},
    {"Get1A36TwoIsTrue", Get(Get1A36), {fake::ok({0x02})}, {"C0 00 02 00 36 1A"}, 0, "true", 1},
    {"Get1A36ZeroIsFalse", Get(Get1A36), {fake::ok({0x00})}, {"C0 00 02 00 36 1A"}, 0, "false", 1},

    {"Set1A30", Set(+[] { return Set1A30(0xC3); }), {}, {"40 00 03 00 30 1A C3"}, 7, "", 1},
    {"Set100ATrue", Set(+[] { return Set100A(true); }), {}, {"40 00 03 00 0A 10 01"}, 7, "", 1},
    {"Set100AFalse", Set(+[] { return Set100A(false); }), {fake::ok({0})}, {"40 00 03 00 0A 10"}, 7, "", 1},
    {"Get1A43Unchanged", Get(Get1A43), {fake::ok({0xA5})}, {"C0 00 02 00 43 1A"}, 0, "0xA5", 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, SingleByteTest, testing::ValuesIn(kSingleByteRows), CaseName());
