// The failure paths that every getter and setter shape shares, and null outputs refused
// before anything is sent.
#include "exchange_rows.h"

using rows::Get;

namespace {

// getter and waitsForAck are separate because a setter such as Set1A16 reads an acknowledgement
// yet has no outputs, while Set0802 is marked as waiting for nothing.
struct Shape {
    const char *name;
    rows::Call call;
    const char *report; // the first report the call writes
    bool getter;
    bool waitsForAck;
};

// One way for an exchange to go wrong. arrange sets it up in the fake before the call; the two
// filters say which shapes can meet it, and written and reads say how far the call gets.
struct Failure {
    const char *name;
    std::function<void()> arrange;
    bool getterOnly; // a setter does not fail on it: a missing or empty acknowledgement is success
    bool ackOnly;    // seen only by a call that reads an acknowledgement or a reply
    bool written;    // the first report was attempted
    int reads;
};

void QueueReply(const fake::Reply &reply) { fake::state().replies.push_back(reply); }

const Shape kShapes[] = {
    {"Get071C", [](std::string &shown) {
         // The record is judged as a whole, not through Slot::Show: one byte changed anywhere
         // turns the text into "written", which the test's pattern rejects.
         rows::Slot<Reply071C> record;
         int result = Get071C(record.ptr());
         shown = record.Untouched() ? "~" : "written";
         return result;
     },
     "C0 00 02 00 1C 07", true, true},
    {"Get0205", Get(Get0205), "C0 00 02 00 05 02", true, true},
    {"Get1A16", Get(+[](uint32_t *v) { return Get1A16(0x11223344u, v); }),
     "C0 00 06 00 16 1A 44 33 22 11", true, true},
    {"Get1A1A", Get(Get1A1A), "C0 00 02 00 1A 1A", true, true},
    {"Get1A36", Get(Get1A36), "C0 00 02 00 36 1A", true, true},
    {"Get1008Checked", Get(Get1008Checked), "C0 00 02 00 08 10", true, true},
    {"Get1009Checked", Get(Get1009Checked), "C0 00 02 00 09 10", true, true},
    {"Get1A40", Get(Get1A40), "C0 00 02 00 40 1A", true, true},
    {"Get1A13", Get(+[](int *a, int *b) { return Get1A13(4, a, b); }), "C0 00 03 00 13 1A 04", true, true},
    {"Get1AFF", [](std::string &shown) {
         // The Get helper would offer a Slot of a single char, so this shape fills and checks a
         // whole 40-byte buffer itself.
         unsigned char text[40];
         std::memset(text, rows::SENTINEL, sizeof text);
         int result = Get1AFF(reinterpret_cast<char *>(text));
         shown = "~";
         for (unsigned char b : text)
             if (b != rows::SENTINEL)
                 shown = "written";
         return result;
     },
     "C0 00 02 00 FF 1A", true, true},
    {"Set1A16", rows::Set(+[] { return Set1A16(1, 2); }), "40 00 0B 00 16 1A 00 01 00 00 00 02", false, true},
    {"Set1A1A", rows::Set(Set1A1A), "40 00 03 00 1A 1A", false, true},
    {"Set0802", rows::Set(Set0802), "00 00 02 00 02 08", false, false},
};

// Both data replies carry four nonzero bytes, so a getter that overlooked the flag or the zero
// length would have something to put in its outputs and be caught. FailedWrite names write 0, the
// first, so no read follows it; NoDevice closes the link, and not even the write is reached.
const Failure kFailures[] = {
    {"ErrorFlag", [] { QueueReply(fake::reply(PACKET_ERROR, 4, {0x01, 0x02, 0x03, 0x04})); }, false, true, true, 1},
    {"ZeroLength", [] { QueueReply(fake::reply(0, 0, {0x01, 0x02, 0x03, 0x04})); }, true, true, true, 1},
    {"Timeout", [] { QueueReply(fake::timeout()); }, true, true, true, 1},
    {"FailedRead", [] { QueueReply(fake::failure()); }, true, true, true, 1},
    {"FailedWrite", [] { fake::state().fail_writes = {0}; }, false, false, true, 0},
    {"NoDevice", [] { HidLinkClose(); }, false, false, false, 0},
};

struct Case {
    std::string name;
    Shape shape;
    Failure failure;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Pairs each shape with the failures it can meet. A getter takes all six; Set1A16 takes ErrorFlag,
// FailedWrite and NoDevice; Set0802 only the last two. The name joins both parts, as in
// Get0205_Timeout.
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const Shape &shape : kShapes)
        for (const Failure &failure : kFailures)
            if ((shape.getter || !failure.getterOnly) && (shape.waitsForAck || !failure.ackOnly))
                cases.push_back({std::string(shape.name) + "_" + failure.name, shape, failure});
    return cases;
}

} // namespace

class ExchangeFailureTest : public LinkTest, public testing::WithParamInterface<Case> {};

TEST_P(ExchangeFailureTest, FailsWithOutputsUntouched)
{
    const Case &c = GetParam();
    c.failure.arrange();
    std::string shown;
    int result = 0;
    std::string printed = CaptureOutput([&] { result = c.shape.call(shown); });
    EXPECT_EQ(result, -1);
    // The pattern accepts the empty text of a setter or a row of tildes, one for each output; a
    // single shown value breaks the match.
    EXPECT_THAT(shown, testing::MatchesRegex("(~( ~)*)?")) << "an output was written";
    // The fake records a write even when it makes it fail, so FailedWrite expects the report too.
    EXPECT_THAT(Written(), c.failure.written ? Lines{c.shape.report} : Lines{});
    EXPECT_EQ(Reads(), c.failure.reads);
    // A message is expected only when there is no device; the other failures must return -1
    // silently.
    EXPECT_EQ(printed, c.failure.written ? "" : "ERROR::DevicdeHandle == NULL\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, ExchangeFailureTest, testing::ValuesIn(Cases()), CaseName());

// Every getter refuses a null output with -1 before it sends anything.
TEST_F(LinkTest, GettersRefuseNullOutputs)
{
    struct Refusal {
        const char *name;
        int (*call)();
    };
    const Refusal refusals[] = {
        {"Get071C", [] { return Get071C(nullptr); }},
        {"Get0205", [] { uint32_t v; return Get0205(&v, &v, &v, nullptr); }},
        {"Get1A16", [] { return Get1A16(0, nullptr); }},
        {"GetFixedAddressWord", [] { return GetFixedAddressWord(nullptr); }},
        {"Get1A1A ready", [] { int r; return Get1A1A(nullptr, &r); }},
        {"Get1A1A result", [] { bool b; return Get1A1A(&b, nullptr); }},
        {"Set1A1AAndPoll", [] { return Set1A1AAndPoll(nullptr); }},
        {"Get1A1B", [] { return Get1A1B(nullptr); }},
        {"Get1A39", [] { return Get1A39(nullptr); }},
        {"Get1A42", [] { return Get1A42(nullptr); }},
        {"Get1A23", [] { return Get1A23(nullptr); }},
        {"Get1A24", [] { return Get1A24(nullptr); }},
        {"Get1A36", [] { return Get1A36(nullptr); }},
        {"Get1A43", [] { return Get1A43(nullptr); }},
        {"Get1204", [] { uint16_t v; return Get1204(nullptr, &v, &v, &v, &v, &v); }},
        {"Get1A40", [] { int v; return Get1A40(&v, &v, &v, nullptr); }},
        {"Get1A31", [] { int v; return Get1A31(&v, nullptr, &v, &v); }},
        {"Get1A29", [] { uint32_t v; return Get1A29(&v, nullptr); }},
        {"Get1A35", [] { return Get1A35(nullptr); }},
        {"Get1A3A", [] { return Get1A3A(nullptr); }},
        {"Get1A13", [] { int v; return Get1A13(0, nullptr, &v); }},
        {"Get0807", [] { bool b; return Get0807(0, &b, nullptr); }},
        {"Get1AFF", [] { return Get1AFF(nullptr); }},
    };
    for (const Refusal &refusal : refusals)
        EXPECT_EQ(refusal.call(), -1) << refusal.name;
    // The result alone proves little: with no reply queued, a getter that did send would time out
    // and return -1 as well. The empty write list shows that the refusal came first.
    EXPECT_THAT(Written(), testing::IsEmpty());
    EXPECT_EQ(Reads(), 0);
}
