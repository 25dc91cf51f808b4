#include "verbs.h"

#include "profile.h"

namespace cli {

bool g_help = false;

namespace {

const std::vector<Verb> kVerbs = {
    {"status", Status, "", "read the three status bytes"},
    {"devices", Devices, "", "the attached devices: path, serial, interface, release"},
    {"list", List, "", "every device command with its fields, types and ranges"},
    {"get", Get, "CMD [INDEX]", "read a command (INDEX: index, selector or address)"},
    {"set", Set, "CMD FIELD=VALUE ...", "write a command"},
    {"table", Table, "a|b ACTION ...", "in order: load FILE, clear, upload, read COUNT, dump [FILE]"},
    {"bytes", Bytes, "a|b upload FILE|-", "send a byte string (a: 1-64 bytes, b: 1-256)"},
    {"bytes", Bytes, "a|b read COUNT [FILE|-]", "read a byte string back"},
    {"block", Block, "write [FIELD=VALUE ...] FILE|-", "write a 0x1A3B block (up to 497 bytes)"},
    {"block", Block, "read length=N [FIELD=VALUE ...] [data=FILE] [FILE|-]",
     "read a 0x1A3B block of N bytes (fields: flag value32 value16)"},
    {"download", Download, "FILE|-", "send a file in 504-byte blocks, then wait for the status"},
    {"wait", Wait, "", "wait until download status bit 3 is clear"},
    {"profile", Profile, "save|apply FILE", "keep a unit's settings in FILE, or write them to a unit"},
    {"profile", Profile, "diff FILE [FILE]", "how a unit differs from a profile, or two profiles"},
};

} // namespace

const std::vector<Verb> &Verbs() { return kVerbs; }

const Verb *FindVerb(const std::string &name)
{
    for (const Verb &verb : kVerbs)
        if (name == verb.name)
            return &verb;
    return nullptr;
}

} // namespace cli
