// The composite read of 0x071C and the wide reads (0x0205, 0x0015 with selector 0x0D) against
// a fuzzer-chosen device, with the record or values in guarded caller memory. Besides the
// result, the untouched outputs on failure and the link's log, a successful read is checked
// field by field against the reply bytes at their documented positions, whatever length the
// reply declares: bytes taken zero-extended, 16- and 32-bit values little-endian, nothing
// written outside the record.
#include "harness.h"

#include "commands/commands.h"
#include "download/download.h"

namespace {

uint32_t Le16(const uint8_t *r, int k) { return uint32_t{r[k]} | uint32_t{r[k + 1]} << 8; }
uint32_t Le32(const uint8_t *r, int k) { return Le16(r, k) | Le16(r, k + 2) << 16; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Script script = fuzz::Parse(data, size);
    const int op = script.op % 3;

    fuzz::Start(script);
    fuzz::Outputs out;
    int result = -1;
    Reply071C *record = nullptr;
    uint32_t *words[4] = {};
    uint64_t *wide = nullptr;
    switch (op) {
    case 0:
        record = out.Add<Reply071C>();
        result = Get071C(record);
        break;
    case 1:
        for (uint32_t *&w : words)
            w = out.Add<uint32_t>();
        result = Get0205(words[0], words[1], words[2], words[3]);
        break;
    default:
        wide = out.Add<uint64_t>();
        result = Get0015_0D(wide);
        break;
    }

    FUZZ_CHECK(out.GuardsIntact());
    fuzz::Oracle device(script);
    const bool ok = device.Exchange() > 0;
    FUZZ_CHECK(result == (ok ? 0 : -1));
    device.CheckLink();
    if (!ok) {
        FUZZ_CHECK(out.UntouchedFrom(0));
        return 0;
    }
    const uint8_t *r = device.In() + 4; // reply byte k is r[k]
    switch (op) {
    case 0:
        FUZZ_CHECK(record->low2 == (r[0] & 0x03));
        FUZZ_CHECK(record->value1 == Le16(r, 1));
        FUZZ_CHECK(record->value3 == Le16(r, 3));
        FUZZ_CHECK(record->byte5 == r[5] && record->byte6 == r[6] && record->byte7 == r[7]);
        FUZZ_CHECK(record->value8 == Le32(r, 8));
        for (int i = 0; i < 8; ++i)
            FUZZ_CHECK(record->values12[i] == Le16(r, 12 + 2 * i));
        break;
    case 1:
        for (int i = 0; i < 4; ++i)
            FUZZ_CHECK(*words[i] == Le32(r, 4 * i));
        break;
    default:
        FUZZ_CHECK(*wide == (uint64_t{Le32(r, 6)} | uint64_t{Le32(r, 12)} << 32));
        break;
    }
    return 0;
}
