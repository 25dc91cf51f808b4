// Commands of one parameter byte holding a single value or truth value: 0x1A02, 0x1A03,
// 0x0200, 0x1009, 0x1203, 0x1A05 and 0x1A22. Setters send the whole byte; each getter keeps
// only the bits, or the test, that its command defines.
#include "commands.h"
#include "../link/wire.h"
#include "../link/context.h"

using hidctl::BoolByte;
using hidctl::NonNull;
using hidctl::ParamBytes;
using hidctl::ReadCommand;
using hidctl::WriteCommand;

namespace {

enum {
    BITS_0_TO_1 = 0x03,
    BITS_0_TO_2 = 0x07,
    BITS_0_TO_3 = 0x0F,
    ANY_BIT = 0xFF,
    BIT_0 = 0x01,
    // 0x1A22 is inverted on the wire: 0x00 switches it on, 0x03 off.
    INVERSE_ON = 0x00,
    INVERSE_OFF = 0x03,
};

int SetByte(int cmdIndex, uint8_t value)
{
    Packet packet = {};
    ParamBytes(&packet)[0] = value;
    return WriteCommand(&packet, cmdIndex);
}

// Reply byte 0 AND mask, zero-extended.
int GetMasked(int cmdIndex, int mask, int *value)
{
    Packet reply;
    if (!NonNull(value) || ReadCommand(cmdIndex, &reply) != 0)
        return -1;
    *value = reply.data[0] & mask;
    return 0;
}

// True when any bit of mask is set in reply byte 0.
int GetAnyOf(int cmdIndex, int mask, bool *flag)
{
    int bits = 0;
    if (!NonNull(flag) || GetMasked(cmdIndex, mask, &bits) != 0)
        return -1;
    *flag = bits != 0;
    return 0;
}

} // namespace

extern "C" {

int Set1A02(uint8_t value) { hidctl::ApiCall call; return call.Done(SetByte(CMD_1A02, value)); }
int Get1A02(int *value)
{
    hidctl::ApiCall call;
    return call.Done(GetMasked(CMD_1A02, BITS_0_TO_2, value));
}

int Set1A03(uint8_t value) { hidctl::ApiCall call; return call.Done(SetByte(CMD_1A03, value)); }
int Get1A03(int *value)
{
    hidctl::ApiCall call;
    return call.Done(GetMasked(CMD_1A03, BITS_0_TO_2, value));
}

int Set0200(uint8_t value) { hidctl::ApiCall call; return call.Done(SetByte(CMD_0200, value)); }
int Get0200(bool *flag)
{
    hidctl::ApiCall call;
    return call.Done(GetAnyOf(CMD_0200, BITS_0_TO_1, flag));
}

int Set1009(bool enable)
{
    hidctl::ApiCall call;
    return call.Done(SetByte(CMD_1009, BoolByte(enable)));
}

int Get1009Checked(bool *enable)
{
    hidctl::ApiCall call;
    return call.Done(GetAnyOf(CMD_1009, BIT_0, enable));
}

// Like Get1008: a failed exchange reads as false.
bool Get1009(void)
{
    hidctl::ApiCall call;
    bool on = false;
    return call.DoneFlag(Get1009Checked(&on) == 0 && on);
}

int Set1203(uint8_t value) { hidctl::ApiCall call; return call.Done(SetByte(CMD_1203, value)); }
int Get1203(int *value)
{
    hidctl::ApiCall call;
    return call.Done(GetMasked(CMD_1203, BITS_0_TO_3, value));
}

int Set1A05(uint8_t value) { hidctl::ApiCall call; return call.Done(SetByte(CMD_1A05, value)); }
int Get1A05(bool *flag)
{
    hidctl::ApiCall call;
    return call.Done(GetAnyOf(CMD_1A05, ANY_BIT, flag));
}

int Set1A22(bool enable)
{
    hidctl::ApiCall call;
    return call.Done(SetByte(CMD_1A22, enable ? INVERSE_ON : INVERSE_OFF));
}

// Only an exact 0x00 reads as on; 0x03 and every other value read as off.
int Get1A22(bool *enabled)
{
    hidctl::ApiCall call;
    int byte = 0;
    if (!NonNull(enabled) || GetMasked(CMD_1A22, ANY_BIT, &byte) != 0)
        return call.Done(-1);
    *enabled = byte == INVERSE_ON;
    return call.Done(0);
}

} // extern "C"
