"""hidctl serve's /metrics as a lab's Prometheus sees it: `hidctl --sim serve` with four emulated
units and a token file, and Debian's `prometheus` scraping it every second with the scrape
config and alert rules of docs/prometheus.md (targets, paths and intervals replaced by this
test's own). Everything is asked through Prometheus's own query API: each unit's series arrive,
a fault injected into one emulated unit shows as failures of that unit only, an unplugged unit
is down with its alert pending for it alone, and the docs' rules evaluate without an error.
promtool checks the server's page and the docs' config and rules.

HIDCTL_CLI names the built tool (hidctl, with hidctl-sim next to it); tools/ci.d/55-prometheus.sh
builds it and runs this file. Every wait is bounded (WAIT) and every test has an alarm: a hang
fails in seconds, and both processes are killed at the end.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Server  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC = os.path.join(ROOT, "docs", "prometheus.md")
CLI = os.environ.get("HIDCTL_CLI", os.path.join(ROOT, "build", "cli", "hidctl"))
PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
UNITS = ["SIM0001", "SIM0002", "SIM0003", "SIM0004"]
WAIT = 30        # seconds: the bound of every wait for the server, Prometheus or a series
HTTP = 5         # seconds: one HTTP request or control command
ALARM = 150      # seconds: one test, its waits included

pytestmark = [
    pytest.mark.skipif(not os.access(CLI, os.X_OK), reason=f"no built tool at {CLI} (HIDCTL_CLI)"),
    pytest.mark.skipif(not PROMETHEUS or not PROMTOOL, reason="Debian's prometheus is not installed"),
]


@pytest.fixture(autouse=True)
def alarm():
    def expired(signum, frame):
        raise TimeoutError(f"test ran past {ALARM} s")
    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(ALARM)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, old)


def doc_block(mark):
    """The ```yaml block that follows `<!-- prometheus: MARK -->` in docs/prometheus.md."""
    text = open(DOC, encoding="utf-8").read()
    found = re.search(r"<!-- prometheus: " + mark + r" -->\n```yaml\n(.*?)\n```", text, re.S)
    assert found, f"docs/prometheus.md has no yaml block marked '{mark}'"
    return found.group(1)


def until(what, probe, timeout=WAIT, interval=0.25):
    """probe()'s first true result within `timeout` seconds; fails naming `what` and the last
    result otherwise."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s (last: {last!r})")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def promtool(*args, stdin=None):
    return subprocess.run([PROMTOOL, *args], input=stdin, capture_output=True, text=True, timeout=HTTP * 6)


class Rack:
    """The server and the Prometheus that scrapes it."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        self.token = "ci-" + os.urandom(16).hex()
        self.token_file = os.path.join(tmp, "token")
        with open(os.open(self.token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.token + "\n")  # as a lab's file: a line
        self.serve = None

    def start_server(self):
        self.serve = Server([CLI, "--sim"], args=["--token-file", self.token_file], start_wait=WAIT, stop_wait=10,
                            prefix="hidctl-prometheus-serve-")
        self.server = self.serve.hostport
        assert self.serve.token == self.token, "the URL names another token than the file's"

    def start_prometheus(self):
        rules = os.path.join(self.tmp, "hidctl-rules.yml")
        with open(rules, "w") as f:
            f.write(doc_block("rules"))
        # The docs' config with this test's intervals, files and target (replaced as text: the
        # YAML stays as a reader copies it).
        config = doc_block("config")
        for old, new in [("scrape_interval: 15s", "scrape_interval: 1s\n  scrape_timeout: 1s"),
                         ("evaluation_interval: 15s", "evaluation_interval: 1s"),
                         ("/etc/prometheus/hidctl-rules.yml", rules),
                         ("/etc/prometheus/hidctl.token", self.token_file)]:
            assert config.count(old) == 1, f"docs/prometheus.md's config has no single '{old}'"
            config = config.replace(old, new)
        head, targets, _ = config.partition("    static_configs:\n")
        assert targets, "docs/prometheus.md's config has no static_configs"
        config = head + targets + f'      - targets: ["{self.server}"]\n        labels:\n          rack: "ci"\n'
        self.config = os.path.join(self.tmp, "prometheus.yml")
        with open(self.config, "w") as f:
            f.write(config)
        checked = promtool("check", "config", self.config)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        # A port free a moment ago may be taken by then: a second try with another.
        for attempt in range(2):
            port = free_port()
            log = open(os.path.join(self.tmp, f"prometheus{attempt}.log"), "w")
            proc = subprocess.Popen([PROMETHEUS, f"--config.file={self.config}",
                                     f"--storage.tsdb.path={os.path.join(self.tmp, f'data{attempt}')}",
                                     f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
                                    stdout=log, stderr=subprocess.STDOUT)
            self.procs.append(proc)
            self.prometheus = f"http://127.0.0.1:{port}"

            def ready():
                if proc.poll() is not None:
                    return "exited"
                try:
                    with urllib.request.urlopen(self.prometheus + "/-/ready", timeout=HTTP) as r:
                        return "ready" if r.status == 200 else None
                except (urllib.error.URLError, ConnectionError, TimeoutError):
                    return None

            if until("prometheus ready", ready) == "ready":
                return
        pytest.fail(f"prometheus did not start: {self.log('prometheus1.log')}")

    def log(self, name):
        try:
            return open(os.path.join(self.tmp, name)).read()[-3000:]
        except OSError:
            return ""

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        if self.serve is not None:
            self.serve.stop()

    def get_metrics(self, token=None):
        request = urllib.request.Request(f"http://{self.server}/metrics",
                                         headers={"Authorization": f"Bearer {token or self.token}"})
        try:
            with urllib.request.urlopen(request, timeout=HTTP) as r:
                return r.status, r.headers.get("Content-Type"), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read().decode()

    def api(self, path, **params):
        url = f"{self.prometheus}{path}?{urllib.parse.urlencode(params)}"
        with urllib.request.urlopen(url, timeout=HTTP) as r:
            answer = json.load(r)
        assert answer["status"] == "success", answer
        return answer["data"]

    def series(self, expr):
        """[(labels, value)] of an instant query."""
        return [(s["metric"], float(s["value"][1])) for s in self.api("/api/v1/query", query=expr)["result"]]

    def query(self, expr):
        """{unit: value} of an instant query whose series have one each."""
        return {labels["unit"]: value for labels, value in self.series(expr)}

    def control(self, line):
        self.serve.control_ok(line, HTTP)


@pytest.fixture(scope="module")
def rack():
    tmp = tempfile.mkdtemp(prefix="hidctl-prometheus.")
    r = Rack(tmp)
    try:
        r.start_server()
        r.start_prometheus()
        yield r
    finally:
        r.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def test_docs_rules_pass_promtool(tmp_path):
    rules = tmp_path / "rules.yml"
    rules.write_text(doc_block("rules"))
    checked = promtool("check", "rules", str(rules))
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_page_needs_the_token_and_passes_promtool(rack):
    status, _, _ = rack.get_metrics(token="not-" + rack.token)
    assert status == 401
    status, content_type, page = rack.get_metrics()
    assert status == 200
    assert content_type.replace(" ", "").startswith("text/plain;version=0.0.4"), content_type
    checked = promtool("check", "metrics", stdin=page)
    assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked.stdout + checked.stderr
    for unit in UNITS:
        assert f'hidctl_unit_up{{unit="{unit}"}}' in page


def test_every_unit_series_arrive(rack):
    until("the scrape succeeds", lambda: rack.series('up{job="hidctl"} == 1'))
    everyone = set(UNITS)
    until("every unit up", lambda: set(rack.query("hidctl_unit_up == 1")) == everyone)
    until("every unit polled", lambda: set(rack.query("hidctl_unit_exchanges_total > 0")) == everyone)
    for family in ["hidctl_unit_failures_total", "hidctl_unit_response_seconds_bucket",
                   "hidctl_unit_response_seconds_count", "hidctl_unit_response_seconds_sum"]:
        assert set(rack.query(f"count by (unit) ({family})")) == everyone, family
    # The emulator's status bytes at power-on: 1, 2, 3.
    for register, value in [("HWStatus", 1), ("SysStatus", 2), ("MainStatus", 3)]:
        assert rack.query(f'hidctl_unit_status{{register="{register}"}}') == {u: value for u in UNITS}, register
    # The labels of the docs' target and of the job.
    ((labels, _),) = rack.series('hidctl_unit_up{unit="SIM0001"}')
    assert labels["job"] == "hidctl" and labels["rack"] == "ci" and labels["instance"] == rack.server, labels
    # Prometheus's own scrapes are counted by route and status.
    until("the scrapes counted", lambda: rack.series('hidctl_http_requests_total{route="/metrics",status="200"} > 0'))


def test_the_docs_rules_evaluate_without_error(rack):
    documented = set(re.findall(r"- alert: (\w+)", doc_block("rules")))

    def evaluated():
        rules = [r for g in rack.api("/api/v1/rules")["groups"] for r in g["rules"]]
        if {r["name"] for r in rules} != documented or any("lastEvaluation" not in r or
                                                          r["lastEvaluation"].startswith("0001") for r in rules):
            return None
        return rules

    # Evaluated over the rack's series: an expression that matches badly fails only on data.
    until("every unit up", lambda: set(rack.query("hidctl_unit_up == 1")) == set(UNITS))
    time.sleep(2.5)  # two evaluations at least (evaluation_interval 1s)
    rules = until("every documented rule evaluated", evaluated)
    assert [(r["name"], r["health"], r.get("lastError", "")) for r in rules if r["health"] != "ok"] == []
    # Nothing is wrong with the rack yet: no alert.
    assert rack.api("/api/v1/alerts")["alerts"] == []


def test_a_fault_in_one_unit_counts_for_that_unit_only(rack):
    until("every unit polled", lambda: set(rack.query("hidctl_unit_exchanges_total > 0")) == set(UNITS))
    failures = "sum by (unit) (hidctl_unit_failures_total)"
    before = rack.query(failures)
    assert set(before) == set(UNITS), before
    rack.control("faults 3 error=1+")  # every reply of unit 3 carries the error flag from now on
    try:
        until("unit 3's failures counted",
              lambda: rack.query(failures).get("SIM0003", 0) > before["SIM0003"])
        # A few more scrapes: the other units' counts stay where they were.
        time.sleep(3)
        after = rack.query(failures)
        for unit in UNITS:
            if unit != "SIM0003":
                assert after[unit] == before[unit], (unit, before, after)
        # The code that grew is the one the device's error flag makes.
        codes = {labels["code"] for labels, _ in rack.series('hidctl_unit_failures_total{unit="SIM0003"} > 0')}
        assert "HIDLINK_E_DEVICE_ERROR" in codes, codes
    finally:
        rack.control("faults 3")
    until("unit 3 answers again", lambda: rack.query('hidctl_unit_up{unit="SIM0003"} == 1'))


def test_an_unplugged_unit_is_down_and_its_alert_pending_for_it_alone(rack):
    until("every unit up", lambda: set(rack.query("hidctl_unit_up == 1")) == set(UNITS))
    rack.control("unplug 2")
    try:
        until("unit 2 down", lambda: set(rack.query("hidctl_unit_up == 0")) == {"SIM0002"})
        assert set(rack.query("hidctl_unit_up == 1")) == set(UNITS) - {"SIM0002"}
        assert rack.query('hidctl_unit_status{unit="SIM0002"}') == {}

        def down_alerts():
            alerts = rack.api("/api/v1/alerts")["alerts"]
            return [a for a in alerts if a["labels"]["alertname"] == "HidctlUnitDown"]

        alerts = until("HidctlUnitDown pending", down_alerts)
        assert [(a["labels"]["unit"], a["state"]) for a in alerts] == [("SIM0002", "pending")], alerts
    finally:
        rack.control("plug 2")
    until("unit 2 up again", lambda: rack.query('hidctl_unit_up{unit="SIM0002"} == 1'))
