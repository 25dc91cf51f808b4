// Indexed reads of 0x1A13 and 0x0807, the write of 0x0807, the text of 0x1AFF, and the local
// low-bits test.
#include "exchange_rows.h"

using rows::Get;
using rows::Row;
using rows::Set;

namespace {

// Covers indexed reads, one indexed write, a text query and a local bit test. Most cases are table
// rows run by RunRow with queued replies and expected request bytes. The text query needs its own
// wrapper, because the bytes it leaves untouched matter as much as those it writes: the wrapper
// hands it a marked buffer and turns the changed part into readable text. The buffer is larger
// than the longest expected text, so a write past the terminator stays inside it and becomes
// visible.
enum { TEXT_BUFFER = 48 };

// A reply whose data bytes are the characters of `text`, length field = their count.
fake::Reply TextReply(const std::string &text)
{
    fake::Reply reply;
    reply.kind = fake::Reply::Data;
    // The length goes into a single byte, and the copy below does not check for space, so texts
    // must stay short; the longest one here has 60 characters.
    reply.bytes[2] = static_cast<uint8_t>(text.size());
    std::memcpy(reply.bytes.data() + 4, text.data(), text.size());
    return reply;
}

// Calls Get1AFF on a buffer of sentinel bytes and shows every byte written, up to the last
// one that is no longer a sentinel: printable characters as they are, others as \xNN. A write
// behind the terminator shows as bytes after "\x00".
rows::Call Get1AFFText()
{
    return [](std::string &shown) {
        unsigned char buffer[TEXT_BUFFER];
        std::memset(buffer, rows::SENTINEL, sizeof buffer);
        int result = Get1AFF(reinterpret_cast<char *>(buffer));
        size_t end = sizeof buffer;
        // Works back from the end, so marker bytes between written ones are kept and shown as
        // well.
        while (end > 0 && buffer[end - 1] == rows::SENTINEL)
            --end;
        // A lone "~" stands for a buffer that was not touched at all, as expected after a timeout.
        shown = end == 0 ? "~" : "";
        for (size_t i = 0; i < end; ++i) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", buffer[i]);
            // Zero bytes are shown as \x00, so the terminator is part of the expected text and its
            // position is checked.
            shown += buffer[i] >= 0x20 && buffer[i] < 0x7F ? std::string(1, static_cast<char>(buffer[i])) : hex;
        }
        return result;
    };
}

} // namespace

class TextQueriesTest : public rows::RowTest {};

TEST_P(TextQueriesTest, Exchanges) { RunRow(); }

// Get1A13 ignores the first reply byte and reads two 16-bit values, low byte first: 01 02 gives
// 513 and 34 12 gives 4660. The "hello" text is built with an explicit length of 11, because the
// string would otherwise end at its inner zero and not test the cut there. Longer replies stop at
// 32 characters plus terminator, 33 of the 48 buffer bytes.
const Row kTextQueryRows[] = {
    {"Get1A13SkipsReplyByteZero", Get(+[](int *first, int *second) { return Get1A13(7, first, second); }),
     {fake::ok({0x99, 0x01, 0x02, 0xFF, 0xFF})}, {"C0 00 03 00 13 1A 07"}, 0, "513 65535", 1},
    {"Get1A13IndexUnchanged", Get(+[](int *first, int *second) { return Get1A13(0xFF, first, second); }),
     {fake::ok({0x00, 0x00, 0x80, 0x34, 0x12})}, {"C0 00 03 00 13 1A FF"}, 0, "32768 4660", 1},

    {"Set0807BytesUnchanged", Set(+[] { return Set0807(3, 0x02, 0xC8); }), {},
     {"40 00 05 00 07 08 03 02 C8"}, 9, "", 1},
    {"Get0807", Get(+[](bool *flag, int *value) { return Get0807(9, flag, value); }),
     {fake::ok({0x02, 0xC8})}, {"C0 00 03 00 07 08 09"}, 0, "true 200", 1},
    {"Get0807Zeros", Get(+[](bool *flag, int *value) { return Get0807(0, flag, value); }),
     {fake::ok({0x00, 0x00})}, {"C0 00 03 00 07 08"}, 0, "false 0", 1},
    {"Get0807HighBits", Get(+[](bool *flag, int *value) { return Get0807(0x80, flag, value); }),
     {fake::ok({0x80, 0xFF})}, {"C0 00 03 00 07 08 80"}, 0, "true 255", 1},

    {"Get1AFFEmpty", Get1AFFText(), {fake::ok({0x00, 0x41})}, {"C0 00 02 00 FF 1A"}, 0, "\\x00", 1},
    {"Get1AFFFiveCharacters", Get1AFFText(), {TextReply(std::string("hello\0world", 11))},
     {"C0 00 02 00 FF 1A"}, 0, "hello\\x00", 1},
    {"Get1AFFBytesUnconverted", Get1AFFText(), {fake::ok({0xC3, 0xA9, 0x80, 0x01, 0xFF})},
     {"C0 00 02 00 FF 1A"}, 0, "\\xC3\\xA9\\x80\\x01\\xFF\\x00", 1},
    {"Get1AFFThirtyOneCharacters", Get1AFFText(), {TextReply("ABCDEFGHIJKLMNOPQRSTUVWXYZabcde")},
     {"C0 00 02 00 FF 1A"}, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde\\x00", 1},
    {"Get1AFFThirtyTwoCharacters", Get1AFFText(), {TextReply("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef")},
     {"C0 00 02 00 FF 1A"}, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\\x00", 1},
    {"Get1AFFCutAtThirtyTwo", Get1AFFText(), {TextReply("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmno")},
     {"C0 00 02 00 FF 1A"}, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\\x00", 1},
    {"Get1AFFSixtyNonZeroBytes", Get1AFFText(),
     {TextReply("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567")},
     {"C0 00 02 00 FF 1A"}, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\\x00", 1},
    {"Get1AFFFailureWritesNoTerminator", Get1AFFText(), {fake::timeout()}, {"C0 00 02 00 FF 1A"}, -1,
     "~", 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, TextQueriesTest, testing::ValuesIn(kTextQueryRows), CaseName());

TEST(LowBitsTest, TrueOnlyForBitOneSetAndBitZeroClear)
{
    struct Case {
        uint8_t value;
        bool expected;
    };
    // Only the lowest two bits decide: 0x06 ends in 10 and is true, while 0x04 ends in 00 and 0xFF
    // in 11, so both are false whatever the higher bits are.
    const Case cases[] = {{0x02, true},  {0x06, true},  {0xFE, true},  {0x82, true},
                          {0x00, false}, {0x01, false}, {0x03, false}, {0xFD, false},
                          {0xFF, false}, {0x04, false}};
    for (const Case &c : cases)
        EXPECT_EQ(TestLowBitsEqualTwo(c.value), c.expected) << "value " << int(c.value);
}
