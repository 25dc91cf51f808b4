"""`hidctl --sim serve` for the rack console's hostile-request test, load run and benchmark:
started over emulated units with the emulator's control socket (HIDCTL_SIM_CONTROL), its URL
line read, HTTP with its token, the control socket's lines, and a stop that never hangs.
"""
import http.client
import json
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import time

START_WAIT = 30  # seconds for the server's URL line
STOP_WAIT = 20   # seconds for it to end after SIGTERM
URL_LINE = re.compile(r"hidctl serve: http://(127\.0\.0\.1):(\d+)/\?token=(\S+)")
SERIALS = ["SIM0001", "SIM0002", "SIM0003", "SIM0004", "SIM0005", "SIM0006", "SIM0007", "SIM0008"]


class Server:
    """One `hidctl --sim serve --listen 127.0.0.1:0` over `units` emulated units, in a
    temporary folder of its own (state file, token, control socket)."""

    def __init__(self, cli_dir, units=4, config=None, faults=None, args=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="hidctl-serve-")
        self.control_path = os.path.join(self.tmp.name, "control")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("HIDCTL_SIM") and k != "HIDCTL_SIM"}
        env["HIDCTL_SIM_DEVICES"] = str(units)
        env["HIDCTL_SIM_CONTROL"] = self.control_path
        env["HIDCTL_SIM_STATE"] = os.path.join(self.tmp.name, "units.state")
        env["XDG_RUNTIME_DIR"] = self.tmp.name
        if config:
            env["HIDCTL_SIM_CONFIG"] = config
        if faults:
            env["HIDCTL_SIM_FAULTS"] = faults
        self.errors = open(os.path.join(self.tmp.name, "serve.err"), "wb")
        self.proc = subprocess.Popen(
            [os.path.join(cli_dir, "hidctl"), "--sim", "serve", "--listen", "127.0.0.1:0"] + list(args),
            stdout=subprocess.PIPE, stderr=self.errors, env=env, start_new_session=True)
        try:
            line = self._url_line()
            match = URL_LINE.fullmatch(line or "")
            if not match:
                raise RuntimeError("hidctl serve printed %r, not its URL; its standard error: %s"
                                   % (line, self.stderr()))
            self.host, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)
        except BaseException:
            self.stop()
            raise
        self.units = SERIALS[:units]

    def _url_line(self):
        deadline = time.monotonic() + START_WAIT
        buffered = b""
        fd = self.proc.stdout.fileno()
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            buffered += chunk
            if b"\n" in buffered:
                return buffered.split(b"\n", 1)[0].decode()
        return None

    @property
    def hostport(self):
        return "%s:%d" % (self.host, self.port)

    def stderr(self):
        self.errors.flush()
        with open(self.errors.name, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def headers(self, token=True, extra=None):
        h = {"Host": self.hostport}
        if token:
            h["Authorization"] = "Bearer " + self.token
        h.update(extra or {})
        return h

    def connection(self, timeout=10):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, token=True, timeout=10):
        """(status, headers as a dict of lower-case names, body bytes) on a connection of its
        own."""
        conn = self.connection(timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            conn.request(method, path, body=body, headers=self.headers(token, headers))
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        return status, json.loads(data) if data else None

    def control(self, line, timeout=10):
        """The emulator's answer to one control line ("ok" or "error: ...")."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.control_path)
            s.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer.decode().strip()

    def wait_for(self, predicate, seconds, step=0.05):
        """Whether predicate() came true within `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(step)
        return predicate()

    def unit(self, serial):
        status, data = self.json("GET", "/api/units/" + serial)
        return data if status == 200 else None

    def stop(self):
        """SIGTERM, then SIGKILL to the whole group if it has not ended in time; the exit
        status (None when it had to be killed)."""
        code = None
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                code = self.proc.wait(STOP_WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
            except ProcessLookupError:
                pass
        else:
            code = self.proc.returncode
        self.proc.stdout.close()
        self.errors.close()
        self.tmp.cleanup()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
