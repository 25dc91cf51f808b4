// `hidctl profile`: a unit's settings kept in a file a person can read, edit and keep in
// version control, written back to another unit, and compared.
//
// A profile is TOML. `format` names its layout (1). [settings] holds every command that the
// tool can read and write back under the same field names, [read-only] what can only be read
// (kept for reference, never sent); each command is an inline table of its fields, an
// indexed one an array of them with its index (index, selector or address) as the first key.
// Values are written as `hidctl get` shows them: numbers (32-bit words in 0x hex), truth values
// true/false, text as a string. Commands appear in the tool's catalogue order. [tables]
// (--with-tables) holds tables a and b as lists of quoted entry lines, and byte strings as hex.
//
// Every value sits inside braces, brackets or quotes, so a file cut short is refused unless
// the cut falls between two whole settings. apply reads and checks the whole file before it
// sends anything (a fault: exit 2, nothing sent); then it sends the settings in the catalogue's
// order, then the tables, reads each back, and lists what did not take (exit 1). It goes on
// past a refused setting and stops after five failed exchanges in a row, counting the rest as
// not sent.
#ifndef HIDCTL_CLI_PROFILE_H
#define HIDCTL_CLI_PROFILE_H

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

struct ProfileOptions {
    bool dry_run = false;             // apply: print the commands instead of sending them
    bool with_tables = false;         // save: the two entry tables and the byte strings too
    bool all = false;                 // diff: the read-only commands too
    std::vector<std::string> indexes; // save: --index CMD=LIST, e.g. 1A11=0-15 or 1A16=0xF9093400
};
extern ProfileOptions g_profile;

// Adds --dry-run, --with-tables, --all and --index to the tool's options.
void AddProfileOptions(CLI::App &app);
// A usage failure when one of them is given to a command other than `profile`.
void CheckProfileOptions(const std::vector<std::string> &args);

// `profile save FILE`, `profile apply FILE`, `profile diff FILE [FILE]`.
int Profile(const std::vector<std::string> &args);

} // namespace cli

#endif
