// The fields of a table entry as catalogue/commands.toml gives them, for the C++ readers of
// the catalogue. Generated from catalogue/commands.toml by catalogue/generate.py:
// edit the catalogue, not this file.
//
// ENTRY_FIELDS: the EntryWord's fields (the first ENTRY_WORD_FIELDS, masks within the word),
// then the whole words behind it in a table B entry (0x1A3E), in the order the add
// and get operations take them. The library checks its own packing against them
// (HIDCTL_CHECK_ENTRY_WORD in tables/entries.cpp); the tool's table files and the Python
// package's entries are made from them.
#ifndef HIDCTL_CATALOGUE_ENTRY_WORD_H
#define HIDCTL_CATALOGUE_ENTRY_WORD_H

#include <stdint.h>

namespace hidctl {
namespace catalogue {

struct EntryField {
    const char *name;
    uint32_t mask; // the field is (word & mask) >> shift
    int shift;
    int64_t min; // what the device accepts
    int64_t max;
    bool truth; // a flag: true or false
    bool hex;   // shown in hex
};

// EntryWord (4 bytes): an entry of table A or B; bit 15 is 0, bits 20-31 are 0 when added on the
// host.
inline constexpr int ENTRY_WORD_FIELDS = 8;
inline constexpr int TABLE_B_ENTRY_FIELDS = 10;
inline constexpr EntryField ENTRY_FIELDS[TABLE_B_ENTRY_FIELDS] = {
    {"bits0to1", 0x00000003u, 0, 0, 3LL, false, false},
    {"bits2to7", 0x000000FCu, 2, 0, 24LL, false, false},
    {"bits8to11", 0x00000F00u, 8, 1, 8LL, false, false},
    {"bits12to14", 0x00007000u, 12, 0, 7LL, false, false},
    {"flag16", 0x00010000u, 16, 0, 1LL, true, false},
    {"flag17", 0x00020000u, 17, 0, 1LL, true, false},
    {"flag18", 0x00040000u, 18, 0, 1LL, true, false},
    {"flag19", 0x00080000u, 19, 0, 1LL, true, false},
    {"word1", 0xFFFFFFFFu, 0, 0, 4294967295LL, false, true},
    {"word2", 0xFFFFFFFFu, 0, 0, 4294967295LL, false, true},
};

} // namespace catalogue
} // namespace hidctl

// One assertion per field of the EntryWord, naming it: AGREES(i) is true where the library
// packs and unpacks field i as ENTRY_FIELDS[i] says.
#define HIDCTL_CHECK_ENTRY_WORD(AGREES) \
    static_assert(AGREES(0), "EntryWord bits0to1 (bits 0-1, 0 to 3): packed or unpacked otherwise than catalogue/commands.toml says"); \
    static_assert(AGREES(1), "EntryWord bits2to7 (bits 2-7, 0 to 24): packed or unpacked otherwise than catalogue/commands.toml says"); \
    static_assert(AGREES(2), "EntryWord bits8to11 (bits 8-11, 1 to 8): packed or unpacked otherwise than catalogue/commands.toml says"); \
    static_assert(AGREES(3), "EntryWord bits12to14 (bits 12-14, 0 to 7): packed or unpacked otherwise than catalogue/commands.toml says"); \
    static_assert(AGREES(4), "EntryWord flag16 (bit 16, 0 to 1): packed or unpacked otherwise than catalogue/commands.toml says"); \
    static_assert(AGREES(5), "EntryWord flag17 (bit 17, 0 to 1): packed or unpacked otherwise than catalogue/commands.toml says"); \
    static_assert(AGREES(6), "EntryWord flag18 (bit 18, 0 to 1): packed or unpacked otherwise than catalogue/commands.toml says"); \
    static_assert(AGREES(7), "EntryWord flag19 (bit 19, 0 to 1): packed or unpacked otherwise than catalogue/commands.toml says");

#endif
