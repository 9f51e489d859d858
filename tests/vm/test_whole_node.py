"""The whole node on both buses: a vcan interface, and the test VM's two CAN controllers (emulated
SJA1000) on one emulated bus, the node on one and the chassis simulator on the other, where every
frame goes through a driver's transmit queue, a controller and the driver's echo. Each scenario
runs the same way on both, judged by candump's kernel receive times on the chassis' side and by
marker frames sent after the node's own."""

import math
import os
import platform
import signal
import time
from pathlib import Path

import pytest
from chassis import BIND_REQUEST, MODEL, NO_MESSAGE, NUMBER, OFFLINE, READY, SPEED, SPEED_ZERO
from conftest import (DEADLINE, ROSCORE_DEADLINE, assert_running, drive, odom_pose, read_truth,
                      wait_until)
CPU_WINDOW = 5.0  # seconds


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process, all its threads."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_node_finds_binds_and_drives_the_chassis_against_its_truth(can_bus, start_node, sim,
                                                                   bus_on, spawn, tmp_path,
                                                                   record_figures):
    bus = bus_on(can_bus)
    node = start_node(can_bus.node)
    truth_file = tmp_path / "truth.json"
    chassis = sim("--status-interval", "0", "--truth-file", truth_file, device=can_bus.chassis)

    def truth():
        return read_truth(truth_file)
    out = node.wait_output(READY)
    assert "Got heartbeat from type" in out and "number 0xC3" in out
    bus.wait_frame(BIND_REQUEST)
    wait_until(lambda: (t := truth()) and t["bound"] and t["mode"] == "CanBusControl",
               what="the chassis bound and in CanBusControl")
    bus.wait_frame(SPEED_ZERO)

    # Drive it through /cmd_vel; /odom must follow the chassis' true pose.
    pub = spawn(["rostopic", "pub", "-r", "20", "/cmd_vel", "geometry_msgs/Twist",
                 "{linear: {x: 0.3, y: 0.0, z: 0.0}, angular: {x: 0.0, y: 0.0, z: 0.5}}"],
                name="cmd_vel", env=node.env)
    try:
        # rostopic is a Python program: its start is slow in the emulated VM.
        bus.wait_payload(SPEED, "2C010000F4010000", timeout=ROSCORE_DEADLINE)  # 0.3 m/s, 0.5 rad/s
        wait_until(lambda: (t := truth()) and math.hypot(t["x"], t["y"]) > 0.4
                   and abs(t["yaw"]) > 0.5, timeout=DEADLINE * 2, interval=0.2,
                   what="the chassis to drive a curve")
        # A few seconds more of driving: the node's CPU while it is driven.
        started = (time.monotonic(), cpu_seconds(node.proc.pid), cpu_seconds(chassis.proc.pid))
        time.sleep(CPU_WINDOW)
        ended = (time.monotonic(), cpu_seconds(node.proc.pid), cpu_seconds(chassis.proc.pid))
    except AssertionError:
        print("truth:", truth(), "\nrostopic pub:", pub.output()[-2000:], "\nnode:",
              node.output()[-2000:], "\nsimulator:", chassis.output()[-2000:],
              "\nlast frames:", bus.frames()[-10:])
        raise
    pub.stop()
    # The node's CPU while driven at 20 /cmd_vel a second, for the results file (emulated here:
    # context, not a target).
    seconds = ended[0] - started[0]
    record_figures("drive-" + can_bus.kind, {
        "bus": can_bus.kind, "machine": platform.machine(), "seconds": round(seconds, 1),
        "node_cpu_percent_of_one_core": round(100 * (ended[1] - started[1]) / seconds, 1),
        "simulator_cpu_percent_of_one_core": round(100 * (ended[2] - started[2]) / seconds, 1)})

    def at_rest():
        t = truth()
        return t if t and t["linear_x"] == 0 and t["angular_z"] == 0 else None
    end = wait_until(at_rest, what="the chassis to stop once /cmd_vel ends")
    x, y, yaw = odom_pose(node.env)
    assert x == pytest.approx(end["x"], abs=0.02)
    assert y == pytest.approx(end["y"], abs=0.02)
    assert math.remainder(yaw - end["yaw"], 2 * math.pi) == pytest.approx(0, abs=0.02)
    assert_running(node)
    assert_running(chassis)


def test_silent_chassis_goes_offline_and_comes_back(can_bus, start_node, sim, bus_on, listener,
                                                    record_figures):
    bus = bus_on(can_bus)
    node = start_node(can_bus.node)
    peer = listener()
    chassis = drive(node, bus, sim, device=can_bus.chassis)
    peer.wait(lambda s: s["odom"] > 0 and s["state"] > 0, "/odom and /vehicle_state flowing")

    # The cable is pulled: the simulator stops, sending nothing, until the test lets it go on.
    chassis.signal(signal.SIGSTOP)
    try:
        node.wait_output(OFFLINE, timeout=DEADLINE * 2)
        # From the first device-offline line on, the node sends nothing: judged between two
        # markers sent after it on the node's side.
        offline_from = bus.marker()
        during = peer.fresh()
        lines = node.output().count(OFFLINE)
        wait_until(lambda: node.output().count(OFFLINE) >= lines + 20,
                   what="device-offline on 20 more ticks")
        later = peer.fresh()
        offline_until = bus.marker()
    finally:
        chassis.signal(signal.SIGCONT)
    sent_while_offline = bus.from_node(offline_from, offline_until)
    # The publishers go on while the chassis is silent, with the last state.
    assert later["odom"] > during["odom"] and later["state"] > during["state"]
    state = peer.state()
    assert state["id"] == {"class": 1, "model": MODEL, "number": NUMBER}
    assert state["mode"] == "CanBusControl"

    # The chassis talks again: speed commands resume and device-offline stops.
    t_quiet = bus.from_chassis(until=offline_from)[-1][0]
    t_back = wait_until(lambda: next((t for t, _ in bus.from_chassis(since=offline_until)), None),
                        what="the chassis to talk again")
    t_resumed = bus.wait_count(lambda f: f.startswith(SPEED), 20, since=t_back,
                               what="speed commands after the silence")
    offline_after = node.output().count(OFFLINE)
    warnings = node.output().count(NO_MESSAGE)
    bus.wait_count(lambda f: f.startswith(SPEED), 100, since=t_resumed,
                   what="a hundred more speed commands")
    figures = {
        "bus": can_bus.kind,
        "silence_seconds_on_bus": round(t_back - t_quiet, 3),
        "no_message_warnings": warnings,
        "device_offline_lines": offline_after,
        "node_frames_while_offline": len(sent_while_offline),
        "seconds_from_chassis_back_to_20th_speed_command": round(t_resumed - t_back, 3),
        "odom_messages_while_offline": later["odom"] - during["odom"],
        "vehicle_state_messages_while_offline": later["state"] - during["state"],
    }
    record_figures("silence-" + can_bus.kind, figures)
    assert sent_while_offline == [], sent_while_offline[:5]
    assert node.output().count(OFFLINE) == offline_after, "device-offline after the chassis is back"
    assert node.output().count(NO_MESSAGE) == warnings, "no-message warning while it talks"
    # One warning a second of silence, from the first second on.
    assert 1 <= warnings <= (t_back - t_quiet) + 1, figures
    assert_running(node)
    assert_running(chassis)


# --- speed limits --------------------------------------------------------------------------------------

MAX_ACCELERATION = 0.5  # m/s^2
TARGET_MM_S = 300  # 0.3 m/s in the speed command's 0.001 m/s
# Frame times are the kernel's, the limiter's interval the beat's clock between its decisions:
# they differ by how long each beat took to reach its send, and on the controller pair by the
# bus. Under emulation on a loaded machine a frame can reach the bus several milliseconds after
# its decision while the next one goes out at once (seen: a step of 7 for a beat of 14 ms, 6.8 ms
# after the frame before on the bus), so the allowance is two and a half beats. A limiter that
# ignores the limit still fails each step, and one that ramps too fast the ramp's duration. And
# the command's rounding to whole units.
DT_ALLOWANCE = 0.025
UNIT_ALLOWANCE = 1


def linear_x(payload):
    return int.from_bytes(bytes.fromhex(payload[0:4]), "little", signed=True)


def ramp(speeds, start, end):
    """The speed commands (time, linear x) from the last one at `start` before the first at
    `end`, through that first one at `end`."""
    first_end = next(i for i, (_, x) in enumerate(speeds) if x == end)
    last_start = max(i for i, (_, x) in enumerate(speeds[:first_end]) if x == start)
    return speeds[last_start:first_end + 1]


def assert_limited(steps, sign):
    """Each step moves toward the target, at most the limit times its interval; together they
    keep to the limit's slope (not much slower)."""
    for (t1, x1), (t2, x2) in zip(steps, steps[1:]):
        step = (x2 - x1) * sign
        assert 0 <= step <= MAX_ACCELERATION * 1000 * (t2 - t1 + DT_ALLOWANCE) + UNIT_ALLOWANCE, \
            (t1, x1, t2, x2)
    seconds = steps[-1][0] - steps[0][0]
    needed = TARGET_MM_S / 1000 / MAX_ACCELERATION
    assert needed - 2 * DT_ALLOWANCE <= seconds <= needed / 0.8, (seconds, needed)


@pytest.mark.parametrize("can_bus, limited", [("vcan", True), ("sja1000", True),
                                              ("vcan", False)],
                         indirect=["can_bus"], ids=["vcan-limited", "sja1000-limited",
                                                    "vcan-unlimited"])
def test_an_acceleration_limit_ramps_the_speed_commands_up_and_down(can_bus, start_node, sim,
                                                                    bus_on, spawn,
                                                                    record_figures, limited):
    """A /cmd_vel step to 0.3 m/s and then silence (the command goes stale after 250 ms) with
    linear/x/max_acceleration 0.5 m/s^2 and so a braking limit of -0.5: both ramps keep to the
    limit frame by frame, by the frames' kernel times. Without the parameter the frames jump to
    the target and back to zero in one step."""
    params = {"linear/x/max_acceleration": MAX_ACCELERATION} if limited else {}
    bus = bus_on(can_bus)
    node = start_node(can_bus.node, **params)
    drive(node, bus, sim, device=can_bus.chassis)
    since = time.time()
    pub = spawn(["rostopic", "pub", "-r", "20", "/cmd_vel", "geometry_msgs/Twist",
                 "{linear: {x: 0.3, y: 0.0, z: 0.0}, angular: {x: 0.0, y: 0.0, z: 0.0}}"],
                name="cmd_vel", env=node.env)
    bus.wait_payload(SPEED, "2C01000000000000", since=since, timeout=ROSCORE_DEADLINE)
    # At the target for a while, then the driver stops.
    bus.wait_count(lambda f: f == SPEED + "2C01000000000000", 50, since=since)
    pub.stop()
    stopped = time.time()
    bus.wait_count(lambda f: f == SPEED_ZERO, 20, since=stopped)
    speeds = [(t, linear_x(p)) for t, p in bus.payloads(SPEED, since=since)]
    assert all(p[4:] == "000000000000" for _, p in bus.payloads(SPEED, since=since))
    up = ramp(speeds, 0, TARGET_MM_S)
    down = ramp([s for s in speeds if s[0] >= up[-1][0]], TARGET_MM_S, 0)
    record_figures("speed-limits-%s-%s" % (can_bus.kind, "limited" if limited else "unlimited"),
                   {"frames_up": len(up), "seconds_up": round(up[-1][0] - up[0][0], 3),
                    "frames_down": len(down), "seconds_down": round(down[-1][0] - down[0][0], 3)})
    if limited:
        assert_limited(up, 1)
        assert_limited(down, -1)
    else:
        assert [x for _, x in up] == [0, TARGET_MM_S], up
        assert [x for _, x in down] == [TARGET_MM_S, 0], down
    assert_running(node)
