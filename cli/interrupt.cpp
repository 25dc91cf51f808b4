#include "interrupt.h"

#include <signal.h>
#include <time.h>

namespace cli {
namespace {

sigset_t Interrupts()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void HoldInterrupts()
{
    sigset_t set = Interrupts();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int SleepUnlessInterrupted(int milliseconds)
{
    sigset_t set = Interrupts();
    struct timespec wait = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    int signal_number = sigtimedwait(&set, nullptr, &wait);
    return signal_number > 0 ? signal_number : 0;
}

int TakeInterrupt() { return SleepUnlessInterrupted(0); }

int InterruptExit(int signal_number) { return 128 + signal_number; }

} // namespace cli
