"""What real CAN hardware does to the node in its first week, on the real kernel stack with a real
roscore: the bus refusing frames (the kernel's ENOBUFS, as when the chassis is unplugged and
unacknowledged frames fill the controller's queue), the opt-in safe stop on a termination signal,
and roslaunch starting the node again after it ended. The chassis is the chassis simulator, the
driver fault_peer on /cmd_vel, the observer candump."""

import errno
import fcntl
import os
import re
import shutil
import signal
import subprocess
import termios
import threading
import time
import xmlrpc.client
from pathlib import Path

import pytest
from chassis import (ACCEPTING, CLEAR_ERROR, HEARTBEAT_BOUND, NODE_FRAME_TYPES, OFFLINE, READY,
                     REFUSING, SPEED, SPEED_ZERO, STATUS_CANBUS, WAIT_LINE, ZERO_SPEED, ident,
                     wheel_a)
from conftest import (CALLER, DEADLINE, ROSCORE_DEADLINE, SOURCE_DIR, CanBus, assert_running,
                      build_exe, cansend, drive, publish_clear_error, wait_until)
from node_threads import CONSOLE
from toml_reader import loads as toml_loads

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


# --- a lost interface ---------------------------------------------------------------------------------

CRASHED = " had a problem and crashed with reason: \n\n"


def device_lost(dev):
    return ("The CAN device %s is gone (No such device). Ending, so that the node can be started "
            "again once the device is back." % dev)


def assert_ended_for_lost_device(node, dev, crash_dir):
    """Status 1, the crash notice with the lost-device text as its reason, and the report with
    it as the cause."""
    status = node.wait(DEADLINE * 2)
    err = node.stderr()
    assert status == 1, (status, err[-3000:])
    assert "dalvane" + CRASHED + device_lost(dev) + "\n" in err, err[-3000:]
    reports = sorted(crash_dir.glob("report-*.toml"))
    assert len(reports) == 1, reports
    assert toml_loads(reports[0].read_text())["cause"] == device_lost(dev)


@pytest.mark.parametrize("phase", ["discovery", "silence", "driving"])
def test_a_deleted_interface_ends_the_node_in_every_phase(start_node, bus, sim, vcan, tmp_path,
                                                          phase):
    """In discovery and in a silence nothing is sent, so only the read can tell that the
    interface is gone (ENODEV, once): a node that goes on reading an unbound socket never ends."""
    crash_dir = tmp_path / "crash"
    crash_dir.mkdir()
    node = start_node(env={"TMPDIR": str(crash_dir)})
    if phase != "discovery":
        chassis = drive(node, bus, sim)
    if phase == "silence":
        chassis.stop()
        node.wait_output(OFFLINE)
        # Offline for a while: nothing is sent any more.
        lines = node.output().count(OFFLINE)
        wait_until(lambda: node.output().count(OFFLINE) >= lines + 50,
                   what="device-offline on 50 more beats")
    elif phase == "driving":
        wait_until(lambda: len(bus.payloads(SPEED)) >= 30, what="30 speed commands")
    deleted = subprocess.run(["ip", "link", "del", "dev", vcan], capture_output=True, text=True)
    assert deleted.returncode == 0, deleted.stderr
    assert_ended_for_lost_device(node, vcan, crash_dir)


def _write_sysfs(path, text):
    Path(path).write_text(text)


def _controller_up(dev):
    for args in (["type", "can", "bitrate", "500000", "restart-ms", "100"], ["up"]):
        done = subprocess.run(["ip", "link", "set", dev, *args], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr


def _error_active(dev):
    return "state ERROR-ACTIVE" in subprocess.run(["ip", "-details", "link", "show", dev],
                                                  capture_output=True, text=True).stdout


def test_an_unplugged_controller_ends_the_node_and_a_new_node_drives_once_it_is_back(
        can_pair, start_node, bus_on, sim, tmp_path):
    """The node's controller is unbound from its driver through sysfs, the nearest thing here to
    pulling a USB adapter: the interface vanishes under the driving node. Bound again and set up
    as before, it takes a new node, which finds and drives the chassis."""
    node_dev, chassis_dev = can_pair
    address = Path("/sys/class/net/%s/device" % node_dev).resolve().name
    driver = Path("/sys/bus/pci/drivers/kvaser_pci")
    bus = bus_on(CanBus("sja1000", node_dev, chassis_dev))
    crash_dir = tmp_path / "crash"
    crash_dir.mkdir()
    node = start_node(node_dev, env={"TMPDIR": str(crash_dir)})
    chassis = drive(node, bus, sim, device=chassis_dev)
    wait_until(lambda: len(bus.payloads(SPEED)) >= 30, what="30 speed commands")
    try:
        _write_sysfs(driver / "unbind", address)
        assert_ended_for_lost_device(node, node_dev, crash_dir)
        chassis.stop()
    finally:
        if not Path("/sys/class/net/%s" % node_dev).exists():
            _write_sysfs(driver / "bind", address)
            wait_until(lambda: Path("/sys/class/net/%s" % node_dev).exists(),
                       what="%s back after the bind" % node_dev)
            _controller_up(node_dev)
    details = subprocess.run(["ip", "-details", "link", "show", node_dev], capture_output=True,
                             text=True, check=True).stdout
    for expected in ("qdisc pfifo_fast", "qlen 10", "restart-ms 100", "bitrate 500000"):
        assert expected in details, details

    back = time.time()
    again = start_node(node_dev)
    sim("--status-interval", "0", device=chassis_dev)
    again.wait_output(READY)
    bus.wait_payload(SPEED, ZERO_SPEED, since=back)
    bus.wait_count(lambda f: f.startswith(SPEED), 100, since=back)
    assert_running(again)
    # The later tests find the pair as the VM set it up: the chassis' side has recovered from the
    # frames nobody acknowledged while the node's side was gone.
    wait_until(lambda: _error_active(node_dev) and _error_active(chassis_dev),
               what="both controllers error-active again")


# --- a console nobody reads ----------------------------------------------------------------------------

F_GETPIPE_SZ = 1032  # fcntl.F_GETPIPE_SZ from Python 3.10 on
CONSOLE_DROPPED = re.compile(r"(\d+) console lines were dropped while the console did not take "
                             r"output\.")


class PipeReader:
    """The read end of the pipe that takes the node's output: read only when the test says so."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe()
        os.set_blocking(self.read_fd, False)
        self.text = ""
        self._thread = None

    def drain(self):
        """Reads what the pipe holds now; returns all text read so far."""
        while True:
            try:
                chunk = os.read(self.read_fd, 65536)
            except OSError as error:
                if error.errno != errno.EAGAIN:
                    raise
                break
            if not chunk:
                break
            self.text += chunk.decode("utf-8", errors="replace")
        return self.text

    def held(self):
        """Bytes in the pipe and its capacity."""
        buf = bytearray(4)
        fcntl.ioctl(self.read_fd, termios.FIONREAD, buf)
        return int.from_bytes(buf, "little"), fcntl.fcntl(self.read_fd, F_GETPIPE_SZ)

    def keep_draining(self):
        stop = threading.Event()

        def run():
            while not stop.is_set():
                self.drain()
                stop.wait(0.05)
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        return stop

    def close(self):
        for fd in (self.read_fd, self.write_fd):
            try:
                os.close(fd)
            except OSError:
                pass


def console_blocked(pid):
    """Whether the node's console thread waits to write into a full pipe."""
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            if (task / "comm").read_text().strip() == CONSOLE:
                return (task / "wchan").read_text().strip() == "pipe_write"
        except OSError:
            continue
    return False


def test_a_console_nobody_reads_holds_up_neither_the_speed_commands_nor_odom(
        start_node, bus_on, vcan, raw_can, listener, record_figures):
    """The node's standard output and error on one pipe that the test stops reading: the beat
    itself prints a line per wheel frame with an implausible step (odom-delta-too-large, some
    hundreds a second from two senders that disagree by a kilometre), which fills the pipe in
    seconds and then the node's console queue. A beat that writes to the console itself, or that
    waits for room in the queue, stops with the pipe; one that drops lines without a word is
    caught when the pipe is read again."""
    pipe = PipeReader()
    try:
        speeds = bus_on(vcan, SPEED[:-1] + ":1FFFFFFF")
        node = start_node(output=pipe.write_fd, wait=False)
        os.close(pipe.write_fd)
        pipe.write_fd = -1
        wait_until(lambda: WAIT_LINE in pipe.drain(), ROSCORE_DEADLINE, what="the node waiting")
        peer = listener()
        for text in (HEARTBEAT_BOUND, HEARTBEAT_BOUND, STATUS_CANBUS):
            cansend(vcan, text)
        wait_until(lambda: READY in pipe.drain(), what="the chassis confirmed")
        wait_until(lambda: len(speeds.payloads(SPEED)) >= 20, what="speed commands")
        near, far = raw_can(vcan), raw_can(vcan)
        near.repeat(wheel_a(0, 0), 0.004, retry=False)
        far.repeat(wheel_a(1000000, 1000000), 0.004, retry=False)
        # The pipe is full (its writer, the console thread, waits in the kernel), and a few
        # seconds more fill the queue behind it.
        wait_until(lambda: console_blocked(node.proc.pid),
                   what="the console thread blocked on the full pipe (%r bytes held)"
                   % (pipe.held(),))
        full_at = time.time()
        time.sleep(3.0)
        first = peer.fresh()
        t_from = time.time()
        time.sleep(5.0)
        t_until = time.time()
        last = peer.fresh()
        still_full = pipe.held()
        near.stop_repeating()
        far.stop_repeating()
        assert_running(node)

        times = [t for t, _ in speeds.payloads(SPEED, t_from, t_until)]
        gaps = [b - a for a, b in zip(times, times[1:])]
        odom_rate = (last["odom"] - first["odom"]) / (last["wall"] - first["wall"])
        stop = pipe.keep_draining()
        try:
            text = wait_until(lambda: CONSOLE_DROPPED.search(pipe.text) and pipe.text,
                              what="console-lines-dropped once the pipe is read")
        finally:
            stop.set()
        dropped = [int(n) for n in CONSOLE_DROPPED.findall(text)]
        figures = {"speed_frames": len(times), "seconds": round(t_until - t_from, 3),
                   "longest_gap_s": round(max(gaps), 4) if gaps else None,
                   "odom_per_second": round(odom_rate, 1), "pipe_bytes_held": still_full[0],
                   "console_lines_dropped": dropped, "candump_dropped": speeds.dropped(),
                   "seconds_full_before_judging": round(t_from - full_at, 3)}
        record_figures("console-stalled", figures)
        assert still_full[0] >= still_full[1] - 4096, figures  # nobody read it meanwhile
        assert len(times) >= 50 * (t_until - t_from), figures
        if speeds.dropped() == 0:
            assert max(gaps) < 0.1, figures
        assert odom_rate > 20.0, figures
        assert dropped and dropped[0] > 0, figures
        assert "Suspiciously large odometry delta x detected" in text
    finally:
        pipe.close()


# --- frames held back by a full send buffer -----------------------------------------------------------

def test_held_back_frames_never_go_out_stale_after_an_offline_stretch(start_node, bus, sim, vcan,
                                                                     spawn, tmp_path):
    """A token bucket on the interface that lets nothing through keeps every frame written to it
    in its queue, charged to the sending socket: the node's socket, opened with the smallest send
    buffer, is full after a few frames and its writes get EAGAIN, so the beat holds its frames
    back. The chassis' frames wait in the queue too, so the chassis falls silent and the node
    goes offline while it holds a drive command; then the driver stops. When the bucket goes
    (its queue is discarded, not sent) and the chassis talks again, the node's first frame must
    be the one it would send now, a zero speed command, not the drive command it held, and the
    frames it dropped are counted in the refusal episode's lines."""
    wmem = Path("/proc/sys/net/core/wmem_default")
    usual = wmem.read_text().strip()
    try:
        wmem.write_text("4608")  # the kernel's least send buffer
        node = start_node()
    finally:
        wmem.write_text(usual)
    chassis = sim("--status-interval", "0")
    node.wait_output(READY)
    driver = spawn(["rostopic", "pub", "-r", "50", "/cmd_vel", "geometry_msgs/Twist",
                    "{linear: {x: 0.3, y: 0.0, z: 0.0}, angular: {x: 0.0, y: 0.0, z: 0.0}}"],
                   name="cmd_vel", env=node.env)
    drive_speed = SPEED + "2C01000000000000"
    bus.wait_frame(drive_speed, timeout=ROSCORE_DEADLINE)
    before = node.output()

    held = subprocess.run(["tc", "qdisc", "add", "dev", vcan, "root", "tbf", "rate", "8bit",
                           "burst", "100", "limit", "100000"], capture_output=True, text=True)
    assert held.returncode == 0, held.stderr
    try:
        node.wait_output(OFFLINE, timeout=DEADLINE)
        driver.stop()
        # The driver's last command is stale by now.
        time.sleep(1.0)
        assert_running(chassis)
    finally:
        released_at = time.time()
        released = subprocess.run(["tc", "qdisc", "del", "dev", vcan, "root"], capture_output=True,
                                  text=True)
    assert released.returncode == 0, released.stderr
    t_back = wait_until(lambda: next((t for t, _ in bus.from_chassis(since=released_at)), None),
                        what="the chassis talking again")
    bus.wait_count(lambda f: f.startswith(SPEED), 20, since=t_back)
    output = node.wait_output("accepting frames again")
    sent = [f for _, f in bus.from_node(since=released_at)]
    new = output[len(before):]
    counted = [int(n) for n in ACCEPTING.findall(new)]
    assert sent[0] == SPEED_ZERO, sent[:5]
    assert drive_speed not in sent, sent[:20]
    assert REFUSING in new, new[-3000:]
    assert counted and sum(counted) >= 1, new[-3000:]
    assert_running(node)


# --- a crash while driving ----------------------------------------------------------------------------

@pytest.mark.parametrize("can_bus, stop_on_shutdown", [
    ("vcan", True),
    ("vcan", None),
    ("sja1000", True),
], indirect=["can_bus"], ids=str)
def test_a_crash_while_driving_sends_the_armed_stop_first(can_bus, start_node, bus_on, sim,
                                                          flooder, roscore, stop_on_shutdown):
    """A fatal error on the topic thread while the beat drives, with the link still able to send:
    another node registers as /dalvane, the master shuts this one down, and its next /odom finds
    the ROS node shut down, which is fatal. The crash hook's last words are the safe stop's zero
    speed command when it is on, and nothing when it is not. The master's shutdown ends the
    /cmd_vel subscription some time before the publication fails (roscpp unregisters its topics
    first), so the driver's command is kept fresh for longer than that takes: the last frame
    without the stop is the driver's, not the zero of a stale command."""
    params = {"cmd_vel_timeout": 10.0}
    if stop_on_shutdown is not None:
        params["stop_on_shutdown"] = stop_on_shutdown
    bus = bus_on(can_bus)
    node = start_node(can_bus.node, **params)
    driving(node, bus, sim, flooder, device=can_bus.chassis)
    since = time.time()
    wait_until(lambda: len([p for _, p in bus.payloads(SPEED, since) if p != ZERO_SPEED]) >= 20,
               what="a run of non-zero speed commands")
    master = xmlrpc.client.ServerProxy(roscore.uri)
    usurper = "http://localhost:9/"
    code, message, _ = master.registerPublisher("/dalvane", "/dalvane_usurped", "std_msgs/String",
                                                usurper)
    assert code == 1, message
    try:
        status = node.wait(DEADLINE * 2)
    finally:
        master.unregisterPublisher("/dalvane", "/dalvane_usurped", usurper)
    err = node.stderr()
    assert status == 1, (status, err[-3000:])
    assert err.count(CRASHED) == 1, err[-3000:]
    assert "the ROS node has been shut down" in err, err[-3000:]
    assert_stopped_last(bus, stop_on_shutdown is True)
