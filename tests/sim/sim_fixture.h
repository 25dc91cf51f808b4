// Test fixture: the real library against the emulated device, with the device open.
#ifndef HIDCTL_TESTS_SIM_FIXTURE_H
#define HIDCTL_TESTS_SIM_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "download/download.h"
#include "link/link.h"
#include "sim/hidapi_sim.h"
#include "tables/tables.h"
#include "tests/support.h"

// Results and outputs as one line, "0 5 3": numbers in decimal, bools as 0/1.
inline void Append(std::ostringstream &) {}
template <typename T, typename... Rest>
void Append(std::ostringstream &out, const T &value, const Rest &...rest)
{
    if (out.tellp() > 0)
        out << ' ';
    if constexpr (sizeof(T) == 1)
        out << static_cast<unsigned>(value);
    else
        out << value;
    Append(out, rest...);
}
template <typename... T>
std::string Line(const T &...values)
{
    std::ostringstream out;
    Append(out, values...);
    return out.str();
}

// Several calls in the order written (the elements of a braced list are evaluated in order,
// unlike function arguments), as one line.
inline std::string Seq(std::initializer_list<int> results)
{
    std::ostringstream out;
    for (int r : results)
        Append(out, r);
    return out.str();
}
inline std::string Seq(std::initializer_list<std::string> lines)
{
    std::string out;
    for (const std::string &line : lines)
        out += (out.empty() ? "" : " ") + line;
    return out;
}


// Puts the library's process-wide state back to how a program starts.
inline void ResetLibraryState()
{
    ResetLinkState();
    ClearTableA();
    ClearTableB();
}

class SimTest : public testing::Test {
protected:
    // A device at power-on with these settings, opened by the library.
    void PowerOn(const hidsim::Config *config = nullptr, const hidsim::Faults *faults = nullptr)
    {
        ResetLibraryState();
        hidsim::SimDeviceReset(config, faults);
        ASSERT_EQ(HidLinkInit(), 0);
        CaptureOutput([] { HidLinkOpen(); });
        ASSERT_EQ(HidLinkIsConnected(), 1);
    }

    // Faults from now on (the device keeps its state; counts start again at 1).
    static void Inject(const hidsim::Faults &faults) { hidsim::ModelSetFaults(Device(), &faults); }
    static hidsim::Model *Device() { return hidsim::SimDevice(); }

    void SetUp() override { PowerOn(); }
    void TearDown() override
    {
        // Every exchange ran to its end: nothing the device sent is left unread.
        EXPECT_EQ(hidsim::ModelPending(Device()), 0u);
        HidLinkClose();
    }
};

#endif
