#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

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

void WriteAll(int fd, const uint8_t *bytes, size_t count, const std::string &name)
{
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail(EXIT_FAILED, name + ": " + Reason(n < 0 ? errno : EIO));
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

} // namespace

size_t Utf8Length(const std::string &text, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > text.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    unsigned char d = byte(i + 1);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d > 0x8F))
        return 0;
    return n;
}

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

std::string Quote(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "'";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t n = Utf8Length(text, i);
            if (n > 0) {
                out.append(text, i, n);
                i += n;
                continue;
            }
        }
        if (c < 0x20 || c == 0x7F || c >= 0x80 || c == '\'' || c == '\\') {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "'";
}

namespace {

std::string ReadWhole(const std::string &path, size_t limit, const std::string &what)
{
    const bool standard_input = path == "-";
    const std::string name = standard_input ? "standard input" : Quote(path);
    int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Usage("cannot read " + name + ": " + Reason(errno));
    struct stat info = {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!standard_input)
            close(fd);
        Usage(name + " is a directory, not a file");
    }
    std::string data;
    char chunk[65536];
    int error = 0;
    while (data.size() <= limit) {
        size_t want = std::min(sizeof chunk, limit + 1 - data.size());
        ssize_t n = read(fd, chunk, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        data.append(chunk, static_cast<size_t>(n));
    }
    if (!standard_input)
        close(fd);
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
    WriteAll(g_stdout, bytes, count, "standard output");
}

void WriteStdout(const std::string &data)
{
    if (g_prefix_stdout && !t_unit.empty()) {
        std::string out = Prefixed(t_unit + ": ", data);
        std::lock_guard<std::mutex> lock(g_output_lock);
        WriteAll(g_stdout, reinterpret_cast<const uint8_t *>(out.data()), out.size(), "standard output");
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
            return; // opened by each unit under its own name
        } else {
            path_.replace(mark, sizeof kUnitMark - 1, FileNamePart(t_unit));
        }
    }
    const std::string &path = path_;
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST)
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0)
        Usage("cannot write " + Quote(path) + ": " + Reason(errno) + "; nothing sent");
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        close(fd_);
    if (created_ && !written_)
        unlink(path_.c_str());
}

void OutputFile::Write(const uint8_t *bytes, size_t count)
{
    if (IsStdout()) {
        WriteStdout(bytes, count);
        return;
    }
    if (fd_ < 0 && !written_ && path_.find(kUnitMark) != std::string::npos)
        Usage(Quote(path_) + ": {unit} stands for a unit's name, and this command uses none");
    struct stat info = {};
    if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && ftruncate(fd_, 0) != 0)
        Fail(EXIT_FAILED, Quote(path_) + ": " + Reason(errno));
    WriteAll(fd_, bytes, count, Quote(path_));
    int fd = fd_;
    fd_ = -1;
    if (fd < 0 || (close(fd) != 0 && errno != EINTR))
        Fail(EXIT_FAILED, Quote(path_) + ": " + Reason(errno));
    written_ = true; // only a whole result keeps a file created here
}

void OutputFile::Write(const std::string &text)
{
    Write(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

} // namespace cli
