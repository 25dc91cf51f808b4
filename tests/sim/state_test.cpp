// The state file's text: what a device stored comes back whole, and a text with any field out
// of its bounds is refused whole, naming the field, with no device changed. Several devices
// in process, each with its own path, serial and state.
#include <hidapi.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/state.h"
#include "sim_fixture.h"

namespace {

using nlohmann::ordered_json;

// A device that has stored something in every kind of state.
void Fill(hidsim::Model *m)
{
    // Most values below sit in the last element of their array or at the top of their range, so a
    // text that drops the tail of a field or narrows a number loses one of them.
    hidsim::ModelReset(m, nullptr, nullptr);
    hidsim::ModelLastParams(m, 0x1A02)[0] = 5;
    m->flags_1A10[1] = 0x02;
    m->values_1A11[7][2] = 0x99;
    m->flags_1A38[255] = 0x28;
    // The value is above the largest signed 32-bit number, so it comes back as 3735928559 only if
    // it stays unsigned all the way through the text.
    m->words[0] = {0x1000, 0xDEADBEEF};
    m->word_count = 1;
    m->busy_0015 = 3;
    m->download[0] = 0x42;
    m->download_length = 1;
    m->selector = 3;
    // 1823 is the highest index the loader takes; the IndexBBeyond row has 1824 refused. The
    // selector's 3 is likewise its highest.
    m->index_b = 1823;
    m->index_b_last = true;
    m->table_a[383] = 0x7F;
    m->table_b[1823][11] = 0x55;
    m->bytes_b[255] = 0xAB;
    // A block counts only while its slot is marked used. This one holds the full 497 bytes, with a
    // mark in the last of them.
    m->blocks[0].used = true;
    m->blocks[0].value32 = 0x11223344;
    m->blocks[0].value16 = 0xFFFF;
    m->blocks[0].length = hidsim::BLOCK_MAX;
    m->blocks[0].data[hidsim::BLOCK_MAX - 1] = 0xEE;
}

// Shared by the tests here, so a test that looks at what g_loaded holds resets it first; otherwise
// it could pass on values left by an earlier test.
hidsim::Model g_saved, g_loaded;

// Refills g_saved on each call, so callers get the same starting text whatever ran before. The
// empty last argument means that no other device's entries are added.
std::string SavedText()
{
    Fill(&g_saved);
    hidsim::StateDevice device = {&g_saved, "SIM0001"};
    return hidsim::StateText(&device, 1, "");
}

TEST(StateText, WhatADeviceStoredComesBack)
{
    // This call also fills g_saved, which the comparison of last_params below reads, so it has to
    // come first.
    std::string text = SavedText();
    hidsim::ModelReset(&g_loaded, nullptr, nullptr);
    hidsim::StateDevice device = {&g_loaded, "SIM0001"};
    std::string error;
    ASSERT_TRUE(hidsim::LoadStateText(text, &device, 1, &error)) << error;
    // Compares the whole array, so a parameter that was never set must also come back as it was,
    // not just the one Fill wrote.
    EXPECT_EQ(std::memcmp(g_loaded.last_params, g_saved.last_params, sizeof g_saved.last_params), 0);
    EXPECT_EQ(g_loaded.values_1A11[7][2], 0x99);
    EXPECT_EQ(g_loaded.flags_1A38[255], 0x28);
    EXPECT_EQ(Line(g_loaded.word_count, g_loaded.words[0].address, g_loaded.words[0].value), "1 4096 3735928559");
    EXPECT_EQ(Line(g_loaded.busy_0015, g_loaded.download_length, g_loaded.download[0]), "3 1 66");
    EXPECT_EQ(Line(g_loaded.selector, g_loaded.index_b, g_loaded.index_b_last), "3 1823 1");
    EXPECT_EQ(Line(g_loaded.table_a[383], g_loaded.table_b[1823][11], g_loaded.bytes_b[255]), "127 85 171");
    // The final 0 shows that the one saved block filled one slot and left the next unused.
    EXPECT_EQ(Line(g_loaded.blocks[0].used, g_loaded.blocks[0].value16, g_loaded.blocks[0].length,
                   g_loaded.blocks[0].data[hidsim::BLOCK_MAX - 1], g_loaded.blocks[1].used),
              "1 65535 497 238 0");
    EXPECT_TRUE(hidsim::ModelConnected(&g_loaded));
}

// A text loaded into devices that are running: each named device's stored state is the
// text's, a device not named is back to nothing stored, and what belongs to the run stays as
// it was: settings, faults, counts, connection, a packet half received, a queued reply.
TEST(StateText, LoadingIntoRunningDevicesKeepsWhatBelongsToTheRun)
{
    // Static storage keeps the two models off the stack; table_b alone takes 1824 * 12 = 21888
    // bytes in each.
    static hidsim::Model named, unnamed;
    hidsim::Config config = hidsim::DefaultConfig();
    config.hw_status = 0x42;
    hidsim::Faults faults = {};
    faults.error_reply = 9;
    for (hidsim::Model *m : {&named, &unnamed}) {
        hidsim::ModelReset(m, &config, &faults);
        // Both marks must go. In the text flags_1A38[0] is 0 and values_1A11[7][2] is 0x99, so a
        // loader that skipped zeros would leave the 0x77 behind.
        m->flags_1A38[0] = 0x77;
        m->values_1A11[7][2] = 0x11;
        // A status read, answered and not taken; then the first report of a 100-byte write.
        const uint8_t read[hidsim::REPORT_SIZE] = {0xC0, 0x05, 0x02, 0x00, 0x0A, 0x1A};
        // The length 102 is the two command bytes plus 100 of data. A 64-byte report has 4 bytes
        // of header, so 60 packet bytes arrive here and the model goes on waiting for the other
        // 42. The data's first byte, 0xAB, lands in packet[2], behind the command.
        const uint8_t first[hidsim::REPORT_SIZE] = {0x40, 0x06, 102, 0x00, 0x25, 0x00, 0xAB};
        ASSERT_TRUE(hidsim::ModelReceive(m, read));
        ASSERT_TRUE(hidsim::ModelReceive(m, first));
    }
    // The saved text names SIM0001 alone, so the second device is the one that has no entry.
    const hidsim::StateDevice devices[2] = {{&named, "SIM0001"}, {&unnamed, "SIM0009"}};
    std::string error;
    ASSERT_TRUE(hidsim::LoadStateText(SavedText(), devices, 2, &error)) << error;
    // The expected line reads: hw_status 0x42 = 66, error_reply 9, two reports received, one reply
    // made, connected, still assembling, 60 packet bytes held, 0xAB = 171 in packet[2], and one
    // reply waiting.
    for (const hidsim::Model *m : {&named, &unnamed})
        EXPECT_EQ(Line(m->config.hw_status, m->faults.error_reply, m->reports_received, m->replies_made,
                       hidsim::ModelConnected(m), m->assembling, m->packet_received, m->packet[2],
                       hidsim::ModelPending(m)),
                  "66 9 2 1 1 1 60 171 1");
    EXPECT_EQ(Line(named.flags_1A38[0], named.values_1A11[7][2], named.selector), "0 153 3") << "the text's";
    EXPECT_EQ(Line(unnamed.flags_1A38[0], unnamed.values_1A11[7][2], unnamed.selector), "0 0 0") << "power-on";
}

struct Corruption {
    const char *name;
    // A plain function pointer, so the table's lambdas can't capture anything; each one edits the
    // parsed document in place.
    void (*edit)(ordered_json &doc); // applied to a valid state
    // The whole message, compared for equality: a change to the loader's wording or to a limit it
    // prints needs the same change in the row.
    const char *error;
};

// Returns a reference into the document, so assigning or erasing through it edits the document
// itself.
ordered_json &Dev(ordered_json &doc) { return doc["devices"][0]; }
// A byte is two hex digits. One more digit after Zeros(384) makes 769, which the loader reports as
// 384.5 bytes. "zz" before Zeros(21887) keeps table_b's right length of 21888 bytes, so only the
// digits are wrong there.
std::string Zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

// clang-format off
const Corruption kCorruptions[] = {
    {"Foreign", [](ordered_json &d) { d = ordered_json{{"hello", 1}}; }, "not an emulator state file"},
    {"LaterVersion", [](ordered_json &d) { d["version"] = 2; }, "state version 2; this emulator reads version 1"},
    {"EarlierVersion", [](ordered_json &d) { d["version"] = 0; }, "state version 0; this emulator reads version 1"},
    {"NoVersion", [](ordered_json &d) { d.erase("version"); }, "state version missing; this emulator reads version 1"},
    {"NoDevices", [](ordered_json &d) { d["devices"] = 5; }, "field devices: not a list of devices"},
    {"NoSerial", [](ordered_json &d) { Dev(d).erase("serial"); }, "field devices[0].serial: missing or not a string"},
    {"SerialTwice", [](ordered_json &d) { d["devices"].push_back(Dev(d)); }, "field devices[1].serial: SIM0001 given twice"},
    {"MissingField", [](ordered_json &d) { Dev(d).erase("table_a"); }, "field devices[0].table_a: missing"},
    {"BytesBLonger", [](ordered_json &d) { Dev(d)["bytes_b"] = Zeros(0xFFFF); }, "field devices[0].bytes_b: 65535 bytes, not 256"},
    {"BytesAShorter", [](ordered_json &d) { Dev(d)["bytes_a"] = Zeros(63); }, "field devices[0].bytes_a: 63 bytes, not 64"},
    {"TableAOddHex", [](ordered_json &d) { Dev(d)["table_a"] = Zeros(384) + "0"; }, "field devices[0].table_a: 384.5 bytes, not 384"},
    {"TableBNotHex", [](ordered_json &d) { Dev(d)["table_b"] = "zz" + Zeros(21887); }, "field devices[0].table_b: not a hex string"},
    {"DownloadLonger", [](ordered_json &d) { Dev(d)["download"] = Zeros(505); }, "field devices[0].download: 505 bytes, at most 504"},
    {"SelectorBeyond", [](ordered_json &d) { Dev(d)["selector"] = 4; }, "field devices[0].selector: not a whole number from 0 to 3"},
    {"IndexANegative", [](ordered_json &d) { Dev(d)["index_a"] = -1; }, "field devices[0].index_a: not a whole number from 0 to 127"},
    {"IndexABeyond", [](ordered_json &d) { Dev(d)["index_a"] = 128; }, "field devices[0].index_a: not a whole number from 0 to 127"},
    {"IndexBBeyond", [](ordered_json &d) { Dev(d)["index_b"] = 1824; }, "field devices[0].index_b: not a whole number from 0 to 1823"},
    {"IndexBLastNumber", [](ordered_json &d) { Dev(d)["index_b_last"] = 2; }, "field devices[0].index_b_last: not true or false"},
    {"BusyFraction", [](ordered_json &d) { Dev(d)["busy_1A1A"] = 1.5; }, "field devices[0].busy_1A1A: not a whole number from 0 to 4294967295"},
    {"TotalBeyond", [](ordered_json &d) { Dev(d)["download_total"] = 4294967296u; }, "field devices[0].download_total: not a whole number from 0 to 4294967295"},
    {"TooManyWords", [](ordered_json &d) { for (int i = 0; i < 64; ++i) Dev(d)["words"].push_back({i + 1, 0}); }, "field devices[0].words: not a list of at most 64 [address, value] pairs"},
    {"WordTwice", [](ordered_json &d) { Dev(d)["words"].push_back({0x1000, 1}); }, "field devices[0].words[1]: address given twice"},
    {"WordNoPair", [](ordered_json &d) { Dev(d)["words"][0] = {1}; }, "field devices[0].words[0]: not an [address, value] pair"},
    {"TooManyBlocks", [](ordered_json &d) { for (int i = 0; i < 8; ++i) Dev(d)["blocks"].push_back({{"value32", i}, {"value16", 0}, {"flag", 0}, {"data", ""}}); }, "field devices[0].blocks: not a list of at most 8 blocks"},
    {"BlockLonger", [](ordered_json &d) { Dev(d)["blocks"][0]["data"] = Zeros(498); }, "field devices[0].blocks[0].data: 498 bytes, at most 497"},
    {"BlockValue16", [](ordered_json &d) { Dev(d)["blocks"][0]["value16"] = 65536; }, "field devices[0].blocks[0].value16: not a whole number from 0 to 65535"},
    {"BlockTwice", [](ordered_json &d) { Dev(d)["blocks"].push_back(Dev(d)["blocks"][0]); }, "field devices[0].blocks[1]: the same values as blocks[0]"},
    {"KeptUnknown", [](ordered_json &d) { Dev(d)["kept"]["0023"] = Zeros(16); }, "field devices[0].kept.0023: not a command the device knows"},
    {"KeptShort", [](ordered_json &d) { Dev(d)["kept"]["1A02"] = Zeros(15); }, "field devices[0].kept.1A02: 15 bytes, not 16"},
};
// clang-format on

class StateCorruptionTest : public testing::TestWithParam<Corruption> {};

// Each row starts from a freshly parsed valid text and makes one edit, so the refusal can come
// only from that edit.
TEST_P(StateCorruptionTest, IsRefusedNamingTheFieldAndChangesNothing)
{
    ordered_json doc = ordered_json::parse(SavedText());
    GetParam().edit(doc);
    hidsim::ModelReset(&g_loaded, nullptr, nullptr);
    g_loaded.flags_1A38[0] = 0x77; // a mark that a refused text must leave
    hidsim::StateDevice device = {&g_loaded, "SIM0001"};
    std::string error;
    EXPECT_FALSE(hidsim::LoadStateText(doc.dump(), &device, 1, &error));
    EXPECT_EQ(error, GetParam().error);
    // 119 is the 0x77 mark. The unedited text has selector 3 and one word, so a loader that stored
    // fields while still checking later ones would show here.
    EXPECT_EQ(Line(g_loaded.flags_1A38[0], g_loaded.selector, g_loaded.word_count), "119 0 0");
}

// Every row of kCorruptions becomes a test of its own, so a new case needs only a new row.
INSTANTIATE_TEST_SUITE_P(Fields, StateCorruptionTest, testing::ValuesIn(kCorruptions), CaseName());

// The lists at their exact capacity load whole: the saved state holds one word and one block,
// and 63 words and 7 blocks more fill them; one more of each is refused above.
TEST(StateText, ListsAtTheirCapacityLoad)
{
    ordered_json doc = ordered_json::parse(SavedText());
    // Addresses 1 to 63 are distinct and miss the saved 0x1000; a repeated address would be
    // refused before the capacity mattered.
    for (int i = 0; i < 63; ++i)
        Dev(doc)["words"].push_back({i + 1, i});
    // value32 runs from 0 to 6 and the saved block has 0x11223344, so no two blocks carry the same
    // values, which would also be refused.
    for (int i = 0; i < 7; ++i)
        Dev(doc)["blocks"].push_back({{"value32", i}, {"value16", 0}, {"flag", 0}, {"data", ""}});
    hidsim::ModelReset(&g_loaded, nullptr, nullptr);
    hidsim::StateDevice device = {&g_loaded, "SIM0001"};
    std::string error;
    ASSERT_TRUE(hidsim::LoadStateText(doc.dump(), &device, 1, &error)) << error;
    EXPECT_EQ(g_loaded.word_count, 64u);
    // The saved word stays in slot 0, so the last one added, with i = 62 and address 63, ends in
    // slot 63.
    EXPECT_EQ(g_loaded.words[63].address, 63u);
    int used = 0;
    for (const auto &block : g_loaded.blocks)
        used += block.used ? 1 : 0;
    EXPECT_EQ(used, 8);
}

TEST(StateText, EveryCutOfTheTextIsRefused)
{
    std::string text = SavedText();
    // g_loaded isn't reset here, since only the refusal and its message are checked.
    hidsim::StateDevice device = {&g_loaded, "SIM0001"};
    // The last cut must take the closing brace and not merely white space after it, or the rest
    // would still be a complete text.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{30}, text.size() / 2, text.size() - 3}) {
        std::string error;
        EXPECT_FALSE(hidsim::LoadStateText(text.substr(0, cut == 0 ? 0 : cut), &device, 1, &error)) << cut;
        EXPECT_EQ(error, "not an emulator state file") << cut;
    }
}

// A text nested a million levels deep, where the loader prints the value (the version) or
// keeps it (another device's entry): refused, not a crash of the program.
TEST(StateText, DeepNestingIsRefused)
{
    // The brackets balance, so both texts are well-formed and depth is the only reason left to
    // refuse them.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    const std::string texts[] = {
        R"({"format": "hidctl-sim-state", "version": )" + deep + "}",
        R"({"format": "hidctl-sim-state", "version": 1, "devices": [{"serial": "X", "a": )" + deep + "}]}",
    };
    hidsim::ModelReset(&g_loaded, nullptr, nullptr);
    hidsim::StateDevice device = {&g_loaded, "SIM0001"};
    for (const std::string &text : texts) {
        // The second text's deep value belongs to device X, which isn't in the list, so the loader
        // is given others, where such entries go.
        std::string error, others;
        EXPECT_FALSE(hidsim::LoadStateText(text, &device, 1, &error, &others));
        EXPECT_EQ(error, "not an emulator state file (nested more than 8 deep)");
    }
}

TEST(StateText, EntriesOfOtherDevicesAreKept)
{
    ordered_json doc = ordered_json::parse(SavedText());
    // With the only entry renamed, the text has nothing for SIM0001, and the load must still
    // succeed.
    doc["devices"][0]["serial"] = "SIM0002";
    hidsim::ModelReset(&g_loaded, nullptr, nullptr);
    hidsim::StateDevice device = {&g_loaded, "SIM0001"};
    std::string error, others;
    ASSERT_TRUE(hidsim::LoadStateText(doc.dump(), &device, 1, &error, &others)) << error;
    EXPECT_EQ(g_loaded.selector, 0) << "the entry is another device's";
    // The listed device is written first and the kept entries after it, so the other device's
    // entry is at index 1.
    ordered_json again = ordered_json::parse(hidsim::StateText(&device, 1, others));
    ASSERT_EQ(again["devices"].size(), 2u);
    EXPECT_EQ(again["devices"][1], doc["devices"][0]);
}

// Several devices in process: each is listed with its own path and serial, opens on its own
// and keeps its own state.
class SeveralDevicesTest : public SimTest {
protected:
    // Replaces the fixture's own set-up: the library starts afresh and the emulator gets three
    // devices with default settings and no faults.
    void SetUp() override
    {
        ResetLibraryState();
        hidsim::SimDeviceReset(nullptr, nullptr, 3);
    }
    // The devices outlive the test, so the count goes back to one for whatever runs next.
    void TearDown() override { hidsim::SimDeviceReset(nullptr, nullptr, 1); }
};

TEST_F(SeveralDevicesTest, EachHasItsPathSerialAndState)
{
    hid_device_info *list = hid_enumerate(MY_VID, MY_PID);
    std::vector<std::string> seen;
    // serial_number is a wide string; its seven characters, the length of SIM0001, are narrowed
    // one by one. Both strings are copied, so the list can be freed before the comparison.
    for (hid_device_info *d = list; d != nullptr; d = d->next)
        seen.push_back(std::string(d->path) + " " + std::string(d->serial_number, d->serial_number + 7));
    hid_free_enumeration(list);
    EXPECT_EQ(seen, Lines({"hidctl-sim:0451:6401 SIM0001", "hidctl-sim:0451:6401:2 SIM0002",
                           "hidctl-sim:0451:6401:3 SIM0003"}));
    hid_device *second = hid_open_path("hidctl-sim:0451:6401:2");
    hid_device *third = hid_open_path("hidctl-sim:0451:6401:3");
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(hid_open_path("hidctl-sim:0451:6401:4"), nullptr);
    // 0x1A02 with value 6 to the second device only, acknowledged.
    const unsigned char set[65] = {0, 0x40, 0x01, 0x03, 0x00, 0x02, 0x1A, 0x06};
    unsigned char in[64] = {};
    // The 65 bytes are the report number 0 and the 64-byte report. The length in it, 3, covers the
    // two command bytes and the value 6.
    EXPECT_EQ(hid_write(second, set, sizeof set), 65);
    // The third device is read before the second, so a reply queued on the wrong device is caught.
    // A timeout of 0 returns at once when nothing waits.
    EXPECT_EQ(hid_read_timeout(third, in, sizeof in, 0), 0) << "the third device has nothing to say";
    EXPECT_EQ(hid_read_timeout(second, in, sizeof in, 0), 64);
    EXPECT_EQ(Line(in[0], in[1], in[2]), "64 1 1");
    // SimDevice counts from 0 while the paths count from 1, so the path ending in :2 is
    // SimDevice(1).
    EXPECT_EQ(hidsim::ModelLastParams(hidsim::SimDevice(1), 0x1A02)[0], 6);
    EXPECT_EQ(hidsim::ModelLastParams(hidsim::SimDevice(0), 0x1A02)[0], 0);
    EXPECT_EQ(hidsim::ModelLastParams(hidsim::SimDevice(2), 0x1A02)[0], 0);
    hid_close(second);
    hid_close(third);
}

TEST(SimSetUp, RefusesWithTheReasonAndChangesNothing)
{
    hidsim::SimDeviceReset(nullptr, nullptr, 1);
    hidsim::SimDevice()->flags_1A38[0] = 0x33;
    const char *reason = SimSetUp("hw=1,hw=2", nullptr, nullptr);
    ASSERT_NE(reason, nullptr);
    EXPECT_THAT(reason, testing::StartsWith("HIDCTL_SIM_CONFIG=\"hw=1,hw=2\" is refused: \"hw\" is given twice; valid keys: hw=B"));
    // Faults and device count are each refused on their own too: a fault given twice, then 17
    // devices.
    EXPECT_NE(SimSetUp(nullptr, "noack,noack", nullptr), nullptr);
    EXPECT_NE(SimSetUp(nullptr, nullptr, "17"), nullptr);
    EXPECT_EQ(hidsim::SimDevice()->flags_1A38[0], 0x33);
    EXPECT_EQ(hidsim::SimDeviceCount(), 1u);
    ASSERT_EQ(SimSetUp("hw=9", "noack", "2"), nullptr);
    // Both devices get the settings, as the second one shows, and the 0x33 mark is gone: an
    // accepted set-up starts the devices afresh.
    EXPECT_EQ(Line(hidsim::SimDeviceCount(), hidsim::SimDevice(1)->config.hw_status,
                   hidsim::SimDevice(1)->faults.no_ack, hidsim::SimDevice()->flags_1A38[0]),
              "2 9 1 0");
    hidsim::SimDeviceReset(nullptr, nullptr, 1);
}

// A file that can't be opened reads as an empty string, so the callers' comparisons fail instead
// of stopping the program.
std::string FileText(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens device 0, which reads the state file afresh, changes what it stores, and closes it,
// which saves the file.
void OpenAndClose(uint8_t flag3)
{
    hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    // A failed assertion leaves only this helper; the calling test goes on to its next line.
    ASSERT_NE(dev, nullptr);
    // Has to follow the open, which would otherwise replace the value with the one in the state
    // file.
    hidsim::SimDevice()->flags_1A38[3] = flag3;
    hid_close(dev);
}

// A set-up whose state file is refused keeps the devices it had and the file they keep their
// state in: the refused file is never written. A set-up with no state file named keeps none.
TEST(SimSetUp, WritesOnlyTheStateFileItTook)
{
    // mkdtemp writes the name it made over the X's, so this must be a writable array.
    char dir[] = "/tmp/sim-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string mine = std::string(dir) + "/device.state", notes = std::string(dir) + "/notes.txt";
    // The temporary stream closes at the end of the statement, so the notes are on disk before a
    // set-up reads them.
    std::ofstream(notes) << "my notes\n";
    setenv("HIDCTL_SIM_STATE", mine.c_str(), 1);
    // The state file doesn't exist yet, and a set-up naming it is accepted all the same.
    ASSERT_EQ(SimSetUp(nullptr, nullptr, nullptr), nullptr);
    setenv("HIDCTL_SIM_STATE", notes.c_str(), 1);
    const char *reason = SimSetUp(nullptr, nullptr, nullptr);
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(std::string(reason), "the state file " + notes + " is refused: not an emulator state file");
    OpenAndClose(0x44);
    // The text is 9 characters and up to 40 are compared, so anything appended fails as well as
    // anything overwritten.
    EXPECT_EQ(FileText(notes).substr(0, 40), "my notes\n");
    // flags_1A38 is written as hex from index 0, so 0x44 at index 3 follows six zeros. The pattern
    // has no closing quote because the other 252 bytes come next.
    EXPECT_NE(FileText(mine).find("\"flags_1A38\": \"00000044"), std::string::npos);
    // The same file under another name: its lock is this run's already (no wait for itself).
    const std::string again = std::string(dir) + "/./device.state";
    setenv("HIDCTL_SIM_STATE", again.c_str(), 1);
    ASSERT_EQ(SimSetUp(nullptr, nullptr, nullptr), nullptr);
    // The set-up starts the devices afresh, so 0x44 can only have come from the file, read under
    // its second name.
    EXPECT_EQ(hidsim::SimDevice()->flags_1A38[3], 0x44);

    unsetenv("HIDCTL_SIM_STATE");
    ASSERT_EQ(SimSetUp(nullptr, nullptr, nullptr), nullptr);
    // Taken after the set-up without a state file, so any later write, such as one with the 0x55,
    // makes the two texts differ.
    const std::string kept = FileText(mine);
    OpenAndClose(0x55);
    EXPECT_TRUE(FileText(mine) == kept) << "a state file was written after a set-up without one";
    hidsim::SimDeviceReset(nullptr, nullptr, 1);
    std::filesystem::remove_all(dir);
}

} // namespace
