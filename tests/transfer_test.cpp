// Transfer control, uploads and read-backs against the scripted fake: the bracketed report
// sequences with their sequence numbers, the run-time length of the 0x1A34 row, report
// boundaries, full tables, and a fault injected at every step of a long transfer.
#include "fixture.h"
#include "pattern.h"
#include "tables/entries.h"
#include "tables/tables.h"

#include <algorithm>
#include <cstdio>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// Cases print by their names in test failures.
template <typename Case>
auto operator<<(std::ostream &out, const Case &c) -> decltype(c.name, out)
{
    // The return type uses c.name only to test that it exists: a case type without its own name
    // member drops out of overload resolution here and falls to the overload below. The comma
    // makes the type that of out, so the operator still returns a stream reference.
    return out << c.name;
}
// Serves cases that wrap a Fault, such as ReadFault and ReadBytesFault. Fault itself has a name,
// so it takes the overload above. A case type with both name and fault.name would make the call
// ambiguous.
template <typename Case>
auto operator<<(std::ostream &out, const Case &c) -> decltype(c.fault.name, out)
{
    return out << c.fault.name;
}

// The reports of a write packet whose header and code bytes are `head` (as hex) and whose
// payload is `payload` pattern bytes: 58 payload bytes in the first report, 64 in each
// further one.
Lines DataReports(const std::string &head, int payload)
{
    // A report holds 64 bytes, and four header bytes plus two code bytes leave 58 for payload.
    // With no payload the head stands alone, without a trailing space that would spoil the text
    // comparison.
    int first = std::min(payload, 58);
    Lines reports{first > 0 ? head + " " + PatternHex(0, first) : head};
    // Further reports carry payload from their first byte. For 384 bytes the offsets are 58, 122,
    // 186, 250, 314 and 378, the last one with 6 bytes, which gives seven reports in total.
    for (int offset = 58; offset < payload; offset += 64)
        reports.push_back(PatternHex(offset, std::min(64, payload - offset)));
    return reports;
}

// Flattens groups of reports into one list in sending order, so that a data packet of variable
// length can be placed between its fixed opening and closing packets.
Lines Join(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The two answers most cases turn on. Both arrive and carry one zero byte, and they differ in the
// error flag. A flagged answer is thus a different event from fake::timeout(), where nothing
// arrives, and from fake::failure(), after which the link is lost.
const fake::Reply kAck = fake::ok({0x00});
const fake::Reply kFlagged = fake::reply(PACKET_ERROR, 1, {0x00});

// Both tables outlive a single test, so they are emptied before and after each one. The clearing
// runs inside the base fixture's own set-up and tear-down.
class TransferTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        ClearTableA();
        ClearTableB();
    }
    void TearDown() override
    {
        ClearTableA();
        ClearTableB();
        LinkTest::TearDown();
    }

    // Appends answers in the order the code under test will read them. Since each packet consumes
    // its own acknowledgement, the queue has to follow the packet order exactly.
    static void QueueAll(const std::vector<fake::Reply> &replies)
    {
        for (const fake::Reply &r : replies)
            Queue(r);
    }
    // Counts answers nobody has read yet. Zero at the end of a test shows that the call read at
    // least as many reports as were queued; together with Reads() this pins down the exact number.
    static int QueuedLeft() { return static_cast<int>(fake::state().replies.size()); }

    // TableA entry i carries pattern bytes 3i, 3i+1, 3i+2 in bits 0-23 and 0xEE in bits
    // 24-31, which must never be sent.
    static void FillTableA(int entries)
    {
        // A failed ASSERT leaves only this helper, not the test that called it; the test is still
        // marked as failed. The table must be empty beforehand for entry i to land at position i.
        for (int i = 0; i < entries; ++i)
            ASSERT_EQ(hidctl::AppendTableAWord(0xEE000000u | Pattern(3 * i) |
                                               (uint32_t{Pattern(3 * i + 1)} << 8) |
                                               (uint32_t{Pattern(3 * i + 2)} << 16)),
                      0);
    }
};

// Runs `body` with the link's messages (after a connection loss) kept off the test output.
template <typename F>
int Quietly(F body)
{
    // The result travels out through a captured variable because the body runs inside the lambda
    // given to CaptureOutput.
    int result = 0;
    CaptureOutput([&] { result = body(); });
    return result;
}

// ---- Control functions ----

struct ControlCase {
    const char *name;
    int (*call)();
    // Expected lines leave out trailing zero bytes. Clear1A33, for example, sends length 3, which
    // is two code bytes and one zero, yet its line ends at 1A. The length field is therefore what
    // proves that the zero was sent.
    Lines written;
    // On success this is the packet size: four header bytes, two code bytes and the payload, so 7
    // for a one-byte argument and 8 for a two-byte one. A refused index gives -1.
    int result;
};

class TransferControlTest : public TransferTest, public testing::WithParamInterface<ControlCase> {};

TEST_P(TransferControlTest, SendsOneAcknowledgedPacketOrRefusesTheIndex)
{
    // A start value other than zero shows that the packet carries the current number and that the
    // counter moves on afterwards.
    SequenceNumber = 0x21;
    EXPECT_EQ(GetParam().call(), GetParam().result);
    EXPECT_EQ(Written(), GetParam().written);
    // A refused index must not use up a sequence number, so the counter stays at 0x21 when nothing
    // was written.
    EXPECT_EQ(SequenceNumber, GetParam().written.empty() ? 0x21 : 0x22);
}

// 0x1A33 takes any byte, 0x1A32 an index from 0 to 127 and 0x1A3F one from 0 to 1823, sent low
// byte first: 1823 is 0x071F and goes out as 1F 07. The value -65536 has sixteen zero low bits, so
// cutting it to 16 bits before the range check would let it through as index 0.
INSTANTIATE_TEST_SUITE_P(
    Commands, TransferControlTest,
    testing::Values(
        ControlCase{"selectTableB", [] { return Set1A33(SELECT_TABLE_B); }, {"40 21 03 00 33 1A 03"}, 7},
        ControlCase{"selectAnyByte", [] { return Set1A33(0xFF); }, {"40 21 03 00 33 1A FF"}, 7},
        ControlCase{"clear", [] { return Clear1A33(); }, {"40 21 03 00 33 1A"}, 7},
        ControlCase{"index1A32Zero", [] { return Set1A32(0); }, {"40 21 03 00 32 1A"}, 7},
        ControlCase{"index1A32Last", [] { return Set1A32(127); }, {"40 21 03 00 32 1A 7F"}, 7},
        ControlCase{"index1A32Beyond", [] { return Set1A32(128); }, {}, -1},
        ControlCase{"index1A32Negative", [] { return Set1A32(-1); }, {}, -1},
        ControlCase{"index1A32MostNegative", [] { return Set1A32(INT32_MIN); }, {}, -1},
        ControlCase{"index1A3FTwoBytes", [] { return Set1A3F(0x102); }, {"40 21 04 00 3F 1A 02 01"}, 8},
        ControlCase{"index1A3FLast", [] { return Set1A3F(1823); }, {"40 21 04 00 3F 1A 1F 07"}, 8},
        ControlCase{"index1A3FBeyond", [] { return Set1A3F(1824); }, {}, -1},
        ControlCase{"index1A3FNegative", [] { return Set1A3F(-1); }, {}, -1},
        ControlCase{"index1A3FLowBitsOfNegative", [] { return Set1A3F(-65536); }, {}, -1}),
    CaseName());

TEST_F(TransferTest, ControlFunctionsPassOnAFlaggedAcknowledgement)
{
    // The packets do go out, hence three writes, but an error flag in the answer turns the byte
    // count into -1. Callers can therefore treat any negative result as a failure without telling
    // a refusal from a flagged answer.
    Queue({kFlagged, kFlagged, kFlagged});
    EXPECT_EQ(Set1A33(SELECT_BYTES), -1);
    EXPECT_EQ(Set1A32(5), -1);
    EXPECT_EQ(Set1A3F(5), -1);
    EXPECT_EQ(Written().size(), 3u);
}

// ---- UploadTableA ----

TEST_F(TransferTest, UploadTableASendsBitsZeroTo23OfEachWord)
{
    // The arguments pack from bit 0 upward: 2 plus 24 shifted by 2 gives 0x62, 8 plus 7 shifted by
    // 4 gives 0x78, and the flags for bits 16 and 18 give 0x05. The word 0x057862 is sent low byte
    // first as 62 78 05.
    ASSERT_EQ(AddTableAEntry(2, 24, 8, 7, 1, 0, 1, 0), 0);
    ASSERT_EQ(AddTableAEntry(1, 3, 1, 0, 0, 0, 0, 1), 0);
    ASSERT_EQ(hidctl::AppendTableAWord(0xFFABCDEF), 0); // bits 24-31 stay home
    // Starting at 0xFE makes the one-byte number wrap in the middle of the transfer: the four
    // packets carry FE, FF, 00 and 01.
    SequenceNumber = 0xFE;
    EXPECT_EQ(UploadTableA(), 0);
    EXPECT_THAT(Written(), ElementsAre("40 FE 03 00 33 1A 02", "40 FF 03 00 32 1A",
                                       "40 00 0B 00 34 1A 62 78 05 0D 01 08 EF CD AB",
                                       "40 01 03 00 33 1A"));
    // The row's length is set at run time to three bytes per entry and keeps that value after the
    // upload. The packet's length field is 0x0B, which is 9 plus the two code bytes.
    EXPECT_EQ(CommandTable[CMD_1A34].length, 9);
    EXPECT_EQ(hidctl::TableAEntryCount(), 3);
    EXPECT_EQ(hidctl::TableAWord(2), 0xFFABCDEFu);
}

struct UploadACase {
    const char *name;
    int entries;
    const char *head; // header and code bytes of the data packet
    // Stated by hand rather than computed, so that it also checks the DataReports helper that
    // builds the expected lines.
    size_t dataReports;
};

class UploadTableATest : public TransferTest, public testing::WithParamInterface<UploadACase> {};

TEST_P(UploadTableATest, SendsOneDataPacketBetweenTheBracket)
{
    const UploadACase &c = GetParam();
    FillTableA(c.entries);
    // No answers are queued here, so the acknowledgement reads time out. The upload still
    // succeeds: a missing acknowledgement is not an error, whereas a flagged one can be.
    EXPECT_EQ(UploadTableA(), 0);
    Lines data = DataReports(c.head, 3 * c.entries);
    ASSERT_EQ(data.size(), c.dataReports);
    EXPECT_EQ(Written(), Join({{"40 00 03 00 33 1A 02", "40 01 03 00 32 1A"}, data,
                               {"40 03 03 00 33 1A"}}));
    EXPECT_EQ(CommandTable[CMD_1A34].length, 3 * c.entries);
    // Reads follow packets, not reports. The full table takes ten writes but still needs four
    // reads, because its seven data reports share one acknowledgement.
    EXPECT_EQ(Reads(), 4); // one acknowledgement per packet
    EXPECT_EQ(hidctl::TableAEntryCount(), c.entries);
}

// The head's length field is 2 + 3n: 19 entries give 59, or 0x3B, and 128 give 386, or 0x0182,
// written 82 01. Nineteen entries make 57 bytes and fit the 58 of a first report; twenty make 60
// and spill two bytes into a second. An empty table still sends its data packet.
INSTANTIATE_TEST_SUITE_P(
    Sizes, UploadTableATest,
    testing::Values(UploadACase{"empty", 0, "40 02 02 00 34 1A", 1},
                    UploadACase{"one", 1, "40 02 05 00 34 1A", 1},
                    UploadACase{"nineteenFitOneReport", 19, "40 02 3B 00 34 1A", 1},
                    UploadACase{"twentyTakeTwo", 20, "40 02 3E 00 34 1A", 2},
                    UploadACase{"full", 128, "40 02 82 01 34 1A", 7}),
    CaseName());

// A fault at one step of a transfer: a write that fails, or the read at that position of
// the device's answers replaced.
struct Fault {
    const char *name;
    int failWrite;   // 0-based write that fails, or -1
    int replaceRead; // 0-based read whose answer is replaced, or -1
    fake::Reply reply;
    int result;
    size_t writes;   // reports written, a prefix of the faultless run
};

// The failing attempt itself is recorded, so with no further write after it, writes is at + 1: a
// failure at write 5 leaves six reports.
Fault WriteFails(const char *name, int at, int result, size_t writes)
{
    return Fault{name, at, -1, fake::Reply{}, result, writes};
}
// Here writes can't be derived from the position of the read, since it depends on whether the
// caller stops, carries on or has lost the link. Each case states it.
Fault ReadIs(const char *name, int at, fake::Reply reply, int result, size_t writes)
{
    return Fault{name, -1, at, reply, result, writes};
}

// Queues the faultless answers up to the faulty one; every later read times out.
void Inject(const Fault &f, const std::vector<fake::Reply> &faultless)
{
    // With a failing write, all the faultless answers are queued, so the write is the sole cause
    // of whatever goes wrong.
    if (f.failWrite >= 0)
        fake::state().fail_writes = {f.failWrite};
    // With replaceRead 2 and four acknowledgements, two are queued and then the faulty answer;
    // read 3 finds the queue empty and times out. Cases that expect a transfer to go on after the
    // fault therefore also rely on later missing acknowledgements being tolerated.
    size_t upTo = f.replaceRead >= 0 ? static_cast<size_t>(f.replaceRead) : faultless.size();
    for (size_t i = 0; i < upTo && i < faultless.size(); ++i)
        fake::state().replies.push_back(faultless[i]);
    if (f.replaceRead >= 0)
        fake::state().replies.push_back(f.reply);
}

// n must not exceed the size of the list, as the end iterator is computed without a check.
Lines Prefix(const Lines &all, size_t n) { return Lines(all.begin(), all.begin() + static_cast<long>(n)); }

class UploadTableAFaultTest : public TransferTest, public testing::WithParamInterface<Fault> {};

// 128 entries: selector, index, seven data reports, closing command; acknowledgements are
// read after the selector, the index, the last data report and the closing command.
TEST_P(UploadTableAFaultTest, ReportsTheFaultAndResendsNothing)
{
    const Fault &f = GetParam();
    FillTableA(128);
    // The writes number 0 and 1 for the opening, 2 to 8 for the seven data reports and 9 for the
    // closing command. The positions in the fault list below refer to this order.
    Lines faultless = Join({{"40 00 03 00 33 1A 02", "40 01 03 00 32 1A"},
                            DataReports("40 02 82 01 34 1A", 384), {"40 03 03 00 33 1A"}});
    Inject(f, {kAck, kAck, kAck, kAck});
    EXPECT_EQ(Quietly(UploadTableA), f.result);
    EXPECT_EQ(Written(), Prefix(faultless, f.writes));
    // An upload only reads the table, so the entries must survive whatever happens on the link and
    // a caller can try again.
    EXPECT_EQ(hidctl::TableAEntryCount(), 128);
}

// A flagged selector stops the upload at once, while the answers to the index and closing commands
// don't affect the result. A flagged data packet gives -1, but the closing command still goes out,
// which makes ten writes. A failed write or read loses the link, so nothing follows it: a failed
// index write yields -1 through the data packet that can no longer be sent.
INSTANTIATE_TEST_SUITE_P(
    Faults, UploadTableAFaultTest,
    testing::Values(
        WriteFails("selectorWriteFails", 0, -1, 1),
        WriteFails("indexWriteFailsSoTheDataCannotGo", 1, -1, 2),
        WriteFails("firstDataReportFails", 2, -1, 3),
        WriteFails("middleDataReportFails", 5, -1, 6),
        WriteFails("lastDataReportFails", 8, -1, 9),
        WriteFails("closingWriteFailsUnexamined", 9, 0, 10),
        ReadIs("selectorFlagged", 0, kFlagged, -1, 1),
        ReadIs("indexFlaggedUnexamined", 1, kFlagged, 0, 10),
        ReadIs("dataFlaggedClosingStillSent", 2, kFlagged, -1, 10),
        ReadIs("closingFlaggedUnexamined", 3, kFlagged, 0, 10),
        ReadIs("dataAcknowledgementMissing", 2, fake::timeout(), 0, 10),
        ReadIs("selectorAcknowledgementReadFails", 0, fake::failure(), -1, 1),
        ReadIs("dataAcknowledgementReadFails", 2, fake::failure(), -1, 9)),
    CaseName());

// ---- UploadTableB ----

TEST_F(TransferTest, UploadTableBOfNothingStillTakesTheDataPacketsNumber)
{
    // The selector takes 0x10 and the closing command 0x12. Number 0x11 is set aside for the data
    // header before the entries are looked at, so it is consumed even when no entry uses it.
    SequenceNumber = 0x10;
    EXPECT_EQ(UploadTableB(), 0);
    EXPECT_THAT(Written(), ElementsAre("40 10 03 00 33 1A 03", "40 12 03 00 33 1A"));
    EXPECT_EQ(SequenceNumber, 0x13);
}

TEST_F(TransferTest, UploadTableBReusesOneDataHeaderForEveryEntry)
{
    // Unlike table A, the top byte of the first word is sent too: 0xFFF57862 goes out as 62 78 F5
    // FF. Each entry is three 32-bit words, low byte first, making 12 payload bytes and a length
    // field of 0x0E.
    ASSERT_EQ(hidctl::AppendTableBWords(0xFFF57862, 0x44332211, 0x88776655), 0);
    ASSERT_EQ(AddTableBEntry(1, 3, 1, 0, 0, 0, 0, 1, 0xAABBCCDD, 0x80000000), 0);
    // From 5 the selector takes 5, the shared data header 6, the two index commands 7 and 8, and
    // the closing command 9. Number 6 thus appears twice on the wire, and after a higher one.
    SequenceNumber = 5;
    EXPECT_EQ(UploadTableB(), 0);
    EXPECT_THAT(Written(),
                ElementsAre("40 05 03 00 33 1A 03", "40 07 04 00 3F 1A",
                            "40 06 0E 00 3E 1A 62 78 F5 FF 11 22 33 44 55 66 77 88",
                            "40 08 04 00 3F 1A 01",
                            "40 06 0E 00 3E 1A 0D 01 08 00 DD CC BB AA 00 00 00 80",
                            "40 09 03 00 33 1A"));
    // One read for each of the six packets, the two data packets with the same number included.
    EXPECT_EQ(Reads(), 6);
    EXPECT_EQ(hidctl::TableBWordCount(), 6);
}

TEST_F(TransferTest, UploadTableBSendsAFullTable)
{
    // Each word depends on the entry in a different way, so a swapped word or a wrong entry shows
    // up in the bytes.
    for (uint32_t i = 0; i < TABLE_B_CAPACITY; ++i)
        ASSERT_EQ(hidctl::AppendTableBWords(i, (i << 16) | 0xABCD, ~i), 0);
    EXPECT_EQ(UploadTableB(), 0);
    Lines written = Written();
    // One selector, an index and a data packet for each of 1824 entries, and one closing command:
    // 1 + 2 * 1824 + 1 = 3650.
    ASSERT_EQ(written.size(), 3650u);
    EXPECT_EQ(written[1], "40 02 04 00 3F 1A");
    EXPECT_EQ(written[2], "40 01 0E 00 3E 1A 00 00 00 00 CD AB 00 00 FF FF FF FF");
    EXPECT_EQ(written[3647], "40 21 04 00 3F 1A 1F 07"); // index 1823, sequence 1825 mod 256
    EXPECT_EQ(written[3648], "40 01 0E 00 3E 1A 1F 07 00 00 CD AB 1F 07 E0 F8 FF FF");
    EXPECT_EQ(written[3649], "40 22 03 00 33 1A");
    // Data packets sit at the even positions from 2 to 3648. Seventeen characters are six bytes in
    // hex with the spaces between them, so this compares the header and code bytes and leaves the
    // payload out.
    for (size_t w = 2; w < 3649; w += 2)
        ASSERT_EQ(written[w].substr(0, 17), "40 01 0E 00 3E 1A") << w;
}

class UploadTableBFaultTest : public TransferTest, public testing::WithParamInterface<Fault> {};

// Three entries: selector, then index and data per entry, then the closing command; every
// packet reads its acknowledgement, so write k and read k belong together.
TEST_P(UploadTableBFaultTest, ReportsTheFaultAndResendsNothing)
{
    const Fault &f = GetParam();
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(hidctl::AppendTableBWords(0x100 + i, 0x200 + i, 0x300 + i), 0);
    // The last zeros of each entry are cut from the text: the word 0x300 is sent as 00 03 00 00,
    // but its line ends at 03.
    Lines faultless{"40 00 03 00 33 1A 03",
                    "40 02 04 00 3F 1A",
                    "40 01 0E 00 3E 1A 00 01 00 00 00 02 00 00 00 03",
                    "40 03 04 00 3F 1A 01",
                    "40 01 0E 00 3E 1A 01 01 00 00 01 02 00 00 01 03",
                    "40 04 04 00 3F 1A 02",
                    "40 01 0E 00 3E 1A 02 01 00 00 02 02 00 00 02 03",
                    "40 05 03 00 33 1A"};
    Inject(f, std::vector<fake::Reply>(8, kAck));
    EXPECT_EQ(Quietly(UploadTableB), f.result);
    EXPECT_EQ(Written(), Prefix(faultless, f.writes));
    EXPECT_EQ(hidctl::TableBWordCount(), 9);
}

// A flagged index command stops the upload without a closing command, so data can't land under the
// wrong index. A flagged data packet is remembered: the remaining entries and the closing command
// still go out, and the result is -1 at the end. The later acknowledgements merely time out in
// these cases, so that -1 comes from the remembered flag.
INSTANTIATE_TEST_SUITE_P(
    Faults, UploadTableBFaultTest,
    testing::Values(
        WriteFails("selectorWriteFails", 0, -1, 1),
        WriteFails("firstIndexWriteFails", 1, -1, 2),
        WriteFails("firstDataWriteFailsAndTheLinkIsGone", 2, -1, 3),
        WriteFails("secondIndexWriteFails", 3, -1, 4),
        WriteFails("lastDataWriteFails", 6, -1, 7),
        WriteFails("closingWriteFailsUnexamined", 7, 0, 8),
        ReadIs("selectorFlagged", 0, kFlagged, -1, 1),
        ReadIs("firstIndexFlaggedStops", 1, kFlagged, -1, 2),
        ReadIs("firstDataFlaggedTheRestStillSent", 2, kFlagged, -1, 8),
        ReadIs("secondIndexFlaggedStops", 3, kFlagged, -1, 4),
        ReadIs("secondDataFlagged", 4, kFlagged, -1, 8),
        ReadIs("lastIndexFlaggedStops", 5, kFlagged, -1, 6),
        ReadIs("lastDataFlagged", 6, kFlagged, -1, 8),
        ReadIs("closingFlaggedUnexamined", 7, kFlagged, 0, 8),
        ReadIs("dataAcknowledgementMissing", 4, fake::timeout(), 0, 8),
        ReadIs("dataAcknowledgementReadFails", 2, fake::failure(), -1, 3),
        ReadIs("lastDataAcknowledgementReadFails", 6, fake::failure(), -1, 7)),
    CaseName());

// ---- UploadBytesA / UploadBytesB ----

struct BytesCase {
    const char *name;
    // Selects the function under test and with it the index command: UploadBytesA starts with the
    // one-byte 0x1A32, UploadBytesB with the two-byte 0x1A3F.
    bool stringB;
    std::vector<uint8_t> bytes;
    Lines data; // the data packet's reports
    int result;
};

class UploadBytesTest : public TransferTest, public testing::WithParamInterface<BytesCase> {};

TEST_P(UploadBytesTest, SendsTheStringBetweenTheBracket)
{
    const BytesCase &c = GetParam();
    // The functions take an unsigned count, so the size is converted once and then compared with
    // the row's length below.
    uint32_t count = static_cast<uint32_t>(c.bytes.size());
    int result = c.stringB ? UploadBytesB(c.bytes.data(), count) : UploadBytesA(c.bytes.data(), count);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Written(), Join({{"40 00 03 00 33 1A 01", c.stringB ? "40 01 04 00 3F 1A" : "40 01 03 00 32 1A"},
                               c.data, {"40 03 03 00 33 1A"}}));
    EXPECT_EQ(CommandTable[CMD_1A34].length, count);
}

// A string of exactly two bytes goes out swapped, while one or three bytes keep their order. The
// result is 6 plus the count while one report is enough, 64 for 58 bytes; beyond that it counts
// whole reports, so 59 bytes give 128 and 256 bytes give 320. The limits are 64 bytes for A and
// 256 for B.
INSTANTIATE_TEST_SUITE_P(
    Strings, UploadBytesTest,
    testing::Values(
        BytesCase{"oneByte", false, {0xAB}, {"40 02 03 00 34 1A AB"}, 7},
        BytesCase{"twoBytesGoSwapped", false, {0x12, 0x34}, {"40 02 04 00 34 1A 34 12"}, 8},
        BytesCase{"threeBytesInOrder", false, {0x12, 0x34, 0x56}, {"40 02 05 00 34 1A 12 34 56"}, 9},
        BytesCase{"bTwoBytesGoSwapped", true, {0x12, 0x34}, {"40 02 04 00 34 1A 34 12"}, 8},
        BytesCase{"fiftyEightFitOneReport", false, PatternBytes(58), DataReports("40 02 3C 00 34 1A", 58), 64},
        BytesCase{"fiftyNineTakeTwo", false, PatternBytes(59), DataReports("40 02 3D 00 34 1A", 59), 128},
        BytesCase{"mostForA", false, PatternBytes(64), DataReports("40 02 42 00 34 1A", 64), 128},
        BytesCase{"mostForBInFiveReports", true, PatternBytes(256), DataReports("40 02 02 01 34 1A", 256), 320}),
    CaseName());

TEST_F(TransferTest, UploadBytesRefusesCountsAndNullBeforeSending)
{
    // One byte more than B accepts, so even the count of 257 is backed by real memory and the
    // refusal is due to the count alone.
    std::vector<uint8_t> bytes = PatternBytes(257);
    // The values 99 and 7 are markers. If a refusal came after the row's length was set or a
    // number was taken, the checks at the end would see them changed.
    CommandTable[CMD_1A34].length = 99;
    SequenceNumber = 7;
    EXPECT_EQ(UploadBytesA(bytes.data(), 0), -1);
    EXPECT_EQ(UploadBytesA(bytes.data(), 65), -1);
    EXPECT_EQ(UploadBytesA(nullptr, 3), -1);
    EXPECT_EQ(UploadBytesB(bytes.data(), 0), -1);
    EXPECT_EQ(UploadBytesB(bytes.data(), 257), -1);
    EXPECT_EQ(UploadBytesB(nullptr, 3), -1);
    // Taken as a signed number this count would be -1 and pass a test against the upper limit, so
    // the comparison has to be unsigned.
    EXPECT_EQ(UploadBytesA(bytes.data(), 0xFFFFFFFF), -1);
    EXPECT_THAT(Written(), IsEmpty());
    EXPECT_EQ(SequenceNumber, 7);
    EXPECT_EQ(CommandTable[CMD_1A34].length, 99);
}

class UploadBytesFaultTest : public TransferTest, public testing::WithParamInterface<Fault> {};

// Three bytes: selector, index, data, closing command, each acknowledged.
TEST_P(UploadBytesFaultTest, OnlyTheDataPacketDecidesTheResult)
{
    const Fault &f = GetParam();
    const uint8_t bytes[] = {0x12, 0x34, 0x56};
    Lines faultless{"40 00 03 00 33 1A 01", "40 01 03 00 32 1A", "40 02 05 00 34 1A 12 34 56",
                    "40 03 03 00 33 1A"};
    // The four answers belong to selector, index, data and closing command in that order, so read
    // k answers write k.
    Inject(f, std::vector<fake::Reply>(4, kAck));
    EXPECT_EQ(Quietly([&] { return UploadBytesA(bytes, 3); }), f.result);
    EXPECT_EQ(Written(), Prefix(faultless, f.writes));
}

// The success value is 9, six bytes of header and code plus three of data. Flagged answers to the
// other three packets leave it unchanged, unlike UploadTableA, which stops at a flagged selector.
// A failed selector write still gives -1, because the data packet can't be sent on a lost link.
INSTANTIATE_TEST_SUITE_P(
    Faults, UploadBytesFaultTest,
    testing::Values(WriteFails("selectorWriteFailsAndTheLinkIsGone", 0, -1, 1),
                    WriteFails("dataWriteFails", 2, -1, 3),
                    ReadIs("selectorFlaggedUnexamined", 0, kFlagged, 9, 4),
                    ReadIs("indexFlaggedUnexamined", 1, kFlagged, 9, 4),
                    ReadIs("dataFlaggedClosingStillSent", 2, kFlagged, -1, 4),
                    ReadIs("closingFlaggedUnexamined", 3, kFlagged, 9, 4)),
    CaseName());

// ---- ReadTableA ----

TEST_F(TransferTest, ReadTableAOfNothingReadsOneReportAndEmptiesTheTable)
{
    // The three entries are there to show that reading back zero entries empties the table instead
    // of leaving it alone.
    FillTableA(3);
    QueueAll({kAck, kAck, fake::reply(0, 0x0102, {0x62, 0x78, 0x05}), kAck});
    // The result is the length value from the reply, handed on as it came, even though the reply
    // here supplies only three bytes. It is not an entry count.
    EXPECT_EQ(ReadTableA(0), 0x0102);
    // The read request carries sequence number 0 and takes none from the counter, so the closing
    // command has number 2 right after the index command's 1.
    EXPECT_THAT(Written(), ElementsAre("40 00 03 00 33 1A 02", "40 01 03 00 32 1A",
                                       "C0 00 02 00 34 1A", "40 02 03 00 33 1A"));
    EXPECT_EQ(hidctl::TableAEntryCount(), 0);
    EXPECT_EQ(QueuedLeft(), 0);
}

TEST_F(TransferTest, ReadTableAMakesWordsOfThreeReplyBytes)
{
    // The length value 0xFFFF must come back as 65535. Passing through a signed 16-bit type would
    // turn it into -1 and look like a failure.
    QueueAll({kAck, kAck, fake::reply(0, 0xFFFF, {0x62, 0x78, 0x05, 0x0D, 0x01, 0x08}), kAck});
    EXPECT_EQ(ReadTableA(2), 0xFFFF);
    ASSERT_EQ(hidctl::TableAEntryCount(), 2);
    // Bytes join low byte first and the top byte of the word is zero: 62 78 05 becomes 0x057862,
    // the reverse of what UploadTableA sends.
    EXPECT_EQ(hidctl::TableAWord(0), 0x57862u);
    EXPECT_EQ(hidctl::TableAWord(1), 0x8010Du);
    int32_t b0, b2, b8, b12;
    uint8_t f16, f17, f18, f19;
    EXPECT_EQ(GetTableAEntry(0, &b0, &b2, &b8, &b12, &f16, &f17, &f18, &f19), 0);
    EXPECT_EQ(b2, 24);
    EXPECT_EQ(f18, 1);
}

TEST_F(TransferTest, ReadTableAKeepsBits20To23FromTheDeviceAndGetIgnoresThem)
{
    // The third byte 0xF5 has the four flags in its low half and bits 20 to 23 in its high half.
    // The stored word keeps both, while the decoded fields match those of 0x05.
    QueueAll({kAck, kAck, fake::reply(0, 3, {0x62, 0x78, 0xF5}), kAck});
    EXPECT_EQ(ReadTableA(1), 3);
    EXPECT_EQ(hidctl::TableAWord(0), 0xF57862u);
    // Preset values that differ from the expected ones show that each output was really written,
    // the zero flags included, since those start at 9.
    int32_t b0 = 0, b2 = 0, b8 = 0, b12 = 0;
    uint8_t f16 = 9, f17 = 9, f18 = 9, f19 = 9;
    EXPECT_EQ(GetTableAEntry(0, &b0, &b2, &b8, &b12, &f16, &f17, &f18, &f19), 0);
    EXPECT_EQ((std::vector<int>{b0, b2, b8, b12, f16, f17, f18, f19}),
              (std::vector<int>{2, 24, 8, 7, 1, 0, 1, 0}));
}

struct ReadTableACase {
    const char *name;
    int count;
    int reports; // reply reports read
};

class ReadTableATest : public TransferTest, public testing::WithParamInterface<ReadTableACase> {};

TEST_P(ReadTableATest, ReadsAsManyReportsAsTheCountNeeds)
{
    const ReadTableACase &c = GetParam();
    // The length value 0x1234 has nothing to do with the real size. That the read still fetches
    // the right number of reports shows that the requested count decides, not the reply's own
    // length.
    std::vector<fake::Reply> reply = PatternReply(0x1234, 3 * c.count);
    ASSERT_EQ(reply.size(), static_cast<size_t>(c.reports));
    QueueAll({kAck, kAck});
    QueueAll(reply);
    Queue(kAck);
    EXPECT_EQ(ReadTableA(c.count), 0x1234);
    EXPECT_THAT(Written(), ElementsAre("40 00 03 00 33 1A 02", "40 01 03 00 32 1A",
                                       "C0 00 02 00 34 1A", "40 02 03 00 33 1A"));
    // Three reads are for the acknowledgements of selector, index and closing command; the rest
    // belong to the reply.
    EXPECT_EQ(Reads(), 3 + c.reports);
    EXPECT_EQ(QueuedLeft(), 0);
    ASSERT_EQ(hidctl::TableAEntryCount(), c.count);
    for (int i = 0; i < c.count; ++i)
        ASSERT_EQ(hidctl::TableAWord(i), Pattern(3 * i) | (uint32_t{Pattern(3 * i + 1)} << 8) |
                                             (uint32_t{Pattern(3 * i + 2)} << 16))
            << i;
}

// A reply has no code bytes after its four header bytes, so its first report holds 60 payload
// bytes and not 58. Twenty entries fill it exactly, 41 make 123 bytes and fit the 124 of two
// reports, and 42 make 126 and need a third. The full 384 bytes are 60, five times 64 and 4.
INSTANTIATE_TEST_SUITE_P(Counts, ReadTableATest,
                         testing::Values(ReadTableACase{"one", 1, 1},
                                         ReadTableACase{"twentyInOneReport", 20, 1},
                                         ReadTableACase{"twentyOneInTwo", 21, 2},
                                         ReadTableACase{"fortyOneInTwo", 41, 2},
                                         ReadTableACase{"fortyTwoInThree", 42, 3},
                                         ReadTableACase{"fullInSeven", 128, 7}),
                         CaseName());

TEST_F(TransferTest, ReadTableARefusesCountsOutsideTheTable)
{
    // Existing entries show that a refused count leaves the table as it was, in contrast to a
    // count of zero, which empties it.
    FillTableA(2);
    EXPECT_EQ(ReadTableA(129), -1);
    EXPECT_EQ(ReadTableA(-1), -1);
    EXPECT_EQ(ReadTableA(INT32_MIN), -1);
    EXPECT_THAT(Written(), IsEmpty());
    EXPECT_EQ(hidctl::TableAEntryCount(), 2);
}

struct ReadFault {
    Fault fault;
    // Kept apart from the result because a call can return -1 after the table has already been
    // replaced.
    bool replaced; // the table holds the new data
};

// Names cases that wrap a Fault by the fault's name.
struct FaultName {
    template <typename P>
    std::string operator()(const testing::TestParamInfo<P> &param) const
    {
        return param.param.fault.name;
    }
};

class ReadTableAFaultTest : public TransferTest, public testing::WithParamInterface<ReadFault> {};

// 128 entries: writes selector, index, request, closing; reads the two acknowledgements,
// seven reply reports and the closing acknowledgement.
TEST_P(ReadTableAFaultTest, LeavesTableAAsItWasUnlessEveryReportArrived)
{
    const Fault &f = GetParam().fault;
    // One known entry marks the old state. It differs from the incoming data in count, 1 against
    // 128, so a partly replaced table can't be mistaken for it.
    ASSERT_EQ(AddTableAEntry(2, 24, 8, 7, 1, 0, 1, 0), 0);
    // The answers fall at positions 0 and 1 for the opening, 2 to 8 for the seven reply reports
    // and 9 for the closing command. The reads named in the fault list use these positions.
    std::vector<fake::Reply> faultless{kAck, kAck};
    for (const fake::Reply &r : PatternReply(386, 384))
        faultless.push_back(r);
    faultless.push_back(kAck);
    Inject(f, faultless);
    EXPECT_EQ(Quietly([] { return ReadTableA(128); }), f.result);
    EXPECT_EQ(Written(), Prefix({"40 00 03 00 33 1A 02", "40 01 03 00 32 1A", "C0 00 02 00 34 1A",
                                 "40 02 03 00 33 1A"},
                                f.writes));
    if (GetParam().replaced) {
        EXPECT_EQ(hidctl::TableAEntryCount(), 128);
    } else {
        ASSERT_EQ(hidctl::TableAEntryCount(), 1);
        EXPECT_EQ(hidctl::TableAWord(0), 0x57862u);
    }
}

// A flagged selector or index ends the call before the request. Once the request is out, a
// missing, flagged or empty reply still leads to the closing command, so four writes are made; a
// failed read loses the link and leaves three. Trouble in the closing step gives -1 although the
// new entries are already in place.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReadTableAFaultTest,
    testing::Values(
        ReadFault{ReadIs("selectorFlagged", 0, kFlagged, -1, 1), false},
        ReadFault{ReadIs("indexFlaggedNoClosing", 1, kFlagged, -1, 2), false},
        ReadFault{ReadIs("firstReplyFlaggedThenClosed", 2, fake::reply(PACKET_ERROR, 386, {1}), -1, 4), false},
        ReadFault{ReadIs("firstReplyMissingThenClosed", 2, fake::timeout(), -1, 4), false},
        ReadFault{ReadIs("firstReplyEmptyThenClosed", 2, fake::reply(0, 0, {1}), -1, 4), false},
        ReadFault{WriteFails("requestWriteFails", 2, -1, 3), false},
        ReadFault{ReadIs("secondReportMissingThenClosed", 3, fake::timeout(), -1, 4), false},
        ReadFault{ReadIs("lastReportMissingThenClosed", 8, fake::timeout(), -1, 4), false},
        ReadFault{ReadIs("secondReportFailsLinkGone", 3, fake::failure(), -1, 3), false},
        ReadFault{ReadIs("lastReportFailsLinkGone", 8, fake::failure(), -1, 3), false},
        ReadFault{ReadIs("closingFlaggedAfterReplacing", 9, kFlagged, -1, 4), true},
        ReadFault{WriteFails("closingWriteFailsAfterReplacing", 3, -1, 4), true}),
    FaultName());

// ---- ReadTableB ----

TEST_F(TransferTest, ReadTableBSkipsAnIndexWhoseReadFails)
{
    // The old words are sevens, so any left over would show up among the values checked below.
    ASSERT_EQ(hidctl::AppendTableBWords(7, 7, 7), 0);
    // Each pair is an index acknowledgement and the answer to the read request. The second request
    // is flagged, so a third index is tried to reach the two entries asked for.
    QueueAll({kAck,
              kAck, fake::reply(0, 12, {0x62, 0x78, 0x05, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
              kAck, kFlagged,
              kAck, fake::reply(0, 12, {0x0D, 0x01, 0x08, 0xF0, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}),
              kAck});
    EXPECT_EQ(ReadTableB(2), 0);
    EXPECT_THAT(Written(), ElementsAre("40 00 03 00 33 1A 03",
                                       "40 01 04 00 3F 1A", "C0 00 02 00 3E 1A",
                                       "40 02 04 00 3F 1A 01", "C0 00 02 00 3E 1A",
                                       "40 03 04 00 3F 1A 02", "C0 00 02 00 3E 1A",
                                       "40 04 03 00 33 1A"));
    // Entries are stored without a gap: words 3 to 5 come from device index 2 because index 1 was
    // skipped. After a skip, the position in the table no longer equals the index on the device.
    ASSERT_EQ(hidctl::TableBWordCount(), 6);
    EXPECT_EQ(hidctl::TableBWord(0), 0x57862u);
    EXPECT_EQ(hidctl::TableBWord(1), 0x44332211u);
    EXPECT_EQ(hidctl::TableBWord(2), 0x88776655u);
    EXPECT_EQ(hidctl::TableBWord(3), 0xF008010Du); // all 32 bits kept
    EXPECT_EQ(hidctl::TableBWord(4), 1u);
    EXPECT_EQ(hidctl::TableBWord(5), 2u);
    EXPECT_EQ(QueuedLeft(), 0);
}

TEST_F(TransferTest, ReadTableBOfNothingRequestsNoIndex)
{
    ASSERT_EQ(hidctl::AppendTableBWords(7, 7, 7), 0);
    // No answers are queued, so the selector and closing acknowledgements time out. As with the
    // uploads, that alone doesn't make the call fail.
    EXPECT_EQ(ReadTableB(0), 0);
    EXPECT_THAT(Written(), ElementsAre("40 00 03 00 33 1A 03", "40 01 03 00 33 1A"));
    EXPECT_EQ(hidctl::TableBWordCount(), 0);
}

TEST_F(TransferTest, ReadTableBRefusesCountsOutsideTheTable)
{
    ASSERT_EQ(hidctl::AppendTableBWords(7, 7, 7), 0);
    // The capacity is 1824 entries. The check comes before the table is emptied and before
    // anything is sent, so the three old words remain.
    EXPECT_EQ(ReadTableB(1825), -1);
    EXPECT_EQ(ReadTableB(-1), -1);
    EXPECT_THAT(Written(), IsEmpty());
    EXPECT_EQ(hidctl::TableBWordCount(), 3);
}

// A device that acknowledges every packet and answers each 0x1A3E read with the words of the
// last index selected: index, index + 0x10000, ~index.
void AnswerEveryIndex()
{
    // The answer is queued while the write is being made, so it is ready when the read that
    // follows asks for it. The index is static in order to last from the index command to the read
    // request after it.
    fake::state().on_write = [](const fake::Report &r) {
        static uint32_t index = 0;
        // Positions here are one higher than in the hex lines, because r[0] comes before the
        // packet. The code 0x1A3F is therefore at 5 and 6, and the index follows at 7 and 8, low
        // byte first.
        if (r[1] == 0x40 && r[5] == 0x3F && r[6] == 0x1A)
            index = r[7] | (uint32_t{r[8]} << 8);
        // Anything that isn't a read request gets a plain acknowledgement, including the selector
        // and the closing command.
        if (r[1] != 0xC0) {
            fake::state().replies.push_back(kAck);
            return;
        }
        fake::Reply reply = fake::reply(0, 12, {});
        uint32_t words[3] = {index, index + 0x10000, ~index};
        // The payload starts behind the four header bytes, and each word is laid down low byte
        // first, the order in which ReadTableB puts it together again.
        for (int w = 0; w < 3; ++w)
            for (int b = 0; b < 4; ++b)
                reply.bytes[static_cast<size_t>(4 + 4 * w + b)] = static_cast<uint8_t>(words[w] >> (8 * b));
        fake::state().replies.push_back(reply);
    };
}

TEST_F(TransferTest, ReadTableBFillsTheTableToItsCapacity)
{
    AnswerEveryIndex();
    EXPECT_EQ(ReadTableB(1824), 0);
    Lines written = Written();
    ASSERT_EQ(written.size(), 3650u);
    // Requests take no sequence number, so index i is sent with i + 1: for 1823 that is 1824,
    // which is 0x20 modulo 256. The closing command follows with 0x21.
    EXPECT_EQ(written[3647], "40 20 04 00 3F 1A 1F 07");
    EXPECT_EQ(written[3648], "C0 00 02 00 3E 1A");
    EXPECT_EQ(written[3649], "40 21 03 00 33 1A");
    ASSERT_EQ(hidctl::TableBWordCount(), 5472);
    EXPECT_EQ(hidctl::TableBWord(5469), 1823u);
    // 0x10000 plus 1823, which is 0x71F. With three words per entry, the last entry begins at word
    // 3 * 1823 = 5469.
    EXPECT_EQ(hidctl::TableBWord(5470), 0x1071Fu);
    EXPECT_EQ(hidctl::TableBWord(5471), ~1823u);
}

TEST_F(TransferTest, ReadTableBGivesUpPastTheLastIndexWithoutClosing)
{
    // These words are gone at the end, since the table is emptied once the selector step is over,
    // before the first index is tried.
    ASSERT_EQ(hidctl::AppendTableBWords(7, 7, 7), 0);
    EXPECT_EQ(ReadTableB(1), -1); // no read is ever answered
    Lines written = Written();
    // One selector plus an index and a request for each of the 1824 indexes make 3649 writes. A
    // call for a single entry can thus run through the whole device when nothing answers.
    ASSERT_EQ(written.size(), 3649u);
    EXPECT_EQ(written[3647], "40 20 04 00 3F 1A 1F 07");
    EXPECT_EQ(written[3648], "C0 00 02 00 3E 1A");
    EXPECT_EQ(hidctl::TableBWordCount(), 0);
}

class ReadTableBFaultTest : public TransferTest, public testing::WithParamInterface<ReadFault> {};

// Two entries: writes selector, (index, request) twice, closing; each write reads one answer.
TEST_P(ReadTableBFaultTest, StopsWhereTheBracketBreaks)
{
    const Fault &f = GetParam().fault;
    ASSERT_EQ(hidctl::AppendTableBWords(7, 7, 7), 0);
    // The same entry answers both requests; its first word 1 is easily told from the 7 of the old
    // contents.
    fake::Reply entry = fake::reply(0, 12, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
    Inject(f, {kAck, kAck, entry, kAck, entry, kAck});
    EXPECT_EQ(Quietly([] { return ReadTableB(2); }), f.result);
    EXPECT_EQ(Written(), Prefix({"40 00 03 00 33 1A 03", "40 01 04 00 3F 1A", "C0 00 02 00 3E 1A",
                                 "40 02 04 00 3F 1A 01", "C0 00 02 00 3E 1A", "40 03 03 00 33 1A"},
                                f.writes));
    // A failed selector leaves the old three words, and one new entry is three words as well. The
    // count can't tell these apart, so the first word has to: 7 is old, 1 is new.
    if (f.replaceRead == 0) {
        EXPECT_EQ(hidctl::TableBWordCount(), 3); // not yet emptied
        EXPECT_EQ(hidctl::TableBWord(0), 7u);
    } else {
        ASSERT_EQ(hidctl::TableBWordCount(), GetParam().replaced ? 6 : 3);
        EXPECT_EQ(hidctl::TableBWord(0), 1u);
    }
}

// Unlike ReadTableA, a broken transfer doesn't restore the old table: a flagged second index
// returns -1 and keeps the entry already read. A flagged closing command also gives -1, with both
// entries stored.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReadTableBFaultTest,
    testing::Values(ReadFault{ReadIs("selectorFlagged", 0, kFlagged, -1, 1), false},
                    ReadFault{ReadIs("secondIndexFlaggedKeepsTheFirstEntry", 3, kFlagged, -1, 4), false},
                    ReadFault{ReadIs("closingFlagged", 5, kFlagged, -1, 6), true}),
    FaultName());

// ---- ReadBytesA / ReadBytesB ----

constexpr size_t kGuard = 8;

struct ReadBytesCase {
    const char *name;
    bool stringB;
    uint32_t count;
    int reports;
};

class ReadBytesTest : public TransferTest, public testing::WithParamInterface<ReadBytesCase> {};

TEST_P(ReadBytesTest, CopiesCountBytesAndNotOneMore)
{
    const ReadBytesCase &c = GetParam();
    // The reply claims a length of 0x00FF whatever the count is, so the number of bytes copied
    // must come from the caller's count.
    std::vector<fake::Reply> reply = PatternReply(0x00FF, static_cast<int>(c.count));
    ASSERT_EQ(reply.size(), static_cast<size_t>(c.reports));
    QueueAll({kAck, kAck});
    QueueAll(reply);
    Queue(kAck);
    // The extra bytes at the end hold 0xEE and must still hold it afterwards. A copy of whole
    // reports instead of the exact count would overwrite them: for 61 bytes the second report
    // carries up to 64 but just one is wanted.
    std::vector<uint8_t> dest(c.count + kGuard, 0xEE);
    // Success is 0 here, not the reply's length as with ReadTableA.
    EXPECT_EQ(c.stringB ? ReadBytesB(dest.data(), c.count) : ReadBytesA(dest.data(), c.count), 0);
    EXPECT_THAT(Written(), ElementsAre("40 00 03 00 33 1A 01",
                                       c.stringB ? "40 01 04 00 3F 1A" : "40 01 03 00 32 1A",
                                       "C0 00 02 00 34 1A", "40 02 03 00 33 1A"));
    EXPECT_EQ(Reads(), 3 + c.reports);
    EXPECT_EQ(QueuedLeft(), 0);
    std::vector<uint8_t> expected = PatternBytes(static_cast<int>(c.count));
    expected.insert(expected.end(), kGuard, 0xEE);
    EXPECT_TRUE(dest == expected);
}

// The steps lie at 60 and 124 bytes, the capacity of one and two reports. For 256 bytes the split
// is 60, three times 64 and 4. The largest count leaves 65475 bytes after the first report, which
// take 1024 more, 1025 in all. A count of zero still has to fetch the one report the device sends.
INSTANTIATE_TEST_SUITE_P(Counts, ReadBytesTest,
                         testing::Values(ReadBytesCase{"nothingStillReadsOneReport", false, 0, 1},
                                         ReadBytesCase{"sixtyInOne", false, 60, 1},
                                         ReadBytesCase{"sixtyOneInTwo", false, 61, 2},
                                         ReadBytesCase{"hundredTwentyFourInTwo", false, 124, 2},
                                         ReadBytesCase{"hundredTwentyFiveInThree", false, 125, 3},
                                         ReadBytesCase{"bSixtyOneInTwo", true, 61, 2},
                                         ReadBytesCase{"bTwoHundredFiftySixInFive", true, 256, 5},
                                         ReadBytesCase{"largest", false, 65535, 1025}),
                         CaseName());

TEST_F(TransferTest, ReadBytesRefusesWhatNoReplyCanDescribeAndNullBuffers)
{
    // Four bytes are enough because the oversized counts must be refused before anything is
    // copied.
    uint8_t dest[4] = {};
    // A reply's length value has 16 bits, so 65535 is the largest count accepted and 65536 the
    // first one refused.
    EXPECT_EQ(ReadBytesA(dest, 65536), -1);
    EXPECT_EQ(ReadBytesB(dest, 0xFFFFFFFF), -1);
    EXPECT_EQ(ReadBytesA(nullptr, 1), -1);
    EXPECT_EQ(ReadBytesB(nullptr, 1), -1);
    EXPECT_THAT(Written(), IsEmpty());
    // With a count of zero the null check doesn't apply and the usual exchange takes place:
    // selector, index, request and closing command, with the reply's bytes dropped.
    QueueAll({kAck, kAck, fake::ok({1, 2, 3}), kAck});
    EXPECT_EQ(ReadBytesA(nullptr, 0), 0); // nothing to copy, so no buffer needed
    EXPECT_EQ(Written().size(), 4u);
}

struct ReadBytesFault {
    Fault fault;
    // Bytes are copied as each report arrives, so a failed call can leave the front part of the
    // buffer changed. The possible values here follow the report boundaries: 60, 124, 188 and
    // finally 200.
    size_t filled; // bytes of dest written
};

class ReadBytesFaultTest : public TransferTest, public testing::WithParamInterface<ReadBytesFault> {};

// 200 bytes: writes selector, index, request, closing; reads two acknowledgements, four reply
// reports (60 + 64 + 64 + 12 bytes) and the closing acknowledgement.
TEST_P(ReadBytesFaultTest, FailsWithTheBytesOfTheReportsThatArrived)
{
    const Fault &f = GetParam().fault;
    // Reads 0 and 1 are the opening acknowledgements, 2 to 5 the four reply reports and 6 the
    // closing acknowledgement.
    std::vector<fake::Reply> faultless{kAck, kAck};
    for (const fake::Reply &r : PatternReply(200, 200))
        faultless.push_back(r);
    faultless.push_back(kAck);
    Inject(f, faultless);
    std::vector<uint8_t> dest(200 + kGuard, 0xEE);
    EXPECT_EQ(Quietly([&] { return ReadBytesA(dest.data(), 200); }), f.result);
    EXPECT_EQ(Written(), Prefix({"40 00 03 00 33 1A 01", "40 01 03 00 32 1A", "C0 00 02 00 34 1A",
                                 "40 02 03 00 33 1A"},
                                f.writes));
    std::vector<uint8_t> expected = PatternBytes(static_cast<int>(GetParam().filled));
    // Fills up with the guard value from the last arrived byte to the end, so the comparison also
    // proves that the part of the buffer that got no data was left alone.
    expected.resize(200 + kGuard, 0xEE);
    EXPECT_TRUE(dest == expected);
}

// A first reply that is flagged or missing gives -2; the other faults listed give -1, a failed
// request write among them. The closing command is still sent after a missing report but not after
// a failed read, which loses the link. A flagged closing command returns -1 although all 200 bytes
// have arrived, so the result alone doesn't tell whether the buffer is complete.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReadBytesFaultTest,
    testing::Values(
        ReadBytesFault{ReadIs("selectorFlagged", 0, kFlagged, -1, 1), 0},
        ReadBytesFault{ReadIs("indexFlaggedNoClosing", 1, kFlagged, -1, 2), 0},
        ReadBytesFault{ReadIs("firstReplyFlaggedIsMinusTwo", 2, fake::reply(PACKET_ERROR, 200, {1}), -2, 4), 0},
        ReadBytesFault{ReadIs("firstReplyMissingIsMinusTwo", 2, fake::timeout(), -2, 4), 0},
        ReadBytesFault{WriteFails("requestWriteFailsIsMinusOne", 2, -1, 3), 0},
        ReadBytesFault{ReadIs("secondReportMissingThenClosed", 3, fake::timeout(), -1, 4), 60},
        ReadBytesFault{ReadIs("thirdReportFailsLinkGone", 4, fake::failure(), -1, 3), 124},
        ReadBytesFault{ReadIs("lastReportMissingThenClosed", 5, fake::timeout(), -1, 4), 188},
        ReadBytesFault{ReadIs("closingFlagged", 6, kFlagged, -1, 4), 200}),
    FaultName());

} // namespace
