#include "raw_tables.h"

#include <cstddef>

#include "link/link.h"
#include "tables/tables.h"

namespace cli {
namespace {

uint8_t *Param(Packet &packet) { return packet.data + 2; }

void PutLe(uint8_t *out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

int UploadWordsA(const std::vector<uint32_t> &words)
{
    if (words.size() > TABLE_A_CAPACITY || Set1A33(SELECT_TABLE_A) < 0)
        return -1;
    Set1A32(0);
    Packet packet = {};
    for (size_t i = 0; i < words.size(); ++i)
        PutLe(Param(packet) + 3 * i, words[i], 3);
    // 0x1A34 has no fixed length: its row carries the payload of the packet prepared next.
    CommandTable[CMD_1A34].length = static_cast<uint16_t>(3 * words.size());
    PreparePacket(&packet, CMD_1A34);
    int result = SendPacket(&packet, 1) < 0 ? -1 : 0;
    Clear1A33();
    return result;
}

int UploadWordsB(const std::vector<std::array<uint32_t, 3>> &entries)
{
    if (entries.size() > TABLE_B_CAPACITY || Set1A33(SELECT_TABLE_B) < 0)
        return -1;
    // One data packet header, and so one sequence number, for every entry, as UploadTableB.
    Packet packet = {};
    PreparePacket(&packet, CMD_1A3E);
    int result = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (Set1A3F(static_cast<int32_t>(i)) < 0)
            return -1;
        for (int w = 0; w < 3; ++w)
            PutLe(Param(packet) + 4 * w, entries[i][static_cast<size_t>(w)], 4);
        if (SendPacket(&packet, 1) < 0)
            result = -1;
    }
    Clear1A33();
    return result;
}

} // namespace cli
