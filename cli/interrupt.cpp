#include "interrupt.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "io.h"

namespace cli {
namespace {

std::atomic<int> g_signal{0};
// Never destroyed: the watching thread may still use them while the process exits.
std::mutex &Lock() { static auto *lock = new std::mutex; return *lock; }
std::condition_variable &Arrived() { static auto *arrived = new std::condition_variable; return *arrived; }

sigset_t Interrupts()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Takes every SIGINT and SIGTERM sent to the process; the first one is kept.
void Watch()
{
    sigset_t set = Interrupts();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0 || signal_number <= 0)
            continue;
        int none = 0;
        {
            std::lock_guard<std::mutex> lock(Lock());
            g_signal.compare_exchange_strong(none, signal_number);
        }
        Arrived().notify_all();
    }
}

} // namespace

void HoldInterrupts()
{
    sigset_t set = Interrupts();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void WatchInterrupts()
{
    Lock();
    Arrived();
    // A signal already pending is kept before the first check, not when the thread gets to it.
    sigset_t set = Interrupts();
    struct timespec now = {0, 0};
    int pending = sigtimedwait(&set, nullptr, &now);
    if (pending > 0)
        g_signal.store(pending);
    std::thread(Watch).detach();
}

int Interrupted() { return g_signal.load(std::memory_order_relaxed); }

int SleepUnlessInterrupted(int milliseconds)
{
    std::unique_lock<std::mutex> lock(Lock());
    Arrived().wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return Interrupted() != 0; });
    return Interrupted();
}

int InterruptExit(int signal_number) { return 128 + signal_number; }

void StopIfInterrupted(const std::string &what)
{
    if (int signal_number = Interrupted())
        Fail(InterruptExit(signal_number), what);
}

int CancelRequested(void *) { return Interrupted() != 0; }

} // namespace cli
