#include "device.h"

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
};
std::vector<Consumer> g_consumers;

// The library's lines: shown on standard error with -v, and the last error kept for the
// message the tool ends with.
std::string g_last_error;
bool g_opening = false; // the tool says itself why an open failed

void OnLibraryLine(const char *line, void *)
{
    std::string text = line;
    if (text.rfind("ERROR::", 0) == 0) {
        g_last_error = text.substr(7);
        while (!g_last_error.empty() && g_last_error.back() == '\n')
            g_last_error.pop_back();
    }
    if (g_device.verbosity > 0 || (!g_opening && text.rfind("ERROR::", 0) == 0))
        std::fputs(line, stderr);
}

void OnReport(int direction, const uint8_t *report, int length, void *)
{
    for (const Consumer &c : g_consumers)
        c.consume(direction, report, length, c.context);
}

double Seconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// -vv / --trace: "  0.001234 > 00 40 01 ..." on standard error, seconds since the device was
// opened, > for a report sent (report ID first), < for one received.
void HexDump(int direction, const uint8_t *report, int length, void *context)
{
    const double start = *static_cast<const double *>(context);
    static const char digits[] = "0123456789abcdef";
    char line[32 + 3 * 65];
    int at = std::snprintf(line, 32, "%10.6f %c", Seconds() - start, direction == HIDLINK_TRACE_OUT ? '>' : '<');
    for (int i = 0; i < length && i < 65; ++i) {
        line[at++] = ' ';
        line[at++] = digits[report[i] >> 4];
        line[at++] = digits[report[i] & 0xF];
    }
    line[at++] = '\n';
    std::fwrite(line, 1, static_cast<size_t>(at), stderr);
}

double g_trace_start = 0;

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

// The device to open: the one named by -d (a path or a serial), or the only one attached.
// Empty when none is named and exactly one is attached: HidLinkOpen's own way then applies.
std::string Choose()
{
    std::vector<HidLinkDevice> devices = Attached();
    if (g_device.device.empty()) {
        if (devices.empty())
            Fail(EXIT_NO_DEVICE, "no device " + Ids() + " found");
        if (devices.size() > 1)
            Usage(std::to_string(devices.size()) + " devices " + Ids() +
                  " attached; choose one with -d PATH|SERIAL:" + Listing(devices));
        return "";
    }
    std::vector<HidLinkDevice> matches;
    for (const HidLinkDevice &d : devices)
        if (g_device.device == d.path)
            return d.path;
    for (const HidLinkDevice &d : devices)
        if (d.serial[0] != 0 && g_device.device == d.serial)
            matches.push_back(d);
    if (matches.size() == 1)
        return matches[0].path;
    if (matches.size() > 1)
        Usage(std::to_string(matches.size()) + " devices carry the serial " + Quote(g_device.device) +
              "; choose one by its path:" + Listing(matches));
    Fail(EXIT_NO_DEVICE, "no device " + Ids() + " with the path or serial " + Quote(g_device.device) +
                             (devices.empty() ? " (none attached)" : "; attached:" + Listing(devices)));
}

bool InUse() { return g_last_error.find(" is in use") != std::string::npos; }

} // namespace

void AddTraceConsumer(TraceConsumer consumer, void *context) { g_consumers.push_back({consumer, context}); }

std::vector<DeviceInfo> ListDevices()
{
    HidLinkSetMessageHandler(OnLibraryLine, nullptr);
    std::vector<DeviceInfo> out;
    for (const HidLinkDevice &d : Attached())
        out.push_back({d.path, d.serial, d.interface_number, d.release_number});
    return out;
}

Device::Device()
{
    HidLinkSetMessageHandler(OnLibraryLine, nullptr);
    if (HidLinkInit() != 0)
        Fail(EXIT_FAILED, "the HID library could not be set up");
    std::string path = Choose();
    g_opening = true;
    // A device held by another program is retried until --wait runs out.
    const double deadline = Seconds() + g_device.wait_seconds;
    for (;;) {
        g_last_error.clear();
        if ((path.empty() ? HidLinkOpen() : HidLinkOpenPath(path.c_str())) == 0)
            break;
        if (!InUse()) {
            HidLinkExit();
            Fail(EXIT_NO_DEVICE, (g_last_error.empty() ? "no device " + Ids() + " could be opened"
                                                       : g_last_error));
        }
        if (Seconds() >= deadline) {
            HidLinkExit();
            Fail(EXIT_IN_USE, g_last_error + (g_device.wait_seconds > 0
                                                  ? " (waited " + std::to_string(g_device.wait_seconds) + " s)"
                                                  : " (--wait SECONDS waits for it)"));
        }
        if (int signal = SleepUnlessInterrupted(100)) {
            HidLinkExit();
            Fail(InterruptExit(signal), "interrupted while waiting for the device in use");
        }
    }
    g_opening = false;
    if (g_device.trace) {
        g_trace_start = Seconds();
        AddTraceConsumer(HexDump, &g_trace_start);
    }
    if (!g_consumers.empty())
        HidLinkSetTrace(OnReport, nullptr);
}

Device::~Device()
{
    HidLinkClose();
    HidLinkSetTrace(nullptr, nullptr);
    HidLinkExit();
}

void DeviceFailed(const std::string &what)
{
    Fail(EXIT_FAILED, what + ": the device refused or did not answer" +
                          (HidLinkIsConnected() ? "" : " (connection lost)"));
}

} // namespace cli
