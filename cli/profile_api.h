// Profiles for a program that drives its units itself (`hidctl serve`), and the layer under
// the tool's `profile` verbs: text in, text out, results as structs. Every call that touches a
// unit works on the calling thread's current device context (HidLinkUse) and on nothing
// global, so that threads, each on a unit of its own, may call them at once. None prints,
// exits or throws for a device fault or a bad profile: a library call that failed leaves its
// code (HidLinkLastError) in the result, a bad profile its list of problems.
//
// The file format is the one profile.h describes. Records point into the tool's catalogue
// (Catalog()), which lives as long as the program.
#ifndef HIDCTL_CLI_PROFILE_API_H
#define HIDCTL_CLI_PROFILE_API_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalog.h"
#include "entries.h"

namespace cli {

// The layout a profile's `format` line names.
constexpr int64_t kProfileFormat = 1;

// ---- what a profile holds ----

// One command, or one index of an indexed command, and what it reads.
struct ProfileRecord {
    const Command *command = nullptr;
    int64_t index = 0; // when the command is indexed
    Values values;     // one per get output, in their order (0 for a text field)
    std::string text;  // the text field's value
    int line = 0;      // where the profile text held it (0 for what a save chose)
};

// The parts of [tables]: the device's two entry tables and two byte strings.
enum class TablePart { TableA, TableB, BytesA, BytesB };
// "table a", "table b", "bytes a", "bytes b".
const char *PartName(TablePart part);

// A profile's [tables] holds the parts it names: a table it leaves out is neither sent nor
// compared (a section cut short never clears a table), a = [] sends an empty one. A byte
// string is held when it is not empty.
struct ProfileTables {
    bool present = false; // the profile has a [tables] section
    bool has_a = false, has_b = false;
    std::vector<Entry> a, b;
    std::string bytes_a, bytes_b;
};
// The parts `tables` holds, in the order above.
std::vector<TablePart> Parts(const ProfileTables &tables);

struct ParsedProfile {
    std::string source;                  // the name problems start with ("FILE", "<stdin>")
    std::vector<ProfileRecord> settings;  // [settings], in the catalogue's order
    std::vector<ProfileRecord> reference; // [read-only]
    ProfileTables tables;
};

// ---- the catalogue as a profile sees it ----

bool Indexed(const Command &command);
const Field *FindField(const std::vector<Field> &fields, const std::string &name);
// The command's place in the catalogue: the order records are kept in.
size_t CatalogPosition(const Command *command);
// A setting: read and written under the same field names, so [settings] may hold it.
bool Settable(const Command &command);
// A value as a profile holds it and `hidctl get` shows it: true/false, 32-bit words (and with
// `hex` every number) in 0x hex, text as a TOML string.
std::string ShowValue(const Field &field, int64_t value, const std::string &text, bool hex);
// "1A11 index=3", or "1A02".
std::string RecordKey(const ProfileRecord &record, bool hex);
// The `hidctl set` line that writes a setting: "set 1A11 index=3 value=0x00000010 ...".
std::string SetLine(const ProfileRecord &record, bool hex);

// ---- parse and check: nothing is sent ----

struct ParseResult {
    ParsedProfile profile;              // whole only when `problems` is empty
    std::vector<std::string> problems;  // "SOURCE:LINE: message", in the file's order
    bool ok() const { return problems.empty(); }
};
// Reads and checks a whole profile: its TOML, its format line, every command, field, value
// (against the setter's range as well for a setting), index and table part. `source` names it
// in the problems; `hex` is how index values are written in them.
ParseResult ParseProfile(const std::string &text, const std::string &source, bool hex = false);

// The profile as text (what `profile save` writes).
std::string FormatProfile(const ParsedProfile &profile, bool hex = false);

// ---- reading a unit ----

// Asked before each read (save, diff) and each step of apply: true stops the call, which then
// says so in its result. Empty: never.
using StopCheck = std::function<bool()>;

// Where a call on a unit stopped.
struct UnitFault {
    enum Kind { NONE, FAILED, CANCELLED, STOPPED } kind = NONE;
    int code = 0;     // FAILED, CANCELLED: HidLinkLastError of the call that failed
    std::string what; // "get 1A11 index=3", "reading the tables and byte strings"
    size_t done = 0;  // STOPPED: reads done of `total`
    size_t total = 0;
    bool connected = true; // FAILED: whether the unit was still connected after it
    bool ok() const { return kind == NONE; }
};

// Reads every record from the current unit, then the tables and the byte strings that
// `tables_like` holds (null: none) into `tables`: a table as long as the unit holds it, a byte
// string at the length `tables_like` gives it. Stops at the first failure; `hex` is how the
// failed record's index is written in `what`.
UnitFault ReadUnit(const std::vector<std::vector<ProfileRecord> *> &records, const ProfileTables *tables_like,
                   ProfileTables &tables, bool hex, const StopCheck &stop = {});

// The host's copy of table A or B (what the last read of it left), each entry as ReadBack
// gives it. Nothing is sent.
std::vector<Entry> HostTable(bool tableB);

// Reads one record (its command and index set) from the current unit: false when the getter
// failed (HidLinkLastError says why), the record then unchanged.
bool ReadRecord(ProfileRecord &record);

// ---- save ----

struct SaveOptions {
    bool with_tables = false;         // the two entry tables too (a byte string cannot be read
                                      // without its length: a save leaves them out)
    std::vector<std::string> indexes; // CMD=LIST as --index takes them: 1A11=0-15, 1A16=0xF9093400
    bool hex = false;                 // every number in 0x hex
};

struct SaveResult {
    std::string problem;                // a bad index choice ("--index '...': ..."): nothing read
    UnitFault fault;                    // a read failed or was stopped: no text
    ParsedProfile profile;              // what was read
    std::string text;                   // FormatProfile(profile)
    std::vector<std::string> left_out;  // commands whose index range is too large to read whole
    bool ok() const { return problem.empty() && fault.ok(); }
};

// What a save reads, nothing read yet: `problem` set for a bad index choice.
SaveResult PlanSave(const SaveOptions &options);
// Reads what PlanSave chose from the current unit and formats it.
void ReadSave(SaveResult &plan, const SaveOptions &options, const StopCheck &stop = {});
// Both.
SaveResult SaveProfile(const SaveOptions &options, const StopCheck &stop = {});

// ---- apply ----

struct ApplyOptions {
    bool dry_run = false; // only the commands, nothing sent
    bool hex = false;
    StopCheck stop;
};

// One thing that did not take, in the order apply met them.
struct ApplyProblem {
    enum Kind {
        REFUSED,         // a setting the unit refused or did not answer
        NOT_READ_BACK,   // sent, but its read-back failed
        DIFFERS,         // sent, but a field reads back otherwise (`field`)
        PART_REFUSED,    // a table part's upload failed
        PART_DIFFERS,    // a table part reads back otherwise
        TABLES_NOT_READ, // the table parts were sent but could not be read back
        NOT_SENT,        // the unit stopped answering: `count` settings and parts not sent
        NOT_CHECKED      // the unit stopped answering: `count` sent but not read back
    } kind = REFUSED;
    const ProfileRecord *record = nullptr; // REFUSED, NOT_READ_BACK, DIFFERS: into the profile
    TablePart part = TablePart::TableA;    // PART_REFUSED, PART_DIFFERS
    std::string field;                     // DIFFERS
    std::string message;                   // as the tool prints it after "KEY FIELD: "
    int code = 0;                          // the library's code where a call failed, else 0
    size_t count = 0;                      // NOT_SENT, NOT_CHECKED
};

struct ApplyReport {
    std::vector<std::string> commands; // dry run: the set lines, then "upload table a: 2 entries"
    size_t settings = 0;               // in the profile
    size_t parts = 0;                  // table parts in the profile
    size_t sent = 0;                   // settings the unit took (acknowledged or not)
    std::vector<ApplyProblem> problems;
    size_t did_not_take = 0; // settings and parts named by the problems (each counted once)
    // CANCELLED: a call was stopped by the library's cancel hook (`what` names it);
    // STOPPED: the stop check said stop (`what`: "interrupted after 3 of 10 settings",
    // "interrupted while reading back"). Nothing after it was sent and the report is partial.
    UnitFault stop;
    bool ok() const { return problems.empty() && stop.ok(); }
};

// Sends the settings in the profile's order, then the table parts, reads each back and
// compares. It goes on past a refused setting and stops after five failed exchanges in a
// row (or once the unit is no longer connected), counting the rest as not sent.
ApplyReport ApplyProfile(const ParsedProfile &profile, const ApplyOptions &options);

// ---- diff ----

struct RecordDifference {
    const ProfileRecord *a = nullptr; // null: only in b
    const ProfileRecord *b = nullptr; // null: only in a
    size_t field = 0;                 // both: the get output that differs
};

struct PartDifference {
    TablePart part;
    int entry = -1;    // a table's entry, or -1 for the whole part
    std::string a, b;  // the two sides as `hidctl table dump` and hex show them ("(none)")
    char only_in = 0;  // 'a' or 'b': the part is held by one side only
    std::string Name() const; // "table a entry 3", "bytes b"
};

struct ProfileDiff {
    std::vector<RecordDifference> records; // a's order, then what only b holds
    std::vector<PartDifference> parts;     // when both hold [tables]
    char tables_only_in = 0;               // 'a' or 'b': only one side holds [tables]
    bool same() const { return records.empty() && parts.empty() && tables_only_in == 0; }
};

// Compares two profiles' settings (with `all`, the read-only commands too) and tables. The
// result points into `a` and `b`.
ProfileDiff DiffProfiles(const ParsedProfile &a, const ParsedProfile &b, bool all);

// `a` against the current unit: reads what `a` holds (with `all`, its read-only commands too;
// its table parts when it holds [tables]) into `unit`, then compares. `unit` must outlive the
// result; when the read fails the fault says why and nothing is compared. `hex`: how a failed
// record's index is written in the fault.
struct UnitDiff {
    UnitFault fault;
    ProfileDiff diff;
};
UnitDiff DiffUnit(const ParsedProfile &a, bool all, ParsedProfile &unit, const StopCheck &stop = {},
                  bool hex = false);

} // namespace cli

#endif
