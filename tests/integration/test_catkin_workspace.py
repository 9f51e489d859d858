"""The package as a ROS user gets it: copied into a fresh catkin workspace, built with catkin_make
and with catkin build (Debian's catkin and catkin-tools), launched with roslaunch from the devel
and the install space against a real master, and checked by catkin_lint.

No CAN here: sim_demo.launch runs until the node has read its parameters and tries to open the
device it was given, which does not exist; that it names it proves the launch file, the devel or
install space and the node's parameters work together.

The first python3 on PATH may not be Debian's (pyenv, a virtualenv); catkin's CMake then cannot
import catkin_pkg. The builds pass Debian's interpreter as the README tells users to.
"""

import os
import re
import shlex
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import SOURCE_DIR

PYTHON = "/usr/bin/python3"
# A whole build of the node and the simulator takes minutes on two cores, more on a busy machine.
BUILD_TIMEOUT = 1800
LAUNCH_TIMEOUT = 240
EXECUTABLES = ("dalvane", "dalvane_chassis_sim", "dalvane_doctor")


def copy_package(dest: Path) -> Path:
    """The package's files without build trees, the VM cache and version control."""
    def ignore(directory, names):
        top = Path(directory) == SOURCE_DIR
        return [n for n in names
                if n in (".git", "__pycache__") or (top and (n.startswith("build") or n == ".vm"))]
    shutil.copytree(SOURCE_DIR, dest, ignore=ignore, symlinks=True)
    return dest


def run(argv, cwd: Path, env: dict, log: Path, timeout: float = BUILD_TIMEOUT) -> str:
    """Runs a command to its end; fails the test with its output when it fails."""
    started = time.monotonic()
    # The catkin tools take the workspace from PWD, not from the working directory.
    done = subprocess.run(argv, cwd=cwd, env={**env, "PWD": str(cwd)}, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)
    out = done.stdout + done.stderr
    log.write_text(f"$ {shlex.join(map(str, argv))}\n{out}\n"
                   f"exit {done.returncode} after {time.monotonic() - started:.0f} s\n")
    assert done.returncode == 0, f"{argv[0]} failed ({log}):\n{out[-6000:]}"
    return out


@pytest.fixture(scope="module")
def workspaces(tmp_path_factory):
    """Two fresh workspaces under one root, the package in each at the same relative path, so
    ccache (relative to the root) serves the second build from the first."""
    root = tmp_path_factory.mktemp("catkin")
    env = dict(os.environ)
    env.update(CCACHE_BASEDIR=str(root), CCACHE_NOHASHDIR="1", ROS_HOME=str(root / "ros_home"))
    for name in ("ws_make", "ws_build"):
        copy_package(root / name / "src" / "dalvane")
    return root, env


def launch_sim_demo(setup: Path, roscore, tmp_path: Path) -> str:
    """roslaunch dalvane sim_demo.launch in a shell that sourced setup; returns its output."""
    device = f"dvws{os.getpid() % 100000}"
    env = roscore.env(LANG="C", NO_COLOR="1", TMPDIR=str(tmp_path),
                      ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
    for name in ("ROS_PACKAGE_PATH", "CMAKE_PREFIX_PATH", "ROS_ROOT"):
        env.pop(name, None)
    script = (f"source {shlex.quote(str(setup))} && "
              f"exec roslaunch --wait dalvane sim_demo.launch can_device:={device}")
    done = subprocess.run(["bash", "-c", script], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=LAUNCH_TIMEOUT)
    out = f"--- stdout:\n{done.stdout}\n--- stderr:\n{done.stderr}"
    log = tmp_path / f"roslaunch-{setup.parent.name}.log"
    log.write_text(out)
    shown = f"roslaunch from {setup} ({log}):\n{out[-4000:]}"
    # Both found in this space's lib/dalvane and started (roslaunch names the command of a process
    # that died; the simulator may also be stopped before it fails); the node got as far as the
    # device.
    assert "cannot launch node" not in out, shown
    libexec = setup.parent / "lib" / "dalvane"
    assert f"cmd {libexec}/dalvane " in out, shown
    assert (f"cmd {libexec}/dalvane_chassis_sim " in out
            or re.search(r"process\[dalvane_chassis_sim-\d+\]: started with pid", out)), shown
    assert "ROS initialization finished." in out, shown
    assert f"Failed to open CAN device {device}. Reason: No such device" in out, shown
    assert "REQUIRED process [dalvane" in out, shown
    return out


def assert_layout(prefix: Path) -> None:
    for name in EXECUTABLES:
        exe = prefix / "lib" / "dalvane" / name
        assert exe.is_file() and os.access(exe, os.X_OK), f"{exe} missing"


def test_catkin_make_builds_and_installs_and_roslaunch_runs_from_both_spaces(
        workspaces, roscore, tmp_path):
    root, env = workspaces
    ws = root / "ws_make"
    run(["catkin_make", f"-DPYTHON_EXECUTABLE={PYTHON}"], ws, env, root / "catkin_make.log")
    assert_layout(ws / "devel")
    launch_sim_demo(ws / "devel" / "setup.bash", roscore, tmp_path)

    run(["catkin_make", "install", f"-DPYTHON_EXECUTABLE={PYTHON}"], ws, env,
        root / "catkin_make_install.log")
    install = ws / "install"
    assert_layout(install)
    assert (install / "bin" / "dalvane").is_file()
    for name in ("package.xml", "launch/dalvane.launch", "launch/sim_demo.launch"):
        assert (install / "share" / "dalvane" / name).is_file(), name
    # Nothing of the devel space may help: the install space stands alone.
    (ws / "devel").rename(ws / "devel.moved")
    try:
        launch_sim_demo(install / "setup.bash", roscore, tmp_path)
    finally:
        (ws / "devel.moved").rename(ws / "devel")


def test_catkin_build_builds_into_its_devel_space_and_roslaunch_runs_from_it(
        workspaces, roscore, tmp_path):
    root, env = workspaces
    ws = root / "ws_build"
    run(["catkin", "init"], ws, env, root / "catkin_init.log", timeout=120)
    run(["catkin", "config", "--cmake-args", f"-DPYTHON_EXECUTABLE={PYTHON}"], ws, env,
        root / "catkin_config.log", timeout=120)
    run(["catkin", "build", "--no-status", "--no-notify", "--summarize"], ws, env,
        root / "catkin_build.log")
    assert_layout(ws / "devel")
    launch_sim_demo(ws / "devel" / "setup.bash", roscore, tmp_path)


def test_catkin_lint_finds_no_error(workspaces):
    root, env = workspaces
    package = root / "ws_make" / "src" / "dalvane"
    done = subprocess.run(["catkin_lint", str(package)], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)
    out = done.stdout + done.stderr
    assert done.returncode == 0, out
    assert ": error:" not in out, out
    assert "checked 1 packages" in out, out
