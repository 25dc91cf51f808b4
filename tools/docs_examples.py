#!/usr/bin/env python3
"""The docs are tests: runs every example of the tool in README.md and docs/*.md against the
emulator and compares what it prints with what the docs show.

usage: docs_examples.py BUILD_CLI_DIR [FILE.md ...]   (default: README.md and docs/*.md)

In a fenced block with no language (or sh, shell, console):
  $ hidctl ...        a command; the lines after it, up to the next `$ ` line or the block's
                      end, are what it prints (standard output and standard error as a terminal
                      shows them), and a last line [N] its exit status when not 0. A line `...`
                      stands for any lines (none included).
  hidctl ...          a command whose output is not shown (a `  # comment` after it is prose):
                      it must exit 0.
A command may start with VAR=value words. Other lines (other programs, indented lines inside
loops) are not run; nor are Python code examples (```python blocks, `python3 -c` lines, as in
docs/python.md): they show the package's calls and are not required to run here. An HTML comment on the line before a block's fence marks it:
  <!-- docs-test: skip REASON -->     not run (say why: a kernel device, root, lab units)
  <!-- docs-test: setup COMMAND -->   a shell line run first, in the file's folder (fixtures)
  <!-- docs-test: any-order -->       the lines shown may come in any order (units side by side)
A shown line that ends in ` ...` stands for any line that starts with what comes before it.
Each file runs in a folder of its own with HIDCTL_SIM=1 and a fresh HIDCTL_SIM_STATE, its
examples in order. What varies (times, process IDs, node numbers, temporary paths) is replaced by
a placeholder on both sides before the comparison.

A small runner of our own rather than cram: the docs keep their examples where a reader sees
them, in their own two forms (transcripts and annotated command lines), with no .t files to keep
in step with them and no package beyond python3.
"""
import difflib
import glob
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT = 60  # seconds for one example: a hang fails
# Files whose examples belong to another part and are not run here (none now: docs/python.md
# runs too, its Python code being out of this runner's reach, as the header says).
LEFT_OUT = set()
LANGUAGES = {"", "sh", "shell", "console", "bash"}
COMMAND = re.compile(r"^(?:[A-Z_][A-Z0-9_]*=\S*\s+)*hidctl(?:\s|$)")
MARK = re.compile(r"^<!--\s*docs-test:\s*(skip|setup|any-order)\s*(.*?)\s*-->\s*$")
VARYING = [
    (re.compile(r"^\s*\d+\.\d{6} ([<>])", re.M), r"TIME \1"),      # the wire trace's time stamps
    (re.compile(r"/dev/hidraw\d+"), "/dev/hidrawN"),
    (re.compile(r"\bprocess \d+"), "process PID"),
    (re.compile(r"\b\d+(\.\d+)? ?(ms|s)\b"), "TIME"),
]


class Example:
    def __init__(self, line, command, expected, shown):
        self.line = line          # where the command stands in the file
        self.command = command
        self.expected = expected  # the lines shown, or None when only exit 0 is asked for
        self.shown = shown


def examples(path):
    """(examples, skipped blocks) of one file."""
    out, skipped = [], []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^```(\S*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        j = i + 1
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        body = lines[start + 1:j]
        i = j + 1
        if fence.group(1) not in LANGUAGES:
            continue
        marks = []
        k = start - 1
        while k >= 0 and MARK.match(lines[k]):
            marks.insert(0, MARK.match(lines[k]).groups())
            k -= 1
        skip = [reason for kind, reason in marks if kind == "skip"]
        block = [Example(start, reason, None, False) for kind, reason in marks if kind == "setup"]
        for e in block:
            e.setup = True
        any_order = any(kind == "any-order" for kind, _ in marks)
        transcript = any(l.startswith("$ ") for l in body)
        n = 0
        while n < len(body):
            text = body[n]
            if transcript and text.startswith("$ ") and COMMAND.match(text[2:]):
                expected = []
                n += 1
                while n < len(body) and not body[n].startswith("$ "):
                    expected.append(body[n])
                    n += 1
                block.append(Example(start + 1 + n - len(expected), text[2:], expected, True))
                block[-1].any_order = any_order
                continue
            if not transcript and COMMAND.match(text):
                command = re.sub(r"\s+#\s.*$", "", text).rstrip()
                block.append(Example(start + 2 + n, command, None, False))
            n += 1
        runnable = [e for e in block if not getattr(e, "setup", False)]
        if skip and runnable:
            skipped.append((start + 1, skip[0], len(runnable)))
        elif runnable:
            out.extend(block)
    return out, skipped


def normalise(text):
    for pattern, placeholder in VARYING:
        text = pattern.sub(placeholder, text)
    return text


def same(expected, got):
    if expected.endswith(" ..."):
        return got.startswith(expected[:-3])
    return expected == got


def matches(expected, got, any_order=False):
    """Whether the lines got fit the lines expected, `...` standing for any lines."""
    if any_order:
        rest = list(got)
        for line in expected:
            if line == "...":
                continue
            found = [k for k, g in enumerate(rest) if same(line, g)]
            if not found:
                return False
            del rest[found[0]]
        return not rest or "..." in expected
    if not expected:
        return not got
    if expected[0] == "...":
        return any(matches(expected[1:], got[k:]) for k in range(len(got) + 1))
    return bool(got) and same(expected[0], got[0]) and matches(expected[1:], got[1:])


def run_file(path, env):
    found, skipped = examples(path)
    name = os.path.relpath(path, ROOT)
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        env = dict(env, HIDCTL_SIM="1", HIDCTL_SIM_STATE=os.path.join(folder, "sim.state"),
                   HOME=folder, XDG_STATE_HOME=os.path.join(folder, "state"))
        for e in found:
            where = "%s:%d" % (name, e.line + 1)
            try:
                r = subprocess.run(["sh", "-c", e.command], cwd=folder, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                print("FAIL %s: %s: no end within %d s" % (where, e.command, TIMEOUT))
                failures += 1
                continue
            got = r.stdout.decode("utf-8", "replace")
            if getattr(e, "setup", False) or e.expected is None:
                if r.returncode != 0:
                    print("FAIL %s: %s: exit %d\n%s" % (where, e.command, r.returncode, got))
                    failures += 1
                continue
            want = list(e.expected)
            while want and want[-1] == "":
                want.pop()
            code = 0
            if want and re.fullmatch(r"\[\d+\]", want[-1]):
                code = int(want.pop()[1:-1])
            got_lines = normalise(got).split("\n")
            if got_lines and got_lines[-1] == "":
                got_lines.pop()
            want = normalise("\n".join(want)).split("\n") if want else []
            if r.returncode != code or not matches(want, got_lines, getattr(e, "any_order", False)):
                diff = "\n".join(difflib.unified_diff(want + ["[%d]" % code], got_lines + ["[%d]" % r.returncode],
                                                      "the docs", "the tool", lineterm=""))
                print("FAIL %s: %s\n%s" % (where, e.command, diff))
                failures += 1
    for line, reason, count in skipped:
        print("SKIP %s:%d: %d example(s): %s" % (name, line, count, reason))
    ran = len([e for e in found if not getattr(e, "setup", False)])
    print("%s: %d examples run, %d failed, %d skipped" % (name, ran, failures, sum(c for _, _, c in skipped)))
    return failures


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cli = os.path.abspath(sys.argv[1])
    files = sys.argv[2:] or [os.path.join(ROOT, "README.md")] + sorted(
        f for f in glob.glob(os.path.join(ROOT, "docs", "*.md")) if os.path.relpath(f, ROOT) not in LEFT_OUT)
    env = {k: v for k, v in os.environ.items() if not k.startswith("HIDCTL_")}
    env["PATH"] = cli + os.pathsep + env.get("PATH", "")
    failures = sum(run_file(os.path.abspath(f), env) for f in files)
    print("docs examples: %s" % ("all passed" if failures == 0 else "%d failed" % failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
