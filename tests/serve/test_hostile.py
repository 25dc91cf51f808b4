#!/usr/bin/env python3
"""The rack console under hostile requests: `hidctl --sim serve` over four emulated units is
sent oversized bodies and headers, bad JSON, unknown commands and units, out-of-range values,
no or a wrong token, a foreign Host or Origin, broken HTTP and slow clients. Each must be
refused with a clear 4xx (a JSON error as the API's errors are) or dropped, and nothing may
reach a unit: the live trace of every unit shows only the workers' own status polls meanwhile,
and what the refused sets would have changed reads as at power-on afterwards. The server
answers as before at the end.

usage: test_hostile.py BUILD_CLI_DIR   (the folder holding hidctl)
With HIDCTL_HOSTILE_TABLE=FILE it writes what each case was answered as a Markdown table
(docs/serve-figures.md shows one).
"""
import http.client
import json
import os
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Server, status_line  # noqa: E402

CLI_DIR = None
CASE_LIMIT = 120   # seconds for one test: a hang fails instead of stalling the run
READ_WAIT = 10     # seconds for an answer on a raw connection
IDLE_BOUND = 60    # seconds within which the server must drop a connection that sends nothing more
DROPPED = "dropped"


def raw(server, data, wait=READ_WAIT, send_all=True):
    """What the server answers to these bytes on a connection of their own: its status (an
    int) or DROPPED when it closed (or reset) the connection without an answer. An answer that
    does not come within `wait` fails the case."""
    s = socket.create_connection((server.host, server.port), timeout=wait)
    try:
        try:
            if send_all:
                s.sendall(data)
            else:
                s.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # it stopped reading: its answer (if any) is still there to read
        try:
            answer = status_line(s)
        except socket.timeout:
            raise AssertionError("no answer and no close within %d s" % wait)
        if not answer:
            return DROPPED
        parts = answer.split(b" ", 2)
        assert parts[0].startswith(b"HTTP/1."), "not an HTTP answer: %r" % answer[:80]
        return int(parts[1])
    finally:
        s.close()


class TraceWatch:
    """Every report the units' live traces show while it runs: a reader thread per unit."""

    def __init__(self, server):
        self.server = server
        self.reports = {u: [] for u in server.units}
        self.lock = threading.Lock()
        self.conns = []
        self.threads = []
        self.opened = threading.Barrier(len(server.units) + 1, timeout=15)
        for unit in server.units:
            t = threading.Thread(target=self.read, args=(unit,), daemon=True)
            t.start()
            self.threads.append(t)
        self.opened.wait()

    def read(self, unit):
        conn = self.server.connection(timeout=CASE_LIMIT)
        with self.lock:
            self.conns.append(conn)
        try:
            conn.request("GET", "/api/units/%s/trace" % unit, headers=self.server.headers())
            res = conn.getresponse()
            self.opened.wait()
            if res.status != 200:
                return
            event = None
            while res.fp is not None:
                line = res.fp.readline()
                if not line:
                    return
                line = line.decode().rstrip("\r\n")
                if line.startswith("event:"):
                    event = line[6:].strip()
                elif line.startswith("data:") and event == "report":
                    report = json.loads(line[5:])
                    with self.lock:
                        self.reports[unit].append(report)
        except (OSError, ValueError, threading.BrokenBarrierError):
            return

    def outgoing(self):
        """{unit: [command of each report sent to it]} so far (None for a report the decoder
        did not name)."""
        with self.lock:
            return {u: [r.get("command") for r in rs if r.get("dir") == "out"] for u, rs in self.reports.items()}

    def close(self):
        with self.lock:
            for conn in self.conns:
                try:
                    conn.sock and conn.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()
        for t in self.threads:
            t.join(5)


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server([os.path.join(CLI_DIR, "hidctl"), "--sim"], new_session=True)
        try:
            cls.wait_all_up()
            # The workers' own polls: what a unit is sent while nobody asks the server anything.
            watch = TraceWatch(cls.server)
            time.sleep(2.5)
            cls.polls = {c for cmds in watch.outgoing().values() for c in cmds}
            watch.close()
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def wait_all_up(cls):
        def up():
            status, data = cls.server.json("GET", "/api/units")
            return status == 200 and sorted(u["serial"] for u in data["units"] if u["up"]) == cls.server.units
        assert cls.server.wait_for(up, 15), "the four units never came up"

    answers = []  # (group, case, what the server answered), for HIDCTL_HOSTILE_TABLE

    @classmethod
    def tearDownClass(cls):
        # After all that, the server still ends as asked: exit 0 at SIGTERM, in time.
        code = cls.server.stop()
        table = os.environ.get("HIDCTL_HOSTILE_TABLE")
        if table:
            with open(table, "w") as f:
                f.write("| kind | case | answer |\n|---|---|---|\n")
                for group, name, answer in cls.answers:
                    f.write("| %s | %s | %s |\n" % (group, name, answer))
        assert code == 0, "the server ended with %r at SIGTERM" % (code,)

    def setUp(self):
        def hang(signum, frame):
            raise TimeoutError("the case did not end within %d s" % CASE_LIMIT)
        signal.signal(signal.SIGALRM, hang)
        signal.alarm(CASE_LIMIT)
        self.assertTrue(self.server.alive(), "the server is gone: " + self.server.stderr())
        self.watch = TraceWatch(self.server)

    def tearDown(self):
        signal.alarm(0)
        self.watch.close()

    def assertNothingSent(self):
        """Only the workers' polls went to the units while the case ran; and the server is
        still there."""
        time.sleep(0.3)  # a report that was sent is in its trace by then
        for unit, cmds in self.watch.outgoing().items():
            others = [c for c in cmds if c not in self.polls]
            self.assertEqual(others, [], "sent to %s besides the polls %s" % (unit, sorted(map(str, self.polls))))
        self.assertTrue(self.server.alive(), "the server ended: " + self.server.stderr())

    def assertRefused(self, name, status, headers, body, allowed):
        self.assertIn(status, allowed, "%s: answered %s %r" % (name, status, body[:200]))
        # A refusal opens nothing to other origins and gives no session.
        self.assertNotIn("access-control-allow-origin", headers, name)
        self.assertNotIn("set-cookie", headers, name)
        if isinstance(status, int) and status >= 400:
            try:
                error = json.loads(body)["error"]
            except (ValueError, KeyError, TypeError):
                self.fail("%s: %d without the API's JSON error: %r" % (name, status, body[:200]))
            self.assertIsInstance(error.get("code"), int, name)
            self.assertIsInstance(error.get("name"), str, name)
            self.assertTrue(error.get("message"), name)
            self.assertNotIn("holder", error, name)  # a refusal of the server's own, not a unit's

    # Requests the server must refuse with this status: (name, method, path, body, extra
    # headers, send the token). The bodies are what a set would send to a unit if it let them
    # through; none may.
    def request_cases(self):
        s = self.server
        other = "127.0.0.1:%d" % (s.port + 1 if s.port < 65535 else s.port - 1)
        set_path = "/api/units/SIM0001/commands/1A11"
        good_set = {"index": 7, "value": 0x55AA55AA, "extra": 9}
        deep = "[" * 100000 + "]" * 100000
        return [
            # Who asks
            ("no token", "GET", "/api/units", None, {}, False, {401}),
            ("no token, a set", "POST", set_path, good_set, {}, False, {401}),
            ("no token, metrics", "GET", "/metrics", None, {}, False, {401}),
            ("no token, a download", "POST", "/api/units/SIM0001/download", b"\0" * 64,
             {"Content-Type": "application/octet-stream"}, False, {401}),
            ("wrong token", "POST", set_path, good_set, {"Authorization": "Bearer " + "x" * len(s.token)}, False, {401}),
            ("token cut short", "POST", set_path, good_set, {"Authorization": "Bearer " + s.token[:-1]}, False, {401}),
            ("token and more", "POST", set_path, good_set, {"Authorization": "Bearer " + s.token + "x"}, False, {401}),
            ("empty bearer", "GET", "/api/units", None, {"Authorization": "Bearer "}, False, {401}),
            ("basic scheme", "GET", "/api/units", None, {"Authorization": "Basic " + s.token}, False, {401}),
            ("wrong cookie", "POST", set_path, good_set, {"Cookie": "hidctl_session=" + "0" * 32}, False, {401}),
            ("token in the query of an API route", "GET", "/api/units?token=" + s.token, None, {}, False, {401}),
            ("wrong token in the page's address", "GET", "/?token=" + "x" * len(s.token), None, {}, False, {401}),
            ("the page's address from a foreign Host", "GET", "/?token=" + s.token, None,
             {"Host": "evil.example:%d" % s.port}, False, {403}),
            # Where from
            ("foreign Host", "POST", set_path, good_set, {"Host": "evil.example:%d" % s.port}, True, {403}),
            ("Host of another port", "GET", "/api/units", None, {"Host": other}, True, {403}),
            ("Host that only starts right", "GET", "/api/units", None, {"Host": "127.0.0.1.evil.example:%d" % s.port},
             True, {403}),
            ("foreign Origin", "POST", set_path, good_set, {"Origin": "http://evil.example"}, True, {403}),
            ("null Origin", "POST", set_path, good_set, {"Origin": "null"}, True, {403}),
            ("Origin of another port", "POST", set_path, good_set, {"Origin": "http://" + other}, True, {403}),
            ("https Origin", "POST", set_path, good_set, {"Origin": "https://" + s.hostport}, True, {403}),
            ("foreign Origin, a download", "POST", "/api/units/SIM0001/download", b"\0" * 64,
             {"Origin": "http://evil.example", "Content-Type": "application/octet-stream"}, True, {403}),
            # What
            ("unknown unit", "GET", "/api/units/SIM9999", None, {}, True, {404}),
            ("unknown unit, a set", "POST", "/api/units/SIM9999/commands/1A11", good_set, {}, True, {404}),
            ("unknown command", "GET", "/api/units/SIM0001/commands/1A99", None, {}, True, {404}),
            ("unknown command, a set", "POST", "/api/units/SIM0001/commands/1A99", good_set, {}, True, {404}),
            ("unknown route", "GET", "/api/nothing", None, {}, True, {404}),
            ("unknown table", "GET", "/api/units/SIM0001/tables/c", None, {}, True, {404}),
            ("a file outside the page", "GET", "/static/../../../../etc/passwd", None, {}, True, {400, 404}),
            ("a file outside the page, escaped", "GET", "/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd", None, {}, True,
             {400, 404}),
            ("wrong method", "PUT", set_path, good_set, {}, True, {404, 405}),
            ("wrong method on the list", "DELETE", "/api/units", None, {}, True, {404, 405}),
            ("a preflight from another origin", "OPTIONS", set_path, None,
             {"Origin": "http://evil.example", "Access-Control-Request-Method": "POST"}, False, {401, 403, 404, 405}),
            ("a set of a command that is only read", "POST", "/api/units/SIM0001/commands/1A0A", {"x": 1}, {}, True,
             {400, 404, 405}),
            # Bad JSON
            ("not JSON", "POST", set_path, b"{index: 7", {}, True, {400}),
            ("a JSON list", "POST", set_path, b"[7, 1, 9]", {}, True, {400}),
            ("JSON null", "POST", set_path, b"null", {}, True, {400}),
            ("JSON text", "POST", set_path, b'"index"', {}, True, {400}),
            ("empty body", "POST", set_path, b"", {}, True, {400}),
            ("nested a hundred thousand deep", "POST", set_path, deep.encode(), {}, True, {400, 413}),
            ("not UTF-8", "POST", set_path, b'{"index": 7, "value": "\xff\xfe", "extra": 9}', {}, True, {400}),
            ("NaN", "POST", set_path, b'{"index": 7, "value": NaN, "extra": 9}', {}, True, {400}),
            ("unknown field", "POST", set_path, dict(good_set, bogus=1), {}, True, {400}),
            ("missing field", "POST", set_path, {"index": 7, "value": 1}, {}, True, {400}),
            # Out of range or of the wrong type
            ("index past u8", "POST", set_path, dict(good_set, index=256), {}, True, {400}),
            ("value past u32", "POST", set_path, dict(good_set, value=2 ** 32), {}, True, {400}),
            ("value past u64", "POST", set_path, dict(good_set, value=2 ** 70), {}, True, {400}),
            ("negative value", "POST", set_path, dict(good_set, value=-1), {}, True, {400}),
            ("fraction", "POST", set_path, dict(good_set, extra=1.5), {}, True, {400}),
            ("truth value for a number", "POST", set_path, dict(good_set, index=True), {}, True, {400}),
            ("hex past u8", "POST", set_path, dict(good_set, index="0x100"), {}, True, {400}),
            ("not hex", "POST", set_path, dict(good_set, index="0xZZ"), {}, True, {400}),
            ("a list for a number", "POST", set_path, dict(good_set, value=[1]), {}, True, {400}),
            ("past a field's own maximum", "POST", "/api/units/SIM0001/commands/1A32", {"index": 128}, {}, True, {400}),
            ("not one of the choices", "POST", "/api/units/SIM0001/commands/1A10", {"selector": 1, "flag7": True},
             {}, True, {400}),
            ("a get's index past u8", "GET", set_path + "?index=256", None, {}, True, {400}),
            ("a get's index not a number", "GET", set_path + "?index=seven", None, {}, True, {400}),
            ("a get without its index", "GET", set_path, None, {}, True, {400}),
            ("a get with an unknown parameter", "GET", set_path + "?index=1&bogus=2", None, {}, True, {400}),
            ("a byte string of odd hex", "POST", "/api/units/SIM0001/bytes/a", {"hex": "abc"}, {}, True, {400}),
            ("a byte string past its size", "POST", "/api/units/SIM0001/bytes/a", {"hex": "00" * 65}, {}, True, {400}),
            ("table entries not a list", "POST", "/api/units/SIM0001/tables/a", {"entries": "1 2 3"}, {}, True, {400}),
            ("an empty download", "POST", "/api/units/SIM0001/download", b"",
             {"Content-Type": "application/octet-stream"}, True, {400}),
        ]

    def test_refused_requests(self):
        for name, method, path, body, extra, token, allowed in self.request_cases():
            with self.subTest(name):
                status, headers, data = self.server.request(method, path, body, extra, token=token)
                self.answers.append(("request", name, status))
                self.assertRefused(name, status, headers, data, allowed)
                if status == 404 and "passwd" in path:
                    self.assertNotIn(b"root:", data)
        self.assertNothingSent()
        # What the refused sets would have changed is as at power-on.
        status, data = self.server.json("GET", "/api/units/SIM0001/commands/1A11?index=7")
        self.assertEqual((status, data["values"]["value"], data["values"]["extra"]), (200, 0, 0))
        status, data = self.server.json("GET", "/api/units/SIM0001/commands/1A10?selector=0")
        self.assertEqual(status, 200)

    # Broken or oversized HTTP on a raw connection: answered with one of these or dropped.
    def test_oversized_and_broken_http(self):
        s = self.server
        head = "Host: %s\r\nAuthorization: Bearer %s\r\n" % (s.hostport, s.token)
        set_head = "POST /api/units/SIM0001/commands/1A11 HTTP/1.1\r\n" + head
        cases = [
            ("a header of 100 KiB", ("GET /api/units HTTP/1.1\r\n" + head + "X-Big: " + "a" * 102400 + "\r\n\r\n"),
             {400, 413, 431, DROPPED}),
            ("a request head of 1 MiB in short lines",
             ("GET /api/units HTTP/1.1\r\n" + head + "".join("X-H%d: %s\r\n" % (i, "v" * 50) for i in range(16384))
              + "\r\n"), {400, 413, 431, DROPPED}),
            ("a path of 100 KiB", ("GET /api/units/" + "a" * 102400 + " HTTP/1.1\r\n" + head + "\r\n"),
             {400, 404, 413, 414, 431, DROPPED}),
            ("a body of 2 GiB announced, none sent", (set_head + "Content-Type: application/json\r\n"
                                                     "Content-Length: 2147483648\r\n\r\n"), {400, 413, DROPPED}),
            ("a body of 10^15 bytes announced", (set_head + "Content-Length: 1000000000000000\r\n\r\n"),
             {400, 413, DROPPED}),
            ("a negative length", (set_head + "Content-Length: -5\r\n\r\n"), {400, 413, DROPPED}),
            ("a chunk of 2^40 bytes announced", (set_head + "Transfer-Encoding: chunked\r\n\r\n10000000000\r\n"),
             {400, 413, DROPPED}),
            ("not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + "\0" * 64, {400, DROPPED}),
            ("a request line alone", "GET\r\n\r\n", {400, DROPPED}),
            ("an unknown version", "GET /api/units HTTP/9.9\r\n" + head + "\r\n", {400, 505, DROPPED}),
        ]
        for name, data, allowed in cases:
            with self.subTest(name):
                answer = raw(s, data.encode("latin-1"))
                self.answers.append(("raw HTTP", name, answer))
                self.assertIn(answer, allowed, name)
        # Bodies past the limits, sent in full: refused (or the connection dropped) as soon as
        # the server sees their length; their bytes reach no unit.
        for name, path, size, kind in [
            ("a set's body of 17 MiB", "/api/units/SIM0001/commands/1A11", 17 << 20, "application/json"),
            ("a download of 16 MiB + 1", "/api/units/SIM0001/download", (16 << 20) + 1, "application/octet-stream"),
        ]:
            with self.subTest(name):
                body = b"0" * size
                request = ("POST %s HTTP/1.1\r\n%sContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                           % (path, head, kind, size)).encode() + body
                answer = raw(s, request, wait=30)
                self.answers.append(("raw HTTP", name, answer))
                self.assertIn(answer, {413, DROPPED}, name)
        self.assertNothingSent()
        status, data = s.json("GET", "/api/units/SIM0001/commands/1A11?index=0")
        self.assertEqual(status, 200)

    def test_slow_clients(self):
        """Connections that send a request head or body a byte at a time, or nothing at all,
        or never read a stream: the server drops them within its idle bound, and answers
        everyone else meanwhile."""
        s = self.server
        head = ("POST /api/units/SIM0002/commands/1A11 HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
                "Content-Type: application/json\r\nContent-Length: 40\r\n\r\n" % (s.hostport, s.token)).encode()
        slow = []
        for i in range(24):
            c = socket.create_connection((s.host, s.port), timeout=IDLE_BOUND + 10)
            if i % 3 == 1:
                c.sendall(head[:20])                  # a request head begun
            elif i % 3 == 2:
                c.sendall(head + b'{"index": 3')      # a body begun
            slow.append(c)
        # Streams that are never read: the server must not stall on them either.
        stalled = []
        for unit in s.units:
            c = socket.create_connection((s.host, s.port), timeout=30)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.sendall(("GET /api/units/%s/trace HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n"
                       % (unit, s.hostport, s.token)).encode())
            stalled.append(c)
        dropped = {}
        started = time.monotonic()
        # Everyone else is answered meanwhile, and the slow ones trickle on.
        answered = 0
        while len(dropped) < len(slow) and time.monotonic() - started < IDLE_BOUND:
            status, _, _ = s.request("GET", "/api/units", timeout=15)
            self.assertEqual(status, 200)
            answered += 1
            for i, c in enumerate(slow):
                if i in dropped:
                    continue
                try:
                    c.setblocking(False)
                    got = c.recv(4096)
                    if got == b"" or got.startswith(b"HTTP/1.1 4"):
                        dropped[i] = time.monotonic() - started
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    dropped[i] = time.monotonic() - started
                    continue
                try:
                    if i % 3 != 0:
                        c.send(b" ")   # one more byte: not a way to stay forever
                except OSError:
                    dropped[i] = time.monotonic() - started
            time.sleep(0.5)
        for c in slow + stalled:
            c.close()
        kinds = ["connected, sends nothing", "a request head, a byte every 0.5 s", "a body, a byte every 0.5 s"]
        for k, kind in enumerate(kinds):
            times = [dropped.get(i) for i in range(k, len(slow), 3)]
            self.answers.append(("slow client", "%d x %s" % (len(times), kind),
                                 "still open after %d s" % IDLE_BOUND if None in times
                                 else "dropped after %.0f-%.0f s" % (min(times), max(times))))
        self.assertEqual(sorted(dropped), list(range(len(slow))),
                         "still open after %d s: %s" % (IDLE_BOUND, sorted(set(range(len(slow))) - set(dropped))))
        self.assertGreater(answered, 0)
        print("slow clients: %d dropped, the last after %.1f s; %d other requests answered meanwhile"
              % (len(dropped), max(dropped.values()), answered), file=sys.stderr)
        self.assertNothingSent()

    def test_many_idle_connections(self):
        """More idle connections than the server has threads: a request still gets its answer."""
        s = self.server
        idle = [socket.create_connection((s.host, s.port), timeout=30) for _ in range(300)]
        try:
            started = time.monotonic()
            status, _, _ = s.request("GET", "/api/units", timeout=IDLE_BOUND)
            took = time.monotonic() - started
            self.assertEqual(status, 200)
            print("300 idle connections: a request answered in %.2f s" % took, file=sys.stderr)
            self.answers.append(("slow client", "300 idle connections, then a request", "%d after %.1f s" % (status, took)))
        finally:
            for c in idle:
                c.close()
        self.assertNothingSent()

    def test_the_server_still_works(self):
        """Sorted last: after everything above, a set and a get round trip, and the units are up."""
        status, data = self.server.json("POST", "/api/units/SIM0003/commands/1A11",
                                        {"index": 4, "value": 1234, "extra": 5})
        self.assertEqual(status, 200, data)
        status, data = self.server.json("GET", "/api/units/SIM0003/commands/1A11?index=4")
        self.assertEqual((status, data["values"]["value"], data["values"]["extra"]), (200, 1234, 5))
        self.wait_all_up()


def load_tests(loader, tests, pattern):
    # The round trip last, after the hostile cases.
    names = sorted(loader.getTestCaseNames(Hostile), key=lambda n: n == "test_the_server_still_works")
    return unittest.TestSuite(Hostile(n) for n in names)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CLI_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
