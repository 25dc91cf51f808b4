// `-d all`, or -d given several times: one command on several units at once, a thread and a
// library context per unit.
//
// The command first runs once with no unit, up to the point where it would open one: its
// command line and inputs are checked there, once, and a command that needs no device ends
// there, as without a rack. Then every unit runs it in a thread of its own, each line it
// writes starting with the unit's name ("SIM0002: value=5"; JSON lines carry it as "device"),
// each failure said on standard error as the unit's line as it happens. Exit 0 when every unit
// succeeded; otherwise a summary of the units that failed and exit 1 (130/143 when a signal
// stopped them).
#ifndef HIDCTL_CLI_RACK_H
#define HIDCTL_CLI_RACK_H

#include <string>

#include "verbs.h"

namespace cli {

// Runs `verb` with `args` on the units -d names; a planned capture (capture.h) gets the units'
// descriptors once they are known.
int RunRack(const Verb &verb, const Args &args);

} // namespace cli

#endif
