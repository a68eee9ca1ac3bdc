"""The README's Python and C host examples, taken verbatim and run as programs."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def example():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Python host\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def run_in(folder, name, code, timeout):
    """Runs `code` as the program `name` in `folder`, as the README says to run it."""
    (folder / name).write_text(code, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    if env.get("TARNWICK_TELEOP_LIB"):
        env["TARNWICK_TELEOP_LIB"] = os.path.abspath(env["TARNWICK_TELEOP_LIB"])
    return subprocess.run([sys.executable, name], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_the_readme_example_runs_a_whole_room(tmp_path):
    done = run_in(tmp_path, "example.py", example(), timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    sent = re.fullmatch(r"commands sent: (\d+) applied: (-?\d+)", lines[0])
    assert sent and int(sent.group(1)) > 0 and int(sent.group(2)) > 0, lines
    episodes = [line.removeprefix("episode: ") for line in lines[1:]]
    assert len(episodes) == 1 and lines[1].startswith("episode: "), lines
    assert (tmp_path / episodes[0] / "episode.json").is_file()


def python_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Python host\n", 1)[1].split("\n## ", 1)[0]
    return section, re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_readme_arm_is_complete_and_its_tables_name_every_method_the_library_calls():
    section, blocks = python_blocks()
    code = next(b for b in blocks if "class MyArm" in b)
    done = subprocess.run([sys.executable, "-c", code + """
import time
import tarnwick_teleop as t
config = t.SessionConfig(meeting_id="readme-arm", token="", name="robot", signaling_base_url="", robot_id="",
                         loopback=True)
with t.FollowerHandle(config, t.follower_settings(control_hz=100, cameras=[WRIST]), MyArm()) as robot:
    robot.connect()
    plan = robot.tick(int(time.monotonic() * 1e6))
    assert not [e for e in plan.events if e.kind.endswith("_fault")], plan.events
    print(robot.state().name)
    robot.disconnect()
"""], env=dict(os.environ, PYTHONPATH=str(ROOT / "python")), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["Holding"], done.stdout
    import tarnwick_teleop as t  # noqa: PLC0415 - the library loads only when this test runs
    for interface in ("ArmCallbacks", "OperatorCallbacks"):
        table = section.split(f"| `{interface}` method |", 1)[1].split("\n\n", 1)[0]
        listed = re.findall(r"^\| `(\w+)\(", table, re.M)
        assert listed == list(t.library.interfaces[interface]), (interface, listed)


def test_the_readme_arm_with_its_own_camera_reaches_all_three_copies(tmp_path):
    """The new user's course: the README's arm with a camera of its own, in a
    room with a leader that records and a recorder, run as the README says
    (the arm's block, then the room's, in one file)."""
    _, blocks = python_blocks()
    arm = next(b for b in blocks if "class MyArm" in b)
    room = next(b for b in blocks if "pilot-data" in b)
    done = run_in(tmp_path, "own_arm.py", arm + "\n" + room, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # The leader's rows hold the arm's own pictures, at the size the arm gave.
    assert lines[0] == "leader row images: ['wrist'] sizes: {'wrist': [64, 48]}", lines
    counts = {}
    for line in lines[1:]:
        copy, n, _ = re.fullmatch(r"(\S+) (\d+) (wrist pictures)", line).groups()
        counts[copy] = int(n)
    assert set(counts) == {"robot-data", "pilot-data", "datasets"} and min(counts.values()) > 0, counts
    # Each copy holds one episode, complete, and its pictures are the arm's
    # (64x48), not a test pattern of the declared size's stand-in.
    for copy in counts:
        episodes = list((tmp_path / copy).glob("*/episodes/*"))
        assert len(episodes) == 1 and (episodes[0] / "episode.json").is_file(), (copy, episodes)
        picture = next((episodes[0] / "cam_wrist").glob("*.jpg")).read_bytes()
        assert picture[:2] == b"\xff\xd8" and _jpeg_size(picture) == (64, 48), copy
    # Set up as the README says, nothing warns: no undeclared camera, no
    # leader that ignores the robot's cameras or records no episode.
    assert "[tarnwick] warning" not in done.stderr and "[tarnwick] error" not in done.stderr, done.stderr


def _jpeg_size(data):
    """(width, height) from a baseline or progressive JPEG's start of frame."""
    i = 2
    while i + 9 < len(data):
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    return None


def c_example():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## C host\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```c\n(.*?)```", section, re.S).group(1)


@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="a sanitizer's runtime is preloaded: the plain build runs it")
def test_the_readme_c_example_claims_and_commands_the_robot(tmp_path):
    library = pathlib.Path(os.environ.get("TARNWICK_TELEOP_LIB") or ROOT / "build" / "libtarnwick_teleop.so").resolve()
    if not library.is_file():
        pytest.skip(f"no built library at {library}")
    (tmp_path / "robot.c").write_text(c_example(), encoding="utf-8")
    # The README's in-tree compile line, with the library's own folder.
    built = subprocess.run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", f"-I{ROOT / 'include'}", "robot.c",
                            f"-L{library.parent}", f"-l:{library.name}", "-lm", "-lpthread", "-o", "robot"],
                           cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert built.returncode == 0, built.stderr
    env = dict(os.environ, LD_LIBRARY_PATH=str(library.parent))
    done = subprocess.run(["./robot"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    ran = re.fullmatch(r"commands sent (\d+), last applied (-?\d+)\n", done.stdout)
    assert ran and int(ran.group(1)) > 0 and int(ran.group(2)) > 0, done.stdout
