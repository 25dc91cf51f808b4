// serve::Metrics: the exposition that `GET /metrics` answers. Each case reads the page back as
// a scraper does (series -> value), checks its layout (every sample under its own family's
// TYPE, no family twice), and, where Debian's promtool is at hand (HIDCTL_PROMTOOL), has it
// check the page too.
#include "serve/metrics.h"

#include "link/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Series = std::map<std::string, std::string>; // `name{labels}` -> value as written

// The samples of a page, after checking its layout: a `# TYPE` per family before its samples,
// a family's samples together, each family once. Fails the test (and returns what it read so
// far) on a line that breaks it.
Series Read(const std::string &text)
{
    // The family and type named by the last TYPE line are carried over to the samples that follow,
    // which is how a sample under the wrong family is noticed.
    Series series;
    std::set<std::string> families;
    std::string family, type;
    std::istringstream lines(text);
    std::string line;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the page must end with a line feed";
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            // Seven is the length of "# TYPE ", so the stream starts at the family name and then
            // reads the type.
            std::istringstream words(line.substr(7));
            words >> family >> type;
            // The insertion fails for a name already in the set, so a family whose samples are
            // split into two groups is caught at its second TYPE line.
            EXPECT_TRUE(families.insert(family).second) << "family twice: " << family;
            continue;
        }
        // The split is at the last space because a label value may hold spaces itself, while the
        // value after it does not.
        std::size_t space = line.rfind(' ');
        EXPECT_NE(space, std::string::npos) << line;
        // EXPECT_NE does not stop the function, and the ASSERT forms need a void return type, so
        // the early return is written out.
        if (space == std::string::npos) {
            return series;
        }
        std::string key = line.substr(0, space);
        // For a sample without labels find gives npos, and the whole key is the name.
        std::string name = key.substr(0, key.find('{'));
        bool ours = name == family;
        // A histogram's samples carry a suffix on the family name:
        // hidctl_unit_response_seconds_bucket belongs under hidctl_unit_response_seconds. For
        // other types the name must match exactly.
        if (type == "histogram") {
            for (const char *suffix : {"_bucket", "_sum", "_count"}) {
                ours = ours || name == family + suffix;
            }
        }
        EXPECT_TRUE(ours) << "sample '" << line << "' under family " << family;
        EXPECT_TRUE(series.emplace(key, line.substr(space + 1)).second) << "series twice: " << key;
    }
    return series;
}

double Value(const Series &series, const std::string &key)
{
    auto it = series.find(key);
    if (it == series.end()) {
        ADD_FAILURE() << "no series " << key;
        // NaN equals nothing, so the caller's own comparison fails as well, and std::stod never
        // meets a missing value.
        return std::nan("");
    }
    return std::stod(it->second);
}

// Has promtool check the page: false when there is none to ask, else true with what it said
// in *said (empty when it accepts the page).
bool Promtool(const std::string &text, std::string *said)
{
    const char *promtool = std::getenv("HIDCTL_PROMTOOL");
    // A variable set to an empty string counts as not set, and the caller goes on without
    // promtool.
    if (promtool == nullptr || *promtool == '\0') {
        return false;
    }
    // mkstemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/metrics_test.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp";
        return false;
    }
    FILE *file = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), file);
    // Closing flushes the buffered page to the file and closes fd too; it has to come before
    // promtool reads the path.
    std::fclose(file);
    // Standard error is joined to the pipe so that *said holds complaints from either stream.
    std::string command = std::string(promtool) + " check metrics < " + path + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    char buffer[512];
    size_t n;
    said->clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        said->append(buffer, n);
    }
    // pclose waits for the command to end, so the file can be removed after it. A failure without
    // any output gets a text of its own, because callers take an empty *said as acceptance.
    int status = pclose(pipe);
    std::remove(path);
    if (status != 0 && said->empty()) {
        *said = "promtool exit status " + std::to_string(status);
    }
    return true;
}

// The bounds are spelled exactly as in the le label, since series are looked up by text. They must
// stay in rising order: the cumulative check in MetricsExchange walks them from the first to +Inf.
const std::vector<std::string> kBucketLabels = {"0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005",
                                                "0.01",   "0.025",   "0.05",   "0.1",   "0.25",   "0.5",
                                                "1",      "2.5",     "5",      "10",    "+Inf"};

// The key must match the page character for character, including the order of labels, unit before
// le.
std::string Bucket(const std::string &unit, const std::string &le)
{
    return "hidctl_unit_response_seconds_bucket{unit=\"" + unit + "\",le=\"" + le + "\"}";
}

std::string Failures(const std::string &unit, const std::string &code)
{
    return "hidctl_unit_failures_total{unit=\"" + unit + "\",code=\"" + code + "\"}";
}

TEST(Metrics, AUnitSeenHasEverySeriesButStatusAtZero)
{
    serve::Metrics metrics;
    // UnitSeen alone, with no exchange or status reported yet, must already put the unit on the
    // page.
    metrics.UnitSeen("SIM0001");
    Series s = Read(metrics.Text());
    EXPECT_EQ(Value(s, "hidctl_unit_up{unit=\"SIM0001\"}"), 0);
    EXPECT_EQ(Value(s, "hidctl_unit_exchanges_total{unit=\"SIM0001\"}"), 0);
    // Every code the library names is there at 0, so that the first failure is an increase.
    int codes = 0;
    // The loop relies on the error codes being consecutive from HIDLINK_E_NOT_OPEN to
    // HIDLINK_E_INIT; codes counts them for the check on the number of series below.
    for (int code = HIDLINK_E_NOT_OPEN; code <= HIDLINK_E_INIT; ++code, ++codes) {
        EXPECT_EQ(Value(s, Failures("SIM0001", HidLinkErrorName(code))), 0) << code;
    }
    int failure_series = 0;
    for (const auto &entry : s) {
        // The comparison adds 1 for a key that starts with the family name and 0 for any other.
        failure_series += entry.first.rfind("hidctl_unit_failures_total{", 0) == 0;
    }
    EXPECT_EQ(failure_series, codes) << "no HIDLINK_OK or HIDLINK_E_UNKNOWN series before they occur";
    for (const std::string &le : kBucketLabels) {
        EXPECT_EQ(Value(s, Bucket("SIM0001", le)), 0) << le;
    }
    EXPECT_EQ(Value(s, "hidctl_unit_response_seconds_count{unit=\"SIM0001\"}"), 0);
    EXPECT_EQ(Value(s, "hidctl_unit_response_seconds_sum{unit=\"SIM0001\"}"), 0);
    // A status of 0 would look like a real register reading, so the series is absent until a
    // status has been reported.
    EXPECT_EQ(s.count("hidctl_unit_status{unit=\"SIM0001\",register=\"HWStatus\"}"), 0u);
}

// One exchange on a fresh unit: the failure it counts and the first bucket it falls in.
struct ExchangeCase {
    const char *what;
    int code;
    double seconds;
    const char *failure; // the code label counted, null for none
    // This bucket and all the later ones must hold 1, and the earlier ones 0.
    const char *first_bucket;
    // The sum can differ from seconds: a negative or NaN duration is counted as 0.
    double sum;
};

// A bucket includes its upper bound, so exactly 0.001 s lands in le="0.001". The negative and NaN
// durations land in the first bucket with a sum of 0, so the count still rises by one. Codes 99
// and -1 have no name and go to HIDLINK_E_UNKNOWN.
const ExchangeCase kExchanges[] = {
    {"a success in the fastest bucket", HIDLINK_OK, 0.00005, nullptr, "0.0001", 0.00005},
    {"a bound belongs to its own bucket", HIDLINK_OK, 0.001, nullptr, "0.001", 0.001},
    {"a timeout after two seconds", HIDLINK_E_TIMEOUT, 2.0, "HIDLINK_E_TIMEOUT", "2.5", 2.0},
    {"the device refused", HIDLINK_E_DEVICE_ERROR, 0.003, "HIDLINK_E_DEVICE_ERROR", "0.005", 0.003},
    {"no acknowledgement is a failure of the exchange", HIDLINK_E_NO_ACK, 0.02, "HIDLINK_E_NO_ACK", "0.025", 0.02},
    {"slower than every bound", HIDLINK_OK, 100.0, nullptr, "+Inf", 100.0},
    {"a code the library does not name", 99, 0.0, "HIDLINK_E_UNKNOWN", "0.0001", 0.0},
    {"a negative code", -1, 0.0004, "HIDLINK_E_UNKNOWN", "0.0005", 0.0004},
    {"a clock that stepped back", HIDLINK_OK, -0.5, nullptr, "0.0001", 0.0},
    {"not a number", HIDLINK_OK, std::numeric_limits<double>::quiet_NaN(), nullptr, "0.0001", 0.0},
};

class MetricsExchange : public testing::TestWithParam<ExchangeCase> {};

TEST_P(MetricsExchange, CountsOneFailureAndOneCumulativeBucket)
{
    const ExchangeCase &c = GetParam();
    serve::Metrics metrics;
    metrics.UnitSeen("A");
    metrics.Exchange("A", c.code, c.seconds);
    Series s = Read(metrics.Text());
    EXPECT_EQ(Value(s, "hidctl_unit_exchanges_total{unit=\"A\"}"), 1);
    // Adding up every failure series of the page shows a failure counted under a second code as
    // well, which looking up the expected one would miss.
    double failed = 0;
    for (const auto &entry : s) {
        if (entry.first.rfind("hidctl_unit_failures_total{", 0) == 0) {
            failed += std::stod(entry.second);
        }
    }
    if (c.failure) {
        EXPECT_EQ(Value(s, Failures("A", c.failure)), 1);
        EXPECT_EQ(failed, 1);
    } else {
        EXPECT_EQ(failed, 0);
    }
    bool reached = false;
    for (const std::string &le : kBucketLabels) {
        // Once set, reached stays set, as buckets are cumulative. For 2.0 s the values are 0 up to
        // le="1" and 1 from "2.5" through "+Inf".
        reached = reached || le == c.first_bucket;
        EXPECT_EQ(Value(s, Bucket("A", le)), reached ? 1 : 0) << "le=" << le;
    }
    EXPECT_EQ(Value(s, "hidctl_unit_response_seconds_count{unit=\"A\"}"), 1);
    // The sum has been through decimal text, so it is compared within a tolerance.
    EXPECT_NEAR(Value(s, "hidctl_unit_response_seconds_sum{unit=\"A\"}"), c.sum, 1e-9);
}

// The index serves as the name because GoogleTest allows no spaces in test names, and the
// descriptions have them.
INSTANTIATE_TEST_SUITE_P(Metrics, MetricsExchange, testing::ValuesIn(kExchanges),
                         [](const testing::TestParamInfo<ExchangeCase> &row) {
                             return "case" + std::to_string(row.index);
                         });

TEST(Metrics, AFailureCountsForItsOwnUnitOnly)
{
    serve::Metrics metrics;
    for (const char *unit : {"SIM0001", "SIM0002", "SIM0003", "SIM0004"}) {
        metrics.UnitSeen(unit);
        metrics.Exchange(unit, HIDLINK_OK, 0.001);
    }
    // With these two, SIM0003 has three exchanges, one good and two failed, against one good
    // exchange for each other unit. A failed exchange also counts in the response time histogram.
    metrics.Exchange("SIM0003", HIDLINK_E_DEVICE_ERROR, 0.001);
    metrics.Exchange("SIM0003", HIDLINK_E_DEVICE_ERROR, 0.001);
    Series s = Read(metrics.Text());
    for (const char *unit : {"SIM0001", "SIM0002", "SIM0003", "SIM0004"}) {
        bool faulted = std::string(unit) == "SIM0003";
        EXPECT_EQ(Value(s, Failures(unit, "HIDLINK_E_DEVICE_ERROR")), faulted ? 2 : 0) << unit;
        EXPECT_EQ(Value(s, "hidctl_unit_exchanges_total{unit=\"" + std::string(unit) + "\"}"), faulted ? 3 : 1);
        EXPECT_EQ(Value(s, "hidctl_unit_response_seconds_count{unit=\"" + std::string(unit) + "\"}"), faulted ? 3 : 1);
    }
}

TEST(Metrics, StatusBytesWhileUpAndNoneWhileDown)
{
    serve::Metrics metrics;
    const std::string hw = "hidctl_unit_status{unit=\"U\",register=\"HWStatus\"}";
    const std::string sys = "hidctl_unit_status{unit=\"U\",register=\"SysStatus\"}";
    const std::string main = "hidctl_unit_status{unit=\"U\",register=\"MainStatus\"}";
    const std::string up = "hidctl_unit_up{unit=\"U\"}";

    metrics.Status("U", true, 1, 2, 3);
    Series s = Read(metrics.Text());
    EXPECT_EQ(Value(s, up), 1);
    EXPECT_EQ(Value(s, hw), 1);
    EXPECT_EQ(Value(s, sys), 2);
    EXPECT_EQ(Value(s, main), 3);

    // The same bytes are passed with up false, and they must be dropped: a unit that is down shows
    // no register series, not its last readings.
    metrics.Status("U", false, 1, 2, 3);
    s = Read(metrics.Text());
    EXPECT_EQ(Value(s, up), 0);
    // count gives 0 or 1 for a map key, so the total is 0 only when all three series are gone.
    EXPECT_EQ(s.count(hw) + s.count(sys) + s.count(main), 0u);

    metrics.Status("U", true, 0xFF, 0, 0x180); // a byte each: bits above dropped
    s = Read(metrics.Text());
    EXPECT_EQ(Value(s, up), 1);
    EXPECT_EQ(Value(s, hw), 255);
    EXPECT_EQ(Value(s, sys), 0);
    // 0x180 keeps only its low eight bits, 0x80 or 128.
    EXPECT_EQ(Value(s, main), 0x80);
}

TEST(Metrics, RequestsByRouteAndStatusBounded)
{
    serve::Metrics metrics;
    metrics.Request("/api/units", 200);
    metrics.Request("/api/units", 200);
    // Route and status together make a series, so the 401 is counted apart from the two 200s on
    // the same route.
    metrics.Request("/api/units", 401);
    metrics.Request("/api/units/{id}/commands/{name}", 409);
    Series s = Read(metrics.Text());
    EXPECT_EQ(Value(s, "hidctl_http_requests_total{route=\"/api/units\",status=\"200\"}"), 2);
    EXPECT_EQ(Value(s, "hidctl_http_requests_total{route=\"/api/units\",status=\"401\"}"), 1);
    EXPECT_EQ(Value(s, "hidctl_http_requests_total{route=\"/api/units/{id}/commands/{name}\",status=\"409\"}"), 1);

    // A caller that passes what was asked for instead of a pattern cannot grow the page past
    // the bound: the rest is counted as "other", by status.
    for (std::size_t i = 0; i < serve::Metrics::kMaxRequestSeries + 50; ++i) {
        // Every pass uses a new route, so each would need a series of its own.
        metrics.Request("/made/up/" + std::to_string(i), 404);
    }
    s = Read(metrics.Text());
    std::size_t requests = 0;
    for (const auto &entry : s) {
        requests += entry.first.rfind("hidctl_http_requests_total{", 0) == 0;
    }
    // The one extra series is "other" with status 404, the only status used once the bound was
    // reached.
    EXPECT_EQ(requests, serve::Metrics::kMaxRequestSeries + 1);
    // Three of the places are taken, so kMaxRequestSeries - 3 made-up routes get their own series.
    // Of the kMaxRequestSeries + 50 requests that leaves 53 for "other".
    const std::size_t kept = serve::Metrics::kMaxRequestSeries - 3; // three pairs came first
    EXPECT_EQ(Value(s, "hidctl_http_requests_total{route=\"other\",status=\"404\"}"),
              static_cast<double>(serve::Metrics::kMaxRequestSeries + 50 - kept));
    // Reaching the bound must not disturb a series that was there before.
    EXPECT_EQ(Value(s, "hidctl_http_requests_total{route=\"/api/units\",status=\"200\"}"), 2);
}

TEST(Metrics, LabelValuesAreEscaped)
{
    serve::Metrics metrics;
    // The name holds the three characters that need escaping in a label value: a quote, a
    // backslash and a line feed. A raw line feed would break the sample in two, which Read
    // reports.
    metrics.UnitSeen("a\"b\\c\nd");
    metrics.Request("/x\"y", 200);
    std::string text = metrics.Text();
    Series s = Read(text);
    // With the C++ escapes taken away, the page must read a\"b\\c\nd, where the line feed has
    // become a backslash and the letter n.
    EXPECT_EQ(Value(s, "hidctl_unit_up{unit=\"a\\\"b\\\\c\\nd\"}"), 0);
    EXPECT_EQ(Value(s, "hidctl_http_requests_total{route=\"/x\\\"y\",status=\"200\"}"), 1);
    std::string said;
    if (Promtool(text, &said)) {
        EXPECT_EQ(said, "");
    }
}

// A thread's shortcut to its last unit belongs to one Metrics: another one, or one made
// later at the same address, counts apart.
TEST(Metrics, TwoMetricsInOneThreadCountApart)
{
    // This one is on the heap so that it can be destroyed and another made while the same thread
    // goes on.
    auto first = std::make_unique<serve::Metrics>();
    serve::Metrics other;
    first->Exchange("U", HIDLINK_OK, 0.001);
    other.Exchange("U", HIDLINK_OK, 0.001);
    // The calls alternate between the two objects with the same unit name, so a shortcut that
    // looked only at the name would add to the wrong one.
    first->Exchange("U", HIDLINK_OK, 0.001);
    EXPECT_EQ(Value(Read(first->Text()), "hidctl_unit_exchanges_total{unit=\"U\"}"), 2);
    EXPECT_EQ(Value(Read(other.Text()), "hidctl_unit_exchanges_total{unit=\"U\"}"), 1);
    // Freeing first lets the allocator hand the same address to later, though it need not. A
    // shortcut kept by address alone could then lead to the old object's unit, so the count must
    // start again at 1.
    first.reset();
    auto later = std::make_unique<serve::Metrics>();
    later->Exchange("U", HIDLINK_OK, 0.001);
    EXPECT_EQ(Value(Read(later->Text()), "hidctl_unit_exchanges_total{unit=\"U\"}"), 1);
}

// Four workers report on their own units while a scraper reads the page: every page is well
// formed, each histogram's count is its +Inf bucket and never goes back, and nothing is lost.
TEST(Metrics, WorkersAndScrapesAtOnce)
{
    serve::Metrics metrics;
    const int kWorkers = 4;
    const int kCalls = 20000;
    // Each worker takes one off when its calls are done, and the scraping loop runs until none is
    // left.
    std::atomic<int> running{kWorkers};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::string unit = "SIM000" + std::to_string(w + 1);
            for (int i = 0; i < kCalls; ++i) {
                // One call in ten is a timeout, 2000 of each worker's 20000. The durations run
                // from 0 to 0.0049 s, so several buckets fill at once.
                metrics.Exchange(unit, i % 10 == 0 ? HIDLINK_E_TIMEOUT : HIDLINK_OK, 0.0001 * (i % 50));
                if (i % 100 == 0) {
                    // The first status byte stays at w for the whole run, which gives the final
                    // check a fixed value, while the second changes with i.
                    metrics.Status(unit, true, w, i & 0xFF, 3);
                    metrics.Request("/api/units/{id}", 200);
                }
            }
            running.fetch_sub(1);
        });
    }
    std::map<std::string, double> last;
    int scrapes = 0;
    std::string problem;
    // The second condition gives at least one scrape even when the workers finish before the loop
    // is reached.
    while (running.load() > 0 || scrapes == 0) {
        Series s = Read(metrics.Text());
        ++scrapes;
        for (int w = 1; w <= kWorkers; ++w) {
            std::string unit = "SIM000" + std::to_string(w);
            auto inf = s.find(Bucket(unit, "+Inf"));
            auto count = s.find("hidctl_unit_response_seconds_count{unit=\"" + unit + "\"}");
            if (inf == s.end() || count == s.end()) {
                continue; // the worker has not begun
            }
            // Count and +Inf bucket come from the same page, so a difference means the page caught
            // an exchange half counted. Both are whole numbers, so their texts can be compared.
            if (inf->second != count->second) {
                problem = unit + ": +Inf bucket " + inf->second + ", count " + count->second;
            }
            double n = std::stod(count->second);
            // The map gives 0 for a unit not met before, so its first count always passes.
            if (n < last[unit]) {
                problem = unit + ": count went back";
            }
            last[unit] = n;
        }
        // The loop is left with break and not with a return, because destroying a thread that has
        // not been joined ends the program.
        if (!problem.empty() || testing::Test::HasFailure()) {
            break;
        }
    }
    for (std::thread &t : workers) {
        t.join();
    }
    EXPECT_EQ(problem, "");
    // All workers are joined by now, so this page has to show exact totals.
    std::string text = metrics.Text();
    Series s = Read(text);
    for (int w = 1; w <= kWorkers; ++w) {
        std::string unit = "SIM000" + std::to_string(w);
        EXPECT_EQ(Value(s, "hidctl_unit_exchanges_total{unit=\"" + unit + "\"}"), kCalls);
        EXPECT_EQ(Value(s, Failures(unit, "HIDLINK_E_TIMEOUT")), kCalls / 10);
        EXPECT_EQ(Value(s, Bucket(unit, "+Inf")), kCalls);
        // The unit number is the worker index plus one, so SIM0001 reported 0.
        EXPECT_EQ(Value(s, "hidctl_unit_status{unit=\"" + unit + "\",register=\"HWStatus\"}"), w - 1);
    }
    // Each worker reports a request on every hundredth call, 200 in all, so four workers make 800
    // on the one shared series.
    EXPECT_EQ(Value(s, "hidctl_http_requests_total{route=\"/api/units/{id}\",status=\"200\"}"),
              kWorkers * kCalls / 100);
    std::string said;
    if (Promtool(text, &said)) {
        EXPECT_EQ(said, "");
    }
}

TEST(Metrics, PromtoolAcceptsAFullPage)
{
    serve::Metrics metrics;
    metrics.UnitSeen("SIM0001");
    metrics.Status("SIM0001", true, 1, 2, 3);
    metrics.Exchange("SIM0001", HIDLINK_OK, 0.0007);
    // SIM0002 is never announced with UnitSeen; its first exchange has to bring it onto the page.
    // With a timeout, an unnamed code and a unit that is down, the page holds the less common
    // series too.
    metrics.Exchange("SIM0002", HIDLINK_E_TIMEOUT, 2.0);
    metrics.Exchange("SIM0002", 99, 0.1);
    metrics.Status("SIM0002", false, 0, 0, 0);
    metrics.Request("/metrics", 200);
    metrics.Request("/api/units", 401);
    std::string said;
    // Without promtool the test is marked as skipped rather than passed, so the report shows that
    // the page was not checked.
    if (!Promtool(metrics.Text(), &said)) {
        GTEST_SKIP() << "HIDCTL_PROMTOOL names no promtool (Debian: prometheus)";
    }
    EXPECT_EQ(said, "") << metrics.Text();
}

} // namespace
