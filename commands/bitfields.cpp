// Commands whose one parameter byte packs several small fields: 0x1A00, 0x1A37, 0x1A04 and
// 0x1A07. The getters unpack reply byte 0 into the setter's fields, in the same order.
#include "commands.h"
#include "../link/wire.h"
#include "../link/context.h"

using hidctl::Flag;
using hidctl::Has;
using hidctl::NonNull;
using hidctl::ParamBytes;
using hidctl::ReadCommand;
using hidctl::WriteCommand;

namespace {

enum {
    ONE_BIT = 0x01,
    BITS_0_TO_2 = 0x07,      // low three-bit field of every command here
    BITS_3_TO_7_SHIFT = 3,   // 0x1A00: five-bit field above the low field
    BITS_3_TO_7_WIDTH = 0x1F,
    FLAG_7_SHIFT = 7,        // 0x1A37: bit 0 of an int flag goes to bit 7
    FLAG_7 = 0x80,
    BITS_6_TO_7_SHIFT = 6,   // 0x1A04: two-bit field at the top
    BITS_6_TO_7_WIDTH = 0x03,
    FLAG_0 = 0x01,
    FLAG_1 = 0x02,
    FLAG_2 = 0x04,
    FLAG_3 = 0x08,
};

// The low `width` bits of value, placed at `shift`; bits pushed past bit 7 are dropped.
constexpr uint8_t Field(int value, unsigned width, unsigned shift = 0)
{
    return static_cast<uint8_t>((static_cast<unsigned>(value) & width) << shift);
}

} // namespace

extern "C" {

int Set1A00(uint8_t bits0to2, int bits3to7)
{
    hidctl::ApiCall call;
    Packet packet = {};
    // bits0to2 is not masked: any of its bits 3-7 that are set reach the byte as well.
    ParamBytes(&packet)[0] =
        static_cast<uint8_t>(bits0to2 | Field(bits3to7, BITS_3_TO_7_WIDTH, BITS_3_TO_7_SHIFT));
    return call.Done(WriteCommand(&packet, CMD_1A00));
}

int Get1A00(int *bits0to2, int *bits3to7)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(bits0to2, bits3to7) || ReadCommand(CMD_1A00, &reply) != 0)
        return call.Done(-1);
    *bits0to2 = reply.data[0] & BITS_0_TO_2;
    *bits3to7 = reply.data[0] >> BITS_3_TO_7_SHIFT;
    return call.Done(0);
}

int Set1A37(int flag7, int bits0to2)
{
    hidctl::ApiCall call;
    Packet packet = {};
    ParamBytes(&packet)[0] =
        static_cast<uint8_t>(Field(flag7, ONE_BIT, FLAG_7_SHIFT) | Field(bits0to2, BITS_0_TO_2));
    return call.Done(WriteCommand(&packet, CMD_1A37));
}

int Get1A37(int *flag7, int *bits0to2)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(flag7, bits0to2) || ReadCommand(CMD_1A37, &reply) != 0)
        return call.Done(-1);
    *flag7 = Has(reply.data[0], FLAG_7) ? 1 : 0;
    *bits0to2 = reply.data[0] & BITS_0_TO_2;
    return call.Done(0);
}

int Set1A04(int bits6to7, bool flag3, int bits0to2)
{
    hidctl::ApiCall call;
    Packet packet = {};
    ParamBytes(&packet)[0] =
        static_cast<uint8_t>(Field(bits6to7, BITS_6_TO_7_WIDTH, BITS_6_TO_7_SHIFT) |
                             Flag(flag3, FLAG_3) | Field(bits0to2, BITS_0_TO_2));
    return call.Done(WriteCommand(&packet, CMD_1A04));
}

int Get1A04(int *bits6to7, bool *flag3, int *bits0to2)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(bits6to7, flag3, bits0to2) || ReadCommand(CMD_1A04, &reply) != 0)
        return call.Done(-1);
    *bits6to7 = reply.data[0] >> BITS_6_TO_7_SHIFT;
    *flag3 = Has(reply.data[0], FLAG_3);
    *bits0to2 = reply.data[0] & BITS_0_TO_2;
    return call.Done(0);
}

int Set1A07(bool flag3, bool flag0, bool flag1, bool flag2)
{
    hidctl::ApiCall call;
    Packet packet = {};
    ParamBytes(&packet)[0] = static_cast<uint8_t>(Flag(flag3, FLAG_3) | Flag(flag0, FLAG_0) |
                                                  Flag(flag1, FLAG_1) | Flag(flag2, FLAG_2));
    return call.Done(WriteCommand(&packet, CMD_1A07));
}

int Get1A07(bool *flag3, bool *flag0, bool *flag1, bool *flag2)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(flag3, flag0, flag1, flag2) || ReadCommand(CMD_1A07, &reply) != 0)
        return call.Done(-1);
    *flag3 = Has(reply.data[0], FLAG_3);
    *flag0 = Has(reply.data[0], FLAG_0);
    *flag1 = Has(reply.data[0], FLAG_1);
    *flag2 = Has(reply.data[0], FLAG_2);
    return call.Done(0);
}

} // extern "C"
