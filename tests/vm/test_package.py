"""The Debian package as a robot owner gets it, in the test VM's throwaway root (the host's root
under a tmpfs overlay, so nothing reaches the machine): `apt-get install` of the file, the
layout and the service left disabled, `roslaunch dalvane dalvane.launch` from the installed files
driving the installed chassis simulator on vcan, the service's start commands run with its
environment file as systemd runs them until a crash report lands in the state directory (with
file and line once the debug-symbol package is in), and `apt-get remove --purge` leaving no file
behind.

Needs DALVANE_PACKAGE_DIR, the folder scripts/package printed (scripts/test sets it for this file
alone); without it the file is skipped. The tests run in order and share one installation.
"""

import os
import re
import shlex
import subprocess
import time
import tomllib
from pathlib import Path

import pytest

from conftest import ROSCORE_DEADLINE, wait_until

READY = "----- Vehicle is ready to use. -----"
UNIT = Path("/lib/systemd/system/dalvane.service")
DEFAULTS = Path("/etc/default/dalvane")
STATE = Path("/var/lib/dalvane")
EXECUTABLES = ("dalvane", "dalvane_chassis_sim", "dalvane_doctor")
# What the package may touch, and what belongs to apt and dpkg themselves.
WATCHED = ("/etc", "/var/lib", "/var/log", "/lib/systemd", "/usr/lib/systemd", "/usr/lib/dalvane",
           "/usr/share/dalvane", "/usr/share/doc/dalvane", "/usr/lib/debug", "/usr/bin")
NOT_THE_PACKAGES = ("/var/lib/dpkg", "/var/lib/apt", "/var/log/apt", "/var/log/dpkg.log",
                    "/var/log/alternatives.log")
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


def snapshot() -> set[str]:
    paths = set()
    for top in WATCHED:
        for here, dirs, files in os.walk(top):
            if here.startswith(NOT_THE_PACKAGES):
                dirs[:] = []
                continue
            paths.update(os.path.join(here, name) for name in dirs + files
                         if not os.path.join(here, name).startswith(NOT_THE_PACKAGES))
    return paths


def installed_packages(*names: str) -> list[str]:
    return [name for name in names
            if run(["dpkg-query", "-W", "-f", "${db:Status-Status}", name],
                   check=False).stdout == "installed"]


def package_files() -> list[Path]:
    listed = run(["dpkg-query", "-L", "dalvane"]).stdout.split("\n")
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
    for name in ("dalvane", "dalvane-dbgsym"):
        matches = sorted(Path(folder).resolve().glob(f"{name}_*_{arch}.deb"))
        assert len(matches) == 1, f"want one {name} package for {arch} in {folder}: {matches}"
        found[name] = matches[0]
    return found


@pytest.fixture(scope="module")
def installed(debs):
    assert subprocess.run(["dpkg-query", "-W", "dalvane"], capture_output=True).returncode != 0, \
        "dalvane is installed already"
    before = snapshot()
    apt_get("install", str(debs["dalvane"]))
    return before


def running_from(exe: str) -> list[int]:
    """Processes whose executable is exe."""
    pids = []
    for proc in Path("/proc").glob("[0-9]*"):
        try:
            if os.readlink(proc / "exe") == exe:
                pids.append(int(proc.name))
        except OSError:
            pass
    return pids


def ros_env(roscore, tmp_path, **extra) -> dict:
    """A shell's environment on a robot: no package path of a workspace or of the sources."""
    env = roscore.env(LANG="C", NO_COLOR="1", TMPDIR=str(tmp_path), PYTHONUNBUFFERED="1",
                      ROSCONSOLE_STDOUT_LINE_BUFFERED="1", **extra)
    for name in ("ROS_PACKAGE_PATH", "CMAKE_PREFIX_PATH", "ROS_ROOT", "LD_LIBRARY_PATH"):
        env.pop(name, None)
    return env


def test_installs_in_the_layout_of_debian_ros_packages_with_the_service_disabled(installed):
    files = {str(p) for p in package_files()}
    for name in EXECUTABLES:
        exe = Path("/usr/lib/dalvane") / name
        assert str(exe) in files and os.access(exe, os.X_OK), exe
        # Stripped: no symbol table, no debug information.
        sections = run(["readelf", "-S", "-W", exe]).stdout
        assert ".symtab" not in sections and ".debug_info" not in sections, sections
    for name in ("package.xml", "launch/dalvane.launch", "launch/sim_demo.launch"):
        assert f"/usr/share/dalvane/{name}" in files, name
    assert not [f for f in files if f.startswith(("/usr/bin/", "/usr/local/"))], files
    for name in (str(UNIT), str(DEFAULTS), "/usr/share/doc/dalvane/examples/80-can0.network",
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


def read_defaults_format(text: str) -> dict:
    """KEY=VALUE lines as systemd's EnvironmentFile= reads them (# and ; comments, quotes)."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, _, value = line.partition("=")
        words = shlex.split(value)
        env[key.strip()] = " ".join(words)
    return env


class Unit:
    """The [Service] commands of a unit as systemd runs them: specifiers, Environment=,
    EnvironmentFile=, the state and logs directories, and the expansion of $VAR, ${VAR} and $$
    in command lines. A key it does not handle fails the test instead of being ignored."""

    HANDLED = {"StateDirectory", "LogsDirectory", "Environment", "EnvironmentFile", "ExecStartPre",
               "ExecStart", "Restart", "RestartSec"}
    SPECIFIERS = {"%S": "/var/lib", "%L": "/var/log", "%%": "%"}

    def __init__(self, path: Path):
        self.service: list[tuple[str, str]] = []
        section = None
        for line in path.read_text().splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            key, _, value = line.partition("=")
            if section == "[Service]":
                assert key in self.HANDLED, f"this test does not know how systemd runs {key}="
                self.service.append((key, value))

    def values(self, key: str) -> list[str]:
        return [v for k, v in self.service if k == key]

    def specifiers(self, text: str) -> str:
        return re.sub(r"%.", lambda m: self.SPECIFIERS[m.group(0)], text)

    def environment(self) -> dict:
        # systemd's own environment for a system service: no HOME, no USER for root.
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "LANG": "C.UTF-8"}
        for value in self.values("Environment"):
            for word in shlex.split(self.specifiers(value)):
                key, _, val = word.partition("=")
                env[key] = val
        for value in self.values("EnvironmentFile"):
            path = Path(self.specifiers(value).removeprefix("-"))
            if path.exists():
                env.update(read_defaults_format(path.read_text()))
            else:
                assert value.startswith("-"), f"{path} is missing"
        return env

    def prepare_directories(self) -> None:
        for key, top in (("StateDirectory", "/var/lib"), ("LogsDirectory", "/var/log")):
            for name in self.values(key):
                (Path(top) / name).mkdir(mode=0o755, parents=True, exist_ok=True)

    @staticmethod
    def command(line: str, env: dict) -> list[str]:
        words = []
        for word in shlex.split(line):
            whole = re.fullmatch(r"\$(\w+)", word)
            if whole:  # a variable as a word of its own: its value split at whitespace
                words.extend(env.get(whole.group(1), "").split())
                continue

            def expand(m):
                return "$" if m.group(0) == "$$" else env.get(m.group(1), "")
            words.append(re.sub(r"\$\$|\$\{(\w+)\}", expand, word))
        assert words and words[0].startswith("/"), f"not an absolute command: {line}"
        return words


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
    report = tomllib.loads(path.read_text())
    assert report["backtrace"].strip() and not OWN_SOURCE_LINE.search(report["backtrace"]), \
        report["backtrace"]
    assert "<unresolved>" in report["backtrace"], report["backtrace"]
    # The failure's own position comes from the code, not from debug information.
    assert re.search(r"file '\S+\.cpp' at line \d+", report["explanation"]), report


def test_service_unit_verifies_and_its_commands_wait_for_the_device_and_keep_the_crash_report(
        installed, debs, roscore, vcan_factory, spawn, tmp_path):
    verify = subprocess.run(["systemd-analyze", "verify", str(UNIT)], capture_output=True,
                            text=True)
    assert verify.returncode == 0 and not (verify.stdout + verify.stderr).strip(), \
        verify.stdout + verify.stderr
    unit = Unit(UNIT)
    assert unit.values("Restart") == ["always"]
    device = vcan_factory()
    subprocess.run(["ip", "link", "del", "dev", device], check=True)
    DEFAULTS.write_text(DEFAULTS.read_text()
                        .replace("DALVANE_CAN_DEVICE=can0", f"DALVANE_CAN_DEVICE={device}")
                        .replace("ROS_MASTER_URI=http://localhost:11311",
                                 f"ROS_MASTER_URI={roscore.uri}")
                        .replace("DALVANE_LAUNCH_ARGS=\n",
                                 'DALVANE_LAUNCH_ARGS="odom_frame_id:=odom_pkg '
                                 'publish_battery_state:=false"\n'))
    env = unit.environment()
    assert env["DALVANE_CAN_DEVICE"] == device and env["ROS_MASTER_URI"] == roscore.uri, env
    assert env["TMPDIR"] == str(STATE), env
    unit.prepare_directories()

    # The wait before the start: still waiting while the interface is missing, and while it is
    # down; done once it is up.
    [pre_line] = unit.values("ExecStartPre")
    pre = spawn(unit.command(pre_line, env), name="exec_start_pre", env=env, cwd="/")
    time.sleep(3)
    assert pre.alive(), pre.report()
    run(["ip", "link", "add", "dev", device, "type", "vcan"])
    time.sleep(3)
    assert pre.alive(), pre.report()
    run(["ip", "link", "set", device, "up"])
    assert pre.wait(ROSCORE_DEADLINE) == 0, pre.report()

    # The debug symbols make the crash report's backtrace name files and lines.
    apt_get("install", str(debs["dalvane-dbgsym"]))
    spawn(["/usr/lib/dalvane/dalvane_chassis_sim", "--device", device, "--model", "5"],
          name="sim", env=ros_env(roscore, tmp_path))
    [start_line] = unit.values("ExecStart")
    service = spawn(unit.command(start_line, env), name="exec_start", env=env, cwd="/")
    service.wait_output(READY, timeout=ROSCORE_DEADLINE)
    frame_id = subprocess.run(["rosparam", "get", "/dalvane/odom_frame_id"],
                              env=ros_env(roscore, tmp_path), capture_output=True, text=True)
    assert frame_id.stdout.strip() == "odom_pkg", frame_id.stdout + frame_id.stderr
    # The interface goes away under the node: a crash notice, and roslaunch ends with its
    # required node.
    run(["ip", "link", "del", "dev", device])
    service.wait(ROSCORE_DEADLINE)
    reports = sorted(STATE.glob("report-*.toml"))
    assert len(reports) == 1, (reports, service.report())
    assert f'Generated report file at "{reports[0]}"' in service.output(), service.report()
    report = tomllib.loads(reports[0].read_text())
    assert OWN_SOURCE_LINE.search(report["backtrace"]), report["backtrace"]
    assert "crash_report::fatal" in report["backtrace"], report["backtrace"]


def test_purge_leaves_no_file_of_the_package_behind(installed):
    files = package_files()
    assert STATE.exists(), "the service's state directory was never made"
    apt_get("remove", "--purge", *installed_packages("dalvane", "dalvane-dbgsym"))
    assert not installed_packages("dalvane", "dalvane-dbgsym")
    assert [f for f in files if f.exists() or f.is_symlink()] == []
    assert sorted(snapshot() - installed) == []
