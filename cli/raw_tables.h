// Uploads of entries given as words: what a device may hold in its tables but the library's
// add operations refuse (so that a dump of a read-back loads and uploads back as it was). The
// same bracketed sequences as UploadTableA and UploadTableB, built on the public framing.
#ifndef HIDCTL_CLI_RAW_TABLES_H
#define HIDCTL_CLI_RAW_TABLES_H

#include <array>
#include <cstdint>
#include <vector>

namespace cli {

// 0x1A33 (selector 2), 0x1A32 (index 0), one 0x1A34 packet of bits 0-23 of each word, 0x1A33
// (selector 0). 0, or -1 as UploadTableA.
int UploadWordsA(const std::vector<uint32_t> &words);
// 0x1A33 (selector 3), then per entry 0x1A3F (its number) and one 0x1A3E packet of its three
// words, then 0x1A33 (selector 0). 0, or -1 as UploadTableB.
int UploadWordsB(const std::vector<std::array<uint32_t, 3>> &entries);

} // namespace cli

#endif
