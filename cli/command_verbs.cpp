// The verbs driven by the catalogue (list, get, set) and the two that read the unit's
// identity and status (devices, status).
#include <cstdio>

#include "catalog.h"
#include "commands/commands.h"
#include "device.h"
#include "io.h"
#include "link/link.h"
#include "output.h"
#include "values.h"
#include "verbs.h"

namespace cli {
namespace {

std::string DescribeCommand(const Command &c)
{
    std::string out = std::string(c.name) + "  " + c.summary + "\n";
    if (c.set) {
        out += "  set " + std::string(c.name) + (c.set_fields.empty() ? "" : " ");
        for (size_t i = 0; i < c.set_fields.size(); ++i) {
            const Field &f = c.set_fields[i];
            out += std::string(i ? " " : "") + f.name + "=" + TypeName(f.type) + "(" + RangeText(f) + ")";
        }
        if (!c.set_outputs.empty())
            out += " -> " + FieldList(c.set_outputs);
        out += "\n";
    }
    if (c.get) {
        out += "  get " + std::string(c.name);
        for (const Field &f : c.get_index)
            out += " " + std::string(f.name) + ":" + TypeName(f.type) + "(" + RangeText(f) + ")";
        out += " -> " + FieldList(c.get_outputs) + "\n";
    }
    return out;
}

Json FieldsJson(const std::vector<Field> &fields)
{
    Json out = Json::array();
    for (const Field &f : fields) {
        Json field = {{"name", f.name}, {"type", TypeName(f.type)}, {"range", RangeText(f)}};
        out.push_back(field);
    }
    return out;
}

const Command &RequireCommand(const Args &args, size_t at)
{
    if (at >= args.size())
        Usage(args[0] + ": which command? (see `hidctl list`)");
    const Command *c = FindCommand(args[at]);
    std::string upper = args[at];
    for (char &ch : upper)
        ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    if (c == nullptr && (upper == "1A0A" || upper == "1A0B" || upper == "1A0C"))
        Usage(args[0] + ": unknown device command " + Quote(args[at]) +
              ": 1A0A, 1A0B and 1A0C are read together, by `hidctl status`");
    if (c == nullptr)
        Usage(args[0] + ": unknown device command " + Quote(args[at]) + " (see `hidctl list`)");
    return *c;
}

// With --help: the command's fields instead of a call.
bool ShowHelp(const Command &c)
{
    if (g_help)
        WriteStdout(DescribeCommand(c));
    return g_help;
}

} // namespace

int Status(const Args &args)
{
    if (args.size() > 1)
        Usage("status takes no arguments");
    CheckStdoutWritable();
    Device device;
    uint8_t hw = 0, sys = 0, main_status = 0;
    if (GetStatus(&hw, &sys, &main_status) != 0)
        DeviceFailed("status");
    Emit({{"command", "status"},
          {"HWStatus", Number(hw)},
          {"SysStatus", Number(sys)},
          {"MainStatus", Number(main_status)}});
    return EXIT_OK;
}

int List(const Args &args)
{
    if (args.size() > 1)
        Usage("list takes no arguments");
    if (g_style.json) {
        Json commands = Json::array();
        for (const Command &c : Catalog()) {
            Json command = {{"name", c.name}, {"summary", c.summary}};
            if (c.set)
                command["set"] = FieldsJson(c.set_fields);
            if (!c.set_outputs.empty())
                command["set_outputs"] = FieldsJson(c.set_outputs);
            if (c.get) {
                command["get_index"] = FieldsJson(c.get_index);
                command["get"] = FieldsJson(c.get_outputs);
            }
            commands.push_back(command);
        }
        WriteStdout(JsonLine({{"command", "list"}, {"commands", commands}}));
        return EXIT_OK;
    }
    std::string out;
    for (const Command &c : Catalog())
        out += DescribeCommand(c);
    WriteStdout(out);
    return EXIT_OK;
}

int Get(const Args &args)
{
    const Command &c = RequireCommand(args, 1);
    if (ShowHelp(c))
        return EXIT_OK;
    const std::string what = "get " + std::string(c.name);
    if (!c.get)
        Usage(std::string(c.name) + " cannot be read (see `hidctl list`)");
    size_t given = args.size() - 2;
    if (given < c.get_index.size())
        Usage(what + " needs " + FieldList(c.get_index));
    if (given > c.get_index.size())
        Usage(what + (c.get_index.empty() ? " takes no index"
                                          : " takes only " + FieldList(c.get_index)) +
              "; unexpected " + Quote(args[2 + c.get_index.size()]));
    Values index;
    for (size_t i = 0; i < c.get_index.size(); ++i) {
        int64_t value = 0;
        std::string error;
        if (!ParseValue(c.get_index[i], args[2 + i], value, error))
            Usage(what + ": " + error);
        index.push_back(value);
    }
    CheckStdoutWritable();
    Device device;
    Output out;
    if (c.get(index, out) != 0)
        DeviceFailed(what);
    Emit(Result(c.name, c.get_index, index, c.get_outputs, out));
    return EXIT_OK;
}

int Set(const Args &args)
{
    const Command &c = RequireCommand(args, 1);
    if (ShowHelp(c))
        return EXIT_OK;
    if (!c.set)
        Usage(std::string(c.name) + " cannot be written (see `hidctl list`)");
    const std::string what = "set " + std::string(c.name);
    Values values = ParseAssignments(c.set_fields, {args.begin() + 2, args.end()}, what);
    if (g_style.json || !c.set_outputs.empty())
        CheckStdoutWritable();
    Device device;
    Output out;
    if (c.set(values, out) < 0)
        DeviceFailed(what);
    // Sent, and a success as the library counts it, but the acknowledgement it waited for never
    // came: the device may not have taken the value. Setters sent without one never get here.
    if (Unacknowledged())
        Fail(EXIT_FAILED, what + ": sent, but the device did not acknowledge it (" +
                              HidLinkErrorName(HidLinkLastError()) + ")");
    if (g_style.json || !c.set_outputs.empty())
        Emit(Result(c.name, c.set_fields, values, c.set_outputs, out));
    return EXIT_OK;
}

int Devices(const Args &args)
{
    if (args.size() > 1)
        Usage("devices takes no arguments");
    Json devices = Json::array();
    const std::vector<DeviceInfo> attached = ListDevices();
    if (attached.empty())
        WriteStderr("hidctl: " + NoneAttached() + "\n");
    for (const DeviceInfo &d : attached)
        devices.push_back({{"path", d.path},
                           {"serial", d.serial},
                           {"interface", d.interface_number},
                           {"release", Unsigned(d.release_number)}});
    if (g_style.json) {
        WriteStdout(JsonLine({{"command", "devices"}, {"devices", devices}}));
        return EXIT_OK;
    }
    std::string out;
    for (const Json &d : devices) {
        char release[8];
        std::snprintf(release, sizeof release, "0x%04x", d["release"].is_number() ? d["release"].get<unsigned>() : 0u);
        out += "path=" + d["path"].get<std::string>() + " serial=" + d["serial"].get<std::string>() +
               " interface=" + std::to_string(d["interface"].get<int>()) + " release=" +
               (d["release"].is_string() ? d["release"].get<std::string>() : std::string(release)) + "\n";
    }
    WriteStdout(out);
    return EXIT_OK;
}

} // namespace cli
