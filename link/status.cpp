// The shared command shapes and the first three commands: status reads and 0x1008.
#include <string.h>

#include "link.h"
#include "wire.h"
#include "context.h"

namespace hidctl {

int WriteCommand(Packet *packet, int cmdIndex, uint8_t waitReply)
{
    HidLinkContext &c = Current();
    if (Prepare(c, packet, cmdIndex) != 0)
        return -1;
    return Send(c, packet, waitReply);
}

namespace {

int Reply(HidLinkContext &c, Packet *reply)
{
    if (Exchange(c) <= 0)
        return -1;
    const uint8_t *in = c.input;
    reply->flags = in[IN_FLAGS];
    reply->seq = in[IN_SEQ];
    reply->length = GetLe16(in + IN_LENGTH);
    memset(reply->data, 0, sizeof reply->data);
    memcpy(reply->data, in + IN_DATA, REPORT_BUFFER_SIZE - IN_DATA);
    return 0;
}

} // namespace

int ReadReply(Packet *reply) { return Reply(Current(), reply); }

int ReadCommand(int cmdIndex, Packet *reply)
{
    HidLinkContext &c = Current();
    if (PlaceRequest(c, cmdIndex) != 0)
        return -1;
    return Reply(c, reply);
}

int ReadCommandParam(int cmdIndex, uint8_t param, Packet *reply)
{
    HidLinkContext &c = Current();
    if (PlaceRequestParam(c, cmdIndex, param) != 0)
        return -1;
    return Reply(c, reply);
}

} // namespace hidctl

using hidctl::ReadCommand;

extern "C" {

int GetStatus(uint8_t *HWStatus, uint8_t *SysStatus, uint8_t *MainStatus)
{
    hidctl::ApiCall call;
    if (!hidctl::NonNull(HWStatus, SysStatus, MainStatus))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_1A0A, &reply) != 0)
        return call.Done(-1);
    *HWStatus = reply.data[0];
    if (ReadCommand(CMD_1A0B, &reply) != 0)
        return call.Done(-1);
    *SysStatus = reply.data[0];
    if (ReadCommand(CMD_1A0C, &reply) != 0)
        return call.Done(-1);
    *MainStatus = reply.data[0];
    return call.Done(0);
}

int Set1008(uint8_t enable)
{
    hidctl::ApiCall call;
    Packet packet = {};
    hidctl::ParamBytes(&packet)[0] = hidctl::BoolByte(enable != 0);
    return call.Done(hidctl::WriteCommand(&packet, CMD_1008));
}

int Get1008Checked(bool *enable)
{
    hidctl::ApiCall call;
    Packet reply;
    if (!hidctl::NonNull(enable) || ReadCommand(CMD_1008, &reply) != 0)
        return call.Done(-1);
    *enable = (reply.data[0] & 0x01) != 0;
    return call.Done(0);
}

// A failed exchange reads as false.
bool Get1008(void)
{
    hidctl::ApiCall call;
    bool on = false;
    return call.DoneFlag(Get1008Checked(&on) == 0 && on);
}

} // extern "C"
