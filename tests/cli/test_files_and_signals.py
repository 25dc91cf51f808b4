#!/usr/bin/env python3
"""hidctl's files and waits: every regular file it writes is replaced whole or not at all (on a
file system that fills up or fails, and on a real full tmpfs where one can be mounted); nothing
is opened for a command line that is then refused; every wait outside a library call ends at
SIGINT and SIGTERM; a download status that is an error reply says so.

The failing file system comes from fault_shim.c (LD_PRELOAD): it can fail each step (a write
cut short then ENOSPC, fsync, close) on any machine and as any user. A tmpfs is a real full
disk but needs root or a user namespace, so its case runs where `unshare -rm` (or root) can
mount one and is skipped elsewhere.

usage: test_files_and_signals.py BUILD_CLI_DIR FAULT_SHIM
"""
import fcntl
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

CLI_DIR = None
SHIM = None
TIMEOUT = 30     # seconds: a run that hangs fails
SIGNALLED = 5    # seconds a stuck run has to end after its signal
EARLIER = b"earlier contents\n" * 40
UNITS = ["SIM0001", "SIM0002"]


def hidctl(*args):
    return [os.path.join(CLI_DIR, "hidctl"), "--sim"] + list(args)


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self.tmp.name)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("HIDCTL_") and k != "LD_PRELOAD"}
        self.env["HIDCTL_SIM_STATE"] = self.path("device.state")
        self.env["HIDCTL_SIM_DEVICES"] = str(len(UNITS))

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def folder(self, name):
        os.makedirs(self.path(name), exist_ok=True)
        return self.path(name)

    def run_cli(self, args, env=None, **kw):
        return subprocess.run(hidctl(*args), capture_output=True, env=env or self.env, timeout=TIMEOUT, **kw)


# ---- result files and the capture: replaced whole or not at all ----

# Each writer of a regular file: its command line, "OUT" standing for the file, and the files
# it writes ("{unit}" for each unit's).
WRITERS = [
    ("profile save", ["-d", "SIM0001", "profile", "save", "OUT"], ["OUT"]),
    ("table dump", ["-d", "SIM0001", "table", "a", "read", "128", "dump", "OUT"], ["OUT"]),
    ("bytes read", ["-d", "SIM0001", "bytes", "b", "read", "256", "OUT"], ["OUT"]),
    ("block read", ["-d", "SIM0001", "block", "read", "length=400", "OUT"], ["OUT"]),
    ("rack results", ["-d", "all", "bytes", "b", "read", "256", "r-{unit}.bin"], ["r-%s.bin" % u for u in UNITS]),
    # -v: the capture's failure names its reason
    ("capture", ["-v", "-d", "SIM0001", "--capture", "OUT", "status"], ["OUT"]),
]

# (fault, the reason the message names)
FAULTS = [
    ("write:0", "No space left on device"),       # the disk is full
    ("write:100", "No space left on device"),     # a write cut short, then a full disk
    ("fsync", "Input/output error"),
    ("close", "Input/output error"),
]


class Files(Base):
    def writer(self, folder, args, outputs):
        """The command line and the files it writes, in `folder`."""
        names = [o.replace("OUT", "out") for o in outputs]
        words = [os.path.join(folder, "out") if a == "OUT" else
                 os.path.join(folder, a) if "{unit}" in a else a for a in args]
        files = [os.path.join(folder, n.replace("{unit}", u)) for n in names for u in UNITS] \
            if any("{unit}" in n for n in names) else [os.path.join(folder, n) for n in names]
        return words, sorted(set(files))

    def earlier(self, files, mode=0o640):
        for f in files:
            with open(f, "wb") as out:
                out.write(EARLIER)
            os.chmod(f, mode)

    def snapshot(self, folder):
        files = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = (f.read(), stat.S_IMODE(os.lstat(os.path.join(folder, name)).st_mode))
        return files

    def test_a_failing_file_system_leaves_the_earlier_file_as_it_was(self):
        for name, args, outputs in WRITERS:
            for fault, reason in FAULTS:
                with self.subTest(writer=name, fault=fault):
                    folder = self.folder("full-%s-%s" % (name.replace(" ", "-"), fault.replace(":", "-")))
                    words, files = self.writer(folder, args, outputs)
                    self.earlier(files)
                    before = self.snapshot(folder)
                    env = dict(self.env, LD_PRELOAD=SHIM, HIDCTL_TEST_FULL_DIR=folder, HIDCTL_TEST_FULL=fault)
                    r = self.run_cli(words, env=env)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(reason.encode(), r.stderr)
                    for f in files:
                        self.assertIn(f.encode(), r.stderr)
                    # the earlier files as they were, and no new file left beside them
                    self.assertEqual(self.snapshot(folder), before)

    def test_a_whole_result_replaces_the_earlier_file_and_keeps_its_mode(self):
        for name, args, outputs in WRITERS:
            with self.subTest(writer=name):
                folder = self.folder("whole-" + name.replace(" ", "-"))
                words, files = self.writer(folder, args, outputs)
                self.earlier(files, 0o604)
                r = self.run_cli(words, umask=0o077)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(os.path.join(folder, n) for n in os.listdir(folder)), files)
                for f in files:
                    with open(f, "rb") as got:
                        self.assertNotEqual(got.read(), EARLIER)
                    self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o604, f)
                # a new file: 0666 less the umask
                for f in files:
                    os.unlink(f)
                r = self.run_cli(words, umask=0o027)
                self.assertEqual(r.returncode, 0, r.stderr)
                for f in files:
                    self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o640, f)

    def test_standard_output_on_a_failing_file_system_fails(self):
        folder = self.folder("stdout")
        for fault, reason in FAULTS:
            if fault == "fsync":  # nothing syncs standard output
                continue
            with self.subTest(fault=fault):
                env = dict(self.env, LD_PRELOAD=SHIM, HIDCTL_TEST_FULL_DIR=folder, HIDCTL_TEST_FULL=fault)
                with open(os.path.join(folder, "out"), "wb") as out:
                    r = subprocess.run(hidctl("-d", "SIM0001", "--json", "table", "b", "read", "20", "dump"),
                                       stdout=out, stderr=subprocess.PIPE, env=env, timeout=TIMEOUT)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"standard output: " + reason.encode(), r.stderr)

    def test_a_result_over_a_longer_file_leaves_nothing_of_it(self):
        out = self.path("long.bin")
        with open(out, "wb") as f:
            f.write(b"\xAA" * 10000)
        r = self.run_cli(["bytes", "b", "read", "16", out, "-d", "SIM0001"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(out), 16)

    def test_a_symbolic_link_keeps_pointing_at_its_replaced_target(self):
        elsewhere = self.folder("elsewhere")
        target = os.path.join(elsewhere, "profile.toml")
        with open(target, "wb") as f:
            f.write(EARLIER)
        os.chmod(target, 0o600)
        link = self.path("link.toml")
        os.symlink(target, link)
        r = self.run_cli(["-d", "SIM0001", "profile", "save", link], umask=0o022)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.readlink(link), target)
        with open(target, "rb") as f:
            self.assertIn(b"\nformat = 1\n", f.read())
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
        self.assertEqual(os.listdir(elsewhere), ["profile.toml"])
        # a link that points at nothing is refused before anything is sent
        os.symlink(self.path("nothing", "there"), self.path("dangling"))
        r = self.run_cli(["-d", "SIM0001", "profile", "save", self.path("dangling")])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"nothing sent", r.stderr)

    def test_files_that_cannot_be_replaced_are_refused_before_anything_is_sent(self):
        locked = self.folder("locked")
        inside = os.path.join(locked, "out.bin")
        self.earlier([inside], 0o644)
        readonly = self.path("readonly.bin")
        self.earlier([readonly], 0o444)
        cases = [
            # (file, what the message says)
            (self.path("missing", "out.bin"), b"No such file or directory"),
            (self.folder("a-folder"), b"Is a directory"),
        ]
        if os.geteuid() != 0:  # root writes whatever the modes say
            os.chmod(locked, 0o555)
            cases += [(inside, b"Permission denied"), (readonly, b"Permission denied")]
        env = dict(self.env, HIDCTL_SIM_FAULTS="error=1+")  # touching the device would be exit 1
        try:
            for out, message in cases:
                with self.subTest(file=out):
                    r = self.run_cli(["-d", "SIM0001", "bytes", "a", "read", "4", out], env=env)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertIn(b"nothing sent", r.stderr)
        finally:
            os.chmod(locked, 0o755)
        self.assertEqual(os.listdir(locked), ["out.bin"])

    def test_a_full_tmpfs_leaves_the_earlier_file_as_it_was(self):
        # A real file system with no room left: a tmpfs of a few pages, filled up, in a mount
        # namespace of the test's own (a user namespace lets any user mount one).
        if shutil.which("unshare") is None:
            self.skipTest("no unshare")
        probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, timeout=TIMEOUT)
        unshare = ["unshare", "-rm"] if probe.returncode == 0 else ["unshare", "-m"] if os.geteuid() == 0 else None
        if unshare is None:
            self.skipTest("no user namespaces and not root: no tmpfs can be mounted")
        # Root in a chroot may still be refused a mount namespace of its own.
        probe = subprocess.run(unshare + ["true"], capture_output=True, timeout=TIMEOUT)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: %s" % probe.stderr.decode().strip())
        for name, args, outputs in WRITERS:
            with self.subTest(writer=name):
                folder = self.folder("tmpfs-" + name.replace(" ", "-"))
                kept = self.folder("kept-" + name.replace(" ", "-"))
                words, files = self.writer(folder, args, outputs)
                script = ('mount -t tmpfs -o size=64k,mode=0755 hidctl-test "$1" || exit 99\n'
                          'for f in $FILES; do printf %s "$EARLIER" > "$f"; chmod 640 "$f"; done\n'
                          'dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null\n'
                          'shift 2\n"$@"; code=$?\n'
                          'rm "$FOLDER/filler"; cp -a "$FOLDER/." "$KEPT"; exit $code\n')
                env = dict(self.env, FILES=" ".join(files), EARLIER=EARLIER.decode(), FOLDER=folder, KEPT=kept)
                r = subprocess.run(unshare + ["sh", "-c", script, "sh", folder, kept] + hidctl(*words),
                                   capture_output=True, env=env, timeout=TIMEOUT)
                if r.returncode == 99:
                    self.skipTest("tmpfs cannot be mounted here: %s" % r.stderr.decode())
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"No space left on device", r.stderr)
                self.assertEqual(sorted(os.listdir(kept)), sorted(os.path.basename(f) for f in files))
                for f in files:
                    kept_file = os.path.join(kept, os.path.basename(f))
                    with open(kept_file, "rb") as got:
                        self.assertEqual(got.read(), EARLIER, f)
                    self.assertEqual(stat.S_IMODE(os.stat(kept_file).st_mode), 0o640)


# ---- nothing is opened for a command line that is refused ----

class Refused(Base):
    def test_a_refused_command_line_opens_no_file_and_no_capture(self):
        bad = self.path("bad.txt")
        with open(bad, "w") as f:
            f.write("bits8to11=99\n")
        empty = self.path("empty.bin")
        open(empty, "wb").close()
        capture, out, fifo = self.path("run.pcapng"), self.path("out.txt"), self.path("fifo")
        os.mkfifo(fifo)
        cases = [
            # (command line, exit code, environment)
            (["--capture", capture, "-d", "SIM0001", "set", "1A11", "index=300", "value=1", "extra=0"], 2, {}),
            (["--capture", capture, "-d", "SIM0001", "table", "a", "load", bad, "upload"], 2, {}),
            (["--capture", capture, "-d", "SIM0001", "download", empty], 2, {}),
            (["--capture", capture, "status"], 2, {}),              # two units, none chosen
            (["--capture", capture, "-d", "NOPE", "status"], 3, {}),
            (["--capture", capture, "-d", "all", "table", "a", "load", bad, "upload"], 2, {}),
            (["--capture", capture, "-d", "all", "bytes", "a", "read", "4", out], 2, {}),  # no {unit}
            (["-d", "SIM0001", "table", "a", "read", "2", "dump", out, "load", bad], 2, {}),
            (["-d", "SIM0001", "profile", "save", out, "--index", "1A11=300"], 2, {}),
            # a FIFO nobody reads is never opened: the refusal comes at once
            (["-d", "SIM0001", "table", "a", "dump", fifo, "load", bad], 2, {}),
            (["--capture", fifo, "-d", "SIM0001", "set", "1A11", "index=300", "value=1", "extra=0"], 2, {}),
        ]
        for args, code, extra in cases:
            with self.subTest(args=args):
                for f in (capture, out):
                    with open(f, "wb") as earlier:
                        earlier.write(EARLIER)
                r = self.run_cli(args, env=dict(self.env, **extra))
                self.assertEqual(r.returncode, code, r.stderr)
                for f in (capture, out):
                    with open(f, "rb") as got:
                        self.assertEqual(got.read(), EARLIER, f)
                self.assertEqual(sorted(os.listdir(self.root)),
                                 sorted(["bad.txt", "empty.bin", "run.pcapng", "out.txt", "fifo"] +
                                        [n for n in os.listdir(self.root) if n.startswith("device.state")]))

    def test_a_command_that_needs_no_device_still_writes_its_capture(self):
        capture = self.path("run.pcapng")
        r = self.run_cli(["--capture", capture, "list"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(capture, "rb") as f:
            self.assertEqual(f.read(4), b"\x0a\x0d\x0d\x0a")


# ---- waits under SIGINT and SIGTERM ----

class Waits(Base):
    def stuck(self, args, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL):
        p = subprocess.Popen(hidctl(*args), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                             env=env or self.env)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.addCleanup(p.wait, TIMEOUT)
        self.addCleanup(p.stderr.close)
        if p.stdout is not None:
            self.addCleanup(p.stdout.close)
        return p

    def holds_signals(self, p):
        """Waits until `p` runs as hidctl-sim with SIGINT and SIGTERM held back, from where a
        signal is the tool's to take (before, it would end the process as signals do)."""
        wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and p.poll() is None:
            try:
                with open("/proc/%d/status" % p.pid) as f:
                    status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
            except FileNotFoundError:
                break
            if status["Name"].strip() == "hidctl-sim" and int(status["SigBlk"], 16) & wanted == wanted:
                return
            time.sleep(0.02)
        self.fail("hidctl-sim never held its signals back")

    def ends_at(self, p, signum):
        """Sends `signum` once `p` has been stuck for a while; its exit code and standard error."""
        self.holds_signals(p)
        time.sleep(0.5)
        self.assertIsNone(p.poll(), "hidctl did not wait: %r" % (p.stderr.read() if p.poll() is not None else b""))
        p.send_signal(signum)
        try:
            # Nobody reads its standard output (or its capture) meanwhile: it has to end on its own.
            code = p.wait(timeout=SIGNALLED)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(TIMEOUT)
            self.fail("hidctl did not end within %d s of signal %d" % (SIGNALLED, signum))
        return code, p.stderr.read()

    def test_every_wait_ends_at_sigint_and_sigterm(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        fw = self.path("fw.bin")
        with open(fw, "wb") as f:
            f.write(bytes(504 * 400))

        def idle_stdin():
            r, w = os.pipe()
            self.addCleanup(os.close, w)
            self.addCleanup(os.close, r)
            return r

        def another_process_holds_the_state_file():
            lock = open(self.env["HIDCTL_SIM_STATE"] + ".lock", "w")
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # none of ours holds it
            return lock.close  # which lets it go

        def a_reader_that_never_reads():
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            return lambda: os.close(reader)

        cases = [
            # (what it waits for, command line, message, set-up (which gives back its undoing),
            #  keyword arguments of stuck())
            ("a reader of the capture FIFO", ["-d", "SIM0001", "--capture", fifo, "status"],
             b"--capture: interrupted while waiting for a reader of '%s'" % fifo.encode(), None, {}),
            ("a reader of the result FIFO", ["-d", "SIM0001", "bytes", "a", "read", "4", fifo],
             b"interrupted while waiting for a reader of '%s'" % fifo.encode(), None, {}),
            ("standard input", ["-d", "SIM0001", "table", "a", "load", "-", "upload"],
             b"interrupted while reading standard input; nothing sent", None, {"stdin": idle_stdin}),
            ("a writer of the input FIFO", ["-d", "SIM0001", "table", "a", "load", fifo, "upload"],
             b"interrupted while reading '%s'; nothing sent" % fifo.encode(), None, {}),
            ("a reader of standard output", ["-d", "SIM0001", "--json", "table", "b", "read", "1824", "dump"],
             b"standard output: interrupted while waiting for its reader", None, {"stdout": subprocess.PIPE}),
            ("a device in use (--wait)", ["-d", "SIM0001", "--wait", "600", "status"],
             b"interrupted while waiting for the device in use", None,
             {"env": lambda: dict(self.env, LD_PRELOAD=SHIM, HIDCTL_TEST_IN_USE="4242")}),
            # the emulator's open waits for its state file's lock, and asks the tool's cancel hook
            ("the emulator's state file", ["-d", "SIM0001", "status"],
             b"interrupted while waiting for the emulator's state file", another_process_holds_the_state_file, {}),
            # inside a library call: the capture's reader stops reading, so the trace hook waits
            ("a capture reader that stops reading", ["-d", "SIM0001", "--capture", fifo, "download", fw],
             b"download: interrupted after ", a_reader_that_never_reads, {}),
        ]
        for what, args, message, set_up, kw in cases:
            for signum, code in [(signal.SIGINT, 130), (signal.SIGTERM, 143)]:
                with self.subTest(waiting_for=what, signal=signum):
                    undo = set_up() if set_up else None
                    try:
                        made = {k: v() if callable(v) else v for k, v in kw.items()}
                        p = self.stuck(args, **made)
                        got, err = self.ends_at(p, signum)
                    finally:
                        if undo:
                            undo()
                    self.assertEqual(got, code, err)
                    self.assertIn(message, err)


# ---- a download status that is an error reply ----

class DownloadStatus(Base):
    def test_an_error_reply_is_told_apart_from_a_busy_status(self):
        fw = self.path("fw.bin")
        with open(fw, "wb") as f:
            f.write(bytes(100))
        cases = [
            # (faults, settings, command line, message)
            ("error=1+", "", ["wait"], b"download status: the device answered with its error flag set"),
            ("error=1+", "", ["download", fw], b"download status: the device answered with its error flag set"),
            ("", "busy_polls=5000", ["download", fw], b"download status stayed busy (bit 3 set) or did not answer"),
        ]
        for faults, config, args, message in cases:
            with self.subTest(faults=faults, config=config, args=args):
                env = dict(self.env, HIDCTL_SIM_FAULTS=faults, HIDCTL_SIM_CONFIG=config)
                r = self.run_cli(["-d", "SIM0001"] + args, env=env)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.strip().splitlines()[-1], b"hidctl: " + message)


if __name__ == "__main__":
    CLI_DIR = sys.argv.pop(1)
    SHIM = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
