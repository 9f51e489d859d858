"""The chassis link's beat on the real kernel CAN stack with a real roscore: a frame's time is when
it reached the socket, so the node reacts on the beat after it arrives; and a clear-error request
on a bus that refuses every frame holds up neither /odom nor the speed commands. The chassis is
the chassis simulator, or this test's own CAN socket where a frame must go out at a known moment;
the observer is candump."""

import re
import subprocess
import time

import pytest
from chassis import (ACCEPTING, CLEAR, CLEAR_ERROR, OFFLINE, REFUSING, SPEED, ZERO_SPEED,
                     ident)
from conftest import (DEADLINE, ROSCORE_DEADLINE, assert_running, drive, publish_clear_error,
                      wait_until)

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
            "rospy.Subscriber('/odom', Odometry, lambda m: print('STAMP %.6f %d'"
            " % (m.header.stamp.to_sec(), m.header.seq), flush=True))\n"
            "print('listening', flush=True)\n"
            "rospy.spin()\n")
    process = spawn(["/usr/bin/python3", "-c", code], name="odom_stamps", env=roscore.env())
    process.wait_output("listening", timeout=ROSCORE_DEADLINE)
    return process


def odom_beats(listener):
    """(stamp, seq) of every /odom message so far, in arrival order."""
    return [(float(t), int(q)) for t, q in
            re.findall(r"^STAMP (\S+) (\d+)$", listener.stdout(), re.MULTILINE)]


def stamps(listener, since, until):
    return [t for t, _ in odom_beats(listener) if since <= t <= until]


TRIALS = 6
# How far the echo of a frame the node sent may trail its write on the controller pair (the
# emulated controller echoes it when the transmission ends); a beat starts at least 8 ms after
# the previous one ended. None on vcan, whose echo is the write itself.
ECHO_ALLOWANCE = {"vcan": 0.0, "sja1000": 0.003}


def test_the_first_speed_command_after_silence_goes_out_in_the_beat_that_read_the_frame(
        can_bus, start_node, bus_on, sim, raw_can, roscore, spawn, record_figures):
    """The beat is made visible by /odom: each beat ends with one /odom message stamped with the
    wall clock after its sends and its last read, and numbered (seq) by the client library, so
    the stamps are the beats' ends on the clock of candump's kernel receive times. A frame
    received (by the kernel) after beat k-1's stamp is read by beat k, which must send the
    reaction before its own stamp: no stamp lies between the frame and the first speed command.
    A node that decides on the snapshot from before the beat's frames sends it in beat k+1,
    after beat k's stamp, always. When the frame comes between a beat's first read and its
    stamp, the beat takes it into /odom only and the next beat reacts: one stamp between, rare
    (the beat's work is short against its sleep), so several trials, each of which allows one,
    and at least one must show none. Trials where /odom lost a message (a gap in seq) prove
    nothing and are set aside. Times are only compared, never measured against a figure, so an
    emulated machine changes nothing but the odds of the rare case. Both sides are judged on the
    node's interface: that is where its socket receives the frame and where its sends are
    echoed."""
    node_side = bus_on(can_bus.node)
    node = start_node(can_bus.node)
    chassis = drive(node, node_side, sim, device=can_bus.chassis)
    listener = odom_listener(spawn, roscore)
    listener.wait_output("STAMP", timeout=ROSCORE_DEADLINE)
    chassis.stop()
    own = raw_can(can_bus.chassis)
    allowance = ECHO_ALLOWANCE[can_bus.kind]
    frame = ident(0xB7) + "#01"  # a type the node ignores: only its time counts

    results = []
    for trial in range(TRIALS):
        # Offline for a while: the silence has lasted 2 s and the node prints device-offline.
        lines = node.output().count(OFFLINE)
        wait_until(lambda: node.output().count(OFFLINE) >= lines + 20,
                   what="device-offline on 20 more beats")
        # A different phase against the beat each time.
        time.sleep(0.05 + 0.0037 * trial)
        sent_at = own.send(frame)
        t_frame = node_side.wait_payload(ident(0xB7) + "#", "01", since=sent_at - 1.0)
        t_speed = node_side.wait_frame(lambda f: f.startswith(SPEED), since=t_frame)[0]
        wait_until(lambda: any(t > t_speed + 0.05 for t, _ in odom_beats(listener)),
                   timeout=ROSCORE_DEADLINE, what="/odom after the reaction")
        beats = odom_beats(listener)
        around = sorted(b for b in set(beats) if t_frame - 0.05 < b[0] < t_speed + 0.05)
        seqs = [q for _, q in around]
        contiguous = len(around) >= 2 and seqs == list(range(seqs[0], seqs[0] + len(seqs)))
        between = [t for t, _ in around if t_frame < t < t_speed - allowance]
        results.append({"trial": trial, "contiguous": contiguous, "stamps_between": len(between),
                        "speed_after_frame_ms": round(1000 * (t_speed - t_frame), 3)})
        # Online again for 2 s (the frame counts as the chassis' own), then offline.
        node_side.wait_count(lambda f: f.startswith(SPEED), 20, since=t_frame)

    record_figures("beat-exact-" + can_bus.kind, {"trials": results})
    counted = [r["stamps_between"] for r in results if r["contiguous"]]
    assert len(counted) >= 3, results
    assert max(counted) <= 1, results
    assert 0 in counted, results
    assert_running(node)


# The frames the node sends to clear errors: refused by an egress filter on this identifier
# only, so the chassis stays online and the beat's frames go on.
CLEAR_ERROR_ID = CLEAR[:-1]
# At 10 ms for 100 ms a frame is tried about 11 times; an emulated machine's late wake-ups make
# fewer. More than this many is a retry that does not end.
MOST_ATTEMPTS = 15
CLEAR_ERROR_DROPPED = ("The CAN bus did not accept the clear-error frame in time. The request to "
                       "clear errors was dropped.")


def filter_stats(dev):
    """(frames that met the egress filter, of which refused) from tc's action statistics."""
    out = subprocess.run(["tc", "-s", "filter", "show", "dev", dev, "egress"],
                         capture_output=True, text=True, check=True).stdout
    found = re.search(r"Sent \d+ bytes (\d+) pkt \(dropped (\d+)", out)
    assert found, out
    return int(found.group(1)), int(found.group(2))


@pytest.mark.parametrize("taken_at", [None, 4], ids=["refused-throughout", "taken-on-4th-try"])
def test_a_refused_clear_error_frame_is_retried_and_ends(start_node, bus, sim, vcan, roscore,
                                                          spawn, record_figures, taken_at):
    """The kernel's ENOBUFS for the clear-error frame alone, from a tc egress filter with the
    gact action: "drop" refuses every attempt; "drop random determ ok N" refuses all but every
    Nth, so the Nth attempt is taken, however fast or slow the machine. Its statistics count the
    attempts: a node that never retries makes one, one that retries without end many more than
    the 100 ms at 10 ms allow. What the node counted as dropped is in the refusal episodes'
    lines (the beat's frames, still taken, end each episode)."""
    node = start_node()
    drive(node, bus, sim)
    assert subprocess.run(["tc", "qdisc", "add", "dev", vcan, "clsact"]).returncode == 0
    action = ["drop"] + ([] if taken_at is None else ["random", "determ", "ok", str(taken_at)])
    added = subprocess.run(["tc", "filter", "add", "dev", vcan, "egress", "basic", "match",
                            "canid(eff 0x%s)" % CLEAR_ERROR_ID, "action", "gact", *action],
                           capture_output=True, text=True)
    assert added.returncode == 0, added.stderr
    before = node.output()
    requested_at = time.time()
    # One request, latched, so it reaches the node once it is connected.
    spawn(["rostopic", "pub", "-1", "/vehicle_control", "std_msgs/String",
           "data: '{\"clear_error\":true}'"], name="rostopic", env=roscore.env())
    wait_until(lambda: filter_stats(vcan)[0] > 0, ROSCORE_DEADLINE, what="a clear-error attempt")
    if taken_at is None:
        node.wait_output(CLEAR_ERROR_DROPPED)
    else:
        bus.wait_frame(CLEAR_ERROR, since=requested_at)
    # Nothing more after its end: the counts stay.
    ended = filter_stats(vcan)
    time.sleep(1.0)
    attempts, refused = filter_stats(vcan)
    # Settled by a hundred more beats: every episode line is written.
    bus.wait_count(lambda f: f.startswith(SPEED), 100, since=time.time())
    new = node.output()[len(before):]
    counted = sum(int(n) for n in ACCEPTING.findall(new))
    on_bus = [f for _, f in bus.frames(since=requested_at) if f.startswith(CLEAR)]
    record_figures("clear-error-retry-" + ("refused" if taken_at is None else "taken"), {
        "attempts": attempts, "refused": refused, "counted_as_dropped": counted,
        "on_bus": len(on_bus)})
    assert (attempts, refused) == ended, (ended, attempts, refused)
    if taken_at is None:
        assert 3 <= attempts <= MOST_ATTEMPTS and refused == attempts, (attempts, refused)
        assert on_bus == [] and new.count(CLEAR_ERROR_DROPPED) == 1, new[-3000:]
        assert counted == 1, new[-3000:]
    else:
        assert (attempts, refused) == (taken_at, taken_at - 1)
        assert on_bus == [CLEAR_ERROR], on_bus
        assert CLEAR_ERROR_DROPPED not in new and counted == 0, new[-3000:]
    assert REFUSING in new, new[-3000:]
    assert_running(node)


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
