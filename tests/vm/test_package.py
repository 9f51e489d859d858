"""The Debian package as a robot owner gets it, in the test VM's throwaway root (the host's root
under a tmpfs overlay, so nothing reaches the machine): `apt-get install` of the file, the
layout and the units left disabled, `roslaunch dalvane dalvane.launch` from the installed files
driving the installed chassis simulator (dalvane-sim) on vcan, the crash report's backtrace
without and with the debug-symbol package, the units' files as systemd-analyze verifies them, and
`apt-get remove --purge` leaving no file behind. The units under a real systemd are
test_service.py's.

Needs DALVANE_PACKAGE_DIR, the folder scripts/package printed (scripts/test sets it for this file
alone); without it the file is skipped. The tests run in order and share one installation.
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
from pathlib import Path

import installed_files  # tests/support, on the path through conftest
import pytest

import toml_reader  # tests/support, on the path through conftest
from conftest import ROSCORE_DEADLINE, wait_until

READY = "----- Vehicle is ready to use. -----"
UNITS = [installed_files.unit_dir() / name for name in
         ("dalvane@.service", "dalvane-roscore.service", "dalvane-retry@.timer",
          "dalvane-retry@.service")]
DEFAULTS = Path("/etc/default/dalvane")
STATE = Path("/var/lib/dalvane")
EXECUTABLES = {"dalvane": ("dalvane", "dalvane_doctor"), "dalvane-sim": ("dalvane_chassis_sim",)}
# What the package may touch, and what belongs to apt and dpkg themselves.
WATCHED = ("/etc", "/var/lib", "/var/log", "/lib/systemd", "/usr/lib/systemd", "/usr/lib/dalvane",
           "/usr/share/dalvane", "/usr/share/doc/dalvane", "/usr/lib/debug", "/usr/bin")
NOT_THE_PACKAGES = ("/var/lib/dpkg", "/var/lib/apt", "/var/log/apt", "/var/log/dpkg.log",
                    "/var/log/alternatives.log", "/var/lib/PackageKit")
# A line of a backtrace with a source position of the node's own code.
OWN_SOURCE_LINE = re.compile(
    r"^ +at \S*(src|can_utils|crash_report|ros_interface)/\w+\.[ch]pp:\d+$", re.M)


def run(argv, check: bool = True, **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, **kwargs)
    assert done.returncode == 0 or not check, f"{shlex.join(map(str, argv))}: exit {done.returncode}\n" \
                                 f"{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done


def apt_get(*args: str) -> str:
    return run(["apt-get", "-y", "-q", *args],
               env=dict(os.environ, DEBIAN_FRONTEND="noninteractive")).stdout


def snapshot():
    return installed_files.snapshot(WATCHED, NOT_THE_PACKAGES)


def installed_packages(*names: str) -> list[str]:
    return [name for name in names
            if run(["dpkg-query", "-W", "-f", "${db:Status-Status}", name],
                   check=False).stdout == "installed"]


def package_files(package: str = "dalvane") -> list[Path]:
    listed = run(["dpkg-query", "-L", package]).stdout.split("\n")
    return [Path(p) for p in listed if p and not Path(p).is_dir()]


@pytest.fixture(scope="module")
def debs() -> dict[str, Path]:
    folder = os.environ.get("DALVANE_PACKAGE_DIR")
    if not folder:
        pytest.skip("DALVANE_PACKAGE_DIR is not set (scripts/test runs this file after "
                    "scripts/package)")
    # Never on a real machine: only the test VM's root is thrown away afterwards.
    root = [line.split() for line in Path("/proc/mounts").read_text().splitlines()]
    assert os.environ.get("DALVANE_VM_ACCEL_USED") and ["overlay", "/"] in [m[:2] for m in root], \
        "refusing to install the package outside the test VM (scripts/vm/run-vm-tests with " \
        "DALVANE_VM=always)"
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    found = {}
    for name in ("dalvane", "dalvane-dbgsym", "dalvane-sim"):
        matches = sorted(Path(folder).resolve().glob(f"{name}_*_{arch}.deb"))
        assert len(matches) == 1, f"want one {name} package for {arch} in {folder}: {matches}"
        found[name] = matches[0]
    return found


@pytest.fixture(scope="module")
def installed(debs):
    assert subprocess.run(["dpkg-query", "-W", "dalvane"], capture_output=True).returncode != 0, \
        "dalvane is installed already"
    before = snapshot()
    apt_get("install", str(debs["dalvane"]), str(debs["dalvane-sim"]))
    return before


def running_from(exe):
    return installed_files.running_from(exe)


def ros_env(roscore, tmp_path, **extra) -> dict:
    """A shell's environment on a robot: no package path of a workspace or of the sources."""
    env = roscore.env(LANG="C", NO_COLOR="1", TMPDIR=str(tmp_path), PYTHONUNBUFFERED="1",
                      ROSCONSOLE_STDOUT_LINE_BUFFERED="1", **extra)
    for name in ("ROS_PACKAGE_PATH", "CMAKE_PREFIX_PATH", "ROS_ROOT", "LD_LIBRARY_PATH"):
        env.pop(name, None)
    return env


def test_installs_in_the_layout_of_debian_ros_packages_with_the_units_disabled(installed):
    files = {str(p) for p in package_files()}
    sim_files = {str(p) for p in package_files("dalvane-sim")}
    for package, names in EXECUTABLES.items():
        for name in names:
            exe = Path("/usr/lib/dalvane") / name
            assert str(exe) in (files if package == "dalvane" else sim_files), (package, exe)
            assert os.access(exe, os.X_OK), exe
            # Stripped: no symbol table, no debug information.
            sections = run(["readelf", "-S", "-W", exe]).stdout
            assert ".symtab" not in sections and ".debug_info" not in sections, sections
    # The simulator, which can impersonate a chassis on a real bus, is not in the robot's package.
    assert "/usr/lib/dalvane/dalvane_chassis_sim" not in files
    for name in ("package.xml", "launch/dalvane.launch"):
        assert f"/usr/share/dalvane/{name}" in files, name
    assert "/usr/share/dalvane/launch/sim_demo.launch" in sim_files
    assert not [f for f in files | sim_files if f.startswith(("/usr/bin/", "/usr/local/"))], files
    for name in (*map(str, UNITS), str(DEFAULTS), "/usr/lib/dalvane/dalvane-prune",
                 "/usr/share/doc/dalvane/examples/80-can0.network",
                 "/usr/share/doc/dalvane/copyright"):
        assert name in files, name
    # Neither enabled nor started: no link from any target, nothing in the state directory.
    links = [p for p in Path("/etc/systemd/system").rglob("*dalvane*")]
    assert not links, links
    assert not STATE.exists()
    fields = run(["dpkg-query", "-W", "-f", "${Depends}\n${Recommends}", "dalvane"]).stdout
    depends, recommends = fields.split("\n")
    for needed in ("libroscpp", "librosconsole", "libuuid1", "python3-roslaunch"):
        assert needed in depends, depends
    assert "can-utils" in recommends, recommends
    sim_depends = run(["dpkg-query", "-W", "-f", "${Depends}", "dalvane-sim"]).stdout
    version = run(["dpkg-query", "-W", "-f", "${Version}", "dalvane"]).stdout
    assert f"dalvane (= {version})" in sim_depends, sim_depends


def test_roslaunch_from_the_installed_files_drives_the_installed_simulator(
        installed, roscore, vcan, spawn, tmp_path):
    env = ros_env(roscore, tmp_path)
    chassis = spawn(["/usr/lib/dalvane/dalvane_chassis_sim", "--device", vcan, "--model", "5"],
                    name="sim", env=env)
    launch = spawn(["roslaunch", "--wait", "dalvane", "dalvane.launch", f"can_device:={vcan}"],
                   name="roslaunch", env=env)
    launch.wait_output(READY, timeout=ROSCORE_DEADLINE)
    assert running_from("/usr/lib/dalvane/dalvane"), launch.report()
    spawn(["rostopic", "pub", "-r", "20", "/cmd_vel", "geometry_msgs/Twist",
           "{linear: {x: 0.4}}"], name="cmd_vel", env=env)

    def x_travelled():
        echo = subprocess.run(["rostopic", "echo", "-n", "1", "/odom/pose/pose/position/x"],
                              env=env, capture_output=True, text=True, timeout=ROSCORE_DEADLINE)
        value = re.search(r"^(-?\d+\.\d+(?:e-?\d+)?)$", echo.stdout, re.M)
        return value and float(value.group(1)) > 0.2
    wait_until(x_travelled, ROSCORE_DEADLINE, interval=1.0, what="/odom to travel 0.2 m")
    assert chassis.alive(), chassis.report()
    launch.stop()


def test_without_debug_symbols_the_report_has_no_source_positions(installed, roscore, tmp_path):
    # Before the debug-symbol package is installed (the service's test installs it).
    assert not installed_packages("dalvane-dbgsym")
    env = ros_env(roscore, tmp_path)
    # Without its parameters (an earlier launch may have set them) the node ends at start with a
    # crash notice.
    subprocess.run(["rosparam", "delete", "/dalvane"], env=env, capture_output=True)
    done = subprocess.run(["/usr/lib/dalvane/dalvane"], env=env, capture_output=True, text=True,
                          timeout=ROSCORE_DEADLINE)
    assert done.returncode == 1, done.stdout + done.stderr
    [path] = list(tmp_path.glob("report-*.toml"))
    report = toml_reader.loads(path.read_text())
    assert report["backtrace"].strip() and not OWN_SOURCE_LINE.search(report["backtrace"]), \
        report["backtrace"]
    assert "<unresolved>" in report["backtrace"], report["backtrace"]
    # The failure's own position comes from the code, not from debug information.
    assert re.search(r"file '\S+\.cpp' at line \d+", report["explanation"]), report


def test_units_verify(installed):
    verify = subprocess.run(["systemd-analyze", "verify", *map(str, UNITS)], capture_output=True,
                            text=True)
    assert verify.returncode == 0 and not (verify.stdout + verify.stderr).strip(), \
        verify.stdout + verify.stderr


def test_with_debug_symbols_the_report_names_the_nodes_own_lines(installed, debs, roscore,
                                                                  tmp_path):
    apt_get("install", str(debs["dalvane-dbgsym"]))
    env = ros_env(roscore, tmp_path)
    subprocess.run(["rosparam", "delete", "/dalvane"], env=env, capture_output=True)
    done = subprocess.run(["/usr/lib/dalvane/dalvane"], env=env, capture_output=True, text=True,
                          timeout=ROSCORE_DEADLINE)
    assert done.returncode == 1, done.stdout + done.stderr
    [path] = list(tmp_path.glob("report-*.toml"))
    assert f'Generated report file at "{path}"' in done.stdout + done.stderr, done.stdout
    report = toml_reader.loads(path.read_text())
    assert OWN_SOURCE_LINE.search(report["backtrace"]), report["backtrace"]
    assert "crash_report::fatal" in report["backtrace"], report["backtrace"]


def test_purge_leaves_no_file_of_the_package_behind(installed):
    files = package_files() + package_files("dalvane-sim")
    names = ("dalvane", "dalvane-dbgsym", "dalvane-sim")
    apt_get("remove", "--purge", *installed_packages(*names))
    assert not installed_packages(*names)
    assert [f for f in files if f.exists() or f.is_symlink()] == []
    assert sorted(snapshot() - installed) == []
