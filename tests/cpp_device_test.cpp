// hidctl::Device (the generated <hidctl/device.hpp>) over libhidctl-sim: two emulated devices
// driven from two threads at once, the errors it throws with their codes, moves, the contexts
// it takes and gives back, and the methods written by hand.
#include <hidctl/device.hpp>

#include "sim/hidapi_sim.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using hidctl::Device;
using hidctl::DeviceError;

static_assert(!std::is_copy_constructible_v<Device> && !std::is_copy_assignable_v<Device>);
static_assert(std::is_nothrow_move_constructible_v<Device> && std::is_nothrow_move_assignable_v<Device>);
static_assert(std::is_base_of_v<std::runtime_error, DeviceError>);

const char SERIAL_1[] = "SIM0001";
const char SERIAL_2[] = "SIM0002";
const int NOTHING_THROWN = -1;

// The code of the DeviceError that `call` threw (kept in *error), NOTHING_THROWN when none.
int CodeOf(const std::function<void()> &call, DeviceError *error = nullptr)
{
    try {
        call();
    } catch (const DeviceError &e) {
        if (error != nullptr)
            *error = e;
        return e.code();
    }
    return NOTHING_THROWN;
}

// Counts the reports a Device writes.
void CountOut(int direction, const uint8_t *, int, void *count)
{
    if (direction == HIDLINK_TRACE_OUT)
        ++*static_cast<int *>(count);
}

void TraceInto(Device &device, int *count)
{
    device.with_context([&] { HidLinkSetTrace(CountOut, count); });
}

// Two emulated devices at power-on (serials SIM0001 and SIM0002), with `faults`.
class CppDevice : public ::testing::Test {
protected:
    void SetUp() override { Reset(nullptr); }

    static void Reset(const char *faults)
    {
        const char *why = SimSetUp(nullptr, faults, "2");
        ASSERT_EQ(why, nullptr) << why;
    }
};

std::vector<hidctl::TableAEntry> EntriesOf(int32_t unit)
{
    std::vector<hidctl::TableAEntry> entries;
    for (int32_t i = 0; i < 8; ++i)
        entries.push_back({i % 4, 3 * unit + i, 1 + (i + unit) % 8, unit % 8, (i & 1) != 0,
                           unit == 2, (i & 2) != 0, false});
    return entries;
}

// One unit's thread: its own context current (which the Device must give back after every
// call), thousands of writes and reads of its own values through its own Device.
void Drive(const char *serial, uint32_t tag, int32_t unit, int *mismatches, std::string *failure)
{
    HidLinkContext *own = HidLinkContextNew();
    HidLinkUse(own);
    try {
        Device device = Device::open_serial(serial);
        for (uint32_t i = 0; i < 4000; ++i) {
            const auto index = static_cast<uint8_t>(i % 64);
            device.set_1a11(index, tag | i, static_cast<uint8_t>(unit));
            if (device.get_1a11(index) != hidctl::Reply1A11{tag | i, unit})
                ++*mismatches;
            if (i % 400 == 0) {
                device.upload_table_a(EntriesOf(unit));
                if (device.read_table_a(8) != EntriesOf(unit))
                    ++*mismatches;
            }
            if (HidLinkCurrent() != own)
                ++*mismatches;
        }
    } catch (const std::exception &e) {
        *failure = e.what();
    }
    HidLinkUse(nullptr);
    HidLinkContextFree(own);
}

TEST_F(CppDevice, TwoDevicesFromTwoThreadsKeepTheirOwnValues)
{
    int mismatches[2] = {0, 0};
    std::string failures[2];
    std::thread first(Drive, SERIAL_1, 0xA1000000u, 1, &mismatches[0], &failures[0]);
    std::thread second(Drive, SERIAL_2, 0xB2000000u, 2, &mismatches[1], &failures[1]);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);

    // Each device holds its own thread's last values and table, none of the other's.
    const struct {
        const char *serial;
        uint32_t tag;
        int32_t unit;
    } units[] = {{SERIAL_1, 0xA1000000u, 1}, {SERIAL_2, 0xB2000000u, 2}};
    for (const auto &u : units) {
        SCOPED_TRACE(u.serial);
        Device device = Device::open_serial(u.serial);
        for (uint32_t index = 0; index < 64; ++index) {
            const uint32_t last = index + 64 * ((3999 - index) / 64); // the last round on it
            EXPECT_EQ(device.get_1a11(static_cast<uint8_t>(index)), (hidctl::Reply1A11{u.tag | last, u.unit}));
        }
        EXPECT_EQ(device.read_table_a(8), EntriesOf(u.unit));
    }
    EXPECT_EQ(HidLinkCurrent(), nullptr);
}

// Faults the Device turns into a DeviceError with the library's code; `open` is a Device open
// on SIM0001 whose reports are counted, so that a refusal can show nothing was sent.
struct ErrorCase {
    const char *what;
    std::function<void(Device &open)> call;
    int code;
};

TEST_F(CppDevice, EachFaultThrowsItsCode)
{
    const ErrorCase cases[] = {
        {"an argument outside its catalogue range", [](Device &d) { d.set_1a10(1, true); },
         HIDLINK_E_ARGUMENT},
        {"a value wider than its bit field", [](Device &d) { d.set_1a24(4); }, HIDLINK_E_ARGUMENT},
        {"a table entry the library refuses",
         [](Device &d) { d.upload_table_a({hidctl::TableAEntry{0, 25, 1, 0}}); }, HIDLINK_E_ARGUMENT},
        {"an empty byte string", [](Device &d) { d.upload_bytes_a({}); }, HIDLINK_E_ARGUMENT},
        {"a read-back count the library refuses", [](Device &d) { d.read_table_a(129); },
         HIDLINK_E_ARGUMENT},
        {"a read-back longer than the library takes", [](Device &d) { d.read_bytes_b(65536); },
         HIDLINK_E_ARGUMENT},
        {"a method of an empty Device", [](Device &) { Device().get_status(); }, HIDLINK_E_NOT_OPEN},
        {"the same device opened twice", [](Device &d) { Device::open_path(d.path()); },
         HIDLINK_E_IN_USE},
        {"the same serial opened twice", [](Device &) { Device::open_serial(SERIAL_1); },
         HIDLINK_E_IN_USE},
        {"a path with no device", [](Device &) { Device::open_path("/no/such/device"); },
         HIDLINK_E_NO_DEVICE},
        {"a serial no device carries", [](Device &) { Device::open_serial("SIM9999"); },
         HIDLINK_E_NO_DEVICE},
        {"no serial", [](Device &) { Device::open_serial(""); }, HIDLINK_E_ARGUMENT},
    };
    Device open = Device::open_serial(SERIAL_1);
    int sent = 0;
    TraceInto(open, &sent);
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceError error(HIDLINK_OK, "", "", {});
        EXPECT_EQ(CodeOf([&] { c.call(open); }, &error), c.code);
        EXPECT_STREQ(error.code_name(), HidLinkErrorName(c.code));
        EXPECT_NE(std::string(error.what()).find(HidLinkErrorName(c.code)), std::string::npos)
            << error.what();
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(HidLinkCurrent(), nullptr);
    }
    EXPECT_EQ(open.last_code(), HIDLINK_E_ARGUMENT); // the last call on it: read_bytes_b
    EXPECT_EQ(open.get_1a11(0), (hidctl::Reply1A11{0, 0})); // still open and working
}

TEST_F(CppDevice, AFailureCarriesTheCallsLinesAndPrintsNothing)
{
    DeviceError error(HIDLINK_OK, "", "", {});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CodeOf([] { Device::open_path("/no/such/device"); }, &error), HIDLINK_E_NO_DEVICE);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(error.messages(), std::vector<std::string>{"ERROR::no 0451:6401 device at /no/such/device"});
    EXPECT_EQ(error.method(), "open_path");
    EXPECT_EQ(error.function(), "HidLinkOpenPath");

    Device first = Device::open_serial(SERIAL_2);
    EXPECT_EQ(CodeOf([&] { Device::open_path(first.path()); }, &error), HIDLINK_E_IN_USE);
    EXPECT_EQ(error.holder(), static_cast<int>(getpid()));
    EXPECT_EQ(error.messages().size(), 1u);
}

TEST_F(CppDevice, AMissingAcknowledgementIsNoFailureButTheLastCode)
{
    Reset("noack");
    Device device = Device::open_serial(SERIAL_2);
    EXPECT_EQ(CodeOf([&] { device.set_1a11(7, 0x01020304u, 5); }), NOTHING_THROWN);
    EXPECT_EQ(device.last_code(), HIDLINK_E_NO_ACK);
    EXPECT_EQ(device.get_1a11(7), (hidctl::Reply1A11{0x01020304u, 5}));
    EXPECT_EQ(device.last_code(), HIDLINK_OK);
}

TEST_F(CppDevice, AVanishedDeviceThrowsAndIsNoLongerConnected)
{
    Reset("disconnect=1");
    Device device = Device::open_serial(SERIAL_1);
    DeviceError error(HIDLINK_OK, "", "", {});
    EXPECT_EQ(CodeOf([&] { device.set_1a11(1, 2, 3); }, &error), HIDLINK_E_WRITE);
    EXPECT_EQ(error.function(), "Set1A11");
    EXPECT_EQ(device.last_code(), HIDLINK_E_WRITE);
    EXPECT_FALSE(device.connected());
    EXPECT_EQ(CodeOf([&] { device.get_status(); }), HIDLINK_E_NOT_OPEN);
}

TEST_F(CppDevice, AMovedFromDeviceIsEmptyAndTheDeviceStaysWithTheNewOwner)
{
    Device a = Device::open_serial(SERIAL_1);
    const std::string pathA = a.path();
    Device b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(a.context(), nullptr);
    EXPECT_EQ(CodeOf([&] { a.get_status(); }), HIDLINK_E_NOT_OPEN);
    b.set_1a11(1, 42, 0);
    EXPECT_EQ(b.get_1a11(1).value, 42u);

    Device c = Device::open_serial(SERIAL_2);
    const std::string pathC = c.path();
    c = std::move(b); // closes SIM0002
    EXPECT_FALSE(b);
    EXPECT_EQ(c.path(), pathA);
    EXPECT_EQ(c.get_1a11(1).value, 42u);
    EXPECT_EQ(CodeOf([&] { Device::open_path(pathC); }), NOTHING_THROWN);
    EXPECT_EQ(CodeOf([&] { Device::open_path(pathA); }), HIDLINK_E_IN_USE);
    { Device last = std::move(c); }
    EXPECT_EQ(CodeOf([&] { Device::open_path(pathA); }), NOTHING_THROWN);
}

TEST_F(CppDevice, EveryDeviceGivesItsContextBack)
{
    for (int i = 0; i < 3 * HIDLINK_MAX_CONTEXTS; ++i) {
        Device device = Device::open_serial(i % 2 == 0 ? SERIAL_1 : SERIAL_2);
        if (i % 3 == 0)
            device.close();
        ASSERT_EQ(CodeOf([&] { device.set_1a24(i % 4); }), i % 3 == 0 ? HIDLINK_E_NOT_OPEN : NOTHING_THROWN)
            << "round " << i;
    }
    // With the pool taken, a Device cannot be made.
    std::vector<HidLinkContext *> taken;
    while (HidLinkContext *ctx = HidLinkContextNew())
        taken.push_back(ctx);
    EXPECT_EQ(taken.size(), static_cast<size_t>(HIDLINK_MAX_CONTEXTS));
    EXPECT_EQ(CodeOf([] { Device::open_serial(SERIAL_1); }), HIDLINK_E_NO_CONTEXT);
    for (HidLinkContext *ctx : taken)
        HidLinkContextFree(ctx);
    EXPECT_EQ(CodeOf([] { Device::open_serial(SERIAL_1); }), NOTHING_THROWN);
}

TEST_F(CppDevice, TheCancelFunctionStopsATransfer)
{
    Device device = Device::open_serial(SERIAL_1);
    int asked = 0;
    device.set_cancel([&] { return ++asked >= 2; });
    EXPECT_EQ(CodeOf([&] { device.upload_table_a(EntriesOf(1)); }), HIDLINK_E_CANCELLED);
    EXPECT_EQ(asked, 2);
    device.set_cancel(nullptr);
    device.upload_table_a(EntriesOf(1));
    EXPECT_EQ(device.read_table_a(8), EntriesOf(1));
    EXPECT_EQ(asked, 2);
}

TEST_F(CppDevice, TheHandWrittenMethodsRoundTrip)
{
    Device device = Device::open_serial(SERIAL_2);
    const WordQuad first = {{1, 2, 0x8000, 0xFFFF}}, second = {{9, 8, 7, 6}};
    device.set_1000(first, second);
    const hidctl::Reply1000 words = device.get_1000();
    EXPECT_EQ(std::vector<uint16_t>(words.first.words, words.first.words + 4),
              std::vector<uint16_t>(first.words, first.words + 4));
    EXPECT_EQ(std::vector<uint16_t>(words.second.words, words.second.words + 4),
              std::vector<uint16_t>(second.words, second.words + 4));

    std::vector<uint8_t> bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(255 - i);
    device.upload_bytes_b(bytes);
    EXPECT_EQ(device.read_bytes_b(200), bytes);

    const std::vector<hidctl::TableBEntry> table = {
        {{3, 24, 8, 7, true, false, true, false}, 0xDEADBEEFu, 1},
        {{0, 0, 1, 0, false, true, false, true}, 0, 0xFFFFFFFFu}};
    device.upload_table_b(table);
    EXPECT_EQ(device.read_table_b(2), table);

    EXPECT_LE(device.get_1aff().size(), static_cast<size_t>(MAX_TEXT_CHARS));
    EXPECT_EQ(device.send_0025_block(std::vector<uint8_t>(600, 0x5A)), 504u);
    std::vector<std::pair<size_t, size_t>> progress;
    device.download(std::vector<uint8_t>(1000, 0xA5),
                    [&](size_t done, size_t total) { progress.emplace_back(done, total); });
    EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{504, 1000}, {1000, 1000}}));
}

} // namespace
