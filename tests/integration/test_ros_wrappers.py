"""The node's topic objects (the /cmd_vel subscription, the /odom and /vehicle_state publishers),
the ROS wrappers under them and the ROS log against a real roscore, driven through
tests/integration/ros_wrapper_probe.cpp, with a rospy node as the peer on the other end.

This file is also that peer: run as `python3 test_ros_wrappers.py --peer` it reads JSON commands
on standard input (subscribe, advertise, wait for connections, send) and prints every message it
receives as a JSON line. A process of its own per test, because rospy binds a process to one
master.
"""

import itertools
import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

if __name__ != "__main__":
    from conftest import DEADLINE, build_exe, wait_until

PYTHON = "/usr/bin/python3"
THIS_FILE = os.path.abspath(__file__)
PROBE_FILE = os.path.join(os.path.dirname(THIS_FILE), "ros_wrapper_probe.cpp")
CRASH_HEAD = "ros_wrapper_probe had a problem and crashed with reason: \n\n"
_names = itertools.count()
# rosconsole's own console lines, which the probe's ROS log records put on its standard output.
ROSCONSOLE_LINE = re.compile(r"^(\x1b\[\d+m)?\[ ?(DEBUG|INFO|WARN|ERROR|FATAL)\]")


# --- the rospy peer (runs in its own process) ------------------------------------------------------

def peer_main():
    import rospy
    from geometry_msgs.msg import Twist
    from nav_msgs.msg import Odometry
    from rosgraph_msgs.msg import Log
    from std_msgs.msg import String

    rospy.init_node("wrapper_peer", anonymous=True, disable_signals=True)
    lock = threading.Lock()

    def emit(**event):
        with lock:
            sys.stdout.write(json.dumps(event) + "\n")
            sys.stdout.flush()

    def xyz(v):
        return [v.x, v.y, v.z]

    def on_odom(m, topic):
        emit(event="msg", topic=topic, seq=m.header.seq,
             stamp=[m.header.stamp.secs, m.header.stamp.nsecs], frame_id=m.header.frame_id,
             child_frame_id=m.child_frame_id, position=xyz(m.pose.pose.position),
             orientation=xyz(m.pose.pose.orientation) + [m.pose.pose.orientation.w],
             pose_covariance=list(m.pose.covariance), linear=xyz(m.twist.twist.linear),
             angular=xyz(m.twist.twist.angular), twist_covariance=list(m.twist.covariance))

    def on_string(m, topic):
        emit(event="msg", topic=topic, data=m.data)

    def on_log(m, topic):
        emit(event="msg", topic=topic, level=m.level, name=m.name, msg=m.msg, file=m.file,
             function=m.function, line=m.line)

    kinds = {"odom": (Odometry, on_odom), "string": (String, on_string), "log": (Log, on_log),
             "twist": (Twist, None)}
    publishers, subscribers = {}, []
    emit(event="started")
    for line in sys.stdin:
        command = json.loads(line)
        op, topic = command["op"], command.get("topic")
        if op == "sub":
            kind, callback = kinds[command["type"]]
            subscribers.append(rospy.Subscriber(topic, kind, callback, callback_args=topic))
            emit(event="subscribed", topic=topic)
        elif op == "pub":
            publishers[topic] = rospy.Publisher(topic, kinds[command["type"]][0], queue_size=100)
            emit(event="advertised", topic=topic)
        elif op == "wait_connections":
            while publishers[topic].get_num_connections() < 1:
                time.sleep(0.02)
            emit(event="connected", topic=topic)
        elif op == "send":
            publisher, value = publishers[topic], command["value"]
            if publisher.data_class is Twist:
                message = Twist()
                (message.linear.x, message.linear.y, message.linear.z,
                 message.angular.x, message.angular.y, message.angular.z) = value
            else:
                message = String(data=value)
            publisher.publish(message)
            emit(event="sent", topic=topic)


if __name__ == "__main__":
    if sys.argv[1:] == ["--peer"]:
        peer_main()
        sys.exit(0)
    sys.exit("usage: test_ros_wrappers.py --peer")


# --- helpers ---------------------------------------------------------------------------------------

class Peer:
    """The rospy peer process and the events it has printed."""

    def __init__(self, start, env):
        self.process = start([PYTHON, THIS_FILE, "--peer"], env, name="peer", stdin=subprocess.PIPE)
        self._seen = 0
        self.wait_event(event="started")

    def events(self, **match):
        events = []
        for line in self.process.stdout().splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if all(event.get(k) == v for k, v in match.items()):
                events.append(event)
        return events

    def messages(self, topic):
        return self.events(event="msg", topic=topic)

    def wait_event(self, timeout=DEADLINE, **match):
        def found():
            if not self.process.alive():
                raise AssertionError(f"peer exited\n{self.process.report()}")
            return self.events(**match)
        return wait_until(found, timeout, what=f"peer event {match}")[-1]

    def send(self, **command):
        self.process.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.process.proc.stdin.flush()

    def call(self, reply, **command):
        """Sends a command and waits for its reply event (one more than seen so far)."""
        count = len(self.events(event=reply, topic=command.get("topic")))
        self.send(**command)
        wait_until(lambda: len(self.events(event=reply, topic=command.get("topic"))) > count,
                   what=f"peer reply {reply} to {command}")


class Probe:
    """ros_wrapper_probe: commands in, answers out. "seen ..." lines come from roscpp's callback
    thread at any time, and rosconsole lines from ROS log records; both are kept apart from the
    answers."""

    def __init__(self, start, env, name, remaps=()):
        # Remappings (/odom:=/elsewhere) move the topics the node names itself.
        self.process = start([build_exe("ros_wrapper_probe"), *remaps], env, name="probe",
                             stdin=subprocess.PIPE)
        self.wait_answers(1)
        assert self.answers() == ["ready"], self.process.report()
        self.name = name
        self.command(f"init {name}", expect=["ok"])

    def lines(self):
        return self.process.stdout().splitlines()

    def answers(self):
        return [line for line in self.lines()
                if not line.startswith("seen ") and not ROSCONSOLE_LINE.match(line)]

    def seen(self):
        return [line[len("seen "):] for line in self.lines() if line.startswith("seen ")]

    def wait_answers(self, count):
        def enough():
            if len(self.answers()) >= count:
                return True
            if not self.process.alive():
                raise AssertionError(f"probe exited with {self.process.proc.returncode}\n"
                                     f"{self.process.report()}")
            return False
        wait_until(enough, what=f"{count} answers from the probe")

    def send(self, line):
        self.process.proc.stdin.write((line + "\n").encode())
        self.process.proc.stdin.flush()

    def command(self, line, count=1, expect=None):
        """Sends one command and returns its `count` answer lines (checked against expect)."""
        before = len(self.answers())
        self.send(line)
        self.wait_answers(before + count)
        answers = self.answers()[before:before + count]
        if expect is not None:
            assert answers == expect, f"{line!r}\n{self.process.report()}"
        return answers

    def wait_seen(self, count):
        wait_until(lambda: len(self.seen()) >= count, what=f"{count} messages seen by the probe")


def number(value):
    """A double as the probe prints it (C's %.17g)."""
    return "%.17g" % value


def twist_values(k):
    return [float(k), k + 0.5, -float(k), 0.25 * k, -0.5, 2.0 * k]


def twist_text(k):
    return " ".join(number(v) for v in twist_values(k))


@pytest.fixture
def probe(start, env):
    """`probe(*remaps)` starts ros_wrapper_probe as a ROS node of its own."""
    return lambda *remaps: Probe(start, env(), f"wrapper_probe_{os.getpid()}_{next(_names)}",
                                 remaps)


@pytest.fixture
def peer(start, env):
    return lambda: Peer(start, env())


def unique_topic(stem):
    return f"/{stem}_{next(_names)}"


# --- subscriber ------------------------------------------------------------------------------------

def stored_text(k):
    """What /cmd_vel stores of twist k: linear x and y, angular z."""
    linear_x, linear_y, _, _, _, angular_z = twist_values(k)
    return " ".join(number(v) for v in (linear_x, linear_y, angular_z))


def connected_pair(probe, peer, subscribe, kind="twist", stem="probe_cmd_vel"):
    """A probe subscribed by the given command to a fresh topic of that kind (twist, string), its
    topic filled in, and a peer publishing on it, connected: (probe, peer, topic). The node's own
    topic is remapped to the fresh one, so "cmd_vel" subscribes there too."""
    topic = unique_topic(stem)
    p, q = probe(f"/cmd_vel:={topic}"), peer()
    p.command(subscribe.format(topic=topic), expect=["ok"])
    q.call("advertised", op="pub", topic=topic, type=kind)
    q.call("connected", op="wait_connections", topic=topic)
    return p, q, topic


def test_twist_subscriber_hands_over_every_message_of_a_burst_in_order(probe, peer):
    # The callback runs as roscpp reads each message: none waits in roscpp's queue, none is lost.
    p, q, topic = connected_pair(probe, peer, "sub_twist {topic}")
    for k in range(1, 9):
        q.send(op="send", topic=topic, value=twist_values(k))
    p.wait_seen(8)
    assert p.seen() == [twist_text(k) for k in range(1, 9)]


def test_each_cmd_vel_is_stored_in_the_callback_that_received_it(probe, peer):
    # The node's callback stores the command; the observer, called next for the same message on
    # the same thread, finds it already stored: no other thread is woken in between.
    p, q, topic = connected_pair(probe, peer, "cmd_vel")
    p.command("state", expect=["cmd_vel none"])
    for k in range(1, 4):
        q.call("sent", op="send", topic=topic, value=twist_values(k))
        p.wait_seen(k)
        assert p.seen()[k - 1] == f"{twist_text(k)} stored {stored_text(k)}"
    p.command("state", expect=[f"cmd_vel {stored_text(3)}"])


def test_the_latest_cmd_vel_of_a_burst_is_the_one_stored(probe, peer):
    # The state holds one command: each replaces the one before, the last one stays.
    p, q, topic = connected_pair(probe, peer, "cmd_vel")
    for k in range(1, 9):
        q.send(op="send", topic=topic, value=twist_values(k))
    p.wait_seen(8)
    assert p.seen() == [f"{twist_text(k)} stored {stored_text(k)}" for k in range(1, 9)]
    p.command("state", expect=[f"cmd_vel {stored_text(8)}"])


def test_string_subscriber_hands_over_the_text(probe, peer):
    p, q, topic = connected_pair(probe, peer, "sub_string {topic}", "string", "probe_vehicle_control")
    texts = ['{"mode":"CanBusControl"}', "车辆 ok", ""]
    for i, text in enumerate(texts):
        q.call("sent", op="send", topic=topic, value=text)
        p.wait_seen(i + 1)
    assert p.seen() == texts


# --- publisher -------------------------------------------------------------------------------------

STAMP = 1700000000


def diagonal(values):
    """A row-major 6x6 covariance with these values on its diagonal."""
    return [values[k // 7] if k % 7 == 0 else 0.0 for k in range(36)]


# The probe's covariance diagonals (ros_wrapper_probe.cpp).
POSE_DIAGONAL = [0.25, 1.25, 2.25, 3.25, 4.25, 5.25]
TWIST_DIAGONAL = [-0.5, -1.5, -2.5, -3.5, -4.5, -5.5]


def expected_odometry(i, stamp_secs=STAMP):
    return {"stamp": [stamp_secs, 250000000], "frame_id": "odom", "child_frame_id": "base_link",
            "position": [float(i), 0.5, -1.0], "orientation": [0.0, 0.0, 0.6, 0.8],
            "pose_covariance": diagonal(POSE_DIAGONAL), "linear": [1.5, -2.0, 0.0],
            "angular": [0.0, 0.0, 0.125], "twist_covariance": diagonal(TWIST_DIAGONAL)}


def connected_odometry_pair(probe, peer):
    """The node's /odom publisher in the probe (moved to a topic of the test), peer subscribed and
    receiving. Returns (probe, peer, topic, messages published so far)."""
    topic = unique_topic("probe_odom")
    p, q = probe(f"/odom:={topic}"), peer()
    p.command("odom_publisher", expect=["ok"])
    q.call("subscribed", op="sub", topic=topic, type="odom")
    published = 0
    end = time.monotonic() + DEADLINE
    while not q.messages(topic):
        assert time.monotonic() < end, "the peer never received an Odometry"
        p.command(f"odom {published} {STAMP}", expect=[f"sent {published}"])
        published += 1
        time.sleep(0.05)
    return p, q, topic, published


def test_odometry_is_published_field_by_field_with_the_library_sequence(probe, peer):
    p, q, topic, published = connected_odometry_pair(probe, peer)
    for i in range(published, published + 5):
        p.command(f"odom {i} {STAMP}", expect=[f"sent {i}"])
    last = published + 5
    p.command(f"odom {last} 4294967295", expect=[f"sent {last}"])  # the last ROS second
    wait_until(lambda: any(m["position"][0] == last for m in q.messages(topic)),
               what="the last Odometry at the peer")

    received = q.messages(topic)
    numbers = [int(m["position"][0]) for m in received]
    assert numbers == list(range(numbers[0], last + 1)), numbers  # in order, none lost
    for message in received:
        i = int(message["position"][0])
        # seq 0 was handed over: roscpp numbered the messages itself, one per publish call.
        assert message.pop("seq") == i
        del message["event"], message["topic"]
        assert message == expected_odometry(i, 4294967295 if i == last else STAMP)


def test_string_publisher(probe, peer):
    topic = unique_topic("probe_vehicle_state")
    p, q = probe(), peer()
    p.command(f"pub_string {topic}", expect=["ok"])
    q.call("subscribed", op="sub", topic=topic, type="string")
    end = time.monotonic() + DEADLINE
    while not q.messages(topic):
        assert time.monotonic() < end, "the peer never received a String"
        p.command('string {"alarm":null} 车辆', expect=["sent"])
        time.sleep(0.05)
    assert {m["data"] for m in q.messages(topic)} == {'{"alarm":null} 车辆'}


EMPTY_STATE = ('{"alarm":null,"break":null,"mode":null,"battery_voltage":null,'
               '"vehicle_errors":null,"id":null}')
CHASSIS_STATE = ('{"alarm":true,"break":true,"mode":"CanBusControl","battery_voltage":24.5,'
                 '"vehicle_errors":{"motor_error":1,"driver_error":2,"communication_error":3,'
                 '"other_error":4,"power_error":5},"id":{"class":1,"model":5,"number":195}}')


def test_vehicle_state_is_published_as_the_state_report(probe, peer):
    topic = unique_topic("probe_vehicle_state")
    p, q = probe(f"/vehicle_state:={topic}"), peer()
    p.command("vehicle_state_publisher", expect=["ok"])
    q.call("subscribed", op="sub", topic=topic, type="string")
    end = time.monotonic() + DEADLINE
    while not q.messages(topic):
        assert time.monotonic() < end, "the peer never received the vehicle state"
        p.command("vehicle_state", expect=["sent"])
        time.sleep(0.05)
    p.command("chassis", expect=["ok"])
    p.command("vehicle_state", expect=["sent"])
    wait_until(lambda: q.messages(topic)[-1]["data"] == CHASSIS_STATE,
               what="the chassis' state at the peer")
    texts = [m["data"] for m in q.messages(topic)]
    assert set(texts[:-1]) == {EMPTY_STATE}, texts


@pytest.mark.parametrize("stamp", [-1, 2**32], ids=["before-1970", "after-32-bit-seconds"])
def test_unpublishable_odometry_is_fatal_and_nothing_is_sent(probe, peer, tmp_path, stamp):
    p, q, topic, _ = connected_odometry_pair(probe, peer)
    p.send(f"odom 9999 {stamp}")
    assert p.process.wait() == 1, p.process.report()
    stderr = p.process.stderr()
    reason = "The stamp of an Odometry message cannot be expressed in ROS time"
    assert stderr.startswith(CRASH_HEAD + reason + "\n"), p.process.report()
    assert any(f.name.startswith("report-") for f in tmp_path.iterdir())
    time.sleep(1.0)  # anything that had been sent would have arrived by now
    assert all(m["position"][0] != 9999 for m in q.messages(topic))


# --- errors from the client library ----------------------------------------------------------------

BAD_NAMES = {
    "bad topic!": "Character [ ] at element [3] is not valid in Graph Resource Name [bad topic!].  "
                  "Valid characters are a-z, A-Z, 0-9, / and _.",
    "1abc": "Character [1] is not valid as the first character in Graph Resource Name [1abc].  "
            "Valid characters are a-z, A-Z, / and in some cases ~.",
}


def test_rejected_topic_names_give_the_library_error(probe):
    p = probe()
    for create in ("pub_odom", "pub_string", "sub_twist", "sub_string"):
        for name, text in BAD_NAMES.items():
            p.command(f"{create} {name}", expect=[f"error {text}"])
    # Refusals are values, not crashes: the same process goes on creating.
    p.command(f"pub_odom {unique_topic('after_errors')}", expect=["ok"])
    p.command(f"sub_twist {unique_topic('after_errors')}", expect=["ok"])


# --- ROS log ---------------------------------------------------------------------------------------

LOG_LEVELS = {"info": 2, "warn": 4, "error": 8, "fatal": 16}


def test_log_records_reach_the_console_and_rosout_with_the_callers_location(probe, peer):
    p, q = probe(), peer()
    q.call("subscribed", op="sub", topic="/rosout", type="log")
    # /rosout is connected once a record of the probe arrives.
    end = time.monotonic() + DEADLINE
    while not q.events(event="msg", topic="/rosout", msg="ping"):
        assert time.monotonic() < end, "no record of the probe on /rosout"
        p.command("log info ping", count=1)
        time.sleep(0.1)
    probe_name = q.events(event="msg", topic="/rosout", msg="ping")[0]["name"]
    assert probe_name == "/" + p.name

    # Debug is below the default level: neither printed nor published.
    p.command("log debug below the threshold", count=1)
    for level, code in LOG_LEVELS.items():
        text = f"record at {level}"
        answer = p.command(f"log {level} {text}", count=1)[0]
        _, line, file, function = answer.split(" ", 3)
        assert file == PROBE_FILE and "run_command(" in function, answer
        record = q.wait_event(event="msg", topic="/rosout", msg=text)
        # rosconsole keeps the bare name of the caller's function, as for the ROS_* macros.
        assert record == {"event": "msg", "topic": "/rosout", "level": code, "name": probe_name,
                          "msg": text, "file": PROBE_FILE, "function": "run_command",
                          "line": int(line)}
        console = p.process.stdout() if level == "info" else p.process.stderr()
        assert f"]: {text}" in console, p.process.report()
    assert not q.events(event="msg", topic="/rosout", msg="below the threshold")
    assert "below the threshold" not in p.process.stdout() + p.process.stderr()
