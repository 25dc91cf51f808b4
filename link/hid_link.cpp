// The link: the one hidapi connection of the process. The only file that includes hidapi.
#include <hidapi.h>
#include <stdio.h>
#include <string.h>

#include "link.h"

// Owns the connection handle and both report buffers, and opens, writes, reads and closes through
// hidapi. Callers fill OutputReport before HidLinkWrite and find the answer in InputReport after
// HidLinkRead, until the next read clears it. A failed write or read drops the connection, so
// later transfers return -1 until HidLinkOpen succeeds again.
hid_device *DeviceHandle = nullptr;
int DeviceConnected = 0;
uint8_t OutputReport[REPORT_BUFFER_SIZE] = {};
uint8_t InputReport[REPORT_BUFFER_SIZE] = {};

namespace {

// Resets the handle and the flag together, so that HidLinkIsConnected agrees with the null tests
// in the transfers.
void CloseConnection()
{
    hid_close(DeviceHandle);
    DeviceHandle = nullptr;
    DeviceConnected = 0;
}

} // namespace

extern "C" {

int HidLinkInit(void) { return hid_init(); }

int HidLinkExit(void) { return hid_exit(); }

int HidLinkOpen(void)
{
    printf("MY_VID is %u\n", static_cast<unsigned>(MY_VID));
    printf("MY_PID is %u\n", static_cast<unsigned>(MY_PID));
    hid_device_info *list = hid_enumerate(MY_VID, MY_PID);
    for (const hid_device_info *info = list; info != nullptr; info = info->next)
        printf("%u\n", static_cast<unsigned>(info->interface_number));
    if (list == nullptr) {
        DeviceConnected = 0;
        printf("ERROR::hid_info == NULL ln92\n");
        return -1;
    }
    // The device's control interface is interface 0; when the first match is another
    // interface, the second match is the one to open.
    DeviceHandle = nullptr;
    if (list->interface_number == 0)
        DeviceHandle = hid_open_path(list->path);
    else if (list->next != nullptr)
        DeviceHandle = hid_open_path(list->next->path);
    // The list is freed only after the open, because the path strings belong to it.
    hid_free_enumeration(list);
    if (DeviceHandle == nullptr) {
        DeviceConnected = 0;
        printf("ERROR::DeviceHandle == NULL ln115\n");
        return -1;
    }
    DeviceConnected = 1;
    return 0;
}

int HidLinkIsConnected(void) { return DeviceConnected; }

int HidLinkWrite(void)
{
    if (DeviceHandle == nullptr) {
        printf("ERROR::DevicdeHandle == NULL\n");
        return -1;
    }
    int written = hid_write(DeviceHandle, OutputReport, sizeof OutputReport);
    if (written < 0) {
        CloseConnection();
        return -1;
    }
    return written;
}

int HidLinkRead(void)
{
    if (DeviceHandle == nullptr)
        return -1;
    // Removes the previous reply, so that a timeout or a short report leaves zeros for the framing
    // checks instead of old bytes.
    memset(InputReport, 0, sizeof InputReport);
    int read = hid_read_timeout(DeviceHandle, InputReport, sizeof InputReport, READ_TIMEOUT_MS);
    if (read < 0) {
        CloseConnection();
        return -1;
    }
    return read;
}

int HidLinkClose(void)
{
    CloseConnection();
    return 0;
}

} // extern "C"
