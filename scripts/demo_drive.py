"""Drives the demo robot along a short path through /cmd_vel and shows /odom and /vehicle_state.
At the end of the path, or on Ctrl-C, it plots /odom's path over the simulator's true path (read
from the simulator's truth file) into a PNG and prints where it is."""
import json
import math
import os
import signal
import sys
import threading
import time

# Imported before the drive starts: under emulation the import alone takes many seconds.
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import rospy
from geometry_msgs.msg import Twist
from nav_msgs.msg import Odometry
from std_msgs.msg import String

# (seconds, linear x m/s, angular z rad/s)
PATH = [(4.0, 0.3, 0.0), (3.0, 0.2, 0.5), (4.0, 0.3, 0.0), (3.0, 0.0, -0.6), (2.0, 0.0, 0.0)]

lock = threading.Lock()
latest = {"odom": None, "state": None}
odom_path = []   # (x, y) of every /odom message
truth_path = []  # (x, y) of the simulator's ground truth, sampled as the robot drives
TRUTH_FILE = os.environ.get("DALVANE_DEMO_TRUTH", "")
PLOT_FILE = os.environ.get("DALVANE_DEMO_PLOT", "odom_vs_truth.png")


def on_odom(msg):
    with lock:
        latest["odom"] = msg
        odom_path.append((msg.pose.pose.position.x, msg.pose.pose.position.y))


def sample_truth():
    while True:
        try:
            with open(TRUTH_FILE) as file:
                truth = json.load(file)
            with lock:
                point = (truth["x"], truth["y"])
                if not truth_path or truth_path[-1] != point:
                    truth_path.append(point)
        except (OSError, ValueError, KeyError):
            pass  # not written yet, or caught mid-write
        time.sleep(0.05)


def write_plot():
    with lock:
        odom, truth = list(odom_path), list(truth_path)
    fig, ax = plt.subplots(figsize=(7, 7))
    if truth:
        ax.plot(*zip(*truth), color="0.6", linewidth=6, label="simulator's true path")
    if odom:
        ax.plot(*zip(*odom), color="tab:red", linewidth=1.5, label="/odom")
        ax.plot(*odom[-1], "o", color="tab:red")
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_title("dalvane demo: /odom over the simulator's true path")
    ax.grid(True)
    ax.legend(loc="best")
    fig.savefig(PLOT_FILE, dpi=100)
    plt.close(fig)
    print(f"Plot of /odom over the simulator's true path: {os.path.abspath(PLOT_FILE)}",
          flush=True)


def on_state(msg):
    with lock:
        changed = latest["state"] != msg.data
        latest["state"] = msg.data
    if changed:
        print("/vehicle_state: " + msg.data, flush=True)


def show_pose(label):
    with lock:
        odom = latest["odom"]
    if odom is None:
        print(f"[{label}] /odom: nothing yet (waiting for the first odometry step)", flush=True)
        return
    p = odom.pose.pose.position
    q = odom.pose.pose.orientation
    yaw = 2 * math.atan2(q.z, q.w)
    v = odom.twist.twist
    print(f"[{label}] /odom: x={p.x:+.3f} m  y={p.y:+.3f} m  yaw={math.degrees(yaw):+.1f} deg  "
          f"v={v.linear.x:+.2f} m/s  w={v.angular.z:+.2f} rad/s", flush=True)


def main():
    rospy.init_node("dalvane_demo_driver", anonymous=True, disable_signals=True)
    if TRUTH_FILE:
        threading.Thread(target=sample_truth, daemon=True).start()
    rospy.Subscriber("/odom", Odometry, on_odom, queue_size=1)
    rospy.Subscriber("/vehicle_state", String, on_state, queue_size=1)
    pub = rospy.Publisher("/cmd_vel", Twist, queue_size=1)
    rospy.sleep(3.0)
    rate = rospy.Rate(20)
    for duration, vx, wz in PATH:
        label = f"cmd v={vx:+.1f} w={wz:+.1f}"
        end = rospy.get_time() + duration
        next_show = 0.0
        while rospy.get_time() < end:
            cmd = Twist()
            cmd.linear.x, cmd.angular.z = vx, wz
            pub.publish(cmd)
            if rospy.get_time() >= next_show:
                show_pose(label)
                next_show = rospy.get_time() + 1.0
            rate.sleep()
    show_pose("path done")
    print("Path done; the robot stands still.", flush=True)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, rospy.ROSInterruptException):
        pass
    # A second Ctrl-C (the terminal's and the demo script's) must not cut the plot short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    write_plot()
    sys.exit(0)
