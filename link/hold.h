// Internal: the hold on a device, which keeps two programs from talking to one device at once.
// Not installed.
//
// Where the lock lives:
// - In the lock folder (/run/hidctl, made at boot by the package's tmpfiles.d entry, mode 3770
//   for the group the udev rule gives the device nodes): one lock file per device node, named
//   after its device number. Only that group (and root) can reach the folder, so only the
//   device's users can take such a lock.
// - On the device node itself (flock), as before, for users who cannot reach the folder and
//   when the package is not installed. Anyone who can read the node can flock it, so a lock
//   there counts only when its holder could write the node: a process that can only read it
//   (a 0664 usbfs node, a 0644 hidraw node) neither makes an open fail nor makes it wait.
//   While such a process sits on the node's lock and there is no lock folder, the users who
//   can write the node are not kept apart: the folder is what makes their turns certain.
// A holder of the folder's lock takes the node's lock too (when it can), so that users on
// either road see each other.
#ifndef HIDCTL_LINK_HOLD_H
#define HIDCTL_LINK_HOLD_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "context.h"

namespace hidctl {

enum class Hold { Taken, NoNode, InUse };

// Takes the hold on the device at `path` for context `c` (its descriptors in c.lockFd and
// c.nodeLockFd). NoNode: nothing to lock (a path that is no device node, or a node that could
// not be opened: openError then says why, as hidapi will meet the same refusal). InUse: c.holder
// names the holder (0 when it cannot be known); nothing is kept.
Hold TakeHold(HidLinkContext &c, const char *path, int *openError);
// Lets go of the hold; a forked child only closes its copies, leaving its parent's hold alone.
void ReleaseHold(HidLinkContext &c);
// After hidapi refused a listed USB interface: is it claimed through usbfs, so by a program?
bool ClaimedByAProgram(const char *path);

// The lock folder, for the tests: null restores the built-in one.
void SetLockFolder(const char *folder);

// What decides whether a process could write a node: its file-system user, group and groups.
struct Credentials {
    uid_t uid;
    gid_t gid;
    gid_t groups[64];
    int groupCount;
};
// From /proc/PID/status; false when it cannot be read.
bool ReadCredentials(pid_t pid, Credentials *out);
// Whether `who` may open a node of this owner, group and mode for writing, with the node's
// access ACL (the system.posix_acl_access attribute as the kernel stores it; null or empty:
// none). Root may.
bool MayWrite(const struct stat &node, const void *acl, size_t aclSize, const Credentials &who);

} // namespace hidctl

#endif
