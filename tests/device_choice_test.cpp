// Choosing a device: the list of attached devices, opening one by its path, and the hold that
// keeps a second process off a device another one has open.
#include "fixture.h"
#include "private_node.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

using DeviceChoiceTest = ClosedLinkTest;

// A record as the list leaves it, or "~" when the list did not touch it.
std::string Shown(const HidLinkDevice &d)
{
    HidLinkDevice untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    if (std::memcmp(&d, &untouched, sizeof d) == 0)
        return "~";
    return std::string(d.path) + " | " + d.serial + " | " + std::to_string(d.interface_number) +
           " | " + std::to_string(d.release_number);
}

struct ListCase {
    const char *name;
    std::vector<fake::Device> devices;
    int capacity;
    int result;
    Lines records; // all three records offered, whatever the capacity
};

class ListTest : public DeviceChoiceTest, public testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, FillsUpToTheCapacityAndCountsAll)
{
    const ListCase &c = GetParam();
    fake::state().devices = c.devices;
    HidLinkDevice records[3];
    std::memset(records, 0xEE, sizeof records);
    int result = 0;
    EXPECT_EQ(CaptureOutput([&] { result = HidLinkListDevices(records, c.capacity); }), "");
    EXPECT_EQ(result, c.result);
    EXPECT_THAT((Lines{Shown(records[0]), Shown(records[1]), Shown(records[2])}),
                testing::ElementsAreArray(c.records));
    EXPECT_THAT(fake::state().opened_paths, IsEmpty());
    EXPECT_THAT(fake::written(), IsEmpty());
}

const std::vector<fake::Device> kThree = {{"/dev/hidraw4", 0, true, L"A1", 0x0100},
                                          {"1-2:1.0", -1, true, L"", 0x0203},
                                          {"/dev/hidraw7", 1, true, L"\u00e9\u20ac\U0001F600", 0xFFFF}};

INSTANTIATE_TEST_SUITE_P(
    Enumerations, ListTest,
    testing::Values(
        ListCase{"none", {}, 3, 0, {"~", "~", "~"}},
        ListCase{"one", {{"/dev/hidraw0", 0, true, L"SN-0042", 0x0110}}, 3, 1,
                 {"/dev/hidraw0 | SN-0042 | 0 | 272", "~", "~"}},
        ListCase{"threeInOrder", kThree, 3, 3,
                 {"/dev/hidraw4 | A1 | 0 | 256", "1-2:1.0 |  | -1 | 515",
                  "/dev/hidraw7 | \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 | 1 | 65535"}},
        ListCase{"capacityBelowTheCount", kThree, 2, 3,
                 {"/dev/hidraw4 | A1 | 0 | 256", "1-2:1.0 |  | -1 | 515", "~"}},
        ListCase{"capacityZero", kThree, 0, 3, {"~", "~", "~"}},
        ListCase{"negativeCapacity", kThree, -1, -1, {"~", "~", "~"}},
        ListCase{"surrogateAndBeyondUnicode", {{"p", 0, true, std::wstring{L'a', wchar_t(0xD800), wchar_t(0x110000)}}}, 1, 1,
                 {"p | a\xEF\xBF\xBD\xEF\xBF\xBD | 0 | 0", "~", "~"}}),
    CaseName());

TEST_F(DeviceChoiceTest, ListCutsLongPathsAndSerialsAtACharacterAndAlwaysEndsThem)
{
    std::string longPath = "/dev/" + std::string(300, 'p');
    // 62 ASCII bytes leave one byte of the 63: the three bytes of the euro sign do not fit.
    std::wstring serial = std::wstring(62, L'x') + L"\u20ac";
    fake::state().devices = {{longPath, 0, true, serial, 1}};
    HidLinkDevice d;
    std::memset(&d, 0xEE, sizeof d);
    ASSERT_EQ(HidLinkListDevices(&d, 1), 1);
    EXPECT_EQ(std::string(d.path), longPath.substr(0, 255));
    EXPECT_EQ(std::string(d.serial), std::string(62, 'x'));
}

TEST_F(DeviceChoiceTest, ListRefusesANullArrayAndAHidLibraryThatCannotStart)
{
    fake::state().devices = kThree;
    EXPECT_EQ(HidLinkListDevices(nullptr, 1), -1);
    EXPECT_EQ(HidLinkListDevices(nullptr, 0), 3);
    fake::state().init_result = -1;
    HidLinkDevice d;
    EXPECT_EQ(HidLinkListDevices(&d, 1), -1);
}

struct OpenPathCase {
    const char *name;
    const char *path;
    int result;
    const char *output;
    Lines opened;
};

class OpenPathTest : public DeviceChoiceTest, public testing::WithParamInterface<OpenPathCase> {};

TEST_P(OpenPathTest, OpensExactlyThatDevice)
{
    const OpenPathCase &c = GetParam();
    fake::state().devices = {{"/dev/hidraw1", 1, true}, {"/dev/hidraw2", 0, true},
                             {"/dev/hidraw3", 0, false}};
    int result = 0;
    EXPECT_EQ(CaptureOutput([&] { result = HidLinkOpenPath(c.path); }), c.output);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(HidLinkIsConnected(), c.result == 0 ? 1 : 0);
    EXPECT_EQ(DeviceHandle == nullptr, c.result != 0);
    EXPECT_EQ(fake::state().opened_paths, c.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenPathTest,
    testing::Values(
        OpenPathCase{"notInterfaceZero", "/dev/hidraw1", 0, "", {"/dev/hidraw1"}},
        OpenPathCase{"laterInTheList", "/dev/hidraw2", 0, "", {"/dev/hidraw2"}},
        OpenPathCase{"unknown", "/dev/hidraw9", -1, "ERROR::no 0451:6401 device at /dev/hidraw9\n", {}},
        OpenPathCase{"null", nullptr, -1, "ERROR::no device path given\n", {}},
        OpenPathCase{"refused", "/dev/hidraw3", -1,
                     "ERROR::cannot open device /dev/hidraw3: the HID library refused it\n",
                     {"/dev/hidraw3"}}),
    CaseName());

TEST_F(DeviceChoiceTest, OpenPathClosesTheConnectionOpenBefore)
{
    fake::state().devices = {{"/dev/hidraw1", 0, true}, {"/dev/hidraw2", 0, true}};
    ASSERT_EQ(HidLinkOpenPath("/dev/hidraw1"), 0);
    hid_device_ *first = DeviceHandle;
    ASSERT_EQ(HidLinkOpenPath("/dev/hidraw2"), 0);
    EXPECT_NE(DeviceHandle, first);
    ASSERT_EQ(CaptureOutput([] { EXPECT_EQ(HidLinkOpenPath("/dev/hidraw9"), -1); }),
              "ERROR::no 0451:6401 device at /dev/hidraw9\n");
    EXPECT_EQ(DeviceHandle, nullptr);
    EXPECT_EQ(HidLinkWrite(), -1); // nothing left open; the fake notes any handle used after close
}

TEST_F(DeviceChoiceTest, HidLinkInitFailureRefusesOpenPath)
{
    fake::state().devices = {{"/dev/hidraw1", 0, true}};
    fake::state().init_result = -1;
    EXPECT_EQ(CaptureOutput([] { EXPECT_EQ(HidLinkOpenPath("/dev/hidraw1"), -1); }),
              "ERROR::cannot open device /dev/hidraw1: the HID library could not be set up\n");
}

// ---- The hold: a real character device stands in for a hidraw node ----
// Each test below makes a pseudo-terminal of its own and uses its node, so that no other
// process meets the lock: not a test run in parallel, nor another run of the suite (a shared
// node such as /dev/null would be locked by whichever run got to it first).

bool LockedByOthers(const char *node)
{
    int fd = open(node, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

TEST_F(DeviceChoiceTest, TheHoldLastsUntilCloseOrALostConnection)
{
    PrivateNode pty;
    ASSERT_FALSE(pty.path.empty()) << "no pseudo-terminal to stand in for a device node";
    const char *node = pty.path.c_str();
    fake::state().devices = {{node, 0, true}};
    struct Ending {
        const char *name;
        std::function<void()> end;
    };
    const Ending endings[] = {
        {"close", [] { HidLinkClose(); }},
        {"failedWrite", [] { fake::state().fail_writes = {0}; HidLinkWrite(); }},
        {"failedRead", [] { fake::state().replies.push_back(fake::failure()); HidLinkRead(); }},
    };
    for (const Ending &e : endings) {
        fake::state().writes.clear();
        fake::state().fail_writes.clear();
        EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(HidLinkOpenPath(node), 0); }), "") << e.name;
        EXPECT_TRUE(LockedByOthers(node)) << e.name;
        e.end();
        EXPECT_EQ(HidLinkIsConnected(), 0) << e.name;
        EXPECT_FALSE(LockedByOthers(node)) << e.name;
    }
    // HidLinkOpen takes the same hold; opening again in this process lets go of the old one.
    EXPECT_EQ(CaptureOutput([] { EXPECT_EQ(HidLinkOpen(), 0); }), "MY_VID is 1105\nMY_PID is 25601\n0\n");
    EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(HidLinkOpenPath(node), 0); }), "");
    EXPECT_TRUE(LockedByOthers(node));
}

TEST_F(DeviceChoiceTest, AnotherProcessHoldingTheDeviceIsNamedAndItsDeathFreesIt)
{
    PrivateNode pty;
    ASSERT_FALSE(pty.path.empty()) << "no pseudo-terminal to stand in for a device node";
    const char *node = pty.path.c_str();
    fake::state().devices = {{node, 0, true}};
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(node, O_RDONLY | O_NOCTTY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        (void)!write(ready[1], "x", 1);
        for (;;)
            pause();
    }
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            if (pid > 0 && kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
        }
    } reaper{holder};
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);

    std::string inUse = "ERROR::device " + pty.path + " is in use by process " + std::to_string(holder) + "\n";
    int result = 0;
    EXPECT_EQ(CaptureOutput([&] { result = HidLinkOpenPath(node); }), inUse);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(HidLinkIsConnected(), 0);
    EXPECT_EQ(CaptureOutput([&] { result = HidLinkOpen(); }),
              "MY_VID is 1105\nMY_PID is 25601\n0\n" + inUse);
    EXPECT_EQ(result, -1);
    EXPECT_THAT(fake::state().opened_paths, IsEmpty()); // refused before hidapi opened anything

    kill(holder, SIGKILL);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    reaper.pid = 0;
    EXPECT_EQ(CaptureOutput([&] { result = HidLinkOpenPath(node); }), "");
    EXPECT_EQ(result, 0);
    EXPECT_THAT(fake::state().opened_paths, ElementsAre(node));
}

TEST_F(DeviceChoiceTest, AForkedChildNeitherKeepsNorEndsTheHold)
{
    PrivateNode pty;
    ASSERT_FALSE(pty.path.empty()) << "no pseudo-terminal to stand in for a device node";
    const char *node = pty.path.c_str();
    fake::state().devices = {{node, 0, true}};
    ASSERT_EQ(CaptureOutput([&] { EXPECT_EQ(HidLinkOpenPath(node), 0); }), "");

    // A child forked while the device is open shares the locked file; its close lets go of its
    // copy only. (It answers through a pipe: under a memory checker its exit status is the
    // checker's.)
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HidLinkClose();
        (void)!write(answer[1], LockedByOthers(node) ? "held" : "free", 4);
        _exit(0);
    }
    char seen[5] = "";
    EXPECT_EQ(read(answer[0], seen, 4), 4);
    close(answer[0]);
    close(answer[1]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_STREQ(seen, "held") << "the child's close ended the hold";
    EXPECT_TRUE(LockedByOthers(node));

    // The holder's close ends the hold although a child it forked still has the file open.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        (void)!write(ready[1], "x", 1);
        for (;;)
            pause();
    }
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    HidLinkClose();
    EXPECT_FALSE(LockedByOthers(node));
    kill(child, SIGKILL);
    EXPECT_EQ(waitpid(child, nullptr, 0), child);
}

} // namespace

namespace {

// A udev SYMLINK (/dev/hidctl/UNIT7 -> ../hidraw3) names the listed node it points at: the
// open goes to the listed path, under that node's hold. A link to nothing listed is refused
// with the path as given.
TEST_F(DeviceChoiceTest, ASymbolicLinkToAListedNodeOpensThatNode)
{
    PrivateNode pty;
    ASSERT_FALSE(pty.path.empty());
    char folder[] = "/tmp/hidctl-links.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string link = std::string(folder) + "/UNIT7";
    std::string stray = std::string(folder) + "/STRAY";
    ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", stray.c_str()), 0);
    fake::state().devices = {{"/dev/hidraw0", 0, true}, {pty.path, 0, true}};

    EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(HidLinkOpenPath(link.c_str()), 0); }), "");
    EXPECT_THAT(fake::state().opened_paths, ElementsAre(pty.path));
    EXPECT_TRUE(LockedByOthers(pty.path.c_str()));
    HidLinkClose();
    EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(HidLinkOpenPath(stray.c_str()), -1); }),
              "ERROR::no 0451:6401 device at " + stray + "\n");
    EXPECT_EQ(HidLinkLastError(), HIDLINK_E_NO_DEVICE);
    unlink(link.c_str());
    unlink(stray.c_str());
    rmdir(folder);
}

} // namespace

namespace {

// Exact fits and one byte over, for each length of UTF-8 sequence: a serial keeps at most 63
// bytes and never a part of a character; a path at most 255 bytes.
struct CutCase {
    const char *name;
    std::string path;
    std::wstring serial;
    std::string shownPath;
    std::string shownSerial;
};

class ListCutTest : public DeviceChoiceTest, public testing::WithParamInterface<CutCase> {};

TEST_P(ListCutTest, KeepsWhatFitsWhole)
{
    const CutCase &c = GetParam();
    fake::state().devices = {{c.path, 0, true, c.serial, 1}};
    HidLinkDevice d;
    std::memset(&d, 0xEE, sizeof d);
    ASSERT_EQ(HidLinkListDevices(&d, 1), 1);
    EXPECT_EQ(std::string(d.path), c.shownPath);
    EXPECT_EQ(std::string(d.serial), c.shownSerial);
}

const std::string P255 = "/dev/" + std::string(250, 'p');
const std::string X59(59, 'x'), X60(60, 'x'), X61(61, 'x'), X62(62, 'x'), X63(63, 'x');

INSTANTIATE_TEST_SUITE_P(
    Boundaries, ListCutTest,
    testing::Values(
        CutCase{"path255Whole", P255, L"s", P255, "s"},
        CutCase{"path256Cut", P255 + "q", L"s", P255, "s"},
        CutCase{"ascii63Whole", "/dev/hidraw0", std::wstring(63, L'x'), "/dev/hidraw0", X63},
        CutCase{"ascii64Cut", "/dev/hidraw0", std::wstring(64, L'x'), "/dev/hidraw0", X63},
        CutCase{"twoBytesFit", "/dev/hidraw0", std::wstring(61, L'x') + L"\u00e9", "/dev/hidraw0",
                X61 + "\xc3\xa9"},
        CutCase{"twoBytesOver", "/dev/hidraw0", std::wstring(62, L'x') + L"\u00e9", "/dev/hidraw0", X62},
        CutCase{"threeBytesFit", "/dev/hidraw0", std::wstring(60, L'x') + L"\u20ac", "/dev/hidraw0",
                X60 + "\xe2\x82\xac"},
        CutCase{"threeBytesOver", "/dev/hidraw0", std::wstring(61, L'x') + L"\u20ac", "/dev/hidraw0", X61},
        CutCase{"fourBytesFit", "/dev/hidraw0", std::wstring(59, L'x') + L"\U0001F600", "/dev/hidraw0",
                X59 + "\xf0\x9f\x98\x80"},
        CutCase{"fourBytesOver", "/dev/hidraw0", std::wstring(60, L'x') + L"\U0001F600", "/dev/hidraw0",
                X60},
        CutCase{"surrogateReplaced", "/dev/hidraw0", std::wstring(1, static_cast<wchar_t>(0xD800)),
                "/dev/hidraw0", "\xef\xbf\xbd"},
        CutCase{"beyondUnicodeReplaced", "/dev/hidraw0", std::wstring(1, static_cast<wchar_t>(0x110000)),
                "/dev/hidraw0", "\xef\xbf\xbd"}),
    CaseName());

} // namespace

namespace {

// Nine devices, two sharing a serial: every one is listed in order (the serial twice), the
// count says nine when eight fit, and opening by path reaches each, the twins included.
TEST_F(DeviceChoiceTest, ManyDevicesAndASharedSerial)
{
    std::vector<fake::Device> devices;
    for (int i = 0; i < 9; ++i)
        devices.push_back({"/dev/hidraw" + std::to_string(i), 0, true,
                           i == 7 ? std::wstring(L"UNIT6") : L"UNIT" + std::to_wstring(i), 1});
    fake::state().devices = devices;
    HidLinkDevice list[9];
    std::memset(list, 0xEE, sizeof list);
    ASSERT_EQ(HidLinkListDevices(list, 8), 9);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(std::string(list[i].path), "/dev/hidraw" + std::to_string(i));
    EXPECT_EQ(std::string(list[6].serial), "UNIT6");
    EXPECT_EQ(std::string(list[7].serial), "UNIT6");
    EXPECT_EQ(Shown(list[8]), "~") << "the ninth record was written past the capacity";
    ASSERT_EQ(HidLinkListDevices(list, 9), 9);
    EXPECT_EQ(std::string(list[8].path), "/dev/hidraw8");
    for (int i : {6, 7, 8}) {
        std::string path = "/dev/hidraw" + std::to_string(i);
        EXPECT_EQ(CaptureOutput([&] { EXPECT_EQ(HidLinkOpenPath(path.c_str()), 0); }), "");
        EXPECT_EQ(fake::state().opened_paths.back(), path);
    }
}

} // namespace
