// The profile routes: save a unit's settings as profile text, apply a profile to one or several
// units at once (each on its own worker), and the differences between two units. Profiles
// travel in the requests and answers only: the server reads and writes no file of them.
#include <functional>
#include <future>
#include <set>

#include <httplib.h>

#include "link/link.h"
#include "profile_api.h"
#include "serve/api.h"
#include "serve/units.h"

namespace serve {

using Json = nlohmann::ordered_json;

namespace {

// ApplyRoute starts a thread per unit, so this also bounds the threads of one request. The refusal
// in ApplyRequest spells the number out and has to change with it.
constexpr size_t kMaxApplyUnits = 64;

// Gives the profile code a way to ask whether the server is stopping. Relaxed order is enough, as
// no other data is read on the strength of the flag.
cli::StopCheck Stop()
{
    return [] { return Unit::stopping.load(std::memory_order_relaxed); };
}

// The JSON type follows the field's type. A Text field takes `text` and ignores `value`; a U64 is
// cast back to unsigned, so that a stored -1 appears as 18446744073709551615.
Json RecordValue(const cli::Field &field, int64_t value, const std::string &text)
{
    switch (field.type) {
    case cli::Type::Bool:
        return value != 0;
    case cli::Type::Text:
        return text;
    case cli::Type::U64:
        return static_cast<uint64_t>(value);
    default:
        return value;
    }
}

Json RecordValues(const cli::ProfileRecord &r)
{
    Json out = Json::object();
    // A record with fewer values than its command has outputs shows 0 for the rest, instead of
    // reading past the end.
    for (size_t k = 0; k < r.command->get_outputs.size(); ++k)
        out[r.command->get_outputs[k].name] =
            RecordValue(r.command->get_outputs[k], k < r.values.size() ? r.values[k] : 0, r.text);
    return out;
}

// A unit's fault as the API's error object, and its HTTP status.
Json FaultJson(const cli::UnitFault &fault, int &status)
{
    int code = fault.code;
    std::string message = fault.what;
    // A stop has its code and message replaced here, with the progress in it, such as "interrupted
    // (12 of 80 read)".
    if (fault.kind == cli::UnitFault::STOPPED) {
        code = HIDLINK_E_CANCELLED;
        message = "interrupted (" + std::to_string(fault.done) + " of " + std::to_string(fault.total) + " read)";
    }
    // 502 means the unit is still connected but the call failed. A lost connection, a cancel or a
    // stop gives 503.
    status = fault.kind == cli::UnitFault::FAILED && fault.connected ? 502 : 503;
    if (fault.kind == cli::UnitFault::FAILED)
        message += ": the device refused or did not answer" + std::string(fault.connected ? "" : " (connection lost)");
    else if (fault.kind == cli::UnitFault::CANCELLED)
        message += ": interrupted";
    return {{"code", code}, {"name", HidLinkErrorName(code)}, {"message", message}};
}

// What Run's refusal (busy, down) says, as an error object.
Json RefusalJson(Unit::Submit why, int retry_after, const CallError &error, int &status)
{
    // A busy unit is no library failure, hence code 0 with the name of HIDLINK_OK; the 409 and
    // `retry_after` carry the meaning.
    if (why == Unit::Submit::BUSY) {
        status = 409;
        return {{"code", 0}, {"name", "HIDLINK_OK"},
                {"message", "busy; retry in " + std::to_string(retry_after) + " s"}, {"retry_after", retry_after}};
    }
    status = 503;
    Json e = {{"code", error.code}, {"name", HidLinkErrorName(error.code)}, {"message", "down: " + error.message}};
    // Present only when a holder is known, so a client must not expect the key in every refusal.
    if (error.holder > 0)
        e["holder"] = error.holder;
    return e;
}

// `why` has to be looked at first: `result` is filled in only when it is RAN, otherwise
// `retry_after` and `error` tell the reason.
struct Saved {
    cli::SaveResult result;
    Unit::Submit why = Unit::Submit::RAN;
    int retry_after = 0;
    CallError error;
};

// Runs `work` as one call on the unit's worker. A job the worker answered without running it
// (the unit down at its turn, the server stopping) is refused as DOWN with the worker's error,
// never taken for a profile saved or applied.
Unit::Submit RunCall(Unit &unit, const std::function<int()> &work, int &retry_after, CallError &error)
{
    JobResult answer;
    // Tells a job that ran from one the worker answered by itself, since Run returns RAN for both.
    // It is read right after Run, so Run must not return before the job is over.
    bool ran = false;
    Unit::Submit why = unit.Run(
        [&](JobContext &job) {
            // Set before the call, so that work which fails still counts as having run and its own
            // result is reported.
            ran = true;
            job.Call(work);
            // Left empty because the results travel through the variables that `work` captured.
            return JobResult{};
        },
        answer, retry_after, error);
    if (why != Unit::Submit::RAN || ran)
        return why;
    // Parsed without exceptions: a body that is not JSON, or has no `error` object, leaves `e`
    // empty, and the defaults below then describe a unit that is not open.
    Json body = Json::parse(answer.body, nullptr, false);
    Json e = body.is_object() && body.contains("error") && body["error"].is_object() ? body["error"] : Json::object();
    error.code = e.value("code", int{HIDLINK_E_NOT_OPEN});
    error.name = HidLinkErrorName(error.code);
    error.message = e.value("message", std::string("the unit is down"));
    error.holder = e.value("holder", 0);
    return Unit::Submit::DOWN;
}

// Saves the unit's profile on its worker.
void Save(Unit &unit, const cli::SaveOptions &options, Saved &saved)
{
    saved.why = RunCall(
        unit,
        [&] {
            saved.result = cli::SaveProfile(options, Stop());
            // The worker sees only success or -1; the details of a failure stay in saved.result
            // for the route to answer with.
            return saved.result.ok() ? 0 : -1;
        },
        saved.retry_after, saved.error);
}

// An absent parameter leaves `value` at the caller's default and counts as success. False means
// that the 400 has already been sent, so the caller must return without answering again.
bool Flag(const httplib::Request &req, httplib::Response &res, const char *name, bool &value)
{
    if (!req.has_param(name))
        return true;
    std::string text = req.get_param_value(name);
    if (text == "1" || text == "true")
        value = true;
    else if (text == "0" || text == "false")
        value = false;
    else {
        SendError(res, 400, std::string(name) + ": expected 0 or 1");
        return false;
    }
    return true;
}

// Refuses misspelt names, so that `with_table=1` gives a 400 instead of a profile without tables.
// False means already answered.
bool OnlyParams(const httplib::Request &req, httplib::Response &res, const std::set<std::string> &known)
{
    for (const auto &p : req.params)
        if (known.count(p.first) == 0) {
            SendError(res, 400, "unknown parameter " + p.first);
            return false;
        }
    return true;
}

Json ProblemJson(const cli::ApplyProblem &p)
{
    // Indexed by the value of p.kind, so the order has to match the enumerators of
    // cli::ApplyProblem; a new kind needs its word here.
    static const char *const kinds[] = {"refused",      "not_read_back",   "differs",  "part_refused",
                                        "part_differs", "tables_not_read", "not_sent", "not_checked"};
    Json out = {{"kind", kinds[p.kind]}};
    // `what` names the record if there is one, else the part for the two part kinds, else it is
    // null. The key is there in each case.
    if (p.record != nullptr)
        out["what"] = cli::RecordKey(*p.record, false);
    else if (p.kind == cli::ApplyProblem::PART_REFUSED || p.kind == cli::ApplyProblem::PART_DIFFERS)
        out["what"] = cli::PartName(p.part);
    else
        out["what"] = nullptr;
    out["field"] = p.field.empty() ? Json() : Json(p.field);
    out["message"] = p.message;
    out["code"] = p.code;
    out["name"] = HidLinkErrorName(p.code);
    if (p.count > 0)
        out["count"] = p.count;
    return out;
}

// Answers an error object with its status (and Retry-After for a busy unit).
void SendErrorObject(httplib::Response &res, int status, const Json &e, int retry_after = 0)
{
    // Only a busy refusal has a time to wait for, so other statuses ignore `retry_after`.
    if (status == 409)
        res.set_header("Retry-After", std::to_string(retry_after));
    res.status = status;
    res.set_content(Json({{"error", e}}).dump(), "application/json");
}

// GET /api/units/{id}/profile: the text of `profile save`.
void SaveRoute(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    auto unit = rack.Find(req.matches[1]);
    if (!unit)
        return SendError(res, 404, "no unit " + std::string(req.matches[1]) + " (see /api/units)");
    cli::SaveOptions options;
    // The checks short-circuit: the first that fails has sent its answer, and the later ones must
    // not send a second.
    if (!OnlyParams(req, res, {"with_tables", "index"}) || !Flag(req, res, "with_tables", options.with_tables))
        return;
    // The parameter may be repeated: `?index=A&index=B` gives two entries, in that order.
    for (size_t i = 0; i < req.get_param_value_count("index"); ++i)
        options.indexes.push_back(req.get_param_value("index", i));
    // Checks the options before the worker is involved, so a bad `index` is refused even while the
    // unit is busy or down.
    cli::SaveResult plan = cli::PlanSave(options);
    if (!plan.problem.empty())
        return SendError(res, 400, plan.problem);
    Saved saved;
    Save(*unit, options, saved);
    int status = 200;
    if (saved.why != Unit::Submit::RAN) {
        Json e = RefusalJson(saved.why, saved.retry_after, saved.error, status);
        return SendErrorObject(res, status, e, saved.retry_after);
    }
    // Two kinds of failure: `problem` is answered as the request's fault with 400, while a fault
    // of the unit gets the status FaultJson picks.
    if (!saved.result.ok()) {
        if (!saved.result.problem.empty())
            return SendError(res, 400, saved.result.problem);
        Json e = FaultJson(saved.result.fault, status);
        return SendErrorObject(res, status, e);
    }
    res.set_header("Content-Disposition", "inline; filename=\"" + unit->id + ".toml\"");
    res.set_content(saved.result.text, "text/plain; charset=utf-8");
}

// Answers a refusal: false, for a check to return.
bool Refused(httplib::Response &res, int status, const std::string &message)
{
    SendError(res, status, message);
    return false;
}

// POST /api/profile/apply's body: the units (each once), the profile's text, dry_run; false,
// answered, when refused.
bool ApplyRequest(Rack &rack, const Json &body, httplib::Response &res, std::vector<std::shared_ptr<Unit>> &units,
                  bool &dry_run)
{
    // The parse in ApplyRoute does not throw, so malformed JSON arrives here as a discarded value
    // and gets the same answer as a list or a number.
    if (body.is_discarded() || !body.is_object())
        return Refused(res, 400, "the body must be a JSON object {\"units\": [...], \"profile\": \"...\"}");
    for (const auto &item : body.items())
        if (item.key() != "units" && item.key() != "profile" && item.key() != "dry_run")
            return Refused(res, 400, "unknown field " + item.key() + " (units, profile, dry_run)");
    if (!body.contains("units") || !body["units"].is_array() || body["units"].empty() ||
        body["units"].size() > kMaxApplyUnits)
        return Refused(res, 400, "units: a list of 1-64 unit ids");
    if (!body.contains("profile") || !body["profile"].is_string())
        return Refused(res, 400, "profile: the profile's text");
    // When the field is absent, `dry_run` keeps the caller's value, which is false: the profile is
    // really applied.
    if (body.contains("dry_run")) {
        if (!body["dry_run"].is_boolean())
            return Refused(res, 400, "dry_run: true or false");
        dry_run = body["dry_run"].get<bool>();
    }
    std::set<std::string> seen;
    for (const Json &id : body["units"]) {
        if (!id.is_string())
            return Refused(res, 400, "units: a list of unit ids");
        auto unit = rack.Find(id.get<std::string>());
        if (!unit)
            return Refused(res, 404, "no unit " + id.get<std::string>() + " (see /api/units)");
        // Duplicates are dropped by the id of the unit found, so ["u1", "u1", "u2"] gives two
        // entries. Without this, two threads would apply the profile to one unit at once.
        if (seen.insert(unit->id).second)
            units.push_back(unit);
    }
    return true;
}

// One unit's result of an apply, on its worker.
Json ApplyOne(const std::shared_ptr<Unit> &unit, const cli::ParsedProfile &profile, bool dry_run)
{
    // Filled in on the worker through the captured reference, and read only after RunCall has said
    // RAN.
    cli::ApplyReport report;
    int retry_after = 0;
    CallError error;
    Unit::Submit why = RunCall(
        *unit,
        [&] {
            cli::ApplyOptions options;
            options.dry_run = dry_run;
            options.stop = Stop();
            report = cli::ApplyProfile(profile, options);
            return report.ok() ? 0 : -1;
        },
        retry_after, error);
    Json result = {{"unit", unit->id}};
    int status = 0;
    // The request as a whole may still succeed, so this unit's HTTP-like status goes into its own
    // `status` field. `not_taken` is present but empty, for the same shape as a run that took
    // place.
    if (why != Unit::Submit::RAN) {
        result["ok"] = false;
        result["not_taken"] = Json::array();
        result["error"] = RefusalJson(why, retry_after, error, status);
        result["status"] = status;
        return result;
    }
    result["ok"] = report.ok();
    Json not_taken = Json::array();
    for (const cli::ApplyProblem &p : report.problems)
        not_taken.push_back(ProblemJson(p));
    result["not_taken"] = not_taken;
    result["settings"] = report.settings;
    result["parts"] = report.parts;
    result["sent"] = report.sent;
    if (dry_run)
        result["commands"] = report.commands;
    // A run that was cut short reports the fault next to the problems and counts gathered up to
    // then.
    if (!report.stop.ok())
        result["error"] = FaultJson(report.stop, status);
    return result;
}

// POST /api/profile/apply: the profile checked once, then applied on every unit's worker at once.
void ApplyRoute(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    Json body = Json::parse(req.body, nullptr, false);
    std::vector<std::shared_ptr<Unit>> units;
    bool dry_run = false;
    if (!ApplyRequest(rack, body, res, units, dry_run))
        return;
    // Parsed before any thread is started, so a refused profile reaches no unit and all the units
    // share one parsed copy.
    cli::ParseResult parsed = cli::ParseProfile(body["profile"].get<std::string>(), "profile");
    if (!parsed.ok()) {
        res.status = 400;
        Json problems = parsed.problems;
        return res.set_content(Json({{"error", {{"code", 0}, {"name", "HIDLINK_OK"},
                                                {"message", "the profile is refused; nothing sent"},
                                                {"problems", problems}}}})
                                   .dump(),
                               "application/json");
    }
    const cli::ParsedProfile &profile = parsed.profile;
    std::vector<std::future<Json>> runs;
    // All runs are started before the first is waited for, so the request takes about as long as
    // its slowest unit. The threads refer to `profile` on this stack frame, which holds because
    // each future is waited for before the function returns.
    for (const auto &unit : units)
        runs.push_back(std::async(std::launch::async, [unit, &profile, dry_run] { return ApplyOne(unit, profile, dry_run); }));
    Json results = Json::array();
    // Collected in the order the units were asked for, whichever finishes first.
    for (auto &run : runs)
        results.push_back(run.get());
    // Text that is not valid UTF-8 would make the default dump throw; `replace` puts U+FFFD in its
    // place.
    res.set_content(Json({{"results", results}}).dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// The differences of two units' saved profiles, as /api/diff answers them.
Json DiffJson(const std::string &a, const std::string &b, const cli::ProfileDiff &diff)
{
    Json differences = Json::array();
    for (const cli::RecordDifference &d : diff.records) {
        // A difference has a record on at least one side; the command and index are taken from `a`
        // if it is there, else from `b`.
        const cli::ProfileRecord *r = d.a ? d.a : d.b;
        Json item = {{"command", r->command->name}};
        item["index"] = cli::Indexed(*r->command) ? Json(r->index) : Json();
        // With a record on both sides, the item compares one field. With one side missing, `field`
        // is null, the present side shows all its outputs as an object and the other is null.
        if (d.a && d.b) {
            const cli::Field &f = r->command->get_outputs[d.field];
            item["field"] = f.name;
            item["a"] = RecordValue(f, d.field < d.a->values.size() ? d.a->values[d.field] : 0, d.a->text);
            item["b"] = RecordValue(f, d.field < d.b->values.size() ? d.b->values[d.field] : 0, d.b->text);
        } else {
            item["field"] = nullptr;
            item["a"] = d.a ? RecordValues(*d.a) : Json();
            item["b"] = d.b ? RecordValues(*d.b) : Json();
        }
        differences.push_back(item);
    }
    Json parts = Json::array();
    for (const cli::PartDifference &p : diff.parts)
        parts.push_back({{"part", p.Name()}, {"a", p.a}, {"b", p.b}});
    return {{"a", a}, {"b", b}, {"differences", differences}, {"parts", parts}, {"same", diff.same()}};
}

// A side of a diff that could not be saved: answered with that unit's error; false when both were.
bool RefusedSide(httplib::Response &res, const Unit &unit, const Saved &side)
{
    int status = 200;
    Json e;
    // `why` comes first, because the result of a save that never ran says nothing about the unit.
    if (side.why != Unit::Submit::RAN)
        e = RefusalJson(side.why, side.retry_after, side.error, status);
    else if (!side.result.ok())
        e = FaultJson(side.result.fault, status);
    else
        return false;
    e["unit"] = unit.id;
    // Prefixed with the id, since the request named two units and the message alone would not tell
    // which one failed.
    e["message"] = unit.id + ": " + e["message"].get<std::string>();
    SendErrorObject(res, status, e, side.retry_after);
    return true;
}

// GET /api/diff?a=ID&b=ID: both units saved at once, on their workers, then compared.
void DiffRoute(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    bool all = false;
    cli::SaveOptions options;
    if (!OnlyParams(req, res, {"a", "b", "all", "with_tables"}) || !Flag(req, res, "all", all) ||
        !Flag(req, res, "with_tables", options.with_tables))
        return;
    if (!req.has_param("a") || !req.has_param("b"))
        return SendError(res, 400, "a and b: the two units to compare");
    auto a = rack.Find(req.get_param_value("a"));
    auto b = rack.Find(req.get_param_value("b"));
    // Names the id that was not found: `b` if `a` exists, otherwise `a`, also when both are
    // missing.
    if (!a || !b)
        return SendError(res, 404, "no unit " + (a ? req.get_param_value("b") : req.get_param_value("a")) +
                                       " (see /api/units)");
    Saved sa, sb;
    // `b` is saved on a second thread while this one saves `a`, so the two reads overlap. The
    // lambda refers to locals here, and `sb` may only be read after `other.get()`.
    auto other = std::async(std::launch::async, [&] { Save(*b, options, sb); });
    Save(*a, options, sa);
    other.get();
    // `a` is looked at first, and a refusal there skips `b`, so exactly one error is sent even
    // when both sides failed.
    if (RefusedSide(res, *a, sa) || RefusedSide(res, *b, sb))
        return;
    cli::ProfileDiff diff = cli::DiffProfiles(sa.result.profile, sb.result.profile, all);
    res.set_content(DiffJson(a->id, b->id, diff).dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

} // namespace

// The handlers keep a reference to `rack`, which therefore has to outlive the server's use of
// them. Each calls SetRoute before its work, so that refused requests carry the route label too.
void AddProfileRoutes(httplib::Server &server, Rack &rack)
{
    // The group matches one path segment without a slash, and SaveRoute reads it as
    // `req.matches[1]`.
    server.Get(R"(/api/units/([^/]+)/profile)", [&rack](const httplib::Request &req, httplib::Response &res) {
        SetRoute("/api/units/{id}/profile");
        SaveRoute(rack, req, res);
    });
    server.Post("/api/profile/apply", [&rack](const httplib::Request &req, httplib::Response &res) {
        SetRoute("/api/profile/apply");
        ApplyRoute(rack, req, res);
    });
    server.Get("/api/diff", [&rack](const httplib::Request &req, httplib::Response &res) {
        SetRoute("/api/diff");
        DiffRoute(rack, req, res);
    });
}

} // namespace serve
