// sim_state_runner: one run of a program against the emulator, for the state file's tests.
//   sim_state_runner set INDEX VALUE   Set1A11(INDEX, VALUE, 0)
//   sim_state_runner get INDEX         prints Get1A11(INDEX)'s value
//   sim_state_runner idle INDEX VALUE  the set, then "closed" once the device is closed, and
//                                      the process stays (idle, HidLinkExit not called) until
//                                      its standard input ends
// Exit status 0 when the command succeeded, 3 when it failed (the emulator's own refusals
// exit with 1 or 2 before the device is used).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "commands/commands.h"
#include "link/link.h"

int main(int argc, char **argv)
{
    if (argc < 3 || HidLinkInit() != 0 || HidLinkOpen() != 0)
        return 3;
    uint8_t index = static_cast<uint8_t>(strtoul(argv[2], nullptr, 0));
    int rc = 3;
    if ((strcmp(argv[1], "set") == 0 || strcmp(argv[1], "idle") == 0) && argc == 4) {
        rc = Set1A11(index, static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)), 0) > 0 ? 0 : 3;
    } else if (strcmp(argv[1], "get") == 0) {
        uint32_t value = 0;
        int extra = 0;
        if (Get1A11(index, &value, &extra) == 0) {
            printf("%u\n", value);
            rc = 0;
        }
    }
    HidLinkClose();
    if (strcmp(argv[1], "idle") == 0) {
        printf("closed\n");
        fflush(stdout);
        while (getchar() != EOF) {
        }
    }
    return rc;
}
