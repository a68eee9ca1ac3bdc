"""Scripts that end while the library still has work in flight.

When a library thread calls into Python while the interpreter finalises
(a pending call's continuation, an arm callback inside a connect still
running on the pool), Python ends that thread with pthread_exit. The thread
must unwind out through the library; swallowed, glibc aborts the process
("FATAL: exception not rethrown", exit 134). Each script runs 30 times, a
few at a time, and every run must end by itself with status 0.
"""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RUNS = 30
AT_ONCE = 8
DEADLINE_S = 60

PREAMBLE = """
import asyncio, time, tarnwick_teleop as t
from tarnwick_teleop.sim import SimArm
cfg = t.SessionConfig(meeting_id="exit", token="", name="robot", signaling_base_url="", robot_id="sim-arm",
                      loopback=True)
"""

SCRIPTS = {
    # The script: both calls awaited, then the end of the script.
    "connect_async then disconnect_async": """
h = t.FollowerHandle(cfg, t.follower_settings(), SimArm())
async def main():
    await h.connect_async()
    await h.disconnect_async()
asyncio.run(main())
""",
    "synchronous connect, never disconnected": """
h = t.FollowerHandle(cfg, t.follower_settings(), SimArm())
h.connect()
for i in range(20):
    h.tick(int(time.monotonic() * 1e6))
""",
    # asyncio.run cancels the task at the end; the arm's connect already
    # running on the pool finishes as the interpreter goes away.
    "a connect still running at exit": """
class SlowArm(SimArm):
    def connect(self):
        time.sleep(0.05)
        return super().connect()
h = t.FollowerHandle(cfg, t.follower_settings(), SlowArm())
async def main():
    asyncio.ensure_future(h.connect_async())
    await asyncio.sleep(0.01)
asyncio.run(main())
""",
}


def run_all(path, env):
    """The exit status and error output of each of RUNS runs."""
    outcomes = []
    for start in range(0, RUNS, AT_ONCE):
        batch = [subprocess.Popen([sys.executable, str(path)], env=env, cwd=path.parent, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) for _ in range(min(AT_ONCE, RUNS - start))]
        for p in batch:
            try:
                _, err = p.communicate(timeout=DEADLINE_S)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
                err = f"still running after {DEADLINE_S} s\n{err}"
            outcomes.append((p.returncode, err))
    return outcomes


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_a_script_ending_with_work_in_flight_exits_cleanly(name, tmp_path):
    path = tmp_path / "script.py"
    path.write_text(PREAMBLE + SCRIPTS[name], encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    if env.get("TARNWICK_TELEOP_LIB"):
        env["TARNWICK_TELEOP_LIB"] = os.path.abspath(env["TARNWICK_TELEOP_LIB"])
    failed = [(rc, err) for rc, err in run_all(path, env) if rc != 0]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; the first (status {failed[0][0]}):\n{failed[0][1]}"
