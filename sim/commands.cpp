// The device's command table: for each code, the parameter bytes a write and a read request
// need, and the handlers that keep more state than the last write's parameter bytes.
#include <string.h>

#include "command_table.h"
#include "device.h"

namespace hidsim {
namespace {

#define HIDSIM_ROW(code, write, read, reply, onWrite, onRead) {code, write, read, reply, onWrite, onRead},
const Command kCommands[] = {HIDSIM_COMMAND_TABLE(HIDSIM_ROW)};
#undef HIDSIM_ROW

static_assert(sizeof kCommands / sizeof kCommands[0] == COMMANDS, "COMMANDS counts the table");

} // namespace

const Command *FindCommand(uint16_t code, unsigned *slot)
{
    for (unsigned i = 0; i < COMMANDS; ++i) {
        if (kCommands[i].code == code) {
            *slot = i;
            return &kCommands[i];
        }
    }
    *slot = COMMANDS;
    return nullptr;
}

uint16_t CommandCodeAt(unsigned slot) { return kCommands[slot < COMMANDS ? slot : 0].code; }

uint8_t *ModelLastParams(Model *model, uint16_t code)
{
    unsigned slot;
    return FindCommand(code, &slot) != nullptr ? model->last_params[slot] : nullptr;
}

const uint8_t *ModelLastParams(const Model *model, uint16_t code)
{
    return ModelLastParams(const_cast<Model *>(model), code);
}

void SetReply(Reply *reply, const void *bytes, uint16_t length)
{
    memcpy(reply->data, bytes, length);
    reply->length = length;
}

ErrorCode ReplyByte(uint8_t value, Reply *reply)
{
    SetReply(reply, &value, 1);
    return ERR_NONE;
}

} // namespace hidsim
