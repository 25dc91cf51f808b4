#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "io.h"

namespace cli {
namespace {

std::atomic<int> g_signal{0};
int g_wake[2] = {-1, -1}; // a pipe: a byte written at the first signal, never read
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

// Keeps the first signal and wakes every wait on InterruptFd.
void Keep(int signal_number)
{
    int none = 0;
    bool first;
    {
        std::lock_guard<std::mutex> lock(Lock());
        first = g_signal.compare_exchange_strong(none, signal_number);
    }
    if (first && g_wake[1] >= 0) {
        ssize_t n;
        do
            n = write(g_wake[1], "!", 1);
        while (n < 0 && errno == EINTR);
    }
    Arrived().notify_all();
}

// Takes every SIGINT and SIGTERM sent to the process; the first one is kept.
void Watch()
{
    sigset_t set = Interrupts();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0 || signal_number <= 0)
            continue;
        Keep(signal_number);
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
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        g_wake[0] = g_wake[1] = -1; // the waits then end at their own bounds only
    // A signal already pending is kept before the first check, not when the thread gets to it.
    sigset_t set = Interrupts();
    struct timespec now = {0, 0};
    int pending = sigtimedwait(&set, nullptr, &now);
    if (pending > 0)
        Keep(pending);
    std::thread(Watch).detach();
}

int Interrupted() { return g_signal.load(std::memory_order_relaxed); }

int SleepUnlessInterrupted(int milliseconds)
{
    std::unique_lock<std::mutex> lock(Lock());
    Arrived().wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return Interrupted() != 0; });
    return Interrupted();
}

int InterruptFd() { return g_wake[0]; }

int WaitUnlessInterrupted(int fd, short events, int milliseconds)
{
    struct timespec start = {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (int signal_number = Interrupted())
            return signal_number;
        struct pollfd fds[2] = {{fd, events, 0}, {g_wake[0], POLLIN, 0}};
        int left = milliseconds;
        if (milliseconds >= 0) {
            struct timespec now = {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            left = spent >= milliseconds ? 0 : milliseconds - static_cast<int>(spent);
        }
        int n = poll(fds, 2, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (int signal_number = Interrupted())
            return signal_number;
        if (n < 0 || fds[0].revents != 0)
            return 0; // ready, or an error that the caller's read or write will name
        if (n == 0)
            return -1;
    }
}

int InterruptExit(int signal_number) { return 128 + signal_number; }

void StopIfInterrupted(const std::string &what)
{
    if (int signal_number = Interrupted())
        Fail(InterruptExit(signal_number), what);
}

int CancelRequested(void *) { return Interrupted() != 0; }

} // namespace cli
