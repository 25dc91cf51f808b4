// Tables and transfers: the 0x1A33 selector, the two index commands, and the data commands
// 0x1A34 (table A or a byte string, by selector) and 0x1A3E (table B). The tables and byte
// strings are memories of their full capacity: a read answers the whole memory from the index
// on, and the host takes as many reports of it as its count needs.
#include <string.h>

#include "../tables/tables.h"
#include "device.h"

namespace hidsim {
namespace {

constexpr unsigned TABLE_A_BYTES = 3; // bytes of one table A entry on the wire
constexpr unsigned TABLE_B_BYTES = 12;

static_assert(int{TABLE_A_ENTRIES} == int{TABLE_A_CAPACITY} && int{TABLE_B_ENTRIES} == int{TABLE_B_CAPACITY},
              "the device's tables are as large as the host's");

// Stores `count` bytes at `offset` of a memory of `size` bytes and clears the bytes behind them.
void StoreAndClearBehind(uint8_t *memory, size_t size, size_t offset, const uint8_t *bytes, size_t count)
{
    memcpy(memory + offset, bytes, count);
    memset(memory + offset + count, 0, size - offset - count);
}

} // namespace

ErrorCode Write1A33(Model *m, Params p)
{
    if (p.bytes[0] > SELECT_TABLE_B)
        return ERR_RANGE;
    m->selector = p.bytes[0];
    return ERR_NONE;
}

ErrorCode Write1A32(Model *m, Params p)
{
    if (p.bytes[0] >= TABLE_A_ENTRIES)
        return ERR_RANGE;
    m->index_a = p.bytes[0];
    m->index_b_last = false;
    return ERR_NONE;
}

ErrorCode Write1A3F(Model *m, Params p)
{
    uint16_t index = GetLe16(p.bytes);
    if (index >= TABLE_B_ENTRIES)
        return ERR_RANGE;
    m->index_b = index;
    m->index_b_last = true;
    return ERR_NONE;
}

// Table A entries from the 0x1A32 index on, or a byte string (A after 0x1A32, B after 0x1A3F).
ErrorCode Write1A34(Model *m, Params p)
{
    if (m->selector == SELECT_TABLE_A) {
        if (p.count % TABLE_A_BYTES != 0 || m->index_a + p.count / TABLE_A_BYTES > TABLE_A_ENTRIES)
            return ERR_RANGE;
        StoreAndClearBehind(m->table_a, sizeof m->table_a, size_t{m->index_a} * TABLE_A_BYTES, p.bytes, p.count);
        return ERR_NONE;
    }
    if (m->selector == SELECT_BYTES) {
        // The device stores the string as it arrives (the host swaps a 2-byte string itself).
        uint8_t *memory = m->index_b_last ? m->bytes_b : m->bytes_a;
        size_t size = m->index_b_last ? sizeof m->bytes_b : sizeof m->bytes_a;
        if (p.count > size)
            return ERR_RANGE;
        StoreAndClearBehind(memory, size, 0, p.bytes, p.count);
        return ERR_NONE;
    }
    return ERR_STATE;
}

ErrorCode Read1A34(Model *m, Params, Reply *r)
{
    if (m->selector == SELECT_TABLE_A) {
        size_t from = size_t{m->index_a} * TABLE_A_BYTES;
        SetReply(r, m->table_a + from, static_cast<uint16_t>(sizeof m->table_a - from));
        return ERR_NONE;
    }
    if (m->selector == SELECT_BYTES) {
        if (m->index_b_last)
            SetReply(r, m->bytes_b, sizeof m->bytes_b);
        else
            SetReply(r, m->bytes_a, sizeof m->bytes_a);
        return ERR_NONE;
    }
    return ERR_STATE;
}

ErrorCode Write1A3E(Model *m, Params p)
{
    if (m->selector != SELECT_TABLE_B)
        return ERR_STATE;
    memcpy(m->table_b[m->index_b], p.bytes, TABLE_B_BYTES);
    return ERR_NONE;
}

ErrorCode Read1A3E(Model *m, Params, Reply *r)
{
    if (m->selector != SELECT_TABLE_B)
        return ERR_STATE;
    SetReply(r, m->table_b[m->index_b], TABLE_B_BYTES);
    return ERR_NONE;
}

} // namespace hidsim
