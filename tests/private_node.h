// A pseudo-terminal of the test's own, whose node stands in for a device node in the tests of
// the hold: no other process meets its lock, neither a test run in parallel nor another run of
// the suite.
#ifndef HIDCTL_TESTS_PRIVATE_NODE_H
#define HIDCTL_TESTS_PRIVATE_NODE_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

struct PrivateNode {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::string path; // empty when no pseudo-terminal could be made

    PrivateNode()
    {
        const char *name = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0
                               ? ptsname(master)
                               : nullptr;
        if (name != nullptr)
            path = name;
    }
    PrivateNode(const PrivateNode &) = delete;
    PrivateNode &operator=(const PrivateNode &) = delete;
    ~PrivateNode()
    {
        if (master >= 0)
            close(master);
    }
};

#endif
