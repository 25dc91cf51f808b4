// Composite reads (0x071C, 0x0205) and the device word access of 0x1A16.
#include "commands.h"
#include "../link/wire.h"
#include "../link/context.h"

using hidctl::GetLe16;
using hidctl::GetLe32;
using hidctl::NonNull;
using hidctl::PutLe32;

namespace {

// Reply bytes of 0x071C.
enum Reply071COffset {
    // The fields are packed without gaps: value1 in bytes 1-2, value3 in bytes 3-4, value8 in
    // bytes 8-11 and the eight words from byte 12 on.
    R071C_LOW2 = 0, R071C_VALUE1 = 1, R071C_VALUE3 = 3, R071C_BYTE5 = 5, R071C_BYTE6 = 6,
    R071C_BYTE7 = 7, R071C_VALUE8 = 8, R071C_VALUES12 = 12
};
constexpr uint8_t LOW2_MASK = 0x03;

// The write of 0x1A16 starts with a zero byte; its read request carries the address at
// parameter byte 0 instead.
enum Set1A16Offset { SET1A16_ADDRESS = 1, SET1A16_VALUE = 5 };

} // namespace

extern "C" {

int Get071C(Reply071C *reply)
{
    hidctl::ApiCall call;
    if (!NonNull(reply))
        return call.Done(-1);
    Packet in;
    if (hidctl::ReadCommand(CMD_071C, &in) != 0)
        return call.Done(-1);
    const uint8_t *r = in.data;
    reply->low2 = static_cast<uint8_t>(r[R071C_LOW2] & LOW2_MASK);
    reply->value1 = GetLe16(r + R071C_VALUE1);
    reply->value3 = GetLe16(r + R071C_VALUE3);
    reply->byte5 = r[R071C_BYTE5];
    reply->byte6 = r[R071C_BYTE6];
    reply->byte7 = r[R071C_BYTE7];
    reply->value8 = GetLe32(r + R071C_VALUE8);
    for (int i = 0; i < 8; ++i)
        reply->values12[i] = GetLe16(r + R071C_VALUES12 + 2 * i);
    return call.Done(0);
}

int Get0205(uint32_t *first, uint32_t *second, uint32_t *third, uint32_t *fourth)
{
    hidctl::ApiCall call;
    if (!NonNull(first, second, third, fourth))
        return call.Done(-1);
    Packet reply;
    if (hidctl::ReadCommand(CMD_0205, &reply) != 0)
        return call.Done(-1);
    *first = GetLe32(reply.data);
    *second = GetLe32(reply.data + 4);
    *third = GetLe32(reply.data + 8);
    *fourth = GetLe32(reply.data + 12);
    return call.Done(0);
}

int Get1A16(uint32_t address, uint32_t *value)
{
    hidctl::ApiCall call;
    if (!NonNull(value))
        return call.Done(-1);
    Packet reply;
    if (PrepareReadAddress(address) != 0 || hidctl::ReadReply(&reply) != 0)
        return call.Done(-1);
    *value = GetLe32(reply.data);
    return call.Done(0);
}

int GetFixedAddressWord(uint32_t *value)
{
    hidctl::ApiCall call;
    return call.Done(Get1A16(FIXED_WORD_ADDRESS, value));
}

int Set1A16(uint32_t address, uint32_t value)
{
    hidctl::ApiCall call;
    Packet packet = {};
    uint8_t *param = hidctl::ParamBytes(&packet);
    PutLe32(param + SET1A16_ADDRESS, address);
    PutLe32(param + SET1A16_VALUE, value);
    return call.Done(hidctl::WriteCommand(&packet, CMD_1A16));
}

} // extern "C"
