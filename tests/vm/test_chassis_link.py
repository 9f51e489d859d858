"""The chassis link on a real kernel CAN stack: the CAN handler finding, confirming and decoding its
chassis, and the periodic state checker binding and driving it. The chassis is played by can-utils'
cansend for single frames and by a raw CAN socket of this test where frames must flow steadily;
what the node sends is read with candump. can_handler_probe runs the handler alone, without ROS,
and prints the shared state as JSON lines; one test runs the whole node against a real roscore."""

import json
import re
import struct
import time

import pytest
from chassis import (BIND_REQUEST, CONFIRMED, CONTROL_CANBUS, DEFAULT_MODEL_LINES, HEARTBEAT_BOUND,
                     HEARTBEAT_UNBOUND, MODEL, NO_MESSAGE, NUMBER, OFFLINE, READY, SPEED_ZERO,
                     STATUS_CANBUS, STATUS_STANDBY, WAIT_LINE, ident, unknown_model)
from conftest import DEADLINE, build_exe, cansend, wait_until

# The chassis' keep-alive: a status frame this often keeps it online without a heartbeat.
KEEP_ALIVE = 0.2

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text):
    """The text without colour sequences (rosconsole colours its lines whatever the node does)."""
    return ANSI.sub("", text)


@pytest.fixture
def chassis(vcan, raw_can):
    """The chassis: a raw CAN socket on the test's interface."""
    return raw_can(vcan)


class Probe:
    """can_handler_probe: the CAN handler alone, with the shared state as SNAPSHOT lines."""

    def __init__(self, process):
        self.process = process

    def snapshots(self):
        return [json.loads(line[len("SNAPSHOT "):]) for line in self.process.stdout().splitlines()
                if line.startswith("SNAPSHOT ")]

    def latest(self):
        snaps = self.snapshots()
        return snaps[-1] if snaps else None

    def wait_state(self, predicate, what, timeout=DEADLINE):
        def found():
            self.assert_running()
            snap = self.latest()
            return snap if snap and predicate(snap) else None
        return wait_until(found, timeout, what=what)

    def count(self, text):
        return self.process.output().count(text)

    def wait_count(self, text, count, timeout=DEADLINE):
        def seen():
            self.assert_running()
            return self.count(text) >= count
        wait_until(seen, timeout, what="%d x %r from the probe" % (count, text))

    def warn_times(self, text):
        """Wall-clock times of the ROS log warnings with this text (rosconsole's own stamps)."""
        pattern = re.compile(r"^\[ WARN\] \[(\d+\.\d+)\]: " + re.escape(text) + "$", re.M)
        return [float(m.group(1)) for m in pattern.finditer(plain(self.process.stderr()))]

    def assert_running(self):
        if self.process.proc.poll() is not None:
            raise AssertionError("the probe ended with status %s:\n%s" % (
                self.process.proc.returncode, self.process.output()[-3000:]))


@pytest.fixture
def start_probe(spawn, tmp_path):
    def start(dev, poll_ms=20, **extra_env):
        # rosconsole writes info records through stdio: line-buffered, they reach the file at once.
        env = {"LANG": "C", "NO_COLOR": "1", "TMPDIR": str(tmp_path), "PATH": "/usr/bin:/bin",
               "ROSCONSOLE_STDOUT_LINE_BUFFERED": "1"}
        env.update(extra_env)
        env = {name: value for name, value in env.items() if value is not None}
        return Probe(spawn([build_exe("can_handler_probe"), dev, str(poll_ms)],
                           name="probe", env=env))
    return start


@pytest.fixture
def probe(vcan, start_probe):
    p = start_probe(vcan)
    p.process.wait_output(WAIT_LINE)
    yield p
    p.assert_running()


def confirm(chassis, probe, heartbeat=HEARTBEAT_UNBOUND):
    """Makes chassis 0x5/0xC3 the main chassis and waits until the state shows it."""
    chassis.send(heartbeat)
    return probe.wait_state(lambda s: s["id"] == [1, MODEL, NUMBER], "the main chassis confirmed")


# --- discovery -------------------------------------------------------------------------------------

def test_missing_interface_ends_the_handler(start_probe):
    probe = start_probe("dvnosuch0")
    status = wait_until(lambda: probe.process.proc.poll() is not None or None, DEADLINE,
                        what="the probe to end") and probe.process.proc.returncode
    assert status == 1
    assert "Failed to open CAN device dvnosuch0. Reason: No such device" in probe.process.stderr()
    assert WAIT_LINE not in probe.process.stdout()


def test_empty_bus_waits_and_warns_every_three_seconds(vcan, bus, start_probe):
    probe = start_probe(vcan)
    probe.wait_count(NO_MESSAGE, 3, timeout=DEADLINE * 3)
    assert probe.process.stdout().count(WAIT_LINE) == 1
    times = probe.warn_times(NO_MESSAGE)
    assert len(times) >= 3, probe.process.stderr()
    gaps = [b - a for a, b in zip(times, times[1:])]
    # The limit restarts with every wait: never sooner than 3 s apart, and not wildly later.
    assert all(2.9 <= gap < 30.0 for gap in gaps), gaps
    assert bus.from_node() == [], "the node sends nothing before it has a main chassis"
    assert probe.latest()["id"] is None


def test_busy_bus_without_a_valid_heartbeat_keeps_waiting_quietly(vcan, bus, chassis, probe):
    ignored = [
        STATUS_CANBUS,                   # a chassis' status, but no heartbeat
        ident(0xB0) + "#02",             # heartbeat with an invalid bind flag
        ident(0xB0, cls=2) + "#01",      # heartbeat of another device class
        ident(0xB7) + "#01",             # a type the node does not handle
        "0B0#01",                        # standard identifier
    ]
    # Seven seconds of traffic: more than two discovery time limits.
    end = time.monotonic() + 7.0
    while time.monotonic() < end:
        chassis.send_all(*ignored)
        time.sleep(0.25)
    out = probe.process.output()
    assert NO_MESSAGE not in out
    assert "Got heartbeat" not in out
    assert "Unknown robot model" not in out
    assert probe.latest()["id"] is None
    assert bus.from_node() == []
    # Still listening: a valid heartbeat is taken at once.
    confirm(chassis, probe)


def test_unknown_models_are_reported_and_the_first_known_one_confirmed(vcan, bus, probe):
    cansend(vcan, ident(0xB0, model=0x04, number=0x01) + "#00")
    probe.wait_count(unknown_model("0x4"), 1)
    cansend(vcan, ident(0xB0, model=0x04, number=0x01) + "#01")
    probe.wait_count(unknown_model("0x4"), 2)
    cansend(vcan, ident(0xB0, model=0xC4, number=0x01) + "#")
    probe.wait_count(unknown_model("0xC4"), 1)
    assert probe.latest()["id"] is None

    # An empty heartbeat payload is valid.
    cansend(vcan, ident(0xB0) + "#")
    probe.process.wait_output(READY)
    out = plain(probe.process.stdout())
    lines = out.splitlines()
    assert lines.count(CONFIRMED) == 1, out
    assert out.count(DEFAULT_MODEL_LINES) == 1, out
    ready = [line for line in lines if line.endswith(READY)]
    assert len(ready) == 1 and ready[0].startswith("[ INFO] ["), out
    assert (out.index(WAIT_LINE) < out.index(CONFIRMED) < out.index(DEFAULT_MODEL_LINES)
            < out.index(READY))
    err = probe.process.stderr()
    assert err.count(unknown_model("0x4")) == 2 and err.count(unknown_model("0xC4")) == 1

    snap = probe.wait_state(lambda s: s["id"] is not None, "the id in the state")
    assert snap["id"] == [1, MODEL, NUMBER]
    assert snap["kinematic_model"] == '{"TwoWheelDifferential":{"wheel_spacing_left_right":0.198}}'
    assert snap["last_can_read_frame_time"] is not None
    # The confirming heartbeat does not count as a bind flag: the checker asks to bind.
    assert snap["heartbeat_flag"] is None
    bus.wait_count(BIND_REQUEST, 3)


def test_ready_line_is_logged_in_colour_when_colouring_is_on(vcan, chassis, start_probe):
    probe = start_probe(vcan, CLICOLOR_FORCE="1", NO_COLOR=None)
    probe.process.wait_output(WAIT_LINE)
    chassis.send(HEARTBEAT_UNBOUND)
    out = probe.process.wait_output(READY)
    green, reset = "\x1b[32m", "\x1b[0m"
    assert green + WAIT_LINE + reset + "\n" in out
    assert green + CONFIRMED + reset + "\n" in out
    assert green + DEFAULT_MODEL_LINES + reset + "\n" in out
    # The ROS log record carries the coloured text itself.
    assert re.search(r"\[ INFO\] \[\d+\.\d+\]: " + re.escape(green + READY + reset), out), out


def test_the_first_known_heartbeat_wins(chassis, bus, probe):
    other = dict(model=0x01, number=0x02)
    chassis.send_all(HEARTBEAT_UNBOUND, ident(0xB0, **other) + "#01")
    probe.process.wait_output(READY)
    assert "number 0x2" not in probe.process.output()

    # The other chassis says it is bound and in CanBusControl, and reports errors: all ignored.
    for _ in range(5):
        chassis.send_all(ident(0xB0, **other) + "#01", ident(0xB1, **other) + "#0002F40100000000",
                         ident(0xBA, **other) + "#09")
    # A frame of the main chassis after them shows they were all read past.
    chassis.send(ident(0xBA) + "#07")
    snap = probe.wait_state(lambda s: s["vehicle_errors"] is not None, "the main chassis' errors")
    assert snap["vehicle_errors"] == [7, 0, 0, 0, 0]
    assert snap["heartbeat_flag"] is None and snap["status"] is None
    assert snap["id"] == [1, MODEL, NUMBER]

    bus.wait_count(BIND_REQUEST, 5)
    node_frames = {f for _, f in bus.from_node()}
    assert node_frames == {BIND_REQUEST}, node_frames


# --- what the handler stores -----------------------------------------------------------------------

def _step_matches(snap, expected, before):
    for key, value in expected.items():
        if key == "frame_time_advanced":
            if not (snap["last_can_read_frame_time"] or 0) > (before["last_can_read_frame_time"] or 0):
                return False
        elif key == "pose_x":
            if abs(snap["pose"][0] - value) > 1e-9:
                return False
        elif snap[key] != value:
            return False
    return True


FOLLOW_ALL_SET = {"alarm": True, "mode": "FollowControl", "aux_flag_1": True, "brake": True,
                  "aux_flag_2": True}
STANDBY_ALARM = {"alarm": True, "mode": "Standby", "aux_flag_1": False, "brake": False,
                 "aux_flag_2": False}

# Each step sends frames of the main chassis (unless marked) and then waits until the state shows
# all its expectations. Steps that expect something unchanged end with a frame whose effect is
# visible, so the unchanged field is checked after the handler has read past the frame.
DISPATCH_STEPS = [
    ("valid status: every flag and the voltage",
     [ident(0xB1) + "#0103E80301010101"],
     {"status": FOLLOW_ALL_SET, "battery_voltage": 100.0, "frame_time_advanced": True}),
    ("invalid status frames change nothing",
     [ident(0xB1) + "#0004F40100000000", ident(0xB1) + "#0000F40100020000",
      ident(0xB2) + "#E8030000D0070000"],
     {"status": FOLLOW_ALL_SET, "battery_voltage": 100.0, "measured_velocity": [1.0, 0.0, 2.0]}),
    ("short status frame is padded with zeros",
     [ident(0xB1) + "#0100"],
     {"status": STANDBY_ALARM, "battery_voltage": 0.0}),
    ("error report, short",
     [ident(0xBA) + "#03"],
     {"vehicle_errors": [3, 0, 0, 0, 0]}),
    ("error report, bytes past the fifth ignored",
     [ident(0xBA) + "#0102030405FFFF"],
     {"vehicle_errors": [1, 2, 3, 4, 5]}),
    ("motion feedback of a non-Ackerman model uses bytes 4 to 5",
     [ident(0xB2) + "#10270000E80318FC"],
     {"measured_velocity": [10.0, 0.0, 1.0]}),
    ("an unhandled type still refreshes the frame time",
     [ident(0xB7) + "#01"],
     {"frame_time_advanced": True, "status": STANDBY_ALARM, "vehicle_errors": [1, 2, 3, 4, 5]}),
    ("heartbeat 01 sets the bind flag",
     [ident(0xB0) + "#01"],
     {"heartbeat_flag": True}),
    ("heartbeat 02 changes nothing but the frame time",
     [ident(0xB0) + "#02", ident(0xBA) + "#00"],
     {"heartbeat_flag": True, "vehicle_errors": [0, 0, 0, 0, 0], "frame_time_advanced": True}),
    ("empty heartbeat clears the bind flag",
     [ident(0xB0) + "#"],
     {"heartbeat_flag": False}),
    ("frames of other chassis and classes, and standard frames, are dropped",
     [ident(0xB0, model=0x01, number=0x02) + "#01", ident(0xBA, model=0x06) + "#09",
      ident(0xBA, number=0xC4) + "#09", ident(0xBA, cls=2) + "#09", "0BA#09",
      ident(0xBA) + "#07"],
     {"heartbeat_flag": False, "vehicle_errors": [7, 0, 0, 0, 0]}),
    ("the first wheel frame A only primes the odometry",
     [ident(0xB3) + "#E8030000E8030000", ident(0xBA) + "#08"],
     {"vehicle_errors": [8, 0, 0, 0, 0], "last_odom_time": None, "pose": [0.0, 0.0, 0.0]}),
]


def test_frames_of_the_main_chassis_reach_the_state(chassis, probe):
    confirm(chassis, probe)
    for name, frames, expected in DISPATCH_STEPS:
        before = probe.latest()
        chassis.send_all(*frames)
        probe.wait_state(lambda s: _step_matches(s, expected, before), name)

    # The second wheel frame A makes the first step: 100 mm on both wheels, 0.1 m forward.
    chassis.send(ident(0xB3) + "#4C0400004C040000")
    snap = probe.wait_state(lambda s: s["last_odom_time"] is not None, "the first odometry step")
    assert abs(snap["pose"][0] - 0.1) < 1e-9 and snap["pose"][1:] == [0.0, 0.0]


# --- binding and driving ---------------------------------------------------------------------------

def test_bind_then_correct_then_drive(chassis, bus, probe):
    confirm(chassis, probe)
    bus.wait_count(BIND_REQUEST, 5)
    # Status frames keep the chassis online without touching the bind flag.
    chassis.repeat(STATUS_STANDBY, KEEP_ALIVE)

    # Bind requests only, until a heartbeat carries the flag.
    t_bound = chassis.send(HEARTBEAT_BOUND)
    assert {f for t, f in bus.from_node() if t < t_bound} == {BIND_REQUEST}
    bus.wait_count(CONTROL_CANBUS, 5, since=t_bound)
    bus.wait_count(SPEED_ZERO, 5, since=t_bound)
    # A Standby chassis keeps getting control frames, each followed by a zero speed command.
    t = time.time()
    bus.wait_count(CONTROL_CANBUS, 20, since=t)
    window = [f for _, f in bus.from_node(since=t)]
    assert set(window) == {CONTROL_CANBUS, SPEED_ZERO}
    assert abs(window.count(CONTROL_CANBUS) - window.count(SPEED_ZERO)) <= 2

    # The chassis reports the wanted state: from then on speed commands only.
    chassis.repeat(STATUS_CANBUS, KEEP_ALIVE)
    t_match = chassis.send(STATUS_CANBUS)
    settle = t_match + 0.5
    bus.wait_count(SPEED_ZERO, 1, since=settle)
    time.sleep(2.5)
    frames = bus.from_node(since=settle)
    assert {f for _, f in frames} == {SPEED_ZERO}, {f for _, f in frames}
    # About one every 10 ms; checked loosely, the machine may be slow.
    span = frames[-1][0] - frames[0][0]
    assert span > 1.0
    rate = (len(frames) - 1) / span
    assert 30.0 < rate < 200.0, "about 100 Hz expected, got %.1f Hz" % rate

    # An empty heartbeat clears the flag: bind requests again, and nothing else.
    t_unbound = chassis.send(ident(0xB0) + "#")
    bus.wait_count(BIND_REQUEST, 5, since=t_unbound)
    # Heartbeat 02 is no heartbeat at all: still unbound.
    assert_heartbeat_02_changes_nothing(chassis, bus, probe, BIND_REQUEST, bound=False)

    # Bound again; then 02 again changes nothing: speed commands go on, no bind request.
    t_rebound = chassis.send(HEARTBEAT_BOUND)
    bus.wait_count(SPEED_ZERO, 5, since=t_rebound)
    assert_heartbeat_02_changes_nothing(chassis, bus, probe, SPEED_ZERO, bound=True)


def assert_heartbeat_02_changes_nothing(chassis, bus, probe, node_frame, bound):
    """After a heartbeat with the invalid flag 02 the node goes on sending node_frame only, for a
    second, and the bind flag stays as it was."""
    t_invalid = chassis.send(ident(0xB0) + "#02")
    time.sleep(1.0)
    after_invalid = bus.from_node(since=t_invalid + 0.1)
    assert after_invalid and {f for _, f in after_invalid} == {node_frame}
    assert probe.latest()["heartbeat_flag"] is bound


def test_silence_warns_then_goes_offline_and_recovers(chassis, bus, probe):
    confirm(chassis, probe, HEARTBEAT_BOUND)
    chassis.send_all(HEARTBEAT_BOUND, STATUS_CANBUS)
    chassis.repeat(STATUS_CANBUS, KEEP_ALIVE)
    bus.wait_count(SPEED_ZERO, 20)
    warnings_before = probe.count(NO_MESSAGE)
    assert probe.count(OFFLINE) == 0

    t_silent = chassis.stop_repeating()
    # One second without a frame: the handler warns, about once a second.
    probe.wait_count(NO_MESSAGE, warnings_before + 1)
    # Two seconds: the checker reports the chassis offline on every tick and sends nothing.
    probe.wait_count(OFFLINE, 30)
    probe.wait_count(NO_MESSAGE, warnings_before + 2)
    sent = len(bus.from_node())
    offline_lines = probe.count(OFFLINE)
    time.sleep(1.0)
    assert len(bus.from_node()) == sent, "frames sent while the chassis is offline"
    assert probe.count(OFFLINE) > offline_lines + 10, "device-offline is printed on every tick"
    # Nothing at all was sent from about 2 s after the last frame on.
    assert bus.from_node(since=t_silent + 2.5) == []
    times = [t for t in probe.warn_times(NO_MESSAGE) if t > t_silent]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(0.9 <= gap < 10.0 for gap in gaps), gaps

    # A frame from the chassis brings it back: speed commands resume, device-offline stops.
    t_back = chassis.send(STATUS_CANBUS)
    chassis.repeat(STATUS_CANBUS, KEEP_ALIVE)
    bus.wait_count(SPEED_ZERO, 10, since=t_back)
    offline_lines = probe.count(OFFLINE)
    time.sleep(1.0)
    assert probe.count(OFFLINE) == offline_lines
    assert {f for _, f in bus.from_node(since=t_back)} == {SPEED_ZERO}


def test_receiving_frames_allocates_nothing_per_frame(vcan, chassis, bus, start_probe):
    # Without snapshots the probe prints the process' allocation count instead.
    probe = start_probe(vcan, poll_ms=0)
    probe.process.wait_output(WAIT_LINE)
    chassis.send_all(HEARTBEAT_BOUND, HEARTBEAT_BOUND, STATUS_CANBUS)
    probe.process.wait_output(READY)
    bus.wait_count(SPEED_ZERO, 50)

    def allocations():
        counts = re.findall(r"^ALLOCS (\d+)$", probe.process.stdout(), re.M)
        return int(counts[-1]) if counts else None

    def settled_allocations():
        seen = len(re.findall(r"^ALLOCS", probe.process.stdout(), re.M))
        wait_until(lambda: len(re.findall(r"^ALLOCS", probe.process.stdout(), re.M)) >= seen + 2,
                   what="two more allocation reports")
        return allocations()

    before = settled_allocations()
    frames = 0
    for _ in range(200):
        # Frames of every kind the handler decodes, the wheel frames moving the pose each time.
        for i in range(5):
            r = (frames + i) * 3
            wheel = struct.pack("<ii", r, r).hex().upper()
            chassis.send_all(STATUS_CANBUS, ident(0xB2) + "#E8030000D0070000",
                             ident(0xB3) + "#" + wheel, ident(0xBA) + "#00", HEARTBEAT_BOUND)
        frames += 25
        time.sleep(0.01)
    # The last frame clears the bind flag: once bind requests appear, everything before was read.
    t_last = chassis.send(ident(0xB0) + "#")
    bus.wait_count(BIND_REQUEST, 1, since=t_last)
    after = settled_allocations()
    probe.assert_running()
    per_frame = (after - before) / frames
    assert per_frame < 0.1, "%d allocations for %d frames" % (after - before, frames)


# --- the whole node --------------------------------------------------------------------------------

def test_the_node_finds_binds_and_drives_its_chassis(start_node, vcan, bus, chassis):
    node = start_node()

    cansend(vcan, ident(0xB0, model=0x04, number=0x01) + "#00")
    node.wait_output(unknown_model("0x4"))
    cansend(vcan, HEARTBEAT_BOUND)
    out = node.wait_output(READY)
    assert CONFIRMED in out and DEFAULT_MODEL_LINES in out
    assert out.index(CONFIRMED) < out.index(DEFAULT_MODEL_LINES) < out.index(READY)
    bus.wait_count(BIND_REQUEST, 3)

    chassis.repeat(STATUS_STANDBY, KEEP_ALIVE)
    t_bound = chassis.send(HEARTBEAT_BOUND)
    bus.wait_count(CONTROL_CANBUS, 3, since=t_bound)
    chassis.repeat(STATUS_CANBUS, KEEP_ALIVE)
    t_match = chassis.send(STATUS_CANBUS)
    bus.wait_count(SPEED_ZERO, 50, since=t_match + 0.5)
    assert {f for _, f in bus.from_node(since=t_match + 0.5)} == {SPEED_ZERO}
    assert node.proc.poll() is None, node.output()[-3000:]
