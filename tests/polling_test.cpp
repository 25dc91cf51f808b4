// 0x0802 without acknowledgement, 0x1A1A written once, read once and polled while busy.
#include "exchange_rows.h"

using rows::Get;
using rows::Row;
using rows::Set;

namespace {

// Flag byte 40, sequence 0, length 3, then the code with its low byte first. Length 3 is two code
// bytes plus one data byte; that byte is 0, so it falls among the trailing zeros left out of the
// text.
const char *const kWrite1A1A = "40 00 03 00 1A 1A";
// Length 2 covers the code alone, so no byte is hidden here.
const char *const kRead1A1A = "C0 00 02 00 1A 1A";

fake::Reply Ack() { return fake::ok({0x00}); }

} // namespace

class PollingTest : public rows::RowTest {};

TEST_P(PollingTest, Exchanges) { RunRow(); }

// After the queued replies and expected reports come the return value, the outputs as text, the
// number of reads and, last, the writes that fail, counted from 0. In
// PollRequestWriteFailsAfterBusy, {2} is the third write, so just two replies are read. Bit 7 of
// the reply means busy: 0x85 leaves the result untouched ("~"), while 0x05 yields 5.
const Row kPollingRows[] = {
    {"Set0802SendsWithoutWaiting", Set(Set0802), {}, {"00 00 02 00 02 08"}, 6, "", 0},
    {"Set0802FailedWrite", Set(Set0802), {}, {"00 00 02 00 02 08"}, -1, "", 0, {0}},
    {"Set1A1AReturnsZeroNotTheByteCount", Set(Set1A1A), {Ack()}, {kWrite1A1A}, 0, "", 1},
    {"Set1A1AMissingAckIsSuccess", Set(Set1A1A), {fake::timeout()}, {kWrite1A1A}, 0, "", 1},
    {"Set1A1AFlaggedAck", Set(Set1A1A), {fake::reply(PACKET_ERROR, 1, {0})}, {kWrite1A1A}, -1, "", 1},

    {"Get1A1ABusyLeavesResult", Get(Get1A1A), {fake::ok({0x85})}, {kRead1A1A}, 0, "false ~", 1},
    {"Get1A1AAllOnesIsBusy", Get(Get1A1A), {fake::ok({0xFF})}, {kRead1A1A}, 0, "false ~", 1},
    {"Get1A1AReady", Get(Get1A1A), {fake::ok({0x05})}, {kRead1A1A}, 0, "true 5", 1},
    {"Get1A1AReadyZero", Get(Get1A1A), {fake::ok({0x00})}, {kRead1A1A}, 0, "true 0", 1},
    {"Get1A1AReadyHighest", Get(Get1A1A), {fake::ok({0x7F})}, {kRead1A1A}, 0, "true 127", 1},

    {"PollUntilBitSevenClears", Get(Set1A1AAndPoll),
     {Ack(), fake::ok({0x80}), fake::ok({0x85}), fake::ok({0x05})},
     {kWrite1A1A, kRead1A1A, kRead1A1A, kRead1A1A}, 0, "5", 4},
    {"PollReadyAtOnce", Get(Set1A1AAndPoll), {fake::timeout(), fake::ok({0x00})},
     {kWrite1A1A, kRead1A1A}, 0, "0", 2},
    {"PollWriteFailsSendsNoRequest", Get(Set1A1AAndPoll), {}, {kWrite1A1A}, -1, "~", 0, {0}},
    {"PollFlaggedAckSendsNoRequest", Get(Set1A1AAndPoll), {fake::reply(PACKET_ERROR, 1, {0})},
     {kWrite1A1A}, -1, "~", 1},
    {"PollTimeoutAfterBusyPasses", Get(Set1A1AAndPoll),
     {Ack(), fake::ok({0x80}), fake::ok({0x81}), fake::timeout()},
     {kWrite1A1A, kRead1A1A, kRead1A1A, kRead1A1A}, -1, "~", 4},
    {"PollFlaggedReplyAfterBusy", Get(Set1A1AAndPoll),
     {Ack(), fake::ok({0x80}), fake::reply(PACKET_ERROR, 1, {0x05})},
     {kWrite1A1A, kRead1A1A, kRead1A1A}, -1, "~", 3},
    {"PollEmptyReplyAfterBusy", Get(Set1A1AAndPoll),
     {Ack(), fake::ok({0x80}), fake::reply(0, 0, {0x05})},
     {kWrite1A1A, kRead1A1A, kRead1A1A}, -1, "~", 3},
    {"PollFailedReadAfterBusy", Get(Set1A1AAndPoll), {Ack(), fake::ok({0x80}), fake::failure()},
     {kWrite1A1A, kRead1A1A, kRead1A1A}, -1, "~", 3},
    {"PollRequestWriteFailsAfterBusy", Get(Set1A1AAndPoll), {Ack(), fake::ok({0x80})},
     {kWrite1A1A, kRead1A1A, kRead1A1A}, -1, "~", 2, {2}},
};

INSTANTIATE_TEST_SUITE_P(Rows, PollingTest, testing::ValuesIn(kPollingRows), CaseName());

using PollSequenceTest = LinkTest;

// The write takes the current sequence number; every poll request carries 0 and leaves the
// counter alone, however many passes the device keeps busy.
TEST_F(PollSequenceTest, PollRequestsKeepSequenceZero)
{
    // A nonzero start makes a poll request that took the counter's value differ from kRead1A1A.
    SequenceNumber = 0x2A;
    Queue(Ack());
    // One acknowledgement, 50 busy replies and a ready one make 52 replies, which match one write
    // and 51 poll requests.
    for (int i = 0; i < 50; ++i)
        Queue(fake::ok({0x80}));
    // 0x7E has bit 7 clear, so it ends the poll and is the result, 126.
    Queue(fake::ok({0x7E}));
    int result = -7;
    EXPECT_EQ(Set1A1AAndPoll(&result), 0);
    EXPECT_EQ(result, 126);
    Lines written = Written();
    // ASSERT stops the test here on a wrong count, before written[0] is indexed.
    ASSERT_EQ(written.size(), 52u);
    EXPECT_EQ(written[0], "40 2A 03 00 1A 1A");
    for (size_t i = 1; i < written.size(); ++i)
        EXPECT_EQ(written[i], kRead1A1A) << "pass " << i;
    // Only the write advanced the counter, from 0x2A to 0x2B.
    EXPECT_EQ(SequenceNumber, 0x2B);
}
