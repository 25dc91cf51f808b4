// hidctl-sim-device: the emulated device as a real HID device of this machine, through the
// kernel's virtual-HID interface /dev/uhid. The kernel gives it a hidraw node like any USB
// device 0451:6401 with the gadget's report descriptor, so that every program here (hidctl,
// python3-hid, a program of your own) talks to it unchanged. The device has no USB interface,
// which hidapi lists as interface number -1: HidLinkOpen opens a lone such device not at all
// and the second of two, HidLinkOpenPath opens it by its node. Each output report
// the kernel passes on is fed to the model, and each input report the model queues is handed
// back to the kernel, a reply's further reports each after a short gap in which the host may
// send its next packet instead (the rest of that reply is then dropped).
//
//   hidctl-sim-device [--serial TEXT] [--config TEXT] [--faults TEXT] [--state FILE] [--verbose]
//
// Settings, faults and state file are those of the in-process emulator (default: the
// HIDCTL_SIM_CONFIG, HIDCTL_SIM_FAULTS and HIDCTL_SIM_STATE environment variables); the state
// file is locked while the program runs and saved whenever the last program using the node
// closes it, and at the end. Prints the hidraw node on standard output once it is there, then
// serves until SIGINT or SIGTERM and removes the device. Needs root or write access to
// /dev/uhid. Exit status 0; 1 when the device cannot be made; 2 for bad options or settings.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <linux/uhid.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <string>

#include "../descriptor.h"
#include "../model.h"
#include "../report_log.h"
#include "../state.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

hidsim::Model g_model;

const char *Env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

bool Send(int fd, const uhid_event &event)
{
    return write(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

// The hidraw node of the HID device whose uevent names this phys, once the kernel made it.
std::string FindNode(const std::string &phys)
{
    for (int tries = 0; tries < 250 && !g_stop; ++tries) {
        for (int n = 0; n < 256; ++n) {
            std::string path = "/sys/class/hidraw/hidraw" + std::to_string(n) + "/device/uevent";
            FILE *file = fopen(path.c_str(), "r");
            if (file == nullptr)
                continue;
            char line[256];
            bool mine = false;
            while (fgets(line, sizeof line, file) != nullptr)
                mine = mine || ("HID_PHYS=" + phys + "\n") == line;
            fclose(file);
            std::string node = "/dev/hidraw" + std::to_string(n);
            if (mine && access(node.c_str(), F_OK) == 0)
                return node;
        }
        usleep(20000);
    }
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"hidctl-sim-device: the emulated device 0451:6401 as a kernel HID device (/dev/uhid)"};
    std::string serial = "SIM0001", config = Env("HIDCTL_SIM_CONFIG"), faults = Env("HIDCTL_SIM_FAULTS");
    std::string state = Env("HIDCTL_SIM_STATE");
    bool verbose = false;
    app.add_option("--serial", serial, "serial number of the device (default SIM0001)");
    app.add_option("--config", config, "device settings, as HIDCTL_SIM_CONFIG");
    app.add_option("--faults", faults, "faults, as HIDCTL_SIM_FAULTS");
    app.add_option("--state", state, "state file, as HIDCTL_SIM_STATE");
    app.add_flag("--verbose", verbose, "log every report on standard error");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (serial.empty() || serial.size() >= sizeof uhid_create2_req{}.uniq) {
        fprintf(stderr, "hidctl-sim-device: --serial must have 1 to 63 characters\n");
        return 2;
    }

    hidsim::Config parsedConfig;
    hidsim::Faults parsedFaults;
    hidsim::ParseError error;
    if (!hidsim::ParseConfig(config.c_str(), &parsedConfig, &error)) {
        fprintf(stderr, "hidctl-sim-device: the settings \"%s\" are refused: %s\n", config.c_str(), error.text);
        return 2;
    }
    if (!hidsim::ParseFaults(faults.c_str(), &parsedFaults, &error)) {
        fprintf(stderr, "hidctl-sim-device: the faults \"%s\" are refused: %s\n", faults.c_str(), error.text);
        return 2;
    }
    hidsim::ModelReset(&g_model, &parsedConfig, &parsedFaults);
    const hidsim::StateDevice device = {&g_model, serial.c_str()};
    std::string why;
    if (!state.empty() && !hidsim::StateFileUse(state.c_str(), &device, 1, &why, false, true)) {
        fprintf(stderr, "hidctl-sim-device: the state file %s is refused: %s\n", state.c_str(), why.c_str());
        return 1;
    }

    int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EACCES || e == EPERM)
            fprintf(stderr, "hidctl-sim-device: cannot open /dev/uhid: %s; it needs root, or write access to "
                            "/dev/uhid (for instance a group that a udev rule gives it)\n", strerror(e));
        else if (e == ENOENT)
            fprintf(stderr, "hidctl-sim-device: /dev/uhid is missing: load the uhid module (modprobe uhid)\n");
        else
            fprintf(stderr, "hidctl-sim-device: cannot open /dev/uhid: %s\n", strerror(e));
        return 1;
    }

    struct sigaction action = {};
    action.sa_handler = OnSignal; // no SA_RESTART: a signal ends the wait in poll
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::string phys = "hidctl-sim-device/" + std::to_string(getpid());
    uhid_event create = {};
    create.type = UHID_CREATE2;
    snprintf(reinterpret_cast<char *>(create.u.create2.name), sizeof create.u.create2.name,
             "hidctl hidctl device emulator");
    snprintf(reinterpret_cast<char *>(create.u.create2.phys), sizeof create.u.create2.phys, "%s", phys.c_str());
    snprintf(reinterpret_cast<char *>(create.u.create2.uniq), sizeof create.u.create2.uniq, "%s", serial.c_str());
    create.u.create2.rd_size = sizeof hidsim::REPORT_DESCRIPTOR;
    memcpy(create.u.create2.rd_data, hidsim::REPORT_DESCRIPTOR, sizeof hidsim::REPORT_DESCRIPTOR);
    create.u.create2.bus = 0x03; // BUS_USB
    create.u.create2.vendor = 0x0451;
    create.u.create2.product = 0x6401;
    create.u.create2.version = 0x0100;
    if (!Send(fd, create)) {
        fprintf(stderr, "hidctl-sim-device: the kernel refused the device: %s\n", strerror(errno));
        return 1;
    }
    std::string node = FindNode(phys);
    if (node.empty() && !g_stop) {
        fprintf(stderr, "hidctl-sim-device: the kernel made no hidraw node for the device\n");
        uhid_event destroy = {};
        destroy.type = UHID_DESTROY;
        Send(fd, destroy);
        return 1;
    }
    printf("%s\n", node.c_str());
    fflush(stdout);

    unsigned long received = 0, sent = 0;
    const char *ending = "stopped";
    bool due = false; // the gap before the next further report of a reply has passed
    while (!g_stop) {
        bool pending = hidsim::ModelPending(&g_model) > 0;
        bool hold = pending && hidsim::ModelInReply(&g_model) && !due;
        if (pending && !hold) {
            uhid_event input = {};
            input.type = UHID_INPUT2;
            input.u.input2.size = hidsim::REPORT_SIZE;
            if (hidsim::ModelTake(&g_model, input.u.input2.data)) {
                if (!Send(fd, input)) {
                    ending = strerror(errno);
                    break;
                }
                ++sent;
                due = false;
                if (verbose)
                    hidsim::LogReport("in ", input.u.input2.data);
            }
            continue;
        }
        struct pollfd wait = {fd, POLLIN, 0};
        int ready = poll(&wait, 1, hold ? int{hidsim::REPORT_GAP_MS} : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            ending = strerror(errno);
            break;
        }
        if (ready == 0) {
            due = true;
            continue;
        }
        uhid_event event;
        ssize_t n = read(fd, &event, sizeof event);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ending = n == 0 ? "/dev/uhid closed" : strerror(errno);
            break;
        }
        if (event.type == UHID_OUTPUT) {
            // hidraw passes the report with its report ID byte 0 in front.
            const uint8_t *data = event.u.output.data;
            size_t size = event.u.output.size;
            if (size > hidsim::REPORT_SIZE && data[0] == 0) {
                ++data;
                --size;
            }
            uint8_t report[hidsim::REPORT_SIZE] = {};
            memcpy(report, data, size < sizeof report ? size : sizeof report);
            ++received;
            if (verbose)
                hidsim::LogReport("out", report);
            if (!hidsim::ModelReceive(&g_model, report)) {
                ending = "the device disconnected";
                break;
            }
        } else if (event.type == UHID_GET_REPORT || event.type == UHID_SET_REPORT) {
            // The device has no feature reports.
            uhid_event reply = {};
            reply.type = event.type == UHID_GET_REPORT ? UHID_GET_REPORT_REPLY : UHID_SET_REPORT_REPLY;
            if (event.type == UHID_GET_REPORT) {
                reply.u.get_report_reply.id = event.u.get_report.id;
                reply.u.get_report_reply.err = EIO;
            } else {
                reply.u.set_report_reply.id = event.u.set_report.id;
                reply.u.set_report_reply.err = EIO;
            }
            Send(fd, reply);
        } else if (event.type == UHID_CLOSE && !state.empty()) {
            if (!hidsim::StateFileSave(&device, 1, &why))
                fprintf(stderr, "hidctl-sim-device: the state file %s cannot be saved: %s\n", state.c_str(), why.c_str());
        }
    }
    uhid_event destroy = {};
    destroy.type = UHID_DESTROY;
    Send(fd, destroy);
    close(fd);
    int status = 0;
    if (!state.empty() && !hidsim::StateFileSave(&device, 1, &why)) {
        fprintf(stderr, "hidctl-sim-device: the state file %s cannot be saved: %s\n", state.c_str(), why.c_str());
        status = 1;
    }
    fprintf(stderr, "hidctl-sim-device: %s; %lu reports in, %lu out; %s removed\n", ending, received, sent,
            node.c_str());
    return status;
}
