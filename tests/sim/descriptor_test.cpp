// The gadget of the end-to-end runs and hidctl-sim-device present one report descriptor: the
// bytes e2e/run writes into the gadget's configfs function are sim/descriptor.h's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/descriptor.h"

namespace {

TEST(ReportDescriptor, TheGadgetsIsTheUhidDevices)
{
    std::ifstream run(HIDCTL_SOURCE_DIR "/e2e/run");
    ASSERT_TRUE(run) << "e2e/run";
    std::stringstream text;
    text << run.rdbuf();
    std::string all = text.str();
    size_t at = all.find("printf '\\x06");
    ASSERT_NE(at, std::string::npos) << "no descriptor in e2e/run";
    std::vector<uint8_t> gadget;
    for (size_t i = at + 8; i + 3 < all.size() && all.compare(i, 2, "\\x") == 0; i += 4)
        gadget.push_back(static_cast<uint8_t>(std::stoul(all.substr(i + 2, 2), nullptr, 16)));
    EXPECT_EQ(gadget, std::vector<uint8_t>(std::begin(hidsim::REPORT_DESCRIPTOR), std::end(hidsim::REPORT_DESCRIPTOR)));
}

} // namespace
