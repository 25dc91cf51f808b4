// hidctl-sim-device's transport: the kernel's /dev/uhid events, one struct uhid_event a read
// or write, for the shared serving loop (../kernel/serve.h); apart from the program so that
// tests can drive it over a socket pair in place of /dev/uhid.
//
// The kernel gives the program each output report the host writes as an event in a queue of
// its own, which holds 32 events and drops (with "Output queue is full" in its log) every
// event beyond them: the loop reads every event there is each time it wakes.
#ifndef HIDCTL_SIM_UHID_SERVE_H
#define HIDCTL_SIM_UHID_SERVE_H

#include <signal.h>

#include <linux/uhid.h>

#include "../kernel/serve.h"

namespace hidsim {

// Events on `fd`, a non-blocking descriptor of /dev/uhid with the device created (or anything
// that reads and takes whole struct uhid_event records). Feature reports, which the device has
// none of, are answered with EIO inside Read.
class UhidTransport : public Transport {
public:
    UhidTransport(int fd, const volatile sig_atomic_t *stop) : fd_(fd), stop_(stop) {}
    Ready Wait(int timeoutMs, bool room) override;
    Got Read(uint8_t report[REPORT_SIZE], const char **ending) override;
    const char *Write(const uint8_t report[REPORT_SIZE]) override;

private:
    Got Output(uint8_t report[REPORT_SIZE]) const;
    Got RefuseFeatureReport(const char **ending);

    int fd_;
    const volatile sig_atomic_t *stop_;
    uhid_event event_ = {}; // the event in hand, about 4 KiB
};

// Serves `model` on `fd` (as UhidTransport takes it) until *stop is set or the descriptor
// fails or ends; makes the descriptor non-blocking. Returns why it ended.
const char *Serve(int fd, Model *model, const ServeOptions &options, ServeCounts *counts,
                  volatile sig_atomic_t *stop);

} // namespace hidsim

#endif
