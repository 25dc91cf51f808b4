#include "serve/units.h"

#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "link/link.h"
#include "serve/metrics.h"

namespace serve {

using Json = nlohmann::ordered_json;

std::atomic<bool> Unit::stopping{false};

namespace {

// How often a worker asks its unit's status, and tries to open a unit that is down.
constexpr double kPollSeconds = 0.5;
constexpr double kReopenSeconds = 1.0;

Json ErrorJson(const CallError &e)
{
    return {{"code", e.code}, {"name", e.name}, {"message", e.message}};
}

} // namespace

double Monotonic()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double UnixTime()
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Job {
    std::function<JobResult(JobContext &)> work;
    std::function<void(JobContext &)> detached; // Launch: nobody waits
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    JobResult result;
};

// ---- JobContext: on the worker thread ----

int JobContext::Call(const std::function<int()> &call)
{
    unit.last_line_.clear();
    double start = Monotonic();
    int result = call();
    double seconds = Monotonic() - start;
    code = HidLinkLastError();
    unit.metrics_->Exchange(unit.id, code, seconds);
    std::lock_guard<std::mutex> guard(unit.lock_);
    ++unit.exchanges_;
    if (code != HIDLINK_OK && code != HIDLINK_E_NO_ACK) {
        ++unit.failures_;
        unit.last_error_ = Error();
        unit.has_error_ = true;
        unit.error_time_ = UnixTime();
    }
    return result;
}

CallError JobContext::Error() const
{
    CallError e;
    e.code = code;
    e.name = HidLinkErrorName(e.code);
    e.message = unit.last_line_;
    if (e.message.empty() && e.code == HIDLINK_E_CANCELLED)
        e.message = "interrupted";
    if (e.message.empty() && e.code != HIDLINK_OK)
        e.message = HidLinkIsConnected() ? "the device refused or did not answer"
                                         : "the device refused or did not answer (connection lost)";
    return e;
}

void JobContext::PollIfDue(double &next_poll) { unit.PollIfDue(next_poll); }

bool JobContext::Stopping() const { return Unit::stopping.load(std::memory_order_relaxed); }

// ---- Unit ----

Unit::Unit(std::string unit_id, std::string unit_path, std::string unit_serial, Metrics *metrics)
    : id(std::move(unit_id)), serial(std::move(unit_serial)), metrics_(metrics), path_(std::move(unit_path))
{
    metrics_->UnitSeen(id);
}

Unit::~Unit()
{
    Stop();
    Join();
}

void Unit::Start() { thread_ = std::thread(&Unit::Loop, this); }

void Unit::Stop()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    queued_.notify_all();
    room_.notify_all();
    trace.Wake();
    download_changed_.notify_all();
}

void Unit::Join()
{
    if (thread_.joinable())
        thread_.join();
}

void Unit::OnLine(const char *line, void *self)
{
    std::string text = line;
    if (text.rfind("ERROR::", 0) != 0)
        return;
    text = text.substr(7);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    static_cast<Unit *>(self)->last_line_ = text;
}

void Unit::OnTrace(int direction, const uint8_t *report, int length, void *self)
{
    static_cast<Unit *>(self)->trace.Add(direction, report, length);
}

int Unit::OnCancel(void *) { return Unit::stopping.load(std::memory_order_relaxed) ? 1 : 0; }

// The worker's own device context, with its hooks; on failure the unit stays down.
void Unit::OpenContext()
{
    context_ = HidLinkContextNew();
    if (context_ == nullptr) {
        std::lock_guard<std::mutex> guard(lock_);
        last_error_ = {HIDLINK_E_NO_CONTEXT, HidLinkErrorName(HIDLINK_E_NO_CONTEXT),
                       "no library context is free for this unit", 0};
        has_error_ = true;
        return;
    }
    HidLinkUse(context_);
    HidLinkSetMessageHandler(OnLine, this);
    HidLinkSetCancel(OnCancel, this);
    HidLinkSetTrace(OnTrace, this);
    HidLinkInit();
}

void Unit::CloseContext()
{
    if (context_ == nullptr)
        return;
    HidLinkClose();
    HidLinkSetTrace(nullptr, nullptr);
    HidLinkSetCancel(nullptr, nullptr);
    HidLinkExit();
    HidLinkUse(nullptr);
    HidLinkContextFree(context_);
    context_ = nullptr;
}

// Waits for a job until the next poll is due: false when the worker is to stop; else `job` is
// the next one (now busy), or stays null when the poll is due first.
bool Unit::Next(double next_poll, std::shared_ptr<Job> &job)
{
    std::unique_lock<std::mutex> guard(lock_);
    double wait = next_poll - Monotonic();
    if (wait > 0 && queue_.empty() && !stop_)
        queued_.wait_for(guard, std::chrono::duration<double>(wait), [&] { return stop_ || !queue_.empty(); });
    if (stop_)
        return false;
    if (!queue_.empty() && context_ != nullptr) {
        job = queue_.front();
        queue_.pop_front();
        room_.notify_one();
        busy_ = true;
        busy_since_ = Monotonic();
    }
    return true;
}

// Jobs still queued when the worker stops are answered: the server is going.
void Unit::AnswerLeft()
{
    std::deque<std::shared_ptr<Job>> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(queue_);
    }
    for (const auto &job : left) {
        if (job->detached) // a download that never started: its stream says so
            SetDownload([](Download &d) {
                d.running = false;
                d.finished = true;
                d.end = {{"ok", false}, {"code", HIDLINK_E_CANCELLED}, {"name", "HIDLINK_E_CANCELLED"},
                         {"message", "interrupted"}};
            });
        std::lock_guard<std::mutex> guard(job->lock);
        job->result = {503, R"({"error":{"code":12,"name":"HIDLINK_E_CANCELLED","message":"interrupted"}})"};
        job->done = true;
        job->changed.notify_all();
    }
}

void Unit::Loop()
{
    OpenContext();
    double next_poll = 0;
    for (;;) {
        std::shared_ptr<Job> job;
        if (!Next(next_poll, job))
            break;
        if (job) {
            RunJob(job);
            std::lock_guard<std::mutex> guard(lock_);
            busy_ = false;
        }
        if (Monotonic() >= next_poll && context_ != nullptr) {
            Poll();
            next_poll = Monotonic() + kPollSeconds;
        }
    }
    AnswerLeft();
    CloseContext();
    std::lock_guard<std::mutex> guard(lock_);
    up_ = false;
}

void Unit::RunJob(const std::shared_ptr<Job> &job)
{
    {
        std::lock_guard<std::mutex> guard(job->lock);
        job->started = true;
    }
    job->changed.notify_all();
    JobContext context{*this};
    JobResult result;
    if (!HidLinkIsConnected()) {
        CallError e;
        {
            std::lock_guard<std::mutex> guard(lock_);
            e = last_error_;
        }
        if (e.code == HIDLINK_OK)
            e = {HIDLINK_E_NOT_OPEN, HidLinkErrorName(HIDLINK_E_NOT_OPEN), "the unit is down", 0};
        Json error = ErrorJson(e);
        if (e.holder > 0)
            error["holder"] = e.holder;
        result = {503, Json({{"error", error}}).dump()};
        if (job->detached) {
            // a download: its stream says why it did not run
            SetDownload([&](Download &d) {
                d.running = false;
                d.finished = true;
                d.end = {{"ok", false}, {"code", e.code}, {"name", e.name}, {"message", e.message}};
            });
        }
    } else {
        try {
            if (job->detached)
                job->detached(context);
            else
                result = job->work(context);
        } catch (const std::exception &e) {
            result = {500, Json({{"error", {{"code", 0}, {"name", "HIDLINK_OK"},
                                            {"message", std::string("internal error: ") + e.what()}}}})
                               .dump()};
        }
        if (!HidLinkIsConnected()) {
            std::lock_guard<std::mutex> guard(lock_);
            connected_ = false;
            up_ = false;
        }
    }
    std::lock_guard<std::mutex> guard(job->lock);
    job->result = std::move(result);
    job->done = true;
    job->changed.notify_all();
}

// A unit down: opened again once kReopenSeconds have passed since the last try; true when it
// is open.
bool Unit::Reopen()
{
    double now = Monotonic();
    if (now < next_open_)
        return false;
    next_open_ = now + kReopenSeconds;
    last_line_.clear();
    std::string where = Path();
    if (HidLinkOpenPath(where.c_str()) != 0) {
        CallError e{HidLinkLastError(), HidLinkErrorName(HidLinkLastError()), last_line_, 0};
        if (e.code == HIDLINK_E_IN_USE)
            e.holder = HidLinkHolder();
        {
            std::lock_guard<std::mutex> guard(lock_);
            up_ = false;
            connected_ = false;
            has_status_ = false;
            holder_ = e.holder;
            last_error_ = e;
            has_error_ = true;
            error_time_ = UnixTime();
        }
        metrics_->Status(id, false, 0, 0, 0);
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    connected_ = true;
    holder_ = 0;
    return true;
}

void Unit::Poll()
{
    if (!HidLinkIsConnected() && !Reopen())
        return;
    uint8_t hw = 0, sys = 0, main_status = 0;
    last_line_.clear();
    double start = Monotonic();
    int r = GetStatus(&hw, &sys, &main_status);
    double seconds = Monotonic() - start;
    int code = HidLinkLastError();
    metrics_->Exchange(id, code, seconds);
    Record(r, code, seconds, hw, sys, main_status);
}

// What a status poll found (`r` its result, `code` its error), for /api/units and the metrics.
void Unit::Record(int r, int code, double seconds, uint8_t hw, uint8_t sys, uint8_t main_status)
{
    // Up: the unit answered, even with its error flag set; down: no answer or no connection.
    bool answered = r == 0 || code == HIDLINK_E_DEVICE_ERROR || code == HIDLINK_E_BAD_REPLY;
    bool connected = HidLinkIsConnected() != 0;
    double when = UnixTime();
    bool up = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++exchanges_;
        connected_ = connected;
        up_ = connected && answered;
        if (r == 0) {
            has_status_ = true;
            hw_ = hw;
            sys_ = sys;
            main_ = main_status;
            latency_ms_ = seconds * 1000;
            samples_.emplace_back(when, latency_ms_);
            while (samples_.size() > kLatencySamples)
                samples_.pop_front();
        } else {
            ++failures_;
            last_error_ = {code, HidLinkErrorName(code), last_line_.empty() ? "status: the device refused or did not answer" : last_line_, 0};
            has_error_ = true;
            error_time_ = when;
            if (!up_)
                has_status_ = false;
        }
        up = up_;
        hw = static_cast<uint8_t>(hw_); // an answer with the error flag keeps the last bytes read
        sys = static_cast<uint8_t>(sys_);
        main_status = static_cast<uint8_t>(main_);
    }
    metrics_->Status(id, up, hw, sys, main_status);
}

std::string Unit::Path() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return path_;
}

void Unit::Repoint(const std::string &new_path)
{
    std::lock_guard<std::mutex> guard(lock_);
    path_ = new_path;
    next_open_ = 0;
}

bool Unit::Connected() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
}

bool Unit::Admit(int &retry_after, CallError &error, Submit &why)
{
    // under lock_
    if (stop_ || stopping.load()) {
        why = Submit::DOWN;
        error = {HIDLINK_E_CANCELLED, HidLinkErrorName(HIDLINK_E_CANCELLED), "interrupted", 0};
        return false;
    }
    if (!connected_) {
        why = Submit::DOWN;
        error = last_error_;
        if (error.code == HIDLINK_OK)
            error = {HIDLINK_E_NOT_OPEN, HidLinkErrorName(HIDLINK_E_NOT_OPEN), "the unit is not open yet", 0};
        return false;
    }
    double busy_for = busy_ ? Monotonic() - busy_since_ : 0;
    if (queue_.size() >= kQueueLimit || busy_for > kBusySeconds) {
        why = Submit::BUSY;
        retry_after = kBusySeconds;
        if (download_.running && download_.sent > 0 && busy_for > 0) {
            double rate = static_cast<double>(download_.sent) / busy_for;
            double left = static_cast<double>(download_.total - download_.sent) / rate;
            retry_after = static_cast<int>(std::min(3600.0, std::ceil(left))) + 1;
        }
        return false;
    }
    return true;
}

Unit::Submit Unit::Run(std::function<JobResult(JobContext &)> work, JobResult &result, int &retry_after,
                       CallError &error)
{
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBusySeconds);
    {
        // A full queue is waited on, within the time a job may wait to start: its jobs are a
        // few of the device's milliseconds each, and only a unit busy for seconds is busy.
        std::unique_lock<std::mutex> guard(lock_);
        room_.wait_until(guard, deadline, [&] { return queue_.size() < kQueueLimit || stop_ || stopping.load(); });
        Submit why = Submit::RAN;
        if (!Admit(retry_after, error, why))
            return why;
        queue_.push_back(job);
    }
    queued_.notify_one();
    std::unique_lock<std::mutex> wait(job->lock);
    if (!job->changed.wait_until(wait, deadline, [&] { return job->started || job->done; })) {
        wait.unlock();
        std::lock_guard<std::mutex> guard(lock_);
        auto at = std::find(queue_.begin(), queue_.end(), job);
        if (at != queue_.end()) {
            queue_.erase(at);
            room_.notify_one();
            retry_after = kBusySeconds;
            return Submit::BUSY;
        }
        wait.lock(); // it started meanwhile
    }
    job->changed.wait(wait, [&] { return job->done; });
    result = std::move(job->result);
    return Submit::RAN;
}

bool Unit::Launch(std::function<void(JobContext &)> work, int &retry_after, CallError &error, Submit &why)
{
    auto job = std::make_shared<Job>();
    job->detached = std::move(work);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!Admit(retry_after, error, why))
            return false;
        if (busy_ || !queue_.empty() || download_.running) {
            why = Submit::BUSY;
            retry_after = kBusySeconds;
            return false;
        }
        queue_.push_back(job);
        ++download_.generation;
        download_.running = true;
        download_.finished = false;
        download_.sent = 0;
        download_.total = 0;
        download_.end = nullptr;
    }
    queued_.notify_one();
    download_changed_.notify_all();
    return true;
}

Unit::Download Unit::DownloadState() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return download_;
}

void Unit::SetDownload(const std::function<void(Download &)> &change)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        change(download_);
    }
    download_changed_.notify_all();
}

Unit::Download Unit::WaitDownload(const Download &seen, int milliseconds) const
{
    std::unique_lock<std::mutex> guard(lock_);
    download_changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] {
        return stop_ || download_.generation != seen.generation || download_.sent != seen.sent ||
               download_.finished != seen.finished || download_.total != seen.total;
    });
    return download_;
}

void Unit::PollIfDue(double &next_poll)
{
    if (Monotonic() < next_poll)
        return;
    Poll();
    next_poll = Monotonic() + kPollSeconds;
}

bool Unit::Up() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return up_;
}

Json Unit::Object() const
{
    std::lock_guard<std::mutex> guard(lock_);
    Json u = {{"id", id}, {"path", path_}, {"serial", serial}, {"up", up_}};
    if (has_status_ && up_)
        u["status"] = {{"HWStatus", hw_}, {"SysStatus", sys_}, {"MainStatus", main_}};
    else
        u["status"] = nullptr;
    u["holder"] = holder_ > 0 ? Json(holder_) : Json();
    if (has_error_) {
        u["last_error"] = ErrorJson(last_error_);
        u["last_error"]["time"] = error_time_; // kept after the unit recovers
    } else {
        u["last_error"] = nullptr;
    }
    u["busy"] = busy_;
    u["exchanges"] = exchanges_;
    u["failures"] = failures_;
    u["latency_ms"] = latency_ms_ >= 0 ? Json(latency_ms_) : Json();
    if (download_.running)
        u["download"] = {{"sent", download_.sent}, {"total", download_.total}};
    return u;
}

nlohmann::ordered_json Unit::Latency() const
{
    std::lock_guard<std::mutex> guard(lock_);
    nlohmann::ordered_json samples = nlohmann::ordered_json::array();
    for (const auto &s : samples_)
        samples.push_back({s.first, s.second});
    return {{"unit", id}, {"samples", samples}};
}

// ---- Rack ----

namespace {

std::string Resolved(const std::string &name)
{
    char real[PATH_MAX];
    if (name.find('/') == std::string::npos || realpath(name.c_str(), real) == nullptr)
        return name;
    return real;
}

bool UrlSafe(const std::string &text)
{
    if (text.empty() || text.size() > 63)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.'))
            return false;
    return text != "." && text != "..";
}

std::string PathId(const std::string &path)
{
    uint32_t hash = 2166136261u; // FNV-1a
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 16777619u;
    }
    char id[16];
    std::snprintf(id, sizeof id, "p-%08x", hash);
    return id;
}

} // namespace

Rack::Rack(std::vector<std::string> names, Metrics *metrics) : names_(std::move(names)), metrics_(metrics) {}

bool Rack::Wanted(const std::string &path, const std::string &serial) const
{
    if (names_.empty())
        return true;
    for (const std::string &name : names_) {
        if (name == "all" || name == path || (!serial.empty() && name == serial))
            return true;
        if (name.find('/') != std::string::npos && Resolved(name) == Resolved(path))
            return true;
    }
    return false;
}

void Rack::Scan()
{
    std::vector<HidLinkDevice> devices(16);
    int n = 0;
    for (;;) {
        n = HidLinkListDevices(devices.data(), static_cast<int>(devices.size()));
        if (n < 0)
            return;
        if (static_cast<size_t>(n) <= devices.size())
            break;
        devices.resize(static_cast<size_t>(n));
    }
    devices.resize(static_cast<size_t>(n));
    std::vector<std::shared_ptr<Unit>> started;
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        for (const HidLinkDevice &d : devices) {
            std::string path = d.path, serial = d.serial;
            bool known = false;
            for (const auto &u : units_)
                known = known || u->Path() == path;
            if (known || !Wanted(path, serial))
                continue;
            // A unit that came back at another node (a new hidraw number) is the same unit.
            std::shared_ptr<Unit> back;
            for (const auto &u : units_)
                if (!serial.empty() && u->serial == serial && !u->Connected()) {
                    bool listed = false;
                    for (const HidLinkDevice &other : devices)
                        listed = listed || u->Path() == other.path;
                    if (!listed)
                        back = u;
                }
            if (back) {
                back->Repoint(path);
                continue;
            }
            if (units_.size() >= HIDLINK_MAX_CONTEXTS)
                continue;
            int sharing = 0;
            for (const HidLinkDevice &other : devices)
                sharing += serial == other.serial;
            std::string id = serial;
            bool taken = false;
            for (const auto &u : units_)
                taken = taken || u->id == id;
            if (sharing != 1 || taken || !UrlSafe(id) || id.rfind("p-", 0) == 0)
                id = PathId(path);
            auto unit = std::make_shared<Unit>(id, path, serial, metrics_);
            units_.push_back(unit);
            started.push_back(unit);
        }
    }
    for (const auto &unit : started)
        unit->Start();
}

void Rack::Start()
{
    HidLinkInit();
    Scan();
    watcher_ = std::thread([this] {
        std::unique_lock<std::mutex> guard(wake_lock_);
        while (!stop_) {
            wake_.wait_for(guard, std::chrono::seconds(1), [&] { return stop_; });
            if (stop_)
                break;
            guard.unlock();
            Scan();
            guard.lock();
        }
    });
}

void Rack::Stop()
{
    {
        std::lock_guard<std::mutex> guard(wake_lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable())
        watcher_.join();
    std::vector<std::shared_ptr<Unit>> units = Units();
    for (const auto &u : units)
        u->Stop();
    for (const auto &u : units)
        u->Join();
    HidLinkExit();
}

std::vector<std::shared_ptr<Unit>> Rack::Units() const
{
    std::shared_lock<std::shared_mutex> guard(lock_);
    return units_;
}

std::shared_ptr<Unit> Rack::Find(const std::string &id) const
{
    std::shared_lock<std::shared_mutex> guard(lock_);
    for (const auto &u : units_)
        if (u->id == id)
            return u;
    return nullptr;
}

} // namespace serve
