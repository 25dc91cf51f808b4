// The hid_* functions the library calls, served in-process by emulated devices. A read with
// nothing queued is a timeout at once: the emulator answers every packet before hid_write
// returns, so waiting could bring nothing more.
//
// Threads: the set-up, the state file, the device count and the count of open handles are the
// process's, under one lock (g_processLock); each device's model and handle are its own, under
// its own lock, so that threads on different devices never wait for each other. Locks are
// taken in that order: the process lock, then one device's (or, for a set-up, every device's
// in turn).
//
// The state file's lock is held while any device is open: taken (and the file read afresh) by
// the open that finds none open, let go by the close that leaves none open.
#include "hidapi_sim.h"

#include <errno.h>
#include <pthread.h>
#include <hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>

#include "../link/link.h"
#include "control.h"
#include "state.h"

// Under its slot's lock: whether the handle is open, and whether its device was unplugged
// while it was (every call on it fails then, until it is closed, as on a unit's node whose
// cable was pulled).
struct hid_device_ {
    bool open;
    bool gone;
};

namespace hidsim {

const char SIM_DEVICE_PATH[] = "hidctl-sim:0451:6401";

namespace {

constexpr unsigned short RELEASE = 0x0100; // bcdDevice, as the gadget has it
constexpr size_t PATH_SIZE = sizeof SIM_DEVICE_PATH + 12; // ":" and any unsigned number

constexpr const char *kSerials[] = {"SIM0001", "SIM0002", "SIM0003", "SIM0004", "SIM0005", "SIM0006",
                                    "SIM0007", "SIM0008", "SIM0009", "SIM0010", "SIM0011", "SIM0012",
                                    "SIM0013", "SIM0014", "SIM0015", "SIM0016"};
static_assert(sizeof kSerials / sizeof kSerials[0] == SIM_DEVICES_MAX, "a serial for each device");
constexpr size_t SERIAL_LENGTH = 7;

// Each slot on cache lines of its own, the lock beside the handle it guards: one device's
// lock never shares a line with another device's handle, or threads on two devices would
// slow each other down.
// A device's lock is almost never contended (only a set-up or a state-file save meets the
// device's own thread), so a spin lock: an exchange to take it and a store to let it go, where a
// mutex costs a call of its own on every report.
class DeviceLock {
public:
    void lock()
    {
        while (taken_.exchange(true, std::memory_order_acquire))
            while (taken_.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// A device's handles: the one open on it, and those left open across an unplug (HANDLES - 1
// at most; an open beyond is refused with EMFILE until one is closed).
constexpr unsigned HANDLES = 4;

struct alignas(64) SimDeviceSlot {
    DeviceLock lock; // the model, the handles and the plug
    bool unplugged;  // by the control channel (control.h) until it plugs the device back
    hid_device_ handles[HANDLES];
    Model model;
};

SimDeviceSlot g_devices[SIM_DEVICES_MAX];
std::mutex g_processLock;
std::atomic<unsigned> g_count{1};
std::atomic<bool> g_ready{false}; // the devices have been set up
unsigned g_open = 0;              // handles open, under the process lock
Control *g_control = nullptr;     // HIDCTL_SIM_CONTROL's socket, under the process lock
bool g_fresh = false;             // the state file is replaced, not loaded (SimStartFresh)
std::string g_reason;             // what SimSetUp last refused
// The program's handler of a state file that cannot be saved (SimSetSaveFailure); under the
// process lock.
void (*g_saveFailure)(const char *reason, void *arg) = nullptr;
void *g_saveFailureArg = nullptr;
// Why this thread's last open was refused for the state file (null when it was not): a text of
// the thread's own under a key, not in thread-local storage, which a library of the static TLS
// model (as the link is) can hardly spare.
pthread_key_t g_refusalKey;
pthread_once_t g_refusalOnce = PTHREAD_ONCE_INIT;
void MakeRefusalKey() { pthread_key_create(&g_refusalKey, free); }

void SetRefusal(const char *text)
{
    pthread_once(&g_refusalOnce, MakeRefusalKey);
    void *before = pthread_getspecific(g_refusalKey);
    if (before == nullptr && text == nullptr)
        return;
    free(before);
    pthread_setspecific(g_refusalKey, text != nullptr ? strdup(text) : nullptr);
}
wchar_t g_manufacturer[] = L"hidctl";
wchar_t g_product[] = L"hidctl device emulator";

// Device i's path, as hid_enumerate lists it.
void PathOf(unsigned i, char *path)
{
    if (i == 0)
        snprintf(path, PATH_SIZE, "%s", SIM_DEVICE_PATH);
    else
        snprintf(path, PATH_SIZE, "%s:%u", SIM_DEVICE_PATH, i + 1);
}

// Every device's lock, taken for as long as the object lives: under the process lock, for a
// set-up that replaces every model.
class AllDevices {
public:
    AllDevices()
    {
        for (SimDeviceSlot &d : g_devices)
            d.lock.lock();
    }
    ~AllDevices()
    {
        for (SimDeviceSlot &d : g_devices)
            d.lock.unlock();
    }
    AllDevices(const AllDevices &) = delete;
    AllDevices &operator=(const AllDevices &) = delete;
};

// Under the process lock and every device's lock.
void ResetAll(const Config *config, const Faults *faults, unsigned count)
{
    g_count.store(count, std::memory_order_relaxed);
    for (SimDeviceSlot &d : g_devices) {
        ModelReset(&d.model, config, faults);
        d.unplugged = false;
    }
    g_ready.store(true, std::memory_order_release);
}

// Under the device's lock: the device pulled out (control.h's unplug): unlisted, its open
// handles dead, and what it held lost with its power.
void PullOut(SimDeviceSlot &d)
{
    d.unplugged = true;
    for (hid_device_ &handle : d.handles)
        handle.gone = handle.open;
    Config config = d.model.config;
    Faults faults = d.model.faults;
    ModelReset(&d.model, &config, &faults);
}

size_t StateDevices(Model *models, StateDevice *out)
{
    unsigned count = g_count.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i)
        out[i] = {&models[i], kSerials[i]};
    return count;
}

bool UseDevices(const Config *parsedConfig, const Faults *parsedFaults, unsigned count, const bool *unplugged,
                std::string *reason, int *status);

// Parses the texts and loads the state file, under the process lock; false with the reason
// (and the exit status it calls for) when refused, nothing changed.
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
    bool unplugged[SIM_DEVICES_MAX] = {};
    const char *unpluggedText = getenv("HIDCTL_SIM_UNPLUGGED");
    std::string why;
    if (!ParseUnplugged(unpluggedText, count, unplugged, &why)) {
        *reason = std::string("HIDCTL_SIM_UNPLUGGED=\"") + unpluggedText + "\" is refused: " + why;
        return false;
    }
    // The control socket, when another one is asked for: opened first, so that a path refused
    // leaves everything as it was, and closed again when the state file is refused.
    const char *controlPath = getenv("HIDCTL_SIM_CONTROL");
    bool wanted = controlPath != nullptr && *controlPath != 0;
    bool same = wanted && g_control != nullptr && strcmp(ControlPath(g_control), controlPath) == 0;
    Control *control = nullptr;
    if (wanted && !same) {
        control = ControlOpen(controlPath, &why);
        if (control == nullptr) {
            *reason = std::string("HIDCTL_SIM_CONTROL=\"") + controlPath + "\" is refused: " + why;
            return false;
        }
    }
    // Closed with no device lock held: its thread may be waiting for one.
    if (!UseDevices(&parsedConfig, &parsedFaults, count, unplugged, reason, status)) {
        ControlClose(control);
        return false;
    }
    if (!same) {
        ControlClose(g_control);
        g_control = control;
    }
    return true;
}

// The devices set up with these settings, and the state file loaded, then those `unplugged`
// names pulled out; under the process lock. False with the reason and the exit status when
// the state file is refused, every device then as it was.
bool UseDevices(const Config *parsedConfig, const Faults *parsedFaults, unsigned count, const bool *unplugged,
                std::string *reason, int *status)
{
    // The devices as they will be, built in place with the old ones kept aside: a refused
    // state file puts them back. Open handles stay open across a set-up.
    AllDevices locked;
    static Model saved[SIM_DEVICES_MAX];
    bool savedUnplugged[SIM_DEVICES_MAX];
    for (unsigned i = 0; i < SIM_DEVICES_MAX; ++i) {
        saved[i] = g_devices[i].model;
        savedUnplugged[i] = g_devices[i].unplugged;
    }
    bool wasReady = g_ready.load(std::memory_order_relaxed);
    unsigned oldCount = g_count.load(std::memory_order_relaxed);
    ResetAll(parsedConfig, parsedFaults, count);
    const char *state = getenv("HIDCTL_SIM_STATE");
    if (state != nullptr && *state != 0) {
        StateDevice list[SIM_DEVICES_MAX];
        for (unsigned i = 0; i < count; ++i)
            list[i] = {&g_devices[i].model, kSerials[i]};
        std::string why;
        if (!StateFileUse(state, list, count, &why, g_fresh, g_open > 0)) {
            for (unsigned i = 0; i < SIM_DEVICES_MAX; ++i) {
                g_devices[i].model = saved[i];
                g_devices[i].unplugged = savedUnplugged[i];
            }
            g_ready.store(wasReady, std::memory_order_release);
            g_count.store(oldCount, std::memory_order_relaxed);
            *reason = std::string("the state file ") + state + " is refused: " + why;
            *status = 1;
            return false;
        }
    } else {
        StateFileClose();
    }
    for (unsigned i = 0; i < count; ++i)
        if (unplugged[i])
            PullOut(g_devices[i]);
    return true;
}

// The devices, set up from the environment by the first call of any thread; the others wait
// for it.
SimDeviceSlot *Ready()
{
    if (!g_ready.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_processLock);
        if (!g_ready.load(std::memory_order_relaxed)) {
            std::string reason;
            int status;
            if (!SetUp(getenv("HIDCTL_SIM_CONFIG"), getenv("HIDCTL_SIM_FAULTS"), getenv("HIDCTL_SIM_DEVICES"),
                       &reason, &status)) {
                fprintf(stderr, "hidctl-sim: %s\n", reason.c_str());
                exit(status);
            }
        }
    }
    return g_devices;
}

// The device behind a handle, by its address alone: whether it is open is for the caller to
// see under the device's lock.
SimDeviceSlot *Owner(hid_device *dev)
{
    SimDeviceSlot *devices = Ready();
    unsigned count = g_count.load(std::memory_order_relaxed);
    for (unsigned i = 0; dev != nullptr && i < count; ++i)
        for (hid_device_ &handle : devices[i].handles)
            if (dev == &handle)
                return &devices[i];
    return nullptr;
}

// The state file's name for a message: as the environment gave it to the set-up.
const char *StateName()
{
    const char *name = getenv("HIDCTL_SIM_STATE");
    return name != nullptr ? name : "in use";
}

// Every device's model copied into `copies`, each under its own lock; the list of them.
size_t CopyModels(Model *copies, StateDevice *list)
{
    unsigned count = g_count.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i) {
        std::lock_guard<DeviceLock> lock(g_devices[i].lock);
        copies[i] = g_devices[i].model;
    }
    return StateDevices(copies, list);
}

// Takes the state file's lock and reads the file afresh into every device, under the process
// lock with no device open; false (errno EINTR when the wait was ended, EIO when the file is
// refused now) with every device as it was.
bool TakeState()
{
    if (!StateFileInUse())
        return true;
    static Model copies[SIM_DEVICES_MAX];
    StateDevice list[SIM_DEVICES_MAX];
    size_t count = CopyModels(copies, list);
    std::string why;
    if (!StateFileTake(list, count, &why)) {
        int reason = errno == EINTR ? EINTR : EIO;
        if (reason == EIO) {
            std::string refusal = std::string("the state file ") + StateName() + " is refused: " + why;
            SetRefusal(refusal.c_str());
            if (g_saveFailure == nullptr)
                fprintf(stderr, "hidctl-sim: %s\n", refusal.c_str());
        }
        errno = reason;
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        std::lock_guard<DeviceLock> lock(g_devices[i].lock);
        g_devices[i].model = copies[i];
    }
    return true;
}

// Writes every device's state to the state file (when one is in use), under the process lock:
// closes take turns, and each writes every device as it is at that moment, so that the last
// save holds each device's latest state. Each model is copied under its own lock, so that the
// other devices' threads go on meanwhile.
void Save()
{
    if (!StateFileHeld())
        return;
    static Model copies[SIM_DEVICES_MAX];
    StateDevice list[SIM_DEVICES_MAX];
    size_t count = CopyModels(copies, list);
    std::string why;
    if (!StateFileSave(list, count, &why)) {
        std::string reason = std::string("the state file ") + StateName() + " cannot be saved: " + why;
        if (g_saveFailure != nullptr) {
            g_saveFailure(reason.c_str(), g_saveFailureArg);
            return;
        }
        fprintf(stderr, "hidctl-sim: %s\n", reason.c_str());
        exit(1);
    }
}

} // namespace

// The control channel's operations (control.h): each on one device, under its lock alone.
unsigned SimUnits() { return g_ready.load(std::memory_order_acquire) ? g_count.load(std::memory_order_relaxed) : 0; }

bool SimUnplug(unsigned index)
{
    if (index >= SimUnits())
        return false;
    SimDeviceSlot &d = g_devices[index];
    std::lock_guard<DeviceLock> lock(d.lock);
    if (!d.unplugged)
        PullOut(d);
    return true;
}

bool SimPlug(unsigned index)
{
    if (index >= SimUnits())
        return false;
    SimDeviceSlot &d = g_devices[index];
    std::lock_guard<DeviceLock> lock(d.lock);
    d.unplugged = false;
    if (!ModelConnected(&d.model)) { // the disconnect fault took it away: it comes back at power-on
        Config config = d.model.config;
        Faults faults = d.model.faults;
        ModelReset(&d.model, &config, &faults);
    }
    return true;
}

bool SimSetFaults(unsigned index, const Faults *faults)
{
    if (index >= SimUnits())
        return false;
    SimDeviceSlot &d = g_devices[index];
    std::lock_guard<DeviceLock> lock(d.lock);
    ModelSetFaults(&d.model, faults);
    return true;
}

Model *SimDevice(unsigned index) { return &Ready()[index < SIM_DEVICES_MAX ? index : 0].model; }

unsigned SimDeviceCount()
{
    Ready();
    return g_count.load(std::memory_order_relaxed);
}

void SimDeviceReset(const Config *config, const Faults *faults, unsigned count)
{
    std::lock_guard<std::mutex> lock(g_processLock);
    AllDevices locked;
    ResetAll(config, faults, count >= 1 && count <= SIM_DEVICES_MAX ? count : 1);
}

} // namespace hidsim

extern "C" {

const char *SimSetUp(const char *config, const char *faults, const char *devices)
{
    std::lock_guard<std::mutex> lock(hidsim::g_processLock);
    int status;
    if (hidsim::SetUp(config, faults, devices, &hidsim::g_reason, &status))
        return nullptr;
    return hidsim::g_reason.c_str();
}

void SimStartFresh(void)
{
    std::lock_guard<std::mutex> lock(hidsim::g_processLock);
    hidsim::g_fresh = true;
}

void SimSetWaitCancel(int (*cancel)(void *arg), void *arg)
{
    std::lock_guard<std::mutex> lock(hidsim::g_processLock);
    hidsim::StateFileSetWaitCancel(cancel, arg);
}

void SimSetSaveFailure(void (*handler)(const char *reason, void *arg), void *arg)
{
    std::lock_guard<std::mutex> lock(hidsim::g_processLock);
    hidsim::g_saveFailure = handler;
    hidsim::g_saveFailureArg = arg;
}

const char *SimLastRefusal(void)
{
    pthread_once(&hidsim::g_refusalOnce, hidsim::MakeRefusalKey);
    return static_cast<const char *>(pthread_getspecific(hidsim::g_refusalKey));
}

int hid_init(void)
{
    hidsim::Ready();
    return 0;
}

int hid_exit(void) { return 0; }

// A list of its own for each call, as hidapi gives: threads may enumerate at once, and each
// frees its list with hid_free_enumeration.
namespace {
struct ListedDevice {
    hid_device_info info; // first: the record's address is the entry's
    char path[hidsim::PATH_SIZE];
    wchar_t serial[hidsim::SERIAL_LENGTH + 1];
};
} // namespace

hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    hidsim::SimDeviceSlot *devices = hidsim::Ready();
    if ((vendor_id != 0 && vendor_id != MY_VID) || (product_id != 0 && product_id != MY_PID))
        return nullptr;
    hid_device_info *first = nullptr;
    hid_device_info **link = &first;
    unsigned count = hidsim::g_count.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i) {
        bool connected;
        {
            std::lock_guard<hidsim::DeviceLock> lock(devices[i].lock);
            connected = !devices[i].unplugged && hidsim::ModelConnected(&devices[i].model);
        }
        if (!connected)
            continue;
        ListedDevice *d = static_cast<ListedDevice *>(calloc(1, sizeof(ListedDevice)));
        if (d == nullptr)
            break;
        hidsim::PathOf(i, d->path);
        for (size_t k = 0; k < hidsim::SERIAL_LENGTH; ++k)
            d->serial[k] = static_cast<wchar_t>(hidsim::kSerials[i][k]);
        hid_device_info &info = d->info;
        info.path = d->path;
        info.vendor_id = MY_VID;
        info.product_id = MY_PID;
        info.serial_number = d->serial;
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

void hid_free_enumeration(hid_device_info *devs)
{
    while (devs != nullptr) {
        hid_device_info *next = devs->next;
        free(devs);
        devs = next;
    }
}

// A device is open through one handle at a time in the process: a second open is refused
// with EBUSY until the first is closed, as a real device held by the library is. The first
// open of the process takes the state file's lock (EINTR when the wait for it was ended).
hid_device *hid_open_path(const char *path)
{
    hidsim::SetRefusal(nullptr);
    hidsim::SimDeviceSlot *devices = hidsim::Ready();
    unsigned count = hidsim::g_count.load(std::memory_order_relaxed);
    for (unsigned i = 0; path != nullptr && i < count; ++i) {
        char name[hidsim::PATH_SIZE];
        hidsim::PathOf(i, name);
        if (strcmp(path, name) != 0)
            continue;
        hidsim::SimDeviceSlot &d = devices[i];
        std::lock_guard<std::mutex> process(hidsim::g_processLock);
        if (hidsim::g_open == 0 && !hidsim::TakeState())
            return nullptr;
        int refused = 0;
        hid_device *opened = nullptr;
        {
            std::lock_guard<hidsim::DeviceLock> lock(d.lock);
            bool held = false;
            for (hid_device_ &handle : d.handles) {
                held = held || (handle.open && !handle.gone);
                if (!handle.open && opened == nullptr)
                    opened = &handle;
            }
            if (d.unplugged || !hidsim::ModelConnected(&d.model))
                refused = ENODEV;
            else if (held)
                refused = EBUSY;
            else if (opened == nullptr)
                refused = EMFILE;
            else
                *opened = {true, false};
        }
        if (refused != 0) {
            if (hidsim::g_open == 0)
                hidsim::StateFileRelease();
            errno = refused;
            return nullptr;
        }
        ++hidsim::g_open;
        return opened;
    }
    errno = ENOENT;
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
    std::lock_guard<hidsim::DeviceLock> lock(d->lock);
    if (!dev->open || dev->gone || !hidsim::ModelReceive(&d->model, report))
        return -1;
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int)
{
    hidsim::SimDeviceSlot *d = hidsim::Owner(dev);
    if (d == nullptr || data == nullptr)
        return -1;
    uint8_t report[hidsim::REPORT_SIZE];
    {
        std::lock_guard<hidsim::DeviceLock> lock(d->lock);
        if (!dev->open || dev->gone || !hidsim::ModelConnected(&d->model))
            return -1;
        if (!hidsim::ModelTake(&d->model, report))
            return 0;
    }
    size_t n = length < sizeof report ? length : sizeof report;
    memcpy(data, report, n);
    return static_cast<int>(n);
}

void hid_close(hid_device *dev)
{
    hidsim::SimDeviceSlot *d = hidsim::Owner(dev);
    if (d == nullptr)
        return;
    {
        std::lock_guard<hidsim::DeviceLock> lock(d->lock);
        if (!dev->open)
            return;
        bool gone = dev->gone;
        *dev = {false, false};
        // Nobody is left to read the replies: the next open must not take them for its own.
        // (A handle left open across an unplug has none: the unit lost them with its power.)
        if (!gone)
            hidsim::ModelDropReplies(&d->model);
    }
    std::lock_guard<std::mutex> lock(hidsim::g_processLock);
    hidsim::Save();
    if (hidsim::g_open > 0 && --hidsim::g_open == 0)
        hidsim::StateFileRelease();
}

} // extern "C"
