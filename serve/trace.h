// A unit's live wire trace: the library's trace hook copies each report into a bounded ring
// (the worker thread never waits for a reader), and each reader follows the ring at its own
// pace, skipping what it fell too far behind to see. Reports are decoded for the reader with
// the catalogue's fields (trace_fields.h, generated): the command a report belongs to and
// the values its packet carries.
#ifndef HIDCTL_SERVE_TRACE_H
#define HIDCTL_SERVE_TRACE_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace serve {

// One field of a packet: `pieces` of bytes (offset, width), least significant first, then
// (raw & mask) >> shift; encoding 0 plain, 1 bool, 2 inverted, 3 minus one, 4 text.
struct TraceField {
    const char *name;
    int encoding;
    int offset0, width0, offset1, width1;
    unsigned long long mask;
    int shift;
};

struct TraceCommand {
    unsigned code;
    int selector; // the fixed selector byte of a read request, -1 for none
    const char *name;
    int has_set, has_get;
    const TraceField *set_fields;
    int set_count;
    const TraceField *request_fields; // the read request's index, address or block header
    int request_count;
    const TraceField *reply_fields;
    int reply_count;
};

struct TraceReport {
    uint64_t seq;
    int direction; // HIDLINK_TRACE_OUT or _IN
    double time;   // unix seconds
    int length;
    uint8_t bytes[65];
    // What the report is, as the hook saw it in order: the command (-1 unknown) and its kind.
    int command;   // index into the decoding table
    enum Kind { UNKNOWN, WRITE, REQUEST, REPLY, ACK, CONTINUATION } kind;
};

class TraceRing {
public:
    static constexpr size_t kCapacity = 1024;
    TraceRing() : ring_(kCapacity) {}
    // On the worker thread, from the library's trace hook.
    void Add(int direction, const uint8_t *report, int length);
    // The sequence number the next report will get.
    uint64_t Head();
    // Waits until a report at or after `from` exists, or `milliseconds` pass, or Wake():
    // copies what is there (from the oldest still kept when `from` fell behind) into `out`
    // and returns the next sequence number to ask for.
    uint64_t Wait(uint64_t from, int milliseconds, std::vector<TraceReport> &out, const bool &stop);
    void Wake();

private:
    std::mutex lock_;
    std::condition_variable added_;
    std::vector<TraceReport> ring_;
    uint64_t next_ = 0;
    // The hook's view of the conversation, for the reports that carry no code of their own.
    int pending_request_ = -1;   // a read request sent: the next reports are its reply
    int pending_write_ = -1;     // a write that asked for an acknowledgement
    int out_continuations_ = 0;  // further reports of the packet being written
    int out_command_ = -1;
    int in_seen_ = 0;            // reports of the current reply so far
};

// The decoded JSON of one report, as the trace stream sends it.
nlohmann::ordered_json TraceJson(const TraceReport &report);

// The catalogue's name of a command code (and selector for a read request), or nullptr.
int FindTraceCommand(unsigned code, int selector, bool read);

} // namespace serve

#endif
