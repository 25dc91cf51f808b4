// The control channel's socket and thread, and its commands (control.h).
#include "control.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace hidsim {

namespace {

constexpr size_t CLIENTS = 8;       // connections served at once; more wait in the backlog
constexpr size_t LINE_LIMIT = 4096;   // a longer line is answered with an error and the client dropped

struct Client {
    int fd = -1;
    std::string pending; // bytes received after the last line end
};

// Where the socket of this process is, for the removal at exit: the last control opened.
char g_exitPath[PATH_MAX];
pid_t g_exitOwner = 0;
pthread_once_t g_exitOnce = PTHREAD_ONCE_INIT;

void RemoveAtExit()
{
    if (g_exitOwner == getpid() && g_exitPath[0] != 0)
        unlink(g_exitPath);
}
void RegisterExit() { atexit(RemoveAtExit); }

std::string Errno(int error) { return strerror(error); }

// A unit number as the client writes it: decimal, from 1 to the device count.
bool ParseUnit(const std::string &text, unsigned *index, std::string *answer)
{
    unsigned count = SimUnits();
    char *end = nullptr;
    unsigned long n = strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != 0 || n < 1 || n > count) {
        *answer = "error: no unit \"" + text + "\": the units are 1 to " + std::to_string(count);
        return false;
    }
    *index = static_cast<unsigned>(n - 1);
    return true;
}

} // namespace

struct Control {
    std::string path;     // as given
    std::string absolute; // the same from the root: the program may change its folder later
    int listener = -1;
    int wake[2] = {-1, -1}; // a byte written to wake[1] stops the thread
    pid_t owner = 0;
    bool running = false; // the thread was started
    pthread_t thread;
    Client clients[CLIENTS];
};

bool ParseUnplugged(const char *text, unsigned count, bool *unplugged, std::string *why)
{
    if (text == nullptr || *text == 0)
        return true;
    std::vector<unsigned> units;
    for (const char *at = text;; ++at) {
        char *end = nullptr;
        unsigned long n = *at >= '0' && *at <= '9' ? strtoul(at, &end, 10) : 0;
        if (n < 1 || n > count || (*end != ',' && *end != 0)) {
            *why = "expected unit numbers from 1 to " + std::to_string(count) + ", separated by commas";
            return false;
        }
        units.push_back(static_cast<unsigned>(n));
        at = end;
        if (*at == 0)
            break;
    }
    for (unsigned unit : units)
        unplugged[unit - 1] = true;
    return true;
}

std::string ControlCommand(const std::string &line)
{
    if (SimUnits() == 0)
        return "error: the emulator is not set up yet";
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::string answer;
    unsigned index;
    if (verb == "unplug" || verb == "plug") {
        if (!ParseUnit(rest, &index, &answer))
            return answer;
        if (!(verb == "plug" ? SimPlug(index) : SimUnplug(index)))
            return "error: unit " + rest + " is not there";
        return "ok";
    }
    if (verb == "faults") {
        size_t gap = rest.find(' ');
        std::string unit = rest.substr(0, gap);
        std::string text = gap == std::string::npos ? "" : rest.substr(gap + 1);
        if (!ParseUnit(unit, &index, &answer))
            return answer;
        Faults faults;
        ParseError error;
        if (!ParseFaults(text.c_str(), &faults, &error))
            return std::string("error: faults \"") + text + "\" are refused: " + error.text;
        if (!SimSetFaults(index, &faults))
            return "error: unit " + unit + " is not there";
        return "ok";
    }
    return "error: unknown command \"" + verb + "\": unplug N, plug N or faults N TEXT";
}

namespace {

void Drop(Client &c)
{
    close(c.fd);
    c.fd = -1;
    c.pending.clear();
}

void Answer(Client &c, const std::string &answer)
{
    std::string out = answer + "\n";
    // A client that does not read its answers is dropped rather than waited for.
    if (send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(out.size()))
        Drop(c);
}

// Takes what a client sent: every whole line answered in order.
void Serve(Client &c)
{
    char buffer[1024];
    ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        Drop(c);
        return;
    }
    c.pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while (c.fd >= 0 && (end = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, end);
        c.pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        Answer(c, ControlCommand(line));
    }
    if (c.fd >= 0 && c.pending.size() > LINE_LIMIT) {
        Answer(c, "error: a line longer than " + std::to_string(LINE_LIMIT) + " bytes");
        if (c.fd >= 0)
            Drop(c);
    }
}

void *Run(void *arg)
{
    Control &control = *static_cast<Control *>(arg);
    for (;;) {
        pollfd fds[2 + CLIENTS];
        size_t used = 0;
        fds[used++] = {control.wake[0], POLLIN, 0};
        size_t free = CLIENTS;
        for (Client &c : control.clients)
            free -= c.fd >= 0;
        // With every place taken, new clients wait in the backlog.
        fds[used++] = {free > 0 ? control.listener : -1, POLLIN, 0};
        for (Client &c : control.clients)
            fds[used++] = {c.fd, POLLIN, 0};
        if (poll(fds, used, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        for (size_t i = 0; i < CLIENTS; ++i)
            if (fds[2 + i].fd >= 0 && fds[2 + i].revents != 0)
                Serve(control.clients[i]);
        if (fds[1].fd >= 0 && (fds[1].revents & POLLIN) != 0) {
            int fd = accept4(control.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                for (Client &c : control.clients)
                    if (c.fd < 0) {
                        c.fd = fd;
                        break;
                    }
            }
        }
    }
    for (Client &c : control.clients)
        if (c.fd >= 0)
            Drop(c);
    return nullptr;
}

// A socket at `path` that no process listens on any more (its connect refused): left by a
// process that ended without removing it.
bool Abandoned(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strlen(path));
    bool refused = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused;
}

} // namespace

Control *ControlOpen(const char *path, std::string *why)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof address.sun_path) {
        *why = "a socket path is 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes long";
        return nullptr;
    }
    memcpy(address.sun_path, path, length);
    Control *control = new Control;
    control->path = path;
    char folder[PATH_MAX];
    bool rooted = path[0] == '/' || getcwd(folder, sizeof folder) == nullptr;
    control->absolute = rooted ? std::string(path) : std::string(folder) + "/" + path;
    control->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (control->listener < 0 || pipe2(control->wake, O_CLOEXEC) != 0) {
        *why = Errno(errno);
        ControlClose(control);
        return nullptr;
    }
    if (Abandoned(path))
        unlink(path);
    if (bind(control->listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *why = errno == EADDRINUSE ? "a file is in the way" : Errno(errno);
        ControlClose(control);
        return nullptr;
    }
    control->owner = getpid();
    // Nobody can connect before listen(): the mode is set while the socket refuses everyone.
    if (chmod(path, 0600) != 0 || listen(control->listener, 16) != 0) {
        *why = Errno(errno);
        ControlClose(control);
        return nullptr;
    }
    int error = pthread_create(&control->thread, nullptr, Run, control);
    control->running = error == 0;
    if (error != 0) {
        *why = "no thread for it: " + Errno(error);
        ControlClose(control);
        return nullptr;
    }
    pthread_once(&g_exitOnce, RegisterExit);
    snprintf(g_exitPath, sizeof g_exitPath, "%s", control->absolute.c_str());
    g_exitOwner = control->owner;
    return control;
}

const char *ControlPath(const Control *control) { return control->path.c_str(); }

void ControlClose(Control *control)
{
    if (control == nullptr)
        return;
    bool mine = control->owner == getpid();
    // The thread runs only in the process that started it; a forked child has its sockets only.
    if (mine && control->running) {
        char stop = 1;
        while (write(control->wake[1], &stop, 1) < 0 && errno == EINTR) {
        }
        pthread_join(control->thread, nullptr);
    }
    for (int fd : {control->listener, control->wake[0], control->wake[1]})
        if (fd >= 0)
            close(fd);
    if (mine) {
        unlink(control->absolute.c_str());
        if (g_exitPath == control->absolute)
            g_exitPath[0] = 0;
    } else {
        for (Client &c : control->clients)
            if (c.fd >= 0)
                close(c.fd);
    }
    delete control;
}

} // namespace hidsim
