// A C++ program outside the hidctl tree, built against an installed hidctl. It includes the
// headers one by one, the way the library's own sources do, and uses the host-side tables.
//
//   consumer_cxx             no device attached: the calls that need one fail, without
//                            writing to the caller's variables
//   consumer_cxx --emulator  linked with libhidctl-sim: values written to the emulator read
//                            back unchanged
//
// Exits 0 when every check holds.
#include <commands/commands.h>
#include <download/download.h>
#include <link/link.h>
#include <tables/tables.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Exercises the library from outside and turns the outcome into the exit code. A failed check only
// raises this count, so the run goes on and reports the later checks too. HostTables runs first
// and leaves two entries in table A; the device part then tries to upload them, expecting a
// failure without a device and, with the emulator, success and the second entry read back
// unchanged.
int failures = 0;

void check(bool ok, const char *what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok)
        ++failures;
}

// Holds the eight outputs of GetTableAEntry in argument order. Set against the arguments of
// AddTableAEntry, the first four are the fields and the last four the flags.
struct Entry {
    int32_t fields[4];
    uint8_t flags[4];
};

bool ReadEntryA(int32_t index, Entry *e)
{
    return GetTableAEntry(index, &e->fields[0], &e->fields[1], &e->fields[2], &e->fields[3],
                          &e->flags[0], &e->flags[1], &e->flags[2], &e->flags[3]) == 0;
}

void HostTables()
{
    check(ClearTableA() == 0, "ClearTableA() == 0");
    check(AddTableAEntry(3, 24, 8, 7, 1, 0, 1, 0) == 0, "AddTableAEntry in range");
    // The 24 accepted just above and the 25 refused here pin the limit from both sides. The
    // refused entry must take no slot: with the emulator, the next one added is later expected at
    // index 1.
    check(AddTableAEntry(0, 25, 1, 0, 0, 0, 0, 0) == -1, "AddTableAEntry refuses bits2to7 25");
    check(AddTableAEntry(1, 0, 1, 2, 0, 1, 0, 1) == 0, "a second AddTableAEntry");
    // The start values differ from all the expected ones, so a getter that reported success
    // without writing would fail the check.
    Entry e{{-1, -1, -1, -1}, {9, 9, 9, 9}};
    check(ReadEntryA(0, &e) && e.fields[0] == 3 && e.fields[1] == 24 && e.fields[2] == 8 &&
              e.fields[3] == 7 && e.flags[0] == 1 && e.flags[1] == 0 && e.flags[2] == 1 &&
              e.flags[3] == 0,
          "GetTableAEntry gives back the fields");
    // Two entries exist, so index 2 is the first one past the end. The 3 read from entry 0 must
    // survive the refused call.
    check(!ReadEntryA(2, &e) && e.fields[0] == 3, "GetTableAEntry refuses an index past the end");
    // 0x06 ends in binary 10, which is two; 0x03 ends in binary 11, which is three.
    check(TestLowBitsEqualTwo(0x06) && !TestLowBitsEqualTwo(0x03), "TestLowBitsEqualTwo");
}

struct Wire {
    int out = 0;
    int in = 0;
};

void CountReport(int direction, const uint8_t *, int length, void *context)
{
    Wire *wire = static_cast<Wire *>(context);
    if (direction == HIDLINK_TRACE_OUT && length == REPORT_BUFFER_SIZE)
        ++wire->out;
    else if (direction == HIDLINK_TRACE_IN && length > 0)
        ++wire->in;
}

void ChoosingWithoutDevice()
{
    std::array<HidLinkDevice, 2> devices{};
    check(HidLinkListDevices(devices.data(), static_cast<int>(devices.size())) == 0,
          "HidLinkListDevices lists no device");
    int lines = 0;
    HidLinkSetMessageHandler([](const char *, void *context) { ++*static_cast<int *>(context); },
                             &lines);
    check(HidLinkOpenPath(nullptr) == -1 && lines == 1, "HidLinkOpenPath(nullptr) == -1, one line");
    HidLinkSetMessageHandler(nullptr, nullptr);
    bool enable = true;
    check(Get1009Checked(&enable) == -1 && enable, "Get1009Checked == -1, output untouched");
}

void ChoosingWithEmulator()
{
    std::array<HidLinkDevice, 4> devices{};
    const int count = HidLinkListDevices(devices.data(), static_cast<int>(devices.size()));
    check(count >= 1 && HidLinkOpenPath(devices[0].path) == 0, "HidLinkOpenPath of a listed device");
    Wire wire;
    HidLinkSetTrace(CountReport, &wire);
    bool enable = false;
    check(Set1009(true) == 7 && Get1009Checked(&enable) == 0 && enable,
          "Set1009(true), then Get1009Checked gives true");
    HidLinkSetTrace(nullptr, nullptr);
    check(wire.out == 2 && wire.in >= 1, "the trace saw both requests and a reply");
}

void WithoutDevice()
{
    check(HidLinkOpen() == -1 && HidLinkIsConnected() == 0, "HidLinkOpen() == -1, no device");
    std::array<uint8_t, 100> block{};
    check(Send0025Block(block.data(), static_cast<uint32_t>(block.size())) == -1,
          "Send0025Block == -1");
    uint32_t word = 0xDEADBEEF;
    check(Get1A16(0x1000, &word) == -1 && word == 0xDEADBEEF, "Get1A16 == -1, output untouched");
    std::array<char, MAX_TEXT_CHARS + 1> text{{'x', 0}};
    check(Get1AFF(text.data()) == -1 && text[0] == 'x', "Get1AFF == -1, text untouched");
    check(UploadTableA() == -1, "UploadTableA == -1");
    ChoosingWithoutDevice();
}

void WithEmulator()
{
    check(HidLinkOpen() == 0 && HidLinkIsConnected() == 1, "HidLinkOpen() == 0, connected");
    std::array<uint8_t, 100> block{};
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i);
    check(Send0025Block(block.data(), static_cast<uint32_t>(block.size())) == 100,
          "Send0025Block sends 100 bytes");
    uint32_t word = 0;
    check(Set1A16(0x20001000u, 0xCAFEF00Du) == 15, "Set1A16 == 15");
    check(Get1A16(0x20001000u, &word) == 0 && word == 0xCAFEF00Du, "Get1A16 reads it back");
    std::array<char, MAX_TEXT_CHARS + 1> text{};
    check(Get1AFF(text.data()) == 0 && std::strlen(text.data()) <= MAX_TEXT_CHARS,
          "Get1AFF == 0, text ended");
    check(UploadTableA() == 0, "UploadTableA == 0");
    check(ClearTableA() == 0 && ReadTableA(2) > 0, "ReadTableA(2) after clearing the host table");
    Entry e{{-1, -1, -1, -1}, {9, 9, 9, 9}};
    check(ReadEntryA(1, &e) && e.fields[0] == 1 && e.fields[1] == 0 && e.fields[2] == 1 &&
              e.fields[3] == 2 && e.flags[0] == 0 && e.flags[1] == 1 && e.flags[2] == 0 &&
              e.flags[3] == 1,
          "entry 1 came back from the emulator unchanged");
    ChoosingWithEmulator();
}

} // namespace

int main(int argc, char **argv)
{
    const bool emulator = argc > 1 && std::strcmp(argv[1], "--emulator") == 0;
    // Runs before HidLinkInit because these table calls are expected to work without the library
    // set up or a connection open.
    HostTables();
    check(HidLinkInit() == 0, "HidLinkInit() == 0");
    if (emulator)
        WithEmulator();
    else
        WithoutDevice();
    check(HidLinkClose() == 0 && HidLinkExit() == 0, "HidLinkClose() and HidLinkExit() are 0");
    const char *label = emulator ? " (emulator)" : "";
    if (failures != 0) {
        std::printf("hidctl C++ consumer%s: %d check(s) FAILED\n", label, failures);
        return 1;
    }
    std::printf("hidctl C++ consumer%s: every check holds\n", label);
    return 0;
}
