// The extension module behind the `hidctl` package: the library's own objects linked with
// Debian's hidapi (hidctl._native) or with the emulator (hidctl._native_sim), built from this
// one source. Each Device has a device context of its own, with its own lock, message handler,
// wire trace and cancel hook: its calls run on its context in the calling thread with the GIL
// released, and calls on different Devices run at once. The link's lines go to the `hidctl`
// logger and into the Device's failure messages; the GIL is taken again only for the
// callbacks (trace, logging) and, now and then between two packets, to see whether a signal
// (Ctrl-C) asks the call to stop. What a callback raises stops the call at its next packet and
// is raised when the call returns.
//
// The emulator's module sets the emulator up itself before its first use, from the same
// environment as the emulator's programs, so that a refusal is an exception and not the end of
// the process; an open's faults (sim_faults) are that open's emulated device's until it closes.
#include "binding.h"

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "download/download.h"
#include "link/link.h"
#include "tables/tables.h"

#ifdef HIDCTL_NATIVE_SIM
#include "hidapi_sim.h"
#include "model.h"
#include "state.h"
#endif

namespace hidpy {

#ifdef HIDCTL_NATIVE_SIM
// The faults an open asked for on its emulated device, and what the device had before.
struct OwnFaults {
    unsigned index;
    hidsim::Faults before;
};
#endif

namespace {

// Objects that live as long as the interpreter: never destroyed from C++ at exit.
struct Globals {
    py::object logger;
    py::object fromCode; // hidctl._errors.from_code
    py::object errorCode; // hidctl._codes.ErrorCode
    py::object records;
    py::object out;
    py::object in;
    int error = 0;
    int info = 0;
    unsigned long mainThread = 0; // Python's main thread, where signal handlers run
};
Globals *g = nullptr;

// The calls on the default context (the device list, the emulator's set-up): held by no Device.
Device *g_default = nullptr;
std::vector<Device *> g_open;       // the open Devices; under the GIL
int g_opening = 0;                  // opens under way; under the GIL
thread_local Device *t_call = nullptr; // the Device whose call this thread runs (in a callback)

// How often, at most, a call between two packets takes the GIL to run the signal handlers:
// often enough that Ctrl-C stops it at once, seldom enough that a busy interpreter in other
// threads (each take may wait for its switch interval, 5 ms) does not slow the transfer.
constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL{50};
thread_local std::chrono::steady_clock::time_point t_nextSignalCheck;
thread_local int t_mainThread = -1; // this thread is Python's main thread: 1, 0, -1 not known

bool OnMainThread()
{
    if (t_mainThread < 0)
        t_mainThread = PyThread_get_thread_ident() == g->mainThread ? 1 : 0;
    return t_mainThread == 1;
}

// With the GIL: the Python error being set becomes the exception `device`'s running call
// raises when it returns (the first one only).
void Stash(Device &device)
{
    if (device.pendingType != nullptr) {
        PyErr_Clear();
        return;
    }
    PyErr_Fetch(&device.pendingType, &device.pendingValue, &device.pendingTrace);
}

// With the GIL, in the calling thread of `device`'s call: runs the signal handlers (on the
// main thread, the only one where Python runs them); true when one raised (KeyboardInterrupt),
// which then stops the call.
bool SignalRaised(Device &device)
{
    if (device.pendingType != nullptr)
        return true;
    if (!OnMainThread() || PyErr_CheckSignals() == 0)
        return false;
    Stash(device);
    return true;
}

// A callback of `device`'s call (or close) raised: whatever it raised, KeyboardInterrupt from a
// signal's handler included, stops the call at its next packet and is raised when it returns.
// A callback of no call of that Device (the lines of a Device closed by the garbage collector
// inside another one's call) has no caller to raise to: sys.unraisablehook reports it.
void CallbackRaised(Device *device, py::error_already_set &e, const char *where)
{
    if (device != nullptr && device == t_call) {
        e.restore();
        Stash(*device);
        return;
    }
    e.discard_as_unraisable(where);
}

// Asked by the library between two packets of a transfer, without the GIL.
int CancelHook(void *arg)
{
    Device &device = *static_cast<Device *>(arg);
    if (device.pendingType != nullptr)
        return 1;
    if (!OnMainThread())
        return 0;
    auto now = std::chrono::steady_clock::now();
    if (now < t_nextSignalCheck)
        return 0;
    bool stop;
    {
        py::gil_scoped_acquire gil;
        stop = SignalRaised(device);
    }
    t_nextSignalCheck = std::chrono::steady_clock::now() + SIGNAL_CHECK_INTERVAL;
    return stop ? 1 : 0;
}

#ifdef HIDCTL_NATIVE_SIM
// Asked by the emulator, without the GIL, every 10 ms while an open waits for the lock of the
// state file that another process is using: Ctrl-C (a signal whose Python handler raises) ends
// the wait, and the open raises what the handler raised, as a long call does. Python runs its
// signal handlers on its main thread only; an open in another thread waits on.
int SimWaitCancel(void *)
{
    Device *device = t_call;
    if (device == nullptr)
        return 0;
    if (device->pendingType != nullptr)
        return 1;
    if (!OnMainThread())
        return 0;
    py::gil_scoped_acquire gil;
    return SignalRaised(*device) ? 1 : 0;
}

// Called by the emulator, without the GIL, in the thread whose close of a connection could not
// save the state file: the reason is that Device's, which its close raises. A connection closes
// only under a call or a close of its Device (t_call).
void SimSaveFailed(const char *reason, void *)
{
    if (t_call != nullptr && t_call->saveFailure.empty())
        t_call->saveFailure = reason;
}
#endif

void OnMessage(const char *line, void *context)
{
    Device *device = context != nullptr ? static_cast<Device *>(context) : g_default;
    device->messages += line;
    py::gil_scoped_acquire gil;
    try {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            --n;
        bool error = strncmp(line, "ERROR::", 7) == 0;
        py::dict extra;
        extra["device"] = device == g_default ? py::object(py::none()) : py::object(py::str(device->path));
        g->logger.attr("log")(error ? g->error : g->info, py::str(line, n), py::arg("extra") = extra);
    } catch (py::error_already_set &e) {
        CallbackRaised(device, e, "hidctl logging");
    }
    if (device == t_call)
        SignalRaised(*device);
}

void OnTrace(int direction, const uint8_t *report, int length, void *context)
{
    Device &device = *static_cast<Device *>(context);
    py::gil_scoped_acquire gil;
    if (device.trace.is_none())
        return;
    try {
        py::object trace = device.trace; // the callback may replace it
        trace(direction == HIDLINK_TRACE_OUT ? g->out : g->in,
              py::bytes(reinterpret_cast<const char *>(report), static_cast<size_t>(length)));
    } catch (py::error_already_set &e) {
        CallbackRaised(&device, e, "hidctl trace");
    }
    SignalRaised(device);
}

[[noreturn]] void Raise(const char *operation, const std::string &text, int result, int code)
{
    py::object error = g->fromCode(operation, text, result, code);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void RaiseCallbackRefused()
{
    throw std::runtime_error(
        "hidctl: a device call from inside a trace or logging callback is not allowed");
}

void SetTrace(Device &device, py::object trace)
{
    if (!trace.is_none() && !PyCallable_Check(trace.ptr()))
        throw py::type_error("hidctl: trace must be callable(direction, report) or None");
    if (t_call != nullptr && t_call != &device)
        RaiseCallbackRefused();
    device.trace = std::move(trace);
    if (!device.open)
        return;
    HidLinkTraceHandler hook = device.trace.is_none() ? nullptr : OnTrace;
    if (t_call == &device) { // from its own trace: this thread holds it, on its context
        HidLinkSetTrace(hook, &device);
        return;
    }
    Locked(
        device,
        [&] {
            HidLinkSetTrace(hook, &device);
            return 0;
        },
        nullptr);
}

#ifdef HIDCTL_NATIVE_SIM
// The emulated device behind a path of the emulator's list: SIM_DEVICE_PATH is device 0, the
// same with ":" and k + 1 device k.
unsigned SimIndex(const std::string &path)
{
    const std::string base = hidsim::SIM_DEVICE_PATH;
    if (path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 && path[base.size()] == ':')
        return static_cast<unsigned>(std::strtoul(path.c_str() + base.size() + 1, nullptr, 10) - 1);
    return 0;
}

// This thread holds the open `device`: its emulated device has `faults` until the close.
void TakeFaults(Device &device, const hidsim::Faults &faults)
{
    unsigned index = SimIndex(device.path);
    hidsim::Model *model = hidsim::SimDevice(index);
    device.faults = new OwnFaults{index, model->faults};
    hidsim::ModelSetFaults(model, &faults);
}

// This thread holds `device`, still open: its emulated device gets back the faults it had
// before the open. A device that its faults disconnected is plugged in again: what it stores
// stays, the rest starts from power-on, as a device unplugged and plugged in again.
void UndoFaults(Device &device)
{
    OwnFaults *own = device.faults;
    if (own == nullptr)
        return;
    device.faults = nullptr;
    hidsim::Model *model = hidsim::SimDevice(own->index);
    if (hidsim::ModelConnected(model)) {
        hidsim::ModelSetFaults(model, &own->before);
    } else {
        hidsim::StateDevice listed = {model, ""};
        std::string stored = hidsim::StateText(&listed, 1, "");
        hidsim::Config config = model->config;
        hidsim::ModelReset(model, &config, &own->before);
        std::string error;
        hidsim::LoadStateText(stored, &listed, 1, &error);
    }
    delete own;
}
#endif

// This thread holds `device` (or nobody else can reach it): its context goes back to the pool,
// closing the connection first. The lines of the close are the Device's (device calls there are
// refused); what a handler raises is left pending on the Device.
void FreeContext(Device &device)
{
    if (device.context == nullptr)
        return;
    Device *outer = t_call;
    t_call = &device;
#ifdef HIDCTL_NATIVE_SIM
    UndoFaults(device);
#endif
    HidLinkContextFree(device.context);
    t_call = outer;
    device.context = nullptr;
}

// With the GIL: what a callback raised during the Device's close, raised (`raise`) or, with
// no caller to take it, reported through sys.unraisablehook.
void RaiseClosePending(Device &device, bool raise)
{
    std::string saveFailure;
    saveFailure.swap(device.saveFailure);
    if (!saveFailure.empty()) {
        // The emulator could not keep what the Device did: said as a DeviceError, or as a note
        // on what a callback raised, which goes first.
        saveFailure = "hidctl-sim: " + saveFailure;
        if (device.pendingType != nullptr) {
            PyErr_Restore(device.pendingType, device.pendingValue, device.pendingTrace);
            device.pendingType = device.pendingValue = device.pendingTrace = nullptr;
            AddNote(saveFailure.c_str());
            PyErr_Fetch(&device.pendingType, &device.pendingValue, &device.pendingTrace);
        } else {
            py::object error = g->fromCode("close", saveFailure, -1, static_cast<int>(HIDLINK_E_INIT));
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
            if (raise) {
                AddNote("hidctl: the Device is closed");
                throw py::error_already_set();
            }
            PyErr_WriteUnraisable(nullptr);
            return;
        }
    }
    if (device.pendingType == nullptr)
        return;
    PyErr_Restore(device.pendingType, device.pendingValue, device.pendingTrace);
    device.pendingType = device.pendingValue = device.pendingTrace = nullptr;
    if (raise) {
        AddNote("hidctl: close had finished when this was raised");
        throw py::error_already_set();
    }
    PyErr_WriteUnraisable(nullptr);
}

void Forget(Device &device)
{
    device.open = false;
    g_open.erase(std::remove(g_open.begin(), g_open.end(), &device), g_open.end());
}

#ifdef HIDCTL_NATIVE_SIM
std::mutex g_setUpLock;
bool g_setUp = false; // the emulator is set up; under g_setUpLock

// A device count the emulator takes (HIDCTL_SIM_DEVICES): empty, or a decimal number from 1
// to SIM_DEVICES_MAX.
bool CountAccepted(const std::string &text)
{
    if (text.empty())
        return true;
    char *end = nullptr;
    unsigned long n = std::strtoul(text.c_str(), &end, 10);
    return text[0] >= '0' && text[0] <= '9' && *end == 0 && n >= 1 && n <= hidsim::SIM_DEVICES_MAX;
}

std::string Environment(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

// Before the emulator's first use: its set-up from HIDCTL_SIM_CONFIG, HIDCTL_SIM_FAULTS,
// HIDCTL_SIM_DEVICES and HIDCTL_SIM_STATE, as its programs take them, where a refusal, which
// ends those programs, raises the emulator's line: ValueError for the settings, DeviceError
// (HIDLINK_E_INIT: the emulator, this module's HID library, could not be set up) for a state
// file. Nothing is set up then, and the next use tries again.
void EnsureSimSetUp(const char *operation)
{
    // Read with the GIL held: os.environ writes with it.
    std::string config = Environment("HIDCTL_SIM_CONFIG");
    std::string faults = Environment("HIDCTL_SIM_FAULTS");
    std::string devices = Environment("HIDCTL_SIM_DEVICES");
    std::string refused;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(g_setUpLock);
        if (g_setUp)
            return;
        const char *why = SimSetUp(config.c_str(), faults.c_str(), devices.c_str());
        if (why == nullptr) {
            g_setUp = true;
            return;
        }
        refused = why;
    }
    // Which was refused, from the emulator's own parsers: the settings, or else the file.
    hidsim::Config parsedConfig;
    hidsim::Faults parsedFaults;
    bool settings = !hidsim::ParseConfig(config.c_str(), &parsedConfig) ||
                    !hidsim::ParseFaults(faults.c_str(), &parsedFaults) || !CountAccepted(devices);
    if (settings)
        throw py::value_error("hidctl-sim: " + refused);
    Raise(operation, "hidctl-sim: " + refused, -1, HIDLINK_E_INIT);
}

// An emulator setting given to the package: text without a NUL (which would end it early).
void CheckText(const char *name, const std::string &text)
{
    if (text.find('\0') != std::string::npos)
        throw py::value_error(std::string("hidctl: ") + name +
                              " holds a NUL character; the emulator's settings are text");
}

hidsim::Faults ParsedFaults(const std::string &text)
{
    CheckText("sim_faults", text);
    hidsim::Faults faults = {};
    hidsim::ParseError error;
    if (!hidsim::ParseFaults(text.c_str(), &faults, &error))
        throw py::value_error("hidctl: the emulator cannot use sim_faults \"" + text + "\": " + error.text);
    return faults;
}
#endif

// Opens the device at `path` on a context of its own; with `faults` (the emulator's module),
// its emulated device has those faults until the Device is closed.
std::unique_ptr<Device> OpenPath(const std::string &path, const py::object &faults)
{
#ifdef HIDCTL_NATIVE_SIM
    EnsureSimSetUp("open");
    bool ownFaults = !faults.is_none();
    hidsim::Faults parsedFaults = ownFaults ? ParsedFaults(faults.cast<std::string>()) : hidsim::Faults{};
#else
    if (!faults.is_none())
        throw py::value_error("hidctl: faults are for the emulator (sim=True)");
#endif
    HidLinkContext *context = nullptr;
    Locked(
        *g_default,
        [&] {
            context = HidLinkContextNew();
            return 0;
        },
        nullptr);
    if (context == nullptr)
        Raise("open",
              "hidctl: cannot open " + path + ": all " + std::to_string(HIDLINK_MAX_CONTEXTS) +
                  " device contexts of the library are taken by open Devices; close one first",
              -1, HIDLINK_E_NO_CONTEXT);
    auto device = std::make_unique<Device>();
    device->path = path;
    device->context = context;
    device->openedBy = static_cast<int>(getpid());
    Device *d = device.get();
    Failure failure;
    failure.method = "open";
    std::string stateRefusal; // the emulator's reason, when it refused its state file
    ++g_opening;
    int result;
    try {
        result = Locked(
            *d,
            [&] {
                HidLinkSetMessageHandler(OnMessage, d);
                HidLinkSetCancel(CancelHook, d);
                int opened = HidLinkOpenPath(path.c_str());
#ifdef HIDCTL_NATIVE_SIM
                if (opened == 0 && ownFaults)
                    TakeFaults(*d, parsedFaults);
                const char *refusal = opened != 0 ? SimLastRefusal() : nullptr;
                if (refusal != nullptr)
                    stateRefusal = refusal;
#endif
                return opened;
            },
            &failure);
    } catch (...) {
        --g_opening;
        throw;
    }
    --g_opening;
    if (result != 0 && !stateRefusal.empty()) // the emulator, this module's HID library, refused it
        Raise("open", "hidctl: cannot open " + path + ": hidctl-sim: " + stateRefusal, -1, HIDLINK_E_INIT);
    if (result != 0) {
        std::string text = "hidctl: cannot open " + path;
        if (!failure.messages.empty())
            text += ": " + failure.messages.substr(0, failure.messages.find('\n'));
        Raise("open", text, -1, failure.code); // the Device's destructor frees the context
    }
    device->open = true;
    g_open.push_back(d);
    return device;
}

} // namespace

void Close(Device &device)
{
    // From a callback of its own call the close would pull the connection from under it: refused,
    // with nothing changed.
    if (t_call == &device || (device.running > 0 && device.runningThread == PyThread_get_thread_ident()))
        throw std::runtime_error("hidctl: a Device is not closed from inside a callback of its own "
                                 "call; close it once the call has returned");
    if (t_call != nullptr)
        RaiseCallbackRefused();
    if (device.inherited) // the parent's: this child leaves its connection alone
        return;
    Forget(device);
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(device.lock);
        FreeContext(device);
    }
    RaiseClosePending(device, true);
}

Device::~Device()
{
    Forget(*this);
    if (context == nullptr || inherited)
        return;
    // Nobody holds it any more: no call of another thread can be running on it. The GIL is let
    // go also inside another Device's callback: the emulator's close takes its process lock,
    // under which an open's wait asks for the GIL (SimWaitCancel).
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(lock);
        FreeContext(*this);
    }
    RaiseClosePending(*this, false);
}

namespace {

py::list ListDevices()
{
    enum { CAPACITY = 64 };
    static HidLinkDevice found[CAPACITY];
#ifdef HIDCTL_NATIVE_SIM
    EnsureSimSetUp("devices");
#endif
    Failure failure;
    failure.method = "devices";
    py::list list;
    int count = Locked(*g_default, [&] { return HidLinkListDevices(found, CAPACITY); }, &failure);
    if (count < 0)
        RaiseDeviceError("devices", "HidLinkListDevices", count, failure);
    for (int i = 0; i < count && i < CAPACITY; ++i)
        list.append(py::make_tuple(py::str(found[i].path), py::str(found[i].serial),
                                   found[i].interface_number, found[i].release_number));
    return list;
}

// Every Device closed, also after one whose close raised; the first one's exception is raised
// at the end.
void CloseAll()
{
    std::vector<Device *> open = g_open;
    std::exception_ptr first;
    for (Device *device : open) {
        try {
            Close(*device);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

// In a child forked from this process: the parent's Devices are not this child's. Each is
// closed for the child's calls (ValueError naming the parent) and left alone otherwise: its
// connection, its device's hold and the emulator's state stay the parent's.
void AfterForkInChild()
{
    for (Device *device : g_open) {
        device->open = false;
        device->inherited = true;
    }
    g_open.clear();
    g_opening = 0;
}

#ifdef HIDCTL_NATIVE_SIM
// Power-on state of every emulated device with these settings (in the emulator's
// HIDCTL_SIM_CONFIG form) and no faults, `count` devices listed. Refused while an emulated
// Device is open: its device would change under it.
void SimReset(const std::string &config, int count)
{
    CheckText("sim_config", config);
    hidsim::Config parsedConfig = hidsim::DefaultConfig();
    hidsim::ParseError error;
    if (!hidsim::ParseConfig(config.c_str(), &parsedConfig, &error))
        throw py::value_error("hidctl: the emulator cannot use sim_config \"" + config + "\": " + error.text);
    if (count < 1 || count > hidsim::SIM_DEVICES_MAX)
        throw py::value_error("hidctl: sim_devices = " + std::to_string(count) + " is outside 1 to " +
                              std::to_string(hidsim::SIM_DEVICES_MAX));
    if (!g_open.empty())
        Raise("open",
              "hidctl: new emulator settings restart every emulated device, and " +
                  std::to_string(g_open.size()) + " of them " + (g_open.size() == 1 ? "is" : "are") +
                  " open (" + g_open.front()->path + (g_open.size() > 1 ? ", ..." : "") +
                  "); close them first",
              -1, HIDLINK_E_IN_USE);
    if (g_opening > 0)
        Raise("open", "hidctl: new emulator settings restart every emulated device, and another "
                      "thread is opening one; close it first", -1, HIDLINK_E_IN_USE);
    Locked(
        *g_default,
        [&] {
            // In place of the environment's set-up, if it has not run yet.
            std::lock_guard<std::mutex> hold(g_setUpLock);
            hidsim::SimDeviceReset(&parsedConfig, nullptr, static_cast<unsigned>(count));
            g_setUp = true;
            return 0;
        },
        nullptr);
}

unsigned SimDeviceCount()
{
    EnsureSimSetUp("open");
    unsigned count = 0;
    Locked(
        *g_default,
        [&] {
            count = hidsim::SimDeviceCount();
            return 0;
        },
        nullptr);
    return count;
}
#endif

// Runs the library call of a RunLocked on the Device's context and leaves the thread as it was,
// also when the call throws.
class OnContext {
public:
    explicit OnContext(Device &device) : previous_(HidLinkCurrent())
    {
        HidLinkUse(device.context);
        t_call = &device;
    }
    ~OnContext()
    {
        t_call = nullptr;
        HidLinkUse(previous_);
    }
    OnContext(const OnContext &) = delete;
    OnContext &operator=(const OnContext &) = delete;

private:
    HidLinkContext *previous_;
};

} // namespace

void CheckOpen(const Device &device)
{
    if (device.inherited)
        throw py::value_error("hidctl: this Device belongs to process " + std::to_string(device.openedBy) +
                              ", which opened it; a forked child opens a device of its own");
    if (!device.open)
        throw py::value_error("hidctl: the Device is closed");
}

void AddNote(const std::string &note)
{
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr) {
        PyObject *added = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        if (added == nullptr)
            PyErr_Clear(); // not an exception that takes notes: raised as it is
        Py_XDECREF(added);
    }
    PyErr_Restore(type, value, trace);
}

void SetLastError(Device &device, int code) { device.lastError.store(code, std::memory_order_relaxed); }

bool StopRequested(Device &device)
{
    if (device.pendingType != nullptr) {
        PyErr_Restore(device.pendingType, device.pendingValue, device.pendingTrace);
        device.pendingType = device.pendingValue = device.pendingTrace = nullptr;
        return true;
    }
    return OnMainThread() && PyErr_CheckSignals() != 0;
}

namespace {

// How a call ended, for the exception a callback of it (or a signal) raised.
std::string Outcome(const char *method, int result, int code)
{
    std::string name = HidLinkErrorName(code);
    if (code == HIDLINK_E_CANCELLED && strcmp(method, "open") == 0) // its wait for the emulator's state file
        return std::string("hidctl: open stopped waiting, nothing opened (") + name + ")";
    if (code == HIDLINK_E_CANCELLED)
        return std::string("hidctl: ") + method + " stopped between two packets (" + name + ")";
    if (result >= 0)
        return std::string("hidctl: ") + method + " had finished (" + name + ") when this was raised";
    return std::string("hidctl: ") + method + " failed (" + name + ")";
}

} // namespace

int RunLocked(Device &device, int (*call)(void *), void *context, Failure *failure)
{
    if (t_call != nullptr)
        RaiseCallbackRefused();
    int result = 0;
    int code = HIDLINK_OK;
    bool closed = false;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(device.lock);
        if (device.context == nullptr && &device != g_default) {
            closed = true; // by another thread since the call checked
        } else {
            OnContext on(device);
            device.messages.clear();
            result = call(context);
            code = HidLinkLastError();
            device.lastError.store(code, std::memory_order_relaxed);
            if (failure != nullptr) {
                failure->result = result;
                failure->code = code;
                if (result < 0)
                    failure->messages = device.messages;
            }
        }
    }
    if (closed)
        throw py::value_error("hidctl: the Device is closed");
    const char *method = failure != nullptr ? failure->method : nullptr;
    if (device.pendingType != nullptr) {
        PyErr_Restore(device.pendingType, device.pendingValue, device.pendingTrace);
        device.pendingType = device.pendingValue = device.pendingTrace = nullptr;
    } else if (method == nullptr || !OnMainThread() || PyErr_CheckSignals() == 0) {
        return result;
    }
    // A callback raised, or Ctrl-C came in during the call: that is what the caller gets.
    if (method != nullptr)
        AddNote(Outcome(method, result, code));
    throw py::error_already_set();
}

void RaiseDeviceError(const char *method, const char *function, int result, const Failure &failure)
{
    std::string text = std::string("hidctl: ") + method + " failed (" + function + " returned " +
                       std::to_string(result) + ")";
    if (result >= 0) // a write that went out and was never acknowledged
        text = std::string("hidctl: ") + method + " was sent, and the device never acknowledged it (" +
               function + " returned " + std::to_string(result) + "): it may or may not have applied it";
    const std::string &messages = failure.messages;
    for (size_t at = 0; at < messages.size();) {
        size_t end = messages.find('\n', at);
        if (end == std::string::npos)
            end = messages.size();
        text += (at == 0 ? ": " : "; ") + messages.substr(at, end - at);
        at = end + 1;
    }
    Raise(method, text, result, failure.code);
}

Device &DeviceOf(PyObject *self)
{
    // CPython has checked that self is a Device (or of a subclass) before the call.
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    py::detail::value_and_holder held = instance->get_value_and_holder();
    if (!held.holder_constructed())
        throw py::type_error("hidctl: this Device was not made by hidctl.open");
    return *held.value_ptr<Device>();
}

void TakeArguments(const char *method, const Field *fields, size_t count, PyObject *const *args,
                   Py_ssize_t nargs, PyObject *kwnames, py::handle *out)
{
    auto plural = [](size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); };
    if (static_cast<size_t>(nargs) > count)
        throw py::type_error(std::string("hidctl: ") + method + ": takes " + plural(count) +
                             ", " + std::to_string(nargs) + " given");
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(name, fields[i].name) != 0)
            ++i;
        if (i == count)
            throw py::type_error(std::string("hidctl: ") + method + ": no argument named " +
                                 py::str(name).cast<std::string>());
        if (out[i])
            throw py::type_error(std::string("hidctl: ") + method + ": " + fields[i].name +
                                 " given twice");
        out[i] = args[nargs + k];
    }
    for (size_t i = 0; i < count; ++i)
        if (!out[i])
            throw py::type_error(std::string("hidctl: ") + method + ": " + fields[i].name +
                                 " is missing");
}

PyObject *ErrorFromException()
{
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "hidctl: unknown C++ exception");
    }
    return nullptr;
}

void AddMethod(py::class_<Device> &cls, PyMethodDef *def)
{
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    py::object method = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, def));
    if (!method)
        throw py::error_already_set();
    cls.attr(def->ml_name) = method;
}

long long TakeInt(const char *method, const Field &field, py::handle value)
{
    PyObject *object = value.ptr();
    py::object index;
    if (!PyLong_Check(object)) {
        if (PyFloat_Check(object) || !PyIndex_Check(object))
            throw py::type_error(std::string("hidctl: ") + method + ": " + field.name +
                                 " must be an integer, not " + Py_TYPE(object)->tp_name);
        index = py::reinterpret_steal<py::object>(PyNumber_Index(object));
        if (!index)
            throw py::error_already_set();
        object = index.ptr();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    bool ok = overflow == 0 && v >= field.min && v <= field.max;
    if (ok && field.choiceCount > 0) {
        ok = false;
        for (int i = 0; i < field.choiceCount; ++i)
            ok = ok || v == field.choices[i];
    }
    if (!ok) {
        std::string allowed;
        if (field.choiceCount > 0) {
            for (int i = 0; i < field.choiceCount; ++i)
                allowed += (i ? " or " : "") + std::to_string(field.choices[i]);
        } else {
            allowed = std::to_string(field.min) + " to " + std::to_string(field.max);
        }
        throw py::value_error(std::string("hidctl: ") + method + ": " + field.name + " = " +
                              py::str(value).cast<std::string>() + " is outside " + allowed +
                              "; nothing sent");
    }
    return v;
}

py::object Record(const char *name) { return g->records.attr(name); }

py::object MakeRecord(const py::object &type, py::tuple values)
{
    // What a namedtuple's __new__ does (tuple.__new__(cls, values)), without its Python frame.
    py::tuple args = py::make_tuple(std::move(values));
    PyObject *record = PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject *>(type.ptr()), args.ptr(), nullptr);
    if (record == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(record);
}

} // namespace hidpy

using namespace hidpy;

PYBIND11_MODULE(HIDCTL_NATIVE_NAME, m)
{
    m.doc() = "hidctl's library for the 0451:6401 device (internal: use the hidctl package)";
    g = new Globals();
    g_default = new Device();
    py::module_ logging = py::module_::import("logging");
    py::module_ errors = py::module_::import("hidctl._errors");
    g->logger = logging.attr("getLogger")("hidctl");
    g->error = logging.attr("ERROR").cast<int>();
    g->info = logging.attr("INFO").cast<int>();
    g->fromCode = errors.attr("from_code");
    g->errorCode = py::module_::import("hidctl._codes").attr("ErrorCode");
    g->records = py::module_::import("hidctl._records");
    g->out = py::str("out");
    g->in = py::str("in");
    g->mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    // Nothing of the link reaches standard output: every line goes to the logger. The Devices'
    // contexts get a handler of their own at open.
    HidLinkSetMessageHandler(OnMessage, nullptr);
#ifdef HIDCTL_NATIVE_SIM
    SimSetWaitCancel(SimWaitCancel, nullptr);
    SimSetSaveFailure(SimSaveFailed, nullptr);
#endif

    // Local to this module: the device and the emulator module each register their own.
    py::class_<Device> device(m, "Device", py::module_local());
    device.doc() = "An open 0451:6401 device (from hidctl.open); a context manager that closes "
                   "the connection on exit.";
    device.def_property_readonly("path", [](const Device &d) { return d.path; },
                                 "The path the device was opened by.");
    device.def_property_readonly("closed", [](const Device &d) { return !d.open; },
                                 "True once close() was called.");
    device.def_property_readonly(
        "connected",
        [](Device &d) {
            return d.open && Locked(d, [] { return HidLinkIsConnected(); }, nullptr) != 0;
        },
        "False once closed, or after a failed write or read closed the connection.");
    device.def_property_readonly(
        "last_error",
        [](const Device &d) { return g->errorCode(d.lastError.load(std::memory_order_relaxed)); },
        "The library's code (an ErrorCode) of the Device's last call: HIDLINK_OK after a "
        "success, HIDLINK_E_NO_ACK after a write the device never acknowledged.");
    device.def_property(
        "trace", [](const Device &d) { return d.trace; }, SetTrace,
        "None, or a callable(direction, report) called for every report on the wire: direction "
        "'out' with the 65 bytes written (report ID first), 'in' with the bytes read.");
    device.def("close", Close,
               "Closes the connection (nothing happens when already closed); refused "
               "(RuntimeError) from a callback of the Device's own call.");
    device.def("__reduce_ex__", [](const Device &, py::object) -> py::object {
        throw py::type_error("hidctl: a Device is made by hidctl.open(); it cannot be copied or pickled");
    });
    device.def("__enter__", [](py::object self) { return self; });
    device.def("__exit__", [](Device &d, py::args) { Close(d); });
    device.def("__repr__", [](const Device &d) {
        return std::string("<hidctl.Device ") + d.path + (d.open ? "" : " (closed)") + ">";
    });
    BindCommands(device);
    BindSpecialCommands(device);
    // Only open_path makes a Device (pybind11 makes its instances without calling __new__): one
    // made through the class would have no connection, and its calls would read memory never
    // written.
    device.attr("__new__") = py::cpp_function([](py::args, py::kwargs) -> py::object {
        throw py::type_error("hidctl: a Device is made by hidctl.open(), not by its class");
    });

#ifdef HIDCTL_NATIVE_SIM
    m.def("open_path", OpenPath, py::arg("path"), py::arg("faults") = py::none(),
          "Opens the emulated device at path (hidctl.open); faults, in the HIDCTL_SIM_FAULTS "
          "form, are its faults until the Device is closed.");
#else
    m.def("open_path", [](const std::string &path) { return OpenPath(path, py::none()); }, py::arg("path"),
          "Opens the device at path (hidctl.open).");
#endif
    m.def("after_fork_in_child", AfterForkInChild,
          "In a forked child: the parent's open Devices are refused to it and left alone.");
    m.def("list_devices", ListDevices,
          "(path, serial, interface_number, release_number) of each attached device.");
    m.def("open_count", [] { return g_open.size(); }, "How many Devices of this module are open.");
    m.def("close_all", CloseAll, "Closes every open Device of this module.");
    m.def("error_name", [](int code) { return std::string(HidLinkErrorName(code)); },
          py::arg("code"), "The library's name of an error code (HidLinkErrorName).");
#ifdef HIDCTL_NATIVE_SIM
    m.def("sim_reset", SimReset, py::arg("config"), py::arg("devices"),
          "Power-on state of every emulated device with these settings and no faults, devices "
          "of them listed; refused (DeviceBusy) while one is open.");
    m.def("sim_device_count", SimDeviceCount, "How many emulated devices are listed.");
    m.attr("emulated") = true;
#else
    m.attr("emulated") = false;
#endif
}
