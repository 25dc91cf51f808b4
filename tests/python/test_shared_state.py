"""One emulated device for every tool: hidctl.open(sim=True) keeps its state in the file that
`hidctl --sim` keeps it in (HIDCTL_SIM_STATE, else the default under XDG_STATE_HOME, HOME or
XDG_RUNTIME_DIR: docs/emulator.md), so that what one sets the other reads. Also the package's
choice of a path: a symbolic link to a listed node names that node."""
import os
import subprocess
import sys
import tempfile

import pytest

import hidctl

SECONDS = 20  # a child that hangs fails
CLI = os.environ.get("HIDCTL_TEST_CLI", "")
needs_cli = pytest.mark.skipif(not os.access(CLI, os.X_OK),
                               reason="the tool is not built (HIDCTL_TEST_CLI, set by ctest)")

# Where each environment keeps the state, by the rule of docs/emulator.md; None: nowhere.
PLACES = [
    ({"XDG_STATE_HOME": "{t}/state", "HOME": "{t}/home"}, "{t}/state/hidctl/sim.state"),
    ({"HOME": "{t}/home"}, "{t}/home/.local/state/hidctl/sim.state"),
    ({"XDG_STATE_HOME": "relative", "HOME": "{t}/home"}, "{t}/home/.local/state/hidctl/sim.state"),
    ({"XDG_RUNTIME_DIR": "{t}/run"}, "{t}/run/hidctl/sim.state"),
    ({"HOME": "", "XDG_RUNTIME_DIR": "{t}/run"}, "{t}/run/hidctl/sim.state"),
    ({"HIDCTL_SIM_STATE": "{t}/given.state", "XDG_STATE_HOME": "{t}/state"}, "{t}/given.state"),
    ({"HIDCTL_SIM_STATE": "", "XDG_STATE_HOME": "{t}/state"}, "{t}/state/hidctl/sim.state"),
    ({}, None),
]
PLACE_IDS = ["xdg", "home", "relative-xdg", "runtime", "empty-home", "given", "empty-given", "none"]


def environment(tmp_path, extra):
    """The test's environment without any of the variables of the rule, then `extra`."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("HIDCTL_SIM_STATE", "XDG_STATE_HOME", "HOME", "XDG_RUNTIME_DIR",
                        "HIDCTL_SIM", "HIDCTL_SIM_CONFIG", "HIDCTL_SIM_FAULTS", "HIDCTL_SIM_DEVICES",
                        "LD_PRELOAD")}
    env.update({k: v.format(t=tmp_path) for k, v in extra.items()})
    return env


@pytest.mark.parametrize("extra, where", PLACES, ids=PLACE_IDS)
def test_the_state_file_follows_the_tools_rule(tmp_path, extra, where):
    env = environment(tmp_path, extra)
    assert hidctl.sim_state_file(env) == (where and where.format(t=tmp_path))


PYTHON_SET = """
import hidctl
with hidctl.open(sim=True) as dev:
    dev.set_1a11(index=3, value=7, extra=1)
"""
PYTHON_GET = """
import hidctl, os
with hidctl.open(sim=True) as dev:
    print(dev.get_1a11(3), os.environ.get("HIDCTL_SIM_STATE"))
"""


def run(argv, env):
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=SECONDS)
    assert r.returncode == 0, r.stderr
    return r.stdout


@needs_cli
@pytest.mark.parametrize("extra, where", PLACES[:2] + PLACES[5:6], ids=PLACE_IDS[:2] + PLACE_IDS[5:6])
def test_a_value_set_by_the_tool_is_read_by_the_package_and_the_other_way_round(tmp_path, extra, where):
    env = environment(tmp_path, extra)
    where = where.format(t=tmp_path)
    python = [sys.executable, "-c"]
    # the tool sets, the package reads
    run([CLI, "--sim", "set", "1A11", "index=3", "value=7", "extra=1"], env)
    assert os.path.isfile(where)
    assert run(python + [PYTHON_GET], env) == "Reply1A11(value=7, extra=1) %s\n" % where
    # the package sets (after a fresh start by the tool), the tool reads
    assert "value=0x0\n" in run([CLI, "--sim", "--sim-reset", "get", "1A11", "3"], env)
    run(python + [PYTHON_SET], env)
    assert "value=0x7\n" in run([CLI, "--sim", "get", "1A11", "3"], env)
    if "HIDCTL_SIM_STATE" not in extra:  # the folders made as the tool makes them
        assert os.stat(os.path.dirname(where)).st_mode & 0o777 == 0o700


def test_the_suites_state_file_is_private(tmp_path):
    # The test's device is kept in a file of the session's temporary folder (hidctl.testing),
    # never in the user's default one.
    state = os.environ["HIDCTL_SIM_STATE"]
    assert os.path.dirname(os.path.dirname(state)) == tempfile.gettempdir()
    assert os.path.basename(os.path.dirname(state)).startswith("hidctl-tests-")
    assert state != hidctl.sim_state_file(dict(os.environ, HIDCTL_SIM_STATE=""))


# ---- a path that is a symbolic link names the listed node ----

def test_a_symbolic_link_names_the_listed_node(tmp_path):
    node = tmp_path / "hidraw7"
    node.touch()
    (tmp_path / "hidctl").mkdir()
    os.symlink(node, tmp_path / "hidctl" / "UNIT7")
    os.symlink("hidctl/UNIT7", tmp_path / "unit7")  # a link to a link, relative
    os.symlink(tmp_path / "gone", tmp_path / "dangling")
    (tmp_path / "other").touch()
    listed = [str(node), "hidctl-sim:0451:6401"]
    cases = [  # (path given, path opened)
        (str(node), str(node)),
        (str(tmp_path / "hidctl" / "UNIT7"), str(node)),
        (str(tmp_path / "unit7"), str(node)),
        (str(tmp_path / "hidctl" / ".." / "unit7"), str(node)),
        (str(tmp_path / "dangling"), str(tmp_path / "dangling")),  # left for the library to refuse
        (str(tmp_path / "other"), str(tmp_path / "other")),        # a file not listed
        ("hidctl-sim:0451:6401", "hidctl-sim:0451:6401"),
        ("unit7", "unit7"),                                        # not absolute: as given
    ]
    for given, opened in cases:
        assert hidctl._listed_path(given, listed) == opened, given


def test_an_emulated_path_opens_as_listed():
    with hidctl.open(sim=True, path="hidctl-sim:0451:6401") as dev:
        assert dev.path == "hidctl-sim:0451:6401"


SUITE = '''
import hidctl
pytest_plugins = ["hidctl.testing"]

def test_a_plain_open_keeps_a_value():
    with hidctl.open(sim=True) as dev:
        dev.set_1a11(index=3, value=7, extra=1)
    with hidctl.open(sim=True) as dev:
        assert dev.get_1a11(3) == (7, 1)

def test_the_fixture_device_starts_from_power_on_after_it(hidctl_device):
    assert hidctl_device.get_1a11(3) == (0, 0)
'''


def test_a_suite_with_the_plugin_keeps_off_the_users_device(tmp_path):
    # A suite of its own, in a child with the user's default state file under a HOME of its
    # own: it passes, and the user's file is never made.
    (tmp_path / "test_suite.py").write_text(SUITE)
    env = environment(tmp_path, {"HOME": "{t}/home"})
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                       env=env, capture_output=True, text=True, timeout=SECONDS, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "2 passed" in r.stdout
    assert not os.path.exists(tmp_path / "home" / ".local" / "state" / "hidctl" / "sim.state")
