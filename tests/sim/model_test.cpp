// The model on its own, fed literal reports: reassembly, reply layouts, the answers to
// malformed and refused packets, the bounded queue, disconnection and the settings parsers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/model.h"

namespace {

// Names each parameterized test after its row. googletest requires these names to be unique within
// a suite and made of letters, digits and underscores, so row names must keep to that.
struct CaseName {
    // A template, so that it serves any row type with a name member, here RefusedCase and
    // ParseCase.
    template <typename P>
    std::string operator()(const testing::TestParamInfo<P> &info) const
    {
        return info.param.name;
    }
};

using Report = std::array<uint8_t, hidsim::REPORT_SIZE>;

// Builds a full report from its leading bytes, with the rest zero. The list must not be longer
// than REPORT_SIZE, as the copy does not check it.
Report Bytes(std::initializer_list<uint8_t> bytes)
{
    Report r{};
    std::copy(bytes.begin(), bytes.end(), r.begin());
    return r;
}

// Hex bytes with trailing zeros left out: "c0 00 01 00 01".
std::string Hex(const Report &r)
{
    // A report of zeros alone becomes "", which is how the tests below expect an empty
    // continuation. The trimming also hides data bytes of 0 at the end, so the length field has to
    // be read to know how many there were.
    size_t n = r.size();
    while (n > 0 && r[n - 1] == 0)
        --n;
    std::string out;
    // Room for a space, two digits and the terminator.
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", r[i]);
        out += buf;
    }
    return out;
}

class ModelTest : public testing::Test {
protected:
    // The model is shared between tests, so each starts with a reset to default settings and no
    // faults; this also ends a disconnection left by an earlier test.
    void SetUp() override { hidsim::ModelReset(&model, nullptr, nullptr); }

    // Returns what ModelReceive reports: true while the device is connected, false from the report
    // that disconnects it onward. A refused packet is told by its reply, not by this result.
    bool Send(std::initializer_list<uint8_t> bytes)
    {
        Report r = Bytes(bytes);
        return hidsim::ModelReceive(&model, r.data());
    }
    bool Send(const Report &r) { return hidsim::ModelReceive(&model, r.data()); }

    // Every report queued, as hex.
    std::vector<std::string> TakeAll()
    {
        std::vector<std::string> out;
        Report r;
        // Emptying the queue means that each expectation covers only the replies since the
        // previous TakeAll. A report may be a continuation, so the count of strings is not the
        // count of replies.
        while (hidsim::ModelTake(&model, r.data()))
            out.push_back(Hex(r));
        return out;
    }

    void Faults(const char *text)
    {
        hidsim::Faults f;
        // A failed ASSERT returns from this helper only; the calling test carries on without the
        // faults.
        ASSERT_TRUE(hidsim::ParseFaults(text, &f)) << text;
        hidsim::ModelSetFaults(&model, &f);
    }

    // One object for ModelTest and the suites derived from it, kept apart by the reset in SetUp.
    static hidsim::Model model;
};

hidsim::Model ModelTest::model;

using Reports = std::vector<std::string>;

TEST_F(ModelTest, ReadReplyAndAcknowledgementLayouts)
{
    // The reply has flags c0, sequence 0, length 1 and the default hardware status 1.
    Send({0xC0, 0x00, 0x02, 0x00, 0x0A, 0x1A});
    EXPECT_EQ(TakeAll(), Reports({"c0 00 01 00 01"}));
    // The acknowledgement echoes the sequence number.
    Send({0x40, 0x07, 0x03, 0x00, 0x02, 0x1A, 0x05});
    // Length 1 says that a data byte follows; it is 0 and so trimmed from the text.
    EXPECT_EQ(TakeAll(), Reports({"40 07 01"}));
    // No answer without PACKET_REPLY.
    Send({0x00, 0x08, 0x03, 0x00, 0x02, 0x1A, 0x06});
    EXPECT_EQ(TakeAll(), Reports{});
    // Reads back 06, which proves that the unanswered write was applied and not dropped.
    Send({0xC0, 0x00, 0x02, 0x00, 0x02, 0x1A});
    EXPECT_EQ(TakeAll(), Reports({"c0 00 01 00 06"}));
}

TEST_F(ModelTest, ReassemblesAPacketByItsLengthField)
{
    // 0x0025 with 100 payload bytes: packet length 102, a first report of 60 data bytes
    // (code + 58 payload) and a continuation of 42.
    Report first = Bytes({0x00, 0x00, 102, 0x00, 0x25, 0x00});
    // Payload starts at offset 6, after four header bytes and two code bytes, and takes the values
    // 1 to 58.
    for (size_t i = 0; i < 58; ++i)
        first[6 + i] = static_cast<uint8_t>(i + 1);
    Report second{};
    // Goes on from 59 and ends at 100, so a byte lost or doubled at the report boundary breaks the
    // check of i + 1 below.
    for (size_t i = 0; i < 42; ++i)
        second[i] = static_cast<uint8_t>(59 + i);
    // A continuation holds 64 data bytes; those beyond the packet's length are ignored.
    second[42] = 0xFF;
    Send(first);
    // Only 60 of the 102 bytes have arrived, so the command must not have run yet.
    EXPECT_EQ(model.download_length, 0);
    Send(second);
    ASSERT_EQ(model.download_length, 100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(model.download[i], i + 1) << i;
    // The next report starts a new packet.
    Send({0xC0, 0x00, 0x02, 0x00, 0x0B, 0x1A});
    EXPECT_EQ(TakeAll(), Reports({"c0 00 01 00 02"}));
}

TEST_F(ModelTest, MultiReportReadRequestIsAnsweredAfterItsLastReport)
{
    // 0x1A3B read with 50 request data bytes (length 67: two reports), reply length 70.
    Report first = Bytes({0xC0, 0x00, 67, 0x00, 0x3B, 0x1A, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          50, 0, 70, 0});
    // Length 67 is 2 code bytes, 15 parameter bytes and the 50 data bytes. The first report
    // carries 60 of them, which leaves 7 for the second.
    Send(first);
    EXPECT_EQ(hidsim::ModelPending(&model), 0u);
    // The 7 missing bytes are all zero, so an empty report completes the request.
    Send(Report{});
    // A reply of 70 bytes needs two reports, 60 and 10. The data is zero, so the text shows only
    // the length 0x46 and then an empty string.
    EXPECT_EQ(hidsim::ModelPending(&model), 2u);
    EXPECT_EQ(TakeAll(), Reports({"c0 00 46", ""}));
}

struct RefusedCase {
    const char *name;
    // The leading bytes of one report; the test pads them with zeros to full size.
    std::vector<uint8_t> report;
    const char *answer; // "" for none
};

// clang-format off
const RefusedCase kRefused[] = {
    {"UnknownRead",          {0xC0, 0x00, 0x02, 0x00, 0x34, 0x12},             "e0 00 01 00 02"},
    {"UnknownWrite",         {0x40, 0x05, 0x02, 0x00, 0x34, 0x12},             "60 05 01 00 02"},
    {"UnknownWriteNoReply",  {0x00, 0x05, 0x02, 0x00, 0x34, 0x12},             ""},
    {"EmptyRow",             {0xC0, 0x00, 0x02, 0x00, 0x00, 0x00},             "e0 00 01 00 02"},
    {"CommandWithNoFunction",{0x40, 0x01, 0x03, 0x00, 0x23, 0x00, 0x01},       "60 01 01 00 02"},
    {"NoCodeBytes",          {0xC0, 0x00, 0x01, 0x00, 0x0A},                   "e0 00 01 00 01"},
    {"LengthZero",           {0x40, 0x02, 0x00, 0x00},                         "60 02 01 00 01"},
    {"ErrorFlagFromHost",    {0xE0, 0x00, 0x02, 0x00, 0x0A, 0x1A},             "e0 00 01 00 01"},
    {"TooFewParameters",     {0x40, 0x03, 0x03, 0x00, 0x11, 0x1A, 0x01},       "60 03 01 00 03"},
    {"IndexedReadNoIndex",   {0xC0, 0x00, 0x02, 0x00, 0x11, 0x1A},             "e0 00 01 00 03"},
    {"WriteToReadOnly",      {0x40, 0x04, 0x02, 0x00, 0x0A, 0x1A},             "60 04 01 00 02"},
    {"ReadOfWriteOnly",      {0xC0, 0x00, 0x03, 0x00, 0x33, 0x1A, 0x01},       "e0 00 01 00 02"},
    {"UnknownSelector0015",  {0xC0, 0x00, 0x03, 0x00, 0x15, 0x00, 0x05},       "e0 00 01 00 04"},
    {"SelectorOutOfRange",   {0x40, 0x06, 0x03, 0x00, 0x33, 0x1A, 0x04},       "60 06 01 00 04"},
    {"IndexAOutOfRange",     {0x40, 0x06, 0x03, 0x00, 0x32, 0x1A, 0x80},       "60 06 01 00 04"},
    {"IndexBOutOfRange",     {0x40, 0x06, 0x04, 0x00, 0x3F, 0x1A, 0x20, 0x07}, "60 06 01 00 04"},
    {"DataWithNoTransfer",   {0x40, 0x07, 0x05, 0x00, 0x34, 0x1A, 1, 2, 3},    "60 07 01 00 05"},
    {"DataReadNoTransfer",   {0xC0, 0x00, 0x02, 0x00, 0x34, 0x1A},             "e0 00 01 00 05"},
    {"TableBEntryNoTransfer",{0xC0, 0x00, 0x02, 0x00, 0x3E, 0x1A},             "e0 00 01 00 05"},
    {"BlockShorterThanSaid", {0x40, 0x00, 0x12, 0x00, 0x3B, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0}, "60 00 01 00 03"},
    {"BlockReadShorterThanSaid", {0xC0, 0x00, 0x11, 0x00, 0x3B, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0}, "e0 00 01 00 03"},
};
// clang-format on

class RefusedTest : public ModelTest, public testing::WithParamInterface<RefusedCase> {};

// A refusal repeats the request's flags with 0x20 added and its sequence number, then one data
// byte that tells the reason. UnknownWrite sends 40 05 and gets 60 05 01 00 02, while
// TooFewParameters ends in 03. A request without the reply flag is refused silently.
TEST_P(RefusedTest, DeviceAnswersWithTheErrorFlag)
{
    Report r{};
    std::copy(GetParam().report.begin(), GetParam().report.end(), r.begin());
    Send(r);
    Reports expected;
    // An empty answer has to give an empty list. Pushing "" would instead expect one report made
    // of zeros.
    if (*GetParam().answer != '\0')
        expected.push_back(GetParam().answer);
    EXPECT_EQ(TakeAll(), expected);
    // A refused packet leaves the device taking packets as before.
    Send({0xC0, 0x00, 0x02, 0x00, 0x0A, 0x1A});
    EXPECT_EQ(TakeAll(), Reports({"c0 00 01 00 01"}));
}

INSTANTIATE_TEST_SUITE_P(Packets, RefusedTest, testing::ValuesIn(kRefused),
                         CaseName());

TEST_F(ModelTest, OverlongPacketIsRefusedAndNoContinuationExpected)
{
    // The length bytes 01 02 read low byte first as 0x0201 = 513. If the model waited for the rest
    // of that packet, it would swallow the next report as a continuation and the second answer
    // would be missing.
    Send({0xC0, 0x00, 0x01, 0x02, 0x0A, 0x1A}); // length 513
    Send({0xC0, 0x00, 0x02, 0x00, 0x0C, 0x1A});
    EXPECT_EQ(TakeAll(), Reports({"e0 00 01 00 01", "c0 00 01 00 03"}));
}

TEST_F(ModelTest, RefusedWriteChangesNothing)
{
    Send({0x40, 0x01, 0x03, 0x00, 0x33, 0x1A, 0x02});       // select table A
    Send({0x40, 0x02, 0x05, 0x00, 0x34, 0x1A, 1, 2, 3});     // one entry
    Send({0x40, 0x03, 0x04, 0x00, 0x34, 0x1A, 9, 9});        // not whole entries: refused
    Send({0xC0, 0x00, 0x02, 0x00, 0x34, 0x1A});
    // The read answers the whole table: 384 bytes, the one entry and zeros, in 7 reports.
    EXPECT_EQ(TakeAll(), Reports({"40 01 01", "40 02 01", "60 03 01 00 04", "c0 00 80 01 01 02 03", "", "", "",
                                  "", "", ""}));
}

TEST_F(ModelTest, AddressStoreIsBounded)
{
    // Fills every slot with a different address. The address is sent in one byte, and the test
    // needs 5 to be among those stored and 0xFF not to be, so WORD_SLOTS must lie between 6 and
    // 255.
    for (uint32_t a = 0; a < hidsim::WORD_SLOTS; ++a)
        Send({0x40, 0x00, 0x0B, 0x00, 0x16, 0x1A, 0x00, static_cast<uint8_t>(a), 0, 0, 0, 1, 0, 0, 0});
    // Discards the acknowledgements, which makes room in the queue for the three answers checked
    // below.
    TakeAll();
    // A new address is refused; a known one is still written.
    Send({0x40, 0x01, 0x0B, 0x00, 0x16, 0x1A, 0x00, 0xFF, 0, 0, 0, 1, 0, 0, 0});
    // Length 11 is the code, one zero byte, a four-byte address and a four-byte value. Address 5
    // already has a slot, so its value can change from 1 to 7 in a full store.
    Send({0x40, 0x02, 0x0B, 0x00, 0x16, 0x1A, 0x00, 0x05, 0, 0, 0, 7, 0, 0, 0});
    Send({0xC0, 0x00, 0x06, 0x00, 0x16, 0x1A, 0x05, 0, 0, 0});
    EXPECT_EQ(TakeAll(), Reports({"60 01 01 00 06", "40 02 01", "c0 00 04 00 07"}));
}

TEST_F(ModelTest, QueueKeepsItsBoundAndTheRestOfAPartlyTakenReplyGoesAtTheNextPacket)
{
    // 0x1A3B read of 100 bytes: two reports; the host takes only the first.
    Send({0xC0, 0x00, 0x11, 0x00, 0x3B, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0});
    Report r;
    ASSERT_TRUE(hidsim::ModelTake(&model, r.data()));
    EXPECT_EQ(hidsim::ModelPending(&model), 1u) << "a host that reads on gets the rest";
    // Its next packet ends that reply; replies not begun stay queued, up to the bound, and
    // the one that finds the queue full is lost.
    for (int i = 0; i <= hidsim::QUEUE_REPLIES; ++i)
        Send({0xC0, static_cast<uint8_t>(i), 0x02, 0x00, 0x0A, 0x1A});
    Reports expected;
    for (int i = 0; i < hidsim::QUEUE_REPLIES; ++i)
        expected.push_back(Hex(Bytes({0xC0, static_cast<uint8_t>(i), 0x01, 0x00, 0x01})));
    EXPECT_EQ(TakeAll(), expected);
    r.fill(0xAA);
    EXPECT_FALSE(hidsim::ModelTake(&model, r.data()));
    EXPECT_EQ(r[0], 0xAA) << "an empty queue leaves the buffer alone";
}

TEST_F(ModelTest, DisconnectLastsUntilReset)
{
    Faults("disconnect=2");
    // Received while still connected, so its reply is queued; the second report then removes the
    // device and that reply with it.
    EXPECT_TRUE(Send({0xC0, 0x00, 0x02, 0x00, 0x0A, 0x1A}));
    EXPECT_FALSE(Send({0xC0, 0x00, 0x02, 0x00, 0x0A, 0x1A}));
    EXPECT_FALSE(hidsim::ModelConnected(&model));
    EXPECT_EQ(hidsim::ModelPending(&model), 0u);
    EXPECT_EQ(TakeAll(), Reports{}) << "what was queued is gone with the device";
    // Removing the faults does not bring the device back; only ModelReset does.
    hidsim::ModelSetFaults(&model, nullptr);
    EXPECT_FALSE(Send({0xC0, 0x00, 0x02, 0x00, 0x0A, 0x1A}));
    hidsim::ModelReset(&model, nullptr, nullptr);
    EXPECT_TRUE(Send({0xC0, 0x00, 0x02, 0x00, 0x0A, 0x1A}));
    EXPECT_EQ(TakeAll(), Reports({"c0 00 01 00 01"}));
}

TEST_F(ModelTest, InjectedErrorAndNoAck)
{
    Faults("noack,error=2");
    // Sets the value to 5 without an answer. As it is not counted as a reply, error=2 falls on the
    // second read and not the first.
    Send({0x40, 0x01, 0x03, 0x00, 0x02, 0x1A, 0x05}); // not acknowledged, not counted
    Send({0xC0, 0x00, 0x02, 0x00, 0x02, 0x1A});       // reply 1
    Send({0xC0, 0x00, 0x02, 0x00, 0x02, 0x1A});       // reply 2: flagged
    // The first read returns 5, so the write took effect; the second carries the flag and reason
    // 07.
    EXPECT_EQ(TakeAll(), Reports({"c0 00 01 00 05", "e0 00 01 00 07"}));
}

struct ParseCase {
    const char *name;
    const char *text;
    bool ok;
    // The eight values as FaultFields prints them, in the order listed. Rows with ok false leave
    // it empty because it is not compared.
    const char *fields; // no_ack error onward drop onward disconnect truncate keep
};

std::string FaultFields(const hidsim::Faults &f)
{
    // A position and its onward mark are separate numbers: "drop=0x10+" gives 16 followed by 1,
    // and "error=3" gives 3 followed by 0.
    return std::to_string(f.no_ack) + " " + std::to_string(f.error_reply) + " " +
           std::to_string(f.error_onward) + " " + std::to_string(f.drop_reply) + " " +
           std::to_string(f.drop_onward) + " " + std::to_string(f.disconnect_at) + " " +
           std::to_string(f.truncate_reply) + " " + std::to_string(f.truncate_keep);
}

// clang-format off
const ParseCase kFaultTexts[] = {
    {"Empty",       "",                                  true,  "0 0 0 0 0 0 0 0"},
    {"All",         "noack,error=3,drop=0x10+,disconnect=12,truncate=5:1", true, "1 3 0 16 1 12 5 1"},
    {"Spaces",      " noack , error=2+ ",                true,  "1 2 1 0 0 0 0 0"},
    {"TruncateNone","truncate=4:0",                      true,  "0 0 0 0 0 0 4 0"},
    {"Unknown",     "nack",                              false, ""},
    {"ZeroReply",   "error=0",                           false, ""},
    {"NoNumber",    "drop=",                             false, ""},
    {"Trailing",    "disconnect=3x",                     false, ""},
    {"OnwardDisconnect", "disconnect=3+",                false, ""},
    {"NoKeep",      "truncate=4",                        false, ""},
    {"Overflow",    "error=4294967296",                  false, ""},
    {"AckValue",    "noack=1",                           false, ""},
    {"Twice",       "error=1,drop=2,error=3",            false, ""},
    {"Misspelt",    "eror=1",                            false, ""},
};
// clang-format on

class ParseFaultsTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseFaultsTest, ParsesOrRefusesWhole)
{
    hidsim::Faults f;
    // The fill is neither zero nor a default, so it checks both outcomes. An accepted text has to
    // set each field, and even "" must give eight zeros; a refused one has to leave every byte as
    // it was.
    std::memset(&f, 0x5A, sizeof f);
    hidsim::Faults before = f;
    ASSERT_EQ(hidsim::ParseFaults(GetParam().text, &f), GetParam().ok);
    if (GetParam().ok)
        EXPECT_EQ(FaultFields(f), GetParam().fields);
    else
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << "a refused text changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseFaultsTest, testing::ValuesIn(kFaultTexts),
                         CaseName());

TEST(ParseConfig, SetsTheNamedFieldsAndKeepsTheDefaults)
{
    // Left unset on purpose of the check: ParseConfig itself has to supply the defaults for fields
    // the text does not name, such as sys_status 2.
    hidsim::Config c;
    // text comes last because it takes the rest of the line, comma included: "unit 7, bench" is
    // one value and not two items.
    ASSERT_TRUE(hidsim::ParseConfig("hw=0x81,ready_polls=5,v0D=0xFFFFFFFFFFFFFFFF,text=unit 7, bench", &c));
    EXPECT_EQ(c.hw_status, 0x81);
    EXPECT_EQ(c.sys_status, 2);
    EXPECT_EQ(c.ready_polls, 5u);
    EXPECT_EQ(c.value_0015_0D, UINT64_MAX);
    EXPECT_STREQ(c.text, "unit 7, bench");
    // A null text is accepted and puts the defaults back, so hw_status goes from 0x81 to 1.
    ASSERT_TRUE(hidsim::ParseConfig(nullptr, &c));
    EXPECT_EQ(c.hw_status, 1);
}

TEST(ParseConfig, RefusesBadItems)
{
    const char *bad[] = {"hw=256", "hw", "colour=1", "v0C=0x10000", "ready=-1", "hw=1,sys=2,hw=1",
                         "text=0123456789012345678901234567890123456789012345678901234567890"};
    for (const char *text : bad) {
        hidsim::Config c = hidsim::DefaultConfig();
        c.hw_status = 0x42;
        EXPECT_FALSE(hidsim::ParseConfig(text, &c)) << text;
        EXPECT_EQ(c.hw_status, 0x42) << text;
    }
}

} // namespace
