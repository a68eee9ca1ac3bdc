"""The README's Python host example, taken verbatim and run as a program."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def example():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Python host\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_example_runs_a_whole_room(tmp_path):
    (tmp_path / "example.py").write_text(example(), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    if env.get("TARNWICK_TELEOP_LIB"):
        env["TARNWICK_TELEOP_LIB"] = os.path.abspath(env["TARNWICK_TELEOP_LIB"])
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    sent = re.fullmatch(r"commands sent: (\d+) applied: (-?\d+)", lines[0])
    assert sent and int(sent.group(1)) > 0 and int(sent.group(2)) > 0, lines
    episodes = [line.removeprefix("episode: ") for line in lines[1:]]
    assert len(episodes) == 1 and lines[1].startswith("episode: "), lines
    assert (tmp_path / episodes[0] / "episode.json").is_file()
