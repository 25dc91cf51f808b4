// The hid_* functions the library calls, served in-process by emulated devices. A read with
// nothing queued is a timeout at once: the emulator answers every packet before hid_write
// returns, so waiting could bring nothing more.
#include "hidapi_sim.h"

#include <hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../link/link.h"
#include "state.h"

struct hid_device_ {
    bool open;
};

namespace hidsim {

const char SIM_DEVICE_PATH[] = "hidctl-sim:0451:6401";

namespace {

constexpr unsigned short RELEASE = 0x0100; // bcdDevice, as the gadget has it

struct SimDeviceSlot {
    Model model;
    hid_device_ handle;
    hid_device_info info;
    char path[sizeof SIM_DEVICE_PATH + 4];
    char serial[8];
    wchar_t wide_serial[8];
};

SimDeviceSlot g_devices[SIM_DEVICES_MAX];
unsigned g_count = 1;
bool g_ready = false; // the devices have been set up
bool g_fresh = false; // the state file is replaced, not loaded (SimStartFresh)
wchar_t g_manufacturer[] = L"hidctl";
wchar_t g_product[] = L"hidctl device emulator";
std::string g_reason;  // what SimSetUp last refused

void Name(unsigned i)
{
    SimDeviceSlot &d = g_devices[i];
    if (i == 0)
        snprintf(d.path, sizeof d.path, "%s", SIM_DEVICE_PATH);
    else
        snprintf(d.path, sizeof d.path, "%s:%u", SIM_DEVICE_PATH, i + 1);
    snprintf(d.serial, sizeof d.serial, "SIM%04u", i + 1);
    for (size_t k = 0; k < sizeof d.serial; ++k)
        d.wide_serial[k] = static_cast<wchar_t>(d.serial[k]);
}

void ResetAll(const Config *config, const Faults *faults, unsigned count)
{
    g_count = count;
    for (unsigned i = 0; i < SIM_DEVICES_MAX; ++i) {
        ModelReset(&g_devices[i].model, config, faults);
        Name(i);
    }
    g_ready = true;
}

size_t StateDevices(StateDevice *out)
{
    for (unsigned i = 0; i < g_count; ++i)
        out[i] = {&g_devices[i].model, g_devices[i].serial};
    return g_count;
}

// Parses the texts and loads the state file; false with the reason (and the exit status it
// calls for) when refused, nothing changed.
bool SetUp(const char *config, const char *faults, const char *devices, std::string *reason, int *status)
{
    Config parsedConfig;
    Faults parsedFaults;
    ParseError error;
    *status = 2;
    if (!ParseConfig(config, &parsedConfig, &error)) {
        *reason = std::string("HIDCTL_SIM_CONFIG=\"") + config + "\" is refused: " + error.text;
        return false;
    }
    if (!ParseFaults(faults, &parsedFaults, &error)) {
        *reason = std::string("HIDCTL_SIM_FAULTS=\"") + faults + "\" is refused: " + error.text;
        return false;
    }
    unsigned count = 1;
    if (devices != nullptr && *devices != 0) {
        char *end = nullptr;
        unsigned long n = strtoul(devices, &end, 10);
        if (*devices < '0' || *devices > '9' || *end != 0 || n < 1 || n > SIM_DEVICES_MAX) {
            *reason = std::string("HIDCTL_SIM_DEVICES=\"") + devices + "\" is refused: the value must be a number from 1 to " +
                      std::to_string(SIM_DEVICES_MAX);
            return false;
        }
        count = static_cast<unsigned>(n);
    }
    // The devices as they will be, built aside: a refused state file leaves the old ones.
    static SimDeviceSlot saved[SIM_DEVICES_MAX];
    memcpy(static_cast<void *>(saved), g_devices, sizeof saved);
    bool wasReady = g_ready;
    unsigned oldCount = g_count;
    ResetAll(&parsedConfig, &parsedFaults, count);
    const char *state = getenv("HIDCTL_SIM_STATE");
    if (state != nullptr && *state != 0) {
        StateDevice list[SIM_DEVICES_MAX];
        std::string why;
        if (!StateFileOpen(state, list, StateDevices(list), &why, g_fresh)) {
            memcpy(static_cast<void *>(g_devices), saved, sizeof saved);
            g_ready = wasReady;
            g_count = oldCount;
            *reason = std::string("the state file ") + state + " is refused: " + why;
            *status = 1;
            return false;
        }
    } else {
        StateFileClose();
    }
    // Handles stay open across a set-up.
    for (unsigned i = 0; i < SIM_DEVICES_MAX; ++i)
        g_devices[i].handle = saved[i].handle;
    return true;
}

SimDeviceSlot *Ready()
{
    if (!g_ready) {
        std::string reason;
        int status;
        if (!SetUp(getenv("HIDCTL_SIM_CONFIG"), getenv("HIDCTL_SIM_FAULTS"), getenv("HIDCTL_SIM_DEVICES"), &reason,
                   &status)) {
            fprintf(stderr, "hidctl-sim: %s\n", reason.c_str());
            exit(status);
        }
    }
    return g_devices;
}

SimDeviceSlot *Owner(hid_device *dev)
{
    SimDeviceSlot *devices = Ready();
    for (unsigned i = 0; i < g_count; ++i)
        if (dev == &devices[i].handle && devices[i].handle.open)
            return &devices[i];
    return nullptr;
}

void Save()
{
    StateDevice list[SIM_DEVICES_MAX];
    std::string why;
    if (!StateFileSave(list, StateDevices(list), &why)) {
        fprintf(stderr, "hidctl-sim: the state file %s cannot be saved: %s\n", getenv("HIDCTL_SIM_STATE"),
                why.c_str());
        exit(1);
    }
}

} // namespace

Model *SimDevice(unsigned index) { return &Ready()[index < SIM_DEVICES_MAX ? index : 0].model; }

unsigned SimDeviceCount()
{
    Ready();
    return g_count;
}

void SimDeviceReset(const Config *config, const Faults *faults, unsigned count)
{
    ResetAll(config, faults, count >= 1 && count <= SIM_DEVICES_MAX ? count : 1);
}

} // namespace hidsim

extern "C" {

const char *SimSetUp(const char *config, const char *faults, const char *devices)
{
    int status;
    if (hidsim::SetUp(config, faults, devices, &hidsim::g_reason, &status))
        return nullptr;
    return hidsim::g_reason.c_str();
}

void SimStartFresh(void) { hidsim::g_fresh = true; }

int hid_init(void)
{
    hidsim::Ready();
    return 0;
}

int hid_exit(void) { return 0; }

hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    hidsim::SimDeviceSlot *devices = hidsim::Ready();
    if ((vendor_id != 0 && vendor_id != MY_VID) || (product_id != 0 && product_id != MY_PID))
        return nullptr;
    // Static records: the library frees each list before it enumerates again.
    hid_device_info *first = nullptr;
    hid_device_info **link = &first;
    for (unsigned i = 0; i < hidsim::g_count; ++i) {
        hidsim::SimDeviceSlot &d = devices[i];
        if (!hidsim::ModelConnected(&d.model))
            continue;
        hid_device_info &info = d.info;
        memset(&info, 0, sizeof info);
        info.path = d.path;
        info.vendor_id = MY_VID;
        info.product_id = MY_PID;
        info.serial_number = d.wide_serial;
        info.release_number = hidsim::RELEASE;
        info.manufacturer_string = hidsim::g_manufacturer;
        info.product_string = hidsim::g_product;
        info.interface_number = 0;
        info.bus_type = HID_API_BUS_USB;
        *link = &info;
        link = &info.next;
    }
    return first;
}

void hid_free_enumeration(hid_device_info *) {}

hid_device *hid_open_path(const char *path)
{
    hidsim::SimDeviceSlot *devices = hidsim::Ready();
    for (unsigned i = 0; path != nullptr && i < hidsim::g_count; ++i) {
        hidsim::SimDeviceSlot &d = devices[i];
        if (strcmp(path, d.path) == 0 && hidsim::ModelConnected(&d.model)) {
            d.handle.open = true;
            return &d.handle;
        }
    }
    return nullptr;
}

// data[0] is the report ID; the device receives the 64 bytes behind it, zero-padded.
int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    hidsim::SimDeviceSlot *d = hidsim::Owner(dev);
    if (d == nullptr || data == nullptr || length == 0)
        return -1;
    uint8_t report[hidsim::REPORT_SIZE] = {};
    size_t n = length - 1 < sizeof report ? length - 1 : sizeof report;
    memcpy(report, data + 1, n);
    if (!hidsim::ModelReceive(&d->model, report))
        return -1;
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int)
{
    hidsim::SimDeviceSlot *d = hidsim::Owner(dev);
    if (d == nullptr || data == nullptr || !hidsim::ModelConnected(&d->model))
        return -1;
    uint8_t report[hidsim::REPORT_SIZE];
    if (!hidsim::ModelTake(&d->model, report))
        return 0;
    size_t n = length < sizeof report ? length : sizeof report;
    memcpy(data, report, n);
    return static_cast<int>(n);
}

void hid_close(hid_device *dev)
{
    hidsim::SimDeviceSlot *d = hidsim::Owner(dev);
    if (d != nullptr) {
        d->handle.open = false;
        hidsim::Save();
    }
}

} // extern "C"
