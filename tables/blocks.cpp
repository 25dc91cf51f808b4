// Block transfers of 0x1A3B: a header-described write, and a read request of several reports
// whose reply may span many reports.
#include <string.h>

#include "reply.h"
#include "tables.h"

#include "../link/wire.h"
#include "../link/context.h"

using hidctl::ParamBytes;

namespace {


// Parameter byte offsets of the block header.
enum BlockHeader {
    BLOCK_FLAG = 0,
    BLOCK_VALUE32 = 1,
    BLOCK_VALUE16 = 9, // bytes 5-8 stay 0
    BLOCK_DATA_LENGTH = 11,
    BLOCK_REPLY_LENGTH = 13, // read requests only
    SET_HEADER_BYTES = 13,
    GET_HEADER_BYTES = 15
};

void PutHeader(uint8_t *param, uint8_t flag, uint32_t value32, uint32_t value16,
               uint32_t dataLength)
{
    // The device takes the flag inverted: exactly 1 travels as 0, anything else as 1.
    param[BLOCK_FLAG] = hidctl::BoolByte(flag != 1);
    hidctl::PutLe32(param + BLOCK_VALUE32, value32);
    hidctl::PutLe16(param + BLOCK_VALUE16, static_cast<uint16_t>(value16));
    hidctl::PutLe16(param + BLOCK_DATA_LENGTH, static_cast<uint16_t>(dataLength));
}

} // namespace

extern "C" {

int Set1A3B(uint8_t flag, uint32_t value32, uint32_t value16, uint32_t dataLength,
            const uint8_t *data)
{
    hidctl::ApiCall call;
    if (dataLength > MAX_SET_1A3B_DATA || (data == nullptr && dataLength != 0))
        return call.Done(-1);
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    PutHeader(param, flag, value32, value16, dataLength);
    if (dataLength != 0)
        memcpy(param + SET_HEADER_BYTES, data, dataLength);
    *hidctl::Current().sequence = 0;
    hidctl::PrepareSizedPacket(&packet, CMD_1A3B, static_cast<uint16_t>(SET_HEADER_BYTES + dataLength));
    return call.Done(SendPacket(&packet, 1) < 0 ? -1 : 0);
}

int Get1A3B(uint8_t flag, uint32_t value32, uint32_t value16, uint32_t dataLength,
            uint32_t replyLength, const uint8_t *data, uint8_t *dest)
{
    hidctl::ApiCall call;
    if (dataLength > MAX_GET_1A3B_DATA || replyLength > MAX_GET_1A3B_REPLY)
        return call.Done(-1);
    if ((data == nullptr && dataLength != 0) || (dest == nullptr && replyLength != 0))
        return call.Done(-1);
    // The request may span several reports; SequenceNumber is left alone.
    Packet request = {};
    uint8_t *param = ParamBytes(&request);
    PutHeader(param, flag, value32, value16, dataLength);
    hidctl::PutLe16(param + BLOCK_REPLY_LENGTH, static_cast<uint16_t>(replyLength));
    if (dataLength != 0)
        memcpy(param + GET_HEADER_BYTES, data, dataLength);
    hidctl::PrepareReadPacket(&request, CMD_1A3B, static_cast<uint16_t>(GET_HEADER_BYTES + dataLength));
    if (hidctl::ExchangeReadPacket(&request) < 0)
        return call.Done(-1);
    return call.Done(hidctl::CollectReply(dest, replyLength) == hidctl::ReplyEnd::Complete ? 0 : -1);
}

} // extern "C"
