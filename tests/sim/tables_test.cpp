// Uploads followed by read-backs of whole tables and byte strings, and 0x1A3B blocks written
// and read, through the real library and the emulated device.
#include "sim_fixture.h"

namespace {

// Checks that bulk data survives the trip to the emulated device and back. The table tests fill
// the library's local table, upload it, clear the local copy and read it back, comparing entries
// as text lines. The byte-string and 0x1A3B tests send a buffer and read into a second one filled
// beforehand with a marker. Case sizes sit on both sides of the points where a transfer needs
// another report, and at the largest sizes used. Two further tests store several items before
// reading any, to show that they do not overwrite one another.
class TablesTest : public SimTest {};

// Entry i of a test table: every field and flag varies with i.
struct Fields {
    int32_t f[4];
    uint8_t flag[4];
};

// Entry 13 gives fields 1, 13, 6, 5 and flags 1, 0, 4, 8. The flags are deliberately not reduced
// to 0 or 1. The combination repeats only after 400 entries, so the 128 entries of a full table A
// all differ and a swapped pair would show.
Fields EntryFields(int i)
{
    return {{i % 4, i % 25, 1 + i % 8, i % 8},
            {static_cast<uint8_t>(i & 1), static_cast<uint8_t>(i & 2), static_cast<uint8_t>(i & 4),
             static_cast<uint8_t>(i & 8)}};
}

// Reads the library's local table, not the device. An index without an entry gives -1 followed by
// the untouched start values; 9 cannot be mistaken for a flag from EntryFields, which are 0, 1, 2,
// 4 or 8.
std::string TableAEntryLine(int i)
{
    int32_t f[4] = {-1, -1, -1, -1};
    uint8_t g[4] = {9, 9, 9, 9};
    int r = GetTableAEntry(i, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3]);
    return Line(r, f[0], f[1], f[2], f[3], g[0], g[1], g[2], g[3]);
}

std::string TableBEntryLine(int i)
{
    int32_t f[4] = {-1, -1, -1, -1};
    uint8_t g[4] = {9, 9, 9, 9};
    uint32_t w1 = 0xEEEEEEEE, w2 = 0xEEEEEEEE;
    int r = GetTableBEntry(i, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3], &w1, &w2);
    return Line(r, f[0], f[1], f[2], f[3], g[0], g[1], g[2], g[3], w1, w2);
}

struct CountCase {
    const char *name;
    int count;
};

// At 3 bytes per entry, 20 entries fill 60 bytes, the most one report can carry after its 4-byte
// header, and 21 need a second report.
const CountCase kTableACounts[] = {{"Empty", 0},       {"One", 1},         {"OneReport", 20},
                                   {"TwoReports", 21}, {"Capacity", 128}};

class TableATest : public SimTest, public testing::WithParamInterface<CountCase> {};

TEST_P(TableATest, UploadThenReadBackGivesEveryEntry)
{
    const int count = GetParam().count;
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
        Fields e = EntryFields(i);
        ASSERT_EQ(AddTableAEntry(e.f[0], e.f[1], e.f[2], e.f[3], e.flag[0], e.flag[1], e.flag[2], e.flag[3]), 0);
        // Taken from the local table after the add, not from EntryFields, so the comparison is
        // with the values in the form the library stores them.
        sent.push_back(TableAEntryLine(i));
    }
    ASSERT_EQ(UploadTableA(), 0);
    EXPECT_EQ(Device()->table_a_count, count);
    // Without this the entries added above would still be in the local table, and the comparison
    // would pass even if nothing had been read.
    ClearTableA();
    // The reply's length field counts 3 bytes per entry (one byte for an empty table).
    EXPECT_EQ(ReadTableA(count), count == 0 ? 1 : 3 * count);
    std::vector<std::string> read;
    EXPECT_EQ(TableAEntryLine(count), "-1 -1 -1 -1 -1 9 9 9 9") << "no entry beyond the count";
    for (int i = 0; i < count; ++i)
        read.push_back(TableAEntryLine(i));
    EXPECT_EQ(read, sent);
    EXPECT_EQ(Device()->selector, 0) << "the sequence was closed";
}

INSTANTIATE_TEST_SUITE_P(Counts, TableATest, testing::ValuesIn(kTableACounts), CaseName());

const CountCase kTableBCounts[] = {{"Empty", 0}, {"One", 1}, {"Three", 3}, {"Capacity", 1824}};

class TableBTest : public SimTest, public testing::WithParamInterface<CountCase> {};

TEST_P(TableBTest, UploadThenReadBackGivesEveryEntry)
{
    const int count = GetParam().count;
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
        Fields e = EntryFields(i);
        // The two words tell apart entries whose fields repeat after 400. The product wraps from
        // entry 256 on, which is well defined for unsigned values; the complement is different for
        // each entry.
        ASSERT_EQ(AddTableBEntry(e.f[0], e.f[1], e.f[2], e.f[3], e.flag[0], e.flag[1], e.flag[2], e.flag[3],
                                 0x01010101u * static_cast<uint32_t>(i), ~static_cast<uint32_t>(i)), 0);
        sent.push_back(TableBEntryLine(i));
    }
    ASSERT_EQ(UploadTableB(), 0);
    ClearTableB();
    // Success is 0 here, whereas ReadTableA returns the reply's length.
    EXPECT_EQ(ReadTableB(count), 0);
    std::vector<std::string> read;
    // 4008636142 is 0xEEEEEEEE, the start value of both words, so nothing was written for the
    // index past the end.
    EXPECT_EQ(TableBEntryLine(count), "-1 -1 -1 -1 -1 9 9 9 9 4008636142 4008636142");
    for (int i = 0; i < count; ++i)
        read.push_back(TableBEntryLine(i));
    EXPECT_EQ(read, sent);
}

INSTANTIATE_TEST_SUITE_P(Counts, TableBTest, testing::ValuesIn(kTableBCounts), CaseName());

struct BytesCase {
    const char *name;
    bool stringB;
    uint32_t count;
};

// Upload and reply split at different lengths: 58 bytes still go out in one report, while a reply
// holds 60 in its first report and 64 in the next, so 125 bytes need a third.
const BytesCase kBytes[] = {
    {"AOne", false, 1},          {"ATwo", false, 2},         {"AThree", false, 3},
    {"AOneReport", false, 58},   {"ATwoReports", false, 59}, {"AReplyOneReport", false, 60},
    {"AReplyTwoReports", false, 61}, {"AFull", false, 64},   {"BOne", true, 1},
    {"BTwo", true, 2},           {"BReplyTwoReports", true, 61}, {"BReplyThreeReports", true, 125},
    {"BFull", true, 256},
};

class BytesTest : public SimTest, public testing::WithParamInterface<BytesCase> {};

TEST_P(BytesTest, UploadThenReadBackGivesTheString)
{
    const BytesCase &c = GetParam();
    std::vector<uint8_t> bytes(c.count);
    // Steps of 3 modulo 256 do not repeat within 256 bytes, so even in the longest case a byte in
    // the wrong place is noticed.
    for (uint32_t i = 0; i < c.count; ++i)
        bytes[i] = static_cast<uint8_t>(0x30 + i * 3);
    int sent = c.stringB ? UploadBytesB(bytes.data(), c.count) : UploadBytesA(bytes.data(), c.count);
    EXPECT_GT(sent, 0);
    // The host swaps a two-byte string on the way out; the device keeps what it received, so
    // the read-back gives the two bytes swapped as well.
    std::vector<uint8_t> expected = bytes;
    if (c.count == 2)
        std::swap(expected[0], expected[1]);
    const hidsim::Model *m = Device();
    const uint8_t *stored = c.stringB ? m->bytes_b : m->bytes_a;
    // Looks at the device's own memory and stored length, so an upload error cannot be hidden by a
    // matching error in the read.
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + (c.stringB ? m->bytes_b_length : m->bytes_a_length)), expected);
    std::vector<uint8_t> read(c.count, 0xEE);
    EXPECT_EQ(c.stringB ? ReadBytesB(read.data(), c.count) : ReadBytesA(read.data(), c.count), 0);
    EXPECT_EQ(read, expected);
}

INSTANTIATE_TEST_SUITE_P(Strings, BytesTest, testing::ValuesIn(kBytes), CaseName());

// Both uploads come before both reads; otherwise the second upload could overwrite the first
// string unnoticed.
TEST_F(TablesTest, ByteStringsAAndBAreKeptApart)
{
    const uint8_t a[3] = {'a', 'b', 'c'};
    std::vector<uint8_t> b(100, 0x5B);
    ASSERT_GT(UploadBytesA(a, 3), 0);
    ASSERT_GT(UploadBytesB(b.data(), 100), 0);
    uint8_t readA[3] = {};
    std::vector<uint8_t> readB(100);
    EXPECT_EQ(ReadBytesA(readA, 3), 0);
    EXPECT_EQ(ReadBytesB(readB.data(), 100), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(readA), 3), "abc");
    EXPECT_EQ(readB, b);
}

struct BlockCase {
    const char *name;
    uint32_t dataLength;   // bytes written with Set1A3B
    uint32_t requestData;  // data bytes in the Get1A3B request
    // Must not be smaller than dataLength, because the test builds its expectation by extending
    // the written data to this length.
    uint32_t replyLength;
};

const BlockCase kBlocks[] = {
    {"Empty", 0, 0, 0},
    {"Small", 3, 0, 3},
    {"WriteOneReport", 45, 0, 45},
    {"WriteTwoReports", 46, 0, 46},
    {"ReplyTwoReports", 100, 0, 100},
    {"ReplyBeyondTheBlock", 3, 0, 200},
    {"RequestTwoReports", 125, 44, 125},
    {"Largest", 497, 495, 497},
    {"LongReply", 497, 0, 65535},
};

class BlockTest : public SimTest, public testing::WithParamInterface<BlockCase> {};

TEST_P(BlockTest, WriteThenReadGivesTheBlock)
{
    const BlockCase &c = GetParam();
    std::vector<uint8_t> data(c.dataLength);
    for (uint32_t i = 0; i < c.dataLength; ++i)
        data[i] = static_cast<uint8_t>(i ^ 0xA5);
    ASSERT_EQ(Set1A3B(1, 0x11223344, 0x5566, c.dataLength, data.data()), 0);
    std::vector<uint8_t> request(c.requestData, 0x77);
    // The marker is not zero, so padding the library really delivered can be told from bytes it
    // never wrote.
    std::vector<uint8_t> dest(c.replyLength, 0xEE);
    EXPECT_EQ(Get1A3B(1, 0x11223344, 0x5566, c.requestData, c.replyLength, request.data(), dest.data()), 0);
    // The block, then zeros up to the length asked for.
    std::vector<uint8_t> expected = data;
    // For ReplyBeyondTheBlock this adds 197 zeros to the 3 bytes written.
    expected.resize(c.replyLength, 0);
    EXPECT_EQ(dest, expected);
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockTest, testing::ValuesIn(kBlocks), CaseName());

// The second and third header differ from the first in one value each, so the device has to tell
// blocks apart by both. The header with 0x3000 was never written and must read as zeros, not as
// another block's data.
TEST_F(TablesTest, EachBlockHeaderKeepsItsOwnBlock)
{
    const uint8_t one[2] = {1, 1}, two[2] = {2, 2}, three[2] = {3, 3};
    ASSERT_EQ(Set1A3B(0, 0x1000, 1, 2, one), 0);
    ASSERT_EQ(Set1A3B(0, 0x1000, 2, 2, two), 0);
    ASSERT_EQ(Set1A3B(0, 0x2000, 1, 2, three), 0);
    uint8_t a[2] = {}, b[2] = {}, c[2] = {}, none[2] = {9, 9};
    EXPECT_EQ(Get1A3B(0, 0x1000, 1, 0, 2, nullptr, a), 0);
    EXPECT_EQ(Get1A3B(0, 0x1000, 2, 0, 2, nullptr, b), 0);
    EXPECT_EQ(Get1A3B(0, 0x2000, 1, 0, 2, nullptr, c), 0);
    EXPECT_EQ(Get1A3B(0, 0x3000, 1, 0, 2, nullptr, none), 0);
    EXPECT_EQ(Line(a[0], b[0], c[0], none[0], none[1]), "1 2 3 0 0");
}

} // namespace
