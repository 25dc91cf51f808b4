// Transfer control (0x1A33, 0x1A32, 0x1A3F), the uploads of the tables and byte strings, and
// their read-backs. Every transfer is bracketed: selector, index, data, selector 0.
#include <string.h>

#include "entries.h"
#include "reply.h"
#include "tables.h"

#include "../link/wire.h"
#include "../link/context.h"

using hidctl::ParamBytes;
using hidctl::ReplyEnd;

namespace {

constexpr int TABLE_A_ENTRY_BYTES = 3;      // bits 0-23 of an EntryWord travel, 24-31 do not

using IndexCommand = int (*)(int32_t);

void PutLe24(uint8_t *out, uint32_t value)
{
    hidctl::PutLe16(out, static_cast<uint16_t>(value));
    out[2] = static_cast<uint8_t>(value >> 16);
}

uint32_t GetLe24(const uint8_t *in)
{
    return hidctl::GetLe16(in) | (static_cast<uint32_t>(in[2]) << 16);
}

// 0x1A34 has no fixed length: its row carries the payload of the packet about to be prepared.
void PrepareDataPacket(Packet *packet, uint16_t payload)
{
    hidctl::PrepareSizedPacket(packet, CMD_1A34, payload);
}

// Between two packets of a transfer: when the caller's cancel hook asks to stop, the sequence
// is closed and the call gives up (-1, HIDLINK_E_CANCELLED).
bool Stop()
{
    if (!hidctl::CancelRequested())
        return false;
    Clear1A33();
    return true;
}

// A further report that did not arrive leaves the device reachable, so the sequence is
// closed; one whose read failed has closed the connection and nothing more can be sent.
int AbandonRead(ReplyEnd end)
{
    if (end == ReplyEnd::TimedOut)
        Clear1A33();
    return -1;
}

// The upload of TableA's sequence for `entries` words: selector, index 0, one data packet of
// bits 0-23 of each word, selector 0.
int SendTableA(const EntryWord *words, int entries)
{
    if (Set1A33(SELECT_TABLE_A) < 0 || Stop())
        return -1;
    Set1A32(0);
    if (Stop())
        return -1;
    Packet packet = {};
    PrepareDataPacket(&packet, static_cast<uint16_t>(entries * TABLE_A_ENTRY_BYTES));
    uint8_t *param = ParamBytes(&packet);
    for (int i = 0; i < entries; ++i)
        PutLe24(param + TABLE_A_ENTRY_BYTES * i, words[i]);
    int result = SendPacket(&packet, 1) < 0 ? -1 : 0;
    Clear1A33();
    return result;
}

// The upload of TableB's sequence for `entries` entries of three words: per entry its index
// and its data packet.
int SendTableB(const uint32_t *words, int entries)
{
    if (Set1A33(SELECT_TABLE_B) < 0 || Stop())
        return -1;
    // One data packet header, and so one sequence number, serves every entry; it is prepared
    // even when there is no entry to send.
    Packet packet = {};
    PreparePacket(&packet, CMD_1A3E);
    uint8_t *param = ParamBytes(&packet);
    int result = 0;
    for (int e = 0; e < entries; ++e) {
        if (Set1A3F(e) < 0 || Stop())
            return -1;
        const uint32_t *entry = words + hidctl::TABLE_B_WORDS_PER_ENTRY * e;
        hidctl::PutLe32(param, entry[0]);
        hidctl::PutLe32(param + 4, entry[1]);
        hidctl::PutLe32(param + 8, entry[2]);
        if (SendPacket(&packet, 1) < 0)
            result = -1;
        if (e + 1 < entries && Stop())
            return -1;
    }
    Clear1A33();
    return result;
}

int UploadBytes(const uint8_t *bytes, uint32_t count, uint32_t maxCount, IndexCommand index)
{
    if (bytes == nullptr || count < 1 || count > maxCount)
        return -1;
    Set1A33(SELECT_BYTES);
    if (Stop())
        return -1;
    index(0);
    if (Stop())
        return -1;
    Packet packet = {};
    uint8_t *param = ParamBytes(&packet);
    // A string of exactly two bytes goes out swapped.
    if (count == 2) {
        param[0] = bytes[1];
        param[1] = bytes[0];
    } else {
        memcpy(param, bytes, count);
    }
    PrepareDataPacket(&packet, static_cast<uint16_t>(count));
    int result = SendPacket(&packet, 1);
    Clear1A33();
    return result;
}

int ReadBytes(uint8_t *dest, uint32_t count, IndexCommand index)
{
    if (count > MAX_READ_BYTES || (dest == nullptr && count != 0))
        return -1;
    if (Set1A33(SELECT_BYTES) < 0 || Stop())
        return -1;
    if (index(0) < 0 || Stop())
        return -1;
    PrepareReadRequest(CMD_1A34);
    int first = ExchangeRead();
    if (first <= 0) {
        Clear1A33();
        return first;
    }
    ReplyEnd end = hidctl::CollectReply(dest, count);
    if (end != ReplyEnd::Complete)
        return AbandonRead(end);
    return Clear1A33() < 0 ? -1 : 0;
}

} // namespace

extern "C" {

int Set1A33(uint8_t selector)
{
    hidctl::ApiCall call;
    Packet packet = {};
    ParamBytes(&packet)[0] = selector;
    return call.Done(hidctl::WriteCommand(&packet, CMD_1A33));
}

int Clear1A33(void) { hidctl::ApiCall call; return call.Done(Set1A33(SELECT_NONE)); }

int Set1A32(int32_t index)
{
    hidctl::ApiCall call;
    if (index < 0 || index >= TABLE_A_CAPACITY)
        return call.Done(-1);
    Packet packet = {};
    ParamBytes(&packet)[0] = static_cast<uint8_t>(index);
    return call.Done(hidctl::WriteCommand(&packet, CMD_1A32));
}

int Set1A3F(int32_t index)
{
    hidctl::ApiCall call;
    if (index < 0 || index >= TABLE_B_CAPACITY)
        return call.Done(-1);
    Packet packet = {};
    hidctl::PutLe16(ParamBytes(&packet), static_cast<uint16_t>(index));
    return call.Done(hidctl::WriteCommand(&packet, CMD_1A3F));
}

int UploadTableA(void)
{
    hidctl::ApiCall call;
    HidLinkContext &c = call.context();
    return call.Done(SendTableA(c.tableA, c.tableACount));
}

int UploadTableB(void)
{
    hidctl::ApiCall call;
    HidLinkContext &c = call.context();
    return call.Done(SendTableB(c.tableB, c.tableBCount / hidctl::TABLE_B_WORDS_PER_ENTRY));
}

int UploadRawTableA(const EntryWord *words, int32_t count)
{
    hidctl::ApiCall call;
    if (count < 0 || count > TABLE_A_CAPACITY || (words == nullptr && count != 0))
        return call.Done(-1);
    return call.Done(SendTableA(words, count));
}

int UploadRawTableB(const uint32_t *words, int32_t count)
{
    hidctl::ApiCall call;
    if (count < 0 || count > TABLE_B_CAPACITY || (words == nullptr && count != 0))
        return call.Done(-1);
    return call.Done(SendTableB(words, count));
}

int UploadBytesA(const uint8_t *bytes, uint32_t count)
{
    hidctl::ApiCall call;
    return call.Done(UploadBytes(bytes, count, MAX_BYTES_A, Set1A32));
}

int UploadBytesB(const uint8_t *bytes, uint32_t count)
{
    hidctl::ApiCall call;
    return call.Done(UploadBytes(bytes, count, MAX_BYTES_B, Set1A3F));
}

int ReadTableA(int32_t count)
{
    hidctl::ApiCall call;
    if (count < 0 || count > TABLE_A_CAPACITY)
        return call.Done(-1);
    if (Set1A33(SELECT_TABLE_A) < 0 || Stop())
        return call.Done(-1);
    if (Set1A32(0) < 0 || Stop())
        return call.Done(-1);
    PrepareReadRequest(CMD_1A34);
    if (ExchangeRead() <= 0) {
        Clear1A33();
        return call.Done(-1);
    }
    int length = hidctl::GetLe16(hidctl::Current().input + hidctl::IN_LENGTH);
    // The whole reply is gathered before TableA is touched.
    uint8_t data[TABLE_A_CAPACITY * TABLE_A_ENTRY_BYTES];
    ReplyEnd end = hidctl::CollectReply(data, static_cast<size_t>(count) * TABLE_A_ENTRY_BYTES);
    if (end != ReplyEnd::Complete)
        return call.Done(AbandonRead(end));
    ClearTableA();
    for (int i = 0; i < count; ++i)
        hidctl::AppendTableAWord(GetLe24(data + TABLE_A_ENTRY_BYTES * i));
    if (Clear1A33() < 0)
        return call.Done(-1);
    return call.Done(length);
}

int ReadTableB(int32_t count)
{
    hidctl::ApiCall call;
    if (count < 0 || count > TABLE_B_CAPACITY)
        return call.Done(-1);
    if (Set1A33(SELECT_TABLE_B) < 0 || Stop())
        return call.Done(-1);
    ClearTableB();
    // An index whose read fails is skipped and the next one tried. Set1A3F refuses 1824, which
    // ends the loop when the device has not delivered `count` entries by then.
    for (int32_t index = 0, received = 0; received < count; ++index) {
        if (Set1A3F(index) < 0 || Stop())
            return call.Done(-1);
        Packet reply;
        if (hidctl::ReadCommand(CMD_1A3E, &reply) == 0) {
            hidctl::AppendTableBWords(hidctl::GetLe32(reply.data), hidctl::GetLe32(reply.data + 4),
                                      hidctl::GetLe32(reply.data + 8));
            ++received;
        }
        if (received < count && Stop())
            return call.Done(-1);
    }
    return call.Done(Clear1A33() < 0 ? -1 : 0);
}

int ReadBytesA(uint8_t *dest, uint32_t count)
{
    hidctl::ApiCall call;
    return call.Done(ReadBytes(dest, count, Set1A32));
}

int ReadBytesB(uint8_t *dest, uint32_t count)
{
    hidctl::ApiCall call;
    return call.Done(ReadBytes(dest, count, Set1A3F));
}

} // extern "C"
