// The profile API (cli/profile_api.h) against emulated units, where the tool's own tests do not
// reach: two threads, each on a device context of its own, applying, saving and comparing at
// once; the library's codes in the results; the stop check.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "profile_api.h"
#include "sim/hidapi_sim.h"

namespace cli {
namespace {

constexpr int UNITS = 2;

void Quiet(const char *, void *) {}

// The calling thread on a context of its own with unit `path` open, for its lifetime.
class UnitContext {
public:
    explicit UnitContext(const std::string &path) : context_(HidLinkContextNew())
    {
        HidLinkUse(context_);
        opened_ = context_ != nullptr && HidLinkOpenPath(path.c_str()) == 0;
    }
    ~UnitContext() { HidLinkContextFree(context_); }
    UnitContext(const UnitContext &) = delete;
    UnitContext &operator=(const UnitContext &) = delete;
    bool opened() const { return opened_; }

private:
    HidLinkContext *context_;
    bool opened_ = false;
};

// Unit u's settings in round r: every 0x1A11 index holds a value whose top byte names the
// unit and whose next byte the round, 0x1A02 holds (u + r) % 8; table b holds u + 1 entries
// whose word1 names the unit and the round.
std::string ProfileOf(int u, int r = 0)
{
    std::string text = "format = 1\n[settings]\n1A02 = { value = " + std::to_string((u + r) % 8) + " }\n1A11 = [\n";
    for (int i = 0; i < 256; ++i)
        text += "  { index = " + std::to_string(i) + ", value = " + std::to_string((u + 1) << 24 | r << 16 | i) +
                ", extra = " + std::to_string(u + 1) + " },\n";
    text += "]\n[tables]\nb = [\n";
    for (int e = 0; e <= u; ++e)
        text += "  \"bits0to1=" + std::to_string(e % 4) + " bits8to11=1 word1=" + std::to_string(r << 4 | (u + 1)) +
                "\",\n";
    return text + "]\n";
}

ParsedProfile Parsed(const std::string &text, const std::string &source)
{
    ParseResult parsed = ParseProfile(text, source);
    EXPECT_TRUE(parsed.ok()) << (parsed.problems.empty() ? "" : parsed.problems[0]);
    return parsed.profile;
}

class ProfileApiTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SimSetUp(nullptr, faults_, "2"), nullptr);
        HidLinkSetMessageHandler(Quiet, nullptr); // contexts made from now on take it
        ASSERT_EQ(HidLinkInit(), 0);
        HidLinkDevice devices[UNITS];
        ASSERT_EQ(HidLinkListDevices(devices, UNITS), UNITS);
        for (const HidLinkDevice &d : devices)
            paths_.push_back(d.path);
    }
    void TearDown() override
    {
        HidLinkExit();
        HidLinkSetMessageHandler(nullptr, nullptr);
        SimSetUp(nullptr, nullptr, nullptr);
    }

    // Runs `work(u)` for each unit at once, each on a thread and a context of its own, the
    // unit open; the threads start together.
    template <typename Work>
    void OnEachUnit(Work work)
    {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int u = 0; u < UNITS; ++u)
            threads.emplace_back([&, u] {
                UnitContext unit(paths_[static_cast<size_t>(u)]);
                ++ready;
                while (ready.load() < UNITS)
                    std::this_thread::yield();
                if (unit.opened())
                    work(u);
                else
                    ADD_FAILURE() << "unit " << u << " not opened: " << HidLinkErrorName(HidLinkLastError());
            });
        for (std::thread &t : threads)
            t.join();
    }

    const char *faults_ = nullptr;
    std::vector<std::string> paths_;
};

// What went wrong in one round of one unit: apply, then save, then compare; "" when nothing.
std::string Round(int u, int r, SaveResult &saved)
{
    ParseResult given = ParseProfile(ProfileOf(u, r), "given");
    if (!given.ok())
        return given.problems[0];
    ApplyReport report = ApplyProfile(given.profile, ApplyOptions());
    if (!report.ok() || report.sent != 257 || report.parts != 1)
        return "apply: " + (report.problems.empty() ? report.stop.what : report.problems[0].message);
    SaveOptions options;
    options.with_tables = true;
    saved = SaveProfile(options);
    if (!saved.ok())
        return "save: " + saved.fault.what;
    ParseResult back = ParseProfile(saved.text, "saved");
    if (!back.ok())
        return back.problems[0];
    // What the unit holds is what it was given (what else a save holds aside).
    ProfileDiff diff = DiffProfiles(given.profile, back.profile, false);
    for (const RecordDifference &d : diff.records)
        if (d.a != nullptr)
            return "reads back otherwise: " + RecordKey(*d.a, false);
    for (const PartDifference &d : diff.parts)
        if (d.part != TablePart::TableA)
            return "reads back otherwise: " + d.Name();
    return "";
}

TEST_F(ProfileApiTest, TwoUnitsApplyAtOnceAndEachHoldsOnlyItsOwnProfile)
{
    constexpr int ROUNDS = 20;
    std::vector<std::string> faults(UNITS);
    std::vector<SaveResult> saved(UNITS);
    OnEachUnit([&](int u) {
        for (int r = 0; r < ROUNDS && faults[u].empty(); ++r)
            if (std::string fault = Round(u, r, saved[u]); !fault.empty())
                faults[u] = "round " + std::to_string(r) + ": " + fault;
    });
    for (int u = 0; u < UNITS; ++u)
        ASSERT_EQ(faults[u], "") << "unit " << u;
    // The two units differ in every setting their profiles give and in table b's entries.
    ProfileDiff between = DiffProfiles(saved[0].profile, saved[1].profile, false);
    EXPECT_EQ(between.records.size(), 1u + 2u * 256u);
    ASSERT_EQ(between.parts.size(), 2u);
    EXPECT_EQ(between.parts[0].Name(), "table b entry 0");
    EXPECT_EQ(between.parts[1].a, "(none)");
}

TEST_F(ProfileApiTest, EachThreadComparesItsUnitWithItsOwnProfile)
{
    std::vector<ParsedProfile> profiles;
    for (int u = 0; u < UNITS; ++u)
        profiles.push_back(Parsed(ProfileOf(u), "unit" + std::to_string(u)));
    std::vector<ParsedProfile> units(UNITS);
    std::vector<UnitDiff> own(UNITS), other(UNITS);
    OnEachUnit([&](int u) {
        ApplyProfile(profiles[u], ApplyOptions());
        own[u] = DiffUnit(profiles[u], false, units[u]);
        ParsedProfile scratch;
        other[u] = DiffUnit(profiles[1 - u], false, scratch);
    });
    for (int u = 0; u < UNITS; ++u) {
        ASSERT_TRUE(own[u].fault.ok() && other[u].fault.ok()) << "unit " << u;
        EXPECT_TRUE(own[u].diff.same()) << "unit " << u;
        // Against the other unit's profile: 1A02, every 1A11 index's value and extra, table b.
        EXPECT_EQ(other[u].diff.records.size(), 1u + 2u * 256u) << "unit " << u;
        EXPECT_FALSE(other[u].diff.parts.empty()) << "unit " << u;
    }
}

TEST_F(ProfileApiTest, TheStopCheckEndsApplyBetweenTwoSettingsAndSaysWhere)
{
    ParsedProfile profile = Parsed(ProfileOf(1), "p");
    std::vector<ApplyReport> reports(UNITS);
    OnEachUnit([&](int u) {
        int asked = 0;
        ApplyOptions options;
        options.stop = [&] { return u == 0 && ++asked > 10; }; // unit 0 stops before its 11th
        reports[u] = ApplyProfile(profile, options);
    });
    EXPECT_EQ(reports[0].stop.kind, UnitFault::STOPPED);
    EXPECT_EQ(reports[0].stop.what, "interrupted after 10 of 257 settings");
    EXPECT_TRUE(reports[1].ok());
    EXPECT_EQ(reports[1].sent, 257u);
}

TEST_F(ProfileApiTest, ACancelHookStopsTheUploadOfItsOwnContextOnly)
{
    std::string text = "format = 1\n[tables]\nb = [\n";
    for (int e = 0; e < 100; ++e)
        text += "  \"bits8to11=1 word1=" + std::to_string(e) + "\",\n";
    ParsedProfile profile = Parsed(text + "]\n", "p");
    std::vector<ApplyReport> reports(UNITS);
    OnEachUnit([&](int u) {
        if (u == 0)
            HidLinkSetCancel([](void *) { return 1; }, nullptr);
        reports[u] = ApplyProfile(profile, ApplyOptions());
    });
    EXPECT_EQ(reports[0].stop.kind, UnitFault::CANCELLED);
    EXPECT_EQ(reports[0].stop.what, "table b");
    EXPECT_EQ(HidLinkErrorName(reports[0].stop.code), std::string("HIDLINK_E_CANCELLED"));
    EXPECT_TRUE(reports[1].ok()) << (reports[1].problems.empty() ? "" : reports[1].problems[0].message);
}

TEST(ProfileApiParse, ProblemsComeBackAsLinesAndNothingIsThrown)
{
    struct Case {
        const char *text;
        std::vector<std::string> problems;
    } cases[] = {
        {"format = 1\n[settings]\n1A02 = { value = 0 }\n", {}},
        {"format = [", {"p:1: "}},
        // Outside ASCII: in a comment or a string it is the TOML's; elsewhere refused before the
        // TOML library sees it.
        {"format = 1 # \u00e9\n[settings]\n1A02 = { value = 0 } # '\"\n", {}},
        {"\u00e9\n", {"p:1: a character outside ASCII, outside a string or a comment"}},
        {"format = 1\n[settings]\n1A02 = { value = 1\u00e9 }\n",
         {"p:3: a character outside ASCII, outside a string or a comment"}},
        {"format = 1\nx = \"\"\"a\n\\\"\"\"\"\"\"\u3001\n", {"p:3: a character outside ASCII"}},
        {"format = 1\nx = '\u00e9'\ny = \"\\\"\u00e9\"\n", {"p:2: unknown section 'x'", "p:3: unknown section 'y'"}},
        {"[settings]\n", {"p:1: no format = 1 line: not a hidctl profile"}},
        {"format = 1\n[settings]\n1A02 = { value = 1 }\n1A11 = [ { index = 3, value = 1 } ]\n",
         {"p:4: 1A11 index=3: missing extra"}},
        {"format = 1\n[tables]\nc = []\nbytes_a = \"0g\"\n",
         {"p:3: [tables]: unknown part 'c' (a, b, bytes_a, bytes_b)",
          "p:4: [tables] bytes_a: expected 1-64 bytes as pairs of hex digits"}},
    };
    for (const Case &c : cases) {
        ParseResult parsed = ParseProfile(c.text, "p");
        ASSERT_EQ(parsed.problems.size(), c.problems.size()) << c.text;
        for (size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_EQ(parsed.problems[i].rfind(c.problems[i], 0), 0u) << parsed.problems[i];
    }
}

class ProfileApiFaultTest : public ProfileApiTest {
protected:
    ProfileApiFaultTest() { faults_ = "error=3+"; } // every reply from the third on carries the error flag
};

TEST_F(ProfileApiFaultTest, AUnitThatStopsAnsweringEndsApplyWithTheLibrarysCodes)
{
    ParsedProfile profile = Parsed(ProfileOf(0), "p");
    std::vector<ApplyReport> reports(UNITS);
    OnEachUnit([&](int u) { reports[u] = ApplyProfile(profile, ApplyOptions()); });
    for (int u = 0; u < UNITS; ++u) {
        const ApplyReport &r = reports[u];
        ASSERT_TRUE(r.stop.ok()) << "unit " << u << ": " << r.stop.what;
        // Two settings went through; the next five got no answer; the rest were not sent.
        EXPECT_EQ(r.sent, 2u) << "unit " << u;
        std::vector<std::string> kinds;
        for (const ApplyProblem &p : r.problems) {
            kinds.push_back(p.kind == ApplyProblem::REFUSED ? "refused" : p.kind == ApplyProblem::NOT_SENT ? "not sent"
                                                                      : "other");
            if (p.kind == ApplyProblem::REFUSED) {
                EXPECT_EQ(HidLinkErrorName(p.code), std::string("HIDLINK_E_DEVICE_ERROR")) << "unit " << u;
            }
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"refused", "refused", "refused", "refused", "refused",
                                                    "not sent", "other"}))
            << "unit " << u;
        EXPECT_EQ(r.problems[5].count, 257u - 7u + 1u) << "the settings and table b not sent";
        EXPECT_FALSE(r.ok());
    }
}

} // namespace
} // namespace cli
