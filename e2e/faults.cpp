// e2e-faults: the library against a device that fails, on the real stack. Each case expects
// the documented results within a bounded time; the guest's time is real even under emulation
// (timeouts are the kernel's and hidapi's own), so bounds are checked, speeds are not.
//
//   e2e-faults error-ack      device: --faults error=3      (the third answer is flagged)
//   e2e-faults error-read     device: --faults error=2+     (every answer from the second on)
//   e2e-faults hung           device: --hang-after 2        (stops reading and answering)
//   e2e-faults unplug-write   device: --faults disconnect=5 --udc ...  (gone mid-packet)
//   e2e-faults unplug-read    device: --faults disconnect=2 --udc ...  (gone before a reply)
//
// Exit status 0 when every check passed.
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "commands/commands.h"
#include "link/link.h"
#include "tables/tables.h"

namespace {

// An answered call or one that meets an unplugged device: no timeout is involved. Generous,
// for a guest under emulation.
const double QUICK = 1.0;
// The library's read timeout, and the most a write to a device that takes nothing more can
// block: the kernel's 5 s for an output report over hidraw (hidapi's libusb backend gives up
// after 1 s), with a margin.
const double READ_TIMEOUT = READ_TIMEOUT_MS / 1000.0;
const double HUNG_CALL = READ_TIMEOUT + 5.0 + 1.5;

double g_mark;
void Start() { g_mark = e2e::Seconds(); }
double Took() { return e2e::Seconds() - g_mark; }

bool Open()
{
    return CHECK_EQ(HidLinkInit(), 0) && CHECK_EQ(HidLinkOpen(), 0);
}

void Close()
{
    CHECK_EQ(HidLinkClose(), 0);
    CHECK_EQ(HidLinkExit(), 0);
    CHECK_EQ(HidLinkIsConnected(), 0);
}

// Answers 1 and 2 are plain, answer 3 (the acknowledgement of the second write) carries the
// error flag and the device does not apply that write.
void ErrorAck()
{
    e2e::Section("flagged acknowledgement");
    int value = -1;
    Start();
    CHECK_EQ(Set1A02(5), 7);
    CHECK_EQ(Get1A02(&value), 0);
    CHECK_EQ(value, 5);
    CHECK_EQ(Set1A02(6), -1);
    value = -1;
    CHECK_EQ(Get1A02(&value), 0);
    CHECK_EQ(value, 5);
    CHECK_EQ(HidLinkIsConnected(), 1); // a flagged answer leaves the link open
    CHECK(Took() < 4 * QUICK);
}

// Every answer from the second on is flagged: getters fail with their outputs untouched,
// setters fail, multi-report transfers stop at the first flagged answer.
void ErrorRead()
{
    e2e::Section("flagged replies");
    Start();
    CHECK_EQ(Set1A02(5), 7);
    int value = -7;
    CHECK_EQ(Get1A02(&value), -1);
    CHECK_EQ(value, -7);
    uint8_t hw = 0xEE, sys = 0xEE, main = 0xEE;
    CHECK_EQ(GetStatus(&hw, &sys, &main), -1);
    CHECK(hw == 0xEE && sys == 0xEE && main == 0xEE);
    uint8_t dest[256];
    memset(dest, 0xEE, sizeof dest);
    CHECK_EQ(ReadBytesB(dest, sizeof dest), -1);
    CHECK(dest[0] == 0xEE && dest[255] == 0xEE);
    uint8_t bytes[256] = {1, 2, 3};
    CHECK_EQ(UploadBytesB(bytes, sizeof bytes), -1);
    CHECK_EQ(Set1A02(7), -1);
    CHECK_EQ(HidLinkIsConnected(), 1);
    CHECK(Took() < 8 * QUICK);
}

// The device answers report 1 and then neither reads nor answers: the second status read times
// out; later requests are still taken by the gadget until its queue is full, each then waiting
// out the read timeout, and then a write blocks until the kernel gives up, which closes the
// link. Every call ends within its bound; after the close calls fail at once.
void Hung()
{
    e2e::Section("hung device");
    uint8_t hw = 0xEE, sys = 0xEE, main = 0xEE;
    Start();
    CHECK_EQ(GetStatus(&hw, &sys, &main), -1);
    double took = Took();
    printf("hung: GetStatus -1 after %.2f s\n", took);
    CHECK_EQ(hw, 1); // answered before the device hung
    CHECK(sys == 0xEE && main == 0xEE);
    CHECK(took >= READ_TIMEOUT - 0.1 && took < READ_TIMEOUT + QUICK);

    int calls = 0;
    double total = 0;
    while (HidLinkIsConnected() == 1 && calls < 12) {
        int value = -7;
        Start();
        int result = Get1A02(&value);
        took = Took();
        total += took;
        ++calls;
        printf("hung: Get1A02 call %d: %d after %.2f s, link %s\n", calls, result, took,
               HidLinkIsConnected() ? "open" : "closed");
        CHECK_EQ(result, -1);
        CHECK_EQ(value, -7);
        CHECK(took < HUNG_CALL);
    }
    CHECK_EQ(HidLinkIsConnected(), 0); // a write finally failed and closed the link
    printf("hung: link closed after %d calls, %.2f s\n", calls, total);

    int value = -7;
    Start();
    CHECK_EQ(Get1A02(&value), -1);
    CHECK(Took() < 0.5);
    CHECK_EQ(value, -7);
}

// The device unplugs itself at output report 5: the third report of TableA's data packet.
void UnplugWrite()
{
    e2e::Section("unplug mid-packet");
    ClearTableA();
    for (int i = 0; i < TABLE_A_CAPACITY; ++i)
        AddTableAEntry(i % 4, i % 25, 1 + i % 8, i % 8, 1, 0, 1, 0);
    Start();
    CHECK_EQ(UploadTableA(), -1);
    double took = Took();
    printf("unplug: UploadTableA -1 after %.3f s\n", took);
    CHECK(took < QUICK);
    CHECK_EQ(HidLinkIsConnected(), 0);
    int value = -7;
    Start();
    CHECK_EQ(Get1A02(&value), -1);
    CHECK(Took() < 0.5);
    CHECK_EQ(value, -7);
}

// The device unplugs itself at output report 2, the second status request: the read that
// waits for its reply fails at once instead of waiting out the timeout.
void UnplugRead()
{
    e2e::Section("unplug before a reply");
    uint8_t hw = 0xEE, sys = 0xEE, main = 0xEE;
    Start();
    CHECK_EQ(GetStatus(&hw, &sys, &main), -1);
    double took = Took();
    printf("unplug: GetStatus -1 after %.3f s\n", took);
    CHECK(took < QUICK);
    CHECK_EQ(hw, 1);
    CHECK(sys == 0xEE && main == 0xEE);
    CHECK_EQ(HidLinkIsConnected(), 0);
}

struct Case {
    const char *name;
    void (*run)();
};

const Case CASES[] = {
    {"error-ack", ErrorAck},       {"error-read", ErrorRead},     {"hung", Hung},
    {"unplug-write", UnplugWrite}, {"unplug-read", UnplugRead},
};

} // namespace

int main(int argc, char **argv)
{
    const Case *chosen = nullptr;
    for (const Case &c : CASES)
        if (argc > 1 && strcmp(argv[1], c.name) == 0)
            chosen = &c;
    if (chosen == nullptr) {
        fprintf(stderr, "usage: e2e-faults error-ack|error-read|hung|unplug-write|unplug-read\n");
        return 2;
    }
    if (Open())
        chosen->run();
    e2e::Section("shutdown");
    Close();
    return e2e::Finish(chosen->name);
}
