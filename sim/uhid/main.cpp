// hidctl-sim-device: the emulated device as a real HID device of this machine, through the
// kernel's virtual-HID interface /dev/uhid. The kernel gives it a hidraw node like any USB
// device 0451:6401 with the gadget's report descriptor, so that every program here (hidctl,
// python3-hid, a program of your own) talks to it unchanged. The device has no USB interface,
// which hidapi lists as interface number -1: HidLinkOpen opens a lone such device not at all
// and the second of two, HidLinkOpenPath opens it by its node. Each output report the kernel
// passes on is fed to the model, and each input report the model queues is handed back to the
// kernel, a reply's further reports each after a gap in which the host may send its next
// packet instead (the rest of that reply is then dropped). The loop and the set-up around it are
// the kernel-device programs' own (../kernel/); serve.h has the transport, UhidNode below the
// device.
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
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../descriptor.h"
#include "../kernel/program.h"
#include "serve.h"

namespace {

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

bool Send(int fd, const uhid_event &event)
{
    return write(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

// The hidraw node of the HID device whose uevent names this phys, once the kernel made it.
std::string FindNode(const std::string &phys, const volatile sig_atomic_t *stop)
{
    for (int tries = 0; tries < 250 && !*stop; ++tries) {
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

// /dev/uhid, opened; -1 when it cannot be, having said why.
int OpenUhid()
{
    int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0)
        return fd;
    int e = errno;
    if (e == EACCES || e == EPERM)
        fprintf(stderr, "hidctl-sim-device: cannot open /dev/uhid: %s; it needs root, or write access to "
                        "/dev/uhid (for instance a group that a udev rule gives it)\n", strerror(e));
    else if (e == ENOENT)
        fprintf(stderr, "hidctl-sim-device: /dev/uhid is missing: load the uhid module (modprobe uhid)\n");
    else
        fprintf(stderr, "hidctl-sim-device: cannot open /dev/uhid: %s\n", strerror(e));
    return -1;
}

class UhidNode : public hidsim::DeviceNode {
public:
    void AddOptions(CLI::App *app, hidsim::ServeOptions *) override
    {
        app->add_option("--serial", serial_, "serial number of the device (default SIM0001)");
    }
    const char *Refused() const override
    {
        if (serial_.empty() || serial_.size() >= sizeof uhid_create2_req{}.uniq)
            return "--serial must have 1 to 63 characters";
        return nullptr;
    }
    const char *Serial() const override { return serial_.c_str(); }
    hidsim::Transport *Open(const volatile sig_atomic_t *stop) override;
    void Close() override
    {
        Destroy();
        close(fd_);
    }
    std::string EndNote() const override { return "; " + node_ + " removed"; }

private:
    bool Create(const std::string &phys) const;
    void Destroy() const
    {
        uhid_event destroy = {};
        destroy.type = UHID_DESTROY;
        Send(fd_, destroy);
    }

    std::string serial_ = "SIM0001";
    int fd_ = -1;
    std::string node_;
    std::unique_ptr<hidsim::UhidTransport> transport_;
};

bool UhidNode::Create(const std::string &phys) const
{
    uhid_event create = {};
    create.type = UHID_CREATE2;
    snprintf(reinterpret_cast<char *>(create.u.create2.name), sizeof create.u.create2.name,
             "hidctl hidctl device emulator");
    snprintf(reinterpret_cast<char *>(create.u.create2.phys), sizeof create.u.create2.phys, "%s", phys.c_str());
    snprintf(reinterpret_cast<char *>(create.u.create2.uniq), sizeof create.u.create2.uniq, "%s", serial_.c_str());
    create.u.create2.rd_size = sizeof hidsim::REPORT_DESCRIPTOR;
    memcpy(create.u.create2.rd_data, hidsim::REPORT_DESCRIPTOR, sizeof hidsim::REPORT_DESCRIPTOR);
    create.u.create2.bus = 0x03; // BUS_USB
    create.u.create2.vendor = 0x0451;
    create.u.create2.product = 0x6401;
    create.u.create2.version = 0x0100;
    if (Send(fd_, create))
        return true;
    fprintf(stderr, "hidctl-sim-device: the kernel refused the device: %s\n", strerror(errno));
    return false;
}

// Prints the hidraw node on standard output once the kernel made it.
hidsim::Transport *UhidNode::Open(const volatile sig_atomic_t *stop)
{
    if ((fd_ = OpenUhid()) < 0)
        return nullptr;
    std::string phys = "hidctl-sim-device/" + std::to_string(getpid());
    if (!Create(phys))
        return nullptr;
    node_ = FindNode(phys, stop);
    if (node_.empty() && !*stop) {
        fprintf(stderr, "hidctl-sim-device: the kernel made no hidraw node for the device\n");
        Destroy();
        return nullptr;
    }
    printf("%s\n", node_.c_str());
    fflush(stdout);
    RunAheadOfTheHost();
    transport_.reset(new hidsim::UhidTransport(fd_, stop));
    return transport_.get();
}

const hidsim::Program kProgram = {
    "hidctl-sim-device", "hidctl-sim-device: the emulated device 0451:6401 as a kernel HID device (/dev/uhid)",
    2, nullptr, true, false,
};

} // namespace

int main(int argc, char **argv)
{
    UhidNode node;
    return hidsim::RunDeviceProgram(kProgram, node, argc, argv);
}
