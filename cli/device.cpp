#include "device.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <vector>

#include "interrupt.h"
#include "io.h"
#include "link/link.h"

namespace cli {

DeviceOptions g_device;

namespace {

struct Consumer {
    TraceConsumer consume;
    void *context;
    void (*start)(void *context);
};
std::vector<Consumer> g_consumers;

thread_local const Unit *t_unit = nullptr;
thread_local bool t_probe = false;

// The library's lines: shown on standard error with -v, and the last error kept for the
// message the tool ends with.
thread_local std::string t_last_error;
thread_local bool t_opening = false; // the tool says itself why an open failed

void OnLibraryLine(const char *line, void *)
{
    std::string text = line;
    bool error = text.rfind("ERROR::", 0) == 0;
    if (error) {
        t_last_error = text.substr(7);
        while (!t_last_error.empty() && t_last_error.back() == '\n')
            t_last_error.pop_back();
    }
    if (g_device.verbosity > 0 || (!t_opening && error))
        WriteStderr(text);
}

double Seconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// -vv / --trace: "  0.001234 > 00 40 01 ..." on standard error, seconds since the device was
// opened, > for a report sent (report ID first), < for one received.
void HexDump(int direction, const uint8_t *report, int length, double start)
{
    static const char digits[] = "0123456789abcdef";
    char line[32 + 3 * 65];
    int at = std::snprintf(line, 32, "%10.6f %c", Seconds() - start, direction == HIDLINK_TRACE_OUT ? '>' : '<');
    for (int i = 0; i < length && i < 65; ++i) {
        line[at++] = ' ';
        line[at++] = digits[report[i] >> 4];
        line[at++] = digits[report[i] & 0xF];
    }
    line[at++] = '\n';
    WriteStderr(std::string(line, static_cast<size_t>(at)));
}

void OnReport(int direction, const uint8_t *report, int length, void *context)
{
    if (g_device.trace)
        HexDump(direction, report, length, static_cast<const Device *>(context)->trace_start());
    for (const Consumer &c : g_consumers)
        c.consume(direction, report, length, c.context);
}

std::vector<HidLinkDevice> Attached()
{
    std::vector<HidLinkDevice> devices(8);
    for (;;) {
        int n = HidLinkListDevices(devices.data(), static_cast<int>(devices.size()));
        if (n < 0)
            Fail(EXIT_FAILED, "the attached devices could not be listed (the HID library failed)");
        if (static_cast<size_t>(n) <= devices.size()) {
            devices.resize(static_cast<size_t>(n));
            return devices;
        }
        devices.resize(static_cast<size_t>(n));
    }
}

std::string Listing(const std::vector<HidLinkDevice> &devices)
{
    std::string out;
    for (const HidLinkDevice &d : devices)
        out += "\n  " + std::string(d.path) + (d.serial[0] ? "  serial " + Quote(d.serial) : "  (no serial)");
    return out;
}

std::string Ids()
{
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", MY_VID, MY_PID);
    return ids;
}

const char kAll[] = "all";

// An open the cancel hook ended: the emulator's wait for its state file, which another
// process holds, is the one wait inside an open.
#ifdef HIDCTL_CLI_EMULATOR
const char kOpenCancelled[] = "interrupted while waiting for the emulator's state file";
#else
const char kOpenCancelled[] = "interrupted while opening the device";
#endif

// What to do when no device is attached.
#ifdef HIDCTL_CLI_EMULATOR
const char kAttachOne[] = "";
#else
const char kAttachOne[] = ": attach one, or use --sim for the emulator";
#endif

// `name` with its symbolic links resolved, when it is a file (a udev link such as
// /dev/hidctl/UNIT7 names the node it points at); otherwise `name` itself.
std::string Resolved(const std::string &name)
{
    char real[PATH_MAX];
    if (name.find('/') == std::string::npos || realpath(name.c_str(), real) == nullptr)
        return name;
    return real;
}

// The attached device that `name` (a path, a link to one, or a serial) names.
HidLinkDevice Named(const std::vector<HidLinkDevice> &devices, const std::string &name)
{
    std::vector<HidLinkDevice> matches;
    for (const HidLinkDevice &d : devices)
        if (name == d.path)
            return d;
    const std::string real = Resolved(name);
    for (const HidLinkDevice &d : devices)
        if (real == d.path || real == Resolved(d.path))
            return d;
    for (const HidLinkDevice &d : devices)
        if (d.serial[0] != 0 && name == d.serial)
            matches.push_back(d);
    if (matches.size() == 1)
        return matches[0];
    if (matches.size() > 1)
        Usage(std::to_string(matches.size()) + " devices carry the serial " + Quote(name) +
              "; choose one by its path:" + Listing(matches));
    Fail(EXIT_NO_DEVICE, "no device " + Ids() + " with the path or serial " + Quote(name) +
                             (devices.empty() ? " (none attached" + std::string(kAttachOne) + ")"
                                              : "; attached:" + Listing(devices)));
}

// The device to open: the one named by -d (a path, a link to one, or a serial), or the only
// one attached, opened by its listed path whatever its interface number (a /dev/uhid device
// has none: -1).
HidLinkDevice Choose()
{
    std::vector<HidLinkDevice> devices = Attached();
    if (!g_device.devices.empty())
        return Named(devices, g_device.devices[0]);
    if (devices.empty())
        Fail(EXIT_NO_DEVICE, "no device " + Ids() + " found" + kAttachOne);
    if (devices.size() > 1)
        Usage(std::to_string(devices.size()) + " devices " + Ids() +
              " attached; choose one with -d PATH|SERIAL, or all with -d all:" + Listing(devices));
    return devices[0];
}

// "device P is in use by process N", with what to do about it: wait (once more, longer), and
// for a holder the library cannot name (one in a container, say), how to find it.
std::string InUseMessage(const std::string &path, int waited)
{
    int holder = HidLinkHolder();
    std::string out = "device " + path + " is in use by " +
                      (holder > 0 ? "process " + std::to_string(holder) : std::string("another program"));
    if (waited > 0)
        out += " (waited " + std::to_string(waited) + " s)";
    out += waited > 0 ? ": wait longer with --wait SECONDS" : ": wait for it with --wait SECONDS";
    struct stat node = {};
    if (holder <= 0 && stat(path.c_str(), &node) == 0)
        out += ", or find it with `fuser -v " + path + "`";
    return out;
}

} // namespace

std::string NoneAttached() { return "no device " + Ids() + " attached" + kAttachOne; }

void AddTraceConsumer(TraceConsumer consumer, void *context, void (*start)(void *))
{
    g_consumers.push_back({consumer, context, start});
}

std::vector<DeviceInfo> ListDevices()
{
    HidLinkSetMessageHandler(OnLibraryLine, nullptr);
    std::vector<DeviceInfo> out;
    for (const HidLinkDevice &d : Attached())
        out.push_back({d.path, d.serial, d.interface_number, d.release_number});
    return out;
}

bool RackRequested()
{
    for (const std::string &name : g_device.devices)
        if (name == kAll)
            return true;
    return g_device.devices.size() > 1;
}

std::vector<Unit> ChooseUnits()
{
    HidLinkSetMessageHandler(OnLibraryLine, nullptr);
    std::vector<HidLinkDevice> devices = Attached();
    std::vector<HidLinkDevice> chosen;
    auto add = [&](const HidLinkDevice &d) {
        for (const HidLinkDevice &c : chosen)
            if (std::string(c.path) == d.path)
                return;
        chosen.push_back(d);
    };
    for (const std::string &name : g_device.devices) {
        if (name != kAll) {
            add(Named(devices, name));
            continue;
        }
        if (devices.empty())
            Fail(EXIT_NO_DEVICE, "no device " + Ids() + " found" + kAttachOne);
        for (const HidLinkDevice &d : devices)
            add(d);
    }
    if (chosen.size() > HIDLINK_MAX_CONTEXTS)
        Usage(std::to_string(chosen.size()) + " units named; hidctl drives at most " +
              std::to_string(int{HIDLINK_MAX_CONTEXTS}) + " at once");
    std::vector<Unit> units;
    for (const HidLinkDevice &d : chosen) {
        // The name is what -d takes for this unit alone.
        int sharing = 0;
        for (const HidLinkDevice &other : devices)
            sharing += std::string(other.serial) == d.serial;
        bool by_serial = d.serial[0] != 0 && sharing == 1 && std::string(d.serial) != kAll;
        units.push_back({by_serial ? d.serial : d.path, d.path, static_cast<int>(units.size()) + 1});
    }
    return units;
}

void SetCurrentUnit(const Unit *unit) { t_unit = unit; }
const Unit *CurrentUnit() { return t_unit; }
void SetProbe(bool probe) { t_probe = probe; }

Device::Device()
{
    if (t_probe)
        throw NeedsDevice{};
    try {
        if (t_unit != nullptr) {
            context_ = HidLinkContextNew();
            if (context_ == nullptr)
                Fail(EXIT_FAILED, "no library context is free for this unit");
            HidLinkUse(context_);
        }
        HidLinkSetMessageHandler(OnLibraryLine, nullptr);
        HidLinkSetCancel(CancelRequested, nullptr);
        if (HidLinkInit() != 0)
            Fail(EXIT_FAILED, "the HID library could not be set up");
        initialised_ = true;
        std::string path;
        if (t_unit != nullptr) {
            path = t_unit->path;
        } else {
            HidLinkDevice chosen = Choose();
            path = chosen.path;
            if (g_device.verbosity > 0)
                WriteStderr("hidctl: opening " + path + " (serial " +
                            (chosen.serial[0] ? Quote(chosen.serial) : std::string("none")) + ", interface " +
                            std::to_string(chosen.interface_number) + ")\n");
        }
        t_opening = true;
        // A device held by another program is retried until --wait runs out.
        const double deadline = Seconds() + g_device.wait_seconds;
        for (;;) {
            t_last_error.clear();
            if (HidLinkOpenPath(path.c_str()) == 0)
                break;
            if (HidLinkLastError() == HIDLINK_E_CANCELLED)
                Fail(InterruptExit(Interrupted() != 0 ? Interrupted() : SIGINT), kOpenCancelled);
            if (HidLinkLastError() != HIDLINK_E_IN_USE)
                Fail(EXIT_NO_DEVICE, (t_last_error.empty() ? "no device " + Ids() + " could be opened"
                                                           : t_last_error));
            if (Seconds() >= deadline)
                Fail(EXIT_IN_USE, InUseMessage(path, g_device.wait_seconds));
            if (int signal = SleepUnlessInterrupted(100))
                Fail(InterruptExit(signal), "interrupted while waiting for the device in use");
        }
        t_opening = false;
        for (const Consumer &c : g_consumers)
            if (c.start != nullptr)
                c.start(c.context);
    } catch (...) {
        t_opening = false;
        Release();
        throw;
    }
    trace_start_ = Seconds();
    if (g_device.trace || !g_consumers.empty())
        HidLinkSetTrace(OnReport, this);
}

void Device::Release()
{
    HidLinkClose();
    HidLinkSetTrace(nullptr, nullptr);
    HidLinkSetCancel(nullptr, nullptr);
    if (initialised_)
        HidLinkExit();
    initialised_ = false;
    if (context_ != nullptr) {
        HidLinkUse(nullptr);
        HidLinkContextFree(context_);
        context_ = nullptr;
    }
}

Device::~Device() { Release(); }

void DeviceFailed(const std::string &what, int code)
{
    // The code first: HidLinkIsConnected is a call of its own and leaves its own.
    int error = HidLinkLastError();
    DeviceFailed(what, code, error, HidLinkIsConnected() != 0);
}

void DeviceFailed(const std::string &what, int code, int error, bool connected)
{
    StopIfCancelled(what, error);
    Fail(code, what + ": the device refused or did not answer" + (connected ? "" : " (connection lost)"));
}

void StopIfCancelled(const std::string &what) { StopIfCancelled(what, HidLinkLastError()); }

void StopIfCancelled(const std::string &what, int error)
{
    if (error != HIDLINK_E_CANCELLED)
        return;
    int signal = Interrupted();
    Fail(InterruptExit(signal != 0 ? signal : SIGINT), what + ": interrupted");
}

bool Unacknowledged() { return HidLinkLastError() == HIDLINK_E_NO_ACK; }

} // namespace cli
