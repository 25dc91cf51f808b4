#include "device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "io.h"
#include "link/link.h"

namespace cli {

DeviceOptions g_device;

void AddTraceConsumer(TraceConsumer, void *) {}

Device::Device()
{
    if (HidLinkInit() != 0)
        Fail(EXIT_FAILED, "the HID library could not be set up");
    // HidLinkOpen announces the IDs and the interfaces it found on standard output, which
    // here is standard error; keep that for -v.
    int saved = dup(STDOUT_FILENO);
    if (g_device.verbosity == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    int opened = HidLinkOpen();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (opened != 0) {
        HidLinkExit();
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", MY_VID, MY_PID);
        Fail(EXIT_NO_DEVICE, std::string("no device ") + ids + " found (or it could not be opened)");
    }
}

Device::~Device()
{
    HidLinkClose();
    HidLinkExit();
}

void DeviceFailed(const std::string &what)
{
    std::fflush(stdout);
    Fail(EXIT_FAILED, what + ": the device refused or did not answer" +
                          (HidLinkIsConnected() ? "" : " (connection lost)"));
}

} // namespace cli
