// The server's units: each attached unit is driven by one worker thread with a device context
// of its own. Requests for a unit run as jobs on its worker, one at a time, from a bounded
// queue; between jobs the worker polls the unit's status, and what it finds (up or down, the
// status bytes, the response time, the last error) is kept for /api/units and the metrics, so
// a reader never waits for the device. A watcher lists the attached units every second and
// takes up new ones; a unit that disappears stays listed, down, until it comes back.
#ifndef HIDCTL_SERVE_UNITS_H
#define HIDCTL_SERVE_UNITS_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "serve/trace.h"

struct HidLinkContext;

namespace serve {

class Metrics;

// A library call's outcome as the API reports it.
struct CallError {
    int code = 0;          // HidLinkLastError
    std::string name;      // HidLinkErrorName
    std::string message;   // the library's last ERROR:: line, or the server's words
    int holder = 0;        // the holder's process for HIDLINK_E_IN_USE
};

// A job's answer: the HTTP status and body it decided on.
struct JobResult {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

struct Job;

// What a job sees of its unit while it runs on the unit's worker thread.
class Unit;
struct JobContext {
    Unit &unit;
    // Times a library call, counts it as an exchange and leaves its code for Error().
    int Call(const std::function<int()> &call);
    // The last call's error as the API reports it.
    CallError Error() const;
    // The last call's code (HidLinkLastError right after it: later queries such as
    // HidLinkIsConnected set the context's code again).
    int Code() const { return code; }
    int code = 0;
    bool Stopping() const;
    // Between two steps of a long job (a download): the unit's regular poll when it is due.
    void PollIfDue(double &next_poll);
};

class Unit {
public:
    Unit(std::string id, std::string path, std::string serial, Metrics *metrics);
    ~Unit();
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    const std::string id, serial;
    std::string Path() const;
    // The unit came back at another node (a new hidraw number).
    void Repoint(const std::string &path);
    bool Connected() const;
    // Between two steps of a long job: the regular poll, when it is due.
    void PollIfDue(double &next_poll);

    void Start();
    // Asks the worker to stop: the call in flight ends at its next packet (cancel hook), the
    // unit is closed and the thread ends. Join() waits for it.
    void Stop();
    void Join();

    enum class Submit { RAN, BUSY, DOWN };
    // Runs `work` on the worker and waits for it. BUSY when the worker has been in one job for
    // more than kBusySeconds, or the job found no room in the queue or did not start within
    // that time (retry_after: seconds); DOWN when the unit is down (error: why).
    Submit Run(std::function<JobResult(JobContext &)> work, JobResult &result, int &retry_after,
               CallError &error);
    // Runs `work` on the worker without waiting (a download): false as Run's BUSY or DOWN.
    bool Launch(std::function<void(JobContext &)> work, int &retry_after, CallError &error, Submit &why);

    // A snapshot of what the worker last found, as the API's unit object.
    nlohmann::ordered_json Object() const;
    nlohmann::ordered_json Latency() const;
    bool Up() const;

    TraceRing trace;

    // The download in progress or last finished, for its event stream.
    struct Download {
        uint64_t generation = 0; // a new download: +1
        bool running = false;
        size_t sent = 0, total = 0;
        bool finished = false;
        nlohmann::ordered_json end; // the end event's data once finished
    };
    Download DownloadState() const;
    void SetDownload(const std::function<void(Download &)> &change);
    // Waits until the download changes from `seen` (or `milliseconds`).
    Download WaitDownload(const Download &seen, int milliseconds) const;

    // Set when the server is stopping: cancel hooks say stop, waits end.
    static std::atomic<bool> stopping;
    static constexpr int kBusySeconds = 3;
    static constexpr size_t kQueueLimit = 16;
    static constexpr size_t kLatencySamples = 300;

private:
    friend struct JobContext;
    void Loop();
    void OpenContext();
    void CloseContext();
    bool Next(double next_poll, std::shared_ptr<Job> &job);
    void AnswerLeft();
    void Poll();
    bool Reopen();
    void Record(int r, int code, double seconds, uint8_t hw, uint8_t sys, uint8_t main_status);
    void RunJob(const std::shared_ptr<Job> &job);
    static void OnLine(const char *line, void *self);
    static void OnTrace(int direction, const uint8_t *report, int length, void *self);
    static int OnCancel(void *self);
    bool Admit(int &retry_after, CallError &error, Submit &why);

    Metrics *metrics_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable room_; // a job left the queue
    mutable std::condition_variable download_changed_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stop_ = false;

    // The worker's findings, under lock_.
    std::string path_;
    bool up_ = false;
    bool connected_ = false;
    bool has_status_ = false;
    int hw_ = 0, sys_ = 0, main_ = 0;
    int holder_ = 0;
    CallError last_error_;
    bool has_error_ = false;
    double error_time_ = 0; // unix seconds of last_error_
    bool busy_ = false;
    double busy_since_ = 0;
    uint64_t exchanges_ = 0, failures_ = 0;
    double latency_ms_ = -1;
    std::deque<std::pair<double, double>> samples_;
    Download download_;

    // The worker thread's own.
    HidLinkContext *context_ = nullptr;
    std::string last_line_; // the library's last ERROR:: line
    double next_open_ = 0;
};

// The units the server holds: those -d names (all attached, by default), taken up as they
// are attached.
class Rack {
public:
    Rack(std::vector<std::string> names, Metrics *metrics);
    // Lists the attached units now and starts their workers; then a thread every second.
    void Start();
    void Stop();
    std::vector<std::shared_ptr<Unit>> Units() const;
    std::shared_ptr<Unit> Find(const std::string &id) const;

private:
    void Scan();
    bool Wanted(const std::string &path, const std::string &serial) const;
    std::vector<std::string> names_;
    Metrics *metrics_;
    mutable std::shared_mutex lock_; // every request finds its unit under it: readers share it
    std::vector<std::shared_ptr<Unit>> units_;
    std::thread watcher_;
    std::mutex wake_lock_;
    std::condition_variable wake_;
    bool stop_ = false;
};

// Seconds on the monotonic clock.
double Monotonic();
double UnixTime();

} // namespace serve

#endif
