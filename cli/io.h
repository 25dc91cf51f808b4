// What hidctl reads and writes besides the device: input files read with a bound, output
// files checked before the device is touched and replaced whole once the result is, and
// standard output written with every write checked. A wait for the other end of a pipe, a
// FIFO or a terminal ends at SIGINT or SIGTERM. Failures are thrown as cli::Failure with the
// exit code they end the program with.
#ifndef HIDCTL_CLI_IO_H
#define HIDCTL_CLI_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quote.h" // Quote, for the messages of every caller

namespace cli {

enum Exit {
    EXIT_OK = 0,
    EXIT_FAILED = 1,    // the device refused or failed, or a result could not be written
    EXIT_USAGE = 2,     // bad command line or input: nothing was sent
    EXIT_NO_DEVICE = 3,
    EXIT_IN_USE = 4,    // another process holds the device
    EXIT_NOT_COMPARED = 5, // profile diff: the device refused or failed, so nothing was compared
                           // (1 is kept for "different")
    EXIT_SIGINT = 130,
    EXIT_SIGTERM = 143
};

// Ends the command: caught once, in main, which prints "hidctl: MESSAGE" and exits with `code`.
struct Failure {
    int code;
    std::string message;
};

[[noreturn]] void Usage(const std::string &message);
[[noreturn]] void Fail(int code, const std::string &message);

// The whole of FILE (or standard input for "-"), at most `limit` bytes. A directory, a file
// that cannot be read, or one longer than `limit` is a usage failure naming `what` and the
// bound; nothing beyond limit + 1 bytes is ever read. A FIFO opens without waiting for its
// writer; standard input or a FIFO that gives nothing is waited for until SIGINT or SIGTERM
// (exit 130/143, "interrupted while reading ..."). Each FILE is read once in the run: the
// units of a rack run, and a second read, get the same bytes (or the same failure).
std::string ReadInput(const std::string &path, size_t limit, const std::string &what);

// ---- Rack runs: one command on several units at once, a thread per unit ----
// A rack run, set before the command runs; with `prefix_stdout` (text results) every line the
// units write to standard output starts with "NAME: ".
void SetRack(bool rack, bool prefix_stdout);
bool IsRack();
// The name of the unit the calling thread serves (its serial, or its path); "" outside a
// rack run and in the run of the command that comes before the units' (see rack.h).
void SetUnitName(const std::string &name);
const std::string &UnitName();
// The result files named in that first run with no {unit} in their name; a rack run refuses
// them, since every unit would write the same file.
std::vector<std::string> FilesWithoutUnit();

// Messages on standard error, whole lines at once; in a unit's thread each line starts with
// "NAME: ", so that the units' lines do not mix.
void WriteStderr(const std::string &text);

// Standard output for results, as the program started with it. Every write is checked; a
// failed write, flush or close is a failure (exit 1) naming standard output and the reason,
// and a reader that takes nothing is waited for until SIGINT or SIGTERM (130/143).
// Run first: a standard descriptor the program was started without is opened on /dev/null
// (standard output read-only, so that results written to it fail instead of vanishing), so
// that no file or device opened later takes its number.
void GuardStandardDescriptors();
void CheckStdoutWritable();
void WriteStdout(const std::string &data);
void WriteStdout(const uint8_t *bytes, size_t count);
void CloseStdout();

// Writes all of `bytes` to `fd`, a chunk at a time. On a descriptor that can block (a pipe, a
// FIFO, a terminal) each chunk waits until it can go (polled, so that a descriptor that
// blocks waits no less), and a signal ends the wait: after `grace_ms` more for the other end
// to take it, the write gives up with EINTR and the signal in *signal. 0 when all was
// written, else the errno of the failure (EIO for a write that wrote nothing).
int WriteAll(int fd, const uint8_t *bytes, size_t count, int grace_ms, int *signal);

// Where a file the tool writes goes, checked with the command line, nothing opened yet: a
// regular file (or none yet) is replaced whole (Replacement); a FIFO or a device is written
// directly, as a live reader needs; "-" is standard output. A symbolic link stands for its
// target: the target is replaced, the link stays. Anything that cannot be written this way is
// a usage failure ("cannot write 'PATH': REASON; nothing sent"): no folder, a directory, a
// link to nothing, no permission for the file or for a new file in its folder; with `what`
// the message is "WHAT: cannot write 'PATH': REASON".
struct Destination {
    enum Kind { STANDARD_OUTPUT, REGULAR, DIRECT } kind = STANDARD_OUTPUT;
    std::string target; // REGULAR: the file to replace; DIRECT: the path to open
    bool fifo = false;  // DIRECT: a FIFO, whose open waits for a reader
};
Destination CheckDestination(const std::string &path, const std::string &what = "");

// A regular file replaced whole or not at all: the bytes go to a new file beside it, in the
// same folder, with the earlier file's mode (and its owner and group where the user may give
// them; a new file: 0666 less the umask); Commit syncs it, closes it and renames it over the
// earlier file. A failed write, sync, close or rename, or a Replacement dropped before its
// Commit, removes the new file and leaves the earlier one as it was. Calls return 0 or the
// errno of the failure, so that the capture's trace hook can use it as well.
class Replacement {
public:
    Replacement() = default;
    ~Replacement() { Abandon(); }
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    int Open(const std::string &target);
    int Write(const uint8_t *bytes, size_t count);
    // After a failure of the folder's sync the file is replaced all the same (replaced()).
    int Commit();
    void Abandon();
    int fd() const { return fd_; }
    bool replaced() const { return replaced_; }

private:
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool replaced_ = false;
};

// Opens a FIFO or a device for writing; the open of a FIFO waits for its reader until a
// signal arrives. 0 with the descriptor in *fd, EINTR with the signal in *signal, or the
// errno of the failure.
int OpenDirect(const Destination &destination, int *fd, int *signal);

// A result file, checked when the command line is (see Destination) and written whole by
// Write once the result is: nothing is opened, created or truncated before, so a command that
// fails, is refused or interrupted leaves the earlier file as it was. In a rack run "{unit}"
// in the name stands for the unit's name (characters other than letters, digits, '.', '-'
// and '_' as '_'), and a name without it is refused.
class OutputFile {
public:
    explicit OutputFile(const std::string &path); // "-" is standard output
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    void Write(const uint8_t *bytes, size_t count);
    void Write(const std::string &text);
    bool IsStdout() const { return path_ == "-"; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    Destination destination_;
    bool for_each_unit_ = false; // the rack's first run: each unit checks its own name
};

} // namespace cli

#endif
