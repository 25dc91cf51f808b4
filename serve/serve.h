// `hidctl serve`: the rack console. One process holds the named units (every attached one by
// default), each driven by a worker thread with a device context of its own, and answers a web
// page, an HTTP API and a metrics scrape for all of them.
#ifndef HIDCTL_SERVE_SERVE_H
#define HIDCTL_SERVE_SERVE_H

namespace serve {

// `argv[0]` is "serve"; the rest are its own options. Returns the exit code.
int Main(int argc, char **argv);

} // namespace serve

#endif
