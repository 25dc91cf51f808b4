/* LD_PRELOAD library for the tool's tests: a file system that fills up or fails, and a device
 * held by another process, for a test that runs as any user. A tmpfs of a few pages would be a
 * full file system too, but mounting one needs root (or a user namespace), and no real file
 * system makes fsync or close fail on demand.
 *
 *   HIDCTL_TEST_FULL_DIR=DIR   the files directly in DIR (an absolute path with no symbolic
 *                              link in it) are on the failing file system, as
 *   HIDCTL_TEST_FULL=write:N   it holds N more bytes in all: the write that crosses N comes
 *                              back short, every later one fails with ENOSPC
 *                    fsync     fsync and fdatasync fail with EIO (the bytes stay written)
 *                    close     close fails with EIO (the descriptor is closed all the same)
 *   HIDCTL_TEST_IN_USE=PID     every open of a device by the library fails as when process PID
 *                              holds it (HIDLINK_E_IN_USE), however often it is tried
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { HIDLINK_E_IN_USE = 3 };

static long long g_written; /* bytes written to the failing file system so far */

static const char *Fault(void)
{
    const char *fault = getenv("HIDCTL_TEST_FULL");
    return fault != NULL ? fault : "";
}

/* Whether `fd` is a file directly in HIDCTL_TEST_FULL_DIR. */
static int OnFullDisk(int fd)
{
    const char *dir = getenv("HIDCTL_TEST_FULL_DIR");
    if (dir == NULL || *dir == 0 || fd < 0)
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = 0;
    size_t length = strlen(dir);
    return strncmp(target, dir, length) == 0 && target[length] == '/' && strchr(target + length + 1, '/') == NULL;
}

static void *Next(const char *name)
{
    void *next = dlsym(RTLD_NEXT, name);
    if (next == NULL) {
        fprintf(stderr, "fault_shim: no %s\n", name);
        abort();
    }
    return next;
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static ssize_t (*next)(int, const void *, size_t);
    if (next == NULL)
        next = (ssize_t (*)(int, const void *, size_t))Next("write");
    if (count > 0 && strncmp(Fault(), "write:", 6) == 0 && OnFullDisk(fd)) {
        long long room = atoll(Fault() + 6) - g_written;
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        if ((long long)count > room)
            count = (size_t)room;
    }
    ssize_t n = next(fd, buffer, count);
    if (n > 0 && OnFullDisk(fd))
        g_written += n;
    return n;
}

int fsync(int fd)
{
    static int (*next)(int);
    if (next == NULL)
        next = (int (*)(int))Next("fsync");
    if (strcmp(Fault(), "fsync") == 0 && OnFullDisk(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

int fdatasync(int fd)
{
    static int (*next)(int);
    if (next == NULL)
        next = (int (*)(int))Next("fdatasync");
    if (strcmp(Fault(), "fsync") == 0 && OnFullDisk(fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

int close(int fd)
{
    static int (*next)(int);
    if (next == NULL)
        next = (int (*)(int))Next("close");
    int failing = strcmp(Fault(), "close") == 0 && OnFullDisk(fd);
    int result = next(fd);
    if (failing && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

/* ---- a device in use ---- */

static __thread int t_refused; /* the last open of this thread was refused here */

static int InUse(void)
{
    const char *pid = getenv("HIDCTL_TEST_IN_USE");
    return pid != NULL && *pid != 0;
}

int HidLinkOpen(void)
{
    static int (*next)(void);
    if (InUse()) {
        t_refused = 1;
        return -1;
    }
    if (next == NULL)
        next = (int (*)(void))Next("HidLinkOpen");
    t_refused = 0;
    return next();
}

int HidLinkOpenPath(const char *path)
{
    static int (*next)(const char *);
    if (InUse()) {
        t_refused = 1;
        return -1;
    }
    if (next == NULL)
        next = (int (*)(const char *))Next("HidLinkOpenPath");
    t_refused = 0;
    return next(path);
}

int HidLinkLastError(void)
{
    static int (*next)(void);
    if (t_refused)
        return HIDLINK_E_IN_USE;
    if (next == NULL)
        next = (int (*)(void))Next("HidLinkLastError");
    return next();
}

int HidLinkHolder(void)
{
    static int (*next)(void);
    if (t_refused)
        return atoi(getenv("HIDCTL_TEST_IN_USE"));
    if (next == NULL)
        next = (int (*)(void))Next("HidLinkHolder");
    return next();
}
