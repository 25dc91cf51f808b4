// Counters that must hold exactly: no heap allocation in the library per operation, and the
// fewest reports the protocol allows, written and read, for every measured operation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "alloc_counter.h"
#include "link/link.h"
#include "mem_hidapi.h"
#include "operations.h"

namespace {

class CountersTest : public testing::TestWithParam<bench::Operation> {
protected:
    static void SetUpTestSuite()
    {
        HidLinkInit();
        testing::internal::CaptureStdout();
        HidLinkOpen();
        testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() { HidLinkClose(); }
};

TEST_P(CountersTest, NoAllocationAndTheFewestReports)
{
    const bench::Operation &op = GetParam();
    op.setup(op.size);
    mem::Counters before = mem::counters();
    alloc::Start();
    int result = op.run(op.size);
    unsigned long allocations = alloc::Stop();
    EXPECT_GE(result, 0);
    EXPECT_EQ(mem::counters().writes - before.writes, op.writes);
    EXPECT_EQ(mem::counters().reads - before.reads, op.reads);
    if (alloc::Available()) {
        EXPECT_EQ(allocations, 0u);
    }
}

struct OperationName {
    std::string operator()(const testing::TestParamInfo<bench::Operation> &info) const
    {
        return std::string(info.param.name) + "_" + std::to_string(info.param.size);
    }
};

INSTANTIATE_TEST_SUITE_P(Operations, CountersTest, testing::ValuesIn(bench::Operations()),
                         OperationName());

} // namespace

// Guards the counter itself: without it a broken interposition would pass every row above.
TEST(AllocationCounterTest, SeesAnAllocation)
{
    if (!alloc::Available())
        GTEST_SKIP() << "the sanitizer owns the allocator";
    alloc::Start();
    void *volatile pointer = std::malloc(16);
    unsigned long allocations = alloc::Stop();
    std::free(pointer);
    EXPECT_EQ(allocations, 1u);
}
