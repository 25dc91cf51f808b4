/*
 * Replaces the hidapi functions with ones that work from one shared state: a test fills in devices
 * and replies, runs the code, then reads back the writes, opened paths and counters. Enumeration
 * builds a list from the devices, opening a path hands out a handle, and reads take the queued
 * replies in order. Wrong use of the API is noted rather than stopped, so misuse() has to be asked
 * before reset() clears the notes and frees lists left behind.
 */
#include "fake_hidapi.h"

#include <hidapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <set>

// Handles come from a fixed pool and are never freed, so a handle used after its close is
// detected instead of being undefined behaviour.
struct hid_device_ {
    bool open = false;
};

namespace fake {
namespace {

State g_state;
hid_device_ g_handles[64];
// Goes up with each successful open and back to 0 only in reset, so a device opened again gets a
// new handle and the old one stays recognisably closed. The pool therefore allows 64 opens between
// resets, however many were closed.
size_t g_next_handle = 0;
std::set<hid_device_info *> g_lists;

void note(const std::string &what) { g_state.misuse.push_back(what); }

bool usable(hid_device *dev, const char *call)
{
    if (dev == nullptr) {
        note(std::string(call) + " with a null handle");
        return false;
    }
    if (!dev->open) {
        note(std::string(call) + " on a closed handle");
        return false;
    }
    return true;
}

} // namespace

State &state() { return g_state; }

void reset()
{
    for (hid_device_info *list : g_lists) {
        while (list != nullptr) {
            hid_device_info *next = list->next;
            free(list->path);
            free(list->serial_number);
            delete list;
            list = next;
        }
    }
    g_lists.clear();
    for (hid_device_ &handle : g_handles)
        handle.open = false;
    g_next_handle = 0;
    g_state = State{};
}

std::vector<std::string> misuse()
{
    // Works on a copy: a list may still be freed later, so the leak is judged at each call and not
    // kept in the state.
    std::vector<std::string> all = g_state.misuse;
    if (!g_lists.empty())
        all.push_back("enumeration list not freed");
    return all;
}

// The length goes in low byte first, 0x0102 as 02 01, and is independent of the data: a reply can
// claim length 0 and still carry bytes. Data beyond 60 bytes is dropped, as the header takes four
// of the 64.
Reply reply(uint8_t flags, uint16_t length, std::initializer_list<uint8_t> data)
{
    Reply r;
    r.kind = Reply::Data;
    r.bytes[0] = flags;
    r.bytes[2] = static_cast<uint8_t>(length);
    r.bytes[3] = static_cast<uint8_t>(length >> 8);
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 60), r.bytes.begin() + 4);
    return r;
}

Reply ok(std::initializer_list<uint8_t> data)
{
    // No data still gives length 1, since getters take a zero length as a failure.
    return reply(0, static_cast<uint16_t>(std::max<size_t>(data.size(), 1)), data);
}

Reply raw(const std::vector<uint8_t> &bytes)
{
    Reply r;
    r.kind = Reply::Data;
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 64), r.bytes.begin());
    return r;
}

Reply raw(std::initializer_list<uint8_t> bytes) { return raw(std::vector<uint8_t>(bytes)); }

Reply timeout() { return Reply{}; }

Reply failure()
{
    Reply r;
    r.kind = Reply::Failure;
    return r;
}

// Byte 0 stays 0 as the report ID, so the given bytes start at index 1, as in the buffer hid_write
// receives.
Report report(const std::vector<uint8_t> &bytes)
{
    Report r{};
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 64), r.begin() + 1);
    return r;
}

Report report(std::initializer_list<uint8_t> bytes) { return report(std::vector<uint8_t>(bytes)); }

// Leaves out the report ID and the trailing zeros: 40 00 03 00 followed by padding shows as "40 00
// 03", and an all-zero report as an empty string.
std::string hex(const Report &report)
{
    size_t end = report.size();
    while (end > 1 && report[end - 1] == 0)
        --end;
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 1; i < end; ++i) {
        if (!out.empty())
            out += ' ';
        out += digits[report[i] >> 4];
        out += digits[report[i] & 0xF];
    }
    return out;
}

std::vector<std::string> written()
{
    std::vector<std::string> out;
    for (const Report &r : g_state.writes)
        out.push_back(hex(r));
    return out;
}

} // namespace fake

using fake::g_state;

extern "C" {

int HID_API_EXPORT hid_init(void)
{
    ++g_state.init_calls;
    return g_state.init_result;
}

int HID_API_EXPORT hid_exit(void)
{
    ++g_state.exit_calls;
    return g_state.exit_result;
}

struct hid_device_info HID_API_EXPORT *hid_enumerate(unsigned short vendor_id,
                                                     unsigned short product_id)
{
    if (vendor_id != 0x0451 || product_id != 0x6401)
        fake::note("hid_enumerate with other IDs");
    hid_device_info *head = nullptr;
    // Points at the link to fill next, which keeps the list in the order of the devices without a
    // special case for the first.
    hid_device_info **tail = &head;
    for (const fake::Device &device : g_state.devices) {
        auto *info = new hid_device_info{};
        info->path = strdup(device.path.c_str());
        info->vendor_id = vendor_id;
        info->product_id = product_id;
        info->interface_number = device.interface_number;
        // An empty serial becomes a null pointer, so the code under test also meets a device that
        // reports none.
        info->serial_number = device.serial.empty() ? nullptr : wcsdup(device.serial.c_str());
        info->release_number = device.release_number;
        *tail = info;
        tail = &info->next;
    }
    // Freeing a null list returns early and erases nothing, so a null head registered here would
    // later count as a leak.
    if (head != nullptr)
        fake::g_lists.insert(head);
    return head;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info *devs)
{
    if (devs == nullptr)
        return;
    // A second free, or a pointer that is not the head of a list, stops here before any memory is
    // touched.
    if (fake::g_lists.erase(devs) == 0) {
        fake::note("hid_free_enumeration of an unknown list");
        return;
    }
    while (devs != nullptr) {
        hid_device_info *next = devs->next;
        free(devs->path);
        free(devs->serial_number);
        delete devs;
        devs = next;
    }
}

hid_device *HID_API_EXPORT hid_open_path(const char *path)
{
    bool listed = false;
    for (hid_device_info *list : fake::g_lists)
        for (hid_device_info *info = list; info != nullptr; info = info->next)
            listed = listed || std::strcmp(info->path, path) == 0;
    if (!listed)
        fake::note(std::string("hid_open_path of a path not in a live list: ") + path);
    // Recorded before the outcome is known, so refused opens appear too.
    g_state.opened_paths.push_back(path);
    for (const fake::Device &device : g_state.devices) {
        if (device.path == path && !device.openable && device.open_errno != 0)
            errno = device.open_errno;
        if (device.path == path && device.openable) {
            if (fake::g_next_handle == std::size(fake::g_handles))
                return nullptr;
            hid_device *handle = &fake::g_handles[fake::g_next_handle++];
            handle->open = true;
            return handle;
        }
    }
    return nullptr;
}

int HID_API_EXPORT hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    if (!fake::usable(dev, "hid_write"))
        return -1;
    if (length != 65)
        fake::note("hid_write of " + std::to_string(length) + " bytes");
    if (length > 0 && data[0] != 0)
        fake::note("hid_write with report ID " + std::to_string(data[0]));
    // Counts recorded writes from 0, failed ones included; a write on a null or closed handle has
    // already returned and takes no number.
    int number = static_cast<int>(g_state.writes.size());
    fake::Report written{};
    std::memcpy(written.data(), data, std::min<size_t>(length, written.size()));
    g_state.writes.push_back(written);
    auto &fails = g_state.fail_writes;
    if (std::find(fails.begin(), fails.end(), number) != fails.end())
        return -1;
    // Runs only for a write that succeeds, and before hid_write returns, so it can queue the reply
    // for the next read.
    if (g_state.on_write)
        g_state.on_write(written);
    return static_cast<int>(length);
}

int HID_API_EXPORT hid_read_timeout(hid_device *dev, unsigned char *data, size_t length,
                                    int milliseconds)
{
    if (!fake::usable(dev, "hid_read_timeout"))
        return -1;
    ++g_state.reads;
    g_state.read_timeout_ms = milliseconds;
    // An empty queue acts as a timeout at once; the milliseconds are recorded, never waited for.
    if (g_state.replies.empty())
        return 0;
    fake::Reply next = g_state.replies.front();
    g_state.replies.pop_front();
    switch (next.kind) {
    case fake::Reply::Timeout:
        return 0;
    case fake::Reply::Failure:
        return -1;
    case fake::Reply::Data:
        break;
    }
    size_t n = std::min(length, next.bytes.size());
    std::memcpy(data, next.bytes.data(), n);
    return static_cast<int>(n);
}

void HID_API_EXPORT hid_close(hid_device *dev)
{
    if (dev == nullptr)
        return;
    if (!dev->open)
        fake::note("hid_close of a closed handle");
    dev->open = false;
}

} // extern "C"
