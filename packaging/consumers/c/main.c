/* A C program outside the hidctl tree, built against an installed hidctl.
 *
 *   consumer_c             no device attached: every call that needs one fails the way the
 *                          headers say, and nothing is written to the caller's variables
 *   consumer_c --emulator  linked with libhidctl-sim: the calls succeed against the emulator
 *
 * Exits 0 when every check holds. */
#include <hidctl/hidctl.h>

#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok)
        failures++;
}

static void without_device(void)
{
    uint8_t hw = 0xA5, sys = 0xA5, main_status = 0xA5;
    uint16_t value = 0xBEEF;

    check(HidLinkOpen() == -1, "HidLinkOpen() == -1 with no device");
    check(HidLinkIsConnected() == 0, "not connected after the failed open");
    check(GetStatus(&hw, &sys, &main_status) == -1, "GetStatus == -1");
    check(hw == 0xA5 && sys == 0xA5 && main_status == 0xA5, "GetStatus wrote no output");
    check(Set1008(1) == -1, "Set1008(1) == -1");
    check(!Get1008(), "Get1008() is false");
    check(Get0015_0C(&value) == -1 && value == 0xBEEF, "Get0015_0C == -1, output untouched");
}

static void with_emulator(void)
{
    uint8_t hw = 0xA5, sys = 0xA5, main_status = 0xA5;
    uint16_t value = 0xBEEF;

    check(HidLinkOpen() == 0, "HidLinkOpen() == 0");
    check(HidLinkIsConnected() == 1, "connected");
    check(GetStatus(&hw, &sys, &main_status) == 0, "GetStatus == 0");
    check(hw == 1 && sys == 2 && main_status == 3, "the emulator's status bytes 1, 2, 3");
    check(Set1008(1) == 7 && Get1008(), "Set1008(1) == 7, then Get1008() is true");
    check(Set1008(0) == 7 && !Get1008(), "Set1008(0) == 7, then Get1008() is false");
    check(Get0015_0C(&value) == 0, "Get0015_0C == 0");
}

int main(int argc, char **argv)
{
    int emulator = argc > 1 && strcmp(argv[1], "--emulator") == 0;

    check(HidLinkInit() == 0, "HidLinkInit() == 0");
    check(HidLinkIsConnected() == 0, "not connected before the open");
    if (emulator)
        with_emulator();
    else
        without_device();
    check(HidLinkClose() == 0, "HidLinkClose() == 0");
    check(HidLinkIsConnected() == 0, "not connected after the close");
    check(HidLinkExit() == 0, "HidLinkExit() == 0");
    if (failures) {
        printf("hidctl C consumer%s: %d check(s) FAILED\n", emulator ? " (emulator)" : "",
               failures);
        return 1;
    }
    printf("hidctl C consumer%s: every check holds\n", emulator ? " (emulator)" : "");
    return 0;
}
