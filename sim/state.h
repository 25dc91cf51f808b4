// The device state kept between runs (HIDCTL_SIM_STATE=FILE): the text of a state file and
// its loader, and the file handling around them (lock, checks, safe replacement).
//
// The file is JSON:
//   {"format": "hidctl-sim-state", "version": 1,
//    "devices": [{"serial": "SIM0001", ...what the device stores...}, ...]}
// One entry per device, by serial. What a device stores: the parameter bytes kept per
// command ("kept": {"1A00": hex, ...}, only those written), the indexed settings, the 0x1A16
// words, the poll counters, the last download block, transfer control, the tables and byte
// strings (hex of their full capacity) and the 0x1A3B blocks. Not kept: the settings and
// faults (each run gives its own), the counts, and reports in flight (a half-received packet,
// queued replies). Every field is checked against its bound when loaded; a file that fails
// any check is refused whole, with the field named.
#ifndef HIDCTL_SIM_STATE_H
#define HIDCTL_SIM_STATE_H

#include <stddef.h>

#include <string>

#include "model.h"

namespace hidsim {

// The devices of one state file, in the order the backend presents them.
struct StateDevice {
    Model *model;
    const char *serial;
};

// Applies the saved state of each device (by serial) to its model, which holds the run's
// settings and faults; a device the text does not name is left as it is. False when the text
// is refused, with the reason (naming the field) in *error and no model changed. `others`
// receives the entries of serials not in `devices`, to be written back unchanged.
bool LoadStateText(const std::string &text, const StateDevice *devices, size_t count, std::string *error,
                   std::string *others = nullptr);

// True when the text is an emulator state file of any version, whole or cut short (it begins
// as StateText writes one): what a fresh start may replace.
bool IsStateText(const std::string &text);

// The state text of these devices, with the `others` entries that LoadStateText kept.
std::string StateText(const StateDevice *devices, size_t count, const std::string &others);

// The state file of a run: locked from Open until the process ends.
// Open: takes the advisory lock (waiting, with a message, while another run holds it), checks
// that the folder can be written, and loads the file into the devices (a missing or empty file
// is a fresh device). With `fresh` it loads nothing: the devices stay as they are and the
// first Save replaces the whole file, which must be empty, missing or an emulator state
// (IsStateText). Save: writes the devices' state to a new file beside it (O_EXCL |
// O_NOFOLLOW, fsync) and renames it over the old. Both false with the reason in *error.
bool StateFileOpen(const char *path, const StateDevice *devices, size_t count, std::string *error,
                   bool fresh = false);
bool StateFileSave(const StateDevice *devices, size_t count, std::string *error);
// Open refused keeps the file opened before (if any) in use; Close ends its use: the lock is
// let go and Save writes nothing until the next Open.
void StateFileClose();
// True from an Open that succeeded until Close: Save would write the file.
bool StateFileInUse();
// The file of a run is the process's: Open, Save, Close and InUse are called one at a time
// (the backend calls them under its process lock), as is LoadStateText, whose copies of the
// models are the process's. The models given to StateText and Save must not change while
// they run (the backend gives them copies).

} // namespace hidsim

#endif
