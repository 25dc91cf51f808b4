// The report descriptor the emulated device presents to the kernel, the same on the USB
// gadget and on /dev/uhid: usage page 0xFF00, usage 1, one application collection with a
// 64-byte input report (usage 2) and a 64-byte output report (usage 3), 8 bits each, 0-255,
// no report IDs. e2e/run writes the same bytes into the gadget's configfs function.
#ifndef HIDCTL_SIM_DESCRIPTOR_H
#define HIDCTL_SIM_DESCRIPTOR_H

#include <stdint.h>

namespace hidsim {

constexpr uint8_t REPORT_DESCRIPTOR[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02,
                                         0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
                                         0x81, 0x02, 0x09, 0x03, 0x91, 0x02, 0xC0};

} // namespace hidsim

#endif
