// Table files: one entry per line as field=value pairs, '#' starts a comment. A dump writes
// every field, so it loads back unchanged.
#ifndef HIDCTL_CLI_ENTRIES_H
#define HIDCTL_CLI_ENTRIES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "output.h"

namespace cli {

struct Entry {
    int64_t bits0to1 = 0, bits2to7 = 0, bits8to11 = 0, bits12to14 = 0;
    int64_t flag16 = 0, flag17 = 0, flag18 = 0, flag19 = 0;
    int64_t word1 = 0, word2 = 0; // table B only
};

// Parses a whole table file. On failure returns false with `error` naming the line.
bool ParseTableFile(const std::string &text, bool tableB, const std::string &source,
                    std::vector<Entry> &entries, std::string &error);
std::string FormatEntry(const Entry &entry, bool tableB);
Json EntryJson(const Entry &entry, bool tableB, int index);
// Entry `index` of the host's table A or B; `present` false past its end.
Entry ReadEntry(bool tableB, int index, bool &present);
// Appends `entry` to the host's table: AddTableAEntry's or AddTableBEntry's result.
int AddEntry(const Entry &entry, bool tableB);

} // namespace cli

#endif
