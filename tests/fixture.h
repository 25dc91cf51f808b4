// Test fixture: the real library against the scripted fake, with one device open.
#ifndef HIDCTL_TESTS_FIXTURE_H
#define HIDCTL_TESTS_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_hidapi.h"
#include "link/link.h"
#include "support.h"

// The same with nothing open, for the ways of opening.
class ClosedLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        ResetLinkState();
    }
    void TearDown() override
    {
        // The handler goes before the close, so a message raised while closing can't reach test
        // locals that ended with the test body.
        HidLinkSetMessageHandler(nullptr, nullptr);
        HidLinkClose();
        // Checked after the close so that misuse during closing counts too; EXPECT rather than
        // ASSERT lets the reset below still run.
        EXPECT_THAT(fake::misuse(), testing::IsEmpty());
        fake::reset();
    }
};

class LinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        ResetLinkState();
        fake::state().devices = {{"/dev/hidraw0", 0, true}};
        CaptureOutput([] { HidLinkOpen(); });
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_EQ(HidLinkIsConnected(), 1);
    }

    void TearDown() override
    {
        HidLinkClose();
        EXPECT_THAT(fake::misuse(), testing::IsEmpty());
        fake::reset();
    }

    static void Queue(const fake::Reply &reply) { fake::state().replies.push_back(reply); }
    static void Queue(std::initializer_list<fake::Reply> replies)
    {
        // Appends in list order behind replies already queued, so several calls build one script.
        for (const fake::Reply &reply : replies)
            Queue(reply);
    }
    static Lines Written() { return fake::written(); }
    static int Reads() { return fake::state().reads; }
};

#endif
