// The kernel-device programs' shared serving loop (sim/kernel/serve.h) over a scripted
// transport: the order of reads and writes, a node with no room, the hang and the disconnect
// fault, and the transport's failures passed on. And hidctl-gadget's transport
// (sim/gadget/transport.h) over a socket pair that stands in for the gadget node: the host's
// raw 64-byte reports in and out, the end of the node, the unplug through the UDC file.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "served_pair.h"
#include "sim/gadget/transport.h"
#include "sim/kernel/serve.h"
#include "sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Read 0x1A0A with sequence number `seq`: one report back, "192 seq 1 0 1".
Bytes StatusRead(uint8_t seq) { return {0xC0, seq, 0x02, 0x00, 0x0A, 0x1A}; }
// Read 0x1A3B of a block never written, 200 bytes back: four reports, "192 34 200 0 0" first.
const Bytes kBlockRead = {0xC0, 0x22, 0x11, 0x00, 0x3B, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0};

std::string Head(const uint8_t *report) { return Line(report[0], report[1], report[2], report[3], report[4]); }

// One wake of the loop as the script has it: after `sleep_ms`, the host's reports (read one
// by one), room for a report if the loop asked for it and `room`, or the node's failure.
struct Wake {
    std::vector<Bytes> reports;
    bool room;
    int sleep_ms;
    const char *ending;
};

// Plays a script of wakes and keeps what the loop did with them. Once the script is played
// the next wait stops the loop, as a signal would.
class ScriptedTransport : public hidsim::Transport {
public:
    ScriptedTransport(std::vector<Wake> script, volatile sig_atomic_t *stop)
        : script_(script.begin(), script.end()), stop_(stop)
    {
    }

    Ready Wait(int timeoutMs, bool room) override
    {
        waits += std::to_string(timeoutMs) + (room ? " room" : "") + "|";
        Ready ready;
        if (script_.empty()) {
            *stop_ = 1;
            return ready;
        }
        Wake wake = script_.front();
        script_.pop_front();
        std::this_thread::sleep_for(std::chrono::milliseconds(wake.sleep_ms));
        unread_.insert(unread_.end(), wake.reports.begin(), wake.reports.end());
        ready.input = !unread_.empty();
        ready.room = room && wake.room;
        ready.ending = wake.ending;
        return ready;
    }
    Got Read(uint8_t report[hidsim::REPORT_SIZE], const char **ending) override
    {
        if (read_end != nullptr) {
            *ending = read_end;
            return Got::kEnd;
        }
        if (unread_.empty())
            return Got::kNothing;
        std::fill(report, report + hidsim::REPORT_SIZE, 0);
        std::copy(unread_.front().begin(), unread_.front().end(), report);
        unread_.pop_front();
        if (++reads == stop_at_read)
            *stop_ = 1;
        return Got::kReport;
    }
    const char *Write(const uint8_t report[hidsim::REPORT_SIZE]) override
    {
        if (write_fails != nullptr)
            return write_fails;
        written += (written.empty() ? "" : "|") + Head(report);
        return nullptr;
    }
    void Unplug() override { ++unplugs; }
    size_t Unread() const { return unread_.size(); }

    std::string waits;              // each wait as "timeout room", '|' after each
    std::string written;            // each report written as its head, '|' between
    int reads = 0;
    int unplugs = 0;
    int stop_at_read = 0;           // the read after which a signal comes (0: none)
    const char *read_end = nullptr; // what every read says (null: the script's reports)
    const char *write_fails = nullptr;

private:
    std::deque<Bytes> unread_;
    std::deque<Wake> script_;
    volatile sig_atomic_t *stop_;
};

struct LoopCase {
    const char *name;
    const char *faults;
    unsigned long hang_after;
    std::vector<Wake> script;
    int stop_at_read;
    const char *read_end;
    const char *write_fails;
    const char *written; // heads of the reports written, '|' between
    const char *ending;
    unsigned long received;
    size_t unread;       // reports of the script never read
    int unplugs;
};

const LoopCase kLoop[] = {
    // A node with no room keeps the report in the model: none is lost, the host's next
    // packet is still read meanwhile, and both replies go in order once there is room.
    {"NoRoomKeepsTheReportsInOrder", "", 0,
     {{{StatusRead(1)}, false, 0, nullptr}, {{StatusRead(2)}, false, 0, nullptr}, {{}, true, 0, nullptr},
      {{}, true, 0, nullptr}},
     0, nullptr, nullptr, "192 1 1 0 1|192 2 1 0 1", "stopped", 2, 0, 0},
    // The host's next packet and room for a due further report of a reply come in one wake:
    // the packet is read first, so that the rest of the reply is dropped and never taken for
    // the answer to it.
    {"TheHostsPacketBeforeAFurtherReport", "", 0,
     {{{kBlockRead}, true, 0, nullptr}, {{}, true, 0, nullptr}, {{}, false, 5, nullptr},
      {{StatusRead(0x23)}, true, 0, nullptr}, {{}, true, 0, nullptr}},
     0, nullptr, nullptr, "192 34 200 0 0|192 35 1 0 1", "stopped", 2, 0, 0},
    // After output report K the device neither reads nor writes until a signal: the reply
    // queued goes unsent, the next report unread.
    {"HangsAfterReportK", "", 2,
     {{{StatusRead(1), StatusRead(2), StatusRead(3)}, true, 0, nullptr}},
     2, nullptr, nullptr, "", "stopped while hung", 2, 1, 0},
    // The disconnect fault: the device comes off the bus at once, with the reply to the
    // report before unsent, and the reports behind unread.
    {"DisconnectUnplugs", "disconnect=2", 0,
     {{{StatusRead(1), StatusRead(2), StatusRead(3)}, true, 0, nullptr}},
     0, nullptr, nullptr, "", "the device disconnected", 2, 1, 1},
    // The transport's failures end the loop with its own words.
    {"WaitFails", "", 0, {{{StatusRead(1)}, true, 0, "node failed"}}, 0, nullptr, nullptr, "", "node failed", 0, 1,
     0},
    {"ReadEnds", "", 0, {{{StatusRead(1)}, true, 0, nullptr}}, 0, "node closed", nullptr, "", "node closed", 0, 1, 0},
    {"WriteFails", "", 0, {{{StatusRead(1)}, true, 0, nullptr}, {{}, true, 0, nullptr}}, 0, nullptr, "no device",
     "", "no device", 1, 0, 0},
};

class LoopTest : public testing::TestWithParam<LoopCase> {};

TEST_P(LoopTest, ServesAsTheScriptHasIt)
{
    const LoopCase &c = GetParam();
    static hidsim::Model model;
    hidsim::Faults faults;
    ASSERT_TRUE(hidsim::ParseFaults(c.faults, &faults));
    hidsim::ModelReset(&model, nullptr, &faults);
    volatile sig_atomic_t stop = 0;
    ScriptedTransport transport(c.script, &stop);
    transport.stop_at_read = c.stop_at_read;
    transport.read_end = c.read_end;
    transport.write_fails = c.write_fails;
    hidsim::ServeOptions options;
    options.gap_ms = 1;
    options.hang_after = c.hang_after;
    options.name = "test";
    hidsim::ServeCounts counts;
    testing::internal::CaptureStderr();
    const char *ending = hidsim::Serve(transport, &model, options, &counts, &stop);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(ending, c.ending);
    EXPECT_EQ(transport.written, c.written) << "waits: " << transport.waits;
    EXPECT_EQ(Line(counts.received, transport.Unread(), transport.unplugs), Line(c.received, c.unread, c.unplugs));
    EXPECT_EQ(said, c.hang_after != 0 ? "test: hung after output report 2\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopTest, testing::ValuesIn(kLoop), CaseName());

// The loop asks for room only when a report is due, and waits out a further report's gap
// with no room asked: a node that always has room is not polled in a busy loop.
TEST(LoopWaits, RoomOnlyWhenAReportIsDue)
{
    static hidsim::Model model;
    hidsim::ModelReset(&model, nullptr, nullptr);
    volatile sig_atomic_t stop = 0;
    ScriptedTransport transport({{{kBlockRead}, true, 0, nullptr}, {{}, true, 0, nullptr}}, &stop);
    hidsim::ServeOptions options;
    options.gap_ms = 10000;
    hidsim::ServeCounts counts;
    EXPECT_STREQ(hidsim::Serve(transport, &model, options, &counts, &stop), "stopped");
    // Nothing queued: no time limit, no room; the first report due: room; then its gap.
    EXPECT_THAT(transport.waits, testing::MatchesRegex("-1\\|-1 room\\|(9[0-9]{3}|10000)\\|"));
    EXPECT_EQ(transport.written, "192 34 200 0 0");
}

// hidctl-gadget's transport under the loop, on one end of a socket pair; the test plays the
// host on the other, with the gadget node's raw 64-byte reports.
class GadgetTest : public testing::Test {
protected:
    void Start(const char *faults, const char *udc)
    {
        hidsim::Faults parsed;
        ASSERT_TRUE(hidsim::ParseFaults(faults, &parsed));
        hidsim::ModelReset(&model_, nullptr, &parsed);
        ASSERT_TRUE(pair_.Open());
        ASSERT_EQ(hidsim::MakeNonBlocking(pair_.Device()), nullptr);
        transport_.reset(new hidsim::GadgetTransport(pair_.Device(), udc, &stop_));
        pair_.Serve([this] { ending_ = hidsim::Serve(*transport_, &model_, options_, &counts_, &stop_); });
    }
    void Output(const Bytes &bytes)
    {
        uint8_t report[hidsim::REPORT_SIZE] = {};
        std::copy(bytes.begin(), bytes.end(), report);
        ASSERT_EQ(write(pair_.Host(), report, sizeof report), static_cast<ssize_t>(sizeof report));
    }
    // The next input report's head and length within 5 s ("none" when none came).
    std::string Input()
    {
        uint8_t report[2 * hidsim::REPORT_SIZE] = {};
        struct pollfd wait = {pair_.Host(), POLLIN, 0};
        if (poll(&wait, 1, 5000) != 1)
            return "none";
        ssize_t n = read(pair_.Host(), report, sizeof report);
        return Head(report) + " (" + std::to_string(n) + " bytes)";
    }

    static hidsim::Model model_;
    volatile sig_atomic_t stop_ = 0;
    hidsim::ServeOptions options_;
    hidsim::ServeCounts counts_;
    std::unique_ptr<hidsim::GadgetTransport> transport_;
    const char *ending_ = nullptr;
    ServedPair pair_; // last: its loop ends before the members it uses go
};

hidsim::Model GadgetTest::model_;

TEST_F(GadgetTest, ReportsTravelAsTheyAreUntilTheNodeGoes)
{
    Start("", nullptr);
    Output(StatusRead(0x41));
    EXPECT_EQ(Input(), "192 65 1 0 1 (64 bytes)");
    Output(StatusRead(0x42));
    EXPECT_EQ(Input(), "192 66 1 0 1 (64 bytes)");
    pair_.Stop();
    EXPECT_STREQ(ending_, "the gadget went away");
    EXPECT_EQ(Line(counts_.received, counts_.sent), "2 2");
}

// The disconnect fault writes an empty name into the UDC file, which takes the gadget off
// the bus.
TEST_F(GadgetTest, DisconnectEmptiesTheUdcFile)
{
    char udc[] = "/tmp/hidctl-udc-XXXXXX";
    int fd = mkstemp(udc);
    ASSERT_GE(fd, 0);
    close(fd);
    Start("disconnect=2", udc);
    Output(StatusRead(1));
    EXPECT_EQ(Input(), "192 1 1 0 1 (64 bytes)");
    Output(StatusRead(2));
    pair_.Join();
    EXPECT_STREQ(ending_, "the device disconnected");
    std::ifstream file(udc);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "\n");
    unlink(udc);
}

} // namespace
