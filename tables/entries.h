// Internal access to the two entry tables for the uploads and read-backs. The tables live in
// entries.cpp and change only through its functions. Not installed.
#ifndef HIDCTL_TABLES_ENTRIES_H
#define HIDCTL_TABLES_ENTRIES_H

#include <stdint.h>

#include "tables.h"

namespace hidctl {

enum { TABLE_B_WORDS_PER_ENTRY = 3 };

// Number of entries in TableA.
int TableAEntryCount();
// Word `index` of TableA; the caller keeps index below TableAEntryCount().
EntryWord TableAWord(int index);
// Appends a word as it came from the device, unchecked: 0, or -1 when TableA is full.
int AppendTableAWord(EntryWord word);

// Number of words in TableB: three per entry.
int TableBWordCount();
// Word `index` of TableB; the caller keeps index below TableBWordCount().
uint32_t TableBWord(int index);
// Appends one entry's three words as they came from the device: 0, or -1 when TableB is full.
int AppendTableBWords(EntryWord word, uint32_t word1, uint32_t word2);

} // namespace hidctl

#endif
