/*
 * Implements the hidapi functions over static memory, with no device behind them. Opening hands
 * out one fixed handle, a write counts and copies the report, and a read counts and copies the
 * prepared reply. Nothing here resets the counters, so a caller takes a snapshot before an
 * operation and subtracts it afterwards.
 */
#include "mem_hidapi.h"

#include <cstring>

struct hid_device_ {
    int unused;
};

namespace mem {
namespace {

hid_device_ g_device;
hid_device_info g_info;
char g_path[] = "mem";
Counters g_counters;
unsigned char g_last_write[65];
// Flags 0, sequence 0, length 60, then data: a reply every getter and read-back accepts.
const unsigned char g_reply[64] = {0x00, 0x00, 60, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

} // namespace

Counters &counters() { return g_counters; }
hid_device *device() { return &g_device; }

} // namespace mem

extern "C" {

int HID_API_EXPORT hid_init(void) { return 0; }
int HID_API_EXPORT hid_exit(void) { return 0; }

struct hid_device_info HID_API_EXPORT *hid_enumerate(unsigned short vendor_id,
                                                     unsigned short product_id)
{
    // The one static node is overwritten by each call; next stays null, which ends the list after
    // one device.
    mem::g_info = hid_device_info{};
    mem::g_info.path = mem::g_path;
    mem::g_info.vendor_id = vendor_id;
    mem::g_info.product_id = product_id;
    mem::g_info.interface_number = 0;
    return &mem::g_info;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info *) {}

hid_device *HID_API_EXPORT hid_open_path(const char *) { return &mem::g_device; }

int HID_API_EXPORT hid_write(hid_device *, const unsigned char *data, size_t length)
{
    ++mem::g_counters.writes;
    // The copy is capped but the full length is returned: a length of 80 copies 65 bytes and
    // returns 80.
    std::memcpy(mem::g_last_write, data, length < 65 ? length : 65);
    return static_cast<int>(length);
}

int HID_API_EXPORT hid_read_timeout(hid_device *, unsigned char *data, size_t length, int)
{
    ++mem::g_counters.reads;
    // A 65-byte buffer gets 64 bytes and a return value of 64.
    size_t n = length < sizeof mem::g_reply ? length : sizeof mem::g_reply;
    std::memcpy(data, mem::g_reply, n);
    return static_cast<int>(n);
}

void HID_API_EXPORT hid_close(hid_device *) {}

} // extern "C"
