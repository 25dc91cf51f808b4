// What a save reads (the commands that can be read, and the indexes of each indexed one), read
// from the current unit and written as a profile.
#include <algorithm>

#include "profile_api.h"
#include "quote.h"
#include "values.h"

namespace cli {
namespace {

// An index range up to this size is saved whole unless an index choice says otherwise.
constexpr int64_t kAllIndexes = 256;
// The most indexes a choice may name for one command.
constexpr size_t kIndexLimit = 4096;

// The indexes a choice (--index CMD=LIST) names for one command.
struct IndexChoice {
    const Command *command;
    std::vector<int64_t> indexes;
};

// Adds `value` to `indexes` once; "" or what is wrong with it.
std::string AddIndex(const Command &c, int64_t value, std::vector<int64_t> &indexes)
{
    const Field *setter = Settable(c) ? &c.set_fields[0] : nullptr;
    std::string error, word = std::to_string(value);
    int64_t unused = 0;
    if (!ParseValue(c.get_index[0], word, unused, error) || (setter && !ParseValue(*setter, word, unused, error)))
        return error;
    if (std::find(indexes.begin(), indexes.end(), value) == indexes.end())
        indexes.push_back(value);
    if (indexes.size() > kIndexLimit)
        return "more than " + std::to_string(kIndexLimit) + " indexes";
    return "";
}

// "0-15,20": every index it names, sorted; "" in `problem`, or what is wrong (after "OPTION: ").
std::vector<int64_t> ParseIndexList(const Command &c, const std::string &list, std::string &problem)
{
    std::vector<int64_t> indexes;
    for (size_t at = 0; at <= list.size() && !list.empty();) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = item.find('-', 1);
        int64_t low = 0, high = 0;
        if (!ParseNumber(item.substr(0, dash), 0, INT64_MAX, low) ||
            (dash != std::string::npos && (!ParseNumber(item.substr(dash + 1), low, INT64_MAX, high)))) {
            problem = Quote(item) + " is not an index or a range LOW-HIGH";
            return {};
        }
        if (dash == std::string::npos)
            high = low;
        if (high - low >= static_cast<int64_t>(kIndexLimit)) {
            problem = "more than " + std::to_string(kIndexLimit) + " indexes";
            return {};
        }
        for (int64_t i = low; i <= high && problem.empty(); ++i)
            problem = AddIndex(c, i, indexes);
        if (!problem.empty() || comma == std::string::npos)
            break;
        at = comma + 1;
    }
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

// Each CMD=LIST; "" in `problem`, or the message that refuses it.
std::vector<IndexChoice> ParseIndexChoices(const std::vector<std::string> &items, std::string &problem)
{
    std::vector<IndexChoice> choices;
    for (const std::string &item : items) {
        std::string option = "--index " + Quote(item);
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            problem = option + ": expected CMD=LIST (1A11=0-15, 1A16=0xF9093400,0xF9093404; nothing after = "
                               "leaves the command out)";
            return {};
        }
        const Command *c = FindCommand(item.substr(0, eq));
        if (c == nullptr || !c->get || !Indexed(*c)) {
            problem = option + ": " + Quote(item.substr(0, eq)) + " is not an indexed command that can be read";
            return {};
        }
        for (const IndexChoice &choice : choices)
            if (choice.command == c) {
                problem = option + ": " + c->name + " given twice";
                return {};
            }
        std::string wrong;
        choices.push_back({c, ParseIndexList(*c, item.substr(eq + 1), wrong)});
        if (!wrong.empty()) {
            problem = option + ": " + wrong;
            return {};
        }
    }
    return choices;
}

// Every index of a small range: the setter's (whose choices or range say which the device
// keeps) for a setting, else the getter's. Empty when the range is too large to go through.
std::vector<int64_t> DefaultIndexes(const Command &c)
{
    const Field &f = Settable(c) ? c.set_fields[0] : c.get_index[0];
    if (f.choices != nullptr)
        return ChoiceValues(f);
    std::vector<int64_t> indexes;
    if (f.max - f.min + 1 > kAllIndexes)
        return indexes;
    for (int64_t i = f.min; i <= f.max; ++i)
        indexes.push_back(i);
    return indexes;
}

} // namespace

SaveResult PlanSave(const SaveOptions &options)
{
    SaveResult plan;
    std::vector<IndexChoice> choices = ParseIndexChoices(options.indexes, plan.problem);
    if (!plan.problem.empty())
        return plan;
    for (const Command &c : Catalog()) {
        if (!c.get)
            continue;
        std::vector<ProfileRecord> &records = Settable(c) ? plan.profile.settings : plan.profile.reference;
        ProfileRecord r;
        r.command = &c;
        if (!Indexed(c)) {
            records.push_back(r);
            continue;
        }
        auto chosen = std::find_if(choices.begin(), choices.end(), [&](const IndexChoice &x) { return x.command == &c; });
        std::vector<int64_t> indexes = chosen != choices.end() ? chosen->indexes : DefaultIndexes(c);
        if (indexes.empty() && chosen == choices.end())
            plan.left_out.push_back(c.name);
        for (int64_t index : indexes) {
            r.index = index;
            records.push_back(r);
        }
    }
    return plan;
}

void ReadSave(SaveResult &plan, const SaveOptions &options, const StopCheck &stop)
{
    ParsedProfile &profile = plan.profile;
    ProfileTables both;
    both.has_a = both.has_b = true;
    plan.fault = ReadUnit({&profile.settings, &profile.reference}, options.with_tables ? &both : nullptr,
                          profile.tables, options.hex, stop);
    if (plan.fault.ok())
        plan.text = FormatProfile(profile, options.hex);
}

SaveResult SaveProfile(const SaveOptions &options, const StopCheck &stop)
{
    SaveResult result = PlanSave(options);
    if (result.problem.empty())
        ReadSave(result, options, stop);
    return result;
}

} // namespace cli
