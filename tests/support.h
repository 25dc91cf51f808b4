// What every test binary shares, whatever stands in for hidapi: resetting the link's
// process-wide state, capturing standard output, naming parameterised cases.
#ifndef HIDCTL_TESTS_SUPPORT_H
#define HIDCTL_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/link.h"

using Lines = std::vector<std::string>;

// Names parameterised cases by their `name` field.
struct CaseName {
    template <typename P>
    std::string operator()(const testing::TestParamInfo<P> &info) const
    {
        return info.param.name;
    }
};

// Puts the process-wide link state back to how a program starts.
inline void ResetLinkState()
{
    HidLinkClose();
    HidLinkSetMessageHandler(nullptr, nullptr);
    HidLinkSetTrace(nullptr, nullptr);
    SequenceNumber = 0;
    CommandTable[CMD_1A34].length = 0;
    CommandTable[CMD_0025].length = 0;
    std::memset(OutputReport, 0, sizeof OutputReport);
    std::memset(InputReport, 0, sizeof InputReport);
}

// Runs `body` with standard output captured and returns what it printed.
template <typename F>
std::string CaptureOutput(F body)
{
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

#endif
