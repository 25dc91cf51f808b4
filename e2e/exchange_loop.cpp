// e2e-exchange-loop: the same one-report exchange, a status read of 0x1A0A answered by one
// report, first straight through hidapi and then through the library, with the rate of each.
//
//   e2e-exchange-loop [COUNT [LABEL]]   (default 1000 exchanges each way, label "hidapi")
//
// Prints, for the benchmarks (LABEL names the hidapi backend):
//   exchange-loop LABEL raw: COUNT exchanges in S s, R exchanges/s
//   exchange-loop LABEL library: COUNT exchanges in S s, R exchanges/s
// Under emulation the rates say how much the library adds to a bare exchange, not how fast a
// device is. Exit status 0 when every exchange of both loops got its reply.
#include <hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "link/link.h"

namespace {

double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

const char *g_label = "hidapi";

void Report(const char *name, long count, double seconds)
{
    printf("exchange-loop %s %s: %ld exchanges in %.3f s, %.1f exchanges/s\n", g_label, name,
           count, seconds, seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
}

// hidapi alone: a read request for 0x1A0A written as 65 bytes, one 64-byte reply read.
long RawLoop(long count, uint8_t *status, double *seconds)
{
    if (hid_init() != 0)
        return -1;
    hid_device *device = hid_open(MY_VID, MY_PID, nullptr);
    if (device == nullptr) {
        printf("exchange-loop raw: cannot open the device\n");
        hid_exit();
        return -1;
    }
    const uint8_t request[REPORT_BUFFER_SIZE] = {0x00, 0xC0, 0x00, 0x02, 0x00, 0x0A, 0x1A};
    long done = 0;
    double start = Seconds();
    for (; done < count; ++done) {
        uint8_t reply[REPORT_BUFFER_SIZE] = {};
        if (hid_write(device, request, sizeof request) != static_cast<int>(sizeof request))
            break;
        int n = hid_read_timeout(device, reply, sizeof reply, READ_TIMEOUT_MS);
        if (n != 64 || (reply[0] & PACKET_ERROR) != 0 || reply[2] == 0) {
            printf("exchange-loop raw: exchange %ld: read gave %d, flags 0x%02x\n", done, n,
                   reply[0]);
            break;
        }
        *status = reply[4];
    }
    *seconds = Seconds() - start;
    hid_close(device);
    hid_exit();
    return done;
}

// The library: GetStatus would be three exchanges, so its first read alone, through the
// same framing the getters use.
long LibraryLoop(long count, uint8_t *status, double *seconds)
{
    if (HidLinkInit() != 0 || HidLinkOpen() != 0)
        return -1;
    long done = 0;
    double start = Seconds();
    for (; done < count; ++done) {
        if (PrepareReadRequest(CMD_1A0A) != 0 || ExchangeRead() <= 0) {
            printf("exchange-loop library: exchange %ld failed\n", done);
            break;
        }
        *status = InputReport[4];
    }
    *seconds = Seconds() - start;
    HidLinkClose();
    HidLinkExit();
    return done;
}

} // namespace

int main(int argc, char **argv)
{
    long count = argc > 1 ? strtol(argv[1], nullptr, 10) : 1000;
    if (count <= 0)
        count = 1000;
    if (argc > 2)
        g_label = argv[2];

    uint8_t rawStatus = 0;
    double rawSeconds = 0;
    long raw = RawLoop(count, &rawStatus, &rawSeconds);
    uint8_t libraryStatus = 0;
    double librarySeconds = 0;
    long library = LibraryLoop(count, &libraryStatus, &librarySeconds);

    Report("raw", raw, rawSeconds);
    Report("library", library, librarySeconds);
    bool ok = raw == count && library == count && rawStatus == libraryStatus;
    if (!ok)
        printf("exchange-loop: raw %ld and library %ld of %ld exchanges, status %u and %u\n", raw,
               library, count, rawStatus, libraryStatus);
    return ok ? 0 : 1;
}
