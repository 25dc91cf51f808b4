// The parameterless writes of 0x0802 and 0x1A1A, and the busy poll of 0x1A1A.
#include "commands.h"
#include "../link/wire.h"
#include "../link/context.h"

namespace {

// Reply byte 0 of 0x1A1A: bit 7 set while the device is busy, else the result (0-127).
constexpr uint8_t BUSY_BIT = 0x80;

bool Busy(const Packet &reply) { return (reply.data[0] & BUSY_BIT) != 0; }

} // namespace

extern "C" {

int Set0802(void)
{
    hidctl::ApiCall call;
    Packet packet = {};
    return call.Done(hidctl::WriteCommand(&packet, CMD_0802, 0));
}

int Set1A1A(void)
{
    hidctl::ApiCall call;
    Packet packet = {}; // parameter byte 0 is always 0
    return call.Done(hidctl::WriteCommand(&packet, CMD_1A1A) < 0 ? -1 : 0);
}

int Get1A1A(bool *ready, int *result)
{
    hidctl::ApiCall call;
    if (!hidctl::NonNull(ready, result))
        return call.Done(-1);
    Packet reply;
    if (hidctl::ReadCommand(CMD_1A1A, &reply) != 0)
        return call.Done(-1);
    if (Busy(reply)) {
        *ready = false;
        return call.Done(0);
    }
    *result = reply.data[0];
    *ready = true;
    return call.Done(0);
}

int Set1A1AAndPoll(int *result)
{
    hidctl::ApiCall call;
    if (!hidctl::NonNull(result))
        return call.Done(-1);
    if (Set1A1A() != 0 || PrepareReadRequest(CMD_1A1A) != 0)
        return call.Done(-1);
    // The request stays in OutputReport and is written unchanged on every pass.
    Packet reply;
    do {
        if (hidctl::ReadReply(&reply) != 0)
            return call.Done(-1);
    } while (Busy(reply) && !hidctl::CancelRequested());
    if (Busy(reply))
        return call.Done(-1);
    *result = reply.data[0];
    return call.Done(0);
}

} // extern "C"
