// Blocks of 0x1A3B: kept in BLOCK_SLOTS slots by the header's 32-bit and 16-bit values; a read
// answers with the length its request asks for, the stored block first and zeros behind it.
#include <string.h>

#include "device.h"

namespace hidsim {
namespace {

BlockSlot *FindBlock(Model *m, uint32_t value32, uint16_t value16)
{
    for (BlockSlot &slot : m->blocks)
        if (slot.used && slot.value32 == value32 && slot.value16 == value16)
            return &slot;
    return nullptr;
}

} // namespace

ErrorCode Write1A3B(Model *m, Params p)
{
    uint16_t length = GetLe16(p.bytes + BLOCK_DATA_LENGTH);
    if (p.count < SET_HEADER_BYTES + length)
        return ERR_SHORT;
    if (length > BLOCK_MAX)
        return ERR_RANGE;
    uint32_t value32 = GetLe32(p.bytes + BLOCK_VALUE32);
    uint16_t value16 = GetLe16(p.bytes + BLOCK_VALUE16);
    BlockSlot *slot = FindBlock(m, value32, value16);
    for (BlockSlot &free : m->blocks) {
        if (slot != nullptr)
            break;
        if (!free.used)
            slot = &free;
    }
    if (slot == nullptr)
        return ERR_FULL;
    slot->used = true;
    slot->value32 = value32;
    slot->value16 = value16;
    slot->flag = p.bytes[BLOCK_FLAG];
    slot->length = length;
    memcpy(slot->data, p.bytes + SET_HEADER_BYTES, length);
    return ERR_NONE;
}

ErrorCode Read1A3B(Model *m, Params p, Reply *r)
{
    uint16_t dataLength = GetLe16(p.bytes + BLOCK_DATA_LENGTH);
    if (p.count < GET_HEADER_BYTES + dataLength)
        return ERR_SHORT;
    const BlockSlot *slot = FindBlock(m, GetLe32(p.bytes + BLOCK_VALUE32), GetLe16(p.bytes + BLOCK_VALUE16));
    memset(r->data, 0, sizeof r->data);
    if (slot != nullptr)
        memcpy(r->data, slot->data, slot->length < BLOCK_MAX ? slot->length : size_t{BLOCK_MAX});
    r->length = GetLe16(p.bytes + BLOCK_REPLY_LENGTH);
    return ERR_NONE;
}

} // namespace hidsim
