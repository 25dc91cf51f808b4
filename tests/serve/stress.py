#!/usr/bin/env python3
"""`hidctl-sim serve` over four emulated units, driven hard for the sanitizer stage
(tools/ci.d/22-serve-sanitizers.sh): many concurrent clients over every route (units, every
command of the catalogue read and set with values inside and outside its ranges, tables, byte
strings, blocks, downloads with their events, trace streams opened and dropped mid-stream,
profiles saved, applied and compared, latency, metrics, the page, requests broken on purpose),
while a unit at a time is unplugged and plugged back and given a fault through the emulator's
control socket (HIDCTL_SIM_CONTROL); the server is ended with SIGTERM under that load. Then
rounds that end it (SIGTERM, once SIGINT) in the middle of downloads on three units, of open
trace and download streams, of a unit's long call, of a body half sent and of a head trickled
in; requests queued behind a long call at a stop and at an unplug; profile texts no parse may
take badly.

What it checks itself: every answer is one the route may give (a unit's 409/502/503 while it
is busy, faulty or down are allowed; a 500, a wrong 4xx for a good request, a dropped good
request are not), every stream ends with its `end` event at a stop, and the server exits 0
within STOP_WAIT at every SIGTERM and SIGINT. Memory and thread errors are the sanitizers'
to find: run it on a sanitizer build with their log_path set (the stage does).

usage: stress.py CLI_DIR [--seconds S] [--clients N] [--rounds R] [--figures FILE]
  CLI_DIR holds hidctl-sim. Prints the figures; exit 0 when nothing unexpected happened.
Standard library only; every socket has a timeout and the run an alarm, so nothing hangs.
"""
import argparse
import collections
import http.client
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_fixture  # noqa: E402
from serve_fixture import read_events, status_line, wait_for  # noqa: E402

UNITS = ["SIM0001", "SIM0002", "SIM0003", "SIM0004"]
START_WAIT = 60   # seconds for the URL line and four units up (a TSan build starts slowly)
STOP_WAIT = 30    # seconds for the exit after SIGTERM or SIGINT
HTTP_WAIT = 30    # seconds for one answer
# What a unit may answer besides success: busy (a download or a queue), its fault, down.
UNIT_STATUSES = {409, 502, 503}


class Server(serve_fixture.Server):
    """One `hidctl-sim serve --listen 127.0.0.1:0` in a session of its own, with a temporary
    state file, control socket and runtime folder. Its standard error is appended to `log`."""

    def __init__(self, cli_dir, log, config=None):
        super().__init__([os.path.join(cli_dir, "hidctl-sim")], units=len(UNITS),
                         env={"HIDCTL_SIM_CONFIG": config} if config else None, stderr=log, new_session=True,
                         start_wait=START_WAIT, stop_wait=STOP_WAIT, up=UNITS, prefix="hidctl-stress-")


def ascii_only(value):
    """`value`, a text with no character past ASCII (see ODD_PROFILES)."""
    return value.encode("ascii", "replace").decode() if isinstance(value, str) else value


def json_request(server, method, path, body=None, headers=None, connection=None):
    """(status, parsed JSON or bytes) on `connection` or a connection of its own."""
    res, data = server.exchange(method, path, body, headers, timeout=HTTP_WAIT, connection=connection,
                                json_type=True)
    kind = res.getheader("Content-Type") or ""
    if kind.startswith("application/json") and data:
        data = json.loads(data)
    if res.getheader("Connection", "").lower() == "close" and connection is not None:
        connection.close()
    return res.status, data


def statuses_text(allowed):
    """`allowed` in short: "200-499, 502, 503"."""
    numbers = sorted(a for a in allowed if isinstance(a, int))
    runs, out = [], [str(a) for a in allowed if not isinstance(a, int)]
    for n in numbers:
        if runs and runs[-1][1] == n - 1:
            runs[-1][1] = n
        else:
            runs.append([n, n])
    return ", ".join(["%d" % a if a == b else "%d-%d" % (a, b) for a, b in runs] + sorted(out))


class Tally:
    """Counts by operation and status; what was unexpected, with a few examples."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = collections.Counter()
        self.statuses = collections.Counter()
        self.unexpected = collections.Counter()
        self.examples = []
        self.figures = collections.Counter()

    def add(self, op, status, allowed, detail=""):
        with self.lock:
            self.count[op] += 1
            self.statuses[status] += 1
            if status not in allowed:
                self.unexpected[op] += 1
                if len(self.examples) < 30:
                    self.examples.append("%s: %s, not %s: %s" % (op, status, statuses_text(allowed), detail[:300]))

    def note(self, what, n=1):
        with self.lock:
            self.figures[what] += n

    def fail(self, what, detail):
        with self.lock:
            self.unexpected[what] += 1
            if len(self.examples) < 30:
                self.examples.append("%s: %s" % (what, detail[:300]))


class Client:
    """One client thread's keep-alive connection and its random operations."""

    def __init__(self, server, tally, catalogue, profile, rng, stop):
        self.server, self.tally, self.catalogue, self.rng, self.stop = server, tally, catalogue, rng, stop
        self.profile = profile
        self.conn = None

    def call(self, op, method, path, body=None, headers=None, allowed=(200,), fresh=False, detail=""):
        """One request on the keep-alive connection (a stale one is reopened once, as a
        browser does); counted under `op`. The status and the body."""
        for attempt in (0, 1):
            reused = self.conn is not None and not fresh
            if self.conn is None or fresh:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=HTTP_WAIT)
            try:
                status, data = json_request(self.server, method, path, body, headers, self.conn)
                if self.conn.sock is None:
                    self.conn = None
                self.tally.add(op, status, set(allowed), "%s %s %s: %r" % (method, path, detail, data))
                return status, data
            except (OSError, http.client.HTTPException, ValueError) as e:
                self.conn.close()
                self.conn = None
                if self.stop.is_set():
                    return None, None
                if reused and attempt == 0 and isinstance(e, (http.client.RemoteDisconnected, ConnectionResetError,
                                                              BrokenPipeError)):
                    self.tally.note("keep-alive reconnects")
                    continue
                self.tally.add(op, type(e).__name__, set(allowed), "%s %s: %s" % (method, path, e))
                return None, None
        return None, None

    def unit(self):
        return self.rng.choice(UNITS)

    def value(self, field, inside=True):
        lo, hi = field["min"], field["max"]
        if field["type"] == "bool":
            return self.rng.choice([True, False]) if inside else self.rng.choice([2, "yes", None])
        if field.get("choices"):
            return self.rng.choice(field["choices"]) if inside else max(field["choices"]) + 1
        if inside:
            v = self.rng.choice([lo, hi, self.rng.randint(lo, hi)])
            return hex(v) if field.get("hex") and self.rng.random() < 0.3 else v
        # (A JSON truth value for a number is left out: the server takes it as 0 or 1 for now.)
        return self.rng.choice([hi + 1, lo - 1, 2 ** 64, -2 ** 63 - 1, 1.5, "0x", [lo], {"v": lo}])

    # The operations: each makes one or a few requests and counts them.
    def op_listing(self):
        path = self.rng.choice(["/api/units", "/api/units/%s" % self.unit(), "/api/units/%s/latency" % self.unit(),
                                "/api/catalogue", "/api/openapi.json", "/metrics", "/", "/static/app.js",
                                "/static/style.css", "/static/chart.min.js"])
        self.call("read " + path.split("/")[-1] if "SIM" not in path else "read unit", "GET", path)
        if self.rng.random() < 0.1:
            self.call("HEAD", "HEAD", "/api/units/%s/commands/1A11?index=1" % self.unit(),
                      allowed={200} | UNIT_STATUSES)

    def op_get(self):
        c = self.rng.choice([c for c in self.catalogue if c["get"]])
        query = "&".join("%s=%s" % (f["name"], self.value(f)) for f in c["get_index"])
        self.call("get", "GET", "/api/units/%s/commands/%s%s" % (self.unit(), c["name"], "?" + query if query else ""),
                  allowed={200} | UNIT_STATUSES)

    def op_set(self):
        c = self.rng.choice([c for c in self.catalogue if c["set"] and c["name"] != "1A1AAndPoll"])
        body = {f["name"]: self.value(f) for f in c["set_fields"]}
        self.call("set", "POST", "/api/units/%s/commands/%s" % (self.unit(), c["name"]), body,
                  allowed={200} | UNIT_STATUSES)

    def op_refused_set(self):
        c = self.rng.choice([c for c in self.catalogue if c["set"] and c["set_fields"]])
        body = {f["name"]: self.value(f) for f in c["set_fields"]}
        bad = self.rng.choice(c["set_fields"])
        body[bad["name"]] = self.value(bad, inside=False)
        if bad["type"] == "bool" and body[bad["name"]] is None:
            body[bad["name"]] = "no"
        self.call("refused set", "POST", "/api/units/%s/commands/%s" % (self.unit(), c["name"]), body, allowed={400},
                  detail=json.dumps(body))

    def op_tables(self):
        u, t = self.unit(), self.rng.choice("ab")
        if t == "a" and self.rng.random() < 0.5:
            entries = [{"bits0to1": self.rng.randint(0, 3), "bits2to7": self.rng.randint(0, 24),
                        "bits8to11": self.rng.randint(1, 8), "bits12to14": self.rng.randint(0, 7),
                        "flag16": self.rng.randint(0, 1), "flag17": self.rng.random() < 0.5, "flag18": 0, "flag19": 1}
                       for _ in range(self.rng.randint(0, 6))]
            self.call("table write", "POST", "/api/units/%s/tables/a" % u, {"entries": entries},
                      allowed={200} | UNIT_STATUSES)
            return
        status, body = self.call("table read", "GET",
                                 "/api/units/%s/tables/%s?count=%d" % (u, t, self.rng.randint(0, 8)),
                                 allowed={200} | UNIT_STATUSES)
        if status == 200 and self.rng.random() < 0.5:  # what one unit holds, written to another
            self.call("table write", "POST", "/api/units/%s/tables/%s" % (self.unit(), t),
                      {"entries": self.rng.choice([body["lines"], body["entries"]])}, allowed={200} | UNIT_STATUSES)

    def op_bytes(self):
        u, s = self.unit(), self.rng.choice("ab")
        if self.rng.random() < 0.5:
            data = os.urandom(self.rng.randint(1, 30)).hex()
            self.call("bytes write", "POST", "/api/units/%s/bytes/%s" % (u, s), {"hex": data},
                      allowed={200} | UNIT_STATUSES)
        else:
            self.call("bytes read", "GET", "/api/units/%s/bytes/%s?count=%d" % (u, s, self.rng.randint(0, 30)),
                      allowed={200} | UNIT_STATUSES)

    def op_block(self):
        u = self.unit()
        if self.rng.random() < 0.5:
            body = {"flag": self.rng.randint(0, 255), "value32": self.rng.randint(0, 2 ** 32 - 1),
                    "value16": self.rng.randint(0, 65535), "hex": os.urandom(self.rng.randint(0, 497)).hex()}
            self.call("block write", "POST", "/api/units/%s/block" % u, body, allowed={200} | UNIT_STATUSES)
        else:
            path = "/api/units/%s/block?length=%d&flag=%d&data=%s" % (
                u, self.rng.randint(0, 600), self.rng.randint(0, 255), os.urandom(self.rng.randint(0, 8)).hex())
            self.call("block read", "GET", path, allowed={200, 400} | UNIT_STATUSES)

    def op_profiles(self):
        a, b = self.rng.sample(UNITS, 2)
        pick = self.rng.random()
        if pick < 0.4:
            self.call("profile save", "GET", "/api/units/%s/profile?with_tables=%d" % (a, self.rng.randint(0, 1)),
                      allowed={200} | UNIT_STATUSES)
        elif pick < 0.7:
            self.call("diff", "GET", "/api/diff?a=%s&b=%s&all=%d" % (a, b, self.rng.randint(0, 1)),
                      allowed={200} | UNIT_STATUSES)
        else:
            status, text = self.call("profile save", "GET", "/api/units/%s/profile" % a, allowed={200} | UNIT_STATUSES)
            if status == 200:
                self.call("profile apply", "POST", "/api/profile/apply",
                          {"units": self.rng.sample(UNITS, self.rng.randint(1, 3)), "profile": text.decode(),
                           "dry_run": self.rng.random() < 0.5}, allowed={200} | UNIT_STATUSES)

    def op_download(self):
        u = self.unit()
        data = os.urandom(self.rng.choice([1, 503, 504, 505, 4096, 65536, 1 << 20]))
        status, body = self.call("download", "POST", "/api/units/%s/download" % u, data,
                                 {"Content-Type": "application/octet-stream"}, allowed={202} | UNIT_STATUSES)
        if status != 202:
            return
        drop = self.rng.random() < 0.3
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=HTTP_WAIT)
        try:
            conn.request("GET", "/api/units/%s/download/events?generation=%d" % (u, body["generation"]),
                         headers=self.server.headers())
            res = conn.getresponse()
            self.tally.add("download events", res.status, {200, 503})
            if res.status != 200:
                res.read()
                return
            got = read_events(res.fp, "progress" if drop else "end", time.monotonic() + HTTP_WAIT)
            if drop:
                self.tally.note("download streams dropped mid-stream")
            elif got and got[-1][0] == "end":
                self.tally.note("downloads ended ok" if got[-1][1]["ok"] else "downloads ended with an error")
            elif not self.stop.is_set():
                self.tally.fail("download events",
                                "no end event for %s generation %d: %r" % (u, body["generation"], got[-3:]))
        except (OSError, http.client.HTTPException, ValueError) as e:
            if not self.stop.is_set():
                self.tally.fail("download events", repr(e))
        finally:
            conn.close()

    def op_stream(self):
        """A trace or download-event stream opened on a raw socket, read a little (or not at
        all) and dropped: closed, reset, or half closed."""
        u = self.unit()
        path = self.rng.choice(["/api/units/%s/trace" % u, "/api/units/%s/download/events" % u])
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=HTTP_WAIT)
        try:
            if self.rng.random() < 0.3:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n"
                       % (path, self.server.hostport, self.server.token)).encode())
            got = b""
            wanted = self.rng.choice([0, 1, 200, 2000])
            deadline = time.monotonic() + self.rng.uniform(0.05, 1.5)
            while len(got) < wanted and time.monotonic() < deadline:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    chunk = s.recv(4096)
                except socket.timeout:
                    break
                if not chunk:
                    break
                got += chunk
            if got:
                status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else "not HTTP"
                self.tally.add("stream", status, {200, 503})
            how = self.rng.choice(["close", "reset", "half"])
            if how == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif how == "half":
                s.shutdown(socket.SHUT_WR)
            self.tally.note("streams dropped mid-stream")
        except OSError as e:
            if not self.stop.is_set():
                self.tally.fail("stream", repr(e))
        finally:
            s.close()

    def op_broken(self):
        """Requests broken on purpose, on a connection of their own: refused, or dropped."""
        h = "Host: %s\r\nAuthorization: Bearer %s\r\n" % (self.server.hostport, self.server.token)
        cases = [
            ("unknown unit", "GET /api/units/SIM9999/commands/1AFF HTTP/1.1\r\n%s\r\n" % h, {404}),
            ("unknown command", "GET /api/units/SIM0001/commands/FFFF HTTP/1.1\r\n%s\r\n" % h, {404}),
            ("bad JSON", "POST /api/units/SIM0001/commands/1A02 HTTP/1.1\r\n%sContent-Length: 9\r\n\r\n{\"value\":" % h,
             {400}),
            ("deep JSON", "POST /api/profile/apply HTTP/1.1\r\n%sContent-Length: 20000\r\n\r\n%s%s"
             % (h, "[" * 10000, "]" * 10000), {400, 413}),
            ("no token", "GET /api/units HTTP/1.1\r\nHost: %s\r\n\r\n" % self.server.hostport, {401}),
            ("too big", "POST /api/units/SIM0001/download HTTP/1.1\r\n%sContent-Length: 99999999999\r\n\r\n" % h,
             {413, "dropped"}),
            ("half a body", "POST /api/units/SIM0002/download HTTP/1.1\r\n%sContent-Type: application/octet-stream\r\n"
             "Content-Length: 100000\r\n\r\n%s" % (h, "x" * 5000), {"cut"}),
            ("garbage", "\x00\xff\x16\x03 garbage\r\n\r\n", {400, "dropped"}),
            ("pipelined", ("GET /api/units/SIM0003 HTTP/1.1\r\n%s\r\n" % h) * 3, {200}),
            ("chunked", "POST /api/units/SIM0004/commands/1A02 HTTP/1.1\r\n%sContent-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"val\r\nb\r\nue\": 7}    \r\n0\r\n\r\n" % h,
             {200} | UNIT_STATUSES),
        ]
        name, data, allowed = self.rng.choice(cases)
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=HTTP_WAIT)
        try:
            try:
                s.sendall(data.encode("latin-1"))
            except OSError:
                pass
            if "cut" in allowed:
                self.tally.add("broken: " + name, "cut", allowed)
                return
            try:
                answer = status_line(s)
            except socket.timeout:
                answer = b"timeout"
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else (
                "dropped" if not answer else "no answer in %d s" % HTTP_WAIT if answer == b"timeout" else "not HTTP")
            self.tally.add("broken: " + name, status, allowed, repr(answer[:200]))
        finally:
            s.close()

    NASTY_TEXT = ["", "-1", "0", "1", "255", "256", "65536", "4294967296", "18446744073709551616",
                  "99999999999999999999999", "0x", "0xFFFFFFFFFFFFFFFFFF", "1e3", " 1", "1 ", "+1", "--1", "nan",
                  "%00", "%ff%fe", "%C3%A9", "a" * 300, "SIM0001", "..", "%2e%2e", "1A11=1,2", "0b1"]
    NASTY_JSON = [None, True, False, "", "0x", "0x1", "0xffffffffffffffffff", -0.0, 1e308, -1e308, 2 ** 63,
                  2 ** 64 - 1, 2 ** 64, -2 ** 63, "18446744073709551615", [], {}, [[]], "\u0000", "\udc00",
                  "\u00e9" * 40, "x" * 5000]

    def nasty(self):
        """An odd value for a query or a path, %-escaped."""
        return urllib.parse.quote(self.rng.choice(self.NASTY_TEXT), safe="%")

    def op_fuzz(self):
        """A route given odd query values, ids and bodies: any answer but a 5xx the unit did
        not cause, and never a dropped connection."""
        u = self.rng.choice(UNITS + [self.nasty()])
        c = self.rng.choice(self.catalogue)
        n, j = self.nasty, lambda: self.rng.choice(self.NASTY_JSON)
        gets = [
            "/api/units/%s" % u, "/api/units/%s/latency" % u,
            "/api/units/%s/commands/%s?%s" % (u, c["name"],
                                              "&".join("%s=%s" % (f["name"], n()) for f in c["get_index"])),
            "/api/units/%s/commands/%s?index=1&index=2" % (u, c["name"]),
            "/api/units/%s/tables/%s?count=%s" % (u, self.rng.choice("ab"), n()),
            "/api/units/%s/bytes/%s?count=%s" % (u, self.rng.choice("ab"), n()),
            "/api/units/%s/block?length=%s&flag=%s&value32=%s&value16=%s&data=%s" % (u, n(), n(), n(), n(), n()),
            "/api/units/%s/profile?with_tables=%s&index=%s" % (u, n(), n()),
            "/api/units/%s/download/events?generation=%s" % (u, self.rng.choice(["0", "-1", "x", "9" * 20])),
            "/api/diff?a=%s&b=%s&all=%s&with_tables=%s" % (u, self.rng.choice(UNITS), n(), n()),
            "/static/%s" % n(), "/api/units/%s/commands/%s" % (u, n()),
        ]
        field = lambda f: (f["name"], j() if self.rng.random() < 0.5 else self.value(f))
        posts = [
            ("/api/units/%s/commands/%s" % (u, c["name"]), dict(field(f) for f in c["set_fields"])),
            ("/api/units/%s/tables/%s" % (u, self.rng.choice("ab")),
             {"entries": self.rng.choice([[j()], ["bits0to1=%s" % n()], [{"bits0to1": j(), "flag16": j()}], j()])}),
            ("/api/units/%s/bytes/%s" % (u, self.rng.choice("ab")), {"hex": j() if self.rng.random() < 0.5 else n()}),
            ("/api/units/%s/block" % u, {"flag": j(), "value32": j(), "value16": j(), "hex": j()}),
            ("/api/profile/apply", {"units": self.rng.choice([[u], [j()], j(), UNITS * 20]),
                                    "profile": self.rng.choice([ascii_only(j()), self.profile_text()]),
                                    "dry_run": j()}),
        ]
        if self.rng.random() < 0.5:
            path = self.rng.choice(gets)
            if "/download/events" in path:
                return  # a stream: op_stream's
            self.call("fuzz GET", "GET", path, allowed=set(range(200, 500)) | UNIT_STATUSES, detail=path)
        else:
            path, body = self.rng.choice(posts)
            self.call("fuzz POST", "POST", path, body, allowed=set(range(200, 500)) | UNIT_STATUSES,
                      detail=json.dumps(body)[:200])

    def profile_text(self):
        """A profile saved from a unit at the start, cut, doubled or garbled at random."""
        text = self.profile
        pick = self.rng.random()
        if pick < 0.25:
            return text[:self.rng.randint(0, len(text))]
        if pick < 0.5:
            lines = text.splitlines()
            self.rng.shuffle(lines)
            return "\n".join(lines + lines[:3])
        if pick < 0.75:
            at = self.rng.randint(0, len(text))
            return text[:at] + self.rng.choice(["=", "[", "]", "\"", "\n[[", "0x", "\x00", "\x7f", "#"]) + text[at:]
        return text.replace("= ", "= 0x").replace("true", "2")

    OPS = [("op_listing", 10), ("op_get", 14), ("op_set", 12), ("op_refused_set", 4), ("op_tables", 6),
           ("op_bytes", 5), ("op_block", 5), ("op_profiles", 3), ("op_download", 4), ("op_stream", 6),
           ("op_broken", 4), ("op_fuzz", 8)]

    def run(self):
        names = [n for n, _ in self.OPS]
        weights = [w for _, w in self.OPS]
        while not self.stop.is_set():
            name = self.rng.choices(names, weights)[0]
            try:
                getattr(self, name)()
            except Exception:  # a fault of this script: counted, and the run goes on
                self.tally.fail("client " + name, traceback.format_exc().splitlines()[-1])
        if self.conn:
            self.conn.close()


def chaos(server, tally, rng, stop):
    """A unit at a time unplugged and plugged back, or given a fault and cleared, through the
    emulator's control socket."""
    while not stop.is_set():
        n = rng.randint(1, len(UNITS))
        if rng.random() < 0.7:
            actions = ("unplug %d" % n, "plug %d" % n)
            what = "unplug/plug cycles"
        else:
            fault = rng.choice(["error=1+", "noack", "drop=2", "truncate=1:1"])
            actions = ("faults %d %s" % (n, fault), "faults %d " % n)
            what = "fault cycles"
        for line in actions:
            try:
                answer = server.control(line)
            except OSError as e:
                answer = repr(e)
            if answer != "ok" and not stop.is_set():
                tally.fail("control", "%s: %s" % (line, answer))
            stop.wait(rng.uniform(0.3, 1.5))
        tally.note(what)


def mixed_load(cli_dir, log, seconds, clients, seed, tally):
    """Clients over every route for `seconds` with the units coming and going, then SIGTERM
    under that load: the exit code."""
    server = Server(cli_dir, log)
    status, catalogue = json_request(server, "GET", "/api/catalogue")
    assert status == 200, status
    status, profile = json_request(server, "GET", "/api/units/SIM0001/profile?with_tables=1")
    assert status == 200, status
    stop = threading.Event()
    threads = [threading.Thread(target=Client(server, tally, catalogue["commands"], profile.decode(),
                                              random.Random(seed + i), stop).run, daemon=True) for i in range(clients)]
    threads.append(threading.Thread(target=chaos, args=(server, tally, random.Random(seed - 1), stop), daemon=True))
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()  # the clients' failures from here on are the stop's, not counted
    code = server.stop(signal.SIGTERM)
    for t in threads:
        t.join(HTTP_WAIT + 5)
    tally.note("clients still running after the stop", sum(t.is_alive() for t in threads))
    return code


class StreamReader(threading.Thread):
    """Reads one event stream to its end: `events` and whether it ended with `end`."""

    def __init__(self, server, path):
        super().__init__(daemon=True)
        self.conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=HTTP_WAIT)
        self.conn.request("GET", path, headers=server.headers())
        self.res = self.conn.getresponse()
        self.events = []
        self.error = None

    def run(self):
        try:
            if self.res.status == 200:
                read_events(self.res.fp, "end", time.monotonic() + HTTP_WAIT + STOP_WAIT, out=self.events)
        except (OSError, http.client.HTTPException, ValueError) as e:
            self.error = e
        finally:
            self.conn.close()

    def end(self):
        return self.events[-1][1] if self.events and self.events[-1][0] == "end" else None


def stop_round(cli_dir, log, n, tally):
    """Round n: downloads of 16 MiB on three units, a trace stream on each unit and an event
    stream on each download, the fourth unit in a long call, a download's body half sent, a
    client trickling its request head and a keep-alive client polling; the stop (SIGINT in the
    third round, else SIGTERM) comes once the downloads are under way. Every stream must end
    with `end`. The exit code."""
    server = Server(cli_dir, log, config="ready_polls=4000000000")
    sig = signal.SIGINT if n == 2 else signal.SIGTERM
    readers = [StreamReader(server, "/api/units/%s/trace" % u) for u in UNITS]
    for r in readers:
        r.start()
    # A unit held by a long call (0x1A1A answers busy for ever): its cancel hook stops it.
    long_call = []
    held = threading.Thread(target=lambda: long_call.append(_quiet(json_request, server, "POST",
                                                                    "/api/units/SIM0004/commands/1A1AAndPoll", {})),
                            daemon=True)
    held.start()
    # A download whose body stops half way.
    half = socket.create_connection(("127.0.0.1", server.port), timeout=HTTP_WAIT)
    half.sendall(("POST /api/units/SIM0003/download HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
                  "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                  % (server.hostport, server.token, 8 << 20)).encode() + b"\0" * (1 << 20))
    stop = threading.Event()
    poller = threading.Thread(target=_poll, args=(server, stop), daemon=True)
    poller.start()
    # A client that trickles its request head, a byte every 0.2 s.
    trickle = threading.Thread(target=_trickle, args=(server, stop), daemon=True)
    trickle.start()
    data = os.urandom(16 << 20)
    events = []
    for u in UNITS[:3]:
        status, body = _quiet(json_request, server, "POST", "/api/units/%s/download" % u, data,
                              {"Content-Type": "application/octet-stream"})
        tally.add("stop round: download", status, {202})
        if status == 202:
            events.append(StreamReader(server, "/api/units/%s/download/events?generation=%d" % (u, body["generation"])))
            events[-1].start()
    # The stop once a download has sent some of its blocks (or at once when it was quicker).
    wait_for(lambda: any(len(e.events) >= 2 for e in events), 5, step=0.01)
    code = server.stop(sig)
    stop.set()
    half.close()
    for r in readers + events + [held, poller, trickle]:
        r.join(HTTP_WAIT)
    for u, r in zip(UNITS, readers):
        if r.end() != {"message": "interrupted"}:
            tally.fail("stop round: trace", "%s: %r %r" % (u, r.events[-2:], r.error))
    for e in events:
        end = e.end()
        if end is None:
            tally.fail("stop round: download events", "no end: %r %r" % (e.events[-2:], e.error))
        elif end["ok"]:
            tally.note("stop rounds: downloads finished before the stop")
        elif end["name"] == "HIDLINK_E_CANCELLED":
            tally.note("stop rounds: downloads interrupted mid-way")
        else:
            tally.fail("stop round: download events", "ended %r" % end)
    status = long_call[0][0] if long_call else None
    tally.add("stop round: long call", status, {503, None})
    tally.note("stop rounds")
    return code


def queued(cli_dir, log, tally, unplug):
    """Requests queued on a unit's worker behind a long call when SIGTERM comes, with no stream
    open (so the units stop at once), or when the unit is unplugged: the worker answers those it
    never ran with 503, and no route may turn that into a success. The exit code."""
    what = "queued at an unplug" if unplug else "queued at the stop"
    server = Server(cli_dir, log, config="ready_polls=4000000000")
    status, profile = _quiet(json_request, server, "GET", "/api/units/SIM0001/profile")
    text = profile.decode() if status == 200 else ""
    held = threading.Thread(target=_quiet, args=(json_request, server, "POST",
                                                  "/api/units/SIM0004/commands/1A1AAndPoll", {}), daemon=True)
    held.start()
    time.sleep(0.5)
    answers = {}

    def ask(name, method, path, body=None):
        answers[name] = _quiet(json_request, server, method, path, body)
    askers = [threading.Thread(target=ask, args=a, daemon=True) for i in (1, 2, 3) for a in [
        ("profile save %d" % i, "GET", "/api/units/SIM0004/profile"),
        ("diff %d" % i, "GET", "/api/diff?a=SIM0001&b=SIM0004"),
        ("profile apply %d" % i, "POST", "/api/profile/apply", {"units": ["SIM0004"], "profile": text}),
        ("get %d" % i, "GET", "/api/units/SIM0004/commands/1AFF")]]
    for t in askers:
        t.start()
    time.sleep(1.0)  # all queued: a job waits up to 3 s for its start
    if unplug:
        server.control("unplug 4")
        for t in askers + [held]:
            t.join(HTTP_WAIT)
        server.control("plug 4")
    code = server.stop(signal.SIGTERM)
    for t in askers + [held]:
        t.join(HTTP_WAIT)
    for name, (status, body) in sorted(answers.items()):
        # A job that ran before the stop may succeed; one that never ran must not seem to.
        if status == 200 and name.startswith("profile save"):
            status = "saved" if b"format = 1" in body else "200 without a profile"
        elif status == 200 and name.startswith("diff"):
            one_sided = [d for d in body["differences"] if d["a"] is None or d["b"] is None]
            status = "200 with a side empty" if one_sided else "compared"
        elif status == 200 and name.startswith("profile apply"):  # each unit's own result
            r = body["results"][0]
            status = "not applied" if not r["ok"] else "applied" if r["settings"] else "ok, nothing applied"
        tally.add("%s: %s" % (what, name[:-2]), status,
                  {200, 409, 503, None, "saved", "compared", "applied", "not applied"}, repr(body)[:200])
    return code


# Profile texts that no parse may take badly: (name, text). Each is sent to a dry run and must
# be answered 200 or 400 with the server still there. The mixed load's garbled profiles keep
# to ASCII so that these stay apart.
ODD_PROFILES = [
    ("a letter past ASCII where a key goes", "\u00e9\n"),
    ("a letter past ASCII after a value", "format = 1 \u00e9\n"),
    ("a CJK comma where a key goes", "\u3001 = 1\n"),
    ("an ideographic space", "\u3000format = 1\n"),
    ("a no-break space", "format\u00a0= 1\n"),
    ("past ASCII in a string", 'format = 1\n[unit]\ntext = "\u00e9\u3001"\n'),
    ("past ASCII in a comment", "# \u00e9 \u3001\nformat = 1\n"),
    ("a NUL", "format = 1\n\x00\n"),
    ("arrays ten thousand deep", "a = " + "[" * 10000 + "]" * 10000 + "\n"),
    ("tables ten thousand deep", "[" + ".".join(["a"] * 10000) + "]\n"),
    ("a key of 100000 letters", "a" * 100000 + " = 1\n"),
    ("a number past 64 bits", "format = 99999999999999999999999999\n"),
    ("twenty thousand array tables", "format = 1\n" + "[[a]]\n" * 20000),
    ("an unclosed string", 'format = 1\nx = "\n'),
]


def odd_profiles(cli_dir, log, tally, exits):
    """ODD_PROFILES, one after the other; a server that dies on one is named and started
    again for the next."""
    server = None
    for name, text in ODD_PROFILES:
        if server is None:
            server = Server(cli_dir, log)
        status, body = _quiet(json_request, server, "POST", "/api/profile/apply",
                              {"units": ["SIM0001"], "profile": text, "dry_run": True})
        if server.proc.poll() is not None or status is None:
            try:
                ended = server.proc.wait(STOP_WAIT)
            except subprocess.TimeoutExpired:
                ended = "still running, no answer"
            tally.fail("odd profile", "%s (%r): the server ended (%s; see %s)" % (name, text[:40], ended, log))
            exits.append(("odd profile: " + name, server.stop()))
            server = None
            continue
        tally.add("odd profile", status, {200, 400}, "%s: %r" % (name, body))
    if server is not None:
        exits.append(("odd profiles, SIGTERM", server.stop()))


def _quiet(fn, *args):
    try:
        return fn(*args)
    except (OSError, http.client.HTTPException, ValueError):
        return None, None


def _trickle(server, stop):
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=HTTP_WAIT) as s:
            for byte in ("GET /api/units HTTP/1.1\r\nHost: %s\r\nX-Slow: " % server.hostport).encode() + b"x" * 100000:
                if stop.wait(0.2):
                    return
                s.send(bytes([byte]))
    except OSError:
        return


def _poll(server, stop):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=HTTP_WAIT)
    while not stop.is_set():
        try:
            json_request(server, "GET", "/api/units", connection=conn)
        except (OSError, http.client.HTTPException, ValueError):
            conn.close()
            stop.wait(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cli_dir")
    parser.add_argument("--seconds", type=float, default=30, help="the mixed load's length")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3, help="stop rounds")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("HIDCTL_STRESS_SEED", "0")) or None)
    parser.add_argument("--figures", help="also write the figures here as JSON")
    parser.add_argument("--log", help="the servers' standard error (default: a file in the temporary folder)")
    args = parser.parse_args()
    if not os.access(os.path.join(args.cli_dir, "hidctl-sim"), os.X_OK):
        sys.exit("no hidctl-sim in %r" % args.cli_dir)
    seed = args.seed or random.randrange(1, 1 << 30)
    budget = int(args.seconds + (args.rounds + 3) * (START_WAIT + 2 * STOP_WAIT) + 60)

    def expired(signum, frame):
        raise TimeoutError("the run took more than %d s" % budget)
    signal.signal(signal.SIGALRM, expired)
    signal.alarm(budget)

    log = args.log or os.path.join(tempfile.mkdtemp(prefix="hidctl-stress-log-"), "serve.err")
    tally = Tally()
    exits = []
    started = time.monotonic()
    exits.append(("mixed load, SIGTERM", mixed_load(args.cli_dir, log, args.seconds, args.clients, seed, tally)))
    for n in range(args.rounds):
        name = "stop round %d, %s" % (n + 1, "SIGINT" if n == 2 else "SIGTERM")
        exits.append((name, stop_round(args.cli_dir, log, n, tally)))
    exits.append(("queued at the stop, SIGTERM", queued(args.cli_dir, log, tally, unplug=False)))
    exits.append(("queued at an unplug, then SIGTERM", queued(args.cli_dir, log, tally, unplug=True)))
    odd_profiles(args.cli_dir, log, tally, exits)
    signal.alarm(0)

    requests = sum(tally.count.values())
    bad_exits = [(what, code) for what, code in exits if code != 0]
    unexpected = sum(tally.unexpected.values())
    figures = {
        "seed": seed, "seconds": round(time.monotonic() - started, 1), "clients": args.clients,
        "requests": requests, "statuses": {str(k): v for k, v in sorted(tally.statuses.items(), key=str)},
        "by_operation": dict(sorted(tally.count.items())), "unexpected": unexpected,
        "unexpected_by_operation": dict(tally.unexpected), "examples": tally.examples,
        "events": dict(sorted(tally.figures.items())), "exits": exits,
    }
    print("stress: seed %d, %d clients for %.0f s, %d requests (%s), %d unexpected"
          % (seed, args.clients, args.seconds, requests,
             ", ".join("%s: %d" % kv for kv in figures["statuses"].items()), unexpected))
    print("stress: " + ", ".join("%s %d" % kv for kv in figures["events"].items()))
    print("stress: exits " + ", ".join("%s: %s" % e for e in exits))
    for line in tally.examples:
        print("stress: unexpected: " + line)
    if bad_exits:
        print("The servers' standard error (%s), its end:" % log)
        with open(log, "rb") as f:
            print(f.read()[-4000:].decode(errors="replace"))
    if args.figures:
        with open(args.figures, "w") as f:
            json.dump(figures, f, indent=1)
    return 1 if unexpected or bad_exits or tally.figures["clients still running after the stop"] else 0


if __name__ == "__main__":
    sys.exit(main())
