// Reference for the benchmark's footprint figures: the least a roscpp node can be that publishes
// a nav_msgs/Odometry at 100 Hz. Plain roscpp, C++17; not part of the node.
//   ref_minimal_odom_node [topic]   (default /bench/ref_odom)
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>

#include <string>

int main(int argc, char** argv) {
  ros::init(argc, argv, "bench_ref_minimal_odom", ros::init_options::AnonymousName);
  ros::NodeHandle node;
  const std::string topic = argc > 1 ? argv[1] : "/bench/ref_odom";
  ros::Publisher publisher = node.advertise<nav_msgs::Odometry>(topic, 5);
  nav_msgs::Odometry odom;
  odom.header.frame_id = "odom";
  odom.child_frame_id = "base_link";
  odom.pose.pose.orientation.w = 1.0;
  ros::Rate rate(100.0);
  while (ros::ok()) {
    odom.header.stamp = ros::Time::now();
    odom.pose.pose.position.x += 0.001;
    publisher.publish(odom);
    ros::spinOnce();
    rate.sleep();
  }
  return 0;
}
