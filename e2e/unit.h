// One unit among several: the attached devices as the library lists them, and an open by the
// listed path of the one with a given serial number. The link's messages are kept as well as
// printed, so that a program can tell why an open was refused.
#ifndef HIDCTL_E2E_UNIT_H
#define HIDCTL_E2E_UNIT_H

#include <stdio.h>
#include <string.h>

#include "link/link.h"

namespace e2e {

enum { MAX_UNITS = 16 };

inline char messages[2048];

inline void KeepMessage(const char *line, void *)
{
    size_t used = strlen(messages);
    snprintf(messages + used, sizeof messages - used, "%s", line);
    fputs(line, stdout);
}

// From now on the link's lines are kept in `messages` (and still printed).
inline void KeepMessages()
{
    messages[0] = '\0';
    HidLinkSetMessageHandler(KeepMessage, nullptr);
}

// The listed device with this serial number: true with *unit filled, false when none has it.
inline bool FindUnit(const char *serial, HidLinkDevice *unit)
{
    HidLinkDevice units[MAX_UNITS];
    int count = HidLinkListDevices(units, MAX_UNITS);
    for (int i = 0; i < count && i < MAX_UNITS; ++i) {
        if (strcmp(units[i].serial, serial) == 0) {
            *unit = units[i];
            return true;
        }
    }
    printf("no device with serial %s among the %d listed\n", serial, count);
    return false;
}

// Opens the unit with this serial number by its listed path: HidLinkOpenPath's result, or -1
// when no listed device has that serial. A null serial opens the first device, as HidLinkOpen
// does.
inline int OpenUnit(const char *serial)
{
    if (serial == nullptr)
        return HidLinkOpen();
    HidLinkDevice unit;
    if (!FindUnit(serial, &unit))
        return -1;
    return HidLinkOpenPath(unit.path);
}

} // namespace e2e

#endif
