// Packed bit-field, single-value, indexed and multi-byte commands: the report each call
// writes, the outputs each reply gives, and the shared failure paths once per shape.
#include "exchange_rows.h"

#include <functional>

using rows::Get;
using rows::Row;
using rows::Set;
using rows::Truth;
using testing::IsEmpty;

namespace {

// Sequence number given to the write packets of every case.
constexpr uint8_t SEQ = 0x2A;

// Reply queued for the setter cases: one data byte of zero. A setter that accepts it returns the
// size of its report, not zero.
const fake::Reply ACK = fake::ok({0x00});

// Base of every test class here. It gives each test a known sequence number, so the second byte of
// a write report can be spelled out in the tables.
class CommandTest : public LinkTest {
protected:
    // The base set-up runs first, so nothing it does to the shared state can replace the sequence
    // number assigned after it.
    void SetUp() override
    {
        LinkTest::SetUp();
        // SequenceNumber is shared by all calls and moves on with each write, so it has to be set
        // again for every test. Otherwise the expected 2A would depend on which tests ran before.
        SequenceNumber = SEQ;
    }
};

class CommandRowTest : public rows::RowTest {
protected:
    void SetUp() override
    {
        RowTest::SetUp();
        SequenceNumber = SEQ;
    }
};

// Write packets advance the sequence number by one; read requests and refused calls leave it.
TEST_P(CommandRowTest, WritesTheReportAndGivesTheOutputs)
{
    RunRow();
    const Row &row = GetParam();
    const bool wrote = !row.written.empty() && row.written[0].rfind("40 ", 0) == 0;
    EXPECT_EQ(SequenceNumber, wrote ? SEQ + 1 : SEQ);
    if (row.written.empty()) {
        const uint8_t zeros[REPORT_BUFFER_SIZE] = {};
        EXPECT_EQ(std::memcmp(OutputReport, zeros, sizeof zeros), 0) << "OutputReport touched";
    }
}

// ---- Packed bit fields: 0x1A00, 0x1A37, 0x1A04, 0x1A07 ----

INSTANTIATE_TEST_SUITE_P(
    BitFields, CommandRowTest,
    testing::Values(
        Row{"Set1A00_fields", Set(+[] { return Set1A00(5, 3); }),
            {ACK}, {"40 2A 03 00 00 1A 1D"}, 7, "", 1},
        // The low field is not masked: its bit 3 lands in the high field.
        Row{"Set1A00_lowFieldUnmasked", Set(+[] { return Set1A00(15, 0); }),
            {ACK}, {"40 2A 03 00 00 1A 0F"}, 7, "", 1},
        Row{"Set1A00_highFieldKeepsFiveBits", Set(+[] { return Set1A00(0, 33); }),
            {ACK}, {"40 2A 03 00 00 1A 08"}, 7, "", 1},
        Row{"Set1A00_negativeHighField", Set(+[] { return Set1A00(0, -1); }),
            {ACK}, {"40 2A 03 00 00 1A F8"}, 7, "", 1},
        Row{"Get1A00_fields", Get(Get1A00), {fake::ok({0x1D})}, {"C0 00 02 00 00 1A"}, 0, "5 3", 1},
        Row{"Get1A00_readsBackUnmaskedLowField", Get(Get1A00),
            {fake::ok({0x0F})}, {"C0 00 02 00 00 1A"}, 0, "7 1", 1},
        Row{"Get1A00_zeroExtended", Get(Get1A00),
            {fake::ok({0xFF})}, {"C0 00 02 00 00 1A"}, 0, "7 31", 1},

        Row{"Set1A37_evenFlagAndWideField", Set(+[] { return Set1A37(2, 9); }),
            {ACK}, {"40 2A 03 00 37 1A 01"}, 7, "", 1},
        Row{"Set1A37_flagAndField", Set(+[] { return Set1A37(1, 7); }),
            {ACK}, {"40 2A 03 00 37 1A 87"}, 7, "", 1},
        Row{"Set1A37_negatives", Set(+[] { return Set1A37(-1, -1); }),
            {ACK}, {"40 2A 03 00 37 1A 87"}, 7, "", 1},
        Row{"Get1A37_flagIsOneNotByte", Get(Get1A37),
            {fake::ok({0xFF})}, {"C0 00 02 00 37 1A"}, 0, "1 7", 1},
        Row{"Get1A37_middleBitsIgnored", Get(Get1A37),
            {fake::ok({0x78})}, {"C0 00 02 00 37 1A"}, 0, "0 0", 1},

        Row{"Set1A04_allFields", Set(+[] { return Set1A04(3, true, 5); }),
            {ACK}, {"40 2A 03 00 04 1A CD"}, 7, "", 1},
        Row{"Set1A04_wideFieldsCut", Set(+[] { return Set1A04(5, false, 2); }),
            {ACK}, {"40 2A 03 00 04 1A 42"}, 7, "", 1},
        Row{"Set1A04_lowFieldCut", Set(+[] { return Set1A04(0, false, 0x0F); }),
            {ACK}, {"40 2A 03 00 04 1A 07"}, 7, "", 1},
        Row{"Get1A04_zeroExtended", Get(Get1A04),
            {fake::ok({0xFF})}, {"C0 00 02 00 04 1A"}, 0, "3 true 7", 1},
        Row{"Get1A04_bits4and5Ignored", Get(Get1A04),
            {fake::ok({0x30})}, {"C0 00 02 00 04 1A"}, 0, "0 false 0", 1},

        Row{"Set1A07_firstArgumentIsBit3", Set(+[] { return Set1A07(true, false, true, false); }),
            {ACK}, {"40 2A 03 00 07 1A 0A"}, 7, "", 1},
        Row{"Set1A07_eachFlagItsBit", Set(+[] { return Set1A07(false, true, false, true); }),
            {ACK}, {"40 2A 03 00 07 1A 05"}, 7, "", 1},
        Row{"Get1A07_allSet", Get(Get1A07),
            {fake::ok({0xFF})}, {"C0 00 02 00 07 1A"}, 0, "true true true true", 1},
        Row{"Get1A07_highBitsIgnored", Get(Get1A07),
            {fake::ok({0xF0})}, {"C0 00 02 00 07 1A"}, 0, "false false false false", 1},
        Row{"Get1A07_outputOrder", Get(Get1A07),
            {fake::ok({0x09})}, {"C0 00 02 00 07 1A"}, 0, "true true false false", 1}),
    CaseName());

// ---- Single values and flags: 0x1A02, 0x1A03, 0x0200, 0x1009, 0x1203, 0x1A05, 0x1A22 ----

INSTANTIATE_TEST_SUITE_P(
    SingleValues, CommandRowTest,
    testing::Values(
        Row{"Set1A02_allBitsSent", Set(+[] { return Set1A02(0xFF); }),
            {ACK}, {"40 2A 03 00 02 1A FF"}, 7, "", 1},
        Row{"Get1A02_threeBits", Get(Get1A02),
            {fake::ok({0xFF})}, {"C0 00 02 00 02 1A"}, 0, "7", 1},
        Row{"Set1A03_allBitsSent", Set(+[] { return Set1A03(0x9A); }),
            {ACK}, {"40 2A 03 00 03 1A 9A"}, 7, "", 1},
        Row{"Get1A03_threeBits", Get(Get1A03),
            {fake::ok({0x9A})}, {"C0 00 02 00 03 1A"}, 0, "2", 1},
        Row{"Set0200_allBitsSent", Set(+[] { return Set0200(0x84); }),
            {ACK}, {"40 2A 03 00 00 02 84"}, 7, "", 1},
        Row{"Get0200_bit0", Get(Get0200), {fake::ok({0x01})}, {"C0 00 02 00 00 02"}, 0, "true", 1},
        Row{"Get0200_bit1", Get(Get0200), {fake::ok({0x02})}, {"C0 00 02 00 00 02"}, 0, "true", 1},
        Row{"Get0200_bothBits", Get(Get0200),
            {fake::ok({0x03})}, {"C0 00 02 00 00 02"}, 0, "true", 1},
        Row{"Get0200_bit2Ignored", Get(Get0200),
            {fake::ok({0x04})}, {"C0 00 02 00 00 02"}, 0, "false", 1},
        Row{"Get0200_zero", Get(Get0200), {fake::ok({0x00})}, {"C0 00 02 00 00 02"}, 0, "false", 1},
        Row{"Set1009_true", Set(+[] { return Set1009(true); }),
            {ACK}, {"40 2A 03 00 09 10 01"}, 7, "", 1},
        Row{"Set1009_false", Set(+[] { return Set1009(false); }),
            {ACK}, {"40 2A 03 00 09 10"}, 7, "", 1},
        Row{"Get1009_bit0", Truth(Get1009),
            {fake::ok({0xFF})}, {"C0 00 02 00 09 10"}, 0, "true", 1},
        Row{"Get1009_otherBitsIgnored", Truth(Get1009),
            {fake::ok({0xFE})}, {"C0 00 02 00 09 10"}, 0, "false", 1},
        Row{"Get1009Checked_bit0", Get(Get1009Checked),
            {fake::ok({0x01})}, {"C0 00 02 00 09 10"}, 0, "true", 1},
        Row{"Get1009Checked_otherBitsIgnored", Get(Get1009Checked),
            {fake::ok({0xFE})}, {"C0 00 02 00 09 10"}, 0, "false", 1},
        Row{"Set1203_allBitsSent", Set(+[] { return Set1203(0xFF); }),
            {ACK}, {"40 2A 03 00 03 12 FF"}, 7, "", 1},
        Row{"Get1203_fourBits", Get(Get1203),
            {fake::ok({0x3C})}, {"C0 00 02 00 03 12"}, 0, "12", 1},
        Row{"Set1A05_allBitsSent", Set(+[] { return Set1A05(0x42); }),
            {ACK}, {"40 2A 03 00 05 1A 42"}, 7, "", 1},
        Row{"Get1A05_highBit", Get(Get1A05),
            {fake::ok({0x80})}, {"C0 00 02 00 05 1A"}, 0, "true", 1},
        Row{"Get1A05_zero", Get(Get1A05), {fake::ok({0x00})}, {"C0 00 02 00 05 1A"}, 0, "false", 1},
        Row{"Set1A22_trueSendsZero", Set(+[] { return Set1A22(true); }),
            {ACK}, {"40 2A 03 00 22 1A"}, 7, "", 1},
        Row{"Set1A22_falseSendsThree", Set(+[] { return Set1A22(false); }),
            {ACK}, {"40 2A 03 00 22 1A 03"}, 7, "", 1},
        Row{"Get1A22_zeroIsOn", Get(Get1A22),
            {fake::ok({0x00})}, {"C0 00 02 00 22 1A"}, 0, "true", 1},
        Row{"Get1A22_oneIsOff", Get(Get1A22),
            {fake::ok({0x01})}, {"C0 00 02 00 22 1A"}, 0, "false", 1},
        Row{"Get1A22_threeIsOff", Get(Get1A22),
            {fake::ok({0x03})}, {"C0 00 02 00 22 1A"}, 0, "false", 1}),
    CaseName());

// ---- Indexed commands: 0x1A10, 0x1A11, 0x1A12, 0x1A38 ----

INSTANTIATE_TEST_SUITE_P(
    Indexed, CommandRowTest,
    testing::Values(
        Row{"Set1A10_selector2Flag", Set(+[] { return Set1A10(2, true); }),
            {ACK}, {"40 2A 03 00 10 1A 82"}, 7, "", 1},
        Row{"Set1A10_selector0", Set(+[] { return Set1A10(0, false); }),
            {ACK}, {"40 2A 03 00 10 1A"}, 7, "", 1},
        Row{"Set1A10_selector0Flag", Set(+[] { return Set1A10(0, true); }),
            {ACK}, {"40 2A 03 00 10 1A 80"}, 7, "", 1},
        Row{"Set1A10_selector1Refused", Set(+[] { return Set1A10(1, true); }),
            {ACK}, {}, -1, "", 0},
        Row{"Set1A10_selector3Refused", Set(+[] { return Set1A10(3, false); }),
            {ACK}, {}, -1, "", 0},
        Row{"Set1A10_negativeSelectorRefused", Set(+[] { return Set1A10(-2, false); }),
            {ACK}, {}, -1, "", 0},
        Row{"Get1A10_selectorSentAsGiven", Get(+[](bool *f) { return Get1A10(7, f); }),
            {fake::ok({0x80})}, {"C0 00 03 00 10 1A 07"}, 0, "true", 1},
        Row{"Get1A10_bit7Only", Get(+[](bool *f) { return Get1A10(2, f); }),
            {fake::ok({0x7F})}, {"C0 00 03 00 10 1A 02"}, 0, "false", 1},

        Row{"Set1A11_littleEndianValue", Set(+[] { return Set1A11(3, 0x12345678, 9); }),
            {ACK}, {"40 2A 08 00 11 1A 03 78 56 34 12 09"}, 12, "", 1},
        Row{"Get1A11_valueAndExtra", Get(+[](uint32_t *v, int *e) { return Get1A11(3, v, e); }),
            {fake::ok({0x03, 0x78, 0x56, 0x34, 0x12, 0x09})}, {"C0 00 03 00 11 1A 03"}, 0,
            "0x12345678 9", 1},
        Row{"Get1A11_zeroExtended", Get(+[](uint32_t *v, int *e) { return Get1A11(0x80, v, e); }),
            {fake::ok({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}, {"C0 00 03 00 11 1A 80"}, 0,
            "0xFFFFFFFF 255", 1},

        Row{"Set1A12_selectorBit0AndFlag", Set(+[] { return Set1A12(3, true, 0xA0B0C0D0); }),
            {ACK}, {"40 2A 07 00 12 1A 81 D0 C0 B0 A0"}, 11, "", 1},
        Row{"Set1A12_selectorBit1Dropped", Set(+[] { return Set1A12(2, false, 1); }),
            {ACK}, {"40 2A 07 00 12 1A 00 01"}, 11, "", 1},
        Row{"Get1A12_selectorNotMasked",
            Get(+[](bool *f, uint32_t *v) { return Get1A12(3, f, v); }),
            {fake::ok({0x81, 0xD0, 0xC0, 0xB0, 0xA0})}, {"C0 00 03 00 12 1A 03"}, 0,
            "true 0xA0B0C0D0", 1},
        Row{"Get1A12_flagClear", Get(+[](bool *f, uint32_t *v) { return Get1A12(0xFF, f, v); }),
            {fake::ok({0x7F, 0x01})}, {"C0 00 03 00 12 1A FF"}, 0, "false 0x1", 1},

        Row{"Set1A38_flagsInSecondByte",
            Set(+[] { return Set1A38(5, true, false, true, false, true); }),
            {ACK}, {"40 2A 04 00 38 1A 05 A8"}, 8, "", 1},
        Row{"Set1A38_allFlags", Set(+[] { return Set1A38(0, true, true, true, true, true); }),
            {ACK}, {"40 2A 04 00 38 1A 00 F8"}, 8, "", 1},
        // The device answers with the flags in reply byte 0; the last one moves with bit 5.
        Row{"Get1A38_bit5SetLowFlagIsBit3",
            Get(+[](bool *f7, bool *f6, bool *f5, bool *f4, bool *lo) { return Get1A38(5, f7, f6, f5, f4, lo); }),
            {fake::ok({0x2C})}, {"C0 00 03 00 38 1A 05"}, 0, "false false true false true", 1},
        Row{"Get1A38_bit5SetBit2Ignored",
            Get(+[](bool *f7, bool *f6, bool *f5, bool *f4, bool *lo) { return Get1A38(5, f7, f6, f5, f4, lo); }),
            {fake::ok({0xF4})}, {"C0 00 03 00 38 1A 05"}, 0, "true true true true false", 1},
        Row{"Get1A38_bit5ClearLowFlagIsBit2",
            Get(+[](bool *f7, bool *f6, bool *f5, bool *f4, bool *lo) { return Get1A38(5, f7, f6, f5, f4, lo); }),
            {fake::ok({0x04})}, {"C0 00 03 00 38 1A 05"}, 0, "false false false false true", 1},
        Row{"Get1A38_bit5ClearBit3Ignored",
            Get(+[](bool *f7, bool *f6, bool *f5, bool *f4, bool *lo) { return Get1A38(9, f7, f6, f5, f4, lo); }),
            {fake::ok({0xD8})}, {"C0 00 03 00 38 1A 09"}, 0, "true true false true false", 1}),
    CaseName());

// ---- Multi-byte values: 0x0B01, 0x1000, 0x1A1F, 0x1A20, 0x1A21, 0x1A1D / 0x1A1E ----

INSTANTIATE_TEST_SUITE_P(
    MultiByte, CommandRowTest,
    testing::Values(
        Row{"Set0B01_threeBytes", Set(+[] { return Set0B01(1, 2, 0xFF); }),
            {ACK}, {"40 2A 05 00 01 0B 01 02 FF"}, 9, "", 1},
        Row{"Get0B01_bytesUnchanged", Get(Get0B01),
            {fake::ok({0xFF, 0x80, 0x00})}, {"C0 00 02 00 01 0B"}, 0, "0xFF 0x80 0x0", 1},

        Row{"Set1000_twoRecords",
            Set(+[] { return Set1000(WordQuad{{1, 2, 3, 4}}, WordQuad{{0x100, 0x200, 0x300, 0x400}}); }),
            {ACK}, {"40 2A 12 00 00 10 01 00 02 00 03 00 04 00 00 01 00 02 00 03 00 04"}, 22, "",
            1},
        Row{"Set1000_fullWords",
            Set(+[] { return Set1000(WordQuad{{0xFFFF, 0x1234, 0, 0}}, WordQuad{{0, 0, 0, 0xABCD}}); }),
            {ACK}, {"40 2A 12 00 00 10 FF FF 34 12 00 00 00 00 00 00 00 00 00 00 CD AB"}, 22, "",
            1},
        Row{"Get1000_twoRecords", Get(Get1000),
            {fake::ok({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x02,
                        0x00, 0x03, 0x00, 0x04})},
            {"C0 00 02 00 00 10"}, 0, "{0001 0002 0003 0004} {0100 0200 0300 0400}", 1},
        Row{"Get1000_zeroExtended", Get(Get1000),
            {fake::ok({0xFF, 0xFF, 0x80, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0xCD, 0xAB})},
            {"C0 00 02 00 00 10"}, 0, "{FFFF 7F80 8000 0000} {0000 0000 0000 ABCD}", 1},

        Row{"Set1A1F_pair", Set(+[] { return Set1A1F(1, 2); }),
            {ACK}, {"40 2A 04 00 1F 1A 01 02"}, 8, "", 1},
        Row{"Set1A20_pair", Set(+[] { return Set1A20(0xFF, 0x80); }),
            {ACK}, {"40 2A 04 00 20 1A FF 80"}, 8, "", 1},
        Row{"Set1A21_pair", Set(+[] { return Set1A21(0x21, 0x12); }),
            {ACK}, {"40 2A 04 00 21 1A 21 12"}, 8, "", 1},
        Row{"Get1A1F_pair", Get(Get1A1F),
            {fake::ok({0x01, 0x02, 0x03})}, {"C0 00 02 00 1F 1A"}, 0, "0x1 0x2", 1},
        Row{"Get1A20_pair", Get(Get1A20),
            {fake::ok({0xFF, 0x80})}, {"C0 00 02 00 20 1A"}, 0, "0xFF 0x80", 1},
        Row{"Get1A21_pair", Get(Get1A21),
            {fake::ok({0x00, 0x21})}, {"C0 00 02 00 21 1A"}, 0, "0x0 0x21", 1},

        Row{"Set1A1DOr1A1E_kind1", Set(+[] { return Set1A1DOr1A1E(1, 0x80, 7, 9); }),
            {ACK}, {"40 2A 05 00 1D 1A 80 07 09"}, 9, "", 1},
        Row{"Set1A1DOr1A1E_kind2LeavesSecondOut", Set(+[] { return Set1A1DOr1A1E(2, 0x02, 7, 9); }),
            {ACK}, {"40 2A 04 00 1E 1A 02 07"}, 8, "", 1},
        Row{"Set1A1DOr1A1E_kind0Refused", Set(+[] { return Set1A1DOr1A1E(0, 1, 7, 9); }),
            {ACK}, {}, -1, "", 0},
        Row{"Set1A1DOr1A1E_kind3Refused", Set(+[] { return Set1A1DOr1A1E(3, 1, 7, 9); }),
            {ACK}, {}, -1, "", 0},
        Row{"Get1A1DOr1A1E_kind1",
            Get(+[](bool *f, int *a, int *b) { return Get1A1DOr1A1E(1, f, a, b); }),
            {fake::ok({0x05, 0x07, 0x09})}, {"C0 00 02 00 1D 1A"}, 0, "true 7 9", 1},
        Row{"Get1A1DOr1A1E_kind1ZeroExtended",
            Get(+[](bool *f, int *a, int *b) { return Get1A1DOr1A1E(1, f, a, b); }),
            {fake::ok({0x00, 0xFF, 0x80})}, {"C0 00 02 00 1D 1A"}, 0, "false 255 128", 1},
        Row{"Get1A1DOr1A1E_kind2SecondIsZero",
            Get(+[](bool *f, int *a, int *b) { return Get1A1DOr1A1E(2, f, a, b); }),
            {fake::ok({0x02, 0x07, 0x09})}, {"C0 00 02 00 1E 1A"}, 0, "true 7 0", 1},
        Row{"Get1A1DOr1A1E_kind0Refused",
            Get(+[](bool *f, int *a, int *b) { return Get1A1DOr1A1E(0, f, a, b); }),
            {fake::ok({0x05, 0x07, 0x09})}, {}, -1, "~ ~ ~", 0},
        Row{"Get1A1DOr1A1E_kind3Refused",
            Get(+[](bool *f, int *a, int *b) { return Get1A1DOr1A1E(3, f, a, b); }),
            {fake::ok({0x05, 0x07, 0x09})}, {}, -1, "~ ~ ~", 0}),
    CaseName());

// ---- Shared failure paths, once per shape ----

// Names a (shape, failure) case "shape_failure".
struct ShapeAndFailureName {
    // A template because getter and setter tests have different tuple types. It needs only that
    // both tuple elements have a name member.
    template <typename P>
    std::string operator()(const testing::TestParamInfo<P> &info) const
    {
        // The first name is turned into a std::string so that the plus signs join text instead of
        // adding pointers. The result looks like "bitFields_timeout".
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    }
};

// A way for an exchange to fail. Flagged and empty replies carry 0x01 in every data byte, so a
// getter that unpacked them anyway would write outputs different from the sentinels below.
void Push(const fake::Reply &reply) { fake::state().replies.push_back(reply); }

// Shared by the getter and setter tests, each with its own list of failures.
struct Failure {
    const char *name;
    // Run by the test body after SetUp, because it changes the state of the fake device or closes
    // the link for that one test.
    std::function<void()> arrange;
};

// The flagged and empty replies hold 16 data bytes, as many as the longest reply used here, that
// of Get1000. Every getter shape is therefore covered by the same entries.
const Failure FAILURES[] = {
    {"errorFlag",
     [] { Push(fake::reply(PACKET_ERROR, 16, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})); }},
    {"zeroLength",
     [] { Push(fake::reply(0, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})); }},
    {"timeout", [] { Push(fake::timeout()); }},
    {"failedRead", [] { Push(fake::failure()); }},
    {"failedRequestWrite",
     [] {
         // A good reply is queued all the same, so the -1 has to come from the failed write and
         // not from a missing reply.
         fake::state().fail_writes = {0};
         Push(fake::ok({1, 1, 1, 1, 1, 1}));
     }},
    {"noDevice",
     [] {
         // Closes the link after SetUp has run. The queued reply shows that the getter gives up
         // even when data would be available.
         HidLinkClose();
         Push(fake::ok({1, 1, 1, 1, 1, 1}));
     }},
};

// googletest finds this by argument lookup, also inside a tuple, and would otherwise print the raw
// bytes of the struct.
void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

// One getter of each shape; `untouched` is what it shows when nothing was written.
struct GetterShape {
    const char *name;
    rows::Call call;
    int result;
    std::string untouched;
};

void PrintTo(const GetterShape &g, std::ostream *os) { *os << g.name; }

const GetterShape GETTER_SHAPES[] = {
    {"bitFields", Get(Get1A04), -1, "~ ~ ~"},
    {"maskedValue", Get(Get1203), -1, "~"},
    {"flagValue", Get(Get0200), -1, "~"},
    {"inverseFlag", Get(Get1A22), -1, "~"},
    {"boolResult", Truth(Get1009), 0, "false"},
    {"indexed", Get(+[](bool *f, uint32_t *v) { return Get1A12(3, f, v); }), -1, "~ ~"},
    {"bytePair", Get(Get1A20), -1, "~ ~"},
    {"wordRecords", Get(Get1000), -1, "~ ~"},
    {"byKind", Get(+[](bool *f, int *a, int *b) { return Get1A1DOr1A1E(1, f, a, b); }), -1, "~ ~ ~"},
};

// The parameter is one pairing of shape and failure, as testing::Combine builds it.
class GetterFailureTest : public CommandTest,
                          public testing::WithParamInterface<std::tuple<GetterShape, Failure>> {};

TEST_P(GetterFailureTest, FailsWithNoOutputWritten)
{
    const GetterShape &shape = std::get<0>(GetParam());
    std::get<1>(GetParam()).arrange();
    std::string shown;
    int result = 0;
    CaptureOutput([&] { result = shape.call(shown); });
    EXPECT_EQ(result, shape.result);
    EXPECT_EQ(shown, shape.untouched);
    EXPECT_LE(Written().size(), 1u);
}

// Combine pairs each shape with each failure, so a new entry in either array adds a full row of
// tests without further code.
INSTANTIATE_TEST_SUITE_P(
    Failures, GetterFailureTest,
    testing::Combine(testing::ValuesIn(GETTER_SHAPES), testing::ValuesIn(FAILURES)),
    ShapeAndFailureName());

// One setter of each shape; every way of failing gives -1.
struct SetterShape {
    const char *name;
    // Returns the bare result, because a setter has no outputs to show.
    std::function<int()> call;
};

void PrintTo(const SetterShape &g, std::ostream *os) { *os << g.name; }

// All arguments are valid ones, such as selector 2 and kind 1. A refusal for bad arguments would
// also give -1 and hide whether the exchange failure was noticed.
const SetterShape SETTER_SHAPES[] = {
    {"bitFields", [] { return Set1A04(3, true, 5); }},
    {"singleValue", [] { return Set1A02(0x11); }},
    {"inverseFlag", [] { return Set1A22(true); }},
    {"selector", [] { return Set1A10(2, true); }},
    {"indexed", [] { return Set1A38(5, true, false, true, false, true); }},
    {"bytePair", [] { return Set1A21(1, 2); }},
    {"wordRecords", [] { return Set1000(WordQuad{{1, 2, 3, 4}}, WordQuad{{5, 6, 7, 8}}); }},
    {"byKind", [] { return Set1A1DOr1A1E(1, 1, 2, 3); }},
};

// The flagged acknowledgement arrives after the report was sent, while the other two entries stop
// the write itself. The setter must report all three alike.
const Failure SETTER_FAILURES[] = {
    {"flaggedAcknowledgement", [] { Push(fake::reply(PACKET_ERROR, 1, {0})); }},
    {"failedWrite", [] { fake::state().fail_writes = {0}; }},
    {"noDevice", [] { HidLinkClose(); }},
};

// Same build as the getter failure class, with setter shapes: eight shapes and three failures make
// 24 tests.
class SetterFailureTest : public CommandTest,
                          public testing::WithParamInterface<std::tuple<SetterShape, Failure>> {};

TEST_P(SetterFailureTest, GivesMinusOne)
{
    std::get<1>(GetParam()).arrange();
    // Starts at a value other than -1, so the check can pass only if the call really returned the
    // error.
    int result = 0;
    CaptureOutput([&] { result = std::get<0>(GetParam()).call(); });
    EXPECT_EQ(result, -1);
}

// The prefix Failures may be used again here because the test class is a different one, which
// keeps the full test names apart.
INSTANTIATE_TEST_SUITE_P(
    Failures, SetterFailureTest,
    testing::Combine(testing::ValuesIn(SETTER_SHAPES), testing::ValuesIn(SETTER_FAILURES)),
    ShapeAndFailureName());

// ---- Null outputs: refused before anything is sent, whichever pointer is null ----

template <typename T>
T *Unless(T *pointer, int nullAt, int position)
{
    // Swaps in null for the one chosen output and passes the others through. With nullAt 1, the
    // pointer at position 0 stays and the one at position 1 becomes null.
    return nullAt == position ? nullptr : pointer;
}

// One getter together with the number of output pointers it takes.
struct NullCase {
    const char *name;
    // Must equal the number of pointers in the call. If it were larger, the last round would pass
    // only valid pointers and the call would no longer be refused for a null.
    int outputs;
    // Getters with a single output ignore the argument and pass nullptr directly. The others leave
    // their variables uninitialised, which is fine as long as a refused call does not touch them
    // and nobody reads them afterwards.
    std::function<int(int nullAt)> call;
};

void PrintTo(const NullCase &c, std::ostream *os) { *os << c.name; }

class NullOutputTest : public CommandTest, public testing::WithParamInterface<NullCase> {};

// No reply is queued in this test, since a null output has to be noticed before the exchange
// begins.
TEST_P(NullOutputTest, IsRefusedWithNothingSent)
{
    const NullCase &c = GetParam();
    // One round for each position, so a getter that checks only its first pointer fails in a later
    // round.
    for (int nullAt = 0; nullAt < c.outputs; ++nullAt) {
        EXPECT_EQ(c.call(nullAt), -1) << "null output " << nullAt;
        // Checked inside the loop, so the message tells which pointer let a report through.
        EXPECT_THAT(Written(), IsEmpty()) << "null output " << nullAt;
    }
}

// Get1009 has no entry because it takes no pointer and returns its flag directly.
INSTANTIATE_TEST_SUITE_P(
    Getters, NullOutputTest,
    testing::Values(
        NullCase{"Get1A00", 2, [](int n) { int a, b; return Get1A00(Unless(&a, n, 0), Unless(&b, n, 1)); }},
        NullCase{"Get1A37", 2, [](int n) { int a, b; return Get1A37(Unless(&a, n, 0), Unless(&b, n, 1)); }},
        NullCase{"Get1A04", 3,
                 [](int n) {
                     // The variables are declared by type, not by position: the flag is the second
                     // output, between the two integers.
                     int a, c;
                     bool b;
                     return Get1A04(Unless(&a, n, 0), Unless(&b, n, 1), Unless(&c, n, 2));
                 }},
        NullCase{"Get1A07", 4,
                 [](int n) {
                     bool a, b, c, d;
                     return Get1A07(Unless(&a, n, 0), Unless(&b, n, 1), Unless(&c, n, 2),
                                    Unless(&d, n, 3));
                 }},
        NullCase{"Get1A02", 1, [](int) { return Get1A02(nullptr); }},
        NullCase{"Get1A03", 1, [](int) { return Get1A03(nullptr); }},
        NullCase{"Get0200", 1, [](int) { return Get0200(nullptr); }},
        NullCase{"Get1203", 1, [](int) { return Get1203(nullptr); }},
        NullCase{"Get1A05", 1, [](int) { return Get1A05(nullptr); }},
        NullCase{"Get1A22", 1, [](int) { return Get1A22(nullptr); }},
        NullCase{"Get1A10", 1, [](int) { return Get1A10(0, nullptr); }},
        NullCase{"Get1A11", 2,
                 [](int n) {
                     uint32_t a;
                     int b;
                     return Get1A11(0, Unless(&a, n, 0), Unless(&b, n, 1));
                 }},
        NullCase{"Get1A12", 2,
                 [](int n) {
                     bool a;
                     uint32_t b;
                     return Get1A12(0, Unless(&a, n, 0), Unless(&b, n, 1));
                 }},
        NullCase{"Get1A38", 5,
                 [](int n) {
                     // Five rounds, with a different one of the five flags missing each time.
                     bool a, b, c, d, e;
                     return Get1A38(0, Unless(&a, n, 0), Unless(&b, n, 1), Unless(&c, n, 2),
                                    Unless(&d, n, 3), Unless(&e, n, 4));
                 }},
        NullCase{"Get0B01", 3,
                 [](int n) {
                     uint8_t a, b, c;
                     return Get0B01(Unless(&a, n, 0), Unless(&b, n, 1), Unless(&c, n, 2));
                 }},
        NullCase{"Get1000", 2,
                 [](int n) { WordQuad a, b; return Get1000(Unless(&a, n, 0), Unless(&b, n, 1)); }},
        NullCase{"Get1A1F", 2,
                 [](int n) { uint8_t a, b; return Get1A1F(Unless(&a, n, 0), Unless(&b, n, 1)); }},
        NullCase{"Get1A20", 2,
                 [](int n) { uint8_t a, b; return Get1A20(Unless(&a, n, 0), Unless(&b, n, 1)); }},
        NullCase{"Get1A21", 2,
                 [](int n) { uint8_t a, b; return Get1A21(Unless(&a, n, 0), Unless(&b, n, 1)); }},
        NullCase{"Get1A1DOr1A1E", 3,
                 [](int n) {
                     // Kind 1 is valid, so the -1 can be due only to the null pointer and not to
                     // the kind check.
                     bool a;
                     int b, c;
                     return Get1A1DOr1A1E(1, Unless(&a, n, 0), Unless(&b, n, 1), Unless(&c, n, 2));
                 }}),
    CaseName());

} // namespace
