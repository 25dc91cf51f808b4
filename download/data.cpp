// The write side of the download commands: the 504-byte data block and the fixed writes.
#include <string.h>

#include "download.h"
#include "../link/wire.h"
#include "../link/context.h"

using hidctl::ParamBytes;
using hidctl::PutLe32;
using hidctl::WriteCommand;

extern "C" {

int Send0025Block(const uint8_t *data, uint32_t count)
{
    hidctl::ApiCall call;
    uint32_t n = count > MAX_BLOCK_BYTES ? uint32_t{MAX_BLOCK_BYTES} : count;
    if (data == nullptr && n != 0)
        return call.Done(-1);
    Packet packet = {};
    if (n != 0)
        memcpy(ParamBytes(&packet), data, n);
    hidctl::PrepareSizedPacket(&packet, CMD_0025, static_cast<uint16_t>(n));
    return call.Done(SendPacket(&packet, 0) > 0 ? static_cast<int>(n) : -1);
}

int Set3001(void)
{
    hidctl::ApiCall call;
    Packet packet = {};
    // The row carries no parameter bytes, so this 1 stays behind the packet's end.
    ParamBytes(&packet)[0] = 1;
    return call.Done(WriteCommand(&packet, CMD_3001, 0));
}

int Set0030(void)
{
    hidctl::ApiCall call;
    Packet packet = {};
    ParamBytes(&packet)[0] = 0x02;
    return call.Done(WriteCommand(&packet, CMD_0030, 0));
}

int Set0029(uint32_t value)
{
    hidctl::ApiCall call;
    Packet packet = {};
    PutLe32(ParamBytes(&packet), value);
    return call.Done(WriteCommand(&packet, CMD_0029));
}

int Set0028(void)
{
    hidctl::ApiCall call;
    Packet packet = {};
    return call.Done(WriteCommand(&packet, CMD_0028));
}

int Set002C(uint32_t value)
{
    hidctl::ApiCall call;
    Packet packet = {};
    PutLe32(ParamBytes(&packet), value);
    return call.Done(WriteCommand(&packet, CMD_002C));
}

int Set002F(uint8_t value)
{
    hidctl::ApiCall call;
    Packet packet = {};
    ParamBytes(&packet)[0] = value;
    return call.Done(WriteCommand(&packet, CMD_002F));
}

int Set0026(void)
{
    hidctl::ApiCall call;
    Packet packet = {};
    return call.Done(WriteCommand(&packet, CMD_0026, 0) > 0 ? 0 : -1);
}

} // extern "C"
