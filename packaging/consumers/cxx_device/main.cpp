// A C++ program outside the hidctl tree that drives devices through hidctl::Device, the class
// of the installed <hidctl/device.hpp>.
//
//   consumer_cxx_device             no device attached: opening fails with the right codes
//   consumer_cxx_device --emulator  linked with libhidctl-sim: two emulated devices at once,
//                                   one thread and one Device each, values that do not cross
//
// Exits 0 when every check holds.
#include <hidctl/device.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> failures{0};

void check(bool ok, const std::string &what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok)
        ++failures;
}

// The code of the hidctl::DeviceError that `call` throws; -1 when it throws none.
int CodeOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const hidctl::DeviceError &e) {
        return e.code();
    }
    return -1;
}

void WithoutDevice()
{
    check(hidctl::Device::list_devices().empty(), "list_devices() lists no device");
    check(CodeOf([] { hidctl::Device::open_serial("SIM0001"); }) == HIDLINK_E_NO_DEVICE,
          "open_serial of a serial no device carries: HIDLINK_E_NO_DEVICE");
    check(CodeOf([] { hidctl::Device::open_path("/no/such/device"); }) == HIDLINK_E_NO_DEVICE,
          "open_path of a path with no device: HIDLINK_E_NO_DEVICE");
    hidctl::Device empty;
    check(!empty && CodeOf([&] { empty.set_1a11(1, 2, 3); }) == HIDLINK_E_NOT_OPEN,
          "a method of an empty Device: HIDLINK_E_NOT_OPEN");
}

// One unit: its own Device in its own thread, writing and reading values tagged with `tag`.
void Unit(const std::string serial, uint32_t tag, bool *ok)
{
    try {
        hidctl::Device device = hidctl::Device::open_serial(serial);
        for (uint32_t i = 0; i < 2000; ++i) {
            const auto index = static_cast<uint8_t>(i % 32);
            device.set_1a11(index, tag | i, static_cast<uint8_t>(tag >> 24));
            hidctl::Reply1A11 back = device.get_1a11(index);
            if (back.value != (tag | i) || back.extra != static_cast<int>(tag >> 24))
                *ok = false;
        }
        device.upload_bytes_a(std::vector<uint8_t>(48, static_cast<uint8_t>(tag >> 24)));
        *ok = *ok && device.read_bytes_a(48) == std::vector<uint8_t>(48, static_cast<uint8_t>(tag >> 24));
    } catch (const std::exception &e) {
        std::printf("%s: %s\n", serial.c_str(), e.what());
        *ok = false;
    }
}

void WithEmulator()
{
    std::vector<HidLinkDevice> devices = hidctl::Device::list_devices();
    check(devices.size() == 2, "list_devices() lists the two emulated devices");
    if (devices.size() != 2)
        return;
    const uint32_t tags[2] = {0x11000000u, 0x22000000u};
    bool ok[2] = {true, true};
    std::thread first(Unit, std::string(devices[0].serial), tags[0], &ok[0]);
    std::thread second(Unit, std::string(devices[1].serial), tags[1], &ok[1]);
    first.join();
    second.join();
    check(ok[0] && ok[1], "two threads, one Device each, read back their own values");
    for (size_t k = 0; k < 2; ++k) {
        hidctl::Device device = hidctl::Device::open_path(devices[k].path);
        bool own = true;
        for (uint8_t index = 0; index < 32; ++index)
            own = own && (device.get_1a11(index).value & 0xFF000000u) == tags[k];
        check(own, std::string(devices[k].serial) + " holds its own thread's values only");
        check(CodeOf([&] { hidctl::Device::open_serial(devices[k].serial); }) == HIDLINK_E_IN_USE,
              "the same device opened twice: HIDLINK_E_IN_USE");
        hidctl::Device moved = std::move(device);
        check(!device && moved && moved.get_1a11(0).value >> 24 == tags[k] >> 24,
              "a moved Device keeps the connection, the moved-from one is empty");
    }
    check(HidLinkCurrent() == nullptr, "the thread's own context is current again");
}

} // namespace

int main(int argc, char **argv)
{
    const bool emulator = argc > 1 && std::strcmp(argv[1], "--emulator") == 0;
    if (emulator)
        setenv("HIDCTL_SIM_DEVICES", "2", 1); // read by the emulator at its first use
    if (emulator)
        WithEmulator();
    else
        WithoutDevice();
    const char *label = emulator ? " (emulator)" : "";
    if (failures != 0) {
        std::printf("hidctl C++ Device consumer%s: %d check(s) FAILED\n", label, failures.load());
        return 1;
    }
    std::printf("hidctl C++ Device consumer%s: every check holds\n", label);
    return 0;
}
