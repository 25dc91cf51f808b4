#include "serve/trace.h"

#include <time.h>

#include <chrono>
#include <cstring>

#include "link/link.h"
#include "serve/trace_fields.h"

namespace serve {

namespace {

constexpr int kCommands = static_cast<int>(sizeof kTraceCommands / sizeof kTraceCommands[0]);

// Report layouts: a report written carries the report ID first, then the packet header
// (flags, sequence, length low and high), the code byte and the group byte, then the
// parameter bytes; a report read carries the header, then the reply bytes.
enum {
    OUT_FLAGS = 1,
    OUT_LENGTH = 3,
    OUT_CODE = 5,
    OUT_GROUP = 6,
    OUT_PARAMS = 7,
    IN_REPLY = 4
};

double Now()
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

nlohmann::ordered_json Decode(const TraceField *fields, int count, const uint8_t *bytes, int length, int base)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (int i = 0; i < count; ++i) {
        const TraceField &f = fields[i];
        if (f.encoding == 4) {
            std::string text;
            for (int k = 0; k < f.width0 && base + f.offset0 + k < length; ++k) {
                uint8_t ch = bytes[base + f.offset0 + k];
                if (ch == 0)
                    break;
                text += static_cast<char>(ch);
            }
            // latin-1 as the Python decoder reads it; JSON needs UTF-8
            std::string utf8;
            for (unsigned char ch : text) {
                if (ch < 0x80) {
                    utf8 += static_cast<char>(ch);
                } else {
                    utf8 += static_cast<char>(0xC0 | (ch >> 6));
                    utf8 += static_cast<char>(0x80 | (ch & 0x3F));
                }
            }
            out[f.name] = utf8;
            continue;
        }
        unsigned long long raw = 0;
        int shift = 0;
        bool complete = true;
        const int pieces[2][2] = {{f.offset0, f.width0}, {f.offset1, f.width1}};
        for (const auto &piece : pieces) {
            for (int k = 0; k < piece[1]; ++k) {
                int at = base + piece[0] + k;
                if (at >= length) {
                    complete = false;
                    break;
                }
                raw |= static_cast<unsigned long long>(bytes[at]) << (shift + 8 * k);
            }
            shift += 8 * piece[1];
        }
        if (!complete)
            continue; // beyond this report: in a continuation
        if (f.mask != 0)
            raw = (raw & f.mask) >> f.shift;
        if (f.encoding == 1)
            out[f.name] = raw != 0;
        else if (f.encoding == 2)
            out[f.name] = raw == 0;
        else if (f.encoding == 3)
            out[f.name] = raw + 1;
        else
            out[f.name] = raw;
    }
    return out;
}

} // namespace

int FindTraceCommand(unsigned code, int selector, bool read)
{
    int any = -1;
    for (int i = 0; i < kCommands; ++i) {
        const TraceCommand &c = kTraceCommands[i];
        if (c.code != code)
            continue;
        if (read && c.selector >= 0 && c.selector == selector)
            return i;
        if (read && c.has_get && c.selector < 0)
            return i;
        if (!read && c.has_set)
            return i;
        if (any < 0)
            any = i;
    }
    return any;
}

void TraceRing::Add(int direction, const uint8_t *report, int length)
{
    TraceReport r;
    r.direction = direction;
    r.time = Now();
    r.length = length < 0 ? 0 : (length > 65 ? 65 : length);
    std::memcpy(r.bytes, report, static_cast<size_t>(r.length));
    r.command = -1;
    r.kind = TraceReport::UNKNOWN;
    if (direction == HIDLINK_TRACE_OUT) {
        in_seen_ = 0;
        if (out_continuations_ > 0) {
            --out_continuations_;
            r.command = out_command_;
            r.kind = TraceReport::CONTINUATION;
        } else if (r.length > OUT_PARAMS) {
            uint8_t flags = report[OUT_FLAGS];
            unsigned code = static_cast<unsigned>(report[OUT_GROUP]) * 256u + report[OUT_CODE];
            int packet = report[OUT_LENGTH] | (report[OUT_LENGTH + 1] << 8);
            bool read = (flags & PACKET_READ) != 0;
            r.command = FindTraceCommand(code, report[OUT_PARAMS], read);
            r.kind = read ? TraceReport::REQUEST : TraceReport::WRITE;
            out_command_ = r.command;
            out_continuations_ = packet > FIRST_REPORT_DATA ? (packet - FIRST_REPORT_DATA + CONTINUATION_DATA - 1) / CONTINUATION_DATA : 0;
            pending_request_ = read ? r.command : -1;
            pending_write_ = !read && (flags & PACKET_REPLY) != 0 ? r.command : -1;
        }
    } else {
        if (pending_request_ >= 0) {
            r.command = pending_request_;
            r.kind = in_seen_ == 0 ? TraceReport::REPLY : TraceReport::CONTINUATION;
        } else if (pending_write_ >= 0) {
            r.command = pending_write_;
            r.kind = TraceReport::ACK;
        }
        ++in_seen_;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        r.seq = next_;
        ring_[next_ % kCapacity] = r;
        ++next_;
    }
    added_.notify_all();
}

uint64_t TraceRing::Head()
{
    std::lock_guard<std::mutex> guard(lock_);
    return next_;
}

void TraceRing::Wake()
{
    { std::lock_guard<std::mutex> guard(lock_); }
    added_.notify_all();
}

uint64_t TraceRing::Wait(uint64_t from, int milliseconds, std::vector<TraceReport> &out, const bool &stop)
{
    std::unique_lock<std::mutex> guard(lock_);
    added_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return next_ > from || stop; });
    if (next_ > kCapacity && from < next_ - kCapacity)
        from = next_ - kCapacity;
    for (; from < next_; ++from)
        out.push_back(ring_[from % kCapacity]);
    return from;
}

nlohmann::ordered_json TraceJson(const TraceReport &r)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *bytes = r.bytes;
    int length = r.length;
    if (r.direction == HIDLINK_TRACE_OUT && length > 0) { // the report ID is not the device's
        ++bytes;
        --length;
    }
    std::string hex;
    for (int i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0xF];
    }
    static const char *const kinds[] = {nullptr, "write", "request", "reply", "ack", "continuation"};
    nlohmann::ordered_json out = {{"dir", r.direction == HIDLINK_TRACE_OUT ? "out" : "in"},
                                  {"time", r.time},
                                  {"hex", hex}};
    out["kind"] = kinds[r.kind] ? nlohmann::ordered_json(kinds[r.kind]) : nlohmann::ordered_json();
    if (r.command < 0) {
        out["command"] = nullptr;
        out["fields"] = nullptr;
        return out;
    }
    const TraceCommand &c = kTraceCommands[r.command];
    out["command"] = c.name;
    switch (r.kind) {
    case TraceReport::WRITE:
        out["fields"] = Decode(c.set_fields, c.set_count, r.bytes, r.length, OUT_PARAMS);
        break;
    case TraceReport::REQUEST:
        out["fields"] = Decode(c.request_fields, c.request_count, r.bytes, r.length, OUT_PARAMS);
        break;
    case TraceReport::REPLY:
        out["fields"] = Decode(c.reply_fields, c.reply_count, r.bytes, r.length, IN_REPLY);
        break;
    default:
        out["fields"] = nullptr;
    }
    return out;
}

} // namespace serve
