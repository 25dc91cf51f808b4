// The entry word and the two local tables: packing, appending, unpacking and clearing.
#include "entries.h"

#include "../link/wire.h"

namespace {

// Field positions and widths of an EntryWord.
constexpr uint32_t BITS0TO1_MASK = 0x3;
// Masks are unshifted: packing masks and then shifts left, unpacking shifts right and then masks.
// The field is six bits wide, so a word read from the device can unpack to 63 although an add
// stops at 24.
constexpr uint32_t BITS2TO7_MASK = 0x3F;
constexpr int BITS2TO7_SHIFT = 2;
constexpr uint32_t BITS8TO11_MASK = 0xF;
constexpr int BITS8TO11_SHIFT = 8;
constexpr uint32_t BITS12TO14_MASK = 0x7;
constexpr int BITS12TO14_SHIFT = 12;
constexpr EntryWord FLAG16 = 0x10000;
constexpr EntryWord FLAG17 = 0x20000;
constexpr EntryWord FLAG18 = 0x40000;
constexpr EntryWord FLAG19 = 0x80000;

// The ranges the device accepts are narrower than the fields.
constexpr int32_t BITS2TO7_MAX = 24;
// Because zero is refused here, a word packed on the host is never 0; the lowest one is 0x100.
constexpr int32_t BITS8TO11_MIN = 1;
constexpr int32_t BITS8TO11_MAX = 8;
constexpr int32_t BITS12TO14_MAX = 7;

// 3 * 1824 = 5472 words. The append check and the array size both rest on this figure.
constexpr int TABLE_B_WORDS = hidctl::TABLE_B_WORDS_PER_ENTRY * TABLE_B_CAPACITY;

// Slots at or beyond TableACount may hold words from before a clear, so reads have to be bounded
// by the count, not by the capacity.
EntryWord TableA[TABLE_A_CAPACITY];
int32_t TableACount = 0;
uint32_t TableB[TABLE_B_WORDS];
int32_t TableBCount = 0; // in words, three per entry

// Packs the fields into `word`; false when a field is outside what the device accepts.
bool PackEntryWord(int32_t bits0to1, int32_t bits2to7, int32_t bits8to11, int32_t bits12to14,
                   uint8_t flag16, uint8_t flag17, uint8_t flag18, uint8_t flag19,
                   EntryWord *word)
{
    // The range checks come before the casts and masks, which would otherwise fold a bad value
    // into a plausible one: -1 would be stored as 63 and 64 as 0.
    if (bits2to7 < 0 || bits2to7 > BITS2TO7_MAX)
        return false;
    if (bits8to11 < BITS8TO11_MIN || bits8to11 > BITS8TO11_MAX)
        return false;
    if (bits12to14 < 0 || bits12to14 > BITS12TO14_MAX)
        return false;
    // This field has no range check and simply wraps: 5 is stored as 1 and -1 as 3.
    EntryWord packed = static_cast<uint32_t>(bits0to1) & BITS0TO1_MASK;
    // Fields 1, 2, 3, 4 with flag16 and flag18 set give 0x1 + 0x8 + 0x300 + 0x4000 + 0x10000 +
    // 0x40000 = 0x54309.
    packed |= (static_cast<uint32_t>(bits2to7) & BITS2TO7_MASK) << BITS2TO7_SHIFT;
    packed |= (static_cast<uint32_t>(bits8to11) & BITS8TO11_MASK) << BITS8TO11_SHIFT;
    packed |= (static_cast<uint32_t>(bits12to14) & BITS12TO14_MASK) << BITS12TO14_SHIFT;
    if (flag16 != 0)
        packed |= FLAG16;
    if (flag17 != 0)
        packed |= FLAG17;
    if (flag18 != 0)
        packed |= FLAG18;
    if (flag19 != 0)
        packed |= FLAG19;
    *word = packed;
    return true;
}

// Inverse of PackEntryWord without its range checks, since words appended from a device reply were
// never checked. It writes through the pointers directly, so callers test them for null first.
void UnpackEntryWord(EntryWord word, int32_t *bits0to1, int32_t *bits2to7, int32_t *bits8to11,
                     int32_t *bits12to14, uint8_t *flag16, uint8_t *flag17, uint8_t *flag18,
                     uint8_t *flag19)
{
    *bits0to1 = static_cast<int32_t>(word & BITS0TO1_MASK);
    *bits2to7 = static_cast<int32_t>((word >> BITS2TO7_SHIFT) & BITS2TO7_MASK);
    *bits8to11 = static_cast<int32_t>((word >> BITS8TO11_SHIFT) & BITS8TO11_MASK);
    *bits12to14 = static_cast<int32_t>((word >> BITS12TO14_SHIFT) & BITS12TO14_MASK);
    *flag16 = hidctl::BoolByte((word & FLAG16) != 0);
    *flag17 = hidctl::BoolByte((word & FLAG17) != 0);
    *flag18 = hidctl::BoolByte((word & FLAG18) != 0);
    *flag19 = hidctl::BoolByte((word & FLAG19) != 0);
}

} // namespace

namespace hidctl {

int TableAEntryCount() { return TableACount; }

EntryWord TableAWord(int index) { return TableA[index]; }

int AppendTableAWord(EntryWord word)
{
    // Tested before the store, so a full table is left unchanged and TableACount never passes 128.
    if (TableACount >= TABLE_A_CAPACITY)
        return -1;
    TableA[TableACount++] = word;
    return 0;
}

int TableBWordCount() { return TableBCount; }

uint32_t TableBWord(int index) { return TableB[index]; }

int AppendTableBWords(EntryWord word, uint32_t word1, uint32_t word2)
{
    // Room for a whole entry is required up front, so TableBCount stays a multiple of three. At
    // 5469 words the last entry still fits; at 5472 nothing more does.
    if (TableBCount > TABLE_B_WORDS - TABLE_B_WORDS_PER_ENTRY)
        return -1;
    TableB[TableBCount] = word;
    TableB[TableBCount + 1] = word1;
    TableB[TableBCount + 2] = word2;
    TableBCount += TABLE_B_WORDS_PER_ENTRY;
    return 0;
}

} // namespace hidctl

extern "C" {

int ClearTableA(void)
{
    // Resetting the count is enough, since reads and appends both go by it; the old words stay in
    // the array until overwritten.
    TableACount = 0;
    return 0;
}

int ClearTableB(void)
{
    TableBCount = 0;
    return 0;
}

int AddTableAEntry(int32_t bits0to1, int32_t bits2to7, int32_t bits8to11, int32_t bits12to14,
                   uint8_t flag16, uint8_t flag17, uint8_t flag18, uint8_t flag19)
{
    EntryWord word = 0;
    if (!PackEntryWord(bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18,
                       flag19, &word))
        return -1;
    return hidctl::AppendTableAWord(word);
}

int AddTableBEntry(int32_t bits0to1, int32_t bits2to7, int32_t bits8to11, int32_t bits12to14,
                   uint8_t flag16, uint8_t flag17, uint8_t flag18, uint8_t flag19,
                   uint32_t word1, uint32_t word2)
{
    EntryWord word = 0;
    if (!PackEntryWord(bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18,
                       flag19, &word))
        return -1;
    return hidctl::AppendTableBWords(word, word1, word2);
}

int GetTableAEntry(int32_t index, int32_t *bits0to1, int32_t *bits2to7, int32_t *bits8to11,
                   int32_t *bits12to14, uint8_t *flag16, uint8_t *flag17, uint8_t *flag18,
                   uint8_t *flag19)
{
    // Null pointers are refused before the first output is written, so a failed call leaves no
    // partly filled result.
    if (!hidctl::NonNull(bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18,
                         flag19))
        return -1;
    if (index < 0 || index >= TableACount)
        return -1;
    UnpackEntryWord(TableA[index], bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17,
                    flag18, flag19);
    return 0;
}

int GetTableBEntry(int32_t index, int32_t *bits0to1, int32_t *bits2to7, int32_t *bits8to11,
                   int32_t *bits12to14, uint8_t *flag16, uint8_t *flag17, uint8_t *flag18,
                   uint8_t *flag19, uint32_t *word1, uint32_t *word2)
{
    if (!hidctl::NonNull(bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18,
                         flag19, word1, word2))
        return -1;
    // The count is in words and the index in entries. With 3 words stored, 3 / 3 = 1, so index 0
    // passes and index 1 is refused.
    if (index < 0 || index >= TableBCount / hidctl::TABLE_B_WORDS_PER_ENTRY)
        return -1;
    // Entry 2 starts at word 6, followed by its word1 at 7 and word2 at 8.
    const uint32_t *entry = TableB + hidctl::TABLE_B_WORDS_PER_ENTRY * index;
    UnpackEntryWord(entry[0], bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17,
                    flag18, flag19);
    *word1 = entry[1];
    *word2 = entry[2];
    return 0;
}

} // extern "C"
