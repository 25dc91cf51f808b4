// The state file on disk: an advisory lock (on FILE.lock beside it, so that replacing FILE
// does not lose it) held while the process uses its devices, a refusal of anything that is not
// a state file, and replacement through a new file of its own in the same folder.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "state.h"

namespace hidsim {
namespace {

constexpr off_t STATE_MAX_BYTES = 4 << 20; // far above any state the model can have

std::string g_path;      // the state file in use
std::string g_others;    // entries of devices this process does not present
bool g_fresh = false;    // the first save replaces the file; nothing is loaded until then
int g_lock = -1;         // the lock's descriptor while held
pid_t g_lockPid = 0;     // the process that took it (a forked child holds none)
int (*g_cancel)(void *) = nullptr;
void *g_cancelArg = nullptr;

constexpr long WAIT_STEP_NS = 10 * 1000 * 1000;
constexpr int WAIT_QUIET_STEPS = 100; // a wait says what it waits for after a second

std::string Reason(const std::string &what) { return what + ": " + strerror(errno); }

std::string Folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside `path`, created here and by no one else.
int CreateBeside(const std::string &path, std::string *name)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".%ld.%ld.%u.tmp", static_cast<long>(getpid()), static_cast<long>(now.tv_nsec),
                 attempt);
        *name = path + suffix;
        int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// A lock a forked child inherited is its parent's: the child closes its copy, which leaves
// the parent's lock as it is (LOCK_UN would end it for both), and holds none.
void DropInherited()
{
    if (g_lock >= 0 && g_lockPid != getpid()) {
        close(g_lock);
        g_lock = -1;
    }
}

void Unlock(int fd)
{
    flock(fd, LOCK_UN); // the lock ends now, though a forked child may keep a copy of fd
    close(fd);
}

// The lock file beside `path`, opened (and made when missing): its descriptor, or -1 with the
// reason in *error.
int OpenLock(const std::string &path, std::string *error)
{
    std::string lockPath = path + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        *error = Reason("cannot open its lock " + lockPath);
    return fd;
}

// The lock beside `path`, taken: its descriptor, or -1 with the reason in *error (errno EINTR
// when the wait was ended). Waits by trying again every 10 ms, so that the hook is asked and a
// signal handler that ran cuts the sleep short.
int Lock(const std::string &path, std::string *error)
{
    std::string lockPath = path + ".lock";
    int fd = OpenLock(path, error);
    if (fd < 0)
        return -1;
    for (int step = 0;; ++step) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = Reason("cannot lock " + lockPath);
            close(fd);
            return -1;
        }
        // Runs that take turns quickly do so in silence; a longer wait says what it waits for.
        if (step == WAIT_QUIET_STEPS)
            fprintf(stderr, "hidctl-sim: waiting for the state file %s, which another run is using\n", path.c_str());
        bool stop = g_cancel != nullptr && g_cancel(g_cancelArg) != 0;
        if (!stop) {
            timespec pause = {0, WAIT_STEP_NS};
            bool interrupted = nanosleep(&pause, nullptr) != 0 && errno == EINTR;
            stop = g_cancel != nullptr ? g_cancel(g_cancelArg) != 0 : interrupted;
        }
        if (stop) {
            *error = "the wait for its lock " + lockPath + " was ended";
            close(fd);
            errno = EINTR;
            return -1;
        }
    }
}

// The file's text; "" for a missing or empty file. False when it cannot be read or is not a
// plain file.
bool ReadText(const std::string &path, std::string *text, std::string *error)
{
    text->clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        *error = errno == ELOOP ? std::string("a symbolic link, not an emulator state file") : Reason("cannot open it");
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        *error = Reason("cannot stat it");
    else if (!S_ISREG(st.st_mode))
        ok = false, *error = "not a plain file, not an emulator state file";
    else if (st.st_size > STATE_MAX_BYTES)
        ok = false, *error = "not an emulator state file (" + std::to_string(st.st_size) + " bytes)";
    char buffer[65536];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false, *error = Reason("cannot read it");
        if (n <= 0)
            break;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > static_cast<size_t>(STATE_MAX_BYTES))
            ok = false, *error = "not an emulator state file (too long)";
    }
    close(fd);
    return ok;
}

bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True when `path` names the file open as `fd` (the lock held, under another name): taking it
// again would wait for ourselves.
bool SameFile(int fd, const std::string &path)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Checks the file and loads it into the devices (unless `fresh`); false with the reason,
// nothing changed.
bool Load(const std::string &file, const StateDevice *devices, size_t count, std::string *error, bool fresh,
          std::string *others)
{
    // The folder must take a new file, or the run's changes would be lost at its end.
    std::string probe;
    int fd = CreateBeside(file, &probe);
    if (fd < 0) {
        *error = Reason("cannot write in " + Folder(file));
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    std::string text;
    if (!ReadText(file, &text, error))
        return false;
    if (fresh) {
        if (text.empty() || IsStateText(text))
            return true;
        *error = "not an emulator state file";
        return false;
    }
    if (text.empty()) {
        ForgetStoredState(devices, count);
        others->clear();
        return true;
    }
    return LoadStateText(text, devices, count, error, others);
}

} // namespace

bool StateFileUse(const char *path, const StateDevice *devices, size_t count, std::string *error, bool fresh,
                  bool inUse)
{
    DropInherited();
    std::string file = path;
    // Devices in use are the file's under its lock, taken before the old one is let go.
    bool same = g_lock >= 0 && (g_path == file || SameFile(g_lock, file + ".lock"));
    int lock = -1;
    if (inUse && !same && (lock = Lock(file, error)) < 0)
        return false;
    // Without it, the lock must at least be there to take at the first open.
    if (!inUse && !same) {
        int fd = OpenLock(file, error);
        if (fd < 0)
            return false;
        close(fd);
    }
    std::string others;
    if (!Load(file, devices, count, error, fresh, &others)) {
        if (lock >= 0)
            Unlock(lock);
        return false;
    }
    if (!same) {
        if (g_lock >= 0)
            Unlock(g_lock);
        g_lock = lock;
        g_lockPid = getpid();
    }
    g_path = file;
    g_others = others;
    g_fresh = fresh;
    return true;
}

bool StateFileTake(const StateDevice *devices, size_t count, std::string *error)
{
    DropInherited();
    if (g_path.empty() || g_lock >= 0)
        return true;
    int lock = Lock(g_path, error);
    if (lock < 0)
        return false;
    std::string others;
    if (!Load(g_path, devices, count, error, g_fresh, &others)) {
        int saved = errno;
        Unlock(lock);
        errno = saved;
        return false;
    }
    g_lock = lock;
    g_lockPid = getpid();
    if (!g_fresh)
        g_others = others;
    return true;
}

void StateFileRelease()
{
    DropInherited();
    if (g_lock >= 0)
        Unlock(g_lock);
    g_lock = -1;
}

void StateFileClose()
{
    StateFileRelease();
    g_path.clear();
    g_others.clear();
    g_fresh = false;
}

bool StateFileInUse() { return !g_path.empty(); }

bool StateFileHeld()
{
    DropInherited();
    return g_lock >= 0;
}

void StateFileSetWaitCancel(int (*cancel)(void *arg), void *arg)
{
    g_cancel = cancel;
    g_cancelArg = arg;
}

bool StateFileSave(const StateDevice *devices, size_t count, std::string *error)
{
    if (g_path.empty() || !StateFileHeld())
        return true;
    std::string text = StateText(devices, count, g_others);
    std::string temporary;
    int fd = CreateBeside(g_path, &temporary);
    if (fd < 0) {
        *error = Reason("cannot write in " + Folder(g_path));
        return false;
    }
    bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    if (!ok)
        *error = Reason("cannot write " + temporary);
    if (close(fd) != 0 && ok) {
        ok = false;
        *error = Reason("cannot write " + temporary);
    }
    if (ok && rename(temporary.c_str(), g_path.c_str()) != 0) {
        ok = false;
        *error = Reason("cannot replace it");
    }
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int dir = open(Folder(g_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    g_fresh = false;
    return true;
}

} // namespace hidsim
