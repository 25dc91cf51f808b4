// hidctl-sim-device's transport: output reports out of UHID_OUTPUT events, input reports into
// UHID_INPUT2 events.
#include "serve.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace hidsim {

Transport::Ready UhidTransport::Wait(int timeoutMs, bool room)
{
    return WaitOnNode(fd_, timeoutMs, room, POLLERR | POLLNVAL, "/dev/uhid failed");
}

Transport::Got UhidTransport::Read(uint8_t report[REPORT_SIZE], const char **ending)
{
    for (;;) {
        ssize_t n = read(fd_, &event_, sizeof event_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return Got::kNothing;
        if (n <= 0) {
            *ending = n == 0 ? "/dev/uhid closed" : strerror(errno);
            return Got::kEnd;
        }
        switch (event_.type) {
        case UHID_OUTPUT:
            return Output(report);
        case UHID_GET_REPORT:
        case UHID_SET_REPORT:
            return RefuseFeatureReport(ending);
        case UHID_CLOSE:
            return Got::kClose;
        default:
            return Got::kOther;
        }
    }
}

Transport::Got UhidTransport::Output(uint8_t report[REPORT_SIZE]) const
{
    // hidraw passes the report with its report ID byte 0 in front.
    const uint8_t *data = event_.u.output.data;
    size_t size = event_.u.output.size;
    if (size > REPORT_SIZE && data[0] == 0) {
        ++data;
        --size;
    }
    memset(report, 0, REPORT_SIZE);
    memcpy(report, data, size < REPORT_SIZE ? size : size_t{REPORT_SIZE});
    return Got::kReport;
}

// The device has no feature reports.
Transport::Got UhidTransport::RefuseFeatureReport(const char **ending)
{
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
    if (PutWhole(fd_, &reply, sizeof reply, stop_))
        return Got::kOther;
    *ending = errno == EINTR ? "stopped" : strerror(errno);
    return Got::kEnd;
}

const char *UhidTransport::Write(const uint8_t report[REPORT_SIZE])
{
    uhid_event input = {};
    input.type = UHID_INPUT2;
    input.u.input2.size = REPORT_SIZE;
    memcpy(input.u.input2.data, report, REPORT_SIZE);
    if (PutWhole(fd_, &input, sizeof input, stop_))
        return nullptr;
    return errno == EINTR ? "stopped" : strerror(errno);
}

const char *Serve(int fd, Model *model, const ServeOptions &options, ServeCounts *counts,
                  volatile sig_atomic_t *stop)
{
    if (const char *why = MakeNonBlocking(fd))
        return why;
    UhidTransport transport(fd, stop);
    return Serve(transport, model, options, counts, stop);
}

} // namespace hidsim
