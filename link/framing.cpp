// Framing: packets into reports, acknowledgements, read requests and the reply check.
#include <string.h>

#include "link.h"
#include "wire.h"

uint8_t SequenceNumber = 0;

namespace {

bool ValidRow(int cmdIndex) { return cmdIndex >= 0 && cmdIndex < COMMAND_TABLE_SIZE; }

void PutCode(Packet *packet, int cmdIndex)
{
    packet->data[0] = CommandTable[cmdIndex].code;
    packet->data[1] = CommandTable[cmdIndex].group;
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
    memset(OutputReport, 0, sizeof OutputReport);
    if (index == 0) {
        OutputReport[OUT_FLAGS] = packet->flags;
        OutputReport[OUT_SEQ] = packet->seq;
        PutLe16(OutputReport + OUT_LENGTH, packet->length);
        size_t n = packet->length < size_t{FIRST_REPORT_DATA} ? packet->length : size_t{FIRST_REPORT_DATA};
        memcpy(OutputReport + OUT_DATA, packet->data, n);
        return;
    }
    size_t offset = FIRST_REPORT_DATA + static_cast<size_t>(index - 1) * CONTINUATION_DATA;
    if (offset >= packet->length)
        return;
    size_t n = packet->length - offset;
    if (n > CONTINUATION_DATA)
        n = CONTINUATION_DATA;
    memcpy(OutputReport + OUT_CONTINUATION_DATA, packet->data + offset, n);
}

void PrepareSizedPacket(Packet *packet, int cmdIndex, uint16_t paramLength)
{
    if (cmdIndex == CMD_1A34 || cmdIndex == CMD_0025)
        CommandTable[cmdIndex].length = paramLength;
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
    if (packet == nullptr || !ValidRow(cmdIndex))
        return -1;
    packet->flags = PACKET_REPLY;
    packet->seq = SequenceNumber++;
    PutCode(packet, cmdIndex);
    packet->length = static_cast<uint16_t>(CommandTable[cmdIndex].length + hidctl::CODE_BYTES);
    return 0;
}

int SendPacket(Packet *packet, uint8_t waitReply)
{
    if (packet == nullptr || packet->length > PACKET_DATA_SIZE)
        return -1;
    if (waitReply == 0)
        packet->flags = static_cast<uint8_t>(packet->flags & ~PACKET_REPLY);
    int reports = hidctl::ReportCount(packet->length);
    for (int index = 0; index < reports; ++index) {
        hidctl::ComposeReport(packet, index);
        bool last = index == reports - 1;
        if (SendReport(last ? waitReply : 0) < 0)
            return -1;
    }
    return reports == 1 ? packet->length + 4 : 64 * reports;
}

int SendReport(uint8_t waitReply)
{
    if (waitReply == 0)
        return HidLinkWrite();
    int written = HidLinkWrite();
    if (written <= 0)
        return written;
    // A missing acknowledgement counts as success; only the error flag is examined. A read that
    // failed is no missing acknowledgement: the connection is gone, and with it, for all the
    // caller can tell, the packet.
    int read = HidLinkRead();
    if (read < 0)
        return -1;
    if (read == 0)
        return written;
    if (InputReport[hidctl::IN_FLAGS] & PACKET_ERROR)
        return -2;
    return written;
}

int PrepareReadRequest(int cmdIndex)
{
    if (!ValidRow(cmdIndex))
        return -1;
    Packet request = {};
    uint16_t length = hidctl::CODE_BYTES;
    // The three rows of command 0x0015 each send their selector byte.
    if (cmdIndex == CMD_0015_0C || cmdIndex == CMD_0015_0D || cmdIndex == CMD_0015_00) {
        request.data[2] = cmdIndex == CMD_0015_0C ? 0x0C : cmdIndex == CMD_0015_0D ? 0x0D : 0x00;
        length = hidctl::CODE_BYTES + 1;
    }
    PlaceReadRequest(&request, cmdIndex, length);
    return 0;
}

int PrepareReadRequestParam(int cmdIndex, uint8_t param)
{
    if (!ValidRow(cmdIndex))
        return -1;
    Packet request = {};
    request.data[2] = param;
    PlaceReadRequest(&request, cmdIndex, hidctl::CODE_BYTES + 1);
    return 0;
}

int PrepareReadAddress(uint32_t address)
{
    Packet request = {};
    hidctl::PutLe32(hidctl::ParamBytes(&request), address);
    PlaceReadRequest(&request, CMD_1A16, hidctl::CODE_BYTES + 4);
    return 0;
}

int ExchangeRead(void)
{
    if (HidLinkWrite() <= 0)
        return -1;
    int read = HidLinkRead();
    if (InputReport[hidctl::IN_FLAGS] & PACKET_ERROR)
        return -2;
    if (hidctl::GetLe16(InputReport + hidctl::IN_LENGTH) == 0)
        return -2;
    if (read <= 0)
        return -2;
    return read;
}

int ReadNextReport(void) { return HidLinkRead(); }

} // extern "C"
