"""The whole node on real CAN controller drivers: in the test VM, two emulated SJA1000 controllers
(can0, can1) on one emulated bus, the node on one and the chassis simulator on the other. Unlike
vcan, every frame goes through a driver's transmit queue, a controller and the driver's echo."""

import json
import math
import xmlrpc.client

import pytest
from conftest import DEADLINE, ROSCORE_DEADLINE, build_exe, wait_until
from test_chassis_sim import odom_pose

MODEL, NUMBER = 0x05, 0xC3
WAIT_LINE = "Waiting for heartbeat from any chassis..."
READY = "----- Vehicle is ready to use. -----"
OFFLINE = "Please check CAN connection. Device is offline."


def ident(frame_type):
    return "%02X%02X%02X%02X" % (1, MODEL, NUMBER, frame_type)


BIND, CONTROL, SPEED = ident(0x03), ident(0x11), ident(0x12)


@pytest.fixture
def node(roscore, can_pair, spawn, tmp_path):
    """The node on the first controller, waiting for a chassis."""
    master = xmlrpc.client.ServerProxy(roscore.uri)
    for key, value in (("/dalvane/can_device", can_pair[0]),
                       ("/dalvane/calc_odom_from_speed", False)):
        code, message, _ = master.setParam("/test_can_controllers", key, value)
        assert code == 1, message
    env = roscore.env(LANG="C", NO_COLOR="1", TMPDIR=str(tmp_path))
    process = spawn([build_exe("dalvane")], name="dalvane", env=env)
    process.wait_output(WAIT_LINE, timeout=ROSCORE_DEADLINE)
    process.env = env
    return process


@pytest.fixture
def chassis(can_pair, spawn, tmp_path):
    """The chassis simulator on the second controller, writing its ground truth."""
    truth_file = tmp_path / "truth.json"

    def start(*args):
        start.process = spawn([build_exe("dalvane_chassis_sim"), "--device", can_pair[1], "--model", str(MODEL),
               "--number", "0x%X" % NUMBER, "--truth-file", truth_file, *args], name="chassis_sim")

    def truth():
        try:
            return json.loads(truth_file.read_text())
        except (OSError, ValueError):
            return None
    start.truth = truth
    return start


def node_frames(bus, ident_hex):
    return sum(1 for i, _ in bus.frames() if i == ident_hex)


def test_node_finds_binds_and_drives_the_chassis_through_can_controllers(node, chassis, can_pair,
                                                                         candump, spawn):
    bus = candump(can_pair[1])  # what reaches the chassis
    chassis()
    out = node.wait_output(READY)
    assert "Got heartbeat from type" in out and "number 0xC3" in out
    bus.wait_for(lambda frames: (BIND, "0105C301") in frames, what="a bind request on the chassis' side")
    wait_until(lambda: (t := chassis.truth()) and t["bound"] and t["mode"] == "CanBusControl",
               what="the chassis bound and in CanBusControl")
    bus.wait_for(lambda frames: node_frames(bus, SPEED) >= 20, what="speed commands")

    # Drive it through /cmd_vel; /odom must follow the chassis' true pose.
    pub = spawn(["rostopic", "pub", "-r", "20", "/cmd_vel", "geometry_msgs/Twist",
                 "{linear: {x: 0.3, y: 0.0, z: 0.0}, angular: {x: 0.0, y: 0.0, z: 0.5}}"],
                name="cmd_vel", env=node.env)
    moving = "2C010000F4010000"  # 300 mm/s, 500 mrad/s
    try:
        bus.wait_for(lambda frames: (SPEED, moving) in frames, timeout=DEADLINE * 2,
                     what="the commanded speed on the chassis' side")
        wait_until(lambda: (t := chassis.truth()) and math.hypot(t["x"], t["y"]) > 0.4
                   and abs(t["yaw"]) > 0.5, timeout=DEADLINE * 2, interval=0.2,
                   what="the chassis to drive a curve")
    except AssertionError:
        print("truth:", chassis.truth(), "\ncmd_vel publisher:", pub.output()[-2000:],
              "\nnode:", node.output()[-2000:],
              "\nchassis:", chassis.process.proc.poll(), chassis.process.stderr()[-2000:], "\nlast frames:", bus.frames()[-10:])
        raise
    pub.stop()

    def at_rest():
        t = chassis.truth()
        return t if t and t["linear_x"] == 0 and t["angular_z"] == 0 else None
    end = wait_until(at_rest, what="the chassis to stop once /cmd_vel ends")
    x, y, yaw = odom_pose(node.env)
    assert x == pytest.approx(end["x"], abs=0.02)
    assert y == pytest.approx(end["y"], abs=0.02)
    assert math.remainder(yaw - end["yaw"], 2 * math.pi) == pytest.approx(0, abs=0.02)
    assert node.proc.poll() is None, node.output()[-2000:]


def test_silent_chassis_goes_offline_and_comes_back_through_can_controllers(node, chassis,
                                                                          can_pair, candump):
    bus = candump(can_pair[1])
    chassis("--silent-after", "10", "--silent-for", "5")
    node.wait_output(READY)
    bus.wait_for(lambda frames: node_frames(bus, SPEED) >= 20, what="speed commands")

    node.wait_output(OFFLINE, timeout=DEADLINE * 2)
    # Offline: nothing at all goes to the chassis, while device-offline repeats.
    sent, lines = len(bus.frames()), node.output().count(OFFLINE)
    wait_until(lambda: node.output().count(OFFLINE) >= lines + 20, what="more device-offline lines")
    assert len(bus.frames()) == sent, bus.frames()[sent:][:5]

    # The chassis talks again: speed commands resume and device-offline stops.
    wait_until(lambda: (t := chassis.truth()) and not t["silent"] and t["time"] > 15,
               timeout=DEADLINE * 2, what="the chassis to talk again")
    resumed = node_frames(bus, SPEED)
    bus.wait_for(lambda frames: node_frames(bus, SPEED) >= resumed + 20,
                 what="speed commands after the silence")
    lines = node.output().count(OFFLINE)
    bus.wait_for(lambda frames: node_frames(bus, SPEED) >= resumed + 120,
                 what="a second of speed commands")
    assert node.output().count(OFFLINE) == lines, "device-offline while the chassis talks"
    assert node.proc.poll() is None, node.output()[-2000:]
