// e2e-cut MARKER: a unit whose network goes away mid-transfer. Status reads run back to back;
// after 200 of them the program writes "E2E-CUT" to MARKER (the console, watched by the host
// that cuts the network) and keeps reading. It then measures how long the library takes to
// return -1, and how long until the link is closed (every call after that fails at once), and
// checks that three more calls fail within a second each. Last it writes "E2E-RECONNECT" to
// MARKER, for the host to bring the network back. Public API only.
//
// The bounds, on a network whose hosts give a connection up after 5 retransmissions
// (net.ipv4.tcp_retries2=5): the first -1 within FIRST seconds, no call longer than CALL
// seconds, and the link closed within CLOSED seconds. A read that gets no reply fails at the
// library's read timeout, but a report out does not return before TCP gives up: the kernel's
// write timeout asks the server to cancel the request, over the same dead connection, and the
// request is given back only when the connection is declared dead. TCP declares it so at the
// first retransmission after about 13 s, and as the retransmissions' interval doubles each
// time, that is between 13 and 26 s after the cut. Then the kernel removes the device, and
// every call fails at once. Prints "e2e-detail: ..." with the times. Exit status 0 when the
// library failed and closed the link within these bounds.
#include <stdio.h>

#include "check.h"
#include "link/link.h"

namespace {

const int BEFORE_CUT = 200;
const double FIRST = 30.0;
const double CALL = 30.0;
const double CLOSED = 60.0;
const double LIMIT = 240.0; // seconds after the cut the program waits for the link to close
const double QUICK = 1.0;

void Mark(const char *path, const char *word)
{
    FILE *marker = fopen(path, "a");
    if (marker == nullptr) {
        printf("cannot write %s to %s\n", word, path);
        return;
    }
    fprintf(marker, "%s\n", word);
    fclose(marker);
}

int Status()
{
    uint8_t hw = 0, sys = 0, main = 0;
    return GetStatus(&hw, &sys, &main);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        fprintf(stderr, "usage: e2e-cut MARKER\n");
        return 2;
    }
    e2e::Section("before the cut");
    if (!CHECK_EQ(HidLinkInit(), 0) || !CHECK_EQ(HidLinkOpen(), 0))
        return e2e::Finish("cut");
    int good = 0;
    while (good < BEFORE_CUT && Status() == 0)
        ++good;
    CHECK_EQ(good, BEFORE_CUT);
    Mark(argv[1], "E2E-CUT");

    e2e::Section("after the cut");
    double cut = e2e::Seconds();
    double firstFailure = -1, closed = -1, longest = 0;
    long calls = 0, failures = 0;
    while (e2e::Seconds() - cut < LIMIT) {
        double start = e2e::Seconds();
        int result = Status();
        double end = e2e::Seconds();
        ++calls;
        if (end - start > longest)
            longest = end - start;
        if (result == -1) {
            ++failures;
            if (firstFailure < 0) {
                firstFailure = end - cut;
                printf("first -1 after %.2f s (that call took %.2f s)\n", firstFailure,
                       end - start);
            }
        }
        if (HidLinkIsConnected() == 0) {
            closed = end - cut;
            break;
        }
    }
    printf("%ld calls after the cut, %ld of them -1; link %s\n", calls, failures,
           closed >= 0 ? "closed" : "still open");
    CHECK(firstFailure >= 0 && firstFailure <= FIRST);
    CHECK(longest <= CALL);
    CHECK(closed >= 0 && closed <= CLOSED);
    for (int i = 0; i < 3; ++i) {
        double start = e2e::Seconds();
        CHECK_EQ(Status(), -1);
        CHECK(e2e::Seconds() - start < QUICK);
    }
    printf("e2e-detail: -1 after %.1f s, link closed after %.1f s, longest call %.1f s\n",
           firstFailure, closed, longest);
    CHECK_EQ(HidLinkClose(), 0);
    CHECK_EQ(HidLinkExit(), 0);
    Mark(argv[1], "E2E-RECONNECT");
    return e2e::Finish("cut");
}
