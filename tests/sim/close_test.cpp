// What a close of the in-process emulator leaves behind: the replies queued for the host are
// gone (the next open finds nothing of the previous one's), and what the device holds stays,
// a packet it has half received included.
#include <hidapi.h>

#include <vector>

#include "sim_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One output report: the report ID 0, then the bytes given, zero-padded to 65.
int Write(hid_device *dev, const Bytes &bytes)
{
    unsigned char report[65] = {};
    std::copy(bytes.begin(), bytes.end(), report + 1);
    return hid_write(dev, report, sizeof report);
}

// The first five bytes of the next input report, or "none" when nothing is queued.
std::string Next(hid_device *dev)
{
    unsigned char in[64] = {};
    int n = hid_read_timeout(dev, in, sizeof in, 0);
    return n == 0 ? "none" : n < 0 ? "failed" : Line(in[0], in[1], in[2], in[3], in[4]);
}

// Read 0x1A0A: one report back, flags 0xC0, the request's sequence number, length 1, the byte.
const Bytes kStatusRead = {0xC0, 0x21, 0x02, 0x00, 0x0A, 0x1A};
// Read 0x1A3B of a block never written, 200 bytes back: four reports of zeros.
const Bytes kBlockRead = {0xC0, 0x22, 0x11, 0x00, 0x3B, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0};
// 0x0025 download data, 100 bytes, acknowledged: length 102, so 58 data bytes in the first
// report and 42 in its continuation.
Bytes DownloadFirst()
{
    Bytes b = {0x40, 0x23, 102, 0x00, 0x25, 0x00};
    for (int i = 0; i < 58; ++i)
        b.push_back(static_cast<unsigned char>(i));
    return b;
}
Bytes DownloadRest()
{
    Bytes b;
    for (int i = 58; i < 100; ++i)
        b.push_back(static_cast<unsigned char>(i));
    return b;
}

struct CloseCase {
    const char *name;
    std::vector<Bytes> before; // written before the close
    int taken;                 // reports the host takes before the close
    std::vector<Bytes> after;  // written after the next open
    const char *next;          // the first report the next open reads
};

const CloseCase kCases[] = {
    {"ReplyNotTaken", {kStatusRead}, 0, {}, "none"},
    {"ReplyBegun", {kBlockRead}, 1, {}, "none"},
    {"TwoRepliesQueued", {kStatusRead, kBlockRead}, 0, {}, "none"},
    // The next open's own request gets its own answer, not the one left behind.
    {"NextRequestAnswered", {kBlockRead}, 0, {{0xC0, 0x24, 0x02, 0x00, 0x0A, 0x1A}}, "192 36 1 0 1"},
    // The device goes on with the packet it was receiving: its continuation completes it.
    {"HalfReceivedPacketKept", {DownloadFirst()}, 0, {DownloadRest()}, "64 35 1 0 0"},
};

class CloseTest : public testing::TestWithParam<CloseCase> {
protected:
    void SetUp() override { hidsim::SimDeviceReset(nullptr, nullptr, 1); }
    void TearDown() override { hidsim::SimDeviceReset(nullptr, nullptr, 1); }
};

TEST_P(CloseTest, DropsTheRepliesAndKeepsTheDevice)
{
    const CloseCase &c = GetParam();
    hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    for (const Bytes &report : c.before)
        ASSERT_EQ(Write(dev, report), 65);
    for (int i = 0; i < c.taken; ++i)
        ASSERT_NE(Next(dev), "none");
    hid_close(dev);
    dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    for (const Bytes &report : c.after)
        ASSERT_EQ(Write(dev, report), 65);
    EXPECT_EQ(Next(dev), c.next);
    EXPECT_EQ(Next(dev), "none");
    hid_close(dev);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseTest, testing::ValuesIn(kCases), CaseName());

TEST(CloseTest, HalfReceivedPacketIsTheDevicesState)
{
    hidsim::SimDeviceReset(nullptr, nullptr, 1);
    hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(Write(dev, DownloadFirst()), 65);
    hid_close(dev);
    dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(Write(dev, DownloadRest()), 65);
    const hidsim::Model *m = hidsim::SimDevice();
    EXPECT_EQ(Line(m->download_length, m->download[0], m->download[57], m->download[58], m->download[99]),
              "100 0 57 58 99");
    hid_close(dev);
}

// Through the library: a call whose reply the host never took leaves no answer for the
// calls after the next open, which get their own.
TEST(CloseTest, LibraryCallsAfterAnOpenGetTheirOwnAnswers)
{
    ResetLibraryState();
    hidsim::Config config = hidsim::DefaultConfig();
    config.hw_status = 0x11;
    hidsim::SimDeviceReset(&config, nullptr, 1);
    hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(Write(dev, kBlockRead), 65);
    hid_close(dev);
    ASSERT_EQ(HidLinkInit(), 0);
    CaptureOutput([] { HidLinkOpen(); });
    ASSERT_EQ(HidLinkIsConnected(), 1);
    uint8_t hw = 0, sys = 0, main = 0;
    int rc = -2;
    CaptureOutput([&] { rc = GetStatus(&hw, &sys, &main); });
    EXPECT_EQ(Line(rc, hw, sys, main), "0 17 2 3");
    HidLinkClose();
}

} // namespace
