// `hidctl --capture FILE.pcapng`: the reports of one run as a pcapng file in the record format
// of Linux usbmon (LINKTYPE_USB_LINUX_MMAPPED), so that Wireshark and tshark open it with the
// device's dissector exactly as they open a usbmon capture of the device.
//
// The file starts with the device's descriptors as an enumeration would show them (made up by
// the tool, with the device's vendor and product ID), so that Wireshark knows which device the
// reports belong to; then one interrupt-transfer record per report, fed by the library's wire
// trace: a report written as a submitted OUT transfer on endpoint 0x01 (the 64 bytes behind
// the report ID, as they travel on the bus), a report read as a completed IN transfer on
// endpoint 0x81, each with its time stamp.
//
// The file is checked with the command line and opened only once a device is open, so that a
// command line that is refused (or finds no device) leaves an earlier capture as it was. A
// regular file is replaced whole at the end of the run (Replacement), also when the command
// failed or was interrupted; a capture that could not be written whole leaves the earlier file
// as it was. A FIFO (or a device) is written record by record as the reports cross the wire,
// for a reader that shows them live: its open waits for the reader, and SIGINT or SIGTERM ends
// that wait; a reader that stops taking records holds the run up until a signal, after which
// it has a second more before the capture is given up.
//
// A rack run records each unit as a device of its own: unit k of the run (as rack.h numbers
// them) at address k, its descriptors first with a comment naming the unit ("hidctl unit
// SIM0002 at PATH"), the reports of all units in one file in the order they crossed the wire.
#ifndef HIDCTL_CLI_CAPTURE_H
#define HIDCTL_CLI_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct Unit;

// --capture FILE: checks FILE (a usage failure, exit 2 and nothing sent, when it cannot be
// written; "-" is refused, standard output carrying the results) and has every device
// opened from now on captured to it: the first device's open opens the capture.
void PlanCapture(const std::string &path);
// A rack run, once the units are known: opens the capture and writes each unit's descriptors.
void CaptureUnits(const std::vector<Unit> &units);
// Ends the capture of a command that ended with `code`. A command that needed no device and
// succeeded still writes one (the descriptors alone); one that failed before a device was
// open leaves FILE as it was. A capture that could not be written whole turns a success into
// a failure (exit 1); otherwise it is said on standard error.
void FinishCapture(int code);

} // namespace cli

#endif
