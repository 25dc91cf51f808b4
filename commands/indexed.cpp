// Commands that take an index or selector: 0x1A10, 0x1A11, 0x1A12 and 0x1A38. A setter leads
// its parameter bytes with the index or selector; a getter sends it as the one parameter byte
// of its read request.
#include "commands.h"
#include "../link/wire.h"
#include "../link/context.h"

using hidctl::Flag;
using hidctl::GetLe32;
using hidctl::Has;
using hidctl::NonNull;
using hidctl::ParamBytes;
using hidctl::PutLe32;
using hidctl::ReadCommandParam;
using hidctl::WriteCommand;

namespace {

enum {
    FLAG_7 = 0x80,
    FLAG_6 = 0x40,
    FLAG_5 = 0x20,
    FLAG_4 = 0x10,
    FLAG_3 = 0x08,
    FLAG_2 = 0x04,
    SELECTOR_2 = 0x02,   // 0x1A10 knows selectors 0 and 2 only
    SELECTOR_BIT = 0x01, // 0x1A12 keeps bit 0 of its selector
};


} // namespace

extern "C" {

int Set1A10(int selector, bool flag7)
{
    hidctl::ApiCall call;
    if (selector != 0 && selector != 2)
        return call.Done(-1);
    Packet packet = {};
    ParamBytes(&packet)[0] =
        static_cast<uint8_t>(Flag(flag7, FLAG_7) | Flag(selector == 2, SELECTOR_2));
    return call.Done(WriteCommand(&packet, CMD_1A10));
}

int Get1A10(uint8_t selector, bool *flag7)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(flag7) || ReadCommandParam(CMD_1A10, selector, &reply) != 0)
        return call.Done(-1);
    *flag7 = Has(reply.data[0], FLAG_7);
    return call.Done(0);
}

int Set1A11(uint8_t index, uint32_t value, uint8_t extra)
{
    hidctl::ApiCall call;
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    param[0] = index;
    PutLe32(param + 1, value);
    param[5] = extra;
    return call.Done(WriteCommand(&packet, CMD_1A11));
}

int Get1A11(uint8_t index, uint32_t *value, int *extra)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(value, extra) || ReadCommandParam(CMD_1A11, index, &reply) != 0)
        return call.Done(-1);
    // Reply byte 0 is not used.
    *value = GetLe32(reply.data + 1);
    *extra = reply.data[5];
    return call.Done(0);
}

int Set1A12(int selector, bool flag7, uint32_t value)
{
    hidctl::ApiCall call;
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    param[0] = static_cast<uint8_t>((selector & SELECTOR_BIT) | Flag(flag7, FLAG_7));
    PutLe32(param + 1, value);
    return call.Done(WriteCommand(&packet, CMD_1A12));
}

int Get1A12(uint8_t selector, bool *flag7, uint32_t *value)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(flag7, value) || ReadCommandParam(CMD_1A12, selector, &reply) != 0)
        return call.Done(-1);
    *flag7 = Has(reply.data[0], FLAG_7);
    *value = GetLe32(reply.data + 1);
    return call.Done(0);
}

int Set1A38(uint8_t index, bool flag7, bool flag6, bool flag5, bool flag4, bool flag3)
{
    hidctl::ApiCall call;
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    param[0] = index;
    param[1] = static_cast<uint8_t>(Flag(flag7, FLAG_7) | Flag(flag6, FLAG_6) |
                                    Flag(flag5, FLAG_5) | Flag(flag4, FLAG_4) |
                                    Flag(flag3, FLAG_3));
    return call.Done(WriteCommand(&packet, CMD_1A38));
}

int Get1A38(uint8_t index, bool *flag7, bool *flag6, bool *flag5, bool *flag4, bool *lowFlag)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(flag7, flag6, flag5, flag4, lowFlag) ||
        ReadCommandParam(CMD_1A38, index, &reply) != 0)
        return call.Done(-1);
    // The device answers with the flags in reply byte 0, although the setter sends them in
    // parameter byte 1 behind the index. Its fifth flag sits in bit 3 while bit 5 is set and
    // in bit 2 otherwise.
    const uint8_t flags = reply.data[0];
    *flag7 = Has(flags, FLAG_7);
    *flag6 = Has(flags, FLAG_6);
    *flag5 = Has(flags, FLAG_5);
    *flag4 = Has(flags, FLAG_4);
    *lowFlag = Has(flags, Has(flags, FLAG_5) ? FLAG_3 : FLAG_2);
    return call.Done(0);
}

} // extern "C"
