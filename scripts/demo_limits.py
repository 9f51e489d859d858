"""The limited run of the demo (scripts/demo --limits): a step on /cmd_vel from 0 to 0.8 m/s, held
for a few seconds, then no more /cmd_vel, so the node ramps up at its acceleration limit and, once
the command is stale, brakes at its braking limit. It records three series by the same wall clock:
commanded (each /cmd_vel as published), sent (linear x of the node's speed frames, by candump's
kernel timestamps) and true (the simulator's truth velocity, which follows what it is sent with a
first-order lag), and writes them as a CSV and a plot (matplotlib) side by side.

Environment: DALVANE_DEMO_DEVICE (the CAN interface), DALVANE_DEMO_TRUTH_LOG (the simulator's
--print-truth output), DALVANE_DEMO_PLOT (the PNG; the CSV is beside it with the suffix .csv),
DALVANE_DEMO_LAG (the simulator's lag, for the plot's title)."""
import csv
import json
import os
import signal
import subprocess
import sys
import threading
import time

# Imported before the drive starts: under emulation the import alone takes many seconds.
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import rospy  # noqa: E402
from geometry_msgs.msg import Twist  # noqa: E402
from std_msgs.msg import String  # noqa: E402

TARGET = 0.8       # m/s, the step's height
BEFORE = 1.0       # s of zero /cmd_vel before the step
HOLD = 4.0         # s the step is published
SETTLE_MAX = 30.0  # s at most to wait, after the last /cmd_vel, for the robot to stand still
READY_MAX = 300.0  # s at most to wait for the chassis in CanBusControl (the VM may be emulated)

DEVICE = os.environ.get("DALVANE_DEMO_DEVICE", "dalvane0")
TRUTH_LOG = os.environ.get("DALVANE_DEMO_TRUTH_LOG", "")
PLOT_FILE = os.environ.get("DALVANE_DEMO_PLOT", "limited_run.png")
CSV_FILE = os.path.splitext(PLOT_FILE)[0] + ".csv"
LAG = os.environ.get("DALVANE_DEMO_LAG", "")

lock = threading.Lock()
commanded = []  # (wall time, linear x) of each /cmd_vel published
sent = []       # (kernel time, linear x) of each speed frame on the bus
state = {"ready": False, "last": None}


def read_speed_frames(proc):
    # `(1700000000.123456) dalvane0 0105C312#2003000000000000`: linear x is bytes 0-1, signed
    # little-endian, in mm/s.
    for line in proc.stdout:
        fields = line.split()
        if len(fields) != 3 or "#" not in fields[2]:
            continue
        data = bytes.fromhex(fields[2].split("#", 1)[1])
        if len(data) < 2:
            continue
        linear_x = int.from_bytes(data[0:2], "little", signed=True) / 1000.0
        with lock:
            sent.append((float(fields[0].strip("()")), linear_x))


def read_truth():
    """(wall time, linear x) of every truth line the simulator printed so far."""
    found = []
    try:
        with open(TRUTH_LOG) as file:
            for line in file:
                if not line.startswith("truth {"):
                    continue
                try:
                    truth = json.loads(line[len("truth "):])
                    found.append((float(truth["wall_time"]), float(truth["linear_x"])))
                except (ValueError, KeyError):
                    pass  # a line cut short as the simulator was stopped
    except OSError:
        pass
    return found


def on_state(msg):
    with lock:
        changed = state["last"] != msg.data
        state["last"] = msg.data
        if '"mode":"CanBusControl"' in msg.data:
            state["ready"] = True
    if changed:
        print("/vehicle_state: " + msg.data, flush=True)


def param(name):
    try:
        return rospy.get_param("/dalvane/" + name, None)
    except (OSError, rospy.ROSException):
        return None  # the master is gone (a Ctrl-C ends everything): the plot says less


def show(label, t0, cmd):
    with lock:
        frame = sent[-1][1] if sent else None
    truth = read_truth()
    true = f"{truth[-1][1]:+.3f}" if truth else "  -   "
    frame_text = f"{frame:+.3f}" if frame is not None else "  -   "
    cmd_text = f"{cmd:+.2f}" if cmd is not None else " none"
    print(f"[{label}] t={time.time() - t0:+5.2f} s  commanded {cmd_text}  sent {frame_text}  "
          f"true {true} m/s", flush=True)


def publish_for(pub, vx, seconds, label, t0):
    rate = rospy.Rate(20)
    end = time.time() + seconds
    next_show = 0.0
    while time.time() < end:
        cmd = Twist()
        cmd.linear.x = vx
        pub.publish(cmd)
        with lock:
            commanded.append((time.time(), vx))
        if time.time() >= next_show:
            show(label, t0, vx)
            next_show = time.time() + 0.5
        rate.sleep()


def drive():
    """The step, then silence until the robot stands still; returns the step's wall time."""
    rospy.init_node("dalvane_demo_limits", anonymous=True, disable_signals=True)
    rospy.Subscriber("/vehicle_state", String, on_state, queue_size=1)
    pub = rospy.Publisher("/cmd_vel", Twist, queue_size=1)
    acceleration, braking = param("linear/x/max_acceleration"), param("linear/x/min_acceleration")
    print(f"Limits: linear/x max_acceleration {acceleration} m/s^2, min_acceleration "
          f"{braking if braking is not None else '(default: -max_acceleration)'}, max_jerk "
          f"{param('linear/x/max_jerk')} m/s^3, cmd_vel_timeout {param('cmd_vel_timeout')} s",
          flush=True)
    deadline = time.time() + READY_MAX
    while not state["ready"]:
        if time.time() > deadline:
            raise RuntimeError(f"the chassis was not in CanBusControl within {READY_MAX:.0f} s")
        time.sleep(0.1)
    t0 = time.time() + BEFORE
    publish_for(pub, 0.0, BEFORE, "cmd 0.0", t0)
    t0 = time.time()
    publish_for(pub, TARGET, HOLD, f"cmd {TARGET:+.1f}", t0)
    print("No /cmd_vel from now on: once it is stale the node brakes at its braking limit.",
          flush=True)
    # Still once the frames have been zero for a second and the true velocity is near zero.
    end = time.time() + SETTLE_MAX
    next_show = 0.0
    while time.time() < end:
        now = time.time()
        if now >= next_show:
            show("no cmd", t0, None)
            next_show = now + 0.5
        with lock:
            recent = [v for t, v in sent if t > now - 1.0]
            moving = not recent or any(v != 0.0 for v in recent)
        truth = read_truth()
        if not moving and truth and abs(truth[-1][1]) < 0.005:
            break
        time.sleep(0.1)
    show("stands still", t0, None)
    return t0


def write_results(t0):
    with lock:
        cmd, frames = list(commanded), list(sent)
    truth = read_truth()
    if t0 is None:
        t0 = cmd[0][0] if cmd else time.time()
    # From the first /cmd_vel on: before it the robot only waits to be ready.
    start = cmd[0][0] if cmd else t0
    frames = [(t, v) for t, v in frames if t >= start]
    truth = [(t, v) for t, v in truth if t >= start]
    series = [("commanded", cmd), ("sent", frames), ("true", truth)]
    with open(CSV_FILE, "w", newline="") as file:
        out = csv.writer(file)
        out.writerow(["series", "time_s", "linear_x_m_s"])
        for name, samples in series:
            for t, v in samples:
                out.writerow([name, f"{t - t0:.6f}", f"{v:.6f}"])

    fig, ax = plt.subplots(figsize=(8, 4.5))
    if truth:
        ax.plot([t - t0 for t, _ in truth], [v for _, v in truth], color="0.55", linewidth=4,
                label="true (simulator)")
    if frames:
        ax.plot([t - t0 for t, _ in frames], [v for _, v in frames], color="tab:red",
                linewidth=1.5, label="sent (speed frames)")
    if cmd:
        ax.plot([t - t0 for t, _ in cmd], [v for _, v in cmd], color="tab:blue", linewidth=1.2,
                drawstyle="steps-post", label="commanded (/cmd_vel)")
        last = cmd[-1][0] - t0
        ax.axvline(last, color="tab:blue", linestyle=":", linewidth=1)
        ax.annotate("last /cmd_vel", (last, TARGET * 1.04), color="tab:blue", fontsize=8,
                    ha="right")
        timeout = param("cmd_vel_timeout")
        if isinstance(timeout, (int, float)):
            ax.axvline(last + timeout, color="tab:red", linestyle=":", linewidth=1)
            ax.annotate(" stale", (last + timeout, TARGET * 1.09), color="tab:red", fontsize=8)
    title = (f"dalvane limited run: linear/x max_acceleration {param('linear/x/max_acceleration')}"
             f" m/s², max_jerk {param('linear/x/max_jerk')} m/s³")
    if LAG:
        title += f"; simulator lag {LAG} s"
    ax.set_title(title, fontsize=10)
    ax.set_xlabel("time since the step (s)")
    ax.set_ylabel("linear x (m/s)")
    ax.set_ylim(-0.05, TARGET * 1.15)
    ax.grid(True)
    ax.legend(loc="lower center", fontsize=9)
    fig.tight_layout()
    # A modest resolution: the README carries one of these.
    fig.savefig(PLOT_FILE, dpi=90)
    plt.close(fig)
    print(f"Samples of the limited run: {os.path.abspath(CSV_FILE)}", flush=True)
    print(f"Plot of commanded, sent and true velocity: {os.path.abspath(PLOT_FILE)}", flush=True)


def main():
    # Only the node's speed frames (type 0x12 of any chassis), with kernel timestamps.
    candump = subprocess.Popen(["candump", "-L", f"{DEVICE},00000012:000000FF"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    reader = threading.Thread(target=read_speed_frames, args=(candump,), daemon=True)
    reader.start()
    t0 = None
    status = 0
    try:
        t0 = drive()
    except (KeyboardInterrupt, rospy.ROSInterruptException):
        pass
    except RuntimeError as e:
        print(f"demo_limits: {e}", file=sys.stderr, flush=True)
        status = 1
    # A second Ctrl-C (the terminal's and the demo script's) must not cut the results short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    candump.terminate()
    candump.wait()
    reader.join(5.0)
    write_results(t0)
    return status


if __name__ == "__main__":
    sys.exit(main())
