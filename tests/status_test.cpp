// GetStatus, Set1008 and Get1008: requests, replies, and outputs left alone on failure.
#include "fixture.h"

using testing::ElementsAre;
using testing::IsEmpty;

using StatusTest = LinkTest;

// Tests the three-part status query and the 0x1008 flag against queued replies. GetStatus sends
// its requests one after another and fills an output once the matching reply is good, so a failure
// midway leaves the later outputs alone. The tests therefore check both how many requests went out
// and which outputs changed. In the first test, the extra 0x11 in the first reply must not run
// into the second output.
TEST_F(StatusTest, ReadsTheThreeStatusBytesInOrder)
{
    Queue({fake::ok({0xFF, 0x11}), fake::ok({0x00}), fake::ok({0x80})});
    uint8_t hw = 1, sys = 1, main = 1;
    EXPECT_EQ(GetStatus(&hw, &sys, &main), 0);
    EXPECT_EQ(hw, 255);
    EXPECT_EQ(sys, 0);
    EXPECT_EQ(main, 128);
    EXPECT_THAT(Written(), ElementsAre("C0 00 02 00 0A 1A", "C0 00 02 00 0B 1A", "C0 00 02 00 0C 1A"));
}

struct StatusFailure {
    const char *name;
    // Queued in order, one for each request. A flagged reply and one with length 0 count as
    // failures even though they carry a data byte.
    std::vector<fake::Reply> replies;
    // Includes the request that failed, so a failure at the second reply means 2.
    size_t requests;
    uint8_t hw, sys, main; // expected, 0xEE = untouched
};

class StatusFailureTest : public LinkTest, public testing::WithParamInterface<StatusFailure> {};

TEST_P(StatusFailureTest, StopsAtTheFirstFailureWithOnlyEarlierOutputsWritten)
{
    for (const fake::Reply &r : GetParam().replies)
        Queue(r);
    uint8_t hw = 0xEE, sys = 0xEE, main = 0xEE;
    EXPECT_EQ(GetStatus(&hw, &sys, &main), -1);
    EXPECT_EQ(Written().size(), GetParam().requests);
    EXPECT_EQ(hw, GetParam().hw);
    EXPECT_EQ(sys, GetParam().sys);
    EXPECT_EQ(main, GetParam().main);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StatusFailureTest,
    testing::Values(
        StatusFailure{"firstTimesOut", {fake::timeout()}, 1, 0xEE, 0xEE, 0xEE},
        StatusFailure{"secondFlagged", {fake::ok({7}), fake::reply(PACKET_ERROR, 1, {8})}, 2, 7, 0xEE, 0xEE},
        StatusFailure{"thirdEmpty", {fake::ok({7}), fake::ok({8}), fake::reply(0, 0, {9})}, 3, 7, 8, 0xEE},
        StatusFailure{"secondReadFails", {fake::ok({7}), fake::failure()}, 2, 7, 0xEE, 0xEE}),
    CaseName());

TEST_F(StatusTest, NoDevicePrintsOnceAndWritesNothing)
{
    HidLinkClose();
    uint8_t hw = 0xEE, sys = 0xEE, main = 0xEE;
    int result = 0;
    EXPECT_EQ(CaptureOutput([&] { result = GetStatus(&hw, &sys, &main); }),
              "ERROR::DevicdeHandle == NULL\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(hw, 0xEE);
}

// The null pointer is the last output, so this shows that the arguments are checked before the
// first request and not as each reply arrives.
TEST_F(StatusTest, NullOutputIsRefusedBeforeAnythingIsSent)
{
    uint8_t hw = 0, sys = 0;
    EXPECT_EQ(GetStatus(&hw, &sys, nullptr), -1);
    EXPECT_THAT(Written(), IsEmpty());
}

TEST_F(StatusTest, Set1008SendsOneOrZero)
{
    // A start value other than 0 makes the counter visible: the second byte runs from 04 to 07,
    // one step per command.
    SequenceNumber = 4;
    EXPECT_EQ(Set1008(0), 7);
    EXPECT_EQ(Set1008(1), 7);
    EXPECT_EQ(Set1008(2), 7);
    EXPECT_EQ(Set1008(255), 7);
    EXPECT_THAT(Written(), ElementsAre("40 04 03 00 08 10", "40 05 03 00 08 10 01",
                                       "40 06 03 00 08 10 01", "40 07 03 00 08 10 01"));
}

TEST_F(StatusTest, Get1008IsBitZeroAndFalseOnFailure)
{
    // 0x03 and 0x02 differ only in bit 0, so a test for any non-zero byte would fail on the
    // second.
    Queue({fake::ok({0x03}), fake::ok({0x02}), fake::timeout(), fake::reply(PACKET_ERROR, 1, {1})});
    EXPECT_TRUE(Get1008());
    EXPECT_FALSE(Get1008());
    EXPECT_FALSE(Get1008());
    EXPECT_FALSE(Get1008());
    EXPECT_EQ(Written()[0], "C0 00 02 00 08 10");
}

TEST_F(StatusTest, Get1008CheckedTellsAClearBitFromAFailure)
{
    Queue({fake::ok({0x01}), fake::ok({0xFE}), fake::timeout()});
    bool enable = false;
    EXPECT_EQ(Get1008Checked(&enable), 0);
    EXPECT_TRUE(enable);
    EXPECT_EQ(Get1008Checked(&enable), 0);
    EXPECT_FALSE(enable); // bits 1-7 are not part of it
    enable = true;
    EXPECT_EQ(Get1008Checked(&enable), -1);
    EXPECT_TRUE(enable);
    EXPECT_THAT(Written(), ElementsAre("C0 00 02 00 08 10", "C0 00 02 00 08 10", "C0 00 02 00 08 10"));
}
