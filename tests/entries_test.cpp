// The entry word and the two local tables: packing limits, unpacking by full field widths,
// counts, capacity, clearing and refused gets. Nothing here talks to the device.
#include <gtest/gtest.h>

#include "fixture.h"
#include "tables/entries.h"
#include "tables/tables.h"

namespace {

// Cases print by their names in test failures.
template <typename Case>
auto operator<<(std::ostream &out, const Case &c) -> decltype(c.name, out)
{
    // The return type names c.name, so this overload exists only for types with such a member and
    // does not catch every other type. The comma makes the type that of the stream.
    return out << c.name;
}

// The tables are global and keep their entries between tests. Clearing before and after gives each
// test an empty start and leaves nothing behind for others.
class EntriesTest : public testing::Test {
protected:
    void SetUp() override
    {
        ClearTableA();
        ClearTableB();
    }
    void TearDown() override
    {
        ClearTableA();
        ClearTableB();
    }
};

// The arguments of an add call in their order, the numbers in the names being bit positions in the
// packed word. The first four are signed so that cases can pass negative values.
struct Fields {
    int32_t bits0to1, bits2to7, bits8to11, bits12to14;
    uint8_t flag16, flag17, flag18, flag19;
};

int AddA(const Fields &f)
{
    return AddTableAEntry(f.bits0to1, f.bits2to7, f.bits8to11, f.bits12to14, f.flag16,
                          f.flag17, f.flag18, f.flag19);
}

// The two extra words are stored as given and play no part in the checks on the fields, so tests
// that do not care about them can leave them at 0.
int AddB(const Fields &f, uint32_t word1 = 0, uint32_t word2 = 0)
{
    return AddTableBEntry(f.bits0to1, f.bits2to7, f.bits8to11, f.bits12to14, f.flag16,
                          f.flag17, f.flag18, f.flag19, word1, word2);
}

// Pre-filled with sentinels so that a refused get shows that it wrote nothing.
struct Unpacked {
    // No get can produce these field values: an unpacked field is never negative and a flag is 0
    // or 1. A -7 or 0xEE left over therefore means that the output was not written.
    int32_t bits0to1 = -7, bits2to7 = -7, bits8to11 = -7, bits12to14 = -7;
    uint8_t flag16 = 0xEE, flag17 = 0xEE, flag18 = 0xEE, flag19 = 0xEE;
    uint32_t word1 = 0xEEEEEEEE, word2 = 0xEEEEEEEE;

    int GetA(int32_t index)
    {
        return GetTableAEntry(index, &bits0to1, &bits2to7, &bits8to11, &bits12to14, &flag16,
                              &flag17, &flag18, &flag19);
    }
    int GetB(int32_t index)
    {
        return GetTableBEntry(index, &bits0to1, &bits2to7, &bits8to11, &bits12to14, &flag16,
                              &flag17, &flag18, &flag19, &word1, &word2);
    }
    Fields fields() const
    {
        return {bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18, flag19};
    }
    // Looks at all ten outputs, including the two words that only GetB fills, so it also holds
    // after a refused GetA.
    bool untouched() const
    {
        return bits0to1 == -7 && bits2to7 == -7 && bits8to11 == -7 && bits12to14 == -7 &&
               flag16 == 0xEE && flag17 == 0xEE && flag18 == 0xEE && flag19 == 0xEE &&
               word1 == 0xEEEEEEEE && word2 == 0xEEEEEEEE;
    }
};

bool operator==(const Fields &a, const Fields &b)
{
    return a.bits0to1 == b.bits0to1 && a.bits2to7 == b.bits2to7 && a.bits8to11 == b.bits8to11 &&
           a.bits12to14 == b.bits12to14 && a.flag16 == b.flag16 && a.flag17 == b.flag17 &&
           a.flag18 == b.flag18 && a.flag19 == b.flag19;
}

std::ostream &operator<<(std::ostream &out, const Fields &f)
{
    // The flags are widened to int because a stream prints a uint8_t as a character, which would
    // make 0 and 1 unreadable in a failure message.
    return out << f.bits0to1 << ',' << f.bits2to7 << ',' << f.bits8to11 << ',' << f.bits12to14
               << ',' << int{f.flag16} << ',' << int{f.flag17} << ',' << int{f.flag18} << ','
               << int{f.flag19};
}

// ---- Packing ----

struct PackCase {
    // The word is the fields shifted into place. For the first example 2 + (24 << 2) = 0x62, 8 <<
    // 8 = 0x800, 7 << 12 = 0x7000, and flags 16 and 18 add 0x10000 and 0x40000, together 0x57862.
    // Refused cases leave it at 0 and it is not looked at.
    const char *name;
    Fields fields;
    bool accepted;
    uint32_t word; // when accepted
};

class EntryPackTest : public EntriesTest, public testing::WithParamInterface<PackCase> {};

// Both tables must agree on every case. The entry added first moves the one under test to position
// 1, which is word 1 in table A but words 3 to 5 in table B, where an entry takes three words. A
// refusal must leave the counts at that first entry.
TEST_P(EntryPackTest, BothTablesPackTheSameWordOrRefuseTheSameFields)
{
    const PackCase &c = GetParam();
    ASSERT_EQ(AddA({0, 0, 1, 0, 0, 0, 0, 0}), 0); // one entry already there
    ASSERT_EQ(AddB({0, 0, 1, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(AddA(c.fields), c.accepted ? 0 : -1);
    EXPECT_EQ(AddB(c.fields, 0x11111111, 0x22222222), c.accepted ? 0 : -1);
    if (c.accepted) {
        ASSERT_EQ(hidctl::TableAEntryCount(), 2);
        ASSERT_EQ(hidctl::TableBWordCount(), 6);
        EXPECT_EQ(hidctl::TableAWord(1), c.word);
        EXPECT_EQ(hidctl::TableBWord(3), c.word);
        EXPECT_EQ(hidctl::TableBWord(4), 0x11111111u);
        EXPECT_EQ(hidctl::TableBWord(5), 0x22222222u);
    } else {
        EXPECT_EQ(hidctl::TableAEntryCount(), 1);
        EXPECT_EQ(hidctl::TableBWordCount(), 3);
    }
}

// The limits differ by field. bits0to1 is never refused but cut to two bits, so 5 becomes 1 and -1
// becomes 3. bits2to7 takes 0 to 24, bits8to11 takes 1 to 8 and bits12to14 takes 0 to 7; anything
// outside is refused, not cut. Any nonzero flag sets its single bit, so 255 for flag16 adds just
// 0x10000.
INSTANTIATE_TEST_SUITE_P(
    Fields, EntryPackTest,
    testing::Values(
        PackCase{"example", {2, 24, 8, 7, 1, 0, 1, 0}, true, 0x57862},
        PackCase{"secondExample", {1, 3, 1, 0, 0, 0, 0, 1}, true, 0x8010D},
        PackCase{"bits0to1TakenModuloFour", {5, 0, 1, 0, 0, 0, 0, 0}, true, 0x101},
        PackCase{"bits0to1Negative", {-1, 0, 1, 0, 0, 0, 0, 0}, true, 0x103},
        PackCase{"bits2to7AtMost24", {0, 24, 1, 0, 0, 0, 0, 0}, true, 0x160},
        PackCase{"bits2to7Is25", {0, 25, 1, 0, 0, 0, 0, 0}, false, 0},
        PackCase{"bits2to7Negative", {0, -1, 1, 0, 0, 0, 0, 0}, false, 0},
        PackCase{"bits2to7Zero", {0, 0, 1, 0, 0, 0, 0, 0}, true, 0x100},
        PackCase{"bits8to11Is1", {0, 0, 1, 0, 0, 0, 0, 0}, true, 0x100},
        PackCase{"bits8to11Is8", {0, 0, 8, 0, 0, 0, 0, 0}, true, 0x800},
        PackCase{"bits8to11Is0", {0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
        PackCase{"bits8to11Is9", {0, 0, 9, 0, 0, 0, 0, 0}, false, 0},
        PackCase{"bits8to11Negative", {0, 0, -8, 0, 0, 0, 0, 0}, false, 0},
        PackCase{"bits12to14Is7", {0, 0, 1, 7, 0, 0, 0, 0}, true, 0x7100},
        PackCase{"bits12to14Is8", {0, 0, 1, 8, 0, 0, 0, 0}, false, 0},
        PackCase{"bits12to14Negative", {0, 0, 1, -1, 0, 0, 0, 0}, false, 0},
        PackCase{"flag16AnyNonZero", {0, 0, 1, 0, 255, 0, 0, 0}, true, 0x10100},
        PackCase{"flag17AnyNonZero", {0, 0, 1, 0, 0, 2, 0, 0}, true, 0x20100},
        PackCase{"flag18", {0, 0, 1, 0, 0, 0, 1, 0}, true, 0x40100},
        PackCase{"flag19", {0, 0, 1, 0, 0, 0, 0, 0x80}, true, 0x80100},
        PackCase{"everythingAtItsLimit", {3, 24, 8, 7, 1, 1, 1, 1}, true, 0xF7863}),
    CaseName());

// ---- Unpacking ----

struct UnpackCase {
    const char *name;
    uint32_t word;
    Fields fields;
};

class EntryUnpackTest : public EntriesTest, public testing::WithParamInterface<UnpackCase> {};

// The words go in through the append functions, which skip the limits of the add calls. That is
// how a table can hold values no add would accept, and a get must still unpack them.
TEST_P(EntryUnpackTest, BothTablesUnpackByTheFullFieldWidths)
{
    const UnpackCase &c = GetParam();
    ASSERT_EQ(hidctl::AppendTableAWord(c.word), 0);
    ASSERT_EQ(hidctl::AppendTableBWords(c.word, 0xCAFEF00D, 0x01020304), 0);
    Unpacked a, b;
    EXPECT_EQ(a.GetA(0), 0);
    EXPECT_EQ(a.fields(), c.fields);
    EXPECT_EQ(b.GetB(0), 0);
    EXPECT_EQ(b.fields(), c.fields);
    EXPECT_EQ(b.word1, 0xCAFEF00Du);
    EXPECT_EQ(b.word2, 0x01020304u);
}

// Unpacking goes by field width, not by the add limits: all ones give 63 and 15 where an add stops
// at 24 and 8. Bit 15 and bits 20 to 31 belong to no field, so 0xFFF08000 unpacks to all zeros and
// 0x00F57862 gives the same fields as 0x57862.
INSTANTIATE_TEST_SUITE_P(
    Words, EntryUnpackTest,
    testing::Values(
        UnpackCase{"example", 0x57862, {2, 24, 8, 7, 1, 0, 1, 0}},
        UnpackCase{"secondExample", 0x8010D, {1, 3, 1, 0, 0, 0, 0, 1}},
        UnpackCase{"allBitsSet", 0xFFFFFFFF, {3, 63, 15, 7, 1, 1, 1, 1}},
        UnpackCase{"bit15AndHighBitsIgnored", 0xFFF08000, {0, 0, 0, 0, 0, 0, 0, 0}},
        UnpackCase{"bits20to23FromTheDeviceIgnored", 0x00F57862, {2, 24, 8, 7, 1, 0, 1, 0}},
        UnpackCase{"flag17Alone", 0x20000, {0, 0, 0, 0, 0, 1, 0, 0}},
        UnpackCase{"flag19Alone", 0x80000, {0, 0, 0, 0, 0, 0, 0, 1}}),
    CaseName());

// ---- Counts, positions, capacity, clearing ----

TEST_F(EntriesTest, RefusedAddLeavesTheCountAndTheNextAddLandsThere)
{
    ASSERT_EQ(AddA({2, 24, 8, 7, 1, 0, 1, 0}), 0);
    // 25 is one over the limit for bits2to7. The refused add must not use up position 1, which the
    // next good entry takes.
    EXPECT_EQ(AddA({0, 25, 1, 0, 0, 0, 0, 0}), -1);
    EXPECT_EQ(hidctl::TableAEntryCount(), 1);
    ASSERT_EQ(AddA({1, 3, 1, 0, 0, 0, 0, 1}), 0);
    EXPECT_EQ(hidctl::TableAEntryCount(), 2);
    EXPECT_EQ(hidctl::TableAWord(1), 0x8010Du);

    ASSERT_EQ(AddB({2, 24, 8, 7, 1, 0, 1, 0}, 1, 2), 0);
    EXPECT_EQ(AddB({0, 0, 9, 0, 0, 0, 0, 0}, 3, 4), -1);
    ASSERT_EQ(AddB({1, 3, 1, 0, 0, 0, 0, 1}, 0xAABBCCDD, 0x11223344), 0);
    EXPECT_EQ(hidctl::TableBWordCount(), 6);
    Unpacked second;
    // Gets on table B count entries, not words: index 1 is the entry that starts at word 3.
    EXPECT_EQ(second.GetB(1), 0);
    EXPECT_EQ(second.fields(), (Fields{1, 3, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(second.word1, 0xAABBCCDDu);
    EXPECT_EQ(second.word2, 0x11223344u);
}

// Each table has its own count. After a clear, index 0 is refused even though an entry stood there
// before, and the next add is stored at position 0 again.
TEST_F(EntriesTest, ClearEmptiesOnlyItsOwnTableAndAddsStartAgainAtZero)
{
    ASSERT_EQ(AddA({2, 24, 8, 7, 1, 0, 1, 0}), 0);
    ASSERT_EQ(AddA({2, 24, 8, 7, 1, 0, 1, 0}), 0);
    ASSERT_EQ(AddB({2, 24, 8, 7, 1, 0, 1, 0}, 1, 2), 0);
    EXPECT_EQ(ClearTableA(), 0);
    EXPECT_EQ(hidctl::TableAEntryCount(), 0);
    EXPECT_EQ(hidctl::TableBWordCount(), 3);
    Unpacked gone;
    EXPECT_EQ(gone.GetA(0), -1);
    EXPECT_TRUE(gone.untouched());
    ASSERT_EQ(AddA({1, 3, 1, 0, 0, 0, 0, 1}), 0);
    EXPECT_EQ(hidctl::TableAEntryCount(), 1);
    EXPECT_EQ(hidctl::TableAWord(0), 0x8010Du);

    EXPECT_EQ(ClearTableB(), 0);
    EXPECT_EQ(hidctl::TableBWordCount(), 0);
    EXPECT_EQ(hidctl::TableAEntryCount(), 1);
    ASSERT_EQ(AddB({1, 3, 1, 0, 0, 0, 0, 1}, 5, 6), 0);
    EXPECT_EQ(hidctl::TableBWord(0), 0x8010Du);
    EXPECT_EQ(hidctl::TableBWord(1), 5u);
}

// The full table refuses both ways in, the checked add and the raw append, and its count stays at
// 128. Index 127 is the last one that can be read.
TEST_F(EntriesTest, TableAHoldsAtMost128Entries)
{
    // The remainders keep every field within its accepted range while neighbouring entries differ.
    // Entry 127 gets 127 & 3 = 3, 127 % 25 = 2, 1 + 127 % 8 = 8 and 127 % 8 = 7, which is what the
    // last get must return.
    for (int i = 0; i < TABLE_A_CAPACITY; ++i)
        ASSERT_EQ(AddA({i & 3, i % 25, 1 + i % 8, i % 8, 0, 0, 0, 0}), 0) << i;
    EXPECT_EQ(hidctl::TableAEntryCount(), 128);
    EXPECT_EQ(AddA({2, 24, 8, 7, 1, 1, 1, 1}), -1);
    EXPECT_EQ(hidctl::AppendTableAWord(0x57862), -1);
    EXPECT_EQ(hidctl::TableAEntryCount(), 128);
    Unpacked last;
    EXPECT_EQ(last.GetA(127), 0);
    EXPECT_EQ(last.fields(), (Fields{3, 127 % 25, 8, 7, 0, 0, 0, 0}));
    Unpacked beyond;
    EXPECT_EQ(beyond.GetA(128), -1);
    EXPECT_TRUE(beyond.untouched());
}

// The count is in words, so 1824 entries of three words make 5472. Each entry carries its own
// index and the complement of it, so reading entry 1823 shows that the last one landed in its own
// place and was not overwritten by the refused adds.
TEST_F(EntriesTest, TableBHoldsAtMost1824Entries)
{
    for (uint32_t i = 0; i < TABLE_B_CAPACITY; ++i)
        ASSERT_EQ(AddB({0, 0, 1, 0, 0, 0, 0, 0}, i, ~i), 0) << i;
    EXPECT_EQ(hidctl::TableBWordCount(), 5472);
    EXPECT_EQ(AddB({2, 24, 8, 7, 1, 1, 1, 1}, 1, 2), -1);
    EXPECT_EQ(hidctl::AppendTableBWords(1, 2, 3), -1);
    EXPECT_EQ(hidctl::TableBWordCount(), 5472);
    Unpacked last;
    EXPECT_EQ(last.GetB(1823), 0);
    EXPECT_EQ(last.word1, 1823u);
    EXPECT_EQ(last.word2, ~1823u);
    Unpacked beyond;
    EXPECT_EQ(beyond.GetB(1824), -1);
    EXPECT_TRUE(beyond.untouched());
}

// ---- Refused gets ----

TEST_F(EntriesTest, GetRefusesIndexesOutsideTheEntriesInUse)
{
    // With empty tables even index 0 is refused, so the check is against the entries in use and
    // not the capacity.
    for (int32_t index : {-1, 0, 1, INT32_MIN}) {
        Unpacked a, b;
        EXPECT_EQ(a.GetA(index), -1) << index;
        EXPECT_EQ(b.GetB(index), -1) << index;
        EXPECT_TRUE(a.untouched() && b.untouched()) << index;
    }
    ASSERT_EQ(AddA({2, 24, 8, 7, 1, 0, 1, 0}), 0);
    ASSERT_EQ(AddB({2, 24, 8, 7, 1, 0, 1, 0}, 1, 2), 0);
    // With one entry stored, 1 is the first index past the end. Table B holds three words by then,
    // so this also shows that its index is not compared with the word count.
    for (int32_t index : {-1, 1, INT32_MAX}) {
        Unpacked a, b;
        EXPECT_EQ(a.GetA(index), -1) << index;
        EXPECT_EQ(b.GetB(index), -1) << index;
        EXPECT_TRUE(a.untouched() && b.untouched()) << index;
    }
}

TEST_F(EntriesTest, GetRefusesEveryNullOutput)
{
    ASSERT_EQ(AddA({2, 24, 8, 7, 1, 0, 1, 0}), 0);
    ASSERT_EQ(AddB({2, 24, 8, 7, 1, 0, 1, 0}, 1, 2), 0);
    // Goes through the ten outputs and replaces one at a time with null. Table A has only the
    // first eight, so it sits out the last two rounds.
    for (int missing = 0; missing < 10; ++missing) {
        Unpacked u;
        auto pick = [missing](int slot, auto *p) { return slot == missing ? nullptr : p; };
        if (missing < 8) {
            EXPECT_EQ(GetTableAEntry(0, pick(0, &u.bits0to1), pick(1, &u.bits2to7),
                                     pick(2, &u.bits8to11), pick(3, &u.bits12to14),
                                     pick(4, &u.flag16), pick(5, &u.flag17), pick(6, &u.flag18),
                                     pick(7, &u.flag19)),
                      -1)
                << missing;
        }
        EXPECT_EQ(GetTableBEntry(0, pick(0, &u.bits0to1), pick(1, &u.bits2to7),
                                 pick(2, &u.bits8to11), pick(3, &u.bits12to14), pick(4, &u.flag16),
                                 pick(5, &u.flag17), pick(6, &u.flag18), pick(7, &u.flag19),
                                 pick(8, &u.word1), pick(9, &u.word2)),
                  -1)
            << missing;
        // Outputs that come before the null one must be unchanged too, so a get has to check all
        // its pointers before it writes the first value.
        EXPECT_TRUE(u.untouched()) << missing;
    }
}

} // namespace
