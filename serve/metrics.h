// The rack console's metrics: what `GET /metrics` answers, in the Prometheus text exposition
// format 0.0.4. Per unit: up, exchanges, failures by the library's error name, a histogram of
// response times and the three status bytes; per server: HTTP requests by route and status.
//
// Thread-safe. A unit's worker reports into counters of that unit only: after its first call
// from a thread, the unit is found through a thread-local entry and its counters are relaxed
// atomics, so that the workers of several units never wait for one another or for a scrape.
// Units are never forgotten: a unit that went away stays, with up 0.
#ifndef HIDCTL_SERVE_METRICS_H
#define HIDCTL_SERVE_METRICS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

namespace serve {

class Metrics {
public:
    // The Content-Type of Text().
    static constexpr const char *kContentType = "text/plain; version=0.0.4; charset=utf-8";
    // Distinct (route, status) pairs kept; later ones are counted under route "other", so that
    // requests for made-up paths cannot grow the page without bound.
    static constexpr std::size_t kMaxRequestSeries = 256;

    Metrics();
    ~Metrics();
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;

    // A unit known: its series exist from then on (up 0 until a poll says otherwise, every
    // failure code at 0). The other calls make the unit known as well.
    void UnitSeen(const std::string &unit);
    // One library call on the unit: its code (HIDLINK_OK = 0 for a success, else the
    // HidLinkLastError code) and how long it took.
    void Exchange(const std::string &unit, int code, double seconds);
    // A poll's result: up, and when up the three status bytes (0..255; other bits dropped).
    // A unit that is down shows no status series.
    void Status(const std::string &unit, bool up, int hw, int sys, int main);
    // One HTTP answer; route is the pattern ("/api/units/{id}/commands/{name}"), never the
    // path asked for.
    void Request(const std::string &route, int status);
    // The exposition of everything above.
    std::string Text() const;

    // Upper bounds of the response-time histogram's buckets, in seconds (+Inf after them).
    static constexpr std::size_t kBuckets = 16;
    static const double kBucketBounds[kBuckets];

    struct Unit;

private:
    Unit &Find(const std::string &unit);

    const std::uint64_t id_; // tells the thread-local entries of two Metrics apart
    mutable std::shared_mutex units_lock_;
    std::map<std::string, std::unique_ptr<Unit>> units_;
    mutable std::shared_mutex requests_lock_;
    std::map<std::pair<std::string, int>, std::unique_ptr<std::atomic<std::uint64_t>>> requests_;
};

} // namespace serve

#endif
