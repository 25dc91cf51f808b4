/*
 * hidctl: control library for the USB HID device 0451:6401.
 *
 * The one header to include, from C99 or C++: #include <hidctl/hidctl.h>
 * It brings in the link and framing, the setting and query commands, the download commands
 * and the entry tables with their transfers. Link with -lhidctl (pkg-config hidctl), or
 * hidctl::hidctl / hidctl::hidctl_static after find_package(hidctl).
 */
#ifndef HIDCTL_HIDCTL_H
#define HIDCTL_HIDCTL_H

#include "link/link.h"
#include "commands/commands.h"
#include "download/download.h"
#include "tables/tables.h"

#endif
