// SIGINT and SIGTERM never cut a packet: both stay blocked in every thread for the whole run,
// and one thread of the tool waits for them and keeps the first that arrives. The tool looks
// for it between its own calls, and the library asks for it through its cancel hook between
// two packets of a long call, where both can stop cleanly. Every wait of the tool's own,
// outside the library (a FIFO's other end, standard input or output, a device in use), polls
// a descriptor that the first signal makes readable, so that it ends at once.
#ifndef HIDCTL_CLI_INTERRUPT_H
#define HIDCTL_CLI_INTERRUPT_H

#include <string>

namespace cli {

// Blocks SIGINT and SIGTERM (the mask is inherited by hidctl-sim and by every thread started
// later) and ignores SIGPIPE, so that a write to a closed pipe fails with a message instead of
// ending the program.
void HoldInterrupts();
// Starts the thread that takes the two signals; after the choice to run hidctl-sim instead,
// so that a signal already pending passes to it.
void WatchInterrupts();
// The first SIGINT or SIGTERM of the run, or 0 while none has arrived. Once one has arrived it
// stays: every unit of a rack run, and every later check, sees it.
int Interrupted();
// Sleeps `milliseconds` unless SIGINT or SIGTERM has arrived or arrives first: that signal,
// or 0.
int SleepUnlessInterrupted(int milliseconds);
// A descriptor that turns readable when the first SIGINT or SIGTERM arrives and stays so;
// -1 before WatchInterrupts.
int InterruptFd();
// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT) or a signal arrives, at
// most `milliseconds` (-1: no bound): 0 when it is ready, the signal, or -1 when the time
// ran out. A signal that came before the call ends it at once.
int WaitUnlessInterrupted(int fd, short events, int milliseconds = -1);
// The exit code for `signal`: 130 for SIGINT, 143 for SIGTERM.
int InterruptExit(int signal);
// Ends the command with the interruption's exit code and `what` when a signal has arrived.
void StopIfInterrupted(const std::string &what);
// The library's cancel hook (HidLinkSetCancel): non-zero once a signal has arrived.
int CancelRequested(void *);

} // namespace cli

#endif
