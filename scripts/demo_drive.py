"""Drives the demo robot along a short path through /cmd_vel and shows /odom and /vehicle_state."""
import math
import threading

import rospy
from geometry_msgs.msg import Twist
from nav_msgs.msg import Odometry
from std_msgs.msg import String

# (seconds, linear x m/s, angular z rad/s)
PATH = [(4.0, 0.3, 0.0), (3.0, 0.2, 0.5), (4.0, 0.3, 0.0), (3.0, 0.0, -0.6), (2.0, 0.0, 0.0)]

lock = threading.Lock()
latest = {"odom": None, "state": None}


def on_odom(msg):
    with lock:
        latest["odom"] = msg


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
    print("Path done; the robot stands still. Ctrl-C ends the demo.", flush=True)
    while True:
        rospy.sleep(5.0)
        show_pose("idle")


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, rospy.ROSInterruptException):
        pass
