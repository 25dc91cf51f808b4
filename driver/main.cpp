// hidctl-test: the fixed test run. Opens the device, reads and prints the three status bytes,
// writes 0x1008 once, closes the device and prints the result of each shutdown step.
// Takes no arguments, reads nothing, writes only to standard output, always exits 0.
// Frozen: every line it prints is matched by other programs' transcripts; keep them as they stand.
#include <stdint.h>
#include <stdio.h>

#include "../link/link.h"

int main(void)
{
    uint8_t HWStatus = 0;
    uint8_t SysStatus = 0;
    uint8_t MainStatus = 0;

    if (HidLinkIsConnected()) {
        HidLinkClose();
        HidLinkExit();
    }
    if (HidLinkInit() == 0)
        printf("USB init PASS\n");
    if (HidLinkIsConnected())
        HidLinkClose();
    HidLinkOpen();
    if (HidLinkIsConnected() == 1)
        printf("USB CONNECTED\n");
    if (GetStatus(&HWStatus, &SysStatus, &MainStatus) == 0)
        printf("status check PASS\n");
    printf("HWStatus is %u\n", static_cast<unsigned>(HWStatus));
    printf("SysStatus is %u\n", static_cast<unsigned>(SysStatus));
    printf("MainStatus is %u\n", static_cast<unsigned>(MainStatus));
    Set1008(1);
    printf("output is %d\n", HidLinkClose());
    printf("output is %d\n", HidLinkExit());
    printf("output is %d\n", HidLinkIsConnected());
    return 0;
}
