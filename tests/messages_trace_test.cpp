// The caller's hooks: the link's lines handed to a message handler instead of standard output,
// and the wire trace of every report written and read.
#include "fixture.h"

#include "commands/commands.h"
#include "download/download.h"
#include "tables/tables.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

struct Collected {
    Lines lines;
};

// The push_back makes a std::string of the line, so nothing here relies on the pointer after the
// call returns. The context must point to a live Collected for as long as the handler is set.
void Collect(const char *line, void *context) { static_cast<Collected *>(context)->lines.push_back(line); }

// One row of the table: the devices the fake bus lists, the call under test and the lines it must
// give, in order. Each line carries its own line feed, so joining the lines gives the text
// expected on standard output.
struct MessageCase {
    const char *name;
    std::vector<fake::Device> devices;
    std::function<void()> call;
    Lines lines;
};

class MessageHandlerTest : public ClosedLinkTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(MessageHandlerTest, TakesEveryLineAndStandardOutputGetsNone)
{
    const MessageCase &c = GetParam();
    fake::state().devices = c.devices;
    Collected collected;
    HidLinkSetMessageHandler(Collect, &collected);
    // The call runs with the handler set, and the empty capture shows that no line went to both
    // places.
    EXPECT_EQ(CaptureOutput(c.call), "");
    EXPECT_EQ(collected.lines, c.lines);

    // Without a handler the same lines reach standard output, joined.
    ResetLinkState();
    // A null handler with a non-null context must still mean standard output. The second check of
    // collected.lines below shows that the context was left alone.
    HidLinkSetMessageHandler(nullptr, &collected);
    std::string joined;
    for (const std::string &line : c.lines)
        joined += line;
    EXPECT_EQ(CaptureOutput(c.call), joined);
    EXPECT_EQ(collected.lines, c.lines);
}

// The ids are printed in decimal here, 1105 being 0x0451 and 25601 being 0x6401, while the
// open-by-path error prints them as 0451:6401. With two devices the interface numbers appear in
// list order, 1 then 0. A good open by path must give no line at all.
INSTANTIATE_TEST_SUITE_P(
    Paths, MessageHandlerTest,
    testing::Values(
        MessageCase{"openNoDevice", {}, [] { HidLinkOpen(); },
                    {"MY_VID is 1105\n", "MY_PID is 25601\n", "ERROR::hid_info == NULL ln92\n"}},
        MessageCase{"openTwoInterfaces", {{"a", 1, true}, {"b", 0, true}}, [] { HidLinkOpen(); },
                    {"MY_VID is 1105\n", "MY_PID is 25601\n", "1\n", "0\n"}},
        MessageCase{"openFails", {{"a", 0, false}}, [] { HidLinkOpen(); },
                    {"MY_VID is 1105\n", "MY_PID is 25601\n", "0\n", "ERROR::DeviceHandle == NULL ln115\n"}},
        MessageCase{"writeWithoutConnection", {}, [] { Set1008(1); },
                    {"ERROR::DevicdeHandle == NULL\n"}},
        MessageCase{"openPathUnknown", {{"a", 0, true}}, [] { HidLinkOpenPath("b"); },
                    {"ERROR::no 0451:6401 device at b\n"}},
        MessageCase{"openPathGood", {{"a", 0, true}}, [] { HidLinkOpenPath("a"); }, {}}),
    CaseName());

TEST_F(ClosedLinkTest, AnOverlongMessageLineIsCutButStaysOneLine)
{
    Collected collected;
    HidLinkSetMessageHandler(Collect, &collected);
    std::string path(2000, 'q');
    HidLinkOpenPath(path.c_str());
    // The handler goes before the checks, because a failed ASSERT leaves the test at once and
    // collected dies with it.
    HidLinkSetMessageHandler(nullptr, nullptr);
    ASSERT_EQ(collected.lines.size(), 1u);
    const std::string &line = collected.lines[0];
    // A search from the end limited to position 0 can match only at the start, so this is a prefix
    // test.
    EXPECT_EQ(line.rfind("ERROR::no 0451:6401 device at qqq", 0), 0u);
    EXPECT_EQ(line.back(), '\n');
    // The first line feed is also the last character, so cutting the text neither lost the ending
    // nor left a second one inside.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// ---- Wire trace ----

struct Seen {
    Lines reports; // "> " written, "< " read, then the bytes as hex
};

// Two upper-case digits a byte with single spaces between and none at the end: the bytes 00 C0
// give "00 C0", and a length of 0 gives an empty string.
std::string Hex(const uint8_t *bytes, int length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < length; ++i) {
        if (i > 0)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

void Record(int direction, const uint8_t *report, int length, void *context)
{
    // Any direction other than the two known ones is recorded as "? ", which matches no expected
    // entry and so fails the comparison.
    const char *arrow = direction == HIDLINK_TRACE_OUT ? "> " : direction == HIDLINK_TRACE_IN ? "< " : "? ";
    static_cast<Seen *>(context)->reports.push_back(arrow + Hex(report, length));
}

class TraceTest : public LinkTest {
protected:
    void TearDown() override
    {
        // The trace's context is a Seen local to the test body, already gone by now, so the trace
        // is turned off before the base class tears down the link.
        HidLinkSetTrace(nullptr, nullptr);
        LinkTest::TearDown();
    }
};

TEST_F(TraceTest, SeesEveryReportOfALongTransferInOrder)
{
    // A 0x1A3B read of two request reports and a reply of four reports, then a write whose
    // acknowledgement is flagged, then one whose acknowledgement never comes.
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    // The replies are kept by index so that their bytes can be compared later: 0 to 3 answer the
    // read, 4 is the flagged acknowledgement and 5 the timeout.
    std::vector<fake::Reply> replies = {fake::ok({0xA0, 0xA1}), fake::raw({0xB0, 0xB1}),
                                        fake::raw({0xC0}), fake::raw({0xD0, 0, 0, 0xD3}),
                                        fake::reply(PACKET_ERROR, 1, {0x55}), fake::timeout()};
    Queue({replies[0], replies[1], replies[2], replies[3], replies[4], replies[5]});
    Seen seen;
    HidLinkSetTrace(Record, &seen);
    uint8_t dest[200];
    EXPECT_EQ(Get1A3B(1, 0x11223344, 0x5566, 100, 200, data.data(), dest), 0);
    EXPECT_EQ(Set1A11(1, 2, 3), -1);
    EXPECT_EQ(Set1A11(4, 5, 6), 12);

    const std::vector<fake::Report> &w = fake::state().writes;
    ASSERT_EQ(w.size(), 4u);
    // A written report is 65 bytes, the report ID and 64 more. One read is compared as 64 bytes,
    // with no ID in front.
    auto out = [&](size_t i) { return "> " + Hex(w[i].data(), 65); };
    auto in = [&](size_t i) { return "< " + Hex(replies[i].bytes.data(), 64); };
    // Both request reports come before the first reply. The timed-out read adds no entry, so the
    // list ends with the last write.
    EXPECT_THAT(seen.reports, ElementsAre(out(0), out(1), in(0), in(1), in(2), in(3), out(2), in(4), out(3)));
    // 17 characters are the arrow's two plus five bytes of three characters each. 0x75 is 117: the
    // 100 data bytes and 17 more.
    EXPECT_EQ(seen.reports[0].substr(0, 17), "> 00 C0 00 75 00 "); // report ID first, length 117
}

TEST_F(TraceTest, SeesNoFailedWriteAndNothingOnceTurnedOff)
{
    Seen seen;
    HidLinkSetTrace(Record, &seen);
    fake::state().fail_writes = {0};
    EXPECT_EQ(Set1008(1), -1);
    // The trace tells what went over the wire, so a report whose write failed must not be shown.
    EXPECT_THAT(seen.reports, IsEmpty());

    ResetLinkState();
    fake::state().devices = {{"a", 0, true}};
    // The reopening prints its id lines, which the capture keeps out of the test's output.
    CaptureOutput([] { HidLinkOpen(); });
    // Passing a null callback turns the trace off even though a context comes with it. The
    // exchange below still has to succeed and write its request, so the empty list is not due to
    // an idle link.
    HidLinkSetTrace(nullptr, &seen);
    Queue(fake::ok({1}));
    uint8_t status = 0;
    EXPECT_EQ(Get0015Status(&status), 0);
    EXPECT_THAT(seen.reports, IsEmpty());
    EXPECT_EQ(Written().back(), "C0 00 03 00 15");
}

} // namespace
