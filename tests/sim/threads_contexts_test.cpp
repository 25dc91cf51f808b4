// The library on several threads against the emulator: each thread has a device context of
// its own (one of them the default context) on an emulated device of its own, sets 0x1A11
// values and uploads a TableA that name its device, and reads both back thousands of times.
// A trace hook per context takes every report apart as the device does and checks that it
// carries its own device's values, and that every reply answers that context's last packet.
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

constexpr unsigned THREADS = hidsim::SIM_DEVICES_MAX; // the last on the default context
constexpr unsigned ROUNDS = 3000;
constexpr unsigned TABLE_EVERY = 10; // rounds between two TableA uploads and read-backs

// 0x1A11 at index k % 256 holds a value whose top byte is the device's number, and an extra
// byte 0xA0 + the device's number.
uint32_t ValueOf(unsigned device, unsigned k) { return device << 24 | (k & 0xFFFFFF); }
uint8_t ExtraOf(unsigned device) { return static_cast<uint8_t>(0xA0 | device); }

// Entry e of round k's TableA: bits 12-14 are the device's number's low three bits and flag
// 19 its fourth; the other fields vary with the round and the entry.
struct Entry {
    int32_t bits0to1, bits2to7, bits8to11, bits12to14;
    uint8_t flag16, flag17, flag18, flag19;
};
Entry EntryOf(unsigned device, unsigned k, unsigned e)
{
    return {static_cast<int32_t>(k & 3),
            static_cast<int32_t>((k + e) % 25),
            static_cast<int32_t>(1 + e % 8),
            static_cast<int32_t>(device & 7),
            static_cast<uint8_t>(e & 1),
            static_cast<uint8_t>(e >> 1 & 1),
            static_cast<uint8_t>(k >> 2 & 1),
            static_cast<uint8_t>(device >> 3 & 1)};
}
// The device's number from an entry's three bytes on the wire: bits 12-14 are bits 4-6 of
// byte 1, flag 19 bit 3 of byte 2.
unsigned DeviceOfEntry(const uint8_t *bytes) { return (unsigned{bytes[1]} >> 4 & 7) | (unsigned{bytes[2]} >> 3 & 1) << 3; }

// What one context's trace hook has seen: packets and replies rebuilt from their reports,
// the first report that was not its device's, and how many of each kind it checked.
class Wire {
public:
    explicit Wire(unsigned device) : device_(device) {}

    static void Hook(int direction, const uint8_t *report, int length, void *wire)
    {
        Wire &w = *static_cast<Wire *>(wire);
        if (direction == HIDLINK_TRACE_OUT && length == 65)
            w.Out(report + 1);
        else if (direction == HIDLINK_TRACE_IN && length == 64)
            w.In(report);
        else
            w.Fault("a report of " + std::to_string(length) + " bytes");
    }

    std::string fault;
    unsigned setsSeen = 0, valuesSeen = 0, tablesSent = 0, tablesSeen = 0;

private:
    // A packet: flags, sequence number, length, then data (code first); reports after the
    // first carry 64 data bytes each.
    void Out(const uint8_t *r)
    {
        if (outLeft_ == 0) {
            inLeft_ = 0; // the device drops what the host left of the last reply
            outSeq_ = r[1];
            outLength_ = static_cast<size_t>(r[2] | r[3] << 8);
            out_.assign(r + 4, r + 4 + (outLength_ < 60 ? outLength_ : 60));
        } else {
            out_.insert(out_.end(), r, r + (outLeft_ < 64 ? outLeft_ : 64));
        }
        outLeft_ = outLength_ - out_.size();
        if (outLeft_ == 0 && out_.size() >= 2)
            Packet(static_cast<uint16_t>(out_[0] | out_[1] << 8), out_.data() + 2, out_.size() - 2);
    }

    // A reply: flags, sequence number, length, then data; further reports 64 data bytes.
    void In(const uint8_t *r)
    {
        if (inLeft_ == 0) {
            if (r[1] != outSeq_)
                Fault("a reply with sequence number " + std::to_string(r[1]) + " after a packet with " +
                      std::to_string(outSeq_));
            inFlags_ = r[0];
            inLength_ = static_cast<size_t>(r[2] | r[3] << 8);
            in_.assign(r + 4, r + 4 + (inLength_ < 60 ? inLength_ : 60));
        } else {
            in_.insert(in_.end(), r, r + (inLeft_ < 64 ? inLeft_ : 64));
        }
        inLeft_ = inLength_ - in_.size();
        if (inLeft_ == 0)
            Reply();
    }

    void Packet(uint16_t code, const uint8_t *params, size_t count)
    {
        lastCode_ = code;
        if (code == 0x1A11 && count == 6) {
            ++setsSeen;
            if (params[4] != device_ || params[5] != ExtraOf(device_))
                Fault("a 0x1A11 write of another device's value");
        } else if (code == 0x1A34 && count > 0) {
            ++tablesSent;
            Entries(params, count, "a TableA upload");
        }
    }

    void Reply()
    {
        if ((inFlags_ & 0x20) != 0)
            Fault("a reply with the error flag");
        if (inFlags_ == 0xC0 && lastCode_ == 0x1A11) {
            ++valuesSeen;
            if (in_.size() != 6 || in_[4] != device_ || in_[5] != ExtraOf(device_))
                Fault("a 0x1A11 reply with another device's value");
        } else if (inFlags_ == 0xC0 && lastCode_ == 0x1A34) {
            ++tablesSeen;
            Entries(in_.data(), in_.size(), "a TableA reply");
        }
    }

    void Entries(const uint8_t *bytes, size_t count, const char *what)
    {
        if (count != 384)
            Fault(std::string(what) + " of " + std::to_string(count) + " bytes");
        for (size_t e = 0; e + 3 <= count; e += 3)
            if (DeviceOfEntry(bytes + e) != device_) {
                Fault(std::string(what) + " with another device's entry");
                return;
            }
    }

    void Fault(const std::string &what)
    {
        if (fault.empty())
            fault = what;
    }

    unsigned device_;
    std::vector<uint8_t> out_, in_;
    size_t outLength_ = 0, outLeft_ = 0, inLength_ = 0, inLeft_ = 0;
    uint8_t outSeq_ = 0, inFlags_ = 0;
    uint16_t lastCode_ = 0;
};

// Round k on the calling thread's context: a value set and read back, and every TABLE_EVERY
// rounds a TableA of the device's own uploaded and read back. "" when all came back.
std::string Round(unsigned device, unsigned k)
{
    uint8_t index = static_cast<uint8_t>(k);
    if (Set1A11(index, ValueOf(device, k), ExtraOf(device)) != 12)
        return "Set1A11 failed: " + std::string(HidLinkErrorName(HidLinkLastError()));
    uint32_t value = 0;
    int extra = -1;
    if (Get1A11(index, &value, &extra) != 0)
        return "Get1A11 failed: " + std::string(HidLinkErrorName(HidLinkLastError()));
    if (value != ValueOf(device, k) || extra != ExtraOf(device))
        return "Get1A11 gave " + Line(value, extra);
    if (k % TABLE_EVERY != 0)
        return "";
    ClearTableA();
    for (unsigned e = 0; e < 128; ++e) {
        Entry w = EntryOf(device, k, e);
        if (AddTableAEntry(w.bits0to1, w.bits2to7, w.bits8to11, w.bits12to14, w.flag16, w.flag17, w.flag18,
                           w.flag19) != 0)
            return "AddTableAEntry refused entry " + std::to_string(e);
    }
    if (UploadTableA() != 0)
        return "UploadTableA failed: " + std::string(HidLinkErrorName(HidLinkLastError()));
    ClearTableA();
    if (ReadTableA(128) != 384)
        return "ReadTableA failed: " + std::string(HidLinkErrorName(HidLinkLastError()));
    for (unsigned e = 0; e < 128; ++e) {
        Entry w = EntryOf(device, k, e), r = {-1, -1, -1, -1, 9, 9, 9, 9};
        if (GetTableAEntry(static_cast<int32_t>(e), &r.bits0to1, &r.bits2to7, &r.bits8to11, &r.bits12to14,
                           &r.flag16, &r.flag17, &r.flag18, &r.flag19) != 0 ||
            Line(r.bits0to1, r.bits2to7, r.bits8to11, r.bits12to14, r.flag16, r.flag17, r.flag18, r.flag19) !=
                Line(w.bits0to1, w.bits2to7, w.bits8to11, w.bits12to14, w.flag16, w.flag17, w.flag18, w.flag19))
            return "TableA entry " + std::to_string(e) + " read back as another";
    }
    return "";
}

class ContextsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetLibraryState();
        hidsim::SimDeviceReset(nullptr, nullptr, THREADS);
        ASSERT_EQ(HidLinkInit(), 0);
    }
    void TearDown() override
    {
        ResetLibraryState();
        HidLinkExit();
        hidsim::SimDeviceReset(nullptr, nullptr, 1);
    }
};

TEST_F(ContextsTest, EachContextSeesOnlyItsOwnDevice)
{
    HidLinkDevice devices[THREADS];
    ASSERT_EQ(HidLinkListDevices(devices, THREADS), static_cast<int>(THREADS));
    std::vector<Wire> wires;
    for (unsigned device = 0; device < THREADS; ++device)
        wires.emplace_back(device);
    std::vector<std::string> faults(THREADS);
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned device = 0; device < THREADS; ++device)
        threads.emplace_back([&, device] {
            std::string &fault = faults[device];
            HidLinkContext *ctx = device + 1 < THREADS ? HidLinkContextNew() : nullptr;
            if (ctx == nullptr && device + 1 < THREADS)
                fault = "no context";
            HidLinkUse(ctx);
            HidLinkSetTrace(Wire::Hook, &wires[device]);
            if (fault.empty() && HidLinkOpenPath(devices[device].path) != 0)
                fault = "not opened: " + std::string(HidLinkErrorName(HidLinkLastError()));
            ++ready;
            while (ready.load() < THREADS)
                std::this_thread::yield();
            for (unsigned k = 0; k < ROUNDS && fault.empty(); ++k) {
                fault = Round(device, k);
                if (!fault.empty())
                    fault = "round " + std::to_string(k) + ": " + fault;
            }
            HidLinkSetTrace(nullptr, nullptr);
            if (ctx != nullptr)
                HidLinkContextFree(ctx);
            else
                HidLinkClose();
        });
    for (std::thread &t : threads)
        t.join();
    const unsigned tables = (ROUNDS + TABLE_EVERY - 1) / TABLE_EVERY;
    for (unsigned device = 0; device < THREADS; ++device) {
        const Wire &w = wires[device];
        EXPECT_EQ(faults[device], "") << "device " << device;
        EXPECT_EQ(w.fault, "") << "the trace of device " << device;
        EXPECT_EQ(Line(w.setsSeen, w.valuesSeen, w.tablesSent, w.tablesSeen), Line(ROUNDS, ROUNDS, tables, tables))
            << "the reports the trace of device " << device << " checked";
    }
}

} // namespace
