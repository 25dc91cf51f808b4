"""One `hidctl serve` over emulated units for the rack console's tests, load run and stress run:
started with the emulator's control socket (HIDCTL_SIM_CONTROL), state file and runtime folder in
a temporary folder of its own, its URL line read (port and token), HTTP with its token and Host,
the control socket's lines, and a stop that never hangs and gives the exit code.

    Server([cli_dir + "/hidctl", "--sim"])        # hidctl --sim serve --listen 127.0.0.1:0
    Server([cli_dir + "/hidctl-sim"], args=["--token-file", path], env={"HIDCTL_SIM_CONFIG": ...},
           stderr=log, new_session=True, up=UNITS)

Standard library only; every wait and every socket has a bound.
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

HTTP = 10        # seconds: one request or control line, unless told
START_WAIT = 30  # seconds: the URL line, and the units up
STOP_WAIT = 20   # seconds: the exit after the stop's signal
URL_LINE = re.compile(r"hidctl serve: (http://(127\.0\.0\.1):(\d+))/\?token=(\S+)")
SERIALS = ["SIM0001", "SIM0002", "SIM0003", "SIM0004", "SIM0005", "SIM0006", "SIM0007", "SIM0008"]


def wait_for(predicate, seconds, step=0.05):
    """Whether predicate() came true within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def read_events(fp, until, deadline=None, *, limit=None, out=None):
    """Server-sent events from the file `fp` until one named `until`, the end of the stream,
    the deadline (a time.monotonic()) or `limit` lines: the list of (event, data) (`out`,
    appended to as they come, when given)."""
    out = [] if out is None else out
    name, data = None, None
    lines = 0
    while (deadline is None or time.monotonic() < deadline) and (limit is None or lines < limit):
        lines += 1
        line = fp.readline()
        if not line:
            break
        line = line.decode().rstrip("\r\n")
        if line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            data = json.loads(line[6:])
        elif line == "" and name is not None:
            out.append((name, data))
            if name == until:
                break
            name, data = None, None
    return out


def status_line(s):
    """What a raw connection `s` answers up to the end of its first line (b"" when it closed or
    reset it first); its timeout's socket.timeout is the caller's."""
    answer = b""
    try:
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    except ConnectionResetError:
        return b""
    return answer


class Server:
    """`COMMAND serve --listen 127.0.0.1:0 ARGS` over `units` emulated units.

    command: the program and what comes before `serve` ([hidctl, "--sim"] or [hidctl-sim]).
    env: variables on top of the environment, which loses every HIDCTL_SIM* of its own.
    stderr: a file to append the server's standard error to (default: serve.err in its folder).
    new_session: the server in a session (process group) of its own, killed as a group.
    up: serials that must be the units up (sorted) within start_wait; None waits for none.
    prefix: the name of its temporary folder (state file, control socket, runtime folder "run").
    """

    def __init__(self, command, args=(), units=4, env=None, stderr=None, new_session=False,
                 start_wait=START_WAIT, stop_wait=STOP_WAIT, up=None, prefix="hidctl-serve-"):
        self.tmp = tempfile.TemporaryDirectory(prefix=prefix)
        self.folder = self.tmp.name
        self.control_path = os.path.join(self.folder, "control")
        self.runtime = os.path.join(self.folder, "run")  # where serve keeps a token it makes
        os.mkdir(self.runtime, 0o700)
        environment = {k: v for k, v in os.environ.items() if not k.startswith("HIDCTL_SIM")}
        environment.update(HIDCTL_SIM_DEVICES=str(units), HIDCTL_SIM_CONTROL=self.control_path,
                           HIDCTL_SIM_STATE=os.path.join(self.folder, "units.state"), XDG_RUNTIME_DIR=self.runtime)
        environment.update(env or {})
        self.new_session = new_session
        self.stop_wait = stop_wait
        self.exit_code = None
        self.stopped = False
        self.log = stderr or os.path.join(self.folder, "serve.err")
        self.errors = open(self.log, "ab")
        self.units = SERIALS[:units]
        self.proc = subprocess.Popen(list(command) + ["serve", "--listen", "127.0.0.1:0"] + list(args),
                                     stdout=subprocess.PIPE, stderr=self.errors, env=environment,
                                     start_new_session=new_session)
        try:
            self.line = self._first_line(start_wait)
            match = URL_LINE.fullmatch(self.line or "")
            if not match:
                raise AssertionError("hidctl serve printed %r, not its URL; its standard error: %s"
                                     % (self.line, self.stderr()[-2000:]))
            self.base, self.host, self.port, self.token = (match.group(1), match.group(2), int(match.group(3)),
                                                           match.group(4))
            self.hostport = "%s:%d" % (self.host, self.port)
            if up is not None and not wait_for(lambda: self.up() == sorted(up), start_wait, step=0.1):
                raise AssertionError("the units %s are not up within %d s (up: %s)" % (up, start_wait, self.up()))
        except BaseException:
            self.kill()
            raise

    def _first_line(self, seconds):
        deadline = time.monotonic() + seconds
        got = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in got and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(fd, 4096) if ready else b""
            if not chunk:
                break
            got += chunk
        return got.split(b"\n", 1)[0].decode(errors="replace") if b"\n" in got else None

    def stderr(self):
        self.errors.flush()
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def up(self):
        """The sorted serials of the units up, or None when /api/units does not answer."""
        try:
            status, body = self.json("GET", "/api/units")
            return sorted(u["id"] for u in body["units"] if u["up"]) if status == 200 else None
        except (OSError, http.client.HTTPException, ValueError, KeyError, TypeError):
            return None

    def headers(self, token=True, extra=None):
        h = {"Host": self.hostport}
        if token:
            h["Authorization"] = "Bearer " + self.token
        h.update(extra or {})
        return h

    def connection(self, timeout=HTTP):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def exchange(self, method, path, body=None, headers=None, token=True, timeout=HTTP, connection=None,
                 json_type=False):
        """(response, body bytes) on `connection` or a connection of its own (closed after).
        A dict or list body goes as JSON, with its Content-Type when `json_type`."""
        conn = connection or self.connection(timeout)
        try:
            sent = self.headers(token, headers)
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                if json_type:
                    sent.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=body, headers=sent)
            response = conn.getresponse()
            return response, response.read()
        finally:
            if connection is None:
                conn.close()

    def request(self, method, path, body=None, headers=None, token=True, timeout=HTTP):
        """(status, headers as a dict of lower-case names, body bytes)."""
        response, data = self.exchange(method, path, body, headers, token, timeout)
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data

    def json(self, method, path, body=None):
        """(status, the parsed JSON answer)."""
        response, data = self.exchange(method, path, body)
        return response.status, json.loads(data) if data else None

    def unit(self, serial):
        status, data = self.json("GET", "/api/units/" + serial)
        return data if status == 200 else None

    def wait_for(self, predicate, seconds, step=0.05):
        return wait_for(predicate, seconds, step)

    def control(self, line, timeout=HTTP):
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

    def control_ok(self, line, timeout=HTTP):
        answer = self.control(line, timeout)
        assert answer == "ok", "control %r: %r" % (line, answer)

    def send(self, sig):
        if self.proc.poll() is None:
            try:
                (os.killpg if self.new_session else os.kill)(self.proc.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, sig=signal.SIGTERM):
        """`sig` (SIGTERM unless told), then SIGKILL if it has not ended within stop_wait; the
        exit code, None when it had to be killed. Once: a second stop gives the same code."""
        if self.stopped:
            return self.exit_code
        if self.proc.poll() is None:
            self.send(sig)
            try:
                self.exit_code = self.proc.wait(self.stop_wait)
            except subprocess.TimeoutExpired:
                self.exit_code = None
                self.kill()
        else:
            self.exit_code = self.proc.returncode
        self.close()
        return self.exit_code

    def kill(self):
        """SIGKILL (to the group when it has a session of its own), and the folder removed."""
        self.send(signal.SIGKILL)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.close()

    def close(self):
        if self.stopped:
            return
        self.stopped = True
        self.proc.stdout.close()
        self.errors.close()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
