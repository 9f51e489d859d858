"""The node's four topics end to end: the dalvane binary on a vcan bus with a real roscore, ROS peers
on /odom, /vehicle_state, /cmd_vel, /vehicle_control and /rosout, and a chassis played by cansend or
by the chassis simulator.

This file is also the ROS peer itself: run as `python3 test_ros_topics.py --peer TOPIC...` it
subscribes to the given topics and prints every message as a JSON line, and publishes what it is
told on standard input. A process of its own per test, because rospy binds a process to one master.
"""

import json
import os
import subprocess
import sys
import threading
import time
import xmlrpc.client

import pytest
from conftest import DEADLINE, build_exe, cansend, wait_until

PYTHON = "/usr/bin/python3"
THIS_FILE = os.path.abspath(__file__)

MODEL, NUMBER = 0x05, 0xC3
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


def _chassis_id(frame_type):
    return "%02X%02X%02X%02X" % (1, MODEL, NUMBER, frame_type)


HEARTBEAT_BOUND = _chassis_id(0xB0) + "#01"
STATUS_CANBUS = _chassis_id(0xB1) + "#0002F40100000000"  # CanBusControl, 50.0 V, no flags
ERRORS_MOTOR_200 = _chassis_id(0xBA) + "#C800000000"


def wheel_frame_a(r1, r2):
    le = lambda v: (v & 0xFFFFFFFF).to_bytes(4, "little").hex().upper()
    return _chassis_id(0xB3) + "#" + le(r1) + le(r2)


def _wait(predicate, what, timeout=DEADLINE):
    return wait_until(predicate, timeout, interval=0.02, what=what)


class Peer:
    """The ROS-side peer process and what it has received so far."""

    def __init__(self, env, topics, log_path):
        self._log = open(log_path, "w")
        self.proc = subprocess.Popen(
            [PYTHON, THIS_FILE, "--peer"] + list(topics), env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self._log, text=True, bufsize=1)
        self._lock = threading.Lock()
        self._events = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_event("started")

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._lock:
                self._events.append(event)

    def events(self, **match):
        with self._lock:
            return [e for e in self._events if all(e.get(k) == v for k, v in match.items())]

    def messages(self, topic):
        return [e for e in self.events(topic=topic) if "event" not in e]

    def wait_event(self, event, timeout=DEADLINE, **match):
        def found():
            if self.proc.poll() is not None:
                raise AssertionError("the ROS peer ended with status %s" % self.proc.returncode)
            hits = self.events(event=event, **match)
            return hits[-1] if hits else None
        return _wait(found, "peer event %r %r" % (event, match), timeout)

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def connect(self, topic):
        """Waits until this peer and the node are connected on the topic."""
        self.command(op="connect", topic=topic)
        self.wait_event("connected", topic=topic)

    def control(self, text):
        self.command(op="control", data=text)
        self.wait_event("sent", data=text)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._log.close()


class Bus:
    """cansend and the candump capture of the test's vcan interface, with reception times."""

    def __init__(self, dump):
        self.dump = dump

    def send(self, text):
        cansend(self.dump.dev, text)

    def frames(self):
        """[(wall-clock time, "ID#DATA")] in bus order."""
        out = []
        for line in self.dump.lines():
            parts = line.split()  # "(1700000000.123456) vcan0 ID#DATA"
            if len(parts) == 3 and parts[0].startswith("("):
                out.append((float(parts[0].strip("()")), parts[2].upper()))
        return out

    def wait_frame(self, predicate, what, since=0.0, timeout=DEADLINE):
        def found():
            hits = [f for f in self.frames() if f[0] >= since and predicate(f[1])]
            return hits[0] if hits else None
        return _wait(found, what, timeout)


class Node:
    def __init__(self, process):
        self.process = process

    def assert_running(self):
        if self.process.proc.poll() is not None:
            raise AssertionError("dalvane ended with status %s:\n%s" % (
                self.process.proc.returncode, self.process.output()[-3000:]))


@pytest.fixture
def bus(vcan, candump):
    return Bus(candump(vcan))


@pytest.fixture
def node(roscore, vcan, bus, spawn, tmp_path):
    master = xmlrpc.client.ServerProxy(roscore.uri)
    for key, value in (("/dalvane/can_device", vcan), ("/dalvane/calc_odom_from_speed", False)):
        code, message, _ = master.setParam("/test_ros_topics", key, value)
        assert code == 1, message
    env = roscore.env(LANG="C", NO_COLOR="1", TMPDIR=str(tmp_path))
    n = Node(spawn([build_exe("dalvane")], name="dalvane", env=env))
    yield n
    n.assert_running()


@pytest.fixture
def peer_factory(roscore, tmp_path):
    peers = []

    def make(*topics):
        p = Peer(roscore.env(), topics, str(tmp_path / ("peer%d.log" % len(peers))))
        peers.append(p)
        return p
    yield make
    for p in peers:
        p.close()


@pytest.fixture
def simulator(vcan, spawn):
    def start(*args):
        return spawn([build_exe("dalvane_chassis_sim"), "--device", vcan, "--model", str(MODEL),
                      "--number", str(NUMBER), "--status-interval", "0", *args],
                     name="chassis_sim")
    return start


def _states(peer):
    return [m["data"] for m in peer.messages("/vehicle_state")]


def _wait_state(peer, document, after=0):
    def found():
        return document in _states(peer)[after:]
    _wait(found, "/vehicle_state %s" % document)
    return len(_states(peer))


def test_vehicle_state_follows_the_chassis(node, bus, peer_factory):
    peer = peer_factory("/vehicle_state")
    peer.connect("/vehicle_state")

    # No chassis yet: every document is the all-null one, about ten a second.
    _wait(lambda: len(_states(peer)) >= 20, "twenty /vehicle_state messages")
    first = peer.messages("/vehicle_state")
    assert {m["data"] for m in first} == {ALL_NULL}
    assert len(ALL_NULL) == 94
    span = first[-1]["t"] - first[0]["t"]
    rate = (len(first) - 1) / span
    assert 3.0 < rate < 30.0, "about 10 Hz expected, got %.1f Hz" % rate

    # Heartbeat: the chassis is confirmed, "id" set, status members still null.
    bus.send(HEARTBEAT_BOUND)
    seen = _wait_state(peer, ID_ONLY)
    # Status frame: alarm, break, mode and voltage.
    bus.send(STATUS_CANBUS)
    seen = _wait_state(peer, WITH_STATUS, after=seen)
    # Error report: motor error 200 passes through.
    bus.send(ERRORS_MOTOR_200)
    seen = _wait_state(peer, WITH_ERRORS, after=seen)

    # Once set, nothing goes back to null, and every document has the fixed order.
    states = _states(peer)
    assert states.index(ID_ONLY) < states.index(WITH_STATUS) < states.index(WITH_ERRORS)
    after_id = states[states.index(ID_ONLY):]
    assert ALL_NULL not in after_id
    assert set(after_id) <= {ID_ONLY, WITH_STATUS, WITH_ERRORS}
    for text in set(states):
        assert list(json.loads(text)) == ["alarm", "break", "mode", "battery_voltage",
                                          "vehicle_errors", "id"]
    node.assert_running()


def test_odom_starts_with_the_first_odometry_step(node, bus, peer_factory):
    peer = peer_factory("/odom", "/vehicle_state")
    peer.connect("/odom")
    peer.connect("/vehicle_state")

    # The chassis is confirmed and its first wheel frame only primes the readings: no step yet.
    # The status frame after it shows, once reported, that the wheel frame was handled too.
    bus.send(HEARTBEAT_BOUND)
    bus.send(wheel_frame_a(1000, 1000))
    bus.send(STATUS_CANBUS)
    seen = _wait_state(peer, WITH_STATUS)
    _wait(lambda: len(_states(peer)) >= seen + 10, "a second more of /vehicle_state")
    assert peer.messages("/odom") == [], "/odom must stay silent before the first step"

    # The second wheel frame A makes the first step: 10 mm on both wheels, 1 cm forward.
    bus.send(wheel_frame_a(1010, 1010))
    _wait(lambda: len(peer.messages("/odom")) >= 1, "the first /odom message")
    _wait(lambda: len(peer.messages("/odom")) >= 300, "300 /odom messages")

    odoms = peer.messages("/odom")
    for m in odoms:
        assert m["frame_id"] == "odom"
        assert m["child_frame_id"] == "base_link"
        assert m["pose_covariance"] == [0.0] * 36
        assert m["twist_covariance"] == [0.0] * 36
        assert m["twist"] == [0.0] * 6  # no motion feedback sent
        assert abs(m["position"][0] - 0.01) < 1e-9
        assert m["position"][1:] == [0.0, 0.0]
        assert m["orientation"] == [0.0, 0.0, 0.0, 1.0]

    # The robot stands still and the pose repeats at about 100 Hz: count what the node
    # published (the client library numbers every message) against its own stamps.
    first, last = odoms[0], odoms[-1]
    published = last["seq"] - first["seq"]
    span = last["stamp"] - first["stamp"]
    assert published >= len(odoms) - 1
    rate = published / span
    assert 50.0 < rate < 150.0, "about 100 Hz expected, got %.1f Hz" % rate
    stamps = [m["stamp"] for m in odoms]
    assert stamps == sorted(stamps)
    # Stamps are wall-clock time of publication.
    assert abs(last["stamp"] - last["received_wall"]) < 30.0
    node.assert_running()


def _speed_frames(bus, since=0.0):
    prefix = _chassis_id(0x12) + "#"
    return [(t, f[len(prefix):]) for t, f in bus.frames() if f.startswith(prefix) and t >= since]


def test_cmd_vel_reaches_the_bus_and_expires(node, bus, peer_factory, simulator):
    simulator()
    peer = peer_factory("/vehicle_state")
    peer.connect("/vehicle_state")
    peer.connect("/cmd_vel")
    _wait(lambda: any(json.loads(s)["mode"] == "CanBusControl" for s in _states(peer)),
          "the chassis in CanBusControl")
    bus.wait_frame(lambda f: f == _chassis_id(0x12) + "#0000000000000000",
                   "an idle speed command")

    peer.command(op="cmd_vel", values=[0.5, 0.0, 0.0, 0.0, 0.0, -0.2], rate=20, duration=2.0)
    started = peer.wait_event("cmd_vel_started")["wall"]
    stopped = peer.wait_event("cmd_vel_stopped", timeout=DEADLINE + 10)["wall"]

    moving = "F401000038FF0000"
    # The node goes back to zero about 250 ms after the last command.
    def zero_after_stop():
        frames = _speed_frames(bus, since=stopped)
        zero = [t for t, p in frames if p == "0000000000000000"]
        return zero[0] if zero else None
    first_zero = _wait(zero_after_stop, "a zero speed command after the last /cmd_vel")
    time.sleep(1.0)

    frames = _speed_frames(bus, since=started)
    moving_times = [t for t, p in frames if p == moving]
    assert moving_times, "no speed command F401000038FF0000 on the bus"
    assert {p for t, p in frames} <= {moving, "0000000000000000"}
    last_moving = moving_times[-1]
    # The last command stays in force for about 250 ms (never cut short), then zeros follow
    # within a loose bound, and only zeros after that.
    assert last_moving - stopped >= 0.2, "stopped %.3f s after the last command" % (
        last_moving - stopped)
    assert first_zero - stopped < 3.0
    assert all(p == "0000000000000000" for t, p in frames if t > last_moving)
    # While commands were coming, the bus carried the commanded speeds.
    during = [p for t, p in frames if started + 0.5 <= t <= stopped]
    assert during and during.count(moving) >= len(during) * 0.5
    node.assert_running()


def test_vehicle_control_requests(node, bus, peer_factory, simulator):
    simulator()
    peer = peer_factory("/vehicle_state", "/rosout")
    peer.connect("/vehicle_state")
    peer.connect("/rosout")
    peer.connect("/vehicle_control")
    _wait(lambda: any(json.loads(s)["mode"] == "CanBusControl" for s in _states(peer)),
          "the chassis in CanBusControl")
    control_prefix = _chassis_id(0x11) + "#"

    # Malformed requests: one error record each on /rosout, and nothing changes.
    malformed = [
        ('{"mode":"standby"}',
         'unknown control mode "standby", expected one of "Standby", "RemoteControl", '
         '"CanBusControl", "FollowControl"'),
        ('{"break":1}', 'invalid type for "break": the number 1, expected true, false or null'),
        ('{"mode":"Standby","mode":"Standby"}', 'duplicate key "mode"'),
        ('[null,true]', 'expected an array of exactly three elements (clear_error, break, '
                        'mode), found 2'),
        ('{"mode":"FollowControl"}x', None),
        ('', None),
    ]
    quiet_since = time.time()
    for text, reason in malformed:
        peer.control(text)
        prefix = "Failed to decode vehicle control message: " + text + " because "
        record = _wait(lambda: [r for r in peer.messages("/rosout")
                                if r["msg"].startswith(prefix)],
                       "the decode error for %r on /rosout" % text)[0]
        assert record["level"] == ROS_LOG_ERROR
        assert record["name"] == "/dalvane"
        assert record["file"].endswith("ros_handler.cpp")
        if reason is not None:
            assert record["msg"] == prefix + reason
        else:
            assert "column" in record["msg"][len(prefix):], record["msg"]
    # A request for mode Standby would show up as control frames within a few ticks.
    time.sleep(1.0)
    assert [f for t, f in bus.frames() if t >= quiet_since and f.startswith(control_prefix)] \
        == []
    assert json.loads(_states(peer)[-1])["mode"] == "CanBusControl"
    node.assert_running()

    # An unknown key alone is an empty request: nothing logged, nothing sent.
    logged = len(peer.messages("/rosout"))
    peer.control('{"brake":true}')
    time.sleep(1.0)
    assert [r for r in peer.messages("/rosout")[logged:] if r["level"] >= ROS_LOG_ERROR] == []
    assert [f for t, f in bus.frames() if t >= quiet_since and f.startswith(control_prefix)] \
        == []

    # Standby: the node asks for mode 0 and the chassis follows.
    asked = time.time()
    peer.control('{"mode":"Standby"}')
    bus.wait_frame(lambda f: f == control_prefix + "00000000", "a control frame for Standby",
                   since=asked)
    _wait(lambda: json.loads(_states(peer)[-1])["mode"] == "Standby",
          "/vehicle_state in Standby")

    # The array form: brake and RemoteControl in one request.
    asked = time.time()
    peer.control('[null,true,"RemoteControl"]')
    bus.wait_frame(lambda f: f == control_prefix + "01000100",
                   "a control frame for RemoteControl with the brake", since=asked)

    # Clear errors: one frame with the single byte CC to the main chassis.
    asked = time.time()
    peer.control('{"clear_error":true}')
    bus.wait_frame(lambda f: f == _chassis_id(0x04) + "#CC", "the clear-error frame",
                   since=asked)
    time.sleep(0.5)
    clear = [f for t, f in bus.frames() if t >= asked and f.startswith(_chassis_id(0x04))]
    assert clear == [_chassis_id(0x04) + "#CC"]
    node.assert_running()


def test_clear_error_before_any_chassis_drops_the_request(node, bus, peer_factory):
    peer = peer_factory("/vehicle_state", "/rosout")
    peer.connect("/vehicle_control")
    peer.connect("/vehicle_state")
    peer.connect("/rosout")
    # Dropped whole, since no chassis is confirmed: neither the frame nor the mode; nothing logged.
    peer.control('{"clear_error":true,"mode":"Standby"}')
    seen = len(_states(peer))
    _wait(lambda: len(_states(peer)) >= seen + 5, "half a second more of /vehicle_state")

    # A chassis arrives and reports CanBusControl, the mode the node still wants: once that
    # status is stored, the node sends speed commands and no control frame.
    bus.send(HEARTBEAT_BOUND)
    bus.send(HEARTBEAT_BOUND)
    bus.send(STATUS_CANBUS)
    _wait_state(peer, WITH_STATUS)
    stored = time.time()
    for _ in range(10):
        bus.send(HEARTBEAT_BOUND)  # keeps the chassis online
        time.sleep(0.1)
    later = [f for t, f in bus.frames() if t >= stored + 0.1]
    assert any(f.startswith(_chassis_id(0x12)) for f in later), "no speed command sent"
    assert not any(f.startswith(_chassis_id(0x11)) for f in later), "control frame sent"
    assert not any(f.startswith(_chassis_id(0x04)) for _, f in bus.frames())
    assert json.loads(_states(peer)[-1])["mode"] == "CanBusControl"
    assert [r for r in peer.messages("/rosout") if r["level"] >= ROS_LOG_ERROR] == []
    node.assert_running()


def _peer_main(topics):
    import rosgraph
    import rospy
    from geometry_msgs.msg import Twist
    from nav_msgs.msg import Odometry
    from rosgraph_msgs.msg import Log
    from std_msgs.msg import String

    out_lock = threading.Lock()

    def emit(**event):
        line = json.dumps(event)
        with out_lock:
            try:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            except (BrokenPipeError, ValueError):
                pass  # the test has stopped listening

    rospy.init_node("topic_test_peer", anonymous=True, disable_signals=True)

    def on_state(msg):
        emit(topic="/vehicle_state", t=time.monotonic(), data=msg.data)

    def on_odom(msg):
        p, t = msg.pose.pose, msg.twist.twist
        emit(topic="/odom", t=time.monotonic(), received_wall=time.time(), seq=msg.header.seq,
             stamp=msg.header.stamp.to_sec(), frame_id=msg.header.frame_id,
             child_frame_id=msg.child_frame_id,
             position=[p.position.x, p.position.y, p.position.z],
             orientation=[p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w],
             pose_covariance=list(msg.pose.covariance),
             twist=[t.linear.x, t.linear.y, t.linear.z, t.angular.x, t.angular.y, t.angular.z],
             twist_covariance=list(msg.twist.covariance))

    def on_log(msg):
        if msg.name == "/dalvane":
            emit(topic="/rosout", t=time.monotonic(), level=msg.level, name=msg.name, msg=msg.msg,
                 file=msg.file, line=msg.line)

    kinds = {"/vehicle_state": (String, on_state), "/odom": (Odometry, on_odom),
             "/rosout": (Log, on_log)}
    subscribers = {t: rospy.Subscriber(t, kinds[t][0], kinds[t][1], queue_size=1000)
                   for t in topics}
    publishers = {"/cmd_vel": rospy.Publisher("/cmd_vel", Twist, queue_size=10),
                  "/vehicle_control": rospy.Publisher("/vehicle_control", String,
                                                      queue_size=10)}
    master = rosgraph.Master(rospy.get_name())
    emit(event="started")

    def node_uri():
        try:
            return master.lookupNode("/dalvane")
        except Exception:
            return None

    def connected(topic):
        if topic in publishers:
            stats = publishers[topic].impl.get_stats_info()
            return any(s[1] == "/dalvane" for s in stats)
        uri = node_uri()
        stats = subscribers[topic].impl.get_stats_info()
        return uri is not None and any(s[1] == uri for s in stats)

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

    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "connect":
            while not connected(cmd["topic"]):
                time.sleep(0.05)
            emit(event="connected", topic=cmd["topic"])
        elif op == "control":
            publishers["/vehicle_control"].publish(String(data=cmd["data"]))
            emit(event="sent", data=cmd["data"])
        elif op == "cmd_vel":
            threading.Thread(target=publish_twist, daemon=True,
                             args=(cmd["values"], cmd["rate"], cmd["duration"])).start()
    rospy.signal_shutdown("standard input closed")


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "--peer":
        _peer_main(sys.argv[2:])
    else:
        sys.exit("usage: test_ros_topics.py --peer TOPIC...")
