// `hidctl --capture FILE.pcapng`: the reports of one run as a pcapng file in the record format
// of Linux usbmon (LINKTYPE_USB_LINUX_MMAPPED), so that Wireshark and tshark open it with the
// device's dissector exactly as they open a usbmon capture of the device.
//
// The file starts with the device's descriptors as an enumeration would show them (made up by
// the tool, with the device's vendor and product ID), so that Wireshark knows which device the
// reports belong to; then one interrupt-transfer record per report, fed by the library's wire
// trace: a report written as a submitted OUT transfer on endpoint 0x01 (the 64 bytes behind
// the report ID, as they travel on the bus), a report read as a completed IN transfer on
// endpoint 0x81, each with its time stamp. Every record is flushed as it is written, so a run
// that is interrupted leaves a readable file.
//
// A rack run records each unit as a device of its own: unit k of the run (as rack.h numbers
// them) at address k, its descriptors first with a comment naming the unit ("hidctl unit
// SIM0002 at PATH"), the reports of all units in one file in the order they crossed the wire.
#ifndef HIDCTL_CLI_CAPTURE_H
#define HIDCTL_CLI_CAPTURE_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace cli {

struct Unit;

struct Capture {
    std::mutex lock; // one record at a time: the units of a rack run write from their threads
    FILE *file = nullptr;
    uint64_t next_urb = 1;
    bool failed = false; // a write to the file failed
};

// Creates the file and writes the section header, the interface and (with `descriptors`) the
// descriptors of the device at address 1.
bool CaptureOpen(Capture *capture, const std::string &path, bool descriptors);
// The descriptors of unit `number` (its address), the request carrying `comment`.
bool CaptureAddUnit(Capture *capture, int number, const std::string &comment);
// One report in the shape of the library's trace hook: direction 0 = written (report ID
// first), 1 = read; context is the Capture. At the address of the calling thread's unit (1
// outside a rack run).
void CaptureReport(int direction, const uint8_t *report, int length, void *context);
// Closes the file: false when any write to it failed.
bool CaptureClose(Capture *capture);

// Captures every report of the devices opened from now on to `path`. A file that cannot be
// created is a usage failure (exit 2, nothing sent). In a rack run the units' descriptors
// follow with CaptureUnits once the units are known.
void StartCapture(const std::string &path, bool rack);
void CaptureUnits(const std::vector<Unit> &units);
// Ends the capture of a command that ended with `code`: a capture that could not be written
// whole turns a success into a failure (exit 1); otherwise it is said on standard error.
void FinishCapture(int code);

} // namespace cli

#endif
