"""scripts/setup.sh, run.sh, room.sh and test.sh, each run from a copy of the project's
scripts folder with stand-ins for every program they start (dpkg-query,
apt-get, sudo, id, node, npm, cmake, ctest and the main job itself): what
they answer, what they refuse, and what they would have run.

Run by ctest as `setup_scripts`; TELEOP_DEMO names the built teleop_demo,
whose own --help the copy of its options in run.sh must match.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BASH = shutil.which("bash")
# Real programs the scripts may use besides the stand-ins; sudo, apt-get and
# the rest are never taken from the machine.
BASICS = ["bash", "env", "dirname", "cat", "touch", "nproc", "basename", "mkdir", "tee", "sed", "tail", "grep"]

# Each stand-in logs its name and arguments, one line a call, then acts.
STUBS = {
    "dpkg-query": r"""
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  case " $STUB_MISSING " in *" $p "*) continue ;; esac
  printf '%s\tinstalled\n' "$p"
done
""",
    "id": 'echo "$STUB_UID"',
    "apt-get": 'exit "${STUB_APT_STATUS:-0}"',
    "sudo": 'exec "$@"',
    "node": "echo 20",
    "npm": "",
    "cmake": "",
    "ctest": 'echo "${STUB_CTEST_CLOSING:-100% tests passed, 0 tests failed out of 7}"; exit "${STUB_CTEST_STATUS:-0}"',
}


def write_program(path, body, log=True):
    path.parent.mkdir(parents=True, exist_ok=True)
    line = 'echo "${0##*/} $*" >> "$STUB_LOG"\n' if log else ""
    path.write_text(f"#!{BASH}\n{line}{body}\n")
    path.chmod(0o755)


class Tree:
    """A project copy with the three scripts, a stand-in main job, and a bin
    folder that is the scripts' whole PATH."""

    def __init__(self, base, without=()):
        self.root = base / "project"
        shutil.copytree(ROOT / "scripts", self.root / "scripts")
        # A stand-in folder whose npm packages are not installed yet.
        (self.root / "tools/standin").mkdir(parents=True)
        (self.root / "tools/standin/package-lock.json").write_text("{}\n")
        self.args_file = base / "demo-args"
        write_program(self.root / "build/tools/teleop_demo",
                      f'printf "%s\\n" "$@" > "{self.args_file}"', log=False)
        # room.sh's hosted room, which it runs with bash from the project's folder.
        write_program(self.root / "tools/demo/hosted_room.sh",
                      f'printf "%s\\n" "$PWD" "$@" > "{self.args_file}"', log=False)
        self.bin = base / "bin"
        self.bin.mkdir()
        for name in BASICS:
            (self.bin / name).symlink_to(shutil.which(name))
        for name, body in STUBS.items():
            if name not in without:
                write_program(self.bin / name, body)
        self.log = base / "calls"
        self.log.write_text("")
        self.cwd = base / "elsewhere"
        self.cwd.mkdir()

    def run(self, script, *args, uid=0, missing="", apt_status=0, **more_env):
        env = {"PATH": str(self.bin), "STUB_LOG": str(self.log), "STUB_UID": str(uid),
               "STUB_MISSING": missing, "STUB_APT_STATUS": str(apt_status), "HOME": str(self.cwd), **more_env}
        return subprocess.run([BASH, str(self.root / "scripts" / script), *args], cwd=self.cwd, env=env,
                              capture_output=True, text=True, timeout=60)

    def calls(self):
        return self.log.read_text().splitlines()

    def demo_args(self):
        return self.args_file.read_text().splitlines()


@pytest.fixture
def tree(tmp_path):
    return Tree(tmp_path)


@pytest.mark.parametrize("script,args,status,says", [
    ("run.sh", ["--help"], 0, "usage: scripts/run.sh"),
    ("run.sh", ["-h"], 0, "usage: scripts/run.sh"),
    ("run.sh", ["--seconds", "3", "--help"], 0, "usage: scripts/run.sh"),
    ("test.sh", ["--help"], 0, "usage: scripts/test.sh"),
    ("test.sh", ["-R", "x", "--help"], 0, "usage: scripts/test.sh"),
    ("setup.sh", ["--help"], 0, "usage: scripts/setup.sh"),
    ("room.sh", ["--help"], 0, "usage: scripts/room.sh"),
    ("room.sh", ["--out", "x", "--help"], 0, "usage: scripts/room.sh"),
    ("run.sh", ["--frobnicate"], 2, "unknown argument --frobnicate"),
    ("room.sh", ["--role", "leader"], 2, "unknown argument --role"),
    ("room.sh", ["--seconds"], 2, "--seconds takes a value"),
    # A bad argument after good ones still stops everything before setup.
    ("run.sh", ["--seconds", "3", "--frobnicate"], 2, "unknown argument --frobnicate"),
    ("run.sh", ["--seconds"], 2, "--seconds takes a value"),
    ("run.sh", ["--out=x"], 2, "unknown argument --out=x"),
    # A value the main job would refuse is refused before the first build.
    ("run.sh", ["--seconds", "0"], 2, "--seconds takes a number from 0.5 to 3600"),
    ("run.sh", ["--seconds", "3600.5"], 2, "--seconds takes a number from 0.5 to 3600"),
    ("run.sh", ["--seconds", "five"], 2, "--seconds takes a number, got five"),
    ("run.sh", ["--room", "local"], 2, "--room takes loopback or hosted, got local"),
    ("run.sh", ["--role", "pilot"], 2, "--role takes follower, leader, recorder or all, got pilot"),
    ("run.sh", ["--damage", "1,2"], 2, "--damage takes three whole numbers D,U,R, got 1,2"),
    ("run.sh", ["--connect-order", "ffl"], 2, "--connect-order takes the letters f, l and r once each"),
    ("test.sh", ["--frobnicate"], 2, "unknown argument --frobnicate"),
    ("test.sh", ["-R"], 2, "-R takes a regular expression"),
    ("test.sh", ["foo"], 2, "unknown argument foo"),
    ("setup.sh", ["--frobnicate"], 2, "unknown argument --frobnicate"),
])
def test_help_and_refusals_come_before_any_setup_or_build(tree, script, args, status, says):
    # Every package missing and no sudo: had setup begun, it would fail.
    r = tree.run(script, *args, uid=1000, missing="g++ cmake")
    assert r.returncode == status, r.stderr
    assert says in (r.stdout if status == 0 else r.stderr)
    assert tree.calls() == []


def option_block(text):
    """The option lines of a --help text: from the first '  --' line on,
    while lines stay indented."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("  --"))
    end = start
    while end < len(lines) and lines[end].startswith("  "):
        end += 1
    return lines[start:end]


def test_run_help_lists_the_main_jobs_own_options(tree):
    demo = os.environ.get("TELEOP_DEMO")
    if not demo:
        pytest.skip("TELEOP_DEMO does not name a built teleop_demo")
    own = subprocess.run([demo, "--help"], capture_output=True, text=True, timeout=30)
    assert own.returncode == 0
    listed = tree.run("run.sh", "--help")
    assert option_block(listed.stdout) == option_block(own.stdout)


def test_run_passes_options_on_with_a_relative_out_taken_from_the_callers_folder(tree):
    r = tree.run("run.sh", "--seconds", "2", "--out", "runs/today", "--host-clock", "--damage", "3,0,0",
                 "--connect-order", "rlf")
    assert r.returncode == 0, r.stderr
    assert tree.demo_args() == ["--seconds", "2", "--out", str(tree.cwd / "runs/today"), "--host-clock",
                                "--damage", "3,0,0", "--connect-order", "rlf"]
    # The shared library is built beside the main job; the main path never
    # asks for Node.js or npm, though the stand-in's packages are missing.
    assert "cmake --build build --target tarnwick_teleop teleop_demo" in tree.calls()
    assert not [c for c in tree.calls() if c.split()[0] in ("node", "npm")]


@pytest.mark.parametrize("out", ["/data/runs", ""])
def test_run_leaves_an_absolute_or_empty_out_to_the_main_job(tree, out):
    assert tree.run("run.sh", "--out", out).returncode == 0
    assert tree.demo_args() == ["--out", out]


def test_room_sets_up_the_stand_in_builds_and_runs_the_hosted_room_from_the_project(tree):
    r = tree.run("room.sh", "--seconds", "2", "--out", "runs/hosted")
    assert r.returncode == 0, r.stderr
    assert tree.demo_args() == [str(tree.root), "--build", "build", "--seconds", "2", "--out",
                                str(tree.cwd / "runs/hosted")]
    assert "npm ci --no-audit --no-fund" in tree.calls()
    assert "cmake --build build --target tarnwick_teleop teleop_demo" in tree.calls()


def test_test_passes_filters_to_ctest_and_sets_up_the_tests_needs(tree):
    r = tree.run("test.sh", "-R", "Room.*", "-E", "soak", "-L", "hosted", "-R", "x y")
    assert r.returncode == 0, r.stderr
    ctest = [c for c in tree.calls() if c.startswith("ctest ")]
    assert len(ctest) == 1 and ctest[0].endswith(" -R Room.* -E soak -L hosted -R x y")
    assert "npm ci --no-audit --no-fund" in tree.calls()
    queried = next(c for c in tree.calls() if c.startswith("dpkg-query "))
    assert " python3-pytest " in queried + " "
    assert " ccache " in queried + " "
    assert " lld " in queried + " "


@pytest.mark.parametrize("closing,status,counts", [
    ("100% tests passed, 0 tests failed out of 7", 0, "7 tests run, 0 failed"),
    ("98% tests passed, 2 tests failed out of 90", 8, "90 tests run, 2 failed"),
    ("No tests were found!!!", 0, "0 tests run, 0 failed"),
])
def test_test_times_its_pass_and_keeps_ctests_status_and_counts(tree, closing, status, counts):
    log = tree.cwd / "passes"
    r = tree.run("test.sh", TELEOP_PASS_LOG=str(log), STUB_CTEST_CLOSING=closing, STUB_CTEST_STATUS=str(status))
    assert r.returncode == status, r.stderr
    assert closing in r.stdout
    line = log.read_text().splitlines()
    assert len(line) == 1 and line[0].startswith("build: configure and build ") and line[0].endswith(counts)
    assert f"test.sh: {line[0]}" in r.stdout


ROOT_LINE = "  apt-get update && apt-get install -y"


@pytest.mark.parametrize("args,missing,without,line", [
    ([], "libvpx-dev", (), f"{ROOT_LINE} libvpx-dev"),
    ([], "libvpx-dev g++", (), f"{ROOT_LINE} g++ libvpx-dev"),
    (["--tests"], "python3-aiortc", ("node", "npm"), f"{ROOT_LINE} python3-aiortc nodejs npm"),
])
def test_without_root_or_sudo_setup_prints_the_line_to_run_as_root(tmp_path, args, missing, without, line):
    tree = Tree(tmp_path, without=("sudo",) + without)
    r = tree.run("setup.sh", *args, uid=1000, missing=missing)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == line
    assert "command not found" not in r.stderr
    assert not [c for c in tree.calls() if c.split()[0] in ("apt-get", "npm")]


@pytest.mark.parametrize("uid,without,through", [(0, ("sudo",), []), (1000, (), ["sudo"])])
def test_setup_installs_what_is_missing_waiting_for_the_dpkg_lock(tmp_path, uid, without, through):
    tree = Tree(tmp_path, without=without)
    r = tree.run("setup.sh", uid=uid, missing="libvpx-dev libnice-dev")
    assert r.returncode == 0, r.stderr
    apt = "apt-get -o DPkg::Lock::Timeout=300"
    env = "env DEBIAN_FRONTEND=noninteractive"
    expected = [f"{apt} update -qq", f"{apt} install -y -qq libvpx-dev libnice-dev"]
    if through:
        assert [c for c in tree.calls() if c.startswith("sudo ")] == [f"sudo {env} {e}" for e in expected]
    assert [c for c in tree.calls() if c.startswith("apt-get ")] == expected


def test_a_failed_install_ends_with_the_line_to_run_as_root(tree):
    r = tree.run("setup.sh", uid=0, missing="libvpx-dev", apt_status=100)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == f"{ROOT_LINE} libvpx-dev"


def test_setup_with_everything_present_runs_nothing(tree):
    assert tree.run("setup.sh", uid=1000).returncode == 0
    assert [c.split()[0] for c in tree.calls()] == ["dpkg-query"]
