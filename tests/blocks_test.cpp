// Block transfers of 0x1A3B against the scripted fake: header bytes, the sequence number
// reset, requests of one to nine reports, replies of any length, refusals and faults.
#include "fixture.h"
#include "pattern.h"
#include "tables/tables.h"

#include <algorithm>
#include <cstdio>

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Cases print by their names in test failures.
template <typename Case>
auto operator<<(std::ostream &out, const Case &c) -> decltype(c.name, out)
{
    return out << c.name;
}

// The three bytes close the header directly, so in the expected lines they follow the data length
// 03 00, or in a Get1A3B request the reply length 64 00.
const uint8_t kData[] = {0xAA, 0xBB, 0xCC};
// Four different bytes make the byte order visible: the value travels low byte first, as 44 33 22
// 11.
constexpr uint32_t kValue32 = 0x11223344;
constexpr uint32_t kValue16 = 0xABCD5566; // only the low 16 bits travel
// Bytes of 0xEE kept behind the reply area of a destination buffer. They must survive the call, so
// a copy that runs even one byte past the reply length shows up in the comparison.
constexpr size_t kGuard = 8;

const fake::Reply kAck = fake::ok({0x00});

class BlocksTest : public LinkTest {
protected:
    // Replies are handed out in the order they are queued, so a reply of several reports must be
    // queued first report first.
    static void QueueAll(const std::vector<fake::Reply> &replies)
    {
        for (const fake::Reply &r : replies)
            Queue(r);
    }
    static int QueuedLeft() { return static_cast<int>(fake::state().replies.size()); }
    // Reads done when each report was written.
    std::vector<int> readsAtWrite;
    // Call this before the transfer under test, since writes made earlier are not recorded. The
    // callback holds a pointer to this fixture, so it may only run while the test object lives.
    void TrackWrites()
    {
        fake::state().on_write = [this](const fake::Report &) {
            readsAtWrite.push_back(fake::state().reads);
        };
    }
};

// ---- Set1A3B ----

TEST_F(BlocksTest, Set1A3BWritesTheHeaderAndDataWithSequenceZero)
{
    // A counter that is not zero proves the reset: the block still goes out with 00 as its second
    // byte, and the counter stands at 1 afterwards. The Set1008 that follows then carries 01.
    SequenceNumber = 9;
    Queue(kAck);
    EXPECT_EQ(Set1A3B(1, kValue32, kValue16, 3, kData), 0);
    EXPECT_THAT(Written(), ElementsAre("40 00 12 00 3B 1A 00 44 33 22 11 00 00 00 00 66 55 03 00 "
                                       "AA BB CC"));
    EXPECT_EQ(Reads(), 1);
    EXPECT_EQ(SequenceNumber, 1);
    EXPECT_EQ(Set1008(1), 7);
    EXPECT_EQ(Written()[1], "40 01 03 00 08 10 01");
}

TEST_F(BlocksTest, Set1A3BSendsTheFlagInverted)
{
    // 0, 2 and 255 all travel as 01 and only the 1 used elsewhere travels as 00, so this is
    // neither a bitwise inversion nor a plain test for nonzero. The second byte stays 00 in each
    // report because every call resets the counter.
    for (uint8_t flag : {uint8_t{0}, uint8_t{2}, uint8_t{255}})
        EXPECT_EQ(Set1A3B(flag, kValue32, kValue16, 3, kData), 0);
    // A null pointer is accepted when the length is 0. The expected line stops after 3B 1A because
    // the remaining header bytes are all zero and the written lines leave trailing zeros out.
    EXPECT_EQ(Set1A3B(1, 0, 0, 0, nullptr), 0);
    EXPECT_THAT(Written(),
                ElementsAre("40 00 12 00 3B 1A 01 44 33 22 11 00 00 00 00 66 55 03 00 AA BB CC",
                            "40 00 12 00 3B 1A 01 44 33 22 11 00 00 00 00 66 55 03 00 AA BB CC",
                            "40 00 12 00 3B 1A 01 44 33 22 11 00 00 00 00 66 55 03 00 AA BB CC",
                            "40 00 0F 00 3B 1A"));
}

// One block size and the exact reports it must produce.
struct SetSizeCase {
    const char *name;
    uint32_t dataLength;
    Lines written;
};

class Set1A3BSizeTest : public BlocksTest, public testing::WithParamInterface<SetSizeCase> {};

TEST_P(Set1A3BSizeTest, SplitsLongBlocksIntoReports)
{
    const SetSizeCase &c = GetParam();
    std::vector<uint8_t> data = PatternBytes(static_cast<int>(c.dataLength));
    EXPECT_EQ(Set1A3B(1, 0x04030201, 0x0605, c.dataLength, data.data()), 0);
    EXPECT_EQ(Written(), c.written);
    EXPECT_EQ(Reads(), 1); // one acknowledgement, after the last report
    EXPECT_EQ(CommandTable[CMD_1A3B].length, 0); // the packet carries its length, not the row
}

// Header of a block of n pattern bytes with value32 0x04030201 and value16 0x0605.
std::string SetHead(const char *length, const char *dataLength)
{
    // The length argument counts everything after the first four bytes: 15 header bytes plus the
    // data. For 45 data bytes that is 60, or 3C 00. The caller passes both lengths as text, low
    // byte first, and they must agree.
    return std::string("40 00 ") + length + " 3B 1A 00 01 02 03 04 00 00 00 00 05 06 " + dataLength;
}

// The header takes 19 of the 64 bytes in a report, leaving 45 for data, and later reports carry 64
// data bytes with no header. So 46 bytes need a second report, and 497 split into 45, seven times
// 64, and 4.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Set1A3BSizeTest,
    testing::Values(
        SetSizeCase{"fortyFiveInOne", 45, {SetHead("3C 00", "2D 00") + " " + PatternHex(0, 45)}},
        SetSizeCase{"fortySixInTwo", 46, {SetHead("3D 00", "2E 00") + " " + PatternHex(0, 45), PatternHex(45, 1)}},
        SetSizeCase{"mostInNine",
                    497,
                    {SetHead("00 02", "F1 01") + " " + PatternHex(0, 45), PatternHex(45, 64),
                     PatternHex(109, 64), PatternHex(173, 64), PatternHex(237, 64),
                     PatternHex(301, 64), PatternHex(365, 64), PatternHex(429, 64),
                     PatternHex(493, 4)}}),
    CaseName());

TEST_F(BlocksTest, Set1A3BRefusesWhatDoesNotFitAPacket)
{
    // The buffer is longer than 498 bytes, so the first refusal comes from the packet limit: 15 +
    // 498 is 513, one more than the 512 reached by the largest accepted block.
    std::vector<uint8_t> data(600, 0x5A);
    SequenceNumber = 9;
    EXPECT_EQ(Set1A3B(1, 0, 0, 498, data.data()), -1);
    // 0x10000 would become 0 if cut to 16 bits, and adding 15 to 0xFFFFFFFF wraps to 14 in 32
    // bits. The length must therefore be checked before it is narrowed or added to.
    EXPECT_EQ(Set1A3B(1, 0, 0, 0x10000, data.data()), -1);
    EXPECT_EQ(Set1A3B(1, 0, 0, 0xFFFFFFFF, data.data()), -1);
    EXPECT_EQ(Set1A3B(1, 0, 0, 1, nullptr), -1);
    EXPECT_THAT(Written(), IsEmpty());
    // Refusal comes before the reset, so a rejected call leaves the numbering of later commands
    // alone.
    EXPECT_EQ(SequenceNumber, 9);
}

TEST_F(BlocksTest, Set1A3BFailsOnAFlaggedAcknowledgementOrWriteWithTheCounterReset)
{
    SequenceNumber = 9;
    Queue(fake::reply(PACKET_ERROR, 1, {}));
    EXPECT_EQ(Set1A3B(1, kValue32, kValue16, 3, kData), -1);
    EXPECT_EQ(SequenceNumber, 1);

    std::vector<uint8_t> data = PatternBytes(200);
    SequenceNumber = 9;
    // Writes are numbered from 0 over the whole test. Write 0 was the block above, so 2 is the
    // second of the four reports that 200 bytes need (45, 64, 64 and 27).
    fake::state().fail_writes = {2}; // the second report of the next block
    EXPECT_EQ(Set1A3B(1, kValue32, kValue16, 200, data.data()), -1);
    // One report from the first block and two from the second: the failed write is counted, and
    // the last two reports are not attempted.
    EXPECT_EQ(Written().size(), 3u);
    EXPECT_EQ(SequenceNumber, 1);
}

// ---- Get1A3B requests ----

TEST_F(BlocksTest, Get1A3BRequestIsOneReportForTheExchange)
{
    // Unlike Set1A3B, this call leaves the counter alone: the request carries 00 as its second
    // byte, yet the counter is still 9 afterwards.
    SequenceNumber = 9;
    QueueAll(PatternReply(0x10, 100));
    std::vector<uint8_t> dest(100 + kGuard, 0xEE);
    EXPECT_EQ(Get1A3B(1, kValue32, kValue16, 3, 100, kData, dest.data()), 0);
    EXPECT_THAT(Written(), ElementsAre("C0 00 14 00 3B 1A 00 44 33 22 11 00 00 00 00 66 55 03 00 "
                                       "64 00 AA BB CC"));
    // The first reply report brings 60 bytes and the second the remaining 40.
    EXPECT_EQ(Reads(), 2);
    EXPECT_EQ(SequenceNumber, 9);
    std::vector<uint8_t> expected = PatternBytes(100);
    expected.insert(expected.end(), kGuard, 0xEE);
    EXPECT_TRUE(dest == expected);
}

// Header of a request with value32 0x04030201, value16 0x0605 and reply length 0x0010.
std::string GetHead(const char *length, const char *dataLength)
{
    // The request header is two bytes longer than that of Set1A3B because the reply length follows
    // the data length. The length argument is therefore 17 plus the data, for example 3C 00 for 43
    // bytes.
    return std::string("C0 00 ") + length + " 3B 1A 01 01 02 03 04 00 00 00 00 05 06 " +
           dataLength + " 10 00";
}

struct RequestCase {
    const char *name;
    uint32_t dataLength;
    Lines written;
};

class Get1A3BRequestTest : public BlocksTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(Get1A3BRequestTest, WritesEveryReportButTheLastWithoutWaiting)
{
    const RequestCase &c = GetParam();
    std::vector<uint8_t> data = PatternBytes(static_cast<int>(c.dataLength));
    // Must come before the call, or the request reports would not be recorded.
    TrackWrites();
    QueueAll(PatternReply(0x10, 16));
    uint8_t dest[16] = {};
    EXPECT_EQ(Get1A3B(0, 0x04030201, 0x0605, c.dataLength, 16, data.data(), dest), 0);
    EXPECT_EQ(Written(), c.written);
    // No read between the request reports; the first reply is read after the last one.
    EXPECT_EQ(readsAtWrite, std::vector<int>(c.written.size(), 0));
    EXPECT_EQ(Reads(), 1);
}

// With 21 header bytes the first report holds 43 data bytes, so the splits fall at 43 and at 43 +
// 64 = 107. The largest request is 495 bytes, since 17 + 495 is 512. In the case without data the
// line ends at 10 because the high byte of the reply length is a trailing zero.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Get1A3BRequestTest,
    testing::Values(
        RequestCase{"noData", 0, {"C0 00 11 00 3B 1A 01 01 02 03 04 00 00 00 00 05 06 00 00 10"}},
        RequestCase{"fortyThreeInOne", 43, {GetHead("3C 00", "2B 00") + " " + PatternHex(0, 43)}},
        RequestCase{"fortyFourInTwo", 44, {GetHead("3D 00", "2C 00") + " " + PatternHex(0, 43), PatternHex(43, 1)}},
        RequestCase{"hundredSevenInTwo", 107, {GetHead("7C 00", "6B 00") + " " + PatternHex(0, 43), PatternHex(43, 64)}},
        RequestCase{"hundredEightInThree",
                    108,
                    {GetHead("7D 00", "6C 00") + " " + PatternHex(0, 43), PatternHex(43, 64), PatternHex(107, 1)}},
        RequestCase{"mostInNine",
                    495,
                    {GetHead("00 02", "EF 01") + " " + PatternHex(0, 43), PatternHex(43, 64),
                     PatternHex(107, 64), PatternHex(171, 64), PatternHex(235, 64),
                     PatternHex(299, 64), PatternHex(363, 64), PatternHex(427, 64),
                     PatternHex(491, 4)}}),
    CaseName());

TEST_F(BlocksTest, Get1A3BRefusesBeforeSending)
{
    std::vector<uint8_t> data(600, 0x5A);
    std::vector<uint8_t> dest(16, 0xEE);
    // 17 + 496 is 513, one over the packet limit.
    EXPECT_EQ(Get1A3B(1, 0, 0, 496, 16, data.data(), dest.data()), -1);
    EXPECT_EQ(Get1A3B(1, 0, 0, 0x10000, 16, data.data(), dest.data()), -1);
    // The reply length travels in 16 bits, where 65536 would turn into 0, so 65535 is the largest
    // that can be asked for.
    EXPECT_EQ(Get1A3B(1, 0, 0, 3, 65536, data.data(), dest.data()), -1);
    EXPECT_EQ(Get1A3B(1, 0, 0, 3, 0xFFFFFFFF, data.data(), dest.data()), -1);
    EXPECT_EQ(Get1A3B(1, 0, 0, 3, 16, nullptr, dest.data()), -1);
    EXPECT_EQ(Get1A3B(1, 0, 0, 3, 16, data.data(), nullptr), -1);
    EXPECT_THAT(Written(), IsEmpty());
    EXPECT_EQ(dest, std::vector<uint8_t>(16, 0xEE));
    // Without data or reply bytes no buffer is needed.
    Queue(fake::ok({1}));
    // The queued reply holds a byte although none was asked for. With a null destination it must
    // be dropped, not stored.
    EXPECT_EQ(Get1A3B(1, 0, 0, 0, 0, nullptr, nullptr), 0);
    EXPECT_THAT(Written(), ElementsAre("C0 00 11 00 3B 1A"));
}

// ---- Get1A3B replies ----

struct ReplyCase {
    const char *name;
    uint32_t replyLength;
    int reports; // reply reports read
};

class Get1A3BReplyTest : public BlocksTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(Get1A3BReplyTest, DeliversReplyLengthBytesAndNotOneMore)
{
    const ReplyCase &c = GetParam();
    std::vector<fake::Reply> reply = PatternReply(0x10, static_cast<int>(c.replyLength));
    // Checks the table against the queued reply first. An assertion is used so that a wrong count
    // ends the test before the transfer runs.
    ASSERT_EQ(reply.size(), static_cast<size_t>(c.reports));
    QueueAll(reply);
    std::vector<uint8_t> dest(c.replyLength + kGuard, 0xEE);
    EXPECT_EQ(Get1A3B(1, kValue32, kValue16, 3, c.replyLength, kData, dest.data()), 0);
    EXPECT_EQ(Reads(), c.reports);
    // Together with the read count this shows that no report of the reply is left behind for the
    // next command to pick up.
    EXPECT_EQ(QueuedLeft(), 0);
    std::vector<uint8_t> expected = PatternBytes(static_cast<int>(c.replyLength));
    expected.insert(expected.end(), kGuard, 0xEE);
    EXPECT_TRUE(dest == expected);
}

// The first reply report delivers 60 bytes and each later one up to 64, so the count rises at 61
// and at 125. For 65535 bytes, 65475 remain after the first report and need 1024 more, giving
// 1025.
INSTANTIATE_TEST_SUITE_P(Lengths, Get1A3BReplyTest,
                         testing::Values(ReplyCase{"nothingStillReadsTheFirstReport", 0, 1},
                                         ReplyCase{"sixtyInOne", 60, 1},
                                         ReplyCase{"sixtyOneInTwo", 61, 2},
                                         ReplyCase{"sixtyFourInTwo", 64, 2},
                                         ReplyCase{"hundredTwentyFourInTwo", 124, 2},
                                         ReplyCase{"hundredTwentyFiveInThree", 125, 3},
                                         ReplyCase{"fourThousandInSixtyThree", 4000, 63},
                                         ReplyCase{"largest", 65535, 1025}),
                         CaseName());

// One fault for each case: either a write fails or a read gets another answer, and the unused
// index is -1.
struct BlockFault {
    const char *name;
    int failWrite;   // 0-based write that fails, or -1
    int replaceRead; // 0-based read whose answer is replaced, or -1
    fake::Reply reply;
    size_t writes;
    size_t filled;   // bytes of dest written
};

class Get1A3BFaultTest : public BlocksTest, public testing::WithParamInterface<BlockFault> {};

// A request of three reports (108 data bytes) and a reply of 200 bytes in four reports.
TEST_P(Get1A3BFaultTest, FailsWithTheBytesOfTheReportsThatArrived)
{
    const BlockFault &f = GetParam();
    if (f.failWrite >= 0)
        fake::state().fail_writes = {f.failWrite};
    std::vector<fake::Reply> reply = PatternReply(0x10, 200);
    if (f.replaceRead >= 0) {
        // Keeps the good reports before the fault and drops the rest, so the replacement is the
        // last answer queued. With replaceRead 2, two good reports come first and then the fault.
        reply.resize(static_cast<size_t>(f.replaceRead));
        reply.push_back(f.reply);
    }
    QueueAll(reply);
    std::vector<uint8_t> data = PatternBytes(108);
    std::vector<uint8_t> dest(200 + kGuard, 0xEE);
    int result = 0;
    CaptureOutput([&] { result = Get1A3B(1, 0, 0, 108, 200, data.data(), dest.data()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Written().size(), f.writes);
    std::vector<uint8_t> expected = PatternBytes(static_cast<int>(f.filled));
    // Pads with the fill byte, so everything after the delivered bytes, guard included, must be
    // untouched.
    expected.resize(200 + kGuard, 0xEE);
    EXPECT_TRUE(dest == expected);
}

// A failed write ends the request, so write 1 failing gives 2 writes. The 200 reply bytes arrive
// as 60, 64, 64 and 12, which gives 60, 124 or 188 bytes kept when a later report fails. The
// flagged and the empty first reply both carry bytes 1 and 2, and neither may reach the
// destination.
INSTANTIATE_TEST_SUITE_P(
    Faults, Get1A3BFaultTest,
    testing::Values(
        BlockFault{"firstRequestReportFails", 0, -1, {}, 1, 0},
        BlockFault{"secondRequestReportFails", 1, -1, {}, 2, 0},
        BlockFault{"lastRequestReportFails", 2, -1, {}, 3, 0},
        BlockFault{"firstReplyFlagged", -1, 0, fake::reply(PACKET_ERROR, 200, {1, 2}), 3, 0},
        BlockFault{"firstReplyEmpty", -1, 0, fake::reply(0, 0, {1, 2}), 3, 0},
        BlockFault{"firstReplyMissing", -1, 0, fake::timeout(), 3, 0},
        BlockFault{"firstReplyReadFails", -1, 0, fake::failure(), 3, 0},
        BlockFault{"secondReportMissing", -1, 1, fake::timeout(), 3, 60},
        BlockFault{"thirdReportReadFails", -1, 2, fake::failure(), 3, 124},
        BlockFault{"lastReportMissing", -1, 3, fake::timeout(), 3, 188}),
    CaseName());

} // namespace
