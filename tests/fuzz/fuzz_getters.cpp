// Every getter of the library against a fuzzer-chosen device. Byte 0 of the input picks the
// getter, the argument bytes give its index or selector, the rest scripts the device.
// Checked for every call: the result is 0 exactly when every exchange got an accepted reply
// (truth-value getters: true only then); outputs of a failed exchange, and of every exchange
// after it, keep their sentinel bytes; nothing lands in the guard bytes around any output; a
// bool output holds 0 or 1; the reports written, the reads made and the connection state are
// those of the documented link; every report is a read request and the sequence number does
// not move. With one output replaced by a null pointer, or an argument that the getter refuses,
// the result is -1 and nothing is sent.
#include "harness.h"

#include "commands/commands.h"
#include "download/download.h"

using fuzz::Args;
using fuzz::Outputs;

namespace {

struct Getter {
    const char *name;
    int exchanges; // read exchanges made when all succeed
    int (*call)(Outputs &out, const Args &args);
    bool (*refuses)(const Args &args); // null: never refuses
    bool truthResult;                  // returns a truth value, false on failure
};


bool KindIsNotOneOrTwo(const Args &a) { return a.U8(0) % 4 != 1 && a.U8(0) % 4 != 2; }

const Getter kGetters[] = {
    // ---- status (link) ----
    {"GetStatus", 3,
     [](Outputs &o, const Args &) {
         uint8_t *hw = o.Add<uint8_t>(0);
         uint8_t *sys = o.Add<uint8_t>(1);
         uint8_t *mainStatus = o.Add<uint8_t>(2);
         return GetStatus(hw, sys, mainStatus);
     },
     nullptr, false},
    {"Get1008", 1, [](Outputs &, const Args &) { return Get1008() ? 1 : 0; }, nullptr, true},

    // ---- packed bit fields ----
    {"Get1A00", 1,
     [](Outputs &o, const Args &) {
         int *low = o.Add<int>(), *high = o.Add<int>();
         return Get1A00(low, high);
     },
     nullptr, false},
    {"Get1A37", 1,
     [](Outputs &o, const Args &) {
         int *flag7 = o.Add<int>(), *low = o.Add<int>();
         return Get1A37(flag7, low);
     },
     nullptr, false},
    {"Get1A04", 1,
     [](Outputs &o, const Args &) {
         int *high = o.Add<int>();
         bool *flag3 = o.Add<bool>();
         int *low = o.Add<int>();
         return Get1A04(high, flag3, low);
     },
     nullptr, false},
    {"Get1A07", 1,
     [](Outputs &o, const Args &) {
         bool *f3 = o.Add<bool>(), *f0 = o.Add<bool>(), *f1 = o.Add<bool>(), *f2 = o.Add<bool>();
         return Get1A07(f3, f0, f1, f2);
     },
     nullptr, false},

    // ---- single values and flags ----
    {"Get1A02", 1, [](Outputs &o, const Args &) { return Get1A02(o.Add<int>()); }, nullptr, false},
    {"Get1A03", 1, [](Outputs &o, const Args &) { return Get1A03(o.Add<int>()); }, nullptr, false},
    {"Get0200", 1, [](Outputs &o, const Args &) { return Get0200(o.Add<bool>()); }, nullptr, false},
    {"Get1009", 1, [](Outputs &, const Args &) { return Get1009() ? 1 : 0; }, nullptr, true},
    {"Get1203", 1, [](Outputs &o, const Args &) { return Get1203(o.Add<int>()); }, nullptr, false},
    {"Get1A05", 1, [](Outputs &o, const Args &) { return Get1A05(o.Add<bool>()); }, nullptr, false},
    {"Get1A22", 1, [](Outputs &o, const Args &) { return Get1A22(o.Add<bool>()); }, nullptr, false},

    // ---- indexed commands ----
    {"Get1A10", 1, [](Outputs &o, const Args &a) { return Get1A10(a.U8(0), o.Add<bool>()); },
     nullptr, false},
    {"Get1A11", 1,
     [](Outputs &o, const Args &a) {
         uint32_t *value = o.Add<uint32_t>();
         int *extra = o.Add<int>();
         return Get1A11(a.U8(0), value, extra);
     },
     nullptr, false},
    {"Get1A12", 1,
     [](Outputs &o, const Args &a) {
         bool *flag7 = o.Add<bool>();
         uint32_t *value = o.Add<uint32_t>();
         return Get1A12(a.U8(0), flag7, value);
     },
     nullptr, false},
    {"Get1A38", 1,
     [](Outputs &o, const Args &a) {
         bool *f7 = o.Add<bool>(), *f6 = o.Add<bool>(), *f5 = o.Add<bool>(), *f4 = o.Add<bool>(),
              *low = o.Add<bool>();
         return Get1A38(a.U8(0), f7, f6, f5, f4, low);
     },
     nullptr, false},

    // ---- multi-byte values ----
    {"Get0B01", 1,
     [](Outputs &o, const Args &) {
         uint8_t *a = o.Add<uint8_t>(), *b = o.Add<uint8_t>(), *c = o.Add<uint8_t>();
         return Get0B01(a, b, c);
     },
     nullptr, false},
    {"Get1000", 1,
     [](Outputs &o, const Args &) {
         WordQuad *first = o.Add<WordQuad>(), *second = o.Add<WordQuad>();
         return Get1000(first, second);
     },
     nullptr, false},
    {"Get1A1F", 1,
     [](Outputs &o, const Args &) {
         uint8_t *a = o.Add<uint8_t>(), *b = o.Add<uint8_t>();
         return Get1A1F(a, b);
     },
     nullptr, false},
    {"Get1A20", 1,
     [](Outputs &o, const Args &) {
         uint8_t *a = o.Add<uint8_t>(), *b = o.Add<uint8_t>();
         return Get1A20(a, b);
     },
     nullptr, false},
    {"Get1A21", 1,
     [](Outputs &o, const Args &) {
         uint8_t *a = o.Add<uint8_t>(), *b = o.Add<uint8_t>();
         return Get1A21(a, b);
     },
     nullptr, false},
    {"Get1A1DOr1A1E", 1,
     [](Outputs &o, const Args &a) {
         bool *flag = o.Add<bool>();
         int *first = o.Add<int>(), *second = o.Add<int>();
         return Get1A1DOr1A1E(a.U8(0) % 4, flag, first, second);
     },
     KindIsNotOneOrTwo, false},

    // ---- composite reads and device addresses ----
    {"Get071C", 1, [](Outputs &o, const Args &) { return Get071C(o.Add<Reply071C>()); }, nullptr,
     false},
    {"Get0205", 1,
     [](Outputs &o, const Args &) {
         uint32_t *a = o.Add<uint32_t>(), *b = o.Add<uint32_t>(), *c = o.Add<uint32_t>(),
                  *d = o.Add<uint32_t>();
         return Get0205(a, b, c, d);
     },
     nullptr, false},
    {"Get1A16", 1, [](Outputs &o, const Args &a) { return Get1A16(a.U32(0), o.Add<uint32_t>()); },
     nullptr, false},
    {"GetFixedAddressWord", 1,
     [](Outputs &o, const Args &) { return GetFixedAddressWord(o.Add<uint32_t>()); }, nullptr,
     false},

    // ---- polling command, read once ----
    {"Get1A1A", 1,
     [](Outputs &o, const Args &) {
         bool *ready = o.Add<bool>();
         int *result = o.Add<int>();
         return Get1A1A(ready, result);
     },
     nullptr, false},

    // ---- single-byte settings ----
    {"Get1A1B", 1, [](Outputs &o, const Args &) { return Get1A1B(o.Add<bool>()); }, nullptr, false},
    {"Get1A39", 1, [](Outputs &o, const Args &) { return Get1A39(o.Add<int>()); }, nullptr, false},
    {"Get1A42", 1, [](Outputs &o, const Args &) { return Get1A42(o.Add<int>()); }, nullptr, false},
    {"Get1A23", 1, [](Outputs &o, const Args &) { return Get1A23(o.Add<int>()); }, nullptr, false},
    {"Get1A24", 1, [](Outputs &o, const Args &) { return Get1A24(o.Add<int>()); }, nullptr, false},
    {"Get1A36", 1, [](Outputs &o, const Args &) { return Get1A36(o.Add<bool>()); }, nullptr, false},
    {"Get1A43", 1, [](Outputs &o, const Args &) { return Get1A43(o.Add<uint8_t>()); }, nullptr,
     false},

    // ---- multi-field settings ----
    {"Get1204", 1,
     [](Outputs &o, const Args &) {
         uint16_t *v[6];
         for (uint16_t *&p : v)
             p = o.Add<uint16_t>();
         return Get1204(v[0], v[1], v[2], v[3], v[4], v[5]);
     },
     nullptr, false},
    {"Get1A40", 1,
     [](Outputs &o, const Args &) {
         int *first = o.Add<int>(), *second = o.Add<int>(), *third = o.Add<int>();
         bool *flag = o.Add<bool>();
         return Get1A40(first, second, third, flag);
     },
     nullptr, false},
    {"Get1A31", 1,
     [](Outputs &o, const Args &) {
         int *first = o.Add<int>();
         bool *second = o.Add<bool>();
         int *third = o.Add<int>(), *fourth = o.Add<int>();
         return Get1A31(first, second, third, fourth);
     },
     nullptr, false},
    {"Get1A29", 1,
     [](Outputs &o, const Args &) {
         uint32_t *first = o.Add<uint32_t>(), *second = o.Add<uint32_t>();
         return Get1A29(first, second);
     },
     nullptr, false},
    {"Get1A35", 1, [](Outputs &o, const Args &) { return Get1A35(o.Add<uint32_t>()); }, nullptr,
     false},
    {"Get1A3A", 1, [](Outputs &o, const Args &) { return Get1A3A(o.Add<uint32_t>()); }, nullptr,
     false},

    // ---- indexed and text queries (the text read has a target of its own) ----
    {"Get1A13", 1,
     [](Outputs &o, const Args &a) {
         int *first = o.Add<int>(), *second = o.Add<int>();
         return Get1A13(a.U8(0), first, second);
     },
     nullptr, false},
    {"Get0807", 1,
     [](Outputs &o, const Args &a) {
         bool *flag = o.Add<bool>();
         int *value = o.Add<int>();
         return Get0807(a.U8(0), flag, value);
     },
     nullptr, false},

    // ---- download status reads ----
    {"Get0015_0C", 1, [](Outputs &o, const Args &) { return Get0015_0C(o.Add<uint16_t>()); },
     nullptr, false},
    {"Get0015_0D", 1, [](Outputs &o, const Args &) { return Get0015_0D(o.Add<uint64_t>()); },
     nullptr, false},
    {"Get0015_00", 1, [](Outputs &o, const Args &) { return Get0015_00(o.Add<uint32_t>()); },
     nullptr, false},
    {"Get0015Status", 1, [](Outputs &o, const Args &) { return Get0015Status(o.Add<uint8_t>()); },
     nullptr, false},
};

constexpr size_t kGetterCount = sizeof kGetters / sizeof kGetters[0];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Script script = fuzz::Parse(data, size);
    const Getter &getter = kGetters[script.op % kGetterCount];
    const Args args{script.args};
    // One input in sixteen replaces one of the outputs by a null pointer.
    int nullIndex = (script.args[15] & 0x0F) == 0x0F ? script.args[14] % 6 : -1;

    fuzz::Start(script);
    const uint8_t sequence = SequenceNumber;
    Outputs out(nullIndex);
    const int result = getter.call(out, args);

    FUZZ_CHECK(out.GuardsIntact());
    FUZZ_CHECK(SequenceNumber == sequence);
    for (const fake::Report &report : fake::state().writes)
        FUZZ_CHECK(report[1] == 0xC0 && report[2] == 0);

    fuzz::Oracle device(script);
    if (out.Nulled() || (getter.refuses != nullptr && getter.refuses(args))) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(out.UntouchedFrom(0));
        device.CheckLink(); // nothing written, nothing read
        return 0;
    }
    int done = 0;
    while (done < getter.exchanges && device.Exchange() > 0)
        ++done;
    const bool ok = done == getter.exchanges;
    if (getter.truthResult)
        FUZZ_CHECK(ok || result == 0);
    else
        FUZZ_CHECK(result == (ok ? 0 : -1));
    if (!ok)
        FUZZ_CHECK(out.UntouchedFrom(done));
    FUZZ_CHECK(out.BoolsValid());
    device.CheckLink();
    return 0;
}
