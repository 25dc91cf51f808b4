// The device's side of the protocol: reassembly, the command handlers and the reply queue.
// What the device does with each command is in the table `kCommands` below; the handlers are
// the few commands whose state is more than "the last parameter bytes".
#include "model.h"

#include <string.h>

namespace hidsim {
namespace {

// Offsets in a first report as the device sees it (no report ID byte).
enum { R_FLAGS = 0, R_SEQ = 1, R_LENGTH = 2, R_DATA = 4 };
// A report holds 64 bytes. The first one spends 4 on the header, which leaves 60 for data, and
// later ones carry 64 data bytes with no header. The packet data opens with the 2-byte command
// code, so a lone report has room for at most 58 parameter bytes.
enum { FIRST_DATA = 60, NEXT_DATA = 64, CODE_BYTES = 2, PARAMS_KEPT = 16 };
// A read request is answered in any case, while a write is answered only when it carries F_REPLY.
// F_ERROR marks a failed status in a reply; on an incoming packet it makes HandlePacket refuse the
// packet as malformed.
enum : uint8_t { F_READ = 0x80, F_REPLY = 0x40, F_ERROR = 0x20 };

// Command table rows, as the host numbers them (only the ones the device keeps apart).
enum : uint8_t {
    // Each number is an index into last_params, so two commands sharing a row would overwrite each
    // other's kept bytes.
    ROW_071C = 0, ROW_1A00 = 1, ROW_1A02 = 2, ROW_1A03 = 3, ROW_1A37 = 4, ROW_1A04 = 5,
    ROW_0200 = 7, ROW_1008 = 8, ROW_1009 = 9, ROW_1203 = 10, ROW_1A05 = 11, ROW_1A07 = 12,
    ROW_0205 = 13, ROW_1AFF = 14, ROW_0802 = 15, ROW_100A = 17, ROW_1A0A = 18, ROW_1A0B = 19,
    ROW_1A0C = 20, ROW_1A10 = 24, ROW_1A11 = 25, ROW_1A12 = 26, ROW_1A38 = 27, ROW_0B01 = 28,
    ROW_1000 = 29, ROW_1A16 = 32, ROW_1A1A = 34, ROW_1A1B = 35, ROW_1A1D = 36, ROW_1A1E = 37,
    ROW_1A1F = 38, ROW_1A20 = 39, ROW_1A21 = 40, ROW_1A22 = 41, ROW_1A23 = 42, ROW_1A24 = 43,
    ROW_1A29 = 47, ROW_1A30 = 48, ROW_1A31 = 49, ROW_1A32 = 50, ROW_1A33 = 51, ROW_1A34 = 52,
    ROW_1A35 = 53, ROW_1A36 = 54, ROW_1A39 = 55, ROW_1A3A = 56, ROW_1A3B = 57, ROW_1A3E = 58,
    ROW_1A3F = 59, ROW_1A40 = 60, ROW_1A42 = 61, ROW_1A43 = 62, ROW_0807 = 63, ROW_1204 = 66,
    ROW_1A13 = 67, ROW_3001 = 68, ROW_0015 = 71, ROW_0029 = 74, ROW_0028 = 75, ROW_002C = 76,
    ROW_0025 = 77, ROW_002F = 78, ROW_0026 = 79, ROW_0030 = 80
};

// Transfer selectors of 0x1A33.
enum : uint8_t { SELECT_NONE = 0, SELECT_BYTES = 1, SELECT_TABLE_A = 2, SELECT_TABLE_B = 3 };

// Low byte first: the bytes 10 1A give 0x1A10.
uint16_t Le16(const uint8_t *in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

uint32_t Le32(const uint8_t *in)
{
    // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

void PutLe16(uint8_t *out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t *out, uint32_t value)
{
    PutLe16(out, static_cast<uint16_t>(value));
    PutLe16(out + 2, static_cast<uint16_t>(value >> 16));
}

// A reply under construction: its data, at most REPLY_STORE bytes stored, and its length.
struct Reply {
    // May be larger than REPLY_STORE, since Read1A3B takes it from the request. Queue then stores
    // what there is and ModelTake sends zeros for the rest.
    uint16_t length;
    uint8_t data[REPLY_STORE];
};

// Copies without a check, so the caller must keep length within REPLY_STORE.
void SetReply(Reply *reply, const void *bytes, uint16_t length)
{
    memcpy(reply->data, bytes, length);
    reply->length = length;
}

// Parameter bytes of the packet in hand.
struct Params {
    // Points into the report or the assembly buffer and holds only while the packet is being
    // handled, so a handler copies whatever it wants to keep. HandlePacket has already checked
    // count against the command's minimum, which is why handlers index the first bytes directly.
    const uint8_t *bytes;
    uint16_t count;
};

using WriteFn = ErrorCode (*)(Model *, Params);
using ReadFn = ErrorCode (*)(Model *, Params, Reply *);

// ---- Writes with state of their own (every write also lands in last_params) ----

ErrorCode Write1A10(Model *m, Params p)
{
    // Bit 1 of the byte picks one of two slots and the whole byte is stored: a write of 0x03 lands
    // in slot 1, and a read with 0x02 answers 0x03.
    m->flags_1A10[(p.bytes[0] & 0x02) ? 1 : 0] = p.bytes[0];
    return ERR_NONE;
}

ErrorCode Write1A11(Model *m, Params p)
{
    // The index byte is stored along with the five value bytes, so the slot already has the layout
    // Read1A11 answers.
    memcpy(m->values_1A11[p.bytes[0]], p.bytes, 6);
    return ERR_NONE;
}

ErrorCode Write1A12(Model *m, Params p)
{
    // Only the lowest bit of byte 0 chooses the slot, yet all of byte 0 is stored and comes back
    // in the read.
    memcpy(m->values_1A12[p.bytes[0] & 0x01], p.bytes, 5);
    return ERR_NONE;
}

ErrorCode Write1A38(Model *m, Params p)
{
    // The flags arrive in parameter byte 1 behind the index; the read answers them in byte 0.
    m->flags_1A38[p.bytes[0]] = p.bytes[1];
    return ERR_NONE;
}

ErrorCode Write0807(Model *m, Params p)
{
    m->values_0807[p.bytes[0]][0] = p.bytes[1];
    m->values_0807[p.bytes[0]][1] = p.bytes[2];
    return ERR_NONE;
}

// The slots below word_count are the ones in use and each holds a different address. Slots are
// added at the end and are not given back until the model is reset.
WordSlot *FindWord(Model *m, uint32_t address)
{
    for (uint16_t i = 0; i < m->word_count; ++i)
        if (m->words[i].address == address)
            return &m->words[i];
    return nullptr;
}

// Parameter byte 0 is a zero byte; the address follows in bytes 1-4, the value in 5-8.
ErrorCode Write1A16(Model *m, Params p)
{
    uint32_t address = Le32(p.bytes + 1);
    WordSlot *slot = FindWord(m, address);
    // Only a new address needs a free slot, so a known address can still be rewritten when the
    // table is full.
    if (slot == nullptr) {
        if (m->word_count >= WORD_SLOTS)
            return ERR_FULL;
        slot = &m->words[m->word_count++];
        slot->address = address;
    }
    slot->value = Le32(p.bytes + 5);
    return ERR_NONE;
}

ErrorCode Write1A1A(Model *m, Params)
{
    // Every write restarts the countdown, whatever its parameter. With ready_polls at 2, the next
    // two reads answer busy and the third gives the result.
    m->busy_1A1A = m->config.ready_polls;
    return ERR_NONE;
}

// Takes one piece of a download. The buffer holds just the latest piece, while download_total adds
// up all pieces: pieces of 50 and 30 bytes leave a length of 30 and a total of 80. Each accepted
// piece, even an empty one, restarts the busy countdown that Read0015 reports.
ErrorCode Write0025(Model *m, Params p)
{
    if (p.count > DOWNLOAD_MAX)
        return ERR_RANGE;
    memcpy(m->download, p.bytes, p.count);
    m->download_length = p.count;
    m->download_total += p.count;
    m->busy_0015 = m->config.busy_polls;
    return ERR_NONE;
}

// The selector decides what 0x1A34 and 0x1A3E act on, so it has to be written before them. A value
// out of range leaves the old selector in force.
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
    // Both index commands record which of them came last, because with SELECT_BYTES that choice
    // decides whether 0x1A34 uses string A or string B.
    m->index_b_last = false;
    return ERR_NONE;
}

ErrorCode Write1A3F(Model *m, Params p)
{
    // This index takes two bytes, low byte first, where the 0x1A32 index takes one.
    uint16_t index = Le16(p.bytes);
    if (index >= TABLE_B_ENTRIES)
        return ERR_RANGE;
    m->index_b = index;
    m->index_b_last = true;
    return ERR_NONE;
}

// Table A entries (3 bytes each, from the 0x1A32 index on) or a byte string, by selector.
ErrorCode Write1A34(Model *m, Params p)
{
    // The data must be whole entries that fit behind the index; everything is checked before the
    // copy, so a refused write changes nothing in the table.
    if (m->selector == SELECT_TABLE_A) {
        if (p.count % 3 != 0 || m->index_a + p.count / 3 > TABLE_A_ENTRIES)
            return ERR_RANGE;
        memcpy(m->table_a + m->index_a * 3, p.bytes, p.count);
        // The table ends where the latest write ended. Index 2 with 6 bytes gives a count of 4; a
        // later write of 3 bytes at index 0 brings it down to 1, and reads then show a single
        // entry.
        m->table_a_count = static_cast<uint16_t>(m->index_a + p.count / 3);
        return ERR_NONE;
    }
    if (m->selector == SELECT_BYTES) {
        // The device stores the string as it arrives (the host swaps a 2-byte string itself).
        if (m->index_b_last) {
            // Each string has its own limit. A write replaces the whole string, and an empty one
            // sets its length to 0.
            if (p.count > BYTES_B_MAX)
                return ERR_RANGE;
            memcpy(m->bytes_b, p.bytes, p.count);
            m->bytes_b_length = p.count;
        } else {
            if (p.count > BYTES_A_MAX)
                return ERR_RANGE;
            memcpy(m->bytes_a, p.bytes, p.count);
            m->bytes_a_length = p.count;
        }
        return ERR_NONE;
    }
    return ERR_STATE;
}

ErrorCode Write1A3E(Model *m, Params p)
{
    // Table B is open only under its own selector. The entry is the one chosen by the last
    // accepted 0x1A3F, or entry 0 after a reset.
    if (m->selector != SELECT_TABLE_B)
        return ERR_STATE;
    memcpy(m->table_b[m->index_b], p.bytes, 12);
    return ERR_NONE;
}

// Block header: flag, value32 (bytes 1-4), four zero bytes, value16 (9-10), data length
// (11-12); a write carries the data from byte 13 on, a read request the reply length (13-14)
// and then the data from byte 15 on.
enum { BLOCK_WRITE_HEADER = 13, BLOCK_READ_HEADER = 15 };

// A block is known by value32 and value16 together. The flag is stored but takes no part in the
// match, so a write that differs only in its flag replaces the same block.
BlockSlot *FindBlock(Model *m, uint32_t value32, uint16_t value16)
{
    for (BlockSlot &slot : m->blocks)
        if (slot.used && slot.value32 == value32 && slot.value16 == value16)
            return &slot;
    return nullptr;
}

ErrorCode Write1A3B(Model *m, Params p)
{
    // The packet must really hold the data it announces: a length of 20 needs at least 33
    // parameter bytes. The sum is worked out as int, so even a length of 0xFFFF does not wrap
    // around.
    uint16_t length = Le16(p.bytes + 11);
    if (p.count < BLOCK_WRITE_HEADER + length)
        return ERR_SHORT;
    if (length > BLOCK_MAX)
        return ERR_RANGE;
    uint32_t value32 = Le32(p.bytes + 1);
    uint16_t value16 = Le16(p.bytes + 9);
    BlockSlot *slot = FindBlock(m, value32, value16);
    // An existing block is overwritten in place; only when there is none does the loop take the
    // first free slot. Slots are not freed again before a reset, so ERR_FULL concerns new keys
    // only.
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
    slot->flag = p.bytes[0];
    slot->length = length;
    memcpy(slot->data, p.bytes + BLOCK_WRITE_HEADER, length);
    return ERR_NONE;
}

// ---- Reads ----

// The parameter bytes last written to the row, as many as the command's reply carries.
ErrorCode ReadLast(Model *m, uint8_t row, uint16_t length, Reply *reply)
{
    // length comes from the command table and must not exceed PARAMS_KEPT, the size of a row. A
    // row that was never written answers zeros.
    SetReply(reply, m->last_params[row], length);
    return ERR_NONE;
}

ErrorCode ReadConstByte(uint8_t value, Reply *reply)
{
    SetReply(reply, &value, 1);
    return ERR_NONE;
}

ErrorCode Read1A0A(Model *m, Params, Reply *r) { return ReadConstByte(m->config.hw_status, r); }
ErrorCode Read1A0B(Model *m, Params, Reply *r) { return ReadConstByte(m->config.sys_status, r); }
ErrorCode Read1A0C(Model *m, Params, Reply *r) { return ReadConstByte(m->config.main_status, r); }
ErrorCode Read1A42(Model *m, Params, Reply *r) { return ReadConstByte(m->config.value_1A42, r); }
ErrorCode Read1A43(Model *m, Params, Reply *r) { return ReadConstByte(m->config.value_1A43, r); }

ErrorCode Read071C(Model *m, Params, Reply *r)
{
    SetReply(r, m->config.reply_071C, sizeof m->config.reply_071C);
    return ERR_NONE;
}

ErrorCode Read0205(Model *m, Params, Reply *r)
{
    SetReply(r, m->config.reply_0205, sizeof m->config.reply_0205);
    return ERR_NONE;
}

ErrorCode Read1AFF(Model *m, Params, Reply *r)
{
    // The closing zero byte is part of the reply: the default text has 15 characters and is
    // answered with 16 bytes, and an empty text with one.
    size_t n = strnlen(m->config.text, TEXT_MAX);
    memset(r->data, 0, n + 1);
    memcpy(r->data, m->config.text, n);
    r->length = static_cast<uint16_t>(n + 1);
    return ERR_NONE;
}

ErrorCode Read1A10(Model *m, Params p, Reply *r)
{
    return ReadConstByte(m->flags_1A10[(p.bytes[0] & 0x02) ? 1 : 0], r);
}

ErrorCode Read1A11(Model *m, Params p, Reply *r)
{
    SetReply(r, m->values_1A11[p.bytes[0]], 6);
    // A slot never written holds zeros, so the index asked for is put in byte 0; the reply names
    // its slot either way.
    r->data[0] = p.bytes[0];
    return ERR_NONE;
}

ErrorCode Read1A12(Model *m, Params p, Reply *r)
{
    SetReply(r, m->values_1A12[p.bytes[0] & 0x01], 5);
    return ERR_NONE;
}

ErrorCode Read1A38(Model *m, Params p, Reply *r) { return ReadConstByte(m->flags_1A38[p.bytes[0]], r); }

ErrorCode Read0807(Model *m, Params p, Reply *r)
{
    SetReply(r, m->values_0807[p.bytes[0]], 2);
    return ERR_NONE;
}

// The answer is computed from the index alone, with no state behind it: index 5 gives the bytes 05
// 05 13 05 1A.
ErrorCode Read1A13(Model *, Params p, Reply *r)
{
    uint8_t index = p.bytes[0];
    r->data[0] = index;
    PutLe16(r->data + 1, static_cast<uint16_t>(0x1300 + index));
    PutLe16(r->data + 3, static_cast<uint16_t>(0x1A00 + index));
    r->length = 5;
    return ERR_NONE;
}

ErrorCode Read1A16(Model *m, Params p, Reply *r)
{
    // The address sits in bytes 0-3 here, without the leading zero byte of the write. An address
    // never written reads as 0 and is no error.
    const WordSlot *slot = FindWord(m, Le32(p.bytes));
    PutLe32(r->data, slot != nullptr ? slot->value : 0);
    r->length = 4;
    return ERR_NONE;
}

// Busy (bit 7 set) for the configured number of reads after each write, then the result.
ErrorCode Read1A1A(Model *m, Params, Reply *r)
{
    if (m->busy_1A1A > 0) {
        --m->busy_1A1A;
        return ReadConstByte(0x80, r);
    }
    // Bit 7 means busy to the host, so it is masked off the configured result: a setting of 0x85
    // is answered as 0x05.
    return ReadConstByte(static_cast<uint8_t>(m->config.ready_result & 0x7F), r);
}

// The selector byte chooses the answer; selector 0 carries the download status in byte 0,
// with bit 3 set while a download is being taken in.
ErrorCode Read0015(Model *m, Params p, Reply *r)
{
    // The cases fill in just their own fields, and the reply is 16 bytes long whichever is chosen,
    // so it has to be cleared first.
    memset(r->data, 0, 16);
    r->length = 16;
    switch (p.bytes[0]) {
    case 0x00: {
        // Bit 3 belongs to the countdown and is taken out of the configured status. With
        // busy_polls at 2, two reads after a download piece show the bit and the third does not.
        // Only reads with selector 0 count down.
        uint8_t status = static_cast<uint8_t>(m->config.status_0015 & ~0x08);
        if (m->busy_0015 > 0) {
            --m->busy_0015;
            status |= 0x08;
        }
        r->data[0] = status;
        PutLe32(r->data + 6, m->config.value_0015_00);
        return ERR_NONE;
    }
    case 0x0C:
        PutLe16(r->data + 6, m->config.value_0015_0C);
        return ERR_NONE;
    case 0x0D:
        // The 64-bit value is split, its low half in bytes 6-9 and its high half in 12-15, with
        // bytes 10-11 left zero. 0x1122334455667788 gives 88 77 66 55, then 44 33 22 11.
        PutLe32(r->data + 6, static_cast<uint32_t>(m->config.value_0015_0D));
        PutLe32(r->data + 12, static_cast<uint32_t>(m->config.value_0015_0D >> 32));
        return ERR_NONE;
    default:
        return ERR_RANGE;
    }
}

ErrorCode Read1A34(Model *m, Params, Reply *r)
{
    if (m->selector == SELECT_TABLE_A) {
        // Answers from the current index to the end of the table: with 4 entries and index 1, that
        // is 3 entries or 9 bytes. An index at or past the end gives an empty reply, which Queue
        // turns into one zero byte.
        uint16_t from = m->index_a;
        uint16_t entries = m->table_a_count > from ? static_cast<uint16_t>(m->table_a_count - from) : 0;
        SetReply(r, m->table_a + from * 3, static_cast<uint16_t>(entries * 3));
        return ERR_NONE;
    }
    if (m->selector == SELECT_BYTES) {
        if (m->index_b_last)
            SetReply(r, m->bytes_b, m->bytes_b_length);
        else
            SetReply(r, m->bytes_a, m->bytes_a_length);
        return ERR_NONE;
    }
    return ERR_STATE;
}

ErrorCode Read1A3E(Model *m, Params, Reply *r)
{
    if (m->selector != SELECT_TABLE_B)
        return ERR_STATE;
    SetReply(r, m->table_b[m->index_b], 12);
    return ERR_NONE;
}

// A reply of the requested length: the block stored under the header's values, then zeros.
ErrorCode Read1A3B(Model *m, Params p, Reply *r)
{
    // The data behind a read request is not used, but it must be present in the announced length
    // or the request is refused as short.
    uint16_t dataLength = Le16(p.bytes + 11);
    if (p.count < BLOCK_READ_HEADER + dataLength)
        return ERR_SHORT;
    const BlockSlot *slot = FindBlock(m, Le32(p.bytes + 1), Le16(p.bytes + 9));
    uint16_t stored = slot != nullptr ? slot->length : 0;
    memset(r->data, 0, sizeof r->data);
    if (slot != nullptr)
        memcpy(r->data, slot->data, stored);
    // The host decides the length. For a stored block of 20 bytes, a request for 100 gets the
    // block and 80 zeros, and a request for 10 gets its first 10 bytes. A block that does not
    // exist reads as zeros, without an error.
    r->length = Le16(p.bytes + 13);
    return ERR_NONE;
}

// ---- The command table of the device ----

enum : int8_t { NO = -1 };

// One row per command code. HandlePacket checks the parameter count against the row before it
// calls a handler, so a handler's fixed offsets must stay within the minimum given here.
struct Command {
    uint16_t code;
    uint8_t row;            // where last_params keeps the parameter bytes of a write
    // This is a minimum: extra bytes are accepted, and last_params keeps the first PARAMS_KEPT of
    // them.
    int8_t write_params;    // parameter bytes a write needs; NO: the device takes no write
    int8_t read_params;     // parameter bytes a read request needs; NO: not readable
    uint8_t reply_length;   // for reads answered by ReadLast
    WriteFn write;          // state beyond last_params, or null
    ReadFn read;            // null: ReadLast
};

// clang-format off
const Command kCommands[] = {
    // code   row       write read reply  write      read
    {0x071C, ROW_071C,  NO,   0,   0,     nullptr,   Read071C},
    {0x1A00, ROW_1A00,  1,    0,   1,     nullptr,   nullptr},
    {0x1A02, ROW_1A02,  1,    0,   1,     nullptr,   nullptr},
    {0x1A03, ROW_1A03,  1,    0,   1,     nullptr,   nullptr},
    {0x1A37, ROW_1A37,  1,    0,   1,     nullptr,   nullptr},
    {0x1A04, ROW_1A04,  1,    0,   1,     nullptr,   nullptr},
    {0x0200, ROW_0200,  1,    0,   1,     nullptr,   nullptr},
    {0x1008, ROW_1008,  1,    0,   1,     nullptr,   nullptr},
    {0x1009, ROW_1009,  1,    0,   1,     nullptr,   nullptr},
    {0x1203, ROW_1203,  1,    0,   1,     nullptr,   nullptr},
    {0x1A05, ROW_1A05,  1,    0,   1,     nullptr,   nullptr},
    {0x1A07, ROW_1A07,  1,    0,   1,     nullptr,   nullptr},
    {0x0205, ROW_0205,  NO,   0,   0,     nullptr,   Read0205},
    {0x1AFF, ROW_1AFF,  NO,   0,   0,     nullptr,   Read1AFF},
    {0x0802, ROW_0802,  0,    NO,  0,     nullptr,   nullptr},
    {0x100A, ROW_100A,  1,    NO,  0,     nullptr,   nullptr},
    {0x1A0A, ROW_1A0A,  NO,   0,   0,     nullptr,   Read1A0A},
    {0x1A0B, ROW_1A0B,  NO,   0,   0,     nullptr,   Read1A0B},
    {0x1A0C, ROW_1A0C,  NO,   0,   0,     nullptr,   Read1A0C},
    {0x1A10, ROW_1A10,  1,    1,   0,     Write1A10, Read1A10},
    {0x1A11, ROW_1A11,  6,    1,   0,     Write1A11, Read1A11},
    {0x1A12, ROW_1A12,  5,    1,   0,     Write1A12, Read1A12},
    {0x1A38, ROW_1A38,  2,    1,   0,     Write1A38, Read1A38},
    {0x0B01, ROW_0B01,  3,    0,   3,     nullptr,   nullptr},
    {0x1000, ROW_1000,  16,   0,   16,    nullptr,   nullptr},
    {0x1A16, ROW_1A16,  9,    4,   0,     Write1A16, Read1A16},
    {0x1A1A, ROW_1A1A,  1,    0,   0,     Write1A1A, Read1A1A},
    {0x1A1B, ROW_1A1B,  1,    0,   1,     nullptr,   nullptr},
    {0x1A1D, ROW_1A1D,  3,    0,   3,     nullptr,   nullptr},
    {0x1A1E, ROW_1A1E,  2,    0,   2,     nullptr,   nullptr},
    {0x1A1F, ROW_1A1F,  2,    0,   2,     nullptr,   nullptr},
    {0x1A20, ROW_1A20,  2,    0,   2,     nullptr,   nullptr},
    {0x1A21, ROW_1A21,  2,    0,   2,     nullptr,   nullptr},
    {0x1A22, ROW_1A22,  1,    0,   1,     nullptr,   nullptr},
    {0x1A23, ROW_1A23,  1,    0,   1,     nullptr,   nullptr},
    {0x1A24, ROW_1A24,  1,    0,   1,     nullptr,   nullptr},
    {0x1A29, ROW_1A29,  8,    0,   8,     nullptr,   nullptr},
    {0x1A30, ROW_1A30,  1,    NO,  0,     nullptr,   nullptr},
    {0x1A31, ROW_1A31,  4,    0,   4,     nullptr,   nullptr},
    {0x1A32, ROW_1A32,  1,    NO,  0,     Write1A32, nullptr},
    {0x1A33, ROW_1A33,  1,    NO,  0,     Write1A33, nullptr},
    {0x1A34, ROW_1A34,  0,    0,   0,     Write1A34, Read1A34},
    {0x1A35, ROW_1A35,  4,    0,   4,     nullptr,   nullptr},
    {0x1A36, ROW_1A36,  1,    0,   1,     nullptr,   nullptr},
    {0x1A39, ROW_1A39,  1,    0,   1,     nullptr,   nullptr},
    // Two bytes are set; the read answers them as a 4-byte value.
    {0x1A3A, ROW_1A3A,  2,    0,   4,     nullptr,   nullptr},
    {0x1A3B, ROW_1A3B,  BLOCK_WRITE_HEADER, BLOCK_READ_HEADER, 0, Write1A3B, Read1A3B},
    {0x1A3E, ROW_1A3E,  12,   0,   0,     Write1A3E, Read1A3E},
    {0x1A3F, ROW_1A3F,  2,    NO,  0,     Write1A3F, nullptr},
    {0x1A40, ROW_1A40,  6,    0,   6,     nullptr,   nullptr},
    {0x1A42, ROW_1A42,  NO,   0,   0,     nullptr,   Read1A42},
    {0x1A43, ROW_1A43,  NO,   0,   0,     nullptr,   Read1A43},
    {0x0807, ROW_0807,  3,    1,   0,     Write0807, Read0807},
    {0x1204, ROW_1204,  12,   0,   12,    nullptr,   nullptr},
    {0x1A13, ROW_1A13,  NO,   1,   0,     nullptr,   Read1A13},
    {0x3001, ROW_3001,  0,    NO,  0,     nullptr,   nullptr},
    {0x0015, ROW_0015,  NO,   1,   0,     nullptr,   Read0015},
    {0x0029, ROW_0029,  4,    NO,  0,     nullptr,   nullptr},
    {0x0028, ROW_0028,  0,    NO,  0,     nullptr,   nullptr},
    {0x002C, ROW_002C,  4,    NO,  0,     nullptr,   nullptr},
    {0x0025, ROW_0025,  0,    NO,  0,     Write0025, nullptr},
    {0x002F, ROW_002F,  1,    NO,  0,     nullptr,   nullptr},
    {0x0026, ROW_0026,  0,    NO,  0,     nullptr,   nullptr},
    {0x0030, ROW_0030,  1,    NO,  0,     nullptr,   nullptr},
};
// clang-format on

const Command *FindCommand(uint16_t code)
{
    for (const Command &command : kCommands)
        if (command.code == code)
            return &command;
    return nullptr;
}

// ---- The reply queue ----

uint16_t ReportsFor(uint16_t length)
{
    // A length of 60 fits in one report, 61 to 124 need two, and 125 needs three. An empty reply
    // would still take one.
    if (length <= FIRST_DATA)
        return 1;
    return static_cast<uint16_t>(1 + (length - FIRST_DATA + NEXT_DATA - 1) / NEXT_DATA);
}

// Reply numbers start at 1, so at = 0 means the fault is off. With at = 3, reply 3 alone is hit,
// or 3 and all later ones when onward is set.
bool Hit(uint32_t n, uint32_t at, bool onward) { return at != 0 && (onward ? n >= at : n == at); }

// Queues one reply, after the drop and truncate faults for reply number n have had their say.
void Queue(Model *m, uint32_t n, uint8_t flags, uint8_t seq, const Reply &reply)
{
    const Faults &f = m->faults;
    if (Hit(n, f.drop_reply, f.drop_onward))
        return;
    // Replies always carry at least one data byte: the host reads length 0 as no reply.
    uint16_t length = reply.length == 0 ? 1 : reply.length;
    uint16_t reports = ReportsFor(length);
    // Only the number of reports is cut; the header keeps the full length, so the host waits for
    // data that does not come. A 200-byte reply takes 4 reports, and a keep of 2 sends the first
    // two. A keep of 0 sends nothing.
    if (Hit(n, f.truncate_reply, false) && f.truncate_keep < reports)
        reports = static_cast<uint16_t>(f.truncate_keep);
    // When the queue is full the new reply is lost without a sign, and those already queued stay
    // as they are.
    if (reports == 0 || m->queue_count >= QUEUE_REPLIES)
        return;
    QueuedReply &q = m->queue[(m->queue_head + m->queue_count) % QUEUE_REPLIES];
    ++m->queue_count;
    q.flags = flags;
    q.seq = seq;
    q.length = length;
    // Taken from the reply's own length, not the raised one: an empty reply stores 0 bytes, so its
    // data, which was never set, is not sent and the one byte goes out as zero.
    q.stored = reply.length < REPLY_STORE ? reply.length : static_cast<uint16_t>(REPLY_STORE);
    q.reports_left = reports;
    q.next_report = 0;
    memcpy(q.data, reply.data, q.stored);
}

void QueueStatus(Model *m, uint32_t n, uint8_t flags, uint8_t seq, ErrorCode code)
{
    Reply reply;
    reply.data[0] = code;
    reply.length = 1;
    // Status replies pass through Queue like any other, so the drop and truncate faults can strike
    // them too.
    Queue(m, n, static_cast<uint8_t>(code != ERR_NONE ? flags | F_ERROR : flags), seq, reply);
}

// ---- One whole packet ----

void HandlePacket(Model *m, uint8_t flags, uint8_t seq, const uint8_t *data, uint16_t length)
{
    bool read = (flags & F_READ) != 0;
    bool answer = read || ((flags & F_REPLY) != 0 && !m->faults.no_ack);
    // Built afresh instead of copied from the request, so an F_ERROR bit that came in is not
    // echoed.
    uint8_t replyFlags = static_cast<uint8_t>(read ? F_READ | F_REPLY : F_REPLY);
    // Only answered packets are counted, and the fault numbers refer to this count. A write that
    // asked for no reply does not move it; a reply that is later dropped does.
    uint32_t n = answer ? ++m->replies_made : 0;
    // An injected error replaces the command altogether: the handler is not run and no state
    // changes.
    if (answer && Hit(n, m->faults.error_reply, m->faults.error_onward)) {
        QueueStatus(m, n, replyFlags, seq, ERR_INJECTED);
        return;
    }
    ErrorCode error = ERR_NONE;
    const Command *command = nullptr;
    // The checks go from packet to code to parameter count, and each relies on the one before: the
    // code is read only when its two bytes are there, and command is used only when it was found.
    if (length < CODE_BYTES || (flags & F_ERROR) != 0)
        error = ERR_MALFORMED;
    else if ((command = FindCommand(Le16(data))) == nullptr ||
             (read ? command->read_params : command->write_params) == NO)
        error = ERR_UNKNOWN;
    Params params = {data + CODE_BYTES, static_cast<uint16_t>(length >= CODE_BYTES ? length - CODE_BYTES : 0)};
    if (error == ERR_NONE && params.count < (read ? command->read_params : command->write_params))
        error = ERR_SHORT;
    if (error == ERR_NONE && read) {
        Reply reply;
        reply.length = 0;
        error = command->read != nullptr ? command->read(m, params, &reply)
                                         : ReadLast(m, command->row, command->reply_length, &reply);
        if (error == ERR_NONE) {
            Queue(m, n, replyFlags, seq, reply);
            return;
        }
    } else if (error == ERR_NONE) {
        error = command->write != nullptr ? command->write(m, params) : ERR_NONE;
        if (error == ERR_NONE) {
            // Parameters are kept only after the write succeeded, so a refused one leaves the
            // earlier answer readable. The row is cleared first so that no old bytes remain behind
            // a shorter write: two bytes written to 0x1A3A read back as those two and two zeros.
            uint8_t *kept = m->last_params[command->row];
            memset(kept, 0, PARAMS_KEPT);
            memcpy(kept, params.bytes, params.count < PARAMS_KEPT ? params.count : size_t{PARAMS_KEPT});
        }
    }
    if (answer)
        QueueStatus(m, n, replyFlags, seq, error);
}

} // namespace

Config DefaultConfig()
{
    Config config;
    // Every setting not named below starts at zero.
    memset(&config, 0, sizeof config);
    config.hw_status = 1;
    config.sys_status = 2;
    config.main_status = 3;
    config.ready_polls = 2;
    config.ready_result = 0x05;
    config.busy_polls = 2;
    strcpy(config.text, "hidctl emulator");
    return config;
}

void ModelReset(Model *model, const Config *config, const Faults *faults)
{
    // The model is cleared before the settings are copied, so neither config nor faults may point
    // into the model itself.
    memset(model, 0, sizeof *model);
    model->config = config != nullptr ? *config : DefaultConfig();
    model->config.text[TEXT_MAX] = '\0';
    if (faults != nullptr)
        model->faults = *faults;
    model->connected = true;
}

// Swaps the faults while the rest of the device state stays. Both counters restart, so fault
// numbers count from this call; without that, a state loaded from an earlier run would shift them.
// As in ModelReset, faults must not point into the model.
void ModelSetFaults(Model *model, const Faults *faults)
{
    memset(&model->faults, 0, sizeof model->faults);
    if (faults != nullptr)
        model->faults = *faults;
    model->reports_received = 0;
    model->replies_made = 0;
}

bool ModelReceive(Model *model, const uint8_t report[REPORT_SIZE])
{
    if (!model->connected)
        return false;
    ++model->reports_received;
    // The report that reaches the limit is lost with the connection: with disconnect_at = 3, two
    // reports are handled and the third is not. Queued replies and a half-assembled packet go too,
    // and only a reset connects the model again.
    if (model->faults.disconnect_at != 0 && model->reports_received >= model->faults.disconnect_at) {
        model->connected = false;
        model->queue_count = 0;
        model->assembling = false;
        return false;
    }
    if (model->assembling) {
        // While a packet is being assembled, every report is taken as plain data with no header. A
        // 200-byte packet arrives as 60 + 64 + 64 + 12 bytes, and the padding of the last report
        // is not copied.
        uint16_t left = static_cast<uint16_t>(model->packet_length - model->packet_received);
        uint16_t n = left < NEXT_DATA ? left : static_cast<uint16_t>(NEXT_DATA);
        memcpy(model->packet + model->packet_received, report, n);
        model->packet_received = static_cast<uint16_t>(model->packet_received + n);
        if (model->packet_received == model->packet_length) {
            model->assembling = false;
            HandlePacket(model, model->packet_flags, model->packet_seq, model->packet, model->packet_length);
        }
        return true;
    }
    uint8_t flags = report[R_FLAGS];
    uint8_t seq = report[R_SEQ];
    uint16_t length = Le16(report + R_LENGTH);
    // This check also protects the assembly buffer, since the reports that follow are copied up to
    // this length without another one.
    if (length > PACKET_MAX) {
        // Too long for the device's buffer: refused at once, and nothing more is expected.
        HandlePacket(model, static_cast<uint8_t>(flags | F_ERROR), seq, report + R_DATA, 0);
        return true;
    }
    if (length <= FIRST_DATA) {
        HandlePacket(model, flags, seq, report + R_DATA, length);
        return true;
    }
    memcpy(model->packet, report + R_DATA, FIRST_DATA);
    model->packet_flags = flags;
    model->packet_seq = seq;
    model->packet_length = length;
    model->packet_received = FIRST_DATA;
    model->assembling = true;
    return true;
}

bool ModelTake(Model *model, uint8_t report[REPORT_SIZE])
{
    if (!model->connected || model->queue_count == 0)
        return false;
    QueuedReply &q = model->queue[model->queue_head];
    memset(report, 0, REPORT_SIZE);
    size_t offset;
    size_t room;
    uint8_t *out;
    if (q.next_report == 0) {
        report[R_FLAGS] = q.flags;
        report[R_SEQ] = q.seq;
        PutLe16(report + R_LENGTH, q.length);
        offset = 0;
        room = FIRST_DATA;
        out = report + R_DATA;
    } else {
        // The second report starts at data byte 60 and the third at 124.
        offset = FIRST_DATA + static_cast<size_t>(q.next_report - 1) * NEXT_DATA;
        room = NEXT_DATA;
        out = report;
    }
    // Bytes beyond what the reply stores go out as zeros, as do bytes beyond its length.
    size_t end = offset + room;
    if (end > q.length)
        end = q.length;
    if (end > q.stored)
        end = q.stored;
    // For a report wholly past the stored bytes, end lies below offset and the unsigned difference
    // would wrap to a huge size; the report then stays all zeros.
    if (end > offset)
        memcpy(out, q.data + offset, end - offset);
    ++q.next_report;
    // The head moves on only after the reply's last report, so the reports of two replies never
    // mix.
    if (--q.reports_left == 0) {
        model->queue_head = static_cast<uint8_t>((model->queue_head + 1) % QUEUE_REPLIES);
        --model->queue_count;
    }
    return true;
}

uint32_t ModelPending(const Model *model)
{
    if (!model->connected)
        return 0;
    // Counts reports, not replies: a reply with three reports still to go adds 3. The gadget
    // program waits for room to write only while this is above zero.
    uint32_t reports = 0;
    for (uint8_t i = 0; i < model->queue_count; ++i)
        reports += model->queue[(model->queue_head + i) % QUEUE_REPLIES].reports_left;
    return reports;
}

bool ModelConnected(const Model *model) { return model->connected; }

// ---- Settings from strings ----

namespace {

// One item of a comma-separated list: [begin, end).
struct Span {
    // Points into the text being parsed, with no zero byte at its end, so it must be used with its
    // length and not outlive the text.
    const char *begin;
    const char *end;
};

bool Equals(Span s, const char *word)
{
    size_t n = strlen(word);
    return static_cast<size_t>(s.end - s.begin) == n && strncmp(s.begin, word, n) == 0;
}

// A decimal or 0x-hexadecimal number filling all of [*p, end) up to a stop character;
// advances *p past it. False on no digits or overflow of `max`.
bool Number(const char **p, const char *end, uint64_t max, uint64_t *out)
{
    const char *s = *p;
    unsigned base = 10;
    // A bare "0x" has no digit after it and is read as decimal 0, stopping at the x, which the
    // callers then reject as a leftover.
    if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    uint64_t value = 0;
    const char *start = s;
    for (; s < end; ++s) {
        unsigned digit;
        if (*s >= '0' && *s <= '9')
            digit = static_cast<unsigned>(*s - '0');
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            digit = static_cast<unsigned>(*s - 'a' + 10);
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            digit = static_cast<unsigned>(*s - 'A' + 10);
        else
            break;
        // Tested before multiplying, so value cannot overflow. With max 255, "255" passes at its
        // last digit because 25 is not above (255 - 5) / 10 = 25; "256" fails because 25 is above
        // 24. This needs max to be at least 15, the largest digit.
        if (value > (max - digit) / base)
            return false;
        value = value * base + digit;
    }
    if (s == start)
        return false;
    *p = s;
    *out = value;
    return true;
}

bool WholeNumber(Span s, uint64_t max, uint64_t *out)
{
    const char *p = s.begin;
    return Number(&p, s.end, max, out) && p == s.end;
}

// Calls item(name, value, hasValue) for each "name[=value]" of the list; `rest` names the one
// key whose value runs to the end of the text. False when an item fails.
template <typename Fn>
bool ForEachItem(const char *text, const char *rest, Fn item)
{
    // A null text counts as an empty list, so an unset environment variable can be passed straight
    // in.
    if (text == nullptr)
        return true;
    const char *p = text;
    const char *end = text + strlen(text);
    while (p < end) {
        // Empty items are skipped, so "a,,b" is two items. Spaces alone do not separate: "noack
        // drop=2" is read as one item with the name "noack drop".
        while (p < end && (*p == ' ' || *p == ','))
            ++p;
        if (p == end)
            break;
        const char *stop = p;
        while (stop < end && *stop != ',' && *stop != '=')
            ++stop;
        Span name = {p, stop};
        while (name.end > name.begin && name.end[-1] == ' ')
            --name.end;
        Span value = {stop, stop};
        bool hasValue = stop < end && *stop == '=';
        if (hasValue) {
            // The value of this key keeps its commas and trailing spaces, so it has to come last:
            // "hw=1,text=a, b" sets the text to "a, b".
            bool toEnd = rest != nullptr && Equals(name, rest);
            value.begin = value.end = stop + 1;
            while (value.end < end && (toEnd || *value.end != ','))
                ++value.end;
            stop = value.end;
            while (!toEnd && value.end > value.begin && value.end[-1] == ' ')
                --value.end;
        }
        if (!item(name, value, hasValue))
            return false;
        p = stop;
    }
    return true;
}

// "N" or "N+" (onward).
bool ReplyNumber(Span value, uint32_t *n, bool *onward)
{
    uint64_t v;
    const char *p = value.begin;
    if (!Number(&p, value.end, UINT32_MAX, &v) || v == 0)
        return false;
    *onward = p < value.end && *p == '+';
    if (*onward)
        ++p;
    if (p != value.end)
        return false;
    *n = static_cast<uint32_t>(v);
    return true;
}

} // namespace

bool ParseFaults(const char *text, Faults *faults)
{
    // Items are collected in a local copy, so a bad list leaves the caller's faults as they were.
    // When a key appears twice, the later one counts.
    Faults parsed;
    memset(&parsed, 0, sizeof parsed);
    bool ok = ForEachItem(text, nullptr, [&parsed](Span name, Span value, bool hasValue) {
        uint64_t v;
        if (Equals(name, "noack")) {
            parsed.no_ack = true;
            return !hasValue;
        }
        if (Equals(name, "error"))
            return ReplyNumber(value, &parsed.error_reply, &parsed.error_onward);
        if (Equals(name, "drop"))
            return ReplyNumber(value, &parsed.drop_reply, &parsed.drop_onward);
        if (Equals(name, "disconnect")) {
            if (!WholeNumber(value, UINT32_MAX, &v) || v == 0)
                return false;
            parsed.disconnect_at = static_cast<uint32_t>(v);
            return true;
        }
        if (Equals(name, "truncate")) {
            const char *p = value.begin;
            uint64_t keep;
            // The form is N:K, reply number and reports to keep: "2:1" sends only the first report
            // of reply 2. K may be 0, N may not.
            if (!Number(&p, value.end, UINT32_MAX, &v) || v == 0 || p == value.end || *p != ':')
                return false;
            ++p;
            if (!Number(&p, value.end, UINT32_MAX, &keep) || p != value.end)
                return false;
            parsed.truncate_reply = static_cast<uint32_t>(v);
            parsed.truncate_keep = static_cast<uint32_t>(keep);
            return true;
        }
        return false;
    });
    if (!ok)
        return false;
    *faults = parsed;
    return true;
}

bool ParseConfig(const char *text, Config *config)
{
    // Starts from the defaults, not from what *config holds, so on success every setting missing
    // from the text returns to its default. On failure *config is untouched.
    Config parsed = DefaultConfig();
    bool ok = ForEachItem(text, "text", [&parsed](Span name, Span value, bool hasValue) {
        if (!hasValue)
            return false;
        uint64_t v;
        struct Byte {
            const char *name;
            uint8_t *field;
        };
        // The settings of one byte share a single check: each takes 0 to 255, in decimal or with
        // 0x.
        const Byte bytes[] = {{"hw", &parsed.hw_status},   {"sys", &parsed.sys_status},
                              {"main", &parsed.main_status}, {"ready", &parsed.ready_result},
                              {"status", &parsed.status_0015}, {"v1A42", &parsed.value_1A42},
                              {"v1A43", &parsed.value_1A43}};
        for (const Byte &b : bytes) {
            if (Equals(name, b.name)) {
                if (!WholeNumber(value, 0xFF, &v))
                    return false;
                *b.field = static_cast<uint8_t>(v);
                return true;
            }
        }
        if (Equals(name, "text")) {
            size_t n = static_cast<size_t>(value.end - value.begin);
            // Too long a text is refused, not cut. The field is cleared first because the copied
            // span brings no zero byte of its own.
            if (n > TEXT_MAX)
                return false;
            memset(parsed.text, 0, sizeof parsed.text);
            memcpy(parsed.text, value.begin, n);
            return true;
        }
        uint32_t *word = Equals(name, "ready_polls") ? &parsed.ready_polls
                         : Equals(name, "busy_polls") ? &parsed.busy_polls
                         : Equals(name, "v00")        ? &parsed.value_0015_00
                                                      : nullptr;
        if (word != nullptr) {
            if (!WholeNumber(value, UINT32_MAX, &v))
                return false;
            *word = static_cast<uint32_t>(v);
            return true;
        }
        if (Equals(name, "v0C")) {
            if (!WholeNumber(value, 0xFFFF, &v))
                return false;
            parsed.value_0015_0C = static_cast<uint16_t>(v);
            return true;
        }
        if (Equals(name, "v0D"))
            return WholeNumber(value, UINT64_MAX, &parsed.value_0015_0D);
        return false;
    });
    if (!ok)
        return false;
    *config = parsed;
    return true;
}

} // namespace hidsim
