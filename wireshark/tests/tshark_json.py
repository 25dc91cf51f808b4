"""tshark's JSON output of a capture decoded with the dissector, as frames of (field, value)
pairs in tree order (repeated fields kept)."""
import json
import subprocess


def pairs_hook(pairs):
    return pairs  # keep repeated keys: tshark's JSON repeats a name for repeated fields


def walk(node, out):
    """(key, value) of every field below node, in tree order."""
    if isinstance(node, list):
        for key, value in node:
            if isinstance(value, list) and value and isinstance(value[0], tuple):
                walk(value, out)
            else:
                out.append((key, value))
                if isinstance(value, list):
                    for item in value:
                        if isinstance(item, list):
                            walk(item, out)


class Frame:
    def __init__(self, layers):
        self.fields = []
        walk(layers, self.fields)

    def all(self, name):
        return [v for k, v in self.fields if k == name]

    def get(self, name, default=None):
        values = self.all(name)
        return values[0] if values else default

    def int(self, name, default=None):
        value = self.get(name)
        return default if value is None else int(value, 0)

    @property
    def kind(self):
        return self.int("hidctl.kind")

    @property
    def experts(self):
        return [k for k, _ in self.fields if k.startswith("hidctl.expert.")]

    def hidctl(self):
        return [(k, v) for k, v in self.fields if k.startswith("hidctl.")]


def decode(tshark, dissector, capture, env=None):
    """Decodes a capture in two passes; (frames, stdout+stderr text)."""
    r = subprocess.run([tshark, "-n", "-2", "-r", capture, "-X", "lua_script:" + dissector,
                        "-T", "json"], capture_output=True, env=env, timeout=120)
    text = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    if "is already loaded" in r.stderr.decode(errors="replace"):
        raise AssertionError("an installed copy of the dissector shadows the one under test: "
                             + r.stderr.decode(errors="replace"))
    if r.returncode != 0:
        raise AssertionError(f"tshark failed on {capture}: {text[-2000:]}")
    frames = []
    for packet in json.loads(r.stdout, object_pairs_hook=pairs_hook):
        source = dict(packet)["_source"]
        frames.append(Frame(dict(source)["layers"]))
    return frames, text
