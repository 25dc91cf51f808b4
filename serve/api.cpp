/*
 * Answers an HTTP API for a rack of device units. A handler checks the path, query and body first,
 * turns the input into typed field values, and only then hands a job to the unit's own worker,
 * whose outcome comes back as an HTTP status and a JSON body. Downloads are launched and answered
 * at once; their progress, like the wire trace, is followed over event streams that share one
 * process-wide count of open streams. The catalogue and the OpenAPI document are built from the
 * same command table the handlers look commands up in, so the typed command paths follow that
 * table.
 */
#include "serve/api.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "catalog.h"
#include "commands/commands.h"
#include "download/download.h"
#include "entries.h"
#include "link/link.h"
#include "serve/metrics.h"
#include "serve/units.h"
#include "tables/tables.h"
#include "values.h"

namespace serve {

using Json = nlohmann::ordered_json;

// Open event streams of both kinds, trace and download, over the whole process. Atomic because
// requests are handled on several server threads; in this code only StreamSlot changes it, which
// keeps additions and subtractions paired.
std::atomic<int> g_streams{0};

namespace {

// Per thread, as httplib runs a request's handler on one thread. It keeps the pointer and not a
// copy, so a pattern given to SetRoute must live as long as the thread may read it; the routes
// here pass string literals. Holding the pattern and not the real path keeps unit ids out of the
// value.
thread_local const char *t_route = "unmatched";

// Bounds of the tool's own: a download file; table files and byte strings as the tool reads them.
constexpr size_t kDownloadLimit = 16u << 20;

// The download's bare steps: sent by POST /api/units/{id}/download only, never one by one.
const std::set<std::string> kDownloadSteps = {"3001", "0030", "0029", "0028", "002C", "002F", "0026"};

const char *ApiType(cli::Type type)
{
    // No default case, so a compiler that checks enum switches can point out a newly added type;
    // the return after the switch covers a value outside the enum.
    switch (type) {
    case cli::Type::U8: return "u8";
    case cli::Type::U16: return "u16";
    case cli::Type::U32: return "u32";
    case cli::Type::U64: return "u64";
    case cli::Type::I32: return "i32";
    case cli::Type::Bool: return "bool";
    case cli::Type::Text: return "text";
    }
    return "?";
}

Json Choices(const cli::Field &f)
{
    // Null says the field has no list of choices, which differs from an empty array. Schema tests
    // for exactly this null before it writes an "enum".
    if (f.choices == nullptr)
        return nullptr;
    Json out = Json::array();
    for (int64_t value : cli::ChoiceValues(f))
        out.push_back(value);
    return out;
}

// Describes one field for the catalogue. Text has no numeric bounds, so min and max are null, yet
// the keys stay present and clients can read the same shape for every type.
Json FieldJson(const cli::Field &f)
{
    Json out = {{"name", f.name}, {"type", ApiType(f.type)}};
    if (f.type == cli::Type::Text) {
        out["min"] = nullptr;
        out["max"] = nullptr;
    } else if (f.type == cli::Type::U64) {
        // The top of this type, 18446744073709551615, does not fit the signed 64-bit values fields
        // are carried in, so the bounds are written here and not taken from the field.
        out["min"] = 0;
        out["max"] = UINT64_MAX;
    } else {
        out["min"] = f.min;
        out["max"] = f.max;
    }
    out["choices"] = Choices(f);
    out["hex"] = cli::ShownInHex(f);
    return out;
}

Json FieldsJson(const std::vector<cli::Field> &fields)
{
    Json out = Json::array();
    for (const cli::Field &f : fields)
        out.push_back(FieldJson(f));
    return out;
}

// The one test for a download step. The catalogue reports such a command as not settable,
// SetCommand refuses it and CommandPaths gives it no POST; all three go through here, so a change
// to the set reaches them together.
bool IsDownloadStep(const cli::Command &c) { return kDownloadSteps.count(c.name) != 0; }

// A value of a field as JSON: numbers, truth values, text.
Json ValueJson(const cli::Field &f, int64_t value)
{
    // The JSON type follows the C++ type of the returned expression, hence separate returns: one
    // conditional expression would bring bool and integer to a common type, and a flag would show
    // as 1 instead of true.
    if (f.type == cli::Type::Bool)
        return value != 0;
    // Values travel as int64_t, so the upper half of a U64 arrives as a negative number. The cast
    // restores it: -1 becomes 18446744073709551615.
    if (f.type == cli::Type::U64)
        return static_cast<uint64_t>(value);
    return value;
}

// Builds the "values" object of an answer: first the index fields the caller gave, then the
// outputs of the call. Should both hold the same name, the output overwrites the index value.
Json Values(const std::vector<cli::Field> &keys, const cli::Values &key_values, const std::vector<cli::Field> &fields,
            const cli::Output &out)
{
    Json values = Json::object();
    for (size_t i = 0; i < keys.size() && i < key_values.size(); ++i)
        values[keys[i].name] = ValueJson(keys[i], key_values[i]);
    // Counts the numeric outputs only, because text comes from out.text and takes no place in
    // out.values. With the fields number, text, number and out.values {5, 7}, the first gets 5,
    // the text leaves next at 1, and the last gets 7. A numeric field with no value left is
    // omitted.
    size_t next = 0;
    for (const cli::Field &f : fields) {
        if (f.type == cli::Type::Text)
            values[f.name] = out.text;
        else if (next < out.values.size())
            values[f.name] = ValueJson(f, out.values[next++]);
    }
    return values;
}

// A JSON value given for a field, as the tool's parser takes it: a number, "0x.." text, a truth value.
bool JsonValue(const cli::Field &f, const Json &given, int64_t &value, std::string &error,
               const cli::Command *command = nullptr)
{
    // A truth value for a number only where the command reads that field back as one (0x0200's
    // value is set as a byte and read as a flag): what a get shows, a set takes back.
    bool truth = given.is_boolean() || (given.is_string() && (given == "true" || given == "false"));
    // The strings "true" and "false" count as truth values as well, so quoting one makes no
    // difference to this rule.
    if (truth && f.type != cli::Type::Bool) {
        // Looks for a getter output of the same name that is a Bool. Without a command, as when
        // WriteBlock checks its header fields, nothing can match and a truth value for a number is
        // refused.
        bool read_as_truth = false;
        if (command != nullptr)
            for (const cli::Field &out : command->get_outputs)
                read_as_truth = read_as_truth || (out.type == cli::Type::Bool && std::string(out.name) == f.name);
        if (!read_as_truth) {
            error = std::string(f.name) + ": expected a number (" + cli::RangeText(f) + "), not a truth value";
            return false;
        }
    }
    // Everything becomes text first, so JSON input meets the same parser as query input. Unsigned
    // is tested before integer because nlohmann counts unsigned numbers as integers too; the other
    // way round a value above INT64_MAX would be read as negative. Fractions, null, arrays and
    // objects match no case and are refused, even 1.0.
    std::string text;
    if (given.is_boolean())
        text = given.get<bool>() ? "true" : "false";
    else if (given.is_number_unsigned())
        text = std::to_string(given.get<uint64_t>());
    else if (given.is_number_integer())
        text = std::to_string(given.get<int64_t>());
    else if (given.is_string())
        text = given.get<std::string>();
    else {
        error = std::string(f.name) + ": expected a number, \"0x..\" or true|false";
        return false;
    }
    // A U64 is parsed here against 0 to INT64_MAX, since the result is kept in an int64_t:
    // 9223372036854775807 passes and one more is refused.
    if (f.type == cli::Type::U64) {
        int64_t v = 0;
        if (!cli::ParseNumber(text, 0, INT64_MAX, v)) {
            error = std::string(f.name) + ": " + text + " is not allowed (" + cli::RangeText(f) + ")";
            return false;
        }
        value = v;
        return true;
    }
    return cli::ParseValue(f, text, value, error);
}

void SendJson(httplib::Response &res, int status, const Json &body)
{
    res.status = status;
    // By default dump throws on text that is not valid UTF-8. The replace handler puts the
    // replacement character there instead, so odd bytes in a device's text do not cost the whole
    // answer.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Refuses without a CallError, so the body carries code 0 and the name HIDLINK_OK: the API turned
// the request down, no library call failed.
void Refuse(httplib::Response &res, int status, const std::string &message) { SendError(res, status, message); }

// On null the 404 has already been written and the caller just returns. The shared pointer keeps
// the unit alive for as long as a handler or a stream holds it.
std::shared_ptr<Unit> FindUnit(Rack &rack, const std::string &id, httplib::Response &res)
{
    auto unit = rack.Find(id);
    if (!unit)
        Refuse(res, 404, "no unit " + id + " (see /api/units)");
    return unit;
}

// The HTTP status of a failed library call.
int FailureStatus(const CallError &e)
{
    // Tested first, so a lost connection outranks the code: a failure with HIDLINK_E_ARGUMENT
    // still gives 503 when the device is no longer connected. The connection is looked up now, not
    // as it was when the call failed, so this belongs close to the failure.
    if (e.code == HIDLINK_E_CANCELLED || e.code == HIDLINK_E_NOT_OPEN || !HidLinkIsConnected())
        return 503;
    if (e.code == HIDLINK_E_ARGUMENT)
        return 400;
    // What is left is a failure of a connected device, reported as a bad gateway because the
    // server itself took the request.
    return 502;
}

JobResult Failed(JobContext &job, const std::string &what)
{
    // The error is read from the job, so Failed has to run inside the work and before another
    // job.Call. The `what` prefix tells the client which operation it was, as in "get 0200: ..."
    // for command 0200.
    CallError e = job.Error();
    e.message = what + ": " + e.message;
    Json error = {{"code", e.code}, {"name", e.name}, {"message", e.message}};
    return {FailureStatus(e), Json({{"error", error}}).dump()};
}

// The body is turned into text on the worker, so the request thread only copies it out. The
// content type stays at JobResult's default.
JobResult Ok(const Json &body) { return {200, body.dump(-1, ' ', false, Json::error_handler_t::replace)}; }

// Runs `work` on the unit's worker and answers with what it decided, or 409 / 503.
void OnUnit(Rack &rack, const std::string &id, httplib::Response &res, std::function<JobResult(JobContext &)> work)
{
    // From here on exactly one answer is written: the 404 by FindUnit, or one of the three
    // outcomes below.
    auto unit = FindUnit(rack, id, res);
    if (!unit)
        return;
    JobResult result;
    int retry_after = 0;
    CallError error;
    // Hands the work over and waits for the outcome; `result` is read only after RAN. `work` is
    // moved away and cannot be submitted again here, so a busy unit is left to the client to
    // retry.
    switch (unit->Run(std::move(work), result, retry_after, error)) {
    case Unit::Submit::RAN:
        res.status = result.status;
        res.set_content(result.body, result.content_type.c_str());
        return;
    // The work did not run. The wait in seconds goes both into the header, for clients that retry
    // by themselves, and into the message.
    case Unit::Submit::BUSY:
        res.set_header("Retry-After", std::to_string(retry_after));
        SendError(res, 409, "unit " + id + " is busy; retry in " + std::to_string(retry_after) + " s");
        return;
    case Unit::Submit::DOWN:
        // Passing the error along puts its code, name and, where known, the holder into the body,
        // not just the message.
        SendError(res, 503, "unit " + id + " is down: " + error.message, &error);
        return;
    }
}

bool ParseBody(const httplib::Request &req, httplib::Response &res, Json &body)
{
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw. An
    // empty body is not JSON either and ends in the same 400.
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        Refuse(res, 400, "the body is not JSON");
        return false;
    }
    // The handlers look members up by name, which an array or a bare number does not offer.
    if (!body.is_object()) {
        Refuse(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

// False means the answer has been written. When an optional parameter is missing it returns true
// and leaves `value` alone, so the caller must preset a value that means "not given", as
// DownloadEvents does with -1.
bool QueryNumber(const httplib::Request &req, httplib::Response &res, const char *name, int64_t min, int64_t max,
                 int64_t &value, bool required)
{
    if (!req.has_param(name)) {
        if (required)
            Refuse(res, 400, std::string("missing ") + name + " (" + std::to_string(min) + "-" + std::to_string(max) + ")");
        return !required;
    }
    if (!cli::ParseNumber(req.get_param_value(name), min, max, value)) {
        Refuse(res, 400, std::string(name) + ": " + req.get_param_value(name) + " is not allowed (" +
                             std::to_string(min) + "-" + std::to_string(max) + ")");
        return false;
    }
    return true;
}

bool RefuseUnknownParams(const httplib::Request &req, httplib::Response &res, const std::set<std::string> &known)
{
    // A misspelt parameter is refused instead of being silently ignored. "token" passes on any
    // route that uses this check, although the handlers here do not read it.
    for (const auto &p : req.params)
        if (known.count(p.first) == 0 && p.first != "token") {
            Refuse(res, 400, "unknown parameter " + p.first);
            return false;
        }
    return true;
}

// Two lower-case digits a byte, high half first: the byte 0xA5 gives "a5". The result has exactly
// count * 2 characters, and none for a count of 0.
std::string Hex(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// Takes hex digits of either case. Separators are dropped before the digits are paired, so "1A:3B"
// and "1a 3b" both give the bytes 26 and 59. Empty text succeeds with no bytes, so a caller that
// needs at least one must check. After a false return `out` may already hold the bytes before the
// bad pair.
bool ParseHex(const std::string &text, std::vector<uint8_t> &out)
{
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':' && c != '\n')
            digits += c;
    if (digits.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        // The test comes before std::stoi because stoi throws on a character that is no digit. The
        // cast matters where char is signed: isxdigit is undefined for negative values.
        int hi = std::isxdigit(static_cast<unsigned char>(digits[i])) ? std::stoi(digits.substr(i, 1), nullptr, 16) : -1;
        int lo = std::isxdigit(static_cast<unsigned char>(digits[i + 1])) ? std::stoi(digits.substr(i + 1, 1), nullptr, 16) : -1;
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// ---- event streams ----

struct StreamSlot {
    bool ok;
    // fetch_add returns the count from before, so exactly kMaxStreams slots can be ok at once:
    // with a limit of 4, the fourth sees 3 and gets one, the fifth sees 4 and does not. Adding and
    // testing in one step keeps two requests from both taking the last place.
    StreamSlot() : ok(g_streams.fetch_add(1) < kMaxStreams) {}
    // Subtracts for a refused slot as well, since the constructor added for it too. A copy of a
    // slot would subtract twice, which is why the streams share one through a shared_ptr.
    ~StreamSlot() { g_streams.fetch_sub(1); }
};

// One server-sent event: its name, one data line, and the blank line that ends it. The compact
// dump has no line breaks and escapes those inside strings, so the data cannot spill over into a
// second line.
std::string Event(const char *name, const Json &data)
{
    return std::string("event: ") + name + "\ndata: " + data.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

// False means the reader can no longer be written to; the streams end on it.
bool Write(httplib::DataSink &sink, const std::string &text) { return sink.write(text.data(), text.size()); }

void TraceStream(Rack &rack, const httplib::Request &req, httplib::Response &res, const std::string &id)
{
    auto unit = FindUnit(rack, id, res);
    if (!unit)
        return;
    // The content provider holds the slot, so it is given back when the response and its provider
    // are destroyed, not when this handler returns. On a refusal it goes at the return below.
    auto slot = std::make_shared<StreamSlot>();
    if (!slot->ok) {
        Refuse(res, 503, "too many live streams (at most " + std::to_string(kMaxStreams) + ")");
        return;
    }
    (void)req;
    // Starts at the current head, so the stream carries reports from now on and not those already
    // recorded.
    uint64_t from = unit->trace.Head();
    // Kept behind a pointer because the lambda's own captures are const and copies of it must
    // share one position.
    auto next = std::make_shared<uint64_t>(from);
    res.set_header("Cache-Control", "no-store");
    // One call of the provider serves the whole stream, so the server thread is taken until the
    // loop ends. Returning false drops the connection, while done() followed by true closes the
    // stream in order.
    res.set_chunked_content_provider("text/event-stream", [unit, slot, next](size_t, httplib::DataSink &sink) {
        double idle_since = Monotonic();
        // A line that starts with a colon is a comment to event stream clients. Sending it at once
        // gets the response moving before the first report exists.
        if (!Write(sink, ": trace of " + unit->id + "\n\n"))
            return false;
        while (!Unit::stopping.load()) {
            std::vector<TraceReport> reports;
            bool flag = false;
            *next = unit->trace.Wait(*next, 500, reports, flag);
            std::string text;
            // All reports of one turn go out in a single write, each as an event of its own.
            for (const TraceReport &r : reports)
                text += Event("report", TraceJson(r));
            if (!text.empty()) {
                if (!Write(sink, text))
                    return false;
                idle_since = Monotonic();
            } else if (Monotonic() - idle_since > 10) {
                if (!Write(sink, ": idle\n\n")) // finds a reader that went away
                    return false;
                idle_since = Monotonic();
            }
        }
        // Tells the reader that the server is stopping, so this is not taken for a broken
        // connection. The result of the write does not matter, as the stream is over either way.
        Write(sink, Event("end", {{"message", "interrupted"}}));
        sink.done();
        return true;
    });
}

// One download event stream: the download it follows, and what it has sent of it.
class DownloadFollower {
public:
    enum Step { MORE, ENDED, GONE }; // go on; the stream ended; the reader went away

    // A wanted generation is followed even if it has not started yet. Without one it is the
    // download in `first`, or 0 if there has been none, which Follow replaces with the first that
    // appears.
    DownloadFollower(const Unit::Download &first, int64_t wanted)
        : generation_(wanted > 0 ? static_cast<uint64_t>(wanted) : first.generation)
    {
        last_.generation = UINT64_MAX;
    }

    // What the stream sends for the download as it is now.
    Step Send(const Unit::Download &seen, httplib::DataSink &sink)
    {
        // The order decides which end the reader gets: Follow comes first, so a download that
        // finished while the server is stopping ends with its real result and not with
        // "interrupted". A later stage runs only while the earlier ones say MORE, so a stream gets
        // one end event.
        Step step = Follow(seen, sink);
        if (step == MORE)
            step = Stop(seen, sink);
        if (step == MORE)
            step = Idle(sink);
        // Stored last, because Follow compares the new state with the one from the previous call.
        last_ = seen;
        return step;
    }
    bool Stopping() const { return stop_seen_ > 0; }

private:
    // Progress of the download followed, then its end; or the end of one a later one replaced.
    Step Follow(const Unit::Download &seen, httplib::DataSink &sink)
    {
        // Without ?generation= the latest download; before any, the next one.
        if (generation_ == 0 && seen.generation > 0)
            generation_ = seen.generation;
        // Following generation 3: state 3 is reported here, state 4 means 3 has been replaced and
        // ends the stream below, and state 2 sends nothing because 3 is still to come.
        if (seen.generation == generation_ && generation_ > 0) {
            // The first look reports the progress even if nothing moves; later ones only when a
            // number changed, so a wake-up without news sends nothing.
            if (!sent_any_ || seen.sent != last_.sent || seen.total != last_.total) {
                // The total is 0 until the job has set it. Testing it avoids a division by zero
                // here and holds the event back below. With 504 of 2016 bytes sent, percent is 25.
                double percent = seen.total ? 100.0 * static_cast<double>(seen.sent) / static_cast<double>(seen.total) : 0;
                if (seen.total > 0 && !Write(sink, Event("progress", {{"sent", seen.sent}, {"total", seen.total},
                                                                      {"percent", percent}, {"generation", generation_}})))
                    return GONE;
                sent_any_ = true;
                idle_since_ = Monotonic();
            }
            // Checked after the progress, so the last count reaches the reader before the end
            // does.
            if (seen.finished) {
                // A copy, since the state seen is const. The generation is added so a client can
                // match this end with the number its POST returned.
                Json end = seen.end;
                end["generation"] = generation_;
                return End(sink, end);
            }
        } else if (seen.generation > generation_ && generation_ > 0) {
            // The state holds a single download, so the result of the replaced one can no longer
            // be told. Code 0 with ok false says that no library error is being reported.
            return End(sink, {{"ok", false}, {"code", 0}, {"name", "HIDLINK_OK"},
                              {"message", "that download is over; a later one started"}, {"generation", generation_}});
        }
        return MORE;
    }
    // The server stopping: the end once no download runs, or 2 s on.
    Step Stop(const Unit::Download &seen, httplib::DataSink &sink)
    {
        // Remembers only the first time the stop was seen; setting it on each call would keep
        // pushing the 2 s limit away.
        if (Unit::stopping.load() && stop_seen_ == 0)
            stop_seen_ = Monotonic();
        // RunDownload notices a stop between two blocks and then records its own end. Waiting
        // while it runs lets that end reach the reader through Follow; the limit covers a call
        // that takes longer.
        if (Unit::stopping.load() && (!seen.running || Monotonic() - stop_seen_ > 2))
            return End(sink, {{"ok", false}, {"code", HIDLINK_E_CANCELLED}, {"name", "HIDLINK_E_CANCELLED"},
                              {"message", "interrupted"}});
        return MORE;
    }
    Step Idle(httplib::DataSink &sink)
    {
        // Only progress events and idle lines restart this clock, so a long wait for the device's
        // final status still produces a sign of life about every 10 s.
        if (Monotonic() - idle_since_ > 10) {
            if (!Write(sink, ": idle\n\n"))
                return GONE;
            idle_since_ = Monotonic();
        }
        return MORE;
    }
    static Step End(httplib::DataSink &sink, const Json &data)
    {
        // The result is not looked at because nothing follows. ENDED makes the provider return
        // true, while GONE makes it return false.
        Write(sink, Event("end", data));
        sink.done();
        return ENDED;
    }

    // The download followed, 0 until one is known. Once set it never changes, so a stream does not
    // slip from one download to the next.
    uint64_t generation_;
    bool sent_any_ = false;
    double idle_since_ = Monotonic();
    Unit::Download last_;
    // Monotonic time at which the stop was first seen, 0 before that; Stopping relies on the 0.
    double stop_seen_ = 0;
};

void DownloadEvents(Rack &rack, const httplib::Request &req, httplib::Response &res, const std::string &id)
{
    auto unit = FindUnit(rack, id, res);
    if (!unit)
        return;
    // Stands for "not given". The parameter must be at least 1, so a client cannot send this value
    // itself.
    int64_t wanted = -1;
    if (!QueryNumber(req, res, "generation", 1, INT64_MAX, wanted, false))
        return;
    auto slot = std::make_shared<StreamSlot>();
    if (!slot->ok) {
        Refuse(res, 503, "too many live streams (at most " + std::to_string(kMaxStreams) + ")");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [unit, slot, wanted](size_t, httplib::DataSink &sink) {
        // Read when the stream starts, not when the request was checked. A download that is
        // already finished then still gives its progress and its end at once.
        Unit::Download seen = unit->DownloadState();
        DownloadFollower follower(seen, wanted);
        for (;;) {
            DownloadFollower::Step step = follower.Send(seen, sink);
            // Any result but MORE is final: true after an orderly end, false when the reader is
            // gone.
            if (step != DownloadFollower::MORE)
                return step == DownloadFollower::ENDED;
            seen = unit->WaitDownload(seen, 500);
            // Without the pause the loop would spin at full speed during the up to 2 s that Stop
            // grants a running download.
            if (follower.Stopping())
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the unit's wait no longer blocks
        }
    });
}

// The download job, on the unit's worker: 504-byte blocks, a poll between two when it is
// due, then the wait for the status; a stop between two blocks.
void RunDownload(JobContext &job, const std::shared_ptr<std::string> &data)
{
    Unit &unit = job.unit;
    // Sets the total before the first block goes out, so followers can work out a percentage from
    // the start.
    unit.SetDownload([&](Unit::Download &d) {
        d.total = data->size();
        d.sent = 0;
    });
    // Each way out of this function calls finish once. It sets running, finished and end in a
    // single update, so a follower that sees finished also finds the end. An exit without it would
    // leave followers waiting on a download that no longer runs.
    auto finish = [&](bool ok, const CallError &e, const std::string &message) {
        unit.SetDownload([&](Unit::Download &d) {
            d.running = false;
            d.finished = true;
            d.end = {{"ok", ok}, {"code", e.code}, {"name", ok ? "HIDLINK_OK" : e.name}, {"message", message}};
        });
    };
    // The first poll falls due half a second in, so a short download may be over before any.
    double next_poll = Monotonic() + 0.5;
    size_t done = 0;
    while (done < data->size()) {
        // Asked before every block, so a stop never cuts into one; the blocks already sent stay
        // sent.
        if (job.Stopping()) {
            finish(false, {HIDLINK_E_CANCELLED, "HIDLINK_E_CANCELLED", "interrupted", 0}, "interrupted");
            return;
        }
        size_t left = data->size() - done;
        // The last block takes what remains: 1200 bytes go out as 504, 504 and 192.
        uint32_t count = static_cast<uint32_t>(left < size_t{MAX_BLOCK_BYTES} ? left : size_t{MAX_BLOCK_BYTES});
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data->data()) + done;
        int sent = job.Call([&] { return Send0025Block(bytes, count); });
        // Zero counts as a failure as well. If it passed, `done` would stand still and the loop
        // would offer the same bytes for ever.
        if (sent <= 0) {
            CallError e = job.Error();
            finish(false, e, "download at byte " + std::to_string(done) + " of " + std::to_string(data->size()) + ": " + e.message);
            return;
        }
        // Moves on by what was sent, not by what was offered, so after a short send the next block
        // starts at the first byte still missing.
        done += static_cast<size_t>(sent);
        unit.SetDownload([&](Unit::Download &d) { d.sent = done; });
        job.PollIfDue(next_poll);
    }
    // Comes after the last byte: the download counts as done only once the device reports that it
    // is no longer busy.
    int r = job.Call([] { return Wait0015Bit3Clear(); });
    if (r != 0) {
        CallError e = job.Error();
        // A stop during the wait reads as "interrupted", the same message as a stop between
        // blocks, and not as a device that stayed busy.
        if (e.code == HIDLINK_E_CANCELLED)
            finish(false, e, "interrupted");
        else
            finish(false, e, "download status stayed busy (bit 3 set) or did not answer: " + e.message);
        return;
    }
    // The default CallError supplies the code, and finish writes the name HIDLINK_OK because ok is
    // true.
    finish(true, {}, "downloaded " + std::to_string(data->size()) + " bytes");
}

// Goes by the end of the path and minds case, so ".HTML" falls through to the binary type.
// SendFile also forbids browsers to guess, so a new kind of page file needs a line here to be
// shown or run as intended.
std::string ContentType(const std::string &path)
{
    auto ends = [&](const char *suffix) {
        std::string s = suffix;
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

void SendFile(httplib::Response &res, const std::string &path)
{
    struct stat st = {};
    // A missing path, a directory or other special file, and a file above 8 MiB (8388608 bytes)
    // all get the same 404. The size limit matters because the whole file is read into memory
    // below.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (8 << 20)) {
        Refuse(res, 404, "no such file");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // "no-cache" still lets a browser store the file but makes it ask again before use, so a
    // changed page is picked up on the next load.
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(text.str(), ContentType(path).c_str());
}

} // namespace

void SetRoute(const char *pattern) { t_route = pattern; }
const char *CurrentRoute() { return t_route; }

void SendError(httplib::Response &res, int status, const std::string &message, const CallError *error)
{
    // Without an error the code is 0 and the name HIDLINK_OK. An error that carries a code but no
    // name gets the library's name for that code.
    Json e = {{"code", error ? error->code : 0},
              {"name", error ? (error->name.empty() ? HidLinkErrorName(error->code) : error->name.c_str()) : "HIDLINK_OK"},
              {"message", message}};
    // Left out when there is no holder, so clients must treat the key as optional.
    if (error != nullptr && error->holder > 0)
        e["holder"] = error->holder;
    SendJson(res, status, {{"error", e}});
}

Json CatalogueJson()
{
    Json commands = Json::array();
    for (const cli::Command &c : cli::Catalog()) {
        // A step keeps its entry and field lists but is shown with "set" false, and
        // "download_step" tells a client why. A command that is not a step lacks that key
        // altogether.
        bool step = IsDownloadStep(c);
        Json command = {{"name", c.name},
                        {"summary", c.summary},
                        {"get", c.get != nullptr},
                        {"set", c.set != nullptr && !step},
                        {"set_fields", FieldsJson(c.set_fields)},
                        {"get_index", FieldsJson(c.get_index)},
                        {"get_outputs", FieldsJson(c.get_outputs)},
                        {"set_outputs", FieldsJson(c.set_outputs)}};
        if (step)
            command["download_step"] = true;
        commands.push_back(command);
    }
    return {{"commands", commands}};
}

namespace {

// Registers routes that name their pattern for the metrics before they answer.
class Routes {
public:
    explicit Routes(httplib::Server &server) : server_(server) {}
    void Get(const char *regex, const char *pattern, httplib::Server::Handler handler)
    {
        server_.Get(regex, Named(pattern, std::move(handler)));
    }
    void Post(const char *regex, const char *pattern, httplib::Server::Handler handler)
    {
        server_.Post(regex, Named(pattern, std::move(handler)));
    }

private:
    static httplib::Server::Handler Named(const char *pattern, httplib::Server::Handler handler)
    {
        // The handler is copied into the wrapper and `this` is not captured, so a Routes object
        // may go away once its routes are added. The pattern is held as a bare pointer and must
        // outlive the server. SetRoute comes first, so the name is in place however the handler
        // leaves.
        return [pattern, handler](const httplib::Request &req, httplib::Response &res) {
            SetRoute(pattern);
            handler(req, res);
        };
    }
    httplib::Server &server_;
};

// ---- units, catalogue, documents, metrics ----

void AddUnitRoutes(Routes &routes, Rack &rack, Metrics &metrics)
{
    // Built once, on the first call, and sent as ready text afterwards. Being static, both strings
    // can be used by the handlers without a capture and live as long as the program.
    static const std::string catalogue = CatalogueJson().dump();
    static const std::string openapi = OpenApi().dump();

    routes.Get("/api/units", "/api/units", [&rack](const httplib::Request &, httplib::Response &res) {
        Json units = Json::array();
        for (const auto &u : rack.Units())
            units.push_back(u->Object());
        SendJson(res, 200, {{"units", units}});
    });
    // httplib matches an expression against the whole path, and an id cannot hold a slash, so this
    // route does not swallow the longer ones such as /latency.
    routes.Get(R"(/api/units/([^/]+))", "/api/units/{id}", [&rack](const httplib::Request &req, httplib::Response &res) {
        // No else is needed: when the unit is not found, FindUnit has already sent the 404.
        if (auto u = FindUnit(rack, req.matches[1], res))
            SendJson(res, 200, u->Object());
    });
    routes.Get(R"(/api/units/([^/]+)/latency)", "/api/units/{id}/latency",
               [&rack](const httplib::Request &req, httplib::Response &res) {
                   if (auto u = FindUnit(rack, req.matches[1], res))
                       SendJson(res, 200, u->Latency());
               });
    routes.Get("/api/catalogue", "/api/catalogue", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(catalogue, "application/json");
    });
    routes.Get("/api/openapi.json", "/api/openapi.json", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(openapi, "application/json");
    });
    routes.Get("/metrics", "/metrics", [&metrics](const httplib::Request &, httplib::Response &res) {
        res.set_content(metrics.Text(), Metrics::kContentType);
    });
}

// ---- commands ----

// GET /api/units/{id}/commands/{name}: the getter's index fields from the query.
void GetCommand(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    const cli::Command *c = cli::FindCommand(req.matches[2]);
    if (c == nullptr)
        return Refuse(res, 404, "unknown device command " + std::string(req.matches[2]) + " (see /api/catalogue)");
    if (c->get == nullptr) {
        // HTTP asks a 405 answer to name the methods that do work.
        res.set_header("Allow", "POST");
        return Refuse(res, 405, std::string(c->name) + " cannot be read");
    }
    std::set<std::string> known;
    cli::Values index;
    // Values are pushed in the order of get_index, because getters take them by position and not
    // by name. Every index field is required; none has a default here.
    for (const cli::Field &f : c->get_index) {
        known.insert(f.name);
        if (!req.has_param(f.name))
            return Refuse(res, 400, std::string("missing ") + f.name + " (" + cli::RangeText(f) + ")");
        int64_t value = 0;
        std::string error;
        if (!cli::ParseValue(f, req.get_param_value(f.name), value, error))
            return Refuse(res, 400, error);
        index.push_back(value);
    }
    // Has to follow the loop, which collects the names that are allowed.
    if (!RefuseUnknownParams(req, res, known))
        return;
    // Captures by value because the work runs on another thread. `c` stays a pointer since it
    // refers to an entry of the catalogue.
    OnUnit(rack, req.matches[1], res, [c, index](JobContext &job) {
        cli::Output out;
        // For a getter any result other than 0 is a failure, unlike a setter, where only a
        // negative one is.
        if (job.Call([&] { return c->get(index, out); }) != 0)
            return Failed(job, "get " + std::string(c->name));
        return Ok({{"command", c->name}, {"values", Values(c->get_index, index, c->get_outputs, out)}});
    });
}

// The setter's fields from a POST body, every one given and none other; false when refused.
bool SetterValues(const cli::Command &c, const Json &body, httplib::Response &res, cli::Values &values)
{
    // Follows the order of set_fields, whatever order the JSON has, since setters take their
    // values by position.
    for (const cli::Field &f : c.set_fields) {
        if (!body.contains(f.name)) {
            Refuse(res, 400, std::string("missing ") + f.name + " (" + cli::RangeText(f) + ")");
            return false;
        }
        int64_t value = 0;
        std::string error;
        // Passing the command lets a number field take true or false where its getter shows a flag
        // under that name.
        if (!JsonValue(f, body[f.name], value, error, &c)) {
            Refuse(res, 400, error);
            return false;
        }
        values.push_back(value);
    }
    // Runs after the required fields, so a misspelt name is reported as the field that is missing,
    // not as the unknown one.
    for (const auto &item : body.items()) {
        bool known = false;
        for (const cli::Field &f : c.set_fields)
            known = known || item.key() == f.name;
        if (!known) {
            Refuse(res, 400, "unknown field " + item.key() + " of " + c.name);
            return false;
        }
    }
    return true;
}

// POST /api/units/{id}/commands/{name}: the setter's fields from the JSON body.
void SetCommand(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    const cli::Command *c = cli::FindCommand(req.matches[2]);
    if (c == nullptr)
        return Refuse(res, 404, "unknown device command " + std::string(req.matches[2]) + " (see /api/catalogue)");
    if (c->set == nullptr) {
        res.set_header("Allow", "GET");
        return Refuse(res, 405, std::string(c->name) + " cannot be written");
    }
    // The download sends these itself in its own order; the message points the client to the route
    // that does.
    if (IsDownloadStep(*c))
        return Refuse(res, 403, std::string(c->name) + " is a step of the download: POST /api/units/{id}/download sends a download");
    Json body;
    cli::Values values;
    // Short-circuits: the first check that fails has written its answer, and the next one must not
    // run on a body that was not parsed.
    if (!ParseBody(req, res, body) || !SetterValues(*c, body, res, values))
        return;
    OnUnit(rack, req.matches[1], res, [c, values](JobContext &job) {
        cli::Output out;
        // Only a negative result is a failure. A command that was sent but not acknowledged can
        // pass here and is told apart below.
        if (job.Call([&] { return c->set(values, out); }) < 0)
            return Failed(job, "set " + std::string(c->name));
        // The job's code still tells about the call just made. A missing acknowledgement gives
        // status 200 with "acknowledged" false, so clients have to look at the field and not at
        // the status alone.
        bool acknowledged = job.Code() != HIDLINK_E_NO_ACK;
        return Ok({{"command", c->name}, {"acknowledged", acknowledged}, {"values", Values({}, {}, c->set_outputs, out)}});
    });
}

void AddCommandRoutes(Routes &routes, Rack &rack)
{
    routes.Get(R"(/api/units/([^/]+)/commands/([^/]+))", "/api/units/{id}/commands/{name}",
               [&rack](const httplib::Request &req, httplib::Response &res) { GetCommand(rack, req, res); });
    routes.Post(R"(/api/units/([^/]+)/commands/([^/]+))", "/api/units/{id}/commands/{name}",
                [&rack](const httplib::Request &req, httplib::Response &res) { SetCommand(rack, req, res); });
}

// ---- tables ----

void ReadTable(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    // The route's expression admits only "a" and "b", so anything but "b" is table a.
    bool tableB = req.matches[2] == "b";
    int64_t count = 0;
    // The bound on count depends on the table, so it is chosen after the table is known. A count
    // of 0 is allowed.
    if (!RefuseUnknownParams(req, res, {"count"}) ||
        !QueryNumber(req, res, "count", 0, tableB ? TABLE_B_CAPACITY : TABLE_A_CAPACITY, count, true))
        return;
    std::string which = req.matches[2];
    OnUnit(rack, req.matches[1], res, [tableB, count, which](JobContext &job) {
        int r = job.Call([&] { return tableB ? ReadTableB(int32_t(count)) : ReadTableA(int32_t(count)); });
        if (r < 0)
            return Failed(job, "table " + which + " read");
        Json entries = Json::array();
        Json lines = Json::array();
        bool present = true;
        // Asks for entries until ReadEntry clears `present`, so the number returned need not equal
        // `count`. ReadEntry is given only the table and an index and so relies on what the read
        // just before left behind; keep the loop in the same job as that read.
        for (int i = 0;; ++i) {
            cli::Entry e = cli::ReadEntry(tableB, i, present);
            if (!present)
                break;
            cli::Entry back = cli::ReadBack(e);
            entries.push_back(cli::EntryJson(back, tableB, i));
            lines.push_back(cli::FormatEntry(back, tableB));
        }
        return Ok({{"table", which}, {"entries", entries}, {"lines", lines}});
    });
}

// An entry given as an object of its fields, as a table file line (its index left out); false
// with the reason in `error` when a value is not one.
bool EntryLine(const Json &entry, std::string &line, std::string &error)
{
    for (const auto &item : entry.items()) {
        // Skipped so that entries taken from a GET can be posted back unchanged; an entry's place
        // in the list counts, not its index.
        if (item.key() == "index")
            continue;
        // Truth values become 1 or 0, integers their digits, and strings are taken as they stand,
        // which admits "0x.." forms. Fractions, null and nested values are refused.
        std::string value;
        if (item.value().is_boolean())
            value = item.value().get<bool>() ? "1" : "0";
        else if (item.value().is_number_integer())
            value = item.value().dump();
        else if (item.value().is_string())
            value = item.value().get<std::string>();
        else {
            error = "entry field " + item.key() + ": expected a number";
            return false;
        }
        // In the line format a space starts the next field, "=" parts name from value and a line
        // break ends the entry. A value such as "1 x=2" would otherwise turn into two fields.
        if (value.find_first_of(" \n=#") != std::string::npos) {
            error = "entry field " + item.key() + ": bad value";
            return false;
        }
        // The object {"index": 4, "bits0to1": 1, "bits2to7": 3} becomes "bits0to1=1 bits2to7=3".
        // The JSON type keeps insertion order, so fields come out as they were given. `line` must
        // be empty on entry.
        line += (line.empty() ? "" : " ") + item.key() + "=" + value;
    }
    return true;
}

// The entries of a POST body as the text of a table file; false with the reason when refused.
bool EntriesText(const Json &entries, std::string &text, std::string &error)
{
    // Brings both forms of an entry to the text of a table file, so that ParseTableFile alone
    // decides what a valid entry is.
    for (const Json &e : entries) {
        std::string line;
        if (e.is_string()) {
            line = e.get<std::string>();
            // A break inside a line would make two entries of one, and line numbers would no
            // longer match positions in the list.
            if (line.find('\n') != std::string::npos) {
                error = "an entry line holds a line break";
                return false;
            }
        } else if (e.is_object()) {
            if (!EntryLine(e, line, error))
                return false;
        } else {
            error = "an entry is a table file line or an object of its fields";
            return false;
        }
        text += line + "\n";
    }
    return true;
}

void UploadTable(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    bool tableB = req.matches[2] == "b";
    std::string which = req.matches[2];
    Json body;
    if (!ParseBody(req, res, body))
        return;
    // contains is asked first because [] on a non-const object adds a null member when the name is
    // missing.
    if (!body.contains("entries") || !body["entries"].is_array())
        return Refuse(res, 400, "expected {\"entries\": [...]}: lines of a table file, or objects of their fields");
    std::string text, error;
    std::vector<cli::Entry> entries;
    // The text must be complete before it is parsed, and `||` ensures that. Both steps put their
    // reason into the same `error`.
    if (!EntriesText(body["entries"], text, error) || !cli::ParseTableFile(text, tableB, "entries", entries, error))
        return Refuse(res, 400, error);
    size_t count = entries.size();
    OnUnit(rack, req.matches[1], res, [tableB, entries, which, count](JobContext &job) {
        bool ok = false;
        // UploadEntries returns a truth value while Call works with result codes, so it is mapped
        // to 0 or -1 for the job to see a failure. `ok` is captured by reference, which holds
        // because Call has run the lambda by the time it returns.
        job.Call([&] {
            ok = cli::UploadEntries(tableB, entries);
            return ok ? 0 : -1;
        });
        if (!ok)
            return Failed(job, "table " + which + " upload");
        return Ok({{"table", which}, {"uploaded", count}});
    });
}

void AddTableRoutes(Routes &routes, Rack &rack)
{
    routes.Get(R"(/api/units/([^/]+)/tables/([ab]))", "/api/units/{id}/tables/{table}",
               [&rack](const httplib::Request &req, httplib::Response &res) { ReadTable(rack, req, res); });
    routes.Post(R"(/api/units/([^/]+)/tables/([ab]))", "/api/units/{id}/tables/{table}",
                [&rack](const httplib::Request &req, httplib::Response &res) { UploadTable(rack, req, res); });
}

// ---- byte strings ----

void ReadBytes(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    bool b = req.matches[2] == "b";
    int64_t count = 0;
    if (!RefuseUnknownParams(req, res, {"count"}) || !QueryNumber(req, res, "count", 0, MAX_READ_BYTES, count, true))
        return;
    std::string which = req.matches[2];
    OnUnit(rack, req.matches[1], res, [b, count, which](JobContext &job) {
        // Sized before the call, as the library writes straight into it. The answer therefore has
        // two hex digits for each byte asked for, and an empty string for a count of 0.
        std::vector<uint8_t> dest(static_cast<size_t>(count));
        uint32_t n = static_cast<uint32_t>(count);
        if (job.Call([&] { return b ? ReadBytesB(dest.data(), n) : ReadBytesA(dest.data(), n); }) != 0)
            return Failed(job, "bytes " + which + " read");
        return Ok({{"string", which}, {"count", count}, {"hex", Hex(dest.data(), dest.size())}});
    });
}

void UploadBytes(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    bool b = req.matches[2] == "b";
    std::string which = req.matches[2];
    Json body;
    if (!ParseBody(req, res, body))
        return;
    std::vector<uint8_t> bytes;
    size_t limit = b ? size_t{MAX_BYTES_B} : size_t{MAX_BYTES_A};
    // The order of the tests matters: get<std::string> throws on another JSON type, so is_string
    // has to come first.
    if (!body.contains("hex") || !body["hex"].is_string() || !ParseHex(body["hex"].get<std::string>(), bytes))
        return Refuse(res, 400, "expected {\"hex\": \"...\"}: the bytes as hex digits");
    // ParseHex accepts empty text, so the lower limit is enforced here along with the upper one,
    // which differs between the two strings.
    if (bytes.empty() || bytes.size() > limit)
        return Refuse(res, 400, "byte string " + which + " has 1-" + std::to_string(limit) + " bytes, got " +
                                    std::to_string(bytes.size()));
    OnUnit(rack, req.matches[1], res, [b, bytes, which](JobContext &job) {
        auto n = static_cast<uint32_t>(bytes.size());
        if (job.Call([&] { return b ? UploadBytesB(bytes.data(), n) : UploadBytesA(bytes.data(), n); }) < 0)
            return Failed(job, "bytes " + which + " upload");
        return Ok({{"string", which}, {"uploaded", bytes.size()}});
    });
}

void AddByteRoutes(Routes &routes, Rack &rack)
{
    routes.Get(R"(/api/units/([^/]+)/bytes/([ab]))", "/api/units/{id}/bytes/{string}",
               [&rack](const httplib::Request &req, httplib::Response &res) { ReadBytes(rack, req, res); });
    routes.Post(R"(/api/units/([^/]+)/bytes/([ab]))", "/api/units/{id}/bytes/{string}",
                [&rack](const httplib::Request &req, httplib::Response &res) { UploadBytes(rack, req, res); });
}

// ---- blocks (0x1A3B) ----

const std::vector<cli::Field> &BlockHeader()
{
    // The order is relied on: both block handlers read h[0] as flag, h[1] as value32 and h[2] as
    // value16. A field added or moved here needs the same change there.
    static const std::vector<cli::Field> header = {{"flag", cli::Type::U8, 0, 255},
                                                   {"value32", cli::Type::U32, 0, 4294967295LL},
                                                   {"value16", cli::Type::U16, 0, 65535}};
    return header;
}

void ReadBlock(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    const std::vector<cli::Field> &header = BlockHeader();
    if (!RefuseUnknownParams(req, res, {"flag", "value32", "value16", "length", "data"}))
        return;
    // Header fields left out stay 0, unlike command fields, where each must be given. The loop
    // parses straight into the matching place.
    cli::Values h = {0, 0, 0};
    for (size_t i = 0; i < header.size(); ++i) {
        if (!req.has_param(header[i].name))
            continue;
        std::string error;
        if (!cli::ParseValue(header[i], req.get_param_value(header[i].name), h[i], error))
            return Refuse(res, 400, error);
    }
    int64_t length = 0;
    if (!QueryNumber(req, res, "length", 0, MAX_GET_1A3B_REPLY, length, true))
        return;
    // Optional; without the parameter the request goes out with no data.
    std::vector<uint8_t> data;
    if (req.has_param("data") && !ParseHex(req.get_param_value("data"), data))
        return Refuse(res, 400, "data: expected hex digits");
    if (data.size() > MAX_GET_1A3B_DATA)
        return Refuse(res, 400, "data: at most " + std::to_string(int{MAX_GET_1A3B_DATA}) + " bytes");
    // The casts below lose nothing, since the ranges in BlockHeader have held h[0] to 255, h[1] to
    // 4294967295 and h[2] to 65535. `dest` has exactly `length` bytes, the number handed to the
    // call.
    OnUnit(rack, req.matches[1], res, [h, length, data](JobContext &job) {
        std::vector<uint8_t> dest(static_cast<size_t>(length));
        if (job.Call([&] {
                return Get1A3B(uint8_t(h[0]), uint32_t(h[1]), uint32_t(h[2]), uint32_t(data.size()), uint32_t(length),
                               data.data(), dest.data());
            }) != 0)
            return Failed(job, "block read");
        return Ok({{"flag", h[0]}, {"value32", h[1]}, {"value16", h[2]}, {"length", length},
                   {"hex", Hex(dest.data(), dest.size())}});
    });
}

void WriteBlock(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    const std::vector<cli::Field> &header = BlockHeader();
    Json body;
    if (!ParseBody(req, res, body))
        return;
    cli::Values h = {0, 0, 0};
    for (size_t i = 0; i < header.size(); ++i) {
        if (!body.contains(header[i].name))
            continue;
        std::string error;
        if (!JsonValue(header[i], body[header[i].name], h[i], error))
            return Refuse(res, 400, error);
    }
    // Names the accepted keys by hand, so a new header field has to be added here too or it will
    // be refused.
    for (const auto &item : body.items())
        if (item.key() != "flag" && item.key() != "value32" && item.key() != "value16" && item.key() != "hex")
            return Refuse(res, 400, "unknown field " + item.key() + " (flag, value32, value16, hex)");
    std::vector<uint8_t> data;
    // The key is required but may be an empty string, which writes a block without data.
    if (!body.contains("hex") || !body["hex"].is_string() || !ParseHex(body["hex"].get<std::string>(), data))
        return Refuse(res, 400, "expected \"hex\": the block's data as hex digits");
    if (data.size() > MAX_SET_1A3B_DATA)
        return Refuse(res, 400, "a block write carries at most " + std::to_string(int{MAX_SET_1A3B_DATA}) + " bytes");
    OnUnit(rack, req.matches[1], res, [h, data](JobContext &job) {
        if (job.Call([&] { return Set1A3B(uint8_t(h[0]), uint32_t(h[1]), uint32_t(h[2]), uint32_t(data.size()), data.data()); }) != 0)
            return Failed(job, "block write");
        return Ok({{"flag", h[0]}, {"value32", h[1]}, {"value16", h[2]}, {"bytes", data.size()}});
    });
}

void AddBlockRoutes(Routes &routes, Rack &rack)
{
    routes.Get(R"(/api/units/([^/]+)/block)", "/api/units/{id}/block",
               [&rack](const httplib::Request &req, httplib::Response &res) { ReadBlock(rack, req, res); });
    routes.Post(R"(/api/units/([^/]+)/block)", "/api/units/{id}/block",
                [&rack](const httplib::Request &req, httplib::Response &res) { WriteBlock(rack, req, res); });
}

// ---- download, its events and the trace ----

void StartDownload(Rack &rack, const httplib::Request &req, httplib::Response &res)
{
    auto unit = FindUnit(rack, req.matches[1], res);
    if (!unit)
        return;
    if (req.body.empty())
        return Refuse(res, 400, "the download is empty: nothing to send");
    if (req.body.size() > kDownloadLimit)
        return Refuse(res, 413, "a download has at most 16 MiB");
    // Copied out of the request because the job goes on after this handler has answered. The
    // shared pointer lets copies of the job share one buffer of up to 16 MiB.
    auto data = std::make_shared<std::string>(req.body);
    int retry_after = 0;
    CallError error;
    Unit::Submit why = Unit::Submit::RAN;
    // Unlike OnUnit this does not wait for the work: true means the job was taken. `why` is only
    // looked at after a false, so its first value does not count.
    if (!unit->Launch([data](JobContext &job) { RunDownload(job, data); }, retry_after, error, why)) {
        if (why == Unit::Submit::BUSY) {
            res.set_header("Retry-After", std::to_string(retry_after));
            return SendError(res, 409, "unit " + unit->id + " is busy; retry in " + std::to_string(retry_after) + " s");
        }
        return SendError(res, 503, "unit " + unit->id + " is down: " + error.message, &error);
    }
    // 202 says started, not done. Errors on the way to the device appear in the end event, and the
    // generation is what a client passes to /download/events to follow the download.
    SendJson(res, 202, {{"started", true}, {"bytes", data->size()}, {"generation", unit->DownloadState().generation}});
}

void AddStreamRoutes(Routes &routes, Rack &rack)
{
    routes.Post(R"(/api/units/([^/]+)/download)", "/api/units/{id}/download",
                [&rack](const httplib::Request &req, httplib::Response &res) { StartDownload(rack, req, res); });
    routes.Get(R"(/api/units/([^/]+)/download/events)", "/api/units/{id}/download/events",
               [&rack](const httplib::Request &req, httplib::Response &res) { DownloadEvents(rack, req, res, req.matches[1]); });
    routes.Get(R"(/api/units/([^/]+)/trace)", "/api/units/{id}/trace",
               [&rack](const httplib::Request &req, httplib::Response &res) { TraceStream(rack, req, res, req.matches[1]); });
}

// ---- the page ----

void AddPageRoutes(Routes &routes, const ApiOptions &options)
{
    // A copy, captured by value in the handlers, so they do not depend on the caller's options
    // object.
    ApiOptions files = options;
    routes.Get("/", "/", [files](const httplib::Request &, httplib::Response &res) { SendFile(res, files.web_dir + "/index.html"); });
    // Must be added before the general /static route: httplib tries routes in the order they were
    // added, and the general one matches this name too but would look for it in web_dir.
    routes.Get(R"(/static/chart\.min\.js)", "/static/{file}",
               [files](const httplib::Request &, httplib::Response &res) { SendFile(res, files.chart_js); });
    // Each part of the path has to begin with a letter, a digit or an underscore, which rules out
    // empty parts and names that start with a dot.
    routes.Get(R"(/static/([A-Za-z0-9_][A-Za-z0-9_.-]*(?:/[A-Za-z0-9_][A-Za-z0-9_.-]*)*))", "/static/{file}",
               [files](const httplib::Request &req, httplib::Response &res) {
                   std::string name = req.matches[1];
                   // The expression still lets a name like "a..b" through, so two dots in a row
                   // are refused wherever they stand.
                   if (name.find("..") != std::string::npos)
                       return Refuse(res, 404, "no such file");
                   SendFile(res, files.web_dir + "/" + name);
               });
}

} // namespace

// The handlers keep references to the rack and the metrics, so both must outlive the server's last
// request; the options are copied.
void AddRoutes(httplib::Server &server, Rack &rack, Metrics &metrics, const ApiOptions &options)
{
    Routes routes(server);
    AddUnitRoutes(routes, rack, metrics);
    AddCommandRoutes(routes, rack);
    AddTableRoutes(routes, rack);
    AddByteRoutes(routes, rack);
    AddBlockRoutes(routes, rack);
    AddStreamRoutes(routes, rack);
    // Takes the server and not `routes`, so its handlers do not pass through the wrapper that sets
    // the route name.
    AddProfileRoutes(server, rack);
    AddPageRoutes(routes, options);
}

namespace {

// The OpenAPI schema of one field. As input a number may also be a "0x.." string, which the parser
// takes; as output it is a plain integer, because ValueJson writes numbers.
Json Schema(const cli::Field &f, bool input)
{
    Json s;
    switch (f.type) {
    case cli::Type::Bool:
        s = {{"type", "boolean"}};
        break;
    case cli::Type::Text:
        s = {{"type", "string"}, {"maxLength", 32}};
        break;
    default:
        if (input)
            s = {{"oneOf", Json::array({Json{{"type", "integer"}}, Json{{"type", "string"}, {"pattern", "^0[xX][0-9a-fA-F]+$"}}})}};
        else
            s = {{"type", "integer"}};
        if (f.type == cli::Type::U64) {
            s["minimum"] = 0;
            s["maximum"] = UINT64_MAX;
        } else {
            s["minimum"] = f.min;
            s["maximum"] = f.max;
        }
        Json choices = Choices(f);
        // Null means no choices, and then the bounds alone describe the field.
        if (!choices.is_null())
            s["enum"] = choices;
    }
    // JSON knows one integer type, so the width is kept in an extension key, which OpenAPI allows
    // when it starts with "x-".
    s["x-hidctl-type"] = ApiType(f.type);
    return s;
}

Json Object(const std::vector<cli::Field> &fields, bool input, bool required)
{
    Json properties = Json::object();
    Json names = Json::array();
    for (const cli::Field &f : fields) {
        properties[f.name] = Schema(f, input);
        names.push_back(f.name);
    }
    // Forbids extra members, in line with SetterValues, which refuses unknown fields.
    Json o = {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
    // OpenAPI 3.0 does not allow an empty "required" list, so a command without fields goes
    // without the key.
    if (required && !names.empty())
        o["required"] = names;
    return o;
}

// The name must be one that Components defines, Error or Unit; nothing here checks it.
Json Ref(const char *name) { return {{"$ref", std::string("#/components/schemas/") + name}}; }

Json Errors(std::initializer_list<int> statuses)
{
    Json out = Json::object();
    // Responses are keyed by the status as text. One without a wording of its own, such as 413,
    // reads "refused". All share the Error schema, because failures are sent in that one shape.
    for (int status : statuses)
        out[std::to_string(status)] = {{"description", status == 409 ? "the unit is busy (Retry-After: seconds)"
                                                        : status == 503 ? "the unit is down"
                                                        : status == 502 ? "the device refused or failed"
                                                        : status == 404 ? "no such unit or command"
                                                        : status == 400 ? "bad input; nothing sent"
                                                                        : "refused"},
                                       {"content", {{"application/json", {{"schema", Ref("Error")}}}}}};
    return out;
}

Json JsonContent(const Json &schema) { return {{"application/json", {{"schema", schema}}}}; }

Json Param(const char *name, const char *where, const Json &schema, bool required, const char *description = "")
{
    Json p = {{"name", name}, {"in", where}, {"required", required}, {"schema", schema}};
    // An empty description is dropped instead of being shown as blank text.
    if (*description)
        p["description"] = description;
    return p;
}

Json Op(const std::string &summary, Json parameters, Json responses, Json body = nullptr)
{
    // A null body means the operation takes none and gets no "requestBody"; a body that is given
    // is always marked required.
    Json op = {{"summary", summary}, {"parameters", std::move(parameters)}, {"responses", std::move(responses)}};
    if (!body.is_null())
        op["requestBody"] = {{"required", true}, {"content", std::move(body)}};
    return op;
}

Json With(Json responses, const Json &more)
{
    // Works on its own copy of `responses`. A status in both takes the entry from `more`; a 200
    // joined with the errors 404 and 503 gives three.
    for (const auto &item : more.items())
        responses[item.key()] = item.value();
    return responses;
}

Json UnitId() { return Param("id", "path", {{"type", "string"}}, true, "the unit's serial, or p- and a hash of its path"); }

// The failures a route that goes through OnUnit can answer with: bad input, no such unit, busy,
// failed by the device, down.
Json DeviceErrors() { return Errors({400, 404, 409, 502, 503}); }

Json Done(const Json &schema, const char *description = "done")
{
    return Json{{"200", {{"description", description}, {"content", JsonContent(schema)}}}};
}

Json AnyObject() { return {{"type", "object"}}; }

Json TextContent(const char *description)
{
    return {{"200", {{"description", description}, {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}}}};
}

Json EventStream()
{
    return {{"200", {{"description", "server-sent events"}, {"content", {{"text/event-stream", {{"schema", {{"type", "string"}}}}}}}}}};
}

// The units, the catalogue, this document and the metrics.
void UnitPaths(Json &paths)
{
    // These paths are written by hand next to the routes, so a new route shows up in the document
    // only when it is added here too. Using [] twice on one path puts its GET and POST into the
    // same object.
    paths["/api/units"]["get"] =
        Op("every unit", Json::array(), Done({{"type", "object"}, {"properties", {{"units", {{"type", "array"}, {"items", Ref("Unit")}}}}}}));
    paths["/api/units/{id}"]["get"] = Op("one unit", {UnitId()}, With(Done(Ref("Unit")), Errors({404})));
    paths["/api/units/{id}/latency"]["get"] = Op("the last 300 polls' response times: [unix seconds, milliseconds]", {UnitId()},
                                                 With(Done(AnyObject()), Errors({404})));
    paths["/api/catalogue"]["get"] = Op("the tool's command catalogue", Json::array(), Done(AnyObject()));
    paths["/api/openapi.json"]["get"] = Op("this document", Json::array(), Done(AnyObject()));
    paths["/metrics"]["get"] = Op("Prometheus text format 0.0.4", Json::array(), TextContent("metrics"));
}

// The device tables and the byte strings.
void TablePaths(Json &paths)
{
    Json table = Param("table", "path", {{"type", "string"}, {"enum", {"a", "b"}}}, true);
    // Json::array says outright that this is a list; from nested braces alone, nlohmann picks
    // array or object by their shape.
    Json entry = {{"oneOf", Json::array({Json{{"type", "string"}, {"description", "a table file line: bits0to1=1 bits2to7=3 ..."}},
                                         Json{{"type", "object"}, {"description", "the fields of a line, as GET gives them"}}})}};
    paths["/api/units/{id}/tables/{table}"]["get"] =
        Op("read a device table back: entries as objects of their fields, and as table file lines",
           {UnitId(), table, Param("count", "query", {{"type", "integer"}, {"minimum", 0}, {"maximum", TABLE_B_CAPACITY}}, true)},
           With(Done(AnyObject()), DeviceErrors()));
    paths["/api/units/{id}/tables/{table}"]["post"] =
        Op("upload entries to a device table (an empty list empties it)", {UnitId(), table}, With(Done(AnyObject()), DeviceErrors()),
           JsonContent({{"type", "object"},
                        {"required", {"entries"}},
                        {"properties", {{"entries", {{"type", "array"}, {"items", entry}}}}}}));
    Json string_param = Param("string", "path", {{"type", "string"}, {"enum", {"a", "b"}}}, true);
    paths["/api/units/{id}/bytes/{string}"]["get"] =
        Op("read a byte string back",
           {UnitId(), string_param, Param("count", "query", {{"type", "integer"}, {"minimum", 0}, {"maximum", MAX_READ_BYTES}}, true)},
           With(Done(AnyObject()), DeviceErrors()));
    // The sizes in this summary are plain text, so they do not follow MAX_BYTES_A and MAX_BYTES_B,
    // whereas the count limit of the GET comes from its constant.
    paths["/api/units/{id}/bytes/{string}"]["post"] =
        Op("send a byte string (a: 1-64 bytes, b: 1-256)", {UnitId(), string_param}, With(Done(AnyObject()), DeviceErrors()),
           JsonContent({{"type", "object"}, {"required", {"hex"}}, {"properties", {{"hex", {{"type", "string"}}}}}}));
}

// The 0x1A3B blocks.
void BlockPaths(Json &paths)
{
    // Repeats the ranges of BlockHeader by hand; the two must be changed together. Only the id and
    // length are required, as ReadBlock takes 0 for a header field left out.
    Json header_params = Json::array({UnitId(), Param("flag", "query", {{"type", "integer"}, {"minimum", 0}, {"maximum", 255}}, false),
                                      Param("value32", "query", {{"type", "integer"}, {"minimum", 0}, {"maximum", 4294967295LL}}, false),
                                      Param("value16", "query", {{"type", "integer"}, {"minimum", 0}, {"maximum", 65535}}, false),
                                      Param("length", "query", {{"type", "integer"}, {"minimum", 0}, {"maximum", MAX_GET_1A3B_REPLY}}, true),
                                      Param("data", "query", {{"type", "string"}}, false, "the request's data in hex (at most 495 bytes)")});
    paths["/api/units/{id}/block"]["get"] =
        Op("read a 0x1A3B block of `length` bytes: {\"hex\": ...}", header_params, With(Done(AnyObject()), DeviceErrors()));
    paths["/api/units/{id}/block"]["post"] =
        Op("write a 0x1A3B block (at most 497 bytes)", {UnitId()}, With(Done(AnyObject()), DeviceErrors()),
           JsonContent({{"type", "object"},
                        {"required", {"hex"}},
                        {"properties", {{"flag", {{"type", "integer"}}}, {"value32", {{"type", "integer"}}}, {"value16", {{"type", "integer"}}}, {"hex", {{"type", "string"}}}}}}));
}

// The download, its events and the trace.
void StreamPaths(Json &paths)
{
    // No 502 here: by the time the device can fail, the 202 has been sent, and the failure is
    // reported in the end event.
    paths["/api/units/{id}/download"]["post"] =
        Op("start a download (at most 16 MiB): 504-byte blocks, then the wait for the status", {UnitId()},
           With({{"202", {{"description", "started"}, {"content", JsonContent(AnyObject())}}}}, Errors({400, 404, 409, 413, 503})),
           {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}});
    paths["/api/units/{id}/download/events"]["get"] =
        Op("the download's progress (event: progress) and end (event: end)",
           {UnitId(), Param("generation", "query", {{"type", "integer"}}, false, "the download to follow, as POST gave it; else the latest")},
           With(EventStream(), Errors({404, 503})));
    paths["/api/units/{id}/trace"]["get"] =
        Op("the unit's reports on the wire, decoded (event: report)", {UnitId()}, With(EventStream(), Errors({404, 503})));
}

// Profiles: save, apply, diff.
void ProfilePaths(Json &paths)
{
    paths["/api/units/{id}/profile"]["get"] =
        Op("the unit's settings as profile text (TOML, as `hidctl profile save` writes it)",
           {UnitId(), Param("with_tables", "query", {{"type", "integer"}, {"enum", {0, 1}}}, false),
            Param("index", "query", {{"type", "string"}}, false, "CMD=LIST as --index takes it (1A11=0-15); repeatable")},
           With(TextContent("the profile"), DeviceErrors()));
    Json result = {{"type", "object"},
                   {"properties", {{"unit", {{"type", "string"}}}, {"ok", {{"type", "boolean"}}},
                                   {"not_taken", {{"type", "array"}}}, {"error", Ref("Error")}}}};
    // Lists only errors of the request as a whole. How each unit fared stands in its own result,
    // with "ok" and, where it applies, "error".
    paths["/api/profile/apply"]["post"] =
        Op("apply a profile to one or several units at once; each unit's result", Json::array(),
           With(Done({{"type", "object"}, {"properties", {{"results", {{"type", "array"}, {"items", result}}}}}}), Errors({400, 404})),
           JsonContent({{"type", "object"},
                        {"required", {"units", "profile"}},
                        {"properties", {{"units", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                                        {"profile", {{"type", "string"}}},
                                        {"dry_run", {{"type", "boolean"}}}}}}));
    paths["/api/diff"]["get"] =
        Op("how two units' settings differ",
           {Param("a", "query", {{"type", "string"}}, true), Param("b", "query", {{"type", "string"}}, true),
            Param("all", "query", {{"type", "integer"}, {"enum", {0, 1}}}, false, "the read-only commands too"),
            Param("with_tables", "query", {{"type", "integer"}, {"enum", {0, 1}}}, false)},
           With(Done(AnyObject()), DeviceErrors()));
}

// A path per command of the catalogue: GET for its getter, POST for its setter.
void CommandPaths(Json &paths)
{
    // Every command gets a literal path instead of a {name} parameter, so that its own fields can
    // be typed. One without a getter or a permitted setter adds no path at all.
    for (const cli::Command &c : cli::Catalog()) {
        std::string path = std::string("/api/units/{id}/commands/") + c.name;
        if (c.get != nullptr) {
            Json parameters = Json::array({UnitId()});
            for (const cli::Field &f : c.get_index)
                parameters.push_back(Param(f.name, "query", Schema(f, true), true));
            // Index fields and outputs together, since GetCommand echoes the index in "values"
            // alongside what was read.
            std::vector<cli::Field> all = c.get_index;
            all.insert(all.end(), c.get_outputs.begin(), c.get_outputs.end());
            Json result = {{"type", "object"},
                           {"properties", {{"command", {{"type", "string"}, {"enum", {c.name}}}}, {"values", Object(all, false, true)}}}};
            paths[path]["get"] = Op(std::string("read: ") + c.summary, parameters, With(Done(result), DeviceErrors()));
        }
        // The same condition as in SetCommand and the catalogue, so the document offers no POST
        // that would be refused with 403.
        if (c.set != nullptr && !IsDownloadStep(c)) {
            Json result = {{"type", "object"},
                           {"properties", {{"command", {{"type", "string"}, {"enum", {c.name}}}},
                                           {"acknowledged", {{"type", "boolean"}}},
                                           {"values", Object(c.set_outputs, false, true)}}}};
            paths[path]["post"] = Op(std::string("write: ") + c.summary, {UnitId()}, With(Done(result), DeviceErrors()),
                                     JsonContent(Object(c.set_fields, true, true)));
        }
    }
}

// The error and unit objects, and the two ways to authenticate.
Json Components()
{
    // Mirrors by hand what SendError writes; "holder" is there only for some errors, so nothing is
    // marked required.
    Json error = {{"type", "object"},
                  {"properties", {{"error", {{"type", "object"},
                                             {"properties", {{"code", {{"type", "integer"}}},
                                                             {"name", {{"type", "string"}}},
                                                             {"message", {{"type", "string"}}},
                                                             {"holder", {{"type", "integer"}}}}}}}}}};
    // "nullable" is the OpenAPI 3.0 way to allow null and ties this schema to the version named in
    // OpenApi.
    Json unit = {{"type", "object"},
                 {"properties", {{"id", {{"type", "string"}}}, {"path", {{"type", "string"}}}, {"serial", {{"type", "string"}}},
                                 {"up", {{"type", "boolean"}}}, {"status", {{"type", "object"}, {"nullable", true}}},
                                 {"holder", {{"type", "integer"}, {"nullable", true}}},
                                 {"last_error", {{"type", "object"}, {"nullable", true}}}, {"busy", {{"type", "boolean"}}},
                                 {"exchanges", {{"type", "integer"}}}, {"failures", {{"type", "integer"}}},
                                 {"latency_ms", {{"type", "number"}, {"nullable", true}}}}}};
    return {{"schemas", {{"Error", error}, {"Unit", unit}}},
            {"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}},
                                 {"session", {{"type", "apiKey"}, {"in", "cookie"}, {"name", "hidctl_session"}}}}}};
}

} // namespace

Json OpenApi()
{
    Json paths = Json::object();
    UnitPaths(paths);
    TablePaths(paths);
    BlockPaths(paths);
    StreamPaths(paths);
    ProfilePaths(paths);
    CommandPaths(paths);
    return {{"openapi", "3.0.3"},
            {"info", {{"title", "hidctl serve"}, {"version", HIDCTL_SERVE_VERSION}}},
            {"security", {{{"bearer", Json::array()}}, {{"session", Json::array()}}}},
            {"paths", paths},
            {"components", Components()}};
}

} // namespace serve
