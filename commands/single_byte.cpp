// Commands whose parameter and reply are one byte.
#include "commands.h"
#include "../link/wire.h"
#include "../link/context.h"

namespace {

// 0x1A24 carries a two-bit field in bits 0-1; bits 2-7 go as 0.
constexpr int FIELD_1A24_MASK = 0x03;

int SetByte(int cmdIndex, uint8_t value)
{
    Packet packet = {};
    hidctl::ParamBytes(&packet)[0] = value;
    return hidctl::WriteCommand(&packet, cmdIndex);
}

// Reads reply byte 0 into *out: an int takes it zero-extended, a bool is true for any
// non-zero byte, a uint8_t takes it unchanged.
template <typename T>
int GetByte(int cmdIndex, T *out)
{
    if (!hidctl::NonNull(out))
        return -1;
    Packet reply;
    if (hidctl::ReadCommand(cmdIndex, &reply) != 0)
        return -1;
    *out = static_cast<T>(reply.data[0]);
    return 0;
}

} // namespace

using hidctl::BoolByte;

extern "C" {

int Set1A1B(uint8_t value) { hidctl::ApiCall call; return call.Done(SetByte(CMD_1A1B, value)); }
int Get1A1B(bool *value) { hidctl::ApiCall call; return call.Done(GetByte(CMD_1A1B, value)); }
int Set1A39(uint8_t value) { hidctl::ApiCall call; return call.Done(SetByte(CMD_1A39, value)); }
int Get1A39(int *value) { hidctl::ApiCall call; return call.Done(GetByte(CMD_1A39, value)); }
int Get1A42(int *value) { hidctl::ApiCall call; return call.Done(GetByte(CMD_1A42, value)); }
int Set1A23(uint8_t value) { hidctl::ApiCall call; return call.Done(SetByte(CMD_1A23, value)); }
int Get1A23(int *value) { hidctl::ApiCall call; return call.Done(GetByte(CMD_1A23, value)); }
int Set1A24(int value)
{
    hidctl::ApiCall call;
    return call.Done(SetByte(CMD_1A24, static_cast<uint8_t>(value & FIELD_1A24_MASK)));
}
int Get1A24(int *value) { hidctl::ApiCall call; return call.Done(GetByte(CMD_1A24, value)); }
int Set1A36(bool enable)
{
    hidctl::ApiCall call;
    return call.Done(SetByte(CMD_1A36, BoolByte(enable)));
}
int Get1A36(bool *enable) { hidctl::ApiCall call; return call.Done(GetByte(CMD_1A36, enable)); }
int Set1A30(uint8_t value) { hidctl::ApiCall call; return call.Done(SetByte(CMD_1A30, value)); }
int Set100A(bool enable)
{
    hidctl::ApiCall call;
    return call.Done(SetByte(CMD_100A, BoolByte(enable)));
}
int Get1A43(uint8_t *value) { hidctl::ApiCall call; return call.Done(GetByte(CMD_1A43, value)); }

} // extern "C"
