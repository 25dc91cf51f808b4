// The one table framework of the command tests: a row is one call, the replies queued for it,
// the reports expected on the wire, the result, and the outputs as the call left them, shown
// as text.
#ifndef HIDCTL_TESTS_EXCHANGE_ROWS_H
#define HIDCTL_TESTS_EXCHANGE_ROWS_H

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "commands/commands.h"
#include "fixture.h"

namespace rows {

// Every output starts as bytes of this value; an output still holding them shows as "~".
constexpr unsigned char SENTINEL = 0xEE;

// One output variable, pre-filled with sentinel bytes. A bool is shown from its stored byte, so
// anything but 0 or 1 written into it shows too.
template <typename T>
struct Slot {
    alignas(T) unsigned char bytes[sizeof(T)];

    Slot() { std::memset(bytes, SENTINEL, sizeof bytes); }
    T *ptr() { return reinterpret_cast<T *>(bytes); }

    bool Untouched() const
    {
        for (unsigned char b : bytes)
            if (b != SENTINEL)
                return false;
        return true;
    }

    std::string Show() const
    {
        if (Untouched())
            return "~";
        char buf[32];
        if constexpr (std::is_same_v<T, bool>) {
            if (bytes[0] <= 1)
                return bytes[0] ? "true" : "false";
            std::snprintf(buf, sizeof buf, "bool(0x%02X)", bytes[0]);
        } else if constexpr (std::is_same_v<T, WordQuad>) {
            WordQuad quad;
            std::memcpy(&quad, bytes, sizeof quad);
            std::snprintf(buf, sizeof buf, "{%04X %04X %04X %04X}", quad.words[0], quad.words[1],
                          quad.words[2], quad.words[3]);
        } else {
            T value;
            std::memcpy(&value, bytes, sizeof value);
            if constexpr (std::is_signed_v<T>)
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
            else
                std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
        }
        return buf;
    }
};

// Runs one call and shows its outputs ("" for a setter); returns the call's result.
using Call = std::function<int(std::string &shown)>;

// A getter whose arguments are all outputs: signed outputs show in decimal, unsigned ones in
// hex, bools as true or false, WordQuads as {0001 0002 0003 0004}, untouched ones as "~",
// separated by spaces. Bind inputs with a
// captureless lambda: Get(+[](int *a, int *b) { return Get1A13(7, a, b); }).
template <typename... Out>
Call Get(int (*getter)(Out *...))
{
    return [getter](std::string &shown) {
        std::tuple<Slot<Out>...> slots;
        int result = std::apply([&](Slot<Out> &...s) { return getter(s.ptr()...); }, slots);
        shown.clear();
        std::apply([&](const Slot<Out> &...s) { ((shown += (shown.empty() ? "" : " ") + s.Show()), ...); },
                   slots);
        return result;
    };
}

// A getter that returns its truth value (false also when the exchange failed): shown as true
// or false, with the result 0.
inline Call Truth(bool (*getter)())
{
    return [getter](std::string &shown) {
        shown = getter() ? "true" : "false";
        return 0;
    };
}

inline Call Set(int (*setter)())
{
    return [setter](std::string &shown) {
        shown.clear();
        return setter();
    };
}

struct Row {
    const char *name;
    Call call;
    std::vector<fake::Reply> replies; // an empty queue answers every read with a timeout
    Lines written;                    // every report written, as fake::hex
    int result;
    std::string outputs;
    int reads;                        // hid_read_timeout calls
    std::vector<int> failWrites = {}; // 0-based writes that fail
};

// Failure messages name the row, not its bytes.
inline void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class RowTest : public LinkTest, public testing::WithParamInterface<Row> {
protected:
    void RunRow()
    {
        const Row &row = GetParam();
        for (const fake::Reply &reply : row.replies)
            Queue(reply);
        fake::state().fail_writes = row.failWrites;
        std::string shown;
        EXPECT_EQ(row.call(shown), row.result);
        EXPECT_EQ(shown, row.outputs);
        EXPECT_THAT(Written(), testing::ElementsAreArray(row.written));
        EXPECT_EQ(Reads(), row.reads);
    }
};

} // namespace rows

#endif
