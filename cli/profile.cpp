// The tool's `profile` verbs over profile_api.h: files, printing and exit codes.
#include "profile.h"

#include <cstdio>

#include <CLI/CLI.hpp>

#include "device.h"
#include "interrupt.h"
#include "io.h"
#include "link/link.h"
#include "output.h"
#include "profile_api.h"

namespace cli {

ProfileOptions g_profile;

namespace {

constexpr size_t kProfileLimit = 16u << 20;

bool Interrupt() { return Interrupted() != 0; }

// After a call on the unit that did not get through: ends the command as DeviceFailed does
// ("WHAT: the device refused or did not answer", or "WHAT: interrupted"), or after a stop with
// `stopped` and the signal's exit code.
[[noreturn]] void UnitFailed(const UnitFault &fault, const std::string &what, const std::string &stopped,
                             int code = EXIT_FAILED)
{
    if (fault.kind == UnitFault::STOPPED)
        StopIfInterrupted(stopped);
    DeviceFailed(what, code, fault.code, fault.connected);
}

// Reads and checks the whole profile; any fault ends the command with exit 2, each fault on
// its own line with the file and line, before anything is sent.
ParsedProfile Load(const std::string &path, const std::string &what)
{
    std::string source = path == "-" ? "<stdin>" : path;
    std::string text = ReadInput(path, kProfileLimit, "a profile");
    ParseResult parsed = ParseProfile(text, source, g_style.hex);
    const std::vector<std::string> &errors = parsed.problems;
    if (errors.size() == 1)
        Usage(errors[0] + "; " + what);
    if (!errors.empty()) {
        std::string message;
        for (const std::string &error : errors)
            message += error + "\n";
        std::fputs(message.c_str(), stderr);
        Usage(std::to_string(errors.size()) + " faults in " + source + "; " + what);
    }
    return parsed.profile;
}

int Save(const std::string &path)
{
    SaveOptions options;
    options.with_tables = g_profile.with_tables;
    options.indexes = g_profile.indexes;
    options.hex = g_style.hex;
    SaveResult save = PlanSave(options);
    if (!save.problem.empty())
        Usage(save.problem);
    OutputFile file(path);
    if (g_style.json && !file.IsStdout())
        CheckStdoutWritable();
    {
        Device device;
        ReadSave(save, options, Interrupt);
    }
    const UnitFault &fault = save.fault;
    if (!fault.ok())
        UnitFailed(fault, "profile save: " + fault.what + " (nothing written)",
                   "profile save: interrupted after " + std::to_string(fault.done) + " of " +
                       std::to_string(fault.total) + " reads; nothing written");
    // With --json, standard output holds the one JSON object, the profile in it.
    if (!g_style.json || !file.IsStdout())
        file.Write(save.text);
    for (const std::string &name : save.left_out)
        WriteStderr("hidctl: profile save: " + name + " left out: its index range is too large to read whole; "
                    "name the ones to keep with --index " + name + "=LIST\n");
    if (g_style.json) {
        Json result = {{"command", "profile"}, {"action", "save"},
                       {"settings", save.profile.settings.size()}, {"read_only", save.profile.reference.size()}};
        if (file.IsStdout())
            result["profile"] = save.text;
        else
            result["file"] = file.path();
        WriteStdout(JsonLine(result));
    }
    return EXIT_OK;
}

int DryRun(const ApplyReport &report)
{
    std::string out;
    Json commands = Json::array();
    for (const std::string &line : report.commands) {
        out += line + "\n";
        commands.push_back(line);
    }
    if (g_style.json)
        WriteStdout(JsonLine({{"command", "profile"}, {"action", "apply"}, {"dry_run", true},
                              {"commands", commands}}));
    else
        WriteStdout(out);
    return EXIT_OK;
}

int ApplyResult(const ApplyReport &report)
{
    Json list = Json::array();
    std::string text;
    for (const ApplyProblem &p : report.problems) {
        std::string key = p.record ? RecordKey(*p.record, g_style.hex) + (p.field.empty() ? "" : " " + p.field) : "";
        text += key + (key.empty() ? "" : ": ") + p.message + "\n";
        Json item = Json::object();
        if (p.record) {
            item["setting"] = p.record->command->name;
            if (Indexed(*p.record->command))
                item[p.record->command->get_index[0].name] = Number(p.record->index);
            if (!p.field.empty())
                item["field"] = p.field;
        }
        item["message"] = p.message;
        list.push_back(item);
    }
    size_t total = report.settings + report.parts;
    if (g_style.json)
        WriteStdout(JsonLine({{"command", "profile"}, {"action", "apply"}, {"settings", report.settings},
                              {"failed", list}}));
    else
        WriteStdout(report.problems.empty() ? "applied=" + std::to_string(total) + "\n" : text);
    if (!report.problems.empty())
        Fail(EXIT_FAILED, "profile apply: " + std::to_string(report.did_not_take) + " of " + std::to_string(total) +
                              " settings did not take");
    return EXIT_OK;
}

int Apply(const std::string &path)
{
    ParsedProfile profile = Load(path, "nothing sent");
    ApplyOptions options;
    options.dry_run = g_profile.dry_run;
    options.hex = g_style.hex;
    options.stop = Interrupt;
    if (options.dry_run)
        return DryRun(ApplyProfile(profile, options));
    CheckStdoutWritable();
    ApplyReport report;
    {
        Device device;
        report = ApplyProfile(profile, options);
    }
    if (report.stop.kind == UnitFault::STOPPED)
        StopIfInterrupted("profile apply: " + report.stop.what);
    if (report.stop.kind == UnitFault::CANCELLED)
        StopIfCancelled("profile apply: " + report.stop.what, report.stop.code);
    return ApplyResult(report);
}

void ShowRecordDifference(const RecordDifference &d, const std::string &a_name, const std::string &b_name,
                          std::string &text, Json &list)
{
    const bool hex = g_style.hex;
    const ProfileRecord &r = d.a ? *d.a : *d.b;
    const Command &c = *r.command;
    Json item = {{"setting", c.name}};
    if (Indexed(c))
        item[c.get_index[0].name] = Number(r.index);
    if (d.a && d.b) {
        const Field &f = c.get_outputs[d.field];
        text += RecordKey(r, hex) + " " + f.name + ": " + ShowValue(f, d.a->values[d.field], d.a->text, hex) +
                " -> " + ShowValue(f, d.b->values[d.field], d.b->text, hex) + "\n";
        item["field"] = f.name;
        item["a"] = FieldValue(f, d.a->values[d.field], d.a->text);
        item["b"] = FieldValue(f, d.b->values[d.field], d.b->text);
    } else {
        text += RecordKey(r, hex) + ": only in " + (d.a ? a_name : b_name) + "\n";
        item["only_in"] = d.a ? "a" : "b";
    }
    list.push_back(item);
}

int ShowDiff(const ProfileDiff &diff, const std::string &a_name, const std::string &b_name, bool two_files)
{
    std::string text;
    Json list = Json::array();
    for (const RecordDifference &d : diff.records)
        ShowRecordDifference(d, a_name, b_name, text, list);
    for (const PartDifference &d : diff.parts) {
        if (d.only_in != 0) {
            text += d.Name() + ": only in " + (d.only_in == 'a' ? a_name : b_name) + "\n";
            list.push_back({{"part", d.Name()}, {"only_in", d.only_in == 'a' ? "a" : "b"}});
            continue;
        }
        text += d.Name() + ": " + d.a + " -> " + d.b + "\n";
        list.push_back({{"part", d.Name()}, {"a", d.a}, {"b", d.b}});
    }
    if (diff.tables_only_in != 0) {
        text += "[tables]: only in " + (diff.tables_only_in == 'a' ? a_name : b_name) + "\n";
        list.push_back({{"part", "tables"}, {"only_in", diff.tables_only_in == 'a' ? "a" : "b"}});
    }
    if (g_style.json)
        WriteStdout(JsonLine({{"command", "profile"}, {"action", "diff"}, {"a", a_name},
                              {"b", two_files ? Json(b_name) : Json("unit")},
                              {"equal", list.empty()}, {"differences", list}}));
    else
        WriteStdout(text);
    return list.empty() ? EXIT_OK : EXIT_FAILED;
}

int Diff(const std::vector<std::string> &files)
{
    ParsedProfile a = Load(files[0], "nothing compared");
    if (files.size() == 2) {
        ParsedProfile b = Load(files[1], "nothing compared");
        return ShowDiff(DiffProfiles(a, b, g_profile.all), a.source, b.source, true);
    }
    CheckStdoutWritable();
    ParsedProfile unit;
    UnitDiff result;
    {
        Device device;
        result = DiffUnit(a, g_profile.all, unit, Interrupt, g_style.hex);
    }
    const UnitFault &fault = result.fault;
    if (!fault.ok())
        UnitFailed(fault, "profile diff: " + fault.what,
                   "profile diff: interrupted after " + std::to_string(fault.done) + " of " +
                       std::to_string(fault.total) + " reads",
                   EXIT_NOT_COMPARED);
    return ShowDiff(result.diff, a.source, "the unit", false);
}

bool AnyOption()
{
    return g_profile.dry_run || g_profile.with_tables || g_profile.all || !g_profile.indexes.empty();
}

} // namespace

void AddProfileOptions(CLI::App &app)
{
    app.add_flag("--dry-run", g_profile.dry_run);
    app.add_flag("--with-tables", g_profile.with_tables);
    app.add_flag("--all", g_profile.all);
    app.add_option("--index", g_profile.indexes)->allow_extra_args(false);
}

void CheckProfileOptions(const std::vector<std::string> &args)
{
    if (AnyOption() && (args.empty() || args[0] != "profile"))
        Usage("--dry-run, --with-tables, --all and --index are options of `hidctl profile`");
}

int Profile(const std::vector<std::string> &args)
{
    const char *usage = "profile save FILE, profile apply FILE, profile diff FILE [FILE]";
    if (args.size() < 2)
        Usage(std::string(usage) + " (see `hidctl --help`)");
    const std::string &action = args[1];
    std::vector<std::string> files(args.begin() + 2, args.end());
    auto only = [&](bool given, const char *option, const char *verb) {
        if (given && action != verb)
            Usage(std::string(option) + " is an option of `profile " + verb + "`");
    };
    only(g_profile.dry_run, "--dry-run", "apply");
    only(g_profile.with_tables || !g_profile.indexes.empty(), g_profile.with_tables ? "--with-tables" : "--index",
         "save");
    only(g_profile.all, "--all", "diff");
    if (action == "save" || action == "apply") {
        if (files.size() != 1)
            Usage("profile " + action + " needs one FILE (or - for standard " +
                  (action == "save" ? "output)" : "input)"));
        return action == "save" ? Save(files[0]) : Apply(files[0]);
    }
    if (action == "diff") {
        if (files.empty() || files.size() > 2)
            Usage("profile diff FILE (against the unit) or profile diff A B (two profiles)");
        if (files.size() == 2 && files[0] == "-" && files[1] == "-")
            Usage("profile diff: only one of the two can be standard input");
        return Diff(files);
    }
    Usage("profile: unknown action " + Quote(action) + " (" + usage + ")");
}

} // namespace cli
