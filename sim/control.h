// The emulator's control channel: with HIDCTL_SIM_CONTROL=PATH, the in-process backend listens
// on a Unix stream socket at PATH, from its set-up on, on a thread of its own. A client writes
// lines, each answered with one line, "ok" or "error: " and the reason:
//   unplug N        emulated unit N (from 1) is pulled out: gone from hid_enumerate, an open
//                   refused with ENODEV, and every hid_read/hid_write on a handle open on it -1
//                   until that handle is closed, as for a unit whose cable was pulled; what the
//                   unit held is lost with its power
//   plug N          unit N is back (an unplugged one, or one the disconnect fault took away):
//                   listed again, and opened anew at power-on with its settings and faults (a
//                   handle left open across the unplug still fails: close it and open again)
//   faults N TEXT   unit N's faults replaced by TEXT, in the syntax of HIDCTL_SIM_FAULTS (an
//                   empty TEXT clears them); its state is kept and the counts start again
// A command on a unit already so (unplug of an unplugged unit) is "ok" and changes nothing.
// With HIDCTL_SIM_UNPLUGGED=N,M... the units named (from 1) start unplugged, as if `unplug N`
// came at once after the set-up: absent from the program's first hid_enumerate on, until
// `plug N` attaches them (at power-on); a list that names no unit of the set-up refuses it.
// The socket is made 0600, and removed when the process that made it exits (a forked child
// that exits leaves it) or when a later set-up names another path or none. A path that cannot
// be listened on (no such folder, a file in the way, too long) refuses the set-up as a refused
// setting does; a socket left behind by a process that ended is replaced.
#ifndef HIDCTL_SIM_CONTROL_H
#define HIDCTL_SIM_CONTROL_H

#include <string>

#include "model.h"

namespace hidsim {

struct Control; // a socket listened on and the thread that serves it

// Listens on `path` and starts its thread; null with the reason in *why when it cannot.
Control *ControlOpen(const char *path, std::string *why);

// The path a control listens on.
const char *ControlPath(const Control *control);

// Stops the thread, closes the socket and removes it (null: nothing). The thread must not be
// waiting for a lock that the caller holds: it takes one device's lock at a time, never the
// process lock.
void ControlClose(Control *control);

// HIDCTL_SIM_UNPLUGGED's text: unit numbers from 1 to `count`, separated by commas (null or
// "": none). Sets unplugged[N - 1] for each unit named, and leaves the others as they are;
// false with the reason in *why, nothing set, for any other text.
bool ParseUnplugged(const char *text, unsigned count, bool *unplugged, std::string *why);

// One line as the socket answers it, without the line end: "ok" or "error: ...".
std::string ControlCommand(const std::string &line);

// The operations behind the commands, from hidapi_sim.cpp; `index` from 0. Each takes that
// device's lock alone and is false, changing nothing, when there is no such device or the
// devices are not set up yet.
bool SimUnplug(unsigned index);
bool SimPlug(unsigned index);
bool SimSetFaults(unsigned index, const Faults *faults);
// How many devices there are; 0 before the set-up. Takes no lock.
unsigned SimUnits();

} // namespace hidsim

#endif
