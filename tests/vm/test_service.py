"""The package's units under a real systemd: the test VM booted with Debian's systemd as PID 1 and
udev (scripts/vm/run-in-vm --systemd), in its throwaway root. In order, on one installation:
a fresh install that neither enables nor starts anything; the driver enabled before the master
(it waits, and starts none); the master enabled; a crash of the node (the master and another
node's registration untouched); the interface deleted and created again; a persistent
misconfiguration (an invalid parameter) that exhausts the start limit, the retry that brings the
driver back once it is mended, and the crash reports and logs kept to their bound; an upgrade to
a newer version (the driver restarted, the master not); removal (everything stopped) and purge
(nothing left). Each step checks the bus (candump) and `systemctl show`.

Needs DALVANE_PACKAGE_DIR, the folder scripts/package printed (scripts/test sets it); without it
the file is skipped. With it, anything but the systemd boot of the test VM fails.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import time
import xmlrpc.client
from pathlib import Path

import installed_files  # tests/support, on the path through conftest
import pytest

from chassis import is_node_frame
from conftest import CAPTURE_ARGS, SPEED, Bus, CanDump, wait_until

try:
    import tomllib as toml_reader
except ImportError:  # Python before 3.11
    import toml as toml_reader

DRIVER_LIMIT = 3.0  # the most systemd-analyze security may rate the driver's unit
MASTER_URI = "http://localhost:11311"
STATE = Path("/var/lib/dalvane")
LOGS = Path("/var/log/dalvane")
NODE_EXE = "/usr/lib/dalvane/dalvane"
SIM_EXE = "/usr/lib/dalvane/dalvane_chassis_sim"
DEFAULTS = Path("/etc/default/dalvane")
PACKAGES = ("dalvane", "dalvane-dbgsym", "dalvane-sim", "dalvane-sim-dbgsym")
KEEP_REPORTS, KEEP_LOG_FILES = 20, 50
# Starting roslaunch and the node, and systemd's jobs, under emulation: generous.
SLOW = 240.0
WATCHED = ("/etc", "/var/lib", "/var/log", "/lib/systemd", "/usr/lib/dalvane", "/usr/share/dalvane",
           "/usr/share/doc/dalvane", "/usr/share/doc/dalvane-sim", "/usr/lib/debug")
NOT_THE_PACKAGES = ("/var/lib/dpkg", "/var/lib/apt", "/var/log/apt", "/var/log/dpkg.log",
                    "/var/log/alternatives.log", "/var/lib/PackageKit", "/var/log/journal",
                    "/var/lib/systemd")
# systemd's own parents of every DynamicUser= unit's directories, not the package's.
SYSTEMD_DIRS = ("/var/lib/private", "/var/log/private")
OWN_SOURCE_LINE = re.compile(
    r"^ +at \S*(src|can_utils|crash_report|ros_interface)/\S+\.[ch]pp:\d+$", re.M)


def run(argv, check=True, **kwargs):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, **kwargs)
    assert done.returncode == 0 or not check, "%s: exit %d\n%s\n%s" % (
        " ".join(map(str, argv)), done.returncode, done.stdout[-4000:], done.stderr[-4000:])
    return done


def apt_get(*args):
    return run(["apt-get", "-y", "-q", *args],
               env=dict(os.environ, DEBIAN_FRONTEND="noninteractive")).stdout


def show(unit, *props):
    out = run(["systemctl", "show", unit, *["--property=" + p for p in props]]).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def wait_show(unit, what, timeout=SLOW, **wanted):
    """Waits until every property of the unit has the wanted value; returns them all."""
    def matches():
        values = show(unit, *wanted)
        return values if all(values[k] == str(v) for k, v in wanted.items()) else None
    try:
        return wait_until(matches, timeout, interval=0.25, what=what)
    except AssertionError:
        raise AssertionError("%s: %s\n%s" % (what, show(unit, *wanted), journal(unit)))


def journal(unit):
    return run(["journalctl", "--no-pager", "-n", "60", "-u", unit], check=False).stdout


def running_from(exe):
    return installed_files.running_from(exe)


def status_field(pid, name):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].split()
    raise AssertionError("no %s in /proc/%d/status" % (name, pid))


def snapshot():
    return installed_files.snapshot(WATCHED, NOT_THE_PACKAGES)


def installed_version(name):
    done = run(["dpkg-query", "-W", "-f", "${db:Status-Status} ${Version}", name], check=False)
    words = done.stdout.split()
    return words[1] if done.returncode == 0 and words[:1] == ["installed"] else None


def bumped(deb, out_dir, version):
    """The same package with a newer version: what the next build of the tree makes, for the
    maintainer scripts (the same scripts, a newer version to upgrade to)."""
    tree = out_dir / (deb.stem + ".tree")
    run(["dpkg-deb", "-R", deb, tree])
    control = tree / "DEBIAN" / "control"
    text = control.read_text()
    old = re.search(r"^Version: (\S+)$", text, re.M).group(1)
    control.write_text(text.replace(old, version))
    target = out_dir / deb.name.replace("_%s_" % old, "_%s_" % version)
    run(["dpkg-deb", "--root-owner-group", "-Znone", "-b", tree, target])
    shutil.rmtree(tree)
    return target


class State:
    """What the scenarios share: the interface, the simulator, the bus."""

    def __init__(self, debs, newer, device):
        self.debs = debs
        self.newer = newer
        self.device = device
        self.unit = "dalvane@%s.service" % device
        self.retry = "dalvane-retry@%s.timer" % device
        self.sim = None
        self.dump = None
        self.bus = None
        self.before = None
        self.logs = Path(os.environ.get("TMPDIR", "/tmp"))

    def create_interface(self):
        # Up from its creation: the unit starts as soon as udev reports it.
        run(["ip", "link", "add", "dev", self.device, "up", "type", "vcan"])
        self.start_bus()

    def start_bus(self):
        self.stop_bus()
        self.dump = CanDump(self.device, *CAPTURE_ARGS)
        self.bus = Bus(self.dump)
        self.sim = subprocess.Popen([SIM_EXE, "--device", self.device, "--model", "5",
                                     "--status-interval", "0"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_bus(self):
        if self.sim is not None and self.sim.poll() is None:
            self.sim.terminate()
            self.sim.wait(30)
        self.sim = None
        if self.dump is not None:
            self.dump.stop()
        self.dump = None

    def speed_frames(self, since, timeout=SLOW, count=20):
        """Waits for `count` speed commands from the node after kernel time `since`."""
        return self.bus.wait_count(lambda f: f.startswith(SPEED), count, since=since,
                                   timeout=timeout, what="the node's speed commands on %s"
                                   % self.device)

    def node_frames(self, since, until=float("inf")):
        return [f for _, f in self.bus.frames(since, until) if is_node_frame(f)]


@pytest.fixture(scope="module")
def state(tmp_path_factory):
    folder = os.environ.get("DALVANE_PACKAGE_DIR")
    if not folder:
        pytest.skip("DALVANE_PACKAGE_DIR is not set (scripts/test runs this file after "
                    "scripts/package, in the test VM booted with systemd)")
    mounts = [line.split()[:2] for line in Path("/proc/mounts").read_text().splitlines()]
    assert os.environ.get("DALVANE_VM_ACCEL_USED") and ["overlay", "/"] in mounts, \
        "refusing to install the package outside the test VM (scripts/vm/run-in-vm --systemd)"
    assert Path("/proc/1/comm").read_text().strip() == "systemd" and \
        Path("/run/systemd/system").is_dir(), \
        "PID 1 is not systemd: run this file in the test VM's systemd boot (run-in-vm --systemd)"
    assert run(["systemd-detect-virt", "--container"], check=False).stdout.strip() == "none", \
        "systemd runs in container mode"
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    debs = {}
    for name in PACKAGES:
        found = sorted(Path(folder).resolve().glob("%s_*_%s.deb" % (name, arch)))
        assert len(found) == 1, "want one %s package for %s in %s: %s" % (name, arch, folder,
                                                                          found)
        debs[name] = found[0]
    version = run(["dpkg-deb", "-f", debs["dalvane"], "Version"]).stdout.strip()
    out = tmp_path_factory.mktemp("newer")
    newer = {name: bumped(deb, out, version + "+1") for name, deb in debs.items()}
    for name in PACKAGES:
        assert installed_version(name) is None, "%s is installed already" % name
    s = State(debs, newer, "dvsvc0")
    yield s
    s.stop_bus()
    run(["ip", "link", "del", "dev", s.device], check=False)


def test_fresh_install_neither_enables_nor_starts_and_the_units_are_hardened(state, capsys):
    state.before = snapshot()
    apt_get("install", *[str(state.debs[n]) for n in PACKAGES])
    for name in PACKAGES:
        assert installed_version(name), name
    state.create_interface()
    time.sleep(3)  # udev and systemd have seen the interface: nothing may start for it
    for unit in (state.unit, "dalvane-roscore.service"):
        enabled = run(["systemctl", "is-enabled", unit], check=False).stdout.strip()
        assert enabled == "disabled", (unit, enabled)
        assert show(unit, "ActiveState")["ActiveState"] == "inactive", journal(unit)
    assert not running_from(NODE_EXE)
    assert not [p for p in Path("/etc/systemd/system").rglob("*dalvane*")]

    units = [str(installed_files.unit_dir() / u) for u in
             ("dalvane@.service", "dalvane-roscore.service", "dalvane-retry@.timer",
              "dalvane-retry@.service")]
    verify = run(["systemd-analyze", "verify", *units], check=False)
    assert verify.returncode == 0 and not (verify.stdout + verify.stderr).strip(), \
        verify.stdout + verify.stderr
    figures = {}
    for unit in (state.unit, "dalvane-roscore.service"):
        out = run(["systemd-analyze", "security", "--no-pager", unit]).stdout
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
        assert level, out
        figures[unit] = float(level.group(1))
    with capsys.disabled():
        print("\nsystemd-analyze security: %s" % figures, flush=True)
    assert figures[state.unit] <= DRIVER_LIMIT, figures
    assert figures["dalvane-roscore.service"] <= DRIVER_LIMIT + 1.0, figures


def test_the_driver_waits_for_a_master_and_never_starts_one(state):
    run(["systemctl", "enable", "--now", "dalvane@%s" % state.device])
    wanted = Path("/etc/systemd/system/sys-subsystem-net-devices-%s.device.wants/%s"
                  % (state.device, state.unit))
    assert wanted.is_symlink(), "enable made no link from the interface's device unit"
    values = wait_show(state.unit, "the driver running", ActiveState="active", SubState="running")
    assert values["ActiveState"] == "active"
    since = time.time()
    time.sleep(8)
    # roslaunch waits for the master: no master of its own, no node, nothing on the bus.
    masters = [p for p in Path("/proc").glob("[0-9]*")
               if (p / "cmdline").exists() and b"rosmaster" in (p / "cmdline").read_bytes()]
    assert not masters, "the driver's unit started a master"
    assert not running_from(NODE_EXE)
    assert state.node_frames(since) == []
    assert show(state.unit, "NRestarts")["NRestarts"] == "0", journal(state.unit)


def test_with_the_master_enabled_the_driver_drives_the_chassis_unprivileged(state):
    since = time.time()
    run(["systemctl", "enable", "--now", "dalvane-roscore"])
    wait_show("dalvane-roscore.service", "the master running", ActiveState="active")
    state.speed_frames(since)
    [node] = wait_until(lambda: running_from(NODE_EXE), SLOW, what="the node's process")
    uid = status_field(node, "Uid")
    assert uid[0] != "0" and len(set(uid)) == 1, uid
    assert int(status_field(node, "CapEff")[0], 16) == 0
    assert int(status_field(node, "CapBnd")[0], 16) == 0
    assert status_field(node, "NoNewPrivs") == ["1"]
    values = show(state.unit, "User", "DynamicUser", "MainPID", "ControlGroup")
    assert values["User"] == "dalvane" and values["DynamicUser"] == "yes", values
    assert str(node) in Path("/sys/fs/cgroup%s/cgroup.procs"
                             % values["ControlGroup"]).read_text().split()
    master = xmlrpc.client.ServerProxy(MASTER_URI)
    code, _, uri = master.lookupNode("/dalvane_tests", "/dalvane")
    assert code == 1, uri


def test_a_crash_restarts_the_node_and_leaves_the_master_and_other_nodes_alone(state):
    master_before = show("dalvane-roscore.service", "MainPID", "InvocationID")
    other = subprocess.Popen(["rostopic", "pub", "-r", "1", "/other_node_topic",
                              "std_msgs/String", "data: x", "__name:=other_node"],
                             env=dict(os.environ, ROS_MASTER_URI=MASTER_URI),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    master = xmlrpc.client.ServerProxy(MASTER_URI)
    try:
        wait_until(lambda: master.lookupNode("/dalvane_tests", "/other_node")[0] == 1, SLOW,
                   what="/other_node registered")
        restarts = int(show(state.unit, "NRestarts")["NRestarts"])
        [node] = running_from(NODE_EXE)
        os.kill(node, 9)
        wait_show(state.unit, "a restart counted", NRestarts=restarts + 1)
        since = time.time()
        state.speed_frames(since)
        [again] = wait_until(lambda: running_from(NODE_EXE), SLOW, what="the node again")
        assert again != node
        assert show("dalvane-roscore.service", "MainPID", "InvocationID") == master_before
        assert master.lookupNode("/dalvane_tests", "/other_node")[0] == 1, \
            "the driver's restart cut another node off the master"
        assert other.poll() is None
    finally:
        other.terminate()
        other.wait(30)


def test_the_interface_going_stops_the_driver_and_its_return_starts_it(state):
    first = show(state.unit, "InvocationID")["InvocationID"]
    run(["ip", "link", "del", "dev", state.device])
    state.stop_bus()
    values = wait_show(state.unit, "the driver stopped with its interface", ActiveState="inactive")
    assert values["ActiveState"] == "inactive"
    wait_until(lambda: not running_from(NODE_EXE), SLOW, what="the node ended")
    time.sleep(2)
    assert show(state.unit, "ActiveState")["ActiveState"] == "inactive", "restarted without it"

    state.create_interface()
    since = time.time()
    wait_show(state.unit, "the driver back with its interface", ActiveState="active")
    state.speed_frames(since)
    assert show(state.unit, "InvocationID")["InvocationID"] != first


def _fill_with_old_files(count_reports, count_logs):
    """Earlier crash reports and log files, older than anything the node writes now."""
    old = time.time() - 30 * 86400
    private_state = Path("/var/lib/private/dalvane")
    private_logs = Path("/var/log/private/dalvane")
    owner = private_state.stat()
    for i in range(count_reports):
        path = private_state / ("report-old-%03d.toml" % i)
        path.write_text("old = true\n")
        os.utime(path, (old + i, old + i))
        os.chown(path, owner.st_uid, owner.st_gid)
    folder = private_logs / "old-run"
    folder.mkdir(exist_ok=True)
    os.chown(folder, owner.st_uid, owner.st_gid)
    for i in range(count_logs):
        path = folder / ("old-%03d.log" % i)
        path.write_text("old\n")
        os.utime(path, (old + i, old + i))
        os.chown(path, owner.st_uid, owner.st_gid)


def test_a_persistent_misconfiguration_gives_up_then_the_retry_brings_the_driver_back(state):
    shipped = show(state.unit, "Restart", "RestartUSec", "StartLimitBurst",
                   "StartLimitIntervalUSec", "OnFailure")
    assert shipped == {"Restart": "always", "RestartUSec": "5s", "StartLimitBurst": "5",
                       "StartLimitIntervalUSec": "10min",
                       "OnFailure": "dalvane-retry@%s.timer" % state.device}, shipped
    timer = show(state.retry, "TimersMonotonic", "Unit", "RemainAfterElapse")
    assert "OnActiveUSec" in timer["TimersMonotonic"] and "15min" in timer["TimersMonotonic"], \
        timer
    assert timer["Unit"] == "dalvane-retry@%s.service" % state.device, timer

    _fill_with_old_files(KEEP_REPORTS + 10, KEEP_LOG_FILES + 30)
    reports_before = set(STATE.glob("report-*.toml"))
    # The retry sooner than the shipped 15 minutes, so the test need not wait them out.
    dropin = Path("/run/systemd/system/%s.d" % state.retry)
    dropin.mkdir(parents=True)
    (dropin / "sooner.conf").write_text("[Timer]\nOnActiveSec=\nOnActiveSec=20s\n")
    original = DEFAULTS.read_text()
    DEFAULTS.write_text(original.replace(
        "DALVANE_LAUNCH_ARGS=\n", 'DALVANE_LAUNCH_ARGS="pose_covariance_diagonal:=[1]"\n'))
    try:
        run(["systemctl", "daemon-reload"])
        # The start limit counts every start in its interval, the earlier tests' too (Debian 13's
        # systemd kept one of them in the count, Debian 12's none): both counted from here.
        run(["systemctl", "reset-failed", state.unit])
        run(["systemctl", "restart", state.unit])
        since = time.time()
        values = wait_show(state.unit, "the start limit reached", ActiveState="failed",
                           Result="start-limit-hit", timeout=SLOW * 3)
        values = show(state.unit, "NRestarts", "ActiveState")
        # Five starts ran (five reports below); systemd counts the sixth, refused by the limit,
        # as a restart too.
        assert values["NRestarts"] == "5", values
        assert state.node_frames(since) == []
        wait_show(state.retry, "the retry armed", ActiveState="active")
        reports = set(STATE.glob("report-*.toml")) - reports_before
        assert len(reports) == 5, sorted(reports)
        for path in reports:
            report = toml_reader.loads(path.read_text())
            assert "pose_covariance_diagonal" in path.read_text(), report
            # With the debug symbols installed, the backtrace names the node's own lines.
            assert OWN_SOURCE_LINE.search(report["backtrace"]), report["backtrace"]
        kept = list(STATE.glob("report-*.toml"))
        assert len(kept) <= KEEP_REPORTS + 1, len(kept)  # the last start wrote after pruning
        assert reports <= set(kept), "a new report was pruned before an old one"
        log_files = [p for p in LOGS.rglob("*.log") if p.is_file()]
        assert len(log_files) <= KEEP_LOG_FILES + 10, len(log_files)
        assert not list(LOGS.glob("old-run/old-00*.log")), "the oldest log files were kept"

        # Mended while the driver waits for its retry: back without anyone starting it.
        DEFAULTS.write_text(original)
        since = time.time()
        wait_show(state.unit, "the retry's start", ActiveState="active", SubState="running",
                  timeout=SLOW)
        state.speed_frames(since)
        assert show(state.retry, "ActiveState")["ActiveState"] == "inactive"
    finally:
        DEFAULTS.write_text(original)
        shutil.rmtree(dropin)
        run(["systemctl", "daemon-reload"])


def test_an_upgrade_restarts_the_driver_and_never_the_master(state):
    master_before = show("dalvane-roscore.service", "MainPID", "InvocationID")
    driver_before = show(state.unit, "InvocationID")["InvocationID"]
    [node_before] = running_from(NODE_EXE)
    apt_get("install", *[str(state.newer[n]) for n in PACKAGES])
    assert installed_version("dalvane").endswith("+1")
    since = time.time()
    values = wait_show(state.unit, "the driver running after the upgrade", ActiveState="active",
                       SubState="running")
    assert show(state.unit, "InvocationID")["InvocationID"] != driver_before, \
        "the driver was not restarted: it still runs the old version"
    state.speed_frames(since)
    assert node_before not in running_from(NODE_EXE)
    assert show("dalvane-roscore.service", "MainPID", "InvocationID") == master_before, \
        "the upgrade restarted the master"
    assert values["ActiveState"] == "active"


def test_removal_stops_everything_and_purge_leaves_nothing(state):
    apt_get("remove", *PACKAGES)
    for unit in (state.unit, "dalvane-roscore.service"):
        assert show(unit, "ActiveState")["ActiveState"] in ("inactive", "failed"), journal(unit)
    assert not running_from(NODE_EXE)
    quiet_from = time.time() + 1
    time.sleep(3)
    assert state.node_frames(quiet_from) == [], "a node still sends after removal"
    # The debug-symbol packages have no configuration files: removed is purged for them.
    apt_get("purge", *[n for n in PACKAGES
                        if run(["dpkg-query", "-W", n], check=False).returncode == 0])
    for name in PACKAGES:
        assert installed_version(name) is None
    run(["systemctl", "daemon-reload"])
    assert show(state.unit, "LoadState")["LoadState"] == "not-found"
    left = sorted(p for p in snapshot() - state.before if p not in SYSTEMD_DIRS)
    assert left == [], left
