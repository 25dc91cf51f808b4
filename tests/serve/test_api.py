"""hidctl serve's HTTP API over four emulated units: `hidctl-sim serve --listen 127.0.0.1:0`,
its URL line read, then the token and the session cookie, the Host and Origin checks, the
commands against the catalogue's ranges, tables, byte strings, blocks, the download and its
events, the decoded trace, a unit unplugged and back (through the emulator's control socket),
a unit attached after the server started, a busy unit, and the end at SIGTERM.

usage: test_api.py DIR   (DIR holds hidctl and hidctl-sim; also HIDCTL_CLI_DIR)
Standard library only. Every request has a timeout and every test an alarm: a hang fails in
seconds.
"""
import http.client
import json
import os
import signal
import stat
import subprocess
import sys
import shutil
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_fixture  # noqa: E402

DIR = os.environ.get("HIDCTL_CLI_DIR", "")
HTTP = 10      # seconds: one request
START = 15     # seconds: the server's URL line
ALARM = 90     # seconds: one test
UNITS = ["SIM0001", "SIM0002", "SIM0003", "SIM0004"]


class Server(serve_fixture.Server):
    """One `hidctl-sim serve` with four emulated units (the `expect` ones up), its own state
    file, control socket and runtime folder."""

    def __init__(self, *extra, env=None, expect=UNITS, program=None):
        super().__init__([program or os.path.join(DIR, "hidctl-sim")], args=extra, env=env, up=expect,
                         start_wait=START, stop_wait=15, prefix="hidctl-serve-test-")

    def request(self, method, path, body=None, headers=None, token=True, raw=False):
        """(status, the JSON answer (its bytes when not JSON, or with `raw`), the response)."""
        response, data = self.exchange(method, path, body, headers, token, HTTP, json_type=True)
        if raw:
            return response.status, data, response
        try:
            parsed = json.loads(data) if data else None
        except ValueError:
            parsed = data
        return response.status, parsed, response

    def sim(self, line):
        self.control_ok(line, HTTP)

    def stream(self, path):
        """An open event stream: (connection, response)."""
        connection = self.connection(HTTP)
        connection.request("GET", path, headers=self.headers())
        response = connection.getresponse()
        return connection, response


def events(response, until_event, limit=2000):
    """Reads server-sent events from `response` until one named `until_event` (at most `limit`
    lines): the list of (event, data)."""
    return serve_fixture.read_events(response.fp, until_event, limit=limit)


class Alarmed(unittest.TestCase):
    def setUp(self):
        def expired(signum, frame):
            raise TimeoutError(f"test ran past {ALARM} s")
        signal.signal(signal.SIGALRM, expired)
        signal.alarm(ALARM)

    def tearDown(self):
        signal.alarm(0)


class Api(Alarmed):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        assert code == 0, code

    def get(self, path, **kw):
        return self.server.request("GET", path, **kw)

    def post(self, path, body, **kw):
        return self.server.request("POST", path, body=body, **kw)

    def value(self, unit, index):
        status, body, _ = self.get(f"/api/units/{unit}/commands/1A11?index={index}")
        self.assertEqual(status, 200, body)
        return body["values"]

    def test_units_listed_with_status(self):
        status, body, _ = self.get("/api/units")
        self.assertEqual(status, 200)
        units = {u["id"]: u for u in body["units"]}
        self.assertEqual(sorted(units), UNITS)
        for u in units.values():
            self.assertTrue(u["up"])
            self.assertEqual(u["status"], {"HWStatus": 1, "SysStatus": 2, "MainStatus": 3})
            self.assertIsNone(u["holder"])
            self.assertIsInstance(u["latency_ms"], float)
        status, one, _ = self.get("/api/units/SIM0003")
        self.assertEqual((status, one["serial"], one["path"]), (200, "SIM0003", units["SIM0003"]["path"]))
        status, latency, _ = self.get("/api/units/SIM0003/latency")
        self.assertEqual(status, 200)
        self.assertTrue(latency["samples"] and all(len(s) == 2 and s[1] >= 0 for s in latency["samples"]))

    def test_token_stored_once_private(self):
        path = os.path.join(self.server.runtime, "hidctl", f"serve-{self.server.port}.token")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            self.assertEqual(f.read().strip(), self.server.token)
        self.assertGreaterEqual(len(self.server.token), 32)

    def test_authentication(self):
        wrong = "0" * len(self.server.token)
        cases = [
            ("no token", {}, False, 401),
            ("wrong bearer", {"Authorization": "Bearer " + wrong}, False, 401),
            ("token cut short", {"Authorization": "Bearer " + self.server.token[:-1]}, False, 401),
            ("bearer", {}, True, 200),
            ("a made-up cookie", {"Cookie": "hidctl_session=" + wrong}, False, 401),
            ("the token as cookie", {"Cookie": "hidctl_session=" + self.server.token}, False, 401),
        ]
        for name, headers, token, expected in cases:
            with self.subTest(name):
                status, body, _ = self.server.request("GET", "/api/units", headers=headers, token=token)
                self.assertEqual(status, expected, body)
                if expected == 401:
                    self.assertEqual(body["error"]["code"], 0)
        status, _, _ = self.server.request("GET", "/?token=" + wrong, token=False, raw=True)
        self.assertEqual(status, 401)
        status, _, response = self.server.request("GET", "/?token=" + self.server.token, token=False, raw=True)
        self.assertEqual(status, 303)
        self.assertEqual(response.getheader("Location"), "/")
        cookie = response.getheader("Set-Cookie")
        for part in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(part, cookie)
        session = cookie.split(";")[0]
        self.assertNotIn(self.server.token, session)
        status, body, _ = self.server.request("GET", "/api/units", headers={"Cookie": "other=1; " + session}, token=False)
        self.assertEqual(status, 200, body)

    def test_host_and_origin(self):
        before = self.value("SIM0001", 9)
        port = self.server.port
        cases = [
            ("foreign name", "GET", {"Host": f"rebind.example:{port}"}, 403),
            ("other port", "GET", {"Host": f"127.0.0.1:{port + 1}"}, 403),
            ("no port", "GET", {"Host": "127.0.0.1"}, 403),
            ("localhost", "GET", {"Host": f"localhost:{port}"}, 200),
            ("foreign origin", "POST", {"Origin": "http://rebind.example"}, 403),
            ("origin of another port", "POST", {"Origin": f"http://127.0.0.1:{port + 1}"}, 403),
            ("cross-site fetch", "POST", {"Sec-Fetch-Site": "cross-site"}, 403),
        ]
        for name, method, headers, expected in cases:
            with self.subTest(name):
                body = {"index": 9, "value": 77, "extra": 1} if method == "POST" else None
                path = "/api/units/SIM0001/commands/1A11" if method == "POST" else "/api/units"
                status, answer, _ = self.server.request(method, path, body=body, headers=headers)
                self.assertEqual(status, expected, answer)
        self.assertEqual(self.value("SIM0001", 9), before)
        status, _, _ = self.post("/api/units/SIM0001/commands/1A11", {"index": 9, "value": 77, "extra": 1},
                                 headers={"Origin": f"http://127.0.0.1:{port}"})
        self.assertEqual(status, 200)
        self.assertEqual(self.value("SIM0001", 9)["value"], 77)

    def test_methods(self):
        cases = [
            ("PUT", "/api/units", None, 405),
            ("DELETE", "/api/units/SIM0001", None, 405),
            ("GET", "/api/units/SIM0001/commands/0802", None, 405),   # write-only
            ("POST", "/api/units/SIM0001/commands/0205", {}, 405),    # read-only
            ("POST", "/api/units/SIM0001/commands/3001", {}, 403),    # a download step
            ("GET", "/api/units/SIM9999/commands/1A11?index=1", None, 404),
            ("GET", "/api/units/SIM0001/commands/1A99", None, 404),
            ("GET", "/api/nothing", None, 404),
        ]
        for method, path, body, expected in cases:
            with self.subTest(f"{method} {path}"):
                status, answer, _ = self.server.request(method, path, body=body)
                self.assertEqual(status, expected, answer)
                self.assertIn("error", answer)

    def test_set_and_get(self):
        status, body, _ = self.post("/api/units/SIM0002/commands/1A11", {"index": 4, "value": "0xDEADBEEF", "extra": 255})
        self.assertEqual(status, 200, body)
        self.assertEqual(body, {"command": "1A11", "acknowledged": True, "values": {}})
        self.assertEqual(self.value("SIM0002", 4), {"index": 4, "value": 0xDEADBEEF, "extra": 255})
        self.assertNotEqual(self.value("SIM0003", 4)["value"], 0xDEADBEEF)  # each unit its own
        for enable in (True, False):
            status, _, _ = self.post("/api/units/SIM0002/commands/1008", {"enable": enable})
            self.assertEqual(status, 200)
            status, body, _ = self.get("/api/units/SIM0002/commands/1008")
            self.assertIs(body["values"]["enable"], enable)
        status, body, _ = self.get("/api/units/SIM0002/commands/1AFF")
        self.assertIsInstance(body["values"]["text"], str)
        # 0x0200 is set as a byte and read back as a flag: what the get shows, the set takes.
        status, body, _ = self.post("/api/units/SIM0002/commands/0200", {"value": True})
        self.assertEqual(status, 200, body)
        status, body, _ = self.get("/api/units/SIM0002/commands/0200")
        self.assertIs(body["values"]["value"], True)
        self.assertEqual(self.post("/api/units/SIM0002/commands/0200", body["values"])[0], 200)

    def test_refused_values_send_nothing(self):
        self.post("/api/units/SIM0004/commands/1A11", {"index": 6, "value": 5, "extra": 6})
        cases = [
            ("extra too big", "1A11", {"index": 6, "value": 1, "extra": 256}),
            ("negative", "1A11", {"index": 6, "value": -1, "extra": 1}),
            ("missing field", "1A11", {"index": 6, "value": 1}),
            ("unknown field", "1A11", {"index": 6, "value": 1, "extra": 1, "more": 2}),
            ("not a number", "1A11", {"index": 6, "value": "five", "extra": 1}),
            ("a fraction", "1A11", {"index": 6, "value": 1.5, "extra": 1}),
            ("a truth value for a number", "1A11", {"index": True, "value": 1, "extra": 1}),
            ("a truth value as text", "1A11", {"index": 6, "value": 1, "extra": "true"}),
            ("outside the choices", "1A10", {"selector": 1, "flag7": 1}),
            ("bad JSON", "1A11", "{index: 6"),
            ("not an object", "1A11", [1, 2]),
        ]
        for name, command, body in cases:
            with self.subTest(name):
                status, answer, _ = self.post(f"/api/units/SIM0004/commands/{command}", body)
                self.assertEqual(status, 400, answer)
                self.assertEqual((answer["error"]["code"], answer["error"]["name"]), (0, "HIDLINK_OK"))
        self.assertEqual(self.value("SIM0004", 6), {"index": 6, "value": 5, "extra": 6})
        for query in ("", "?index=256", "?index=1&more=2", "?index=x"):
            with self.subTest(query):
                status, _, _ = self.get("/api/units/SIM0004/commands/1A11" + query)
                self.assertEqual(status, 400)

    def test_bodies_bounded(self):
        for path, length in (("/api/units/SIM0001/commands/1A11", 5 << 20), ("/api/units/SIM0001/download", (16 << 20) + 1)):
            with self.subTest(path):
                connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=HTTP)
                connection.putrequest("POST", path, skip_host=True)
                connection.putheader("Host", self.server.hostport)
                connection.putheader("Authorization", "Bearer " + self.server.token)
                connection.putheader("Content-Length", str(length))
                connection.endheaders()
                connection.send(b"{" * 1024)  # the rest never comes: refused on its length
                response = connection.getresponse()
                self.assertEqual(response.status, 413)
                connection.close()
        status, _, _ = self.server.request("GET", "/api/units", headers={"X-Big": "x" * 9000})
        self.assertGreaterEqual(status, 400)

    def test_catalogue_and_openapi(self):
        status, catalogue, _ = self.get("/api/catalogue")
        self.assertEqual(status, 200)
        commands = {c["name"]: c for c in catalogue["commands"]}
        self.assertEqual([f["name"] for f in commands["1A11"]["set_fields"]], ["index", "value", "extra"])
        extra = commands["1A11"]["set_fields"][2]
        self.assertEqual((extra["type"], extra["min"], extra["max"], extra["choices"]), ("u8", 0, 255, None))
        self.assertEqual(commands["1A10"]["set_fields"][0]["choices"], [0, 2])
        self.assertTrue(commands["1A11"]["set_fields"][1]["hex"])
        self.assertFalse(commands["3001"]["set"])
        types = {f["type"] for c in commands.values() for k in ("set_fields", "get_outputs") for f in c[k]}
        self.assertLessEqual(types, {"u8", "u16", "u32", "u64", "i32", "bool", "text"})
        status, openapi, _ = self.get("/api/openapi.json")
        self.assertEqual(status, 200)
        self.assertTrue(openapi["openapi"].startswith("3."))
        for name, c in commands.items():
            with self.subTest(name):
                path = openapi["paths"].get("/api/units/{id}/commands/" + name, {})
                self.assertEqual("get" in path, c["get"])
                self.assertEqual("post" in path, c["set"])
                if c["set"]:
                    schema = path["post"]["requestBody"]["content"]["application/json"]["schema"]
                    self.assertEqual(list(schema["properties"]), [f["name"] for f in c["set_fields"]])

    def test_tables_bytes_blocks(self):
        lines = ["bits0to1=1 bits2to7=3 bits8to11=2 bits12to14=1 flag16=1 flag17=0 flag18=0 flag19=1",
                 {"bits0to1": 2, "bits2to7": 4, "bits8to11": 8, "bits12to14": 0,
                  "flag16": 0, "flag17": True, "flag18": False, "flag19": 0}]
        status, body, _ = self.post("/api/units/SIM0003/tables/a", {"entries": lines})
        self.assertEqual((status, body), (200, {"table": "a", "uploaded": 2}))
        status, body, _ = self.get("/api/units/SIM0003/tables/a?count=2")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["lines"][0], lines[0])
        self.assertEqual((body["entries"][1]["bits8to11"], body["entries"][1]["flag17"]), (8, 1))
        status, _, _ = self.post("/api/units/SIM0003/tables/a", {"entries": ["bits0to1=9"]})
        self.assertEqual(status, 400)
        status, _, _ = self.post("/api/units/SIM0003/bytes/b", {"hex": "00ff10" * 10})
        self.assertEqual(status, 200)
        status, body, _ = self.get("/api/units/SIM0003/bytes/b?count=30")
        self.assertEqual(body["hex"], "00ff10" * 10)
        for body in ({"hex": ""}, {"hex": "0g"}, {"hex": "00" * 65}, {}):
            with self.subTest(body):
                status, _, _ = self.post("/api/units/SIM0003/bytes/a", body)
                self.assertEqual(status, 400)
        status, body, _ = self.post("/api/units/SIM0003/block", {"flag": 1, "value32": 16, "value16": 2, "hex": "0102"})
        self.assertEqual(status, 200, body)
        status, body, _ = self.get("/api/units/SIM0003/block?length=8&flag=1&value32=16")
        self.assertEqual(status, 200, body)
        self.assertEqual(len(body["hex"]), 16)
        status, _, _ = self.get("/api/units/SIM0003/block?length=70000")
        self.assertEqual(status, 400)

    def test_trace_shows_a_set_decoded(self):
        connection, response = self.server.stream("/api/units/SIM0001/trace")
        try:
            self.assertEqual(response.status, 200)
            self.assertTrue(response.getheader("Content-Type").startswith("text/event-stream"))
            response.fp.readline()  # the stream's opening comment
            self.post("/api/units/SIM0001/commands/1A11", {"index": 12, "value": 4242, "extra": 3})
            self.get("/api/units/SIM0001/commands/1A11?index=12")
            self.get("/api/units/SIM0001/commands/0015_0C")
            seen = []
            while not any(r["command"] == "0015_0C" and r["kind"] == "reply" for r in seen):
                got = events(response, "report", limit=50)
                self.assertTrue(got, "the stream ended")
                seen.append(got[-1][1])
        finally:
            connection.close()
        mine = [r for r in seen if r["command"] in ("1A11", "0015_0C")]  # the polls' reports left out
        self.assertEqual([(r["dir"], r["kind"], r["command"], r["fields"]) for r in mine[:4]], [
            ("out", "write", "1A11", {"index": 12, "value": 4242, "extra": 3}),
            ("in", "ack", "1A11", None),
            ("out", "request", "1A11", {"index": 12}),
            ("in", "reply", "1A11", {"value": 4242, "extra": 3}),
        ])
        self.assertEqual([(r["dir"], r["kind"]) for r in mine[4:]], [("out", "request"), ("in", "reply")])
        self.assertEqual(list(mine[5]["fields"]), ["value"])
        for r in mine:
            self.assertEqual(len(r["hex"]), 128)
            self.assertLessEqual(abs(r["time"] - time.time()), 60)
        # The write as the device sees it: flags 0x40, length 8, code 0x11 of group 0x1A, then
        # index 12, value 4242 (0x1092, little-endian) and extra 3.
        write = mine[0]["hex"]
        self.assertEqual((write[:2], write[4:24]), ("40", "0800111a0c9210000003"))

    def test_download_with_progress(self):
        data = bytes(range(256)) * 40  # 10240 bytes: 21 blocks
        connection, response = self.server.stream("/api/units/SIM0002/download/events")
        try:
            status, body, _ = self.server.request("POST", "/api/units/SIM0002/download", body=data,
                                                  headers={"Content-Type": "application/octet-stream"})
            self.assertEqual(status, 202, body)
            self.assertEqual((body["started"], body["bytes"]), (True, len(data)))
            got = events(response, "end")
        finally:
            connection.close()
        self.assertEqual(got[-1][0], "end")
        self.assertTrue(got[-1][1]["ok"], got[-1][1])
        progress = [d for e, d in got if e == "progress"]
        self.assertEqual(progress[-1]["sent"], len(data))
        self.assertEqual(progress[-1]["percent"], 100.0)
        self.assertEqual([d["sent"] for d in progress], sorted(d["sent"] for d in progress))
        status, _, _ = self.server.request("POST", "/api/units/SIM0002/download", body=b"")
        self.assertEqual(status, 400)

    def test_unplugged_unit_down_and_back(self):
        self.server.sim("unplug 2")
        try:
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline:
                status, unit, _ = self.get("/api/units/SIM0002")
                if not unit["up"]:
                    break
                time.sleep(0.05)
            self.assertFalse(unit["up"], "not down within 2 s")
            self.assertIsNone(unit["status"])
            self.assertNotEqual(unit["last_error"]["code"], 0)
            status, body, _ = self.get("/api/units/SIM0002/commands/1AFF")
            self.assertEqual(status, 503, body)
            self.assertNotEqual(body["error"]["code"], 0)
            self.assertTrue(body["error"]["name"].startswith("HIDLINK_E_"))
            for other in ("SIM0001", "SIM0003", "SIM0004"):
                self.assertEqual(self.get(f"/api/units/{other}/commands/1AFF")[0], 200)
        finally:
            self.server.sim("plug 2")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.get("/api/units/SIM0002")[1]["up"]:
            time.sleep(0.1)
        self.assertEqual(self.get("/api/units/SIM0002/commands/1AFF")[0], 200)

    def test_profiles_save_apply_diff(self):
        status, text, response = self.get("/api/units/SIM0001/profile", raw=True)
        self.assertEqual(status, 200)
        self.assertTrue(response.getheader("Content-Type").startswith("text/plain"))
        text = text.decode()
        self.assertIn("format = 1", text)
        self.post("/api/units/SIM0002/commands/1A11", {"index": 2, "value": 31337, "extra": 9})
        status, diff, _ = self.get("/api/diff?a=SIM0001&b=SIM0002")
        self.assertEqual(status, 200, diff)
        self.assertFalse(diff["same"])
        self.assertIn({"command": "1A11", "index": 2, "field": "value", "a": self.value("SIM0001", 2)["value"], "b": 31337},
                      diff["differences"])
        # A dry run sends nothing; a refused profile neither.
        status, body, _ = self.post("/api/profile/apply", {"units": ["SIM0002"], "profile": text, "dry_run": True})
        self.assertEqual(status, 200, body)
        self.assertTrue(any(c.startswith("set 1A11 index=2 ") for c in body["results"][0]["commands"]))
        self.assertEqual(self.value("SIM0002", 2)["value"], 31337)
        status, body, _ = self.post("/api/profile/apply", {"units": ["SIM0002"], "profile": text + "\n1A11 = 5\n"})
        self.assertEqual(status, 400, body)
        self.assertTrue(body["error"]["problems"])
        self.assertEqual(self.value("SIM0002", 2)["value"], 31337)
        for body in ({"units": ["SIM9999"], "profile": text}, {"units": [], "profile": text}, {"units": ["SIM0002"]}):
            with self.subTest(body=list(body)):
                self.assertIn(self.post("/api/profile/apply", body)[0], (400, 404))
        # Applied to two units at once: both then read as SIM0001 does.
        status, body, _ = self.post("/api/profile/apply", {"units": ["SIM0002", "SIM0004"], "profile": text})
        self.assertEqual(status, 200, body)
        self.assertEqual([(r["unit"], r["ok"], r["not_taken"]) for r in body["results"]],
                         [("SIM0002", True, []), ("SIM0004", True, [])])
        for other in ("SIM0002", "SIM0004"):
            status, diff, _ = self.get(f"/api/diff?a=SIM0001&b={other}")
            self.assertEqual((status, diff["same"], diff["differences"]), (200, True, []))
        self.assertEqual(self.get("/api/diff?a=SIM0001&b=SIM9999")[0], 404)

    def test_device_fault_is_that_units_failure(self):
        before = {u["id"]: u["failures"] for u in self.get("/api/units")[1]["units"]}
        self.server.sim("faults 3 error=1+")
        try:
            status, body, _ = self.get("/api/units/SIM0003/commands/1AFF")
            self.assertEqual((status, body["error"]["code"], body["error"]["name"]), (502, 8, "HIDLINK_E_DEVICE_ERROR"))
            self.assertEqual(self.get("/api/units/SIM0001/commands/1AFF")[0], 200)
        finally:
            self.server.sim("faults 3 ")
        after = {u["id"]: u for u in self.get("/api/units")[1]["units"]}
        self.assertGreater(after["SIM0003"]["failures"], before["SIM0003"])
        self.assertEqual(after["SIM0003"]["last_error"]["name"], "HIDLINK_E_DEVICE_ERROR")
        for other in ("SIM0001", "SIM0002", "SIM0004"):
            self.assertEqual(after[other]["failures"], before[other], other)


class Lifecycle(Alarmed):
    def test_busy_unit_then_cancelled_at_sigterm(self):
        # 0x1A1A answers busy for that many polls: Set1A1AAndPoll keeps unit 4's worker for
        # far longer than the test runs, until SIGTERM's cancel hook stops it between two polls.
        server = Server(env={"HIDCTL_SIM_CONFIG": "ready_polls=4000000000"})
        try:
            long_call = []
            worker = threading.Thread(target=lambda: long_call.append(
                server.request("POST", "/api/units/SIM0004/commands/1A1AAndPoll", body={})))
            worker.start()
            time.sleep(3.5)
            started = time.monotonic()
            status, body, response = server.request("GET", "/api/units/SIM0004/commands/1AFF")
            self.assertEqual(status, 409, body)
            self.assertLess(time.monotonic() - started, 1.0)
            self.assertGreaterEqual(int(response.getheader("Retry-After")), 1)
            self.assertEqual(server.request("GET", "/api/units/SIM0003/commands/1AFF")[0], 200)
            unit = server.request("GET", "/api/units/SIM0004")[1]
            self.assertTrue(unit["busy"])
            self.assertTrue(unit["up"])
            server.proc.send_signal(signal.SIGTERM)
            worker.join(timeout=15)
            self.assertEqual(long_call[0][0], 503, long_call)
            self.assertEqual(long_call[0][1]["error"]["name"], "HIDLINK_E_CANCELLED")
            self.assertEqual(server.proc.wait(timeout=15), 0)
        finally:
            server.stop()

    def test_a_full_queue_is_waited_on_not_refused_at_once(self):
        # Unit 4's worker held by a call without end; 24 gets sent at once queue behind it (the
        # queue holds 16). None is answered busy before it has waited the few seconds a job may
        # wait: a full queue of short jobs is room that comes, not a busy unit.
        server = Server(env={"HIDCTL_SIM_CONFIG": "ready_polls=4000000000"})
        try:
            threading.Thread(target=lambda: server.request("POST", "/api/units/SIM0004/commands/1A1AAndPoll", body={}),
                             daemon=True).start()
            time.sleep(0.5)
            answers = []

            def get():
                started = time.monotonic()
                status = server.request("GET", "/api/units/SIM0004/commands/1AFF")[0]
                answers.append((status, time.monotonic() - started))
            getters = [threading.Thread(target=get) for _ in range(24)]
            for t in getters:
                t.start()
            for t in getters:
                t.join(timeout=HTTP)
            self.assertEqual(len(answers), 24)
            self.assertEqual({status for status, _ in answers}, {409})
            self.assertGreater(min(elapsed for _, elapsed in answers), 2.5, sorted(answers))
        finally:
            server.stop()

    def test_profile_jobs_never_run_are_not_successes(self):
        # Profile jobs queued on unit 4's worker behind a long call, then unit 4 unplugged: the
        # worker answers each without running it, and the route says so (503), never a profile
        # saved, compared or applied.
        server = Server(env={"HIDCTL_SIM_CONFIG": "ready_polls=4000000000"})
        try:
            status, text, _ = server.request("GET", "/api/units/SIM0001/profile", raw=True)
            self.assertEqual(status, 200)
            answers = {}

            def ask(name, method, path, body=None):
                answers[name] = server.request(method, path, body=body)[:2]
            askers = [threading.Thread(target=ask, args=a, daemon=True) for a in [
                ("long call", "POST", "/api/units/SIM0004/commands/1A1AAndPoll", {}),
                ("save", "GET", "/api/units/SIM0004/profile"),
                ("diff", "GET", "/api/diff?a=SIM0001&b=SIM0004"),
                ("apply", "POST", "/api/profile/apply", {"units": ["SIM0004"], "profile": text.decode()})]]
            askers[0].start()
            time.sleep(0.5)
            for t in askers[1:]:
                t.start()
            time.sleep(1.0)  # all queued: a job waits up to 3 s for its start
            server.sim("unplug 4")
            for t in askers:
                t.join(HTTP)
            self.assertEqual(answers["save"][0], 503, answers["save"])
            self.assertEqual((answers["diff"][0], answers["diff"][1]["error"]["unit"]), (503, "SIM0004"), answers["diff"])
            status, body = answers["apply"]
            self.assertEqual(status, 200, body)
            result = body["results"][0]
            self.assertEqual((result["ok"], result["status"]), (False, 503), result)
            self.assertTrue(result["error"]["name"].startswith("HIDLINK_E_"), result)
            server.sim("plug 4")
        finally:
            server.stop()

    def test_sigterm_ends_streams_and_exits_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                server = Server()
                token_file = os.path.join(server.runtime, "hidctl", f"serve-{server.port}.token")
                try:
                    self.assertTrue(os.path.exists(token_file))
                    connection, response = server.stream("/api/units/SIM0001/trace")
                    response.fp.readline()
                    waiting, download = server.stream("/api/units/SIM0002/download/events")  # none yet
                    time.sleep(0.2)
                    server.proc.send_signal(sig)
                    got = events(response, "end")
                    connection.close()
                    self.assertEqual(got[-1], ("end", {"message": "interrupted"}))
                    got = events(download, "end")
                    waiting.close()
                    self.assertEqual((got[-1][0], got[-1][1]["name"], got[-1][1]["message"]),
                                     ("end", "HIDLINK_E_CANCELLED", "interrupted"))
                    self.assertEqual(server.proc.wait(timeout=15), 0)
                    self.assertFalse(os.path.exists(token_file))
                finally:
                    server.stop()

    def test_unit_attached_after_start(self):
        # Unit 4 is not there when the server starts (the emulator starts it unplugged), then it
        # is plugged in: the watcher, which lists the units every second, takes it up.
        server = Server(env={"HIDCTL_SIM_UNPLUGGED": "4"}, expect=UNITS[:3])
        try:
            status, body, _ = server.request("GET", "/api/units")
            self.assertEqual(sorted(u["id"] for u in body["units"]), UNITS[:3])
            self.assertEqual(server.request("GET", "/api/units/SIM0004")[0], 404)
            server.sim("plug 4")
            deadline = time.monotonic() + 3.0  # the watcher's period, the worker's first poll, a margin
            status, unit = None, None
            while time.monotonic() < deadline:
                status, unit, _ = server.request("GET", "/api/units/SIM0004")
                if status == 200 and unit["up"]:
                    break
                time.sleep(0.05)
            self.assertEqual((status, unit and unit.get("up")), (200, True), "not taken up within 3 s")
            self.assertEqual((unit["serial"], unit["path"]), ("SIM0004", "hidctl-sim:0451:6401:4"))
            status, body, _ = server.request("POST", "/api/units/SIM0004/commands/1A11",
                                             body={"index": 3, "value": 4711, "extra": 2})
            self.assertEqual(status, 200, body)
            status, body, _ = server.request("GET", "/api/units/SIM0004/commands/1A11?index=3")
            self.assertEqual((status, body["values"]), (200, {"index": 3, "value": 4711, "extra": 2}))
            status, body, _ = server.request("GET", "/api/units")
            self.assertEqual(sorted(u["id"] for u in body["units"] if u["up"]), UNITS)
        finally:
            server.stop()

    def test_units_named_with_d(self):
        server = Server("-d", "SIM0002", "-d", "hidctl-sim:0451:6401:4", expect=["SIM0002", "SIM0004"])
        try:
            status, body, _ = server.request("GET", "/api/units")
            self.assertEqual(sorted(u["id"] for u in body["units"]), ["SIM0002", "SIM0004"])
            self.assertEqual(server.request("GET", "/api/units/SIM0001/commands/1AFF")[0], 404)
        finally:
            server.stop()

    def test_page_of_the_build_tree_only_for_a_program_run_from_it(self):
        # The same program copied out of the build tree (as an install is) never serves the
        # files of the folder it was built in: anyone may have made that folder since.
        installed = ["/usr/local/share/hidctl/web/index.html", "/usr/share/hidctl/web/index.html"]
        if any(os.path.exists(p) for p in installed):
            self.skipTest("an installed page is there")
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "hidctl-sim")
            shutil.copy2(os.path.join(DIR, "hidctl-sim"), copy)
            for program, served in ((None, True), (copy, False)):
                server = Server(program=program)
                try:
                    status, body, _ = server.request("GET", "/", raw=True)
                    self.assertEqual((status == 200 and b"<html" in body.lower()), served, (program, status))
                finally:
                    server.stop()

    def test_token_file(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "token")
            with open(path, "w") as f:
                f.write("abcdefghijklmnopqrstuvwxyz012345\n")
            os.chmod(path, 0o600)
            server = Server("--token-file", path)
            try:
                self.assertEqual(server.token, "abcdefghijklmnopqrstuvwxyz012345")
                self.assertEqual(server.request("GET", "/api/units")[0], 200)
                self.assertFalse(os.path.exists(os.path.join(server.runtime, "hidctl", f"serve-{server.port}.token")))
            finally:
                server.stop()
            with open(path, "w") as f:
                f.write("short\n")
            run = subprocess.run([os.path.join(DIR, "hidctl-sim"), "serve", "--listen", "127.0.0.1:0", "--token-file", path],
                                 capture_output=True, timeout=START)
            self.assertEqual(run.returncode, 2)
            self.assertIn(b"16 characters", run.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        DIR = sys.argv.pop(1)
    if not os.access(os.path.join(DIR, "hidctl-sim"), os.X_OK):
        print(f"no hidctl-sim in {DIR!r}: pass the build's cli folder", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
