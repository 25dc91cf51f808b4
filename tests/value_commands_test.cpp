// Packed bit-field, single-value, indexed and multi-byte commands: the report each call
// writes, the outputs each reply gives, and the shared failure paths once per shape.
#include "fixture.h"
#include "commands/commands.h"

#include <cstdio>
#include <functional>

using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// Outputs as text, so that one table can hold getters of every output type.
std::string Text(bool value) { return value ? "true" : "false"; }
std::string Text(int value) { return std::to_string(value); }
std::string Text(uint8_t value) { return std::to_string(value); }
std::string Text(uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(value));
    return buf;
}
std::string Text(const WordQuad &quad)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "{%04X %04X %04X %04X}", quad.words[0], quad.words[1],
                  quad.words[2], quad.words[3]);
    return buf;
}

// "0 | 5 3": the result, then every output in argument order.
template <typename... T>
std::string Show(int result, const T &...outputs)
{
    std::string text = std::to_string(result);
    if (sizeof...(outputs) > 0)
        text += " |";
    ((text += " " + Text(outputs)), ...);
    return text;
}

// Sentinels that no successful getter call below produces.
constexpr int S_INT = -7;
constexpr uint8_t S_BYTE = 0xEE;
constexpr uint32_t S_WORD32 = 0xEEEEEEEE;
constexpr WordQuad S_QUAD = {{0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}};

// Sequence number given to the write packets of every case.
constexpr uint8_t SEQ = 0x2A;

const fake::Reply ACK = fake::ok({0x00});

struct Case {
    const char *name;
    std::vector<fake::Reply> replies; // acknowledgement or reply queued before the call
    std::function<std::string()> call; // the call, with its result and outputs as Show() text
    std::vector<std::string> written; // every report expected, as Written() gives it
    std::string shown;                // expected Show() text
};

// Cases print as their names when a test fails.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class CommandTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        SequenceNumber = SEQ;
    }
};

class CommandCaseTest : public CommandTest, public testing::WithParamInterface<Case> {};

// Write packets advance the sequence number by one; read requests and refused calls leave it.
TEST_P(CommandCaseTest, WritesTheReportAndGivesTheOutputs)
{
    const Case &c = GetParam();
    for (const fake::Reply &reply : c.replies)
        Queue(reply);
    EXPECT_EQ(c.call(), c.shown);
    EXPECT_THAT(Written(), ElementsAreArray(c.written));
    const bool wrote = !c.written.empty() && c.written[0].rfind("40 ", 0) == 0;
    EXPECT_EQ(SequenceNumber, wrote ? SEQ + 1 : SEQ);
    if (c.written.empty()) {
        const uint8_t zeros[REPORT_BUFFER_SIZE] = {};
        EXPECT_EQ(std::memcmp(OutputReport, zeros, sizeof zeros), 0) << "OutputReport touched";
    }
}

// ---- Packed bit fields: 0x1A00, 0x1A37, 0x1A04, 0x1A07 ----

INSTANTIATE_TEST_SUITE_P(
    BitFields, CommandCaseTest,
    testing::Values(
        Case{"Set1A00_fields", {ACK}, [] { return Show(Set1A00(5, 3)); },
             {"40 2A 03 00 00 1A 1D"}, "7"},
        // The low field is not masked: its bit 3 lands in the high field.
        Case{"Set1A00_lowFieldUnmasked", {ACK}, [] { return Show(Set1A00(15, 0)); },
             {"40 2A 03 00 00 1A 0F"}, "7"},
        Case{"Set1A00_highFieldKeepsFiveBits", {ACK}, [] { return Show(Set1A00(0, 33)); },
             {"40 2A 03 00 00 1A 08"}, "7"},
        Case{"Set1A00_negativeHighField", {ACK}, [] { return Show(Set1A00(0, -1)); },
             {"40 2A 03 00 00 1A F8"}, "7"},
        Case{"Get1A00_fields", {fake::ok({0x1D})},
             [] { int a = S_INT, b = S_INT; int r = Get1A00(&a, &b); return Show(r, a, b); },
             {"C0 00 02 00 00 1A"}, "0 | 5 3"},
        Case{"Get1A00_readsBackUnmaskedLowField", {fake::ok({0x0F})},
             [] { int a = S_INT, b = S_INT; int r = Get1A00(&a, &b); return Show(r, a, b); },
             {"C0 00 02 00 00 1A"}, "0 | 7 1"},
        Case{"Get1A00_zeroExtended", {fake::ok({0xFF})},
             [] { int a = S_INT, b = S_INT; int r = Get1A00(&a, &b); return Show(r, a, b); },
             {"C0 00 02 00 00 1A"}, "0 | 7 31"},

        Case{"Set1A37_evenFlagAndWideField", {ACK}, [] { return Show(Set1A37(2, 9)); },
             {"40 2A 03 00 37 1A 01"}, "7"},
        Case{"Set1A37_flagAndField", {ACK}, [] { return Show(Set1A37(1, 7)); },
             {"40 2A 03 00 37 1A 87"}, "7"},
        Case{"Set1A37_negatives", {ACK}, [] { return Show(Set1A37(-1, -1)); },
             {"40 2A 03 00 37 1A 87"}, "7"},
        Case{"Get1A37_flagIsOneNotByte", {fake::ok({0xFF})},
             [] { int f = S_INT, b = S_INT; int r = Get1A37(&f, &b); return Show(r, f, b); },
             {"C0 00 02 00 37 1A"}, "0 | 1 7"},
        Case{"Get1A37_middleBitsIgnored", {fake::ok({0x78})},
             [] { int f = S_INT, b = S_INT; int r = Get1A37(&f, &b); return Show(r, f, b); },
             {"C0 00 02 00 37 1A"}, "0 | 0 0"},

        Case{"Set1A04_allFields", {ACK}, [] { return Show(Set1A04(3, true, 5)); },
             {"40 2A 03 00 04 1A CD"}, "7"},
        Case{"Set1A04_wideFieldsCut", {ACK}, [] { return Show(Set1A04(5, false, 2)); },
             {"40 2A 03 00 04 1A 42"}, "7"},
        Case{"Set1A04_lowFieldCut", {ACK}, [] { return Show(Set1A04(0, false, 0x0F)); },
             {"40 2A 03 00 04 1A 07"}, "7"},
        Case{"Get1A04_zeroExtended", {fake::ok({0xFF})},
             [] {
                 int h = S_INT, l = S_INT;
                 bool f = false;
                 int r = Get1A04(&h, &f, &l);
                 return Show(r, h, f, l);
             },
             {"C0 00 02 00 04 1A"}, "0 | 3 true 7"},
        Case{"Get1A04_bits4and5Ignored", {fake::ok({0x30})},
             [] {
                 int h = S_INT, l = S_INT;
                 bool f = true;
                 int r = Get1A04(&h, &f, &l);
                 return Show(r, h, f, l);
             },
             {"C0 00 02 00 04 1A"}, "0 | 0 false 0"},

        Case{"Set1A07_firstArgumentIsBit3", {ACK},
             [] { return Show(Set1A07(true, false, true, false)); }, {"40 2A 03 00 07 1A 0A"},
             "7"},
        Case{"Set1A07_eachFlagItsBit", {ACK},
             [] { return Show(Set1A07(false, true, false, true)); }, {"40 2A 03 00 07 1A 05"},
             "7"},
        Case{"Get1A07_allSet", {fake::ok({0xFF})},
             [] {
                 bool f3 = false, f0 = false, f1 = false, f2 = false;
                 int r = Get1A07(&f3, &f0, &f1, &f2);
                 return Show(r, f3, f0, f1, f2);
             },
             {"C0 00 02 00 07 1A"}, "0 | true true true true"},
        Case{"Get1A07_highBitsIgnored", {fake::ok({0xF0})},
             [] {
                 bool f3 = true, f0 = true, f1 = true, f2 = true;
                 int r = Get1A07(&f3, &f0, &f1, &f2);
                 return Show(r, f3, f0, f1, f2);
             },
             {"C0 00 02 00 07 1A"}, "0 | false false false false"},
        Case{"Get1A07_outputOrder", {fake::ok({0x09})},
             [] {
                 bool f3 = false, f0 = false, f1 = true, f2 = true;
                 int r = Get1A07(&f3, &f0, &f1, &f2);
                 return Show(r, f3, f0, f1, f2);
             },
             {"C0 00 02 00 07 1A"}, "0 | true true false false"}),
    CaseName());

// ---- Single values and flags: 0x1A02, 0x1A03, 0x0200, 0x1009, 0x1203, 0x1A05, 0x1A22 ----

INSTANTIATE_TEST_SUITE_P(
    SingleValues, CommandCaseTest,
    testing::Values(
        Case{"Set1A02_allBitsSent", {ACK}, [] { return Show(Set1A02(0xFF)); },
             {"40 2A 03 00 02 1A FF"}, "7"},
        Case{"Get1A02_threeBits", {fake::ok({0xFF})},
             [] { int v = S_INT; int r = Get1A02(&v); return Show(r, v); },
             {"C0 00 02 00 02 1A"}, "0 | 7"},
        Case{"Set1A03_allBitsSent", {ACK}, [] { return Show(Set1A03(0x9A)); },
             {"40 2A 03 00 03 1A 9A"}, "7"},
        Case{"Get1A03_threeBits", {fake::ok({0x9A})},
             [] { int v = S_INT; int r = Get1A03(&v); return Show(r, v); },
             {"C0 00 02 00 03 1A"}, "0 | 2"},
        Case{"Set0200_allBitsSent", {ACK}, [] { return Show(Set0200(0x84)); },
             {"40 2A 03 00 00 02 84"}, "7"},
        Case{"Get0200_bit0", {fake::ok({0x01})},
             [] { bool f = false; int r = Get0200(&f); return Show(r, f); },
             {"C0 00 02 00 00 02"}, "0 | true"},
        Case{"Get0200_bit1", {fake::ok({0x02})},
             [] { bool f = false; int r = Get0200(&f); return Show(r, f); },
             {"C0 00 02 00 00 02"}, "0 | true"},
        Case{"Get0200_bothBits", {fake::ok({0x03})},
             [] { bool f = false; int r = Get0200(&f); return Show(r, f); },
             {"C0 00 02 00 00 02"}, "0 | true"},
        Case{"Get0200_bit2Ignored", {fake::ok({0x04})},
             [] { bool f = true; int r = Get0200(&f); return Show(r, f); },
             {"C0 00 02 00 00 02"}, "0 | false"},
        Case{"Get0200_zero", {fake::ok({0x00})},
             [] { bool f = true; int r = Get0200(&f); return Show(r, f); },
             {"C0 00 02 00 00 02"}, "0 | false"},
        Case{"Set1009_true", {ACK}, [] { return Show(Set1009(true)); },
             {"40 2A 03 00 09 10 01"}, "7"},
        Case{"Set1009_false", {ACK}, [] { return Show(Set1009(false)); },
             {"40 2A 03 00 09 10"}, "7"},
        Case{"Get1009_bit0", {fake::ok({0xFF})}, [] { return Text(Get1009()); },
             {"C0 00 02 00 09 10"}, "true"},
        Case{"Get1009_otherBitsIgnored", {fake::ok({0xFE})}, [] { return Text(Get1009()); },
             {"C0 00 02 00 09 10"}, "false"},
        Case{"Get1009Checked_bit0", {fake::ok({0x01})},
             [] { bool e = false; int r = Get1009Checked(&e); return Show(r, e); },
             {"C0 00 02 00 09 10"}, "0 | true"},
        Case{"Get1009Checked_otherBitsIgnored", {fake::ok({0xFE})},
             [] { bool e = true; int r = Get1009Checked(&e); return Show(r, e); },
             {"C0 00 02 00 09 10"}, "0 | false"},
        Case{"Set1203_allBitsSent", {ACK}, [] { return Show(Set1203(0xFF)); },
             {"40 2A 03 00 03 12 FF"}, "7"},
        Case{"Get1203_fourBits", {fake::ok({0x3C})},
             [] { int v = S_INT; int r = Get1203(&v); return Show(r, v); },
             {"C0 00 02 00 03 12"}, "0 | 12"},
        Case{"Set1A05_allBitsSent", {ACK}, [] { return Show(Set1A05(0x42)); },
             {"40 2A 03 00 05 1A 42"}, "7"},
        Case{"Get1A05_highBit", {fake::ok({0x80})},
             [] { bool f = false; int r = Get1A05(&f); return Show(r, f); },
             {"C0 00 02 00 05 1A"}, "0 | true"},
        Case{"Get1A05_zero", {fake::ok({0x00})},
             [] { bool f = true; int r = Get1A05(&f); return Show(r, f); },
             {"C0 00 02 00 05 1A"}, "0 | false"},
        Case{"Set1A22_trueSendsZero", {ACK}, [] { return Show(Set1A22(true)); },
             {"40 2A 03 00 22 1A"}, "7"},
        Case{"Set1A22_falseSendsThree", {ACK}, [] { return Show(Set1A22(false)); },
             {"40 2A 03 00 22 1A 03"}, "7"},
        Case{"Get1A22_zeroIsOn", {fake::ok({0x00})},
             [] { bool e = false; int r = Get1A22(&e); return Show(r, e); },
             {"C0 00 02 00 22 1A"}, "0 | true"},
        Case{"Get1A22_oneIsOff", {fake::ok({0x01})},
             [] { bool e = true; int r = Get1A22(&e); return Show(r, e); },
             {"C0 00 02 00 22 1A"}, "0 | false"},
        Case{"Get1A22_threeIsOff", {fake::ok({0x03})},
             [] { bool e = true; int r = Get1A22(&e); return Show(r, e); },
             {"C0 00 02 00 22 1A"}, "0 | false"}),
    CaseName());

// ---- Indexed commands: 0x1A10, 0x1A11, 0x1A12, 0x1A38 ----

INSTANTIATE_TEST_SUITE_P(
    Indexed, CommandCaseTest,
    testing::Values(
        Case{"Set1A10_selector2Flag", {ACK}, [] { return Show(Set1A10(2, true)); },
             {"40 2A 03 00 10 1A 82"}, "7"},
        Case{"Set1A10_selector0", {ACK}, [] { return Show(Set1A10(0, false)); },
             {"40 2A 03 00 10 1A"}, "7"},
        Case{"Set1A10_selector0Flag", {ACK}, [] { return Show(Set1A10(0, true)); },
             {"40 2A 03 00 10 1A 80"}, "7"},
        Case{"Set1A10_selector1Refused", {ACK}, [] { return Show(Set1A10(1, true)); }, {},
             "-1"},
        Case{"Set1A10_selector3Refused", {ACK}, [] { return Show(Set1A10(3, false)); }, {},
             "-1"},
        Case{"Set1A10_negativeSelectorRefused", {ACK}, [] { return Show(Set1A10(-2, false)); },
             {}, "-1"},
        Case{"Get1A10_selectorSentAsGiven", {fake::ok({0x80})},
             [] { bool f = false; int r = Get1A10(7, &f); return Show(r, f); },
             {"C0 00 03 00 10 1A 07"}, "0 | true"},
        Case{"Get1A10_bit7Only", {fake::ok({0x7F})},
             [] { bool f = true; int r = Get1A10(2, &f); return Show(r, f); },
             {"C0 00 03 00 10 1A 02"}, "0 | false"},

        Case{"Set1A11_littleEndianValue", {ACK},
             [] { return Show(Set1A11(3, 0x12345678, 9)); },
             {"40 2A 08 00 11 1A 03 78 56 34 12 09"}, "12"},
        Case{"Get1A11_valueAndExtra", {fake::ok({0x03, 0x78, 0x56, 0x34, 0x12, 0x09})},
             [] {
                 uint32_t v = S_WORD32;
                 int e = S_INT;
                 int r = Get1A11(3, &v, &e);
                 return Show(r, v, e);
             },
             {"C0 00 03 00 11 1A 03"}, "0 | 0x12345678 9"},
        Case{"Get1A11_zeroExtended", {fake::ok({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
             [] {
                 uint32_t v = S_WORD32;
                 int e = S_INT;
                 int r = Get1A11(0x80, &v, &e);
                 return Show(r, v, e);
             },
             {"C0 00 03 00 11 1A 80"}, "0 | 0xFFFFFFFF 255"},

        Case{"Set1A12_selectorBit0AndFlag", {ACK},
             [] { return Show(Set1A12(3, true, 0xA0B0C0D0)); },
             {"40 2A 07 00 12 1A 81 D0 C0 B0 A0"}, "11"},
        Case{"Set1A12_selectorBit1Dropped", {ACK}, [] { return Show(Set1A12(2, false, 1)); },
             {"40 2A 07 00 12 1A 00 01"}, "11"},
        Case{"Get1A12_selectorNotMasked", {fake::ok({0x81, 0xD0, 0xC0, 0xB0, 0xA0})},
             [] {
                 bool f = false;
                 uint32_t v = S_WORD32;
                 int r = Get1A12(3, &f, &v);
                 return Show(r, f, v);
             },
             {"C0 00 03 00 12 1A 03"}, "0 | true 0xA0B0C0D0"},
        Case{"Get1A12_flagClear", {fake::ok({0x7F, 0x01})},
             [] {
                 bool f = true;
                 uint32_t v = S_WORD32;
                 int r = Get1A12(0xFF, &f, &v);
                 return Show(r, f, v);
             },
             {"C0 00 03 00 12 1A FF"}, "0 | false 0x00000001"},

        Case{"Set1A38_flagsInSecondByte", {ACK},
             [] { return Show(Set1A38(5, true, false, true, false, true)); },
             {"40 2A 04 00 38 1A 05 A8"}, "8"},
        Case{"Set1A38_allFlags", {ACK},
             [] { return Show(Set1A38(0, true, true, true, true, true)); },
             {"40 2A 04 00 38 1A 00 F8"}, "8"},
        // The device answers with the flags in reply byte 0; the last one moves with bit 5.
        Case{"Get1A38_bit5SetLowFlagIsBit3", {fake::ok({0x2C})},
             [] {
                 bool f7 = true, f6 = true, f5 = false, f4 = true, lo = false;
                 int r = Get1A38(5, &f7, &f6, &f5, &f4, &lo);
                 return Show(r, f7, f6, f5, f4, lo);
             },
             {"C0 00 03 00 38 1A 05"}, "0 | false false true false true"},
        Case{"Get1A38_bit5SetBit2Ignored", {fake::ok({0xF4})},
             [] {
                 bool f7 = false, f6 = false, f5 = false, f4 = false, lo = true;
                 int r = Get1A38(5, &f7, &f6, &f5, &f4, &lo);
                 return Show(r, f7, f6, f5, f4, lo);
             },
             {"C0 00 03 00 38 1A 05"}, "0 | true true true true false"},
        Case{"Get1A38_bit5ClearLowFlagIsBit2", {fake::ok({0x04})},
             [] {
                 bool f7 = true, f6 = true, f5 = true, f4 = true, lo = false;
                 int r = Get1A38(5, &f7, &f6, &f5, &f4, &lo);
                 return Show(r, f7, f6, f5, f4, lo);
             },
             {"C0 00 03 00 38 1A 05"}, "0 | false false false false true"},
        Case{"Get1A38_bit5ClearBit3Ignored", {fake::ok({0xD8})},
             [] {
                 bool f7 = false, f6 = false, f5 = true, f4 = false, lo = true;
                 int r = Get1A38(9, &f7, &f6, &f5, &f4, &lo);
                 return Show(r, f7, f6, f5, f4, lo);
             },
             {"C0 00 03 00 38 1A 09"}, "0 | true true false true false"}),
    CaseName());

// ---- Multi-byte values: 0x0B01, 0x1000, 0x1A1F, 0x1A20, 0x1A21, 0x1A1D / 0x1A1E ----

INSTANTIATE_TEST_SUITE_P(
    MultiByte, CommandCaseTest,
    testing::Values(
        Case{"Set0B01_threeBytes", {ACK}, [] { return Show(Set0B01(1, 2, 0xFF)); },
             {"40 2A 05 00 01 0B 01 02 FF"}, "9"},
        Case{"Get0B01_bytesUnchanged", {fake::ok({0xFF, 0x80, 0x00})},
             [] {
                 uint8_t a = S_BYTE, b = S_BYTE, c = S_BYTE;
                 int r = Get0B01(&a, &b, &c);
                 return Show(r, a, b, c);
             },
             {"C0 00 02 00 01 0B"}, "0 | 255 128 0"},

        Case{"Set1000_twoRecords", {ACK},
             [] {
                 return Show(Set1000(WordQuad{{1, 2, 3, 4}},
                                     WordQuad{{0x100, 0x200, 0x300, 0x400}}));
             },
             {"40 2A 12 00 00 10 01 00 02 00 03 00 04 00 00 01 00 02 00 03 00 04"}, "22"},
        Case{"Set1000_fullWords", {ACK},
             [] {
                 return Show(Set1000(WordQuad{{0xFFFF, 0x1234, 0, 0}},
                                     WordQuad{{0, 0, 0, 0xABCD}}));
             },
             {"40 2A 12 00 00 10 FF FF 34 12 00 00 00 00 00 00 00 00 00 00 CD AB"}, "22"},
        Case{"Get1000_twoRecords",
             {fake::ok({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x02,
                        0x00, 0x03, 0x00, 0x04})},
             [] {
                 WordQuad a = S_QUAD, b = S_QUAD;
                 int r = Get1000(&a, &b);
                 return Show(r, a, b);
             },
             {"C0 00 02 00 00 10"}, "0 | {0001 0002 0003 0004} {0100 0200 0300 0400}"},
        Case{"Get1000_zeroExtended",
             {fake::ok({0xFF, 0xFF, 0x80, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0xCD, 0xAB})},
             [] {
                 WordQuad a = S_QUAD, b = S_QUAD;
                 int r = Get1000(&a, &b);
                 return Show(r, a, b);
             },
             {"C0 00 02 00 00 10"}, "0 | {FFFF 7F80 8000 0000} {0000 0000 0000 ABCD}"},

        Case{"Set1A1F_pair", {ACK}, [] { return Show(Set1A1F(1, 2)); },
             {"40 2A 04 00 1F 1A 01 02"}, "8"},
        Case{"Set1A20_pair", {ACK}, [] { return Show(Set1A20(0xFF, 0x80)); },
             {"40 2A 04 00 20 1A FF 80"}, "8"},
        Case{"Set1A21_pair", {ACK}, [] { return Show(Set1A21(0x21, 0x12)); },
             {"40 2A 04 00 21 1A 21 12"}, "8"},
        Case{"Get1A1F_pair", {fake::ok({0x01, 0x02, 0x03})},
             [] { uint8_t a = S_BYTE, b = S_BYTE; int r = Get1A1F(&a, &b); return Show(r, a, b); },
             {"C0 00 02 00 1F 1A"}, "0 | 1 2"},
        Case{"Get1A20_pair", {fake::ok({0xFF, 0x80})},
             [] { uint8_t a = S_BYTE, b = S_BYTE; int r = Get1A20(&a, &b); return Show(r, a, b); },
             {"C0 00 02 00 20 1A"}, "0 | 255 128"},
        Case{"Get1A21_pair", {fake::ok({0x00, 0x21})},
             [] { uint8_t a = S_BYTE, b = S_BYTE; int r = Get1A21(&a, &b); return Show(r, a, b); },
             {"C0 00 02 00 21 1A"}, "0 | 0 33"},

        Case{"Set1A1DOr1A1E_kind1", {ACK},
             [] { return Show(Set1A1DOr1A1E(1, 0x80, 7, 9)); },
             {"40 2A 05 00 1D 1A 80 07 09"}, "9"},
        Case{"Set1A1DOr1A1E_kind2LeavesSecondOut", {ACK},
             [] { return Show(Set1A1DOr1A1E(2, 0x02, 7, 9)); },
             {"40 2A 04 00 1E 1A 02 07"}, "8"},
        Case{"Set1A1DOr1A1E_kind0Refused", {ACK},
             [] { return Show(Set1A1DOr1A1E(0, 1, 7, 9)); }, {}, "-1"},
        Case{"Set1A1DOr1A1E_kind3Refused", {ACK},
             [] { return Show(Set1A1DOr1A1E(3, 1, 7, 9)); }, {}, "-1"},
        Case{"Get1A1DOr1A1E_kind1", {fake::ok({0x05, 0x07, 0x09})},
             [] {
                 bool f = false;
                 int a = S_INT, b = S_INT;
                 int r = Get1A1DOr1A1E(1, &f, &a, &b);
                 return Show(r, f, a, b);
             },
             {"C0 00 02 00 1D 1A"}, "0 | true 7 9"},
        Case{"Get1A1DOr1A1E_kind1ZeroExtended", {fake::ok({0x00, 0xFF, 0x80})},
             [] {
                 bool f = true;
                 int a = S_INT, b = S_INT;
                 int r = Get1A1DOr1A1E(1, &f, &a, &b);
                 return Show(r, f, a, b);
             },
             {"C0 00 02 00 1D 1A"}, "0 | false 255 128"},
        Case{"Get1A1DOr1A1E_kind2SecondIsZero", {fake::ok({0x02, 0x07, 0x09})},
             [] {
                 bool f = false;
                 int a = S_INT, b = S_INT;
                 int r = Get1A1DOr1A1E(2, &f, &a, &b);
                 return Show(r, f, a, b);
             },
             {"C0 00 02 00 1E 1A"}, "0 | true 7 0"},
        Case{"Get1A1DOr1A1E_kind0Refused", {fake::ok({0x05, 0x07, 0x09})},
             [] {
                 bool f = false;
                 int a = S_INT, b = S_INT;
                 int r = Get1A1DOr1A1E(0, &f, &a, &b);
                 return Show(r, f, a, b);
             },
             {}, "-1 | false -7 -7"},
        Case{"Get1A1DOr1A1E_kind3Refused", {fake::ok({0x05, 0x07, 0x09})},
             [] {
                 bool f = false;
                 int a = S_INT, b = S_INT;
                 int r = Get1A1DOr1A1E(3, &f, &a, &b);
                 return Show(r, f, a, b);
             },
             {}, "-1 | false -7 -7"}),
    CaseName());

// ---- Shared failure paths, once per shape ----

// Names a (shape, failure) case "shape_failure".
struct ShapeAndFailureName {
    template <typename P>
    std::string operator()(const testing::TestParamInfo<P> &info) const
    {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    }
};

// A way for an exchange to fail. Flagged and empty replies carry 0x01 in every data byte, so a
// getter that unpacked them anyway would write outputs different from the sentinels below.
void Push(const fake::Reply &reply) { fake::state().replies.push_back(reply); }

struct Failure {
    const char *name;
    std::function<void()> arrange;
};

const Failure FAILURES[] = {
    {"errorFlag",
     [] { Push(fake::reply(PACKET_ERROR, 16, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})); }},
    {"zeroLength",
     [] { Push(fake::reply(0, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})); }},
    {"timeout", [] { Push(fake::timeout()); }},
    {"failedRead", [] { Push(fake::failure()); }},
    {"failedRequestWrite",
     [] {
         fake::state().fail_writes = {0};
         Push(fake::ok({1, 1, 1, 1, 1, 1}));
     }},
    {"noDevice",
     [] {
         HidLinkClose();
         Push(fake::ok({1, 1, 1, 1, 1, 1}));
     }},
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

// One getter of each shape; `untouched` is what it shows when nothing was written.
struct GetterShape {
    const char *name;
    std::function<std::string()> call;
    std::string untouched;
};

void PrintTo(const GetterShape &g, std::ostream *os) { *os << g.name; }

const GetterShape GETTER_SHAPES[] = {
    {"bitFields",
     [] {
         int h = S_INT, l = S_INT;
         bool f = true;
         int r = Get1A04(&h, &f, &l);
         return Show(r, h, f, l);
     },
     "-1 | -7 true -7"},
    {"maskedValue", [] { int v = S_INT; int r = Get1203(&v); return Show(r, v); }, "-1 | -7"},
    {"flagValue", [] { bool f = false; int r = Get0200(&f); return Show(r, f); }, "-1 | false"},
    {"inverseFlag", [] { bool e = false; int r = Get1A22(&e); return Show(r, e); }, "-1 | false"},
    {"boolResult", [] { return Text(Get1009()); }, "false"},
    {"indexed",
     [] {
         bool f = true;
         uint32_t v = S_WORD32;
         int r = Get1A12(3, &f, &v);
         return Show(r, f, v);
     },
     "-1 | true 0xEEEEEEEE"},
    {"bytePair", [] { uint8_t a = S_BYTE, b = S_BYTE; int r = Get1A20(&a, &b); return Show(r, a, b); },
     "-1 | 238 238"},
    {"wordRecords",
     [] {
         WordQuad a = S_QUAD, b = S_QUAD;
         int r = Get1000(&a, &b);
         return Show(r, a, b);
     },
     "-1 | {EEEE EEEE EEEE EEEE} {EEEE EEEE EEEE EEEE}"},
    {"byKind",
     [] {
         bool f = false;
         int a = S_INT, b = S_INT;
         int r = Get1A1DOr1A1E(1, &f, &a, &b);
         return Show(r, f, a, b);
     },
     "-1 | false -7 -7"},
};

class GetterFailureTest : public CommandTest,
                          public testing::WithParamInterface<std::tuple<GetterShape, Failure>> {};

TEST_P(GetterFailureTest, FailsWithNoOutputWritten)
{
    const GetterShape &shape = std::get<0>(GetParam());
    std::get<1>(GetParam()).arrange();
    std::string shown;
    CaptureOutput([&] { shown = shape.call(); });
    EXPECT_EQ(shown, shape.untouched);
    EXPECT_LE(Written().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GetterFailureTest,
    testing::Combine(testing::ValuesIn(GETTER_SHAPES), testing::ValuesIn(FAILURES)),
    ShapeAndFailureName());

// One setter of each shape; every way of failing gives -1.
struct SetterShape {
    const char *name;
    std::function<int()> call;
};

void PrintTo(const SetterShape &g, std::ostream *os) { *os << g.name; }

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

const Failure SETTER_FAILURES[] = {
    {"flaggedAcknowledgement", [] { Push(fake::reply(PACKET_ERROR, 1, {0})); }},
    {"failedWrite", [] { fake::state().fail_writes = {0}; }},
    {"noDevice", [] { HidLinkClose(); }},
};

class SetterFailureTest : public CommandTest,
                          public testing::WithParamInterface<std::tuple<SetterShape, Failure>> {};

TEST_P(SetterFailureTest, GivesMinusOne)
{
    std::get<1>(GetParam()).arrange();
    int result = 0;
    CaptureOutput([&] { result = std::get<0>(GetParam()).call(); });
    EXPECT_EQ(result, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SetterFailureTest,
    testing::Combine(testing::ValuesIn(SETTER_SHAPES), testing::ValuesIn(SETTER_FAILURES)),
    ShapeAndFailureName());

// ---- Null outputs: refused before anything is sent, whichever pointer is null ----

template <typename T>
T *Unless(T *pointer, int nullAt, int position)
{
    return nullAt == position ? nullptr : pointer;
}

struct NullCase {
    const char *name;
    int outputs;
    std::function<int(int nullAt)> call;
};

void PrintTo(const NullCase &c, std::ostream *os) { *os << c.name; }

class NullOutputTest : public CommandTest, public testing::WithParamInterface<NullCase> {};

TEST_P(NullOutputTest, IsRefusedWithNothingSent)
{
    const NullCase &c = GetParam();
    for (int nullAt = 0; nullAt < c.outputs; ++nullAt) {
        EXPECT_EQ(c.call(nullAt), -1) << "null output " << nullAt;
        EXPECT_THAT(Written(), IsEmpty()) << "null output " << nullAt;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Getters, NullOutputTest,
    testing::Values(
        NullCase{"Get1A00", 2, [](int n) { int a, b; return Get1A00(Unless(&a, n, 0), Unless(&b, n, 1)); }},
        NullCase{"Get1A37", 2, [](int n) { int a, b; return Get1A37(Unless(&a, n, 0), Unless(&b, n, 1)); }},
        NullCase{"Get1A04", 3,
                 [](int n) {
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
                     bool a;
                     int b, c;
                     return Get1A1DOr1A1E(1, Unless(&a, n, 0), Unless(&b, n, 1), Unless(&c, n, 2));
                 }}),
    CaseName());

} // namespace
