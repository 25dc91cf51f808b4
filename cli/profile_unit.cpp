// A profile's records and tables read from the current unit.
#include <algorithm>

#include "link/link.h"
#include "profile_api.h"
#include "profile_internal.h"
#include "quote.h"
#include "tables/tables.h"

namespace cli {
namespace {

// An unwritten entry of the device's table B, as it reads back.
bool EmptyEntry(const Entry &e) { return PackEntry(e) == 0 && e.word1 == 0 && e.word2 == 0; }

bool ReadEntryTables(ProfileTables &t)
{
    if (t.has_a) {
        int length = ReadTableA(0);
        if (length < 0)
            return false;
        int count = std::min(length / 3, int{TABLE_A_CAPACITY});
        if (count > 0 && ReadTableA(count) < 0)
            return false;
        t.a = HostTable(false);
    }
    if (t.has_b) {
        if (ReadTableB(TABLE_B_CAPACITY) != 0)
            return false;
        t.b = HostTable(true);
        while (!t.b.empty() && EmptyEntry(t.b.back()))
            t.b.pop_back();
    }
    return true;
}

UnitFault Failed(const std::string &what)
{
    UnitFault fault;
    fault.code = HidLinkLastError();
    fault.kind = fault.code == HIDLINK_E_CANCELLED ? UnitFault::CANCELLED : UnitFault::FAILED;
    fault.what = what;
    fault.connected = HidLinkIsConnected() != 0;
    return fault;
}

} // namespace

std::vector<Entry> HostTable(bool tableB)
{
    std::vector<Entry> entries;
    bool present = true;
    for (int i = 0;; ++i) {
        Entry e = ReadEntry(tableB, i, present);
        if (!present)
            return entries;
        entries.push_back(ReadBack(e));
    }
}

bool ReadRecord(ProfileRecord &r)
{
    const Command &c = *r.command;
    Output out;
    Values index;
    if (Indexed(c))
        index.push_back(r.index);
    if (c.get(index, out) != 0)
        return false;
    r.values.clear();
    size_t next = 0;
    for (const Field &f : c.get_outputs) {
        if (f.type == Type::Text) {
            r.values.push_back(0);
            r.text = ValidUtf8(out.text);
        } else {
            r.values.push_back(next < out.values.size() ? out.values[next++] : 0);
        }
    }
    return true;
}

// Table A as long as its reply says (3 bytes an entry), table B up to its last written entry,
// and the byte strings that `want` holds, at their length: the device does not tell a byte
// string's length, and a read of more than it holds fails.
bool ReadTables(ProfileTables &t, const ProfileTables *want)
{
    t.present = true;
    t.has_a = want == nullptr || want->has_a;
    t.has_b = want == nullptr || want->has_b;
    if (!ReadEntryTables(t))
        return false;
    for (bool b : {false, true}) {
        size_t size = want ? (b ? want->bytes_b : want->bytes_a).size() : 0;
        if (size == 0)
            continue;
        uint8_t bytes[256] = {};
        auto n = static_cast<uint32_t>(size);
        if ((b ? ReadBytesB(bytes, n) : ReadBytesA(bytes, n)) != 0)
            return false;
        (b ? t.bytes_b : t.bytes_a).assign(reinterpret_cast<const char *>(bytes), size);
    }
    return true;
}

UnitFault ReadUnit(const std::vector<std::vector<ProfileRecord> *> &records, const ProfileTables *tables_like,
                   ProfileTables &tables, bool hex, const StopCheck &stop)
{
    size_t total = 0, done = 0;
    for (const std::vector<ProfileRecord> *list : records)
        total += list->size();
    for (std::vector<ProfileRecord> *list : records)
        for (ProfileRecord &r : *list) {
            if (stop && stop()) {
                UnitFault fault;
                fault.kind = UnitFault::STOPPED;
                fault.done = done;
                fault.total = total;
                return fault;
            }
            if (!ReadRecord(r))
                return Failed("get " + RecordKey(r, hex));
            ++done;
        }
    if (tables_like != nullptr && !ReadTables(tables, tables_like))
        return Failed("reading the tables and byte strings");
    return {};
}

} // namespace cli
