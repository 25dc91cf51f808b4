// hidctl-sim-device's serving loop: every event the kernel has queued read at once, the
// model's reports handed back as the pacer lets them go.
#include "serve.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <linux/uhid.h>

#include "../report_log.h"

namespace hidsim {

int ReportPacer::Wait(const Model *model, int64_t nowMs) const
{
    if (ModelPending(model) == 0)
        return -1;
    if (!ModelInReply(model))
        return 0;
    int64_t left = last_ + gap_ - nowMs;
    return left <= 0 ? 0 : static_cast<int>(left);
}

int64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

// Hands one event to the kernel, waiting for room where the descriptor has to (a socket in
// tests; /dev/uhid takes every event at once).
bool Put(int fd, const uhid_event &event)
{
    for (;;) {
        ssize_t n = write(fd, &event, sizeof event);
        if (n == static_cast<ssize_t>(sizeof event))
            return true;
        if (n >= 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        if (errno == EAGAIN) {
            struct pollfd room = {fd, POLLOUT, 0};
            poll(&room, 1, 100);
        }
    }
}

class Server {
public:
    Server(int fd, Model *model, const ServeOptions &options, ServeCounts *counts)
        : fd_(fd), model_(model), options_(options), counts_(counts), pacer_(options.gap_ms)
    {
    }

    // Reads every event queued, feeding each to the model; null while the device serves on.
    const char *Drain()
    {
        for (;;) {
            ssize_t n = read(fd_, &event_, sizeof event_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return nullptr;
            if (n < 0)
                return strerror(errno);
            if (n == 0)
                return "/dev/uhid closed";
            if (const char *ending = Handle())
                return ending;
        }
    }

    // Hands over every report that is due; null while the device serves on.
    const char *SendDue()
    {
        while (pacer_.Wait(model_, NowMs()) == 0) {
            uhid_event input = {};
            input.type = UHID_INPUT2;
            input.u.input2.size = REPORT_SIZE;
            if (!ModelTake(model_, input.u.input2.data))
                return nullptr;
            if (!Put(fd_, input))
                return strerror(errno);
            pacer_.Sent(NowMs());
            ++counts_->sent;
            if (options_.verbose)
                LogReport("in ", input.u.input2.data);
        }
        return nullptr;
    }

    int Timeout() const { return pacer_.Wait(model_, NowMs()); }

private:
    const char *Handle()
    {
        switch (event_.type) {
        case UHID_OUTPUT: {
            // hidraw passes the report with its report ID byte 0 in front.
            const uint8_t *data = event_.u.output.data;
            size_t size = event_.u.output.size;
            if (size > REPORT_SIZE && data[0] == 0) {
                ++data;
                --size;
            }
            uint8_t report[REPORT_SIZE] = {};
            memcpy(report, data, size < sizeof report ? size : sizeof report);
            ++counts_->received;
            if (options_.verbose)
                LogReport("out", report);
            if (!ModelReceive(model_, report))
                return "the device disconnected";
            return nullptr;
        }
        case UHID_GET_REPORT:
        case UHID_SET_REPORT: {
            // The device has no feature reports.
            uhid_event reply = {};
            if (event_.type == UHID_GET_REPORT) {
                reply.type = UHID_GET_REPORT_REPLY;
                reply.u.get_report_reply.id = event_.u.get_report.id;
                reply.u.get_report_reply.err = EIO;
            } else {
                reply.type = UHID_SET_REPORT_REPLY;
                reply.u.set_report_reply.id = event_.u.set_report.id;
                reply.u.set_report_reply.err = EIO;
            }
            return Put(fd_, reply) ? nullptr : strerror(errno);
        }
        case UHID_CLOSE:
            ModelDropReplies(model_);
            if (options_.on_close != nullptr)
                options_.on_close(options_.arg);
            return nullptr;
        default:
            return nullptr;
        }
    }

    int fd_;
    Model *model_;
    const ServeOptions &options_;
    ServeCounts *counts_;
    ReportPacer pacer_;
    uhid_event event_; // the event in hand, about 4 KiB
};

} // namespace

const char *Serve(int fd, Model *model, const ServeOptions &options, ServeCounts *counts,
                  volatile sig_atomic_t *stop)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return strerror(errno);
    Server server(fd, model, options, counts);
    while (!*stop) {
        if (const char *ending = server.Drain())
            return ending;
        if (const char *ending = server.SendDue())
            return ending;
        struct pollfd wait = {fd, POLLIN, 0};
        int ready = poll(&wait, 1, server.Timeout());
        if (ready < 0 && errno != EINTR)
            return strerror(errno);
        if (ready > 0 && (wait.revents & (POLLERR | POLLNVAL)) != 0)
            return "/dev/uhid failed";
    }
    return "stopped";
}

} // namespace hidsim
