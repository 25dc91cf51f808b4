// The kernel-device programs' set-up and end around the serving loop.
#include "program.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "../state.h"

namespace hidsim {

namespace {

// Set by the handler and polled by the state file's lock wait, the node's Open and the serving
// loop. No code here clears it, so one signal ends every later stage too.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Stopped(void *) { return g_stop; }

// Reset from the settings first, then handed to the state file through a StateDevice, so what the
// file holds is applied over the power-on state.
Model g_model;

// The emulator's settings, faults and state file as the command line left them.
struct Settings {
    std::string config;
    std::string faults;
    std::string state;
};

// Reaches SaveStateAtClose through a void pointer. It only borrows: all three pointers must stay
// valid until Serve has returned.
struct StateSave {
    const Program *program;
    const StateDevice *device;
    const std::string *path;
};

// Turns an unset variable into "", since a std::string cannot be built from null. Unset and empty
// therefore mean the same from here on.
const char *Env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

// -1 when the command line is good; else the exit status, with the reason said.
int ParseCommandLine(const Program &program, DeviceNode &node, int argc, char **argv, Settings *settings,
                     ServeOptions *serve)
{
    CLI::App app{program.description};
    // With the help flag removed, --help is an unknown option like any other: it ends in the catch
    // below, which prints the program's own usage and gives the refused status.
    if (program.usage != nullptr)
        app.set_help_flag();
    // Has to come before the options are added, because CLI11 copies these defaults into each
    // option as it is created.
    if (program.last_wins)
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    node.AddOptions(&app, serve);
    // The settings already hold the environment's values, and CLI11 writes a variable only when
    // its option is given, so the command line wins over the environment.
    app.add_option("--config", settings->config, "device settings, as HIDCTL_SIM_CONFIG");
    app.add_option("--faults", settings->faults, "faults, as HIDCTL_SIM_FAULTS");
    if (program.state)
        app.add_option("--state", settings->state, "state file, as HIDCTL_SIM_STATE");
    app.add_option("--gap", serve->gap_ms,
                   "milliseconds the host has to send its next packet before the next further report of a "
                   "reply goes (default 40)")
        ->check(CLI::Range(1, 10000));
    app.add_flag("--verbose", serve->verbose, "log every report on standard error");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help as a ParseError as well. Its exit() prints the text and gives 0 for
        // help, which is passed on as 0; any other code becomes the program's refused status.
        if (program.usage == nullptr)
            return app.exit(e) == 0 ? 0 : program.refused;
        fprintf(stderr, "%s\n", program.usage);
        return program.refused;
    }
    // Asked only after the parse, when the node's options have their values.
    if (const char *why = node.Refused()) {
        fprintf(stderr, "%s: %s\n", program.name, why);
        return program.refused;
    }
    return -1;
}

// The model at power-on with the settings and faults given; false when they are refused.
bool ResetModel(const Program &program, const Settings &settings)
{
    // Both texts are parsed into locals before the model is touched, so a refusal of either leaves
    // g_model as it was.
    Config config = DefaultConfig();
    Faults faults = {};
    ParseError error;
    if (!ParseConfig(settings.config.c_str(), &config, &error)) {
        fprintf(stderr, "%s: the settings \"%s\" are refused: %s\n", program.name, settings.config.c_str(),
                error.text);
        return false;
    }
    if (!ParseFaults(settings.faults.c_str(), &faults, &error)) {
        fprintf(stderr, "%s: the faults \"%s\" are refused: %s\n", program.name, settings.faults.c_str(),
                error.text);
        return false;
    }
    ModelReset(&g_model, &config, &faults);
    return true;
}

void CatchSignals()
{
    struct sigaction action = {};
    action.sa_handler = OnSignal; // no SA_RESTART: a signal ends the wait in poll
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Takes the state file (none: nothing to do), waiting for its lock until a signal.
bool UseState(const Program &program, const std::string &path, const StateDevice &device)
{
    std::string why;
    // The hook must be in place before StateFileUse, which may block on the lock; without it a
    // stop could not be told to that wait.
    StateFileSetWaitCancel(Stopped, nullptr);
    if (path.empty() || StateFileUse(path.c_str(), &device, 1, &why, false, true))
        return true;
    // EINTR alone is not enough to call it a stop: the flag must be set too, otherwise the failure
    // is reported as a refusal with its reason.
    if (errno == EINTR && g_stop)
        fprintf(stderr, "%s: stopped while waiting for the state file %s\n", program.name, path.c_str());
    else
        fprintf(stderr, "%s: the state file %s is refused: %s\n", program.name, path.c_str(), why.c_str());
    return false;
}

// Used both at each close by the host and once at the end; only the second use turns a failure
// into an exit status.
bool SaveState(const StateSave &save)
{
    std::string why;
    if (StateFileSave(save.device, 1, &why))
        return true;
    fprintf(stderr, "%s: the state file %s cannot be saved: %s\n", save.program->name, save.path->c_str(),
            why.c_str());
    return false;
}

// A failed save is printed but does not end the loop, so the device serves on and the save at the
// end decides the exit status.
void SaveStateAtClose(void *arg) { SaveState(*static_cast<StateSave *>(arg)); }

} // namespace

// The order matters: options, model, signals, state file, then node. Everything that can be
// refused is settled before the host can see a device.
int RunDeviceProgram(const Program &program, DeviceNode &node, int argc, char **argv)
{
    Settings settings = {Env("HIDCTL_SIM_CONFIG"), Env("HIDCTL_SIM_FAULTS"),
                         program.state ? Env("HIDCTL_SIM_STATE") : ""};
    ServeOptions serve;
    serve.name = program.name;
    int status = ParseCommandLine(program, node, argc, argv, &settings, &serve);
    if (status >= 0)
        return status;
    if (!ResetModel(program, settings))
        return program.refused;
    // Caught before the state file is taken, so that a signal during the lock wait ends it with a
    // message rather than killing the process.
    CatchSignals();
    const StateDevice device = {&g_model, node.Serial()};
    if (!UseState(program, settings.state, device))
        return 1;
    Transport *transport = node.Open(&g_stop);
    if (transport == nullptr)
        return 1;
    // Declared in this scope because the serving loop calls back with its address; it has to
    // outlive Serve.
    StateSave save = {&program, &device, &settings.state};
    if (!settings.state.empty()) {
        serve.on_close = SaveStateAtClose;
        serve.arg = &save;
    }
    ServeCounts counts;
    const char *ending = Serve(*transport, &g_model, serve, &counts, &g_stop);
    node.Close();
    // Saved after the node is closed, so the file gets the model as the loop left it. With no
    // state file the save is skipped and the status is 0.
    status = settings.state.empty() || SaveState(save) ? 0 : 1;
    fprintf(stderr, "%s: %s; %lu reports in, %lu out%s\n", program.name, ending, counts.received, counts.sent,
            node.EndNote().c_str());
    return status;
}

} // namespace hidsim
