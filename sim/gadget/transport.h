// hidctl-gadget's transport: the node of a USB HID gadget function (/dev/hidg0), which hands
// out one output report of the host a read and takes one input report a write, for the shared
// serving loop (../kernel/serve.h); apart from the program so that tests can drive it over a
// socket pair in place of the node.
#ifndef HIDCTL_SIM_GADGET_TRANSPORT_H
#define HIDCTL_SIM_GADGET_TRANSPORT_H

#include <signal.h>

#include "../kernel/serve.h"

namespace hidsim {

// Reports on `fd`, a non-blocking descriptor of the gadget node. `udc`, when not null, is the
// gadget's UDC file in configfs: Unplug writes an empty name there, which takes the device off
// the bus.
class GadgetTransport : public Transport {
public:
    GadgetTransport(int fd, const char *udc, const volatile sig_atomic_t *stop) : fd_(fd), udc_(udc), stop_(stop) {}
    Ready Wait(int timeoutMs, bool room) override;
    Got Read(uint8_t report[REPORT_SIZE], const char **ending) override;
    const char *Write(const uint8_t report[REPORT_SIZE]) override;
    void Unplug() override;

private:
    int fd_;
    const char *udc_;
    const volatile sig_atomic_t *stop_;
};

} // namespace hidsim

#endif
