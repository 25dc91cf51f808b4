// Two profiles compared, or a profile and the current unit.
#include <algorithm>
#include <map>

#include "output.h"
#include "profile_api.h"
#include "profile_internal.h"

namespace cli {
namespace {

std::vector<const ProfileRecord *> Compared(const ParsedProfile &p, bool all)
{
    std::vector<const ProfileRecord *> records;
    for (const ProfileRecord &r : p.settings)
        records.push_back(&r);
    if (all)
        for (const ProfileRecord &r : p.reference)
            records.push_back(&r);
    return records;
}

bool SameField(const ProfileRecord &x, const ProfileRecord &y, size_t k)
{
    return x.values[k] == y.values[k] && (x.command->get_outputs[k].type != Type::Text || x.text == y.text);
}

// Records are matched by key through a map: a profile may hold hundreds of thousands.
std::vector<RecordDifference> CompareRecords(const std::vector<const ProfileRecord *> &a,
                                             const std::vector<const ProfileRecord *> &b)
{
    auto key = [](const ProfileRecord &r) {
        return std::make_pair(CatalogPosition(r.command), Indexed(*r.command) ? r.index : int64_t{0});
    };
    std::map<std::pair<size_t, int64_t>, size_t> in_b;
    for (size_t j = 0; j < b.size(); ++j)
        in_b.emplace(key(*b[j]), j);
    std::vector<RecordDifference> out;
    std::vector<bool> matched(b.size(), false);
    for (const ProfileRecord *x : a) {
        auto found = in_b.find(key(*x));
        if (found == in_b.end() || matched[found->second]) {
            out.push_back({x, nullptr, 0});
            continue;
        }
        size_t j = found->second;
        matched[j] = true;
        for (size_t k = 0; k < x->command->get_outputs.size(); ++k)
            if (!SameField(*x, *b[j], k))
                out.push_back({x, b[j], k});
    }
    for (size_t j = 0; j < b.size(); ++j)
        if (!matched[j])
            out.push_back({nullptr, b[j], 0});
    return out;
}

std::string HexOrNone(const std::string &s)
{
    return s.empty() ? std::string("(none)") : HexBytes(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

void CompareEntries(bool tableB, const ProfileTables &x, const ProfileTables &y, std::vector<PartDifference> &out)
{
    TablePart part = tableB ? TablePart::TableB : TablePart::TableA;
    bool in_x = tableB ? x.has_b : x.has_a, in_y = tableB ? y.has_b : y.has_a;
    if (in_x != in_y) {
        out.push_back({part, -1, "", "", in_x ? 'a' : 'b'});
        return;
    }
    const std::vector<Entry> &p = tableB ? x.b : x.a, &q = tableB ? y.b : y.a;
    for (size_t i = 0; i < std::max(p.size(), q.size()); ++i) {
        std::string left = i < p.size() ? FormatEntry(p[i], tableB) : "(none)";
        std::string right = i < q.size() ? FormatEntry(q[i], tableB) : "(none)";
        if (left != right)
            out.push_back({part, static_cast<int>(i), left, right, 0});
    }
}

} // namespace

std::string PartDifference::Name() const
{
    return std::string(PartName(part)) + (entry >= 0 ? " entry " + std::to_string(entry) : "");
}

std::vector<PartDifference> CompareTables(const ProfileTables &x, const ProfileTables &y)
{
    std::vector<PartDifference> out;
    CompareEntries(false, x, y, out);
    CompareEntries(true, x, y, out);
    if (x.bytes_a != y.bytes_a)
        out.push_back({TablePart::BytesA, -1, HexOrNone(x.bytes_a), HexOrNone(y.bytes_a), 0});
    if (x.bytes_b != y.bytes_b)
        out.push_back({TablePart::BytesB, -1, HexOrNone(x.bytes_b), HexOrNone(y.bytes_b), 0});
    return out;
}

ProfileDiff DiffProfiles(const ParsedProfile &a, const ParsedProfile &b, bool all)
{
    ProfileDiff diff;
    diff.records = CompareRecords(Compared(a, all), Compared(b, all));
    if (a.tables.present && b.tables.present)
        diff.parts = CompareTables(a.tables, b.tables);
    else if (a.tables.present || b.tables.present)
        diff.tables_only_in = a.tables.present ? 'a' : 'b';
    return diff;
}

UnitDiff DiffUnit(const ParsedProfile &a, bool all, ParsedProfile &unit, const StopCheck &stop, bool hex)
{
    UnitDiff result;
    unit = ParsedProfile();
    unit.source = "the unit";
    unit.settings = a.settings;
    if (all)
        unit.reference = a.reference;
    result.fault = ReadUnit({&unit.settings, &unit.reference}, a.tables.present ? &a.tables : nullptr,
                            unit.tables, hex, stop);
    if (result.fault.ok())
        result.diff = DiffProfiles(a, unit, all);
    return result;
}

} // namespace cli
