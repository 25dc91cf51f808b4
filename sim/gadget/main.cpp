// hidctl-gadget: the emulated device on a real USB bus. Serves the emulator's model on the
// node of a USB HID gadget function (/dev/hidg0): every 64-byte output report the host sends
// is read from the node and fed to the model, and every input report the model queues is
// written back to the node, in order, as soon as the gadget can take it, each further report
// of a reply after a short gap in which the host may send its next packet instead (the rest
// of the reply is then dropped). The model is the same one the in-process backend runs; only
// the way reports travel differs (transport.h); the loop and the set-up around it are the
// kernel-device programs' own (../kernel/).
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
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "../kernel/program.h"
#include "transport.h"

namespace {

class GadgetNode : public hidsim::DeviceNode {
public:
    void AddOptions(CLI::App *app, hidsim::ServeOptions *serve) override
    {
        app->add_option("--node", node_, "the gadget node (default /dev/hidg0)");
        udcGiven_ = app->add_option("--udc", udc_, "the gadget's UDC file, written empty when the device disconnects");
        app->add_option("--hang-after", serve->hang_after, "neither read nor write after output report K")
            ->check(CLI::Range(1ul, ULONG_MAX));
    }
    hidsim::Transport *Open(const volatile sig_atomic_t *stop) override
    {
        fd_ = open(node_.c_str(), O_RDWR | O_NONBLOCK);
        if (fd_ < 0) {
            fprintf(stderr, "hidctl-gadget: %s: %s\n", node_.c_str(), strerror(errno));
            return nullptr;
        }
        transport_.reset(new hidsim::GadgetTransport(fd_, udcGiven_->count() > 0 ? udc_.c_str() : nullptr, stop));
        return transport_.get();
    }
    void Close() override { close(fd_); }

private:
    std::string node_ = "/dev/hidg0";
    std::string udc_;
    CLI::Option *udcGiven_ = nullptr;
    int fd_ = -1;
    std::unique_ptr<hidsim::GadgetTransport> transport_;
};

const hidsim::Program kProgram = {
    "hidctl-gadget", "hidctl-gadget: the emulated device 0451:6401 on a USB HID gadget node", 1,
    "usage: hidctl-gadget [--node PATH] [--config TEXT] [--faults TEXT] [--udc FILE] [--hang-after K] "
    "[--gap MS] [--verbose]",
    false, true,
};

} // namespace

int main(int argc, char **argv)
{
    GadgetNode node;
    return hidsim::RunDeviceProgram(kProgram, node, argc, argv);
}
