"""What real CAN hardware does to the node in its first week, on the real kernel stack with a real
roscore: the bus refusing frames (the kernel's ENOBUFS, as when the chassis is unplugged and
unacknowledged frames fill the controller's queue), the opt-in safe stop on a termination signal,
and roslaunch starting the node again after it ended. The chassis is the chassis simulator, the
driver fault_peer on /cmd_vel, the observer candump."""

import re
import shutil
import signal
import subprocess
import time
import xmlrpc.client

import pytest
from chassis import (ACCEPTING, CLEAR_ERROR, HEARTBEAT_BOUND, NODE_FRAME_TYPES, READY, REFUSING,
                     SPEED, SPEED_ZERO, ZERO_SPEED)
from conftest import (CALLER, DEADLINE, ROSCORE_DEADLINE, SOURCE_DIR, assert_running, build_exe,
                      cansend, publish_clear_error, wait_until)

CLEAR_ERROR_DROPPED = ("The CAN bus did not accept the clear-error frame in time. The request to "
                       "clear errors was dropped.")
SIM_REFUSED = "the bus refuses frames"
SIM_ACCEPTED = "the bus takes frames again"


def driving(node, bus, sim, flooder, device=None):
    """The simulated chassis bound and in CanBusControl, /cmd_vel flowing: non-zero speed commands
    on the bus. Returns (chassis simulator, driver)."""
    chassis = sim("--status-interval", "0", device=device)
    node.wait_output(READY)
    driver = flooder(100, 0, 3600, False)
    driver.go()
    since = time.time()
    wait_until(lambda: any(p != ZERO_SPEED for _, p in bus.payloads(SPEED, since)),
               what="non-zero speed commands")
    return chassis, driver


def assert_stopped_last(bus, stop_expected):
    """Judges the node's frames up to a marker sent after it ended: with the safe stop its last
    frame is one zero speed command after the driver's non-zero ones; without it, a drive
    command."""
    own = [f for _, f in bus.from_node(until=bus.marker())]
    speeds = [f for f in own if f.startswith(SPEED)]
    if stop_expected:
        assert own[-1] == SPEED_ZERO, own[-5:]
        assert speeds[-2] != SPEED_ZERO, own[-5:]  # the stop, not the driver's last word
    else:
        assert own[-1].startswith(SPEED) and own[-1] != SPEED_ZERO, own[-5:]


def test_bus_refusing_frames_drops_them_and_recovers(start_node, vcan, bus, sim, flooder, roscore,
                                                     spawn, capsys):
    node = start_node()
    chassis, _ = driving(node, bus, sim, flooder)
    clearing = publish_clear_error(roscore, spawn)
    bus.wait_frame(CLEAR_ERROR, timeout=ROSCORE_DEADLINE)
    assert REFUSING not in node.output()

    # A queueing discipline that takes nothing: every send on the interface now gets ENOBUFS from
    # the kernel, the node's and the simulator's alike, as when nobody acknowledges frames.
    added = subprocess.run(["tc", "qdisc", "add", "dev", vcan, "root", "pfifo", "limit", "0"],
                           capture_output=True, text=True)
    assert added.returncode == 0, added.stderr
    refused = subprocess.run(["cansend", vcan, "123#01"], capture_output=True, text=True)
    assert refused.returncode != 0 and "No buffer space available" in refused.stderr, refused
    node.wait_output(REFUSING)
    chassis.wait_output(SIM_REFUSED)
    node.wait_output(CLEAR_ERROR_DROPPED)
    time.sleep(10)
    assert_running(node)
    assert_running(chassis)
    removed_at = time.time()
    removed = subprocess.run(["tc", "qdisc", "del", "dev", vcan, "root"], capture_output=True,
                             text=True)
    assert removed.returncode == 0, removed.stderr

    output = node.wait_output("accepting frames again")
    chassis.wait_output(SIM_ACCEPTED)
    clearing.stop()
    # Frames flow again: the chassis' first frame after the discipline went, then the node's first
    # speed command after that one, by candump's kernel receive times.
    first_chassis = wait_until(
        lambda: next((t for t, f in bus.frames(removed_at - 1.0)
                      if f.index("#") == 8 and int(f[6:8], 16) not in NODE_FRAME_TYPES), None),
        what="the chassis talking again")
    first_speed = wait_until(
        lambda: next((t for t, _ in bus.payloads(SPEED, first_chassis)), None),
        what="a speed command after the chassis talks again")
    output = node.output()
    assert_running(node)
    assert output.count(REFUSING) == 1, output[-3000:]
    resumed = ACCEPTING.findall(output)
    assert len(resumed) == 1 and int(resumed[0]) > 0, output[-3000:]
    assert "IO error happened" not in output and "report-" not in output
    with capsys.disabled():
        print("\nfigures bus refusal: %s frames dropped, speed command %.1f ms after the chassis "
              "talked again" % (resumed[0], 1000 * (first_speed - first_chassis)), flush=True)
    # In order, and promptly by the emulated machine's standards (the figure above is the speed).
    assert first_chassis < first_speed < first_chassis + 2.0, (first_chassis, first_speed)
    # Nothing reached the bus while the discipline was in place.
    assert not [f for t, f in bus.frames() if removed_at - 10.0 < t < removed_at - 0.5], \
        "frames on the bus while it refused them"


# None: the parameter is not set, the default path. Each signal on vcan, the default and the
# stop on the controller pair too.
@pytest.mark.parametrize("can_bus, sig, stop_on_shutdown", [
    ("vcan", signal.SIGTERM, True),
    ("vcan", signal.SIGINT, True),
    ("vcan", signal.SIGHUP, True),
    ("vcan", signal.SIGTERM, False),
    ("vcan", signal.SIGTERM, None),
    ("sja1000", signal.SIGTERM, True),
    ("sja1000", signal.SIGTERM, None),
], indirect=["can_bus"], ids=lambda v: getattr(v, "name", None) or str(v))
def test_termination_during_a_drive(can_bus, start_node, bus_on, sim, flooder, sig,
                                    stop_on_shutdown):
    params = {} if stop_on_shutdown is None else {"stop_on_shutdown": stop_on_shutdown}
    bus = bus_on(can_bus)
    node = start_node(can_bus.node, **params)
    driving(node, bus, sim, flooder, device=can_bus.chassis)
    # Let it drive a moment, so the last frames before the signal are non-zero commands.
    since = time.time()
    wait_until(lambda: len([p for _, p in bus.payloads(SPEED, since) if p != ZERO_SPEED]) >= 20,
               what="a run of non-zero speed commands")
    before = node.output()
    assert node.stop(sig) == 255
    assert node.output() == before, "printed something on termination"
    assert_stopped_last(bus, stop_on_shutdown is True)


def test_roslaunch_respawns_the_node_which_finds_the_chassis_again_and_stops_it_on_ctrl_c(
        roscore, vcan, sim, tmp_path, spawn, bus_on, flooder):
    # The package laid out in a temporary package path, as an install would place it.
    package = tmp_path / "dalvane"
    package.mkdir()
    shutil.copy(SOURCE_DIR / "package.xml", package)
    shutil.copytree(SOURCE_DIR / "launch", package / "launch")
    (package / "dalvane").symlink_to(build_exe("dalvane"))
    env = roscore.env(ROS_PACKAGE_PATH=str(tmp_path), LANG="C", NO_COLOR="1",
                      TMPDIR=str(tmp_path), ROSCONSOLE_STDOUT_LINE_BUFFERED="1",
                      PYTHONUNBUFFERED="1")

    chassis = sim("--status-interval", "0")
    launch = spawn(["roslaunch", "--wait", "dalvane", "dalvane.launch", f"can_device:={vcan}",
                    "respawn:=true"], name="roslaunch", env=env)
    launch.wait_output(READY, timeout=ROSCORE_DEADLINE)

    # The interface goes away under the node, which ends with a crash notice (status 1).
    deleted = subprocess.run(["ip", "link", "del", "dev", vcan], capture_output=True, text=True)
    assert deleted.returncode == 0, deleted.stderr
    died = re.compile(r"\[dalvane-\d+\] process has died \[pid \d+, exit code 1\b")
    wait_until(lambda: died.search(launch.output()), ROSCORE_DEADLINE,
               what="roslaunch to see the node end with status 1")
    chassis.stop()

    created = subprocess.run(["ip", "link", "add", "dev", vcan, "type", "vcan"],
                             capture_output=True, text=True)
    assert created.returncode == 0, created.stderr
    assert subprocess.run(["ip", "link", "set", vcan, "up"]).returncode == 0
    bus = bus_on(vcan)
    sim("--status-interval", "0")
    wait_until(lambda: launch.output().count(READY) >= 2, ROSCORE_DEADLINE,
               what="the respawned node to find the chassis again")
    assert "[dalvane-1] restarting process" in launch.output()
    assert launch.proc.poll() is None, launch.output()[-3000:]
    cansend(vcan, HEARTBEAT_BOUND)  # the bus works for others too

    # The launch file turns the safe stop on by default: Ctrl-C while driving ends with a stop.
    master = xmlrpc.client.ServerProxy(roscore.uri)
    assert master.getParam(CALLER, "/dalvane/stop_on_shutdown")[2] is True
    flooder(100, 0, 3600, False).go()
    since = time.time()
    wait_until(lambda: len([p for _, p in bus.payloads(SPEED, since) if p != ZERO_SPEED]) >= 20,
               what="a run of non-zero speed commands")
    launch.stop(signal.SIGINT, timeout=DEADLINE)
    assert_stopped_last(bus, True)
