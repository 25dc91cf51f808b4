// The emulator backend: the hid_* functions over emulated devices, in process.
//
// Programs linked with libhidctl-sim set the devices up through the environment, read once,
// at the first hid_* call:
//   HIDCTL_SIM_CONFIG   the devices' settings (hidsim::ParseConfig)
//   HIDCTL_SIM_FAULTS   their faults (hidsim::ParseFaults)
//   HIDCTL_SIM_DEVICES  how many devices hid_enumerate lists, 1 (the default) to SIM_DEVICES_MAX
//   HIDCTL_SIM_STATE    FILE: the devices' state kept in FILE from one run to the next (state.h):
//                       checked and loaded then; locked from an open that finds no device of
//                       the process open (which reads FILE afresh) to the close that leaves
//                       none open, and saved at every close, so that processes on one FILE
//                       take turns and an idle one holds no lock. A forked child writes FILE
//                       only once it has taken the lock itself: the devices it inherited are
//                       its parent's, and what it does with them is not kept.
//   HIDCTL_SIM_CONTROL  PATH: a Unix socket made there (0600) on which lines unplug, plug and
//                       fault the devices one by one while the program runs (control.h)
//   HIDCTL_SIM_UNPLUGGED  N,M...: those devices (from 1) start unplugged, as after the socket's
//                       `unplug N`: not listed from the program's first call on, until `plug N`
//                       attaches them at power-on (a unit plugged in after the program started)
// A setting that is refused stops the program before any device is used: the reason and the
// valid keys on standard error, exit status 2. A state file that is refused (not a state file,
// a field out of bounds, another version, a folder that cannot be written) stops it with
// exit status 1, the file and the field named. SimSetUp is the same set-up without exiting;
// SimSetSaveFailure and SimLastRefusal let a program tell a failed save or a file refused at a
// later open itself instead.
//
// Threads: the set-up happens once, under a lock, whichever thread calls first (the others
// wait for it). Each device has its own model, replies and handle; a device is open through
// one handle at a time in the process (hid_open_path gives NULL with errno EBUSY until that
// handle is closed; ENODEV for a device gone, ENOENT for a path not listed), and calls on
// different devices' handles run at once, each device under its own lock. Every close saves
// the state file with every device as it is then, one close at a time, and drops the replies
// still queued for the host (what the device holds stays: a packet half received is
// continued by the next open's reports). hid_enumerate gives
// each caller a list of its own. The functions below that reset or set up the devices are
// for a moment when no other thread uses them.
#ifndef HIDCTL_SIM_HIDAPI_SIM_H
#define HIDCTL_SIM_HIDAPI_SIM_H

#include "model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the emulated devices up from these texts in place of the environment's (null: none
 * given), then loads HIDCTL_SIM_STATE when it is set: settings as HIDCTL_SIM_CONFIG, faults as
 * HIDCTL_SIM_FAULTS, devices as HIDCTL_SIM_DEVICES (a decimal count; null or "" for one).
 * Every device starts at power-on; with HIDCTL_SIM_STATE unset they keep no state file from
 * then on. HIDCTL_SIM_CONTROL is read again too: a new path is listened on (and the old socket
 * removed), the same one kept, none set stops the listening; a path that cannot be listened
 * on is refused like a bad setting. So is HIDCTL_SIM_UNPLUGGED: the devices it names are
 * unplugged once all are set up (and the state file loaded). Returns null when done;
 * otherwise the reason, a line of text that stays valid until the next call, and nothing is
 * changed (the devices keep the state file they had, and a refused file is never written).
 * Handles open before stay open. */
const char *SimSetUp(const char *config, const char *faults, const char *devices);

/* Before the first hid_* call: the devices start from power-on instead of loading
 * HIDCTL_SIM_STATE, and their state replaces the whole file at the first close. The file is
 * locked as for any run, and still refused (exit status 1, the file left as it is) when it is
 * not an emulator state file. */
void SimStartFresh(void);

/* While the emulator waits for its state file's lock (an open that finds no device of the
 * process open takes it, and another process holds it), `cancel` is asked every 10 ms and at
 * once after a signal handler of the program has run: non-zero ends the wait, and the open
 * fails (hid_open_path gives NULL with errno EINTR) with nothing loaded. With no hook (null,
 * the default) a signal whose handler runs during the wait ends it. The hook is the process's
 * and may be asked on any thread that opens a device. */
void SimSetWaitCancel(int (*cancel)(void *arg), void *arg);

/* A state file that cannot be saved at a close (its folder removed or read-only, the disk
 * full): with a handler (not null), the close calls it with the reason, a line that names the
 * file and stays valid during the call, and goes on: the handle is closed, the file keeps what
 * it held, and the last close lets the lock go as always. The handler runs in the closing
 * thread under the emulator's process lock: it must not call the hid_* functions. With none
 * (null, the default) the reason goes to standard error and the program ends, exit status 1.
 * While a handler is set, the emulator prints no line of its own for the state file at a save
 * or an open: the program tells them (SimLastRefusal for an open). */
void SimSetSaveFailure(void (*handler)(const char *reason, void *arg), void *arg);

/* Why this thread's last hid_open_path was refused for the state file, which it read afresh on
 * taking the lock (errno EIO: no longer a state file, a field out of bounds, another version):
 * a line naming the file and the field, valid until the thread's next open. Null when that
 * open was not refused for its state file (opened, or refused for another reason). */
const char *SimLastRefusal(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace hidsim {

enum { SIM_DEVICES_MAX = 16 };

// Device `index` (from 0) behind the hid_* functions; its first use sets the devices up
// from the environment. SimDevice() is device 0. The model is read and changed unlocked:
// not while another thread drives that device.
Model *SimDevice(unsigned index = 0);

// How many devices hid_enumerate lists.
unsigned SimDeviceCount();

// Power-on state of every device with these settings (null: defaults, no faults), in place
// of the environment's; `count` devices (1 to SIM_DEVICES_MAX). No state file. Any open
// handle stays open, so a test can reset between calls.
void SimDeviceReset(const Config *config, const Faults *faults, unsigned count = 1);

// The path hid_enumerate gives for device 0; device k (from 1) has this path, ":" and k + 1.
// Serials are SIM0001, SIM0002, ...
extern const char SIM_DEVICE_PATH[];

} // namespace hidsim
#endif

#endif
