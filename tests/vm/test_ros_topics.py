"""The node's four topics end to end: the dalvane binary on a vcan bus with a real roscore, a ROS
peer on /odom, /vehicle_state, /cmd_vel, /vehicle_control and /rosout, and a chassis played by
cansend or by the chassis simulator.

This file is also the ROS peer: run as `python3 test_ros_topics.py --peer` it subscribes and
publishes as told on standard input and prints every event and received message as a JSON line.
It is a process of its own because rospy binds a process to one master, and one per module because
starting Python with rospy takes most of a minute in the emulated test VM.
"""

import json
import os
import signal
import sys
import threading
import time
import xmlrpc.client


def _peer_main():
    """The ROS peer: subscribes and publishes as told on standard input, one JSON command a line,
    and prints events and received messages as JSON lines."""
    import rospy
    from geometry_msgs.msg import Twist
    from nav_msgs.msg import Odometry
    from rosgraph_msgs.msg import Log
    from std_msgs.msg import String

    from json_peer import emit

    rospy.init_node("topic_test_peer", anonymous=True, disable_signals=True)

    def on_state(msg):
        emit(topic="/vehicle_state", t=time.monotonic(), data=msg.data)

    def on_odom(msg):
        p, t = msg.pose.pose, msg.twist.twist
        emit(topic="/odom", t=time.monotonic(), wall=time.time(), seq=msg.header.seq,
             stamp=msg.header.stamp.to_sec(), frame_id=msg.header.frame_id,
             child_frame_id=msg.child_frame_id,
             position=[p.position.x, p.position.y, p.position.z],
             orientation=[p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w],
             pose_covariance=list(msg.pose.covariance),
             twist=[t.linear.x, t.linear.y, t.linear.z, t.angular.x, t.angular.y, t.angular.z],
             twist_covariance=list(msg.twist.covariance))

    def on_log(msg):
        if msg.name == "/dalvane":
            emit(topic="/rosout", t=time.monotonic(), level=msg.level, name=msg.name,
                 msg=msg.msg, file=msg.file, line=msg.line)

    kinds = {"/vehicle_state": (String, on_state), "/odom": (Odometry, on_odom),
             "/rosout": (Log, on_log)}
    subscribers = {}

    def subscribe(topic):
        if topic not in subscribers:
            subscribers[topic] = rospy.Subscriber(topic, kinds[topic][0], kinds[topic][1],
                                                  queue_size=1000)

    subscribe("/vehicle_state")
    subscribe("/rosout")
    publishers = {"/cmd_vel": rospy.Publisher("/cmd_vel", Twist, queue_size=10),
                  "/vehicle_control": rospy.Publisher("/vehicle_control", String,
                                                      queue_size=10)}
    emit(event="started", name=rospy.get_name(), uri=rospy.get_node_uri())

    def connected(topic, node_uri):
        if topic in publishers:
            # Connections to a node that has gone were dropped by "forget".
            return any(s[1] == "/dalvane" for s in publishers[topic].impl.get_stats_info())
        return any(s[1] == node_uri for s in subscribers[topic].impl.get_stats_info())

    def publish_twist(values, rate, duration):
        msg = Twist()
        (msg.linear.x, msg.linear.y, msg.linear.z,
         msg.angular.x, msg.angular.y, msg.angular.z) = values
        emit(event="cmd_vel_started", wall=time.time())
        end = time.monotonic() + duration
        while time.monotonic() < end:
            publishers["/cmd_vel"].publish(msg)
            last = time.time()
            time.sleep(1.0 / rate)
        emit(event="cmd_vel_stopped", wall=last)

    def forget():
        # Writing to a connection whose subscriber has gone is what makes rospy drop it; with no
        # node running these messages reach nobody.
        deadline = time.monotonic() + 120.0
        while time.monotonic() < deadline and any(
                p.get_num_connections() for p in publishers.values()):
            publishers["/cmd_vel"].publish(Twist())
            publishers["/vehicle_control"].publish(String(data="{}"))
            time.sleep(0.05)
        emit(event="forgotten")

    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "subscribe":
            subscribe(cmd["topic"])
            emit(event="subscribed", topic=cmd["topic"])
        elif op == "unsubscribe":
            subscribers.pop(cmd["topic"]).unregister()
            emit(event="unsubscribed", topic=cmd["topic"])
        elif op == "connect":
            while not connected(cmd["topic"], cmd["node_uri"]):
                time.sleep(0.05)
            emit(event="connected", topic=cmd["topic"])
        elif op == "control":
            publishers["/vehicle_control"].publish(String(data=cmd["data"]))
            emit(event="sent", data=cmd["data"])
        elif op == "cmd_vel":
            threading.Thread(target=publish_twist, daemon=True,
                             args=(cmd["values"], cmd["rate"], cmd["duration"])).start()
        elif op == "forget":
            forget()
    rospy.signal_shutdown("standard input closed")


# The peer process needs none of the test side.
if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import json_peer
    json_peer.run_peer(_peer_main)

import pytest  # noqa: E402
from chassis import (CLEAR, CLEAR_ERROR, CONTROL, ERRORS_MOTOR_200, HEARTBEAT_BOUND,  # noqa: E402
                     SPEED, SPEED_ZERO, STATUS_CANBUS, ZERO_SPEED, wheel_a)
from conftest import DEADLINE, assert_running, wait_until  # noqa: E402
from json_peer import JsonPeer  # noqa: E402

PYTHON = "/usr/bin/python3"
THIS_FILE = os.path.abspath(__file__)
# Starting Python with rospy, or the node with roscpp, is slow under emulation.
START_DEADLINE = 300.0

ALL_NULL = ('{"alarm":null,"break":null,"mode":null,"battery_voltage":null,'
            '"vehicle_errors":null,"id":null}')
ID_ONLY = ('{"alarm":null,"break":null,"mode":null,"battery_voltage":null,'
           '"vehicle_errors":null,"id":{"class":1,"model":5,"number":195}}')
WITH_STATUS = ('{"alarm":false,"break":false,"mode":"CanBusControl","battery_voltage":50.0,'
               '"vehicle_errors":null,"id":{"class":1,"model":5,"number":195}}')
WITH_ERRORS = ('{"alarm":false,"break":false,"mode":"CanBusControl","battery_voltage":50.0,'
               '"vehicle_errors":{"motor_error":200,"driver_error":0,"communication_error":0,'
               '"other_error":0,"power_error":0},"id":{"class":1,"model":5,"number":195}}')
ROS_LOG_ERROR = 8


def _wait(predicate, what, timeout=DEADLINE):
    return wait_until(predicate, timeout, interval=0.02, what=what)


class Peer(JsonPeer):
    """The ROS peer process (this file run with --peer) and everything it has received."""

    def __init__(self, env, log_path):
        super().__init__([PYTHON, THIS_FILE, "--peer"], env, log_path, START_DEADLINE)
        self.name, self.uri = self.started["name"], self.started["uri"]

    def messages(self, topic, since=0):
        return [e for e in self.events(since, topic=topic) if "event" not in e]

    def control(self, text):
        mark = self.command(op="control", data=text)
        self.wait_event("sent", since=mark)


class Node:
    """The dalvane process of one test, and the peer's view of it."""

    def __init__(self, process, master_uri, peer):
        self.process = process
        self.peer = peer
        self.mark = peer.mark()
        master = xmlrpc.client.ServerProxy(master_uri)

        def registered():
            self.assert_running()
            code, _, uri = master.lookupNode("/test_ros_topics", "/dalvane")
            return uri if code == 1 and self._bus_info(uri) is not None else None
        self.uri = _wait(registered, "dalvane to register", START_DEADLINE)

    def _bus_info(self, uri=None):
        try:
            code, _, info = xmlrpc.client.ServerProxy(uri or self.uri).getBusInfo("/test_ros_topics")
        except (OSError, xmlrpc.client.Error):
            return None
        return info if code == 1 else None

    def connect(self, topic):
        """Waits until the peer and this node are connected on the topic, seen from both sides."""
        mark = self.peer.command(op="connect", topic=topic, node_uri=self.uri)

        def node_side():
            self.assert_running()
            # Rows: connection id, peer (caller id or XML-RPC URI), direction, transport, topic,
            # connected, details.
            return any(row[4] == topic and row[1] in (self.peer.name, self.peer.uri) and row[5]
                       for row in self._bus_info() or [])
        _wait(node_side, "dalvane connected to the peer on " + topic, START_DEADLINE)
        self.peer.wait_event("connected", since=mark, topic=topic, timeout=START_DEADLINE)

    def messages(self, topic):
        return self.peer.messages(topic, since=self.mark)

    def states(self):
        return [m["data"] for m in self.messages("/vehicle_state")]

    def wait_state(self, document, since=0):
        """Waits for the /vehicle_state document among the states from index `since` on;
        returns the number of states received by then."""
        _wait(lambda: document in self.states()[since:], "/vehicle_state " + document)
        return len(self.states())

    def errors_logged(self):
        return [r for r in self.messages("/rosout") if r["level"] >= ROS_LOG_ERROR]

    def assert_running(self):
        assert_running(self.process)


@pytest.fixture(scope="module")
def peer(roscore, tmp_path_factory):
    p = Peer(roscore.env(), str(tmp_path_factory.mktemp("peer") / "peer.log"))
    yield p
    p.close()


@pytest.fixture
def node(roscore, bus, start_node, peer):
    n = Node(start_node(wait=False), roscore.uri, peer)
    yield n
    try:
        n.assert_running()
    finally:
        # The next test's node gets the same name: the peer lets go of this one first.
        n.process.stop(signal.SIGKILL)
        mark = peer.command(op="forget")
        peer.wait_event("forgotten", since=mark)


def _mode(document):
    return json.loads(document)["mode"]


def test_vehicle_state_follows_the_chassis(node, bus):
    node.connect("/vehicle_state")
    node.connect("/vehicle_control")

    # No chassis yet: every document is the all-null one, about ten a second.
    _wait(lambda: len(node.states()) >= 20, "twenty /vehicle_state messages")
    first = node.messages("/vehicle_state")
    assert {m["data"] for m in first} == {ALL_NULL}
    assert len(ALL_NULL.encode()) == 94
    rate = (len(first) - 1) / (first[-1]["t"] - first[0]["t"])
    assert 3.0 < rate < 30.0, "about 10 Hz expected, got %.1f Hz" % rate

    # Before any chassis a request with clear_error is dropped whole: its mode is not stored.
    node.peer.control('{"clear_error":true,"mode":"Standby"}')
    seen = len(node.states())
    _wait(lambda: len(node.states()) >= seen + 5, "half a second more of /vehicle_state")

    # Heartbeat: the chassis is confirmed, "id" set, the status members still null.
    bus.send(HEARTBEAT_BOUND)
    seen = node.wait_state(ID_ONLY)
    # Status frame: alarm, break, mode and voltage.
    bus.send(STATUS_CANBUS)
    seen = node.wait_state(WITH_STATUS, since=seen)
    # Error report: motor error 200 passes through.
    bus.send(ERRORS_MOTOR_200)
    node.wait_state(WITH_ERRORS, since=seen)

    # Once set, nothing goes back to null; every document has the fixed key order.
    states = node.states()
    assert states.index(ID_ONLY) < states.index(WITH_STATUS) < states.index(WITH_ERRORS)
    after_id = states[states.index(ID_ONLY):]
    assert set(after_id) <= {ID_ONLY, WITH_STATUS, WITH_ERRORS}
    for text in set(states):
        assert list(json.loads(text)) == ["alarm", "break", "mode", "battery_voltage",
                                          "vehicle_errors", "id"]

    # The chassis reports CanBusControl, which the node still wants (the Standby request was
    # dropped): so, once bound, it gets speed commands and no control frame.
    stored = time.time()
    for _ in range(10):
        bus.send(HEARTBEAT_BOUND)  # bound, and online
        time.sleep(0.1)
    later = bus.frames(since=stored + 0.1)
    assert any(f.startswith(SPEED) for _, f in later), "no speed command sent"
    assert not any(f.startswith(CONTROL) for _, f in later), "control frame sent"
    assert not any(f.startswith(CLEAR) for _, f in bus.frames())
    assert node.errors_logged() == []


def test_odom_starts_with_the_first_odometry_step(node, bus, roscore):
    node.connect("/vehicle_state")
    node.peer.command(op="subscribe", topic="/odom")
    node.connect("/odom")
    try:
        # The chassis is confirmed and its first wheel frame only primes the readings: no step.
        # The status frame sent after it shows, once reported, that the wheel frame was handled.
        bus.send(HEARTBEAT_BOUND)
        bus.send(wheel_a(1000, 1000))
        bus.send(STATUS_CANBUS)
        seen = node.wait_state(WITH_STATUS)
        _wait(lambda: len(node.states()) >= seen + 10, "a second more of /vehicle_state")
        assert node.messages("/odom") == [], "/odom must stay silent before the first step"

        # The second wheel frame A makes the first step: 10 mm on both wheels, 1 cm forward.
        bus.send(wheel_a(1010, 1010))
        _wait(lambda: len(node.messages("/odom")) >= 300, "300 /odom messages", START_DEADLINE)
    finally:
        mark = node.peer.command(op="unsubscribe", topic="/odom")
        node.peer.wait_event("unsubscribed", since=mark)

    # Without the optional parameters the node publishes what it always did: no /tf,
    # /diagnostics or battery_state.
    code, _, (publishers, _, _) = xmlrpc.client.ServerProxy(roscore.uri).getSystemState("/t")
    assert code == 1
    assert sorted(t for t, nodes in publishers if "/dalvane" in nodes) == [
        "/odom", "/rosout", "/vehicle_state"]

    odoms = node.messages("/odom")
    for m in odoms:
        assert m["frame_id"] == "odom"
        assert m["child_frame_id"] == "base_link"
        assert m["pose_covariance"] == [0.0] * 36
        assert m["twist_covariance"] == [0.0] * 36
        assert m["twist"] == [0.0] * 6  # no motion feedback was sent
        assert abs(m["position"][0] - 0.01) < 1e-9
        assert m["position"][1:] == [0.0, 0.0]
        assert m["orientation"] == [0.0, 0.0, 0.0, 1.0]

    # Standing still, the pose is repeated at about 100 Hz. Count what the node published (the
    # client library numbers every message) against the node's own stamps, which are wall-clock
    # times of publication.
    first, last = odoms[0], odoms[-1]
    published = last["seq"] - first["seq"]
    assert published >= len(odoms) - 1
    rate = published / (last["stamp"] - first["stamp"])
    assert 50.0 < rate < 150.0, "about 100 Hz expected, got %.1f Hz" % rate
    stamps = [m["stamp"] for m in odoms]
    assert stamps == sorted(stamps)
    assert abs(last["stamp"] - last["wall"]) < 30.0


def test_cmd_vel_reaches_the_bus_and_expires(node, bus, sim):
    sim("--status-interval", "0")
    node.connect("/vehicle_state")
    node.connect("/cmd_vel")
    _wait(lambda: any(_mode(s) == "CanBusControl" for s in node.states()),
          "the chassis in CanBusControl")
    bus.wait_frame(SPEED_ZERO)

    mark = node.peer.command(op="cmd_vel", values=[0.5, 0.0, 0.0, 0.0, 0.0, -0.2], rate=20,
                             duration=2.0)
    started = node.peer.wait_event("cmd_vel_started", since=mark)["wall"]
    stopped = node.peer.wait_event("cmd_vel_stopped", since=mark)["wall"]

    def first_zero_after_stop():
        zero = [t for t, p in bus.payloads(SPEED, since=stopped) if p == ZERO_SPEED]
        return zero[0] if zero else None
    first_zero = _wait(first_zero_after_stop, "a zero speed command after the last /cmd_vel")
    time.sleep(1.0)

    moving = "F401000038FF0000"
    frames = bus.payloads(SPEED, since=started)
    assert {p for _, p in frames} <= {moving, ZERO_SPEED}
    moving_times = [t for t, p in frames if p == moving]
    assert moving_times, "no speed command " + moving + " on the bus"
    # While commands were coming, the bus carried the commanded speeds.
    during = [p for t, p in frames if started + 0.5 <= t <= stopped]
    assert during and during.count(moving) >= len(during) / 2
    # The last command stays in force for about 250 ms, never less; then zeros follow, within a
    # loose bound, and only zeros.
    last_moving = moving_times[-1]
    assert last_moving - stopped >= 0.2, "stopped %.3f s after the last command" % (
        last_moving - stopped)
    assert first_zero - stopped < 3.0
    assert all(p == ZERO_SPEED for t, p in frames if t > last_moving)


def test_vehicle_control_requests(node, bus, sim):
    sim("--status-interval", "0")
    node.connect("/vehicle_state")
    node.connect("/rosout")
    node.connect("/vehicle_control")
    _wait(lambda: node.states() and _mode(node.states()[-1]) == "CanBusControl",
          "the chassis in CanBusControl")

    # Malformed requests: one error record each on /rosout, and nothing changes.
    malformed = [
        ('{"mode":"standby"}',
         'unknown control mode "standby", expected one of "Standby", "RemoteControl", '
         '"CanBusControl", "FollowControl"'),
        ('{"break":1}', 'invalid type for "break": the number 1, expected true, false or null'),
        ('{"mode":"Standby","mode":"Standby"}', 'duplicate key "mode"'),
        ('[null,true]', 'expected an array of exactly three elements (clear_error, break, mode), '
                        'found 2'),
        ('{"mode":"FollowControl"}x',
         "parse error at line 1, column 25: syntax error while parsing value - invalid literal; "
         "last read: '\"FollowControl\"}x'; expected end of input"),
        # The JSON reader's own words, which changed for an empty document in nlohmann-json 3.11.3
        # (Debian 13): either release's, exactly.
        ('', ("parse error at line 1, column 1: syntax error while parsing value - unexpected end "
              "of input; expected '[', '{', or a literal",
              "parse error at line 1, column 1: attempting to parse an empty input; check that your "
              "input string or stream contains the expected JSON")),
    ]
    quiet_since = time.time()
    for text, reasons in malformed:
        node.peer.control(text)
        reasons = (reasons,) if isinstance(reasons, str) else reasons
        expected = ["Failed to decode vehicle control message: " + text + " because " + reason
                    for reason in reasons]
        records = _wait(lambda: [r for r in node.messages("/rosout") if r["msg"] in expected],
                        "the decode error for %r on /rosout" % text)
        assert len(records) == 1
        assert records[0]["level"] == ROS_LOG_ERROR
        assert records[0]["name"] == "/dalvane"
        assert records[0]["file"].endswith("ros_handler.cpp")
    # An unknown key alone is an empty request: nothing logged.
    node.peer.control('{"brake":true}')
    # A stored Standby or brake would show up as control frames within a few ticks.
    time.sleep(1.0)
    assert bus.payloads(CONTROL, since=quiet_since) == []
    assert _mode(node.states()[-1]) == "CanBusControl"
    assert len(node.errors_logged()) == len(malformed)

    # Standby: the node asks for mode 0 and the chassis follows.
    asked = time.time()
    node.peer.control('{"mode":"Standby"}')
    bus.wait_frame(CONTROL + "00000000", since=asked, what="a control frame for Standby")
    _wait(lambda: _mode(node.states()[-1]) == "Standby", "/vehicle_state in Standby")

    # The array form: clear_error, break, mode.
    asked = time.time()
    node.peer.control('[null,true,"RemoteControl"]')
    bus.wait_frame(CONTROL + "01000100", since=asked,
                   what="a control frame for RemoteControl with the brake")

    # Clear errors: one frame with the single byte CC to the main chassis.
    asked = time.time()
    node.peer.control('{"clear_error":true}')
    bus.wait_frame(CLEAR_ERROR, since=asked, what="the clear-error frame")
    time.sleep(0.5)
    assert [f for _, f in bus.frames(asked) if f.startswith(CLEAR)] == [CLEAR_ERROR]
    assert len(node.errors_logged()) == len(malformed)
