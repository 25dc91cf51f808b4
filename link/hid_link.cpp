// The link: the hidapi connection of each device context. The only file that includes hidapi.
#include <hidapi.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <pthread.h>

#include "context.h"
#include "hold.h"
#include "link.h"

using hidctl::ApiCall;
using hidctl::Current;
using hidctl::Fail;

// Owns the connection handle and both report buffers, and opens, writes, reads and closes through
// hidapi. Callers fill OutputReport before HidLinkWrite and find the answer in InputReport after
// HidLinkRead, until the next read clears it. A failed write or read drops the connection, so
// later transfers return -1 until HidLinkOpen succeeds again.
hid_device *DeviceHandle = nullptr;
int DeviceConnected = 0;
uint8_t OutputReport[REPORT_BUFFER_SIZE] = {};
uint8_t InputReport[REPORT_BUFFER_SIZE] = {};

namespace {

// hidapi's set-up, enumeration, opens and closes are process-wide in its backends (one libusb
// context, one udev handle): they run one at a time. Reads and writes on an open handle do not
// take the lock, so that contexts on different devices run at once.
// A plain pthread mutex: the static library links into C programs, without libstdc++.
pthread_mutex_t g_hidapiLock = PTHREAD_MUTEX_INITIALIZER;

class Locked {
public:
    Locked() { pthread_mutex_lock(&g_hidapiLock); }
    ~Locked() { pthread_mutex_unlock(&g_hidapiLock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};
int g_initCount = 0; // HidLinkInit calls not yet matched by HidLinkExit

// The path each context of the process has open, so that a second context is refused a device
// the first holds, whatever hidapi backend or emulator serves it.
struct OpenPath {
    const HidLinkContext *owner;
    char path[256];
};
OpenPath g_openPaths[HIDLINK_MAX_CONTEXTS + 1];

// Under g_hidapiLock: the path is open in another context of this process.
bool OpenElsewhere(const HidLinkContext *c, const char *path)
{
    for (const OpenPath &p : g_openPaths)
        if (p.owner != nullptr && p.owner != c && strcmp(p.path, path) == 0)
            return true;
    return false;
}

// Under g_hidapiLock: records (path non-null) or forgets the path `c` has open.
void RecordOpenPath(const HidLinkContext *c, const char *path)
{
    for (OpenPath &p : g_openPaths)
        if (p.owner == c)
            p.owner = nullptr;
    if (path == nullptr || strlen(path) >= sizeof g_openPaths[0].path)
        return;
    for (OpenPath &p : g_openPaths)
        if (p.owner == nullptr) {
            p.owner = c;
            memcpy(p.path, path, strlen(path) + 1);
            return;
        }
}

// Every line the link prints goes through here: to standard output, or to the caller's
// handler, one call per line with the text as it would have been printed.
__attribute__((format(printf, 1, 2))) void Say(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) >= sizeof line) // cut, but still one whole line
        line[sizeof line - 2] = '\n';
    HidLinkContext &c = Current();
    if (c.messageHandler != nullptr)
        c.messageHandler(line, c.messageContext);
    else
        fputs(line, stdout);
}

// The trace hook's call, kept out of the report path: there an unset hook costs one test.
// Hands back `result`, so that the caller's return is a jump here; the report is the one the
// direction names, so that the caller keeps no address across its hidapi call.
__attribute__((noinline, cold)) int Traced(HidLinkContext &c, int direction, int length, int result)
{
    if (length > 0)
        c.trace(direction, direction == HIDLINK_TRACE_OUT ? c.output : c.input, length,
                c.traceContext);
    return result;
}

void CloseConnection(HidLinkContext &c)
{
    Locked lock;
    hid_close(*c.handle);
    *c.handle = nullptr;
    *c.connected = 0;
    hidctl::ReleaseHold(c);
    RecordOpenPath(&c, nullptr);
}

// ---- The hold on a device (hold.cpp) ----

void SayInUse(const char *path, int holder)
{
    if (holder > 0)
        Say("ERROR::device %s is in use by process %d\n", path, holder);
    else
        Say("ERROR::device %s is in use by another process\n", path);
}

using hidctl::ClaimedByAProgram;
using hidctl::Hold;
using hidctl::TakeHold;

enum class Opened { Yes, InUse, Refused, Interrupted };

// Opens `path` in context `c` under the device's hold; on failure records the code and prints
// the in-use line only (after hidapi's lock is let go, so that a message handler may call in).
Opened OpenHeld(HidLinkContext &c, const char *path, int *openError)
{
    Opened opened = Opened::Refused;
    *openError = 0;
    c.holder = 0;
    {
        Locked lock;
        if (OpenElsewhere(&c, path)) {
            c.holder = static_cast<int>(getpid());
            opened = Opened::InUse;
        } else if (TakeHold(c, path, openError) == Hold::InUse) {
            opened = Opened::InUse;
        } else {
            errno = 0;
            *c.handle = hid_open_path(path);
            int openErrno = errno;
            if (*c.handle != nullptr) {
                *c.connected = 1;
                RecordOpenPath(&c, path);
                return Opened::Yes;
            }
            *c.connected = 0;
            hidctl::ReleaseHold(c);
            // EBUSY: the device (an emulated one among them) is open elsewhere. EINTR: the
            // open waited (the emulator, for its state file) and the program ended the wait.
            if (openErrno == EBUSY)
                opened = Opened::InUse;
            else if (openErrno == EINTR)
                opened = Opened::Interrupted;
        }
    }
    if (opened == Opened::Refused && ClaimedByAProgram(path))
        opened = Opened::InUse;
    if (opened == Opened::InUse) {
        SayInUse(path, c.holder);
        Fail(c, HIDLINK_E_IN_USE);
    } else if (opened == Opened::Interrupted) {
        Fail(c, HIDLINK_E_CANCELLED);
    } else {
        Fail(c, HIDLINK_E_OPEN);
    }
    return opened;
}

// ---- The device list ----

void CopyCut(char *dest, size_t size, const char *src)
{
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    memcpy(dest, src != nullptr ? src : "", n);
    dest[n] = 0;
}

// hidapi's wide strings hold code points; stored as UTF-8, cut before a character that would
// not fit whole. Code points no UTF-8 can carry become U+FFFD.
void CopyUtf8(char *dest, size_t size, const wchar_t *src)
{
    size_t at = 0;
    for (; src != nullptr && *src != 0; ++src) {
        unsigned long c = static_cast<unsigned long>(*src);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        unsigned char bytes[4];
        size_t n;
        if (c < 0x80) {
            bytes[0] = static_cast<unsigned char>(c);
            n = 1;
        } else if (c < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            bytes[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 4;
        }
        if (at + n > size - 1)
            break;
        memcpy(dest + at, bytes, n);
        at += n;
    }
    dest[at] = 0;
}

} // namespace

namespace hidctl {

int LinkWrite(HidLinkContext &c)
{
    if (*c.handle == nullptr) {
        // Frozen: other programs match this line; "DevicdeHandle" is spelt so on purpose, keep it.
        Say("ERROR::DevicdeHandle == NULL\n");
        Fail(c, HIDLINK_E_NOT_OPEN);
        return -1;
    }
    int written = hid_write(*c.handle, c.output, REPORT_BUFFER_SIZE);
    if (written < 0) {
        CloseConnection(c);
        Fail(c, HIDLINK_E_WRITE);
        return -1;
    }
    if (__builtin_expect(c.trace != nullptr, 0))
        return Traced(c, HIDLINK_TRACE_OUT, written > 0 ? int{REPORT_BUFFER_SIZE} : 0, written);
    return written;
}

int LinkRead(HidLinkContext &c)
{
    if (*c.handle == nullptr) {
        Fail(c, HIDLINK_E_NOT_OPEN);
        return -1;
    }
    memset(c.input, 0, REPORT_BUFFER_SIZE);
    int read = hid_read_timeout(*c.handle, c.input, REPORT_BUFFER_SIZE, READ_TIMEOUT_MS);
    if (read < 0) {
        CloseConnection(c);
        Fail(c, HIDLINK_E_READ);
        return -1;
    }
    if (__builtin_expect(c.trace != nullptr, 0))
        return Traced(c, HIDLINK_TRACE_IN, read, read);
    return read;
}

int CallersRead(HidLinkContext &c)
{
    int read = LinkRead(c);
    // A timeout is for the caller to judge: a failure of an exchange, a missing acknowledgement
    // of a write; the code says so only when this read is the caller's own call.
    if (read == 0 && CallersOwnCall())
        Note(c, HIDLINK_E_TIMEOUT);
    return read;
}

} // namespace hidctl

extern "C" {

int HidLinkInit(void)
{
    ApiCall call;
    Locked lock;
    int result = 0;
    if (g_initCount == 0)
        result = hid_init();
    if (result == 0)
        ++g_initCount;
    else
        Fail(call.context(), HIDLINK_E_INIT);
    return call.Done(result);
}

int HidLinkExit(void)
{
    ApiCall call;
    Locked lock;
    // The exit that matches the first init, or one with no init counted, shuts hidapi down.
    if (g_initCount > 0 && --g_initCount > 0)
        return call.Done(0);
    return call.Done(hid_exit());
}

int HidLinkOpen(void)
{
    ApiCall call;
    HidLinkContext &c = call.context();
    if (*c.handle != nullptr)
        CloseConnection(c); // also lets go of the hold, which this process would meet again
    Say("MY_VID is %u\n", static_cast<unsigned>(MY_VID));
    Say("MY_PID is %u\n", static_cast<unsigned>(MY_PID));
    hid_device_info *list;
    {
        Locked lock;
        list = hid_enumerate(MY_VID, MY_PID);
    }
    for (const hid_device_info *info = list; info != nullptr; info = info->next)
        Say("%u\n", static_cast<unsigned>(info->interface_number));
    if (list == nullptr) {
        *c.connected = 0;
        // Frozen: other programs match this line, "ln92" included; keep it as it stands.
        Say("ERROR::hid_info == NULL ln92\n");
        Fail(c, HIDLINK_E_NO_DEVICE);
        return call.Done(-1);
    }
    // The device's control interface is interface 0; when the first match is another
    // interface, the second match is the one to open.
    *c.handle = nullptr;
    *c.connected = 0;
    const hid_device_info *chosen = list->interface_number == 0 ? list : list->next;
    int openError = 0;
    Opened opened = Opened::Refused;
    if (chosen != nullptr)
        opened = OpenHeld(c, chosen->path, &openError);
    else
        Fail(c, HIDLINK_E_NO_DEVICE);
    hid_free_enumeration(list);
    if (opened == Opened::InUse)
        return call.Done(-1);
    if (opened != Opened::Yes) {
        // Frozen: other programs match this line, "ln115" included; keep it as it stands.
        Say("ERROR::DeviceHandle == NULL ln115\n");
        return call.Done(-1);
    }
    return call.Done(0);
}

int HidLinkOpenPath(const char *path)
{
    ApiCall call;
    HidLinkContext &c = call.context();
    if (*c.handle != nullptr)
        CloseConnection(c);
    *c.connected = 0;
    if (path == nullptr) {
        Say("ERROR::no device path given\n");
        return call.Done(-1);
    }
    int init;
    hid_device_info *list = nullptr;
    {
        Locked lock;
        init = hid_init();
        if (init == 0)
            list = hid_enumerate(MY_VID, MY_PID);
    }
    if (init != 0) {
        Say("ERROR::cannot open device %s: the HID library could not be set up\n", path);
        Fail(c, HIDLINK_E_INIT);
        return call.Done(-1);
    }
    const hid_device_info *match = list;
    while (match != nullptr && strcmp(match->path, path) != 0)
        match = match->next;
    // A symbolic link to a listed node (a udev SYMLINK such as /dev/hidctl/UNIT7) names that
    // node.
    char resolved[PATH_MAX];
    if (match == nullptr && path[0] == '/' && realpath(path, resolved) != nullptr)
        for (match = list; match != nullptr && strcmp(match->path, resolved) != 0;)
            match = match->next;
    Opened opened = Opened::Refused;
    int openError = 0;
    if (match != nullptr)
        opened = OpenHeld(c, match->path, &openError);
    hid_free_enumeration(list);
    if (match == nullptr) {
        Say("ERROR::no 0451:6401 device at %s\n", path);
        Fail(c, HIDLINK_E_NO_DEVICE);
        return call.Done(-1);
    }
    if (opened == Opened::Interrupted)
        Say("ERROR::cannot open device %s: interrupted\n", path);
    if (opened == Opened::Refused) {
        if (openError != 0)
            Say("ERROR::cannot open device %s: %s\n", path, strerror(openError));
        else
            Say("ERROR::cannot open device %s: the HID library refused it\n", path);
    }
    return call.Done(opened == Opened::Yes ? 0 : -1);
}

int HidLinkListDevices(HidLinkDevice *devices, int capacity)
{
    ApiCall call;
    if (capacity < 0 || (devices == nullptr && capacity != 0))
        return call.Done(-1);
    // hid_enumerate sets hidapi up itself and answers null both when that fails and when no
    // device matches; setting it up first tells the two apart.
    hid_device_info *list = nullptr;
    {
        Locked lock;
        if (hid_init() != 0) {
            Fail(call.context(), HIDLINK_E_INIT);
            return call.Done(-1);
        }
        list = hid_enumerate(MY_VID, MY_PID);
    }
    int count = 0;
    for (const hid_device_info *info = list; info != nullptr; info = info->next, ++count) {
        if (count >= capacity)
            continue;
        HidLinkDevice *d = &devices[count];
        CopyCut(d->path, sizeof d->path, info->path);
        CopyUtf8(d->serial, sizeof d->serial, info->serial_number);
        d->interface_number = info->interface_number;
        d->release_number = info->release_number;
    }
    hid_free_enumeration(list);
    return call.Done(count);
}

void HidLinkSetMessageHandler(HidLinkMessageHandler handler, void *context)
{
    HidLinkContext &c = Current();
    c.messageHandler = handler;
    c.messageContext = handler != nullptr ? context : nullptr;
}

void HidLinkSetTrace(HidLinkTraceHandler trace, void *context)
{
    HidLinkContext &c = Current();
    c.trace = trace;
    c.traceContext = trace != nullptr ? context : nullptr;
}

int HidLinkIsConnected(void)
{
    ApiCall call;
    return call.Done(*call.context().connected);
}

int HidLinkWrite(void)
{
    ApiCall call;
    return call.Done(hidctl::LinkWrite(call.context()));
}

int HidLinkRead(void)
{
    ApiCall call;
    return call.Done(hidctl::CallersRead(call.context()));
}

int HidLinkClose(void)
{
    ApiCall call;
    CloseConnection(call.context());
    return call.Done(0);
}

} // extern "C"
