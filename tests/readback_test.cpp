// A read-back replaces what the host table held: one shorter than an earlier upload or add
// leaves exactly the entries the device sent.
#include "fixture.h"

#include "tables/tables.h"

namespace {

using ReadBackTest = LinkTest;

TEST_F(ReadBackTest, ShorterReadBackOfTableALeavesOnlyWhatCame)
{
    // Five entries go in and two are read back, so a table that was only overwritten from the
    // start would still hold entries 2 to 4.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(AddTableAEntry(1, 2, 3, 4, 0, 0, 0, 0), 0);
    // Entry words 0x000201 and 0x000102 (bits0to1 1, bits8to11 2; bits0to1 2, bits8to11 1).
    Queue({fake::ok({0}), fake::ok({0}), fake::ok({0x01, 0x02, 0x00, 0x02, 0x01, 0x00}), fake::ok({0})});
    // The third reply carries the entries, three bytes each with the low byte first: 01 02 00 is
    // 0x000201. The result 6 equals its number of data bytes.
    ASSERT_EQ(ReadTableA(2), 6);
    int32_t f[4];
    uint8_t g[4];
    ASSERT_EQ(GetTableAEntry(0, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3]), 0);
    EXPECT_EQ(f[0], 1);
    EXPECT_EQ(f[2], 2);
    ASSERT_EQ(GetTableAEntry(1, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3]), 0);
    EXPECT_EQ(f[0], 2);
    EXPECT_EQ(f[2], 1);
    // Index 2 is the first one past the two entries read.
    EXPECT_EQ(GetTableAEntry(2, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3]), -1)
        << "an entry of the earlier table is still there";
}

TEST_F(ReadBackTest, ShorterReadBackOfTableBLeavesOnlyWhatCame)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(AddTableBEntry(1, 2, 3, 4, 0, 0, 0, 0, 5, 6), 0);
    // The one entry is three 32-bit words, low byte first: 0x00000102, 0x11 and 0x22. In the
    // first, bits 0 to 1 give 2 and bits 8 to 11 give 1.
    Queue({fake::ok({0}), fake::ok({0}),
           fake::ok({0x02, 0x01, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00}),
           fake::ok({0})});
    ASSERT_EQ(ReadTableB(1), 0);
    int32_t f[4];
    uint8_t g[4];
    uint32_t w1 = 0, w2 = 0;
    ASSERT_EQ(GetTableBEntry(0, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3], &w1, &w2), 0);
    EXPECT_EQ(f[0], 2);
    EXPECT_EQ(f[2], 1);
    EXPECT_EQ(w1, 0x11u);
    EXPECT_EQ(w2, 0x22u);
    // Three entries were added and one came back, so index 1 must already be refused.
    EXPECT_EQ(GetTableBEntry(1, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3], &w1, &w2), -1)
        << "an entry of the earlier table is still there";
}

} // namespace
