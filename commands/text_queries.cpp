// Indexed reads of 0x1A13 and 0x0807, the write of 0x0807, the text read of 0x1AFF and a
// local test on a byte.
#include "commands.h"
#include "../link/wire.h"
#include "../link/context.h"

using hidctl::GetLe16;
using hidctl::NonNull;
using hidctl::ReadCommandParam;

namespace {

constexpr uint8_t LOW_BITS_MASK = 0x03;
constexpr uint8_t LOW_BITS_TWO = 0x02;

} // namespace

extern "C" {

// Reply byte 0 of 0x1A13 is not part of the two values.
int Get1A13(uint8_t index, int *first, int *second)
{
    hidctl::ApiCall call;
    if (!NonNull(first, second))
        return call.Done(-1);
    Packet reply;
    if (ReadCommandParam(CMD_1A13, index, &reply) != 0)
        return call.Done(-1);
    *first = GetLe16(reply.data + 1);
    *second = GetLe16(reply.data + 3);
    return call.Done(0);
}

int Set0807(uint8_t index, uint8_t flag, uint8_t value)
{
    hidctl::ApiCall call;
    Packet packet = {};
    uint8_t *param = hidctl::ParamBytes(&packet);
    param[0] = index;
    param[1] = flag;
    param[2] = value;
    return call.Done(hidctl::WriteCommand(&packet, CMD_0807));
}

int Get0807(uint8_t index, bool *flag, int *value)
{
    hidctl::ApiCall call;
    if (!NonNull(flag, value))
        return call.Done(-1);
    Packet reply;
    if (ReadCommandParam(CMD_0807, index, &reply) != 0)
        return call.Done(-1);
    *flag = reply.data[0] != 0;
    *value = reply.data[1];
    return call.Done(0);
}

// The text starts at reply byte 0; the terminator is written here, never taken from the reply.
int Get1AFF(char *text)
{
    hidctl::ApiCall call;
    if (!NonNull(text))
        return call.Done(-1);
    Packet reply;
    if (hidctl::ReadCommand(CMD_1AFF, &reply) != 0)
        return call.Done(-1);
    int i = 0;
    for (; i < MAX_TEXT_CHARS && reply.data[i] != 0; ++i)
        text[i] = static_cast<char>(reply.data[i]);
    text[i] = '\0';
    return call.Done(0);
}

bool TestLowBitsEqualTwo(uint8_t value)
{
    hidctl::ApiCall call;
    return call.DoneFlag((value & LOW_BITS_MASK) == LOW_BITS_TWO);
}

} // extern "C"
