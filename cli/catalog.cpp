/*
 * Maps command names to library calls so that a caller can list, describe and run them from data.
 * An entry holds the write's argument fields, the write function and the fields it returns, then
 * the read's argument fields, result fields and function; a null function means that direction is
 * not offered. Arguments arrive as 64-bit integers and are narrowed to the library's parameter
 * types, and results go back in the order of the declared fields. Callers reach entries through
 * Catalog or FindCommand, and TypeName and RangeText put a field into words.
 */
#include "catalog.h"

#include "commands/commands.h"
#include "download/download.h"
#include "link/link.h"
#include "tables/tables.h"

namespace cli {
namespace {

// These helpers fix the type and the inclusive bounds of a field. None of them checks a value: the
// bounds are data, and RangeText prints them.
Field U8(const char *name) { return {name, Type::U8, 0, 255}; }
Field U16(const char *name) { return {name, Type::U16, 0, 65535}; }
Field U32(const char *name) { return {name, Type::U32, 0, 4294967295LL}; }
Field Int(const char *name, int64_t min, int64_t max) { return {name, Type::I32, min, max}; }
Field Bool(const char *name) { return {name, Type::Bool, 0, 1}; }
Field Text(const char *name) { return {name, Type::Text, 0, 0}; }
// Both bounds are 0 because 18446744073709551615 does not fit a signed 64-bit bound. They say
// nothing about the values, and RangeText treats this type separately.
Field U64(const char *name) { return {name, Type::U64, 0, 0}; }

// These narrow an argument to the library's parameter type without a check, keeping the low bits:
// B(256) and W(65536) are both 0. A value must therefore be held to its field's bounds before it
// reaches a write or read function.
uint8_t B(int64_t v) { return static_cast<uint8_t>(v); }
uint16_t W(int64_t v) { return static_cast<uint16_t>(v); }
uint32_t L(int64_t v) { return static_cast<uint32_t>(v); }
int I(int64_t v) { return static_cast<int>(v); }

// Fills two places of an entry: the write function and the fields it returns. The empty argument
// list before it and the three read places after it must still be written out.
#define NO_SET nullptr, {}
// Fills the last four places of an entry: the fields the write returns, then the read's arguments,
// results and function. The first of these belongs to the write, so an entry whose write returns
// something, such as 1A1AAndPoll, has to spell all four out.
#define NO_GET {}, {}, {}, nullptr

// Values pair with fields by position, not by name, so a change to a field list needs the same
// change in the lambda beside it. The table is built during static initialisation, so code in
// another source file that runs before main cannot rely on it.
const std::vector<Command> kCatalog = {
    // ---- 0x1008, 0x1009: enable flags ----
    {"1008", "enable flag", {Bool("enable")},
     [](const Values &v, Output &) { return Set1008(B(v[0])); }, {}, {}, {Bool("enable")},
     [](const Values &, Output &o) { o.values = {Get1008()}; return 0; }},
    {"1009", "enable flag", {Bool("enable")},
     [](const Values &v, Output &) { return Set1009(v[0] != 0); }, {}, {}, {Bool("enable")},
     [](const Values &, Output &o) { o.values = {Get1009()}; return 0; }},

    // ---- packed bit fields ----
    {"1A00", "bits 0-2 and 3-7 of one byte", {Int("bits0to2", 0, 7), Int("bits3to7", 0, 31)},
     [](const Values &v, Output &) { return Set1A00(B(v[0]), I(v[1])); }, {}, {},
     {Int("bits0to2", 0, 7), Int("bits3to7", 0, 31)},
     [](const Values &, Output &o) {
         // The pattern of the reads that follow: locals with a start value, the library call, then
         // the results stored whatever the status is. After a failure the output holds the start
         // values or what the call had written, and only the returned status tells the two cases
         // from success.
         int a = 0, b = 0;
         int r = Get1A00(&a, &b);
         o.values = {a, b};
         return r;
     }},
    {"1A37", "bit 7 and bits 0-2", {Int("flag7", 0, 1), Int("bits0to2", 0, 7)},
     [](const Values &v, Output &) { return Set1A37(I(v[0]), I(v[1])); }, {}, {},
     {Int("flag7", 0, 1), Int("bits0to2", 0, 7)},
     [](const Values &, Output &o) {
         // Get1A37 writes the flag through an int pointer, and flag7 is declared as an int to
         // match, so RangeText gives 0-1 for it and not true|false.
         int a = 0, b = 0;
         int r = Get1A37(&a, &b);
         o.values = {a, b};
         return r;
     }},
    {"1A04", "bits 6-7, bit 3 and bits 0-2", {Int("bits6to7", 0, 3), Bool("flag3"), Int("bits0to2", 0, 7)},
     [](const Values &v, Output &) { return Set1A04(I(v[0]), v[1] != 0, I(v[2])); }, {}, {},
     {Int("bits6to7", 0, 3), Bool("flag3"), Int("bits0to2", 0, 7)},
     [](const Values &, Output &o) {
         int a = 0, c = 0;
         bool b = false;
         int r = Get1A04(&a, &b, &c);
         o.values = {a, b, c};
         return r;
     }},
    {"1A07", "four flag bits", {Bool("flag3"), Bool("flag0"), Bool("flag1"), Bool("flag2")},
     [](const Values &v, Output &) { return Set1A07(v[0] != 0, v[1] != 0, v[2] != 0, v[3] != 0); },
     {}, {}, {Bool("flag3"), Bool("flag0"), Bool("flag1"), Bool("flag2")},
     [](const Values &, Output &o) {
         bool a = false, b = false, c = false, d = false;
         // The pointers follow the declared order flag3, flag0, flag1, flag2 and not the bit
         // numbers, so a is flag3 and b is flag0.
         int r = Get1A07(&a, &b, &c, &d);
         o.values = {a, b, c, d};
         return r;
     }},

    // ---- single values and flags ----
    {"1A02", "value (read back as bits 0-2)", {U8("value")},
     [](const Values &v, Output &) { return Set1A02(B(v[0])); }, {}, {}, {Int("value", 0, 7)},
     [](const Values &, Output &o) {
         int a = 0;
         // The write accepts 0-255 but the read field ends at 7, so a written value need not come
         // back: the low three bits of 9 are 1.
         int r = Get1A02(&a);
         o.values = {a};
         return r;
     }},
    {"1A03", "value (read back as bits 0-2)", {U8("value")},
     [](const Values &v, Output &) { return Set1A03(B(v[0])); }, {}, {}, {Int("value", 0, 7)},
     [](const Values &, Output &o) {
         int a = 0;
         int r = Get1A03(&a);
         o.values = {a};
         return r;
     }},
    {"0200", "value (read back as a flag)", {U8("value")},
     [](const Values &v, Output &) { return Set0200(B(v[0])); }, {}, {}, {Bool("flag")},
     [](const Values &, Output &o) {
         bool a = false;
         int r = Get0200(&a);
         o.values = {a};
         return r;
     }},
    {"1203", "value (read back as bits 0-3)", {U8("value")},
     [](const Values &v, Output &) { return Set1203(B(v[0])); }, {}, {}, {Int("value", 0, 15)},
     [](const Values &, Output &o) {
         int a = 0;
         int r = Get1203(&a);
         o.values = {a};
         return r;
     }},
    {"1A05", "value (read back as a flag)", {U8("value")},
     [](const Values &v, Output &) { return Set1A05(B(v[0])); }, {}, {}, {Bool("flag")},
     [](const Values &, Output &o) {
         bool a = false;
         int r = Get1A05(&a);
         o.values = {a};
         return r;
     }},
    {"1A22", "enable (sent inverted)", {Bool("enable")},
     [](const Values &v, Output &) { return Set1A22(v[0] != 0); }, {}, {}, {Bool("enabled")},
     [](const Values &, Output &o) {
         bool a = false;
         // Both lambdas pass the flag on as it is; the inversion named in the description has no
         // place in this table.
         int r = Get1A22(&a);
         o.values = {a};
         return r;
     }},

    // ---- indexed commands ----
    {"1A10", "bit 7 per selector", {Field{"selector", Type::I32, 0, 2, "0|2"}, Bool("flag7")},
     [](const Values &v, Output &) { return Set1A10(I(v[0]), v[1] != 0); }, {},
     {U8("selector")}, {Bool("flag7")},
     [](const Values &x, Output &o) {
         bool a = false;
         // The read takes any u8 as its selector while the write lists only 0 and 2: the argument
         // fields of the two directions are independent.
         int r = Get1A10(B(x[0]), &a);
         o.values = {a};
         return r;
     }},
    {"1A11", "32-bit value and extra byte per index", {U8("index"), U32("value"), U8("extra")},
     [](const Values &v, Output &) { return Set1A11(B(v[0]), L(v[1]), B(v[2])); }, {},
     {U8("index")}, {U32("value"), Int("extra", 0, 255)},
     [](const Values &x, Output &o) {
         // x holds the read's own arguments, a separate list from the write's v. Here it has just
         // the index; the value and the extra byte are v[1] and v[2] on the write but results 0
         // and 1 on the read.
         uint32_t a = 0;
         int b = 0;
         int r = Get1A11(B(x[0]), &a, &b);
         o.values = {a, b};
         return r;
     }},
    {"1A12", "bit 7 and 32-bit value per selector", {Int("selector", 0, 1), Bool("flag7"), U32("value")},
     [](const Values &v, Output &) { return Set1A12(I(v[0]), v[1] != 0, L(v[2])); }, {},
     {U8("selector")}, {Bool("flag7"), U32("value")},
     [](const Values &x, Output &o) {
         bool a = false;
         uint32_t b = 0;
         int r = Get1A12(B(x[0]), &a, &b);
         o.values = {a, b};
         return r;
     }},
    {"1A38", "five flags per index",
     {U8("index"), Bool("flag7"), Bool("flag6"), Bool("flag5"), Bool("flag4"), Bool("flag3")},
     [](const Values &v, Output &) {
         return Set1A38(B(v[0]), v[1] != 0, v[2] != 0, v[3] != 0, v[4] != 0, v[5] != 0);
     },
     {}, {U8("index")}, {Bool("flag7"), Bool("flag6"), Bool("flag5"), Bool("flag4"), Bool("lowFlag")},
     [](const Values &x, Output &o) {
         bool a = false, b = false, c = false, d = false, e = false;
         int r = Get1A38(B(x[0]), &a, &b, &c, &d, &e);
         o.values = {a, b, c, d, e};
         return r;
     }},

    // ---- multi-byte values ----
    {"0B01", "three bytes", {U8("first"), U8("second"), U8("third")},
     [](const Values &v, Output &) { return Set0B01(B(v[0]), B(v[1]), B(v[2])); }, {}, {},
     {U8("first"), U8("second"), U8("third")},
     [](const Values &, Output &o) {
         uint8_t a = 0, b = 0, c = 0;
         int r = Get0B01(&a, &b, &c);
         o.values = {a, b, c};
         return r;
     }},
    {"1000", "two sets of four 16-bit words",
     {U16("first0"), U16("first1"), U16("first2"), U16("first3"), U16("second0"), U16("second1"),
      U16("second2"), U16("second3")},
     [](const Values &v, Output &) {
         // Arguments 0-3 form the first set and 4-7 the second. The outer braces are for the
         // struct, the inner ones for its array of words.
         WordQuad a = {{W(v[0]), W(v[1]), W(v[2]), W(v[3])}};
         WordQuad b = {{W(v[4]), W(v[5]), W(v[6]), W(v[7])}};
         return Set1000(a, b);
     },
     {}, {},
     {U16("first0"), U16("first1"), U16("first2"), U16("first3"), U16("second0"), U16("second1"),
      U16("second2"), U16("second3")},
     [](const Values &, Output &o) {
         WordQuad a = {}, b = {};
         int r = Get1000(&a, &b);
         o.values = {a.words[0], a.words[1], a.words[2], a.words[3],
                     b.words[0], b.words[1], b.words[2], b.words[3]};
         return r;
     }},
    {"1A1D", "flag byte and two bytes", {U8("flag"), U8("first"), U8("second")},
     [](const Values &v, Output &) { return Set1A1DOr1A1E(1, B(v[0]), B(v[1]), B(v[2])); }, {}, {},
     {Bool("flag"), Int("first", 0, 255), Int("second", 0, 255)},
     [](const Values &, Output &o) {
         bool a = false;
         int b = 0, c = 0;
         // The first argument picks the command, 1 for 1A1D and 2 for 1A1E, so the write and the
         // read of one entry must pass the same number.
         int r = Get1A1DOr1A1E(1, &a, &b, &c);
         o.values = {a, b, c};
         return r;
     }},
    {"1A1E", "flag byte and one byte", {U8("flag"), U8("first")},
     [](const Values &v, Output &) { return Set1A1DOr1A1E(2, B(v[0]), B(v[1]), 0); }, {}, {},
     {Bool("flag"), Int("first", 0, 255)},
     [](const Values &, Output &o) {
         bool a = false;
         int b = 0, c = 0;
         // The shared function still takes a pointer for a third result, so c is passed but left
         // out of values, which must match the two declared fields. The write passes 0 in the same
         // place.
         int r = Get1A1DOr1A1E(2, &a, &b, &c);
         o.values = {a, b};
         return r;
     }},
    {"1A1F", "two bytes", {U8("first"), U8("second")},
     [](const Values &v, Output &) { return Set1A1F(B(v[0]), B(v[1])); }, {}, {},
     {U8("first"), U8("second")},
     [](const Values &, Output &o) {
         uint8_t a = 0, b = 0;
         int r = Get1A1F(&a, &b);
         o.values = {a, b};
         return r;
     }},
    {"1A20", "two bytes", {U8("first"), U8("second")},
     [](const Values &v, Output &) { return Set1A20(B(v[0]), B(v[1])); }, {}, {},
     {U8("first"), U8("second")},
     [](const Values &, Output &o) {
         uint8_t a = 0, b = 0;
         int r = Get1A20(&a, &b);
         o.values = {a, b};
         return r;
     }},
    {"1A21", "two bytes", {U8("first"), U8("second")},
     [](const Values &v, Output &) { return Set1A21(B(v[0]), B(v[1])); }, {}, {},
     {U8("first"), U8("second")},
     [](const Values &, Output &o) {
         uint8_t a = 0, b = 0;
         int r = Get1A21(&a, &b);
         o.values = {a, b};
         return r;
     }},

    // ---- composite reads and device addresses ----
    {"071C", "28-byte record", {}, NO_SET, {},
     {Int("low2", 0, 3), U32("value1"), U32("value3"), U8("byte5"), U8("byte6"), U8("byte7"),
      U32("value8"), U32("values12_0"), U32("values12_1"), U32("values12_2"), U32("values12_3"),
      U32("values12_4"), U32("values12_5"), U32("values12_6"), U32("values12_7")},
     [](const Values &, Output &o) {
         Reply071C m = {};
         int r = Get071C(&m);
         o.values = {m.low2, m.value1, m.value3, m.byte5, m.byte6, m.byte7, m.value8};
         // Seven scalar members come first, then one value per element of values12. The entry
         // declares fifteen fields, so the array must yield eight; another length would put fields
         // and values out of step.
         for (uint32_t w : m.values12)
             o.values.push_back(w);
         return r;
     }},
    {"0205", "four 32-bit values", {}, NO_SET, {}, {U32("first"), U32("second"), U32("third"), U32("fourth")},
     [](const Values &, Output &o) {
         uint32_t a = 0, b = 0, c = 0, d = 0;
         int r = Get0205(&a, &b, &c, &d);
         o.values = {a, b, c, d};
         return r;
     }},
    {"1A16", "32-bit word at a device address", {U32("address"), U32("value")},
     [](const Values &v, Output &) { return Set1A16(L(v[0]), L(v[1])); }, {}, {U32("address")},
     {U32("value")},
     [](const Values &x, Output &o) {
         uint32_t a = 0;
         // The address goes through L because a u32 above 2147483647 would not fit an int.
         int r = Get1A16(L(x[0]), &a);
         o.values = {a};
         return r;
     }},
    {"FixedAddressWord", "the word at device address 0xF9093400", {}, NO_SET, {}, {U32("value")},
     [](const Values &, Output &o) {
         uint32_t a = 0;
         int r = GetFixedAddressWord(&a);
         o.values = {a};
         return r;
     }},

    // ---- parameterless commands and polling ----
    {"0802", "command without parameters, not acknowledged", {},
     [](const Values &, Output &) { return Set0802(); }, NO_GET},
    {"1A1A", "start; read: ready and result", {},
     [](const Values &, Output &) { return Set1A1A(); }, {}, {}, {Bool("ready"), Int("result", 0, 127)},
     [](const Values &, Output &o) {
         bool a = false;
         // Starts at -1, outside the declared 0-127, so a result the call did not write can be
         // told from a real 0.
         int b = -1;
         int r = Get1A1A(&a, &b);
         o.values = {a, b};
         return r;
     }},
    {"1A1AAndPoll", "start, then poll until the device stops answering busy", {},
     [](const Values &, Output &o) {
         // The one write function in the table that fills the output. Starting and polling are a
         // single call, so the result belongs to the write and is declared in the place for fields
         // a write returns; there is no read function.
         int a = 0;
         int r = Set1A1AAndPoll(&a);
         o.values = {a};
         return r;
     },
     {Int("result", 0, 127)}, {}, {}, nullptr},

    // ---- single-byte settings ----
    {"1A1B", "byte (read back as a flag)", {U8("value")},
     [](const Values &v, Output &) { return Set1A1B(B(v[0])); }, {}, {}, {Bool("value")},
     [](const Values &, Output &o) {
         bool a = false;
         int r = Get1A1B(&a);
         o.values = {a};
         return r;
     }},
    {"1A39", "byte", {U8("value")}, [](const Values &v, Output &) { return Set1A39(B(v[0])); }, {},
     {}, {Int("value", 0, 255)},
     [](const Values &, Output &o) {
         int a = 0;
         int r = Get1A39(&a);
         o.values = {a};
         return r;
     }},
    {"1A42", "byte", {}, NO_SET, {}, {Int("value", 0, 255)},
     [](const Values &, Output &o) {
         int a = 0;
         int r = Get1A42(&a);
         o.values = {a};
         return r;
     }},
    {"1A23", "byte", {U8("value")}, [](const Values &v, Output &) { return Set1A23(B(v[0])); }, {},
     {}, {Int("value", 0, 255)},
     [](const Values &, Output &o) {
         int a = 0;
         int r = Get1A23(&a);
         o.values = {a};
         return r;
     }},
    {"1A24", "two bits (read back as the whole byte)", {Int("value", 0, 3)},
     [](const Values &v, Output &) { return Set1A24(I(v[0])); }, {}, {}, {Int("value", 0, 255)},
     [](const Values &, Output &o) {
         // The whole byte is returned, so the result can be above 3, the largest value the write
         // accepts.
         int a = 0;
         int r = Get1A24(&a);
         o.values = {a};
         return r;
     }},
    {"1A36", "enable flag", {Bool("enable")},
     [](const Values &v, Output &) { return Set1A36(v[0] != 0); }, {}, {}, {Bool("enable")},
     [](const Values &, Output &o) {
         bool a = false;
         int r = Get1A36(&a);
         o.values = {a};
         return r;
     }},
    {"1A30", "byte", {U8("value")}, [](const Values &v, Output &) { return Set1A30(B(v[0])); }, NO_GET},
    {"100A", "enable flag", {Bool("enable")},
     [](const Values &v, Output &) { return Set100A(v[0] != 0); }, NO_GET},
    {"1A43", "byte", {}, NO_SET, {}, {U8("value")},
     [](const Values &, Output &o) {
         // The local's type follows the library's pointer type, uint8_t here and int for 1A42,
         // though both are single bytes. The field types follow too, so TypeName gives u8 here and
         // int there.
         uint8_t a = 0;
         int r = Get1A43(&a);
         o.values = {a};
         return r;
     }},

    // ---- multi-field settings ----
    {"1204", "six 16-bit values",
     {U16("first"), U16("second"), U16("third"), U16("fourth"), U16("fifth"), U16("sixth")},
     [](const Values &v, Output &) {
         return Set1204(W(v[0]), W(v[1]), W(v[2]), W(v[3]), W(v[4]), W(v[5]));
     },
     {}, {}, {U16("first"), U16("second"), U16("third"), U16("fourth"), U16("fifth"), U16("sixth")},
     [](const Values &, Output &o) {
         uint16_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
         int r = Get1204(&a, &b, &c, &d, &e, &f);
         o.values = {a, b, c, d, e, f};
         return r;
     }},
    {"1A40", "two 16-bit counts, an 8-bit count and a flag",
     {Int("first", 1, 65536), Int("second", 1, 65536), Int("third", 1, 256), Bool("flag")},
     [](const Values &v, Output &) { return Set1A40(I(v[0]), I(v[1]), I(v[2]), v[3] != 0); }, {}, {},
     {Int("first", 1, 65536), Int("second", 1, 65536), Int("third", 1, 256), Bool("flag")},
     [](const Values &, Output &o) {
         int a = 0, b = 0, c = 0;
         bool d = false;
         int r = Get1A40(&a, &b, &c, &d);
         o.values = {a, b, c, d};
         return r;
     }},
    {"1A31", "three 8-bit counts and a byte",
     {Int("first", 1, 256), U8("second"), Int("third", 1, 256), Int("fourth", 1, 256)},
     [](const Values &v, Output &) { return Set1A31(I(v[0]), B(v[1]), I(v[2]), I(v[3])); }, {}, {},
     {Int("first", 1, 256), Bool("second"), Int("third", 1, 256), Int("fourth", 1, 256)},
     [](const Values &, Output &o) {
         int a = 0, c = 0, d = 0;
         // The second field is written as a full byte but read as a flag, so a written 5 can only
         // come back as 0 or 1.
         bool b = false;
         int r = Get1A31(&a, &b, &c, &d);
         o.values = {a, b, c, d};
         return r;
     }},
    {"1A29", "two 32-bit values", {U32("first"), U32("second")},
     [](const Values &v, Output &) { return Set1A29(L(v[0]), L(v[1])); }, {}, {},
     {U32("first"), U32("second")},
     [](const Values &, Output &o) {
         uint32_t a = 0, b = 0;
         int r = Get1A29(&a, &b);
         o.values = {a, b};
         return r;
     }},
    {"1A35", "19-bit value", {Int("value", 0, 0x7FFFF)},
     [](const Values &v, Output &) { return Set1A35(L(v[0])); }, {}, {}, {U32("value")},
     [](const Values &, Output &o) {
         uint32_t a = 0;
         // The write is bounded to 0x7FFFF, which is 524287 or 2 to the power 19 minus 1. The read
         // field is a full u32, so that bound is not applied to what comes back.
         int r = Get1A35(&a);
         o.values = {a};
         return r;
     }},
    {"1A3A", "two bytes (read back as one 32-bit value)", {U8("first"), U8("second")},
     [](const Values &v, Output &) { return Set1A3A(B(v[0]), B(v[1])); }, {}, {}, {U32("value")},
     [](const Values &, Output &o) {
         uint32_t a = 0;
         int r = Get1A3A(&a);
         o.values = {a};
         return r;
     }},

    // ---- indexed and text queries ----
    {"1A13", "two 16-bit values per index", {}, NO_SET, {U8("index")},
     {Int("first", 0, 65535), Int("second", 0, 65535)},
     [](const Values &x, Output &o) {
         int a = 0, b = 0;
         int r = Get1A13(B(x[0]), &a, &b);
         o.values = {a, b};
         return r;
     }},
    {"0807", "flag byte and value byte per index", {U8("index"), U8("flag"), U8("value")},
     [](const Values &v, Output &) { return Set0807(B(v[0]), B(v[1]), B(v[2])); }, {},
     {U8("index")}, {Bool("flag"), Int("value", 0, 255)},
     [](const Values &x, Output &o) {
         bool a = false;
         int b = 0;
         int r = Get0807(B(x[0]), &a, &b);
         o.values = {a, b};
         return r;
     }},
    {"1AFF", "text of up to 32 characters", {}, NO_SET, {}, {Text("text")},
     [](const Values &, Output &o) {
         // One char longer than the longest text, for the terminator, and zeroed so that it is an
         // empty string if the call writes nothing.
         char text[MAX_TEXT_CHARS + 1] = {};
         int r = Get1AFF(text);
         o.text = text;
         return r;
     }},

    // ---- download: fixed writes and status reads ----
    {"3001", "download command, not acknowledged", {},
     [](const Values &, Output &) { return Set3001(); }, NO_GET},
    {"0030", "download command (sends 0x02), not acknowledged", {},
     [](const Values &, Output &) { return Set0030(); }, NO_GET},
    {"0029", "download 32-bit value", {U32("value")},
     [](const Values &v, Output &) { return Set0029(L(v[0])); }, NO_GET},
    {"0028", "download command", {}, [](const Values &, Output &) { return Set0028(); }, NO_GET},
    {"002C", "download 32-bit value", {U32("value")},
     [](const Values &v, Output &) { return Set002C(L(v[0])); }, NO_GET},
    {"002F", "download byte", {U8("value")},
     [](const Values &v, Output &) { return Set002F(B(v[0])); }, NO_GET},
    {"0026", "download command, not acknowledged", {},
     [](const Values &, Output &) { return Set0026(); }, NO_GET},
    {"0015_0C", "download status, selector 0x0C", {}, NO_SET, {}, {U16("value")},
     [](const Values &, Output &o) {
         uint16_t a = 0;
         // Four entries carry 0015 in their names and differ in the width of the result: 16 bits
         // here, then 64, 32 and 8. The suffixes keep the names distinct, which FindCommand needs.
         int r = Get0015_0C(&a);
         o.values = {a};
         return r;
     }},
    {"0015_0D", "download status, selector 0x0D (64-bit)", {}, NO_SET, {}, {U64("value")},
     [](const Values &, Output &o) {
         uint64_t a = 0;
         int r = Get0015_0D(&a);
         // Values are signed, so the bits are kept and read with a sign: 18446744073709551615 is
         // stored as -1. Whoever prints the value must look for Type::U64 and cast back. Without
         // the cast the braces would reject the conversion as narrowing.
         o.values = {static_cast<int64_t>(a)};
         return r;
     }},
    {"0015_00", "download status, selector 0x00", {}, NO_SET, {}, {U32("value")},
     [](const Values &, Output &o) {
         uint32_t a = 0;
         int r = Get0015_00(&a);
         o.values = {a};
         return r;
     }},
    {"0015Status", "download status byte", {}, NO_SET, {}, {U8("status")},
     [](const Values &, Output &o) {
         uint8_t a = 0;
         int r = Get0015Status(&a);
         o.values = {a};
         return r;
     }},

    // ---- transfer control ----
    {"1A33", "transfer selector (0 closes a sequence)", {U8("selector")},
     [](const Values &v, Output &) { return Set1A33(B(v[0])); }, NO_GET},
    {"1A32", "transfer index for table A and byte strings", {Int("index", 0, TABLE_A_CAPACITY - 1)},
     [](const Values &v, Output &) { return Set1A32(static_cast<int32_t>(v[0])); }, NO_GET},
    {"1A3F", "transfer index for table B", {Int("index", 0, TABLE_B_CAPACITY - 1)},
     [](const Values &v, Output &) { return Set1A3F(static_cast<int32_t>(v[0])); }, NO_GET},
};

} // namespace

const std::vector<Command> &Catalog() { return kCatalog; }

// Finds an entry by its full name, ignoring the case of ASCII letters: 1a11 finds 1A11, while
// 0x1A11 or a bare 1A gives null. The result points into the table, so the caller must not free
// it.
const Command *FindCommand(const std::string &name)
{
    auto upper = [](std::string s) {
        for (char &c : s)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return s;
    };
    // Both sides are folded because names such as FixedAddressWord contain small letters. The
    // first match ends the search, so a second entry with the same name would never be reached.
    for (const Command &command : kCatalog)
        if (upper(command.name) == upper(name))
            return &command;
    return nullptr;
}

const char *TypeName(Type type)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a newly added type.
    switch (type) {
    case Type::U8:
        return "u8";
    case Type::U16:
        return "u16";
    case Type::U32:
        return "u32";
    case Type::U64:
        return "u64";
    case Type::I32:
        return "int";
    case Type::Bool:
        return "bool";
    case Type::Text:
        return "text";
    }
    return "?";
}

// The order of the tests matters: types whose bounds do not describe their values come first, then
// a list of choices, and last the plain bounds, where a field from 1 to 256 gives 1-256.
std::string RangeText(const Field &field)
{
    if (field.type == Type::Bool)
        return "true|false";
    // The 32 is written out here and does not follow MAX_TEXT_CHARS if that changes.
    if (field.type == Type::Text)
        return "up to 32 characters";
    // Falling through would print 0-0, the bounds that U64 puts in the field.
    if (field.type == Type::U64)
        return "0-18446744073709551615";
    // Choices win over the bounds: the selector of 1A10 runs from 0 to 2, but 0-2 would also admit
    // 1, so its text 0|2 is given.
    if (field.choices != nullptr)
        return field.choices;
    return std::to_string(field.min) + "-" + std::to_string(field.max);
}

} // namespace cli
