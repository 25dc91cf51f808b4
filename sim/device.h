// Internal to the model: what the wire side (wire.cpp) and the device's behaviour by feature
// (words.cpp, transfers.cpp, blocks.cpp, polls.cpp) share. The wire side reassembles a
// packet, looks its code up in the command table (commands.cpp) and calls the command's
// handler; a handler checks and applies what it was sent or fills the reply.
#ifndef HIDCTL_SIM_DEVICE_H
#define HIDCTL_SIM_DEVICE_H

#include "../link/wire.h"
#include "model.h"

namespace hidsim {

using hidctl::GetLe16;
using hidctl::GetLe32;
using hidctl::PutLe16;
using hidctl::PutLe32;

// A reply under construction: its data, at most REPLY_STORE bytes stored, and its length.
struct Reply {
    uint16_t length;
    uint8_t data[REPLY_STORE];
};

void SetReply(Reply *reply, const void *bytes, uint16_t length);
// A reply of one byte.
ErrorCode ReplyByte(uint8_t value, Reply *reply);

// Parameter bytes of the packet in hand.
struct Params {
    const uint8_t *bytes;
    uint16_t count;
};

using WriteFn = ErrorCode (*)(Model *, Params);
using ReadFn = ErrorCode (*)(Model *, Params, Reply *);

enum : int8_t { NO = -1 };

// One command as the device knows it.
struct Command {
    uint16_t code;
    int8_t write_params;    // parameter bytes a write needs; NO: the device takes no write
    int8_t read_params;     // parameter bytes a read request needs; NO: not readable
    uint8_t reply_length;   // for reads answered with the last write's parameter bytes
    WriteFn write;          // state beyond the kept parameter bytes, or null
    ReadFn read;            // null: the last write's parameter bytes, reply_length of them
};

// The command with this code, and its place in the table (which keys its kept parameter
// bytes); null and COMMANDS for a code the device does not know.
const Command *FindCommand(uint16_t code, unsigned *slot);
// The code of the command at this place of the table (slot below COMMANDS).
uint16_t CommandCodeAt(unsigned slot);

// ---- Words and flags (words.cpp) ----
ErrorCode Write1A10(Model *m, Params p);
ErrorCode Read1A10(Model *m, Params p, Reply *r);
ErrorCode Write1A11(Model *m, Params p);
ErrorCode Read1A11(Model *m, Params p, Reply *r);
ErrorCode Write1A12(Model *m, Params p);
ErrorCode Read1A12(Model *m, Params p, Reply *r);
ErrorCode Write1A38(Model *m, Params p);
ErrorCode Read1A38(Model *m, Params p, Reply *r);
ErrorCode Write0807(Model *m, Params p);
ErrorCode Read0807(Model *m, Params p, Reply *r);
ErrorCode Write1A16(Model *m, Params p);
ErrorCode Read1A16(Model *m, Params p, Reply *r);
ErrorCode Read1A13(Model *m, Params p, Reply *r);
// The read-only answers of the settings.
ErrorCode Read1A0A(Model *m, Params p, Reply *r);
ErrorCode Read1A0B(Model *m, Params p, Reply *r);
ErrorCode Read1A0C(Model *m, Params p, Reply *r);
ErrorCode Read1A42(Model *m, Params p, Reply *r);
ErrorCode Read1A43(Model *m, Params p, Reply *r);
ErrorCode Read071C(Model *m, Params p, Reply *r);
ErrorCode Read0205(Model *m, Params p, Reply *r);
ErrorCode Read1AFF(Model *m, Params p, Reply *r);

// ---- Tables and transfers (transfers.cpp) ----
ErrorCode Write1A33(Model *m, Params p);
ErrorCode Write1A32(Model *m, Params p);
ErrorCode Write1A3F(Model *m, Params p);
ErrorCode Write1A34(Model *m, Params p);
ErrorCode Read1A34(Model *m, Params p, Reply *r);
ErrorCode Write1A3E(Model *m, Params p);
ErrorCode Read1A3E(Model *m, Params p, Reply *r);

// ---- Blocks (blocks.cpp) ----
// Block header: flag, value32 (bytes 1-4), four zero bytes, value16 (9-10), data length
// (11-12); a write carries the data from byte 13 on, a read request the reply length (13-14)
// and then the data from byte 15 on.
enum BlockHeader {
    BLOCK_FLAG = 0,
    BLOCK_VALUE32 = 1,
    BLOCK_VALUE16 = 9,
    BLOCK_DATA_LENGTH = 11,
    BLOCK_REPLY_LENGTH = 13,
    SET_HEADER_BYTES = 13,
    GET_HEADER_BYTES = 15
};
ErrorCode Write1A3B(Model *m, Params p);
ErrorCode Read1A3B(Model *m, Params p, Reply *r);

// ---- Polls and download status (polls.cpp) ----
ErrorCode Write1A1A(Model *m, Params p);
ErrorCode Read1A1A(Model *m, Params p, Reply *r);
ErrorCode Write0025(Model *m, Params p);
ErrorCode Read0015(Model *m, Params p, Reply *r);

} // namespace hidsim

#endif
