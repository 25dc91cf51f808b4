// The kernel-device programs' serving loop: everything the host sent read at each wake, then the
// model's reports handed over as the pacer lets them go and the node has room.
#include "serve.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../report_log.h"

namespace hidsim {

// Gives the milliseconds until the next report may go, or -1 when none is pending, which poll
// takes as no time limit. With the last report at 1000 and a gap of 40, at 1015 it gives 25. At
// 1041 the difference is -1, so it is raised to 0: otherwise an overdue report would look like
// none pending.
int ReportPacer::Wait(const Model *model, int64_t nowMs) const
{
    if (ModelPending(model) == 0)
        return -1;
    if (!ModelInReply(model))
        return 0;
    int64_t left = last_ + gap_ - nowMs;
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Monotonic, so setting the system clock neither stretches nor skips a gap. 12 s and 345678901 ns
// give 12345.
int64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for input, and for room to write only when asked. A timeout or an interrupting signal
// returns with nothing reported, which sends the caller back to look at its stop flag.
Transport::Ready WaitOnNode(int fd, int timeoutMs, bool room, short failure, const char *failed)
{
    Transport::Ready ready;
    struct pollfd wait = {fd, static_cast<short>(room ? POLLIN | POLLOUT : POLLIN), 0};
    int n = poll(&wait, 1, timeoutMs);
    if (n < 0 && errno != EINTR)
        ready.ending = strerror(errno);
    if (n <= 0)
        return ready;
    // Tested before input and room, so a node in one of the caller's failure states is not read
    // again even if poll also reports data.
    if ((wait.revents & failure) != 0) {
        ready.ending = failed;
        return ready;
    }
    // A hang-up is read too: the read then says the node ended.
    ready.input = (wait.revents & (POLLIN | POLLHUP)) != 0;
    ready.room = (wait.revents & POLLOUT) != 0;
    return ready;
}

// Writes the data in a single write or fails with errno set. A short write is not continued, since
// the rest would go out as a separate write; it becomes EIO.
bool PutWhole(int fd, const void *data, size_t size, const volatile sig_atomic_t *stop)
{
    for (;;) {
        ssize_t n = write(fd, data, size);
        if (n == static_cast<ssize_t>(size))
            return true;
        if (n >= 0) {
            errno = EIO;
            return false;
        }
        if (errno != EAGAIN && errno != EINTR)
            return false;
        // Looked at only when the write has to be retried, so a stop already set does not prevent
        // a write that can succeed at once.
        if (*stop) {
            errno = EINTR;
            return false;
        }
        if (errno == EAGAIN) {
            // The 100 ms limit brings the loop back to the stop flag even when no signal
            // interrupts this poll, as when it came just before.
            struct pollfd room = {fd, POLLOUT, 0};
            poll(&room, 1, 100);
        }
    }
}

// F_SETFL replaces the status flags, so the current ones are read first and kept. Null means
// success.
const char *MakeNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return strerror(errno);
    return nullptr;
}

namespace {

// Lives for one Serve call and owns only its pacer; the transport, model, options, counts and stop
// flag belong to the caller.
class Server {
public:
    Server(Transport &transport, Model *model, const ServeOptions &options, ServeCounts *counts,
           volatile sig_atomic_t *stop)
        : transport_(transport), model_(model), options_(options), counts_(counts), stop_(stop),
          pacer_(options.gap_ms)
    {
    }

    const char *Run()
    {
        while (!*stop_) {
            // A report due now (0) waits without limit for room or input. One due in 25 ms waits
            // that long for input only: asking for room early would wake the loop at once, over
            // and over, on a writable node. With none pending (-1) only input is awaited.
            int due = pacer_.Wait(model_, NowMs());
            Transport::Ready ready = transport_.Wait(due == 0 ? -1 : due, due == 0);
            if (ready.ending != nullptr)
                return ready.ending;
            // Input goes first because a report from the host may drop or change the replies that
            // were about to be sent.
            if (ready.input)
                if (const char *ending = Drain())
                    return ending;
            if (ready.room)
                if (const char *ending = SendDue())
                    return ending;
        }
        return "stopped";
    }

private:
    // Reads everything the host sent; null while the device serves on.
    const char *Drain()
    {
        for (;;) {
            // Cleared for each read, so bytes a transport leaves unwritten are zero rather than
            // left over from the report before.
            uint8_t report[REPORT_SIZE] = {};
            const char *ending = nullptr;
            switch (transport_.Read(report, &ending)) {
            case Transport::Got::kReport:
                if ((ending = Receive(report)) != nullptr)
                    return ending;
                break;
            case Transport::Got::kClose:
                // Replies are dropped before the callback, so it sees the model without them. The
                // loop then reads on, and a later open is served by the same model.
                ModelDropReplies(model_);
                if (options_.on_close != nullptr)
                    options_.on_close(options_.arg);
                break;
            case Transport::Got::kOther:
                break;
            case Transport::Got::kNothing:
                return nullptr;
            case Transport::Got::kEnd:
                return ending != nullptr ? ending : "the node ended";
            }
        }
    }

    const char *Receive(const uint8_t report[REPORT_SIZE])
    {
        ++counts_->received;
        if (options_.verbose)
            LogReport("out", report);
        if (!ModelReceive(model_, report)) {
            transport_.Unplug();
            return "the device disconnected";
        }
        // Zero turns this off. With 3, the third report still reaches the model, but control never
        // returns to Run, so no reply to it is sent. The inner loop is needed because pause
        // returns after any handled signal.
        if (options_.hang_after != 0 && counts_->received >= options_.hang_after) {
            fprintf(stderr, "%s: hung after output report %lu\n", options_.name, counts_->received);
            while (!*stop_)
                pause();
            return "stopped while hung";
        }
        return nullptr;
    }

    // Hands over the next report if it is still due (what the host sent may have dropped it).
    const char *SendDue()
    {
        uint8_t report[REPORT_SIZE];
        // The due time was worked out before Drain ran, so it is asked again here. The test
        // precedes ModelTake, so a report that must still wait is not taken from the model.
        if (pacer_.Wait(model_, NowMs()) != 0 || !ModelTake(model_, report))
            return nullptr;
        if (const char *ending = transport_.Write(report))
            return ending;
        // The gap runs from the end of the write, and a report whose write failed is neither timed
        // nor counted.
        pacer_.Sent(NowMs());
        ++counts_->sent;
        if (options_.verbose)
            LogReport("in ", report);
        return nullptr;
    }

    Transport &transport_;
    Model *model_;
    const ServeOptions &options_;
    ServeCounts *counts_;
    volatile sig_atomic_t *stop_;
    ReportPacer pacer_;
};

} // namespace

// Returns the reason serving ended, never null. The counts are updated in place, so they hold
// whichever way it ended.
const char *Serve(Transport &transport, Model *model, const ServeOptions &options, ServeCounts *counts,
                  volatile sig_atomic_t *stop)
{
    Server server(transport, model, options, counts, stop);
    return server.Run();
}

} // namespace hidsim
