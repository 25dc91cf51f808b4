// Table files: one entry per line as field=value pairs, '#' starts a comment; an entry whose
// fields do not decode is written as word=0x... (and word1, word2 for table B). A dump writes
// every field, so it loads back unchanged.
#ifndef HIDCTL_CLI_ENTRIES_H
#define HIDCTL_CLI_ENTRIES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "catalogue/entry_word.h"
#include "output.h"

namespace cli {

// The fields of an entry are the catalogue's (catalogue/entry_word.h): names, ranges, positions
// in the word and bases come from there.
struct Entry {
    int64_t fields[hidctl::catalogue::ENTRY_WORD_FIELDS] = {}; // the EntryWord's, in its order
    int64_t word1 = 0, word2 = 0; // table B only: the catalogue's words behind the EntryWord
    // An entry given as its EntryWord: what a device may hold but the add operations refuse
    // (bits8to11 0 or above 8, bits2to7 above 24), as a read-back delivers it.
    bool raw = false;
    int64_t word = 0;
};

// The EntryWord of an entry's fields.
uint32_t PackEntry(const Entry &entry);
// An entry read back from the device: its fields, or its word where the add operations would
// refuse the fields, so that a dump loads back as it was.
Entry ReadBack(const Entry &fields);

// Parses a whole table file. On failure returns false with `error` naming the line.
bool ParseTableFile(const std::string &text, bool tableB, const std::string &source,
                    std::vector<Entry> &entries, std::string &error);
std::string FormatEntry(const Entry &entry, bool tableB);
Json EntryJson(const Entry &entry, bool tableB, int index);
// Entry `index` of the host's table A or B, as fields; `present` false past its end.
Entry ReadEntry(bool tableB, int index, bool &present);
// Sends the entries: through the library's table when every entry has fields it takes, as
// words otherwise. False when the device refused or failed.
bool UploadEntries(bool tableB, const std::vector<Entry> &entries);

} // namespace cli

#endif
