// The device session of one hidctl run: chooses and opens the device, routes the library's
// lines to standard error (-v) or nowhere, installs the wire trace consumers and the cancel
// hook, closes at the end. In a rack run (rack.h) each unit's thread opens its own unit in a
// library context of its own.
#ifndef HIDCTL_CLI_DEVICE_H
#define HIDCTL_CLI_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

struct HidLinkContext;

namespace cli {

struct DeviceOptions {
    std::vector<std::string> devices; // -d/--device, each a path, a serial or "all"; none: the
                                      // only one attached
    int wait_seconds = 0;             // --wait: how long to wait for a device in use
    int verbosity = 0;                // -v: the library's lines; -vv: also the wire trace
    bool trace = false;               // --trace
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
// "no device 0451:6401 attached", with what to do about it.
std::string NoneAttached();

// One unit of a rack run: its name in the output (its serial, or its path when it has none,
// shares it with another unit or has the serial "all"), the path it is opened by, and its
// number from 1 (its address in a capture).
struct Unit {
    std::string name;
    std::string path;
    int number;
};
// Several units named: -d all, or -d given more than once.
bool RackRequested();
// The units -d names, each once, in the order named (-d all: as attached). No device attached
// or a name that matches none is a failure (3), a serial two units share a usage error (2), as
// for one device; nothing is opened.
std::vector<Unit> ChooseUnits();
// The unit the calling thread serves; null outside a rack run.
void SetCurrentUnit(const Unit *unit);
const Unit *CurrentUnit();

// Thrown by opening a Device in the calling thread after SetProbe(true): the command has come
// to the point where it would touch a device, having checked its command line and inputs.
struct NeedsDevice {};
void SetProbe(bool probe);

// Something that sees every report on the wire (direction HIDLINK_TRACE_OUT or _IN). Added
// before any device is opened; in a rack run it is called from each unit's thread. `start`,
// when given, is called with `context` once a device is open, before its first report (in
// each unit's thread: it starts once itself), and may throw a Failure.
using TraceConsumer = void (*)(int direction, const uint8_t *report, int length, void *context);
void AddTraceConsumer(TraceConsumer consumer, void *context, void (*start)(void *context) = nullptr);

// Opening throws a Failure: no device (3), several and none chosen (2), in use (4). The device
// is always opened by its listed path (-d's link resolved), never by HidLinkOpen's choice. In a rack
// run it opens the thread's unit in a new library context, which the destructor frees.
class Device {
public:
    Device();
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    double trace_start() const { return trace_start_; }

private:
    void Release();
    HidLinkContext *context_ = nullptr;
    bool initialised_ = false;
    double trace_start_ = 0;
};

// Ends the command after a library call failed: "WHAT: the device refused or did not answer"
// (exit `code`, 1 unless the command gives its own), or "WHAT: interrupted" with 130/143 when
// the cancel hook stopped the call.
[[noreturn]] void DeviceFailed(const std::string &what, int code = 1);
// The same for a call whose code (`error`) and connection state were taken when it failed.
[[noreturn]] void DeviceFailed(const std::string &what, int code, int error, bool connected);
// After a failed call whose failure the command goes on past: ends it as DeviceFailed does
// when the cancel hook stopped the call (its code `error`, HidLinkLastError by default), else
// returns.
void StopIfCancelled(const std::string &what);
void StopIfCancelled(const std::string &what, int error);
// After a call that succeeded: true when it asked for an acknowledgement and none came.
bool Unacknowledged();

} // namespace cli

#endif
