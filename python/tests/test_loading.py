"""How the package finds the library: a failure says what to set and names
what it tried; installed with pip beside an installed library, it finds the
library through pkg-config."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def import_package(env, cwd, path):
    return subprocess.run([sys.executable, "-c", "import tarnwick_teleop as t; print(t.library.lib._name)"],
                          env=dict(env, PYTHONPATH=str(path)), cwd=cwd, capture_output=True, text=True, timeout=60)


def test_a_library_that_cannot_load_names_the_path_and_the_variable(tmp_path):
    missing = tmp_path / "nowhere" / "libtarnwick_teleop.so"
    for given, shown in ((str(missing), str(missing)),
                         ("nowhere/libtarnwick_teleop.so", f"nowhere/libtarnwick_teleop.so ({missing})")):
        done = import_package(dict(os.environ, TARNWICK_TELEOP_LIB=given), tmp_path, ROOT / "python")
        assert done.returncode != 0
        last = done.stderr.strip().splitlines()[-1]
        assert last.startswith(f"ImportError: cannot load the teleop library from TARNWICK_TELEOP_LIB={shown}: "), last
        assert "Set TARNWICK_TELEOP_LIB to the built libtarnwick_teleop.so" in last


def test_without_the_variable_every_place_tried_is_named(tmp_path):
    # A copy of the package outside any source tree, and a pkg-config file
    # naming a folder without the library.
    shutil.copytree(ROOT / "python" / "tarnwick_teleop", tmp_path / "pkg" / "tarnwick_teleop")
    (tmp_path / "pc").mkdir()
    (tmp_path / "pc" / "tarnwick-teleop.pc").write_text(
        f"libdir={tmp_path / 'lib'}\nName: tarnwick-teleop\nDescription: t\nVersion: 0.1.0\nLibs: -L${{libdir}}\n")
    env = {k: v for k, v in os.environ.items() if k not in ("TARNWICK_TELEOP_LIB", "LD_LIBRARY_PATH")}
    env["PKG_CONFIG_PATH"] = str(tmp_path / "pc")
    if shutil.which("pkg-config") is None:
        pytest.skip("no pkg-config")
    done = import_package(env, tmp_path, tmp_path / "pkg")
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert f"tried {tmp_path / 'lib' / 'libtarnwick_teleop.so'} (no such file); libtarnwick_teleop.so by name" in last
    assert "Set TARNWICK_TELEOP_LIB to the built libtarnwick_teleop.so" in last


def test_pip_installs_the_package_which_finds_an_installed_library_through_pkg_config(tmp_path):
    built = os.environ.get("TARNWICK_TELEOP_LIB")
    if not built or not os.path.isfile(built):
        pytest.skip("TARNWICK_TELEOP_LIB does not name a built library")
    if shutil.which("pkg-config") is None or importlib.util.find_spec("setuptools") is None:
        pytest.skip("needs pkg-config and setuptools")
    # The library "installed" in a prefix of its own, described by its .pc.
    libdir = tmp_path / "prefix" / "lib"
    libdir.mkdir(parents=True)
    os.symlink(os.path.abspath(built), libdir / "libtarnwick_teleop.so")
    (tmp_path / "pc").mkdir()
    (tmp_path / "pc" / "tarnwick-teleop.pc").write_text(
        f"prefix={tmp_path / 'prefix'}\nlibdir=${{prefix}}/lib\nName: tarnwick-teleop\nDescription: t\n"
        "Version: 0.1.0\nLibs: -L${libdir} -ltarnwick_teleop\n")
    # pip into a folder of the test's own, from a copy so the tree stays clean.
    source = tmp_path / "source"
    shutil.copytree(ROOT / "python", source, ignore=shutil.ignore_patterns("tests", "benchmarks", "__pycache__"))
    pip = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                          "--no-index", "--target", str(tmp_path / "site"), str(source)],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert pip.returncode == 0, pip.stderr
    assert (tmp_path / "site" / "tarnwick_teleop" / "interface.json").is_file()

    env = {k: v for k, v in os.environ.items() if k not in ("TARNWICK_TELEOP_LIB", "LD_LIBRARY_PATH")}
    env["PKG_CONFIG_PATH"] = str(tmp_path / "pc")
    done = import_package(env, tmp_path, tmp_path / "site")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(libdir / "libtarnwick_teleop.so")
