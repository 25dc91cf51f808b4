// The tool's command table. The entries between the markers below are written by
// catalogue/generate.py from catalogue/commands.toml: names, summaries, field names and ranges
// come from there; each field's type and the call come from the library function's own
// signature, through the adapters here.
#include "catalog.h"

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "commands/commands.h"
#include "download/download.h"
#include "link/link.h"
#include "tables/tables.h"

namespace cli {
namespace {

// ---- types of the library's arguments ----

template <typename T>
struct Scalar;
// Scalar has no general definition, so a library function with an argument of a type not listed
// here fails to compile instead of getting a wrong field type. A new argument type needs a line
// here, or its own In and Out as WordQuad has.
template <> struct Scalar<uint8_t> { static constexpr Type type = Type::U8; };
template <> struct Scalar<uint16_t> { static constexpr Type type = Type::U16; };
template <> struct Scalar<uint32_t> { static constexpr Type type = Type::U32; };
template <> struct Scalar<uint64_t> { static constexpr Type type = Type::U64; };
template <> struct Scalar<int> { static constexpr Type type = Type::I32; };
template <> struct Scalar<bool> { static constexpr Type type = Type::Bool; };

// No range is checked here: the cast to a narrower unsigned type keeps the low bits, so 256 taken
// for a uint8_t would arrive as 0. The limits in each Field have to be applied before the values
// get this far.
template <typename T>
T Convert(int64_t value)
{
    if constexpr (std::is_same_v<T, bool>)
        return value != 0;
    else
        return static_cast<T>(value);
}

// A value argument: the fields it stands for, and how it takes them from the values given.
// Values not given (a command that leaves a trailing argument out) are passed as 0.
template <typename T>
struct In {
    static void Types(std::vector<Type> &types) { types.push_back(Scalar<T>::type); }
    // `at` is shared by all the arguments of one call and moves on by one for each value taken.
    // Past the end it stays put, so every later argument also gets zero.
    static T Take(const Values &v, size_t &at) { return at < v.size() ? Convert<T>(v[at++]) : T{}; }
};
// One WordQuad argument stands for four 16-bit fields, so a command that takes one has to name
// four fields for it.
template <>
struct In<WordQuad> {
    static void Types(std::vector<Type> &types) { types.insert(types.end(), 4, Type::U16); }
    static WordQuad Take(const Values &v, size_t &at)
    {
        WordQuad quad = {};
        // Each word is taken on its own, in index order, and moves `at` by one. With two values
        // left, words 0 and 1 get them and words 2 and 3 become 0.
        for (uint16_t &word : quad.words)
            word = In<uint16_t>::Take(v, at);
        return quad;
    }
};

// An output argument: storage for the library to write, and the fields it yields.
template <typename T>
struct Out {
    // Zeroed before the call, so Put reads a defined value even if the library function returns
    // early without writing through the pointer.
    T value{};
    T *Pointer() { return &value; }
    static void Types(std::vector<Type> &types) { types.push_back(Scalar<T>::type); }
    // Values travel as int64_t, so a uint64_t with its top bit set comes out negative:
    // 0xFFFFFFFFFFFFFFFF is stored as -1. Whoever shows a U64 field has to turn it back to
    // unsigned.
    void Put(Output &out) const { out.values.push_back(static_cast<int64_t>(value)); }
};
// A `char *` argument is a text buffer, not a single character. Its text goes to out.text and adds
// nothing to out.values, although Types does list a Text field for it.
template <>
struct Out<char> {
    // The extra byte is for the terminating zero. As the whole buffer starts zeroed, a call that
    // writes nothing yields an empty text.
    char text[MAX_TEXT_CHARS + 1] = {};
    char *Pointer() { return text; }
    static void Types(std::vector<Type> &types) { types.push_back(Type::Text); }
    void Put(Output &out) const { out.text = text; }
};
template <>
struct Out<WordQuad> {
    WordQuad value = {};
    WordQuad *Pointer() { return &value; }
    static void Types(std::vector<Type> &types) { In<WordQuad>::Types(types); }
    void Put(Output &out) const { out.values.insert(out.values.end(), value.words, value.words + 4); }
};
template <>
struct Out<Reply071C> {
    Reply071C value = {};
    Reply071C *Pointer() { return &value; }
    static void Types(std::vector<Type> &types)
    {
        // These types must stay in the same order as the values in Put, since names, types and
        // values are matched by position alone. There are 7 here and 8 below, which fit the 15
        // names of entry 071C, from low2 to values12_7.
        types.insert(types.end(), {Type::U8, Type::U32, Type::U32, Type::U8, Type::U8, Type::U8, Type::U32});
        types.insert(types.end(), 8, Type::U32);
    }
    void Put(Output &out) const
    {
        const Reply071C &m = value;
        // The same order as in Types. Swapping two members here would still compile and would show
        // each value under the other's name.
        out.values.insert(out.values.end(), {m.low2, m.value1, m.value3, m.byte5, m.byte6, m.byte7, m.value8});
        out.values.insert(out.values.end(), m.values12, m.values12 + 8);
    }
};

// Direction is read from the parameter type: a pointer to something non-const is an output,
// anything else an input. A pointer to const therefore counts as an input, and does not compile
// unless In and its Scalar are given a form for it.
template <typename A>
constexpr bool kIsOutput = std::is_pointer_v<A> && !std::is_const_v<std::remove_pointer_t<A>>;

// One argument of a call, in or out.
template <typename A, bool = kIsOutput<A>>
struct Slot {
    A value;
    // Building the slot consumes the values, so the order in which the slots are built decides
    // which argument gets which value.
    Slot(const Values &v, size_t &at) : value(In<A>::Take(v, at)) {}
    A Arg() { return value; }
    // Does nothing, so that Call can run Put over all its slots without sorting inputs from
    // outputs.
    void Put(Output &) const {}
};
template <typename A>
struct Slot<A, true> {
    Out<std::remove_pointer_t<A>> store;
    // An output leaves `at` alone, so inputs that stand behind it in the parameter list still get
    // the next value given.
    Slot(const Values &, size_t &) {}
    // The pointer leads into this slot, so it must be asked for once the slot has its final place
    // in the tuple, as Call does; one taken in the constructor would point into the temporary the
    // tuple element is made from.
    A Arg() { return store.Pointer(); }
    void Put(Output &out) const { store.Put(out); }
};

template <typename F>
struct Signature;
// Takes a plain function pointer type apart into its return and parameter types. A function
// declared noexcept has a different type since C++17 and would not match.
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
    // The types of the fields the inputs (or the outputs) stand for, after `skip` fixed
    // leading arguments. A function that returns a truth value yields it as its output.
    static std::vector<Type> Types(bool outputs, size_t skip)
    {
        std::vector<Type> types;
        size_t at = 0;
        // Handles one parameter. std::common_type<A> serves as an empty tag that carries the type,
        // so no argument value has to be made.
        auto one = [&](auto tag) {
            using T = typename decltype(tag)::type;
            // Counts every parameter, outputs too, so the fixed values must belong to the very
            // first parameters of the function.
            if (at++ < skip)
                return;
            if constexpr (kIsOutput<T>) {
                if (outputs)
                    Out<std::remove_pointer_t<T>>::Types(types);
            } else if (!outputs) {
                In<T>::Types(types);
            }
        };
        (one(std::common_type<A>{}), ...);
        (void)one; // a function without arguments
        // A function such as `bool f()` has no output parameter, so its result becomes its one
        // field, in step with the value Call adds for it.
        if (outputs && std::is_same_v<R, bool> && types.empty())
            types.push_back(Type::Bool);
        return types;
    }

    static int Call(R (*f)(A...), const Values &in, Output &out)
    {
        size_t at = 0;
        // Each slot moves `at` on as it is built. Building them as arguments of an ordinary
        // function call would leave the order open, and values could land in the wrong parameters.
        std::tuple<Slot<A>...> slots{Slot<A>(in, at)...}; // braces: taken left to right
        (void)at;
        R result = std::apply([&](auto &...slot) { return f(slot.Arg()...); }, slots);
        // Runs whatever the result was, so after a failed call `out` holds zeros or whatever had
        // been written by then. The result code must be looked at before the values are used.
        std::apply([&](const auto &...slot) { (slot.Put(out), ...); }, slots);
        if constexpr (std::is_same_v<R, bool>) {
            out.values.push_back(result);
            // A truth value is data here, not a status, so such a call reports 0 even when it
            // answered false. A function whose false can also mean a failure therefore needs a
            // form that returns a code.
            return 0;
        } else {
            return result;
        }
    }
};

// Runs F with the fixed leading arguments, then the values given.
template <auto F, int64_t... Fixed>
int Run(const Values &in, Output &out)
{
    // Example: entry 1A1E fixes kind 2, so the values {1, 5} become {2, 1, 5}, and any parameter
    // behind those three is passed as 0.
    Values all = {Fixed...};
    all.insert(all.end(), in.begin(), in.end());
    return Signature<decltype(F)>::Call(F, all, out);
}

// ---- entries ----

// A field as the catalogue names it; its type comes from the signature. Without a range the
// type's whole range applies.
struct Name {
    const char *name;
    int64_t min = 0;
    // Below min on purpose: max < min is the mark for "no range given" that Range tests.
    int64_t max = -1;
    const char *choices = nullptr;
    bool truth = false; // a truth value carried in a wider argument
    bool hex = false;   // the catalogue's base is hex
};
Name N(const char *name) { return {name}; }
Name N(const char *name, int64_t min, int64_t max) { return {name, min, max}; }
Name Choice(const char *name, const char *choices, int64_t min, int64_t max) { return {name, min, max, choices}; }
Name Truth(const char *name) { return {name, 0, 1, nullptr, true}; }
// A field whose base in the catalogue is hex.
Name Hex(Name n)
{
    n.hex = true;
    return n;
}

// The field's type and range: the catalogue's, else the whole range of the type.
Field Range(const Name &n, Type type)
{
    // Changes how the field is described, not how it is passed: In still converts the value to the
    // argument's own wider type.
    if (n.truth)
        type = Type::Bool;
    // N("value", 0, 7) ends here with 0 to 7, while N("value") has max -1 and goes on to the
    // limits of its type, 0 to 255 for a U8. Truth fields end here as well, with their 0 to 1.
    if (n.max >= n.min)
        return {n.name, type, n.min, n.max, n.choices};
    switch (type) {
    case Type::U8:
        return {n.name, type, 0, 255};
    case Type::U16:
        return {n.name, type, 0, 65535};
    case Type::U32:
        return {n.name, type, 0, 4294967295LL};
    case Type::I32:
        return {n.name, type, -2147483648LL, 2147483647LL};
    case Type::Bool:
        return {n.name, type, 0, 1};
    // The largest 64-bit value does not fit the int64_t limits and a text has none, so both get 0
    // to 0, which is not a range to check against.
    case Type::U64:
    case Type::Text:
        break;
    }
    return {n.name, type, 0, 0};
}

Field Make(const Name &n, Type type)
{
    Field field = Range(n, type);
    field.hex = n.hex;
    return field;
}

// The names decide how many fields there are. Types left over are dropped, which is how 1A1E
// leaves out the last argument that 1A1D names for the same function; a name without a type falls
// back to I32.
std::vector<Field> Fields(const std::vector<Name> &names, const std::vector<Type> &types)
{
    std::vector<Field> fields;
    size_t i = 0;
    for (const Name &n : names)
        fields.push_back(Make(n, i < types.size() ? types[i++] : Type::I32));
    return fields;
}

// One side of a command: the call and its fields in and out.
struct Side {
    std::vector<Field> in;
    std::vector<Field> out;
    // Null means that the command has no such side, so it must be tested before it is called.
    int (*run)(const Values &, Output &) = nullptr;
};

// Get1008 and Get1009 answer false both for a clear bit and for a failed exchange: the tool
// calls their checked forms, which tell the two apart.
template <auto F>
constexpr auto kCall = F;
// For any other function kCall is the function itself, as it is for the checked forms that the
// table already names. Without this, an entry naming plain Get1008 would report success for a
// failed exchange, because Call returns 0 for every bool result.
template <>
constexpr auto kCall<Get1008> = Get1008Checked;
template <>
constexpr auto kCall<Get1009> = Get1009Checked;

template <auto F, int64_t... Fixed>
Side Calls(const std::vector<Name> &in, const std::vector<Name> &out = {})
{
    using S = Signature<std::remove_const_t<decltype(kCall<F>)>>;
    // The number of fixed values is also the number of parameters to skip, so the names given
    // start at the first argument the user supplies: for 1A1D that is `flag`, not the kind. The
    // types and the run pointer both go through kCall, so they describe the same function.
    return {Fields(in, S::Types(false, sizeof...(Fixed))), Fields(out, S::Types(true, sizeof...(Fixed))),
            &Run<kCall<F>, Fixed...>};
}

const Side None;

Command Entry(const char *name, const char *summary, const Side &set, const Side &get)
{
    // The order follows Command's members and is not the same for both sides: run comes before out
    // for set, and after it for get. get.in and get.out have the same type, so swapping them would
    // compile unnoticed.
    return {name, summary, set.in, set.run, set.out, get.in, get.out, get.run};
}

// A command read back as it is written: the getter takes the setter's leading fields as its
// index or selector (as many as it has inputs) and gives back the others.
template <auto Set, auto Get>
Command Pair(const char *name, const char *summary, const std::vector<Name> &fields)
{
    using G = Signature<std::remove_const_t<decltype(kCall<Get>)>>;
    // If the getter has one input, the six names of 1A38 split into `index` and the five flags; if
    // it has none, all names are outputs. The getter must not have more inputs than there are
    // names, or the iterators below run past the end.
    auto inputs = static_cast<std::ptrdiff_t>(G::Types(false, 0).size());
    std::vector<Name> index(fields.begin(), fields.begin() + inputs);
    std::vector<Name> outputs(fields.begin() + inputs, fields.end());
    // Both sides share the same names and ranges, while each takes its types from its own
    // function. A command whose read range differs from its write range, such as 1A02, is
    // therefore written with Entry.
    return Entry(name, summary, Calls<Set>(fields), Calls<Get>(index, outputs));
}

const std::vector<Command> &Table()
{
    // Built once, at the first call, and constant from then on, so references and pointers to its
    // commands stay valid until the program's static objects are destroyed.
    static const std::vector<Command> table = {
        // ---- generated from catalogue/commands.toml: begin ----
        Entry("071C", "28-byte record",
              None,
              Calls<Get071C>({}, {N("low2", 0, 3), N("value1", 0, 65535), N("value3", 0, 65535),
                N("byte5"), N("byte6"), N("byte7"), Hex(N("value8")), N("values12_0", 0, 65535),
                N("values12_1", 0, 65535), N("values12_2", 0, 65535), N("values12_3", 0, 65535),
                N("values12_4", 0, 65535), N("values12_5", 0, 65535), N("values12_6", 0, 65535),
                N("values12_7", 0, 65535)})),
        Pair<Set1A00, Get1A00>("1A00", "bits 0-2 and 3-7 of one byte", {N("bits0to2", 0, 7),
              N("bits3to7", 0, 31)}),
        Entry("1A02", "value (read back as bits 0-2)",
              Calls<Set1A02>({N("value")}),
              Calls<Get1A02>({}, {N("value", 0, 7)})),
        Entry("1A03", "value (read back as bits 0-2)",
              Calls<Set1A03>({N("value")}),
              Calls<Get1A03>({}, {N("value", 0, 7)})),
        Pair<Set1A37, Get1A37>("1A37", "bit 7 and bits 0-2", {N("flag7", 0, 1),
              N("bits0to2", 0, 7)}),
        Pair<Set1A04, Get1A04>("1A04", "bits 6-7, bit 3 and bits 0-2", {N("bits6to7", 0, 3),
              N("flag3"), N("bits0to2", 0, 7)}),
        Pair<Set0200, Get0200>("0200", "value (read back as a flag)", {N("value")}),
        Entry("1008", "enable flag",
              Calls<Set1008>({Truth("enable")}),
              Calls<Get1008Checked>({}, {N("enable")})),
        Pair<Set1009, Get1009Checked>("1009", "enable flag", {N("enable")}),
        Entry("1203", "value (read back as bits 0-3)",
              Calls<Set1203>({N("value")}),
              Calls<Get1203>({}, {N("value", 0, 15)})),
        Pair<Set1A05, Get1A05>("1A05", "value (read back as a flag)", {N("value")}),
        Pair<Set1A07, Get1A07>("1A07", "four flag bits", {N("flag3"), N("flag0"), N("flag1"),
              N("flag2")}),
        Entry("0205", "four 32-bit values",
              None,
              Calls<Get0205>({}, {Hex(N("first")), Hex(N("second")), Hex(N("third")),
                Hex(N("fourth"))})),
        Entry("1AFF", "text of up to 32 characters", None, Calls<Get1AFF>({}, {N("text")})),
        Entry("0802", "command without parameters, not acknowledged", Calls<Set0802>({}), None),
        Entry("100A", "enable flag", Calls<Set100A>({N("enable")}), None),
        Entry("1A10", "bit 7 per selector",
              Calls<Set1A10>({Choice("selector", "0|2", 0, 2), N("flag7")}),
              Calls<Get1A10>({N("selector")}, {N("flag7")})),
        Entry("1A11", "32-bit value and extra byte per index",
              Calls<Set1A11>({N("index"), Hex(N("value")), N("extra")}),
              Calls<Get1A11>({N("index")}, {Hex(N("value")), N("extra", 0, 255)})),
        Entry("1A12", "bit 7 and 32-bit value per selector",
              Calls<Set1A12>({N("selector", 0, 1), N("flag7"), Hex(N("value"))}),
              Calls<Get1A12>({N("selector")}, {N("flag7"), Hex(N("value"))})),
        Pair<Set1A38, Get1A38>("1A38", "five flags per index", {N("index"), N("flag7"), N("flag6"),
              N("flag5"), N("flag4"), N("flag3")}),
        Pair<Set0B01, Get0B01>("0B01", "three bytes", {N("first"), N("second"), N("third")}),
        Pair<Set1000, Get1000>("1000", "two sets of four 16-bit words", {N("first0"), N("first1"),
              N("first2"), N("first3"), N("second0"), N("second1"), N("second2"), N("second3")}),
        Pair<Set1A16, Get1A16>("1A16", "32-bit word at a device address", {Hex(N("address")),
              Hex(N("value"))}),
        Entry("FixedAddressWord", "the word at device address 0xF9093400",
              None,
              Calls<GetFixedAddressWord>({}, {Hex(N("value"))})),
        Entry("1A1A", "start; read: ready and result",
              Calls<Set1A1A>({}),
              Calls<Get1A1A>({}, {N("ready"), N("result", 0, 127)})),
        Entry("1A1AAndPoll", "start, then poll until the device stops answering busy",
              Calls<Set1A1AAndPoll>({}, {N("result", 0, 127)}),
              None),
        Pair<Set1A1B, Get1A1B>("1A1B", "byte (read back as a flag)", {N("value")}),
        Entry("1A1D", "flag byte and two bytes",
              Calls<Set1A1DOr1A1E, /* kind */ 1>({N("flag"), N("first"), N("second")}),
              Calls<Get1A1DOr1A1E, /* kind */ 1>({}, {N("flag"), N("first", 0, 255),
                N("second", 0, 255)})),
        Entry("1A1E", "flag byte and one byte",
              Calls<Set1A1DOr1A1E, /* kind */ 2>({N("flag"), N("first")}),
              Calls<Get1A1DOr1A1E, /* kind */ 2>({}, {N("flag"), N("first", 0, 255)})),
        Pair<Set1A1F, Get1A1F>("1A1F", "two bytes", {N("first"), N("second")}),
        Pair<Set1A20, Get1A20>("1A20", "two bytes", {N("first"), N("second")}),
        Pair<Set1A21, Get1A21>("1A21", "two bytes", {N("first"), N("second")}),
        Pair<Set1A22, Get1A22>("1A22", "enable (sent inverted)", {N("enable")}),
        Entry("1A23", "byte",
              Calls<Set1A23>({N("value")}),
              Calls<Get1A23>({}, {N("value", 0, 255)})),
        Entry("1A24", "two bits (read back as the whole byte)",
              Calls<Set1A24>({N("value", 0, 3)}),
              Calls<Get1A24>({}, {N("value", 0, 255)})),
        Pair<Set1A29, Get1A29>("1A29", "two 32-bit values", {Hex(N("first")), Hex(N("second"))}),
        Entry("1A30", "byte", Calls<Set1A30>({N("value")}), None),
        Pair<Set1A31, Get1A31>("1A31", "three 8-bit counts and a byte", {N("first", 1, 256),
              N("second"), N("third", 1, 256), N("fourth", 1, 256)}),
        Entry("1A32", "transfer index for table A and byte strings",
              Calls<Set1A32>({N("index", 0, 127)}),
              None),
        Entry("1A33", "transfer selector (0 closes a sequence)",
              Calls<Set1A33>({N("selector")}),
              None),
        Entry("1A35", "19-bit value",
              Calls<Set1A35>({N("value", 0, 524287)}),
              Calls<Get1A35>({}, {Hex(N("value"))})),
        Pair<Set1A36, Get1A36>("1A36", "enable flag", {N("enable")}),
        Entry("1A39", "byte",
              Calls<Set1A39>({N("value")}),
              Calls<Get1A39>({}, {N("value", 0, 255)})),
        Entry("1A3A", "two bytes (read back as one 32-bit value)",
              Calls<Set1A3A>({N("first"), N("second")}),
              Calls<Get1A3A>({}, {Hex(N("value"))})),
        Entry("1A3F", "transfer index for table B", Calls<Set1A3F>({N("index", 0, 1823)}), None),
        Pair<Set1A40, Get1A40>("1A40", "two 16-bit counts, an 8-bit count and a flag",
              {N("first", 1, 65536), N("second", 1, 65536), N("third", 1, 256), N("flag")}),
        Entry("1A42", "byte", None, Calls<Get1A42>({}, {N("value", 0, 255)})),
        Entry("1A43", "byte", None, Calls<Get1A43>({}, {N("value")})),
        Entry("0807", "flag byte and value byte per index",
              Calls<Set0807>({N("index"), N("flag"), N("value")}),
              Calls<Get0807>({N("index")}, {N("flag"), N("value", 0, 255)})),
        Pair<Set1204, Get1204>("1204", "six 16-bit values", {N("first"), N("second"), N("third"),
              N("fourth"), N("fifth"), N("sixth")}),
        Entry("1A13", "two 16-bit values per index",
              None,
              Calls<Get1A13>({N("index")}, {N("first", 0, 65535), N("second", 0, 65535)})),
        Entry("3001", "download command, not acknowledged", Calls<Set3001>({}), None),
        Entry("0015_0C", "download status, selector 0x0C",
              None,
              Calls<Get0015_0C>({}, {N("value")})),
        Entry("0015_0D", "download status, selector 0x0D (64-bit)",
              None,
              Calls<Get0015_0D>({}, {Hex(N("value"))})),
        Entry("0015_00", "download status, selector 0x00",
              None,
              Calls<Get0015_00>({}, {Hex(N("value"))})),
        Entry("0015Status", "download status byte", None, Calls<Get0015Status>({}, {N("status")})),
        Entry("0029", "download 32-bit value", Calls<Set0029>({Hex(N("value"))}), None),
        Entry("0028", "download command", Calls<Set0028>({}), None),
        Entry("002C", "download 32-bit value", Calls<Set002C>({Hex(N("value"))}), None),
        Entry("002F", "download byte", Calls<Set002F>({N("value")}), None),
        Entry("0026", "download command, not acknowledged", Calls<Set0026>({}), None),
        Entry("0030", "download command (sends 0x02), not acknowledged", Calls<Set0030>({}), None),
        // ---- generated from catalogue/commands.toml: end ----
    };
    return table;
}

} // namespace

const std::vector<Command> &Catalog() { return Table(); }

// Compares whole names without regard to case: "1a1aandpoll" finds 1A1AAndPoll, but "1A1A" finds
// just the entry of that exact name. The result points into the table, so the caller must not free
// it; it is null when no name matches.
const Command *FindCommand(const std::string &name)
{
    auto upper = [](std::string s) {
        // Changes ASCII letters alone and does not depend on the locale, unlike toupper; other
        // bytes are compared as they are.
        for (char &c : s)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return s;
    };
    for (const Command &command : Table())
        if (upper(command.name) == upper(name))
            return &command;
    return nullptr;
}

// TypeName and RangeText are in values.cpp, ShownInHex in output.cpp.

} // namespace cli
