// hidctl-gadget: the emulated device on a real USB bus. Serves the emulator's model on the
// node of a USB HID gadget function (/dev/hidg0): every 64-byte output report the host sends
// is read from the node and fed to the model, and every input report the model queues is
// written back to the node, in order, as soon as the gadget can take it, each further report
// of a reply after a short gap in which the host may send its next packet instead (the rest
// of the reply is then dropped). The model is the same one the in-process backend runs; only
// the way reports travel differs.
//
//   hidctl-gadget [--node PATH] [--config TEXT] [--faults TEXT] [--udc FILE]
//                 [--hang-after K] [--gap MS] [--verbose]
//
//   --node PATH     the gadget node (default /dev/hidg0)
//   --config TEXT   device settings, as the model parses them (default: $HIDCTL_SIM_CONFIG)
//   --faults TEXT   faults, as the model parses them (default: $HIDCTL_SIM_FAULTS)
//   --udc FILE      the gadget's UDC file in configfs: when the model's disconnect fault
//                   strikes, the program writes an empty name there, which unplugs the device
//                   from the bus, and exits. Without it the program only stops serving.
//   --hang-after K  after output report K the program neither reads nor writes any more
//                   until it is ended: a hung device, whose unread reports pile up in the
//                   gadget until the host's writes time out.
//   --gap MS        how long the host has to send its next packet before the next further
//                   report of a reply goes out (default 40 ms): a host slowed down by the
//                   load of several units at once needs longer, or it reads a report of the
//                   previous reply as the answer to its next request
//   --verbose       log every report on standard error
//
// Runs until SIGTERM or SIGINT, or until the gadget goes away; then prints the counts of
// reports in and out on standard error. Exit status 0, or 1 on bad arguments or a node that
// cannot be opened.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../model.h"
#include "../report_log.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

struct Options {
    const char *node = "/dev/hidg0";
    const char *config = getenv("HIDCTL_SIM_CONFIG");
    const char *faults = getenv("HIDCTL_SIM_FAULTS");
    const char *udc = nullptr;
    unsigned long hang_after = 0;
    int gap_ms = hidsim::REPORT_GAP_MS;
    bool verbose = false;
};

int Usage()
{
    fprintf(stderr, "usage: hidctl-gadget [--node PATH] [--config TEXT] [--faults TEXT] "
                    "[--udc FILE] [--hang-after K] [--gap MS] [--verbose]\n");
    return 1;
}

bool ParseOptions(int argc, char **argv, Options *options)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(arg, "--verbose") == 0) {
            options->verbose = true;
            continue;
        }
        if (value == nullptr)
            return false;
        ++i;
        if (strcmp(arg, "--node") == 0) {
            options->node = value;
        } else if (strcmp(arg, "--config") == 0) {
            options->config = value;
        } else if (strcmp(arg, "--faults") == 0) {
            options->faults = value;
        } else if (strcmp(arg, "--udc") == 0) {
            options->udc = value;
        } else if (strcmp(arg, "--hang-after") == 0) {
            char *end = nullptr;
            options->hang_after = strtoul(value, &end, 10);
            if (*value == '\0' || *end != '\0' || options->hang_after == 0)
                return false;
        } else if (strcmp(arg, "--gap") == 0) {
            char *end = nullptr;
            unsigned long ms = strtoul(value, &end, 10);
            if (*value == '\0' || *end != '\0' || ms == 0 || ms > 10000)
                return false;
            options->gap_ms = static_cast<int>(ms);
        } else {
            return false;
        }
    }
    return true;
}

// Unplugs the device: an empty UDC name unbinds the gadget from its controller.
void Unplug(const char *udc)
{
    int fd = open(udc, O_WRONLY);
    if (fd < 0 || write(fd, "\n", 1) != 1)
        fprintf(stderr, "hidctl-gadget: cannot unplug through %s: %s\n", udc, strerror(errno));
    if (fd >= 0)
        close(fd);
}

hidsim::Model g_model;

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options))
        return Usage();

    hidsim::Config config = hidsim::DefaultConfig();
    hidsim::Faults faults = {};
    hidsim::ParseError error;
    if (options.config != nullptr && !hidsim::ParseConfig(options.config, &config, &error)) {
        fprintf(stderr, "hidctl-gadget: the settings \"%s\" are refused: %s\n", options.config, error.text);
        return 1;
    }
    if (options.faults != nullptr && !hidsim::ParseFaults(options.faults, &faults, &error)) {
        fprintf(stderr, "hidctl-gadget: the faults \"%s\" are refused: %s\n", options.faults, error.text);
        return 1;
    }

    struct sigaction action = {};
    action.sa_handler = OnSignal; // no SA_RESTART: a signal ends the wait in poll
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    int fd = open(options.node, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "hidctl-gadget: %s: %s\n", options.node, strerror(errno));
        return 1;
    }
    hidsim::ModelReset(&g_model, &config, &faults);

    unsigned long received = 0;
    unsigned long sent = 0;
    const char *ending = "stopped";
    bool due = false; // the gap before the next further report of a reply has passed
    while (!g_stop) {
        bool pending = hidsim::ModelPending(&g_model) > 0;
        bool hold = pending && hidsim::ModelInReply(&g_model) && !due;
        struct pollfd wait = {fd, POLLIN, 0};
        if (pending && !hold)
            wait.events |= POLLOUT;
        int ready = poll(&wait, 1, hold ? options.gap_ms : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            ending = strerror(errno);
            break;
        }
        if (ready == 0) {
            due = true;
            continue;
        }
        if (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            ending = "the gadget went away";
            break;
        }
        if (wait.revents & POLLOUT) {
            uint8_t report[hidsim::REPORT_SIZE];
            if (hidsim::ModelTake(&g_model, report)) {
                if (write(fd, report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
                    ending = errno == EINTR ? "stopped" : strerror(errno);
                    break;
                }
                ++sent;
                due = false;
                if (options.verbose)
                    hidsim::LogReport("in ", report);
            }
        }
        if (wait.revents & POLLIN) {
            // The gadget hands out one output report per read; with a report length above 64
            // the host's 64-byte report arrives whole.
            uint8_t buffer[2 * hidsim::REPORT_SIZE];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ending = n == 0 ? "the gadget went away" : strerror(errno);
                break;
            }
            uint8_t report[hidsim::REPORT_SIZE] = {};
            memcpy(report, buffer, n < hidsim::REPORT_SIZE ? static_cast<size_t>(n)
                                                           : sizeof report);
            ++received;
            if (options.verbose)
                hidsim::LogReport("out", report);
            if (!hidsim::ModelReceive(&g_model, report)) {
                ending = "the device disconnected";
                if (options.udc != nullptr)
                    Unplug(options.udc);
                break;
            }
            if (options.hang_after != 0 && received >= options.hang_after) {
                fprintf(stderr, "hidctl-gadget: hung after output report %lu\n", received);
                while (!g_stop)
                    pause();
                ending = "stopped while hung";
            }
        }
    }
    close(fd);
    fprintf(stderr, "hidctl-gadget: %s; %lu reports in, %lu out\n", ending, received, sent);
    return 0;
}
