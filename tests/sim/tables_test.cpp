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

// Read-backs of every size after uploads of every size: the device's tables and strings are
// memories of their full capacity, so a read of N gets N items (zeros where the upload wrote
// none), and the device sends exactly the reports the read takes: nothing is left over for
// the next command to take as its reply.
enum class Target { TableA, TableB, BytesA, BytesB };

struct ReadBackCase {
    const char *name;
    Target target;
    int uploaded;      // items uploaded first (for the strings, 0 uploads nothing)
    int read;          // items read back
    int replyReports;  // reports of the read's reply (per entry for table B)
};

// clang-format off
const ReadBackCase kReadBacks[] = {
    {"TableA_0_Read0", Target::TableA, 0, 0, 1},          {"TableA_0_Read128", Target::TableA, 0, 128, 7},
    {"TableA_1_Read0", Target::TableA, 1, 0, 1},          {"TableA_1_Read21", Target::TableA, 1, 21, 2},
    {"TableA_2_Read21", Target::TableA, 2, 21, 2},        {"TableA_20_Read20", Target::TableA, 20, 20, 1},
    {"TableA_20_Read1", Target::TableA, 20, 1, 1},        {"TableA_21_Read20", Target::TableA, 21, 20, 1},
    {"TableA_21_Read21", Target::TableA, 21, 21, 2},      {"TableA_128_Read0", Target::TableA, 128, 0, 1},
    {"TableA_128_Read1", Target::TableA, 128, 1, 1},      {"TableA_128_Read21", Target::TableA, 128, 21, 2},
    {"TableA_128_Read128", Target::TableA, 128, 128, 7},  {"TableA_1_Read128", Target::TableA, 1, 128, 7},
    {"TableB_0_Read1", Target::TableB, 0, 1, 1},          {"TableB_1_Read21", Target::TableB, 1, 21, 1},
    {"TableB_21_Read1", Target::TableB, 21, 1, 1},        {"TableB_20_Read1824", Target::TableB, 20, 1824, 1},
    {"TableB_1824_Read20", Target::TableB, 1824, 20, 1},  {"TableB_1824_Read1824", Target::TableB, 1824, 1824, 1},
    {"BytesA_0_Read64", Target::BytesA, 0, 64, 2},        {"BytesA_1_Read0", Target::BytesA, 1, 0, 1},
    {"BytesA_1_Read61", Target::BytesA, 1, 61, 2},        {"BytesA_2_Read20", Target::BytesA, 2, 20, 1},
    {"BytesA_20_Read21", Target::BytesA, 20, 21, 1},      {"BytesA_21_Read20", Target::BytesA, 21, 20, 1},
    {"BytesA_64_Read1", Target::BytesA, 64, 1, 1},        {"BytesA_64_Read60", Target::BytesA, 64, 60, 1},
    {"BytesA_64_Read61", Target::BytesA, 64, 61, 2},      {"BytesA_61_Read64", Target::BytesA, 61, 64, 2},
    {"BytesB_1_Read0", Target::BytesB, 1, 0, 1},          {"BytesB_1_Read256", Target::BytesB, 1, 256, 5},
    {"BytesB_21_Read20", Target::BytesB, 21, 20, 1},      {"BytesB_20_Read21", Target::BytesB, 20, 21, 1},
    {"BytesB_256_Read1", Target::BytesB, 256, 1, 1},      {"BytesB_256_Read125", Target::BytesB, 256, 125, 3},
    {"BytesB_256_Read256", Target::BytesB, 256, 256, 5},  {"BytesB_125_Read124", Target::BytesB, 125, 124, 2},
};
// clang-format on

class ReadBackTest : public SimTest, public testing::WithParamInterface<ReadBackCase> {};

// Appends entry i to the host's table (nothing for the strings).
int AddEntry(Target target, int i)
{
    Fields e = EntryFields(i);
    if (target == Target::TableA)
        return AddTableAEntry(e.f[0], e.f[1], e.f[2], e.f[3], e.flag[0], e.flag[1], e.flag[2], e.flag[3]);
    if (target == Target::TableB)
        return AddTableBEntry(e.f[0], e.f[1], e.f[2], e.f[3], e.flag[0], e.flag[1], e.flag[2], e.flag[3],
                              0x01010101u * static_cast<uint32_t>(i), ~static_cast<uint32_t>(i));
    return 0;
}

// Uploads the host's table, or the string (an empty string is not sent).
int Upload(Target target, const std::vector<uint8_t> &bytes)
{
    uint32_t n = static_cast<uint32_t>(bytes.size());
    switch (target) {
    case Target::TableA:
        return UploadTableA();
    case Target::TableB:
        return UploadTableB();
    case Target::BytesA:
        return n == 0 ? 0 : UploadBytesA(bytes.data(), n);
    case Target::BytesB:
        return n == 0 ? 0 : UploadBytesB(bytes.data(), n);
    }
    return -1;
}

// Entry i of the host's table as one line.
std::string EntryLine(Target target, int i)
{
    return target == Target::TableA ? TableAEntryLine(i) : TableBEntryLine(i);
}

TEST_P(ReadBackTest, ReadGetsItsItemsInExactlyItsReports)
{
    const ReadBackCase &c = GetParam();
    bool table = c.target == Target::TableA || c.target == Target::TableB;
    // An entry never written, as the host unpacks it.
    const std::string zero = c.target == Target::TableA ? "0 0 0 0 0 0 0 0 0" : "0 0 0 0 0 0 0 0 0 0 0";
    std::vector<std::string> expected;
    std::vector<uint8_t> bytes(static_cast<size_t>(c.uploaded));
    for (int i = 0; i < c.uploaded; ++i) {
        ASSERT_EQ(AddEntry(c.target, i), 0);
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(0x30 + i * 3);
    }
    for (int i = 0; table && i < c.read; ++i)
        expected.push_back(i < c.uploaded ? EntryLine(c.target, i) : zero);
    ASSERT_GE(Upload(c.target, bytes), 0);
    ClearTableA();
    ClearTableB();

    hidsim::ModelSetFaults(Device(), nullptr); // counts from here
    std::vector<uint8_t> read(static_cast<size_t>(c.read) + 1, 0xEE);
    switch (c.target) {
    case Target::TableA:
        // The reply's length field: the whole table from index 0.
        EXPECT_EQ(ReadTableA(c.read), 384);
        break;
    case Target::TableB:
        EXPECT_EQ(ReadTableB(c.read), 0);
        break;
    case Target::BytesA:
        EXPECT_EQ(ReadBytesA(read.data(), static_cast<uint32_t>(c.read)), 0);
        break;
    case Target::BytesB:
        EXPECT_EQ(ReadBytesB(read.data(), static_cast<uint32_t>(c.read)), 0);
        break;
    }
    // The selector's and index's acknowledgements, the reply, the closing acknowledgement;
    // table B has an index and a reply per entry.
    uint32_t sent = c.target == Target::TableB
                        ? 2u + static_cast<uint32_t>(c.read * (1 + c.replyReports))
                        : 3u + static_cast<uint32_t>(c.replyReports);
    EXPECT_EQ(Device()->reports_sent, sent) << "reports the device sent";
    EXPECT_EQ(hidsim::ModelPending(Device()), 0u);

    if (table) {
        std::vector<std::string> got;
        for (int i = 0; i < c.read; ++i)
            got.push_back(EntryLine(c.target, i));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(EntryLine(c.target, c.read).substr(0, 2), "-1") << "nothing beyond the count";
    } else {
        std::vector<uint8_t> want(static_cast<size_t>(c.read), 0);
        for (int i = 0; i < c.read && i < c.uploaded; ++i)
            want[static_cast<size_t>(i)] = bytes[static_cast<size_t>(i)];
        if (c.uploaded == 2 && c.read >= 2)
            std::swap(want[0], want[1]); // the host swaps a two-byte string on the way out
        EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + c.read), want);
        EXPECT_EQ(read[static_cast<size_t>(c.read)], 0xEE) << "nothing written beyond the count";
    }
    // The next exchange gets its own reply.
    uint8_t hw = 0, sys = 0, main = 0;
    EXPECT_EQ(GetStatus(&hw, &sys, &main), 0);
    EXPECT_EQ(Line(hw, sys, main), "1 2 3");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadBackTest, testing::ValuesIn(kReadBacks), CaseName());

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
