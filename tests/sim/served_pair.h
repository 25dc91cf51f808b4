// A kernel-device program's serving loop on one end of a socket pair that stands in for its
// node, the test playing the host (or the kernel) on the other.
#ifndef HIDCTL_TESTS_SIM_SERVED_PAIR_H
#define HIDCTL_TESTS_SIM_SERVED_PAIR_H

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

class ServedPair {
public:
    ServedPair() = default;
    ServedPair(const ServedPair &) = delete;
    ServedPair &operator=(const ServedPair &) = delete;
    ~ServedPair()
    {
        Stop();
        if (fds_[1] >= 0)
            close(fds_[1]);
    }

    bool Open() { return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) == 0; }
    int Host() const { return fds_[0]; }   // the test's end
    int Device() const { return fds_[1]; } // the loop's
    // Runs the loop on a thread of its own.
    template <typename Loop>
    void Serve(Loop loop)
    {
        loop_ = std::thread(std::move(loop));
    }
    // Waits for the loop to end by itself.
    void Join()
    {
        if (loop_.joinable())
            loop_.join();
    }
    // The host's end goes away, which ends the loop; waits for it.
    void Stop()
    {
        if (fds_[0] >= 0)
            close(fds_[0]);
        fds_[0] = -1;
        Join();
    }

private:
    int fds_[2] = {-1, -1};
    std::thread loop_;
};

#endif
