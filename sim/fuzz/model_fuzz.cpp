// libFuzzer target for the emulator model: arbitrary report streams, takes and settings texts,
// under arbitrary faults. The model must never crash, never read or write out of bounds
// (ASan, UBSan), and keep its bounds: queue, stores and the reply layout.
//
// Input: 8 control bytes, then operations.
//   control: [0] bit 0 no_ack, bit 1 error onward, bit 2 drop onward; [1] error_reply;
//            [2] drop_reply; [3] disconnect_at; [4] truncate_reply; [5] truncate_keep;
//            [6] ready_polls; [7] busy_polls
//   op 0x00-0x3F: receive the next 64 bytes as one report (zero-padded at the input's end)
//   op 0x40-0x7F: take (op & 0x3F) + 1 reports
//   op 0x80-0xBF: the next (op & 0x3F) bytes as a settings text: parsed as faults (and
//                 applied when valid) and as a config
//   op 0xC0-0xFF: receive a report of the next (op & 0x3F) bytes, zero-padded to 64
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../model.h"

namespace {

hidsim::Model g_model;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

uint16_t ReportsFor(uint32_t length)
{
    return static_cast<uint16_t>(length <= 60 ? 1 : 1 + (length - 60 + 63) / 64);
}

void CheckBounds(const hidsim::Model &m)
{
    Check(m.queue_count <= hidsim::QUEUE_REPLIES && m.queue_head < hidsim::QUEUE_REPLIES);
    Check(m.word_count <= hidsim::WORD_SLOTS);
    Check(m.download_length <= hidsim::DOWNLOAD_MAX);
    Check(m.index_a < hidsim::TABLE_A_ENTRIES && m.index_b < hidsim::TABLE_B_ENTRIES);
    Check(m.selector <= 3);
    if (m.assembling)
        Check(m.packet_received < m.packet_length && m.packet_length <= hidsim::PACKET_MAX);
    for (uint8_t i = 0; i < m.queue_count; ++i) {
        const hidsim::QueuedReply &q = m.queue[(m.queue_head + i) % hidsim::QUEUE_REPLIES];
        Check(q.length >= 1 && q.stored <= hidsim::REPLY_STORE && q.stored <= q.length);
        Check(q.reports_left >= 1 && q.next_report + q.reports_left <= ReportsFor(q.length));
    }
    for (const hidsim::BlockSlot &b : m.blocks)
        Check(!b.used || b.length <= hidsim::BLOCK_MAX);
    if (!m.connected)
        Check(hidsim::ModelPending(&m) == 0);
}

void Take()
{
    hidsim::Model &m = g_model;
    bool first = m.connected && m.queue_count > 0 && m.queue[m.queue_head].next_report == 0;
    uint16_t length = first ? m.queue[m.queue_head].length : 0;
    uint8_t flags = first ? m.queue[m.queue_head].flags : 0;
    uint8_t report[hidsim::REPORT_SIZE];
    memset(report, 0xA5, sizeof report);
    bool taken = hidsim::ModelTake(&m, report);
    if (!taken) {
        Check(report[0] == 0xA5);
        return;
    }
    // A first report carries the header: the device's flags, a non-zero length.
    if (first) {
        Check(report[0] == flags && (flags & 0x40) != 0);
        Check(static_cast<uint16_t>(report[2] | (report[3] << 8)) == length && length != 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t control[8] = {};
    memcpy(control, data, size < sizeof control ? size : sizeof control);
    size_t pos = size < sizeof control ? size : sizeof control;

    hidsim::Faults faults = {};
    faults.no_ack = (control[0] & 1) != 0;
    faults.error_onward = (control[0] & 2) != 0;
    faults.drop_onward = (control[0] & 4) != 0;
    faults.error_reply = control[1];
    faults.drop_reply = control[2];
    faults.disconnect_at = control[3];
    faults.truncate_reply = control[4];
    faults.truncate_keep = control[5];
    hidsim::Config config = hidsim::DefaultConfig();
    config.ready_polls = control[6];
    config.busy_polls = control[7];
    hidsim::ModelReset(&g_model, &config, &faults);

    while (pos < size) {
        uint8_t op = data[pos++];
        size_t n = op & 0x3F;
        switch (op >> 6) {
        case 0:
        case 3: {
            size_t want = (op >> 6) == 0 ? hidsim::REPORT_SIZE : n;
            uint8_t report[hidsim::REPORT_SIZE] = {};
            size_t have = size - pos < want ? size - pos : want;
            memcpy(report, data + pos, have);
            pos += have;
            bool wasConnected = hidsim::ModelConnected(&g_model);
            bool received = hidsim::ModelReceive(&g_model, report);
            Check(received == hidsim::ModelConnected(&g_model) && (!received || wasConnected));
            break;
        }
        case 1:
            for (size_t i = 0; i <= n; ++i)
                Take();
            break;
        case 2: {
            char text[64];
            size_t have = size - pos < n ? size - pos : n;
            memcpy(text, data + pos, have);
            text[have] = '\0';
            pos += have;
            hidsim::Faults parsedFaults;
            if (hidsim::ParseFaults(text, &parsedFaults))
                hidsim::ModelSetFaults(&g_model, &parsedFaults);
            hidsim::Config parsedConfig;
            if (hidsim::ParseConfig(text, &parsedConfig))
                Check(strlen(parsedConfig.text) <= hidsim::TEXT_MAX);
            break;
        }
        }
        CheckBounds(g_model);
    }
    // Whatever is queued can be taken, report by report, to the end.
    uint32_t pending = hidsim::ModelPending(&g_model);
    for (uint32_t i = 0; i < pending; ++i)
        Take();
    Check(hidsim::ModelPending(&g_model) == 0);
    return 0;
}
