// SIGINT and SIGTERM never cut a packet: both stay blocked for the whole run, and the tool
// looks for them between the packets of a transfer (and while it waits for a busy device),
// where it can stop cleanly.
#ifndef HIDCTL_CLI_INTERRUPT_H
#define HIDCTL_CLI_INTERRUPT_H

namespace cli {

// Blocks SIGINT and SIGTERM (the mask is inherited by hidctl-sim) and ignores SIGPIPE, so
// that a write to a closed pipe fails with a message instead of ending the program.
void HoldInterrupts();
// The signal that arrived since the last call (taking it), or 0.
int TakeInterrupt();
// Sleeps `milliseconds` unless SIGINT or SIGTERM arrives first: that signal, or 0.
int SleepUnlessInterrupted(int milliseconds);
// The exit code for `signal`: 130 for SIGINT, 143 for SIGTERM.
int InterruptExit(int signal);

} // namespace cli

#endif
