// Each fault of the emulated device, injected under the real library: the library's documented
// result, its outputs (pre-filled with sentinels) and what the device kept. Faults are given
// in the syntax of HIDCTL_SIM_FAULTS; replies and reports count from 1 at the injection.
#include "sim_fixture.h"

namespace {

std::string Get1A02Line()
{
    int v = -99;
    int r = Get1A02(&v);
    return Line(r, v);
}

std::string StatusLine()
{
    uint8_t hw = 0xEE, sys = 0xEE, main = 0xEE;
    int r = GetStatus(&hw, &sys, &main);
    return Line(r, hw, sys, main);
}

std::string Connected() { return Line(HidLinkIsConnected()); }

// What the device has counted since the injection: replies made, reports received.
std::string Counts() { return Line(hidsim::SimDevice()->replies_made, hidsim::SimDevice()->reports_received); }

void FillTableA()
{
    for (int i = 0; i < 128; ++i)
        AddTableAEntry(i % 4, i % 25, 1 + i % 8, i % 8, 1, 0, 0, 1);
}

std::string TableAFirstAndLast()
{
    int32_t f[4];
    uint8_t g[4];
    int first = GetTableAEntry(0, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3]);
    std::string a = Line(first, f[0], f[1], f[2], f[3]);
    int last = GetTableAEntry(127, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3]);
    return Seq({a, Line(last, f[0], f[1], f[2], f[3])});
}

uint8_t g_bytes[512];

// How many leading bytes of `buffer` match g_bytes, and how many still hold the sentinel 0xEE:
// shows how far a failed read-back got.
std::string Filled(const std::vector<uint8_t> &buffer)
{
    size_t same = 0;
    while (same < buffer.size() && buffer[same] == g_bytes[same])
        ++same;
    size_t untouched = 0;
    for (uint8_t b : buffer)
        untouched += b == 0xEE;
    return Line(same, untouched);
}

struct FaultCase {
    const char *name;
    void (*before)();          // runs with no faults
    const char *faults;
    std::string (*run)();
    const char *expected;
};

// clang-format off
const FaultCase kFaults[] = {
    // No acknowledgement: a missing acknowledgement is success, and the device did apply it.
    {"NoAckSetterSucceeds", nullptr, "noack",
     [] { return Seq({Line(Set1A02(5)), Get1A02Line()}); }, "7 0 5"},
    {"NoAckUploadSucceeds", nullptr, "noack",
     [] { const uint8_t b[3] = {1, 2, 3}; uint8_t r[3] = {}; return Seq({Line(UploadBytesA(b, 3)), Line(ReadBytesA(r, 3), r[0], r[2])}); },
     "9 0 1 3"},
    // The error flag on the n-th reply: the command is refused and the library fails.
    {"ErrorOnSetter", nullptr, "error=1", [] { return Seq({Line(Set1A02(5)), Get1A02Line()}); }, "-1 0 0"},
    {"ErrorOnGetter", nullptr, "error=1", Get1A02Line, "-1 -99"},
    {"ErrorOnSecondStatusRead", nullptr, "error=2", StatusLine, "-1 1 238 238"},
    {"ErrorFromSecondReplyOn", nullptr, "error=2+",
     [] { return Seq({Line(Set1A02(5)), Line(Set1A03(6)), Get1A02Line()}); }, "7 -1 -1 -99"},
    {"ErrorOnTableAData", FillTableA, "error=3", [] { return Seq({Line(ReadTableA(128)), TableAFirstAndLast()}); },
     "-1 0 0 0 1 0 0 3 2 8 7"},
    {"ErrorOnBytesAData", nullptr, "error=3",
     [] { uint8_t r[4] = {0xEE, 0xEE, 0xEE, 0xEE}; return Line(ReadBytesA(r, 4), r[0]); }, "-2 238"},
    {"ErrorOnUploadTableAOpening", FillTableA, "error=1", [] { return Seq({Line(UploadTableA()), Counts()}); }, "-1 1 1"},
    // A reply that never comes: a setter still succeeds, a getter times out.
    {"DroppedAck", nullptr, "drop=1", [] { return Seq({Line(Set1A02(5)), Get1A02Line()}); }, "7 0 5"},
    {"DroppedReply", nullptr, "drop=1", Get1A02Line, "-1 -99"},
    {"SilentDeviceEndsPoll", nullptr, "drop=2+",
     [] { int r = -99; int ok = Set1A1AAndPoll(&r); return Line(ok, r); }, "-1 -99"},
    {"SilentDeviceEndsWait", nullptr, "drop=1+", [] { return Seq({Line(Wait0015Bit3Clear()), Counts()}); },
     "-1 5 5"},
    {"DroppedPollReplyEndsPoll", nullptr, "drop=3",
     [] { int r = -99; int ok = Set1A1AAndPoll(&r); return Line(ok, r); }, "-1 -99"},
    // A truncated multi-report reply: the read-back fails with what it documents.
    {"TruncatedTableA", [] { FillTableA(); UploadTableA(); }, "truncate=3:1",
     [] { return Seq({Line(ReadTableA(128)), TableAFirstAndLast()}); }, "-1 0 0 0 1 0 0 3 2 8 7"},
    {"TruncatedBytesB", [] { UploadBytesB(g_bytes, 256); }, "truncate=3:2",
     [] { std::vector<uint8_t> r(256, 0xEE); int ok = ReadBytesB(r.data(), 256); return Seq({Line(ok), Filled(r)}); },
     "-1 124 132"},
    {"TruncatedBlock", [] { Set1A3B(1, 7, 7, 497, g_bytes); }, "truncate=1:2",
     [] { std::vector<uint8_t> r(497, 0xEE); int ok = Get1A3B(1, 7, 7, 0, 497, nullptr, r.data()); return Seq({Line(ok), Filled(r)}); },
     "-1 124 373"},
    {"TruncatedToNothing", nullptr, "truncate=1:0", Get1A02Line, "-1 -99"},
    // A device that disconnects at the k-th report it receives.
    {"DisconnectAtFirstReport", nullptr, "disconnect=1", [] { return Seq({StatusLine(), Connected()}); },
     "-1 238 238 238 0"},
    {"DisconnectAtSecondStatusRead", nullptr, "disconnect=2", [] { return Seq({StatusLine(), Connected()}); },
     "-1 1 238 238 0"},
    {"DisconnectInsideAPacket", nullptr, "disconnect=3",
     [] { return Seq({Line(Send0025Block(g_bytes, 200)), Connected()}); }, "-1 0"},
    {"DisconnectedDeviceCannotBeOpened", nullptr, "disconnect=1",
     [] { Set1A02(1); return Seq({Line(HidLinkOpen()), Connected()}); }, "-1 0"},
};
// clang-format on

class FaultTest : public SimTest, public testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 512; ++i)
            g_bytes[i] = static_cast<uint8_t>(i + 1);
        SimTest::SetUp();
    }
};

TEST_P(FaultTest, LibraryGivesItsDocumentedResult)
{
    const FaultCase &c = GetParam();
    if (c.before != nullptr)
        c.before();
    hidsim::Faults faults;
    ASSERT_TRUE(hidsim::ParseFaults(c.faults, &faults)) << c.faults;
    Inject(faults);
    std::string got;
    CaptureOutput([&] { got = c.run(); });
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(kFaults), CaseName());

TEST_F(SimTest, DisconnectedLinkPrintsAndResetDeviceReconnects)
{
    hidsim::Faults faults;
    ASSERT_TRUE(hidsim::ParseFaults("disconnect=1", &faults));
    Inject(faults);
    std::string out = CaptureOutput([] {
        EXPECT_EQ(Set1008(1), -1);
        EXPECT_EQ(Set1008(1), -1);
    });
    EXPECT_EQ(out, "ERROR::DevicdeHandle == NULL\n");
    PowerOn();
    EXPECT_EQ(Set1008(1), 7);
}

} // namespace
