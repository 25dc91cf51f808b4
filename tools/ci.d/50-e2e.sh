#!/usr/bin/env bash
# End to end on a real kernel USB/HID stack: Debian's kernel under QEMU (TCG), the emulator as
# a USB HID gadget on the dummy host controller, and the library, hidctl-test and Debian's
# hidapi (hidraw and libusb backends) in the same guest. Guests run in parallel; the stage
# fails on any failed scenario or a guest without a verdict.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

# wireshark: decodes the round trip's usbmon capture.
need_groups build tool python e2e wireshark
E2E_WERROR=1 bash e2e/run
