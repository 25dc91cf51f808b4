/*
 * Counts what callers report about units and HTTP answers, and renders the counts as Prometheus
 * text. UnitSeen, Exchange and Status reach a unit's counters through Find, which creates them on
 * first sight and remembers the last unit per thread, so that repeated reports are relaxed atomic
 * operations without a lock. Request keeps its own map under a second lock. Text copies the unit
 * counters under the shared lock, formats from the copies, and reads the request counters last.
 * Map entries are never erased, which is what lets pointers to counters and names be used after
 * the lock is released.
 */
#include "serve/metrics.h"

#include "link/link.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace serve {

namespace {

// Codes 1 .. kCodeSlots - 1 that the library names are counted in their own slot; any other
// code in the last one, shown as HIDLINK_E_UNKNOWN once it occurred.
constexpr int kCodeSlots = 64;
// Index 64, one past the named slots, so the failure arrays hold kCodeSlots + 1 = 65 elements.
// Slot 0 stays at zero, because SlotOf never returns it.
constexpr int kUnknownSlot = kCodeSlots;

// The failure codes the library names, in order, with their names.
const std::vector<std::pair<int, std::string>> &KnownCodes()
{
    // Built once, on the first call, and kept until the process ends, so callers may hold the
    // reference and read it from several threads.
    static const std::vector<std::pair<int, std::string>> codes = [] {
        std::vector<std::pair<int, std::string>> found;
        // The name given for -1 marks "no such code": a code whose name equals it is left out of
        // the list.
        const std::string unknown = HidLinkErrorName(-1);
        for (int code = 1; code < kCodeSlots; ++code) {
            std::string name = HidLinkErrorName(code);
            if (name != unknown) {
                found.emplace_back(code, std::move(name));
            }
        }
        return found;
    }();
    return codes;
}

// Codes 0, -1 and 64 all land in slot 64, and so does a code within 1..63 that the library does
// not name. Text prints only the slots of KnownCodes and the unknown one, so a count put anywhere
// else would not show.
int SlotOf(int code)
{
    if (code <= 0 || code >= kCodeSlots) {
        return kUnknownSlot;
    }
    for (const auto &known : KnownCodes()) {
        if (known.first == code) {
            return code;
        }
    }
    return kUnknownSlot;
}

// The bounds as Prometheus's own clients print them: `le` is matched as text in queries.
const char *const kBucketLabels[Metrics::kBuckets] = {"0.0001", "0.00025", "0.0005", "0.001", "0.0025",
                                                      "0.005",  "0.01",    "0.025",  "0.05",  "0.1",
                                                      "0.25",   "0.5",     "1",      "2.5",  "5",     "10"};

// A poll's result in one word, so that a scrape never sees two polls mixed: up, then the
// three bytes.
constexpr std::uint32_t kStatusUp = 1u << 24;

// Starts at 1 because 0 is the owner of a thread's entry that has not been filled yet.
std::atomic<std::uint64_t> g_next_id{1};

// The time sum is kept as whole nanoseconds so that an integer atomic can add it up: 0.00025 s
// becomes 250000.
std::uint64_t NanosecondsOf(double seconds)
{
    if (!(seconds > 0.0)) { // negative and NaN alike
        return 0;
    }
    // The cap gives at most 1e18, which fits the signed 64-bit result of llround; without it an
    // infinite or huge time would be out of range.
    if (seconds > 1e9) {
        seconds = 1e9;
    }
    return static_cast<std::uint64_t>(std::llround(seconds * 1e9));
}

// A label value: backslash, double quote and line feed escaped.
void PutLabelValue(std::string &out, const std::string &value)
{
    out += '"';
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    out += '"';
}

void PutNumber(std::string &out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void PutNumber(std::string &out, double value)
{
    // to_chars writes the shortest text that reads back as the same double, at most 24 characters,
    // and with a decimal point whatever the locale.
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// Opens a metric family; the samples must follow before the next family starts. The help text is
// copied unescaped, so it must hold no backslash or line feed.
void PutFamily(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `name{unit="U"` (the caller adds further labels and the closing brace).
void PutUnitSample(std::string &out, const char *name, const std::string &unit)
{
    out += name;
    out += "{unit=";
    PutLabelValue(out, unit);
}

} // namespace

// Must ascend, since Exchange stops at the first bound that fits, and must match kBucketLabels
// entry by entry, since Text prints the labels and not these numbers.
const double Metrics::kBucketBounds[Metrics::kBuckets] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                          0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,
                                                          5,      10};

// Each member is updated on its own, so a scrape during an exchange may see the call counted in
// one member and not yet in the next.
struct Metrics::Unit {
    std::atomic<std::uint32_t> status{0}; // kStatusUp | hw << 16 | sys << 8 | main
    std::atomic<std::uint64_t> exchanges{0};
    std::array<std::atomic<std::uint64_t>, kCodeSlots + 1> failures{};
    std::array<std::atomic<std::uint64_t>, kBuckets + 1> buckets{}; // not cumulative; last: above all
    std::atomic<std::uint64_t> nanoseconds{0};
};

namespace {

// The unit this thread reported on last, of which Metrics. A worker reports on its own unit
// only, so this entry is nearly always the one.
struct LastUnit {
    std::uint64_t owner = 0;
    std::string name;
    Metrics::Unit *unit = nullptr;
};
// Holds one entry only: a thread that alternates between two units goes back to the map, under the
// shared lock, on each change.
thread_local LastUnit t_last;

} // namespace

Metrics::Metrics() : id_(g_next_id.fetch_add(1, std::memory_order_relaxed))
{
    KnownCodes();
}

// Has to be defined after Unit, because destroying the unique_ptr values of units_ needs the
// complete type.
Metrics::~Metrics()
{
    // A later Metrics has another id: a thread's entry for this one never matches again.
}

Metrics::Unit &Metrics::Find(const std::string &unit)
{
    // No lock is needed here: the Unit lives on the heap, its entry is never erased, and the id
    // rules out a pointer left over from another Metrics.
    if (t_last.owner == id_ && t_last.name == unit) {
        return *t_last.unit;
    }
    Unit *found = nullptr;
    {
        std::shared_lock<std::shared_mutex> read(units_lock_);
        auto it = units_.find(unit);
        if (it != units_.end()) {
            found = it->second.get();
        }
    }
    if (!found) {
        // Another thread may have added the unit between the two locks. operator[] then returns
        // its entry, and the null check keeps the counters already there.
        std::unique_lock<std::shared_mutex> write(units_lock_);
        auto &slot = units_[unit];
        if (!slot) {
            slot = std::make_unique<Unit>();
        }
        found = slot.get();
    }
    t_last.owner = id_;
    t_last.name = unit;
    t_last.unit = found;
    return *found;
}

void Metrics::UnitSeen(const std::string &unit)
{
    Find(unit);
}

void Metrics::Exchange(const std::string &unit, int code, double seconds)
{
    Unit &u = Find(unit);
    u.exchanges.fetch_add(1, std::memory_order_relaxed);
    if (code != HIDLINK_OK) {
        u.failures[static_cast<std::size_t>(SlotOf(code))].fetch_add(1, std::memory_order_relaxed);
    }
    std::size_t bucket = 0;
    // Finds the first bound not below the time: 0.003 fails 0.0025 and passes 0.005, giving index
    // 5. At 20 s no bound fits and the index ends at kBuckets, the +Inf slot.
    while (bucket < kBuckets && !(seconds <= kBucketBounds[bucket])) {
        ++bucket;
    }
    if (!(seconds > 0.0)) {
        bucket = 0; // a clock that stepped back, or NaN: counted as the fastest
    }
    u.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    u.nanoseconds.fetch_add(NanosecondsOf(seconds), std::memory_order_relaxed);
}

void Metrics::Status(const std::string &unit, bool up, int hw, int sys, int main)
{
    // With hw 0x12, sys 0x34 and main 0x56 the word is 0x01123456. When the unit is down the word
    // is 0 and the three arguments are ignored.
    std::uint32_t word = 0;
    if (up) {
        word |= kStatusUp;
        word |= (static_cast<std::uint32_t>(hw) & 0xFFu) << 16;
        word |= (static_cast<std::uint32_t>(sys) & 0xFFu) << 8;
        word |= static_cast<std::uint32_t>(main) & 0xFFu;
    }
    Find(unit).status.store(word, std::memory_order_relaxed);
}

void Metrics::Request(const std::string &route, int status)
{
    std::pair<std::string, int> key(route, status);
    {
        // The usual path: a pair seen before is counted under the shared lock, so concurrent
        // answers do not exclude one another.
        std::shared_lock<std::shared_mutex> read(requests_lock_);
        auto it = requests_.find(key);
        if (it != requests_.end()) {
            it->second->fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    std::unique_lock<std::shared_mutex> write(requests_lock_);
    // Looked up again, since another thread may have added the pair while no lock was held.
    auto it = requests_.find(key);
    if (it == requests_.end()) {
        if (requests_.size() >= kMaxRequestSeries) {
            // The status is kept, so beyond the limit the map can still grow by one "other" series
            // per distinct status.
            key.first = "other";
            it = requests_.find(key);
        }
        if (it == requests_.end()) {
            it = requests_.emplace(key, std::make_unique<std::atomic<std::uint64_t>>(0)).first;
        }
    }
    it->second->fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::Text() const
{
    // One read of each unit's counters, taken before anything is written, so that a family's
    // samples of one unit agree (a histogram's count is its +Inf bucket).
    struct Snapshot {
        const std::string *name;
        std::uint32_t status;
        std::uint64_t exchanges;
        std::array<std::uint64_t, kCodeSlots + 1> failures;
        std::array<std::uint64_t, kBuckets + 1> buckets;
        std::uint64_t nanoseconds;
    };
    std::vector<Snapshot> units;
    {
        std::shared_lock<std::shared_mutex> read(units_lock_);
        units.reserve(units_.size());
        for (const auto &entry : units_) {
            const Unit &u = *entry.second;
            Snapshot s;
            // Points at the map's key, which stays in place after the lock is released because map
            // nodes do not move.
            s.name = &entry.first; // entries are never removed
            s.status = u.status.load(std::memory_order_relaxed);
            s.exchanges = u.exchanges.load(std::memory_order_relaxed);
            for (std::size_t i = 0; i < s.failures.size(); ++i) {
                s.failures[i] = u.failures[i].load(std::memory_order_relaxed);
            }
            for (std::size_t i = 0; i < s.buckets.size(); ++i) {
                s.buckets[i] = u.buckets[i].load(std::memory_order_relaxed);
            }
            s.nanoseconds = u.nanoseconds.load(std::memory_order_relaxed);
            units.push_back(s);
        }
    }

    std::string out;
    // An estimate to spare reallocations; the string still grows if it is too small.
    out.reserve(512 + units.size() * 3072);

    PutFamily(out, "hidctl_unit_up", "gauge", "Whether the unit answered its worker's last poll (1) or not (0).");
    for (const Snapshot &s : units) {
        PutUnitSample(out, "hidctl_unit_up", *s.name);
        out += (s.status & kStatusUp) ? "} 1\n" : "} 0\n";
    }

    PutFamily(out, "hidctl_unit_exchanges_total", "counter", "Library calls made on the unit, the failed ones included.");
    for (const Snapshot &s : units) {
        PutUnitSample(out, "hidctl_unit_exchanges_total", *s.name);
        out += "} ";
        PutNumber(out, s.exchanges);
        out += '\n';
    }

    PutFamily(out, "hidctl_unit_failures_total", "counter",
              "Library calls on the unit that failed, by the library's error code name.");
    for (const Snapshot &s : units) {
        // Zero counts are printed too, so that a code's first failure shows as a rise from 0 and
        // not as a new series.
        for (const auto &known : KnownCodes()) {
            PutUnitSample(out, "hidctl_unit_failures_total", *s.name);
            out += ",code=\"";
            out += known.second;
            out += "\"} ";
            PutNumber(out, s.failures[static_cast<std::size_t>(known.first)]);
            out += '\n';
        }
        if (std::uint64_t other = s.failures[kUnknownSlot]) {
            PutUnitSample(out, "hidctl_unit_failures_total", *s.name);
            out += ",code=\"";
            out += HidLinkErrorName(-1);
            out += "\"} ";
            PutNumber(out, other);
            out += '\n';
        }
    }

    PutFamily(out, "hidctl_unit_response_seconds", "histogram",
              "How long the unit's library calls took, the failed ones included.");
    for (const Snapshot &s : units) {
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i <= kBuckets; ++i) {
            // The slots hold separate counts, while the format wants running totals: 2, 3, 1 is
            // printed as 2, 5, 6.
            cumulative += s.buckets[i];
            PutUnitSample(out, "hidctl_unit_response_seconds_bucket", *s.name);
            out += ",le=\"";
            out += i < kBuckets ? kBucketLabels[i] : "+Inf";
            out += "\"} ";
            PutNumber(out, cumulative);
            out += '\n';
        }
        PutUnitSample(out, "hidctl_unit_response_seconds_sum", *s.name);
        out += "} ";
        PutNumber(out, static_cast<double>(s.nanoseconds) / 1e9);
        out += '\n';
        PutUnitSample(out, "hidctl_unit_response_seconds_count", *s.name);
        out += "} ";
        // Taken from the buckets and not from `exchanges`, which was loaded earlier and may lag
        // behind them.
        PutNumber(out, cumulative);
        out += '\n';
    }

    PutFamily(out, "hidctl_unit_status", "gauge",
              "The unit's status registers as its worker's last poll read them; none while the unit is down.");
    static const char *const kRegisters[3] = {"HWStatus", "SysStatus", "MainStatus"};
    for (const Snapshot &s : units) {
        if (!(s.status & kStatusUp)) {
            continue;
        }
        for (int r = 0; r < 3; ++r) {
            PutUnitSample(out, "hidctl_unit_status", *s.name);
            out += ",register=\"";
            out += kRegisters[r];
            out += "\"} ";
            // The shift is 16, 8, 0 for r = 0, 1, 2, which follows the order of kRegisters and the
            // packing in Status.
            PutNumber(out, static_cast<std::uint64_t>((s.status >> (16 - 8 * r)) & 0xFFu));
            out += '\n';
        }
    }

    PutFamily(out, "hidctl_http_requests_total", "counter", "HTTP requests answered, by route pattern and status.");
    {
        // Held while formatting, because these counters are read straight from the map; only a
        // request that adds a new pair has to wait.
        std::shared_lock<std::shared_mutex> read(requests_lock_);
        for (const auto &entry : requests_) {
            out += "hidctl_http_requests_total{route=";
            PutLabelValue(out, entry.first.first);
            out += ",status=\"";
            out += std::to_string(entry.first.second);
            out += "\"} ";
            PutNumber(out, entry.second->load(std::memory_order_relaxed));
            out += '\n';
        }
    }
    return out;
}

} // namespace serve
