// The HTTP API's routes over the rack: units, the catalogue, commands, tables, byte strings,
// blocks, the download and its events, the live trace, latency samples and the OpenAPI
// document. Authentication, the Host and Origin checks and the body bounds come before any
// of these (serve.cpp).
#ifndef HIDCTL_SERVE_API_H
#define HIDCTL_SERVE_API_H

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Response;
} // namespace httplib

namespace serve {

class Rack;
class Metrics;
struct CallError;

// The route pattern of the request being answered, for the metrics' route label.
void SetRoute(const char *pattern);
const char *CurrentRoute();

// Answers `status` with the API's error object.
void SendError(httplib::Response &res, int status, const std::string &message, const CallError *error = nullptr);

struct ApiOptions {
    std::string web_dir;     // the page's files
    std::string chart_js;    // Debian's Chart.js
};

// Live event streams (trace, download events) at once; one more is refused with 503.
constexpr int kMaxStreams = 32;
extern std::atomic<int> g_streams;

void AddRoutes(httplib::Server &server, Rack &rack, Metrics &metrics, const ApiOptions &options);
// The profile routes (profiles.cpp): save, apply to several units, diff of two units.
void AddProfileRoutes(httplib::Server &server, Rack &rack);

// The OpenAPI 3 document of the API, with a path per command of the catalogue.
nlohmann::ordered_json OpenApi();
// GET /api/catalogue's body.
nlohmann::ordered_json CatalogueJson();

} // namespace serve

#endif
