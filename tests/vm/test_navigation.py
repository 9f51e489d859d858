"""The optional features for navigation stacks end to end, in one node run: the dalvane binary on a
vcan bus with all of them on, the chassis simulator, Debian's diagnostic aggregator reading
/diagnostics, and a ROS peer with Python tf2_ros reading /tf, /odom, battery_state and the
aggregator's output.

This file is also the ROS peer: run as `python3 test_navigation.py --peer` it follows JSON commands
on standard input and prints events and messages as JSON lines (rospy binds a process to one
master, and starting it is slow in the emulated VM, so there is one).
"""

import json
import math
import os
import sys
import threading
import time


def _peer_main():
    import rospy
    import tf2_ros
    from diagnostic_msgs.msg import DiagnosticArray
    from geometry_msgs.msg import Twist
    from nav_msgs.msg import Odometry
    from sensor_msgs.msg import BatteryState

    from json_peer import emit

    lock = threading.Lock()
    odoms = []  # (received, message)

    rospy.init_node("navigation_test_peer", anonymous=True, disable_signals=True)

    def on_agg(msg):
        emit(topic="agg", t=time.monotonic(), status=[
            {"name": s.name, "level": s.level, "message": s.message,
             "values": {kv.key: kv.value for kv in s.values}} for s in msg.status])

    def on_battery(msg):
        emit(topic="battery", t=time.monotonic(), voltage=msg.voltage, present=msg.present,
             unknown=[msg.temperature, msg.current, msg.charge, msg.capacity,
                      msg.design_capacity, msg.percentage],
             kinds=[msg.power_supply_status, msg.power_supply_health, msg.power_supply_technology])

    def on_odom(msg):
        with lock:
            odoms.append((time.monotonic(), msg))

    rospy.Subscriber("/diagnostics_agg", DiagnosticArray, on_agg, queue_size=10)
    rospy.Subscriber("/battery_state", BatteryState, on_battery, queue_size=10)
    cmd_vel = rospy.Publisher("/cmd_vel", Twist, queue_size=10)
    tf_buffer = tf2_ros.Buffer(rospy.Duration(60.0))
    state = {"drive": None, "odom": None, "tf": None}

    def drive():
        while True:
            values = state["drive"]
            if values is not None:
                msg = Twist()
                msg.linear.x, msg.angular.z = values
                cmd_vel.publish(msg)
            time.sleep(0.05)

    threading.Thread(target=drive, daemon=True).start()
    emit(event="started")

    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "drive":
            state["drive"] = cmd["values"]
        elif op == "watch_odom":
            state["tf"] = tf2_ros.TransformListener(tf_buffer)
            state["odom"] = rospy.Subscriber("/odom", Odometry, on_odom, queue_size=1000)
        elif op == "check_odom":
            # Subscriptions connect slowly in the emulated VM: from the moment the buffer holds a
            # transform on, wait for enough messages at least a second old (their transforms have
            # long arrived).
            deadline = time.monotonic() + cmd["timeout"]
            while not tf_buffer.can_transform(cmd["frame_id"], cmd["child_frame_id"],
                                              rospy.Time(0)) and time.monotonic() < deadline:
                time.sleep(0.2)
            since = time.monotonic()
            while True:
                with lock:
                    old = [m for t, m in odoms if since <= t < time.monotonic() - 1.0]
                if len(old) >= 5 * cmd["count"] or time.monotonic() >= deadline:
                    break
                time.sleep(0.2)
            state["odom"].unregister()
            for msg in old[::max(1, len(old) // cmd["count"])]:
                p, c = msg.pose.pose, msg.pose.covariance
                seen = dict(stamp=[msg.header.stamp.secs, msg.header.stamp.nsecs],
                            frame_id=msg.header.frame_id, child_frame_id=msg.child_frame_id,
                            position=[p.position.x, p.position.y, p.position.z],
                            orientation=[p.orientation.x, p.orientation.y, p.orientation.z,
                                         p.orientation.w],
                            pose_covariance=list(c), twist_covariance=list(msg.twist.covariance))
                try:
                    tf = tf_buffer.lookup_transform(msg.header.frame_id, msg.child_frame_id,
                                                    msg.header.stamp, rospy.Duration(5.0))
                    tr, ro = tf.transform.translation, tf.transform.rotation
                    seen["tf"] = {"frame_id": tf.header.frame_id,
                                  "child_frame_id": tf.child_frame_id,
                                  "stamp": [tf.header.stamp.secs, tf.header.stamp.nsecs],
                                  "translation": [tr.x, tr.y, tr.z],
                                  "rotation": [ro.x, ro.y, ro.z, ro.w]}
                except tf2_ros.TransformException as error:
                    seen["tf_error"] = str(error)
                emit(topic="odom", **seen)
            state["tf"].unregister()
            emit(event="checked", total=len(old))
    rospy.signal_shutdown("standard input closed")


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import json_peer
    json_peer.run_peer(_peer_main)

import glob  # noqa: E402
import re  # noqa: E402
import signal  # noqa: E402
import xmlrpc.client  # noqa: E402

import yaml  # noqa: E402
from conftest import DEADLINE, cansend  # noqa: E402
from json_peer import JsonPeer  # noqa: E402

PYTHON = "/usr/bin/python3"
THIS_FILE = os.path.abspath(__file__)
AGGREGATOR = "/usr/lib/diagnostic_aggregator/aggregator_node"
ANALYZERS = os.path.join(os.path.dirname(THIS_FILE), "dalvane_analyzers.yaml")
START_DEADLINE = 300.0
OK, WARN, ERROR = 0, 1, 2
POSE_DIAGONAL = [0.01, 0.02, 0.0, 0.0, 0.0, 0.05]
TWIST_DIAGONAL = [0.1, 0.1, 1e6, 1e6, 1e6, 0.2]
SILENT_AFTER, SILENT_FOR = 40, 12


def nanoseconds(stamp):
    return stamp[0] * 1_000_000_000 + stamp[1]


def covariance(diagonal):
    return [diagonal[i // 6] if i % 7 == 0 else 0.0 for i in range(36)]


def group(event, name="/Dalvane"):
    """The aggregated status of that name in one /diagnostics_agg message, or None."""
    return next((s for s in event.get("status", []) if s["name"] == name), None)


def child(event, name):
    return group(event, "/Dalvane/dalvane: " + name)


def aggregated(level, **children):
    """Matches an aggregator message whose Dalvane group has the level and whose children have
    the given (level, message prefix)."""
    def match(event):
        if event.get("topic") != "agg" or (group(event) or {}).get("level") != level:
            return False
        for name, (child_level, prefix) in children.items():
            status = child(event, name.replace("_", " "))
            if not status or status["level"] != child_level or \
                    not status["message"].startswith(prefix):
                return False
        return True
    return match


def test_navigation_features_with_real_consumers(roscore, vcan, sim, spawn, start_node, tmp_path):
    master = xmlrpc.client.ServerProxy(roscore.uri)
    params = {"publish_odom_tf": True,
              "odom_frame_id": "odom_nav", "base_frame_id": "base_nav",
              "pose_covariance_diagonal": POSE_DIAGONAL,
              "twist_covariance_diagonal": TWIST_DIAGONAL,
              "publish_diagnostics": True, "publish_battery_state": True}
    with open(ANALYZERS) as file:
        assert master.setParam("/test", "/diag_agg", yaml.safe_load(file))[0] == 1
    env = roscore.env(LANG="C", NO_COLOR="1", TMPDIR=str(tmp_path))
    # Its analyzer plugins are found through their package; a narrow package path keeps the
    # plugin search from crawling all of /usr/share, which is slow in the emulated VM. Their
    # library is looked for under each CMAKE_PREFIX_PATH's lib/, as a sourced ROS environment
    # sets it: Debian 11's pluginlib looks nowhere else but /usr/lib/<triplet>/ros, where Debian
    # 11's aggregator has none, so without a prefix it loads no analyzer at all.
    libraries = glob.glob("/usr/lib/*/libdiagnostic_aggregator.so")
    assert libraries, "Debian's libdiagnostic-aggregator-dev is not installed"
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    (prefix / "lib").symlink_to(os.path.dirname(libraries[0]))
    spawn([AGGREGATOR, "__name:=diag_agg"], name="aggregator",
          env={**env, "ROS_PACKAGE_PATH": "/usr/share/diagnostic_aggregator",
               "CMAKE_PREFIX_PATH": str(prefix)})
    peer = JsonPeer([PYTHON, THIS_FILE, "--peer"], env, str(tmp_path / "peer.log"),
                    START_DEADLINE)
    try:
        node = start_node(vcan, wait=False, **params)

        # No chassis yet: the chassis status is an error.
        peer.wait(aggregated(ERROR, Chassis=(ERROR, "No chassis found yet")),
                  "ERROR before any chassis", START_DEADLINE)
        assert node.proc.poll() is None, node.output()

        # Driving: everything OK.
        peer.command(op="drive", values=[0.2, 0.3])
        since = peer.mark()
        started = time.monotonic()
        first = sim("--battery-voltage", "25.3", "--silent-after", str(SILENT_AFTER),
            "--silent-for", str(SILENT_FOR), "--status-interval", "0")
        ok = peer.wait(aggregated(OK, Chassis=(OK, "Online, bound"), Control=(OK, "As wanted"),
                                  Battery=(OK, "25.3 V"), Chassis_errors=(OK, "No errors")),
                       "OK while driving", since=since)
        assert ok["t"] < started + SILENT_AFTER, "the simulator went silent before OK was seen"
        link = child(ok, "CAN link")["values"]
        assert link["Device"] == vcan and link["Last bus error"] == "none", link
        assert float(link["Frames received per second"]) > 10.0, link
        chassis = child(ok, "Chassis")["values"]
        assert chassis["Number"] == "0xC3" and chassis["Bound"] == "yes", chassis
        assert chassis["Model"].endswith("0x5"), chassis

        # Silent for 2 s: ERROR; talking again: OK.
        error = peer.wait(aggregated(ERROR, Chassis=(ERROR, "Offline: no frame for")),
                          "ERROR while the simulator is silent", since=since)
        peer.wait(aggregated(OK, Chassis=(OK, "Online, bound")), "OK once the simulator talks",
                  since=peer.events().index(error) + 1)

        # battery_state: the simulator's voltage, the rest unknown.
        battery = peer.wait(lambda e: e.get("topic") == "battery", "battery_state", since=since)
        assert abs(battery["voltage"] - 25.3) < 1e-4 and battery["present"] is True, battery
        assert all(math.isnan(v) for v in battery["unknown"]), battery
        assert battery["kinds"] == [0, 0, 0], battery

        # /odom carries the frames and covariances, and /tf the same pose at the same stamp.
        peer.command(op="watch_odom")
        mark = peer.mark()
        peer.command(op="check_odom", count=30, frame_id="odom_nav", child_frame_id="base_nav",
                     timeout=START_DEADLINE)
        peer.wait(lambda e: e.get("event") == "checked", "the /odom and /tf check",
                  START_DEADLINE + DEADLINE, since=mark)
        checked = peer.events(mark, topic="odom")
        assert len(checked) >= 10, checked
        for seen in checked:
            assert (seen["frame_id"], seen["child_frame_id"]) == ("odom_nav", "base_nav")
            assert seen["pose_covariance"] == covariance(POSE_DIAGONAL)
            assert seen["twist_covariance"] == covariance(TWIST_DIAGONAL)
            assert "tf_error" not in seen, seen
            tf = seen["tf"]
            assert (tf["frame_id"], tf["child_frame_id"]) == ("odom_nav", "base_nav")
            # Python tf2 carries times as float seconds (about 0.2 us at today's epoch), so the
            # stamp comes back within a microsecond; /odom's messages are 10 ms apart.
            assert abs(nanoseconds(tf["stamp"]) - nanoseconds(seen["stamp"])) < 1000, seen
            assert all(abs(a - b) < 1e-6 for a, b in zip(tf["translation"], seen["position"])), seen
            assert all(abs(a - b) < 1e-6 for a, b in zip(tf["rotation"], seen["orientation"])), seen
        assert len({tuple(s["position"]) for s in checked}) > 1, "the robot did not move"

        # An error frame on the bus shows on the CAN link, decoded: a controller problem (class
        # 0x004) whose byte 1 is 0x10, the receive error counter past the passive level.
        cansend(vcan, "20000004#0010000000000000")
        warned = peer.wait(aggregated(WARN, CAN_link=(WARN, "Bus error: ")),
                           "the bus error on the CAN link", since=peer.mark())
        link = child(warned, "CAN link")
        assert link["message"] == "Bus error: ControllerProblem(ReceiveErrorPassive)", link
        assert re.fullmatch(r"ControllerProblem\(ReceiveErrorPassive\) \(\d+\.\d s ago\)",
                            link["values"]["Last bus error"]), link

        # Another simulator holding remote-control mode: WARN on the control status.
        first.stop(signal.SIGKILL)
        since = peer.mark()
        sim("--hold-remote", "--battery-voltage", "23.7", "--status-interval", "0")
        warned = peer.wait(aggregated(WARN, Chassis=(OK, "Online"), Control=(
            WARN, "The chassis holds RemoteControl, wanted CanBusControl")),
            "WARN while the simulator holds remote-control mode", since=since)
        assert child(warned, "Control")["values"]["Reported mode"] == "RemoteControl"
        peer.wait(lambda e: e.get("topic") == "battery" and abs(e["voltage"] - 23.7) < 1e-4,
                  "battery_state following the new voltage", since=since)
        assert node.proc.poll() is None, node.output()
    finally:
        peer.close()
