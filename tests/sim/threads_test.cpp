// The emulator under several threads, at the hid_* level: N threads on N devices each read
// back only what they wrote; a device is open through one handle at a time in the process
// (EBUSY for a second open until the first is closed); the state file saved at every close
// keeps every device's latest state; the set-up at the first call of any thread happens
// once. Packets are built here byte by byte, as the device takes them.
#include <errno.h>
#include <hidapi.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/hidapi_sim.h"
#include "sim/state.h"
#include "sim_fixture.h"

namespace {

constexpr unsigned DEVICES = 8;

// Lets `count` threads past together, so that their next calls race.
class StartGate {
public:
    explicit StartGate(unsigned count) : count_(count) {}
    void Pass()
    {
        arrived_.fetch_add(1);
        while (arrived_.load() < count_)
            std::this_thread::yield();
    }

private:
    unsigned count_;
    std::atomic<unsigned> arrived_{0};
};

// Runs body(i) on thread i, for i below count, all started together.
void OnThreads(unsigned count, const std::function<void(unsigned)> &body)
{
    StartGate gate(count);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back([&gate, &body, i] {
            gate.Pass();
            body(i);
        });
    for (std::thread &t : threads)
        t.join();
}

std::string PathOf(unsigned device)
{
    return device == 0 ? std::string(hidsim::SIM_DEVICE_PATH)
                       : std::string(hidsim::SIM_DEVICE_PATH) + ":" + std::to_string(device + 1);
}

std::vector<std::string> ListedPaths()
{
    std::vector<std::string> paths;
    hid_device_info *list = hid_enumerate(0x0451, 0x6401);
    for (const hid_device_info *d = list; d != nullptr; d = d->next)
        paths.push_back(d->path);
    hid_free_enumeration(list);
    return paths;
}

std::vector<std::string> AllPaths()
{
    std::vector<std::string> paths;
    for (unsigned i = 0; i < DEVICES; ++i)
        paths.push_back(PathOf(i));
    return paths;
}

// One device's side of the wire as a host drives it. A packet: the first report carries the
// flags, the sequence number, the length (two code bytes and the parameters, little-endian)
// and data bytes 0-59; each further report carries 64 data bytes. A reply comes back the
// same way, its first report holding flags, sequence number and length.
class Host {
public:
    explicit Host(hid_device *dev) : dev_(dev) {}

    // Sends a packet; "" when every report went, else what failed.
    std::string Send(uint8_t flags, uint16_t code, const std::vector<uint8_t> &params)
    {
        ++seq_;
        std::vector<uint8_t> data = {static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)};
        data.insert(data.end(), params.begin(), params.end());
        unsigned char report[65] = {0, flags, seq_, static_cast<uint8_t>(data.size() & 0xFF),
                                    static_cast<uint8_t>(data.size() >> 8)};
        size_t at = data.size() < 60 ? data.size() : 60;
        std::memcpy(report + 5, data.data(), at);
        if (hid_write(dev_, report, sizeof report) != 65)
            return "a write failed";
        while (at < data.size()) {
            std::memset(report, 0, sizeof report);
            size_t n = data.size() - at < 64 ? data.size() - at : 64;
            std::memcpy(report + 1, data.data() + at, n);
            at += n;
            if (hid_write(dev_, report, sizeof report) != 65)
                return "a continuation write failed";
        }
        return "";
    }

    // Takes one reply and checks its flags and sequence number; its data in *data.
    std::string Receive(uint8_t flags, std::vector<uint8_t> *data)
    {
        unsigned char report[64];
        if (hid_read_timeout(dev_, report, sizeof report, 0) != 64)
            return "no reply";
        if (report[0] != flags || report[1] != seq_)
            return "a reply with flags " + std::to_string(report[0]) + " and sequence " + std::to_string(report[1]) +
                   ", not " + std::to_string(flags) + " and " + std::to_string(seq_);
        size_t length = size_t{report[2]} | size_t{report[3]} << 8;
        data->assign(report + 4, report + 4 + (length < 60 ? length : 60));
        while (data->size() < length) {
            if (hid_read_timeout(dev_, report, sizeof report, 0) != 64)
                return "a reply cut short";
            size_t n = length - data->size() < 64 ? length - data->size() : 64;
            data->insert(data->end(), report, report + n);
        }
        return "";
    }

    // A write with an acknowledgement asked for (flags 0x40): answered 0x40, data byte 0 = 0.
    std::string Set(uint16_t code, const std::vector<uint8_t> &params)
    {
        std::string fault = Send(0x40, code, params);
        std::vector<uint8_t> ack;
        if (fault.empty())
            fault = Receive(0x40, &ack);
        if (fault.empty() && ack != std::vector<uint8_t>{0})
            fault = "an acknowledgement with an error";
        return fault;
    }

    // A read request (flags 0x80): answered with flags 0xC0 and the reply data.
    std::string Get(uint16_t code, const std::vector<uint8_t> &params, std::vector<uint8_t> *reply)
    {
        std::string fault = Send(0x80, code, params);
        return fault.empty() ? Receive(0xC0, reply) : fault;
    }

private:
    hid_device *dev_;
    uint8_t seq_ = 0;
};

// What one thread does on its device in round k: its writes and read-backs, "" when every
// answer was its own.
using Round = std::string (*)(Host &host, unsigned device, unsigned k);

// 0x1A11 at index k % 256: index, 32-bit value, extra byte; the read answers the same six
// bytes. The value and the extra byte name the device.
std::string ValuesRound(Host &host, unsigned device, unsigned k)
{
    uint8_t index = static_cast<uint8_t>(k);
    uint32_t value = device << 24 | k;
    std::vector<uint8_t> params = {index,
                                   static_cast<uint8_t>(value),
                                   static_cast<uint8_t>(value >> 8),
                                   static_cast<uint8_t>(value >> 16),
                                   static_cast<uint8_t>(value >> 24),
                                   static_cast<uint8_t>(0xA0 | device)};
    std::string fault = host.Set(0x1A11, params);
    std::vector<uint8_t> reply;
    if (fault.empty())
        fault = host.Get(0x1A11, {index}, &reply);
    if (fault.empty() && reply != params)
        fault = "0x1A11 read back another value";
    return fault;
}

// Table A whole: 0x1A33 selector 2, 0x1A32 index 0, 0x1A34 with 128 entries of 3 bytes (386
// bytes with the code: 7 reports); the read answers the 384 bytes in 7 reports. Each entry
// names the device, the round and itself.
std::string TableARound(Host &host, unsigned device, unsigned k)
{
    std::vector<uint8_t> table;
    for (unsigned e = 0; e < 128; ++e)
        table.insert(table.end(), {static_cast<uint8_t>(device), static_cast<uint8_t>(k), static_cast<uint8_t>(e)});
    std::string fault = host.Set(0x1A33, {2});
    if (fault.empty())
        fault = host.Set(0x1A32, {0});
    if (fault.empty())
        fault = host.Set(0x1A34, table);
    std::vector<uint8_t> reply;
    if (fault.empty())
        fault = host.Get(0x1A34, {}, &reply);
    if (fault.empty() && reply != table)
        fault = "table A read back other entries";
    return fault;
}

struct CrosstalkCase {
    const char *name;
    Round round;
    unsigned rounds;
};

const CrosstalkCase kCrosstalk[] = {
    {"Values1A11", ValuesRound, 20000},
    {"TableA", TableARound, 5000},
};

class DevicesTest : public testing::Test {
protected:
    void SetUp() override { hidsim::SimDeviceReset(nullptr, nullptr, DEVICES); }
    void TearDown() override { hidsim::SimDeviceReset(nullptr, nullptr, 1); }
};

class CrosstalkTest : public DevicesTest, public testing::WithParamInterface<CrosstalkCase> {};

// Each thread also lists the devices now and then, which reads every device's state.
TEST_P(CrosstalkTest, EachThreadReadsBackOnlyWhatItWrote)
{
    const CrosstalkCase &c = GetParam();
    std::vector<std::string> faults(DEVICES);
    OnThreads(DEVICES, [&](unsigned device) {
        hid_device *dev = hid_open_path(PathOf(device).c_str());
        if (dev == nullptr) {
            faults[device] = "not opened";
            return;
        }
        Host host(dev);
        for (unsigned k = 0; k < c.rounds && faults[device].empty(); ++k) {
            std::string fault = c.round(host, device, k);
            if (fault.empty() && k % 256 == 0 && ListedPaths() != AllPaths())
                fault = "the list of devices changed";
            if (!fault.empty())
                faults[device] = "round " + std::to_string(k) + ": " + fault;
        }
        hid_close(dev);
    });
    for (unsigned device = 0; device < DEVICES; ++device) {
        EXPECT_EQ(faults[device], "") << "device " << device;
        EXPECT_EQ(hidsim::ModelPending(hidsim::SimDevice(device)), 0u) << "device " << device;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, CrosstalkTest, testing::ValuesIn(kCrosstalk), CaseName());

// Opens of one device, a line of what each call gave: 1 or 0 for a handle or none, and the
// errno of a refused open.
std::string Opened(hid_device *dev)
{
    if (dev != nullptr)
        return "1";
    int error = errno;
    return error == EBUSY ? "0 EBUSY" : error == ENOENT ? "0 ENOENT" : error == ENODEV ? "0 ENODEV" : "0 other";
}

struct OpenCase {
    const char *name;
    std::string (*run)(); // leaves every handle it opened closed
    const char *expected;
};

// clang-format off
const OpenCase kOpens[] = {
    {"SecondOpenIsRefused", [] {
         hid_device *first = hid_open_path(PathOf(0).c_str());
         std::string second = Opened(hid_open_path(PathOf(0).c_str()));
         hid_close(first);
         return Opened(first) + " " + second;
     }, "1 0 EBUSY"},
    {"OpenAgainAfterClose", [] {
         hid_device *first = hid_open_path(PathOf(0).c_str());
         hid_close(first);
         hid_device *again = hid_open_path(PathOf(0).c_str());
         std::string line = Opened(first) + " " + Opened(again);
         hid_close(again);
         return line;
     }, "1 1"},
    {"RefusedFromAnotherThread", [] {
         hid_device *first = hid_open_path(PathOf(3).c_str());
         std::string second;
         std::thread([&second] { second = Opened(hid_open_path(PathOf(3).c_str())); }).join();
         hid_close(first);
         return Opened(first) + " " + second;
     }, "1 0 EBUSY"},
    {"OtherDevicesStillOpen", [] {
         hid_device *a = hid_open_path(PathOf(0).c_str());
         hid_device *b = hid_open_path(PathOf(1).c_str());
         hid_device *c = hid_open_path(PathOf(DEVICES - 1).c_str());
         std::string line = Opened(a) + " " + Opened(b) + " " + Opened(c);
         hid_close(a);
         hid_close(b);
         hid_close(c);
         return line;
     }, "1 1 1"},
    // A closed handle is dead: a write through it fails, and the device opens again.
    {"ClosedHandleIsDead", [] {
         hid_device *first = hid_open_path(PathOf(0).c_str());
         hid_close(first);
         unsigned char report[65] = {0, 0x40, 1, 3, 0, 0x02, 0x1A, 6};
         int written = hid_write(first, report, sizeof report);
         hid_device *second = hid_open_path(PathOf(0).c_str());
         std::string line = std::to_string(written) + " " + Opened(second);
         hid_close(second);
         return line;
     }, "-1 1"},
    {"NoSuchDevice", [] { return Opened(hid_open_path((PathOf(0) + ":99").c_str())); }, "0 ENOENT"},
    // A device gone (the disconnect fault at its first report) is not busy: it is not there.
    {"DisconnectedDevice", [] {
         hidsim::Faults faults = {};
         faults.disconnect_at = 1;
         hidsim::ModelSetFaults(hidsim::SimDevice(2), &faults);
         hid_device *first = hid_open_path(PathOf(2).c_str());
         unsigned char report[65] = {0, 0x40, 1, 3, 0, 0x02, 0x1A, 6};
         int written = hid_write(first, report, sizeof report);
         hid_close(first);
         return Opened(first) + " " + std::to_string(written) + " " + Opened(hid_open_path(PathOf(2).c_str()));
     }, "1 -1 0 ENODEV"},
};
// clang-format on

class OpenTest : public DevicesTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, OneHandlePerDevice)
{
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Opens, OpenTest, testing::ValuesIn(kOpens), CaseName());

// Threads that open one device at once: one of them has it, every other is refused as busy.
TEST_F(DevicesTest, OneOfTheRacingOpensWins)
{
    for (unsigned round = 0; round < 200; ++round) {
        std::vector<hid_device *> handles(DEVICES);
        std::vector<int> errors(DEVICES);
        OnThreads(DEVICES, [&](unsigned i) {
            handles[i] = hid_open_path(PathOf(round % DEVICES).c_str());
            errors[i] = errno;
        });
        unsigned opened = 0, busy = 0;
        for (unsigned i = 0; i < DEVICES; ++i) {
            opened += handles[i] != nullptr;
            busy += handles[i] == nullptr && errors[i] == EBUSY;
            hid_close(handles[i]);
        }
        ASSERT_EQ(Line(opened, busy), Line(1u, DEVICES - 1)) << "round " << round;
    }
}

// Every close saves every device: with closes on every thread, each save waits for the one
// before, and the file keeps each device's latest value (and one each set at the start).
TEST_F(DevicesTest, SavesAtCloseKeepEveryDevice)
{
    char dir[] = "/tmp/sim-threads-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/devices.state";
    setenv("HIDCTL_SIM_STATE", file.c_str(), 1);
    ASSERT_EQ(SimSetUp(nullptr, nullptr, std::to_string(DEVICES).c_str()), nullptr);
    constexpr unsigned ROUNDS = 15;
    std::vector<std::string> faults(DEVICES);
    OnThreads(DEVICES, [&](unsigned device) {
        for (unsigned k = 0; k < ROUNDS && faults[device].empty(); ++k) {
            hid_device *dev = hid_open_path(PathOf(device).c_str());
            if (dev == nullptr) {
                faults[device] = "not opened";
                return;
            }
            Host host(dev);
            if (k == 0)
                faults[device] = ValuesRound(host, device, 200);
            if (faults[device].empty())
                faults[device] = ValuesRound(host, device, 7 + 256 * k);
            hid_close(dev);
        }
    });
    for (unsigned device = 0; device < DEVICES; ++device)
        EXPECT_EQ(faults[device], "") << "device " << device;

    // The file, loaded into devices at power-on: the value of round 200 at index 200 and the
    // last round's at index 7, both with the device's number in the value's top byte.
    ASSERT_EQ(SimSetUp(nullptr, nullptr, std::to_string(DEVICES).c_str()), nullptr);
    for (unsigned device = 0; device < DEVICES; ++device) {
        const hidsim::Model *m = hidsim::SimDevice(device);
        uint8_t d = static_cast<uint8_t>(device);
        EXPECT_EQ(std::vector<uint8_t>(m->values_1A11[200], m->values_1A11[200] + 6),
                  (std::vector<uint8_t>{200, 0xC8, 0x00, 0x00, d, static_cast<uint8_t>(0xA0 | d)}))
            << "device " << device;
        EXPECT_EQ(std::vector<uint8_t>(m->values_1A11[7], m->values_1A11[7] + 6),
                  (std::vector<uint8_t>{7, 0x07, 0x0E, 0x00, d, static_cast<uint8_t>(0xA0 | d)}))
            << "device " << device;
    }
    unsetenv("HIDCTL_SIM_STATE");
    ASSERT_EQ(SimSetUp(nullptr, nullptr, nullptr), nullptr);
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    std::filesystem::remove_all(dir);
}

// The first calls of a program, each thread's a different one, racing: the devices are set
// up once, from the environment and the state file, before any thread's call is served. Run
// in a process of its own (a death test re-runs the program), where nothing came before;
// exits 0 when every thread found the state the file gave it and kept what it wrote, else 1
// with the faults on standard error.
void RaceTheFirstCalls(const std::string &dir, const std::string &file)
{
    alarm(10); // a set-up that waits for itself ends the run, a failure, instead of hanging
    setenv("HIDCTL_SIM_DEVICES", std::to_string(DEVICES).c_str(), 1);
    setenv("HIDCTL_SIM_STATE", file.c_str(), 1);
    std::vector<std::string> faults(DEVICES);
    OnThreads(DEVICES, [&](unsigned device) {
        std::string &fault = faults[device];
        hid_device *dev = nullptr;
        switch (device % 4) {
        case 0:
            hid_init();
            break;
        case 1:
            if (ListedPaths() != AllPaths())
                fault = "listed other devices";
            break;
        case 2:
            hid_close(nullptr);
            break;
        default:
            dev = hid_open_path(PathOf(device).c_str());
        }
        if (dev == nullptr)
            dev = hid_open_path(PathOf(device).c_str());
        if (dev == nullptr) {
            fault = "not opened";
            return;
        }
        Host host(dev);
        std::vector<uint8_t> seeded;
        if (fault.empty())
            fault = host.Get(0x1A11, {9}, &seeded);
        if (fault.empty() && seeded != std::vector<uint8_t>{9, static_cast<uint8_t>(device), 0, 0, 0x5E, 0})
            fault = "the state file's value was not loaded";
        for (unsigned k = 0; k < 50 && fault.empty(); ++k)
            fault = ValuesRound(host, device, 10 + k);
        hid_close(dev);
    });
    // Nothing set up again after a thread had written.
    for (unsigned device = 0; device < DEVICES; ++device)
        if (faults[device].empty() && hidsim::SimDevice(device)->values_1A11[59][5] != (0xA0 | device))
            faults[device] = "lost what it wrote";
    std::filesystem::remove_all(dir);
    bool ok = true;
    for (unsigned device = 0; device < DEVICES; ++device)
        if (!faults[device].empty()) {
            fprintf(stderr, "device %u: %s\n", device, faults[device].c_str());
            ok = false;
        }
    exit(ok ? 0 : 1);
}

hidsim::Model g_seeded[DEVICES];

TEST(FirstCalls, SetUpOnceWhileThreadsRace)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (unsigned run = 0; run < 10; ++run) {
        // A state file with a value of each device's own at 0x1A11 index 9.
        char dir[] = "/tmp/sim-first-calls-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string file = std::string(dir) + "/devices.state";
        hidsim::StateDevice list[DEVICES];
        static const char *const serials[DEVICES] = {"SIM0001", "SIM0002", "SIM0003", "SIM0004",
                                                     "SIM0005", "SIM0006", "SIM0007", "SIM0008"};
        for (unsigned device = 0; device < DEVICES; ++device) {
            hidsim::ModelReset(&g_seeded[device], nullptr, nullptr);
            const uint8_t value[6] = {9, static_cast<uint8_t>(device), 0, 0, 0x5E, 0};
            std::memcpy(g_seeded[device].values_1A11[9], value, sizeof value);
            list[device] = {&g_seeded[device], serials[device]};
        }
        std::ofstream(file) << hidsim::StateText(list, DEVICES, "");
        EXPECT_EXIT(RaceTheFirstCalls(dir, file), testing::ExitedWithCode(0), "") << "run " << run;
        std::filesystem::remove_all(dir);
        if (HasFailure())
            break;
    }
}

} // namespace
