// Set, then Get, through the real library and the emulated device: the device keeps what each
// setter sent and answers it in the layout its getter unpacks, so the getter's outputs show
// every field the setter carries (and where the library itself drops bits, that too).
// One row per command: the setter calls and their results, the getter calls and their
// results and outputs (getter outputs are pre-filled with sentinels: a failed getter shows).
#include "sim_fixture.h"

namespace {

// Drives a setter on the emulated device, reads the values back through the matching getter, and
// compares both steps as one-line strings. Rows hold functions that return such strings, because
// the commands differ in the number and type of their arguments; the helpers wrap one getter call
// and pass its result and outputs to Line. The setter must run first, since the getter reads what
// the device stored. A second table checks commands by looking directly at the parameter bytes the
// device kept. SimTest powers on a fresh device for each case, so no row depends on another.
struct RoundTrip {
    const char *name;
    // A plain function pointer, so a lambda stored here cannot capture; each row writes its
    // arguments out inside the lambda.
    std::string (*set)();
    // Return values of the setter calls, in call order. Six bytes precede the parameters and are
    // counted too: a one-byte command gives 7, and the eight 16-bit words of Set1000 give 6 + 16 =
    // 22.
    const char *setResults;
    std::string (*get)();
    // The getter's result comes first, then its outputs. A row with several getter calls repeats
    // that pattern for each call.
    const char *got;
};

// Getter helpers: one call, its result and its outputs as one line.
template <typename G>
std::string Int1(G get)
{
    int v = -99;
    int r = get(&v);
    return Line(r, v);
}
template <typename G>
std::string Bool1(G get)
{
    // Both values of a bool are valid, so this start value cannot stand out as a sentinel. In a
    // row that expects "0 0" it is the leading result that shows the call succeeded.
    bool v = false;
    int r = get(&v);
    return Line(r, v);
}
template <typename G>
std::string Bytes2(G get)
{
    // 0xEE would print as 238, because Line converts one-byte values to unsigned instead of
    // printing them as characters.
    uint8_t a = 0xEE, b = 0xEE;
    int r = get(&a, &b);
    return Line(r, a, b);
}
// The row Set1A00Unmasked passes 15 and 0 and expects 7 and 1: the low three bits of 15 come back
// as the first field, and its bit 3 lands in the second.
std::string Get1A00Line()
{
    int a = -99, b = -99;
    int r = Get1A00(&a, &b);
    return Line(r, a, b);
}
std::string Get1A37Line()
{
    int a = -99, b = -99;
    int r = Get1A37(&a, &b);
    return Line(r, a, b);
}
std::string Get1A04Line()
{
    int a = -99, c = -99;
    bool b = false;
    int r = Get1A04(&a, &b, &c);
    return Line(r, a, b, c);
}
std::string Get1A07Line()
{
    // The start values are the opposite of what the row expects (1 0 1 0), so an output the getter
    // left alone would fail the comparison.
    bool a = false, b = true, c = false, d = true;
    int r = Get1A07(&a, &b, &c, &d);
    return Line(r, a, b, c, d);
}
std::string Get1A10Line(uint8_t selector)
{
    bool f = false;
    int r = Get1A10(selector, &f);
    return Line(r, f);
}
// The row also reads index 5, which it never set. Zeros there show that the values stored for 3
// and 4 did not spill over, and that the getter replaced its sentinels.
std::string Get1A11Line(uint8_t index)
{
    uint32_t v = 0xEEEEEEEE;
    int e = -99;
    int r = Get1A11(index, &v, &e);
    return Line(r, v, e);
}
// The setter returns 11, which leaves 5 parameter bytes: four for the value and one that selector
// and flag have to share.
std::string Get1A12Line(uint8_t selector)
{
    bool f = false;
    uint32_t v = 0xEEEEEEEE;
    int r = Get1A12(selector, &f, &v);
    return Line(r, f, v);
}
std::string Get1A38Line(uint8_t index)
{
    // The last flag does not simply echo the setter's last argument: the row passes true for both
    // indexes, but expects 1 at index 5 and 0 at index 6.
    bool f7 = false, f6 = false, f5 = false, f4 = false, low = false;
    int r = Get1A38(index, &f7, &f6, &f5, &f4, &low);
    return Line(r, f7, f6, f5, f4, low);
}
std::string Get0B01Line()
{
    uint8_t a = 0xEE, b = 0xEE, c = 0xEE;
    int r = Get0B01(&a, &b, &c);
    return Line(r, a, b, c);
}
std::string Get1000Line()
{
    // None of the words the row sends is 9, so a word that was not written cannot pass for a
    // correct one.
    WordQuad a = {{9, 9, 9, 9}}, b = {{9, 9, 9, 9}};
    int r = Get1000(&a, &b);
    return Line(r, a.words[0], a.words[1], a.words[2], a.words[3], b.words[0], b.words[1],
                b.words[2], b.words[3]);
}
// The two kinds differ in length. Kind 1 returns 9 and gives back both numbers, with the 5 passed
// as flag read as true. Kind 2 returns 8, one parameter byte less, and the last output is expected
// to be 0 even though the setter was given 9.
std::string Get1A1DLine(int kind)
{
    bool f = false;
    int a = -99, b = -99;
    int r = Get1A1DOr1A1E(kind, &f, &a, &b);
    return Line(r, f, a, b);
}
// The row writes 0x1000 twice and expects 2, so the later write replaces the earlier one, while
// 0x2000 keeps its own value.
std::string Get1A16Line(uint32_t address)
{
    uint32_t v = 0xEEEEEEEE;
    int r = Get1A16(address, &v);
    return Line(r, v);
}
std::string Get1204Line()
{
    uint16_t v[6] = {9, 9, 9, 9, 9, 9};
    int r = Get1204(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    return Line(r, v[0], v[1], v[2], v[3], v[4], v[5]);
}
// Counts travel as value - 1 and wrap at their field width. A second argument of 0 is sent as
// 0xFFFF and reads back as 65536; 65537 becomes 65536, whose low 16 bits are 0, and reads back as
// 1. The third count has 8 bits, so 256 survives but 257 also comes back as 1.
std::string Get1A40Line()
{
    int a = -99, b = -99, c = -99;
    bool f = false;
    int r = Get1A40(&a, &b, &c, &f);
    return Line(r, a, b, c, f);
}
// The counts have 8 bits here: 0 is sent as 0xFF and reads back as 256, the same as a real 256.
// The flag is true for any non-zero byte the row tries, here 0x80.
std::string Get1A31Line()
{
    int a = -99, c = -99, d = -99;
    bool b = false;
    int r = Get1A31(&a, &b, &c, &d);
    return Line(r, a, b, c, d);
}
std::string Get1A29Line()
{
    uint32_t a = 0xEEEEEEEE, b = 0xEEEEEEEE;
    int r = Get1A29(&a, &b);
    return Line(r, a, b);
}
// Only 19 bits survive the trip: 0xFFFFFFFF comes back as 524287, which is 0x7FFFF.
std::string Get1A35Line()
{
    uint32_t v = 0xEEEEEEEE;
    int r = Get1A35(&v);
    return Line(r, v);
}
// Two bytes come back as one number with the first argument lowest: 1 + 2 * 256 = 513.
std::string Get1A3ALine()
{
    uint32_t v = 0xEEEEEEEE;
    int r = Get1A3A(&v);
    return Line(r, v);
}
std::string Get0807Line(uint8_t index)
{
    bool f = false;
    int v = -99;
    int r = Get0807(index, &f, &v);
    return Line(r, f, v);
}
// clang-format off
const RoundTrip kRoundTrips[] = {
    // Packed bit fields
    {"Set1A00", [] { return Line(Set1A00(5, 3)); }, "7", Get1A00Line, "0 5 3"},
    {"Set1A00Unmasked", [] { return Line(Set1A00(15, 0)); }, "7", Get1A00Line, "0 7 1"},
    {"Set1A37", [] { return Line(Set1A37(1, 5)); }, "7", Get1A37Line, "0 1 5"},
    {"Set1A04", [] { return Line(Set1A04(3, true, 5)); }, "7", Get1A04Line, "0 3 1 5"},
    {"Set1A07", [] { return Line(Set1A07(true, false, true, false)); }, "7", Get1A07Line, "0 1 0 1 0"},
    // Single values and flags: the device keeps all 8 bits; the getters keep theirs
    {"Set1A02", [] { return Line(Set1A02(0xFF)); }, "7", [] { return Int1(Get1A02); }, "0 7"},
    {"Set1A03", [] { return Line(Set1A03(6)); }, "7", [] { return Int1(Get1A03); }, "0 6"},
    {"Set0200", [] { return Line(Set0200(2)); }, "7", [] { return Bool1(Get0200); }, "0 1"},
    {"Set0200High", [] { return Line(Set0200(4)); }, "7", [] { return Bool1(Get0200); }, "0 0"},
    {"Set1008", [] { return Line(Set1008(1)); }, "7", [] { return Line(Get1008()); }, "1"},
    {"Set1009", [] { return Line(Set1009(true)); }, "7", [] { return Line(Get1009()); }, "1"},
    {"Set1203", [] { return Line(Set1203(0x3C)); }, "7", [] { return Int1(Get1203); }, "0 12"},
    {"Set1A05", [] { return Line(Set1A05(0x80)); }, "7", [] { return Bool1(Get1A05); }, "0 1"},
    {"Set1A22True", [] { return Line(Set1A22(true)); }, "7", [] { return Bool1(Get1A22); }, "0 1"},
    {"Set1A22False", [] { return Line(Set1A22(false)); }, "7", [] { return Bool1(Get1A22); }, "0 0"},
    // Indexed and selected: each index or selector keeps its own value
    {"Set1A10", [] { return Seq({Set1A10(2, true), Set1A10(0, false)}); }, "7 7",
     [] { return Seq({Get1A10Line(2), Get1A10Line(0)}); }, "0 1 0 0"},
    {"Set1A11", [] { return Seq({Set1A11(3, 0x12345678, 9), Set1A11(4, 0xA0B0C0D0, 255)}); }, "12 12",
     [] { return Seq({Get1A11Line(3), Get1A11Line(4), Get1A11Line(5)}); },
     "0 305419896 9 0 2695938256 255 0 0 0"},
    {"Set1A12", [] { return Seq({Set1A12(3, true, 0xA0B0C0D0), Set1A12(0, false, 7)}); }, "11 11",
     [] { return Seq({Get1A12Line(3), Get1A12Line(0)}); }, "0 1 2695938256 0 0 7"},
    {"Set1A38", [] { return Seq({Set1A38(5, true, false, true, false, true),
                                Set1A38(6, false, true, false, true, true)}); }, "8 8",
     [] { return Seq({Get1A38Line(5), Get1A38Line(6)}); }, "0 1 0 1 0 1 0 0 1 0 1 0"},
    {"Set0807", [] { return Seq({Set0807(3, 2, 200), Set0807(4, 0, 7)}); }, "9 9",
     [] { return Seq({Get0807Line(3), Get0807Line(4)}); }, "0 1 200 0 0 7"},
    // Multi-byte values
    {"Set0B01", [] { return Line(Set0B01(1, 2, 0xFF)); }, "9", Get0B01Line, "0 1 2 255"},
    {"Set1000", [] { return Line(Set1000({{1, 2, 3, 4}}, {{0x100, 0x200, 0x300, 0xFFFF}})); }, "22",
     Get1000Line, "0 1 2 3 4 256 512 768 65535"},
    {"Set1A1D", [] { return Line(Set1A1DOr1A1E(1, 5, 7, 9)); }, "9", [] { return Get1A1DLine(1); }, "0 1 7 9"},
    {"Set1A1E", [] { return Line(Set1A1DOr1A1E(2, 0, 7, 9)); }, "8", [] { return Get1A1DLine(2); }, "0 0 7 0"},
    {"Set1A1F", [] { return Line(Set1A1F(0x12, 0xFE)); }, "8", [] { return Bytes2(Get1A1F); }, "0 18 254"},
    {"Set1A20", [] { return Line(Set1A20(0x80, 0x01)); }, "8", [] { return Bytes2(Get1A20); }, "0 128 1"},
    {"Set1A21", [] { return Line(Set1A21(0, 0xFF)); }, "8", [] { return Bytes2(Get1A21); }, "0 0 255"},
    // Device addresses: a sparse store, unwritten addresses read 0
    {"Set1A16", [] { return Seq({Set1A16(0x1000, 0xDEADBEEF), Set1A16(0x2000, 1), Set1A16(0x1000, 2)}); },
     "15 15 15", [] { return Seq({Get1A16Line(0x1000), Get1A16Line(0x2000), Get1A16Line(0x3000)}); },
     "0 2 0 1 0 0"},
    {"FixedAddressWord", [] { return Line(Set1A16(FIXED_WORD_ADDRESS, 42)); }, "15",
     [] { uint32_t v = 0; int r = GetFixedAddressWord(&v); return Line(r, v); }, "0 42"},
    // Single-byte settings
    {"Set1A1B", [] { return Line(Set1A1B(0x80)); }, "7", [] { return Bool1(Get1A1B); }, "0 1"},
    {"Set1A39", [] { return Line(Set1A39(0xFF)); }, "7", [] { return Int1(Get1A39); }, "0 255"},
    {"Set1A23", [] { return Line(Set1A23(200)); }, "7", [] { return Int1(Get1A23); }, "0 200"},
    {"Set1A24", [] { return Line(Set1A24(7)); }, "7", [] { return Int1(Get1A24); }, "0 3"},
    {"Set1A36", [] { return Line(Set1A36(true)); }, "7", [] { return Bool1(Get1A36); }, "0 1"},
    // Multi-field settings, counts carried as value - 1
    {"Set1204", [] { return Line(Set1204(1, 0x0102, 3, 4, 5, 0xFFFF)); }, "18", Get1204Line, "0 1 258 3 4 5 65535"},
    {"Set1A40", [] { return Line(Set1A40(300, 0, 256, true)); }, "12", Get1A40Line, "0 300 65536 256 1"},
    {"Set1A40Wrap", [] { return Line(Set1A40(65537, 1, 257, false)); }, "12", Get1A40Line, "0 1 1 1 0"},
    {"Set1A31", [] { return Line(Set1A31(0, 0x80, 1, 256)); }, "10", Get1A31Line, "0 256 1 1 256"},
    {"Set1A29", [] { return Line(Set1A29(0x12345678, 0xFFFFFFFF)); }, "14", Get1A29Line, "0 305419896 4294967295"},
    {"Set1A35", [] { return Line(Set1A35(0xFFFFFFFF)); }, "10", Get1A35Line, "0 524287"},
    {"Set1A3A", [] { return Line(Set1A3A(0x01, 0x02)); }, "8", Get1A3ALine, "0 513"},
};
// clang-format on

class RoundTripTest : public SimTest, public testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, GetterReturnsWhatTheSetterSent)
{
    const RoundTrip &row = GetParam();
    // Has to stay ahead of the getter call below, which would otherwise read the device's power-on
    // values.
    EXPECT_EQ(row.set(), row.setResults);
    EXPECT_EQ(row.get(), row.got);
}

// CaseName takes the test name from the row, so names must be unique within the table and use only
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Commands, RoundTripTest, testing::ValuesIn(kRoundTrips), CaseName());

// Commands that are only written: the device received exactly the parameter bytes sent.
struct WriteOnly {
    const char *name;
    int (*set)();
    int result;
    uint16_t code;
    std::vector<uint8_t> params;
};

// clang-format off
const WriteOnly kWriteOnly[] = {
    {"Set1A30", [] { return Set1A30(0xA5); }, 7, 0x1A30, {0xA5}},
    {"Set100A", [] { return Set100A(true); }, 7, 0x100A, {0x01}},
    {"Set0802", [] { return Set0802(); }, 6, 0x0802, {}},
    {"Set3001", [] { return Set3001(); }, 6, 0x3001, {}},
    {"Set0030", [] { return Set0030(); }, 7, 0x0030, {0x02}},
    {"Set0029", [] { return Set0029(0x201); }, 10, 0x0029, {0x01, 0x02, 0x00, 0x00}},
    {"Set0028", [] { return Set0028(); }, 6, 0x0028, {}},
    {"Set002C", [] { return Set002C(0xA1B2C3D4); }, 10, 0x002C, {0xD4, 0xC3, 0xB2, 0xA1}},
    {"Set002F", [] { return Set002F(0x7E); }, 7, 0x002F, {0x7E}},
    {"Set0026", [] { return Set0026(); }, 0, 0x0026, {}},
    {"Set1A1A", [] { return Set1A1A(); }, 0, 0x1A1A, {0x00}},
};
// clang-format on

class WriteOnlyTest : public SimTest, public testing::WithParamInterface<WriteOnly> {};

TEST_P(WriteOnlyTest, DeviceReceivesTheParameterBytes)
{
    const WriteOnly &row = GetParam();
    // Mark the command's kept bytes so that a write that never arrived shows.
    uint8_t *kept = hidsim::ModelLastParams(Device(), row.code);
    ASSERT_NE(kept, nullptr);
    std::memset(kept, 0xEE, hidsim::PARAMS_KEPT);
    EXPECT_EQ(row.set(), row.result);
    std::vector<uint8_t> expected = row.params;
    expected.resize(hidsim::PARAMS_KEPT, 0);
    EXPECT_EQ(std::vector<uint8_t>(kept, kept + expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Commands, WriteOnlyTest, testing::ValuesIn(kWriteOnly), CaseName());

} // namespace
