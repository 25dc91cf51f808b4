// pcapng writer for `hidctl --capture`. Every block is written little-endian, with the section
// header's byte-order magic saying so; readers swap the usbmon record headers with it.
#include "capture.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "device.h"
#include "interrupt.h"
#include "io.h"
#include "link/link.h"

namespace cli {
namespace {

struct Capture {
    std::mutex lock; // one record at a time: the units of a rack run write from their threads
    std::string path;
    Destination destination;
    Replacement replacement; // a regular file: its replacement, put in place at the end
    int fd = -1;             // where the records go
    bool planned = false;
    bool started = false;
    bool failed = false;     // a write to the file failed: nothing more is written
    int error = 0;           // the errno of that failure
    uint64_t next_urb = 1;
};

// After a signal, how long a live reader that takes no more still has for the records of the
// packet in flight.
constexpr int kReaderGraceMs = 1000;

// pcapng block types and the link type of the interface.
enum : uint32_t {
    BLOCK_SECTION_HEADER = 0x0A0D0D0A,
    BLOCK_INTERFACE = 0x00000001,
    BLOCK_ENHANCED_PACKET = 0x00000006,
    BYTE_ORDER_MAGIC = 0x1A2B3C4D,
    LINKTYPE_USB_LINUX_MMAPPED = 220
};
enum : uint16_t { OPT_END = 0, OPT_COMMENT = 1, OPT_SHB_USERAPPL = 4, OPT_IF_NAME = 2 };

// The usbmon record header (struct usbmon_packet of the mmapped interface): 64 bytes.
enum : uint8_t {
    URB_SUBMIT = 'S',
    URB_COMPLETE = 'C',
    XFER_INTERRUPT = 1,
    XFER_CONTROL = 2,
    ENDPOINT_IN = 0x80,
    NO_SETUP = '-',
    DATA_PRESENT = 0,
    NO_DATA_IN = '<',
};
enum { USBMON_HEADER = 64, BUS = 1, FIRST_ADDRESS = 1, ENDPOINT_OUT_ADDRESS = 0x01,
       ENDPOINT_IN_ADDRESS = 0x81, REPORT_BYTES = 64 };

struct Bytes {
    std::string data;
    void U8(uint32_t v) { data += static_cast<char>(v & 0xFF); }
    void U16(uint32_t v) { U8(v); U8(v >> 8); }
    void U32(uint32_t v) { U16(v & 0xFFFF); U16(v >> 16); }
    void U64(uint64_t v) { U32(static_cast<uint32_t>(v)); U32(static_cast<uint32_t>(v >> 32)); }
    void Raw(const uint8_t *p, size_t n) { data.append(reinterpret_cast<const char *>(p), n); }
    void Pad() { data.append((4 - data.size() % 4) % 4, '\0'); }
    void Option(uint16_t code, const std::string &value)
    {
        U16(code);
        U16(static_cast<uint32_t>(value.size()));
        data += value;
        Pad();
    }
};

bool WriteBlock(Capture *capture, uint32_t type, Bytes body)
{
    body.Pad();
    Bytes block;
    uint32_t total = static_cast<uint32_t>(body.data.size() + 12);
    block.U32(type);
    block.U32(total);
    block.data += body.data;
    block.U32(total);
    if (capture->failed || capture->fd < 0)
        return false;
    int signal_number = 0;
    int error = WriteAll(capture->fd, reinterpret_cast<const uint8_t *>(block.data.data()), block.data.size(),
                         kReaderGraceMs, &signal_number);
    if (error != 0) {
        capture->failed = true;
        capture->error = error;
    }
    return !capture->failed;
}

struct Urb {
    uint8_t address;          // the device's address on the bus
    uint64_t id;
    uint8_t type;
    uint8_t transfer;
    uint8_t endpoint;
    uint32_t urb_length;      // bytes the transfer asked for
    const uint8_t *setup;     // 8 bytes of a control request, or null
    const uint8_t *data;
    uint32_t data_length;     // bytes captured behind the header
};

bool WriteUrb(Capture *capture, const Urb &urb, const std::string &comment = "")
{
    timeval now {};
    gettimeofday(&now, nullptr);
    Bytes record;
    record.U64(urb.id);
    record.U8(urb.type);
    record.U8(urb.transfer);
    record.U8(urb.endpoint);
    record.U8(urb.address);
    record.U16(BUS);
    record.U8(urb.setup != nullptr ? 0 : NO_SETUP);
    record.U8(urb.data_length != 0 ? DATA_PRESENT : NO_DATA_IN);
    record.U64(static_cast<uint64_t>(now.tv_sec));
    record.U32(static_cast<uint32_t>(now.tv_usec));
    record.U32(0);  // status
    record.U32(urb.urb_length);
    record.U32(urb.data_length);
    if (urb.setup != nullptr)
        record.Raw(urb.setup, 8);
    else
        record.data.append(8, '\0');
    record.U32(urb.transfer == XFER_INTERRUPT ? 1 : 0);  // interval
    record.U32(0);  // start frame
    record.U32(0);  // transfer flags
    record.U32(0);  // iso descriptors
    record.Raw(urb.data, urb.data_length);

    uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
    Bytes body;
    body.U32(0);  // interface
    body.U32(static_cast<uint32_t>(micros >> 32));
    body.U32(static_cast<uint32_t>(micros));
    body.U32(static_cast<uint32_t>(record.data.size()));
    body.U32(static_cast<uint32_t>(record.data.size()));
    body.data += record.data;
    if (!comment.empty()) {
        body.Pad();
        body.Option(OPT_COMMENT, comment);
        body.U32(OPT_END);
    }
    return WriteBlock(capture, BLOCK_ENHANCED_PACKET, body);
}

// A GET_DESCRIPTOR request and its answer, as the host's enumeration of the device shows them.
// `comment`, when given, goes with the request.
bool WriteDescriptor(Capture *capture, uint8_t address, uint8_t type, const uint8_t *descriptor, uint16_t length,
                     const std::string &comment)
{
    const uint8_t setup[8] = {0x80, 0x06, 0x00, type, 0x00, 0x00, static_cast<uint8_t>(length),
                              static_cast<uint8_t>(length >> 8)};
    uint64_t id = capture->next_urb++;
    return WriteUrb(capture, {address, id, URB_SUBMIT, XFER_CONTROL, ENDPOINT_IN, length, setup, nullptr, 0},
                    comment) &&
           WriteUrb(capture, {address, id, URB_COMPLETE, XFER_CONTROL, ENDPOINT_IN, length, nullptr,
                              descriptor, length});
}

bool WriteDescriptors(Capture *capture, uint8_t address, const std::string &comment)
{
    const uint8_t device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                MY_VID & 0xFF, MY_VID >> 8, MY_PID & 0xFF, MY_PID >> 8,
                                0x00, 0x01, 0, 0, 0, 1};
    // One HID interface with an interrupt IN and an interrupt OUT endpoint of 64 bytes.
    const uint8_t configuration[41] = {
        9, 2, 41, 0, 1, 1, 0, 0x80, 50,
        9, 4, 0, 0, 2, 3, 0, 0, 0,
        9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0, 0,
        7, 5, ENDPOINT_IN_ADDRESS, 3, REPORT_BYTES, 0, 1,
        7, 5, ENDPOINT_OUT_ADDRESS, 3, REPORT_BYTES, 0, 1};
    return WriteDescriptor(capture, address, 1, device, sizeof device, comment) &&
           WriteDescriptor(capture, address, 2, configuration, sizeof configuration, "");
}

bool WriteHeader(Capture *capture, bool descriptors)
{
    Bytes header;
    header.U32(BYTE_ORDER_MAGIC);
    header.U16(1);  // version 1.0
    header.U16(0);
    header.U64(~uint64_t{0});  // section length not given
    header.Option(OPT_SHB_USERAPPL, "hidctl");
    header.U32(OPT_END);
    Bytes interface;
    interface.U16(LINKTYPE_USB_LINUX_MMAPPED);
    interface.U16(0);
    interface.U32(0);  // no snapshot length limit
    interface.Option(OPT_IF_NAME, "hidctl");
    interface.Option(OPT_COMMENT, "reports of device 0451:6401 as traced by hidctl; the descriptors "
                                  "are the tool's, not read from the device");
    interface.U32(OPT_END);
    return WriteBlock(capture, BLOCK_SECTION_HEADER, header) && WriteBlock(capture, BLOCK_INTERFACE, interface) &&
           (!descriptors || WriteDescriptors(capture, FIRST_ADDRESS, ""));
}

// One report in the shape of the library's trace hook: direction 0 = written (report ID
// first), 1 = read; context is the Capture. At the address of the calling thread's unit (1
// outside a rack run).
void CaptureReport(int direction, const uint8_t *report, int length, void *context)
{
    auto *capture = static_cast<Capture *>(context);
    if (capture == nullptr || report == nullptr || length <= 0)
        return;
    const Unit *unit = CurrentUnit();
    const auto address = static_cast<uint8_t>(unit != nullptr ? unit->number : FIRST_ADDRESS);
    std::lock_guard<std::mutex> lock(capture->lock);
    if (capture->fd < 0 || capture->failed)
        return;
    uint32_t n = static_cast<uint32_t>(length);
    if (direction == HIDLINK_TRACE_OUT) {
        // Report ID 0 (the device numbers no reports) does not travel on the bus.
        if (report[0] == 0) {
            ++report;
            --n;
        }
        WriteUrb(capture, {address, capture->next_urb++, URB_SUBMIT, XFER_INTERRUPT, ENDPOINT_OUT_ADDRESS, n,
                           nullptr, report, n});
    } else {
        WriteUrb(capture, {address, capture->next_urb++, URB_COMPLETE, XFER_INTERRUPT, ENDPOINT_IN_ADDRESS,
                           n, nullptr, report, n});
    }
}

Capture g_capture; // the trace hook holds on to it until the process ends

// Opens the capture once in the run (from the first device opened, or from the rack before
// its units), with the descriptors of the device at address 1 when `descriptors`.
void Start(Capture *capture, bool descriptors)
{
    std::lock_guard<std::mutex> lock(capture->lock);
    if (!capture->planned || capture->started)
        return;
    capture->started = true;
    const std::string name = Quote(capture->path);
    int error = 0;
    if (capture->destination.kind == Destination::REGULAR) {
        error = capture->replacement.Open(capture->destination.target);
        capture->fd = capture->replacement.fd();
    } else {
        int signal_number = 0;
        error = OpenDirect(capture->destination, &capture->fd, &signal_number);
        if (error == EINTR && signal_number != 0)
            Fail(InterruptExit(signal_number), "--capture: interrupted while waiting for a reader of " + name);
    }
    if (error != 0) {
        capture->fd = -1;
        Fail(EXIT_FAILED, "--capture: cannot write " + name + ": " + std::strerror(error));
    }
    WriteHeader(capture, descriptors);
}

void StartFromDevice(void *context) { Start(static_cast<Capture *>(context), true); }

} // namespace

void PlanCapture(const std::string &path)
{
    if (path == "-")
        Usage("--capture: standard output carries the results; give a FILE, or a FIFO for a live reader");
    g_capture.destination = CheckDestination(path, "--capture");
    g_capture.path = path;
    g_capture.planned = true;
    AddTraceConsumer(CaptureReport, &g_capture, StartFromDevice);
}

void CaptureUnits(const std::vector<Unit> &units)
{
    if (!g_capture.planned)
        return;
    Start(&g_capture, false);
    std::lock_guard<std::mutex> lock(g_capture.lock);
    for (const Unit &unit : units)
        WriteDescriptors(&g_capture, static_cast<uint8_t>(unit.number),
                         "hidctl unit " + unit.name + " at " + unit.path);
}

void FinishCapture(int code)
{
    Capture &capture = g_capture;
    if (!capture.planned)
        return;
    if (!capture.started) {
        if (code != EXIT_OK)
            return; // nothing was opened: an earlier file stays as it was
        Start(&capture, !IsRack());
    }
    std::lock_guard<std::mutex> lock(capture.lock);
    int error = capture.failed ? capture.error : 0;
    bool regular = capture.destination.kind == Destination::REGULAR;
    if (regular && error == 0)
        error = capture.replacement.Commit();
    else if (regular)
        capture.replacement.Abandon();
    else if (capture.fd >= 0 && close(capture.fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    capture.fd = -1;
    capture.failed = true; // no more records
    if (error == 0)
        return;
    if (regular && capture.replacement.replaced()) {
        WriteStderr("hidctl: --capture: " + Quote(capture.path) + ": written, but its folder could not be synced: " +
                    std::strerror(error) + "\n");
        if (code == EXIT_OK)
            Fail(EXIT_FAILED, "--capture: " + Quote(capture.path) + " may not outlast a crash");
        return;
    }
    // The reason goes with -v: scripts read this line as it always was.
    std::string message = "--capture: " + Quote(capture.path) + " could not be written whole";
    if (g_device.verbosity > 0)
        message += std::string(": ") + (error == EINTR ? "its reader took no more of it" : std::strerror(error)) +
                   (regular ? " (an earlier file is as it was)" : "");
    if (code == EXIT_OK)
        Fail(EXIT_FAILED, message);
    WriteStderr("hidctl: " + message + "\n");
}

} // namespace cli
