// What the kernel-device programs (hidctl-sim-device, hidctl-gadget) share around the serving
// loop: the command line (CLI11), the settings, faults and state file of the in-process
// emulator, the signals that end the loop, and the closing line with the counts of reports.
// A program is its node (how it makes and ends the device, and the options that say how) and
// a few facts of its own (Program); its main hands both to RunDeviceProgram.
#ifndef HIDCTL_SIM_KERNEL_PROGRAM_H
#define HIDCTL_SIM_KERNEL_PROGRAM_H

#include <signal.h>

#include <CLI/CLI.hpp>
#include <string>

#include "serve.h"

namespace hidsim {

struct Program {
    const char *name;        // at the head of every line it prints
    const char *description; // the head of --help
    int refused;             // exit status for refused options or settings
    const char *usage;       // printed alone for refused options, with no --help (null: CLI11's
                             //   message, and --help)
    bool state;              // offers --state (default HIDCTL_SIM_STATE)
    bool last_wins;          // an option given twice takes the last (else it is refused)
};

// The device node a program serves on.
class DeviceNode {
public:
    virtual ~DeviceNode() = default;
    // Options of its own, ahead of the shared --config, --faults, --state, --gap, --verbose;
    // they may set the loop's options too.
    virtual void AddOptions(CLI::App *app, ServeOptions *serve) = 0;
    // Why its options are refused where CLI11 cannot tell (null: they are good).
    virtual const char *Refused() const { return nullptr; }
    // The device's serial number, its name in the state file.
    virtual const char *Serial() const { return ""; }
    // Makes the device and its transport; null when it cannot, having said why on standard
    // error. A signal sets *stop.
    virtual Transport *Open(const volatile sig_atomic_t *stop) = 0;
    // Ends the device.
    virtual void Close() = 0;
    // Said after the counts on the closing line (", its node removed").
    virtual std::string EndNote() const { return ""; }
};

// The whole program: 0 once served until a signal or the end of the node; 1 when the device
// or its state file cannot be had or saved; program.refused for refused options or settings
// (0 after --help).
int RunDeviceProgram(const Program &program, DeviceNode &node, int argc, char **argv);

} // namespace hidsim

#endif
