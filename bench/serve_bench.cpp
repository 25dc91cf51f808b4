// What `hidctl serve` adds to a get, and four units through it at once.
//
//   hidctl-serve-bench HIDCTL [SECONDS] [ROUNDS]
//
// HIDCTL is the tool (the build's cli/hidctl). The benchmark starts `HIDCTL --sim serve
// --listen 127.0.0.1:0` over four emulated units (its own state file and token in a temporary
// folder) and measures, in ROUNDS rounds (default 5) of SECONDS each (default 2), taken in turn
// so that each meets the machine's moods alike:
//   library   Get1A11 called in this process, against the same emulator (libhidctl-sim)
//   server    GET /api/units/SIM0001/commands/1A11?index=3 over one keep-alive connection:
//             the same call made by the unit's worker, plus HTTP, the queue and the JSON
//   http      GET /api/units/SIM0001 on that connection: the unit's last poll, no device call
// each call timed alone; the median per round, then the median of the rounds, and the server's
// added time = server - library, per round. Then gets per second through the server on one
// unit alone, and on each of four units polled at once by four clients (one connection each),
// and each unit's share: its rate with four at once / the rate of one alone (the units take
// turns at being alone, a round each).
// It prints the figures and never judges them.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "commands/commands.h"
#include "link/link.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string token;
    std::string folder;
};

// Starts the tool's server over four emulated units; false with a line on standard error.
bool Start(const char *hidctl, Server *server)
{
    char pattern[] = "/tmp/hidctl-serve-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    server->folder = pattern;
    int out[2];
    if (pipe(out) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("HIDCTL_SIM_DEVICES", "4", 1);
        setenv("HIDCTL_SIM_STATE", (server->folder + "/units.state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", server->folder.c_str(), 1);
        unsetenv("HIDCTL_SIM_FAULTS");
        unsetenv("HIDCTL_SIM_CONFIG");
        unsetenv("HIDCTL_SIM_CONTROL");
        execl(hidctl, hidctl, "--sim", "serve", "--listen", "127.0.0.1:0", static_cast<char *>(nullptr));
        perror(hidctl);
        _exit(127);
    }
    close(out[1]);
    server->pid = pid;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(hidctl serve: http://127\.0\.0\.1:(\d+)/\?token=(\S+))"))) {
        fprintf(stderr, "the server printed \"%s\", not its URL\n", line.c_str());
        return false;
    }
    server->port = std::stoi(m[1]);
    server->token = m[2];
    return true;
}

void Stop(Server *server)
{
    if (server->pid > 0) {
        kill(server->pid, SIGTERM);
        int status;
        waitpid(server->pid, &status, 0);
    }
    if (!server->folder.empty()) {
        std::string rm = "rm -rf '" + server->folder + "'";
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", server->folder.c_str());
    }
}

// A keep-alive client of the server.
struct Client {
    httplib::Client http;
    httplib::Headers headers;
    Client(const Server &server) : http("127.0.0.1", server.port)
    {
        http.set_keep_alive(true);
        http.set_read_timeout(10, 0);
        headers = {{"Authorization", "Bearer " + server.token}};
    }
    bool Get(const std::string &path)
    {
        auto res = http.Get(path.c_str(), headers);
        return res && res->status == 200;
    }
};

// Each call's seconds, for `seconds`.
template <typename Call>
std::vector<double> Timed(double seconds, Call call)
{
    std::vector<double> times;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        auto start = Clock::now();
        if (!call()) {
            fprintf(stderr, "a call failed\n");
            exit(1);
        }
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return times;
}

// Gets per second of each of `units` clients, each on its own unit (from unit `first`, from
// 0), all at once.
std::vector<double> Rates(const Server &server, int units, double seconds, int first = 0)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> rates(static_cast<size_t>(units));
    std::vector<std::thread> pool;
    for (int u = 0; u < units; ++u)
        pool.emplace_back([&, u] {
            Client client(server);
            std::string path = "/api/units/SIM000" + std::to_string((first + u) % 4 + 1) + "/commands/1A11?index=3";
            client.Get(path); // connected before the start
            ++ready;
            while (!go)
                std::this_thread::yield();
            size_t gets = Timed(seconds, [&] { return client.Get(path); }).size();
            rates[static_cast<size_t>(u)] = static_cast<double>(gets) / seconds;
        });
    while (ready < units)
        std::this_thread::yield();
    go = true;
    for (std::thread &t : pool)
        t.join();
    return rates;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s HIDCTL [SECONDS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    double seconds = argc > 2 ? atof(argv[2]) : 2.0;
    int rounds = argc > 3 ? std::max(atoi(argv[3]), 1) : 5;

    // The library's own call, against this process's emulator.
    setenv("HIDCTL_SIM_DEVICES", "4", 1);
    unsetenv("HIDCTL_SIM_STATE");
    unsetenv("HIDCTL_SIM_FAULTS");
    unsetenv("HIDCTL_SIM_CONTROL");
    HidLinkDevice devices[4];
    if (HidLinkListDevices(devices, 4) != 4 || HidLinkOpenPath(devices[0].path) != 0) {
        fprintf(stderr, "no emulated device (%s)\n", HidLinkErrorName(HidLinkLastError()));
        return 1;
    }
    auto library = [] {
        uint32_t value;
        int extra;
        return Get1A11(3, &value, &extra) == 0;
    };

    Server server;
    if (!Start(argv[1], &server)) {
        Stop(&server);
        return 1;
    }
    Client client(server);
    // Until the four units are up.
    for (int i = 0; i < 200; ++i) {
        auto res = client.http.Get("/api/units", client.headers);
        if (res && res->status == 200 && res->body.find("\"up\":false") == std::string::npos &&
            res->body.find("SIM0004") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string get = "/api/units/SIM0001/commands/1A11?index=3", unit = "/api/units/SIM0001";
    auto viaServer = [&] { return client.Get(get); };
    auto viaHttp = [&] { return client.Get(unit); };
    Timed(0.3, library);
    Timed(0.3, viaServer);

    std::vector<double> lib, srv, http, added;
    for (int r = 0; r < rounds; ++r) {
        double l = Median(Timed(seconds, library));
        double s = Median(Timed(seconds, viaServer));
        double h = Median(Timed(seconds, viaHttp));
        lib.push_back(l);
        srv.push_back(s);
        http.push_back(h);
        added.push_back(s - l);
    }
    auto us = [](double s) { return s * 1e6; };
    printf("median per get, %d rounds of %.1f s (min-max of the rounds' medians)\n", rounds, seconds);
    printf("  %-44s %8.1f us  (%.1f-%.1f)\n", "library: Get1A11 in process", us(Median(lib)),
           us(*std::min_element(lib.begin(), lib.end())), us(*std::max_element(lib.begin(), lib.end())));
    printf("  %-44s %8.1f us  (%.1f-%.1f)\n", "server: GET .../commands/1A11, keep-alive", us(Median(srv)),
           us(*std::min_element(srv.begin(), srv.end())), us(*std::max_element(srv.begin(), srv.end())));
    printf("  %-44s %8.1f us  (%.1f-%.1f)\n", "server: GET /api/units/SIM0001 (no device call)", us(Median(http)),
           us(*std::min_element(http.begin(), http.end())), us(*std::max_element(http.begin(), http.end())));
    printf("  %-44s %8.1f us  (%.1f-%.1f)\n", "added by the server (server - library)", us(Median(added)),
           us(*std::min_element(added.begin(), added.end())), us(*std::max_element(added.begin(), added.end())));

    std::vector<double> alone;
    std::vector<std::vector<double>> together(4);
    for (int r = 0; r < rounds; ++r) {
        alone.push_back(Rates(server, 1, seconds, r % 4)[0]); // each unit alone in turn
        std::vector<double> four = Rates(server, 4, seconds);
        for (size_t u = 0; u < 4; ++u)
            together[u].push_back(four[u]);
    }
    double one = Median(alone);
    printf("gets per second through the server, median of %d rounds of %.1f s\n", rounds, seconds);
    printf("  %-10s %12.0f\n", "one alone", one);
    double least = 1e9;
    for (size_t u = 0; u < 4; ++u) {
        double rate = Median(together[u]);
        least = std::min(least, rate / one);
        printf("  SIM000%zu of four at once %12.0f   share %.3f\n", u + 1, rate, rate / one);
    }
    printf("  least share of the four: %.3f\n", least);
    Stop(&server);
    return 0;
}
