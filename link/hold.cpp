// The hold on a device: lock files in the lock folder, flock on the device node, and the check
// that a holder of the node's lock could write the node.
#include "hold.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef HIDCTL_LOCK_FOLDER
#define HIDCTL_LOCK_FOLDER "/run/hidctl"
#endif

namespace hidctl {
namespace {

const char *g_lockFolder = HIDCTL_LOCK_FOLDER;

// Reads a small text file (a sysfs attribute) into buf, zero-ended. false when it cannot.
bool ReadSmallFile(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    return true;
}

// hidapi-libusb names a device's interface as sysfs does: "BUS-PORT[.PORT...]:CONFIG.IFACE".
bool IsUsbInterfaceName(const char *path)
{
    const char *colon = strchr(path, ':');
    if (colon == nullptr || !(path[0] >= '0' && path[0] <= '9'))
        return false;
    for (const char *c = path; *c != 0; ++c)
        if (!((*c >= '0' && *c <= '9') || *c == '-' || *c == '.' || *c == ':'))
            return false;
    return strchr(path, '-') != nullptr && strchr(path, '-') < colon && colon - path < 64;
}

// The node that stands for the device at `path`, when it has one: the hidraw node itself, or
// for a USB interface name the usbfs node of its device (/dev/bus/usb/BBB/DDD). false for
// paths that are no device nodes (the test fakes, the emulator).
bool DeviceNode(const char *path, char *node, size_t size)
{
    struct stat st;
    if (path[0] == '/') {
        if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
            return false;
        return snprintf(node, size, "%s", path) < static_cast<int>(size);
    }
    if (!IsUsbInterfaceName(path))
        return false;
    char file[128];
    char number[16];
    int deviceName = static_cast<int>(strchr(path, ':') - path);
    unsigned bus = 0, address = 0;
    snprintf(file, sizeof file, "/sys/bus/usb/devices/%.*s/busnum", deviceName, path);
    if (!ReadSmallFile(file, number, sizeof number) || sscanf(number, "%u", &bus) != 1)
        return false;
    snprintf(file, sizeof file, "/sys/bus/usb/devices/%.*s/devnum", deviceName, path);
    if (!ReadSmallFile(file, number, sizeof number) || sscanf(number, "%u", &address) != 1)
        return false;
    snprintf(node, size, "/dev/bus/usb/%03u/%03u", bus, address);
    return stat(node, &st) == 0 && S_ISCHR(st.st_mode);
}

// The processes holding an flock on the file `fd` refers to, from /proc/locks (at most
// `capacity`); 0 when none can be known (no such line, /proc not readable, or holders in
// another PID namespace).
int LockHolders(int fd, pid_t *holders, int capacity)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    int locks = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (locks < 0)
        return 0;
    // Lines look like "3: FLOCK  ADVISORY  WRITE 1234 00:05:678 0 EOF"; a waiter's line has
    // "->" after the number.
    char buf[4096];
    size_t held = 0;
    int count = 0;
    for (;;) {
        ssize_t n = read(locks, buf + held, sizeof buf - 1 - held);
        if (n <= 0)
            break;
        held += static_cast<size_t>(n);
        buf[held] = 0;
        char *line = buf;
        char *end;
        while (count < capacity && (end = strchr(line, '\n')) != nullptr) {
            *end = 0;
            char kind[16];
            int pid = 0;
            unsigned major_ = 0, minor_ = 0;
            unsigned long inode = 0;
            if (sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &major_, &minor_,
                       &inode) == 5 &&
                strcmp(kind, "FLOCK") == 0 && major_ == major(st.st_dev) &&
                minor_ == minor(st.st_dev) && inode == st.st_ino && pid > 0)
                holders[count++] = pid;
            line = end + 1;
        }
        held = static_cast<size_t>(buf + held - line);
        memmove(buf, line, held);
        if (count == capacity || held == sizeof buf - 1) // full, or a line longer than any lock line
            break;
    }
    close(locks);
    return count;
}

int FirstHolder(int fd)
{
    pid_t holder = 0;
    return LockHolders(fd, &holder, 1) == 1 ? holder : 0;
}

// The node's lock counts when one of its holders could write the node, or cannot be told
// apart: 0 when it does not count, else the holder to name (-1 when none can be named).
int CountingHolder(int nodeFd)
{
    struct stat st;
    if (fstat(nodeFd, &st) != 0)
        return -1;
    uint8_t acl[1024];
    ssize_t aclSize = fgetxattr(nodeFd, "system.posix_acl_access", acl, sizeof acl);
    pid_t holders[16];
    int count = LockHolders(nodeFd, holders, 16);
    if (count == 0)
        return -1; // held, by whom cannot be known
    for (int i = 0; i < count; ++i) {
        Credentials who;
        if (!ReadCredentials(holders[i], &who) ||
            MayWrite(st, aclSize > 0 ? acl : nullptr, aclSize > 0 ? static_cast<size_t>(aclSize) : 0, who))
            return holders[i];
    }
    return 0;
}

// A lock file of the lock folder for this node, opened; -1 when there is no folder or this
// user cannot use it.
int OpenLockFile(const struct stat &node)
{
    if (g_lockFolder == nullptr || g_lockFolder[0] == 0)
        return -1;
    char name[320];
    if (snprintf(name, sizeof name, "%s/dev-%u-%u.lock", g_lockFolder, major(node.st_rdev),
                 minor(node.st_rdev)) >= static_cast<int>(sizeof name))
        return -1;
    int fd = open(name, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0660);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void Unlock(int fd, pid_t owner)
{
    if (fd < 0)
        return;
    if (owner == getpid())
        flock(fd, LOCK_UN);
    close(fd);
}

} // namespace

void SetLockFolder(const char *folder) { g_lockFolder = folder != nullptr ? folder : HIDCTL_LOCK_FOLDER; }

Hold TakeHold(HidLinkContext &c, const char *path, int *openError)
{
    char node[288];
    *openError = 0;
    c.holder = 0;
    if (!DeviceNode(path, node, sizeof node))
        return Hold::NoNode;
    int nodeFd = open(node, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (nodeFd < 0) {
        *openError = errno;
        return Hold::NoNode;
    }
    struct stat st;
    int lockFd = fstat(nodeFd, &st) == 0 ? OpenLockFile(st) : -1;
    if (lockFd >= 0 && flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            c.holder = FirstHolder(lockFd);
            close(lockFd);
            close(nodeFd);
            return Hold::InUse;
        }
        close(lockFd);
        lockFd = -1;
    }
    if (flock(nodeFd, LOCK_EX | LOCK_NB) != 0) {
        int holder = errno == EWOULDBLOCK ? CountingHolder(nodeFd) : 0;
        close(nodeFd);
        nodeFd = -1;
        if (holder != 0) {
            Unlock(lockFd, getpid());
            c.holder = holder > 0 ? holder : 0;
            return Hold::InUse;
        }
    }
    if (lockFd < 0 && nodeFd < 0)
        return Hold::NoNode;
    c.lockFd = lockFd;
    c.nodeLockFd = nodeFd;
    c.lockOwner = getpid();
    return Hold::Taken;
}

// A lock belongs to the open file, which a child forked meanwhile shares: the process that
// took it unlocks it, so that the hold ends here even while such a child lives; a forked
// child only lets go of its copy, leaving its parent's hold alone.
void ReleaseHold(HidLinkContext &c)
{
    Unlock(c.lockFd, c.lockOwner);
    Unlock(c.nodeLockFd, c.lockOwner);
    c.lockFd = -1;
    c.nodeLockFd = -1;
}

bool ClaimedByAProgram(const char *path)
{
    if (!IsUsbInterfaceName(path))
        return false;
    char link[96];
    char target[256];
    snprintf(link, sizeof link, "/sys/bus/usb/devices/%s/driver", path);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    const char *name = strrchr(target, '/');
    return strcmp(name != nullptr ? name + 1 : target, "usbfs") == 0;
}

bool ReadCredentials(pid_t pid, Credentials *out)
{
    char file[32];
    snprintf(file, sizeof file, "/proc/%d/status", static_cast<int>(pid));
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    // "Uid:\treal\teffective\tsaved\tfile-system"; the file-system IDs decide an open.
    const char *uid = strstr(buf, "\nUid:");
    const char *gid = strstr(buf, "\nGid:");
    const char *groups = strstr(buf, "\nGroups:");
    unsigned long u[4], g[4];
    if (uid == nullptr || gid == nullptr || groups == nullptr ||
        sscanf(uid, "\nUid: %lu %lu %lu %lu", &u[0], &u[1], &u[2], &u[3]) != 4 ||
        sscanf(gid, "\nGid: %lu %lu %lu %lu", &g[0], &g[1], &g[2], &g[3]) != 4)
        return false;
    out->uid = static_cast<uid_t>(u[3]);
    out->gid = static_cast<gid_t>(g[3]);
    out->groupCount = 0;
    const char *p = groups + strlen("\nGroups:");
    const char *lineEnd = strchr(p, '\n');
    for (;;) {
        char *next = nullptr;
        unsigned long value = strtoul(p, &next, 10);
        if (next == p || (lineEnd != nullptr && next > lineEnd))
            break;
        if (out->groupCount == static_cast<int>(sizeof out->groups / sizeof out->groups[0]))
            return false; // more groups than kept: cannot be told
        out->groups[out->groupCount++] = static_cast<gid_t>(value);
        p = next;
    }
    return true;
}

bool MayWrite(const struct stat &node, const void *acl, size_t aclSize, const Credentials &who)
{
    constexpr unsigned WRITE = 2;
    if (who.uid == 0)
        return true;
    auto inGroup = [&](gid_t gid) {
        if (who.gid == gid)
            return true;
        for (int i = 0; i < who.groupCount; ++i)
            if (who.groups[i] == gid)
                return true;
        return false;
    };
    unsigned mode = static_cast<unsigned>(node.st_mode);
    if (who.uid == node.st_uid)
        return (mode & S_IWUSR) != 0;
    // The access ACL as the kernel keeps it: a 4-byte version (2), then entries of a 2-byte
    // tag, 2-byte permissions and a 4-byte ID, little-endian.
    enum { USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20 };
    const uint8_t *bytes = static_cast<const uint8_t *>(acl);
    size_t entries = acl != nullptr && aclSize >= 4 ? (aclSize - 4) / 8 : 0;
    if (entries == 0 || bytes[0] != 2) {
        if (inGroup(node.st_gid))
            return (mode & S_IWGRP) != 0;
        return (mode & S_IWOTH) != 0;
    }
    auto field = [&](size_t entry, size_t at, size_t width) {
        const uint8_t *e = bytes + 4 + 8 * entry + at;
        uint32_t v = 0;
        for (size_t k = 0; k < width; ++k)
            v |= static_cast<uint32_t>(e[k]) << (8 * k);
        return v;
    };
    unsigned mask = 7;
    for (size_t i = 0; i < entries; ++i)
        if (field(i, 0, 2) == MASK)
            mask = field(i, 2, 2);
    for (size_t i = 0; i < entries; ++i)
        if (field(i, 0, 2) == USER && field(i, 4, 4) == who.uid)
            return (field(i, 2, 2) & mask & WRITE) != 0;
    bool matched = false;
    for (size_t i = 0; i < entries; ++i) {
        uint32_t tag = field(i, 0, 2);
        bool member = (tag == GROUP_OBJ && inGroup(node.st_gid)) ||
                      (tag == GROUP && inGroup(static_cast<gid_t>(field(i, 4, 4))));
        if (!member)
            continue;
        matched = true;
        if (field(i, 2, 2) & mask & WRITE)
            return true;
    }
    if (matched)
        return false;
    for (size_t i = 0; i < entries; ++i)
        if (field(i, 0, 2) == OTHER)
            return (field(i, 2, 2) & WRITE) != 0;
    return (mode & S_IWOTH) != 0;
}

} // namespace hidctl
