// The emulator backend's hold on its one device, for tests and tools linked with the backend's
// objects. Programs linked with libhidctl-sim set the device up through the environment
// instead: HIDCTL_SIM_CONFIG (hidsim::ParseConfig) and HIDCTL_SIM_FAULTS (hidsim::ParseFaults),
// read once, when the backend is first used; HIDCTL_SIM_STATE=FILE keeps the device state in
// FILE from one run to the next (loaded then, saved when the device is closed).
#ifndef HIDCTL_SIM_HIDAPI_SIM_H
#define HIDCTL_SIM_HIDAPI_SIM_H

#include "model.h"

namespace hidsim {

// The device behind the hid_* functions. Its first use sets it up from the environment.
Model *SimDevice();

// Power-on state with these settings (null: defaults, no faults), in place of the
// environment's. Any open handle stays open, so a test can reset between calls.
void SimDeviceReset(const Config *config, const Faults *faults);

// The path hid_enumerate gives for the device.
extern const char SIM_DEVICE_PATH[];

} // namespace hidsim

#endif
