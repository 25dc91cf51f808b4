// Bad caller input: null pointers, lengths and counts beyond every limit, negative and too
// large indexes and rows. Each is refused with -1 before anything happens: no report written,
// no read, the sequence number, the run-time lengths of rows 0x1A34 and 0x0025, both tables,
// the report buffers and every caller output as they were. Beside them, the same calls at the
// limits are accepted, with the result and the number of reports that a valid call gives.
#include "fixture.h"

#include <climits>
#include <functional>
#include <tuple>
#include <type_traits>

#include "command_rows.h"
#include "commands/commands.h"
#include "download/download.h"
#include "tables/entries.h"
#include "tables/tables.h"

using testing::IsEmpty;

namespace {

// Fill value for caller memory. It is compared byte by byte, never read back through the output's
// own type, which matters for bool, where 0xEE is not a valid value.
constexpr uint8_t SENTINEL = 0xEE;

// ---- Null outputs: each getter with each of its output pointers null in turn ----

// Output memory of one call, sentinel-filled; output `nullAt` is handed over as a null pointer.
class Slots {
public:
    // `nullAt` is the zero-based position in the order of the Add calls, so 0 makes the first
    // output null.
    explicit Slots(int nullAt) : nullAt_(nullAt) {}

    // Hands out the memory for the next output. The count advances for the null output too, so
    // afterwards Count() tells how many outputs the call asked for.
    template <typename T>
    T *Add()
    {
        if (count_++ == nullAt_)
            return nullptr;
        // Builds a block of sizeof(T) sentinel bytes. When blocks_ grows, its inner vectors are
        // moved and keep their heap buffers, so pointers handed out by earlier Add calls stay
        // valid.
        blocks_.emplace_back(sizeof(T), SENTINEL);
        return reinterpret_cast<T *>(blocks_.back().data());
    }

    int Count() const { return count_; }
    // Looks at the outputs that were handed over as real memory. The null one has no block, so for
    // a getter with a single output there is nothing to compare and the answer is true.
    bool Untouched() const
    {
        for (const std::vector<uint8_t> &block : blocks_)
            for (uint8_t b : block)
                if (b != SENTINEL)
                    return false;
        return true;
    }

private:
    int nullAt_;
    int count_ = 0;
    std::vector<std::vector<uint8_t>> blocks_;
};

// One getter under test. `outputs` must equal the number of Add calls that `call` makes, because
// NullCases derives the null positions from it and the test compares it with Slots::Count().
struct Getter {
    const char *name;
    int outputs;
    std::function<int(Slots &)> call;
};

template <typename A>
constexpr bool kIsOutput = std::is_pointer_v<A> && !std::is_const_v<std::remove_pointer_t<A>>;

// One argument of a call: an output is the next slot (a text output one of
// MAX_TEXT_CHARS + 1 characters), an input the next of the values given.
template <typename A>
A Argument(Slots &slots, const std::vector<long long> &inputs, size_t &at)
{
    if constexpr (!kIsOutput<A>)
        return static_cast<A>(inputs.at(at++));
    else if constexpr (std::is_same_v<A, char *>)
        return reinterpret_cast<char *>(slots.Add<char[MAX_TEXT_CHARS + 1]>());
    else
        return slots.Add<std::remove_pointer_t<A>>();
}

// The function's outputs come from its signature, in order.
template <typename... A>
Getter Of(const char *name, int (*function)(A...), std::vector<long long> inputs)
{
    return {name, (0 + ... + int{kIsOutput<A>}), [function, inputs](Slots &s) {
                size_t at = 0;
                std::tuple<A...> args{Argument<A>(s, inputs, at)...}; // braces: left to right
                return std::apply(function, args);
            }};
}

template <typename... V>
std::vector<long long> Inputs(V... values)
{
    return {static_cast<long long>(values)...};
}

// Every function with outputs, from the catalogue. Its inputs are valid (index 0, and table
// entry 0 exists), so only the null pointer can be the reason to refuse.
const std::vector<Getter> &Getters()
{
#define OUTPUT_CALL(function, inputs) Of(#function, function, Inputs inputs),
    static const std::vector<Getter> getters = {HIDCTL_OUTPUT_CALLS(OUTPUT_CALL)};
#undef OUTPUT_CALL
    return getters;
}

// One getter paired with one null position. `getter` points into the static list of Getters() and
// is not owned.
struct NullCase {
    const Getter *getter;
    int nullAt;
    std::string name;
};

// Expands each getter into as many cases as it has outputs: GetStatus with 3 outputs becomes
// GetStatus_output0, GetStatus_output1 and GetStatus_output2. A new row in Getters() is therefore
// covered without further changes here.
std::vector<NullCase> NullCases()
{
    std::vector<NullCase> cases;
    for (const Getter &g : Getters())
        for (int i = 0; i < g.outputs; ++i)
            cases.push_back({&g, i, std::string(g.name) + "_output" + std::to_string(i)});
    return cases;
}

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct in place of the case name.
std::ostream &operator<<(std::ostream &out, const NullCase &c) { return out << c.name; }

// Everything a refused call must leave as it was.
struct Snapshot {
    // The member initialisers read the globals, so constructing a Snapshot is what records the
    // state. The place of the declaration in a test therefore decides which moment is captured.
    uint8_t sequence = SequenceNumber;
    uint16_t row1A34 = CommandTable[CMD_1A34].length;
    uint16_t row0025 = CommandTable[CMD_0025].length;
    std::vector<uint32_t> tableA = Words(hidctl::TableAEntryCount(), hidctl::TableAWord);
    // TableB is recorded word by word, three per entry, so a change in word1 or word2 is noticed
    // as well as one in the EntryWord.
    std::vector<uint32_t> tableB = Words(hidctl::TableBWordCount(), hidctl::TableBWord);
    // Two pointers cannot be taken as a list of byte values, so the braces select the range
    // constructor and copy the whole report buffer.
    std::vector<uint8_t> output{OutputReport, OutputReport + sizeof OutputReport};
    std::vector<uint8_t> input{InputReport, InputReport + sizeof InputReport};

    // Copies the table through its count and word accessors, which keeps each index below the
    // count as the accessors require. Stale words beyond the count are not part of the comparison.
    template <typename F>
    static std::vector<uint32_t> Words(int count, F word)
    {
        std::vector<uint32_t> words;
        for (int i = 0; i < count; ++i)
            words.push_back(word(i));
        return words;
    }

    // Takes a second snapshot and compares it member by member. EXPECT is used, not ASSERT, so one
    // run reports every member that differs.
    void ExpectSame() const
    {
        const Snapshot now;
        EXPECT_EQ(now.sequence, sequence);
        EXPECT_EQ(now.row1A34, row1A34);
        EXPECT_EQ(now.row0025, row0025);
        EXPECT_EQ(now.tableA, tableA);
        EXPECT_EQ(now.tableB, tableB);
        EXPECT_EQ(now.output, output);
        EXPECT_EQ(now.input, input);
    }
};

class BadInputTest : public LinkTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, because the lines below change link state and queue
        // replies on top of it.
        LinkTest::SetUp();
        // State worth guarding: a table entry each, rows and sequence away from their start.
        ASSERT_EQ(AddTableAEntry(1, 2, 3, 4, 1, 0, 1, 0), 0);
        // Stored as 0xA4309, 0x1111 and 0x2222: the same fields as the TableA entry, but with
        // flag17 and flag19 in place of flag16 and flag18.
        ASSERT_EQ(AddTableBEntry(1, 2, 3, 4, 0, 1, 0, 1, 0x1111, 0x2222), 0);
        // The row lengths are run-time state: an upload of bytes stores its count in row 0x1A34.
        // With 9 here, a call that stored a count of 65 before refusing it would show up in the
        // snapshot.
        CommandTable[CMD_1A34].length = 9;
        CommandTable[CMD_0025].length = 11;
        // Must not be 0: Set1A3B resets the number to 0 when it accepts a call, and from a start
        // of 0 a reset made before the argument check would go unnoticed.
        SequenceNumber = 0x42;
        // The two report buffers get different patterns, so composing a report, clearing a buffer
        // or copying one over the other changes the snapshot.
        std::memset(OutputReport, 0x5A, sizeof OutputReport);
        std::memset(InputReport, 0x3C, sizeof InputReport);
        // A device that would answer at once: a refusal cannot be blamed on a missing reply.
        Queue({fake::ok({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                         0xDD, 0xEE, 0xF0, 0x01}),
               fake::ok({1}), fake::ok({1})});
    }

    void TearDown() override
    {
        // The command table and both entry tables are process-wide, so they are put back here;
        // otherwise lengths 9 and 11 and the added entries would carry over into the next test in
        // the same process.
        CommandTable[CMD_1A34].length = 0;
        CommandTable[CMD_0025].length = 0;
        ClearTableA();
        ClearTableB();
        LinkTest::TearDown();
    }
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one that comes through LinkTest.
class BadInputNullOutput : public BadInputTest, public testing::WithParamInterface<NullCase> {};

TEST_P(BadInputNullOutput, RefusedWithNothingSentAndNoOutputWritten)
{
    // Taken after SetUp and directly before the call, so the comparison at the end covers the
    // effect of the call alone.
    const Snapshot before;
    Slots slots(GetParam().nullAt);
    EXPECT_EQ(GetParam().getter->call(slots), -1);
    // Guards the table row itself. Were `outputs` too small, the last pointers would never be
    // tried as null; were it too large, some case would pass no null pointer at all.
    EXPECT_EQ(slots.Count(), GetParam().getter->outputs);
    EXPECT_TRUE(slots.Untouched());
    EXPECT_THAT(Written(), IsEmpty());
    // Checked apart from the written reports, since a call could wait for input without having
    // sent anything.
    EXPECT_EQ(Reads(), 0);
    before.ExpectSame();
}

INSTANTIATE_TEST_SUITE_P(Getters, BadInputNullOutput, testing::ValuesIn(NullCases()), CaseName());

// ---- Arguments beyond their limits ----

// Caller memory the rows hand over: data to send, a reply buffer and an output area, each
// checked for writes afterwards.
struct Memory {
    // Larger than the longest block sent from it, 504 bytes, so the accepted calls at their limits
    // read inside the buffer. Parentheses are needed for a count and a value; braces would make a
    // vector of two elements.
    std::vector<uint8_t> data = std::vector<uint8_t>(1024, 0x61);
    // Larger than 65536, so the calls that ask for one byte too many still pass a buffer that
    // could hold them. The length is then the reason for the refusal, not the memory.
    std::vector<uint8_t> dest = std::vector<uint8_t>(70000, SENTINEL);
    // Eight slots of 8 bytes, aligned so that Out can place values of up to 8 bytes in a slot.
    alignas(8) uint8_t out[64];
    Packet packet;

    Memory()
    {
        std::memset(out, SENTINEL, sizeof out);
        // A Memory starts with no zeroed packet. The rows that send one assign Packet{} first and
        // then set the length they want to test.
        std::memset(&packet, SENTINEL, sizeof packet);
    }
    // Slot n starts at byte 8 * n, so slot 7 covers bytes 56 to 63 and is the last one. The slot
    // number is not checked.
    template <typename T>
    T *Out(int slot) { return reinterpret_cast<T *>(out + 8 * slot); }
};

// One call that has to be refused. `setup` prepares table contents the call depends on, and `call`
// returns the function's own result for the comparison with -1.
struct BadCall {
    const char *name;
    std::function<void()> setup; // before the snapshot; may be empty
    std::function<int(Memory &)> call;
};

// Returns void because ASSERT_EQ leaves the function with a plain return. A failed assertion ends
// the filling here but does not stop the test that called it.
void FillTableA(int entries)
{
    // SetUp has already added one entry. Without the clear, filling to 128 would fail on the last
    // add.
    ClearTableA();
    for (int i = 0; i < entries; ++i)
        ASSERT_EQ(AddTableAEntry(0, 0, 1, 0, 0, 0, 0, 0), 0);
}

void FillTableB(int entries)
{
    ClearTableB();
    // Each add takes three words, so 1824 entries use 5472 words and leave no room for another.
    for (int i = 0; i < entries; ++i)
        ASSERT_EQ(AddTableBEntry(0, 0, 1, 0, 0, 0, 0, 0, 0, 0), 0);
}

int GetEntryA(Memory &m, int32_t index)
{
    return GetTableAEntry(index, m.Out<int32_t>(0), m.Out<int32_t>(1), m.Out<int32_t>(2),
                          m.Out<int32_t>(3), m.Out<uint8_t>(4), m.Out<uint8_t>(5),
                          m.Out<uint8_t>(6), m.Out<uint8_t>(7));
}

// word1 and word2 share slots 6 and 7 with flag18 and flag19, since the area has eight slots for
// ten outputs. That suits the refusal rows, which look for the absence of writes; an accepted call
// would overwrite the flags.
int GetEntryB(Memory &m, int32_t index)
{
    return GetTableBEntry(index, m.Out<int32_t>(0), m.Out<int32_t>(1), m.Out<int32_t>(2),
                          m.Out<int32_t>(3), m.Out<uint8_t>(4), m.Out<uint8_t>(5),
                          m.Out<uint8_t>(6), m.Out<uint8_t>(7), m.Out<uint32_t>(6),
                          m.Out<uint32_t>(7));
}

// Besides the values next to each limit, the rows use extremes and numbers that look valid once
// narrowed: 258 has the low byte 2, 257 the low byte 1, and 65536 has 0 in its low 16 bits. They
// fail if a function narrows its argument before checking it. The rows for an index at the count
// use 1, because SetUp leaves one entry in each table.
const std::vector<BadCall> &BadCalls()
{
    static const std::vector<BadCall> calls = {
        // Framing
        {"PreparePacketNull", {}, [](Memory &) { return PreparePacket(nullptr, CMD_1008); }},
        {"PreparePacketRowMinus1", {}, [](Memory &m) { return PreparePacket(&m.packet, -1); }},
        {"PreparePacketRow81", {}, [](Memory &m) { return PreparePacket(&m.packet, COMMAND_TABLE_SIZE); }},
        {"SendPacketNull", {}, [](Memory &) { return SendPacket(nullptr, 1); }},
        {"SendPacketLength513", {}, [](Memory &m) {
             // Starting from a zeroed packet leaves the length as the one thing to refuse.
             m.packet = Packet{};
             // One byte more than the data area holds, 513 in place of 512.
             m.packet.length = PACKET_DATA_SIZE + 1;
             return SendPacket(&m.packet, 1); }},
        {"SendPacketLength65535", {}, [](Memory &m) {
             m.packet = Packet{};
             // The largest value the 16-bit length can take. Adding a header size in 16 bits would
             // wrap it to a small number, so the row also covers a check made after such a sum.
             // The second argument is 0 here and 1 in the row above.
             m.packet.length = 0xFFFF;
             return SendPacket(&m.packet, 0); }},
        {"PrepareReadRequestRowMinus1", {}, [](Memory &) { return PrepareReadRequest(-1); }},
        {"PrepareReadRequestRow81", {}, [](Memory &) { return PrepareReadRequest(COMMAND_TABLE_SIZE); }},
        {"PrepareReadRequestParamRowIntMin", {}, [](Memory &) { return PrepareReadRequestParam(INT_MIN, 1); }},
        // Commands that take a selector or kind
        {"Set1A10Selector1", {}, [](Memory &) { return Set1A10(1, true); }},
        {"Set1A10Selector3", {}, [](Memory &) { return Set1A10(3, false); }},
        {"Set1A10SelectorMinus1", {}, [](Memory &) { return Set1A10(-1, false); }},
        {"Set1A10Selector258", {}, [](Memory &) { return Set1A10(258, false); }},
        {"Set1A1DOr1A1EKind0", {}, [](Memory &) { return Set1A1DOr1A1E(0, 1, 2, 3); }},
        {"Set1A1DOr1A1EKind3", {}, [](Memory &) { return Set1A1DOr1A1E(3, 1, 2, 3); }},
        {"Set1A1DOr1A1EKindMinus1", {}, [](Memory &) { return Set1A1DOr1A1E(-1, 1, 2, 3); }},
        {"Get1A1DOr1A1EKind0", {}, [](Memory &m) { return Get1A1DOr1A1E(0, m.Out<bool>(0), m.Out<int>(1), m.Out<int>(2)); }},
        {"Get1A1DOr1A1EKind257", {}, [](Memory &m) { return Get1A1DOr1A1E(257, m.Out<bool>(0), m.Out<int>(1), m.Out<int>(2)); }},
        // Download data
        {"Send0025BlockNullData1", {}, [](Memory &) { return Send0025Block(nullptr, 1); }},
        {"Send0025BlockNullData504", {}, [](Memory &) { return Send0025Block(nullptr, MAX_BLOCK_BYTES); }},
        {"Send0025BlockNullDataAllOnes", {}, [](Memory &) { return Send0025Block(nullptr, UINT32_MAX); }},
        // Transfer control
        {"Set1A32Minus1", {}, [](Memory &) { return Set1A32(-1); }},
        {"Set1A32At128", {}, [](Memory &) { return Set1A32(TABLE_A_CAPACITY); }},
        {"Set1A32IntMin", {}, [](Memory &) { return Set1A32(INT_MIN); }},
        {"Set1A3FMinus1", {}, [](Memory &) { return Set1A3F(-1); }},
        {"Set1A3FAt1824", {}, [](Memory &) { return Set1A3F(TABLE_B_CAPACITY); }},
        {"Set1A3FAt65536", {}, [](Memory &) { return Set1A3F(65536); }},
        // Uploads
        {"UploadBytesACount0", {}, [](Memory &m) { return UploadBytesA(m.data.data(), 0); }},
        {"UploadBytesACount65", {}, [](Memory &m) { return UploadBytesA(m.data.data(), 65); }},
        {"UploadBytesACountAllOnes", {}, [](Memory &m) { return UploadBytesA(m.data.data(), UINT32_MAX); }},
        {"UploadBytesANull", {}, [](Memory &) { return UploadBytesA(nullptr, 1); }},
        {"UploadBytesBCount0", {}, [](Memory &m) { return UploadBytesB(m.data.data(), 0); }},
        {"UploadBytesBCount257", {}, [](Memory &m) { return UploadBytesB(m.data.data(), 257); }},
        {"UploadBytesBNull", {}, [](Memory &) { return UploadBytesB(nullptr, 256); }},
        // Read-backs
        {"ReadTableAMinus1", {}, [](Memory &) { return ReadTableA(-1); }},
        {"ReadTableA129", {}, [](Memory &) { return ReadTableA(TABLE_A_CAPACITY + 1); }},
        {"ReadTableAIntMin", {}, [](Memory &) { return ReadTableA(INT_MIN); }},
        {"ReadTableAIntMax", {}, [](Memory &) { return ReadTableA(INT_MAX); }},
        {"ReadTableBMinus1", {}, [](Memory &) { return ReadTableB(-1); }},
        {"ReadTableB1825", {}, [](Memory &) { return ReadTableB(TABLE_B_CAPACITY + 1); }},
        {"ReadTableBIntMin", {}, [](Memory &) { return ReadTableB(INT_MIN); }},
        {"ReadBytesACount65536", {}, [](Memory &m) { return ReadBytesA(m.dest.data(), 65536); }},
        {"ReadBytesACountAllOnes", {}, [](Memory &m) { return ReadBytesA(m.dest.data(), UINT32_MAX); }},
        {"ReadBytesANull", {}, [](Memory &) { return ReadBytesA(nullptr, 1); }},
        {"ReadBytesBCount65536", {}, [](Memory &m) { return ReadBytesB(m.dest.data(), 65536); }},
        {"ReadBytesBNull", {}, [](Memory &) { return ReadBytesB(nullptr, 60); }},
        // Block transfers
        {"Set1A3BData498", {}, [](Memory &m) { return Set1A3B(1, 2, 3, 498, m.data.data()); }},
        {"Set1A3BDataAllOnes", {}, [](Memory &m) { return Set1A3B(1, 2, 3, UINT32_MAX, m.data.data()); }},
        {"Set1A3BNullData", {}, [](Memory &) { return Set1A3B(1, 2, 3, 1, nullptr); }},
        {"Get1A3BData496", {}, [](Memory &m) { return Get1A3B(1, 2, 3, 496, 10, m.data.data(), m.dest.data()); }},
        {"Get1A3BDataAllOnes", {}, [](Memory &m) { return Get1A3B(1, 2, 3, UINT32_MAX, 10, m.data.data(), m.dest.data()); }},
        {"Get1A3BReply65536", {}, [](Memory &m) { return Get1A3B(1, 2, 3, 0, 65536, m.data.data(), m.dest.data()); }},
        {"Get1A3BReplyAllOnes", {}, [](Memory &m) { return Get1A3B(1, 2, 3, 0, UINT32_MAX, m.data.data(), m.dest.data()); }},
        {"Get1A3BNullData", {}, [](Memory &m) { return Get1A3B(1, 2, 3, 1, 10, nullptr, m.dest.data()); }},
        {"Get1A3BNullDest", {}, [](Memory &m) { return Get1A3B(1, 2, 3, 0, 1, m.data.data(), nullptr); }},
        // Local tables
        {"GetTableAEntryMinus1", {}, [](Memory &m) { return GetEntryA(m, -1); }},
        {"GetTableAEntryAtCount", {}, [](Memory &m) { return GetEntryA(m, 1); }},
        {"GetTableAEntryIntMin", {}, [](Memory &m) { return GetEntryA(m, INT_MIN); }},
        {"GetTableAEntryAt128", [] { FillTableA(TABLE_A_CAPACITY); }, [](Memory &m) { return GetEntryA(m, TABLE_A_CAPACITY); }},
        {"GetTableBEntryMinus1", {}, [](Memory &m) { return GetEntryB(m, -1); }},
        {"GetTableBEntryAtCount", {}, [](Memory &m) { return GetEntryB(m, 1); }},
        {"GetTableBEntryIntMax", {}, [](Memory &m) { return GetEntryB(m, INT_MAX); }},
        {"AddTableAEntryBits2to7At25", {}, [](Memory &) { return AddTableAEntry(0, 25, 1, 0, 0, 0, 0, 0); }},
        {"AddTableAEntryBits2to7Minus1", {}, [](Memory &) { return AddTableAEntry(0, -1, 1, 0, 0, 0, 0, 0); }},
        {"AddTableAEntryBits8to11At0", {}, [](Memory &) { return AddTableAEntry(0, 0, 0, 0, 0, 0, 0, 0); }},
        {"AddTableAEntryBits8to11At9", {}, [](Memory &) { return AddTableAEntry(0, 0, 9, 0, 0, 0, 0, 0); }},
        {"AddTableAEntryBits8to11IntMin", {}, [](Memory &) { return AddTableAEntry(0, 0, INT_MIN, 0, 0, 0, 0, 0); }},
        {"AddTableAEntryBits12to14At8", {}, [](Memory &) { return AddTableAEntry(0, 0, 1, 8, 0, 0, 0, 0); }},
        {"AddTableAEntryBits12to14Minus1", {}, [](Memory &) { return AddTableAEntry(0, 0, 1, -1, 0, 0, 0, 0); }},
        {"AddTableAEntryWhenFull", [] { FillTableA(TABLE_A_CAPACITY); }, [](Memory &) { return AddTableAEntry(0, 0, 1, 0, 0, 0, 0, 0); }},
        {"AddTableBEntryBits2to7At25", {}, [](Memory &) { return AddTableBEntry(0, 25, 1, 0, 0, 0, 0, 0, 1, 2); }},
        {"AddTableBEntryBits8to11At0", {}, [](Memory &) { return AddTableBEntry(0, 0, 0, 0, 0, 0, 0, 0, 1, 2); }},
        {"AddTableBEntryBits12to14Minus1", {}, [](Memory &) { return AddTableBEntry(0, 0, 1, -1, 0, 0, 0, 0, 1, 2); }},
        {"AddTableBEntryWhenFull", [] { FillTableB(TABLE_B_CAPACITY); }, [](Memory &) { return AddTableBEntry(0, 0, 1, 0, 0, 0, 0, 0, 1, 2); }},
    };
    return calls;
}

// Gives GoogleTest the row's name to print, since the std::function members have no readable form.
std::ostream &operator<<(std::ostream &out, const BadCall &c) { return out << c.name; }

class BadInputArgument : public BadInputTest, public testing::WithParamInterface<BadCall> {};

TEST_P(BadInputArgument, RefusedWithNothingSentAndNothingWritten)
{
    // Rows without a setup hold an empty std::function, and calling one throws
    // std::bad_function_call. The setup runs before the snapshot because filling a table is an
    // intended change.
    if (GetParam().setup)
        GetParam().setup();
    const Snapshot before;
    Memory memory;
    // Never passed to a call. It has the initial contents of a Memory and serves as the reference
    // for the comparisons below.
    const Memory untouched;
    int result = 0;
    // A refusal prints nothing either (the link's message belongs to a write that was tried).
    EXPECT_EQ(CaptureOutput([&] { result = GetParam().call(memory); }), "");
    // The result leaves the lambda through a captured reference, since CaptureOutput's own return
    // value is the printed text.
    EXPECT_EQ(result, -1);
    EXPECT_THAT(Written(), IsEmpty());
    EXPECT_EQ(Reads(), 0);
    before.ExpectSame();
    EXPECT_EQ(memory.dest, untouched.dest);
    // `out` is a plain array, so == would compare addresses; memcmp compares the 64 bytes.
    EXPECT_EQ(0, std::memcmp(memory.out, untouched.out, sizeof memory.out));
}

INSTANTIATE_TEST_SUITE_P(Limits, BadInputArgument, testing::ValuesIn(BadCalls()), CaseName());

// ---- The same calls at their limits: accepted ----

struct LimitCall {
    // Identifies the row in test output. The remaining members hold the input to queue, the call,
    // its expected return value and the expected number of reports.
    const char *name;
    // Queued in this order before the call. A read-back needs them in the order of its commands:
    // selector, index, data reply with its further reports, then closing. A Get1A3B row has no
    // acknowledgements, because that call sends a single read request without the bracket.
    std::vector<fake::Reply> replies;
    std::function<int(Memory &)> call;
    // Not 0 for every accepted call: functions that pass on SendPacket's result give a byte count,
    // ReadTableA gives the reply's length field, and the row with a silent device expects -1.
    int result;
    size_t reports; // written
};

std::ostream &operator<<(std::ostream &out, const LimitCall &c) { return out << c.name; }

// Makes n identical further reports. Their bytes are not compared by these rows; what counts is
// that enough of them arrive to complete the reply.
std::vector<fake::Reply> FurtherReports(int n)
{
    return std::vector<fake::Reply>(static_cast<size_t>(n), fake::raw({1, 2, 3}));
}

// Concatenates the parts in order, which has to be the order in which the call reads them. A
// misplaced part would be taken as the answer to a different command.
std::vector<fake::Reply> Join(std::initializer_list<std::vector<fake::Reply>> parts)
{
    std::vector<fake::Reply> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const fake::Reply ACK = fake::ok({0});

// Report counts follow from 64-byte reports. UploadBytesA with 64 bytes returns 128, two reports,
// and with selector, index and closing makes 5; 256 bytes through UploadBytesB return 320, so 5 +
// 3 = 8. For replies, 128 entries are 384 bytes: 60 from the first report leave 324, which need 6
// more. Likewise 65535 - 60 = 65475 bytes need 1024 further reports.
const std::vector<LimitCall> &LimitCalls()
{
    static const std::vector<LimitCall> calls = {
        {"Set1A10Selector0", {}, [](Memory &) { return Set1A10(0, true); }, 7, 1},
        {"Set1A10Selector2", {}, [](Memory &) { return Set1A10(2, false); }, 7, 1},
        {"Set1A1DOr1A1EKind1", {}, [](Memory &) { return Set1A1DOr1A1E(1, 1, 2, 3); }, 9, 1},
        {"Set1A1DOr1A1EKind2", {}, [](Memory &) { return Set1A1DOr1A1E(2, 1, 2, 3); }, 8, 1},
        {"Send0025BlockNullData0", {}, [](Memory &) { return Send0025Block(nullptr, 0); }, 0, 1},
        {"Send0025Block504", {}, [](Memory &m) { return Send0025Block(m.data.data(), MAX_BLOCK_BYTES); }, 504, 8},
        {"Send0025BlockAllOnesSends504", {}, [](Memory &m) { return Send0025Block(m.data.data(), UINT32_MAX); }, 504, 8},
        {"Set1A32At0", {}, [](Memory &) { return Set1A32(0); }, 7, 1},
        {"Set1A32At127", {}, [](Memory &) { return Set1A32(TABLE_A_CAPACITY - 1); }, 7, 1},
        {"Set1A3FAt1823", {}, [](Memory &) { return Set1A3F(TABLE_B_CAPACITY - 1); }, 8, 1},
        {"UploadBytesACount1", {}, [](Memory &m) { return UploadBytesA(m.data.data(), 1); }, 7, 4},
        {"UploadBytesACount64", {}, [](Memory &m) { return UploadBytesA(m.data.data(), 64); }, 128, 5},
        {"UploadBytesBCount256", {}, [](Memory &m) { return UploadBytesB(m.data.data(), 256); }, 320, 8},
        {"ReadTableA0", {ACK, ACK, fake::ok({}), ACK}, [](Memory &) { return ReadTableA(0); }, 1, 4},
        {"ReadTableA128", Join({{ACK, ACK, fake::reply(0, 384, {})}, FurtherReports(6), {ACK}}),
         [](Memory &) { return ReadTableA(TABLE_A_CAPACITY); }, 384, 4},
        {"ReadTableB0", {ACK, ACK}, [](Memory &) { return ReadTableB(0); }, 0, 2},
        // A silent device: every index is tried once and the loop ends at index 1824.
        {"ReadTableB1824Silent", {}, [](Memory &) { return ReadTableB(TABLE_B_CAPACITY); }, -1, 1 + 2 * 1824},
        {"ReadBytesANullDest0", {ACK, ACK, fake::ok({9}), ACK}, [](Memory &) { return ReadBytesA(nullptr, 0); }, 0, 4},
        {"ReadBytesA65535", Join({{ACK, ACK, fake::ok({9})}, FurtherReports(1024), {ACK}}),
         [](Memory &m) { return ReadBytesA(m.dest.data(), 65535); }, 0, 4},
        {"Set1A3BData497", {}, [](Memory &m) { return Set1A3B(1, 2, 3, 497, m.data.data()); }, 0, 9},
        {"Set1A3BNullData0", {}, [](Memory &) { return Set1A3B(1, 2, 3, 0, nullptr); }, 0, 1},
        {"Get1A3BData495Reply65535", Join({{fake::ok({9})}, FurtherReports(1024)}),
         [](Memory &m) { return Get1A3B(1, 2, 3, 495, 65535, m.data.data(), m.dest.data()); }, 0, 9},
        {"Get1A3BNullDataAndDest0", {fake::ok({9})}, [](Memory &) { return Get1A3B(1, 2, 3, 0, 0, nullptr, nullptr); }, 0, 1},
        {"AddTableAEntryAtTheRanges", {}, [](Memory &) { return AddTableAEntry(3, 24, 8, 7, 1, 1, 1, 1); }, 0, 0},
        {"AddTableAEntryLowest", {}, [](Memory &) { return AddTableAEntry(0, 0, 1, 0, 0, 0, 0, 0); }, 0, 0},
        {"GetTableAEntryLast", {}, [](Memory &m) { return GetEntryA(m, 0); }, 0, 0},
    };
    return calls;
}

// Built on LinkTest, not BadInputTest, whose SetUp queues three replies of its own; those would be
// read ahead of the ones listed in the row.
class BadInputAtLimit : public LinkTest, public testing::WithParamInterface<LimitCall> {
protected:
    void TearDown() override
    {
        // Rows that add entries or read a table back leave them in the process-wide tables, so
        // both are emptied for the next test.
        ClearTableA();
        ClearTableB();
        LinkTest::TearDown();
    }
};

TEST_P(BadInputAtLimit, AcceptedAndSent)
{
    // Supplies entry 0 for the GetTableAEntryLast row. The rows that add to TableA still have
    // room, and ReadTableA replaces the entry.
    ASSERT_EQ(AddTableAEntry(1, 2, 3, 4, 1, 0, 1, 0), 0);
    for (const fake::Reply &r : GetParam().replies)
        Queue(r);
    Memory memory;
    int result = 0;
    // The captured text is dropped: unlike a refusal, an accepted call is not required to print
    // nothing.
    CaptureOutput([&] { result = GetParam().call(memory); });
    EXPECT_EQ(result, GetParam().result);
    // Counts reports, not packets, so a packet that spans several reports counts once for each of
    // them. The local table rows expect 0.
    EXPECT_EQ(Written().size(), GetParam().reports);
    // Tells a call that merely ran out of replies from one that lost the link: the silent
    // ReadTableB row returns -1, yet the connection has to remain open.
    EXPECT_EQ(HidLinkIsConnected(), 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, BadInputAtLimit, testing::ValuesIn(LimitCalls()), CaseName());

} // namespace
