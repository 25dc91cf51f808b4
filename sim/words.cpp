// Words and flags: the indexed settings, the 0x1A16 address store, the computed 0x1A13 answer
// and the read-only answers that come from the settings.
#include <string.h>

#include "device.h"

namespace hidsim {
namespace {

// 0x1A10 keeps two flags apart by bit 1 of the byte it is sent; 0x1A12 two values by bit 0.
constexpr uint8_t SELECTOR_1A10 = 0x02;
constexpr uint8_t SELECTOR_1A12 = 0x01;
// 0x1A16: parameter byte 0 is a zero byte, the address follows in bytes 1-4, the value in 5-8;
// a read request carries the address in bytes 0-3.
enum { SET1A16_ADDRESS = 1, SET1A16_VALUE = 5, GET1A16_ADDRESS = 0 };

unsigned Selector1A10(Params p) { return (p.bytes[0] & SELECTOR_1A10) ? 1 : 0; }

WordSlot *FindWord(Model *m, uint32_t address)
{
    uint16_t used = m->word_count < WORD_SLOTS ? m->word_count : uint16_t{WORD_SLOTS};
    for (uint16_t i = 0; i < used; ++i)
        if (m->words[i].address == address)
            return &m->words[i];
    return nullptr;
}

} // namespace

ErrorCode Write1A10(Model *m, Params p)
{
    m->flags_1A10[Selector1A10(p)] = p.bytes[0];
    return ERR_NONE;
}

ErrorCode Read1A10(Model *m, Params p, Reply *r) { return ReplyByte(m->flags_1A10[Selector1A10(p)], r); }

ErrorCode Write1A11(Model *m, Params p)
{
    memcpy(m->values_1A11[p.bytes[0]], p.bytes, 6);
    return ERR_NONE;
}

ErrorCode Read1A11(Model *m, Params p, Reply *r)
{
    SetReply(r, m->values_1A11[p.bytes[0]], 6);
    r->data[0] = p.bytes[0];
    return ERR_NONE;
}

ErrorCode Write1A12(Model *m, Params p)
{
    memcpy(m->values_1A12[p.bytes[0] & SELECTOR_1A12], p.bytes, 5);
    return ERR_NONE;
}

ErrorCode Read1A12(Model *m, Params p, Reply *r)
{
    SetReply(r, m->values_1A12[p.bytes[0] & SELECTOR_1A12], 5);
    return ERR_NONE;
}

ErrorCode Write1A38(Model *m, Params p)
{
    // The flags arrive in parameter byte 1 behind the index; the read answers them in byte 0.
    m->flags_1A38[p.bytes[0]] = p.bytes[1];
    return ERR_NONE;
}

ErrorCode Read1A38(Model *m, Params p, Reply *r) { return ReplyByte(m->flags_1A38[p.bytes[0]], r); }

ErrorCode Write0807(Model *m, Params p)
{
    m->values_0807[p.bytes[0]][0] = p.bytes[1];
    m->values_0807[p.bytes[0]][1] = p.bytes[2];
    return ERR_NONE;
}

ErrorCode Read0807(Model *m, Params p, Reply *r)
{
    SetReply(r, m->values_0807[p.bytes[0]], 2);
    return ERR_NONE;
}

ErrorCode Write1A16(Model *m, Params p)
{
    uint32_t address = GetLe32(p.bytes + SET1A16_ADDRESS);
    WordSlot *slot = FindWord(m, address);
    if (slot == nullptr) {
        if (m->word_count >= WORD_SLOTS)
            return ERR_FULL;
        slot = &m->words[m->word_count++];
        slot->address = address;
    }
    slot->value = GetLe32(p.bytes + SET1A16_VALUE);
    return ERR_NONE;
}

ErrorCode Read1A16(Model *m, Params p, Reply *r)
{
    const WordSlot *slot = FindWord(m, GetLe32(p.bytes + GET1A16_ADDRESS));
    PutLe32(r->data, slot != nullptr ? slot->value : 0);
    r->length = 4;
    return ERR_NONE;
}

// Index i answers byte 0 = i, bytes 1-2 = 0x1300 + i, bytes 3-4 = 0x1A00 + i.
ErrorCode Read1A13(Model *, Params p, Reply *r)
{
    uint8_t index = p.bytes[0];
    r->data[0] = index;
    PutLe16(r->data + 1, static_cast<uint16_t>(0x1300 + index));
    PutLe16(r->data + 3, static_cast<uint16_t>(0x1A00 + index));
    r->length = 5;
    return ERR_NONE;
}

ErrorCode Read1A0A(Model *m, Params, Reply *r) { return ReplyByte(m->config.hw_status, r); }
ErrorCode Read1A0B(Model *m, Params, Reply *r) { return ReplyByte(m->config.sys_status, r); }
ErrorCode Read1A0C(Model *m, Params, Reply *r) { return ReplyByte(m->config.main_status, r); }
ErrorCode Read1A42(Model *m, Params, Reply *r) { return ReplyByte(m->config.value_1A42, r); }
ErrorCode Read1A43(Model *m, Params, Reply *r) { return ReplyByte(m->config.value_1A43, r); }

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

// The text with its zero byte.
ErrorCode Read1AFF(Model *m, Params, Reply *r)
{
    size_t n = strnlen(m->config.text, TEXT_MAX);
    memset(r->data, 0, n + 1);
    memcpy(r->data, m->config.text, n);
    r->length = static_cast<uint16_t>(n + 1);
    return ERR_NONE;
}

} // namespace hidsim
