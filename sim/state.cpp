// The state file's text: written from the models, and loaded back only after every field has
// been checked against its bound.
#define JSON_NOEXCEPTION 1
#include "state.h"

#include "device.h"

#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>

namespace hidsim {
namespace {

using json = nlohmann::ordered_json;

// Written by StateText and compared in both ParseState and IsStateText, so changing it makes every
// existing state file refused, for loading and for a fresh start alike.
const char FORMAT[] = "hidctl-sim-state";
// LoadStateText takes exactly this number, neither older nor newer. IsStateText does not look at
// it, so a file of another version may still be replaced.
constexpr unsigned VERSION = 1;
// How deep a state file's values nest: the state itself goes no deeper than 5 (a block's
// fields, a word's numbers). A text nested deeper is no state file, and is refused before any
// of it is copied or printed, which would recurse once per level.
constexpr int DEPTH_MAX = 8;

// Two lower-case digits per byte, high half first: the byte 0xA7 becomes "a7". No bytes give an
// empty string, which Reader::Bytes takes back only where `upTo` allows fewer than `n`.
std::string Hex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

// The value of one hex digit in either case, or -1 for any other character. Both cases matter: Hex
// writes lower case, while Entry writes the command codes in upper case.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads one device entry into a model, field by field; the first field that fails names
// itself in `error`.
class Reader {
public:
    Reader(const json &entry, std::string prefix, std::string *error)
        : entry_(entry), prefix_(std::move(prefix)), error_(error)
    {
    }

    // Returns false so that a check can end with `return Fail(...)`. The prefix is added here, so
    // callers pass the name relative to their entry: "index_a" is reported as "field
    // devices[0].index_a: ...".
    bool Fail(const std::string &field, const std::string &why)
    {
        *error_ = "field " + prefix_ + field + ": " + why;
        return false;
    }

    // The pointer leads into the entry and is good only as long as that is. On null the error is
    // already set, so callers just return false; a second Fail would overwrite "missing" with a
    // less exact reason.
    const json *Field(const char *name)
    {
        auto it = entry_.find(name);
        if (it == entry_.end()) {
            Fail(name, "missing");
            return nullptr;
        }
        return &*it;
    }

    // Exactly `n` bytes as hex (or at most `n` when `upTo`), into out; *length gets the count.
    bool Bytes(const json *value, const std::string &name, uint8_t *out, size_t n, bool upTo = false,
               uint16_t *length = nullptr)
    {
        if (value == nullptr)
            return false;
        // The type is checked before the string is taken: with JSON_NOEXCEPTION the library ends
        // the process on a type mismatch instead of throwing.
        if (!value->is_string())
            return Fail(name, "not a hex string");
        const std::string &s = value->get_ref<const std::string &>();
        // The length is settled before anything is written, so `out` is never overrun. An odd
        // count of digits is reported as half a byte: 5 digits where 4 bytes are due give "2.5
        // bytes, not 4".
        if (s.size() % 2 != 0 || (upTo ? s.size() > 2 * n : s.size() != 2 * n))
            return Fail(name, std::to_string(s.size() / 2) + (s.size() % 2 ? ".5" : "") + " bytes, " +
                                  (upTo ? "at most " : "not ") + std::to_string(n));
        for (size_t i = 0; i < s.size() / 2; ++i) {
            int high = HexDigit(s[2 * i]), low = HexDigit(s[2 * i + 1]);
            // A bad digit in the middle leaves the earlier bytes already written to `out`. That
            // does no harm as long as the model being filled is a copy that is dropped on failure,
            // as in LoadStateText.
            if (high < 0 || low < 0)
                return Fail(name, "not a hex string");
            out[i] = static_cast<uint8_t>(high << 4 | low);
        }
        // With `upTo`, bytes past this count keep what they held before, so the count must be
        // stored along with them.
        if (length != nullptr)
            *length = static_cast<uint16_t>(s.size() / 2);
        return true;
    }
    bool Bytes(const char *name, uint8_t *out, size_t n, bool upTo = false, uint16_t *length = nullptr)
    {
        return Bytes(Field(name), name, out, n, upTo, length);
    }

    bool Number(const json *value, const std::string &name, uint64_t max, uint64_t *out)
    {
        if (value == nullptr)
            return false;
        // Negative numbers, fractions and numbers written like 3.0 are not unsigned to the parser
        // and are refused. The bound is compared in 64 bits, before any narrowing.
        if (!value->is_number_unsigned() || value->get<uint64_t>() > max)
            return Fail(name, "not a whole number from 0 to " + std::to_string(max));
        *out = value->get<uint64_t>();
        return true;
    }
    // `max` must fit in T, since the cast below does not check: 0xFFFF goes with a 16-bit field,
    // for instance.
    template <typename T>
    bool Number(const char *name, uint64_t max, T *out)
    {
        uint64_t v;
        if (!Number(Field(name), name, max, &v))
            return false;
        *out = static_cast<T>(v);
        return true;
    }

    bool Flag(const char *name, bool *out)
    {
        const json *value = Field(name);
        if (value == nullptr)
            return false;
        // Only the JSON words true and false pass; 0 and 1 are numbers and are refused.
        if (!value->is_boolean())
            return Fail(name, "not true or false");
        *out = value->get<bool>();
        return true;
    }

    bool Kept(Model *m)
    {
        const json *kept = Field("kept");
        if (kept == nullptr)
            return false;
        if (!kept->is_object())
            return Fail("kept", "not an object of command codes");
        // Commands that are not listed keep what the model already holds, which is why the caller
        // must hand in one that has been set back to power-on.
        for (auto it = kept->begin(); it != kept->end(); ++it) {
            const std::string &key = it.key();
            std::string name = "kept." + key;
            uint16_t code = 0;
            // The key must be exactly four hex digits. "1A00" builds up as 0x1, 0x1A, 0x1A0,
            // 0x1A00. A bad character is shifted in as 0 only to finish the loop; `hex` is false
            // by then, so the code is not looked up.
            bool hex = key.size() == 4;
            for (char c : key) {
                int d = HexDigit(c);
                hex = hex && d >= 0;
                code = static_cast<uint16_t>(code << 4 | (d < 0 ? 0 : d));
            }
            uint8_t *slot = hex ? ModelLastParams(m, code) : nullptr;
            if (slot == nullptr)
                return Fail(name, "not a command the device knows");
            // The bytes go straight into the model's own slot for that command, and there must be
            // exactly PARAMS_KEPT of them.
            if (!Bytes(&it.value(), name, slot, PARAMS_KEPT))
                return false;
        }
        return true;
    }

    bool Words(Model *m)
    {
        const json *words = Field("words");
        if (words == nullptr)
            return false;
        if (!words->is_array() || words->size() > WORD_SLOTS)
            return Fail("words", "not a list of at most " + std::to_string(WORD_SLOTS) + " [address, value] pairs");
        // Counts only the pairs accepted so far, so the search for duplicates below never looks at
        // words left from before.
        m->word_count = 0;
        for (size_t i = 0; i < words->size(); ++i) {
            const json &pair = (*words)[i];
            std::string name = "words[" + std::to_string(i) + "]";
            // Read in 64 bits and held to UINT32_MAX by Number, so the casts below lose nothing.
            uint64_t address, value;
            if (!pair.is_array() || pair.size() != 2)
                return Fail(name, "not an [address, value] pair");
            if (!Number(&pair[0], name, UINT32_MAX, &address) || !Number(&pair[1], name, UINT32_MAX, &value))
                return false;
            // An address may stand once: in [[16, 1], [32, 2], [16, 3]] the third pair is refused
            // as words[2], even if its value were the same.
            for (uint16_t k = 0; k < m->word_count; ++k)
                if (m->words[k].address == address)
                    return Fail(name, "address given twice");
            m->words[m->word_count].address = static_cast<uint32_t>(address);
            m->words[m->word_count].value = static_cast<uint32_t>(value);
            ++m->word_count;
        }
        return true;
    }

    bool Blocks(Model *m)
    {
        const json *blocks = Field("blocks");
        if (blocks == nullptr)
            return false;
        // This bound also keeps `i` within the model's slots in the loop below.
        if (!blocks->is_array() || blocks->size() > BLOCK_SLOTS)
            return Fail("blocks", "not a list of at most " + std::to_string(BLOCK_SLOTS) + " blocks");
        for (size_t i = 0; i < blocks->size(); ++i) {
            std::string name = "blocks[" + std::to_string(i) + "]";
            const json &block = (*blocks)[i];
            if (!block.is_object())
                return Fail(name, "not a block");
            // The inner reader shares `error_` and carries the whole path, so a failure reads like
            // "field devices[0].blocks[2].value16: ...".
            Reader inner(block, prefix_ + name + ".", error_);
            BlockSlot &slot = m->blocks[i];
            if (!inner.Number("value32", UINT32_MAX, &slot.value32) || !inner.Number("value16", 0xFFFF, &slot.value16) ||
                !inner.Number("flag", 0xFF, &slot.flag) || !inner.Bytes("data", slot.data, BLOCK_MAX, true, &slot.length))
                return false;
            // value32 and value16 together identify a block. Two blocks may share one of them but
            // not both; flag and data play no part.
            for (size_t k = 0; k < i; ++k)
                if (m->blocks[k].value32 == slot.value32 && m->blocks[k].value16 == slot.value16)
                    return Fail(name, "the same values as blocks[" + std::to_string(k) + "]");
            slot.used = true;
        }
        return true;
    }

    // The chain stops at the first failure, leaving the model partly filled. Names must match
    // those in Entry, and each is required, so a field added to both makes files written earlier
    // fail as "missing". Names not asked for here are ignored.
    bool Read(Model *m)
    {
        return Kept(m) && Bytes("flags_1A10", m->flags_1A10, sizeof m->flags_1A10) &&
               Bytes("values_1A11", &m->values_1A11[0][0], sizeof m->values_1A11) &&
               Bytes("values_1A12", &m->values_1A12[0][0], sizeof m->values_1A12) &&
               Bytes("flags_1A38", m->flags_1A38, sizeof m->flags_1A38) &&
               Bytes("values_0807", &m->values_0807[0][0], sizeof m->values_0807) && Words(m) &&
               Number("busy_1A1A", UINT32_MAX, &m->busy_1A1A) && Number("busy_0015", UINT32_MAX, &m->busy_0015) &&
               Number("download_total", UINT32_MAX, &m->download_total) &&
               Bytes("download", m->download, DOWNLOAD_MAX, true, &m->download_length) &&
               Number("selector", 3, &m->selector) && Number("index_a", TABLE_A_ENTRIES - 1, &m->index_a) &&
               Number("index_b", TABLE_B_ENTRIES - 1, &m->index_b) && Flag("index_b_last", &m->index_b_last) &&
               Bytes("table_a", m->table_a, sizeof m->table_a) &&
               Bytes("table_b", &m->table_b[0][0], sizeof m->table_b) &&
               Bytes("bytes_a", m->bytes_a, sizeof m->bytes_a) && Bytes("bytes_b", m->bytes_b, sizeof m->bytes_b) &&
               Blocks(m);
    }

private:
    // A reference, not a copy: the JSON entry must outlive the Reader.
    const json &entry_;
    std::string prefix_;
    std::string *error_;
};

// Fields come out in the order given here, as the JSON type keeps insertion order.
json Entry(const Model &m, const char *serial)
{
    // Started as an empty object so that a device with nothing kept writes {} rather than null,
    // which Kept would refuse. The lists below start as arrays for the same reason.
    json kept = json::object();
    static const uint8_t zeros[PARAMS_KEPT] = {};
    for (unsigned slot = 0; slot < COMMANDS; ++slot) {
        // All-zero parameters are left out, even if a command did write them; on loading, such a
        // command has its power-on bytes.
        if (memcmp(m.last_params[slot], zeros, PARAMS_KEPT) != 0) {
            // Four digits and the terminating zero.
            char key[5];
            snprintf(key, sizeof key, "%04X", unsigned{CommandCodeAt(slot)});
            kept[key] = Hex(m.last_params[slot], PARAMS_KEPT);
        }
    }
    json words = json::array();
    for (uint16_t i = 0; i < m.word_count && i < WORD_SLOTS; ++i)
        words.push_back({m.words[i].address, m.words[i].value});
    json blocks = json::array();
    // Only used slots are written, so gaps close up: blocks in slots 0 and 2 are loaded back into
    // slots 0 and 1.
    for (const BlockSlot &b : m.blocks)
        if (b.used)
            blocks.push_back({{"value32", b.value32},
                              {"value16", b.value16},
                              {"flag", b.flag},
                              {"data", Hex(b.data, b.length)}});
    return {{"serial", serial},
            {"kept", kept},
            {"flags_1A10", Hex(m.flags_1A10, sizeof m.flags_1A10)},
            {"values_1A11", Hex(&m.values_1A11[0][0], sizeof m.values_1A11)},
            {"values_1A12", Hex(&m.values_1A12[0][0], sizeof m.values_1A12)},
            {"flags_1A38", Hex(m.flags_1A38, sizeof m.flags_1A38)},
            {"values_0807", Hex(&m.values_0807[0][0], sizeof m.values_0807)},
            {"words", words},
            {"busy_1A1A", m.busy_1A1A},
            {"busy_0015", m.busy_0015},
            {"download_total", m.download_total},
            {"download", Hex(m.download, m.download_length)},
            {"selector", m.selector},
            {"index_a", m.index_a},
            {"index_b", m.index_b},
            {"index_b_last", m.index_b_last},
            {"table_a", Hex(m.table_a, sizeof m.table_a)},
            {"table_b", Hex(&m.table_b[0][0], sizeof m.table_b)},
            {"bytes_a", Hex(m.bytes_a, sizeof m.bytes_a)},
            {"bytes_b", Hex(m.bytes_b, sizeof m.bytes_b)},
            {"blocks", blocks}};
}

// The text as a JSON document that names itself an emulator state file; false otherwise.
bool ParseState(const std::string &text, json *doc, std::string *error)
{
    // Set once and never cleared. The callback keeps every value and lets the parse finish; the
    // depth is judged afterwards, before the document is used.
    bool tooDeep = false;
    *doc = json::parse(
        text,
        [&tooDeep](int depth, json::parse_event_t, json &) {
            tooDeep = tooDeep || depth > DEPTH_MAX;
            return true;
        },
        false);
    if (tooDeep) {
        *error = "not an emulator state file (nested more than " + std::to_string(DEPTH_MAX) + " deep)";
        return false;
    }
    // The order matters: unparsable text yields a discarded value, and ["format"] is used only
    // once the object is known to have that key, as it would otherwise insert one.
    if (doc->is_discarded() || !doc->is_object() || doc->find("format") == doc->end() || (*doc)["format"] != FORMAT) {
        *error = "not an emulator state file";
        return false;
    }
    return true;
}

// `running` with what it stores back to power-on: its settings, faults, counts, connection
// and the reports in flight are the run's, not the file's, and stay.
void StoredFromPowerOn(Model *out, const Model &running)
{
    // The reset comes first so that it cannot undo the values copied below. `out` and `running`
    // must be different models, or the run's values would be reset before they were copied.
    ModelReset(out, &running.config, &running.faults);
    out->connected = running.connected;
    out->reports_received = running.reports_received;
    out->replies_made = running.replies_made;
    out->reports_sent = running.reports_sent;
    out->assembling = running.assembling;
    out->packet_flags = running.packet_flags;
    out->packet_seq = running.packet_seq;
    out->packet_length = running.packet_length;
    out->packet_received = running.packet_received;
    // The whole buffer is copied, not only the bytes received so far, and likewise the whole
    // queue, so head and count stay valid as they are.
    memcpy(out->packet, running.packet, sizeof out->packet);
    memcpy(static_cast<void *>(out->queue), running.queue, sizeof out->queue);
    out->queue_head = running.queue_head;
    out->queue_count = running.queue_count;
}

} // namespace

void ForgetStoredState(const StateDevice *devices, size_t count)
{
    // One copy serves all calls, so two calls must not overlap. Each model is built here and then
    // assigned back, since StoredFromPowerOn cannot work in place.
    static Model fresh;
    for (size_t d = 0; d < count; ++d) {
        StoredFromPowerOn(&fresh, *devices[d].model);
        *devices[d].model = fresh;
    }
}

bool LoadStateText(const std::string &text, const StateDevice *devices, size_t count, std::string *error,
                   std::string *others)
{
    json doc;
    if (!ParseState(text, &doc, error))
        return false;
    auto version = doc.find("version");
    // The type is tested before the value, so a version given as "1" in quotes is refused too, and
    // the message shows it as it stands in the file.
    if (version == doc.end() || !version->is_number_unsigned() || version->get<uint64_t>() != VERSION) {
        *error = "state version " + (version == doc.end() ? std::string("missing") : version->dump()) +
                 "; this emulator reads version " + std::to_string(VERSION);
        return false;
    }
    auto list = doc.find("devices");
    if (list == doc.end() || !list->is_array()) {
        *error = "field devices: not a list of devices";
        return false;
    }
    // Everything is read into copies first: a refused file changes no model.
    static Model loaded[16];
    bool found[16] = {};
    // Must come before the loop, which indexes both arrays by device.
    if (count > sizeof loaded / sizeof loaded[0]) {
        *error = "too many devices";
        return false;
    }
    json rest = json::array();
    for (size_t i = 0; i < list->size(); ++i) {
        const json &entry = (*list)[i];
        std::string name = "devices[" + std::to_string(i) + "]";
        auto serial = entry.is_object() ? entry.find("serial") : entry.end();
        if (!entry.is_object() || serial == entry.end() || !serial->is_string()) {
            *error = "field " + name + ".serial: missing or not a string";
            return false;
        }
        // Finds the device by serial, so the order of entries in the file does not matter. Ending
        // at `count` means that no device here has this serial.
        size_t d = 0;
        while (d < count && *serial != devices[d].serial)
            ++d;
        if (d == count) {
            // Copied whole without checking its fields, so that StateText can write it back for a
            // device that is absent from this run.
            rest.push_back(entry);
            continue;
        }
        if (found[d]) {
            *error = "field " + name + ".serial: " + devices[d].serial + " given twice";
            return false;
        }
        // Only what the entry holds: the device's stored state, from zero.
        Model &m = loaded[d];
        // `loaded` still holds the models of an earlier call, and Read does not set everything:
        // unlisted commands and unused block slots would otherwise show through from then.
        StoredFromPowerOn(&m, *devices[d].model);
        Reader reader(entry, name + ".", error);
        if (!reader.Read(&m))
            return false;
        found[d] = true;
    }
    // Reached only when every entry has passed, and nothing in this loop can refuse any more, so
    // the models change all together or not at all.
    for (size_t d = 0; d < count; ++d) {
        if (!found[d])
            StoredFromPowerOn(&loaded[d], *devices[d].model);
        *devices[d].model = loaded[d];
    }
    if (others != nullptr)
        *others = rest.dump();
    return true;
}

// The beginning is compared first, so a file cut off after its first line still counts although it
// no longer parses. Text laid out differently counts only if it parses whole. Empty text gives
// false.
bool IsStateText(const std::string &text)
{
    // As StateText begins a file.
    static const std::string start = std::string("{\n \"format\": \"") + FORMAT + "\",";
    json doc;
    std::string error;
    return text.compare(0, start.size(), start) == 0 || ParseState(text, &doc, &error);
}

std::string StateText(const StateDevice *devices, size_t count, const std::string &others)
{
    json list = json::array();
    for (size_t d = 0; d < count; ++d)
        list.push_back(Entry(*devices[d].model, devices[d].serial));
    // Parsed without exceptions: text that is not valid JSON gives a value that is no array, and
    // then only the devices' own entries are written.
    json rest = others.empty() ? json::array() : json::parse(others, nullptr, false);
    if (rest.is_array())
        for (const json &entry : rest)
            list.push_back(entry);
    json doc = {{"format", FORMAT}, {"version", VERSION}, {"devices", list}};
    // The indent of 1 and "format" as the first key make the opening that IsStateText looks for;
    // change them together. Bytes that are not valid UTF-8, say in a serial, are replaced, where
    // the default handling would end the process.
    return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace hidsim
