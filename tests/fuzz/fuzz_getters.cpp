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

#include <tuple>
#include <type_traits>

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


// A getter called with outputs added in the order of its signature and its one input (an
// index, selector or address) taken from the argument bytes.
template <typename A>
A Argument(Outputs &o, const Args &a)
{
    if constexpr (std::is_pointer_v<A>)
        return o.Add<std::remove_pointer_t<A>>();
    else if constexpr (std::is_same_v<A, uint32_t>)
        return a.U32(0);
    else
        return a.U8(0);
}

template <typename... A>
int CallWith(int (*getter)(A...), Outputs &o, const Args &a)
{
    std::tuple<A...> args{Argument<A>(o, a)...}; // braces: left to right
    return std::apply(getter, args);
}

template <auto F>
int Call(Outputs &o, const Args &a)
{
    return CallWith(F, o, a);
}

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
    {"Get1A00", 1, Call<Get1A00>, nullptr, false},
    {"Get1A37", 1, Call<Get1A37>, nullptr, false},
    {"Get1A04", 1, Call<Get1A04>, nullptr, false},
    {"Get1A07", 1, Call<Get1A07>, nullptr, false},

    // ---- single values and flags ----
    {"Get1A02", 1, Call<Get1A02>, nullptr, false},
    {"Get1A03", 1, Call<Get1A03>, nullptr, false},
    {"Get0200", 1, Call<Get0200>, nullptr, false},
    {"Get1009", 1, [](Outputs &, const Args &) { return Get1009() ? 1 : 0; }, nullptr, true},
    {"Get1203", 1, Call<Get1203>, nullptr, false},
    {"Get1A05", 1, Call<Get1A05>, nullptr, false},
    {"Get1A22", 1, Call<Get1A22>, nullptr, false},

    // ---- indexed commands ----
    {"Get1A10", 1, Call<Get1A10>, nullptr, false},
    {"Get1A11", 1, Call<Get1A11>, nullptr, false},
    {"Get1A12", 1, Call<Get1A12>, nullptr, false},
    {"Get1A38", 1, Call<Get1A38>, nullptr, false},

    // ---- multi-byte values ----
    {"Get0B01", 1, Call<Get0B01>, nullptr, false},
    {"Get1000", 1, Call<Get1000>, nullptr, false},
    {"Get1A1F", 1, Call<Get1A1F>, nullptr, false},
    {"Get1A20", 1, Call<Get1A20>, nullptr, false},
    {"Get1A21", 1, Call<Get1A21>, nullptr, false},
    {"Get1A1DOr1A1E", 1,
     [](Outputs &o, const Args &a) {
         bool *flag = o.Add<bool>();
         int *first = o.Add<int>(), *second = o.Add<int>();
         return Get1A1DOr1A1E(a.U8(0) % 4, flag, first, second);
     },
     KindIsNotOneOrTwo, false},

    // ---- composite reads and device addresses ----
    {"Get071C", 1, Call<Get071C>, nullptr, false},
    {"Get0205", 1, Call<Get0205>, nullptr, false},
    {"Get1A16", 1, Call<Get1A16>, nullptr, false},
    {"GetFixedAddressWord", 1, Call<GetFixedAddressWord>, nullptr, false},

    // ---- polling command, read once ----
    {"Get1A1A", 1, Call<Get1A1A>, nullptr, false},

    // ---- single-byte settings ----
    {"Get1A1B", 1, Call<Get1A1B>, nullptr, false},
    {"Get1A39", 1, Call<Get1A39>, nullptr, false},
    {"Get1A42", 1, Call<Get1A42>, nullptr, false},
    {"Get1A23", 1, Call<Get1A23>, nullptr, false},
    {"Get1A24", 1, Call<Get1A24>, nullptr, false},
    {"Get1A36", 1, Call<Get1A36>, nullptr, false},
    {"Get1A43", 1, Call<Get1A43>, nullptr, false},

    // ---- multi-field settings ----
    {"Get1204", 1, Call<Get1204>, nullptr, false},
    {"Get1A40", 1, Call<Get1A40>, nullptr, false},
    {"Get1A31", 1, Call<Get1A31>, nullptr, false},
    {"Get1A29", 1, Call<Get1A29>, nullptr, false},
    {"Get1A35", 1, Call<Get1A35>, nullptr, false},
    {"Get1A3A", 1, Call<Get1A3A>, nullptr, false},

    // ---- indexed and text queries (the text read has a target of its own) ----
    {"Get1A13", 1, Call<Get1A13>, nullptr, false},
    {"Get0807", 1, Call<Get0807>, nullptr, false},

    // ---- download status reads ----
    {"Get0015_0C", 1, Call<Get0015_0C>, nullptr, false},
    {"Get0015_0D", 1, Call<Get0015_0D>, nullptr, false},
    {"Get0015_00", 1, Call<Get0015_00>, nullptr, false},
    {"Get0015Status", 1, Call<Get0015Status>, nullptr, false},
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
