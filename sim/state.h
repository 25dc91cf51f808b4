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

// Applies the saved state of each device (by serial) to its model: what the device stores
// comes from the text (from power-on for a device the text does not name), and what belongs
// to the run stays as the model has it: the settings and faults, the counts, whether it is
// connected, and the reports in flight. False when the text is refused, with the reason
// (naming the field) in *error and no model changed. `others` receives the entries of serials
// not in `devices`, to be written back unchanged.
bool LoadStateText(const std::string &text, const StateDevice *devices, size_t count, std::string *error,
                   std::string *others = nullptr);

// What each device stores back to power-on, as for a missing or empty state file; what
// belongs to the run stays, as LoadStateText keeps it.
void ForgetStoredState(const StateDevice *devices, size_t count);

// True when the text is an emulator state file of any version, whole or cut short (it begins
// as StateText writes one): what a fresh start may replace.
bool IsStateText(const std::string &text);

// The state text of these devices, with the `others` entries that LoadStateText kept.
std::string StateText(const StateDevice *devices, size_t count, const std::string &others);

// The state file on disk. A save replaces the file whole (a new file beside it, renamed over
// it), so that reading it needs no lock; using the devices does: the advisory lock on
// FILE.lock, which a process takes when it begins to use its devices and lets go when it is
// done with them, so that processes on one file take turns and each begins from the state the
// one before it left.
//
// StateFileUse: FILE is the state file from now on. Checks that its folder takes new files and
//   loads it into the devices (a missing or empty file: devices with nothing stored); with
//   `fresh` it loads nothing, and the first save replaces the whole file, which must be
//   missing, empty or an emulator state (IsStateText). With `inUse` (the devices are in use)
//   FILE's lock is taken first, waiting as Take does (or kept, when it is the file whose lock
//   is held); without, no lock is held after it. Refused: false with the reason, the file in
//   use so far still in use and its lock as it was.
// StateFileTake: takes the lock of the file in use (when not held already), waiting while another process holds it
//   (after a second, with a line on standard error), then reads the file afresh into the
//   devices as Use does. False with the reason, the lock not held and nothing changed, when
//   the wait was ended (errno EINTR; see StateFileSetWaitCancel) or the file is refused now.
// StateFileRelease: lets the lock go; the file stays in use for the next Take.
// StateFileSave: writes the devices' state to a new file beside it (O_EXCL | O_NOFOLLOW, fsync)
//   and renames it over the old, only while this process holds the lock; otherwise it writes
//   nothing (true). False with the reason when the file cannot be written.
// StateFileClose: no state file from now on; the lock is let go.
// A forked child never holds its parent's lock: what it inherited is dropped (closed, not
// unlocked: the parent keeps it), so it writes nothing until it has taken the lock and read
// the file itself.
bool StateFileUse(const char *path, const StateDevice *devices, size_t count, std::string *error, bool fresh,
                  bool inUse);
bool StateFileTake(const StateDevice *devices, size_t count, std::string *error);
void StateFileRelease();
bool StateFileSave(const StateDevice *devices, size_t count, std::string *error);
void StateFileClose();
// True from a Use that succeeded until Close.
bool StateFileInUse();
// True while this process holds the file's lock.
bool StateFileHeld();
// Asked while Take (or Use) waits for the lock: every 10 ms, and at once after a signal
// handler has run. Non-zero ends the wait. With none (null, the default), a signal whose
// handler runs during the wait ends it.
void StateFileSetWaitCancel(int (*cancel)(void *arg), void *arg);
// The file of a run is the process's: these functions are called one at a time (the backend
// calls them under its process lock), as is LoadStateText, whose copies of the models are the
// process's. The models given to StateText and Save must not change while they run (the
// backend gives them copies).

} // namespace hidsim

#endif
