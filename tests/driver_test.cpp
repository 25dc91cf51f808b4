// The test program's transcripts, line by line, for the runs it is known to make.
#include "fixture.h"

// Declared by hand and not through a header, so it has to be kept in step with the definition.
int DriverMain(void);

namespace {

// One complete run: the devices that enumeration finds, the replies handed out in order, and
// everything that must be printed. The second field of a device is its interface number, which the
// run prints while it looks for the device.
struct Transcript {
    const char *name;
    std::vector<fake::Device> devices;
    std::vector<fake::Reply> replies;
    const char *expected;
};

// Starts with the link closed and the fake empty, because DriverMain opens the link itself and its
// messages are part of the transcript. Link state outlives a test, so it is reset before each run.
// Afterwards the fake must have no misuse of its interface to report.
class DriverTest : public testing::TestWithParam<Transcript> {
protected:
    void SetUp() override
    {
        fake::reset();
        ResetLinkState();
    }
    void TearDown() override { EXPECT_THAT(fake::misuse(), testing::IsEmpty()); }
};

TEST_P(DriverTest, PrintsExactlyTheseLines)
{
    fake::state().devices = GetParam().devices;
    for (const fake::Reply &r : GetParam().replies)
        fake::state().replies.push_back(r);
    // Starts at -1 so that the 0 checked below must come from DriverMain. It returns 0 in every
    // run here, even without a device.
    int code = -1;
    std::string out = CaptureOutput([&] { code = DriverMain(); });
    EXPECT_EQ(out, GetParam().expected);
    EXPECT_EQ(code, 0);
}

// Statuses are printed in decimal: replies 0x12, 0x34 and 0x56 show as 18, 52 and 86. When the
// second status read fails, the first value is still printed, the other two are 0 and the PASS
// line for the check is absent. Messages are compared letter by letter, so their unusual spelling
// belongs to the expected text.
INSTANTIATE_TEST_SUITE_P(
    Runs, DriverTest,
    testing::Values(
        Transcript{"deviceAnswers",
                   {{"/dev/hidraw3", 0, true}},
                   {fake::ok({0x12}), fake::ok({0x34}), fake::ok({0x56}), fake::ok({0})},
                   "USB init PASS\n"
                   "MY_VID is 1105\n"
                   "MY_PID is 25601\n"
                   "0\n"
                   "USB CONNECTED\n"
                   "status check PASS\n"
                   "HWStatus is 18\n"
                   "SysStatus is 52\n"
                   "MainStatus is 86\n"
                   "output is 0\n"
                   "output is 0\n"
                   "output is 0\n"},
        Transcript{"noDevice",
                   {},
                   {},
                   "USB init PASS\n"
                   "MY_VID is 1105\n"
                   "MY_PID is 25601\n"
                   "ERROR::hid_info == NULL ln92\n"
                   "ERROR::DevicdeHandle == NULL\n"
                   "HWStatus is 0\n"
                   "SysStatus is 0\n"
                   "MainStatus is 0\n"
                   "ERROR::DevicdeHandle == NULL\n"
                   "output is 0\n"
                   "output is 0\n"
                   "output is 0\n"},
        Transcript{"secondStatusReadFails",
                   {{"/dev/hidraw0", 0, true}},
                   {fake::ok({0x09}), fake::timeout(), fake::ok({0})},
                   "USB init PASS\n"
                   "MY_VID is 1105\n"
                   "MY_PID is 25601\n"
                   "0\n"
                   "USB CONNECTED\n"
                   "HWStatus is 9\n"
                   "SysStatus is 0\n"
                   "MainStatus is 0\n"
                   "output is 0\n"
                   "output is 0\n"
                   "output is 0\n"},
        Transcript{"twoInterfaces",
                   {{"/dev/hidraw1", 1, true}, {"/dev/hidraw2", 0, true}},
                   {fake::ok({1}), fake::ok({2}), fake::ok({3})},
                   "USB init PASS\n"
                   "MY_VID is 1105\n"
                   "MY_PID is 25601\n"
                   "1\n"
                   "0\n"
                   "USB CONNECTED\n"
                   "status check PASS\n"
                   "HWStatus is 1\n"
                   "SysStatus is 2\n"
                   "MainStatus is 3\n"
                   "output is 0\n"
                   "output is 0\n"
                   "output is 0\n"}),
    CaseName());

// Searching from position 0 only and finding a match at 0 means that the output starts with the
// MY_VID line, so the init line before it is gone and the run went on. The rest of the output is
// not checked here.
TEST(DriverLibraryTest, FailedLibrarySetUpOnlyDropsTheInitLine)
{
    fake::reset();
    ResetLinkState();
    fake::state().init_result = -1;
    std::string out = CaptureOutput([] { DriverMain(); });
    EXPECT_EQ(out.rfind("MY_VID is 1105\n", 0), 0u);
}

} // namespace
