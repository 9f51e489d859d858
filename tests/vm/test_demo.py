"""The run command's demo (scripts/demo, what `scripts/run` runs on a kernel with vcan): a private
roscore, the chassis simulator, the node and the driver; /odom moves and /vehicle_state shows the
simulated chassis; Ctrl-C ends it cleanly, with a plot of /odom over the simulator's true path.
Its limited run (scripts/demo --limits): the speed frames ramp a /cmd_vel step at the acceleration
limit, and brake at it once the command is stale, while the lagging simulator follows."""
import csv
import math
import os
import re
import signal
import subprocess
import time
import uuid

from conftest import ROSCORE_DEADLINE, wait_until


def test_demo_drives_the_simulated_robot_and_ends_on_ctrl_c(build_dir, source_dir, tmp_path):
    device = "dd" + uuid.uuid4().hex[:8]
    log = tmp_path / "demo.log"
    plot = tmp_path / "plots" / "odom.png"
    env = dict(os.environ, DALVANE_DEMO_DEVICE=device, ROS_HOME=str(tmp_path / "ros"),
               NO_COLOR="1", PYTHONUNBUFFERED="1", DALVANE_DEMO_PLOT=str(plot))
    with open(log, "wb") as out:
        demo = subprocess.Popen([str(source_dir / "scripts" / "demo"), str(build_dir)], env=env,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        def moved():
            text = log.read_text(errors="replace")
            xs = [float(x) for x in re.findall(r"/odom: x=([-+]\d+\.\d+)", text)]
            return xs and max(abs(x) for x in xs) > 0.2 and '"id":{"class":1,"model":5' in text
        try:
            wait_until(moved, ROSCORE_DEADLINE, interval=1.0, what="/odom to move in the demo")
        except AssertionError:
            print(log.read_text(errors="replace")[-5000:])
            raise
        text = log.read_text(errors="replace")
        assert '"mode":"CanBusControl"' in text, text[-3000:]

        os.kill(demo.pid, signal.SIGINT)
        assert demo.wait(180) == 0, log.read_text(errors="replace")[-3000:]
        text = log.read_text(errors="replace")
        assert "Demo ended." in text
        # Its helpers end quietly: no job report from the shell ("line 17: ... Killed rosmaster").
        assert not re.search(r"scripts/demo: line \d+:", text), text[-3000:]
        assert "Killed" not in text, text[-3000:]
        # The plot is written before the demo ends, and its place printed.
        assert f"Plot of /odom over the simulator's true path: {plot}\n" in text, text[-3000:]
        assert text.index("Plot of /odom") < text.index("Demo ended.")
        png = plot.read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
        width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
        assert (width, height) == (700, 700) and len(png) > 10000
        time.sleep(0.5)
        assert subprocess.run(["ip", "link", "show", device], capture_output=True).returncode != 0
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
        subprocess.run(["ip", "link", "del", "dev", device], capture_output=True)


# What scripts/demo --limits sets and drives: linear/x max_acceleration (and so the braking limit
# -0.5), cmd_vel_timeout, the step's height.
LIMIT_ACCELERATION = 0.5
LIMIT_TIMEOUT = 0.5
LIMIT_TARGET = 0.8
# The kernel timestamps of two frames differ from the node's beat times, its dt, by a little
# jitter each (more under emulation); a per-frame bound gets that much slack, the whole ramp only
# two frames' worth, so a limit applied twice too high still fails.
JITTER = 0.05
UNIT = 0.001  # m/s, one step of the speed frame


def read_series(path):
    series = {"commanded": [], "sent": [], "true": []}
    with open(path, newline="") as file:
        for row in csv.DictReader(file):
            series[row["series"]].append((float(row["time_s"]), float(row["linear_x_m_s"])))
    return series


def worst_change(samples, sign):
    """The largest amount by which a rise (sign +1) or a fall (sign -1) between any two samples
    exceeds LIMIT_ACCELERATION times the time between them, and the same between neighbours
    beyond their slack. 0 or less: the limit held."""
    worst_pair = worst_step = -math.inf
    lowest = math.inf  # of sign * v - a * t over the samples so far
    for (t0, v0), (t1, v1) in zip(samples, samples[1:]):
        lowest = min(lowest, sign * v0 - LIMIT_ACCELERATION * t0)
        worst_pair = max(worst_pair, sign * v1 - LIMIT_ACCELERATION * t1 - lowest)
        worst_step = max(worst_step, sign * (v1 - v0) - LIMIT_ACCELERATION * (t1 - t0 + JITTER))
    return worst_pair, worst_step


def test_limited_demo_ramps_the_step_and_brakes_when_stale(build_dir, source_dir, tmp_path):
    device = "dl" + uuid.uuid4().hex[:8]
    log = tmp_path / "demo.log"
    plot = tmp_path / "plots" / "limited.png"
    env = dict(os.environ, DALVANE_DEMO_DEVICE=device, ROS_HOME=str(tmp_path / "ros"),
               NO_COLOR="1", PYTHONUNBUFFERED="1", DALVANE_DEMO_PLOT=str(plot))
    with open(log, "wb") as out:
        demo = subprocess.Popen([str(source_dir / "scripts" / "demo"), "--limits", str(build_dir)],
                                env=env, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
    try:
        # It ends by itself once the robot stands still again.
        try:
            status = demo.wait(ROSCORE_DEADLINE + 300)
        except subprocess.TimeoutExpired:
            status = None
        text = log.read_text(errors="replace")
        assert status == 0, text[-5000:]
        assert "Demo ended." in text and "Killed" not in text, text[-3000:]
        assert not re.search(r"scripts/demo: line \d+:", text), text[-3000:]
        assert (f"Limits: linear/x max_acceleration {LIMIT_ACCELERATION} m/s^2" in text
                and f"cmd_vel_timeout {LIMIT_TIMEOUT} s" in text), text[-3000:]
        samples = plot.with_suffix(".csv")
        assert f"Plot of commanded, sent and true velocity: {plot}\n" in text, text[-3000:]
        assert f"Samples of the limited run: {samples}\n" in text, text[-3000:]
        png = plot.read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR" and len(png) > 10000
        time.sleep(0.5)
        assert subprocess.run(["ip", "link", "show", device], capture_output=True).returncode != 0
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
        subprocess.run(["ip", "link", "del", "dev", device], capture_output=True)

    check_limited_run(read_series(samples))


def check_limited_run(series):
    """The limited run's samples against the node's limits and the simulator's lag."""
    commanded, sent, true = series["commanded"], series["sent"], series["true"]
    # Zero before the step (at time 0), the target from it to the last /cmd_vel.
    assert commanded and all(v == 0.0 for t, v in commanded if t < 0), commanded[:30]
    assert all(v == LIMIT_TARGET for t, v in commanded if t >= 0), commanded
    last_cmd = commanded[-1][0]
    assert last_cmd > 2.0, commanded
    assert len(sent) > 100 and all(b[0] >= a[0] for a, b in zip(sent, sent[1:]))
    assert all(v == 0.0 for t, v in sent if t < 0), [s for s in sent if s[0] < 0 and s[1]][:10]

    # Up to the target, never faster than the acceleration limit, never beyond it.
    rising = [s for s in sent if s[0] <= last_cmd]
    assert all(-UNIT / 2 <= v <= LIMIT_TARGET + UNIT / 2 for _, v in sent), (min(sent), max(sent))
    reached = next((t for t, v in rising if v >= LIMIT_TARGET - 1.5 * UNIT), None)
    assert reached is not None, f"sent never reached {LIMIT_TARGET}: {rising[-20:]}"
    worst_pair, worst_step = worst_change(rising, +1)
    assert worst_pair <= LIMIT_ACCELERATION * 2 * JITTER + UNIT, worst_pair
    assert worst_step <= UNIT, worst_step
    # The ramp takes target / limit (1.6 s) and a little more for the jerk limit; the beat's real
    # dt keeps it so even when emulation makes beats late.
    started = next(t for t, v in rising if v > 0)
    assert LIMIT_TARGET / LIMIT_ACCELERATION - 0.1 <= reached - started <= 6.0, (started, reached)

    # Held until the last /cmd_vel is stale (not before it is LIMIT_TIMEOUT old), then braked at
    # the limit down to zero, without rolling backwards.
    after = [s for s in sent if s[0] > reached]
    first_drop = next((t for t, v in after if v < LIMIT_TARGET - 1.5 * UNIT), None)
    assert first_drop is not None, f"sent never ramped down: {after[-20:]}"
    assert first_drop >= last_cmd + LIMIT_TIMEOUT - JITTER, (last_cmd, first_drop)
    stopped = next((t for t, v in after if t > first_drop and v == 0.0), None)
    assert stopped is not None, f"sent never came back to zero: {after[-20:]}"
    assert all(v == 0.0 for t, v in after if t >= stopped), [s for s in after if s[0] >= stopped]
    falling = [s for s in after if s[0] >= first_drop - 0.1]
    worst_pair, worst_step = worst_change(falling, -1)
    assert worst_pair <= LIMIT_ACCELERATION * 2 * JITTER + UNIT, worst_pair
    assert worst_step <= UNIT, worst_step
    assert LIMIT_TARGET / LIMIT_ACCELERATION - 0.1 <= stopped - first_drop <= 6.0, (first_drop,
                                                                                     stopped)

    # The simulator follows what it is sent with its lag: behind the frames when they reach the
    # target, close to it later, at rest at the end.
    before = [v for t, v in true if t <= reached]
    assert before and before[-1] < LIMIT_TARGET - 0.05, (reached, true[-5:])
    assert max(v for _, v in true) >= LIMIT_TARGET - 0.05, max(true, key=lambda s: s[1])
    assert abs(true[-1][1]) < 0.01, true[-5:]
