// hidctl's subcommands. Each takes the words of its command line (the verb first) and returns
// the exit code; failures are thrown as cli::Failure.
#ifndef HIDCTL_CLI_VERBS_H
#define HIDCTL_CLI_VERBS_H

#include <string>
#include <vector>

namespace cli {

using Args = std::vector<std::string>;

struct Verb {
    const char *name;
    int (*run)(const Args &args);
    const char *synopsis; // the words after the verb, for the usage
    const char *summary;
};

// Every subcommand, in the order the usage shows them; a new one is one row here.
const std::vector<Verb> &Verbs();
const Verb *FindVerb(const std::string &name);

// With --help: `get CMD` and `set CMD` show that command's fields.
extern bool g_help;

// The verbs, each group in a file of its own: command_verbs.cpp (status, devices, list, get,
// set), table_verbs.cpp (table, bytes, block), download_verbs.cpp (download, wait),
// profile.cpp (profile).
int Status(const Args &args);
int Devices(const Args &args);
int List(const Args &args);
int Get(const Args &args);
int Set(const Args &args);
int Table(const Args &args);
int Bytes(const Args &args);
int Block(const Args &args);
int Download(const Args &args);
int Wait(const Args &args);

} // namespace cli

#endif
