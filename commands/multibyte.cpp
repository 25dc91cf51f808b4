// Commands of two to sixteen parameter bytes holding plain values: 0x0B01, 0x1000, 0x1A1F,
// 0x1A20, 0x1A21, and the pair 0x1A1D / 0x1A1E chosen by a kind argument. 16-bit values travel
// low byte first.
#include "commands.h"
#include "../link/wire.h"
#include "../link/context.h"

using hidctl::GetLe16;
using hidctl::NonNull;
using hidctl::ParamBytes;
using hidctl::PutLe16;
using hidctl::ReadCommand;
using hidctl::WriteCommand;

namespace {

enum {
    WORD_BYTES = 2,
    QUAD_BYTES = 4 * WORD_BYTES, // the second WordQuad of 0x1000 starts at byte 8
    KIND_1A1D = 1,
    KIND_1A1E = 2,
};

void PutQuad(uint8_t *out, const WordQuad &quad)
{
    for (int i = 0; i < 4; ++i)
        PutLe16(out + WORD_BYTES * i, quad.words[i]);
}

WordQuad GetQuad(const uint8_t *in)
{
    WordQuad quad = {};
    for (int i = 0; i < 4; ++i)
        quad.words[i] = GetLe16(in + WORD_BYTES * i);
    return quad;
}

// 0x1A1F, 0x1A20 and 0x1A21 carry two plain bytes each.
int SetPair(int cmdIndex, uint8_t first, uint8_t second)
{
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    param[0] = first;
    param[1] = second;
    return WriteCommand(&packet, cmdIndex);
}

int GetPair(int cmdIndex, uint8_t *first, uint8_t *second)
{
    Packet reply;
    if (!NonNull(first, second) || ReadCommand(cmdIndex, &reply) != 0)
        return -1;
    *first = reply.data[0];
    *second = reply.data[1];
    return 0;
}

// Row of the 0x1A1D / 0x1A1E pair for a kind, or -1 for any other kind.
int KindRow(int kind)
{
    return kind == KIND_1A1D ? CMD_1A1D : kind == KIND_1A1E ? CMD_1A1E : -1;
}

} // namespace

extern "C" {

int Set0B01(uint8_t first, uint8_t second, uint8_t third)
{
    hidctl::ApiCall call;
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    param[0] = first;
    param[1] = second;
    param[2] = third;
    return call.Done(WriteCommand(&packet, CMD_0B01));
}

int Get0B01(uint8_t *first, uint8_t *second, uint8_t *third)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(first, second, third) || ReadCommand(CMD_0B01, &reply) != 0)
        return call.Done(-1);
    *first = reply.data[0];
    *second = reply.data[1];
    *third = reply.data[2];
    return call.Done(0);
}

int Set1000(WordQuad first, WordQuad second)
{
    hidctl::ApiCall call;
    Packet packet = {};
    PutQuad(ParamBytes(&packet), first);
    PutQuad(ParamBytes(&packet) + QUAD_BYTES, second);
    return call.Done(WriteCommand(&packet, CMD_1000));
}

int Get1000(WordQuad *first, WordQuad *second)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!NonNull(first, second) || ReadCommand(CMD_1000, &reply) != 0)
        return call.Done(-1);
    *first = GetQuad(reply.data);
    *second = GetQuad(reply.data + QUAD_BYTES);
    return call.Done(0);
}

int Set1A1F(uint8_t first, uint8_t second)
{
    hidctl::ApiCall call;
    return call.Done(SetPair(CMD_1A1F, first, second));
}
int Set1A20(uint8_t first, uint8_t second)
{
    hidctl::ApiCall call;
    return call.Done(SetPair(CMD_1A20, first, second));
}
int Set1A21(uint8_t first, uint8_t second)
{
    hidctl::ApiCall call;
    return call.Done(SetPair(CMD_1A21, first, second));
}
int Get1A1F(uint8_t *first, uint8_t *second)
{
    hidctl::ApiCall call;
    return call.Done(GetPair(CMD_1A1F, first, second));
}
int Get1A20(uint8_t *first, uint8_t *second)
{
    hidctl::ApiCall call;
    return call.Done(GetPair(CMD_1A20, first, second));
}
int Get1A21(uint8_t *first, uint8_t *second)
{
    hidctl::ApiCall call;
    return call.Done(GetPair(CMD_1A21, first, second));
}

int Set1A1DOr1A1E(int kind, uint8_t flag, uint8_t first, uint8_t second)
{
    hidctl::ApiCall call;
    const int row = KindRow(kind);
    if (row < 0)
        return call.Done(-1);
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    param[0] = flag;
    param[1] = first;
    if (kind == KIND_1A1D) // 0x1A1E has no third byte
        param[2] = second;
    return call.Done(WriteCommand(&packet, row));
}

int Get1A1DOr1A1E(int kind, bool *flag, int *first, int *second)
{
    hidctl::ApiCall call;
    const int row = KindRow(kind);
    Packet reply;
    if (row < 0 || !NonNull(flag, first, second) || ReadCommand(row, &reply) != 0)
        return call.Done(-1);
    *flag = reply.data[0] != 0;
    *first = reply.data[1];
    *second = kind == KIND_1A1D ? reply.data[2] : 0;
    return call.Done(0);
}

} // extern "C"
