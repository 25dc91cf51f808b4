// The device session of one hidctl run: chooses and opens the device, routes the library's
// lines to standard error (-v) or nowhere, installs the wire trace consumers, closes at the end.
#ifndef HIDCTL_CLI_DEVICE_H
#define HIDCTL_CLI_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct DeviceOptions {
    std::string device;   // -d/--device: a path or a serial; empty: the only one attached
    int wait_seconds = 0; // --wait: how long to wait for a device in use
    int verbosity = 0;    // -v: the library's lines; -vv: also the wire trace
    bool trace = false;   // --trace
};
extern DeviceOptions g_device;

// An attached device, as `hidctl devices` shows it.
struct DeviceInfo {
    std::string path;
    std::string serial;
    int interface_number;
    unsigned release_number;
};
std::vector<DeviceInfo> ListDevices();

// Something that sees every report on the wire (direction HIDLINK_TRACE_OUT or _IN).
using TraceConsumer = void (*)(int direction, const uint8_t *report, int length, void *context);
// Adds a consumer for the sessions opened from now on (the hex dump of -vv is one).
void AddTraceConsumer(TraceConsumer consumer, void *context);

// Opening throws a Failure: no device (3), several and none chosen (2), in use (4).
class Device {
public:
    Device();
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
};

// Ends the command with exit 1: "WHAT: the device refused or did not answer".
[[noreturn]] void DeviceFailed(const std::string &what);

} // namespace cli

#endif
