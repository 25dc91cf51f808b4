// Commands with several fields: 0x1204, 0x1A40, 0x1A31, 0x1A29, 0x1A35 and 0x1A3A.
#include "commands.h"
#include "../link/wire.h"
#include "../link/context.h"

using hidctl::BoolByte;
using hidctl::GetLe16;
using hidctl::GetLe32;
using hidctl::NonNull;
using hidctl::ParamBytes;
using hidctl::PutLe16;
using hidctl::PutLe32;
using hidctl::ReadCommand;
using hidctl::WriteCommand;

namespace {

// 0x1A35 carries a 19-bit value; bits 19-31 go as 0.
constexpr uint32_t VALUE_1A35_MASK = 0x7FFFF;

// Setter and getter both size their arrays and loops with this, which keeps the two sides on the
// same 12-byte layout.
enum { VALUES_1204 = 6 };

// Counts travel as the count minus 1, cut to the field by the caller. Unsigned arithmetic
// gives the two's-complement result without overflow: 0 becomes all ones.
constexpr uint32_t MinusOne(int count) { return static_cast<uint32_t>(count) - 1u; }
// The cast keeps the low 16 bits: 65536 goes out as 0xFFFF and reads back as 65536, but 0 also
// goes out as 0xFFFF and so reads back as 65536.
constexpr uint16_t MinusOne16(int count) { return static_cast<uint16_t>(MinusOne(count)); }
// The same with 8 bits: 256 goes out as 0xFF, while 257 wraps to 0 and reads back as 1.
constexpr uint8_t MinusOne8(int count) { return static_cast<uint8_t>(MinusOne(count)); }
// The field read back as a count: 1 to 65536 (or 256).
constexpr int PlusOne(uint16_t field) { return field + 1; }

} // namespace

extern "C" {

int Set1204(uint16_t first, uint16_t second, uint16_t third, uint16_t fourth, uint16_t fifth,
            uint16_t sixth)
{
    hidctl::ApiCall call;
    const uint16_t values[VALUES_1204] = {first, second, third, fourth, fifth, sixth};
    Packet packet = {};
    for (int i = 0; i < VALUES_1204; ++i)
        PutLe16(ParamBytes(&packet) + 2 * i, values[i]);
    return call.Done(WriteCommand(&packet, CMD_1204));
}

int Get1204(uint16_t *first, uint16_t *second, uint16_t *third, uint16_t *fourth,
            uint16_t *fifth, uint16_t *sixth)
{
    hidctl::ApiCall call;
    uint16_t *const outputs[VALUES_1204] = {first, second, third, fourth, fifth, sixth};
    if (!NonNull(first, second, third, fourth, fifth, sixth))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_1204, &reply) != 0)
        return call.Done(-1);
    for (int i = 0; i < VALUES_1204; ++i)
        *outputs[i] = GetLe16(reply.data + 2 * i);
    return call.Done(0);
}

int Set1A40(int first, int second, int third, bool flag)
{
    hidctl::ApiCall call;
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    PutLe16(param, MinusOne16(first));
    PutLe16(param + 2, MinusOne16(second));
    param[4] = MinusOne8(third);
    param[5] = BoolByte(flag);
    return call.Done(WriteCommand(&packet, CMD_1A40));
}

int Get1A40(int *first, int *second, int *third, bool *flag)
{
    hidctl::ApiCall call;
    if (!NonNull(first, second, third, flag))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_1A40, &reply) != 0)
        return call.Done(-1);
    *first = PlusOne(GetLe16(reply.data));
    *second = PlusOne(GetLe16(reply.data + 2));
    *third = PlusOne(reply.data[4]);
    *flag = reply.data[5] != 0;
    return call.Done(0);
}

int Set1A31(int first, uint8_t second, int third, int fourth)
{
    hidctl::ApiCall call;
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    param[0] = MinusOne8(first);
    param[1] = second;
    param[2] = MinusOne8(third);
    param[3] = MinusOne8(fourth);
    return call.Done(WriteCommand(&packet, CMD_1A31));
}

int Get1A31(int *first, bool *second, int *third, int *fourth)
{
    hidctl::ApiCall call;
    if (!NonNull(first, second, third, fourth))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_1A31, &reply) != 0)
        return call.Done(-1);
    *first = PlusOne(reply.data[0]);
    *second = reply.data[1] != 0;
    *third = PlusOne(reply.data[2]);
    *fourth = PlusOne(reply.data[3]);
    return call.Done(0);
}

int Set1A29(uint32_t first, uint32_t second)
{
    hidctl::ApiCall call;
    Packet packet = {};
    PutLe32(ParamBytes(&packet), first);
    PutLe32(ParamBytes(&packet) + 4, second);
    return call.Done(WriteCommand(&packet, CMD_1A29));
}

int Get1A29(uint32_t *first, uint32_t *second)
{
    hidctl::ApiCall call;
    if (!NonNull(first, second))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_1A29, &reply) != 0)
        return call.Done(-1);
    *first = GetLe32(reply.data);
    *second = GetLe32(reply.data + 4);
    return call.Done(0);
}

int Set1A35(uint32_t value)
{
    hidctl::ApiCall call;
    Packet packet = {};
    PutLe32(ParamBytes(&packet), value & VALUE_1A35_MASK);
    return call.Done(WriteCommand(&packet, CMD_1A35));
}

int Get1A35(uint32_t *value)
{
    hidctl::ApiCall call;
    if (!NonNull(value))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_1A35, &reply) != 0)
        return call.Done(-1);
    *value = GetLe32(reply.data);
    return call.Done(0);
}

int Set1A3A(uint8_t first, uint8_t second)
{
    hidctl::ApiCall call;
    Packet packet = {};
    ParamBytes(&packet)[0] = first;
    ParamBytes(&packet)[1] = second;
    return call.Done(WriteCommand(&packet, CMD_1A3A));
}

// The device answers with four bytes, two more than the write carries.
int Get1A3A(uint32_t *value)
{
    hidctl::ApiCall call;
    if (!NonNull(value))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_1A3A, &reply) != 0)
        return call.Done(-1);
    *value = GetLe32(reply.data);
    return call.Done(0);
}

} // extern "C"
