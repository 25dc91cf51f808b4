// The extension module behind the `hidctl` package: the library's own objects linked with
// Debian's hidapi (hidctl._native) or with the emulator (hidctl._native_sim), built from this
// one source. The library is process-wide state: this module holds at most one open Device,
// runs every library call with the GIL released under one lock, sends the link's lines to the
// `hidctl` logger and its wire trace to the open Device's `trace`.
#include "binding.h"

#include <pybind11/pybind11.h>

#include <cstring>
#include <mutex>
#include <string>

#include "commands/commands.h"
#include "download/download.h"
#include "link/link.h"
#include "tables/tables.h"

#ifdef HIDCTL_NATIVE_SIM
#include "hidapi_sim.h"
#include "model.h"
#endif

namespace hidpy {

namespace {

// Objects that live as long as the interpreter: never destroyed from C++ at exit.
struct Globals {
    py::object logger;
    py::object deviceError;
    py::object deviceBusy;
    py::object noDevice;
    py::object records;
    py::object out;
    py::object in;
    int error = 0;
    int info = 0;
};
Globals *g = nullptr;

std::mutex g_library;             // held for every library call
thread_local bool t_inside = false; // this thread is inside a library call (in a callback)
std::string g_messages;           // lines of the current call; under g_library
Device *g_open = nullptr;         // the open Device; under the GIL

void OnMessage(const char *line, void *)
{
    g_messages += line;
    py::gil_scoped_acquire gil;
    try {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            --n;
        bool error = strncmp(line, "ERROR::", 7) == 0;
        g->logger.attr("log")(error ? g->error : g->info, py::str(line, n));
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("hidctl logging");
    }
}

void OnTrace(int direction, const uint8_t *report, int length, void *)
{
    py::gil_scoped_acquire gil;
    if (g_open == nullptr || g_open->trace.is_none())
        return;
    try {
        py::object trace = g_open->trace; // the callback may replace it
        trace(direction == HIDLINK_TRACE_OUT ? g->out : g->in,
              py::bytes(reinterpret_cast<const char *>(report), static_cast<size_t>(length)));
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("hidctl trace");
    }
}

void SetTrace(Device &device, py::object trace)
{
    if (!trace.is_none() && !PyCallable_Check(trace.ptr()))
        throw py::type_error("hidctl: trace must be callable(direction, report) or None");
    device.trace = std::move(trace);
    if (&device != g_open)
        return;
    bool on = !device.trace.is_none();
    Locked(
        [on] {
            HidLinkSetTrace(on ? OnTrace : nullptr, nullptr);
            return 0;
        },
        nullptr);
}

[[noreturn]] void Raise(const py::object &type, const char *operation, const std::string &text,
                        int result = -1)
{
    PyErr_SetObject(type.ptr(), py::make_tuple(operation, text, result).ptr());
    throw py::error_already_set();
}

[[noreturn]] void RaiseOpenError(const char *path, const std::string &messages)
{
    std::string text = std::string("hidctl: cannot open ") + path;
    if (!messages.empty()) {
        std::string line = messages.substr(0, messages.find('\n'));
        text += ": " + line;
    }
    py::object type = g->deviceError;
    if (messages.find(" is in use") != std::string::npos)
        type = g->deviceBusy;
    else if (messages.find("ERROR::no 0451:6401 device at") != std::string::npos)
        type = g->noDevice;
    Raise(type, "open", text);
}

std::unique_ptr<Device> OpenPath(const std::string &path)
{
    if (g_open != nullptr)
        Raise(g->deviceBusy, "open",
              "hidctl: a device is already open in this process (" + g_open->path +
                  "); close it first");
    std::string messages;
    int result = Locked([&] { return HidLinkOpenPath(path.c_str()); }, &messages);
    if (result != 0)
        RaiseOpenError(path.c_str(), messages);
    auto device = std::make_unique<Device>();
    device->path = path;
    device->open = true;
    g_open = device.get();
    return device;
}

} // namespace

void Close(Device &device)
{
    if (!device.open)
        return;
    device.open = false;
    if (g_open == &device)
        g_open = nullptr;
    Locked(
        [] {
            HidLinkSetTrace(nullptr, nullptr);
            return HidLinkClose();
        },
        nullptr);
}

Device::~Device()
{
    try {
        Close(*this);
    } catch (...) {
        // Closed from inside a callback: the process's end closes it.
    }
}

namespace {

py::list ListDevices()
{
    enum { CAPACITY = 64 };
    static HidLinkDevice found[CAPACITY];
    int count = 0;
    std::string messages;
    py::list list;
    count = Locked([&] { return HidLinkListDevices(found, CAPACITY); }, &messages);
    if (count < 0)
        RaiseDeviceError("devices", "HidLinkListDevices", count, messages);
    for (int i = 0; i < count && i < CAPACITY; ++i)
        list.append(py::make_tuple(py::str(found[i].path), py::str(found[i].serial),
                                   found[i].interface_number, found[i].release_number));
    return list;
}

#ifdef HIDCTL_NATIVE_SIM
// Power-on state of the emulated device with these settings and faults (in the emulator's
// HIDCTL_SIM_CONFIG and HIDCTL_SIM_FAULTS forms).
void SimReset(const std::string &config, const std::string &faults)
{
    hidsim::Config parsedConfig = hidsim::DefaultConfig();
    hidsim::Faults parsedFaults = {};
    if (!hidsim::ParseConfig(config.c_str(), &parsedConfig))
        throw py::value_error("hidctl: the emulator cannot use sim_config \"" + config + "\"");
    if (!hidsim::ParseFaults(faults.c_str(), &parsedFaults))
        throw py::value_error("hidctl: the emulator cannot use sim_faults \"" + faults + "\"");
    Locked(
        [&] {
            hidsim::SimDeviceReset(&parsedConfig, &parsedFaults);
            return 0;
        },
        nullptr);
}
#endif

} // namespace

void CheckOpen(const Device &device)
{
    if (!device.open)
        throw py::value_error("hidctl: the Device is closed");
}

int RunLocked(int (*call)(void *), void *context, std::string *messages)
{
    if (t_inside)
        throw std::runtime_error(
            "hidctl: a device call from inside a trace or logging callback is not allowed");
    int result;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(g_library);
        t_inside = true;
        g_messages.clear();
        result = call(context);
        t_inside = false;
        if (messages != nullptr && result < 0)
            *messages = g_messages;
    }
    return result;
}

void RaiseDeviceError(const char *method, const char *function, int result,
                      const std::string &messages)
{
    std::string text = std::string("hidctl: ") + method + " failed (" + function + " returned " +
                       std::to_string(result) + ")";
    for (size_t at = 0; at < messages.size();) {
        size_t end = messages.find('\n', at);
        if (end == std::string::npos)
            end = messages.size();
        text += (at == 0 ? ": " : "; ") + messages.substr(at, end - at);
        at = end + 1;
    }
    Raise(g->deviceError, method, text, result);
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
    py::module_ logging = py::module_::import("logging");
    py::module_ errors = py::module_::import("hidctl._errors");
    g->logger = logging.attr("getLogger")("hidctl");
    g->error = logging.attr("ERROR").cast<int>();
    g->info = logging.attr("INFO").cast<int>();
    g->deviceError = errors.attr("DeviceError");
    g->deviceBusy = errors.attr("DeviceBusy");
    g->noDevice = errors.attr("NoDevice");
    g->records = py::module_::import("hidctl._records");
    g->out = py::str("out");
    g->in = py::str("in");
    // Nothing of the link reaches standard output: every line goes to the logger.
    HidLinkSetMessageHandler(OnMessage, nullptr);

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
        [](const Device &d) {
            return d.open && Locked([] { return HidLinkIsConnected(); }, nullptr) != 0;
        },
        "False once closed, or after a failed write or read closed the connection.");
    device.def_property(
        "trace", [](const Device &d) { return d.trace; }, SetTrace,
        "None, or a callable(direction, report) called for every report on the wire: direction "
        "'out' with the 65 bytes written (report ID first), 'in' with the bytes read.");
    device.def("close", Close, "Closes the connection (nothing happens when already closed).");
    device.def("__enter__", [](py::object self) { return self; });
    device.def("__exit__", [](Device &d, py::args) { Close(d); });
    device.def("__repr__", [](const Device &d) {
        return std::string("<hidctl.Device ") + d.path + (d.open ? "" : " (closed)") + ">";
    });
    BindCommands(device);
    BindSpecialCommands(device);

    m.def("open_path", OpenPath, py::arg("path"), "Opens the device at path (hidctl.open).");
    m.def("list_devices", ListDevices,
          "(path, serial, interface_number, release_number) of each attached device.");
    m.def("is_open", [] { return g_open != nullptr; }, "True while a Device is open.");
    m.def(
        "close_open",
        [] {
            if (g_open != nullptr)
                Close(*g_open);
        },
        "Closes the open Device, if any.");
#ifdef HIDCTL_NATIVE_SIM
    m.def("sim_reset", SimReset, py::arg("config"), py::arg("faults"),
          "Power-on state of the emulated device with these settings and faults.");
    m.attr("emulated") = true;
#else
    m.attr("emulated") = false;
#endif
}
