// e2e-roundtrip: every command pair through the real stack. Each setter writes distinctive
// values and its getter must read them back as the library documents them (masked, encoded or
// widened as each command has it); the read-only commands answer the settings the device was
// started with; the tables go up full and come back whole; blocks of 0x1A3B and the download
// with its status wait run to their end. Public API only.
//
//   e2e-roundtrip                  run against the device (which runs with DEVICE_CONFIG)
//   e2e-roundtrip --device SERIAL  the same against the listed device with that serial number
//   e2e-roundtrip --device-config  print the settings the device program must be given
//
// Exit status 0 when every check passed.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "check.h"
#include "commands/commands.h"
#include "download/download.h"
#include "link/link.h"
#include "tables/tables.h"
#include "unit.h"

namespace {

// The device's settings for this run: every read-only answer differs from the defaults.
const char DEVICE_CONFIG[] = "hw=0x81,sys=0x42,main=0x07,ready_polls=3,ready=0x15,busy_polls=4,"
                             "status=0x21,v00=0x11223344,v0C=0xBEEF,v0D=0x0102030405060708,"
                             "v1A42=0x5A,v1A43=0xA5,text=e2e,unit-7";

// The expected bytes are the hw, sys and main settings of DEVICE_CONFIG, so a change there has to
// be made here too. 0x1008 is written as 1 and then 0, so a getter that gave a constant answer
// would fail one of the two checks.
void Status()
{
    e2e::Section("status and 0x1008");
    uint8_t hw = 0, sys = 0, main = 0;
    CHECK_EQ(GetStatus(&hw, &sys, &main), 0);
    CHECK_EQ(hw, 0x81);
    CHECK_EQ(sys, 0x42);
    CHECK_EQ(main, 0x07);
    CHECK_EQ(Set1008(1), 7);
    CHECK(Get1008());
    CHECK_EQ(Set1008(0), 7);
    CHECK(!Get1008());
}

// The variables are reused from pair to pair with different expected values: a goes 5, 1, 2 and b
// goes 17, 6. A getter that reports success without storing a result is therefore caught by the
// old value.
void BitFields()
{
    e2e::Section("packed bit fields");
    int a = -1, b = -1, c = -1;
    bool f = false, g = false, h = false, k = false;
    CHECK_EQ(Set1A00(5, 17), 7);
    CHECK_EQ(Get1A00(&a, &b), 0);
    CHECK_EQ(a, 5);
    CHECK_EQ(b, 17);
    CHECK_EQ(Set1A37(1, 6), 7);
    CHECK_EQ(Get1A37(&a, &b), 0);
    CHECK_EQ(a, 1);
    CHECK_EQ(b, 6);
    CHECK_EQ(Set1A04(2, true, 5), 7);
    CHECK_EQ(Get1A04(&a, &f, &c), 0);
    CHECK_EQ(a, 2);
    CHECK(f);
    CHECK_EQ(c, 5);
    // Neighbouring flags alternate, so two adjacent bits swapped on one side only would show.
    CHECK_EQ(Set1A07(true, false, true, false), 7);
    CHECK_EQ(Get1A07(&f, &g, &h, &k), 0);
    CHECK(f && !g && h && !k);
}

// Arguments with bits outside the field a command keeps show what is dropped; flags are written
// both on and off.
void SingleValues()
{
    e2e::Section("single values and flags");
    int v = -1;
    bool f = false;
    // 0xFD is 1111 1101 in binary, and its low three bits, 101, are the 5 read back.
    CHECK_EQ(Set1A02(0xFD), 7);
    CHECK_EQ(Get1A02(&v), 0);
    CHECK_EQ(v, 5); // bits 0-2
    CHECK_EQ(Set1A03(3), 7);
    CHECK_EQ(Get1A03(&v), 0);
    CHECK_EQ(v, 3);
    // The value 2 has only bit 1 set and reads as true; the 4 below has only bit 2 set and reads
    // as false.
    CHECK_EQ(Set0200(2), 7);
    CHECK_EQ(Get0200(&f), 0);
    CHECK(f);
    CHECK_EQ(Set0200(4), 7);
    CHECK_EQ(Get0200(&f), 0);
    CHECK(!f); // only bits 0 and 1 count
    CHECK_EQ(Set1009(true), 7);
    CHECK(Get1009());
    CHECK_EQ(Set1009(false), 7);
    CHECK(!Get1009());
    // 0x1C is 1 1100 in binary: bit 4 is lost and 1100, which is 0x0C, remains.
    CHECK_EQ(Set1203(0x1C), 7);
    CHECK_EQ(Get1203(&v), 0);
    CHECK_EQ(v, 0x0C); // bits 0-3
    CHECK_EQ(Set1A05(9), 7);
    CHECK_EQ(Get1A05(&f), 0);
    CHECK(f);
    CHECK_EQ(Set1A05(0), 7);
    CHECK_EQ(Get1A05(&f), 0);
    CHECK(!f);
    CHECK_EQ(Set1A22(true), 7);
    CHECK_EQ(Get1A22(&f), 0);
    CHECK(f);
    CHECK_EQ(Set1A22(false), 7);
    CHECK_EQ(Get1A22(&f), 0);
    CHECK(!f);
}

// Writes at least two indexes before reading either back where a command has several, so entries
// that overwrote each other would be noticed.
void Indexed()
{
    e2e::Section("indexed commands");
    // By the time Get1A38 runs, each of the five flags holds the opposite of what is expected from
    // it (f is false again after Get1A12), so the getter has to store all five to pass.
    bool f = false, g = true, h = false, k = true, low = false;
    uint32_t value = 0;
    int extra = -1;
    CHECK_EQ(Set1A10(0, true), 7);
    CHECK_EQ(Set1A10(2, false), 7);
    // Index 1 is refused with -1, while 0 and 2 on either side of it are accepted.
    CHECK_EQ(Set1A10(1, true), -1);
    CHECK_EQ(Get1A10(0, &f), 0);
    CHECK(f);
    CHECK_EQ(Get1A10(2, &f), 0);
    CHECK(!f);
    CHECK_EQ(Set1A11(7, 0xDEADBEEF, 0x42), 12);
    CHECK_EQ(Set1A11(200, 1, 2), 12);
    CHECK_EQ(Get1A11(7, &value, &extra), 0);
    CHECK_EQ(value, 0xDEADBEEF);
    CHECK_EQ(extra, 0x42);
    CHECK_EQ(Get1A11(200, &value, &extra), 0);
    CHECK_EQ(value, 1);
    CHECK_EQ(extra, 2);
    CHECK_EQ(Set1A12(1, true, 0x01020304), 11);
    CHECK_EQ(Set1A12(0, false, 99), 11);
    CHECK_EQ(Get1A12(1, &f, &value), 0);
    CHECK(f);
    CHECK_EQ(value, 0x01020304);
    CHECK_EQ(Get1A12(0, &f, &value), 0);
    CHECK(!f);
    CHECK_EQ(value, 99);
    CHECK_EQ(Set1A38(3, true, false, true, false, true), 8);
    CHECK_EQ(Get1A38(3, &f, &g, &h, &k, &low), 0);
    CHECK(f && !g && h && !k && low); // with bit 5 set the low flag is bit 3
}

// Values differ in every position, so fields that change places between setter and getter do not
// compare equal.
void MultiByte()
{
    e2e::Section("multi-byte values");
    uint8_t x = 0, y = 0, z = 0;
    CHECK_EQ(Set0B01(1, 2, 3), 9);
    CHECK_EQ(Get0B01(&x, &y, &z), 0);
    CHECK(x == 1 && y == 2 && z == 3);
    WordQuad first = {{1, 2, 3, 0xFFFF}};
    WordQuad second = {{0x1234, 5, 6, 7}};
    WordQuad first2 = {}, second2 = {};
    CHECK_EQ(Set1000(first, second), 22);
    CHECK_EQ(Get1000(&first2, &second2), 0);
    CHECK(memcmp(&first, &first2, sizeof first) == 0);
    CHECK(memcmp(&second, &second2, sizeof second) == 0);
    // All three commands are written before the first is read, which would expose two of them
    // sharing one stored value.
    CHECK_EQ(Set1A1F(1, 2), 8);
    CHECK_EQ(Set1A20(3, 4), 8);
    CHECK_EQ(Set1A21(5, 6), 8);
    CHECK_EQ(Get1A1F(&x, &y), 0);
    CHECK(x == 1 && y == 2);
    CHECK_EQ(Get1A20(&x, &y), 0);
    CHECK(x == 3 && y == 4);
    CHECK_EQ(Get1A21(&x, &y), 0);
    CHECK(x == 5 && y == 6);
    bool flag = false;
    int a = -1, b = -1;
    // The first argument chooses the form. With 1 both numbers are sent and the result is 9; with
    // 2 the last one is left out, the result is 8, and the 99 comes back as 0. A first argument of
    // 3 is refused.
    CHECK_EQ(Set1A1DOr1A1E(1, 1, 10, 20), 9);
    CHECK_EQ(Set1A1DOr1A1E(2, 0, 30, 99), 8);
    CHECK_EQ(Set1A1DOr1A1E(3, 0, 0, 0), -1);
    CHECK_EQ(Get1A1DOr1A1E(1, &flag, &a, &b), 0);
    CHECK(flag);
    CHECK_EQ(a, 10);
    CHECK_EQ(b, 20);
    CHECK_EQ(Get1A1DOr1A1E(2, &flag, &a, &b), 0);
    CHECK(!flag);
    CHECK_EQ(a, 30);
    CHECK_EQ(b, 0);
}

// The replies of 0x071C and 0x0205 are expected to be zero, so their outputs start as 0xEE bytes
// and ones; zeros found afterwards were stored by the getters.
void Composite()
{
    e2e::Section("composite reads, 0x1A16");
    Reply071C reply;
    memset(&reply, 0xEE, sizeof reply);
    CHECK_EQ(Get071C(&reply), 0);
    CHECK(reply.low2 == 0 && reply.value1 == 0 && reply.value8 == 0 && reply.values12[7] == 0);
    uint32_t w[4] = {1, 1, 1, 1};
    CHECK_EQ(Get0205(&w[0], &w[1], &w[2], &w[3]), 0);
    CHECK(w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0);
    uint32_t value = 1;
    CHECK_EQ(Set1A16(0x20001000, 0xCAFEF00D), 15);
    // Written through the general command, then read by GetFixedAddressWord, which takes no
    // address: this ties that getter to FIXED_WORD_ADDRESS.
    CHECK_EQ(Set1A16(FIXED_WORD_ADDRESS, 0x55AA), 15);
    CHECK_EQ(Get1A16(0x20001000, &value), 0);
    CHECK_EQ(value, 0xCAFEF00D);
    // The variable still holds 0xCAFEF00D here, so the 0 has to come from this read.
    CHECK_EQ(Get1A16(0x20001004, &value), 0);
    CHECK_EQ(value, 0); // never written
    CHECK_EQ(GetFixedAddressWord(&value), 0);
    CHECK_EQ(value, 0x55AA);
}

// The loop count and the result 0x15 mirror ready_polls=3 and ready=0x15 in DEVICE_CONFIG. Get1A1A
// returns 0 whenever the read itself worked; whether the device has finished is told by the flag
// alone.
void Polling()
{
    e2e::Section("0x0802, 0x1A1A polling");
    CHECK_EQ(Set0802(), 6);
    CHECK_EQ(Set1A1A(), 0);
    bool ready = true;
    int result = -1;
    for (int i = 0; i < 3; ++i) { // the device answers busy three times after the write
        CHECK_EQ(Get1A1A(&ready, &result), 0);
        CHECK(!ready);
    }
    CHECK_EQ(Get1A1A(&ready, &result), 0);
    CHECK(ready);
    CHECK_EQ(result, 0x15);
    // Reset so that the 0x15 from the manual polling cannot satisfy the check after
    // Set1A1AAndPoll, which does the write and the polling in one call.
    result = -1;
    CHECK_EQ(Set1A1AAndPoll(&result), 0);
    CHECK_EQ(result, 0x15);
}

void SingleBytes()
{
    e2e::Section("single-byte settings");
    bool f = false;
    int v = -1;
    uint8_t u = 0;
    CHECK_EQ(Set1A1B(0x80), 7);
    CHECK_EQ(Get1A1B(&f), 0);
    CHECK(f);
    CHECK_EQ(Set1A1B(0), 7);
    CHECK_EQ(Get1A1B(&f), 0);
    CHECK(!f);
    // 200 is above 127, so a byte widened as a signed value would come back as -56.
    CHECK_EQ(Set1A39(200), 7);
    CHECK_EQ(Get1A39(&v), 0);
    CHECK_EQ(v, 200);
    CHECK_EQ(Get1A42(&v), 0);
    CHECK_EQ(v, 0x5A);
    CHECK_EQ(Set1A23(77), 7);
    CHECK_EQ(Get1A23(&v), 0);
    CHECK_EQ(v, 77);
    // 0xFE is 1111 1110 in binary; its low two bits are 10, hence the 2.
    CHECK_EQ(Set1A24(0xFE), 7);
    CHECK_EQ(Get1A24(&v), 0);
    CHECK_EQ(v, 2); // only bits 0-1 are sent
    CHECK_EQ(Set1A36(true), 7);
    CHECK_EQ(Get1A36(&f), 0);
    CHECK(f);
    // This and the next setter are checked by their result alone; nothing here reads the values
    // back.
    CHECK_EQ(Set1A30(9), 7);
    CHECK_EQ(Set100A(true), 7);
    CHECK_EQ(Get1A43(&u), 0);
    CHECK_EQ(u, 0xA5);
}

void MultiField()
{
    e2e::Section("multi-field settings");
    uint16_t s[6] = {};
    CHECK_EQ(Set1204(1, 2, 3, 4, 5, 0xFFFF), 18);
    CHECK_EQ(Get1204(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5]), 0);
    CHECK(s[0] == 1 && s[1] == 2 && s[2] == 3 && s[3] == 4 && s[4] == 5 && s[5] == 0xFFFF);
    int a = 0, b = 0, c = 0, d = 0;
    bool f = false;
    // 65536 travels as 65535 and 256 as 255, the largest values that 16 and 8 bits can hold.
    CHECK_EQ(Set1A40(1000, 65536, 256, true), 12); // counts travel minus 1
    CHECK_EQ(Get1A40(&a, &b, &c, &f), 0);
    CHECK(a == 1000 && b == 65536 && c == 256 && f);
    CHECK_EQ(Set1A31(256, 7, 1, 200), 10);
    CHECK_EQ(Get1A31(&a, &f, &c, &d), 0);
    CHECK(a == 256 && f && c == 1 && d == 200);
    uint32_t x = 0, y = 0;
    CHECK_EQ(Set1A29(0x11111111, 0xFFFFFFFE), 14);
    CHECK_EQ(Get1A29(&x, &y), 0);
    CHECK(x == 0x11111111 && y == 0xFFFFFFFE);
    CHECK_EQ(Set1A35(0xFFFFFFFF), 10);
    CHECK_EQ(Get1A35(&x), 0);
    CHECK_EQ(x, 0x7FFFF); // bits 0-18 are sent
    // The first argument becomes the low byte: 0x12 + (0x34 << 8) = 0x3412.
    CHECK_EQ(Set1A3A(0x12, 0x34), 8);
    CHECK_EQ(Get1A3A(&x), 0);
    CHECK_EQ(x, 0x3412);
}

void Queries()
{
    e2e::Section("indexed and text queries");
    int first = 0, second = 0;
    CHECK_EQ(Get1A13(9, &first, &second), 0);
    CHECK_EQ(first, 0x1309);
    CHECK_EQ(second, 0x1A09);
    bool flag = false;
    int value = -1;
    CHECK_EQ(Set0807(4, 1, 250), 9);
    CHECK_EQ(Get0807(4, &flag, &value), 0);
    CHECK(flag);
    CHECK_EQ(value, 250);
    char text[MAX_TEXT_CHARS + 1];
    // Filling the buffer first means strcmp can match only if the getter ends the text itself. The
    // comma in the expected text belongs to it, although commas also separate the settings in
    // DEVICE_CONFIG.
    memset(text, 'x', sizeof text);
    CHECK_EQ(Get1AFF(text), 0);
    CHECK(strcmp(text, "e2e,unit-7") == 0);
}

void Download()
{
    e2e::Section("download and status wait");
    static uint8_t data[1000];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    // Two blocks, each followed by the wait: the device stays busy for four status reads.
    CHECK_EQ(Send0025Block(data, sizeof data), 504);
    // With busy_polls=4 the first four status reads show bit 3 set and the fifth ends the wait.
    CHECK_EQ(Wait0015Bit3Clear(), 0);
    // One call took 504 of the 1000 bytes, so the caller has to move on by that result; 1000 - 504
    // leaves the 496 sent here.
    CHECK_EQ(Send0025Block(data + 504, sizeof data - 504), 496);
    CHECK_EQ(Wait0015Bit3Clear(), 0);
    uint8_t status = 0;
    CHECK_EQ(Get0015Status(&status), 0);
    CHECK_EQ(status, 0x21);
    uint32_t v00 = 0;
    uint16_t v0C = 0;
    uint64_t v0D = 0;
    // Uses the same command as Get0015Status but takes reply bytes 6-9 instead of byte 0.
    CHECK_EQ(Get0015_00(&v00), 0);
    CHECK_EQ(v00, 0x11223344);
    CHECK_EQ(Get0015_0C(&v0C), 0);
    CHECK_EQ(v0C, 0xBEEF);
    // Joined from two separate words of the reply: 0x05060708 is the low half and 0x01020304 the
    // high half.
    CHECK_EQ(Get0015_0D(&v0D), 0);
    CHECK(v0D == 0x0102030405060708ull);
    CHECK_EQ(Set3001(), 6);
    CHECK_EQ(Set0030(), 7);
    CHECK_EQ(Set0029(0x01020304), 10);
    CHECK_EQ(Set0028(), 6);
    CHECK_EQ(Set002C(5), 10);
    CHECK_EQ(Set002F(1), 7);
    CHECK_EQ(Set0026(), 0);
    // Still in step: a plain read after the writes that wait for nothing.
    uint8_t hw = 0, sys = 0, main = 0;
    CHECK_EQ(GetStatus(&hw, &sys, &main), 0);
    CHECK_EQ(hw, 0x81);
}

struct Fields {
    int32_t f0, f2, f8, f12;
    uint8_t g16, g17, g18, g19;
    uint32_t word1, word2;
};

// Builds entry i from its index alone, so the expected entry can be computed again after the read
// and no copy is kept. For i = 9: f0 1, f2 9, f8 2, f12 1, g16 and g19 1, g17 and g18 0. The small
// fields together repeat only after 1600 entries, more than table A holds but fewer than table B,
// where word1 tells all entries apart.
Fields EntryFields(int i)
{
    Fields f;
    f.f0 = i % 4;
    f.f2 = i % 25;
    f.f8 = 1 + i % 8;
    f.f12 = (i / 8) % 8;
    f.g16 = static_cast<uint8_t>(i & 1);
    f.g17 = static_cast<uint8_t>((i >> 1) & 1);
    f.g18 = static_cast<uint8_t>((i >> 2) & 1);
    f.g19 = static_cast<uint8_t>((i >> 3) & 1);
    f.word1 = 0x10000000u + static_cast<uint32_t>(i);
    // Unsigned arithmetic wraps modulo 2^32, and the odd factor keeps the results distinct for
    // distinct i.
    f.word2 = ~static_cast<uint32_t>(i) * 2654435761u;
    return f;
}

// Pass false for words with table A: its getter supplies no words, and the zeros left in word1
// would never match.
bool SameFields(const Fields &a, const Fields &b, bool words)
{
    return a.f0 == b.f0 && a.f2 == b.f2 && a.f8 == b.f8 && a.f12 == b.f12 && a.g16 == b.g16 &&
           a.g17 == b.g17 && a.g18 == b.g18 && a.g19 == b.g19 &&
           (!words || (a.word1 == b.word1 && a.word2 == b.word2));
}

void TableAFull()
{
    e2e::Section("table A, 128 entries");
    ClearTableA();
    int added = 0;
    for (int i = 0; i < TABLE_A_CAPACITY; ++i) {
        Fields f = EntryFields(i);
        added += AddTableAEntry(f.f0, f.f2, f.f8, f.f12, f.g16, f.g17, f.g18, f.g19) == 0;
    }
    CHECK_EQ(added, TABLE_A_CAPACITY);
    CHECK_EQ(UploadTableA(), 0);
    // Emptied between upload and read, so the entries compared below have to come from the device.
    ClearTableA();
    CHECK_EQ(ReadTableA(TABLE_A_CAPACITY), 3 * TABLE_A_CAPACITY); // the reply's length field
    int same = 0;
    for (int i = 0; i < TABLE_A_CAPACITY; ++i) {
        Fields got = {};
        if (GetTableAEntry(i, &got.f0, &got.f2, &got.f8, &got.f12, &got.g16, &got.g17, &got.g18,
                           &got.g19) == 0)
            same += SameFields(got, EntryFields(i), false);
    }
    CHECK_EQ(same, TABLE_A_CAPACITY);
    int32_t i32 = 0;
    uint8_t u8 = 0;
    // Valid indexes end at 127, so 128 has to be refused. Sharing one variable among outputs is
    // fine, as only the result matters.
    CHECK_EQ(GetTableAEntry(TABLE_A_CAPACITY, &i32, &i32, &i32, &i32, &u8, &u8, &u8, &u8), -1);
}

void TableBFull()
{
    e2e::Section("table B, 1824 entries");
    ClearTableB();
    int added = 0;
    for (int i = 0; i < TABLE_B_CAPACITY; ++i) {
        Fields f = EntryFields(i);
        added += AddTableBEntry(f.f0, f.f2, f.f8, f.f12, f.g16, f.g17, f.g18, f.g19, f.word1,
                                f.word2) == 0;
    }
    CHECK_EQ(added, TABLE_B_CAPACITY);
    CHECK_EQ(UploadTableB(), 0);
    ClearTableB();
    // Success is 0 here, unlike ReadTableA, which returns a length.
    CHECK_EQ(ReadTableB(TABLE_B_CAPACITY), 0);
    int same = 0;
    for (int i = 0; i < TABLE_B_CAPACITY; ++i) {
        Fields got = {};
        if (GetTableBEntry(i, &got.f0, &got.f2, &got.f8, &got.f12, &got.g16, &got.g17, &got.g18,
                           &got.g19, &got.word1, &got.word2) == 0)
            same += SameFields(got, EntryFields(i), true);
    }
    CHECK_EQ(same, TABLE_B_CAPACITY);
}

void ByteStrings()
{
    e2e::Section("byte strings A and B");
    uint8_t a[64], b[256], back[256];
    for (unsigned i = 0; i < sizeof b; ++i) {
        b[i] = static_cast<uint8_t>(255 - i);
        if (i < sizeof a)
            a[i] = static_cast<uint8_t>(i * 3);
    }
    // A string that needs several reports gives 64 per report sent, so 128 and 320; the two-byte
    // string below fits in one and gives 8.
    CHECK_EQ(UploadBytesA(a, sizeof a), 128); // 66 bytes of packet: two reports
    memset(back, 0, sizeof back);
    CHECK_EQ(ReadBytesA(back, sizeof a), 0);
    CHECK(memcmp(back, a, sizeof a) == 0);
    CHECK_EQ(UploadBytesB(b, sizeof b), 320); // 258 bytes of packet: five reports
    memset(back, 0, sizeof back);
    CHECK_EQ(ReadBytesB(back, sizeof b), 0);
    CHECK(memcmp(back, b, sizeof b) == 0);
    // A string of two bytes goes out swapped, and the device keeps what it received.
    const uint8_t two[2] = {0x11, 0x22};
    CHECK_EQ(UploadBytesA(two, 2), 8);
    // Reading does not undo the swap, so the bytes arrive as the device holds them.
    CHECK_EQ(ReadBytesA(back, 2), 0);
    CHECK(back[0] == 0x22 && back[1] == 0x11);
}

// Read-backs shorter and longer than what the device holds: the device sends no report the
// read does not take, so the next command gets its own reply, and what was never uploaded
// reads as zeros. Runs after TableAFull and ByteStrings, which leave a full table A, a full
// byte string B and two bytes of byte string A on the device.
void ReadBacksAsAsked()
{
    e2e::Section("read-backs of any size");
    uint8_t hw = 0, sys = 0, main = 0, back[65];
    for (int count : {1, 20, 21}) {
        CHECK_EQ(ReadTableA(count), 3 * TABLE_A_CAPACITY);
        CHECK_EQ(GetStatus(&hw, &sys, &main), 0);
        CHECK_EQ(hw, 0x81);
        CHECK_EQ(sys, 0x42);
    }
    for (uint32_t count : {1u, 61u}) {
        memset(back, 0xEE, sizeof back);
        CHECK_EQ(ReadBytesB(back, count), 0);
        CHECK_EQ(back[0], 255);
        CHECK_EQ(back[count - 1], 255 - (count - 1));
        CHECK_EQ(back[count], 0xEE);
        CHECK_EQ(GetStatus(&hw, &sys, &main), 0);
        CHECK_EQ(main, 0x07);
    }
    memset(back, 0xEE, sizeof back);
    CHECK_EQ(ReadBytesA(back, 64), 0);
    int zeros = 0;
    for (unsigned i = 2; i < 64; ++i)
        zeros += back[i] == 0;
    CHECK(back[0] == 0x22 && back[1] == 0x11);
    CHECK_EQ(zeros, 62);
    // Two entries uploaded, 21 read: the two, then zeros.
    ClearTableA();
    for (int i = 0; i < 2; ++i) {
        Fields f = EntryFields(i + 5);
        CHECK_EQ(AddTableAEntry(f.f0, f.f2, f.f8, f.f12, f.g16, f.g17, f.g18, f.g19), 0);
    }
    CHECK_EQ(UploadTableA(), 0);
    ClearTableA();
    CHECK_EQ(ReadTableA(21), 3 * TABLE_A_CAPACITY);
    int same = 0;
    for (int i = 0; i < 21; ++i) {
        Fields got = {};
        if (GetTableAEntry(i, &got.f0, &got.f2, &got.f8, &got.f12, &got.g16, &got.g17, &got.g18,
                           &got.g19) == 0)
            same += SameFields(got, i < 2 ? EntryFields(i + 5) : Fields{}, false);
    }
    CHECK_EQ(same, 21);
    CHECK_EQ(GetStatus(&hw, &sys, &main), 0);
    CHECK_EQ(hw, 0x81);
}

void Blocks()
{
    e2e::Section("0x1A3B blocks");
    static uint8_t data[497], back[600];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = static_cast<uint8_t>(i ^ 0x5A);
    CHECK_EQ(Set1A3B(1, 0x12345678, 0xABCD, sizeof data, data), 0); // a packet of 512
    CHECK_EQ(SequenceNumber, 1);
    const uint8_t small[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    CHECK_EQ(Set1A3B(0, 9, 1, sizeof small, small), 0);
    memset(back, 0xEE, sizeof back);
    // The first three arguments must repeat those of the write to get the same block; no selector
    // bytes are sent, hence length 0 and a null pointer.
    CHECK_EQ(Get1A3B(1, 0x12345678, 0xABCD, 0, sizeof data, nullptr, back), 0);
    CHECK(memcmp(back, data, sizeof data) == 0);
    memset(back, 0xEE, sizeof back);
    const uint8_t selector[4] = {1, 2, 3, 4};
    // Asks for 200 bytes of a block that was written with 10. The buffer was refilled with 0xEE,
    // so the 190 zeros counted below come from the reply.
    CHECK_EQ(Get1A3B(0, 9, 1, sizeof selector, 200, selector, back), 0);
    CHECK(memcmp(back, small, sizeof small) == 0);
    int zeros = 0;
    for (unsigned i = sizeof small; i < 200; ++i)
        zeros += back[i] == 0;
    CHECK_EQ(zeros, 200 - static_cast<int>(sizeof small)); // the rest of the reply is zeros
    CHECK_EQ(back[200], 0xEE);                               // and nothing beyond it is written
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--device-config") == 0) {
        printf("%s\n", DEVICE_CONFIG);
        return 0;
    }
    const char *serial = argc > 2 && strcmp(argv[1], "--device") == 0 ? argv[2] : nullptr;
    double started = e2e::Seconds();
    if (!CHECK_EQ(HidLinkInit(), 0) || !CHECK_EQ(e2e::OpenUnit(serial), 0))
        return e2e::Finish("roundtrip");
    Status();
    BitFields();
    SingleValues();
    Indexed();
    MultiByte();
    Composite();
    Polling();
    SingleBytes();
    MultiField();
    Queries();
    Download();
    TableAFull();
    TableBFull();
    ByteStrings();
    ReadBacksAsAsked();
    Blocks();
    e2e::Section("link after the run");
    CHECK_EQ(HidLinkIsConnected(), 1);
    CHECK_EQ(HidLinkClose(), 0);
    CHECK_EQ(HidLinkExit(), 0);
    e2e::Section("");
    printf("roundtrip: %.2f s\n", e2e::Seconds() - started);
    return e2e::Finish("roundtrip");
}
