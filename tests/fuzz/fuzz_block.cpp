// The block transfers of 0x1A3B against a fuzzer-chosen device, with fuzzed header values,
// data lengths (inside and beyond the 495 and 497 limits) and reply lengths (up to 65535 and
// beyond). The caller's data sits in memory of exactly its length, so reading past it is an
// ASan report; the reply buffer has guard bytes. Checked against the documented sequence run
// by the oracle over the same script: the result; every report written, byte for byte (the
// header, the data, zeros behind); the reads made and the connection; the reply buffer, which
// holds exactly the bytes of the reports that arrived (60 from the first, 64 from each
// further one) and its sentinel bytes everywhere else; the sequence number (Get1A3B leaves it,
// Set1A3B restarts it at 0 and leaves 1 behind, unless it refused the call).
#include "harness.h"

#include <memory>

#include "tables/tables.h"

namespace {

size_t ReportCount(size_t length) { return length <= 60 ? 1 : 1 + (length - 60 + 63) / 64; }

// A length argument: mostly near the limits, now and then any 32-bit value.
uint32_t Length(const fuzz::Args &a, int at, uint32_t spread)
{
    return (a.U8(0) & 0x01) != 0 ? a.U32(at) : a.U16(at) % spread;
}

// The parameter bytes of the block header, as the device reads them.
void PutHeader(std::vector<uint8_t> &out, uint8_t flag, uint32_t value32, uint32_t value16,
               uint32_t dataLength)
{
    out.push_back(flag == 1 ? 0 : 1);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value32 >> (8 * i)));
    out.insert(out.end(), 4, 0);
    out.push_back(static_cast<uint8_t>(value16));
    out.push_back(static_cast<uint8_t>(value16 >> 8));
    out.push_back(static_cast<uint8_t>(dataLength));
    out.push_back(static_cast<uint8_t>(dataLength >> 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const fuzz::Script script = fuzz::Parse(input, size);
    const fuzz::Args a{script.args};
    const bool isGet = script.op % 2 == 0;
    const uint8_t flag = a.U8(1);
    const uint32_t value32 = a.U32(2);
    const uint32_t value16 = a.U32(6);
    const uint32_t dataLength = Length(a, 10, 520);
    const uint32_t replyLength = isGet ? Length(a, 12, 1300) : 0;
    const bool nullData = (a.U8(0) & 0x02) != 0;
    const bool nullDest = (a.U8(0) & 0x04) != 0;

    // Caller data of exactly dataLength bytes (nothing is allocated for a length far over the limit:
    // beyond it the call must refuse before reading anything).
    const size_t dataBytes = dataLength <= 600 ? dataLength : 0;
    std::unique_ptr<uint8_t[]> data(new uint8_t[dataBytes]);
    for (size_t i = 0; i < dataBytes; ++i)
        data[i] = static_cast<uint8_t>(i * 37 + a.U8(15));
    std::unique_ptr<fuzz::Guarded> dest(new fuzz::Guarded(replyLength <= 0xFFFF ? replyLength : 0));

    fuzz::Start(script);
    SequenceNumber = a.U8(14);
    const uint8_t sequenceBefore = SequenceNumber;
    const uint8_t *dataArg = nullData ? nullptr : data.get();
    const int result = isGet ? Get1A3B(flag, value32, value16, dataLength, replyLength, dataArg,
                                       nullDest ? nullptr : dest->Data())
                             : Set1A3B(flag, value32, value16, dataLength, dataArg);
    FUZZ_CHECK(dest->GuardsIntact());

    fuzz::Oracle device(script);
    const bool refused = dataLength > (isGet ? 495u : 497u) || replyLength > 0xFFFF ||
                         (nullData && dataLength != 0) || (isGet && nullDest && replyLength != 0);
    if (refused) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(SequenceNumber == sequenceBefore);
        FUZZ_CHECK(dest->Untouched());
        device.CheckLink();
        return 0;
    }

    std::vector<uint8_t> packet = {0x3B, 0x1A};
    PutHeader(packet, flag, value32, value16, dataLength);
    if (isGet) {
        packet.push_back(static_cast<uint8_t>(replyLength));
        packet.push_back(static_cast<uint8_t>(replyLength >> 8));
    }
    packet.insert(packet.end(), data.get(), data.get() + dataLength);
    const size_t reports = ReportCount(packet.size());

    if (!isGet) {
        const bool ok = device.SendPacket(static_cast<int>(reports), true);
        FUZZ_CHECK(result == (ok ? 0 : -1));
        FUZZ_CHECK(SequenceNumber == 1);
        FUZZ_CHECK(fuzz::WrittenMatch(fuzz::PacketReports(0x40, 0, packet)));
        device.CheckLink();
        return 0;
    }

    FUZZ_CHECK(SequenceNumber == sequenceBefore);
    FUZZ_CHECK(fuzz::WrittenMatch(fuzz::PacketReports(0xC0, 0, packet)));
    // What dest must hold afterwards: the sentinel, and the reply bytes that arrived.
    std::vector<uint8_t> expected(replyLength, fuzz::SENTINEL);
    int expectedResult = 0;
    bool written = true;
    for (size_t i = 0; i + 1 < reports && written; ++i)
        written = device.Write() >= 0;
    if (!written || device.Exchange() < 0) {
        expectedResult = -1;
    } else {
        size_t copied = replyLength < 60 ? replyLength : 60;
        if (copied > 0)
            std::memcpy(expected.data(), device.In() + 4, copied);
        while (copied < replyLength) {
            if (device.Read() <= 0) {
                expectedResult = -1;
                break;
            }
            size_t n = replyLength - copied < 64 ? replyLength - copied : 64;
            std::memcpy(expected.data() + copied, device.In(), n);
            copied += n;
        }
    }
    FUZZ_CHECK(result == expectedResult);
    FUZZ_CHECK(replyLength == 0 || nullDest ||
               std::memcmp(dest->Data(), expected.data(), replyLength) == 0);
    device.CheckLink();
    return 0;
}
