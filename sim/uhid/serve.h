// hidctl-sim-device's serving loop, apart from the program so that tests can drive it over a
// socket pair in place of /dev/uhid.
//
// The kernel gives the program each output report the host writes as an event in a queue of
// its own, which holds 32 events and drops (with "Output queue is full" in its log) every
// event beyond them: a host that writes a download report after report never waits for the
// device. So the loop reads every event there is each time it wakes, before it does anything
// else, and never holds up a read: a reply's further reports wait their gap (ReportPacer) in
// the poll's timeout, not in the way of the host's next reports.
#ifndef HIDCTL_SIM_UHID_SERVE_H
#define HIDCTL_SIM_UHID_SERVE_H

#include <signal.h>
#include <stdint.h>

#include "../model.h"

namespace hidsim {

// When the next input report may go to the host: the first report of a reply at once, and
// each further report of a reply `gap` milliseconds after the report before it went, so that
// a host that has all it wants from a reply can send its next packet first (which drops the
// rest of the reply unsent). The gap runs from the report sent, whatever the host writes in
// it.
class ReportPacer {
public:
    explicit ReportPacer(int gapMs) : gap_(gapMs) {}
    // Milliseconds until the next report may go: -1 when nothing is queued, 0 for now.
    int Wait(const Model *model, int64_t nowMs) const;
    // A report went to the host at nowMs.
    void Sent(int64_t nowMs) { last_ = nowMs; }

private:
    int gap_;
    int64_t last_ = 0;
};

struct ServeOptions {
    int gap_ms = REPORT_GAP_MS;
    bool verbose = false;              // every report on standard error
    void (*on_close)(void *) = nullptr; // the last program using the node closed it
    void *arg = nullptr;
};

struct ServeCounts {
    unsigned long received = 0; // output reports fed to the model
    unsigned long sent = 0;     // input reports handed to the kernel
};

// Serves `model` on `fd`, a descriptor of /dev/uhid with the device created (or anything that
// reads and takes whole struct uhid_event records, one a read or write), until *stop is set (a
// signal handler sets it: it ends the poll at once) or the descriptor fails or ends. Makes the
// descriptor non-blocking. Replies queued when the node is closed are dropped (the next
// program to open it must not take them for answers of its own). Returns why it ended.
const char *Serve(int fd, Model *model, const ServeOptions &options, ServeCounts *counts,
                  volatile sig_atomic_t *stop);

// Milliseconds of CLOCK_MONOTONIC.
int64_t NowMs();

} // namespace hidsim

#endif
