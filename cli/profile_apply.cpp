// A profile sent to the current unit, each setting read back and compared.
#include <algorithm>
#include <set>

#include "link/link.h"
#include "profile_api.h"
#include "profile_internal.h"
#include "tables/tables.h"

namespace cli {
namespace {

// Failed exchanges in a row after which apply stops: the device no longer answers.
constexpr int kFailuresInARow = 5;

// What apply sends of the tables, one line a part: "upload table a: 2 entries".
std::vector<std::string> TableLines(const ProfileTables &t)
{
    std::vector<std::string> lines;
    for (TablePart part : Parts(t)) {
        bool table = part == TablePart::TableA || part == TablePart::TableB;
        size_t count = part == TablePart::TableA   ? t.a.size()
                       : part == TablePart::TableB ? t.b.size()
                       : part == TablePart::BytesA ? t.bytes_a.size()
                                                   : t.bytes_b.size();
        lines.push_back("upload " + std::string(PartName(part)) + ": " + std::to_string(count) +
                        (table ? (count == 1 ? " entry" : " entries") : (count == 1 ? " byte" : " bytes")));
    }
    return lines;
}

// "1 setting", "3 settings".
std::string Settings(size_t count) { return std::to_string(count) + (count == 1 ? " setting" : " settings"); }

// The setter's values: the index, then the get outputs of the same names.
Values SetterValues(const ProfileRecord &r)
{
    const Command &c = *r.command;
    Values values;
    for (size_t i = 0; i < c.set_fields.size(); ++i) {
        if (Indexed(c) && i == 0) {
            values.push_back(r.index);
            continue;
        }
        const Field *f = FindField(c.get_outputs, c.set_fields[i].name);
        values.push_back(r.values[static_cast<size_t>(f - c.get_outputs.data())]);
    }
    return values;
}

class ApplyRun {
public:
    ApplyRun(const ParsedProfile &profile, const ApplyOptions &options, ApplyReport &report)
        : profile_(profile), options_(options), report_(report), parts_(Parts(profile.tables)),
          sent_(profile.settings.size(), false)
    {
    }

    // False when a call was cancelled or the stop check said stop: the report says where.
    bool Run()
    {
        if (!SendSettings())
            return false;
        parts_sent_ = !parts_.empty() && !Gone();
        if (parts_sent_ && !SendParts())
            return false;
        if (!CheckSettings())
            return false;
        parts_checked_ = parts_sent_ && !Gone();
        if (parts_checked_ && !CheckParts())
            return false;
        Finish();
        return true;
    }

private:
    bool Gone() const { return in_a_row_ >= kFailuresInARow || !HidLinkIsConnected(); }

    bool Stopped(const std::string &what)
    {
        if (!options_.stop || !options_.stop())
            return false;
        report_.stop.kind = UnitFault::STOPPED;
        report_.stop.what = what;
        return true;
    }

    // After a failed call: true (the run ends) when the cancel hook stopped it.
    bool Cancelled(const std::string &what)
    {
        if (HidLinkLastError() != HIDLINK_E_CANCELLED)
            return false;
        report_.stop.kind = UnitFault::CANCELLED;
        report_.stop.code = HIDLINK_E_CANCELLED;
        report_.stop.what = what;
        return true;
    }

    // A problem of `kind` added to `to`, for the caller to fill in the rest.
    static ApplyProblem &Add(std::vector<ApplyProblem> &to, ApplyProblem::Kind kind, const std::string &message,
                             int code = 0)
    {
        to.emplace_back();
        ApplyProblem &p = to.back();
        p.kind = kind;
        p.message = message;
        p.code = code;
        return p;
    }

    bool SendSettings()
    {
        const std::vector<ProfileRecord> &settings = profile_.settings;
        for (size_t i = 0; i < settings.size() && !Gone(); ++i, ++tried_) {
            if (Stopped("interrupted after " + std::to_string(i) + " of " + std::to_string(settings.size()) +
                        " settings"))
                return false;
            Output out;
            if (settings[i].command->set(SetterValues(settings[i]), out) < 0) {
                int code = HidLinkLastError();
                if (Cancelled(SetLine(settings[i], options_.hex)))
                    return false;
                Add(report_.problems, ApplyProblem::REFUSED, "the device refused it or did not answer", code).record =
                    &settings[i];
                ++in_a_row_;
                continue;
            }
            sent_[i] = true;
            in_a_row_ = 0;
        }
        return true;
    }

    // The tables, then the byte strings; a problem for each part the device refused, kept
    // until the settings have been read back.
    bool SendParts()
    {
        const ProfileTables &t = profile_.tables;
        for (TablePart part : parts_) {
            bool ok = true;
            if (part == TablePart::TableA || part == TablePart::TableB) {
                bool tableB = part == TablePart::TableB;
                ok = UploadEntries(tableB, tableB ? t.b : t.a);
            } else {
                const std::string &bytes = part == TablePart::BytesB ? t.bytes_b : t.bytes_a;
                auto data = reinterpret_cast<const uint8_t *>(bytes.data());
                auto count = static_cast<uint32_t>(bytes.size());
                ok = (part == TablePart::BytesB ? UploadBytesB(data, count) : UploadBytesA(data, count)) >= 0;
            }
            if (ok)
                continue;
            int code = HidLinkLastError();
            if (Cancelled(PartName(part)))
                return false;
            Add(part_problems_, ApplyProblem::PART_REFUSED,
                std::string(PartName(part)) + ": the device refused the upload or did not answer", code)
                .part = part;
        }
        return true;
    }

    bool CheckSettings()
    {
        const std::vector<ProfileRecord> &settings = profile_.settings;
        for (size_t i = 0; i < settings.size() && !Gone(); ++i) {
            if (!sent_[i])
                continue;
            ++checked_;
            if (Stopped("interrupted while reading back"))
                return false;
            const ProfileRecord &want = settings[i];
            ProfileRecord got = want;
            if (!ReadRecord(got)) {
                int code = HidLinkLastError();
                if (Cancelled("reading back " + RecordKey(want, options_.hex)))
                    return false;
                Add(report_.problems, ApplyProblem::NOT_READ_BACK, "sent, but could not be read back", code).record =
                    &want;
                ++in_a_row_;
                continue;
            }
            in_a_row_ = 0;
            Compare(want, got);
        }
        return true;
    }

    void Compare(const ProfileRecord &want, const ProfileRecord &got)
    {
        const std::vector<Field> &fields = want.command->get_outputs;
        for (size_t k = 0; k < fields.size(); ++k) {
            if (got.values[k] == want.values[k] && (fields[k].type != Type::Text || got.text == want.text))
                continue;
            ApplyProblem &p = Add(report_.problems, ApplyProblem::DIFFERS,
                                  "sent " + ShowValue(fields[k], want.values[k], want.text, options_.hex) +
                                      ", reads " + ShowValue(fields[k], got.values[k], got.text, options_.hex));
            p.record = &want;
            p.field = fields[k].name;
        }
    }

    bool CheckParts()
    {
        ProfileTables got;
        if (!ReadTables(got, &profile_.tables)) {
            int code = HidLinkLastError();
            if (Cancelled("reading back the tables"))
                return false;
            failed_parts_.insert(parts_.begin(), parts_.end());
            Add(part_problems_, ApplyProblem::TABLES_NOT_READ, "tables: sent, but could not be read back", code);
            return true;
        }
        for (const PartDifference &d : CompareTables(profile_.tables, got))
            Add(part_problems_, ApplyProblem::PART_DIFFERS, d.Name() + ": sent " + d.a + ", reads " + d.b).part =
                d.part;
        return true;
    }

    // The parts' problems after the settings', then what was not sent or not read back.
    void Finish()
    {
        for (const ApplyProblem &p : part_problems_) {
            if (p.kind != ApplyProblem::TABLES_NOT_READ)
                failed_parts_.insert(p.part);
            report_.problems.push_back(p);
        }
        const size_t settings = profile_.settings.size();
        report_.sent = static_cast<size_t>(std::count(sent_.begin(), sent_.end(), true));
        size_t not_sent = settings - tried_ + (!parts_.empty() && !parts_sent_ ? parts_.size() : 0);
        size_t unchecked = report_.sent - checked_ + (parts_sent_ && !parts_checked_ ? parts_.size() : 0);
        if (not_sent > 0)
            Add(report_.problems, ApplyProblem::NOT_SENT,
                "the device stopped answering; " + Settings(not_sent) + " not sent")
                .count = not_sent;
        if (unchecked > 0)
            Add(report_.problems, ApplyProblem::NOT_CHECKED,
                "the device stopped answering; " + Settings(unchecked) + " sent but not read back")
                .count = unchecked;
        report_.did_not_take = failed_parts_.size() + not_sent + unchecked;
        const std::vector<ApplyProblem> &all = report_.problems;
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].record && (i == 0 || all[i - 1].record != all[i].record))
                ++report_.did_not_take;
    }

    const ParsedProfile &profile_;
    const ApplyOptions &options_;
    ApplyReport &report_;
    std::vector<TablePart> parts_;
    std::vector<bool> sent_;
    std::vector<ApplyProblem> part_problems_;
    std::set<TablePart> failed_parts_; // each counted once however many entries differ
    size_t tried_ = 0, checked_ = 0;
    int in_a_row_ = 0;
    bool parts_sent_ = false, parts_checked_ = false;
};

} // namespace

ApplyReport ApplyProfile(const ParsedProfile &profile, const ApplyOptions &options)
{
    ApplyReport report;
    report.settings = profile.settings.size();
    report.parts = Parts(profile.tables).size();
    if (options.dry_run) {
        for (const ProfileRecord &r : profile.settings)
            report.commands.push_back(SetLine(r, options.hex));
        for (const std::string &line : TableLines(profile.tables))
            report.commands.push_back(line);
        return report;
    }
    ApplyRun(profile, options, report).Run();
    return report;
}

} // namespace cli
