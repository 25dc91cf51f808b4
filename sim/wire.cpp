// The wire side of the device: packets reassembled from output reports, each whole packet
// handed to its command, replies queued and sent report by report, and the faults that
// bend all of it.
#include <string.h>

#include "device.h"

namespace hidsim {
namespace {

// The device sees an output report without its report ID byte: both directions then share
// the layout of an input report as the host receives it.
using hidctl::CODE_BYTES;
using hidctl::IN_CONTINUATION_DATA;
using hidctl::IN_DATA;
using hidctl::IN_FLAGS;
using hidctl::IN_LENGTH;
using hidctl::IN_SEQ;

static_assert(int{REPORT_SIZE} == int{REPORT_BUFFER_SIZE} - 1 && int{PACKET_MAX} == int{PACKET_DATA_SIZE},
              "the device's reports and packets are the host's");

bool Hit(uint32_t n, uint32_t at, bool onward) { return at != 0 && (onward ? n >= at : n == at); }

// Queues one reply, after the drop and truncate faults for reply number n have had their say.
void Queue(Model *m, uint32_t n, uint8_t flags, uint8_t seq, const Reply &reply)
{
    const Faults &f = m->faults;
    if (Hit(n, f.drop_reply, f.drop_onward))
        return;
    // Replies always carry at least one data byte: the host reads length 0 as no reply.
    uint16_t length = reply.length == 0 ? 1 : reply.length;
    uint16_t reports = static_cast<uint16_t>(hidctl::ReportCount(length));
    if (Hit(n, f.truncate_reply, false) && f.truncate_keep < reports)
        reports = static_cast<uint16_t>(f.truncate_keep);
    if (reports == 0 || m->queue_count >= QUEUE_REPLIES)
        return;
    QueuedReply &q = m->queue[(m->queue_head + m->queue_count) % QUEUE_REPLIES];
    ++m->queue_count;
    q.flags = flags;
    q.seq = seq;
    q.length = length;
    q.stored = reply.length < REPLY_STORE ? reply.length : static_cast<uint16_t>(REPLY_STORE);
    q.reports_left = reports;
    q.next_report = 0;
    memcpy(q.data, reply.data, q.stored);
}

void QueueStatus(Model *m, uint32_t n, uint8_t flags, uint8_t seq, ErrorCode code)
{
    Reply reply;
    reply.data[0] = code;
    reply.length = 1;
    Queue(m, n, static_cast<uint8_t>(code != ERR_NONE ? flags | PACKET_ERROR : flags), seq, reply);
}

void DropHead(Model *m)
{
    m->queue_head = static_cast<uint8_t>((m->queue_head + 1) % QUEUE_REPLIES);
    --m->queue_count;
}

void HandlePacket(Model *m, uint8_t flags, uint8_t seq, const uint8_t *data, uint16_t length)
{
    bool read = (flags & PACKET_READ) != 0;
    bool answer = read || ((flags & PACKET_REPLY) != 0 && !m->faults.no_ack);
    uint8_t replyFlags = static_cast<uint8_t>(read ? PACKET_READ | PACKET_REPLY : PACKET_REPLY);
    uint32_t n = answer ? ++m->replies_made : 0;
    if (answer && Hit(n, m->faults.error_reply, m->faults.error_onward)) {
        QueueStatus(m, n, replyFlags, seq, ERR_INJECTED);
        return;
    }
    ErrorCode error = ERR_NONE;
    const Command *command = nullptr;
    unsigned slot = COMMANDS;
    if (length < CODE_BYTES || (flags & PACKET_ERROR) != 0)
        error = ERR_MALFORMED;
    else if ((command = FindCommand(GetLe16(data), &slot)) == nullptr ||
             (read ? command->read_params : command->write_params) == NO)
        error = ERR_UNKNOWN;
    Params params = {data + CODE_BYTES, static_cast<uint16_t>(length >= CODE_BYTES ? length - CODE_BYTES : 0)};
    if (error == ERR_NONE && params.count < (read ? command->read_params : command->write_params))
        error = ERR_SHORT;
    if (error == ERR_NONE && read) {
        Reply reply;
        reply.length = 0;
        if (command->read != nullptr)
            error = command->read(m, params, &reply);
        else
            SetReply(&reply, m->last_params[slot], command->reply_length);
        if (error == ERR_NONE) {
            Queue(m, n, replyFlags, seq, reply);
            return;
        }
    } else if (error == ERR_NONE) {
        error = command->write != nullptr ? command->write(m, params) : ERR_NONE;
        if (error == ERR_NONE) {
            uint8_t *kept = m->last_params[slot];
            memset(kept, 0, PARAMS_KEPT);
            memcpy(kept, params.bytes, params.count < PARAMS_KEPT ? params.count : size_t{PARAMS_KEPT});
        }
    }
    if (answer)
        QueueStatus(m, n, replyFlags, seq, error);
}

} // namespace

void ModelReset(Model *model, const Config *config, const Faults *faults)
{
    memset(model, 0, sizeof *model);
    model->config = config != nullptr ? *config : DefaultConfig();
    model->config.text[TEXT_MAX] = '\0';
    if (faults != nullptr)
        model->faults = *faults;
    model->connected = true;
}

void ModelSetFaults(Model *model, const Faults *faults)
{
    memset(&model->faults, 0, sizeof model->faults);
    if (faults != nullptr)
        model->faults = *faults;
    model->reports_received = 0;
    model->replies_made = 0;
    model->reports_sent = 0;
}

bool ModelReceive(Model *model, const uint8_t report[REPORT_SIZE])
{
    if (!model->connected)
        return false;
    ++model->reports_received;
    if (model->faults.disconnect_at != 0 && model->reports_received >= model->faults.disconnect_at) {
        model->connected = false;
        model->queue_count = 0;
        model->assembling = false;
        return false;
    }
    if (model->assembling) {
        uint16_t left = static_cast<uint16_t>(model->packet_length - model->packet_received);
        uint16_t n = left < CONTINUATION_DATA ? left : static_cast<uint16_t>(CONTINUATION_DATA);
        memcpy(model->packet + model->packet_received, report + IN_CONTINUATION_DATA, n);
        model->packet_received = static_cast<uint16_t>(model->packet_received + n);
        if (model->packet_received == model->packet_length) {
            model->assembling = false;
            HandlePacket(model, model->packet_flags, model->packet_seq, model->packet, model->packet_length);
        }
        return true;
    }
    // A new packet: the host is done with the reply it was taking, whatever it left of it.
    if (model->queue_count > 0 && model->queue[model->queue_head].next_report > 0)
        DropHead(model);
    uint8_t flags = report[IN_FLAGS];
    uint8_t seq = report[IN_SEQ];
    uint16_t length = GetLe16(report + IN_LENGTH);
    if (length > PACKET_MAX) {
        // Too long for the device's buffer: refused at once, and nothing more is expected.
        HandlePacket(model, static_cast<uint8_t>(flags | PACKET_ERROR), seq, report + IN_DATA, 0);
        return true;
    }
    if (length <= FIRST_REPORT_DATA) {
        HandlePacket(model, flags, seq, report + IN_DATA, length);
        return true;
    }
    memcpy(model->packet, report + IN_DATA, FIRST_REPORT_DATA);
    model->packet_flags = flags;
    model->packet_seq = seq;
    model->packet_length = length;
    model->packet_received = FIRST_REPORT_DATA;
    model->assembling = true;
    return true;
}

bool ModelTake(Model *model, uint8_t report[REPORT_SIZE])
{
    if (!model->connected || model->queue_count == 0)
        return false;
    QueuedReply &q = model->queue[model->queue_head];
    memset(report, 0, REPORT_SIZE);
    size_t offset;
    size_t room;
    uint8_t *out;
    if (q.next_report == 0) {
        report[IN_FLAGS] = q.flags;
        report[IN_SEQ] = q.seq;
        PutLe16(report + IN_LENGTH, q.length);
        offset = 0;
        room = FIRST_REPORT_DATA;
        out = report + IN_DATA;
    } else {
        offset = FIRST_REPORT_DATA + static_cast<size_t>(q.next_report - 1) * CONTINUATION_DATA;
        room = CONTINUATION_DATA;
        out = report + IN_CONTINUATION_DATA;
    }
    // Bytes beyond what the reply stores go out as zeros, as do bytes beyond its length.
    size_t end = offset + room;
    if (end > q.length)
        end = q.length;
    if (end > q.stored)
        end = q.stored;
    if (end > offset)
        memcpy(out, q.data + offset, end - offset);
    ++q.next_report;
    ++model->reports_sent;
    if (--q.reports_left == 0)
        DropHead(model);
    return true;
}

uint32_t ModelPending(const Model *model)
{
    if (!model->connected)
        return 0;
    uint32_t reports = 0;
    for (uint8_t i = 0; i < model->queue_count; ++i)
        reports += model->queue[(model->queue_head + i) % QUEUE_REPLIES].reports_left;
    return reports;
}

void ModelDropReplies(Model *model)
{
    model->queue_head = 0;
    model->queue_count = 0;
}

bool ModelConnected(const Model *model) { return model->connected; }

bool ModelInReply(const Model *model)
{
    return model->connected && model->queue_count > 0 && model->queue[model->queue_head].next_report > 0;
}

} // namespace hidsim
