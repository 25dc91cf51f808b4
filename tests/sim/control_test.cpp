// The emulator's control channel (HIDCTL_SIM_CONTROL): lines on its socket unplug, plug and
// fault one emulated unit, seen through hid_enumerate, the hid_* calls on open handles and the
// library; units that start unplugged (HIDCTL_SIM_UNPLUGGED) until the socket plugs them; a
// path it cannot listen on refuses the set-up; the socket is 0600 and goes with the process
// that made it; and the commands are safe against other threads' calls.
#include <errno.h>
#include <hidapi.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "sim_fixture.h"

namespace {

constexpr unsigned UNITS = 4;

std::string PathOf(unsigned unit) // unit from 1
{
    return unit == 1 ? hidsim::SIM_DEVICE_PATH : std::string(hidsim::SIM_DEVICE_PATH) + ":" + std::to_string(unit);
}

// The serials hid_enumerate lists, in order.
std::string Listed()
{
    std::string out;
    hid_device_info *list = hid_enumerate(0x0451, 0x6401);
    for (hid_device_info *d = list; d != nullptr; d = d->next) {
        std::wstring serial(d->serial_number);
        out += (out.empty() ? "" : " ") + std::string(serial.begin(), serial.end());
    }
    hid_free_enumeration(list);
    return out;
}

// A client of the control socket; every read gives up after 5 s, so that a thread that never
// answers fails the test instead of hanging it.
class Client {
public:
    explicit Client(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size());
        timeval limit = {5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    void Send(const std::string &text) { ASSERT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size())); }
    // The next answer line, without its end; "(none)" when nothing came in time.
    std::string Answer()
    {
        std::string line;
        char c;
        while (read(fd_, &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        return "(none)";
    }
    std::string Ask(const std::string &line)
    {
        Send(line + "\n");
        return Answer();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string Folder()
{
    char pattern[] = "/tmp/hidctl-control-XXXXXX";
    return mkdtemp(pattern);
}

// Four units, listening at a socket in a folder of the test's own; the listening stops (and
// the socket goes) at the end.
class ControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("HIDCTL_SIM_STATE");
        folder_ = Folder();
        socket_ = folder_ + "/control";
        setenv("HIDCTL_SIM_CONTROL", socket_.c_str(), 1);
        ASSERT_EQ(SimSetUp(nullptr, nullptr, "4"), nullptr);
        ResetLibraryState();
        ASSERT_EQ(HidLinkInit(), 0);
    }
    void TearDown() override
    {
        unsetenv("HIDCTL_SIM_CONTROL");
        unsetenv("HIDCTL_SIM_UNPLUGGED");
        EXPECT_EQ(SimSetUp(nullptr, nullptr, "4"), nullptr);
        EXPECT_NE(access(socket_.c_str(), F_OK), 0) << "the socket outlived its set-up";
        rmdir(folder_.c_str());
    }

    std::string folder_, socket_;
};

// What one unit answers through the library, on a context of its own: the open's code, then
// the status call's result and code.
std::string ThroughLibrary(unsigned unit)
{
    HidLinkContext *ctx = HidLinkContextNew();
    HidLinkUse(ctx);
    int opened = HidLinkOpenPath(PathOf(unit).c_str());
    std::string out = Line(opened < 0 ? HidLinkLastError() : 0);
    if (opened >= 0) {
        uint8_t hw = 0xEE, sys = 0xEE, main = 0xEE;
        int r = GetStatus(&hw, &sys, &main);
        out += " " + Line(r, HidLinkLastError());
        HidLinkClose();
    }
    HidLinkUse(nullptr);
    HidLinkContextFree(ctx);
    return out;
}

TEST_F(ControlTest, UnplugAndPlugOneUnit)
{
    Client control(socket_);
    ASSERT_TRUE(control.connected());
    hid_device *held = hid_open_path(PathOf(2).c_str());
    ASSERT_NE(held, nullptr);
    // A value unit 2 holds: 0x1A11 index 5.
    HidLinkContext *ctx = HidLinkContextNew();
    HidLinkUse(ctx);
    ASSERT_EQ(HidLinkOpenPath(PathOf(3).c_str()), 0);
    ASSERT_EQ(Set1A11(5, 0x12345678, 1), 12);
    HidLinkClose();
    HidLinkUse(nullptr);

    EXPECT_EQ(control.Ask("unplug 3"), "ok");
    EXPECT_EQ(control.Ask("unplug 2"), "ok");
    EXPECT_EQ(Listed(), "SIM0001 SIM0004");
    errno = 0;
    EXPECT_EQ(hid_open_path(PathOf(2).c_str()), nullptr);
    EXPECT_EQ(errno, ENODEV);
    unsigned char report[65] = {0};
    EXPECT_EQ(hid_write(held, report, sizeof report), -1);
    EXPECT_EQ(hid_read_timeout(held, report, 64, 0), -1);
    EXPECT_EQ(ThroughLibrary(3), Line(HIDLINK_E_NO_DEVICE));
    EXPECT_EQ(ThroughLibrary(1), "0 0 0") << "another unit goes on";
    EXPECT_EQ(control.Ask("unplug 2"), "ok") << "a unit unplugged twice";

    EXPECT_EQ(control.Ask("plug 2"), "ok");
    EXPECT_EQ(control.Ask("plug 3"), "ok");
    EXPECT_EQ(Listed(), "SIM0001 SIM0002 SIM0003 SIM0004");
    // The handle open across the unplug stays dead, and does not keep the unit from opening.
    EXPECT_EQ(hid_write(held, report, sizeof report), -1);
    EXPECT_EQ(hid_read_timeout(held, report, 64, 0), -1);
    EXPECT_EQ(ThroughLibrary(2), "0 0 0");
    hid_close(held);
    EXPECT_EQ(ThroughLibrary(2), "0 0 0");
    // Unit 3 came back at power-on.
    HidLinkUse(ctx);
    ASSERT_EQ(HidLinkOpenPath(PathOf(3).c_str()), 0);
    uint32_t value = 0xEEEEEEEE;
    int extra = -1;
    EXPECT_EQ(Line(Get1A11(5, &value, &extra), value, extra), "0 0 0");
    HidLinkClose();
    HidLinkUse(nullptr);
    HidLinkContextFree(ctx);
}

// Units named by HIDCTL_SIM_UNPLUGGED are absent from the set-up on, as unplugged ones, and
// plug attaches them at power-on; the others are as ever.
TEST_F(ControlTest, UnitsStartUnpluggedUntilPlugged)
{
    HidLinkContext *ctx = HidLinkContextNew();
    HidLinkUse(ctx);
    ASSERT_EQ(HidLinkOpenPath(PathOf(4).c_str()), 0);
    ASSERT_EQ(Set1A11(5, 0x12345678, 1), 12); // held by unit 4 before the set-up
    HidLinkClose();
    HidLinkUse(nullptr);
    HidLinkContextFree(ctx);

    setenv("HIDCTL_SIM_UNPLUGGED", "2,4", 1);
    ASSERT_EQ(SimSetUp(nullptr, nullptr, "4"), nullptr);
    EXPECT_EQ(Listed(), "SIM0001 SIM0003");
    errno = 0;
    EXPECT_EQ(hid_open_path(PathOf(4).c_str()), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(ThroughLibrary(2), Line(HIDLINK_E_NO_DEVICE));
    EXPECT_EQ(ThroughLibrary(3), "0 0 0");

    Client control(socket_);
    EXPECT_EQ(control.Ask("plug 4"), "ok");
    EXPECT_EQ(Listed(), "SIM0001 SIM0003 SIM0004");
    EXPECT_EQ(ThroughLibrary(4), "0 0 0");
    ctx = HidLinkContextNew();
    HidLinkUse(ctx);
    ASSERT_EQ(HidLinkOpenPath(PathOf(4).c_str()), 0);
    uint32_t value = 0xEEEEEEEE;
    int extra = -1;
    EXPECT_EQ(Line(Get1A11(5, &value, &extra), value, extra), "0 0 0") << "unit 4 came at power-on";
    HidLinkClose();
    HidLinkUse(nullptr);
    HidLinkContextFree(ctx);
    EXPECT_EQ(control.Ask("plug 2"), "ok");
    EXPECT_EQ(Listed(), "SIM0001 SIM0002 SIM0003 SIM0004");
}

// HIDCTL_SIM_UNPLUGGED's text: unit numbers of the set-up, separated by commas. A text refused
// sets nothing, and refuses the set-up naming the variable, the devices left as they were.
TEST(ControlUnplugged, Texts)
{
    struct Case {
        const char *text;
        const char *unplugged; // units 1-4, "x" unplugged; null: refused
    } cases[] = {
        {nullptr, "...."}, {"", "...."}, {"2,3", ".xx."}, {"4", "...x"}, {"1,1", "x..."}, {"04", "...x"},
        {"0", nullptr}, {"5", nullptr}, {"2x", nullptr}, {",", nullptr}, {"2,", nullptr}, {",2", nullptr},
        {" 2", nullptr}, {"2, 3", nullptr}, {"-1", nullptr}, {"+2", nullptr}, {"2;3", nullptr},
        {"99999999999999999999", nullptr},
    };
    for (const Case &c : cases) {
        bool unplugged[4] = {false, false, false, false};
        std::string why;
        bool ok = hidsim::ParseUnplugged(c.text, 4, unplugged, &why);
        std::string got;
        for (bool u : unplugged)
            got += u ? 'x' : '.';
        const char *name = c.text ? c.text : "(null)";
        EXPECT_EQ(ok, c.unplugged != nullptr) << name << ": " << why;
        EXPECT_EQ(got, c.unplugged ? c.unplugged : "....") << name;
    }

    unsetenv("HIDCTL_SIM_STATE");
    unsetenv("HIDCTL_SIM_CONTROL");
    ASSERT_EQ(SimSetUp(nullptr, nullptr, "3"), nullptr);
    setenv("HIDCTL_SIM_UNPLUGGED", "4", 1);
    const char *reason = SimSetUp(nullptr, nullptr, "3");
    ASSERT_NE(reason, nullptr);
    EXPECT_NE(std::string(reason).find("HIDCTL_SIM_UNPLUGGED=\"4\" is refused"), std::string::npos) << reason;
    EXPECT_EQ(Listed(), "SIM0001 SIM0002 SIM0003");
    unsetenv("HIDCTL_SIM_UNPLUGGED");
    EXPECT_EQ(SimSetUp(nullptr, nullptr, "4"), nullptr);
}

// The disconnect fault's unit comes back with plug too, at power-on.
TEST_F(ControlTest, PlugBringsBackAUnitTheDisconnectFaultTook)
{
    Client control(socket_);
    EXPECT_EQ(control.Ask("faults 4 disconnect=1"), "ok");
    EXPECT_EQ(ThroughLibrary(4), Line(0, -1, HIDLINK_E_WRITE));
    EXPECT_EQ(Listed(), "SIM0001 SIM0002 SIM0003");
    EXPECT_EQ(control.Ask("faults 4"), "ok");
    EXPECT_EQ(control.Ask("plug 4"), "ok");
    EXPECT_EQ(ThroughLibrary(4), "0 0 0");
}

TEST_F(ControlTest, FaultsForOneUnitOnly)
{
    Client control(socket_);
    EXPECT_EQ(control.Ask("faults 2 error=1+"), "ok");
    EXPECT_EQ(ThroughLibrary(2), Line(0, -1, HIDLINK_E_DEVICE_ERROR));
    EXPECT_EQ(ThroughLibrary(1), "0 0 0");
    EXPECT_EQ(ThroughLibrary(3), "0 0 0");
    EXPECT_EQ(control.Ask("faults 2 "), "ok") << "an empty text clears them";
    EXPECT_EQ(ThroughLibrary(2), "0 0 0");
    EXPECT_EQ(control.Ask("faults 2 error=1+"), "ok");
    EXPECT_EQ(control.Ask("faults 2"), "ok") << "no text clears them too";
    EXPECT_EQ(ThroughLibrary(2), "0 0 0");
}

// Lines refused: each an error line, and nothing changed (every unit listed and answering,
// none with a fault).
TEST_F(ControlTest, RefusedLinesChangeNothing)
{
    const char *lines[] = {"", "unplug", "unplug 0", "unplug 5", "unplug 2x", "unplug -1", "unplug  2", "plug",
                           "plug 99999999999999999999", "faults", "faults 0 noack", "faults 2 bogus=1",
                           "faults 2 error=1,error=2", "reboot 1", "UNPLUG 1", "unplug 1 2"};
    Client control(socket_);
    for (const char *line : lines) {
        std::string answer = control.Ask(line);
        EXPECT_EQ(answer.rfind("error: ", 0), 0u) << '"' << line << "\" answered " << answer;
    }
    EXPECT_EQ(Listed(), "SIM0001 SIM0002 SIM0003 SIM0004");
    for (unsigned unit = 1; unit <= UNITS; ++unit)
        EXPECT_EQ(ThroughLibrary(unit), "0 0 0") << "unit " << unit;
}

// Several lines in one write (with CR LF ends) are answered in order; two clients at once are
// each answered; a line too long is an error and drops its client, not the others.
TEST_F(ControlTest, LinesAndClients)
{
    Client first(socket_), second(socket_);
    first.Send("unplug 1\r\nbogus\nplug 1\n");
    EXPECT_EQ(first.Answer(), "ok");
    EXPECT_EQ(first.Answer().rfind("error: ", 0), 0u);
    EXPECT_EQ(first.Answer(), "ok");
    EXPECT_EQ(second.Ask("unplug 4"), "ok");
    EXPECT_EQ(Listed(), "SIM0001 SIM0002 SIM0003");
    second.Send(std::string(5000, 'x'));
    EXPECT_EQ(second.Answer().rfind("error: ", 0), 0u);
    EXPECT_EQ(second.Answer(), "(none)") << "dropped";
    EXPECT_EQ(first.Ask("plug 4"), "ok");
    EXPECT_EQ(Listed(), "SIM0001 SIM0002 SIM0003 SIM0004");
}

TEST_F(ControlTest, SocketIsTheOwnersOnly)
{
    struct stat st;
    ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A forked child that exits leaves its parent's socket; a process that made its own removes
// it at exit.
TEST_F(ControlTest, SocketGoesWithTheProcessThatMadeIt)
{
    pid_t child = fork();
    if (child == 0)
        exit(0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Client control(socket_);
    EXPECT_EQ(control.Ask("plug 1"), "ok") << "the parent's socket outlived the child";

    std::string own = folder_ + "/child";
    child = fork();
    if (child == 0) {
        // The parent's socket is closed in here (its thread is the parent's), and one made.
        setenv("HIDCTL_SIM_CONTROL", own.c_str(), 1);
        bool made = SimSetUp(nullptr, nullptr, "4") == nullptr && access(own.c_str(), F_OK) == 0;
        exit(made ? 0 : 3);
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access(own.c_str(), F_OK), 0) << "the child's socket outlived it";
    EXPECT_EQ(control.Ask("unplug 1"), "ok");
    EXPECT_EQ(control.Ask("plug 1"), "ok");
}

// A socket left by a process that ended (nobody listens) is taken over.
TEST(ControlPath, AbandonedSocketIsReplaced)
{
    unsetenv("HIDCTL_SIM_STATE");
    std::string folder = Folder(), path = folder + "/control";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(fd);
    setenv("HIDCTL_SIM_CONTROL", path.c_str(), 1);
    ASSERT_EQ(SimSetUp(nullptr, nullptr, "2"), nullptr);
    {
        Client control(path);
        EXPECT_EQ(control.Ask("unplug 2"), "ok");
    }
    unsetenv("HIDCTL_SIM_CONTROL");
    EXPECT_EQ(SimSetUp(nullptr, nullptr, "2"), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    rmdir(folder.c_str());
}

// A path given from the program's folder is removed where it was made, after the program has
// moved to another folder.
TEST(ControlPath, RelativePathRemovedAfterAChange)
{
    unsetenv("HIDCTL_SIM_STATE");
    std::string folder = Folder();
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    setenv("HIDCTL_SIM_CONTROL", "control", 1);
    ASSERT_EQ(SimSetUp(nullptr, nullptr, "2"), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    {
        Client control(folder + "/control");
        EXPECT_EQ(control.Ask("unplug 1"), "ok");
    }
    unsetenv("HIDCTL_SIM_CONTROL");
    EXPECT_EQ(SimSetUp(nullptr, nullptr, "2"), nullptr);
    EXPECT_NE(access((folder + "/control").c_str(), F_OK), 0);
    ASSERT_EQ(chdir(before), 0);
    rmdir(folder.c_str());
}

// Paths the emulator cannot listen on: the set-up is refused, naming the variable, and
// leaves everything as it was: a file in the way untouched, the socket listened on before
// still answering.
TEST(ControlPath, UnusablePathRefusesTheSetUp)
{
    unsetenv("HIDCTL_SIM_STATE");
    std::string folder = Folder();
    std::string good = folder + "/control", file = folder + "/file";
    std::ofstream(file) << "mine\n";
    setenv("HIDCTL_SIM_CONTROL", good.c_str(), 1);
    ASSERT_EQ(SimSetUp(nullptr, nullptr, "3"), nullptr);
    Client control(good);
    ASSERT_EQ(control.Ask("unplug 3"), "ok");

    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"no such folder", folder + "/none/control"},
        {"a regular file in the way", file},
        {"a folder in the way", folder},
        {"longer than a socket path", folder + "/" + std::string(120, 'x')},
        {"a read-only folder's", "/proc/control"},
    };
    for (const Case &c : cases) {
        setenv("HIDCTL_SIM_CONTROL", c.path.c_str(), 1);
        const char *reason = SimSetUp(nullptr, nullptr, "1");
        ASSERT_NE(reason, nullptr) << c.name;
        EXPECT_NE(std::string(reason).find("HIDCTL_SIM_CONTROL"), std::string::npos) << c.name << ": " << reason;
        EXPECT_EQ(hidsim::SimDeviceCount(), 3u) << c.name << ": the device count was changed";
        EXPECT_EQ(Listed(), "SIM0001 SIM0002") << c.name << ": the devices were changed";
        EXPECT_EQ(control.Ask("plug 3"), "ok") << c.name;
        EXPECT_EQ(control.Ask("unplug 3"), "ok") << c.name;
    }
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "mine");

    unsetenv("HIDCTL_SIM_CONTROL");
    EXPECT_EQ(SimSetUp(nullptr, nullptr, "3"), nullptr);
    EXPECT_NE(access(good.c_str(), F_OK), 0);
    unlink(file.c_str());
    rmdir(folder.c_str());
}

// One thread drives unit 1 and another unit 2 without pause while the socket unplugs and
// plugs unit 2 again and again: unit 1 never fails, unit 2 fails only while it is out, and
// comes back each time (its thread reopens it).
TEST_F(ControlTest, SafeAgainstCallsOfOtherThreads)
{
    std::atomic<bool> stop{false};
    std::atomic<unsigned> failures1{0}, rounds1{0}, reopened2{0};
    std::thread steady([&] {
        HidLinkContext *ctx = HidLinkContextNew();
        HidLinkUse(ctx);
        if (HidLinkOpenPath(PathOf(1).c_str()) != 0) {
            failures1 = 1000000;
            return;
        }
        for (unsigned k = 0; !stop; ++k) {
            uint32_t value = 0;
            int extra = 0;
            if (Set1A11(static_cast<uint8_t>(k), k, 7) != 12 || Get1A11(static_cast<uint8_t>(k), &value, &extra) != 0 ||
                value != k || extra != 7)
                ++failures1;
            ++rounds1;
        }
        HidLinkClose();
        HidLinkUse(nullptr);
        HidLinkContextFree(ctx);
    });
    std::thread coming([&] {
        HidLinkContext *ctx = HidLinkContextNew();
        HidLinkUse(ctx);
        bool open = false;
        while (!stop) {
            if (!open) {
                open = HidLinkOpenPath(PathOf(2).c_str()) == 0;
                reopened2 += open;
                continue;
            }
            uint8_t hw, sys, main;
            if (GetStatus(&hw, &sys, &main) != 0) {
                HidLinkClose();
                open = false;
            }
        }
        if (open)
            HidLinkClose();
        HidLinkUse(nullptr);
        HidLinkContextFree(ctx);
    });
    Client control(socket_);
    std::string refused; // the first answer that was not "ok"
    for (int i = 0; i < 200; ++i) {
        std::string answer = control.Ask(i % 2 == 0 ? "unplug 2" : "plug 2");
        if (i % 20 == 0 && answer == "ok")
            answer = control.Ask("faults 1 ");
        if (answer != "ok" && refused.empty())
            refused = answer;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop = true;
    steady.join();
    coming.join();
    EXPECT_EQ(refused, "");
    EXPECT_EQ(failures1.load(), 0u);
    EXPECT_GT(rounds1.load(), 0u);
    EXPECT_GT(reopened2.load(), 10u) << "unit 2 came back and was opened again";
}

} // namespace
