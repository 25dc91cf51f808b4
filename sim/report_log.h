// The device programs' --verbose line for one report: the direction, then the bytes in hex,
// trailing zeros left out, as they carry nothing.
#ifndef HIDCTL_SIM_REPORT_LOG_H
#define HIDCTL_SIM_REPORT_LOG_H

#include <stdio.h>

#include "model.h"

namespace hidsim {

inline void LogReport(const char *direction, const uint8_t *report)
{
    int last = REPORT_SIZE - 1;
    while (last > 0 && report[last] == 0)
        --last;
    fprintf(stderr, "%s", direction);
    for (int i = 0; i <= last; ++i)
        fprintf(stderr, " %02x", report[i]);
    fprintf(stderr, "\n");
}

} // namespace hidsim

#endif
