// The kernel-device programs' serving loop (hidctl-sim-device on /dev/uhid, hidctl-gadget on a
// USB HID gadget node), over a small transport that says how reports travel; tests drive it
// with a transport of their own.
//
// Each time it wakes the loop first reads everything the host has sent, feeding each report to
// the model, and only then hands over what the model queued: the kernel's queue of the host's
// reports is short (/dev/uhid keeps 32 and drops the rest; a host's writes never wait for the
// device), and a packet of the host that came in while the rest of a reply was held drops that
// rest unsent, as it should. A reply's further reports wait their gap (ReportPacer) in the
// transport's wait, never in the way of the host's next reports.
#ifndef HIDCTL_SIM_KERNEL_SERVE_H
#define HIDCTL_SIM_KERNEL_SERVE_H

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

// How reports travel between the host and the model. Every call returns at once but Wait.
class Transport {
public:
    struct Ready {
        bool input = false;           // the host sent something
        bool room = false;            // the node takes an input report now
        const char *ending = nullptr; // the node failed or went away: why
    };
    enum class Got {
        kReport,  // an output report of the host, in `report`
        kClose,   // the last program using the node closed it
        kOther,   // something else, dealt with; read on
        kNothing, // nothing more for now
        kEnd,     // the node ended or failed: why in *ending
    };

    virtual ~Transport() = default;
    // Waits at most timeoutMs (-1: no limit) for the host to send something or, with `room`,
    // for the node to take a report; a signal ends the wait early (nothing ready).
    virtual Ready Wait(int timeoutMs, bool room) = 0;
    virtual Got Read(uint8_t report[REPORT_SIZE], const char **ending) = 0;
    // Hands one input report to the host (after Wait said room); null, or why it failed.
    virtual const char *Write(const uint8_t report[REPORT_SIZE]) = 0;
    // The model's disconnect fault struck: take the device off the bus where the node can.
    virtual void Unplug() {}
};

struct ServeOptions {
    int gap_ms = REPORT_GAP_MS;
    bool verbose = false;               // every report on standard error
    unsigned long hang_after = 0;       // after this output report neither read nor write (0: never)
    const char *name = "";              // the program, at the head of the hang's line
    void (*on_close)(void *) = nullptr; // the last program using the node closed it
    void *arg = nullptr;
};

struct ServeCounts {
    unsigned long received = 0; // output reports fed to the model
    unsigned long sent = 0;     // input reports handed to the host
};

// Serves `model` over `transport` until *stop is set (a signal handler sets it, and the signal
// ends the transport's wait), the transport fails or ends, or the model disconnects. Replies
// queued when the node is closed are dropped (the next program to open it must not take them
// for answers of its own). Returns why it ended.
const char *Serve(Transport &transport, Model *model, const ServeOptions &options, ServeCounts *counts,
                  volatile sig_atomic_t *stop);

// For transports on a descriptor: waits by poll; revents in `failure` end it with `failed`.
Transport::Ready WaitOnNode(int fd, int timeoutMs, bool room, short failure, const char *failed);
// Writes all `size` bytes at once, waiting for room where the descriptor has to (a socket in
// tests); gives up (errno EINTR) once *stop is set. False on failure, with errno.
bool PutWhole(int fd, const void *data, size_t size, const volatile sig_atomic_t *stop);
// Null, or why the descriptor cannot be made non-blocking.
const char *MakeNonBlocking(int fd);

// Milliseconds of CLOCK_MONOTONIC.
int64_t NowMs();

} // namespace hidsim

#endif
