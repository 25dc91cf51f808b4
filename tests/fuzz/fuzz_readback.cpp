// The read-backs against a fuzzer-chosen device: ReadTableA, ReadTableB, ReadBytesA and
// ReadBytesB, with counts inside and beyond their limits. Both tables are filled beforehand
// with words of the input's choosing, so that a table left alone can be told from one
// refilled. Checked against the documented sequence run by the oracle over the same script
// (selector, index, data read, further reports, closing command): the result; the reads and
// writes made and the connection; each table afterwards, word for word and in its count (left
// as it was on every failure the header names, else exactly the words delivered); the byte
// buffer, which holds exactly the reply bytes of the reports that arrived and its sentinel
// bytes everywhere else, with its guard bytes intact.
#include "harness.h"

#include <memory>

#include "tables/entries.h"
#include "tables/tables.h"

namespace {

std::vector<uint32_t> TableA()
{
    std::vector<uint32_t> words;
    for (int i = 0; i < hidctl::TableAEntryCount(); ++i)
        words.push_back(hidctl::TableAWord(i));
    return words;
}

std::vector<uint32_t> TableB()
{
    std::vector<uint32_t> words;
    for (int i = 0; i < hidctl::TableBWordCount(); ++i)
        words.push_back(hidctl::TableBWord(i));
    return words;
}

uint32_t Le(const uint8_t *p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

bool Ack(fuzz::Oracle &device) { return device.SendPacket(1, true); }

// Collects `count` reply bytes after an accepted first report: 1 complete, 0 a further report
// timed out, -1 one failed.
int Collect(fuzz::Oracle &device, uint8_t *out, size_t count)
{
    size_t copied = count < 60 ? count : 60;
    if (copied > 0)
        std::memcpy(out, device.In() + 4, copied);
    while (copied < count) {
        int read = device.Read();
        if (read <= 0)
            return read;
        size_t n = count - copied < 64 ? count - copied : 64;
        std::memcpy(out + copied, device.In(), n);
        copied += n;
    }
    return 1;
}

int ReadTableAOracle(fuzz::Oracle &device, int32_t count, std::vector<uint32_t> &table)
{
    if (count < 0 || count > 128)
        return -1;
    if (!Ack(device) || !Ack(device))
        return -1;
    if (device.Exchange() <= 0) {
        Ack(device);
        return -1;
    }
    const int length = device.InLength();
    uint8_t bytes[3 * 128];
    int end = Collect(device, bytes, 3 * static_cast<size_t>(count));
    if (end <= 0) {
        if (end == 0)
            Ack(device);
        return -1;
    }
    table.clear();
    for (int i = 0; i < count; ++i)
        table.push_back(Le(bytes + 3 * i, 3));
    return Ack(device) ? length : -1;
}

int ReadTableBOracle(fuzz::Oracle &device, int32_t count, std::vector<uint32_t> &table)
{
    if (count < 0 || count > 1824)
        return -1;
    if (!Ack(device))
        return -1;
    table.clear();
    for (int32_t index = 0, received = 0; received < count; ++index) {
        if (index > 1823 || !Ack(device))
            return -1;
        if (device.Exchange() > 0) {
            for (int w = 0; w < 3; ++w)
                table.push_back(Le(device.In() + 4 + 4 * w, 4));
            ++received;
        }
    }
    return Ack(device) ? 0 : -1;
}

int ReadBytesOracle(fuzz::Oracle &device, uint8_t *expected, uint32_t count, bool nullDest)
{
    if (count > 0xFFFF || (nullDest && count != 0))
        return -1;
    if (!Ack(device) || !Ack(device))
        return -1;
    int first = device.Exchange();
    if (first <= 0) {
        Ack(device);
        return first;
    }
    int end = Collect(device, expected, count);
    if (end <= 0) {
        if (end == 0)
            Ack(device);
        return -1;
    }
    return Ack(device) ? 0 : -1;
}

// A count: mostly small, now and then up to the limits and past them, or any 32-bit value.
uint32_t Count(const fuzz::Args &a, uint32_t spread)
{
    switch (a.U8(0) % 4) {
    case 0:
        return a.U32(1);
    case 1:
        return a.U16(1) % spread;
    default:
        return a.U8(1) % 70;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    const fuzz::Script script = fuzz::Parse(input, size);
    const fuzz::Args a{script.args};
    const int op = script.op % 4;

    fuzz::Start(script);
    // Words already in the tables; bits 24-31 set, which a read-back never stores in TableA.
    for (int i = 0; i < a.U8(5) % 5; ++i)
        hidctl::AppendTableAWord(0xEE000000u | a.U32(6) | static_cast<uint32_t>(i));
    for (int i = 0; i < a.U8(10) % 5; ++i)
        hidctl::AppendTableBWords(0xEE000000u | static_cast<uint32_t>(i), a.U32(6), a.U32(11));
    std::vector<uint32_t> tableA = TableA();
    std::vector<uint32_t> tableB = TableB();

    fuzz::Oracle device(script);
    if (op < 2) {
        const int32_t count = static_cast<int32_t>(Count(a, op == 0 ? 140 : 1830));
        const int result = op == 0 ? ReadTableA(count) : ReadTableB(count);
        const int expected = op == 0 ? ReadTableAOracle(device, count, tableA)
                                     : ReadTableBOracle(device, count, tableB);
        FUZZ_CHECK(result == expected);
        FUZZ_CHECK(TableA() == tableA);
        FUZZ_CHECK(TableB() == tableB);
    } else {
        const uint32_t count = Count(a, 0x10100);
        const bool nullDest = (a.U8(15) & 0x0F) == 0x0F;
        fuzz::Guarded dest(count <= 0xFFFF ? count : 0);
        std::vector<uint8_t> expected(dest.Size(), fuzz::SENTINEL);
        uint8_t *destArg = nullDest ? nullptr : dest.Data();
        const int result = op == 2 ? ReadBytesA(destArg, count) : ReadBytesB(destArg, count);
        FUZZ_CHECK(result == ReadBytesOracle(device, expected.data(), count, nullDest));
        FUZZ_CHECK(dest.GuardsIntact());
        FUZZ_CHECK(dest.Size() == 0 || std::memcmp(dest.Data(), expected.data(), dest.Size()) == 0);
        FUZZ_CHECK(TableA() == tableA && TableB() == tableB);
    }
    device.CheckLink();
    return 0;
}
