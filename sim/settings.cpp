// Settings and faults from text: "key=value,key=value". Strict: an unknown key, a bad value or
// a key given twice refuses the whole text, with a reason that names the item and lists the
// keys that are valid.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "model.h"

namespace hidsim {
namespace {

const char CONFIG_KEYS[] = "hw=B, sys=B, main=B, ready_polls=N, ready=B, busy_polls=N, status=B, "
                           "v00=N, v0C=N, v0D=N, v1A42=B, v1A43=B, text=... (last)";
const char FAULT_KEYS[] = "noack, error=N[+], drop=N[+], disconnect=K, truncate=N:M";

// One item of a comma-separated list: [begin, end).
struct Span {
    const char *begin;
    const char *end;
    int size() const { return static_cast<int>(end - begin); }
};

bool Equals(Span s, const char *word)
{
    size_t n = strlen(word);
    return static_cast<size_t>(s.end - s.begin) == n && strncmp(s.begin, word, n) == 0;
}

// Writes "reason; valid keys: ..." into `error` (when there is one).
void Refuse(ParseError *error, const char *keys, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void Refuse(ParseError *error, const char *keys, const char *format, ...)
{
    if (error == nullptr)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(error->text, sizeof error->text, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof error->text)
        snprintf(error->text + n, sizeof error->text - static_cast<size_t>(n), "; valid keys: %s", keys);
}

// A decimal or 0x-hexadecimal number at the start of [*p, end); advances *p past it. False on
// no digits or a value above `max`.
bool Number(const char **p, const char *end, uint64_t max, uint64_t *out)
{
    const char *s = *p;
    unsigned base = 10;
    if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    uint64_t value = 0;
    const char *start = s;
    for (; s < end; ++s) {
        unsigned digit;
        if (*s >= '0' && *s <= '9')
            digit = static_cast<unsigned>(*s - '0');
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            digit = static_cast<unsigned>(*s - 'a' + 10);
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            digit = static_cast<unsigned>(*s - 'A' + 10);
        else
            break;
        if (value > (max - digit) / base)
            return false;
        value = value * base + digit;
    }
    if (s == start)
        return false;
    *p = s;
    *out = value;
    return true;
}

bool WholeNumber(Span s, uint64_t max, uint64_t *out)
{
    const char *p = s.begin;
    return Number(&p, s.end, max, out) && p == s.end;
}

// Calls item(name, value, hasValue) for each "name[=value]" of the list; `rest` names the one
// key whose value runs to the end of the text. False as soon as an item fails.
template <typename Fn>
bool ForEachItem(const char *text, const char *rest, Fn item)
{
    if (text == nullptr)
        return true;
    const char *p = text;
    const char *end = text + strlen(text);
    while (p < end) {
        while (p < end && (*p == ' ' || *p == ','))
            ++p;
        if (p == end)
            break;
        const char *stop = p;
        while (stop < end && *stop != ',' && *stop != '=')
            ++stop;
        Span name = {p, stop};
        while (name.end > name.begin && name.end[-1] == ' ')
            --name.end;
        Span value = {stop, stop};
        bool hasValue = stop < end && *stop == '=';
        if (hasValue) {
            bool toEnd = rest != nullptr && Equals(name, rest);
            value.begin = value.end = stop + 1;
            while (value.end < end && (toEnd || *value.end != ','))
                ++value.end;
            stop = value.end;
            while (!toEnd && value.end > value.begin && value.end[-1] == ' ')
                --value.end;
        }
        if (!item(name, value, hasValue))
            return false;
        p = stop;
    }
    return true;
}

// Finds `name` in `keys` and marks it seen; refuses an unknown or repeated key.
template <size_t N>
bool TakeKey(Span name, const char *const (&keys)[N], bool (&seen)[N], const char *valid, ParseError *error,
             size_t *which)
{
    for (size_t i = 0; i < N; ++i) {
        if (Equals(name, keys[i])) {
            if (seen[i]) {
                Refuse(error, valid, "\"%s\" is given twice", keys[i]);
                return false;
            }
            seen[i] = true;
            *which = i;
            return true;
        }
    }
    Refuse(error, valid, "unknown key \"%.*s\"", name.size(), name.begin);
    return false;
}

// "N" or "N+" (onward), N from 1.
bool ReplyNumber(Span value, uint32_t *n, bool *onward)
{
    uint64_t v;
    const char *p = value.begin;
    if (!Number(&p, value.end, UINT32_MAX, &v) || v == 0)
        return false;
    bool on = p < value.end && *p == '+';
    if (on)
        ++p;
    if (p != value.end)
        return false;
    *n = static_cast<uint32_t>(v);
    *onward = on;
    return true;
}

} // namespace

Config DefaultConfig()
{
    Config config;
    memset(&config, 0, sizeof config);
    config.hw_status = 1;
    config.sys_status = 2;
    config.main_status = 3;
    config.ready_polls = 2;
    config.ready_result = 0x05;
    config.busy_polls = 2;
    strcpy(config.text, "hidctl emulator");
    return config;
}

bool ParseFaults(const char *text, Faults *faults, ParseError *error)
{
    enum { NOACK, ERROR, DROP, DISCONNECT, TRUNCATE };
    static const char *const keys[] = {"noack", "error", "drop", "disconnect", "truncate"};
    bool seen[TRUNCATE + 1] = {};
    Faults parsed;
    memset(&parsed, 0, sizeof parsed);
    bool ok = ForEachItem(text, nullptr, [&](Span name, Span value, bool hasValue) {
        size_t key;
        if (!TakeKey(name, keys, seen, FAULT_KEYS, error, &key))
            return false;
        if (key == NOACK) {
            parsed.no_ack = true;
            if (hasValue)
                Refuse(error, FAULT_KEYS, "\"noack\" takes no value");
            return !hasValue;
        }
        bool good = hasValue;
        const char *shape = "a reply number from 1, N or N+";
        uint64_t v = 0;
        if (good && key == ERROR) {
            good = ReplyNumber(value, &parsed.error_reply, &parsed.error_onward);
        } else if (good && key == DROP) {
            good = ReplyNumber(value, &parsed.drop_reply, &parsed.drop_onward);
        } else if (good && key == DISCONNECT) {
            shape = "an output report number from 1";
            good = WholeNumber(value, UINT32_MAX, &v) && v != 0;
            parsed.disconnect_at = static_cast<uint32_t>(v);
        } else if (good) {
            shape = "N:M, a reply number from 1 and the reports it keeps";
            const char *p = value.begin;
            uint64_t keep = 0;
            good = Number(&p, value.end, UINT32_MAX, &v) && v != 0 && p != value.end && *p == ':';
            if (good) {
                ++p;
                good = Number(&p, value.end, UINT32_MAX, &keep) && p == value.end;
            }
            parsed.truncate_reply = static_cast<uint32_t>(v);
            parsed.truncate_keep = static_cast<uint32_t>(keep);
        }
        if (!good)
            Refuse(error, FAULT_KEYS, "\"%s=%.*s\": the value must be %s", keys[key], value.size(), value.begin,
                   shape);
        return good;
    });
    if (!ok)
        return false;
    *faults = parsed;
    return true;
}

bool ParseConfig(const char *text, Config *config, ParseError *error)
{
    enum { HW, SYS, MAIN, READY_POLLS, READY, BUSY_POLLS, STATUS, V00, V0C, V0D, V1A42, V1A43, TEXT };
    static const char *const keys[] = {"hw",  "sys", "main", "ready_polls", "ready", "busy_polls", "status",
                                       "v00", "v0C", "v0D",  "v1A42",       "v1A43", "text"};
    bool seen[TEXT + 1] = {};
    Config parsed = DefaultConfig();
    uint8_t *const bytes[] = {&parsed.hw_status, &parsed.sys_status, &parsed.main_status, nullptr,
                              &parsed.ready_result, nullptr, &parsed.status_0015, nullptr, nullptr, nullptr,
                              &parsed.value_1A42, &parsed.value_1A43, nullptr};
    bool ok = ForEachItem(text, "text", [&](Span name, Span value, bool hasValue) {
        size_t key;
        if (!TakeKey(name, keys, seen, CONFIG_KEYS, error, &key))
            return false;
        if (!hasValue) {
            Refuse(error, CONFIG_KEYS, "\"%s\" needs a value", keys[key]);
            return false;
        }
        uint64_t v = 0;
        uint64_t max = bytes[key] != nullptr ? 0xFF : key == V0C ? 0xFFFF : key == V0D ? UINT64_MAX : UINT32_MAX;
        if (key == TEXT) {
            size_t n = static_cast<size_t>(value.size());
            if (n > TEXT_MAX) {
                Refuse(error, CONFIG_KEYS, "\"text\" is %zu characters long; it may have at most %d", n,
                       int{TEXT_MAX});
                return false;
            }
            memset(parsed.text, 0, sizeof parsed.text);
            memcpy(parsed.text, value.begin, n);
            return true;
        }
        if (!WholeNumber(value, max, &v)) {
            Refuse(error, CONFIG_KEYS, "\"%s=%.*s\": the value must be a number from 0 to %llu (0x%llX)",
                   keys[key], value.size(), value.begin, static_cast<unsigned long long>(max),
                   static_cast<unsigned long long>(max));
            return false;
        }
        if (bytes[key] != nullptr)
            *bytes[key] = static_cast<uint8_t>(v);
        else if (key == READY_POLLS)
            parsed.ready_polls = static_cast<uint32_t>(v);
        else if (key == BUSY_POLLS)
            parsed.busy_polls = static_cast<uint32_t>(v);
        else if (key == V00)
            parsed.value_0015_00 = static_cast<uint32_t>(v);
        else if (key == V0C)
            parsed.value_0015_0C = static_cast<uint16_t>(v);
        else
            parsed.value_0015_0D = v;
        return true;
    });
    if (!ok)
        return false;
    *config = parsed;
    return true;
}

} // namespace hidsim
