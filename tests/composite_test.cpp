// 0x071C record, 0x0205 words and the device word access of 0x1A16.
#include "exchange_rows.h"

using rows::Get;
using rows::Row;

namespace {

// The widths differ on purpose. The numbers print as plain hex without leading zeros, so 0x0D0C
// shows as D0C, while the three single bytes keep two digits and 5 shows as 05. Expected texts in
// the rows must follow the same format.
std::string Show(const Reply071C &r)
{
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "low2=%X value1=%X value3=%X bytes=%02X,%02X,%02X value8=%X values12=%X,%X,%X,%X,%X,%X,%X,%X",
                  r.low2, r.value1, r.value3, r.byte5, r.byte6, r.byte7, r.value8, r.values12[0],
                  r.values12[1], r.values12[2], r.values12[3], r.values12[4], r.values12[5],
                  r.values12[6], r.values12[7]);
    return buf;
}

// The record is shown field by field, or as "~" while every byte of it is untouched.
rows::Call Get071CRecord()
{
    return [](std::string &shown) {
        rows::Slot<Reply071C> record;
        int result = Get071C(record.ptr());
        // The slot's raw bytes are copied into a real Reply071C, so Show reads fields of an object
        // and not of bare storage. The text is set whether or not the call succeeded, so a row can
        // check what a failing call left behind.
        Reply071C copy;
        std::memcpy(&copy, record.bytes, sizeof copy);
        shown = record.Untouched() ? "~" : Show(copy);
        return result;
    };
}

} // namespace

class CompositeTest : public rows::RowTest {};

TEST_P(CompositeTest, Exchanges) { RunRow(); }

// The first reply counts upwards so that each field betrays its offset. Byte 0 is FD, and only its
// low two bits count, giving low2=1. Bytes 34 12 give value1=1234 and 78 56 give 5678, low byte
// first. Then come three single bytes, four bytes for value8 (08 09 0A 0B, shown as B0A0908) and
// eight 16-bit values, 1+2+2+3+4+16 = 28 bytes in all. In the Set1A16 rows the length 0B is 11:
// two code bytes, one zero byte, four address bytes and four value bytes. The result 15 adds the
// four header bytes.
const Row kCompositeRows[] = {
    {"Get071CUnpacksEveryField", Get071CRecord(),
     {fake::ok({0xFD, 0x34, 0x12, 0x78, 0x56, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B})},
     {"C0 00 02 00 1C 07"}, 0,
     "low2=1 value1=1234 value3=5678 bytes=05,06,07 value8=B0A0908 "
     "values12=D0C,F0E,1110,1312,1514,1716,1918,1B1A", 1},
    {"Get071CAllOnesStayUnsigned", Get071CRecord(),
     {fake::ok({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
     {"C0 00 02 00 1C 07"}, 0,
     "low2=3 value1=FFFF value3=FFFF bytes=FF,FF,FF value8=FFFFFFFF "
     "values12=FFFF,FFFF,FFFF,FFFF,FFFF,FFFF,FFFF,FFFF", 1},
    // The declared length is not compared with the 28 bytes taken.
    {"Get071CIgnoresTheDeclaredLength", Get071CRecord(),
     {fake::reply(0, 1, {0x02, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x01, 0x80})},
     {"C0 00 02 00 1C 07"}, 0,
     "low2=2 value1=1 value3=2 bytes=00,00,00 value8=0 values12=0,0,0,0,0,0,0,8001", 1},
    {"Get0205FourWords", Get(Get0205),
     {fake::ok({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                0x00, 0x80})},
     {"C0 00 02 00 05 02"}, 0, "0x4030201 0x8070605 0xFFFFFFFF 0x80000000", 1},
    {"Get1A16AddressInParameterBytes0To3", Get(+[](uint32_t *v) { return Get1A16(0x04030201u, v); }),
     {fake::ok({0x78, 0x56, 0x34, 0x12})},
     {"C0 00 06 00 16 1A 01 02 03 04"}, 0, "0x12345678", 1},
    {"GetFixedAddressWord", Get(GetFixedAddressWord), {fake::ok({0xFF, 0x00, 0x00, 0x80})},
     {"C0 00 06 00 16 1A 00 34 09 F9"}, 0, "0x800000FF", 1},
    {"Set1A16AddressBehindAZeroByte", rows::Set(+[] { return Set1A16(0xF9093400u, 1); }), {},
     {"40 00 0B 00 16 1A 00 00 34 09 F9 01"}, 15, "", 1},
    {"Set1A16EveryByteInPlace", rows::Set(+[] { return Set1A16(0x04030201u, 0x08070605u); }),
     {fake::ok({})},
     {"40 00 0B 00 16 1A 00 01 02 03 04 05 06 07 08"}, 15, "", 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, CompositeTest, testing::ValuesIn(kCompositeRows), CaseName());
