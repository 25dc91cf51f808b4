// `hidctl serve`: options, the token, the checks every request passes before its route (Host,
// method, Origin, token or session cookie, body size), the bounded connection pool, and the
// orderly end at SIGINT or SIGTERM.
#include "serve/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "interrupt.h"
#include "link/link.h"
#include "serve/api.h"
#include "serve/metrics.h"
#include "serve/units.h"

namespace serve {
namespace {

constexpr int kDefaultPort = 8765;
// Threads that answer connections, and connections accepted and waiting for one; beyond that
// the kernel's listen queue holds them. Live streams take at most kMaxStreams threads.
constexpr size_t kConnectionThreads = 128;
constexpr size_t kWaitingConnections = 256;
// Bodies: a download; a profile (the tool reads one of up to 16 MiB); any other JSON body (the
// tool's table file bound).
constexpr size_t kDownloadBody = 16u << 20;
constexpr size_t kProfileBody = (16u << 20) + (64u << 10);
constexpr size_t kJsonBody = 4u << 20;
// A request's head: headers and bytes.
constexpr size_t kHeaders = 100;
constexpr size_t kHeadBytes = 64u << 10;

struct Options {
    std::string listen = "127.0.0.1:" + std::to_string(kDefaultPort);
    std::string token_file;
    std::vector<std::string> devices;
    std::vector<std::string> allowed_hosts;
    std::string web;
    bool sim = false;
};

// A fixed pool of threads over a bounded queue: enqueue waits (and so does the accepting
// thread, leaving further connections in the kernel's queue) while the queue is full.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool()
    {
        for (size_t i = 0; i < kConnectionThreads; ++i)
            threads_.emplace_back([this] { Work(); });
    }
    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock<std::mutex> guard(lock_);
        space_.wait(guard, [&] { return queue_.size() < kWaitingConnections || shutdown_; });
        if (shutdown_)
            return;
        queue_.push_back(std::move(fn));
        guard.unlock();
        ready_.notify_one();
    }
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            shutdown_ = true;
        }
        ready_.notify_all();
        space_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

private:
    void Work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> guard(lock_);
                ready_.wait(guard, [&] { return !queue_.empty() || shutdown_; });
                if (queue_.empty())
                    return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            space_.notify_one();
            fn();
        }
    }
    std::mutex lock_;
    std::condition_variable ready_, space_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
};

// A connection's reads, bounded in time as well as per call: reading one request (its head
// and body) may take 10 s plus one second per 64 KiB read, so a client that trickles a byte
// now and then is dropped within seconds while a large download at any usable speed is not;
// and a request reads at most a download's bound plus 1 MiB of head. The clock of a request
// starts at its first read after the answer to the one before.
class GuardedStream : public httplib::Stream {
public:
    static constexpr double kRequestSeconds = 10;
    static constexpr double kBytesPerSecond = 64 * 1024;
    static constexpr size_t kRequestBytes = kDownloadBody + (1u << 20);

    GuardedStream(int sock, int read_seconds, int write_seconds)
        : sock_(sock), read_ms_(read_seconds * 1000), write_ms_(write_seconds * 1000) {}

    bool is_readable() const override { return at_ < filled_ || Wait(POLLIN, ReadWaitMs()) > 0; }
    bool is_writable() const override
    {
        if (Wait(POLLOUT, write_ms_) <= 0)
            return false;
        char byte;
        ssize_t n = recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return !(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)); // peer still there
    }
    ssize_t read(char *ptr, size_t size) override
    {
        if (fresh_) {
            fresh_ = false;
            start_ = Monotonic();
            read_ = 0;
        }
        if (at_ >= filled_) {
            if (read_ >= kRequestBytes)
                return -1;
            int wait = ReadWaitMs();
            if (wait <= 0 || Wait(POLLIN, wait) <= 0)
                return -1;
            ssize_t n;
            do
                n = recv(sock_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            filled_ = static_cast<size_t>(n);
            at_ = 0;
            read_ += filled_;
        }
        size_t count = std::min(size, filled_ - at_);
        std::memcpy(ptr, buffer_ + at_, count);
        at_ += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char *ptr, size_t size) override
    {
        fresh_ = true;
        if (Wait(POLLOUT, write_ms_) <= 0)
            return -1;
        ssize_t n;
        do
            n = send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { Address(true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { Address(false, ip, port); }
    socket_t socket() const override { return sock_; }
    bool Buffered() const { return at_ < filled_; }

private:
    static double Monotonic() { return serve::Monotonic(); }
    int ReadWaitMs() const
    {
        if (fresh_)
            return read_ms_;
        double deadline = start_ + kRequestSeconds + static_cast<double>(read_) / kBytesPerSecond;
        double left = (deadline - Monotonic()) * 1000;
        return left <= 0 ? 0 : static_cast<int>(std::min<double>(left, read_ms_)) + 1;
    }
    int Wait(short events, int ms) const
    {
        struct pollfd fd = {sock_, events, 0};
        int n;
        do
            n = poll(&fd, 1, ms);
        while (n < 0 && errno == EINTR);
        return n > 0 && (fd.revents & (events | POLLHUP | POLLERR)) ? 1 : n < 0 ? -1 : 0;
    }
    void Address(bool remote, std::string &ip, int &port) const
    {
        struct sockaddr_storage address = {};
        socklen_t length = sizeof address;
        int r = remote ? getpeername(sock_, reinterpret_cast<sockaddr *>(&address), &length)
                       : getsockname(sock_, reinterpret_cast<sockaddr *>(&address), &length);
        ip.clear();
        port = 0;
        if (r != 0)
            return;
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&address);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (address.ss_family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    int sock_;
    int read_ms_, write_ms_;
    char buffer_[4096];
    size_t at_ = 0, filled_ = 0;
    bool fresh_ = true;
    double start_ = 0;
    size_t read_ = 0;
};

// cpp-httplib's server with each connection read through a GuardedStream: its keep-alive loop,
// as the library's own, around process_request.
class GuardedServer : public httplib::Server {
public:
    static constexpr int kReadSeconds = 5, kWriteSeconds = 5, kIdleSeconds = 5;
    static constexpr size_t kRequestsPerConnection = 1000;
    static constexpr int kListenBacklog = 1024;

    // cpp-httplib listens with a backlog of 5: a burst of clients connecting at once would wait
    // for the kernel's retransmits (1 s, 3 s). Listening again on the bound socket raises it.
    bool WidenBacklog() { return svr_sock_ != INVALID_SOCKET && ::listen(svr_sock_, kListenBacklog) == 0; }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        GuardedStream stream(sock, kReadSeconds, kWriteSeconds);
        bool ok = false;
        for (size_t left = kRequestsPerConnection; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            if (!stream.Buffered() && !WaitForRequest(sock))
                break;
            bool closed = false;
            ok = process_request(stream, left == 1, closed, nullptr);
            if (!ok || closed)
                break;
        }
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return ok;
    }
    // An idle connection waits at most kIdleSeconds for its next request; a server stopping
    // ends the wait.
    bool WaitForRequest(socket_t sock) const
    {
        for (int waited = 0; waited < kIdleSeconds * 1000 && svr_sock_ != INVALID_SOCKET; waited += 100) {
            struct pollfd fd = {sock, POLLIN, 0};
            int n = poll(&fd, 1, 100);
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
        }
        return false;
    }
};

bool SameSecret(const std::string &given, const std::string &secret)
{
    // Constant time in the secret's length: every byte is compared whatever the first mismatch.
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < secret.size(); ++i)
        diff |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

std::string RandomHex(size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("no random bytes from the kernel");
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

[[noreturn]] void Usage(const std::string &message)
{
    std::fprintf(stderr, "hidctl serve: %s (see `hidctl serve --help`)\n", message.c_str());
    std::exit(2);
}

std::string ReadToken(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        Usage("--token-file " + path + ": " + std::strerror(errno));
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        Usage("--token-file " + path + ": not a regular file");
    }
    if ((st.st_mode & 0077) != 0)
        std::fprintf(stderr, "hidctl serve: warning: %s can be read by other users (chmod 600 it)\n", path.c_str());
    char buffer[4097];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n < 0 || n > 4096)
        Usage("--token-file " + path + ": " + (n < 0 ? std::string(std::strerror(errno)) : "longer than 4096 bytes"));
    std::string token(buffer, static_cast<size_t>(n));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.size() < 16)
        Usage("--token-file " + path + ": the token needs at least 16 characters");
    for (char c : token)
        if (c <= ' ' || c > '~' || c == '&' || c == '#' || c == '%' || c == '+')
            Usage("--token-file " + path + ": the token may hold printable ASCII only, without spaces, &, #, % or +");
    return token;
}

// $XDG_RUNTIME_DIR/hidctl/serve-PORT.token, 0600; "" when there is no runtime folder.
std::string StoreToken(const std::string &token, int port)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return "";
    std::string folder = std::string(runtime) + "/hidctl";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    std::string path = folder + "/serve-" + std::to_string(port) + ".token";
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return "";
    std::string line = token + "\n";
    bool ok = fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(path.c_str());
        return "";
    }
    return path;
}

struct Listen {
    std::string host; // as bound: 127.0.0.1, ::1, 0.0.0.0, 192.0.2.7
    int port = 0;
    bool v6 = false;
};

Listen ParseListen(const std::string &text)
{
    Listen out;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            Usage("--listen " + text + ": expected ADDR:PORT or [ADDR]:PORT");
        out.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.v6 = true;
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            Usage("--listen " + text + ": expected ADDR:PORT");
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (out.host == "localhost")
        out.host = "127.0.0.1";
    unsigned char addr[16];
    if (inet_pton(out.v6 ? AF_INET6 : AF_INET, out.host.c_str(), addr) != 1)
        Usage("--listen " + text + ": the address must be an IP address");
    char *end = nullptr;
    long value = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != 0 || value < 0 || value > 65535)
        Usage("--listen " + text + ": the port must be 0-65535");
    out.port = static_cast<int>(value);
    return out;
}

bool IsLoopback(const Listen &l) { return l.v6 ? l.host == "::1" : l.host.rfind("127.", 0) == 0; }

// The Host header names this server: an IP address (a DNS rebinding attack comes with a name),
// localhost, or a name given with --allow-host; always with our port.
bool HostAllowed(const std::string &host, int port, const std::vector<std::string> &allowed)
{
    std::string name, given_port;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        name = host.substr(1, close - 1);
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return false;
            given_port = host.substr(close + 2);
        }
        unsigned char addr[16];
        if (inet_pton(AF_INET6, name.c_str(), addr) != 1)
            return false;
    } else {
        size_t colon = host.rfind(':');
        name = colon == std::string::npos ? host : host.substr(0, colon);
        given_port = colon == std::string::npos ? "" : host.substr(colon + 1);
        unsigned char addr[4];
        bool ip = inet_pton(AF_INET, name.c_str(), addr) == 1;
        bool known = name == "localhost";
        for (const std::string &a : allowed)
            known = known || strcasecmp(a.c_str(), name.c_str()) == 0;
        if (!ip && !known)
            return false;
    }
    return given_port == std::to_string(port);
}

std::string Cookie(const httplib::Request &req, const std::string &name)
{
    for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        std::string header = req.get_header_value("Cookie", i);
        size_t at = 0;
        while (at < header.size()) {
            size_t end = header.find(';', at);
            std::string pair = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
            size_t first = pair.find_first_not_of(' ');
            if (first != std::string::npos)
                pair = pair.substr(first);
            if (pair.rfind(name + "=", 0) == 0)
                return pair.substr(name.size() + 1);
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
    return "";
}

size_t BodyLimit(const httplib::Request &req)
{
    const std::string &path = req.path;
    auto ends = [&](const char *suffix) {
        std::string s = suffix;
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (ends("/download"))
        return kDownloadBody;
    if (path == "/api/profile/apply")
        return kProfileBody;
    return kJsonBody;
}

void Close(httplib::Response &res) { res.set_header("Connection", "close"); }

// The default context's lines (the watcher's listings): standard output carries the URL line
// only, so they go to standard error.
void ToStderr(const char *line, void *) { std::fprintf(stderr, "hidctl serve: %s", line); }

// What every request is checked against before its route.
struct Access {
    std::string token;   // the bearer token, shown once in the URL
    std::string session; // the page's session cookie
    int port = 0;        // as bound
    std::vector<std::string> allowed; // --allow-host names
};

// Answers `status` with the API's error object on a connection that closes after it.
void RefuseAndClose(httplib::Response &res, int status, const std::string &message)
{
    Close(res);
    SendError(res, status, message);
}

// The Host header, the head's size and the method; true, answered, when refused.
bool RefusedHead(const httplib::Request &req, httplib::Response &res, const Access &access)
{
    if (!HostAllowed(req.get_header_value("Host"), access.port, access.allowed)) {
        RefuseAndClose(res, 403, "the Host header does not name this server (use --allow-host NAME for a name)");
        return true;
    }
    size_t head = req.method.size() + req.target.size();
    for (const auto &h : req.headers)
        head += h.first.size() + h.second.size() + 4;
    if (head > kHeadBytes || req.headers.size() > kHeaders) {
        RefuseAndClose(res, 431, "the request's head is too big (at most " + std::to_string(kHeaders) + " headers, " +
                                     std::to_string(kHeadBytes) + " bytes)");
        return true;
    }
    if (req.method != "GET" && req.method != "POST" && req.method != "HEAD") {
        Close(res);
        res.set_header("Allow", "GET, POST");
        SendError(res, 405, "method " + req.method + " is not allowed (GET reads, POST changes)");
        return true;
    }
    return false;
}

// A change from another origin or site; true, answered, when refused.
bool RefusedOrigin(const httplib::Request &req, httplib::Response &res)
{
    if (req.method != "POST")
        return false;
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
        RefuseAndClose(res, 403, "a change from another origin (" + origin + ") is refused");
        return true;
    }
    if (req.get_header_value("Sec-Fetch-Site") == "cross-site") {
        RefuseAndClose(res, 403, "a change from another site is refused");
        return true;
    }
    return false;
}

// GET /?token=TOKEN: the page's session cookie, and on to /; true when it was one (answered).
bool Login(const httplib::Request &req, httplib::Response &res, const Access &access)
{
    if (req.path != "/" || !req.has_param("token"))
        return false;
    SetRoute("/");
    if (!SameSecret(req.get_param_value("token"), access.token)) {
        SendError(res, 401, "wrong token");
        return true;
    }
    res.status = 303;
    res.set_header("Set-Cookie", "hidctl_session=" + access.session + "; HttpOnly; SameSite=Strict; Path=/");
    res.set_header("Location", "/");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    return true;
}

// The bearer token, or else the session cookie.
bool Authorized(const httplib::Request &req, const Access &access)
{
    std::string authorization = req.get_header_value("Authorization");
    if (authorization.rfind("Bearer ", 0) == 0)
        return SameSecret(authorization.substr(7), access.token);
    std::string cookie = Cookie(req, "hidctl_session");
    return !cookie.empty() && SameSecret(cookie, access.session);
}

void RefuseUnauthorized(const httplib::Request &req, httplib::Response &res)
{
    if (req.method == "POST")
        Close(res);
    res.set_header("WWW-Authenticate", "Bearer");
    SendError(res, 401, "a token is needed: Authorization: Bearer TOKEN, or open the URL that serve printed");
    if (req.method == "GET" && req.path == "/")
        res.set_content("<!doctype html><title>hidctl serve</title><p>Open the address that "
                        "<code>hidctl serve</code> printed: it ends in <code>?token=...</code>.</p>\n",
                        "text/html; charset=utf-8");
}

// A body longer than its route takes, refused on its Content-Length before it is read.
bool RefusedBody(const httplib::Request &req, httplib::Response &res)
{
    if (!req.has_header("Content-Length"))
        return false;
    uint64_t length = req.get_header_value<uint64_t>("Content-Length");
    if (length <= BodyLimit(req))
        return false;
    RefuseAndClose(res, 413, "the body is too big (at most " + std::to_string(BodyLimit(req)) + " bytes here)");
    return true;
}

// Every request before its route: Handled when it was refused (or was the page's login).
httplib::Server::HandlerResponse CheckRequest(const httplib::Request &req, httplib::Response &res, const Access &access)
{
    SetRoute("refused");
    if (RefusedHead(req, res, access) || RefusedOrigin(req, res) || Login(req, res, access))
        return httplib::Server::HandlerResponse::Handled;
    if (!Authorized(req, access)) {
        RefuseUnauthorized(req, res);
        return httplib::Server::HandlerResponse::Handled;
    }
    if (RefusedBody(req, res))
        return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
}

// Every answer: not to be framed, sniffed or cached, no referrer; the page loads its own
// files only.
void SecureAnswer(const httplib::Request &req, httplib::Response &res)
{
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (req.path.rfind("/api/", 0) == 0 || req.path == "/metrics")
        res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                   "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                   "form-action 'self'");
}

// The library's own refusals (no route, a body it would not read) as the API's error object.
void AnswerLibraryError(const httplib::Request &, httplib::Response &res)
{
    if (!res.body.empty())
        return;
    if (res.status == 404)
        SendError(res, 404, "no such route (see /api/openapi.json)");
    else if (res.status == 413)
        SendError(res, 413, "the body is too big (a download goes as Content-Type: application/octet-stream; "
                            "form bodies are refused beyond 8 KiB)");
    else if (res.status >= 400)
        SendError(res, res.status, "refused");
}

void AnswerException(const httplib::Request &, httplib::Response &res, std::exception_ptr e)
{
    std::string what = "internal error";
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception &x) {
        what += std::string(": ") + x.what();
    } catch (...) {
    }
    SendError(res, 500, what);
}

// Whether this program runs from the build tree it was built in (not installed, not copied):
// only then is the build tree's page its own. An installed program never serves files from a
// folder it was merely built in, which anyone may have made since.
bool RunsFromBuildTree()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return false;
    self[n] = 0;
    const char *tree = HIDCTL_SERVE_BUILD_TREE "/";
    return std::strncmp(self, tree, std::strlen(tree)) == 0;
}

// The page's files: --web, else the build tree's (for a program run from it), else the
// installed ones.
ApiOptions PageFiles(const Options &options)
{
    ApiOptions files;
    if (!options.web.empty()) {
        files.web_dir = options.web;
    } else {
        struct stat st = {};
        bool build = RunsFromBuildTree() && stat(HIDCTL_SERVE_BUILD_WEB "/index.html", &st) == 0;
        files.web_dir = build ? HIDCTL_SERVE_BUILD_WEB : HIDCTL_SERVE_INSTALLED_WEB;
    }
    files.chart_js = "/usr/share/javascript/chart.js/chart.min.js";
    return files;
}

// The connection pool, the bounds and the handlers every request passes through.
void Configure(GuardedServer &server, const Listen &listen, const Access &access, Metrics &metrics)
{
    server.new_task_queue = [] { return new BoundedPool; };
    server.set_payload_max_length(kDownloadBody + (64u << 10));
    // What the Keep-Alive header announces; GuardedServer's loop keeps to it.
    server.set_keep_alive_max_count(GuardedServer::kRequestsPerConnection);
    server.set_keep_alive_timeout(GuardedServer::kIdleSeconds);
    server.set_tcp_nodelay(true);
    if (listen.v6)
        server.set_address_family(AF_INET6);
    server.set_pre_routing_handler(
        [&access](const httplib::Request &req, httplib::Response &res) { return CheckRequest(req, res, access); });
    server.set_post_routing_handler(SecureAnswer);
    server.set_error_handler(AnswerLibraryError);
    server.set_exception_handler(AnswerException);
    server.set_logger([&metrics](const httplib::Request &, const httplib::Response &res) {
        metrics.Request(CurrentRoute(), res.status);
        SetRoute("unmatched");
    });
}

// The port bound (any free one for port 0), or 0 when it cannot be.
int Bind(GuardedServer &server, const Listen &listen)
{
    if (listen.port == 0) {
        int port = server.bind_to_any_port(listen.host);
        return port < 0 ? 0 : port;
    }
    return server.bind_to_port(listen.host, listen.port) ? listen.port : 0;
}

// After the bind: the warnings that concern it, and the token stored when it was made here
// (its path, or "" when not stored).
std::string AfterBind(GuardedServer &server, const Options &options, const Listen &listen, int port,
                      const std::string &token)
{
    if (!server.WidenBacklog())
        std::fprintf(stderr, "hidctl serve: the listen queue stays at 5 connections: %s\n", std::strerror(errno));
    if (!IsLoopback(listen))
        std::fprintf(stderr, "hidctl serve: listening on %s%s%s:%d, beyond this machine: anyone who has the token can drive the units\n",
                     listen.v6 ? "[" : "", listen.host.c_str(), listen.v6 ? "]" : "", port);
    std::string token_path = options.token_file.empty() ? StoreToken(token, port) : "";
    if (options.token_file.empty() && token_path.empty())
        std::fprintf(stderr, "hidctl serve: the token is not stored (no $XDG_RUNTIME_DIR): keep the URL below\n");
    return token_path;
}

// The one line on standard output: the page's address with the token.
void PrintUrl(const Listen &listen, int port, const std::string &token)
{
    std::string host = listen.host == "0.0.0.0" ? "127.0.0.1" : listen.host == "::" ? "::1" : listen.host;
    if (listen.v6)
        host = "[" + host + "]";
    std::printf("hidctl serve: http://%s:%d/?token=%s\n", host.c_str(), port, token.c_str());
    std::fflush(stdout);
}

// Until SIGINT or SIGTERM (or the server stops by itself).
void WaitForSignal(GuardedServer &server)
{
    while (cli::Interrupted() == 0 && server.is_running())
        cli::SleepUnlessInterrupted(500);
    if (cli::Interrupted() == 0)
        cli::SleepUnlessInterrupted(200); // listen_after_bind may not have started yet
    while (cli::Interrupted() == 0 && server.is_running())
        cli::SleepUnlessInterrupted(500);
}

// The end: streams say "interrupted", each worker's call stops at its next packet (the
// cancel hook) and the unit is closed; then the server stops listening.
void Shutdown(Rack &rack, GuardedServer &server, std::thread &listener)
{
    Unit::stopping.store(true);
    for (const auto &u : rack.Units()) {
        u->trace.Wake();
        u->SetDownload([](Unit::Download &) {});
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (g_streams.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rack.Stop();
    server.stop();
    listener.join();
}

int Serve(const Options &options)
{
    Listen listen = ParseListen(options.listen);
    Access access;
    access.token = options.token_file.empty() ? RandomHex(32) : ReadToken(options.token_file);
    access.session = RandomHex(32);
    access.port = listen.port;
    access.allowed = options.allowed_hosts;

    Metrics metrics;
    Rack rack(options.devices, &metrics);
    GuardedServer server;
    Configure(server, listen, access, metrics);
    AddRoutes(server, rack, metrics, PageFiles(options));

    access.port = Bind(server, listen);
    if (access.port <= 0) {
        std::fprintf(stderr, "hidctl serve: cannot listen on %s: %s\n", options.listen.c_str(), std::strerror(errno));
        return 1;
    }
    std::string token_path = AfterBind(server, options, listen, access.port, access.token);

    cli::WatchInterrupts();
    HidLinkSetMessageHandler(ToStderr, nullptr);
    rack.Start();
    PrintUrl(listen, access.port, access.token);

    std::thread listener([&server] { server.listen_after_bind(); });
    WaitForSignal(server);
    Shutdown(rack, server, listener);
    if (!token_path.empty())
        unlink(token_path.c_str());
    std::fprintf(stderr, "hidctl serve: stopped\n");
    return 0;
}

} // namespace

int Main(int argc, char **argv)
{
    Options options;
    CLI::App app{"hidctl serve: the rack console, a web page and an HTTP API for every unit", "hidctl serve"};
    app.add_option("--listen", options.listen, "ADDR:PORT to listen on (default 127.0.0.1:8765; port 0: any free one)")
        ->type_name("ADDR:PORT");
    app.add_option("--token-file", options.token_file, "the token, from this file (else one is made at start)")
        ->type_name("FILE");
    app.add_option("-d,--device", options.devices, "the units to hold: paths or serials, or all (default: all)")
        ->type_name("PATH|SERIAL|all");
    app.add_option("--allow-host", options.allowed_hosts, "a host name clients may use in the Host header")
        ->type_name("NAME");
    app.add_option("--web", options.web, "the page's files (default: the installed ones)")->type_name("DIR");
    app.add_flag("--sim", options.sim, "use the device emulator (also HIDCTL_SIM=1)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "hidctl serve: %s (see `hidctl serve --help`)\n", e.what());
        return 2;
    }
    try {
        return Serve(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "hidctl serve: %s\n", e.what());
        return 1;
    }
}

} // namespace serve
