// The poll loops against a fuzzer-chosen device: Set1A1AAndPoll (write 0x1A1A, then read it
// until reply bit 7 is clear) and the bounded wait Wait0015Bit3Clear (read the 0x0015 status
// until bit 3 is clear, at most WAIT_0015_MAX_POLLS reads and WAIT_0015_MAX_FAILED_READS
// failed reads in a row). The device's script is finite and then times out, so every loop
// must end; libFuzzer's -timeout turns a loop that does not into a crash. Checked against the oracle's run of the documented loop over the same script: the
// result, the output (untouched unless a ready byte was read), the number of reports written
// and read, and the connection state.
#include "harness.h"

#include "commands/commands.h"
#include "download/download.h"

namespace {

// Set1A1AAndPoll as documented: 0 and the ready byte, or -1.
int PollOracle(fuzz::Oracle &device, int *ready)
{
    if (!device.SendPacket(1, true))
        return -1;
    for (;;) {
        if (device.Exchange() <= 0)
            return -1;
        if ((device.In()[4] & 0x80) == 0) {
            *ready = device.In()[4];
            return 0;
        }
    }
}

// Wait0015Bit3Clear as documented.
int WaitOracle(fuzz::Oracle &device)
{
    int failedInARow = 0;
    for (int poll = 0; poll < WAIT_0015_MAX_POLLS; ++poll) {
        if (device.Exchange() <= 0) {
            if (++failedInARow == WAIT_0015_MAX_FAILED_READS)
                return -1;
        } else if ((device.In()[4] & 0x08) == 0) {
            return 0;
        } else {
            failedInARow = 0;
        }
        if (!device.Connected())
            return -1;
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Script script = fuzz::Parse(data, size);
    fuzz::Start(script);
    fuzz::Oracle device(script);

    if (script.op % 2 == 0) {
        fuzz::Outputs out;
        int *result = out.Add<int>();
        const int got = Set1A1AAndPoll(result);
        FUZZ_CHECK(out.GuardsIntact());
        int ready = -1;
        const int expected = PollOracle(device, &ready);
        FUZZ_CHECK(got == expected);
        if (expected == 0)
            FUZZ_CHECK(*result == ready);
        else
            FUZZ_CHECK(out.UntouchedFrom(0));
    } else {
        const int got = Wait0015Bit3Clear();
        FUZZ_CHECK(got == WaitOracle(device));
        FUZZ_CHECK(device.Reads() <= WAIT_0015_MAX_POLLS);
    }
    device.CheckLink();
    return 0;
}
