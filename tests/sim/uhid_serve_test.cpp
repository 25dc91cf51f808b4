// hidctl-sim-device's serving loop (sim/uhid/serve.h) over a socket pair that stands in for
// /dev/uhid, the test playing the kernel: output reports in as UHID_OUTPUT events, input
// reports back as UHID_INPUT2. And the pacer that holds a reply's further reports.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <linux/uhid.h>

#include <chrono>
#include <vector>

#include "served_pair.h"
#include "sim/uhid/serve.h"
#include "sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Read 0x1A0A with sequence number `seq`: one report back, "192 seq 1 0 1".
Bytes StatusRead(uint8_t seq) { return {0xC0, seq, 0x02, 0x00, 0x0A, 0x1A}; }
// Read 0x1A3B of a block never written, 200 bytes back: four reports.
const Bytes kBlockRead = {0xC0, 0x22, 0x11, 0x00, 0x3B, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0};

std::string Head(const Bytes &report)
{
    return report.size() < 5 ? "none" : Line(report[0], report[1], report[2], report[3], report[4]);
}

struct PacerCase {
    const char *name;
    int reports_taken; // of the block read's four (-1: nothing queued)
    int64_t sent_ms;   // when the last report went
    int64_t now_ms;
    int wait;          // what the pacer says: ms, 0 now, -1 nothing to send
};

const PacerCase kPacer[] = {
    {"NothingQueued", -1, 0, 1000, -1},
    {"FirstReportOfAReplyAtOnce", 0, 995, 1000, 0},
    {"FurtherReportWaitsTheRest", 1, 990, 1000, 30},
    {"FurtherReportDueAtTheGap", 1, 960, 1000, 0},
    {"FurtherReportLongDue", 2, 100, 1000, 0},
    {"LastReportWaitsToo", 3, 999, 1000, 39},
};

class PacerTest : public testing::TestWithParam<PacerCase> {};

TEST_P(PacerTest, HoldsOnlyAReplysFurtherReports)
{
    const PacerCase &c = GetParam();
    static hidsim::Model model;
    hidsim::ModelReset(&model, nullptr, nullptr);
    if (c.reports_taken >= 0) {
        uint8_t report[hidsim::REPORT_SIZE] = {};
        std::copy(kBlockRead.begin(), kBlockRead.end(), report);
        ASSERT_TRUE(hidsim::ModelReceive(&model, report));
        for (int i = 0; i < c.reports_taken; ++i)
            ASSERT_TRUE(hidsim::ModelTake(&model, report));
    }
    hidsim::ReportPacer pacer(40);
    pacer.Sent(c.sent_ms);
    EXPECT_EQ(pacer.Wait(&model, c.now_ms), c.wait);
}

INSTANTIATE_TEST_SUITE_P(Cases, PacerTest, testing::ValuesIn(kPacer), CaseName());

// The loop serving a model on one end of a socket pair, the test on the other.
class ServeTest : public testing::Test {
protected:
    void Start(int gapMs)
    {
        hidsim::ModelReset(&model_, nullptr, nullptr);
        ASSERT_TRUE(pair_.Open());
        options_.gap_ms = gapMs;
        options_.on_close = [](void *arg) { ++*static_cast<int *>(arg); };
        options_.arg = &closes_;
        pair_.Serve([this] { ending_ = hidsim::Serve(pair_.Device(), &model_, options_, &counts_, &stop_); });
    }
    // Ends the loop (the "kernel" side goes away) and waits for it; the model is the test's
    // to read from then on.
    void Stop() { pair_.Stop(); }
    void TearDown() override { pair_.Stop(); }

    void Event(uint32_t type)
    {
        static uhid_event event;
        event = {};
        event.type = type;
        ASSERT_EQ(write(pair_.Host(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
    }
    // An output report as hidraw passes it: report ID 0, then the 64 bytes.
    void Output(const Bytes &bytes)
    {
        static uhid_event event;
        event = {};
        event.type = UHID_OUTPUT;
        event.u.output.size = 65;
        event.u.output.rtype = UHID_OUTPUT_REPORT;
        std::copy(bytes.begin(), bytes.end(), event.u.output.data + 1);
        ASSERT_EQ(write(pair_.Host(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
    }
    // The next input report within `ms`; empty when none came.
    Bytes Input(int ms)
    {
        static uhid_event event;
        struct pollfd wait = {pair_.Host(), POLLIN, 0};
        if (poll(&wait, 1, ms) != 1 || read(pair_.Host(), &event, sizeof event) != static_cast<ssize_t>(sizeof event) ||
            event.type != UHID_INPUT2)
            return {};
        return Bytes(event.u.input2.data, event.u.input2.data + event.u.input2.size);
    }

    static hidsim::Model model_;
    ServedPair pair_;
    hidsim::ServeOptions options_;
    hidsim::ServeCounts counts_;
    volatile sig_atomic_t stop_ = 0;
    int closes_ = 0;
    const char *ending_ = nullptr;
};

hidsim::Model ServeTest::model_;

// A download of 200,000 bytes written report after report with nothing read in between (the
// host never waits for a download's reports), then its status read: every report reaches the
// model, in order.
TEST_F(ServeTest, EveryReportOfADownloadReachesTheDevice)
{
    Start(40);
    constexpr size_t TOTAL = 200000, BLOCK = 504;
    unsigned reports = 0;
    uint8_t seq = 0;
    for (size_t done = 0; done < TOTAL; done += BLOCK) {
        size_t n = TOTAL - done < BLOCK ? TOTAL - done : BLOCK;
        Bytes packet = {0x00, seq++, 0, 0, 0x25, 0x00};
        packet[2] = static_cast<uint8_t>((n + 2) & 0xFF);
        packet[3] = static_cast<uint8_t>((n + 2) >> 8);
        for (size_t i = 0; i < n; ++i)
            packet.push_back(static_cast<uint8_t>((done + i) % 251));
        // The first report carries 60 packet bytes after its 4 header bytes; then 64 a report.
        Output(Bytes(packet.begin(), packet.begin() + static_cast<long>(std::min<size_t>(packet.size(), 64))));
        ++reports;
        for (size_t at = 64; at < packet.size(); at += 64, ++reports)
            Output(Bytes(packet.begin() + static_cast<long>(at),
                         packet.begin() + static_cast<long>(std::min(packet.size(), at + 64))));
    }
    Output(StatusRead(0x7E));
    EXPECT_EQ(Head(Input(5000)), "192 126 1 0 1");
    Stop();
    EXPECT_STREQ(ending_, "/dev/uhid closed");
    EXPECT_EQ(Line(reports, counts_.received, counts_.sent), "3175 3176 1");
    EXPECT_EQ(Line(model_.download_total, model_.download_length, model_.download[0], model_.download[415]),
              Line(200000, 416, (TOTAL - 416) % 251, (TOTAL - 1) % 251));
}

// A reply's further report waits its gap in the poll, not in the way of the host's reads: the
// host's next request, written while the rest of a reply is held, is read and answered at once,
// and the rest of that reply never comes.
TEST_F(ServeTest, AHeldReportDoesNotHoldUpTheHostsNextPacket)
{
    Start(10000);
    Output(kBlockRead);
    EXPECT_EQ(Head(Input(5000)), "192 34 200 0 0");
    auto asked = std::chrono::steady_clock::now();
    Output(StatusRead(0x23));
    EXPECT_EQ(Head(Input(5000)), "192 35 1 0 1");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(Head(Input(200)), "none");
}

// Each further report goes a gap after the one before it, whatever the host does meanwhile
// (here: events that are no reports).
TEST_F(ServeTest, FurtherReportsComeAGapApart)
{
    Start(150);
    // Measured from the request, not from the last report read: a reader that is late for one
    // report would otherwise see the next one come sooner than the gap.
    auto asked = std::chrono::steady_clock::now();
    Output(kBlockRead);
    ASSERT_EQ(Head(Input(5000)), "192 34 200 0 0");
    for (int report = 2; report <= 4; ++report) {
        Event(UHID_OPEN);
        Bytes next = Input(5000);
        auto now = std::chrono::steady_clock::now();
        ASSERT_EQ(next.size(), 64u) << "report " << report;
        EXPECT_GE(now - asked, std::chrono::milliseconds(140 * (report - 1))) << "report " << report;
    }
    EXPECT_EQ(Head(Input(400)), "none");
}

// When the last program closes the node, the replies queued for it go (the next one to open
// it must not read them as its own answers) and the state is saved; the device keeps the rest.
TEST_F(ServeTest, ACloseDropsTheQueuedReplies)
{
    Start(50);
    Output(kBlockRead);
    ASSERT_EQ(Head(Input(5000)), "192 34 200 0 0");
    Event(UHID_CLOSE);
    EXPECT_EQ(Head(Input(400)), "none") << "the rest of the reply after the close";
    Event(UHID_OPEN);
    Output(StatusRead(0x31));
    EXPECT_EQ(Head(Input(5000)), "192 49 1 0 1");
    Stop();
    EXPECT_EQ(closes_, 1);
}

// The device has no feature reports: a get or set of one is answered with EIO.
TEST_F(ServeTest, FeatureReportsAreRefused)
{
    Start(40);
    static uhid_event event;
    event = {};
    event.type = UHID_GET_REPORT;
    event.u.get_report.id = 77;
    ASSERT_EQ(write(pair_.Host(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
    struct pollfd wait = {pair_.Host(), POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 5000), 1);
    ASSERT_EQ(read(pair_.Host(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
    EXPECT_EQ(Line(event.type, event.u.get_report_reply.id, event.u.get_report_reply.err),
              Line(unsigned{UHID_GET_REPORT_REPLY}, 77u, EIO));
}

} // namespace
