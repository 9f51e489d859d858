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
