// Device contexts, error codes and the cancel hook, against the scripted fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "download/download.h"
#include "fake_hidapi.h"
#include "link/link.h"
#include "support.h"
#include "tables/tables.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Every test starts and ends on the default context with nothing open.
class ContextTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        ResetLinkState();
        HidLinkSetCancel(nullptr, nullptr);
    }
    void TearDown() override
    {
        for (HidLinkContext *ctx : contexts_)
            HidLinkContextFree(ctx);
        HidLinkUse(nullptr);
        HidLinkSetCancel(nullptr, nullptr);
        HidLinkClose();
        EXPECT_THAT(fake::misuse(), IsEmpty());
        fake::reset();
    }
    HidLinkContext *New()
    {
        HidLinkContext *ctx = HidLinkContextNew();
        if (ctx != nullptr)
            contexts_.push_back(ctx);
        return ctx;
    }
    static void Quiet() { HidLinkSetMessageHandler([](const char *, void *) {}, nullptr); }

    std::vector<HidLinkContext *> contexts_;
};

// ---- Error codes: each produced by its fault ----

struct CodeCase {
    const char *name;
    std::vector<fake::Device> devices; // opened with HidLinkOpenPath(devices[0]) when openable
    std::vector<fake::Reply> replies;
    std::vector<int> failWrites;
    std::function<int()> call;
    bool fails;   // the result says failure (negative, or false for a flag)
    int code;
};

class ErrorCodeTest : public ContextTest, public testing::WithParamInterface<CodeCase> {};

TEST_P(ErrorCodeTest, CallLeavesItsCode)
{
    const CodeCase &c = GetParam();
    Quiet();
    fake::state().devices = c.devices;
    if (!c.devices.empty() && c.devices[0].openable) {
        ASSERT_EQ(HidLinkOpenPath(c.devices[0].path.c_str()), 0);
    }
    for (const fake::Reply &r : c.replies)
        fake::state().replies.push_back(r);
    fake::state().fail_writes = c.failWrites;
    // A failure before shows that each call starts afresh.
    EXPECT_EQ(Get1A11(3, nullptr, nullptr), -1);
    ASSERT_EQ(HidLinkLastError(), HIDLINK_E_ARGUMENT);
    int result = c.call();
    EXPECT_EQ(result < 0, c.fails) << result;
    EXPECT_STREQ(HidLinkErrorName(HidLinkLastError()), HidLinkErrorName(c.code));
}

const fake::Device UNIT{"/dev/hidraw0", 0, true};
const fake::Device UNOPENABLE{"/dev/hidraw0", 0, false};

fake::Device Refusing(int error)
{
    fake::Device d{"/dev/hidraw0", 0, false};
    d.open_errno = error;
    return d;
}

int Get1A11Value()
{
    uint32_t value = 0;
    int extra = 0;
    return Get1A11(3, &value, &extra);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ErrorCodeTest,
    testing::Values(
        CodeCase{"SetAcknowledged", {UNIT}, {fake::ok({0})}, {}, [] { return Set1A11(1, 2, 3); },
                 false, HIDLINK_OK},
        CodeCase{"GetAnswered", {UNIT}, {fake::ok({0x78, 0x56, 0x34, 0x12, 9})}, {},
                 Get1A11Value, false, HIDLINK_OK},
        CodeCase{"SetNeverAcknowledged", {UNIT}, {fake::timeout()}, {},
                 [] { return Set1A11(1, 2, 3); }, false, HIDLINK_E_NO_ACK},
        CodeCase{"SetNotOpen", {}, {}, {}, [] { return Set1A11(1, 2, 3); }, true,
                 HIDLINK_E_NOT_OPEN},
        CodeCase{"SetWriteFails", {UNIT}, {}, {0}, [] { return Set1A11(1, 2, 3); }, true,
                 HIDLINK_E_WRITE},
        CodeCase{"AckReadFails", {UNIT}, {fake::failure()}, {}, [] { return Set1A11(1, 2, 3); },
                 true, HIDLINK_E_READ},
        CodeCase{"AckFlagged", {UNIT}, {fake::reply(PACKET_ERROR, 2, {0})}, {},
                 [] { return Set1A11(1, 2, 3); }, true, HIDLINK_E_DEVICE_ERROR},
        CodeCase{"GetNoReply", {UNIT}, {fake::timeout()}, {}, Get1A11Value, true,
                 HIDLINK_E_TIMEOUT},
        CodeCase{"GetReplyFlagged", {UNIT}, {fake::reply(PACKET_ERROR, 5, {1})}, {},
                 Get1A11Value, true, HIDLINK_E_DEVICE_ERROR},
        CodeCase{"GetReplyEmpty", {UNIT}, {fake::reply(0, 0, {1, 2})}, {}, Get1A11Value, true,
                 HIDLINK_E_BAD_REPLY},
        CodeCase{"GetReadFails", {UNIT}, {fake::failure()}, {}, Get1A11Value, true,
                 HIDLINK_E_READ},
        CodeCase{"FlagReadFails", {UNIT}, {fake::timeout()}, {}, [] { return Get1008() ? 0 : -1; },
                 true, HIDLINK_E_TIMEOUT},
        CodeCase{"FurtherReportMissing", {UNIT}, {fake::ok({1, 2, 3}), fake::timeout()}, {},
                 [] {
                     uint8_t bytes[100];
                     return ReadBytesA(bytes, sizeof bytes);
                 },
                 true, HIDLINK_E_TIMEOUT},
        CodeCase{"ArgumentRefused", {UNIT}, {}, {}, [] { return Set1A32(128); }, true,
                 HIDLINK_E_ARGUMENT},
        CodeCase{"RawReadTimesOut", {UNIT}, {fake::timeout()}, {}, [] { return HidLinkRead(); },
                 false, HIDLINK_E_TIMEOUT},
        CodeCase{"NothingAttached", {}, {}, {}, [] { return HidLinkOpen(); }, true,
                 HIDLINK_E_NO_DEVICE},
        CodeCase{"NoSuchPath", {UNIT}, {}, {}, [] { return HidLinkOpenPath("/dev/hidraw9"); },
                 true, HIDLINK_E_NO_DEVICE},
        CodeCase{"OpenRefused", {UNOPENABLE}, {}, {}, [] { return HidLinkOpen(); }, true,
                 HIDLINK_E_OPEN},
        CodeCase{"PathOpenRefused", {UNOPENABLE}, {}, {},
                 [] { return HidLinkOpenPath("/dev/hidraw0"); }, true, HIDLINK_E_OPEN},
        CodeCase{"OpenFoundItBusy", {Refusing(EBUSY)}, {}, {},
                 [] { return HidLinkOpenPath("/dev/hidraw0"); }, true, HIDLINK_E_IN_USE},
        CodeCase{"OpenWaitEnded", {Refusing(EINTR)}, {}, {},
                 [] { return HidLinkOpenPath("/dev/hidraw0"); }, true, HIDLINK_E_CANCELLED},
        CodeCase{"SetUpFails", {UNIT}, {}, {},
                 [] {
                     HidLinkClose();
                     fake::state().init_result = -1;
                     return HidLinkOpenPath("/dev/hidraw0");
                 },
                 true, HIDLINK_E_INIT}),
    CaseName());

// A tolerated failure inside a call that succeeds leaves HIDLINK_OK: the upload does not
// examine its index command, which the device flags here.
TEST_F(ContextTest, FailureToleratedInsideASuccessLeavesOk)
{
    fake::state().devices = {UNIT};
    ASSERT_EQ(HidLinkOpenPath("/dev/hidraw0"), 0);
    ASSERT_EQ(AddTableAEntry(1, 2, 3, 4, 0, 0, 0, 0), 0);
    for (const fake::Reply &r : {fake::ok({0}), fake::reply(PACKET_ERROR, 2, {0}), fake::ok({0}),
                                 fake::ok({0})})
        fake::state().replies.push_back(r);
    EXPECT_EQ(UploadTableA(), 0);
    EXPECT_EQ(HidLinkLastError(), HIDLINK_OK);
}

// The first fault of a failed call is its code, not the closing command's later one.
TEST_F(ContextTest, FirstFaultIsTheCode)
{
    fake::state().devices = {UNIT};
    Quiet();
    ASSERT_EQ(HidLinkOpenPath("/dev/hidraw0"), 0);
    fake::state().replies = {fake::ok({0}), fake::ok({0})};
    fake::state().fail_writes = {2}; // the data packet; the closing command then finds no connection
    EXPECT_EQ(UploadTableA(), -1);
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_WRITE);
}

TEST_F(ContextTest, ErrorNames)
{
    EXPECT_STREQ(HidLinkErrorName(HIDLINK_OK), "HIDLINK_OK");
    EXPECT_STREQ(HidLinkErrorName(HIDLINK_E_IN_USE), "HIDLINK_E_IN_USE");
    EXPECT_STREQ(HidLinkErrorName(HIDLINK_E_NO_CONTEXT), "HIDLINK_E_NO_CONTEXT");
    EXPECT_STREQ(HidLinkErrorName(HIDLINK_E_INIT), "HIDLINK_E_INIT");
    EXPECT_STREQ(HidLinkErrorName(-1), "HIDLINK_E_UNKNOWN");
    EXPECT_STREQ(HidLinkErrorName(HIDLINK_E_INIT + 1), "HIDLINK_E_UNKNOWN");
}

// ---- Contexts ----

TEST_F(ContextTest, PoolExhaustedThenReused)
{
    for (int i = 0; i < HIDLINK_MAX_CONTEXTS; ++i)
        ASSERT_NE(New(), nullptr) << i;
    EXPECT_EQ(HidLinkContextNew(), nullptr);
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_NO_CONTEXT);

    // A freed context comes back fresh, whatever it held.
    HidLinkContext *ctx = contexts_.back();
    HidLinkUse(ctx);
    ASSERT_EQ(AddTableAEntry(1, 2, 3, 4, 0, 0, 0, 0), 0);
    Packet packet = {};
    ASSERT_EQ(PreparePacket(&packet, CMD_1A11), 0);
    HidLinkUse(nullptr);
    contexts_.pop_back();
    HidLinkContextFree(ctx);
    HidLinkContext *again = New();
    ASSERT_EQ(again, ctx);
    HidLinkUse(again);
    EXPECT_EQ(HidLinkCurrent(), again);
    int32_t f[4];
    uint8_t g[4];
    EXPECT_EQ(GetTableAEntry(0, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3]), -1);
    ASSERT_EQ(PreparePacket(&packet, CMD_1A11), 0);
    EXPECT_EQ(packet.seq, 0);
    EXPECT_EQ(HidLinkLastError(), HIDLINK_OK);
}

// Each context keeps its own sequence number, table rows, tables and buffers; the default
// context's are the named globals.
TEST_F(ContextTest, StateIsKeptApart)
{
    HidLinkContext *a = New();
    ASSERT_NE(a, nullptr);
    SequenceNumber = 200;
    CommandTable[CMD_1A34].length = 99;
    ASSERT_EQ(AddTableAEntry(1, 2, 3, 4, 0, 0, 0, 0), 0);

    HidLinkUse(a);
    EXPECT_NE(HidLinkOutputReport(), OutputReport);
    EXPECT_NE(HidLinkInputReport(), InputReport);
    Packet packet = {};
    ASSERT_EQ(PreparePacket(&packet, CMD_1A11), 0);
    EXPECT_EQ(packet.seq, 0);
    ASSERT_EQ(PreparePacket(&packet, CMD_1A34), 0);
    EXPECT_EQ(packet.length, 2) << "a fresh row, not the default context's rewritten one";
    int32_t f[4];
    uint8_t g[4];
    EXPECT_EQ(GetTableAEntry(0, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3]), -1);
    ASSERT_EQ(PrepareReadRequest(CMD_1A0A), 0);
    EXPECT_EQ(HidLinkOutputReport()[1], 0xC0);

    HidLinkUse(nullptr);
    EXPECT_EQ(HidLinkCurrent(), nullptr);
    EXPECT_EQ(HidLinkOutputReport(), OutputReport);
    EXPECT_EQ(OutputReport[1], 0) << "the other context's request is not in the default's buffer";
    EXPECT_EQ(SequenceNumber, 200);
    EXPECT_EQ(CommandTable[CMD_1A34].length, 99);
    EXPECT_EQ(GetTableAEntry(0, &f[0], &f[1], &f[2], &f[3], &g[0], &g[1], &g[2], &g[3]), 0);
    EXPECT_EQ(f[2], 3);
}

// Two contexts on two devices: each call writes through its own handle and reads its own
// replies; a message line goes to the context's own handler; a trace sees its own reports.
TEST_F(ContextTest, TwoDevicesTwoContexts)
{
    fake::state().devices = {{"/dev/hidraw0", 0, true}, {"/dev/hidraw1", 0, true}};
    HidLinkContext *a = New();
    HidLinkContext *b = New();
    std::vector<std::string> linesA, linesB;
    std::vector<int> tracedA, tracedB;
    auto onLine = [](const char *line, void *to) { static_cast<std::vector<std::string> *>(to)->push_back(line); };
    auto onTrace = [](int direction, const uint8_t *report, int, void *to) {
        if (direction == HIDLINK_TRACE_OUT)
            static_cast<std::vector<int> *>(to)->push_back(report[2]);
    };
    HidLinkUse(a);
    HidLinkSetMessageHandler(onLine, &linesA);
    HidLinkSetTrace(onTrace, &tracedA);
    ASSERT_EQ(HidLinkOpenPath("/dev/hidraw0"), 0);
    HidLinkUse(b);
    HidLinkSetMessageHandler(onLine, &linesB);
    HidLinkSetTrace(onTrace, &tracedB);
    ASSERT_EQ(HidLinkOpenPath("/dev/hidraw1"), 0);

    fake::state().replies = {fake::ok({0}), fake::ok({0}), fake::ok({0})};
    HidLinkUse(a);
    EXPECT_EQ(Set1A11(1, 2, 3), 12);
    EXPECT_EQ(Set1A11(1, 2, 3), 12);
    HidLinkUse(b);
    EXPECT_EQ(Set1A11(1, 2, 3), 12);
    EXPECT_THAT(tracedA, ElementsAre(0, 1)) << "a's sequence numbers";
    EXPECT_THAT(tracedB, ElementsAre(0)) << "b's own sequence";

    HidLinkClose();
    EXPECT_EQ(Set1A11(1, 2, 3), -1);
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_NOT_OPEN);
    EXPECT_THAT(linesB, ElementsAre("ERROR::DevicdeHandle == NULL\n"));
    EXPECT_THAT(linesA, IsEmpty());
    HidLinkUse(a);
    EXPECT_EQ(HidLinkIsConnected(), 1) << "closing b left a open";
    EXPECT_EQ(HidLinkLastError(), HIDLINK_OK);
}

TEST_F(ContextTest, NewContextTakesTheDefaultHandler)
{
    std::vector<std::string> lines;
    HidLinkSetMessageHandler(
        [](const char *line, void *to) { static_cast<std::vector<std::string> *>(to)->push_back(line); },
        &lines);
    HidLinkSetTrace([](int, const uint8_t *, int, void *) { ADD_FAILURE() << "no trace in a new context"; },
                    nullptr);
    HidLinkUse(New());
    EXPECT_EQ(HidLinkWrite(), -1);
    EXPECT_THAT(lines, ElementsAre("ERROR::DevicdeHandle == NULL\n"));
    HidLinkUse(nullptr);
    HidLinkSetTrace(nullptr, nullptr);
}

// The same device in two contexts of one process: the second open is refused as in use, with
// this process as the holder; once the first context is freed (closing it), the device opens.
TEST_F(ContextTest, SecondContextOnOneDeviceIsRefusedUntilTheFirstIsFreed)
{
    fake::state().devices = {UNIT};
    HidLinkContext *a = New();
    HidLinkContext *b = New();
    HidLinkUse(a);
    ASSERT_EQ(HidLinkOpenPath("/dev/hidraw0"), 0);
    HidLinkUse(b);
    std::string out = CaptureOutput([] { EXPECT_EQ(HidLinkOpenPath("/dev/hidraw0"), -1); });
    EXPECT_EQ(out, "ERROR::device /dev/hidraw0 is in use by process " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_IN_USE);
    EXPECT_EQ(HidLinkHolder(), getpid());
    out = CaptureOutput([] { EXPECT_EQ(HidLinkOpen(), -1); });
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_IN_USE);

    HidLinkUse(nullptr);
    contexts_.erase(contexts_.begin());
    HidLinkContextFree(a); // open: closed first
    HidLinkUse(b);
    EXPECT_EQ(HidLinkOpenPath("/dev/hidraw0"), 0);
    EXPECT_EQ(HidLinkLastError(), HIDLINK_OK);
}

// Freeing the context a thread uses puts that thread back on the default context.
TEST_F(ContextTest, FreeingTheCurrentContextFallsBackToTheDefault)
{
    HidLinkContext *ctx = HidLinkContextNew();
    HidLinkUse(ctx);
    HidLinkContextFree(ctx);
    EXPECT_EQ(HidLinkCurrent(), nullptr);
    HidLinkContextFree(nullptr);
}

TEST_F(ContextTest, ThreadsStartOnTheDefaultContext)
{
    HidLinkContext *ctx = New();
    HidLinkUse(ctx);
    HidLinkContext *seen = ctx;
    std::thread([&] { seen = HidLinkCurrent(); }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(HidLinkCurrent(), ctx);
}

// hidapi is set up by the first init and shut down by the exit that matches it, whichever
// threads make them.
TEST_F(ContextTest, InitAndExitAreCountedAcrossThreads)
{
    constexpr int THREADS = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([] { EXPECT_EQ(HidLinkInit(), 0); });
    for (std::thread &t : threads)
        t.join();
    threads.clear();
    EXPECT_EQ(fake::state().init_calls, 1);
    for (int i = 0; i < THREADS - 1; ++i)
        threads.emplace_back([] { EXPECT_EQ(HidLinkExit(), 0); });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(fake::state().exit_calls, 0) << "one init is still counted";
    EXPECT_EQ(HidLinkExit(), 0);
    EXPECT_EQ(fake::state().exit_calls, 1);
    EXPECT_EQ(HidLinkExit(), 0) << "an exit with no init counted passes through";
    EXPECT_EQ(fake::state().exit_calls, 2);
    fake::state().init_result = -1;
    EXPECT_EQ(HidLinkInit(), -1);
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_INIT);
    fake::state().init_result = 0;
    EXPECT_EQ(HidLinkInit(), 0);
    EXPECT_EQ(fake::state().init_calls, 3) << "a failed init is not counted";
    EXPECT_EQ(HidLinkExit(), 0);
}

// Threads that init and exit on the default context at once keep each call's bookkeeping apart:
// afterwards a call still leaves its own code.
TEST_F(ContextTest, InitAndExitFromManyThreadsLeaveTheCodesIntact)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int k = 0; k < 2000; ++k) {
                HidLinkInit();
                HidLinkExit();
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(Get1A11(3, nullptr, nullptr), -1);
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_ARGUMENT);
    EXPECT_EQ(Set1A32(0), -1);
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_NOT_OPEN);
}

// ---- The cancel hook ----

// A device that acknowledges every write and answers every read request: the 1A1A and 0x0015
// polls stay busy, so that only the hook ends them.
void AnswerEverything()
{
    fake::state().on_write = [](const fake::Report &r) {
        if (r[1] != (PACKET_READ | PACKET_REPLY)) {
            if (r[1] & PACKET_REPLY)
                fake::state().replies.push_back(fake::ok({0}));
            return;
        }
        uint8_t code = r[5], group = r[6];
        if (group == 0x1A && code == 0x1A)
            fake::state().replies.push_back(fake::ok({0x80}));
        else if (group == 0x00 && code == 0x15)
            fake::state().replies.push_back(fake::ok({0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        else
            fake::state().replies.push_back(fake::ok({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    };
}

struct CancelCase {
    const char *name;
    std::function<int()> call;
    bool closes; // the transfer has a closing command
};

class CancelTest : public ContextTest, public testing::WithParamInterface<CancelCase> {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        fake::state().devices = {UNIT};
        ASSERT_EQ(HidLinkOpenPath("/dev/hidraw0"), 0);
        AnswerEverything();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(AddTableAEntry(1, 2, 3, 4, 0, 0, 0, 0), 0);
            ASSERT_EQ(AddTableBEntry(1, 2, 3, 4, 0, 0, 0, 0, 5, 6), 0);
        }
    }
    // Asks are counted; the hook asks to stop at ask number `stopAt` (from 1; 0: never).
    struct Hook {
        int asked = 0;
        int stopAt = 0;
    };
    static int Ask(void *arg)
    {
        Hook *hook = static_cast<Hook *>(arg);
        return ++hook->asked == hook->stopAt ? 1 : 0;
    }
};

TEST_P(CancelTest, StopsAtEveryPacketBoundary)
{
    const CancelCase &c = GetParam();
    // Each poll of a wait that never ends on its own needs the hook; the bounded wait runs out.
    Hook counting{0, 0};
    HidLinkSetCancel(Ask, &counting);
    int whole = c.call();
    int boundaries = counting.asked;
    ASSERT_GT(boundaries, 0);
    size_t wholeWrites = fake::state().writes.size();
    (void)whole;

    // Every boundary of a transfer; of a wait's 1000 polls, the first, second, middle and last.
    std::vector<int> stops;
    for (int stop = 1; stop <= boundaries; ++stop)
        if (boundaries <= 50 || stop <= 2 || stop == boundaries / 2 || stop == boundaries)
            stops.push_back(stop);
    for (int stop : stops) {
        fake::state().writes.clear();
        Hook hook{0, stop};
        HidLinkSetCancel(Ask, &hook);
        EXPECT_EQ(c.call(), -1) << "stopped at boundary " << stop;
        EXPECT_EQ(HidLinkLastError(), HIDLINK_E_CANCELLED) << stop;
        EXPECT_EQ(hook.asked, stop) << "not asked again after it asked to stop";
        ASSERT_FALSE(fake::state().writes.empty());
        EXPECT_LE(fake::state().writes.size(), wholeWrites + 1);
        if (c.closes) {
            // The closing command, 0x1A33 with selector 0, is the last report written.
            std::string last = fake::hex(fake::state().writes.back());
            EXPECT_EQ(last.substr(0, 2) + last.substr(5), "40 03 00 33 1A") << stop << ": " << last;
        }
        EXPECT_EQ(HidLinkIsConnected(), 1);
    }
    HidLinkSetCancel(nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, CancelTest,
    testing::Values(CancelCase{"UploadTableA", [] { return UploadTableA(); }, true},
                    CancelCase{"UploadTableB", [] { return UploadTableB(); }, true},
                    CancelCase{"UploadRawTableB",
                               [] {
                                   const uint32_t words[6] = {1, 2, 3, 4, 5, 6};
                                   return UploadRawTableB(words, 2);
                               },
                               true},
                    CancelCase{"UploadBytesA",
                               [] {
                                   const uint8_t bytes[3] = {1, 2, 3};
                                   return UploadBytesA(bytes, 3);
                               },
                               true},
                    CancelCase{"ReadTableA", [] { return ReadTableA(3); }, true},
                    CancelCase{"ReadTableB", [] { return ReadTableB(3); }, true},
                    CancelCase{"ReadBytesB",
                               [] {
                                   uint8_t bytes[4];
                                   return ReadBytesB(bytes, 4);
                               },
                               true},
                    CancelCase{"Wait0015Bit3Clear", [] { return Wait0015Bit3Clear(); }, false}),
    CaseName());

// The busy poll of 0x1A1A has no end of its own while the device answers busy: the hook ends it.
TEST_F(ContextTest, CancelEndsAnEndlessPoll)
{
    fake::state().devices = {UNIT};
    ASSERT_EQ(HidLinkOpenPath("/dev/hidraw0"), 0);
    AnswerEverything();
    int polls = 0;
    HidLinkSetCancel([](void *arg) { return ++*static_cast<int *>(arg) == 1000 ? 1 : 0; }, &polls);
    int result = -7;
    EXPECT_EQ(Set1A1AAndPoll(&result), -1);
    EXPECT_EQ(result, -7) << "output untouched";
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_CANCELLED);
    EXPECT_EQ(polls, 1000);
    HidLinkSetCancel(nullptr, nullptr);
}

// A hook that never asks to stop changes nothing on the wire.
TEST_F(ContextTest, HookThatNeverStopsChangesNothing)
{
    fake::state().devices = {UNIT};
    ASSERT_EQ(HidLinkOpenPath("/dev/hidraw0"), 0);
    AnswerEverything();
    ASSERT_EQ(AddTableBEntry(1, 2, 3, 4, 0, 0, 0, 0, 5, 6), 0);
    ASSERT_EQ(UploadTableB(), 0);
    std::vector<std::string> without = fake::written();
    fake::state().writes.clear();
    HidLinkSetCancel([](void *) { return 0; }, nullptr);
    ASSERT_EQ(UploadTableB(), 0);
    // The sequence number of the one data header moves on between the two runs.
    std::vector<std::string> with = fake::written();
    ASSERT_EQ(with.size(), without.size());
    HidLinkSetCancel(nullptr, nullptr);
}

} // namespace
