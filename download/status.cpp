// The read side of the download commands: the three 0x0015 selectors and the wait on bit 3.
#include "download.h"
#include "../link/wire.h"
#include "../link/context.h"

using hidctl::GetLe16;
using hidctl::GetLe32;
using hidctl::NonNull;
using hidctl::ReadCommand;

namespace {

// Reply positions of the 0x0015 values.
enum {
    STATUS_BYTE = 0,   // selector 0x00: the status byte
    VALUE_LOW = 6,     // every selector: bits 0-15, or 0-31 for 0x00 and 0x0D
    VALUE_HIGH = 12    // selector 0x0D: bits 32-63; bytes 10-11 are not part of the value
};

constexpr uint8_t STATUS_BUSY = 0x08; // bit 3: the device is still at work

} // namespace

extern "C" {

int Get0015_0C(uint16_t *value)
{
    hidctl::ApiCall call;
    if (!NonNull(value))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_0015_0C, &reply) != 0)
        return call.Done(-1);
    *value = GetLe16(reply.data + VALUE_LOW);
    return call.Done(0);
}

int Get0015_0D(uint64_t *value)
{
    hidctl::ApiCall call;
    if (!NonNull(value))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_0015_0D, &reply) != 0)
        return call.Done(-1);
    *value = GetLe32(reply.data + VALUE_LOW) | uint64_t{GetLe32(reply.data + VALUE_HIGH)} << 32;
    return call.Done(0);
}

int Get0015_00(uint32_t *value)
{
    hidctl::ApiCall call;
    if (!NonNull(value))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_0015_00, &reply) != 0)
        return call.Done(-1);
    *value = GetLe32(reply.data + VALUE_LOW);
    return call.Done(0);
}

int Get0015Status(uint8_t *status)
{
    hidctl::ApiCall call;
    if (!NonNull(status))
        return call.Done(-1);
    Packet reply;
    if (ReadCommand(CMD_0015_00, &reply) != 0)
        return call.Done(-1);
    *status = reply.data[STATUS_BYTE];
    return call.Done(0);
}

int Wait0015Bit3Clear(void)
{
    hidctl::ApiCall call;
    int failedInARow = 0;
    for (int poll = 0; poll < WAIT_0015_MAX_POLLS; ++poll) {
        uint8_t status = STATUS_BUSY;
        if (Get0015Status(&status) != 0) {
            if (++failedInARow == WAIT_0015_MAX_FAILED_READS)
                return call.Done(-1);
        } else if ((status & STATUS_BUSY) == 0) {
            return call.Done(0);
        } else {
            failedInARow = 0;
        }
        // A failed write or read closes the connection, and nothing reopens it during the wait.
        if (!HidLinkIsConnected() || hidctl::CancelRequested())
            return call.Done(-1);
    }
    hidctl::Fail(HIDLINK_E_TIMEOUT); // the device stayed busy for every poll
    return call.Done(-1);
}

} // extern "C"
