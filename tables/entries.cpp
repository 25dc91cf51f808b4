// The entry word and the two local tables: packing, appending, unpacking and clearing.
#include "entries.h"

#include <type_traits>
#include <utility>

#include "../catalogue/entry_word.h"
#include "../link/context.h"
#include "../link/wire.h"

using hidctl::Current;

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

static_assert(int{hidctl::TABLE_A_ENTRIES} == int{TABLE_A_CAPACITY} &&
                  int{hidctl::TABLE_B_WORDS_ALL} == TABLE_B_WORDS,
              "the context holds both tables whole");

// Packs the fields into `word`; false when a field is outside what the device accepts.
constexpr bool PackEntryWord(int32_t bits0to1, int32_t bits2to7, int32_t bits8to11,
                             int32_t bits12to14, uint8_t flag16, uint8_t flag17, uint8_t flag18,
                             uint8_t flag19, EntryWord *word)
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

constexpr void UnpackEntryWord(EntryWord word, int32_t *bits0to1, int32_t *bits2to7,
                               int32_t *bits8to11, int32_t *bits12to14, uint8_t *flag16,
                               uint8_t *flag17, uint8_t *flag18, uint8_t *flag19)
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

// ---- the build check: the two functions above against catalogue/entry_word.h ----
// With the fields at their lowest, and with each field in turn at both ends of its range, the
// word packed must differ from the lowest one where the catalogue's mask and shift say, and the
// catalogue's word must unpack to the field's value; a word with only the field's bits set
// unpacks to the field's whole width and nothing else; the values just outside a range narrower
// than the field's bits are refused. The compiler evaluates it: a field moved, widened or
// narrowed here or in the catalogue fails the build, naming it.

using hidctl::catalogue::ENTRY_FIELDS;
using hidctl::catalogue::ENTRY_WORD_FIELDS;
using Values = int64_t[ENTRY_WORD_FIELDS];
constexpr auto kFields = std::make_index_sequence<ENTRY_WORD_FIELDS>{};

template <size_t I>
using Arg = std::conditional_t<ENTRY_FIELDS[I].truth, uint8_t, int32_t>;

template <size_t I>
constexpr Arg<I> *Slot(int32_t (&numbers)[ENTRY_WORD_FIELDS], uint8_t (&flags)[ENTRY_WORD_FIELDS])
{
    if constexpr (ENTRY_FIELDS[I].truth)
        return &flags[I];
    else
        return &numbers[I];
}

template <size_t... I>
constexpr bool Pack(const Values &v, EntryWord *word, std::index_sequence<I...>)
{
    return PackEntryWord(static_cast<Arg<I>>(v[I])..., word);
}

template <size_t... I>
constexpr void Unpack(EntryWord word, Values &v, std::index_sequence<I...>)
{
    int32_t numbers[ENTRY_WORD_FIELDS] = {};
    uint8_t flags[ENTRY_WORD_FIELDS] = {};
    UnpackEntryWord(word, Slot<I>(numbers, flags)...);
    ((v[I] = *Slot<I>(numbers, flags)), ...);
}

// The word the catalogue makes of these values.
constexpr EntryWord Expected(const Values &v)
{
    EntryWord word = 0;
    for (int i = 0; i < ENTRY_WORD_FIELDS; ++i) {
        const auto &f = ENTRY_FIELDS[i];
        uint32_t bits = f.truth ? uint32_t{v[i] != 0} : static_cast<uint32_t>(v[i]);
        word |= (bits << f.shift) & f.mask;
    }
    return word;
}

// Field `i` at `value` (none for i = -1), the others at their lowest.
constexpr void Lowest(Values &v, int i, int64_t value)
{
    for (int k = 0; k < ENTRY_WORD_FIELDS; ++k)
        v[k] = k == i ? value : ENTRY_FIELDS[k].min;
}

// The packed word, or 0 and false when refused.
constexpr bool Packed(int i, int64_t value, EntryWord &word)
{
    Values v = {};
    Lowest(v, i, value);
    word = 0;
    return Pack(v, &word, kFields);
}

constexpr bool RoundTrips(int i, int64_t value)
{
    Values v = {}, lowest = {}, back = {};
    Lowest(v, i, value);
    Lowest(lowest, -1, 0);
    EntryWord word = 0, base = 0;
    if (!Packed(i, value, word) || !Packed(-1, 0, base) ||
        (word ^ base) != (Expected(v) ^ Expected(lowest)))
        return false;
    Unpack(Expected(v), back, kFields);
    return back[i] == value;
}

constexpr bool AgreesWithCatalogue(int i)
{
    const auto &f = ENTRY_FIELDS[i];
    const int64_t whole = f.truth ? 1 : int64_t{f.mask >> f.shift};
    Values alone = {};
    Unpack(f.mask, alone, kFields);
    for (int k = 0; k < ENTRY_WORD_FIELDS; ++k)
        if (alone[k] != (k == i ? whole : 0))
            return false;
    EntryWord word = 0;
    const bool narrower = f.min > 0 || f.max < whole;
    return RoundTrips(i, f.min) && RoundTrips(i, f.max) &&
           (!narrower || (!Packed(i, f.min - 1, word) && !Packed(i, f.max + 1, word)));
}

HIDCTL_CHECK_ENTRY_WORD(AgreesWithCatalogue)

constexpr bool LowestAgrees()
{
    Values lowest = {};
    Lowest(lowest, -1, 0);
    EntryWord word = 0;
    return Packed(-1, 0, word) && word == Expected(lowest);
}
static_assert(LowestAgrees(),
              "EntryWord: the fields at their lowest pack otherwise than the catalogue says");

// The bits in no field of the catalogue's (bit 15, bits 20-31) unpack to nothing.
constexpr bool OtherBitsIgnored()
{
    EntryWord fields = 0;
    for (int i = 0; i < ENTRY_WORD_FIELDS; ++i)
        fields |= ENTRY_FIELDS[i].mask;
    Values v = {};
    Unpack(~fields, v, kFields);
    for (int64_t value : v)
        if (value != 0)
            return false;
    return true;
}
static_assert(OtherBitsIgnored(), "EntryWord: bits outside the catalogue's fields are unpacked");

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
