// Framing: packets into reports, acknowledgements, read requests and the reply check.
#include <string.h>

#include "context.h"
#include "link.h"
#include "wire.h"

using hidctl::ApiCall;
using hidctl::Current;
using hidctl::Fail;

// Splits packets into fixed-size reports in the context's output buffer, sends them through the
// link and judges what comes back. Writes go through Prepare, then Send, which asks for an
// acknowledgement after the last report only. Reads first place a request in the output report,
// then Exchange writes it and checks the reply left in the input report. Both buffers and the
// sequence counter belong to the context, so a placed request must be exchanged before anything
// else is composed there. The extern "C" functions wrap these steps in an ApiCall, which settles
// the error code.
uint8_t SequenceNumber = 0;

namespace {

bool ValidRow(int cmdIndex) { return cmdIndex >= 0 && cmdIndex < COMMAND_TABLE_SIZE; }

// The code byte goes before the group byte, the reverse of the table's order: row 28, {0x0B, 0x01,
// 3}, gives data[0] = 0x01 and data[1] = 0x0B.
void PutCode(const HidLinkContext &c, Packet *packet, int cmdIndex)
{
    const CommandEntry &row = c.table[cmdIndex];
    packet->data[0] = row.code;
    packet->data[1] = row.group;
}

// Read requests are composed in a packet of their own and placed in OutputReport at once.
void PlaceReadRequest(HidLinkContext &c, Packet *request, int cmdIndex, uint16_t length)
{
    request->flags = PACKET_READ | PACKET_REPLY;
    // Read requests carry sequence 0 and do not advance the context's counter.
    request->seq = 0;
    request->length = length;
    PutCode(c, request, cmdIndex);
    hidctl::ComposeReport(c, request, 0);
}

} // namespace

namespace hidctl {

void ComposeReport(HidLinkContext &c, const Packet *packet, int index)
{
    uint8_t *out = c.output;
    // Clears what the previous report left, so a short packet is padded with zeros.
    memset(out, 0, REPORT_BUFFER_SIZE);
    if (index == 0) {
        out[OUT_FLAGS] = packet->flags;
        out[OUT_SEQ] = packet->seq;
        PutLe16(out + OUT_LENGTH, packet->length);
        size_t n = packet->length < size_t{FIRST_REPORT_DATA} ? packet->length : size_t{FIRST_REPORT_DATA};
        memcpy(out + OUT_DATA, packet->data, n);
        return;
    }
    // Report 0 holds FIRST_REPORT_DATA bytes and each later one CONTINUATION_DATA, so report 2
    // starts at their sum. Flags, sequence and length travel in report 0 only.
    size_t offset = FIRST_REPORT_DATA + static_cast<size_t>(index - 1) * CONTINUATION_DATA;
    if (offset >= packet->length)
        return;
    size_t n = packet->length - offset;
    if (n > CONTINUATION_DATA)
        n = CONTINUATION_DATA;
    memcpy(out + OUT_CONTINUATION_DATA, packet->data + offset, n);
}

void ComposeReport(const Packet *packet, int index) { ComposeReport(Current(), packet, index); }

void PrepareSizedPacket(Packet *packet, int cmdIndex, uint16_t paramLength)
{
    HidLinkContext &c = Current();
    // These two rows have no fixed length, so the actual one is stored in this context's table.
    // For other commands only the packet gets paramLength.
    if (cmdIndex == CMD_1A34 || cmdIndex == CMD_0025)
        c.table[cmdIndex].length = paramLength;
    Prepare(c, packet, cmdIndex);
    // Must follow Prepare, which sets the length from the table row.
    packet->length = static_cast<uint16_t>(paramLength + CODE_BYTES);
}

// Fills the caller's packet without touching the output report, so a request longer than one
// report can be sent later by ExchangeReadPacket.
void PrepareReadPacket(Packet *request, int cmdIndex, uint16_t paramLength)
{
    request->flags = PACKET_READ | PACKET_REPLY;
    request->seq = 0;
    request->length = static_cast<uint16_t>(paramLength + CODE_BYTES);
    PutCode(Current(), request, cmdIndex);
}

int ExchangeReadPacket(const Packet *request)
{
    HidLinkContext &c = Current();
    int reports = ReportCount(request->length);
    // With three reports, 0 and 1 are written here without reading; report 2 is left in the output
    // buffer for Exchange to write and await the reply.
    for (int index = 0; index < reports - 1; ++index) {
        ComposeReport(c, request, index);
        if (LinkWrite(c) < 0)
            return -1;
    }
    ComposeReport(c, request, reports - 1);
    return Exchange(c);
}

int Prepare(HidLinkContext &c, Packet *packet, int cmdIndex)
{
    // No failure is recorded, so a public caller ends with HIDLINK_E_ARGUMENT; the sequence number
    // is not used up.
    if (packet == nullptr || !ValidRow(cmdIndex))
        return -1;
    packet->flags = PACKET_REPLY;
    // Advances once per prepared packet, sent or not, and wraps from 255 to 0.
    packet->seq = (*c.sequence)++;
    PutCode(c, packet, cmdIndex);
    packet->length = static_cast<uint16_t>(c.table[cmdIndex].length + CODE_BYTES);
    return 0;
}

int Send(HidLinkContext &c, Packet *packet, uint8_t waitReply)
{
    if (packet == nullptr || packet->length > PACKET_DATA_SIZE)
        return -1;
    // Changes the caller's packet, so the reply flag stays off if that packet is sent again.
    if (waitReply == 0)
        packet->flags = static_cast<uint8_t>(packet->flags & ~PACKET_REPLY);
    int reports = ReportCount(packet->length);
    for (int index = 0; index < reports; ++index) {
        ComposeReport(c, packet, index);
        bool last = index == reports - 1;
        if (SendOne(c, last ? waitReply : 0) < 0)
            return -1;
    }
    // The result depends on the report count: one report with length 5 returns 9, three reports
    // return 192.
    return reports == 1 ? packet->length + 4 : 64 * reports;
}

int SendOne(HidLinkContext &c, uint8_t waitReply)
{
    if (waitReply == 0)
        return LinkWrite(c);
    int written = LinkWrite(c);
    // Nothing was sent, so no acknowledgement is awaited.
    if (written <= 0)
        return written;
    // A missing acknowledgement counts as success, which the code tells apart; only the error
    // flag is examined. A read that failed is no missing acknowledgement: the connection is
    // gone, and with it, for all the caller can tell, the packet.
    int read = LinkRead(c);
    if (read < 0)
        return -1;
    if (read == 0) {
        Note(c, HIDLINK_E_NO_ACK);
        return written;
    }
    if (c.input[IN_FLAGS] & PACKET_ERROR) {
        Fail(c, HIDLINK_E_DEVICE_ERROR);
        // Send turns this into -1; the recorded code still tells a device error apart.
        return -2;
    }
    return written;
}

int PlaceRequest(HidLinkContext &c, int cmdIndex)
{
    if (!ValidRow(cmdIndex))
        return -1;
    Packet request = {};
    uint16_t length = CODE_BYTES;
    // The three rows of command 0x0015 each send their selector byte.
    if (cmdIndex == CMD_0015_0C || cmdIndex == CMD_0015_0D || cmdIndex == CMD_0015_00) {
        // The three rows share group and code, so this first parameter byte is all that
        // distinguishes their requests.
        request.data[2] = cmdIndex == CMD_0015_0C ? 0x0C : cmdIndex == CMD_0015_0D ? 0x0D : 0x00;
        length = CODE_BYTES + 1;
    }
    PlaceReadRequest(c, &request, cmdIndex, length);
    return 0;
}

int PlaceRequestParam(HidLinkContext &c, int cmdIndex, uint8_t param)
{
    if (!ValidRow(cmdIndex))
        return -1;
    Packet request = {};
    request.data[2] = param;
    PlaceReadRequest(c, &request, cmdIndex, CODE_BYTES + 1);
    return 0;
}

int Exchange(HidLinkContext &c)
{
    int written = LinkWrite(c);
    if (written <= 0) {
        Fail(c, HIDLINK_E_WRITE); // a write of 0 bytes; a failed one has recorded its own code
        return -1;
    }
    int read = LinkRead(c);
    // The checks in this order: a read that failed or timed out leaves a cleared (or, with no
    // connection, the previous) report behind.
    if (c.input[IN_FLAGS] & PACKET_ERROR) {
        // Fail keeps the first code, so one already recorded by LinkRead stands.
        Fail(c, read < 0 ? HIDLINK_E_READ : HIDLINK_E_DEVICE_ERROR);
        return -2;
    }
    if (GetLe16(c.input + IN_LENGTH) == 0) {
        // A timeout normally ends here, because LinkRead cleared the report and its length reads
        // as 0. With bytes received, a zero length is a bad reply.
        Fail(c, read < 0 ? HIDLINK_E_READ : read == 0 ? HIDLINK_E_TIMEOUT : HIDLINK_E_BAD_REPLY);
        return -2;
    }
    // Catches a read that brought nothing although the buffer still shows a nonzero length.
    if (read <= 0) {
        Fail(c, read < 0 ? HIDLINK_E_READ : HIDLINK_E_TIMEOUT);
        return -2;
    }
    return read;
}

} // namespace hidctl

extern "C" {

int PreparePacket(Packet *packet, int cmdIndex)
{
    // Constructed before the work, because the outermost ApiCall clears the failure codes that
    // Done then reads.
    ApiCall call;
    return call.Done(hidctl::Prepare(call.context(), packet, cmdIndex));
}

int SendPacket(Packet *packet, uint8_t waitReply)
{
    ApiCall call;
    return call.Done(hidctl::Send(call.context(), packet, waitReply));
}

int SendReport(uint8_t waitReply)
{
    ApiCall call;
    return call.Done(hidctl::SendOne(call.context(), waitReply));
}

int PrepareReadRequest(int cmdIndex)
{
    ApiCall call;
    return call.Done(hidctl::PlaceRequest(call.context(), cmdIndex));
}

int PrepareReadRequestParam(int cmdIndex, uint8_t param)
{
    ApiCall call;
    return call.Done(hidctl::PlaceRequestParam(call.context(), cmdIndex, param));
}

int PrepareReadAddress(uint32_t address)
{
    ApiCall call;
    Packet request = {};
    // The address must be in place before PlaceReadRequest, which copies the packet into the
    // output report at once.
    hidctl::PutLe32(hidctl::ParamBytes(&request), address);
    // The length covers the address alone, not the 9 parameter bytes in the command's table row.
    PlaceReadRequest(call.context(), &request, CMD_1A16, hidctl::CODE_BYTES + 4);
    return call.Done(0);
}

// Sends whatever the output report holds, so one of the PrepareRead functions must come first.
int ExchangeRead(void)
{
    ApiCall call;
    return call.Done(hidctl::Exchange(call.context()));
}

int ReadNextReport(void)
{
    ApiCall call;
    // Reads without writing and checks neither error flag nor length. A timeout returns 0, with
    // HIDLINK_E_TIMEOUT as the code.
    return call.Done(hidctl::CallersRead(call.context()));
}

} // extern "C"
