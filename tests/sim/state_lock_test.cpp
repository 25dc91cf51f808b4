// The in-process emulator's state-file lock: held only while a device of the process is open,
// the file read afresh each time it is taken, a wait for it that the program can end, and a
// forked child that never writes its parent's state.
#include <errno.h>
#include <fcntl.h>
#include <hidapi.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/state.h"
#include "sim_fixture.h"

namespace {

const char kSecond[] = "hidctl-sim:0451:6401:2";

// A folder of its own with HIDCTL_SIM_STATE naming a file in it, set up with `devices`
// devices (and `faults`); no state file and the folder removed at the end.
class StateLockTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        file_ = std::string(dir_) + "/device.state";
        setenv("HIDCTL_SIM_STATE", file_.c_str(), 1);
    }
    void TearDown() override
    {
        SimSetWaitCancel(nullptr, nullptr);
        unsetenv("HIDCTL_SIM_STATE");
        EXPECT_EQ(SimSetUp(nullptr, nullptr, nullptr), nullptr);
        std::filesystem::remove_all(dir_);
    }
    void Start(const char *devices = nullptr, const char *faults = nullptr)
    {
        ASSERT_EQ(SimSetUp(nullptr, faults, devices), nullptr);
    }

    // Whether another process could take the lock now: flock's locks belong to an open file,
    // so a second open of the lock file stands for another process.
    bool LockFree() const
    {
        int fd = open((file_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return true; // not even made
        bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }

    // The file as another run leaves it: device 0 with `value` kept for 0x1A02, written beside
    // it and renamed over it.
    void WriteAsAnotherRun(uint8_t value) const
    {
        static hidsim::Model other;
        hidsim::ModelReset(&other, nullptr, nullptr);
        hidsim::ModelLastParams(&other, 0x1A02)[0] = value;
        hidsim::StateDevice device = {&other, "SIM0001"};
        std::ofstream(file_ + ".other") << hidsim::StateText(&device, 1, "");
        ASSERT_EQ(rename((file_ + ".other").c_str(), file_.c_str()), 0);
    }

    std::string Text() const
    {
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    char dir_[32] = "/tmp/sim-lock-XXXXXX";
    std::string file_;
};

uint8_t Kept1A02(unsigned device = 0) { return hidsim::ModelLastParams(hidsim::SimDevice(device), 0x1A02)[0]; }

// One output report: the report ID 0, then the bytes given.
int Write(hid_device *dev, std::initializer_list<unsigned char> bytes)
{
    unsigned char report[65] = {};
    std::copy(bytes.begin(), bytes.end(), report + 1);
    return hid_write(dev, report, sizeof report);
}

// Reads 0x1A0A and takes the reply: its flags ("192" when answered, "224" with the error flag).
std::string StatusFlags(hid_device *dev)
{
    unsigned char in[64] = {};
    if (Write(dev, {0xC0, 0x01, 0x02, 0x00, 0x0A, 0x1A}) != 65 || hid_read_timeout(dev, in, sizeof in, 0) != 64)
        return "no answer";
    return std::to_string(in[0]);
}

TEST_F(StateLockTest, IsHeldOnlyWhileADeviceOfTheProcessIsOpen)
{
    Start("2", "disconnect=2");
    EXPECT_TRUE(LockFree()) << "after the set-up";
    hid_device *first = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(LockFree()) << "with one device open";
    hid_device *second = hid_open_path(kSecond);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(hid_open_path(kSecond), nullptr);
    hid_close(first);
    EXPECT_FALSE(LockFree()) << "with the second device still open";
    hid_close(second);
    EXPECT_TRUE(LockFree()) << "after the last close";

    // Opens refused let it go again: a path not listed, a device gone (the second report it
    // receives disconnects it).
    EXPECT_EQ(hid_open_path("hidctl-sim:0451:6401:3"), nullptr);
    EXPECT_TRUE(LockFree()) << "after an open of a path not listed";
    first = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(first, nullptr);
    Write(first, {0x00, 0x01, 0x03, 0x00, 0x02, 0x1A, 0x01});
    EXPECT_EQ(Write(first, {0x00, 0x02, 0x03, 0x00, 0x02, 0x1A, 0x01}), -1);
    hid_close(first);
    errno = 0;
    EXPECT_EQ(hid_open_path(hidsim::SIM_DEVICE_PATH), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(LockFree()) << "after an open of a device gone";
}

TEST_F(StateLockTest, IsReadAfreshEachTimeItIsTaken)
{
    Start(nullptr, "error=2");
    hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    hidsim::ModelLastParams(hidsim::SimDevice(), 0x1A02)[0] = 5;
    EXPECT_EQ(StatusFlags(dev), "192") << "reply 1";
    hid_close(dev);
    EXPECT_NE(Text().find("\"1A02\": \"05"), std::string::npos) << Text().substr(0, 200);

    WriteAsAnotherRun(9);
    EXPECT_EQ(Kept1A02(), 5) << "nothing is read while no device is open";
    dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(Kept1A02(), 9) << "the other run's value";
    // The run's own counts go on across the read: this is reply 2, which the fault hits.
    EXPECT_EQ(StatusFlags(dev), "224");
    hid_close(dev);

    // A file another run removed: the device is back to nothing stored.
    ASSERT_EQ(unlink(file_.c_str()), 0);
    dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(Kept1A02(), 0);
    hid_close(dev);

    // A file that is no state file by now: the open fails, nothing changes, and the lock is free.
    std::ofstream(file_) << "my notes\n";
    hidsim::ModelLastParams(hidsim::SimDevice(), 0x1A02)[0] = 7;
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(hid_open_path(hidsim::SIM_DEVICE_PATH), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("is refused: not an emulator state file"));
    EXPECT_EQ(Kept1A02(), 7);
    EXPECT_TRUE(LockFree());
    EXPECT_EQ(Text(), "my notes\n");
}

// A child forked while the parent has the device open closes its copy of the handle after
// the parent has saved newer state, then exits: the file keeps the parent's, and the
// parent's lock is still the parent's.
TEST_F(StateLockTest, AForkedChildNeverWritesTheFile)
{
    Start();
    hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    hidsim::ModelLastParams(hidsim::SimDevice(), 0x1A02)[0] = 1;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        alarm(10);
        if (read(go[0], &byte, 1) != 1)
            _exit(3);
        hid_close(dev); // the child's copy, still holding 1
        _exit(0);
    }
    hidsim::ModelLastParams(hidsim::SimDevice(), 0x1A02)[0] = 2;
    hid_close(dev);
    dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_NE(Text().find("\"1A02\": \"02"), std::string::npos) << Text().substr(0, 200);
    EXPECT_FALSE(LockFree()) << "the child's exit let the parent's lock go";
    hid_close(dev);
    EXPECT_TRUE(LockFree());
    close(go[0]);
    close(go[1]);
}

// A child that takes the lock itself (no device was open when it was forked) reads the file
// and keeps what it does, as any process.
TEST_F(StateLockTest, AForkedChildThatTakesTheLockKeepsItsOwnState)
{
    Start();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
        if (dev == nullptr)
            _exit(3);
        hidsim::ModelLastParams(hidsim::SimDevice(), 0x1A02)[0] = 4;
        hid_close(dev);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(Kept1A02(), 4);
    hid_close(dev);
}

std::atomic<int> g_asked{0};
volatile sig_atomic_t g_caught = 0;
void OnAlarm(int) { g_caught = 1; }
int StopAtThird(void *) { return ++g_asked >= 3; }
int NeverStop(void *) { return ++g_asked < 0; }

struct WaitCase {
    const char *name;
    int (*cancel)(void *);  // the program's hook, or null
    int signal_flags;       // a SIGALRM handler caught 100 ms into the wait, with these flags; -1: none
    int let_go_ms;          // when the other process lets the lock go
    bool opened;            // the open gets through (else fails with EINTR)
};

const WaitCase kWaits[] = {
    {"HookStops", StopAtThird, -1, 3000, false},
    {"SignalEndsItWithNoHook", nullptr, 0, 3000, false},
    {"SignalWithRestartEndsItWithNoHook", nullptr, SA_RESTART, 3000, false},
    {"HookDecidesOverASignal", NeverStop, 0, 400, true},
    {"TakenWhenLetGo", nullptr, -1, 300, true},
};

class StateWaitTest : public StateLockTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(StateWaitTest, EndsAsTheProgramSays)
{
    const WaitCase &c = GetParam();
    Start();
    hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    hid_close(dev);
    // Another process holds the lock and has written the file meanwhile.
    int other = open((file_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock stayed held after the close";
    WriteAsAnotherRun(6);
    // Let go after let_go_ms, or as soon as the open has given up.
    std::mutex lock;
    std::condition_variable done;
    bool returned = false;
    // The SIGALRM is for the opening thread: the one that lets go never takes it (it inherits
    // the mask blocked here, which this thread then lifts).
    sigset_t alarmOnly, mask;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarmOnly, &mask);
    std::thread letGo([&] {
        std::unique_lock<std::mutex> hold(lock);
        done.wait_for(hold, std::chrono::milliseconds(c.let_go_ms), [&] { return returned; });
        close(other);
    });
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    g_asked = 0;
    g_caught = 0;
    SimSetWaitCancel(c.cancel, nullptr);
    struct sigaction action = {}, before = {};
    if (c.signal_flags >= 0) {
        action.sa_handler = OnAlarm;
        action.sa_flags = c.signal_flags;
        sigaction(SIGALRM, &action, &before);
        itimerval in100ms = {{0, 0}, {0, 100000}};
        setitimer(ITIMER_REAL, &in100ms, nullptr);
    }
    testing::internal::CaptureStderr();
    errno = 0;
    dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    int openErrno = errno;
    testing::internal::GetCapturedStderr();
    {
        std::lock_guard<std::mutex> hold(lock);
        returned = true;
    }
    done.notify_all();
    letGo.join();
    if (c.signal_flags >= 0) {
        sigaction(SIGALRM, &before, nullptr);
        EXPECT_EQ(g_caught, 1);
    }
    if (c.opened) {
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(Kept1A02(), 6) << "the file as the other process left it";
        hid_close(dev);
    } else {
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(openErrno, EINTR);
        EXPECT_EQ(Kept1A02(), 0) << "nothing loaded";
        hid_close(dev);
    }
    EXPECT_TRUE(LockFree());
}

INSTANTIATE_TEST_SUITE_P(Waits, StateWaitTest, testing::ValuesIn(kWaits), CaseName());

// The reasons a program's save-failure handler was given, in order.
std::vector<std::string> g_saveFailures;
void OnSaveFailure(const char *reason, void *arg)
{
    EXPECT_EQ(arg, &g_saveFailures);
    g_saveFailures.push_back(reason);
}

struct SaveFailureCase {
    const char *name;
    void (*spoil)(const std::string &file, const char *dir); // done while the device is open
    const char *reason;                                        // in the handler's line
    const char *refusal; // SimLastRefusal's at the next open (null: the open gets through)
};

const SaveFailureCase kSaveFailures[] = {
    {"FolderRemoved", [](const std::string &, const char *dir) { std::filesystem::remove_all(dir); },
     "cannot be saved: cannot write in", nullptr},
    {"FileIsAFolder",
     [](const std::string &file, const char *) {
         std::filesystem::remove(file);
         std::filesystem::create_directories(file + "/inside");
     },
     "cannot be saved: cannot replace it", "is refused: not a plain file"},
};

class SaveFailureTest : public StateLockTest, public testing::WithParamInterface<SaveFailureCase> {
protected:
    void TearDown() override
    {
        SimSetSaveFailure(nullptr, nullptr);
        g_saveFailures.clear();
        StateLockTest::TearDown();
    }
};

// With the program's handler, a save that fails is told to it and the program goes on: the
// handle is closed, nothing printed, the lock let go; the next open tells its own refusal.
TEST_P(SaveFailureTest, GoesToTheProgramsHandler)
{
    const SaveFailureCase &c = GetParam();
    Start();
    SimSetSaveFailure(OnSaveFailure, &g_saveFailures);
    hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(SimLastRefusal(), nullptr) << "an open that got through";
    c.spoil(file_, dir_);
    testing::internal::CaptureStderr();
    hid_close(dev);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(g_saveFailures.size(), 1u);
    EXPECT_THAT(g_saveFailures[0], testing::HasSubstr(file_ + " " + c.reason));
    EXPECT_TRUE(LockFree());
    EXPECT_EQ(Write(dev, {0x00, 0x01, 0x02, 0x00, 0x0A, 0x1A}), -1) << "the handle is closed";

    std::filesystem::create_directories(dir_);
    testing::internal::CaptureStderr();
    errno = 0;
    dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
    int openErrno = errno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (c.refusal == nullptr) {
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(SimLastRefusal(), nullptr);
        hid_close(dev);
    } else {
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(openErrno, EIO);
        ASSERT_NE(SimLastRefusal(), nullptr);
        EXPECT_THAT(SimLastRefusal(), testing::HasSubstr("the state file " + file_ + " " + c.refusal));
        // Another thread's opens have reasons of their own; this one's next open clears it.
        const char *there = "not run";
        std::thread([&] { there = SimLastRefusal(); }).join();
        EXPECT_EQ(there, nullptr);
        EXPECT_EQ(hid_open_path("hidctl-sim:0451:6401:9"), nullptr);
        EXPECT_EQ(SimLastRefusal(), nullptr) << "refused for its path, not for the file";
    }
    EXPECT_EQ(g_saveFailures.size(), 1u);
    EXPECT_TRUE(LockFree());
}

// With no handler the emulator's programs stay as they were: the reason on standard error and
// exit status 1.
TEST_P(SaveFailureTest, EndsAProgramWithNoHandler)
{
    const SaveFailureCase &c = GetParam();
    Start();
    // The whole run in the death test's child, which takes the lock itself: a forked child
    // never saves what it inherited.
    EXPECT_EXIT(
        {
            hid_device *dev = hid_open_path(hidsim::SIM_DEVICE_PATH);
            if (dev == nullptr)
                _exit(3);
            c.spoil(file_, dir_);
            hid_close(dev);
            _exit(0);
        },
        testing::ExitedWithCode(1), std::string("hidctl-sim: the state file ") + file_ + " " + c.reason);
    std::filesystem::create_directories(dir_);
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveFailureTest, testing::ValuesIn(kSaveFailures), CaseName());

} // namespace
