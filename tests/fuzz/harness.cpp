/*
 * Decodes a fuzzer input into a script of replies and failing writes, and loads it into the fake
 * device behind a freshly opened link. An Oracle walks the same script beside the real call, its
 * write and read counters serving as positions in it. CheckLink then compares those counters, and
 * the connection state, with the fake's log. Start therefore has to run before the operation, and
 * the Oracle has to be driven through the same operation before CheckLink. PacketReports and
 * WrittenMatch cover the bytes written, Guarded and Outputs the caller's memory.
 */
#include "harness.h"

#include "tables/tables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace fuzz {
namespace {

// Reads past the end give 0 and leave the position alone, so a truncated input still decodes to a
// complete script.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool AtEnd() const { return pos_ >= size_; }
    uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

fake::Reply WellFormed(Reader &in, uint8_t flags)
{
    fake::Reply reply;
    reply.kind = fake::Reply::Data;
    reply.bytes[0] = flags;
    reply.bytes[2] = in.Next();
    // At most 60 data bytes, so the last index is 4 + 59 = 63, the end of the report. The count is
    // independent of the length field, which may claim more or less than what follows.
    size_t n = in.Next() % 61;
    for (size_t i = 0; i < n; ++i)
        reply.bytes[4 + i] = in.Next();
    return reply;
}

} // namespace

Script Parse(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    Script script;
    script.op = in.Next();
    for (uint8_t &arg : script.args)
        arg = in.Next();
    // Each round consumes at least the tag byte, so the loop ends with the input.
    while (!in.AtEnd()) {
        uint8_t tag = in.Next();
        switch (tag % 8) {
        case 0:
        case 1:
        case 2: {
            fake::Reply reply;
            reply.kind = fake::Reply::Data;
            for (uint8_t &b : reply.bytes)
                b = in.Next();
            script.replies.push_back(reply);
            break;
        }
        case 3:
            script.replies.push_back(WellFormed(in, 0));
            break;
        case 4:
            script.replies.push_back(WellFormed(in, PACKET_ERROR));
            break;
        case 5:
            script.replies.push_back(fake::timeout());
            break;
        case 6:
            script.replies.push_back(fake::failure());
            break;
        default:
            // A failing write takes no place among the replies, so such a record may stand
            // anywhere between them.
            script.failWrites.push_back(in.Next());
            break;
        }
    }
    return script;
}

void Start(const Script &script)
{
    HidLinkClose(); // the previous input's connection, before the fake forgets its handle
    fake::reset();
    SequenceNumber = 0;
    // Row lengths can change at run time and PreparePacket adds them to the packet length, so a
    // value left by the previous input would alter this one's packets.
    CommandTable[CMD_1A34].length = 0;
    CommandTable[CMD_0025].length = 0;
    ClearTableA();
    ClearTableB();
    std::memset(OutputReport, 0, sizeof OutputReport);
    std::memset(InputReport, 0, sizeof InputReport);
    fake::state().devices = {{"/dev/hidraw0", 0, true}};
    HidLinkOpen();
    Check(HidLinkIsConnected() == 1, "the fake device opens", __FILE__, __LINE__);
    fake::state().replies.assign(script.replies.begin(), script.replies.end());
    fake::state().fail_writes = script.failWrites;
}

void Check(bool holds, const char *what, const char *file, int line)
{
    if (holds)
        return;
    std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

int Oracle::Write()
{
    if (!connected_)
        return -1;
    // The number is taken before the failure test, so a failing write still counts, as it does in
    // the fake's log. A write refused for lack of a connection takes no number.
    int number = writes_++;
    const std::vector<int> &fails = script_.failWrites;
    if (std::find(fails.begin(), fails.end(), number) != fails.end()) {
        connected_ = false;
        return -1;
    }
    return 65;
}

int Oracle::Read()
{
    if (!connected_)
        return -1;
    // Cleared only once a connection is known: a read without one keeps the previous report.
    std::memset(in_, 0, sizeof in_);
    size_t number = static_cast<size_t>(reads_++);
    if (number >= script_.replies.size())
        return 0;
    const fake::Reply &reply = script_.replies[number];
    switch (reply.kind) {
    case fake::Reply::Timeout:
        return 0;
    case fake::Reply::Failure:
        connected_ = false;
        return -1;
    case fake::Reply::Data:
        break;
    }
    std::memcpy(in_, reply.bytes.data(), sizeof in_);
    return 64;
}

int Oracle::Exchange()
{
    if (Write() <= 0)
        return -1;
    int read = Read();
    // A timeout or a failed read leaves zeros in the report, so its length is 0 and both give -2.
    // Only the failed read also drops the connection.
    if ((in_[0] & PACKET_ERROR) != 0 || InLength() == 0 || read <= 0)
        return -2;
    return read;
}

int Oracle::SendReport(bool wait)
{
    int written = Write();
    if (!wait || written <= 0)
        return written;
    int read = Read();
    if (read < 0)
        return -1; // the read lost the connection: no missing acknowledgement
    if (read == 0)
        return written; // a missing acknowledgement counts as success
    return (in_[0] & PACKET_ERROR) != 0 ? -2 : written;
}

bool Oracle::SendPacket(int reports, bool wait)
{
    // Stops at the first failure, so later reports are never counted as written. Three reports
    // with `wait` make three writes and one read.
    for (int i = 0; i < reports; ++i)
        if (SendReport(wait && i == reports - 1) < 0)
            return false;
    return true;
}

void Oracle::CheckLink() const
{
    FUZZ_CHECK(static_cast<int>(fake::state().writes.size()) == writes_);
    FUZZ_CHECK(fake::state().reads == reads_);
    FUZZ_CHECK(HidLinkIsConnected() == (connected_ ? 1 : 0));
    const std::vector<std::string> misuse = fake::misuse();
    // Printed before the check, whose own message would show only the condition.
    for (const std::string &what : misuse)
        std::fprintf(stderr, "fake hidapi misused: %s\n", what.c_str());
    FUZZ_CHECK(misuse.empty());
}

std::vector<fake::Report> PacketReports(uint8_t flags, uint8_t seq, const std::vector<uint8_t> &data)
{
    std::vector<fake::Report> reports;
    fake::Report first{};
    first[1] = flags;
    first[2] = seq;
    first[3] = static_cast<uint8_t>(data.size());
    first[4] = static_cast<uint8_t>(data.size() >> 8);
    size_t pos = 0;
    // Index 0 is the report ID and 1-4 the header, which leaves 60 data bytes up to index 64. 125
    // bytes split into 60, 64 and 1; empty data still yields one report.
    for (; pos < data.size() && pos < 60; ++pos)
        first[5 + pos] = data[pos];
    reports.push_back(first);
    while (pos < data.size()) {
        fake::Report next{};
        for (size_t i = 1; i <= 64 && pos < data.size(); ++i)
            next[i] = data[pos++];
        reports.push_back(next);
    }
    return reports;
}

bool WrittenMatch(const std::vector<fake::Report> &expected, size_t from)
{
    const std::vector<fake::Report> &writes = fake::state().writes;
    // Compares only up to the shorter list; the number of writes is left to CheckLink.
    for (size_t i = 0; from + i < writes.size() && i < expected.size(); ++i)
        if (writes[from + i] != expected[i])
            return false;
    return true;
}

Guarded::Guarded(size_t size) : size_(size), memory_(new uint8_t[GUARD_BYTES + size + GUARD_BYTES])
{
    std::memset(memory_.get(), SENTINEL, GUARD_BYTES + size + GUARD_BYTES);
}

bool Guarded::GuardsIntact() const
{
    const uint8_t *base = memory_.get();
    // One index walks both guards: with a size of 4 the rear one covers bytes 20-35.
    for (size_t i = 0; i < GUARD_BYTES; ++i)
        if (base[i] != SENTINEL || base[GUARD_BYTES + size_ + i] != SENTINEL)
            return false;
    return true;
}

bool Guarded::Untouched() const
{
    const uint8_t *data = Data();
    return std::all_of(data, data + size_, [](uint8_t b) { return b == SENTINEL; });
}

bool Outputs::GuardsIntact() const
{
    return std::all_of(blocks_.begin(), blocks_.end(),
                       [](const Block &b) { return b.memory->GuardsIntact(); });
}

bool Outputs::UntouchedFrom(int from) const
{
    return std::all_of(blocks_.begin(), blocks_.end(), [from](const Block &b) {
        return b.stage < from || b.memory->Untouched();
    });
}

bool Outputs::BoolsValid() const
{
    return std::all_of(blocks_.begin(), blocks_.end(), [](const Block &b) {
        // Read as a byte, because loading a bool that holds anything but 0 or 1 is undefined.
        // SENTINEL passes as "not written".
        uint8_t raw = b.memory->Data()[0];
        return !b.isBool || raw == SENTINEL || raw == 0 || raw == 1;
    });
}

} // namespace fuzz

// The link prints its messages on standard output; the fuzzer's own lines go to standard error.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}
