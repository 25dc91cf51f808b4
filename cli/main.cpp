// hidctl: every device command from the shell, for people at a terminal and for scripts.
// Data goes to standard output, messages to standard error. Exit codes: 0 success, 1 the
// device refused or failed (or a result could not be written; with several units: any unit
// failed), 2 usage error (nothing sent), 3 no device, 4 device in use, 130/143 interrupted by
// SIGINT/SIGTERM.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "capture.h"
#include "device.h"
#include "interrupt.h"
#include "io.h"
#include "output.h"
#include "profile.h"
#include "rack.h"
#include "values.h"
#include "verbs.h"
#ifdef HIDCTL_CLI_EMULATOR
#include "sim/hidapi_sim.h"
#endif
#ifdef HIDCTL_CLI_SERVE
#include "serve/serve.h"
#endif

namespace {

using namespace cli;

struct Options {
    bool help = false;
    bool version = false;
    bool sim = false;
    bool sim_reset = false;
    std::string capture; // --capture FILE: the run's reports as a pcapng
    Args args;
};

std::string UsageText()
{
    std::string out = "usage: hidctl [OPTIONS] COMMAND ...\n\ncommands:\n";
    for (const Verb &verb : Verbs()) {
        std::string left = "  " + std::string(verb.name) + (*verb.synopsis ? " " : "") + verb.synopsis;
        if (left.size() > 33)
            out += left + "\n" + std::string(34, ' ');
        else
            out += left + std::string(34 - left.size(), ' ');
        out += std::string(verb.summary) + "\n";
    }
    out += "\n"
           "options:\n"
           "  --json                          one JSON object per command on standard output\n"
           "  --hex                           numbers in 0x hex (JSON: strings \"0x...\")\n"
           "  -v, --verbose                   also show the library's own lines; -vv adds --trace\n"
           "  --trace                         every report on the wire, in hex, on standard error\n"
           "  -d, --device PATH|SERIAL|all    the device to use when several are attached; all, or\n"
           "                                  -d given again: each unit at once, lines prefixed\n"
           "  --wait SECONDS                  wait that long for a device in use by another program\n"
           "  --sim                           use the device emulator (also HIDCTL_SIM=1)\n"
           "  --sim-reset                     with --sim: start from a fresh emulated device\n"
           "  --capture FILE.pcapng           the run's reports as a capture for Wireshark\n"
           "  --dry-run                       profile apply: print the commands instead of sending them\n"
           "  --index CMD=LIST                profile save: the indexes of CMD to keep (0-15,0x20)\n"
           "  --with-tables                   profile save: the two entry tables too\n"
           "  --all                           profile diff: the read-only commands too\n"
           "  --version                       the versions of hidctl, the library and hidapi\n"
           "  -h, --help                      this text; with get CMD or set CMD, its fields\n"
           "\n"
           "Values are decimal or 0x hex; truth values true|false|1|0. CMD is the command's four hex\n"
           "digits as in the library's function names (1A11), see `hidctl list`.\n"
           "Exit codes: 0 success, 1 device refused or failed (with several units: any of them),\n"
           "2 usage error, 3 no device, 4 device in use, 130/143 interrupted.\n";
    return out;
}

// HIDCTL_SIM set to anything but "" or "0" asks for the emulator, as --sim does.
bool SimFromEnvironment()
{
    const char *env = std::getenv("HIDCTL_SIM");
    return env != nullptr && *env != 0 && std::strcmp(env, "0") != 0;
}

Options ParseOptions(int argc, char **argv)
{
    Options options;
    CLI::App app{"hidctl"};
    app.set_help_flag();
    app.add_flag("-h,--help", options.help);
    app.add_flag("--version", options.version);
    app.add_flag("--json", g_style.json);
    app.add_flag("--hex", g_style.hex);
    app.add_flag("-v,--verbose", g_device.verbosity);
    app.add_flag("--trace", g_device.trace);
    app.add_option("-d,--device", g_device.devices)->type_name("PATH|SERIAL|all")->allow_extra_args(false);
    std::string wait;
    CLI::Option *wait_option = app.add_option("--wait", wait)->type_name("SECONDS");
    app.add_flag("--sim", options.sim);
    app.add_flag("--sim-reset", options.sim_reset);
    CLI::Option *capture = app.add_option("--capture", options.capture)->type_name("FILE");
    AddProfileOptions(app);
    app.add_option("command", options.args);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError &) {
        for (const std::string &word : app.remaining())
            if (word.size() > 1 && word[0] == '-')
                Usage("unknown option " + Quote(word) + " (see `hidctl --help`)");
        Usage("unexpected arguments (see `hidctl --help`)");
    } catch (const CLI::ParseError &e) {
        Usage(std::string(e.what()) + " (see `hidctl --help`)");
    }
    int64_t seconds = 0;
    if (wait_option->count() > 0 && !ParseNumber(wait, 0, 86400, seconds))
        Usage("--wait: " + Quote(wait) + " is not allowed (0-86400 seconds)");
    g_device.wait_seconds = static_cast<int>(seconds);
    if (capture->count() > 0 && options.capture.empty())
        Usage("--capture needs a file name");
    if (g_device.verbosity >= 2)
        g_device.trace = true;
    if (SimFromEnvironment())
        options.sim = true;
#ifndef HIDCTL_CLI_EMULATOR
    if (options.sim_reset && !options.sim)
        Usage("--sim-reset needs --sim");
#endif
    return options;
}

int Version()
{
    const char *backend = HIDCTL_CLI_HIDAPI;
#ifdef HIDCTL_CLI_EMULATOR
    backend = "the emulator";
#endif
    Json version = {{"command", "version"},
                    {"hidctl", HIDCTL_CLI_VERSION},
                    {"library", HIDCTL_CLI_VERSION},
                    {"hidapi", std::string(HIDCTL_CLI_HIDAPI_VERSION) + " (" + backend + ")"}};
    if (g_style.json)
        Emit(version);
    else
        WriteStdout("hidctl " + std::string(HIDCTL_CLI_VERSION) + "\nlibrary libhidctl " +
                    HIDCTL_CLI_VERSION + "\nhidapi " + HIDCTL_CLI_HIDAPI_VERSION + " (" + backend + ")\n");
    return EXIT_OK;
}

int Run(const Options &options)
{
    const Args &args = options.args;
    if (options.version)
        return Version();
    if (args.empty() && !options.help) {
        std::fputs(UsageText().c_str(), stderr);
        return EXIT_USAGE;
    }
    if (args.empty() || args[0] == "help" ||
        (options.help && (args.size() < 2 || (args[0] != "get" && args[0] != "set")))) {
        WriteStdout(UsageText());
        return EXIT_OK;
    }
    const Verb *verb = FindVerb(args[0]);
    if (verb == nullptr)
        Usage("unknown command " + Quote(args[0]) + " (see `hidctl --help`)");
    CheckProfileOptions(args);
    g_help = options.help;
    if (!options.capture.empty())
        PlanCapture(options.capture);
    int code = EXIT_OK;
    try {
        code = RackRequested() ? RunRack(*verb, args) : verb->run(args);
    } catch (const Failure &failure) {
        FinishCapture(failure.code);
        throw;
    }
    FinishCapture(code);
    return code;
}

#ifdef HIDCTL_CLI_EMULATOR
// The emulated device keeps its state between runs, as a powered device keeps its settings:
// in HIDCTL_SIM_STATE when set, else in a per-user file. --sim-reset starts afresh.
std::string StateFile()
{
    const char *given = std::getenv("HIDCTL_SIM_STATE");
    if (given != nullptr && *given != 0)
        return given;
    const char *state = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (state != nullptr && *state == '/')
        folder = state;
    else if (home != nullptr && *home == '/')
        folder = std::string(home) + "/.local/state";
    else if (runtime != nullptr && *runtime == '/')
        folder = runtime;
    else
        return ""; // nowhere to keep it: every run starts fresh
    folder += "/hidctl";
    for (size_t at = 1; at != std::string::npos; at = folder.find('/', at + 1))
        mkdir(folder.substr(0, folder.find('/', at + 1)).c_str(), 0700);
    std::string path = folder + "/sim.state";
    setenv("HIDCTL_SIM_STATE", path.c_str(), 1);
    return path;
}

// --sim-reset: the emulator starts the device afresh and replaces the state file, under the
// file's lock, and only when the file is its own. A wait for that lock, held by another
// process, ends at SIGINT or SIGTERM: the emulator asks the tool's cancel hook.
void PrepareEmulatedState(bool reset)
{
    StateFile();
    SimSetWaitCancel(CancelRequested, nullptr);
    if (reset)
        SimStartFresh();
}
#else
// With --sim, the same command line runs in hidctl-sim, which sits beside this program and
// is linked with the emulator instead of the device's hidapi.
[[noreturn]] void RunInEmulator(char **argv)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        Usage("--sim: cannot find my own location");
    self[n] = 0;
    std::string path = self;
    path = path.substr(0, path.rfind('/') + 1) + "hidctl-sim";
    execv(path.c_str(), argv);
    Usage("--sim needs " + path + ": " + std::strerror(errno));
}
#endif

#ifdef HIDCTL_CLI_SERVE
// `hidctl [--sim] serve ...`: the server parses its own options. --sim (before or after the
// verb, or HIDCTL_SIM=1) runs it in hidctl-sim, as for every other command.
int ServeIfAsked(int argc, char **argv)
{
    int at = 1;
    while (at < argc && std::strcmp(argv[at], "--sim") == 0)
        ++at;
    if (at >= argc || std::strcmp(argv[at], "serve") != 0)
        return -1;
    bool sim = false;
    for (int i = 1; i < argc; ++i)
        sim = sim || std::strcmp(argv[i], "--sim") == 0;
    sim = sim || SimFromEnvironment();
#ifdef HIDCTL_CLI_EMULATOR
    PrepareEmulatedState(false);
#else
    if (sim)
        RunInEmulator(argv);
#endif
    return serve::Main(argc - at, argv + at);
}
#endif

int Main(int argc, char **argv)
{
#ifdef HIDCTL_CLI_SERVE
    int served = ServeIfAsked(argc, argv);
    if (served >= 0)
        return served;
#endif
    Options options = ParseOptions(argc, argv);
#ifdef HIDCTL_CLI_EMULATOR
    PrepareEmulatedState(options.sim_reset);
#else
    if (options.sim)
        RunInEmulator(argv);
#endif
    WatchInterrupts();
    int code = Run(options);
    CloseStdout();
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    GuardStandardDescriptors();
    HoldInterrupts();
    std::string message;
    int code = EXIT_FAILED;
    try {
        code = Main(argc, argv);
    } catch (const Failure &failure) {
        code = failure.code;
        message = failure.message;
    } catch (const std::bad_alloc &) {
        message = "out of memory";
    } catch (const std::exception &e) {
        message = std::string("internal error: ") + e.what();
    } catch (...) {
        message = "internal error";
    }
    std::fflush(stdout);
    if (!message.empty()) {
        message = "hidctl: " + message + "\n";
        std::fwrite(message.data(), 1, message.size(), stderr);
    }
    return code;
}
