"""The chassis link's beat on the real kernel CAN stack with a real roscore: a frame's time is when
it reached the socket, so the node reacts on the beat after it arrives; and a clear-error request
on a bus that refuses every frame holds up neither /odom nor the speed commands. The chassis is
the chassis simulator, or this test's own CAN socket where a frame must go out at a known moment;
the observer is candump."""

import re
import subprocess
import time

from chassis import ACCEPTING, CLEAR_ERROR, OFFLINE, REFUSING, SPEED, ZERO_SPEED, ident
from conftest import DEADLINE, ROSCORE_DEADLINE, assert_running, drive, publish_clear_error

# Kernel times of candump and of the beat are the same clock, but an emulated machine can leave the
# beat's thread waiting for a CPU for many beats: the bound is generous, and the beat-exact check
# is the count of device-offline lines printed after the frame arrived.
REACTION_BOUND = 0.5


def test_a_frame_after_silence_is_answered_on_the_next_beat(start_node, bus, sim, vcan, raw_can):
    node = start_node()
    chassis = drive(node, bus, sim)
    chassis.stop()
    node.wait_output(OFFLINE, timeout=DEADLINE)
    time.sleep(0.5)

    own = raw_can(vcan)
    before = node.output().count(OFFLINE)
    sent_at = own.send(ident(0xB7) + "#01")  # a type the node ignores: only its time counts
    after_send = node.output().count(OFFLINE)
    frame_at = bus.wait_payload(ident(0xB7) + "#", "01", since=sent_at - 1.0)
    first_speed = bus.wait_payload(SPEED, ZERO_SPEED, since=frame_at)
    time.sleep(1.0)
    lines_after = node.output().count(OFFLINE) - after_send
    print("\nfigures: speed command %.1f ms after the frame; %d device-offline lines while the "
          "frame was written, %d after" % (1000 * (first_speed - frame_at), after_send - before,
                                           lines_after))
    assert first_speed - frame_at < REACTION_BOUND, (frame_at, first_speed)
    # At most the line of a beat already under way when the frame came.
    assert lines_after <= 1, node.output()[-2000:]
    assert_running(node)


def odom_listener(spawn, roscore):
    """Prints the stamp of every /odom message, one per line."""
    code = ("import rospy\n"
            "from nav_msgs.msg import Odometry\n"
            "rospy.init_node('odom_stamps', anonymous=True, disable_signals=True)\n"
            "rospy.Subscriber('/odom', Odometry,"
            " lambda m: print('STAMP %.6f' % m.header.stamp.to_sec(), flush=True))\n"
            "print('listening', flush=True)\n"
            "rospy.spin()\n")
    process = spawn(["/usr/bin/python3", "-c", code], name="odom_stamps", env=roscore.env())
    process.wait_output("listening", timeout=ROSCORE_DEADLINE)
    return process


def stamps(listener, since, until):
    values = [float(v) for v in re.findall(r"^STAMP (\S+)$", listener.stdout(), re.MULTILINE)]
    return [v for v in values if since <= v <= until]


def test_clear_error_on_a_refusing_bus_holds_up_neither_odom_nor_the_speed_ticks(
        start_node, bus, sim, vcan, roscore, spawn):
    node = start_node()
    drive(node, bus, sim)
    listener = odom_listener(spawn, roscore)
    listener.wait_output("STAMP", timeout=ROSCORE_DEADLINE)
    clearing = publish_clear_error(roscore, spawn)
    bus.wait_frame(CLEAR_ERROR, timeout=ROSCORE_DEADLINE)

    # Every send on the interface now gets ENOBUFS: each clear-error request is tried for 100 ms.
    added = subprocess.run(["tc", "qdisc", "add", "dev", vcan, "root", "pfifo", "limit", "0"],
                           capture_output=True, text=True)
    assert added.returncode == 0, added.stderr
    refusing_from = time.time()
    node.wait_output(REFUSING)
    time.sleep(6.0)
    refusing_until = time.time()
    removed = subprocess.run(["tc", "qdisc", "del", "dev", vcan, "root"], capture_output=True,
                             text=True)
    assert removed.returncode == 0, removed.stderr
    output = node.wait_output("accepting frames again")
    clearing.stop()

    window = stamps(listener, refusing_from + 0.5, refusing_until - 0.5)
    gaps = [b - a for a, b in zip(window, window[1:])]
    long_gaps = [round(g, 3) for g in gaps if g > 0.06]
    dropped = int(ACCEPTING.findall(output)[0])
    print("\nfigures: %d /odom stamps in %.1f s, longest gap %.1f ms, gaps over 60 ms: %s; %d "
          "frames dropped while refusing" % (len(window), refusing_until - refusing_from - 1.0,
                                             1000 * max(gaps), long_gaps, dropped))
    # About 12 clear-error requests fell in the window; each held everything for 100 ms before.
    assert len(long_gaps) <= 2, long_gaps
    assert len(window) >= 0.8 * 100 * (refusing_until - refusing_from - 1.0), len(window)
    # The speed ticks went on: one refused command per beat until the silent chassis (its frames
    # are refused too) counts as offline 2 s after its last frame, and one per clear-error request.
    # Counted against the beats that published /odom in that time, not against the clock: an
    # emulated machine can leave the beat behind its schedule when offline begins. Ten ticks lost
    # to each of the four or so requests in those 2 s would leave about 35 fewer.
    last_heard = max(t for t, _ in bus.from_chassis(until=refusing_until))
    beats = stamps(listener, refusing_from, last_heard + 2.0)
    print("figures: %d beats between the first refusal and offline" % len(beats))
    assert len(beats) >= 100, (refusing_from, last_heard, len(beats))
    assert dropped >= len(beats) - 5, (dropped, len(beats))
    assert_running(node)
