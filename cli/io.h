// What hidctl reads and writes besides the device: input files read with a bound, output
// files opened before the device is touched, and standard output written with every write
// checked. Failures are thrown as cli::Failure with the exit code they end the program with.
#ifndef HIDCTL_CLI_IO_H
#define HIDCTL_CLI_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

enum Exit {
    EXIT_OK = 0,
    EXIT_FAILED = 1,    // the device refused or failed, or a result could not be written
    EXIT_USAGE = 2,     // bad command line or input: nothing was sent
    EXIT_NO_DEVICE = 3,
    EXIT_IN_USE = 4,    // another process holds the device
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

// Length of the UTF-8 sequence starting at text[i] (a byte of 0x80 or more), or 0 when it is
// not a valid one: truncated, overlong, a surrogate or beyond U+10FFFF.
size_t Utf8Length(const std::string &text, size_t i);

// `text` in single quotes, with control bytes, quotes and bytes that are not UTF-8 shown as
// \xNN, so that a message never breaks on what the user typed or a file held.
std::string Quote(const std::string &text);

// The whole of FILE (or standard input for "-"), at most `limit` bytes. A directory, a file
// that cannot be read, or one longer than `limit` is a usage failure naming `what` and the
// bound; nothing beyond limit + 1 bytes is ever read. Each FILE is read once in the run: the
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
// failed write, flush or close is a failure (exit 1) naming standard output and the reason.
// Run first: a standard descriptor the program was started without is opened on /dev/null
// (standard output read-only, so that results written to it fail instead of vanishing), so
// that no file or device opened later takes its number.
void GuardStandardDescriptors();
void CheckStdoutWritable();
void WriteStdout(const std::string &data);
void WriteStdout(const uint8_t *bytes, size_t count);
void CloseStdout();

// A result file, opened (created if missing, left as it is otherwise) when the command line is
// checked, so that a path that cannot be written is refused before anything is sent. Its old
// contents are replaced by Write; a file created here is removed again unless a whole result
// was written to it (a device failure, or a write cut short by a full disk, leaves no file).
// In a rack run "{unit}" in the name stands for the unit's name (characters other than
// letters, digits, '.', '-' and '_' as '_'), and a name without it is refused.
class OutputFile {
public:
    explicit OutputFile(const std::string &path); // "-" is standard output
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    void Write(const uint8_t *bytes, size_t count);
    void Write(const std::string &text);
    bool IsStdout() const { return path_ == "-"; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    bool written_ = false;
};

} // namespace cli

#endif
