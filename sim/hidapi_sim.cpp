// The hid_* functions the library calls, served in-process by one emulated device. A read
// with nothing queued is a timeout at once: the emulator answers every packet before hid_write
// returns, so waiting could bring nothing more.
#include "hidapi_sim.h"

#include <hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../link/link.h"

struct hid_device_ {
    bool open;
};

namespace hidsim {

const char SIM_DEVICE_PATH[] = "hidctl-sim:0451:6401";

namespace {

Model g_model;
bool g_ready = false;     // g_model has been set up
bool g_settings_ok = true; // the environment's settings parsed
hid_device_ g_handle = {false};
hid_device_info g_info;
char g_path[sizeof SIM_DEVICE_PATH];
wchar_t g_manufacturer[] = L"hidctl";
wchar_t g_product[] = L"hidctl device emulator";
wchar_t g_serial[] = L"SIM0001";

// HIDCTL_SIM_STATE=FILE keeps the device's state from one program run to the next, so that
// separate runs (a set, then a get) talk to the same device. The settings and faults still come
// from the environment of each run.
const char STATE_MAGIC[8] = {'h', 'i', 'd', 's', 'i', 'm', 0, 1};

bool LoadState(const char *path, Model *model)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return false;
    char magic[sizeof STATE_MAGIC];
    uint32_t size = 0;
    bool ok = fread(magic, 1, sizeof magic, file) == sizeof magic &&
              memcmp(magic, STATE_MAGIC, sizeof magic) == 0 &&
              fread(&size, sizeof size, 1, file) == 1 && size == sizeof(Model) &&
              fread(model, sizeof(Model), 1, file) == 1;
    fclose(file);
    return ok;
}

void SaveState()
{
    const char *path = getenv("HIDCTL_SIM_STATE");
    if (path == nullptr || *path == 0 || !ModelConnected(&g_model))
        return;
    char temporary[4096];
    if (snprintf(temporary, sizeof temporary, "%s.tmp", path) >= static_cast<int>(sizeof temporary))
        return;
    FILE *file = fopen(temporary, "wb");
    if (file == nullptr)
        return;
    uint32_t size = sizeof(Model);
    bool ok = fwrite(STATE_MAGIC, 1, sizeof STATE_MAGIC, file) == sizeof STATE_MAGIC &&
              fwrite(&size, sizeof size, 1, file) == 1 &&
              fwrite(&g_model, sizeof(Model), 1, file) == 1;
    ok = fclose(file) == 0 && ok;
    if (ok)
        rename(temporary, path);
    else
        remove(temporary);
}

void SetUpFromEnvironment()
{
    Config config = DefaultConfig();
    Faults faults = {};
    const char *configText = getenv("HIDCTL_SIM_CONFIG");
    const char *faultText = getenv("HIDCTL_SIM_FAULTS");
    if (!ParseConfig(configText, &config)) {
        fprintf(stderr, "hidctl-sim: cannot use HIDCTL_SIM_CONFIG=\"%s\"\n", configText);
        g_settings_ok = false;
    }
    if (!ParseFaults(faultText, &faults)) {
        fprintf(stderr, "hidctl-sim: cannot use HIDCTL_SIM_FAULTS=\"%s\"\n", faultText);
        g_settings_ok = false;
    }
    ModelReset(&g_model, &config, &faults);
    const char *state = getenv("HIDCTL_SIM_STATE");
    if (state != nullptr && *state != 0) {
        static Model saved;
        if (LoadState(state, &saved) && ModelConnected(&saved) && ModelPending(&saved) == 0) {
            saved.config = config;
            g_model = saved;
            ModelSetFaults(&g_model, &faults);
        }
    }
    g_ready = true;
}

Model *Device()
{
    if (!g_ready)
        SetUpFromEnvironment();
    return &g_model;
}

bool Usable(hid_device *dev) { return dev == &g_handle && g_handle.open; }

} // namespace

Model *SimDevice() { return Device(); }

void SimDeviceReset(const Config *config, const Faults *faults)
{
    ModelReset(&g_model, config, faults);
    g_ready = true;
    g_settings_ok = true;
}

} // namespace hidsim

using hidsim::Device;

extern "C" {

int hid_init(void)
{
    Device();
    return hidsim::g_settings_ok ? 0 : -1;
}

int hid_exit(void) { return 0; }

hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    if (!hidsim::ModelConnected(Device()))
        return nullptr;
    if ((vendor_id != 0 && vendor_id != MY_VID) || (product_id != 0 && product_id != MY_PID))
        return nullptr;
    // One static record: the library frees each list before it enumerates again.
    hid_device_info &info = hidsim::g_info;
    memset(&info, 0, sizeof info);
    memcpy(hidsim::g_path, hidsim::SIM_DEVICE_PATH, sizeof hidsim::g_path);
    info.path = hidsim::g_path;
    info.vendor_id = MY_VID;
    info.product_id = MY_PID;
    info.serial_number = hidsim::g_serial;
    info.manufacturer_string = hidsim::g_manufacturer;
    info.product_string = hidsim::g_product;
    info.interface_number = 0;
    info.bus_type = HID_API_BUS_USB;
    return &info;
}

void hid_free_enumeration(hid_device_info *) {}

hid_device *hid_open_path(const char *path)
{
    if (path == nullptr || strcmp(path, hidsim::SIM_DEVICE_PATH) != 0 ||
        !hidsim::ModelConnected(Device()))
        return nullptr;
    hidsim::g_handle.open = true;
    return &hidsim::g_handle;
}

// data[0] is the report ID; the device receives the 64 bytes behind it, zero-padded.
int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    if (!hidsim::Usable(dev) || data == nullptr || length == 0)
        return -1;
    uint8_t report[hidsim::REPORT_SIZE] = {};
    size_t n = length - 1 < sizeof report ? length - 1 : sizeof report;
    memcpy(report, data + 1, n);
    if (!hidsim::ModelReceive(Device(), report))
        return -1;
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int)
{
    if (!hidsim::Usable(dev) || data == nullptr)
        return -1;
    hidsim::Model *model = Device();
    if (!hidsim::ModelConnected(model))
        return -1;
    uint8_t report[hidsim::REPORT_SIZE];
    if (!hidsim::ModelTake(model, report))
        return 0;
    size_t n = length < sizeof report ? length : sizeof report;
    memcpy(data, report, n);
    return static_cast<int>(n);
}

void hid_close(hid_device *dev)
{
    if (dev == &hidsim::g_handle && hidsim::g_handle.open) {
        hidsim::g_handle.open = false;
        hidsim::SaveState();
    }
}

} // extern "C"
