// What the emulated device answers from its settings, its polls that end, and the download
// data it takes in, all through the real library.
#include "sim_fixture.h"

#include <fstream>
#include <sstream>

// The test program's main, renamed so that its transcript runs inside the test binary.
int DriverMain(void);

namespace {

using hidsim::Config;

class DeviceTest : public SimTest {};

// Each setting is a pattern that shows its width and byte order once read back through the
// library. sys starts at 0xEE because its expected value is 0, so a call that left it alone would
// be noticed.
TEST_F(DeviceTest, ReadOnlyCommandsAnswerTheSettings)
{
    Config config = hidsim::DefaultConfig();
    config.hw_status = 0xFF;
    config.sys_status = 0x00;
    config.main_status = 0x80;
    config.value_1A42 = 0xFF;
    config.value_1A43 = 0xA5;
    config.value_0015_00 = 0x04030201;
    config.value_0015_0C = 0x0201;
    config.value_0015_0D = 0x0A09080704030201;
    for (int i = 0; i < 28; ++i)
        config.reply_071C[i] = 0xFF;
    for (int i = 0; i < 16; ++i)
        config.reply_0205[i] = static_cast<uint8_t>(i + 1);
    PowerOn(&config);

    uint8_t hw = 0, sys = 0xEE, main = 0;
    EXPECT_EQ(Line(GetStatus(&hw, &sys, &main), hw, sys, main), "0 255 0 128");
    int v42 = -1;
    uint8_t v43 = 0;
    EXPECT_EQ(Line(Get1A42(&v42), v42, Get1A43(&v43), v43), "0 255 0 165");
    uint32_t v00 = 0;
    uint16_t v0C = 0;
    uint64_t v0D = 0;
    // The integers come back little-endian: 0x04030201 reads as 67305985 and 0x0201 as 513.
    EXPECT_EQ(Line(Get0015_00(&v00), v00, Get0015_0C(&v0C), v0C, Get0015_0D(&v0D), v0D),
              "0 67305985 0 513 0 723118041394774529");
    Reply071C r = {};
    ASSERT_EQ(Get071C(&r), 0);
    // With every reply byte 0xFF, each field reads as the largest value of its width, except low2,
    // which keeps two bits and so reads 3.
    EXPECT_EQ(Line(r.low2, r.value1, r.value3, r.byte5, r.byte7, r.value8, r.values12[7]),
              "3 65535 65535 255 255 4294967295 65535");
    uint32_t q[4] = {};
    ASSERT_EQ(Get0205(&q[0], &q[1], &q[2], &q[3]), 0);
    // The reply bytes run from 1 to 16, so the first word is 0x04030201 and the last, from bytes
    // 13 to 16, is 0x100F0E0D, or 269422093.
    EXPECT_EQ(Line(q[0], q[3]), "67305985 269422093");
}

TEST_F(DeviceTest, IndexedQueryAnswersPerIndex)
{
    int first = -1, second = -1;
    // Both results carry the index in their low byte: index 7 gives 0x1307 (4871) and 0x1A07
    // (6663), and index 255 gives 0x13FF and 0x1AFF.
    EXPECT_EQ(Line(Get1A13(7, &first, &second), first, second), "0 4871 6663");
    EXPECT_EQ(Line(Get1A13(255, &first, &second), first, second), "0 5119 6911");
}

// A null text leaves the default configuration's text in place, which is a different case from an
// empty one. A row's text must fit config.text with its terminator.
struct TextCase {
    const char *name;
    const char *text;
    const char *read;
};

const TextCase kTexts[] = {
    {"Default", nullptr, "hidctl emulator"},
    {"Empty", "", ""},
    {"CutAt32", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ",
     "0123456789abcdefghijklmnopqrstuv"},
};

// WithParamInterface adds only the parameter, since SimTest already brings the testing::Test base
// that TestWithParam would add a second time.
class TextTest : public SimTest, public testing::WithParamInterface<TextCase> {};

TEST_P(TextTest, TextQueryReadsTheText)
{
    Config config = hidsim::DefaultConfig();
    if (GetParam().text != nullptr)
        std::strcpy(config.text, GetParam().text);
    PowerOn(&config);
    char text[MAX_TEXT_CHARS + 8];
    // The filler leaves no terminator in the buffer, so the comparison passes only if Get1AFF
    // writes one, even for the empty text.
    std::memset(text, 'X', sizeof text);
    ASSERT_EQ(Get1AFF(text), 0);
    EXPECT_STREQ(text, GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextTest, testing::ValuesIn(kTexts), CaseName());

// Polls that end: 0x1A1A turns ready after the configured number of busy reads, 0x0015 bit 3
// clears after the configured number of reads following download data.
struct PollCase {
    const char *name;
    uint32_t busy;
};

const PollCase kPolls[] = {{"ReadyAtOnce", 0}, {"OneBusyRead", 1}, {"FiveBusyReads", 5}};

class PollTest : public SimTest, public testing::WithParamInterface<PollCase> {
protected:
    // One busy count drives both polls, so each test here runs with either mechanism set. 0xF7 has
    // every status bit but bit 3, which leaves that bit to the download state alone.
    void SetUp() override
    {
        Config config = hidsim::DefaultConfig();
        config.ready_polls = GetParam().busy;
        config.ready_result = 0x45;
        config.busy_polls = GetParam().busy;
        config.status_0015 = 0xF7;
        PowerOn(&config);
    }
};

TEST_P(PollTest, Set1A1AAndPollEndsWithTheResult)
{
    int result = -1;
    uint32_t before = Device()->replies_made;
    EXPECT_EQ(Set1A1AAndPoll(&result), 0);
    EXPECT_EQ(result, 0x45);
    // The acknowledgement, the busy reads and the ready one.
    EXPECT_EQ(Device()->replies_made - before, 1 + GetParam().busy + 1);
}

// ready starts true, so a busy read has to clear it, and result must still be -1 until the ready
// read. With a count of 0 the loop is skipped and the first read is the ready one.
TEST_P(PollTest, Get1A1AIsBusyThenReady)
{
    ASSERT_EQ(Set1A1A(), 0);
    bool ready = true;
    int result = -1;
    for (uint32_t i = 0; i < GetParam().busy; ++i) {
        ASSERT_EQ(Get1A1A(&ready, &result), 0);
        EXPECT_FALSE(ready);
        EXPECT_EQ(result, -1);
    }
    ASSERT_EQ(Get1A1A(&ready, &result), 0);
    EXPECT_TRUE(ready);
    EXPECT_EQ(result, 0x45);
}

TEST_P(PollTest, WaitEndsOnceTheDownloadIsTakenIn)
{
    uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(Send0025Block(data, 3), 3);
    uint8_t status = 0;
    // Taken after the block is sent, so that only the wait's own reads are counted: five busy ones
    // and the clear one make 6.
    uint32_t before = Device()->replies_made;
    EXPECT_EQ(Wait0015Bit3Clear(), 0);
    EXPECT_EQ(Device()->replies_made - before, GetParam().busy + 1);
    // The other status bits stay as the device has them.
    EXPECT_EQ(Line(Get0015Status(&status), status), "0 247");
}

INSTANTIATE_TEST_SUITE_P(Polls, PollTest, testing::ValuesIn(kPolls), CaseName());

// Reading the status is what uses up the busy count, so the order and number of these reads
// matter. The default configuration gives two reads with bit 3 set (8) before it clears.
TEST_F(DeviceTest, StatusBit3IsSetWhileADownloadIsTakenIn)
{
    uint8_t status = 0xEE;
    EXPECT_EQ(Line(Get0015Status(&status), status), "0 0");
    uint8_t data[1] = {0};
    ASSERT_EQ(Send0025Block(data, 1), 1);
    EXPECT_EQ(Line(Get0015Status(&status), status), "0 8");
    EXPECT_EQ(Line(Get0015Status(&status), status), "0 8");
    EXPECT_EQ(Line(Get0015Status(&status), status), "0 0");
}

struct DownloadCase {
    const char *name;
    uint32_t count;
    int sent;
};

// The counts sit on the edges: 58 data bytes fill the first report, 59 need a continuation, and
// 600 is cut to the 504 that one block carries.
const DownloadCase kDownloads[] = {
    {"Empty", 0, 0},     {"OneReport", 58, 58}, {"TwoReports", 59, 59},
    {"Full", 504, 504}, {"Clamped", 600, 504},
};

class DownloadTest : public SimTest, public testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadTest, DeviceReceivesTheBlock)
{
    uint8_t data[600];
    // A step of 7 repeats only after 256 bytes, so a report's data landing at a wrong nearby
    // offset would show in the comparison.
    for (size_t i = 0; i < sizeof data; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(Send0025Block(data, GetParam().count), GetParam().sent);
    const hidsim::Model *m = Device();
    EXPECT_EQ(m->download_length, GetParam().sent);
    EXPECT_EQ(std::vector<uint8_t>(m->download, m->download + m->download_length),
              std::vector<uint8_t>(data, data + GetParam().sent));
    // The packet is complete: the next command is taken as a command.
    EXPECT_EQ(Set1A02(3), 7);
    int v = -1;
    EXPECT_EQ(Line(Get1A02(&v), v), "0 3");
}

INSTANTIATE_TEST_SUITE_P(Download, DownloadTest, testing::ValuesIn(kDownloads), CaseName());

// The whole test program against the emulator: the transcript a new user sees.
TEST_F(DeviceTest, TestProgramTranscript)
{
    // The fixture leaves the link open for the other tests; the program is started with it closed.
    HidLinkClose();
    std::string out = CaptureOutput([] { DriverMain(); });
    std::ifstream file(SIM_TRANSCRIPT_FILE);
    std::stringstream expected;
    expected << file.rdbuf();
    // An unreadable transcript file also gives an empty string, so this stops with the file's path
    // instead of a confusing mismatch.
    ASSERT_FALSE(expected.str().empty()) << SIM_TRANSCRIPT_FILE;
    EXPECT_EQ(out, expected.str());
    // Looks at the device's side as well: the first parameter byte it last received for 0x1008
    // must be 1, whatever the program printed.
    EXPECT_EQ(hidsim::ModelLastParams(Device(), 0x1008)[0], 1);
}

} // namespace
