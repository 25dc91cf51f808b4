// hidctl-gadget's transport: the host's reports read from the gadget node as they are, the
// model's written to it.
#include "transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace hidsim {

Transport::Ready GadgetTransport::Wait(int timeoutMs, bool room)
{
    return WaitOnNode(fd_, timeoutMs, room, POLLERR | POLLHUP | POLLNVAL, "the gadget went away");
}

Transport::Got GadgetTransport::Read(uint8_t report[REPORT_SIZE], const char **ending)
{
    // The gadget hands out one output report per read; with a report length above 64 the
    // host's 64-byte report arrives whole.
    uint8_t buffer[2 * REPORT_SIZE];
    ssize_t n;
    do
        n = read(fd_, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return Got::kNothing;
    if (n <= 0) {
        *ending = n == 0 ? "the gadget went away" : strerror(errno);
        return Got::kEnd;
    }
    memset(report, 0, REPORT_SIZE);
    memcpy(report, buffer, n < REPORT_SIZE ? static_cast<size_t>(n) : size_t{REPORT_SIZE});
    return Got::kReport;
}

const char *GadgetTransport::Write(const uint8_t report[REPORT_SIZE])
{
    if (PutWhole(fd_, report, REPORT_SIZE, stop_))
        return nullptr;
    return errno == EINTR ? "stopped" : strerror(errno);
}

// An empty UDC name unbinds the gadget from its controller.
void GadgetTransport::Unplug()
{
    if (udc_ == nullptr)
        return;
    int fd = open(udc_, O_WRONLY);
    if (fd < 0 || write(fd, "\n", 1) != 1)
        fprintf(stderr, "hidctl-gadget: cannot unplug through %s: %s\n", udc_, strerror(errno));
    if (fd >= 0)
        close(fd);
}

} // namespace hidsim
