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
 *   HIDCTL_TEST_NODE=FILE      the first emulated device is listed as a /dev/uhid device is: at
 *                              the path FILE (a file, so that links to it can be made) with
 *                              interface number -1. HidLinkOpenPath(FILE) opens it, and
 *                              HidLinkOpen refuses it (HIDLINK_E_NO_DEVICE), as the library does
 *                              a lone device whose interface is not 0
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { HIDLINK_E_NO_DEVICE = 2, HIDLINK_E_IN_USE = 3 };

/* link/link.h's record of a listed device */
typedef struct {
    char path[256];
    char serial[64];
    int interface_number;
    unsigned short release_number;
} HidLinkDevice;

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

static __thread int t_refused; /* the last open of this thread was refused here: its code */

static const char *Node(void)
{
    const char *node = getenv("HIDCTL_TEST_NODE");
    return node != NULL && *node != 0 ? node : NULL;
}

static char g_first_path[256]; /* the emulator's own path of the device listed at Node() */

int HidLinkListDevices(HidLinkDevice *devices, int capacity)
{
    static int (*next)(HidLinkDevice *, int);
    if (next == NULL)
        next = (int (*)(HidLinkDevice *, int))Next("HidLinkListDevices");
    int n = next(devices, capacity);
    if (Node() != NULL && n > 0 && capacity > 0) {
        snprintf(g_first_path, sizeof g_first_path, "%s", devices[0].path);
        snprintf(devices[0].path, sizeof devices[0].path, "%s", Node());
        devices[0].interface_number = -1;
    }
    return n;
}

static int InUse(void)
{
    const char *pid = getenv("HIDCTL_TEST_IN_USE");
    return pid != NULL && *pid != 0;
}

int HidLinkOpen(void)
{
    static int (*next)(void);
    if (InUse() || Node() != NULL) {
        t_refused = InUse() ? HIDLINK_E_IN_USE : HIDLINK_E_NO_DEVICE;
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
        t_refused = HIDLINK_E_IN_USE;
        return -1;
    }
    if (next == NULL)
        next = (int (*)(const char *))Next("HidLinkOpenPath");
    t_refused = 0;
    if (Node() != NULL && strcmp(path, Node()) == 0) {
        if (g_first_path[0] == 0) {
            HidLinkDevice first;
            HidLinkListDevices(&first, 1);
        }
        return next(g_first_path);
    }
    return next(path);
}

int HidLinkLastError(void)
{
    static int (*next)(void);
    if (t_refused)
        return t_refused;
    if (next == NULL)
        next = (int (*)(void))Next("HidLinkLastError");
    return next();
}

int HidLinkHolder(void)
{
    static int (*next)(void);
    if (t_refused == HIDLINK_E_IN_USE)
        return atoi(getenv("HIDCTL_TEST_IN_USE"));
    if (next == NULL)
        next = (int (*)(void))Next("HidLinkHolder");
    return next();
}
