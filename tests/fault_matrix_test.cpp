// The fault matrix: every multi-report operation on a long transfer, with each fault injected
// at each report position k in turn: a failed write, no reply within the timeout, a failed read,
// the error flag, and the device gone for good. A scripted device answers every waited write
// with an acknowledgement and every read request with its reply, so one operation runs its whole
// bracketed sequence. The sequence each operation puts on the wire when nothing goes wrong is
// declared below as steps; each cell of its table says, for a fault in one step, the result,
// what is written after the fault, and what the operation leaves in its tables or buffers, as
// the public headers document it. The connection is closed after a failed write or read and
// open otherwise. A first run without a fault gives the reports that a faulted run must repeat
// exactly up to the fault: nothing resent, nothing skipped, nothing after a failure that ends
// the operation.
#include "fixture.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>

#include "download/download.h"
#include "tables/entries.h"
#include "tables/tables.h"

using testing::IsEmpty;

namespace {

enum class Fault { WriteFails, Timeout, ReadFails, Flagged, Gone };

const char *FaultName(Fault f)
{
    switch (f) {
    case Fault::WriteFails: return "writeFails";
    case Fault::Timeout: return "timeout";
    case Fault::ReadFails: return "readFails";
    case Fault::Flagged: return "flagged";
    case Fault::Gone: return "gone";
    }
    return "?";
}

bool ClosesConnection(Fault f) { return f == Fault::WriteFails || f == Fault::ReadFails || f == Fault::Gone; }

// What is written after the report at which the fault struck (that report included).
enum class After {
    Nothing,   // no further report
    Close,     // only the closing 0x1A33 with selector 0
    Rest,      // every report of the fault-free run, no more and no other
    NextIndex  // the sequence goes on past the skipped index: one more index and request
};

// What the operation leaves in its table or caller buffer.
enum class Left {
    NA,        // the operation keeps no table or buffer (its own state is checked for every cell)
    Unchanged, // as it was before the call
    Complete,  // everything the device delivered
    Partial,   // what arrived before the fault, the rest untouched (TableB: entries received)
    Skipped    // TableB: the entries delivered, the faulted index left out, one index more read
};

constexpr int OK = INT_MIN; // the operation's own success result

enum class Op { Send0025, UploadTableA, UploadTableB, UploadBytesA, UploadBytesB, ReadTableA,
                ReadTableB, ReadBytesA, ReadBytesB, Set1A3B, Get1A3B };

struct Step {
    const char *role; // as the device sees it; "last " marks the final entry of a loop
    bool read;        // a report read by the host (acknowledgement or reply), else one written
    int count;
};

struct Cell {
    const char *role;
    Fault fault;
    int result;
    After after;
    Left left;
};

struct Operation {
    const char *name;
    Op op;
    int ok;
    std::vector<Step> steps;
    std::vector<Cell> cells;
};

constexpr Fault WF = Fault::WriteFails, TO = Fault::Timeout, RF = Fault::ReadFails,
                FL = Fault::Flagged, GONE = Fault::Gone;
constexpr After NOTHING = After::Nothing, CLOSE = After::Close, REST = After::Rest,
                NEXT = After::NextIndex;
constexpr Left NA = Left::NA, SAME = Left::Unchanged, FULL = Left::Complete,
               PART = Left::Partial, SKIP = Left::Skipped;

// Long transfers: 504 data bytes (eight reports), 128 TableA entries (seven data reports), three
// TableB entries, 64 and 256 bytes, a TableA read-back of 128 entries (seven reply reports),
// 256 bytes read back (five), a 497-byte block (nine) and a 495-byte block request (nine
// reports) with a 1000-byte reply (sixteen).
constexpr int TABLE_A_REPLY_LENGTH = 0x0181; // the length field the device puts in its reply
constexpr int READ_BYTES = 256;
constexpr int BLOCK_DATA = 495;
constexpr int BLOCK_REPLY = 1000;

// The bracket of every transfer that opens and closes with 0x1A33, and the cells shared by the
// opening, index and closing commands where the operations agree.
std::vector<Step> Bracketed(std::vector<Step> middle)
{
    std::vector<Step> steps = {{"open", false, 1}, {"open ack", true, 1}};
    steps.insert(steps.end(), middle.begin(), middle.end());
    steps.push_back({"close", false, 1});
    steps.push_back({"close ack", true, 1});
    return steps;
}

// The byte-string uploads report the data packet's result; the selector, index and closing
// results are not examined.
std::vector<Cell> UploadBytesCells()
{
    return {
        {"open", WF, -1, NOTHING, SAME},        {"open", GONE, -1, NOTHING, SAME},
        {"open ack", TO, OK, REST, SAME},       {"open ack", RF, -1, NOTHING, SAME},
        {"open ack", FL, OK, REST, SAME},       {"open ack", GONE, -1, NOTHING, SAME},
        {"index", WF, -1, NOTHING, SAME},       {"index", GONE, -1, NOTHING, SAME},
        {"index ack", TO, OK, REST, SAME},      {"index ack", RF, -1, NOTHING, SAME},
        {"index ack", FL, OK, REST, SAME},      {"index ack", GONE, -1, NOTHING, SAME},
        {"data", WF, -1, NOTHING, SAME},        {"data", GONE, -1, NOTHING, SAME},
        {"data ack", TO, OK, REST, SAME},       {"data ack", RF, -1, NOTHING, SAME},
        {"data ack", FL, -1, CLOSE, SAME},      {"data ack", GONE, -1, NOTHING, SAME},
        {"close", WF, OK, NOTHING, SAME},       {"close", GONE, OK, NOTHING, SAME},
        {"close ack", TO, OK, REST, SAME},      {"close ack", RF, OK, REST, SAME},
        {"close ack", FL, OK, REST, SAME},      {"close ack", GONE, OK, REST, SAME},
    };
}

std::vector<Step> ReadBytesSteps()
{
    return Bracketed({{"index", false, 1}, {"index ack", true, 1}, {"request", false, 1},
                      {"reply", true, 1}, {"further", true, 4}});
}

// The byte-string read-backs pass on ExchangeRead's own result for a failed first reply.
std::vector<Cell> ReadBytesCells()
{
    return {
        {"open", WF, -1, NOTHING, SAME},        {"open", GONE, -1, NOTHING, SAME},
        {"open ack", TO, 0, REST, FULL},        {"open ack", RF, -1, NOTHING, SAME},
        {"open ack", FL, -1, NOTHING, SAME},    {"open ack", GONE, -1, NOTHING, SAME},
        {"index", WF, -1, NOTHING, SAME},       {"index", GONE, -1, NOTHING, SAME},
        {"index ack", TO, 0, REST, FULL},       {"index ack", RF, -1, NOTHING, SAME},
        {"index ack", FL, -1, NOTHING, SAME},   {"index ack", GONE, -1, NOTHING, SAME},
        {"request", WF, -1, NOTHING, SAME},     {"request", GONE, -1, NOTHING, SAME},
        {"reply", TO, -2, CLOSE, SAME},         {"reply", RF, -2, NOTHING, SAME},
        {"reply", FL, -2, CLOSE, SAME},         {"reply", GONE, -2, NOTHING, SAME},
        {"further", TO, -1, CLOSE, PART},       {"further", RF, -1, NOTHING, PART},
        {"further", FL, 0, REST, FULL},         {"further", GONE, -1, NOTHING, PART},
        {"close", WF, -1, NOTHING, FULL},       {"close", GONE, -1, NOTHING, FULL},
        {"close ack", TO, 0, REST, FULL},       {"close ack", RF, -1, REST, FULL},
        {"close ack", FL, -1, REST, FULL},      {"close ack", GONE, -1, REST, FULL},
    };
}

const std::vector<Operation> &Operations()
{
    static const std::vector<Operation> ops = {
        {"Send0025Block", Op::Send0025, 504, {{"data", false, 8}},
         {
             {"data", WF, -1, NOTHING, NA},
             {"data", GONE, -1, NOTHING, NA},
         }},
        {"UploadTableA", Op::UploadTableA, 0,
         Bracketed({{"index", false, 1}, {"index ack", true, 1}, {"data", false, 7}, {"data ack", true, 1}}),
         {
             {"open", WF, -1, NOTHING, SAME},        {"open", GONE, -1, NOTHING, SAME},
             {"open ack", TO, 0, REST, SAME},        {"open ack", RF, -1, NOTHING, SAME},
             {"open ack", FL, -1, NOTHING, SAME},    {"open ack", GONE, -1, NOTHING, SAME},
             {"index", WF, -1, NOTHING, SAME},       {"index", GONE, -1, NOTHING, SAME},
             {"index ack", TO, 0, REST, SAME},       {"index ack", RF, -1, NOTHING, SAME},
             {"index ack", FL, 0, REST, SAME},       {"index ack", GONE, -1, NOTHING, SAME},
             {"data", WF, -1, NOTHING, SAME},        {"data", GONE, -1, NOTHING, SAME},
             // A missing acknowledgement is success; a read that lost the device is not.
             {"data ack", TO, 0, REST, SAME},        {"data ack", RF, -1, NOTHING, SAME},
             {"data ack", FL, -1, CLOSE, SAME},      {"data ack", GONE, -1, NOTHING, SAME},
             {"close", WF, 0, NOTHING, SAME},        {"close", GONE, 0, NOTHING, SAME},
             {"close ack", TO, 0, REST, SAME},       {"close ack", RF, 0, REST, SAME},
             {"close ack", FL, 0, REST, SAME},       {"close ack", GONE, 0, REST, SAME},
         }},
        {"UploadTableB", Op::UploadTableB, 0,
         Bracketed({{"index", false, 1}, {"index ack", true, 1}, {"data", false, 1}, {"data ack", true, 1},
                    {"index", false, 1}, {"index ack", true, 1}, {"data", false, 1}, {"data ack", true, 1},
                    {"index", false, 1}, {"index ack", true, 1}, {"data", false, 1}, {"last data ack", true, 1}}),
         {
             {"open", WF, -1, NOTHING, SAME},        {"open", GONE, -1, NOTHING, SAME},
             {"open ack", TO, 0, REST, SAME},        {"open ack", RF, -1, NOTHING, SAME},
             {"open ack", FL, -1, NOTHING, SAME},    {"open ack", GONE, -1, NOTHING, SAME},
             {"index", WF, -1, NOTHING, SAME},       {"index", GONE, -1, NOTHING, SAME},
             {"index ack", TO, 0, REST, SAME},       {"index ack", RF, -1, NOTHING, SAME},
             // A failed index command ends the upload: no more entries, no closing command.
             {"index ack", FL, -1, NOTHING, SAME},   {"index ack", GONE, -1, NOTHING, SAME},
             {"data", WF, -1, NOTHING, SAME},        {"data", GONE, -1, NOTHING, SAME},
             // A failed data packet fails the upload, but the other entries and the closing
             // command are still sent.
             {"data ack", TO, 0, REST, SAME},        {"data ack", RF, -1, NOTHING, SAME},
             {"data ack", FL, -1, REST, SAME},       {"data ack", GONE, -1, NOTHING, SAME},
             {"last data ack", TO, 0, REST, SAME},   {"last data ack", RF, -1, NOTHING, SAME},
             {"last data ack", FL, -1, REST, SAME},  {"last data ack", GONE, -1, NOTHING, SAME},
             {"close", WF, 0, NOTHING, SAME},        {"close", GONE, 0, NOTHING, SAME},
             {"close ack", TO, 0, REST, SAME},       {"close ack", RF, 0, REST, SAME},
             {"close ack", FL, 0, REST, SAME},       {"close ack", GONE, 0, REST, SAME},
         }},
        {"UploadBytesA", Op::UploadBytesA, 128,
         Bracketed({{"index", false, 1}, {"index ack", true, 1}, {"data", false, 2}, {"data ack", true, 1}}),
         UploadBytesCells()},
        {"UploadBytesB", Op::UploadBytesB, 320,
         Bracketed({{"index", false, 1}, {"index ack", true, 1}, {"data", false, 5}, {"data ack", true, 1}}),
         UploadBytesCells()},
        {"ReadTableA", Op::ReadTableA, TABLE_A_REPLY_LENGTH,
         Bracketed({{"index", false, 1}, {"index ack", true, 1}, {"request", false, 1}, {"reply", true, 1},
                    {"further", true, 6}}),
         {
             {"open", WF, -1, NOTHING, SAME},        {"open", GONE, -1, NOTHING, SAME},
             {"open ack", TO, OK, REST, FULL},       {"open ack", RF, -1, NOTHING, SAME},
             {"open ack", FL, -1, NOTHING, SAME},    {"open ack", GONE, -1, NOTHING, SAME},
             {"index", WF, -1, NOTHING, SAME},       {"index", GONE, -1, NOTHING, SAME},
             {"index ack", TO, OK, REST, FULL},      {"index ack", RF, -1, NOTHING, SAME},
             {"index ack", FL, -1, NOTHING, SAME},   {"index ack", GONE, -1, NOTHING, SAME},
             {"request", WF, -1, NOTHING, SAME},     {"request", GONE, -1, NOTHING, SAME},
             {"reply", TO, -1, CLOSE, SAME},         {"reply", RF, -1, NOTHING, SAME},
             {"reply", FL, -1, CLOSE, SAME},         {"reply", GONE, -1, NOTHING, SAME},
             // A further report has no header: a first byte of 0x20 is data, not the flag.
             {"further", TO, -1, CLOSE, SAME},       {"further", RF, -1, NOTHING, SAME},
             {"further", FL, OK, REST, FULL},        {"further", GONE, -1, NOTHING, SAME},
             {"close", WF, -1, NOTHING, FULL},       {"close", GONE, -1, NOTHING, FULL},
             {"close ack", TO, OK, REST, FULL},      {"close ack", RF, -1, REST, FULL},
             {"close ack", FL, -1, REST, FULL},      {"close ack", GONE, -1, REST, FULL},
         }},
        {"ReadTableB", Op::ReadTableB, 0,
         Bracketed({{"index", false, 1}, {"index ack", true, 1}, {"request", false, 1}, {"reply", true, 1},
                    {"index", false, 1}, {"index ack", true, 1}, {"request", false, 1}, {"reply", true, 1},
                    {"index", false, 1}, {"index ack", true, 1}, {"request", false, 1}, {"reply", true, 1}}),
         {
             {"open", WF, -1, NOTHING, SAME},        {"open", GONE, -1, NOTHING, SAME},
             // TableB is emptied once the selector command went out; a lost acknowledgement
             // counts as sent, a read that lost the device as a failed selector command.
             {"open ack", TO, 0, REST, FULL},        {"open ack", RF, -1, NOTHING, SAME},
             {"open ack", FL, -1, NOTHING, SAME},    {"open ack", GONE, -1, NOTHING, SAME},
             {"index", WF, -1, NOTHING, PART},       {"index", GONE, -1, NOTHING, PART},
             {"index ack", TO, 0, REST, FULL},       {"index ack", RF, -1, NOTHING, PART},
             {"index ack", FL, -1, NOTHING, PART},   {"index ack", GONE, -1, NOTHING, PART},
             {"request", WF, -1, NOTHING, PART},     {"request", GONE, -1, NOTHING, PART},
             // An index whose read fails is skipped and the next index read instead.
             {"reply", TO, 0, NEXT, SKIP},           {"reply", RF, -1, NOTHING, PART},
             {"reply", FL, 0, NEXT, SKIP},           {"reply", GONE, -1, NOTHING, PART},
             {"close", WF, -1, NOTHING, FULL},       {"close", GONE, -1, NOTHING, FULL},
             {"close ack", TO, 0, REST, FULL},       {"close ack", RF, -1, REST, FULL},
             {"close ack", FL, -1, REST, FULL},      {"close ack", GONE, -1, REST, FULL},
         }},
        {"ReadBytesA", Op::ReadBytesA, 0, ReadBytesSteps(), ReadBytesCells()},
        {"ReadBytesB", Op::ReadBytesB, 0, ReadBytesSteps(), ReadBytesCells()},
        {"Set1A3B", Op::Set1A3B, 0, {{"data", false, 9}, {"data ack", true, 1}},
         {
             {"data", WF, -1, NOTHING, NA},          {"data", GONE, -1, NOTHING, NA},
             {"data ack", TO, 0, REST, NA},          {"data ack", RF, -1, REST, NA},
             {"data ack", FL, -1, REST, NA},         {"data ack", GONE, -1, REST, NA},
         }},
        {"Get1A3B", Op::Get1A3B, 0, {{"request", false, 9}, {"reply", true, 1}, {"further", true, 15}},
         {
             {"request", WF, -1, NOTHING, SAME},     {"request", GONE, -1, NOTHING, SAME},
             {"reply", TO, -1, REST, SAME},          {"reply", RF, -1, REST, SAME},
             {"reply", FL, -1, REST, SAME},          {"reply", GONE, -1, REST, SAME},
             {"further", TO, -1, REST, PART},        {"further", RF, -1, REST, PART},
             {"further", FL, 0, REST, FULL},         {"further", GONE, -1, REST, PART},
         }},
    };
    return ops;
}

} // namespace

namespace {

struct Event {
    std::string role; // "last " dropped: the device cannot tell the last entry
    bool read;
    bool operator==(const Event &o) const { return role == o.role && read == o.read; }
};

void PrintTo(const Event &e, std::ostream *out) { *out << (e.read ? "read " : "write ") << e.role; }

std::string DeviceRole(const char *role)
{
    std::string r = role;
    return r.rfind("last ", 0) == 0 ? r.substr(5) : r;
}

struct Position {
    const char *role; // the cell key
    bool read;
    int number;       // 0-based number among the writes, or among the reads
};

std::vector<Position> Positions(const Operation &op)
{
    std::vector<Position> out;
    int writes = 0, reads = 0;
    for (const Step &step : op.steps)
        for (int i = 0; i < step.count; ++i)
            out.push_back({step.role, step.read, step.read ? reads++ : writes++});
    return out;
}

size_t ReportCount(size_t length) { return length <= 60 ? 1 : 1 + (length - 60 + 63) / 64; }

uint32_t EntryWord(int index, int word) { return 0x11110000u * static_cast<uint32_t>(word + 1) + static_cast<uint32_t>(index); }

std::vector<uint8_t> Pattern(size_t n, unsigned mul, unsigned add)
{
    std::vector<uint8_t> bytes(n);
    for (size_t k = 0; k < n; ++k)
        bytes[k] = static_cast<uint8_t>(k * mul + add);
    return bytes;
}

// The scripted device: reassembles each packet from its reports, answers a waited write with
// an acknowledgement and a read request with its reply (0x1A3E: the entry of the last index
// sent; 0x1A34 and 0x1A3B: `replyData`, 60 bytes in the first report and 64 in each further
// one), and puts the one fault in place of the write or read it is aimed at. A read that
// fails or times out ends the reply it belongs to: the device sends nothing more of it.
class Device {
public:
    Device(std::vector<uint8_t> replyData, bool inject, Position at, Fault fault)
        : replyData_(std::move(replyData)), inject_(inject), at_(at), fault_(fault)
    {
        fake::state().on_write = [this](const fake::Report &r) { OnWrite(r); };
        if (inject_ && !at_.read) {
            fake::state().fail_writes = {at_.number};
            if (fault_ == Fault::Gone)
                for (int w = at_.number + 1; w < at_.number + 64; ++w)
                    fake::state().fail_writes.push_back(w);
        }
    }
    ~Device() { fake::state().on_write = nullptr; }

    std::vector<Event> trace;       // every report written and read, in order
    std::vector<uint8_t> served;    // the reply data bytes that went out (0x1A34, 0x1A3B)
    std::vector<int> entries;       // the 0x1A3E indexes whose reply went out intact

private:
    void OnWrite(const fake::Report &r)
    {
        if (left_ == 0) {
            flags_ = r[1];
            code_ = static_cast<uint16_t>(r[5] | r[6] << 8);
            left_ = ReportCount(static_cast<size_t>(r[3] | r[4] << 8));
            if (flags_ & PACKET_READ)
                role_ = "request";
            else if (code_ == 0x1A33)
                role_ = r[7] == 0 ? "close" : "open";
            else if (code_ == 0x1A32 || code_ == 0x1A3F)
                role_ = "index";
            else
                role_ = "data";
            if (code_ == 0x1A3F && !(flags_ & PACKET_READ))
                index_ = r[7] | r[8] << 8;
        }
        trace.push_back({role_, false});
        if (--left_ > 0)
            return;
        if (flags_ & PACKET_READ)
            Answer();
        else if (flags_ & PACKET_REPLY)
            Serve({fake::ok({0})}, {role_ + " ack"}, false);
    }

    void Answer()
    {
        if (code_ == 0x1A3E) {
            std::vector<uint8_t> entry;
            for (int w = 0; w < 3; ++w)
                for (int b = 0; b < 4; ++b)
                    entry.push_back(static_cast<uint8_t>(EntryWord(index_, w) >> (8 * b)));
            fake::Reply reply = fake::reply(0, 12, {});
            std::copy(entry.begin(), entry.end(), reply.bytes.begin() + 4);
            if (Serve({reply}, {"reply"}, false))
                entries.push_back(index_);
            return;
        }
        const uint16_t length = code_ == 0x1A34 ? TABLE_A_REPLY_LENGTH : 0x0040;
        std::vector<fake::Reply> parts;
        std::vector<std::string> roles;
        fake::Reply first = fake::reply(0, length, {});
        size_t pos = 0;
        for (; pos < replyData_.size() && pos < 60; ++pos)
            first.bytes[4 + pos] = replyData_[pos];
        parts.push_back(first);
        roles.push_back("reply");
        while (pos < replyData_.size()) {
            std::vector<uint8_t> chunk(replyData_.begin() + static_cast<long>(pos),
                                       replyData_.begin() + static_cast<long>(std::min(pos + 64, replyData_.size())));
            pos += chunk.size();
            parts.push_back(fake::raw(chunk));
            roles.push_back("further");
        }
        Serve(parts, roles, true);
    }

    // Queues the parts of one answer; true when all went out intact.
    bool Serve(std::vector<fake::Reply> parts, const std::vector<std::string> &roles, bool data)
    {
        bool intact = true;
        for (size_t i = 0; i < parts.size(); ++i) {
            trace.push_back({roles[i], true});
            fake::Reply &part = parts[i];
            if (gone_ || (inject_ && at_.read && reads_ == at_.number)) {
                ++reads_;
                intact = false;
                if (gone_ || fault_ == Fault::ReadFails || fault_ == Fault::Gone) {
                    gone_ = fault_ == Fault::Gone;
                    fake::state().replies.push_back(fake::failure());
                    return false;
                }
                if (fault_ == Fault::Timeout) {
                    fake::state().replies.push_back(fake::timeout());
                    return false;
                }
                // The error flag: in the flags byte of a report with a header, else as data.
                part.bytes[0] = i == 0 ? static_cast<uint8_t>(part.bytes[0] | PACKET_ERROR) : PACKET_ERROR;
            } else {
                ++reads_;
            }
            fake::state().replies.push_back(part);
            if (data) {
                size_t size = replyData_.size();
                size_t from = i == 0 ? 0 : 60 + 64 * (i - 1);
                size_t n = std::min(i == 0 ? size_t{60} : size_t{64}, size - std::min(size, from));
                const uint8_t *bytes = part.bytes.data() + (i == 0 ? 4 : 0);
                served.insert(served.end(), bytes, bytes + n);
            }
        }
        return intact;
    }

    std::vector<uint8_t> replyData_;
    bool inject_;
    Position at_;
    Fault fault_;
    bool gone_ = false;
    int reads_ = 0;
    size_t left_ = 0;
    uint8_t flags_ = 0;
    uint16_t code_ = 0;
    std::string role_;
    int index_ = 0;
};

struct MatrixCase {
    const Operation *op;
    Position at;
    int event;
    Fault fault;
    std::string name;
};

std::string CamelCase(const char *role)
{
    std::string out;
    bool upper = false;
    for (const char *c = role; *c; ++c) {
        if (*c == ' ') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(*c - 'a' + 'A') : *c;
        upper = false;
    }
    return out;
}

std::vector<MatrixCase> AllCases()
{
    std::vector<MatrixCase> cases;
    for (const Operation &op : Operations()) {
        std::vector<Position> positions = Positions(op);
        for (size_t k = 0; k < positions.size(); ++k) {
            const Position &p = positions[k];
            std::vector<Fault> faults = p.read ? std::vector<Fault>{TO, RF, FL, GONE}
                                               : std::vector<Fault>{WF, GONE};
            for (Fault f : faults) {
                char name[96];
                std::snprintf(name, sizeof name, "%s_k%02zu_%s_%s", op.name, k,
                              CamelCase(p.role).c_str(), FaultName(f));
                cases.push_back({&op, p, static_cast<int>(k), f, name});
            }
        }
    }
    return cases;
}

std::ostream &operator<<(std::ostream &out, const MatrixCase &c) { return out << c.name; }

constexpr uint8_t SENTINEL = 0xEE;
constexpr size_t GUARD = 16;

class FaultMatrix : public LinkTest, public testing::WithParamInterface<MatrixCase> {
protected:
    // Puts the link, the fake and the tables back to a fresh start with the device open, and
    // lays out what the operation works on.
    void Restart()
    {
        HidLinkClose();
        EXPECT_THAT(fake::misuse(), IsEmpty());
        fake::reset();
        ResetLinkState();
        fake::state().devices = {{"/dev/hidraw0", 0, true}};
        CaptureOutput([] { HidLinkOpen(); });
        ClearTableA();
        ClearTableB();
        const Op op = GetParam().op->op;
        if (op == Op::UploadTableA) {
            for (int i = 0; i < TABLE_A_CAPACITY; ++i) {
                ASSERT_EQ(AddTableAEntry(i % 4, i % 25, 1 + i % 8, i % 8, static_cast<uint8_t>(i & 1),
                                         static_cast<uint8_t>(i & 2), static_cast<uint8_t>(i & 4),
                                         static_cast<uint8_t>(i & 8)),
                          0);
            }
        }
        if (op == Op::ReadTableA) {
            for (int i = 0; i < 5; ++i) {
                ASSERT_EQ(AddTableAEntry(1, i, 2, 3, 1, 0, 0, 1), 0);
            }
        }
        if (op == Op::UploadTableB || op == Op::ReadTableB) {
            for (int i = 0; i < (op == Op::UploadTableB ? 3 : 2); ++i) {
                ASSERT_EQ(AddTableBEntry(2, i, 4, 5, 0, 1, 0, 0, 0xA000u + static_cast<uint32_t>(i), 0xB000), 0);
            }
        }
        tableA_ = TableA();
        tableB_ = TableB();
        const size_t destSize = op == Op::Get1A3B ? BLOCK_REPLY : READ_BYTES;
        dest_.assign(GUARD + destSize + GUARD, SENTINEL);
    }

    std::vector<uint8_t> ReplyData() const
    {
        switch (GetParam().op->op) {
        case Op::ReadTableA: return Pattern(3 * TABLE_A_CAPACITY, 7, 3);
        case Op::ReadBytesA:
        case Op::ReadBytesB: return Pattern(READ_BYTES, 5, 1);
        case Op::Get1A3B: return Pattern(BLOCK_REPLY, 3, 9);
        default: return {};
        }
    }

    int Run()
    {
        const std::vector<uint8_t> payload = Pattern(504, 11, 5);
        uint8_t *dest = dest_.data() + GUARD;
        int result = 0;
        CaptureOutput([&] {
            switch (GetParam().op->op) {
            case Op::Send0025: result = Send0025Block(payload.data(), 504); break;
            case Op::UploadTableA: result = UploadTableA(); break;
            case Op::UploadTableB: result = UploadTableB(); break;
            case Op::UploadBytesA: result = UploadBytesA(payload.data(), 64); break;
            case Op::UploadBytesB: result = UploadBytesB(payload.data(), 256); break;
            case Op::ReadTableA: result = ReadTableA(TABLE_A_CAPACITY); break;
            case Op::ReadTableB: result = ReadTableB(3); break;
            case Op::ReadBytesA: result = ReadBytesA(dest, READ_BYTES); break;
            case Op::ReadBytesB: result = ReadBytesB(dest, READ_BYTES); break;
            case Op::Set1A3B: result = Set1A3B(1, 0x11223344, 0x5566, 497, payload.data()); break;
            case Op::Get1A3B:
                result = Get1A3B(1, 0x11223344, 0x5566, BLOCK_DATA, BLOCK_REPLY, payload.data(), dest);
                break;
            }
        });
        return result;
    }

    static std::vector<uint32_t> TableA()
    {
        std::vector<uint32_t> words;
        for (int i = 0; i < hidctl::TableAEntryCount(); ++i)
            words.push_back(hidctl::TableAWord(i));
        return words;
    }

    static std::vector<uint32_t> TableB()
    {
        std::vector<uint32_t> words;
        for (int i = 0; i < hidctl::TableBWordCount(); ++i)
            words.push_back(hidctl::TableBWord(i));
        return words;
    }

    static std::vector<uint32_t> EntriesOf(const std::vector<int> &indexes)
    {
        std::vector<uint32_t> words;
        for (int index : indexes)
            for (int w = 0; w < 3; ++w)
                words.push_back(EntryWord(index, w));
        return words;
    }

    void CheckLeft(Left left, const Device &device)
    {
        const Op op = GetParam().op->op;
        const std::vector<uint8_t> untouched(dest_.size() - 2 * GUARD, SENTINEL);
        std::vector<uint8_t> destBytes(dest_.begin() + GUARD, dest_.end() - GUARD);
        EXPECT_TRUE(std::all_of(dest_.begin(), dest_.begin() + GUARD, [](uint8_t b) { return b == SENTINEL; }));
        EXPECT_TRUE(std::all_of(dest_.end() - GUARD, dest_.end(), [](uint8_t b) { return b == SENTINEL; }));
        switch (op) {
        case Op::Send0025:
            EXPECT_EQ(CommandTable[CMD_0025].length, 504); // the row keeps the count
            return;
        case Op::Set1A3B:
            EXPECT_EQ(SequenceNumber, 1); // restarted at 0 for the block, whatever the result
            return;
        case Op::UploadTableA:
        case Op::UploadTableB:
        case Op::UploadBytesA:
        case Op::UploadBytesB:
            EXPECT_EQ(left, Left::Unchanged);
            EXPECT_EQ(TableA(), tableA_);
            EXPECT_EQ(TableB(), tableB_);
            return;
        case Op::ReadTableA:
            EXPECT_EQ(TableB(), tableB_);
            if (left == Left::Unchanged) {
                EXPECT_EQ(TableA(), tableA_);
            } else {
                ASSERT_EQ(left, Left::Complete);
                ASSERT_EQ(device.served.size(), 3u * TABLE_A_CAPACITY);
                std::vector<uint32_t> words;
                for (size_t i = 0; i < device.served.size(); i += 3)
                    words.push_back(device.served[i] | device.served[i + 1] << 8 | uint32_t{device.served[i + 2]} << 16);
                EXPECT_EQ(TableA(), words);
            }
            return;
        case Op::ReadTableB:
            EXPECT_EQ(TableA(), tableA_);
            switch (left) {
            case Left::Unchanged: EXPECT_EQ(TableB(), tableB_); break;
            case Left::Complete: EXPECT_EQ(TableB(), EntriesOf({0, 1, 2})); break;
            case Left::Partial:
                EXPECT_LT(device.entries.size(), 3u);
                EXPECT_EQ(TableB(), EntriesOf(device.entries));
                break;
            case Left::Skipped:
                EXPECT_EQ(device.entries.size(), 3u);
                EXPECT_NE(device.entries, (std::vector<int>{0, 1, 2}));
                EXPECT_EQ(TableB(), EntriesOf(device.entries));
                break;
            case Left::NA: ADD_FAILURE() << "no table state given"; break;
            }
            return;
        case Op::ReadBytesA:
        case Op::ReadBytesB:
        case Op::Get1A3B:
            EXPECT_EQ(TableA(), tableA_);
            EXPECT_EQ(TableB(), tableB_);
            if (left == Left::Unchanged) {
                EXPECT_EQ(destBytes, untouched);
            } else if (left == Left::Complete) {
                EXPECT_EQ(device.served.size(), destBytes.size());
                EXPECT_EQ(destBytes, device.served);
            } else {
                ASSERT_EQ(left, Left::Partial);
                ASSERT_LT(device.served.size(), destBytes.size());
                std::vector<uint8_t> expected = device.served;
                expected.resize(destBytes.size(), SENTINEL);
                EXPECT_EQ(destBytes, expected);
            }
            return;
        }
    }

    std::vector<uint32_t> tableA_, tableB_;
    std::vector<uint8_t> dest_;
};

TEST_P(FaultMatrix, ResultReportsAndStateAsDocumented)
{
    const MatrixCase &c = GetParam();
    const Operation &op = *c.op;
    const auto cell = std::find_if(op.cells.begin(), op.cells.end(), [&](const Cell &row) {
        return std::string(row.role) == c.at.role && row.fault == c.fault;
    });
    ASSERT_NE(cell, op.cells.end()) << "no cell for " << c.at.role << " / " << FaultName(c.fault);

    // The run without a fault: the declared sequence, the success result, everything delivered.
    Restart();
    std::vector<std::string> faultFree;
    {
        Device device(ReplyData(), false, c.at, c.fault);
        ASSERT_EQ(Run(), op.ok);
        std::vector<Event> declared;
        for (const Step &step : op.steps)
            for (int i = 0; i < step.count; ++i)
                declared.push_back({DeviceRole(step.role), step.read});
        ASSERT_EQ(device.trace, declared) << "the fault-free sequence differs from the declared steps";
        CheckLeft(op.cells.front().left == Left::NA ? Left::NA
                  : (op.op == Op::UploadTableA || op.op == Op::UploadTableB || op.op == Op::UploadBytesA ||
                     op.op == Op::UploadBytesB) ? Left::Unchanged : Left::Complete,
                  device);
        faultFree = Written();
    }

    // The same run with the fault at report k.
    Restart();
    Device device(ReplyData(), true, c.at, c.fault);
    const int result = Run();
    EXPECT_EQ(result, cell->result == OK ? op.ok : cell->result);
    EXPECT_EQ(HidLinkIsConnected(), ClosesConnection(c.fault) ? 0 : 1);

    std::vector<Position> positions = Positions(op);
    size_t prefix = 0;
    for (int k = 0; k <= c.event; ++k)
        prefix += positions[static_cast<size_t>(k)].read ? 0 : 1;
    const Lines written = Written();
    const Lines before(faultFree.begin(), faultFree.begin() + static_cast<long>(prefix));
    switch (cell->after) {
    case After::Nothing:
        EXPECT_EQ(written, before);
        break;
    case After::Rest:
        EXPECT_EQ(written, faultFree);
        break;
    case After::Close: {
        ASSERT_EQ(written.size(), prefix + 1);
        EXPECT_EQ(Lines(written.begin(), written.end() - 1), before);
        const fake::Report &close = fake::state().writes.back();
        EXPECT_EQ(fake::hex(close).substr(0, 2) + fake::hex(close).substr(5), "40 03 00 33 1A")
            << "not the closing 0x1A33: " << fake::hex(close);
        break;
    }
    case After::NextIndex:
        ASSERT_EQ(written.size(), faultFree.size() + 2);
        EXPECT_EQ(Lines(written.begin(), written.begin() + static_cast<long>(prefix)), before);
        break;
    }
    CheckLeft(cell->left, device);
}

INSTANTIATE_TEST_SUITE_P(Transfers, FaultMatrix, testing::ValuesIn(AllCases()), CaseName());

// Every cell of the tables names a step of its operation and a fault that can strike there.
TEST(FaultMatrixTable, EveryCellNamesAStepOfItsOperation)
{
    for (const Operation &op : Operations()) {
        for (const Cell &cell : op.cells) {
            const auto step = std::find_if(op.steps.begin(), op.steps.end(), [&](const Step &s) {
                return std::string(s.role) == cell.role;
            });
            ASSERT_NE(step, op.steps.end()) << op.name << ": " << cell.role;
            const bool readFault = cell.fault != WF && cell.fault != GONE;
            EXPECT_TRUE(step->read || !readFault) << op.name << ": " << cell.role << " " << FaultName(cell.fault);
            EXPECT_TRUE(!step->read || cell.fault != WF) << op.name << ": " << cell.role;
        }
    }
}

} // namespace
