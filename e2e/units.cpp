// e2e-units: several units on one host, and several processes on one unit. Public API only.
//
//   e2e-units list COUNT             COUNT units are listed, with distinct serial numbers, and
//                                    each, opened by its listed path, answers its own settings:
//                                    its device runs with text=SERIAL, so 0x1AFF reads back the
//                                    serial number it was listed with
//   e2e-units work SERIAL            on that unit: values and tables of its own (drawn from the
//                                    serial number), written and read back
//   e2e-units rate SERIAL COUNT      COUNT one-report exchanges (a status read) and their rate
//   e2e-units rate-threads COUNT SERIAL...
//                                    one process, a thread per unit, each with a device context
//                                    of its own that opens its unit by its listed path. The
//                                    first unit's thread runs COUNT exchanges alone (the
//                                    single-unit rate), before the others open theirs (a second
//                                    context is then refused the first unit with
//                                    HIDLINK_E_IN_USE); then every thread runs COUNT exchanges,
//                                    all at the same time (the rate of each); then all at once
//                                    write values and tables of their own (drawn from the
//                                    serial number and this process) and read them back
//   e2e-units verify SERIAL          the unit holds exactly the values `work SERIAL` wrote
//   e2e-units contend SERIAL TAG RUNS
//                                    RUNS times: open, write values of this process (TAG 1 or
//                                    2), read them back, close. An open refused because the
//                                    other process holds the unit must fail with
//                                    HIDLINK_E_IN_USE and is retried; an answer that is not
//                                    this process's own is counted and fails the run
//   e2e-units handover SERIAL        a held unit refuses a second opener with HIDLINK_E_IN_USE
//                                    naming the holder, and opens at once after its holder
//                                    closed it, and after its holder was killed with SIGKILL
//
// Exit status 0 when every check passed.
#include <pthread.h>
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

bool InUse() { return HidLinkLastError() == HIDLINK_E_IN_USE; }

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
// two units of the run hold the same; a salt gives another writer values of its own.
unsigned Seed(const char *serial, unsigned salt = 0)
{
    unsigned seed = 0;
    for (const char *c = serial; *c != '\0'; ++c)
        seed = seed * 31u + static_cast<unsigned char>(*c);
    return seed ^ salt;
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

// What the writes of a unit's own values and tables gave; counted, not checked, so that a
// thread of its own can do them and the main thread check them.
struct Written {
    int values = 0;    // writes of 0x1A11 that were acknowledged
    int added = 0;     // entries added to TableA and TableB
    int uploadA = -1;  // UploadTableA's result
    int uploadB = -1;  // UploadTableB's result
};

Written WriteOwn(unsigned seed)
{
    Written w;
    for (int i = 0; i < OWN_INDEXES; ++i)
        w.values += Set1A11(static_cast<uint8_t>(i), OwnValue(seed, i), OwnExtra(seed, i)) == 12;
    ClearTableA();
    ClearTableB();
    for (int i = 0; i < TABLE_B_CAPACITY; ++i) {
        Entry e = OwnEntry(seed, i);
        if (i < TABLE_A_CAPACITY)
            w.added += AddTableAEntry(e.f0, e.f2, e.f8, e.f12, e.g16, e.g17, e.g18, e.g19) == 0;
        w.added += AddTableBEntry(e.f0, e.f2, e.f8, e.f12, e.g16, e.g17, e.g18, e.g19, e.word1,
                                  e.word2) == 0;
    }
    w.uploadA = UploadTableA();
    w.uploadB = UploadTableB();
    return w;
}

void CheckWritten(const Written &w)
{
    CHECK_EQ(w.values, OWN_INDEXES);
    CHECK_EQ(w.added, TABLE_A_CAPACITY + TABLE_B_CAPACITY);
    CHECK_EQ(w.uploadA, 0);
    CHECK_EQ(w.uploadB, 0);
}

// What the unit answered of its values and both tables, read back: how many are its own.
struct Own {
    int values = 0;
    int readA = -1;  // ReadTableA's result
    int tableA = 0;
    int readB = -1;  // ReadTableB's result
    int tableB = 0;
};

Own ReadOwn(unsigned seed)
{
    Own own;
    for (int i = 0; i < OWN_INDEXES; ++i) {
        uint32_t value = 0;
        int extra = -1;
        if (Get1A11(static_cast<uint8_t>(i), &value, &extra) == 0)
            own.values += value == OwnValue(seed, i) && extra == OwnExtra(seed, i);
    }
    ClearTableA();
    own.readA = ReadTableA(TABLE_A_CAPACITY);
    for (int i = 0; i < TABLE_A_CAPACITY; ++i) {
        Entry got = {};
        if (GetTableAEntry(i, &got.f0, &got.f2, &got.f8, &got.f12, &got.g16, &got.g17, &got.g18,
                           &got.g19) == 0)
            own.tableA += Same(got, OwnEntry(seed, i), false);
    }
    ClearTableB();
    own.readB = ReadTableB(TABLE_B_CAPACITY);
    for (int i = 0; i < TABLE_B_CAPACITY; ++i) {
        Entry got = {};
        if (GetTableBEntry(i, &got.f0, &got.f2, &got.f8, &got.f12, &got.g16, &got.g17, &got.g18,
                           &got.g19, &got.word1, &got.word2) == 0)
            own.tableB += Same(got, OwnEntry(seed, i), true);
    }
    return own;
}

void CheckOwn(const Own &own)
{
    CHECK_EQ(own.values, OWN_INDEXES);
    CHECK_EQ(own.readA, 3 * TABLE_A_CAPACITY);
    CHECK_EQ(own.tableA, TABLE_A_CAPACITY);
    CHECK_EQ(own.readB, 0);
    CHECK_EQ(own.tableB, TABLE_B_CAPACITY);
}

int Work(const char *serial)
{
    e2e::Section("open");
    if (!Open(serial))
        return e2e::Finish("units work");
    unsigned seed = Seed(serial);
    e2e::Section("own values written");
    CheckWritten(WriteOwn(seed));
    e2e::Section("own values read back");
    CheckOwn(ReadOwn(seed));
    Close();
    return e2e::Finish("units work");
}

void PrintRate(const char *serial, long done, double seconds)
{
    printf("unit %s: %ld exchanges in %.3f s, %.1f exchanges/s\n", serial, done, seconds,
           seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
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
    PrintRate(serial, done, seconds);
    Close();
    return e2e::Finish("units rate");
}

// One unit of `rate-threads`: its own thread and context, and what they gave.
struct ThreadUnit {
    HidLinkDevice listed;
    unsigned seed;
    long count;
    bool first;  // runs the exchange loop alone too
    pthread_barrier_t *gate;
    bool context = false;
    int openResult = -1;
    int openCode = -1;
    Written written;
    Own own;
    struct Loop {
        long done = 0;
        double seconds = 0;
        int code = HIDLINK_OK;  // the code of the exchange that ended the loop early
    } alone, together;
    int closeResult = -1;
};

void RunLoop(long count, ThreadUnit::Loop *loop)
{
    double start = e2e::Seconds();
    for (; loop->done < count; ++loop->done) {
        if (PrepareReadRequest(CMD_1A0A) != 0 || ExchangeRead() <= 0) {
            loop->code = HidLinkLastError();
            break;
        }
    }
    loop->seconds = e2e::Seconds() - start;
}

// Opens the unit in a context of its own for the calling thread; false when refused.
bool OpenInContext(ThreadUnit &u, HidLinkContext **ctx)
{
    *ctx = HidLinkContextNew();
    u.context = *ctx != nullptr;
    if (*ctx == nullptr)
        return false;
    HidLinkUse(*ctx);
    u.openResult = HidLinkOpenPath(u.listed.path);
    u.openCode = HidLinkLastError();
    return u.openResult == 0;
}

// Every unit's thread and the main thread meet before each step, so that the units run each
// step at the same time, and the exchange loops with nothing else running.
void *DriveUnit(void *arg)
{
    ThreadUnit &u = *static_cast<ThreadUnit *>(arg);
    HidLinkContext *ctx = nullptr;
    bool open = false;
    if (u.first) {
        open = OpenInContext(u, &ctx);
        if (open)
            RunLoop(u.count, &u.alone);
    }
    pthread_barrier_wait(u.gate);
    if (!u.first)
        open = OpenInContext(u, &ctx);
    pthread_barrier_wait(u.gate); // every unit open: the main thread tries a second context
    pthread_barrier_wait(u.gate);
    if (open)
        RunLoop(u.count, &u.together);
    pthread_barrier_wait(u.gate);
    if (open) {
        u.written = WriteOwn(u.seed);
        u.own = ReadOwn(u.seed);
        u.closeResult = HidLinkClose();
    }
    HidLinkContextFree(ctx);
    return nullptr;
}

void CheckLoop(const char *serial, const ThreadUnit::Loop &loop, long count)
{
    if (!CHECK_EQ(loop.done, count))
        printf("unit %s: exchange %ld failed, %s\n", serial, loop.done, HidLinkErrorName(loop.code));
}

// Another context of this process opening a unit that a thread holds: refused as in use,
// with this process as the holder.
void SecondContextRefused(const char *path)
{
    HidLinkContext *second = HidLinkContextNew();
    if (!CHECK(second != nullptr))
        return;
    HidLinkUse(second);
    CHECK_EQ(HidLinkOpenPath(path), -1);
    CHECK_EQ(HidLinkLastError(), HIDLINK_E_IN_USE);
    CHECK_EQ(HidLinkHolder(), getpid());
    HidLinkContextFree(second);
}

int RateThreads(long count, int n, char **serials)
{
    e2e::Section("listing");
    static ThreadUnit units[e2e::MAX_UNITS];
    if (!CHECK_EQ(HidLinkInit(), 0))
        return e2e::Finish("units rate-threads");
    // Values of this process's own, unlike any that `work` or an earlier run left.
    unsigned salt = static_cast<unsigned>(getpid()) * 2654435761u;
    pthread_barrier_t gate;
    pthread_barrier_init(&gate, nullptr, static_cast<unsigned>(n) + 1);
    for (int i = 0; i < n; ++i) {
        if (!CHECK(e2e::FindUnit(serials[i], &units[i].listed)))
            return e2e::Finish("units rate-threads");
        units[i].seed = Seed(serials[i], salt);
        units[i].count = count;
        units[i].first = i == 0;
        units[i].gate = &gate;
    }
    pthread_t threads[e2e::MAX_UNITS];
    int started = 0;
    for (; started < n; ++started)
        if (!CHECK_EQ(pthread_create(&threads[started], nullptr, DriveUnit, &units[started]), 0))
            return e2e::Finish("units rate-threads"); // the threads started wait for good
    pthread_barrier_wait(&gate); // the first unit has run alone
    pthread_barrier_wait(&gate); // every unit is open
    e2e::Section("second context refused");
    if (units[0].openResult == 0)
        SecondContextRefused(units[0].listed.path);
    HidLinkUse(nullptr);
    pthread_barrier_wait(&gate); // the exchange loops start
    pthread_barrier_wait(&gate); // the writes start
    for (int i = 0; i < n; ++i)
        pthread_join(threads[i], nullptr);
    pthread_barrier_destroy(&gate);

    double together = 0;
    for (int i = 0; i < n; ++i) {
        const ThreadUnit &u = units[i];
        e2e::Section(serials[i]);
        CHECK(u.context);
        if (!CHECK_EQ(u.openResult, 0)) {
            printf("unit %s: open refused, %s\n", serials[i], HidLinkErrorName(u.openCode));
            continue;
        }
        if (u.first)
            CheckLoop(serials[i], u.alone, count);
        CheckLoop(serials[i], u.together, count);
        CheckWritten(u.written);
        CheckOwn(u.own);
        CHECK_EQ(u.closeResult, 0);
    }
    // The rates, once every check has had its say.
    e2e::Section("");
    char alone[80];
    snprintf(alone, sizeof alone, "%s alone", serials[0]);
    PrintRate(alone, units[0].alone.done, units[0].alone.seconds);
    for (int i = 0; i < n; ++i) {
        PrintRate(serials[i], units[i].together.done, units[i].together.seconds);
        if (units[i].together.seconds > 0)
            together += static_cast<double>(units[i].together.done) / units[i].together.seconds;
    }
    printf("%d units, a thread each: %.1f exchanges/s together\n", n, together);
    CHECK_EQ(HidLinkExit(), 0);
    return e2e::Finish("units rate-threads");
}

int Verify(const char *serial)
{
    e2e::Section("open");
    if (!Open(serial))
        return e2e::Finish("units verify");
    e2e::Section("own values read back");
    CheckOwn(ReadOwn(Seed(serial)));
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
    int otherCode = HIDLINK_OK;
    for (long run = 0; run < runs; ++run) {
        // Bounded: the other process holds the unit for one run at a time.
        int tries = 0;
        for (;;) {
            e2e::messages[0] = '\0';
            if (HidLinkOpenPath(unit.path) == 0)
                break;
            if (InUse()) {
                ++refused;
            } else {
                ++refusedOther;
                otherCode = HidLinkLastError();
            }
            if (++tries == 5000)
                break;
            usleep(1000);
        }
        if (!CHECK(HidLinkIsConnected() == 1)) {
            printf("contend %d: run %ld never opened: %s: %s", tag, run,
                   HidLinkErrorName(HidLinkLastError()), e2e::messages);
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
    char other[48] = "";
    if (refusedOther != 0)
        snprintf(other, sizeof other, " (the last %s)", HidLinkErrorName(otherCode));
    printf("contend %d: %ld runs, %ld opens refused HIDLINK_E_IN_USE, %ld refused otherwise%s, "
           "%ld answers not its own, %ld failed exchanges\n",
           tag, runs, refused, refusedOther, other, foreign, failed);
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

// An open while the holder has the unit: refused at once as in use, naming the holder.
void RefusedWhileHeld(const HidLinkDevice &unit, pid_t holder)
{
    e2e::messages[0] = '\0';
    double start = e2e::Seconds();
    CHECK_EQ(HidLinkOpenPath(unit.path), -1);
    double took = e2e::Seconds() - start;
    int code = HidLinkLastError();
    CHECK_EQ(code, HIDLINK_E_IN_USE);
    CHECK_EQ(HidLinkHolder(), holder);
    CHECK(took < 1.0);
    printf("refused in %.3f s, %s, holder %d: %s", took, HidLinkErrorName(code), HidLinkHolder(),
           e2e::messages);
}

// The unit opens, answers and closes.
void OpensAndAnswers(const HidLinkDevice &unit)
{
    e2e::messages[0] = '\0';
    if (!CHECK_EQ(HidLinkOpenPath(unit.path), 0)) {
        printf("%s: %s", HidLinkErrorName(HidLinkLastError()), e2e::messages);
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
    fprintf(stderr, "usage: e2e-units list COUNT | work SERIAL | rate SERIAL COUNT | "
                    "rate-threads COUNT SERIAL... | verify SERIAL | contend SERIAL TAG RUNS | "
                    "handover SERIAL\n");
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
    if (strcmp(action, "rate-threads") == 0 && argc >= 4 && argc - 3 <= e2e::MAX_UNITS)
        return RateThreads(atol(argv[2]), argc - 3, argv + 3);
    if (strcmp(action, "verify") == 0 && argc == 3)
        return Verify(argv[2]);
    if (strcmp(action, "contend") == 0 && argc == 5 && (atoi(argv[3]) == 1 || atoi(argv[3]) == 2))
        return Contend(argv[2], atoi(argv[3]), atol(argv[4]));
    if (strcmp(action, "handover") == 0 && argc == 3)
        return Handover(argv[2]);
    return Usage();
}
