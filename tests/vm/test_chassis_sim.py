"""The chassis simulator on a real vcan bus: what it sends (candump), how it answers the node's
frames (cansend and a raw CAN socket), its ground truth, its exits, and the node's /odom following
that truth."""

import math
import re
import signal
import struct

import pytest
from chassis import MODEL, NUMBER, ident
from conftest import DEADLINE, build_exe, cansend, odom_pose, read_truth, wait_until



def payloads(bus, frame_type, model=MODEL, number=NUMBER, since=0):
    """Payloads of one frame type of one chassis, in bus order, from frame index `since` on."""
    wanted = ident(frame_type, model, number)
    return [data for i, data in bus.frames()[since:] if i == wanted]


def wait_payloads(bus, frame_type, count, since=0, **chassis):
    """Waits until `count` frames of the type have arrived after index `since`; returns them all."""
    def enough():
        found = payloads(bus, frame_type, since=since, **chassis)
        return found if len(found) >= count else None
    return wait_until(enough, what=f"{count} frames of type {frame_type:02X} {chassis or ''}")


def wait_payload(bus, frame_type, payload, since=0, **chassis):
    """Waits for one payload of a frame type after index `since`; returns the payloads from there."""
    def seen():
        found = payloads(bus, frame_type, since=since, **chassis)
        return found if payload in found else None
    return wait_until(seen, what=f"{ident(frame_type, **chassis)}#{payload}")


def le32(data_hex, byte):
    return struct.unpack_from("<i", bytes.fromhex(data_hex), byte)[0]


def le16(data_hex, byte):
    return struct.unpack_from("<h", bytes.fromhex(data_hex), byte)[0]


@pytest.fixture
def raw(vcan, raw_can):
    return raw_can(vcan)


# How often the test repeats a command frame to the simulator (the node repeats its speed commands
# every 10 ms; the emulated VM makes a test thread slower).
COMMAND_PERIOD = 0.05


def settle(bus, frame_type=0xB1, count=10, **chassis):
    """Index of the bus position after `count` more frames of a type have arrived: by then the
    simulator has handled whatever was sent before this call."""
    start = len(bus.frames())
    wait_payloads(bus, frame_type, count, since=start, **chassis)
    return len(bus.frames())


# --- heartbeat and binding -------------------------------------------------------------------------

NOT_A_BIND_REQUEST = [
    "0105C303#0105C302",  # last byte not 1
    "0105C303#0106C301",  # payload names another model
    "0105C303#0105C401",  # payload names another number
    "0105C303#0205C301",  # payload names another class
    "0105C303#0105C3",    # too short
    "0105C303#",          # empty
    "0105C303#R",         # remote frame
    "0105C403#0105C401",  # addressed to number C4
    "0106C303#0106C301",  # addressed to model 6
    "0205C303#0105C301",  # class 2
    "503#0105C301",       # standard identifier
]


def test_bind_flag_is_0_until_a_bind_request_addressed_to_it(vcan, candump, sim, raw):
    bus = candump(vcan)
    p = sim("--verbose", "--status-interval", "0.2")
    assert set(wait_payloads(bus, 0xB0, 3)) == {"00"}

    for text in NOT_A_BIND_REQUEST:
        raw.send(text)
    after_bad = settle(bus, 0xB0, count=5)
    assert set(payloads(bus, 0xB0)) == {"00"}, "a frame that is no bind request bound it"

    cansend(vcan, "0105C303#0105C301")
    bound_at = bus.wait_for_frame(ident(0xB0) + "#01")
    assert bound_at > after_bad
    later = wait_payloads(bus, 0xB0, 5, since=bound_at)
    assert set(later) == {"01"}, "the bind flag went back to 0"

    p.wait_output("bound=yes")
    out = p.stdout()
    assert "rx 0105C303#0105C301" in out
    assert "tx 0105C3B0#01" in out
    assert "bound=no mode=Standby" in out


# --- status: mode and brake ------------------------------------------------------------------------

# Status payload: alarm, mode, battery (0.1 V, little-endian), aux 1, 0, brake, aux 2.
STANDBY = "0000F00000000000"  # 24.0 V


@pytest.mark.parametrize("args, status", [
    ([], STANDBY),
    (["--initial-mode", "CanBusControl"], "0002F00000000000"),
    (["--initial-mode", "3"], "0003F00000000000"),
    (["--hold-remote"], "0001F00000000000"),
    (["--battery-voltage", "25.2"], "0000FC0000000000"),
    (["--errors", "3,0,0,0,0"], "0100F00000000000"),  # an error raises the alarm
])
def test_initial_status(vcan, candump, sim, args, status):
    bus = candump(vcan)
    sim(*args)
    assert set(wait_payloads(bus, 0xB1, 5)) == {status}


# (control frame, status afterwards); None: ignored, the status stays as it was.
CONTROL_SEQUENCE = [
    ("0105C311#02000000", "0002F00000000000"),  # CanBusControl
    ("0105C311#02000100", "0002F00000000100"),  # brake on
    ("0105C311#04000000", None),                # no such mode
    ("0105C311#00020000", None),                # flag 2
    ("0105C311#000000", None),                  # too short
    ("0105C411#03000000", None),                # another chassis
    ("0105C311#03010001", "0003F00001000001"),  # FollowControl, both aux flags
    ("0105C311#00000000", STANDBY),
]


def test_mode_and_brake_follow_control_frames(vcan, candump, sim, raw):
    bus = candump(vcan)
    sim()
    assert set(wait_payloads(bus, 0xB1, 3)) == {STANDBY}
    current = STANDBY
    for text, status in CONTROL_SEQUENCE:
        mark = len(bus.frames())
        if text == "0105C311#02000000":
            cansend(vcan, text)  # the control frame as the node sends it
        else:
            raw.send(text)
        if status is None:
            settle(bus)
            assert set(payloads(bus, 0xB1, since=mark)) == {current}, f"{text} changed the status"
            continue
        changed = wait_payload(bus, 0xB1, status, since=mark).index(status)
        settle(bus)
        after = payloads(bus, 0xB1, since=mark)
        # Before the change only the old status, and once changed it stays.
        assert set(after[:changed]) <= {current}
        assert set(after[changed:]) == {status}
        current = status


def test_hold_remote_ignores_control_frames(vcan, candump, sim):
    bus = candump(vcan)
    sim("--hold-remote")
    wait_payloads(bus, 0xB1, 3)
    cansend(vcan, "0105C311#02000100")
    settle(bus)
    assert set(payloads(bus, 0xB1)) == {"0001F00000000000"}


# --- motion -----------------------------------------------------------------------------------------

def wheels_a(bus, since=0, **chassis):
    return [(le32(d, 0), le32(d, 4)) for d in payloads(bus, 0xB3, since=since, **chassis)]


def test_speed_commands_move_the_wheels_only_when_bound_and_in_canbus_control(
        vcan, candump, sim, raw, tmp_path):
    truth_file = tmp_path / "truth.json"
    bus = candump(vcan)
    sim("--truth-file", truth_file)
    wait_payloads(bus, 0xB3, 3)
    forward = ident(0x12) + "#F401000000000000"  # 0.5 m/s

    def commands_do_not_move(setup):
        setup()
        mark = len(bus.frames())
        with raw.repeating(forward, COMMAND_PERIOD):
            # Enough commands and wheel frames for any motion to show.
            bus.wait_for(lambda f: sum(1 for i, _ in f[mark:] if i == ident(0x12)) >= 10,
                         what="ten speed commands")
            wait_payloads(bus, 0xB3, 20, since=mark)
        assert set(wheels_a(bus)) == {(0, 0)}, f"moved after {setup.__doc__}"

    def nothing():
        """no bind, Standby"""

    def canbus_unbound():
        """CanBusControl without a bind"""
        raw.send("0105C311#02000000")

    def bound_standby():
        """a bind, back in Standby"""
        raw.send("0105C311#00000000")
        cansend(vcan, "0105C303#0105C301")
        bus.wait_for_frame(ident(0xB0) + "#01")

    def brake():
        """CanBusControl with the brake on"""
        raw.send("0105C311#02000100")
        bus.wait_for_frame(ident(0xB1) + "#0002F00000000100")

    for setup in (nothing, canbus_unbound, bound_standby, brake):
        commands_do_not_move(setup)

    cansend(vcan, "0105C311#02000000")
    bus.wait_for_frame(ident(0xB1) + "#0002F00000000000")
    mark = len(bus.frames())
    with raw.repeating(forward, COMMAND_PERIOD):
        wait_until(lambda: any(r1 > 300 for r1, _ in wheels_a(bus, since=mark)),
                   what="wheel 1 past 300 mm")
    stop_mark = len(bus.frames())
    # Straight ahead: both wheels alike, never backwards.
    travelled = wheels_a(bus, since=mark)
    assert all(r1 == r2 for r1, r2 in travelled)
    assert [r1 for r1, _ in travelled] == sorted(r1 for r1, _ in travelled)
    assert "F401000000000000" in payloads(bus, 0xB2, since=mark)

    # The last command goes stale: the chassis stops by itself and stays put.
    wait_payload(bus, 0xB2, "0000000000000000", since=stop_mark)
    rest = settle(bus, 0xB3, count=5)
    settle(bus, 0xB3, count=20)
    still = set(wheels_a(bus, since=rest))
    assert len(still) == 1, f"still moving: {sorted(still)[:5]}"
    (r1, r2), = still

    # The ground truth agrees with the wheels: x = mean travel, no turning.
    def truth_at_rest():
        t = read_truth(truth_file)
        return t if t and t["wheels"][:2] == [r1, r2] else None
    truth = wait_until(truth_at_rest, what="the truth file at rest")
    assert truth["bound"] and truth["mode"] == "CanBusControl" and not truth["brake"]
    assert truth["x"] == pytest.approx((r1 + r2) / 2000, abs=0.001)
    assert truth["y"] == pytest.approx(0, abs=1e-9) and truth["yaw"] == pytest.approx(0, abs=1e-9)

    # Turning on the spot: wheel 1 back, wheel 2 forward by the same amount.
    mark = len(bus.frames())
    with raw.repeating(ident(0x12) + "#00000000F4010000", COMMAND_PERIOD):  # 0.5 rad/s
        wait_until(lambda: any(b - r2 > 100 for _, b in wheels_a(bus, since=mark)),
                   what="wheel 2 100 mm further")
    for a, b in wheels_a(bus, since=mark):
        assert abs((a - r1) + (b - r2)) <= 1
        assert a <= r1 and b >= r2


def test_lag_makes_starts_and_stops_gradual(vcan, candump, sim, raw):
    bus = candump(vcan)
    sim("--lag", "0.3")
    wait_payloads(bus, 0xB3, 3)
    cansend(vcan, "0105C303#0105C301")
    bus.wait_for_frame(ident(0xB0) + "#01")
    raw.send("0105C311#02000000")
    bus.wait_for_frame(ident(0xB1) + "#0002F00000000000")

    def speeds(since, until=None):
        frames = bus.frames()[since:until]
        return [le16(data, 0) / 1000 for i, data in frames if i == ident(0xB2)]

    mark = len(bus.frames())
    with raw.repeating(ident(0x12) + "#F401000000000000", 0.05):  # 0.5 m/s
        wait_until(lambda: any(v >= 0.49 for v in speeds(mark)), what="the chassis near 0.5 m/s")
    stop_mark = len(bus.frames())
    start = [v for v in speeds(mark, stop_mark) if v > 0]
    # It picks up speed step by step (about 30 steps of 10 ms to 63 %), never beyond the command.
    assert start == sorted(start) and max(start) <= 0.5
    assert sum(1 for v in start if v < 0.45) >= 5, start

    # The command goes stale (it holds until then): from its top speed on it slows down the same
    # way instead of stopping dead.
    wait_payload(bus, 0xB2, "0000000000000000", since=stop_mark)
    speeds_after = speeds(stop_mark)
    moving = speeds_after[: speeds_after.index(0.0)]
    stop = moving[moving.index(max(moving)):]
    assert stop == sorted(stop, reverse=True), stop
    assert sum(1 for v in stop if v < 0.45) >= 5, stop


# (model, command, wheel frame B sent, motion feedback): linear x 0.5 m/s, linear y 0.2 m/s and
# 0.3 rad/s as the chassis can follow them; Ackerman: steering angle (mrad) in bytes 4-5.
ACKERMAN_STEERING = round(math.atan(0.3 * 0.535 / 0.5) * 1000)
MOTION_BY_MODEL = [
    (5, "F401C8002C010000", False, "F40100002C012C01"),
    (6, "F401C8002C010000", True, "F40100002C012C01"),
    (7, "F401C8002C010000", True, "F401C8002C012C01"),
    (11, "F401C8002C010000", True,
     "F4010000" + struct.pack("<h", ACKERMAN_STEERING).hex().upper() + "2C01"),
]


@pytest.mark.parametrize("model, command, has_b, feedback", MOTION_BY_MODEL,
                         ids=[str(m[0]) for m in MOTION_BY_MODEL])
def test_motion_feedback_and_wheel_frames_by_model(vcan, candump, sim, raw, model, command, has_b,
                                                   feedback):
    bus = candump(vcan)
    sim("--initial-mode", "CanBusControl", model=model)
    wait_payloads(bus, 0xB0, 1, model=model)  # listening by now
    raw.send(ident(0x03, model) + "#" + ident(0x03, model)[:6] + "01")
    bus.wait_for_frame(ident(0xB0, model) + "#01")
    mark = len(bus.frames())
    with raw.repeating(ident(0x12, model) + "#" + command, COMMAND_PERIOD):
        wait_payload(bus, 0xB2, feedback, since=mark, model=model)
        wait_payloads(bus, 0xB3, 10, since=mark, model=model)
    assert len(set(payloads(bus, 0xB3, model=model, since=mark))) > 1, "wheels A did not move"
    if has_b:
        assert len(set(payloads(bus, 0xB4, model=model, since=mark))) > 1, "wheels B did not move"
    else:
        assert payloads(bus, 0xB4, model=model) == []


# --- errors -----------------------------------------------------------------------------------------

def test_clear_error_frame_clears_the_reported_errors(vcan, candump, sim, raw):
    bus = candump(vcan)
    sim("--errors", "3,0,7,0,1")
    assert set(wait_payloads(bus, 0xBA, 2)) == {"0300070001000000"}
    for text in ("0105C304#CD", "0105C304#", "0105C404#CC", "0105C304#R"):
        raw.send(text)
    settle(bus, 0xBA, count=3)
    assert set(payloads(bus, 0xBA)) == {"0300070001000000"}, "cleared by a frame that is no clear"
    assert set(payloads(bus, 0xB1)) == {"0100F00000000000"}

    cansend(vcan, "0105C304#CC")
    cleared = bus.wait_for_frame(ident(0xBA) + "#0000000000000000")
    settle(bus, 0xBA, count=3)
    assert set(payloads(bus, 0xBA, since=cleared)) == {"0000000000000000"}
    bus.wait_for_frame(ident(0xB1) + "#" + STANDBY)


# --- identity ---------------------------------------------------------------------------------------

def test_unknown_model_needs_allow_unknown_model(vcan, candump, sim):
    bus = candump(vcan)
    refused = sim("--model", "4")
    assert refused.proc.wait(DEADLINE) == 2
    assert "0x4 is not in the robot model table" in refused.stderr()

    sim("--model", "4", "--allow-unknown-model", "--number", "1")
    bus.wait_for_frame("010401B0#00")
    assert all(i.startswith("010401") for i, _ in bus.frames())


def test_second_chassis_talks_and_binds_on_its_own(vcan, candump, sim):
    bus = candump(vcan)
    sim("--second-chassis", "6:1", "--second-chassis", "0xE3:0x22")
    for model, number in ((6, 1), (0xE3, 0x22)):
        for frame_type in (0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xBA):
            wait_payloads(bus, frame_type, 1, model=model, number=number)
    cansend(vcan, "01060103#01060101")
    bound = bus.wait_for_frame(ident(0xB0, 6, 1) + "#01")
    settle(bus, 0xB0, count=3)
    assert set(payloads(bus, 0xB0, since=bound)) == {"00"}
    assert set(payloads(bus, 0xB0, 0xE3, 0x22)) == {"00"}


def candump_times(bus, frame_ident):
    """Reception times of one identifier's frames from candump -L's timestamps."""
    times = []
    for line in bus.lines():
        m = re.match(r"\((\d+\.\d+)\) \S+ ([0-9A-F]+)#", line)
        if m and m.group(2) == frame_ident:
            times.append(float(m.group(1)))
    return times


def test_silence_stops_the_main_chassis_only_for_a_while(vcan, candump, sim):
    bus = candump(vcan)
    p = sim("--silent-after", "1", "--silent-for", "3", "--second-chassis", "6:1")
    main_hb, second_hb = ident(0xB0), ident(0xB0, 6, 1)

    def gap_closed():
        times = candump_times(bus, main_hb)
        gaps = [b - a for a, b in zip(times, times[1:])]
        return max(gaps, default=0) > 2.0 and times[-1] - times[gaps.index(max(gaps)) + 1] > 0.5
    wait_until(gap_closed, timeout=DEADLINE * 2, what="a silent spell and frames again")
    times = candump_times(bus, main_hb)
    gaps = [b - a for a, b in zip(times, times[1:])]
    start, end = times[gaps.index(max(gaps))], times[gaps.index(max(gaps)) + 1]
    # The second chassis went on meanwhile.
    assert any(start < t < end for t in candump_times(bus, second_hb))
    assert p.proc.poll() is None


# --- malformed input and exits ----------------------------------------------------------------------

# Frames of the node's types and unknown types addressed to the chassis, with payloads of every
# length class, and frames of no chassis at all.
MALFORMED = [f"0105C3{t:02X}#{d}" for t in (0x03, 0x04, 0x11, 0x12, 0x00, 0xFF)
             for d in ("", "R", "FF", "FFFFFFFFFFFFFFFF")] + ["7FF#", "1FFFFFFF#00", "0#R"]


def test_malformed_frames_change_nothing_and_never_crash_it(vcan, candump, sim, raw):
    bus = candump(vcan)
    p = sim()
    wait_payloads(bus, 0xB0, 1)
    for _ in range(3):
        for text in MALFORMED:
            raw.send(text)
    mark = settle(bus)
    assert p.proc.poll() is None
    assert set(payloads(bus, 0xB1)) == {STANDBY}
    assert set(payloads(bus, 0xB0)) == {"00"}
    assert set(payloads(bus, 0xB3)) == {"0000000000000000"}
    # Still listening.
    cansend(vcan, "0105C303#0105C301")
    bus.wait_for_frame(ident(0xB0) + "#01")
    assert mark > 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_exits_0_on_a_termination_signal(vcan, candump, sim, sig):
    bus = candump(vcan)
    p = sim()
    wait_payloads(bus, 0xB0, 2)
    assert p.stop(sig) == 0
    assert "dalvane_chassis_sim: stopped" in p.stdout()


def test_duration_ends_it_with_status_0(vcan, sim):
    p = sim("--duration", "1")
    assert p.proc.wait(DEADLINE) == 0
    assert "bound=no mode=Standby" in p.stdout()


def test_missing_device_fails(spawn):
    p = spawn([build_exe("dalvane_chassis_sim"), "--device", "dvnosuch0"], name="nosuch")
    assert p.proc.wait(DEADLINE) == 1
    assert "cannot open CAN device dvnosuch0" in p.stderr()


# --- against the node --------------------------------------------------------------------------------

@pytest.mark.parametrize("model", [5, 6, 7, 11])
def test_node_odometry_follows_the_ground_truth_of_a_driven_path(start_node, sim, tmp_path,
                                                                 model):
    node = start_node()
    truth_file = tmp_path / "truth.json"
    sim("--drive-path", "--drive-path-laps", "1", "--hold-remote", "--truth-file", truth_file,
        model=model)

    def truth():
        return read_truth(truth_file)
    segments, largest_yaw = set(), [0.0]

    def done():
        t = truth()
        if t and t["path"]:
            segments.add(t["path"]["segment"])
            largest_yaw[0] = max(largest_yaw[0], abs(t["yaw"]))
        return t if t and t["path"] and t["path"]["segment"] == "done" else None
    # The drive lasts about 20 s; the emulated VM may slow everything down.
    end = wait_until(done, timeout=DEADLINE * 6, interval=0.2, what="the end of the drive")
    assert node.proc.poll() is None, node.output()[-2000:]
    assert {"forward", "stop"} <= segments
    # It went somewhere and turned on the way, so agreement means something.
    assert math.hypot(end["x"], end["y"]) > 0.5 and largest_yaw[0] > 0.5

    x, y, yaw = odom_pose(node.env)
    assert x == pytest.approx(end["x"], abs=0.02)
    assert y == pytest.approx(end["y"], abs=0.02)
    assert math.remainder(yaw - end["yaw"], 2 * math.pi) == pytest.approx(0, abs=0.02)
