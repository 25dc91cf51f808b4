// The device emulator's model: the device's side of the report protocol as a pure state
// machine. It is fed the 64-byte output reports exactly as the device receives them (no report
// ID byte) and produces the 64-byte input reports the device sends back, into a bounded queue
// that the transport takes from. It knows nothing of how reports travel, allocates nothing,
// keeps all its state in one fixed-size `hidsim::Model`, never blocks and never reads the
// clock, so one instance can serve an in-process backend, a kernel virtual-HID node or a fuzzer.
//
// Using it from a transport:
//
//     static hidsim::Model model;              // about 34 KiB: keep it static
//     hidsim::ModelReset(&model, nullptr, nullptr);   // power-on state, default settings
//     ...
//     // The host wrote a report (65 bytes with the report ID in byte 0):
//     if (!hidsim::ModelReceive(&model, report + 1)) { /* device gone: the write fails */ }
//     // The host reads:
//     uint8_t in[hidsim::REPORT_SIZE];
//     if (hidsim::ModelTake(&model, in)) { /* deliver the 64 bytes */ }
//     else if (!hidsim::ModelConnected(&model)) { /* read fails */ }
//     else { /* nothing queued: a timeout */ }
//
// Wire behaviour, as the device has it:
// - A packet starts with a report carrying flags, sequence number, 16-bit length (counting
//   the two code bytes and the parameter bytes) and data bytes 0-59; when the length exceeds
//   60 the next reports are headerless and carry 64 data bytes each. The model reassembles by
//   the length field alone: every report received while a packet is incomplete is taken as its
//   continuation. A length below 2 or above 512 is malformed: the device answers it with an
//   error reply (if the packet asks for an answer) and expects no continuation.
// - A read request (flags bit 7, 0x80) is answered with a reply: first report = flags 0xC0,
//   the request's sequence number, the 16-bit reply length, reply data bytes 0-59; then as many
//   headerless 64-byte continuation reports as the reply length needs. The reply length counts
//   reply data bytes and is never 0 (a reply with nothing to carry sends one zero byte, length
//   1), because the host takes length 0 as "no reply".
// - A write packet with PACKET_REPLY (0x40) is acknowledged with one report: flags 0x40, the
//   packet's sequence number, length 1, data byte 0 = 0. A write without it gets no answer,
//   even when the device refuses it.
// - A packet the device refuses (unknown command, too few parameter bytes, a write to a
//   read-only command or the reverse, an index out of range, a data command with no transfer
//   selected, no room left) is not applied and is answered, if an answer is asked for, with
//   one report: flags 0x60 for an acknowledgement or 0xE0 for a read reply (PACKET_ERROR set),
//   length 1, data byte 0 = the ErrorCode below.
// - Replies queue up in order. The queue holds QUEUE_REPLIES replies; a reply that finds it
//   full is lost, as from a device whose host stopped reading. A reply is sent report by report
//   as the host takes them; when the host sends the first report of its next packet, the rest
//   of a reply it has begun to take is dropped: a host that reads fewer reports than a reply
//   has never finds them in front of its next reply. A reply it has not begun stays queued.
//
// Device state (what a Set stores, the matching Get returns, in the reply layout its getter
// unpacks): every command with a setter and a getter; per index or selector for 0x1A10
// (selector bit 1 of the setter byte), 0x1A11, 0x1A12 (selector bit 0), 0x1A38 and 0x0807;
// 0x1A16 words in a sparse store of WORD_SLOTS addresses (an unwritten address reads 0, a new
// address with the store full is refused); 0x1A3A stored as two bytes and read back as a
// 4-byte value; transfer control: the 0x1A33 selector, the 0x1A32 index (below 128) and the
// 0x1A3F index (below 1824).
// The tables and byte strings are memories of their full capacity, all zero at power-on:
// - table A (0x1A34 under selector 2: 3 bytes per entry): an upload stores its entries from
//   the 0x1A32 index on and clears the entries behind them; a read request is answered with
//   every entry from that index to the end of the table (128 entries from index 0, 7 reports),
//   so that a read-back of any count up to 128 finds its entries, zeros where nothing was
//   written;
// - table B (0x1A3E under selector 3: 12 bytes per 0x1A3F index): written and read per index;
// - byte string A (0x1A34 under selector 1 after 0x1A32, 64 bytes) and byte string B (the same
//   after 0x1A3F, 256 bytes): an upload stores the string as received from byte 0 and clears
//   the bytes behind it; a read request is answered with the whole memory (2 or 5 reports).
// With the host reading only the reports its count needs, and the rest dropped at its next
// packet, every read-back size gets exactly the reports it reads.
// 0x1A3B blocks in BLOCK_SLOTS slots keyed by the header's 32-bit and 16-bit values (a read
// answers with replyLength bytes: the stored block, then zeros); 0x0025 download data (last
// block and byte total kept for inspection). Read-only answers come from the Config below.
// Commands that are only written (0x1A30, 0x100A, 0x0802, 0x3001, the group 0x00 download
// writes) are accepted; every accepted write keeps its first PARAMS_KEPT parameter bytes,
// by command code, for ModelLastParams.
#ifndef HIDCTL_SIM_MODEL_H
#define HIDCTL_SIM_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "command_table.h"
// One for each line of the command table.
#define HIDSIM_COUNT_ONE(...) +1

namespace hidsim {

enum {
    REPORT_SIZE = 64,        // bytes of one report as the device sees it
    PACKET_MAX = 512,        // largest packet length (data bytes) the device accepts
    QUEUE_REPLIES = 4,       // replies the outgoing queue holds
    REPLY_STORE = 512,       // reply data bytes a queued reply stores; beyond that it sends 0
    TEXT_MAX = 59,           // characters of the 0x1AFF text (plus its zero fits one report)
    WORD_SLOTS = 64,         // distinct 0x1A16 addresses the device remembers
    BLOCK_SLOTS = 8,         // 0x1A3B blocks the device remembers
    BLOCK_MAX = 497,         // data bytes of one 0x1A3B block
    DOWNLOAD_MAX = 504,      // data bytes of one 0x0025 block
    TABLE_A_ENTRIES = 128,
    TABLE_B_ENTRIES = 1824,
    BYTES_A_MAX = 64,
    BYTES_B_MAX = 256,
    COMMANDS = 0 HIDSIM_COMMAND_TABLE(HIDSIM_COUNT_ONE), // commands the device knows
    PARAMS_KEPT = 16         // parameter bytes of the last write kept per command
};

// Data byte 0 of an error reply or acknowledgement with PACKET_ERROR set.
enum ErrorCode : uint8_t {
    ERR_NONE = 0,
    ERR_MALFORMED = 1,     // length below 2 or above 512, or PACKET_ERROR set by the host
    ERR_UNKNOWN = 2,       // no such command, or not in this direction (read vs write)
    ERR_SHORT = 3,         // fewer parameter bytes than the command needs
    ERR_RANGE = 4,         // index or length out of range
    ERR_STATE = 5,         // data command with no (or the wrong) transfer selected
    ERR_FULL = 6,          // no room for another address or block
    ERR_INJECTED = 7       // the error_reply fault
};

// Device settings: what the read-only commands answer and how long the polls stay busy.
// DefaultConfig() gives the values below; ParseConfig() overrides them from a string.
struct Config {
    uint8_t hw_status;        // 0x1A0A reply byte 0 (default 1)
    uint8_t sys_status;       // 0x1A0B reply byte 0 (default 2)
    uint8_t main_status;      // 0x1A0C reply byte 0 (default 3)
    uint32_t ready_polls;     // 0x1A1A: reads answered busy (bit 7 set) after each write (2)
    uint8_t ready_result;     // 0x1A1A: result once ready, bits 0-6 (default 0x05)
    uint32_t busy_polls;      // 0x0015 selector 0: reads with bit 3 set after 0x0025 data (2)
    uint8_t status_0015;      // 0x0015 selector 0 reply byte 0 apart from bit 3 (default 0)
    uint32_t value_0015_00;   // selector 0x00: reply bytes 6-9 (default 0)
    uint16_t value_0015_0C;   // selector 0x0C: reply bytes 6-7 (default 0)
    uint64_t value_0015_0D;   // selector 0x0D: reply bytes 6-9 (bits 0-31), 12-15 (32-63) (0)
    uint8_t value_1A42;       // 0x1A42 reply byte 0 (default 0)
    uint8_t value_1A43;       // 0x1A43 reply byte 0 (default 0)
    uint8_t reply_071C[28];   // 0x071C reply bytes 0-27 (default all 0)
    uint8_t reply_0205[16];   // 0x0205 reply bytes 0-15 (default all 0)
    char text[TEXT_MAX + 1];  // 0x1AFF: sent with its zero byte (default "hidctl emulator")
};
// 0x1A13 has no setter; its reply for index i is: byte 0 = i, bytes 1-2 = 0x1300 + i,
// bytes 3-4 = 0x1A00 + i (little-endian).

// Faults, all off when zero. "Reply n" counts every answer the device gives (acknowledgement,
// read reply or error reply, a dropped one included; a write left unacknowledged by no_ack is
// no answer and not counted) from 1, and "output report k" every report the device receives
// from 1; both counts restart at ModelReset and ModelSetFaults.
struct Faults {
    bool no_ack;              // write packets are never acknowledged (reads still answered)
    uint32_t error_reply;     // reply n carries PACKET_ERROR (data byte 0 ERR_INJECTED) and
    bool error_onward;        //   the command is not applied; with error_onward every reply
                              //   from n on
    uint32_t drop_reply;      // reply n never comes (the command is still applied);
    bool drop_onward;         //   with drop_onward no reply from n on: a silent device
    uint32_t disconnect_at;   // output report k is not received: the device is gone from then
                              //   on (ModelReceive false, ModelConnected false)
    uint32_t truncate_reply;  // reply n is cut to its first truncate_keep reports (0 keeps none,
    uint32_t truncate_keep;   //   like drop_reply); the rest of it is never sent
};

// A reply waiting in the queue; produced report by report as the transport takes them.
struct QueuedReply {
    uint8_t flags;
    uint8_t seq;
    uint16_t length;          // reply data bytes
    uint16_t stored;          // bytes held in data; data bytes beyond it are sent as 0
    uint16_t reports_left;    // reports still to be taken (after truncation)
    uint16_t next_report;     // 0 = the first report
    uint8_t data[REPLY_STORE];
};

struct WordSlot {
    uint32_t address;
    uint32_t value;
};

struct BlockSlot {
    bool used;
    uint32_t value32;
    uint16_t value16;
    uint8_t flag;             // parameter byte 0 as received
    uint16_t length;
    uint8_t data[BLOCK_MAX];
};

// The whole device. Members are the model's own; tests may read them to see what the device
// received, but change the device only through the functions below.
struct Model {
    Config config;
    Faults faults;
    bool connected;
    uint32_t reports_received;  // output reports since the last reset or SetFaults
    uint32_t replies_made;      // replies counted for the faults
    uint32_t reports_sent;      // input reports taken since the last reset or SetFaults

    // Packet being reassembled: header and data as received so far.
    bool assembling;
    uint8_t packet_flags;
    uint8_t packet_seq;
    uint16_t packet_length;
    uint16_t packet_received;
    uint8_t packet[PACKET_MAX];

    // Outgoing replies, oldest first, in a ring.
    QueuedReply queue[QUEUE_REPLIES];
    uint8_t queue_head;
    uint8_t queue_count;

    // Settings written by setters, in the order their parameter bytes arrive.
    uint8_t last_params[COMMANDS][PARAMS_KEPT]; // see ModelLastParams
    uint8_t flags_1A10[2];           // by selector 0 / 2: parameter byte as sent
    uint8_t values_1A11[256][6];     // by index: the 6 parameter bytes
    uint8_t values_1A12[2][5];       // by selector bit 0: the 5 parameter bytes
    uint8_t flags_1A38[256];         // by index: parameter byte 1
    uint8_t values_0807[256][2];     // by index: flag, value
    WordSlot words[WORD_SLOTS];
    uint16_t word_count;

    // 0x1A1A and 0x0015 polls.
    uint32_t busy_1A1A;              // busy reads left
    uint32_t busy_0015;
    uint32_t download_total;         // 0x0025 data bytes received, all blocks
    uint16_t download_length;        // bytes of the last 0x0025 block
    uint8_t download[DOWNLOAD_MAX];

    // Transfer control and the tables.
    uint8_t selector;                // last 0x1A33 value
    uint8_t index_a;                 // last 0x1A32 value
    uint16_t index_b;                // last 0x1A3F value
    bool index_b_last;               // the last index command was 0x1A3F (string B)
    uint8_t table_a[TABLE_A_ENTRIES * 3];
    uint8_t table_b[TABLE_B_ENTRIES][12];
    uint8_t bytes_a[BYTES_A_MAX];
    uint8_t bytes_b[BYTES_B_MAX];
    BlockSlot blocks[BLOCK_SLOTS];
};

// The default settings documented in Config.
Config DefaultConfig();

// Power-on state: every setting zero, tables and stores empty, queue empty, connected,
// counters at zero. `config` null means DefaultConfig(); `faults` null means no faults.
void ModelReset(Model *model, const Config *config, const Faults *faults);

// Replaces the faults (null: none) and restarts the reply and report counts; the device state
// is kept. A disconnected device stays disconnected until ModelReset.
void ModelSetFaults(Model *model, const Faults *faults);

// One output report as the device receives it: exactly REPORT_SIZE bytes, no report ID.
// Returns false, taking nothing, when the device is disconnected (or disconnects at this
// report); true otherwise, whatever the report held. Never fails on content.
bool ModelReceive(Model *model, const uint8_t report[REPORT_SIZE]);

// Takes the next input report into `report` (REPORT_SIZE bytes). False, `report` untouched,
// when nothing is queued or the device is disconnected.
bool ModelTake(Model *model, uint8_t report[REPORT_SIZE]);

// Reports queued and not yet taken (0 when disconnected).
uint32_t ModelPending(const Model *model);

// The host stopped listening (it closed the device): every reply queued for it, begun or not,
// is dropped, as by a device whose host went away. What the device holds stays as it is, a
// packet it has half received included: the host's next report continues it.
void ModelDropReplies(Model *model);

// False from the disconnect fault until the next ModelReset.
bool ModelConnected(const Model *model);

// True when the next report to take continues a reply the host has begun to take. A kernel
// transport, which cannot see how many reports the host reads, sends such a report only after
// giving the host a moment to send its next packet instead (REPORT_GAP_MS): a host that has
// all it wants writes at once, and the rest of the reply is then dropped unsent.
bool ModelInReply(const Model *model);
enum { REPORT_GAP_MS = 40 };

// The first PARAMS_KEPT parameter bytes of the last write of the command with this code that
// the device accepted (zeros behind a shorter write, all zero before any); null for a code the
// device does not know.
const uint8_t *ModelLastParams(const Model *model, uint16_t code);
uint8_t *ModelLastParams(Model *model, uint16_t code);

// Why a settings or fault text was refused: one line naming the item and what is wrong, and
// the keys that are valid.
struct ParseError {
    char text[512];
};

// Parses a fault list into *faults (starting from no faults); false when the text is refused,
// with *faults then unchanged and, when `error` is given, the reason in it. An empty or null
// string is no faults. Items, comma-separated, each key at most once:
//   noack            no_ack
//   error=N          error_reply N        error=N+   from reply N on
//   drop=N           drop_reply N         drop=N+    from reply N on (a silent device)
//   disconnect=K     disconnect_at K
//   truncate=N:M     reply N keeps only its first M reports
// An unknown key, a bad value or a key given twice refuses the whole text.
// Example: HIDCTL_SIM_FAULTS="noack,error=3,truncate=5:1".
bool ParseFaults(const char *text, Faults *faults, ParseError *error = nullptr);

// Parses settings into *config (starting from DefaultConfig()); false when the text is
// refused, with *config unchanged and the reason in `error` when given. Items,
// comma-separated, each key at most once, numbers decimal or 0x-hexadecimal:
//   hw=B sys=B main=B          the three status bytes
//   ready_polls=N ready=B      0x1A1A busy reads and result
//   busy_polls=N status=B      0x0015 busy reads and reply byte 0 apart from bit 3
//   v00=N v0C=N v0D=N          0x0015 values of selectors 0x00, 0x0C, 0x0D
//   v1A42=B v1A43=B            the two read-only bytes
//   text=...                   the 0x1AFF text: the rest of the string, commas included
//                              (must come last; at most 59 characters)
// An unknown key, a bad value or a key given twice refuses the whole text.
// Example: HIDCTL_SIM_CONFIG="hw=0x81,ready_polls=5,text=bench unit 7".
bool ParseConfig(const char *text, Config *config, ParseError *error = nullptr);

} // namespace hidsim

#endif
