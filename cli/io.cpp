#include "io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "interrupt.h"

namespace cli {
namespace {

int g_stdout = STDOUT_FILENO;
std::mutex g_output_lock; // one writer at a time on standard output and standard error
bool g_rack = false;
bool g_prefix_stdout = false;
thread_local std::string t_unit;
std::mutex g_files_lock;
std::vector<std::string> g_files_without_unit;

// Each line of `text` with `prefix` in front (a last line without its newline too).
std::string Prefixed(const std::string &prefix, const std::string &text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        out += prefix;
        out.append(text, at, end - at);
        at = end;
    }
    return out;
}

const char kUnitMark[] = "{unit}";

// The unit's name as it may stand in a file name.
std::string FileNamePart(const std::string &name)
{
    std::string out = name;
    for (char &c : out)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_'))
            c = '_';
    return out;
}

std::string Reason(int error) { return std::strerror(error); }

// Writes to standard output or a direct file, ending the command when it fails.
void WriteOrFail(int fd, const uint8_t *bytes, size_t count, const std::string &name)
{
    int signal_number = 0;
    int error = WriteAll(fd, bytes, count, 0, &signal_number);
    if (error == EINTR && signal_number != 0)
        Fail(InterruptExit(signal_number), name + ": interrupted while waiting for its reader");
    if (error != 0)
        Fail(EXIT_FAILED, name + ": " + Reason(error));
}

std::string Folder(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool CanWrite(const std::string &path, int mode = W_OK)
{
    return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

} // namespace

void SetRack(bool rack, bool prefix_stdout)
{
    g_rack = rack;
    g_prefix_stdout = rack && prefix_stdout;
}

bool IsRack() { return g_rack; }
void SetUnitName(const std::string &name) { t_unit = name; }
const std::string &UnitName() { return t_unit; }

std::vector<std::string> FilesWithoutUnit()
{
    std::lock_guard<std::mutex> lock(g_files_lock);
    return g_files_without_unit;
}

void WriteStderr(const std::string &text)
{
    std::string out = t_unit.empty() ? text : Prefixed(t_unit + ": ", text);
    std::lock_guard<std::mutex> lock(g_output_lock);
    std::fwrite(out.data(), 1, out.size(), stderr);
}

void Usage(const std::string &message) { throw Failure{EXIT_USAGE, message}; }
void Fail(int code, const std::string &message) { throw Failure{code, message}; }


namespace {

std::string ReadWhole(const std::string &path, size_t limit, const std::string &what)
{
    const bool standard_input = path == "-";
    const std::string name = standard_input ? "standard input" : Quote(path);
    // A FIFO opens at once without waiting for its writer: the reads below wait for it.
    int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        Usage("cannot read " + name + ": " + Reason(errno));
    struct stat info = {};
    bool known = fstat(fd, &info) == 0;
    const bool regular = known && S_ISREG(info.st_mode);
    if (known && S_ISDIR(info.st_mode)) {
        if (!standard_input)
            close(fd);
        Usage(name + " is a directory, not a file");
    }
    std::string data;
    char chunk[65536];
    int error = 0, signal_number = 0;
    while (data.size() <= limit) {
        // Standard input may block: it is read only once it has something to give, so that a
        // signal ends the wait for it.
        if (!regular && (signal_number = WaitUnlessInterrupted(fd, POLLIN)) > 0)
            break;
        size_t want = std::min(sizeof chunk, limit + 1 - data.size());
        ssize_t n = read(fd, chunk, want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        data.append(chunk, static_cast<size_t>(n));
    }
    if (!standard_input)
        close(fd);
    if (signal_number > 0)
        Fail(InterruptExit(signal_number), "interrupted while reading " + name + "; nothing sent");
    if (error != 0)
        Usage("cannot read " + name + ": " + Reason(error));
    if (data.size() > limit)
        Usage(name + " holds more than " + std::to_string(limit) + " bytes, the most that " + what +
              " takes");
    return data;
}

struct Read {
    std::string data;
    bool failed = false;
    Failure failure;
};

} // namespace

std::string ReadInput(const std::string &path, size_t limit, const std::string &what)
{
    static std::mutex lock;
    static std::map<std::pair<std::string, size_t>, Read> done;
    std::lock_guard<std::mutex> hold(lock);
    auto found = done.find({path, limit});
    if (found == done.end()) {
        Read read;
        try {
            read.data = ReadWhole(path, limit, what);
        } catch (const Failure &failure) {
            read.failed = true;
            read.failure = failure;
        }
        found = done.emplace(std::make_pair(path, limit), std::move(read)).first;
    }
    if (found->second.failed)
        throw found->second.failure;
    return found->second.data;
}

void GuardStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

void CheckStdoutWritable()
{
    int flags = fcntl(g_stdout, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        Fail(EXIT_FAILED, "standard output is closed; nothing sent");
}

void WriteStdout(const uint8_t *bytes, size_t count)
{
    if (g_prefix_stdout && !t_unit.empty()) {
        WriteStdout(std::string(reinterpret_cast<const char *>(bytes), count));
        return;
    }
    std::lock_guard<std::mutex> lock(g_output_lock);
    WriteOrFail(g_stdout, bytes, count, "standard output");
}

void WriteStdout(const std::string &data)
{
    if (g_prefix_stdout && !t_unit.empty()) {
        std::string out = Prefixed(t_unit + ": ", data);
        std::lock_guard<std::mutex> lock(g_output_lock);
        WriteOrFail(g_stdout, reinterpret_cast<const uint8_t *>(out.data()), out.size(), "standard output");
        return;
    }
    WriteStdout(reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

void CloseStdout()
{
    int fd = g_stdout;
    g_stdout = -1;
    if (fd >= 0 && close(fd) != 0 && errno != EINTR && errno != EBADF)
        Fail(EXIT_FAILED, "standard output: " + Reason(errno));
}

int WriteAll(int fd, const uint8_t *bytes, size_t count, int grace_ms, int *signal_number)
{
    struct stat info = {};
    const bool may_block = fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
    *signal_number = 0;
    struct timespec grace_end = {};
    while (count > 0) {
        if (may_block && *signal_number == 0) {
            int waited = WaitUnlessInterrupted(fd, POLLOUT);
            if (waited > 0) {
                *signal_number = waited;
                clock_gettime(CLOCK_MONOTONIC, &grace_end);
                grace_end.tv_sec += grace_ms / 1000;
                grace_end.tv_nsec += (grace_ms % 1000) * 1000000L;
            }
        }
        if (may_block && *signal_number != 0) {
            // After the signal the reader may still take what is in flight, for a while.
            struct timespec now = {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left = (grace_end.tv_sec - now.tv_sec) * 1000 + (grace_end.tv_nsec - now.tv_nsec) / 1000000;
            struct pollfd ready = {fd, POLLOUT, 0};
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0)
                return EINTR;
        }
        // After POLLOUT a pipe takes PIPE_BUF bytes without blocking.
        ssize_t n = write(fd, bytes, may_block && count > PIPE_BUF ? PIPE_BUF : count);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

Destination CheckDestination(const std::string &path, const std::string &what)
{
    Destination d;
    if (path == "-")
        return d;
    auto refuse = [&](const std::string &reason) -> Destination {
        Usage(what.empty() ? "cannot write " + Quote(path) + ": " + reason + "; nothing sent"
                           : what + ": cannot write " + Quote(path) + ": " + reason);
    };
    struct stat link = {};
    std::string target = path;
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char *resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr)
            return refuse("a symbolic link to " + std::string(errno == ENOENT ? "nothing" : Reason(errno)));
        target = resolved;
        free(resolved);
    }
    struct stat info = {};
    if (stat(target.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return refuse(Reason(errno));
        // a new file: its folder takes it
        struct stat folder = {};
        if (stat(Folder(target).c_str(), &folder) != 0)
            return refuse(Reason(errno));
        if (!S_ISDIR(folder.st_mode))
            return refuse(Reason(ENOTDIR));
        if (!CanWrite(Folder(target), W_OK | X_OK))
            return refuse(Reason(errno));
        d.kind = Destination::REGULAR;
        d.target = target;
        return d;
    }
    if (S_ISDIR(info.st_mode))
        return refuse(Reason(EISDIR));
    if (!CanWrite(target))
        return refuse(Reason(errno));
    if (!S_ISREG(info.st_mode)) {
        d.kind = Destination::DIRECT;
        d.target = target;
        d.fifo = S_ISFIFO(info.st_mode);
        return d;
    }
    // Its replacement is made in its folder.
    if (!CanWrite(Folder(target), W_OK | X_OK))
        return refuse(Reason(errno) + " in its folder " + Quote(Folder(target)) + ", where its replacement is written");
    d.kind = Destination::REGULAR;
    d.target = target;
    return d;
}

int Replacement::Open(const std::string &target)
{
    Abandon();
    target_ = target;
    replaced_ = false;
    struct stat earlier = {};
    const bool exists = stat(target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
    std::string folder = Folder(target);
    // the name cut so that the new file's name stays within NAME_MAX
    std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1).substr(0, 180);
    for (unsigned attempt = 0; fd_ < 0; ++attempt) {
        struct timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%ld.%u.hidctl-new", static_cast<long>(getpid()),
                      static_cast<long>(now.tv_nsec), attempt);
        temporary_ = folder + "/." + base + suffix;
        // 0666 less the umask, as for any new file; an earlier file's mode replaces it below.
        fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0 && (errno != EEXIST || attempt >= 100)) {
            int error = errno;
            temporary_.clear();
            return error;
        }
    }
    if (exists) {
        // Owner and group where the user may give them (root, or a group of the user's own);
        // the mode after them, since a change of owner clears the set-ID bits.
        if (earlier.st_uid != geteuid() || earlier.st_gid != getegid())
            (void)!fchown(fd_, earlier.st_uid, earlier.st_gid);
        if (fchmod(fd_, earlier.st_mode & 07777) != 0) {
            int error = errno;
            Abandon();
            return error;
        }
    }
    return 0;
}

int Replacement::Write(const uint8_t *bytes, size_t count)
{
    int signal_number = 0;
    int error = fd_ < 0 ? EBADF : WriteAll(fd_, bytes, count, 0, &signal_number);
    if (error != 0)
        Abandon();
    return error;
}

int Replacement::Commit()
{
    if (fd_ < 0)
        return EBADF;
    int error = fsync(fd_) != 0 ? errno : 0;
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0 && rename(temporary_.c_str(), target_.c_str()) != 0)
        error = errno;
    if (error != 0) {
        Abandon();
        return error;
    }
    temporary_.clear();
    replaced_ = true;
    // The rename itself lasts once the folder is synced.
    int folder = open(Folder(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno;
    if (fsync(folder) != 0 && errno != EINVAL)
        error = errno;
    close(folder);
    return error;
}

void Replacement::Abandon()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
}

int OpenDirect(const Destination &destination, int *fd, int *signal_number)
{
    *signal_number = 0;
    for (;;) {
        // A FIFO with no reader refuses a non-blocking open (ENXIO): tried again until a
        // reader comes, or a signal.
        *fd = open(destination.target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (destination.fifo ? O_NONBLOCK : 0));
        if (*fd >= 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (!(destination.fifo && errno == ENXIO))
            return errno;
        if ((*signal_number = SleepUnlessInterrupted(20)) != 0)
            return EINTR;
    }
}

OutputFile::OutputFile(const std::string &name) : path_(name)
{
    if (name == "-") {
        CheckStdoutWritable();
        return;
    }
    if (g_rack) {
        size_t mark = name.find(kUnitMark);
        if (mark == std::string::npos && !t_unit.empty())
            Usage("with several units, a result file names {unit}: " + Quote(name));
        if (mark == std::string::npos) {
            std::lock_guard<std::mutex> lock(g_files_lock);
            g_files_without_unit.push_back(name);
        } else if (t_unit.empty()) {
            for_each_unit_ = true; // checked by each unit under its own name
            return;
        } else {
            path_.replace(mark, sizeof kUnitMark - 1, FileNamePart(t_unit));
        }
    }
    destination_ = CheckDestination(path_);
}

void OutputFile::Write(const uint8_t *bytes, size_t count)
{
    if (IsStdout()) {
        WriteStdout(bytes, count);
        return;
    }
    if (for_each_unit_)
        Usage(Quote(path_) + ": {unit} stands for a unit's name, and this command uses none");
    const std::string name = Quote(path_);
    if (destination_.kind == Destination::REGULAR) {
        Replacement replacement;
        int error = replacement.Open(destination_.target);
        if (error == 0)
            error = replacement.Write(bytes, count);
        if (error == 0)
            error = replacement.Commit();
        if (error != 0 && replacement.replaced())
            Fail(EXIT_FAILED, name + ": written, but its folder could not be synced: " + Reason(error));
        if (error != 0)
            Fail(EXIT_FAILED, name + ": " + Reason(error) + " (the earlier file is as it was)");
        return;
    }
    int fd = -1, signal_number = 0;
    int error = OpenDirect(destination_, &fd, &signal_number);
    if (error == EINTR && signal_number != 0)
        Fail(InterruptExit(signal_number), "interrupted while waiting for a reader of " + name);
    if (error != 0)
        Fail(EXIT_FAILED, "cannot write " + name + ": " + Reason(error));
    try {
        WriteOrFail(fd, bytes, count, name);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0 && errno != EINTR)
        Fail(EXIT_FAILED, name + ": " + Reason(errno));
}

void OutputFile::Write(const std::string &text)
{
    Write(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

} // namespace cli
