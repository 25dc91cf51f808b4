// e2e-units: several units on one host, and several processes on one unit. Public API only.
//
//   e2e-units list COUNT             COUNT units are listed, with distinct serial numbers, and
//                                    each, opened by its listed path, answers its own settings:
//                                    its device runs with text=SERIAL, so 0x1AFF reads back the
//                                    serial number it was listed with
//   e2e-units work SERIAL            on that unit: values and tables of its own (drawn from the
//                                    serial number), written and read back
//   e2e-units rate SERIAL COUNT      COUNT one-report exchanges (a status read) and their rate
//   e2e-units verify SERIAL          the unit holds exactly the values `work SERIAL` wrote
//   e2e-units contend SERIAL TAG RUNS
//                                    RUNS times: open, write values of this process (TAG 1 or
//                                    2), read them back, close. An open refused because the
//                                    other process holds the unit must say "in use" and is
//                                    retried; an answer that is not this process's own is
//                                    counted and fails the run
//   e2e-units handover SERIAL        a held unit refuses a second opener with "in use", and
//                                    opens at once after its holder closed it, and after its
//                                    holder was killed with SIGKILL
//
// Exit status 0 when every check passed.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "commands/commands.h"
#include "link/link.h"
#include "tables/tables.h"
#include "unit.h"

namespace {

bool Open(const char *serial)
{
    return CHECK_EQ(HidLinkInit(), 0) && CHECK_EQ(e2e::OpenUnit(serial), 0);
}

void Close()
{
    CHECK_EQ(HidLinkClose(), 0);
    CHECK_EQ(HidLinkExit(), 0);
}

bool InUse() { return strstr(e2e::messages, "in use") != nullptr; }

int List(int expected)
{
    e2e::Section("listing");
    HidLinkDevice units[e2e::MAX_UNITS];
    memset(units, 0, sizeof units);
    int count = HidLinkListDevices(units, e2e::MAX_UNITS);
    CHECK_EQ(count, expected);
    for (int i = 0; i < count && i < e2e::MAX_UNITS; ++i) {
        printf("unit %d: serial %s, interface %d, release %04x, path %s\n", i, units[i].serial,
               units[i].interface_number, units[i].release_number, units[i].path);
        CHECK(units[i].serial[0] != '\0');
        for (int j = 0; j < i; ++j)
            CHECK(strcmp(units[i].serial, units[j].serial) != 0);
    }
    e2e::Section("each by its path");
    for (int i = 0; i < count && i < e2e::MAX_UNITS; ++i) {
        if (!CHECK_EQ(HidLinkInit(), 0) || !CHECK_EQ(HidLinkOpenPath(units[i].path), 0))
            continue;
        char text[MAX_TEXT_CHARS + 1] = "";
        CHECK_EQ(Get1AFF(text), 0);
        if (!CHECK(strcmp(text, units[i].serial) == 0))
            printf("the unit listed as %s answers %s\n", units[i].serial, text);
        Close();
    }
    return e2e::Finish("units list");
}

// What a unit's own process writes: drawn from the digits of its serial number, so that no
// two units of the run hold the same.
unsigned Seed(const char *serial)
{
    unsigned seed = 0;
    for (const char *c = serial; *c != '\0'; ++c)
        seed = seed * 31u + static_cast<unsigned char>(*c);
    return seed;
}

const int OWN_INDEXES = 16;

uint32_t OwnValue(unsigned seed, int index) { return seed * 2654435761u + static_cast<uint32_t>(index); }
uint8_t OwnExtra(unsigned seed, int index) { return static_cast<uint8_t>(seed + static_cast<unsigned>(index) * 7u); }

struct Entry {
    int32_t f0, f2, f8, f12;
    uint8_t g16, g17, g18, g19;
    uint32_t word1, word2;
};

Entry OwnEntry(unsigned seed, int i)
{
    unsigned k = seed + static_cast<unsigned>(i);
    Entry e;
    e.f0 = static_cast<int32_t>(k % 4);
    e.f2 = static_cast<int32_t>(k % 25);
    e.f8 = static_cast<int32_t>(1 + k % 8);
    e.f12 = static_cast<int32_t>((k / 8) % 8);
    e.g16 = static_cast<uint8_t>(k & 1);
    e.g17 = static_cast<uint8_t>((k >> 1) & 1);
    e.g18 = static_cast<uint8_t>((k >> 2) & 1);
    e.g19 = static_cast<uint8_t>((k >> 3) & 1);
    e.word1 = seed ^ static_cast<uint32_t>(i);
    e.word2 = ~seed * 2654435761u + static_cast<uint32_t>(i);
    return e;
}

bool Same(const Entry &a, const Entry &b, bool words)
{
    return a.f0 == b.f0 && a.f2 == b.f2 && a.f8 == b.f8 && a.f12 == b.f12 && a.g16 == b.g16 &&
           a.g17 == b.g17 && a.g18 == b.g18 && a.g19 == b.g19 &&
           (!words || (a.word1 == b.word1 && a.word2 == b.word2));
}

// Reads the unit's values and both tables back and counts those that are the unit's own.
void CheckOwn(unsigned seed)
{
    e2e::Section("own indexed values");
    int same = 0;
    for (int i = 0; i < OWN_INDEXES; ++i) {
        uint32_t value = 0;
        int extra = -1;
        if (Get1A11(static_cast<uint8_t>(i), &value, &extra) == 0)
            same += value == OwnValue(seed, i) && extra == OwnExtra(seed, i);
    }
    CHECK_EQ(same, OWN_INDEXES);
    e2e::Section("own table A");
    ClearTableA();
    CHECK_EQ(ReadTableA(TABLE_A_CAPACITY), 3 * TABLE_A_CAPACITY);
    same = 0;
    for (int i = 0; i < TABLE_A_CAPACITY; ++i) {
        Entry got = {};
        if (GetTableAEntry(i, &got.f0, &got.f2, &got.f8, &got.f12, &got.g16, &got.g17, &got.g18,
                           &got.g19) == 0)
            same += Same(got, OwnEntry(seed, i), false);
    }
    CHECK_EQ(same, TABLE_A_CAPACITY);
    e2e::Section("own table B");
    ClearTableB();
    CHECK_EQ(ReadTableB(TABLE_B_CAPACITY), 0);
    same = 0;
    for (int i = 0; i < TABLE_B_CAPACITY; ++i) {
        Entry got = {};
        if (GetTableBEntry(i, &got.f0, &got.f2, &got.f8, &got.f12, &got.g16, &got.g17, &got.g18,
                           &got.g19, &got.word1, &got.word2) == 0)
            same += Same(got, OwnEntry(seed, i), true);
    }
    CHECK_EQ(same, TABLE_B_CAPACITY);
}

int Work(const char *serial)
{
    e2e::Section("open");
    if (!Open(serial))
        return e2e::Finish("units work");
    unsigned seed = Seed(serial);
    e2e::Section("own values written");
    int written = 0;
    for (int i = 0; i < OWN_INDEXES; ++i)
        written += Set1A11(static_cast<uint8_t>(i), OwnValue(seed, i), OwnExtra(seed, i)) == 12;
    CHECK_EQ(written, OWN_INDEXES);
    ClearTableA();
    ClearTableB();
    int added = 0;
    for (int i = 0; i < TABLE_B_CAPACITY; ++i) {
        Entry e = OwnEntry(seed, i);
        if (i < TABLE_A_CAPACITY)
            added += AddTableAEntry(e.f0, e.f2, e.f8, e.f12, e.g16, e.g17, e.g18, e.g19) == 0;
        added += AddTableBEntry(e.f0, e.f2, e.f8, e.f12, e.g16, e.g17, e.g18, e.g19, e.word1,
                                e.word2) == 0;
    }
    CHECK_EQ(added, TABLE_A_CAPACITY + TABLE_B_CAPACITY);
    CHECK_EQ(UploadTableA(), 0);
    CHECK_EQ(UploadTableB(), 0);
    CheckOwn(seed);
    Close();
    return e2e::Finish("units work");
}

int Rate(const char *serial, long count)
{
    e2e::Section("exchange loop");
    if (!Open(serial))
        return e2e::Finish("units rate");
    long done = 0;
    double start = e2e::Seconds();
    for (; done < count; ++done)
        if (PrepareReadRequest(CMD_1A0A) != 0 || ExchangeRead() <= 0)
            break;
    double seconds = e2e::Seconds() - start;
    CHECK_EQ(done, count);
    printf("unit %s: %ld exchanges in %.3f s, %.1f exchanges/s\n", serial, done, seconds,
           seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    Close();
    return e2e::Finish("units rate");
}

int Verify(const char *serial)
{
    e2e::Section("open");
    if (!Open(serial))
        return e2e::Finish("units verify");
    CheckOwn(Seed(serial));
    Close();
    return e2e::Finish("units verify");
}

// The two processes share the unit's state: each writes only its own index of 0x1A11 (its
// tag), with the run number in the value, and reads it back three times in the same hold.
int Contend(const char *serial, int tag, long runs)
{
    e2e::Section("contend");
    HidLinkDevice unit;
    if (!CHECK_EQ(HidLinkInit(), 0) || !CHECK(e2e::FindUnit(serial, &unit)))
        return e2e::Finish("units contend");
    e2e::KeepMessages();
    long refused = 0, refusedOther = 0, foreign = 0, failed = 0;
    for (long run = 0; run < runs; ++run) {
        // Bounded: the other process holds the unit for one run at a time.
        int tries = 0;
        for (;;) {
            e2e::messages[0] = '\0';
            if (HidLinkOpenPath(unit.path) == 0)
                break;
            ++refused;
            if (!InUse())
                ++refusedOther;
            if (++tries == 5000)
                break;
            usleep(1000);
        }
        if (!CHECK(HidLinkIsConnected() == 1)) {
            printf("contend %d: run %ld never opened: %s", tag, run, e2e::messages);
            break;
        }
        uint32_t mine = static_cast<uint32_t>(tag) << 24 | static_cast<uint32_t>(run);
        if (Set1A11(static_cast<uint8_t>(tag), mine, static_cast<uint8_t>(tag)) != 12)
            ++failed;
        for (int read = 0; read < 3; ++read) {
            uint32_t value = 0;
            int extra = -1;
            if (Get1A11(static_cast<uint8_t>(tag), &value, &extra) != 0)
                ++failed;
            else if (value != mine || extra != tag)
                ++foreign;
        }
        HidLinkClose();
    }
    HidLinkExit();
    printf("contend %d: %ld runs, %ld opens refused (%ld without \"in use\"), %ld answers not "
           "its own, %ld failed exchanges\n",
           tag, runs, refused, refusedOther, foreign, failed);
    CHECK_EQ(refusedOther, 0);
    CHECK_EQ(foreign, 0);
    CHECK_EQ(failed, 0);
    return e2e::Finish("units contend");
}

// A child process that opens the unit, says so on `ready`, then waits: a byte on `order`
// makes it close the unit and exit.
pid_t Holder(const char *serial, int *ready, int *order)
{
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        close(down[1]);
        char state = HidLinkInit() == 0 && e2e::OpenUnit(serial) == 0 ? 'o' : 'x';
        if (write(up[1], &state, 1) != 1 || read(down[0], &state, 1) != 1)
            _exit(1);
        HidLinkClose();
        HidLinkExit();
        state = 'c';
        _exit(write(up[1], &state, 1) == 1 ? 0 : 1);
    }
    close(up[1]);
    close(down[0]);
    *ready = up[0];
    *order = down[1];
    return pid;
}

char Await(int fd)
{
    char state = '?';
    return read(fd, &state, 1) == 1 ? state : '?';
}

// An open while the holder has the unit: refused at once, saying "in use".
void RefusedWhileHeld(const HidLinkDevice &unit, pid_t holder)
{
    e2e::messages[0] = '\0';
    double start = e2e::Seconds();
    CHECK_EQ(HidLinkOpenPath(unit.path), -1);
    double took = e2e::Seconds() - start;
    CHECK(InUse());
    CHECK(took < 1.0);
    char pid[16];
    snprintf(pid, sizeof pid, "%d", static_cast<int>(holder));
    printf("refused in %.3f s%s: %s", took,
           strstr(e2e::messages, pid) != nullptr ? ", naming the holder" : "", e2e::messages);
}

// The unit opens, answers and closes.
void OpensAndAnswers(const HidLinkDevice &unit)
{
    e2e::messages[0] = '\0';
    if (!CHECK_EQ(HidLinkOpenPath(unit.path), 0)) {
        printf("%s", e2e::messages);
        return;
    }
    uint8_t hw = 0, sys = 0, main = 0;
    CHECK_EQ(GetStatus(&hw, &sys, &main), 0);
    CHECK_EQ(HidLinkClose(), 0);
}

int Handover(const char *serial)
{
    HidLinkDevice unit;
    if (!CHECK(e2e::FindUnit(serial, &unit)))
        return e2e::Finish("units handover");
    int ready = -1, order = -1, status = 0;

    e2e::Section("holder closes");
    pid_t holder = Holder(serial, &ready, &order);
    if (CHECK(holder > 0) && CHECK_EQ(Await(ready), 'o')) {
        CHECK_EQ(HidLinkInit(), 0);
        e2e::KeepMessages();
        RefusedWhileHeld(unit, holder);
        CHECK_EQ(write(order, "c", 1), 1);
        CHECK_EQ(Await(ready), 'c');
        OpensAndAnswers(unit);
        HidLinkExit();
    }
    if (holder > 0) {
        waitpid(holder, &status, 0);
        close(ready);
        close(order);
    }

    e2e::Section("holder killed");
    holder = Holder(serial, &ready, &order);
    if (CHECK(holder > 0) && CHECK_EQ(Await(ready), 'o')) {
        CHECK_EQ(HidLinkInit(), 0);
        e2e::KeepMessages();
        RefusedWhileHeld(unit, holder);
        CHECK_EQ(kill(holder, SIGKILL), 0);
        CHECK_EQ(waitpid(holder, &status, 0), holder);
        CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        OpensAndAnswers(unit);
        HidLinkExit();
    } else if (holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, &status, 0);
    }
    if (holder > 0) {
        close(ready);
        close(order);
    }
    return e2e::Finish("units handover");
}

int Usage()
{
    fprintf(stderr, "usage: e2e-units list COUNT | work SERIAL | rate SERIAL COUNT | verify SERIAL | "
                    "contend SERIAL TAG RUNS | handover SERIAL\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *action = argc > 1 ? argv[1] : "";
    if (strcmp(action, "list") == 0 && argc == 3)
        return List(atoi(argv[2]));
    if (strcmp(action, "work") == 0 && argc == 3)
        return Work(argv[2]);
    if (strcmp(action, "rate") == 0 && argc == 4)
        return Rate(argv[2], atol(argv[3]));
    if (strcmp(action, "verify") == 0 && argc == 3)
        return Verify(argv[2]);
    if (strcmp(action, "contend") == 0 && argc == 5 && (atoi(argv[3]) == 1 || atoi(argv[3]) == 2))
        return Contend(argv[2], atoi(argv[3]), atol(argv[4]));
    if (strcmp(action, "handover") == 0 && argc == 3)
        return Handover(argv[2]);
    return Usage();
}
