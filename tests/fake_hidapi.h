// A scripted fake of the hidapi functions the library calls, linked in place of hidapi.
// It keeps an enumeration list, the result of each open, a log of every report written, a
// queue of replies for hid_read_timeout and write-failure injection, and records misuse.
#ifndef HIDCTL_TESTS_FAKE_HIDAPI_H
#define HIDCTL_TESTS_FAKE_HIDAPI_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace fake {

using Report = std::array<uint8_t, 65>; // as written: report ID, then 64 bytes
using Bytes = std::array<uint8_t, 64>;  // as delivered by a read: no report ID

struct Reply {
    enum Kind { Data, Timeout, Failure } kind = Timeout;
    Bytes bytes{};
};

struct Device {
    // A constructor rather than member initialisers, so that {path, interface, openable}
    // still reads as before and the rest may be left out.
    Device(std::string path_ = {}, int interface_ = 0, bool openable_ = true,
           std::wstring serial_ = {}, uint16_t release_ = 0)
        : path(std::move(path_)), interface_number(interface_), openable(openable_),
          serial(std::move(serial_)), release_number(release_)
    {
    }
    std::string path;
    int interface_number;
    bool openable;
    std::wstring serial; // empty: the list carries a null serial number
    uint16_t release_number;
    int open_errno = 0;  // errno a refused open leaves (0: none set)
};

struct State {
    int init_result = 0;
    int exit_result = 0;
    int init_calls = 0;              // hid_init calls
    int exit_calls = 0;              // hid_exit calls
    std::vector<Device> devices;
    std::vector<std::string> opened_paths;
    std::vector<Report> writes;      // every report hid_write was given
    std::deque<Reply> replies;       // an empty queue answers with a timeout
    std::vector<int> fail_writes;    // 0-based write numbers that return -1
    int reads = 0;                   // hid_read_timeout calls
    int read_timeout_ms = 0;         // last timeout given
    // Called after every successful write with the report written; may queue replies.
    std::function<void(const Report &)> on_write;
    std::vector<std::string> misuse; // handle used after close, lists not freed, ...
};

State &state();
// Forgets everything, including open handles and lists; reports lists never freed as misuse
// first (check misuse() before calling it again).
void reset();
// Misuse seen so far, plus enumeration lists still live.
std::vector<std::string> misuse();

// One input report: flags, sequence 0, the length field, then the data bytes, zeros behind.
Reply reply(uint8_t flags, uint16_t length, std::initializer_list<uint8_t> data);
// A reply of `data` with length field data.size() (at least 1) and no flags.
Reply ok(std::initializer_list<uint8_t> data);
// A headerless continuation report of up to 64 bytes.
Reply raw(std::initializer_list<uint8_t> bytes);
Reply raw(const std::vector<uint8_t> &bytes);
Reply timeout();
Reply failure();

// An expected output report: report ID 0, then `bytes`, zeros behind.
Report report(std::initializer_list<uint8_t> bytes);
Report report(const std::vector<uint8_t> &bytes);

// A written report as hex bytes behind the report ID, trailing zeros left out: "40 00 03 00".
std::string hex(const Report &report);
// Every report written so far, as hex().
std::vector<std::string> written();

} // namespace fake

#endif
