// Framing: packets into reports, acknowledgements, read requests and the reply check.
#include <string.h>

#include "context.h"
#include "link.h"
#include "wire.h"

using hidctl::ApiCall;
using hidctl::Current;
using hidctl::Fail;

uint8_t SequenceNumber = 0;

namespace {

bool ValidRow(int cmdIndex) { return cmdIndex >= 0 && cmdIndex < COMMAND_TABLE_SIZE; }

void PutCode(Packet *packet, int cmdIndex)
{
    const CommandEntry &row = Current().table[cmdIndex];
    packet->data[0] = row.code;
    packet->data[1] = row.group;
}

// Read requests are composed in a packet of their own and placed in OutputReport at once.
void PlaceReadRequest(Packet *request, int cmdIndex, uint16_t length)
{
    hidctl::PrepareReadPacket(request, cmdIndex, static_cast<uint16_t>(length - hidctl::CODE_BYTES));
    hidctl::ComposeReport(request, 0);
}

} // namespace

namespace hidctl {

void ComposeReport(const Packet *packet, int index)
{
    uint8_t *out = Current().output;
    memset(out, 0, REPORT_BUFFER_SIZE);
    if (index == 0) {
        out[OUT_FLAGS] = packet->flags;
        out[OUT_SEQ] = packet->seq;
        PutLe16(out + OUT_LENGTH, packet->length);
        size_t n = packet->length < size_t{FIRST_REPORT_DATA} ? packet->length : size_t{FIRST_REPORT_DATA};
        memcpy(out + OUT_DATA, packet->data, n);
        return;
    }
    size_t offset = FIRST_REPORT_DATA + static_cast<size_t>(index - 1) * CONTINUATION_DATA;
    if (offset >= packet->length)
        return;
    size_t n = packet->length - offset;
    if (n > CONTINUATION_DATA)
        n = CONTINUATION_DATA;
    memcpy(out + OUT_CONTINUATION_DATA, packet->data + offset, n);
}

void PrepareSizedPacket(Packet *packet, int cmdIndex, uint16_t paramLength)
{
    if (cmdIndex == CMD_1A34 || cmdIndex == CMD_0025)
        Current().table[cmdIndex].length = paramLength;
    PreparePacket(packet, cmdIndex);
    packet->length = static_cast<uint16_t>(paramLength + CODE_BYTES);
}

void PrepareReadPacket(Packet *request, int cmdIndex, uint16_t paramLength)
{
    request->flags = PACKET_READ | PACKET_REPLY;
    request->seq = 0;
    request->length = static_cast<uint16_t>(paramLength + CODE_BYTES);
    PutCode(request, cmdIndex);
}

int ExchangeReadPacket(const Packet *request)
{
    int reports = ReportCount(request->length);
    for (int index = 0; index < reports - 1; ++index) {
        ComposeReport(request, index);
        if (HidLinkWrite() < 0)
            return -1;
    }
    ComposeReport(request, reports - 1);
    return ExchangeRead();
}

} // namespace hidctl

extern "C" {

int PreparePacket(Packet *packet, int cmdIndex)
{
    ApiCall call;
    HidLinkContext &c = call.context();
    if (packet == nullptr || !ValidRow(cmdIndex))
        return call.Done(-1);
    packet->flags = PACKET_REPLY;
    packet->seq = (*c.sequence)++;
    PutCode(packet, cmdIndex);
    packet->length = static_cast<uint16_t>(c.table[cmdIndex].length + hidctl::CODE_BYTES);
    return call.Done(0);
}

int SendPacket(Packet *packet, uint8_t waitReply)
{
    ApiCall call;
    if (packet == nullptr || packet->length > PACKET_DATA_SIZE)
        return call.Done(-1);
    if (waitReply == 0)
        packet->flags = static_cast<uint8_t>(packet->flags & ~PACKET_REPLY);
    int reports = hidctl::ReportCount(packet->length);
    for (int index = 0; index < reports; ++index) {
        hidctl::ComposeReport(packet, index);
        bool last = index == reports - 1;
        if (SendReport(last ? waitReply : 0) < 0)
            return call.Done(-1);
    }
    return call.Done(reports == 1 ? packet->length + 4 : 64 * reports);
}

int SendReport(uint8_t waitReply)
{
    ApiCall call;
    HidLinkContext &c = call.context();
    if (waitReply == 0)
        return call.Done(HidLinkWrite());
    int written = HidLinkWrite();
    if (written <= 0)
        return call.Done(written);
    // A missing acknowledgement counts as success, which the code tells apart; only the error
    // flag is examined. A read that failed is no missing acknowledgement: the connection is
    // gone, and with it, for all the caller can tell, the packet.
    int read = HidLinkRead();
    if (read < 0)
        return call.Done(-1);
    if (read == 0) {
        hidctl::Note(c, HIDLINK_E_NO_ACK);
        return call.Done(written);
    }
    if (c.input[hidctl::IN_FLAGS] & PACKET_ERROR) {
        Fail(c, HIDLINK_E_DEVICE_ERROR);
        return call.Done(-2);
    }
    return call.Done(written);
}

int PrepareReadRequest(int cmdIndex)
{
    ApiCall call;
    if (!ValidRow(cmdIndex))
        return call.Done(-1);
    Packet request = {};
    uint16_t length = hidctl::CODE_BYTES;
    // The three rows of command 0x0015 each send their selector byte.
    if (cmdIndex == CMD_0015_0C || cmdIndex == CMD_0015_0D || cmdIndex == CMD_0015_00) {
        request.data[2] = cmdIndex == CMD_0015_0C ? 0x0C : cmdIndex == CMD_0015_0D ? 0x0D : 0x00;
        length = hidctl::CODE_BYTES + 1;
    }
    PlaceReadRequest(&request, cmdIndex, length);
    return call.Done(0);
}

int PrepareReadRequestParam(int cmdIndex, uint8_t param)
{
    ApiCall call;
    if (!ValidRow(cmdIndex))
        return call.Done(-1);
    Packet request = {};
    request.data[2] = param;
    PlaceReadRequest(&request, cmdIndex, hidctl::CODE_BYTES + 1);
    return call.Done(0);
}

int PrepareReadAddress(uint32_t address)
{
    ApiCall call;
    Packet request = {};
    hidctl::PutLe32(hidctl::ParamBytes(&request), address);
    PlaceReadRequest(&request, CMD_1A16, hidctl::CODE_BYTES + 4);
    return call.Done(0);
}

int ExchangeRead(void)
{
    ApiCall call;
    HidLinkContext &c = call.context();
    if (HidLinkWrite() <= 0) {
        Fail(c, HIDLINK_E_WRITE); // a write of 0 bytes; a failed one has recorded its own code
        return call.Done(-1);
    }
    int read = HidLinkRead();
    // The checks in this order: a read that failed or timed out leaves a cleared (or, with no
    // connection, the previous) report behind.
    if (c.input[hidctl::IN_FLAGS] & PACKET_ERROR) {
        Fail(c, read < 0 ? HIDLINK_E_READ : HIDLINK_E_DEVICE_ERROR);
        return call.Done(-2);
    }
    if (hidctl::GetLe16(c.input + hidctl::IN_LENGTH) == 0) {
        Fail(c, read < 0 ? HIDLINK_E_READ : read == 0 ? HIDLINK_E_TIMEOUT : HIDLINK_E_BAD_REPLY);
        return call.Done(-2);
    }
    if (read <= 0) {
        Fail(c, read < 0 ? HIDLINK_E_READ : HIDLINK_E_TIMEOUT);
        return call.Done(-2);
    }
    return call.Done(read);
}

int ReadNextReport(void)
{
    ApiCall call;
    int read = HidLinkRead();
    if (read == 0 && call.context().depth == 1)
        hidctl::Note(call.context(), HIDLINK_E_TIMEOUT);
    return call.Done(read);
}

} // extern "C"
