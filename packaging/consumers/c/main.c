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

/* The link's lines, kept instead of printed. */
static char messages[512];

static void keep_message(const char *line, void *context)
{
    size_t used = strlen(messages);
    (void)context;
    if (used + strlen(line) < sizeof messages)
        strcat(messages, line);
}

static int reports_out, reports_in;

static void count_report(int direction, const uint8_t *report, int length, void *context)
{
    int *calls = context;
    ++*calls;
    if (direction == HIDLINK_TRACE_OUT && length == 65 && report[0] == 0)
        reports_out++;
    if (direction == HIDLINK_TRACE_IN && length > 0)
        reports_in++;
}

static void choosing_without_device(void)
{
    HidLinkDevice devices[2];
    bool enable = true;

    check(HidLinkListDevices(devices, 2) == 0, "HidLinkListDevices lists no device");
    HidLinkSetMessageHandler(keep_message, NULL);
    check(HidLinkOpenPath("/dev/hidraw-none") == -1, "HidLinkOpenPath of an unknown path == -1");
    check(strcmp(messages, "ERROR::no 0451:6401 device at /dev/hidraw-none\n") == 0,
          "the handler got the one line naming the path");
    messages[0] = 0;
    check(HidLinkOpen() == -1, "HidLinkOpen() == -1 with a handler");
    check(strcmp(messages, "MY_VID is 1105\nMY_PID is 25601\nERROR::hid_info == NULL ln92\n") == 0,
          "the handler got HidLinkOpen's lines");
    HidLinkSetMessageHandler(NULL, NULL);
    check(Get1008Checked(&enable) == -1 && enable, "Get1008Checked == -1, output untouched");
}

static void choosing_with_emulator(void)
{
    HidLinkDevice devices[4];
    int calls = 0, count;
    bool enable = false;

    count = HidLinkListDevices(devices, 4);
    check(count >= 1, "HidLinkListDevices lists the emulator");
    check(count >= 1 && HidLinkOpenPath(devices[0].path) == 0, "HidLinkOpenPath of the first device");
    HidLinkSetTrace(count_report, &calls);
    check(Set1008(1) == 7 && Get1008Checked(&enable) == 0 && enable,
          "Set1008(1), then Get1008Checked gives true");
    HidLinkSetTrace(NULL, NULL);
    check(reports_out == 2 && reports_in >= 1 && calls == reports_out + reports_in,
          "the trace saw the two requests and the replies");
    check(Set1008(0) == 7 && Get1008Checked(&enable) == 0 && !enable,
          "Set1008(0), then Get1008Checked gives false");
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
    choosing_without_device();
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
    choosing_with_emulator();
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
