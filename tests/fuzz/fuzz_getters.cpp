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

#include <cstring>
#include <tuple>
#include <type_traits>

#include "command_rows.h"
#include "commands/commands.h"
#include "download/download.h"
#include "tables/tables.h"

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

// The getters that are more than one call through their signature. These come first, where
// the seed corpus's failure cases aim (tests/fuzz/make_seeds.py: op 0 is the read of three
// exchanges, op 1 a truth-value read):
const Getter kFirst[] = {
    {"GetStatus", 3,
     [](Outputs &o, const Args &) {
         uint8_t *hw = o.Add<uint8_t>(0);
         uint8_t *sys = o.Add<uint8_t>(1);
         uint8_t *mainStatus = o.Add<uint8_t>(2);
         return GetStatus(hw, sys, mainStatus);
     },
     nullptr, false},
    {"Get1008", 1, [](Outputs &, const Args &) { return Get1008() ? 1 : 0; }, nullptr, true},
    {"Get1009", 1, [](Outputs &, const Args &) { return Get1009() ? 1 : 0; }, nullptr, true},
};
// and these take the place of their plain call:
const Getter kInPlace[] = {
    {"Get1A1DOr1A1E", 1,
     [](Outputs &o, const Args &a) {
         bool *flag = o.Add<bool>();
         int *first = o.Add<int>(), *second = o.Add<int>();
         return Get1A1DOr1A1E(a.U8(0) % 4, flag, first, second);
     },
     KindIsNotOneOrTwo, false},
};

// Functions with outputs that another target fuzzes (the text read, the poll) or that make no
// exchange (the local tables).
const char *const kElsewhere[] = {"Get1AFF", "Set1A1AAndPoll", "GetTableAEntry", "GetTableBEntry"};

// Every function with outputs that the command catalogue names (tests/command_rows.h), each
// one exchange called through its signature: a new getter is fuzzed with no edit here.
#define GETTER(function, inputs) Getter{#function, 1, Call<function>, nullptr, false},
const Getter kNamed[] = {HIDCTL_OUTPUT_CALLS(GETTER)};
#undef GETTER

template <size_t N>
const Getter *Named(const Getter (&getters)[N], const char *name)
{
    for (const Getter &getter : getters)
        if (std::strcmp(getter.name, name) == 0)
            return &getter;
    return nullptr;
}

bool FuzzedElsewhere(const char *name)
{
    for (const char *other : kElsewhere)
        if (std::strcmp(other, name) == 0)
            return true;
    return false;
}

// The getters in the order byte 0 of the input picks them: kFirst, then the catalogue's.
struct GetterList {
    const Getter *at[sizeof kFirst / sizeof kFirst[0] + sizeof kNamed / sizeof kNamed[0]];
    size_t count = 0;
};

const GetterList &Getters()
{
    static const GetterList list = [] {
        GetterList l;
        for (const Getter &getter : kFirst)
            l.at[l.count++] = &getter;
        for (const Getter &getter : kNamed) {
            if (Named(kFirst, getter.name) != nullptr || FuzzedElsewhere(getter.name))
                continue;
            const Getter *special = Named(kInPlace, getter.name);
            l.at[l.count++] = special != nullptr ? special : &getter;
        }
        return l;
    }();
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz::Script script = fuzz::Parse(data, size);
    const GetterList &getters = Getters();
    const Getter &getter = *getters.at[script.op % getters.count];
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
