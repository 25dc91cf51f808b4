// The entry word and the two local tables: packing, appending, unpacking and clearing.
#include "entries.h"

#include "../link/context.h"
#include "../link/wire.h"

using hidctl::Current;

namespace {

// Field positions and widths of an EntryWord.
constexpr uint32_t BITS0TO1_MASK = 0x3;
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
constexpr int32_t BITS8TO11_MIN = 1;
constexpr int32_t BITS8TO11_MAX = 8;
constexpr int32_t BITS12TO14_MAX = 7;

constexpr int TABLE_B_WORDS = hidctl::TABLE_B_WORDS_PER_ENTRY * TABLE_B_CAPACITY;

static_assert(int{hidctl::TABLE_A_ENTRIES} == int{TABLE_A_CAPACITY} &&
                  int{hidctl::TABLE_B_WORDS_ALL} == TABLE_B_WORDS,
              "the context holds both tables whole");

// Packs the fields into `word`; false when a field is outside what the device accepts.
bool PackEntryWord(int32_t bits0to1, int32_t bits2to7, int32_t bits8to11, int32_t bits12to14,
                   uint8_t flag16, uint8_t flag17, uint8_t flag18, uint8_t flag19,
                   EntryWord *word)
{
    if (bits2to7 < 0 || bits2to7 > BITS2TO7_MAX)
        return false;
    if (bits8to11 < BITS8TO11_MIN || bits8to11 > BITS8TO11_MAX)
        return false;
    if (bits12to14 < 0 || bits12to14 > BITS12TO14_MAX)
        return false;
    EntryWord packed = static_cast<uint32_t>(bits0to1) & BITS0TO1_MASK;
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

int TableAEntryCount() { return Current().tableACount; }

EntryWord TableAWord(int index) { return Current().tableA[index]; }

int AppendTableAWord(EntryWord word)
{
    HidLinkContext &c = Current();
    if (c.tableACount >= TABLE_A_CAPACITY)
        return -1;
    c.tableA[c.tableACount++] = word;
    return 0;
}

int TableBWordCount() { return Current().tableBCount; }

uint32_t TableBWord(int index) { return Current().tableB[index]; }

int AppendTableBWords(EntryWord word, uint32_t word1, uint32_t word2)
{
    HidLinkContext &c = Current();
    if (c.tableBCount > TABLE_B_WORDS - TABLE_B_WORDS_PER_ENTRY)
        return -1;
    c.tableB[c.tableBCount] = word;
    c.tableB[c.tableBCount + 1] = word1;
    c.tableB[c.tableBCount + 2] = word2;
    c.tableBCount += TABLE_B_WORDS_PER_ENTRY;
    return 0;
}

} // namespace hidctl

extern "C" {

int ClearTableA(void)
{
    hidctl::ApiCall call;
    Current().tableACount = 0;
    return call.Done(0);
}

int ClearTableB(void)
{
    hidctl::ApiCall call;
    Current().tableBCount = 0;
    return call.Done(0);
}

int AddTableAEntry(int32_t bits0to1, int32_t bits2to7, int32_t bits8to11, int32_t bits12to14,
                   uint8_t flag16, uint8_t flag17, uint8_t flag18, uint8_t flag19)
{
    hidctl::ApiCall call;
    EntryWord word = 0;
    if (!PackEntryWord(bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18,
                       flag19, &word))
        return call.Done(-1);
    return call.Done(hidctl::AppendTableAWord(word));
}

int AddTableBEntry(int32_t bits0to1, int32_t bits2to7, int32_t bits8to11, int32_t bits12to14,
                   uint8_t flag16, uint8_t flag17, uint8_t flag18, uint8_t flag19,
                   uint32_t word1, uint32_t word2)
{
    hidctl::ApiCall call;
    EntryWord word = 0;
    if (!PackEntryWord(bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18,
                       flag19, &word))
        return call.Done(-1);
    return call.Done(hidctl::AppendTableBWords(word, word1, word2));
}

int GetTableAEntry(int32_t index, int32_t *bits0to1, int32_t *bits2to7, int32_t *bits8to11,
                   int32_t *bits12to14, uint8_t *flag16, uint8_t *flag17, uint8_t *flag18,
                   uint8_t *flag19)
{
    hidctl::ApiCall call;
    if (!hidctl::NonNull(bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18,
                         flag19))
        return call.Done(-1);
    if (index < 0 || index >= Current().tableACount)
        return call.Done(-1);
    UnpackEntryWord(Current().tableA[index], bits0to1, bits2to7, bits8to11, bits12to14, flag16,
                    flag17, flag18, flag19);
    return call.Done(0);
}

int GetTableBEntry(int32_t index, int32_t *bits0to1, int32_t *bits2to7, int32_t *bits8to11,
                   int32_t *bits12to14, uint8_t *flag16, uint8_t *flag17, uint8_t *flag18,
                   uint8_t *flag19, uint32_t *word1, uint32_t *word2)
{
    hidctl::ApiCall call;
    if (!hidctl::NonNull(bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17, flag18,
                         flag19, word1, word2))
        return call.Done(-1);
    if (index < 0 || index >= Current().tableBCount / hidctl::TABLE_B_WORDS_PER_ENTRY)
        return call.Done(-1);
    const uint32_t *entry = Current().tableB + hidctl::TABLE_B_WORDS_PER_ENTRY * index;
    UnpackEntryWord(entry[0], bits0to1, bits2to7, bits8to11, bits12to14, flag16, flag17,
                    flag18, flag19);
    *word1 = entry[1];
    *word2 = entry[2];
    return call.Done(0);
}

} // extern "C"
