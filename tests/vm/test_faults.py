"""Faults and floods against the whole dalvane node on a real kernel CAN stack with a real roscore:
the interface going down while the node drives, a chassis flooding its feedback frames, /cmd_vel
and /vehicle_control flooded with valid and malformed requests, and termination signals under
load. The floods run on both buses (vcan and the test VM's CAN controller pair); the silent
chassis is in test_whole_node.py. The chassis is the chassis simulator, or cansend and
can_flooder where the frames must be exact; fault_peer is the ROS side (listening on
/odom and /vehicle_state, or flooding the two command topics). Each test writes what it measured
as JSON to $DALVANE_BUILD_DIR/figures/faults-<test>.json and prints it."""

import contextlib
import json
import os
import re
import signal
import subprocess
import threading
import time
import xmlrpc.client
from pathlib import Path

import pytest
from chassis import (CONTROL, HEARTBEAT_BOUND, MODEL, NODE_FRAME_TYPES, NUMBER, OFFLINE, READY,
                     SPEED, STATUS, STATUS_CANBUS, ZERO_SPEED, ident, wheel_a)
from conftest import (DEADLINE, ROSCORE_DEADLINE, assert_running, build_exe, cansend, drive,
                      wait_until)
from toml_reader import loads as toml_loads

DECODE_ERROR = "Failed to decode vehicle control message: "
SEND_IO_ERROR = "IO error happened trying to send can frame: Network is down"
# fault_peer's final requests: /cmd_vel linear.x 0.123, angular.z -0.456; brake on in CanBusControl.
FINAL_SPEED = "7B00000038FE0000"
FINAL_CONTROL_FRAME = "02000100"
MALFORMED_TEXTS = ['{"mode":"standby"}', '{"break":1}', "", '{"mode":"Standby"}x', "[null,true]",
                   "not json"]
MIB = 1024 * 1024


def vm_rss(pid):
    """VmRSS of a process in bytes."""
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class RssSampler:
    """Samples a process' VmRSS once a second in the background: (monotonic time, bytes)."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            with contextlib.suppress(OSError, AssertionError):
                self.samples.append((time.monotonic(), vm_rss(self.pid)))
            self._stop.wait(1.0)

    def stop(self):
        self._stop.set()
        self._thread.join(DEADLINE)
        return self.samples


def rate_and_gap(times):
    """Frames per second over the span of times, the longest gap between two of them, and how many
    gaps exceed 100 ms (ten periods of the checker)."""
    if len(times) < 2:
        return 0.0, float("inf"), 0
    gaps = [b - a for a, b in zip(times, times[1:])]
    return (len(times) - 1) / (times[-1] - times[0]), max(gaps), sum(g > 0.1 for g in gaps)


def assert_speed_commands_kept_coming(bus, rate, gap, figures, machine_stall=0.0):
    """About one speed command every 10 ms, loosely: the emulated machine is slow and loaded, and
    when the host deschedules it, every process in it stalls alike (machine_stall, measured on
    another process' frames). The gaps count only when candump lost nothing."""
    assert rate > 20.0, figures
    if bus.dropped() == 0:
        assert gap < max(2.0, machine_stall + 1.0), figures


# --- fixtures --------------------------------------------------------------------------------------

@pytest.fixture
def capture(bus_on):
    """candump of the node's frames and the given chassis frame types only, filtered in the
    kernel, for runs where all the chassis' frames would swamp candump: `capture(can_bus, 0xB1)`
    or `capture("vcan0")`."""
    def start(where, *chassis_types):
        types = sorted(NODE_FRAME_TYPES | set(chassis_types))
        return bus_on(where, ",".join("%s:1FFFFFFF" % ident(t) for t in types))
    return start


def node_messages_received(roscore):
    """Messages roscpp in the node has received per subscribed topic (its getBusStats)."""
    master = xmlrpc.client.ServerProxy(roscore.uri)
    code, _, uri = master.lookupNode("/test_faults", "/dalvane")
    assert code == 1
    stats = xmlrpc.client.ServerProxy(uri).getBusStats("/test_faults")
    # roscpp answers [publish stats, subscribe stats] without the usual status code and message;
    # a subscription row is [topic, [[connection id, bytes, messages received, drops, 0], ...]].
    if isinstance(stats[0], int):
        assert stats[0] == 1, stats
        stats = stats[2]
    return {row[0]: (sum(int(link[2]) for link in row[1]), sum(int(link[3]) for link in row[1]))
            for row in stats[1]}


# --- 1. the interface goes down while the node drives -----------------------------------------------

def _read_only_dir(path):
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "dalvane-ro", str(path)],
                             capture_output=True, text=True)
    assert mounted.returncode == 0, mounted.stderr
    return path


REPORT_NAME = re.compile(r"report-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                         r"[0-9a-f]{12}\.toml")


@pytest.mark.parametrize("tmpdir_kind", ["writable", "missing", "read-only"])
def test_interface_down_while_driving_crashes_with_a_report(start_node, bus, sim, vcan,
                                                            tmp_path, record_figures, tmpdir_kind):
    crash_dir = tmp_path / "crash"
    if tmpdir_kind == "writable":
        crash_dir.mkdir()
    elif tmpdir_kind == "read-only":
        _read_only_dir(crash_dir)
    try:
        node = start_node(env={"TMPDIR": str(crash_dir)})
        drive(node, bus, sim)
        # Well into driving: a steady stream of speed commands.
        wait_until(lambda: len(bus.payloads(SPEED)) >= 30, what="30 speed commands")
        speeds_before = len(bus.payloads(SPEED))

        down = subprocess.run(["ip", "link", "set", vcan, "down"], capture_output=True, text=True)
        t_down = time.monotonic()
        assert down.returncode == 0, down.stderr
        # Nothing hangs: the next send fails and the crash hook ends the process.
        try:
            status = node.proc.wait(DEADLINE * 2)
        except subprocess.TimeoutExpired:
            raise AssertionError("the node did not end after its interface went down:\n"
                                 + node.output()[-3000:]) from None
        seconds_to_exit = time.monotonic() - t_down
        err = node.stderr()
        assert status == 1, (status, err[-3000:])

        reason = SEND_IO_ERROR
        head = ("dalvane had a problem and crashed with reason: \n\n" + reason +
                "\nPlease check the crash reason to make sure you are using this program correctly."
                "\n\n")
        advice = ("You can check the FAQ section on the MAVRELO official documentation site for "
                  "potential causes.\n\n")
        assert head + advice in err, err[-3000:]
        assert err.count(" had a problem and crashed with reason: ") == 1
        report_line = re.search(r'Generated report file at "([^"]*)"\. \n\n', err)
        assert report_line, err[-3000:]
        assert err.endswith(report_line.group(0)), "the notice is the last output"
        assert "\x1b[" not in err, "no colour without a terminal"

        reports = sorted(crash_dir.glob("report-*.toml")) if crash_dir.is_dir() else []
        if tmpdir_kind == "writable":
            assert len(reports) == 1, reports
            assert report_line.group(1) == str(reports[0])
            assert REPORT_NAME.fullmatch(reports[0].name)
            text = reports[0].read_text()
        else:
            assert reports == []
            assert report_line.group(1) == "<Failed to store file to disk>"
            # The report went to standard error instead, ahead of the notice.
            text = err[:err.index(head)]
            text = text[text.index('name = "dalvane"'):]
        report = toml_loads(text)
        assert list(report) == ["name", "operating_system", "crate_version", "explanation",
                                "cause", "method", "backtrace"]
        assert report["name"] == "dalvane" and report["crate_version"] == "0.1.0"
        assert report["cause"] == reason
        assert report["method"] == "Panic"
        assert re.fullmatch(r"Panic occurred in file '[^']+' at line \d+\n", report["explanation"])
        assert report["backtrace"].startswith("   0: ")
        # Symbolised: frames carry function names and the node's own source lines.
        assert re.search(r"^ +\d+: +0x[0-9a-f]+ - crash_report::", report["backtrace"], re.M), text
        assert re.search(r"^ +at \S+/(src|can_utils)/\w+\.cpp:\d+$", report["backtrace"], re.M), text
    finally:
        if tmpdir_kind == "read-only":
            subprocess.run(["umount", str(crash_dir)], capture_output=True)

    record_figures("interface-down-" + tmpdir_kind, {
        "tmpdir": tmpdir_kind,
        "exit_status": status,
        "seconds_from_link_down_to_exit": round(seconds_to_exit, 3),
        "speed_frames_before_link_down": speeds_before,
        "report_file_written": bool(reports),
        "read_error_lines": err.count("Err reading next from rx "),
    })


# --- 3. a chassis floods its feedback frames ---------------------------------------------------------

CAN_FLOOD_SECONDS = 20.0
CAN_FLOOD_FRAMES = [
    HEARTBEAT_BOUND,
    ident(0xB1) + "#0002F00000000000",          # CanBusControl, 24.0 V
    ident(0xB2) + "#6400000032000000",          # 0.1 m/s, 0.05 rad/s
    wheel_a(1000, 1000),                        # standing still
    ident(0xBA) + "#0000000000",
    ident(0xB1) + "#0002F10000000000",          # 24.1 V
    ident(0xB7) + "#01",                        # a type the node ignores
    ident(0xB0, model=0x06, number=0x01) + "#01",  # another chassis, filtered out by the kernel
]
FINAL_FRAMES = [
    ident(0xB1) + "#0102090100000000",          # alarm, CanBusControl, 26.5 V
    ident(0xBA) + "#0102030405",
    ident(0xB2) + "#2C01000000000000",          # 0.3 m/s
    wheel_a(1100, 1100),                        # 0.1 m forward
]
FINAL_STATE = {"alarm": True, "break": False, "mode": "CanBusControl", "battery_voltage": 26.5,
               "vehicle_errors": {"motor_error": 1, "driver_error": 2, "communication_error": 3,
                                  "other_error": 4, "power_error": 5},
               "id": {"class": 1, "model": MODEL, "number": NUMBER}}


def node_filter_matches(dev):
    """How many frames the kernel has passed to the node's main-chassis receive filter
    (/proc/net/can/rcvlist_fil, column "matches"); frames its full socket buffer then drops are
    included. None where the kernel does not show it."""
    # The kernel stores the identifier masked, with the extended-frame flag only if the mask has
    # it, and prints it without leading zeros when the flag is not set.
    plain_id = 0x01 << 24 | MODEL << 16 | NUMBER << 8
    wanted = {plain_id, 0x80000000 | plain_id}
    with contextlib.suppress(OSError):
        total = None
        for line in Path("/proc/net/can/rcvlist_fil").read_text().splitlines():
            fields = line.split()
            with contextlib.suppress(ValueError):
                if len(fields) >= 6 and fields[0] == dev and int(fields[1], 16) in wanted:
                    total = (total or 0) + int(fields[5])
        return total
    return None


@pytest.fixture
def keep_alive(can_bus, raw_can):
    """Sends a frame of a type the node ignores every 200 ms, so the chassis never counts as
    offline while a test looks at the state after a flood, without touching that state. One the
    flooded interface refuses (ENOBUFS) is dropped: the next comes 200 ms later."""
    with raw_can(can_bus.chassis).repeating(ident(0xB7) + "#01", 0.2, retry=False):
        yield


def test_can_flood_of_feedback_frames(start_node, capture, listener, can_bus, spawn, keep_alive,
                                      record_figures):
    bus = capture(can_bus)
    node = start_node(can_bus.node)
    peer = listener()
    for text in (HEARTBEAT_BOUND, HEARTBEAT_BOUND, STATUS_CANBUS):
        cansend(can_bus.chassis, text)
    node.wait_output(READY)
    rss_before = vm_rss(node.proc.pid)
    output_before = len(node.output())
    matched_before = node_filter_matches(can_bus.node)

    t_start = time.time()
    flood = spawn([build_exe("can_flooder"), can_bus.chassis, str(CAN_FLOOD_SECONDS),
                   *CAN_FLOOD_FRAMES],
                  name="can_flooder")
    sampler = RssSampler(node.proc.pid)
    # Odometry starts within the flood (its wheel frames), so /odom is flowing in the middle.
    first = peer.wait(lambda s: s["odom"] > 0 and s["wall"] > t_start + 5.0,
                      "/odom during the flood", timeout=DEADLINE * 2)
    wait_until(lambda: flood.proc.poll() is not None, CAN_FLOOD_SECONDS + DEADLINE * 2,
               what="the end of the CAN flood")
    t_end = time.time()
    last = peer.fresh()
    samples = sampler.stop()
    assert flood.proc.returncode == 0, flood.output()
    sent = json.loads(flood.stdout().strip().splitlines()[-1])
    assert_running(node)

    speed_times = [t for t, _ in bus.payloads(SPEED, since=t_start + 5.0, until=t_end)]
    speed_rate, speed_gap, long_gaps = rate_and_gap(speed_times)
    window = last["wall"] - first["wall"]
    odom_rate = (last["odom"] - first["odom"]) / window
    state_rate = (last["state"] - first["state"]) / window
    rss_after = vm_rss(node.proc.pid)
    matched = node_filter_matches(can_bus.node)
    matched = matched - matched_before if matched is not None and matched_before is not None \
        else None

    # Right after the flood the state is the flood's own: its status, errors and velocity, the
    # robot standing still at the origin.
    after_flood = json.loads(last["last_state"])
    assert after_flood["battery_voltage"] in (24.0, 24.1), after_flood
    assert after_flood == dict(FINAL_STATE, alarm=False, battery_voltage=after_flood[
        "battery_voltage"], vehicle_errors=dict.fromkeys(FINAL_STATE["vehicle_errors"], 0))
    assert last["odom_position"] == [0.0, 0.0, 0.0] and last["odom_linear_x"] == 0.1, last
    # Then the final frames, each of which must show.
    for text in FINAL_FRAMES:
        cansend(can_bus.chassis, text)
    final = peer.wait(lambda s: json.loads(s["last_state"] or "null") == FINAL_STATE
                      and abs(s["odom_position"][0] - 0.1) < 1e-9 and s["odom_linear_x"] == 0.3,
                      "the final frames in /vehicle_state and /odom")
    node_output = node.output()[output_before:]
    figures = {
        "flood_seconds": sent["seconds"],
        "flood_frames_sent": sent["sent"],
        "flood_frames_per_second": sent["rate"],
        "flood_enobufs": sent["enobufs"],
        "flood_frames_passed_to_node_by_its_filter": matched,
        "odom_per_second_during_flood": round(odom_rate, 1),
        "vehicle_state_per_second_during_flood": round(state_rate, 1),
        "speed_frames_per_second_during_flood": round(speed_rate, 1),
        "longest_gap_between_speed_frames_s": round(speed_gap, 3),
        "gaps_over_100ms_between_speed_frames": long_gaps,
        "candump_dropped_frames": bus.dropped(),
        "rss_before_bytes": rss_before,
        "rss_after_bytes": rss_after,
        "rss_max_during_bytes": max(r for _, r in samples),
        "rss_samples": len(samples),
    }
    record_figures("can-flood-" + can_bus.kind, figures)

    assert sent["sent"] > 1000, sent
    assert_speed_commands_kept_coming(bus, speed_rate, speed_gap, figures)
    assert odom_rate > 10.0 and state_rate > 2.0, figures
    assert rss_after - rss_before < 16 * MIB, figures
    assert final["odom_position"][1] == 0.0
    # A flood of plausible frames is handled quietly.
    assert "odom-delta" not in node_output and OFFLINE not in node_output, node_output[-2000:]
    assert_running(node)


# --- 4. /cmd_vel and /vehicle_control flooded ----------------------------------------------------------

ROS_FLOOD_SECONDS = 60.0


def test_command_topics_flooded_with_valid_and_malformed_requests(start_node, capture, sim,
                                                                   flooder, roscore, can_bus,
                                                                   record_figures):
    bus = capture(can_bus, 0xB1)  # the chassis' status shows whether it follows the control frames
    node = start_node(can_bus.node)
    drive(node, bus, sim, device=can_bus.chassis)
    flood = flooder(5000, 1000, ROS_FLOOD_SECONDS, malformed=True)
    flood.process.wait_output("advertised", timeout=ROSCORE_DEADLINE)
    rss_before = vm_rss(node.proc.pid)
    received_before = node_messages_received(roscore)
    flood.go()
    sampler = RssSampler(node.proc.pid)
    done = flood.result(ROS_FLOOD_SECONDS + DEADLINE * 3)
    samples = sampler.stop()
    assert_running(node)
    t_first = done["cmd_vel_last_wall"] - done["cmd_vel_seconds"]
    t_last = done["cmd_vel_last_wall"]

    # After the last /cmd_vel the final speed stays in force for 250 ms, then zeros stop the robot.
    t_zero = wait_until(lambda: next((t for t, p in bus.payloads(SPEED, since=t_last)
                                      if p == ZERO_SPEED), None),
                        DEADLINE, what="a zero speed command after the flood")
    # Two seconds of the node's own beats (a speed command every 10 ms) for the rest to settle.
    bus.wait_count(lambda f: f.startswith(SPEED), 200, since=t_zero, timeout=DEADLINE * 2,
                   what="200 speed commands after the stop")
    received_after = node_messages_received(roscore)
    rss_after = vm_rss(node.proc.pid)
    speeds = bus.payloads(SPEED, since=t_first)
    moving = [(t, p) for t, p in speeds if p != ZERO_SPEED]
    assert moving, "no speed command carried the flood's speeds"
    last_moving_t, last_moving = moving[-1]
    stop_delay = t_zero - t_last

    # Speed commands kept coming during the flood.
    during = [t for t, _ in speeds if t_first + 1.0 <= t <= t_last]
    speed_rate, speed_gap, long_gaps = rate_and_gap(during)
    # The chassis simulator's status frames in the same window: a stall of the whole (emulated)
    # machine shows there too.
    _, chassis_gap, chassis_long_gaps = rate_and_gap(
        [t for t, _ in bus.payloads(STATUS, t_first + 1.0, t_last)])
    # The same for the stop: a stall between the last command and the zero speed command delays
    # the zero by as much.
    status_times = [t for t, _ in bus.payloads(STATUS, t_last - 0.1, t_zero)]
    stop_stall = rate_and_gap(status_times)[1] if len(status_times) >= 2 else 0.0

    # The last valid /vehicle_control wins: the node asks for brake in CanBusControl, and the
    # chassis, which follows control frames, reports it; then the node has nothing to correct.
    controls = bus.payloads(CONTROL, since=t_first)
    settled = wait_until(lambda: next((t for t, p in bus.payloads(STATUS, since=t_last)
                                       if p[2:4] == "02" and p[12:14] == "01"), None),
                         DEADLINE, what="the chassis reporting the brake in CanBusControl")
    # Nothing to correct from then on: no control frame in the node's next 150 beats.
    until = bus.wait_count(lambda f: f.startswith(SPEED), 150, since=settled,
                           what="150 speed commands after the chassis settled")
    late_controls = bus.payloads(CONTROL, since=settled + 0.5, until=until)

    err = node.stderr()
    decode_errors = err.count(DECODE_ERROR)
    missing_errors = [text for text in MALFORMED_TEXTS
                      if (DECODE_ERROR + text + " because ") not in err]
    rss_peak = max(r for _, r in samples)

    def received(topic, which):
        """Messages of the flood that roscpp in the node received (0) or dropped (1)."""
        return (received_after.get(topic, (0, 0))[which]
                - received_before.get(topic, (0, 0))[which])

    mid = [r for t, r in samples if t >= samples[0][0] + ROS_FLOOD_SECONDS / 2]
    figures = {
        "flood_seconds": round(done["cmd_vel_seconds"], 3),
        "cmd_vel_sent": done["cmd_vel_sent"],
        "cmd_vel_rate_achieved_hz": round(done["cmd_vel_rate"], 1),
        "cmd_vel_received_by_node": received("/cmd_vel", 0),
        "cmd_vel_dropped_by_node_roscpp_queue": received("/cmd_vel", 1),
        "vehicle_control_sent": done["control_sent"],
        "vehicle_control_malformed_sent": done["control_malformed"],
        "vehicle_control_rate_achieved_hz": round(done["control_rate"], 1),
        "vehicle_control_received_by_node": received("/vehicle_control", 0),
        "vehicle_control_dropped_by_node_roscpp_queue": received("/vehicle_control", 1),
        "decode_errors_logged": decode_errors,
        "device_offline_lines": node.output().count(OFFLINE),
        "speed_frames_per_second_during_flood": round(speed_rate, 1),
        "longest_gap_between_speed_frames_s": round(speed_gap, 3),
        "gaps_over_100ms_between_speed_frames": long_gaps,
        "longest_gap_between_chassis_status_frames_s": round(chassis_gap, 3),
        "gaps_over_100ms_between_chassis_status_frames": chassis_long_gaps,
        "longest_chassis_stall_before_the_stop_s": round(stop_stall, 3),
        "candump_dropped_frames": bus.dropped(),
        "stop_delay_after_last_cmd_vel_s": round(stop_delay, 4),
        "last_moving_frame_after_last_cmd_vel_s": round(last_moving_t - t_last, 4),
        "rss_before_bytes": rss_before,
        "rss_after_bytes": rss_after,
        "rss_peak_bytes": rss_peak,
        "rss_growth_second_half_bytes": (max(mid) - mid[0]) if mid else None,
    }
    record_figures("ros-flood-" + can_bus.kind, figures)

    assert last_moving == FINAL_SPEED, (last_moving, figures)
    assert all(p == ZERO_SPEED for t, p in speeds if t > last_moving_t)
    # Never earlier than 250 ms (arrival is after publication); within 250 ms and a tick plus a
    # generous allowance for the emulated machine.
    assert 0.245 <= stop_delay < 0.26 + 1.5 + max(0.0, stop_stall - 0.1), figures
    assert_speed_commands_kept_coming(bus, speed_rate, speed_gap, figures,
                                      machine_stall=chassis_gap)
    assert controls and controls[-1][1] == FINAL_CONTROL_FRAME, controls[-5:]
    assert late_controls == [], late_controls[:5]
    assert decode_errors > 0 and not missing_errors, missing_errors
    assert decode_errors <= done["control_malformed"]
    assert rss_after - rss_before < 16 * MIB, figures
    assert_running(node)


# --- 5. termination signals under load ---------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_termination_signal_under_load_ends_silently(start_node, capture, flooder, vcan, spawn,
                                                     record_figures, sig):
    bus = capture(vcan)
    node = start_node()
    for text in (HEARTBEAT_BOUND, HEARTBEAT_BOUND, STATUS_CANBUS):
        cansend(vcan, text)
    node.wait_output(READY)
    # The chassis floods at once, so it never looks silent while the ROS flood connects.
    can_flood = spawn([build_exe("can_flooder"), vcan, "600", *CAN_FLOOD_FRAMES],
                      name="can_flooder")
    # /cmd_vel only: flooded control requests for other modes than the chassis reports would
    # make the node warn, legitimately, while this test needs it quiet.
    flood = flooder(5000, 0, 600, malformed=False)
    flood.go()
    # Under both floods the node drives on: speed commands with the flood's speeds.
    t_load = time.time()
    wait_until(lambda: len([1 for t, p in bus.payloads(SPEED, since=t_load) if p != ZERO_SPEED])
               >= 20, DEADLINE * 2, what="speed commands under load")
    # In this steady state the node prints nothing, so anything after the signal would be new.
    settled = node.output()
    bus.wait_count(lambda f: f.startswith(SPEED), 100, since=time.time(), timeout=DEADLINE * 2,
                   what="100 more speed commands under load")
    assert can_flood.proc.poll() is None and flood.process.proc.poll() is None
    quiet = node.output()
    assert quiet == settled, "the node printed under load: " + quiet[len(settled):][-2000:]

    os.kill(node.proc.pid, sig)
    t_signal = time.monotonic()
    try:
        status = node.proc.wait(DEADLINE)
    except subprocess.TimeoutExpired:
        raise AssertionError("the node did not end on %s" % sig.name) from None
    seconds_to_exit = time.monotonic() - t_signal
    record_figures("signal-" + sig.name, {
        "signal": sig.name,
        "exit_status": status,
        "seconds_from_signal_to_exit": round(seconds_to_exit, 3),
        "speed_frames_under_load_before_signal": len(bus.payloads(SPEED, since=t_load)),
    })
    assert status == 255
    assert node.output() == quiet, node.output()[len(quiet):]
