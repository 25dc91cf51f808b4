// Download commands: the 0x0025 data block, the fixed writes, the 0x0015 reads and the wait on
// status bit 3.
#include "fixture.h"
#include "download/download.h"

#include <cstdio>
#include <functional>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

using DownloadTest = LinkTest;

// Caller data of the block tests: byte i is 0x80 | (i & 0x7F), so no byte is 0 and every
// byte has its top bit set.
uint8_t BlockByte(int i) { return static_cast<uint8_t>(0x80 | (i & 0x7F)); }

// Hex of block bytes [from, from + count), as Written() shows them.
std::string BlockHex(int from, int count)
{
    // Spaces go between bytes only, so an empty range gives an empty string, which the block test
    // relies on to avoid a trailing space after the header.
    std::string out;
    char buf[4];
    for (int i = from; i < from + count; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", BlockByte(i));
        out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

// A half-open piece of the caller's data. The count may be 0, as in the case that sends no block
// bytes at all.
struct Range {
    int from, count;
};

// The count is what the caller asks for, and the result is what is really sent after clamping to
// 504. The same result is expected both as return value and as the length left in the command
// table. The header string drops trailing zero bytes, so with no data the code bytes 25 00 show
// only as 25.
struct BlockCase {
    const char *name;
    uint32_t count;
    const char *header; // first report up to and including the code bytes
    std::vector<Range> reports; // block bytes carried by each report, first one included
    int result;
};

std::ostream &operator<<(std::ostream &out, const BlockCase &c) { return out << c.name; }

// Fills a buffer eight bytes longer than the largest block. As every block byte is nonzero, no
// data byte can be lost among the trailing zeros that Written() leaves out.
class BlockFixture : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        for (int i = 0; i < static_cast<int>(sizeof data); ++i)
            data[i] = BlockByte(i);
        // Sits at index 504, just past the limit. It is the one byte without its top bit set, so
        // it stands out in a report if the clamp is off by one.
        data[MAX_BLOCK_BYTES] = 0x01; // a byte that must never go out
        // A recognisable start value: it must show as the second byte of the first report and be
        // 0x12 after one packet, however many reports that packet takes.
        SequenceNumber = 0x11;
    }
    uint8_t data[MAX_BLOCK_BYTES + 8];
};

class BlockTest : public BlockFixture, public testing::WithParamInterface<BlockCase> {};

// Rebuilds the expected reports from the ranges of the case and compares them whole. The length on
// the wire counts the two code bytes as well: 504 + 2 = 506 = 0x1FA, sent as FA 01. The first
// report has room for 64 - 4 - 2 = 58 block bytes. Six full reports bring that to 442, and the
// eighth carries the last 62.
TEST_P(BlockTest, SendsTheClampedCountInOnePacketWithoutWaiting)
{
    const BlockCase &c = GetParam();
    // A stale length must be replaced, not added to or reused, so the test plants one that matches
    // none of the cases.
    CommandTable[CMD_0025].length = 0x1234; // whatever an earlier call left
    EXPECT_EQ(Send0025Block(data, c.count), c.result);
    EXPECT_EQ(CommandTable[CMD_0025].length, c.result);
    std::vector<std::string> expected;
    for (const Range &r : c.reports) {
        std::string bytes = BlockHex(r.from, r.count);
        // Only the first report starts with the header. Later ones are bare block bytes, and the
        // separating space is left out when the first report carries no data.
        expected.push_back(expected.empty() ? c.header + (bytes.empty() ? "" : " " + bytes) : bytes);
    }
    EXPECT_THAT(Written(), ElementsAreArray(expected));
    // This command asks for no acknowledgement, so even the eight-report block must finish without
    // a single read.
    EXPECT_EQ(Reads(), 0);
    EXPECT_EQ(SequenceNumber, 0x12);
}

// The first report holds the header, the code bytes 25 00 and block bytes 0-57; each further
// report the next 64 block bytes.
INSTANTIATE_TEST_SUITE_P(
    Counts, BlockTest,
    testing::Values(
        BlockCase{"zero", 0, "00 11 02 00 25", {{0, 0}}, 0},
        BlockCase{"one", 1, "00 11 03 00 25 00", {{0, 1}}, 1},
        BlockCase{"fiftyEight", 58, "00 11 3C 00 25 00", {{0, 58}}, 58},
        BlockCase{"fiftyNine", 59, "00 11 3D 00 25 00", {{0, 58}, {58, 1}}, 59},
        BlockCase{"sixty", 60, "00 11 3E 00 25 00", {{0, 58}, {58, 2}}, 60},
        BlockCase{"sixtyOne", 61, "00 11 3F 00 25 00", {{0, 58}, {58, 3}}, 61},
        BlockCase{"oneTwentyTwo", 122, "00 11 7C 00 25 00", {{0, 58}, {58, 64}}, 122},
        BlockCase{"oneTwentyThree", 123, "00 11 7D 00 25 00", {{0, 58}, {58, 64}, {122, 1}}, 123},
        BlockCase{"max", 504, "00 11 FA 01 25 00",
                  {{0, 58}, {58, 64}, {122, 64}, {186, 64}, {250, 64}, {314, 64}, {378, 64}, {442, 62}},
                  504},
        BlockCase{"oneOverMax", 505, "00 11 FA 01 25 00",
                  {{0, 58}, {58, 64}, {122, 64}, {186, 64}, {250, 64}, {314, 64}, {378, 64}, {442, 62}},
                  504},
        BlockCase{"allBitsSet", 0xFFFFFFFFu, "00 11 FA 01 25 00",
                  {{0, 58}, {58, 64}, {122, 64}, {186, 64}, {250, 64}, {314, 64}, {378, 64}, {442, 62}},
                  504}),
    CaseName());

// The length in the command table is state shared between calls: the block call writes it and
// PreparePacket reads it. After 100 bytes a packet prepared by hand gets length 100 + 2 = 102, and
// only the next block call, here with 3 bytes, changes the entry.
TEST_F(DownloadTest, BlockLengthStaysUntilTheNextCall)
{
    const uint8_t data[100] = {};
    EXPECT_EQ(Send0025Block(data, 100), 100);
    EXPECT_EQ(CommandTable[CMD_0025].length, 100);
    Packet packet = {};
    PreparePacket(&packet, CMD_0025);
    EXPECT_EQ(packet.length, 102);
    EXPECT_EQ(Send0025Block(data, 3), 3);
    EXPECT_EQ(CommandTable[CMD_0025].length, 3);
}

// The parameter is the 0-based report whose write fails.
class BlockWriteFailureTest : public BlockFixture, public testing::WithParamInterface<int> {};

// The fake records a failing write too, so a failure at report k leaves k + 1 writes: with k = 3,
// reports 0 to 2 went out and the fourth was tried. Nothing may follow it, since the remaining
// reports would make no sense without the lost one.
TEST_P(BlockWriteFailureTest, StopsAtTheFailedReportAndResendsNothing)
{
    int k = GetParam();
    fake::state().fail_writes = {k};
    EXPECT_EQ(Send0025Block(data, 504), -1);
    EXPECT_EQ(Written().size(), static_cast<size_t>(k + 1));
    // The length is stored before the first write, so it holds the full count even though the
    // transfer broke off.
    EXPECT_EQ(CommandTable[CMD_0025].length, 504);
    // A failed write also closes the link, which is why the second call below cannot reach the
    // device.
    EXPECT_EQ(HidLinkIsConnected(), 0);
    // A later call finds no connection: the link says so once and nothing goes out.
    int result = 0;
    EXPECT_EQ(CaptureOutput([&] { result = Send0025Block(data, 504); }),
              "ERROR::DevicdeHandle == NULL\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Written().size(), static_cast<size_t>(k + 1));
}

// A block of 504 bytes takes eight reports, so these are the first, one in the middle and the
// last.
INSTANTIATE_TEST_SUITE_P(FailingReport, BlockWriteFailureTest, testing::Values(0, 3, 7));

// The null check comes before any state changes: a refused call leaves the length at 77 and the
// sequence number at 5. With a count of 0 the pointer is not needed, so the call goes through and
// sends a packet of just the two code bytes.
TEST_F(DownloadTest, NullBlockDataIsRefusedUnlessTheCountIsZero)
{
    CommandTable[CMD_0025].length = 77;
    SequenceNumber = 5;
    EXPECT_EQ(Send0025Block(nullptr, 1), -1);
    EXPECT_EQ(Send0025Block(nullptr, 0xFFFFFFFFu), -1);
    EXPECT_THAT(Written(), IsEmpty());
    EXPECT_EQ(CommandTable[CMD_0025].length, 77);
    EXPECT_EQ(SequenceNumber, 5);
    EXPECT_EQ(Send0025Block(nullptr, 0), 0);
    EXPECT_THAT(Written(), ElementsAre("00 05 02 00 25"));
    EXPECT_EQ(CommandTable[CMD_0025].length, 0);
}

// ---- Fixed writes ----

struct FixedCase {
    // The call is wrapped so that commands with and without a parameter fit one table. The last
    // field says whether the command reads an acknowledgement. In these rows that goes together
    // with a first report byte of 40 instead of 00.
    const char *name;
    std::function<int()> call;
    const char *report;
    int result;
    bool waits;
};

class FixedWriteTest : public LinkTest, public testing::WithParamInterface<FixedCase> {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        // Must appear as the second byte of each expected report, and one command must raise it by
        // exactly one.
        SequenceNumber = 0x21;
    }
};

// No reply is queued here. A command that waits makes its one read, gets no answer and still
// returns its normal result, so a missing acknowledgement is not an error.
TEST_P(FixedWriteTest, SendsItsReportAndReturnsItsResult)
{
    EXPECT_EQ(GetParam().call(), GetParam().result);
    EXPECT_THAT(Written(), ElementsAre(GetParam().report));
    EXPECT_EQ(Reads(), GetParam().waits ? 1 : 0);
    EXPECT_EQ(SequenceNumber, 0x22);
}

// Unlike a missing acknowledgement, one that carries PACKET_ERROR turns the result into -1.
// Commands that do not wait never read it and keep their result.
TEST_P(FixedWriteTest, AFlaggedAcknowledgementFailsOnlyTheCommandsThatWait)
{
    Queue(fake::reply(PACKET_ERROR, 1, {}));
    EXPECT_EQ(GetParam().call(), GetParam().waits ? -1 : GetParam().result);
}

// Once the report cannot be written there is nothing to wait for, so even the waiting commands
// must return without a read.
TEST_P(FixedWriteTest, AFailedWriteIsMinusOne)
{
    fake::state().fail_writes = {0};
    EXPECT_EQ(GetParam().call(), -1);
    EXPECT_EQ(Reads(), 0);
}

// The results are mostly the packet size, header included: Set0029 has two code bytes and four
// parameter bytes, length 06, and returns 4 + 6 = 10. Set0026 is the exception and returns 0.
// Parameters go out low byte first, so 0x201 becomes 01 02 00 00, of which the trailing zeros are
// not shown.
INSTANTIATE_TEST_SUITE_P(
    Commands, FixedWriteTest,
    testing::Values(FixedCase{"set3001", [] { return Set3001(); }, "00 21 02 00 01 30", 6, false},
                    FixedCase{"set0030", [] { return Set0030(); }, "00 21 03 00 30 00 02", 7, false},
                    FixedCase{"set0029", [] { return Set0029(0x201); }, "40 21 06 00 29 00 01 02", 10, true},
                    FixedCase{"set0029Order", [] { return Set0029(0xA1B2C3D4); },
                              "40 21 06 00 29 00 D4 C3 B2 A1", 10, true},
                    FixedCase{"set0028", [] { return Set0028(); }, "40 21 02 00 28", 6, true},
                    FixedCase{"set002C", [] { return Set002C(0xFF000080); },
                              "40 21 06 00 2C 00 80 00 00 FF", 10, true},
                    FixedCase{"set002F", [] { return Set002F(0xFE); }, "40 21 03 00 2F 00 FE", 7, true},
                    FixedCase{"set0026", [] { return Set0026(); }, "00 21 02 00 26", 0, false}),
    CaseName());

// ---- 0x0015 reads ----

struct SelectorCase {
    // One reply serves all four reads because they take different parts of it. The status is byte
    // 0 and the 0C value is bytes 6-7. The 00 value is bytes 6-9, and the 0D value joins bytes 6-9
    // as its low word with bytes 12-15 as its high word.
    const char *name;
    fake::Reply reply; // the same reply answers each of the four reads
    uint16_t value_0c;
    uint64_t value_0d;
    uint32_t value_00;
    uint8_t status;
};

class SelectorReadTest : public LinkTest, public testing::WithParamInterface<SelectorCase> {};

// The outputs start as EE patterns, so a value that was not written cannot pass for a result. The
// last two requests carry selector 0: their length is still 3, but the zero byte drops out of the
// shown text.
TEST_P(SelectorReadTest, TakesEachValueFromItsReplyBytes)
{
    const SelectorCase &c = GetParam();
    Queue({c.reply, c.reply, c.reply, c.reply});
    uint16_t v0c = 0xEEEE;
    uint64_t v0d = 0xEEEEEEEEEEEEEEEEu;
    uint32_t v00 = 0xEEEEEEEE;
    uint8_t status = 0xEE;
    EXPECT_EQ(Get0015_0C(&v0c), 0);
    EXPECT_EQ(Get0015_0D(&v0d), 0);
    EXPECT_EQ(Get0015_00(&v00), 0);
    EXPECT_EQ(Get0015Status(&status), 0);
    EXPECT_EQ(v0c, c.value_0c);
    EXPECT_EQ(v0d, c.value_0d);
    EXPECT_EQ(v00, c.value_00);
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(Written(), ElementsAre("C0 00 03 00 15 00 0C", "C0 00 03 00 15 00 0D",
                                       "C0 00 03 00 15", "C0 00 03 00 15"));
}

// In the counting reply byte 6 is 01 and byte 12 is 07, so the 0D value is 0A090807 followed by
// 04030201: bytes 10 and 11 (05 06) are skipped. The other replies set top bits, which would
// spread into the upper half if a byte or word were sign-extended while the value is put together.
INSTANTIATE_TEST_SUITE_P(
    Replies, SelectorReadTest,
    testing::Values(
        SelectorCase{"counting",
                     fake::ok({0x5A, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0x01, 0x02, 0x03, 0x04, 0x05,
                               0x06, 0x07, 0x08, 0x09, 0x0A, 0xF0}),
                     0x0201, 0x0A09080704030201u, 0x04030201u, 0x5A},
        SelectorCase{"topByteOfLowWord",
                     fake::ok({0xFF, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0xFF, 0xEE, 0xEE, 0x00, 0x00,
                               0x00, 0x00}),
                     0x0000, 0x00000000FF000000u, 0xFF000000u, 0xFF},
        SelectorCase{"highBytesSet",
                     fake::ok({0x80, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00,
                               0x00, 0x80}),
                     0xFF80, 0x800000FF0000FF80u, 0x0000FF80u, 0x80},
        SelectorCase{"allOnes",
                     fake::ok({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                     0xFFFF, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFu, 0xFF}),
    CaseName());

struct ReadFailureCase {
    const char *name;
    fake::Reply reply; // its data bytes would change every output if they were taken
    bool write_fails;
};

class SelectorFailureTest : public LinkTest, public testing::WithParamInterface<ReadFailureCase> {};

// Each getter runs once against the same bad outcome and must return -1 without touching its
// output, even where the reply holds plausible data.
TEST_P(SelectorFailureTest, LeavesEveryOutputAsItWas)
{
    const fake::Reply &bad = GetParam().reply;
    uint16_t v0c = 0xEEEE;
    uint64_t v0d = 0xEEEEEEEEEEEEEEEEu;
    uint32_t v00 = 0xEEEEEEEE;
    uint8_t status = 0xEE;
    std::function<int()> calls[] = {[&] { return Get0015_0C(&v0c); }, [&] { return Get0015_0D(&v0d); },
                                    [&] { return Get0015_00(&v00); },
                                    [&] { return Get0015Status(&status); }};
    for (auto &call : calls) {
        // Write failures are given by index, and the number of writes so far is the index of the
        // next one, so this fails exactly the request about to be sent.
        if (GetParam().write_fails)
            fake::state().fail_writes = {static_cast<int>(fake::state().writes.size())};
        Queue(bad);
        CaptureOutput([&] { EXPECT_EQ(call(), -1); });
        // Reopening lets the next getter reach the device again. The queue is emptied as well,
        // because after a failed write the reply queued above was never read and would otherwise
        // answer the next call.
        if (!HidLinkIsConnected()) { // the failure closed the link: open it again
            CaptureOutput([] { HidLinkOpen(); });
            fake::state().replies.clear();
        }
    }
    EXPECT_EQ(v0c, 0xEEEE);
    EXPECT_EQ(v0d, 0xEEEEEEEEEEEEEEEEu);
    EXPECT_EQ(v00, 0xEEEEEEEEu);
    EXPECT_EQ(status, 0xEE);
    // One request per getter, counting failed writes, shows that a failing read is not retried.
    EXPECT_EQ(Written().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SelectorFailureTest,
    testing::Values(
        ReadFailureCase{"timeout", fake::timeout(), false},
        ReadFailureCase{"errorFlag",
                        fake::reply(PACKET_ERROR, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
                        false},
        ReadFailureCase{"lengthZero",
                        fake::reply(0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), false},
        ReadFailureCase{"readFails", fake::failure(), false},
        ReadFailureCase{"writeFails", fake::ok({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
                        true}),
    CaseName());

// The pointer is checked before the request goes out, so a refused call costs no traffic.
TEST_F(DownloadTest, SelectorReadsRefuseNullOutputs)
{
    EXPECT_EQ(Get0015_0C(nullptr), -1);
    EXPECT_EQ(Get0015_0D(nullptr), -1);
    EXPECT_EQ(Get0015_00(nullptr), -1);
    EXPECT_EQ(Get0015Status(nullptr), -1);
    EXPECT_THAT(Written(), IsEmpty());
}

// ---- The wait on bit 3 ----

constexpr const char *STATUS_REQUEST = "C0 00 03 00 15";

// The number of reads equals the number of replies listed, as each poll is one request followed by
// one read.
struct WaitCase {
    const char *name;
    std::vector<fake::Reply> replies; // answers in turn; none left = no answer
    int result;
    size_t reads;
};

class WaitTest : public LinkTest, public testing::WithParamInterface<WaitCase> {};

// Bit 3 is the mask 0x08. F7 has every other bit set and ends the wait at once, while 0F and FF
// keep it going until 07 arrives. The empty queue at the end shows that no reply was left over,
// and the request count that none was asked for beyond the last.
TEST_P(WaitTest, EndsAfterTheFirstGoodReadWithBitThreeClear)
{
    for (const fake::Reply &r : GetParam().replies)
        Queue(r);
    EXPECT_EQ(Wait0015Bit3Clear(), GetParam().result);
    EXPECT_THAT(Written(), ElementsAreArray(std::vector<std::string>(GetParam().reads, STATUS_REQUEST)));
    EXPECT_THAT(fake::state().replies, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WaitTest,
    testing::Values(
        WaitCase{"clearAtOnce", {fake::ok({0x00})}, 0, 1},
        WaitCase{"otherBitsSet", {fake::ok({0xF7})}, 0, 1},
        WaitCase{"busyThenClear", {fake::ok({0x08}), fake::ok({0x0F}), fake::ok({0xFF}), fake::ok({0x07})}, 0, 4},
        // A failed read never ends the wait, whatever byte 0 of the failed reply holds.
        WaitCase{"failuresDoNotEndIt",
                 {fake::timeout(), fake::reply(PACKET_ERROR, 1, {0x00}), fake::reply(0, 0, {0x00}),
                  fake::ok({0x08}), fake::ok({0x00})},
                 0, 5}),
    CaseName());

struct BoundCase {
    const char *name;
    int clear_at;   // 1-based read whose reply has bit 3 clear; 0 = never
    bool answers;   // false: every read times out
    int result;
    size_t reads;
};

class WaitBoundTest : public LinkTest, public testing::WithParamInterface<BoundCase> {};

// Replies are made on the fly, one per request, instead of queueing a thousand of them. That keeps
// the read number equal to the write number, so clear_at names an exact poll. With clear_at 1001
// the clearing reply would come one poll after the bound, and the wait gives up without seeing it.
TEST_P(WaitBoundTest, GivesUpAfterTheBound)
{
    const BoundCase &c = GetParam();
    int writes = 0;
    fake::state().on_write = [&](const fake::Report &) {
        ++writes;
        // The count is already raised when it is compared, so it starts at 1 and a clear_at of 0
        // can never match.
        if (c.answers)
            Queue(fake::ok({static_cast<uint8_t>(writes == c.clear_at ? 0xF7 : 0x08)}));
    };
    EXPECT_EQ(Wait0015Bit3Clear(), c.result);
    EXPECT_EQ(Written().size(), c.reads);
    EXPECT_EQ(static_cast<size_t>(Reads()), c.reads);
    EXPECT_EQ(Written().back(), STATUS_REQUEST);
    // Giving up is not a link failure: the connection stays open for further commands.
    EXPECT_EQ(HidLinkIsConnected(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, WaitBoundTest,
    testing::Values(BoundCase{"clearsOnTheLastRead", 1000, true, 0, 1000},
                    BoundCase{"clearsOneReadTooLate", 1001, true, -1, 1000},
                    BoundCase{"neverClears", 0, true, -1, 1000},
                    BoundCase{"neverAnswers", 0, false, -1, 5}),
    CaseName());

// The cases above spell the bounds as plain numbers. This test ties those numbers to the
// constants, so a changed constant is reported here by name.
TEST(WaitBoundConstantTest, IsAThousandReadsOrFiveFailedInARow)
{
    EXPECT_EQ(WAIT_0015_MAX_POLLS, 1000);
    EXPECT_EQ(WAIT_0015_MAX_FAILED_READS, 5);
}

// Failed reads end the wait only in a row: an answer in between starts the count again.
TEST_F(DownloadTest, WaitCountsFailedReadsInARow)
{
    for (int round = 0; round < 3; ++round)
        Queue({fake::timeout(), fake::timeout(), fake::timeout(), fake::timeout(), fake::ok({0x08})});
    Queue({fake::timeout(), fake::reply(PACKET_ERROR, 1, {0x00}), fake::timeout(), fake::timeout(),
           fake::timeout(), fake::ok({0x00})});
    EXPECT_EQ(Wait0015Bit3Clear(), -1);
    EXPECT_EQ(Written().size(), 20u); // 15, then five failed reads in a row
    EXPECT_EQ(fake::state().replies.size(), 1u);
}

// A read that fails outright, unlike a timeout, closes the link, so the wait ends at the third
// request and does not go on to five failures. It prints nothing itself. A later wait must also
// stop after its first attempt, or the link's message would appear several times.
TEST_F(DownloadTest, WaitStopsWhenTheConnectionIsLost)
{
    Queue({fake::ok({0x08}), fake::ok({0x08}), fake::failure()});
    std::string out = CaptureOutput([] { EXPECT_EQ(Wait0015Bit3Clear(), -1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(Written().size(), 3u);
    EXPECT_EQ(HidLinkIsConnected(), 0);

    // Without a connection: one attempt, one message from the link.
    out = CaptureOutput([] { EXPECT_EQ(Wait0015Bit3Clear(), -1); });
    EXPECT_EQ(out, "ERROR::DevicdeHandle == NULL\n");
    EXPECT_EQ(Written().size(), 3u);
}

TEST_F(DownloadTest, WaitStopsWhenARequestCannotBeWritten)
{
    Queue({fake::ok({0x08}), fake::ok({0x08})});
    // Index 2 is the third request. The first two get busy answers, so the wait is really under
    // way when the write fails.
    fake::state().fail_writes = {2};
    EXPECT_EQ(Wait0015Bit3Clear(), -1);
    EXPECT_EQ(Written().size(), 3u);
}

} // namespace
