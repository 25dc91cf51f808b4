#include "rack.h"

#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "capture.h"
#include "device.h"
#include "interrupt.h"
#include "io.h"
#include "link/link.h"
#include "output.h"

namespace cli {
namespace {

struct Outcome {
    int code = EXIT_OK;
    std::string message;
};

// A unit's exit code as a word for the summary.
const char *Kind(int code)
{
    switch (code) {
    case EXIT_USAGE:
        return "refused";
    case EXIT_NO_DEVICE:
        return "no device";
    case EXIT_IN_USE:
        return "in use";
    case EXIT_NOT_COMPARED:
        return "not compared";
    case EXIT_SIGINT:
    case EXIT_SIGTERM:
        return "interrupted";
    default:
        return "failed";
    }
}

void RunUnit(const Unit &unit, const Verb &verb, const Args &args, Outcome &outcome)
{
    SetUnitName(unit.name);
    SetCurrentUnit(&unit);
    try {
        outcome.code = verb.run(args);
    } catch (const Failure &failure) {
        outcome.code = failure.code;
        outcome.message = failure.message;
    } catch (const std::bad_alloc &) {
        outcome = {EXIT_FAILED, "out of memory"};
    } catch (const std::exception &e) {
        outcome = {EXIT_FAILED, std::string("internal error: ") + e.what()};
    } catch (...) {
        outcome = {EXIT_FAILED, "internal error"};
    }
    if (!outcome.message.empty())
        WriteStderr("hidctl: " + outcome.message + "\n");
    SetCurrentUnit(nullptr);
    SetUnitName("");
}

} // namespace

int RunRack(const Verb &verb, const Args &args)
{
    SetRack(true, !g_style.json);
    try {
        SetProbe(true);
        int code = verb.run(args);
        SetProbe(false);
        return code;
    } catch (const NeedsDevice &) {
        SetProbe(false);
    } catch (...) {
        SetProbe(false);
        throw;
    }
    for (const std::string &file : FilesWithoutUnit())
        Usage("with several units, a result file names {unit}, which stands for each unit's name: " +
              Quote(file) + "; nothing sent");
    std::vector<Unit> units = ChooseUnits();
    CaptureUnits(units);
    // hidapi stays set up from the first unit's open to the last unit's close.
    if (HidLinkInit() != 0)
        Fail(EXIT_FAILED, "the HID library could not be set up");
    std::vector<Outcome> outcomes(units.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < units.size(); ++i)
        threads.emplace_back(RunUnit, std::cref(units[i]), std::cref(verb), std::cref(args), std::ref(outcomes[i]));
    for (std::thread &thread : threads)
        thread.join();
    HidLinkExit();

    int code = EXIT_OK;
    std::string failed;
    size_t failures = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const Outcome &o = outcomes[i];
        if (o.code == EXIT_OK)
            continue;
        ++failures;
        failed += (failed.empty() ? "" : ", ") + units[i].name + " (" + Kind(o.code) + ")";
        if (o.code == EXIT_SIGINT || o.code == EXIT_SIGTERM)
            code = o.code;
        else if (o.code == EXIT_NOT_COMPARED && code != EXIT_SIGINT && code != EXIT_SIGTERM)
            code = EXIT_NOT_COMPARED; // profile diff: a unit not compared outweighs one that differs
        else if (code == EXIT_OK)
            code = EXIT_FAILED;
    }
    if (failures > 0)
        WriteStderr("hidctl: " + std::to_string(failures) + " of " + std::to_string(units.size()) +
                    (units.size() == 1 ? " unit" : " units") + " failed: " + failed + "\n");
    return code;
}

} // namespace cli
