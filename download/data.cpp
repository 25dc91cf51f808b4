// The write side of the download commands: the 504-byte data block and the fixed writes.
#include <string.h>

#include "download.h"
#include "../link/wire.h"

using hidctl::ParamBytes;
using hidctl::PutLe32;
using hidctl::WriteCommand;

extern "C" {

int Send0025Block(const uint8_t *data, uint32_t count)
{
    uint32_t n = count > MAX_BLOCK_BYTES ? uint32_t{MAX_BLOCK_BYTES} : count;
    if (data == nullptr && n != 0)
        return -1;
    Packet packet = {};
    if (n != 0)
        memcpy(ParamBytes(&packet), data, n);
    hidctl::PrepareSizedPacket(&packet, CMD_0025, static_cast<uint16_t>(n));
    return SendPacket(&packet, 0) > 0 ? static_cast<int>(n) : -1;
}

int Set3001(void)
{
    Packet packet = {};
    // The row carries no parameter bytes, so this 1 stays behind the packet's end.
    ParamBytes(&packet)[0] = 1;
    return WriteCommand(&packet, CMD_3001, 0);
}

int Set0030(void)
{
    Packet packet = {};
    ParamBytes(&packet)[0] = 0x02;
    return WriteCommand(&packet, CMD_0030, 0);
}

int Set0029(uint32_t value)
{
    Packet packet = {};
    PutLe32(ParamBytes(&packet), value);
    return WriteCommand(&packet, CMD_0029);
}

int Set0028(void)
{
    Packet packet = {};
    return WriteCommand(&packet, CMD_0028);
}

int Set002C(uint32_t value)
{
    Packet packet = {};
    PutLe32(ParamBytes(&packet), value);
    return WriteCommand(&packet, CMD_002C);
}

int Set002F(uint8_t value)
{
    Packet packet = {};
    ParamBytes(&packet)[0] = value;
    return WriteCommand(&packet, CMD_002F);
}

int Set0026(void)
{
    Packet packet = {};
    return WriteCommand(&packet, CMD_0026, 0) > 0 ? 0 : -1;
}

} // extern "C"
