// hidctl-sim-device: the emulated device as a real HID device of this machine, through the
// kernel's virtual-HID interface /dev/uhid. The kernel gives it a hidraw node like any USB
// device 0451:6401 with the gadget's report descriptor, so that every program here (hidctl,
// python3-hid, a program of your own) talks to it unchanged. The device has no USB interface,
// which hidapi lists as interface number -1: HidLinkOpen opens a lone such device not at all
// and the second of two, HidLinkOpenPath opens it by its node. Each output report the kernel
// passes on is fed to the model, and each input report the model queues is handed back to the
// kernel, a reply's further reports each after a gap in which the host may send its next
// packet instead (the rest of that reply is then dropped). serve.h has the loop.
//
//   hidctl-sim-device [--serial TEXT] [--config TEXT] [--faults TEXT] [--state FILE]
//                     [--gap MS] [--verbose]
//
// Settings, faults and state file are those of the in-process emulator (default: the
// HIDCTL_SIM_CONFIG, HIDCTL_SIM_FAULTS and HIDCTL_SIM_STATE environment variables); the state
// file is locked while the program runs and saved whenever the last program using the node
// closes it, and at the end. --gap MS (default 40) is how long the host has to send its next
// packet before the next further report of a reply goes, as hidctl-gadget's.
//
// The kernel queues the host's output reports for the program 32 at a time and drops the rest,
// and a host's writes never wait for the device: to keep up with a host that writes report
// after report (a download), the program runs with the real-time policy SCHED_FIFO when it may
// (root, or CAP_SYS_NICE, or an RLIMIT_RTPRIO), so that each report wakes it ahead of the host,
// and says so on standard error when it may not. It sleeps whenever nothing is due.
//
// Prints the hidraw node on standard output once it is there, then serves until SIGINT or
// SIGTERM and removes the device. Needs root or write access to /dev/uhid. Exit status 0; 1
// when the device cannot be made; 2 for bad options or settings.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <linux/uhid.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <string>

#include "../descriptor.h"
#include "../model.h"
#include "../state.h"
#include "serve.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Stopped(void *) { return g_stop; }

hidsim::Model g_model;

struct StateSave {
    const hidsim::StateDevice *device;
    const std::string *path;
};

void SaveState(void *arg)
{
    const StateSave &s = *static_cast<StateSave *>(arg);
    std::string why;
    if (!hidsim::StateFileSave(s.device, 1, &why))
        fprintf(stderr, "hidctl-sim-device: the state file %s cannot be saved: %s\n", s.path->c_str(), why.c_str());
}

// Ahead of the host on the CPU: every report wakes the program before the host writes the
// next, so that the kernel's queue of 32 never fills.
void RunAheadOfTheHost()
{
    struct sched_param param = {};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0)
        fprintf(stderr, "hidctl-sim-device: cannot run with SCHED_FIFO (%s): a host that writes faster than "
                        "this program is scheduled can overflow the kernel's queue of 32 output reports, "
                        "which then drops them\n", strerror(errno));
}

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
    int gap = hidsim::REPORT_GAP_MS;
    app.add_option("--serial", serial, "serial number of the device (default SIM0001)");
    app.add_option("--config", config, "device settings, as HIDCTL_SIM_CONFIG");
    app.add_option("--faults", faults, "faults, as HIDCTL_SIM_FAULTS");
    app.add_option("--state", state, "state file, as HIDCTL_SIM_STATE");
    app.add_option("--gap", gap,
                   "milliseconds the host has to send its next packet before the next further report of a "
                   "reply goes (default 40)")
        ->check(CLI::Range(1, 10000));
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
    struct sigaction action = {};
    action.sa_handler = OnSignal; // no SA_RESTART: a signal ends the wait in poll
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    hidsim::ModelReset(&g_model, &parsedConfig, &parsedFaults);
    const hidsim::StateDevice device = {&g_model, serial.c_str()};
    std::string why;
    hidsim::StateFileSetWaitCancel(Stopped, nullptr);
    if (!state.empty() && !hidsim::StateFileUse(state.c_str(), &device, 1, &why, false, true)) {
        if (errno == EINTR && g_stop)
            fprintf(stderr, "hidctl-sim-device: stopped while waiting for the state file %s\n", state.c_str());
        else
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

    RunAheadOfTheHost();
    StateSave save = {&device, &state};
    hidsim::ServeOptions options;
    options.gap_ms = gap;
    options.verbose = verbose;
    if (!state.empty()) {
        options.on_close = SaveState;
        options.arg = &save;
    }
    hidsim::ServeCounts counts;
    const char *ending = hidsim::Serve(fd, &g_model, options, &counts, &g_stop);
    uhid_event destroy = {};
    destroy.type = UHID_DESTROY;
    Send(fd, destroy);
    close(fd);
    int status = 0;
    if (!state.empty() && !hidsim::StateFileSave(&device, 1, &why)) {
        fprintf(stderr, "hidctl-sim-device: the state file %s cannot be saved: %s\n", state.c_str(), why.c_str());
        status = 1;
    }
    fprintf(stderr, "hidctl-sim-device: %s; %lu reports in, %lu out; %s removed\n", ending, counts.received,
            counts.sent, node.c_str());
    return status;
}
