"""roslaunch starts the node from launch/dalvane.launch against a real master, with the parameters
the launch arguments set. The package is laid out in a temporary ROS package path (manifest, launch
files and the built node), as an install would place it."""
import os
import shutil
import subprocess
import xmlrpc.client

from conftest import SOURCE_DIR, dalvane_exe


def test_launch_file_sets_the_parameters_and_starts_the_node(roscore, tmp_path):
    package = tmp_path / "dalvane"
    package.mkdir()
    shutil.copy(SOURCE_DIR / "package.xml", package)
    shutil.copytree(SOURCE_DIR / "launch", package / "launch")
    os.symlink(dalvane_exe(), package / "dalvane")

    model_file = tmp_path / "model.json"
    env = roscore.env(ROS_PACKAGE_PATH=str(tmp_path), LANG="C", NO_COLOR="1",
                      TMPDIR=str(tmp_path), ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
    # This machine has no such CAN interface: the node gets as far as opening it and names it.
    launch = subprocess.run(
        ["roslaunch", "--wait", "dalvane", "dalvane.launch", "can_device:=dalvane-launch",
         "calc_odom_from_speed:=true", f"kinematic_model_file:={model_file}",
         "publish_odom_tf:=true", "base_frame_id:=chassis",
         "pose_covariance_diagonal:=[0.01, 0.01, 0.0, 0.0, 0.0, 0.1]",
         "linear_x_max_acceleration:=0.8", "angular_z_max_velocity:=1.5", "cmd_vel_timeout:=0.5"],
        env=env, capture_output=True, text=True, timeout=240)
    out = launch.stdout + launch.stderr

    master = xmlrpc.client.ServerProxy(roscore.uri)
    expected = {"/dalvane/can_device": "dalvane-launch", "/dalvane/calc_odom_from_speed": True,
                "/dalvane/kinematic_model_file": str(model_file),
                # The navigation arguments given, and the defaults of the others: diagnostics and
                # the battery state on, the node's own defaults for the rest.
                "/dalvane/publish_odom_tf": True, "/dalvane/odom_frame_id": "odom",
                "/dalvane/base_frame_id": "chassis",
                "/dalvane/pose_covariance_diagonal": [0.01, 0.01, 0.0, 0.0, 0.0, 0.1],
                "/dalvane/twist_covariance_diagonal": [0, 0, 0, 0, 0, 0],
                "/dalvane/publish_diagnostics": True, "/dalvane/publish_battery_state": True}
    # The speed limits given, as numbers; those left unset are not set at all (the node then
    # applies none of them).
    expected.update({"/dalvane/linear/x/max_acceleration": 0.8,
                     "/dalvane/angular/z/max_velocity": 1.5, "/dalvane/cmd_vel_timeout": 0.5})
    for name, value in expected.items():
        code, message, got = master.getParam("/test_launch", name)
        assert code == 1 and got == value, (name, message, got)
    for axis in ("linear/x", "linear/y", "angular/z"):
        for limit in ("max_velocity", "min_velocity", "max_acceleration", "min_acceleration",
                      "max_jerk", "min_jerk"):
            name = f"/dalvane/{axis}/{limit}"
            if name not in expected:
                code, _, held = master.hasParam("/test_launch", name)
                assert code == 1 and held is False, name

    assert "ROS initialization finished." in out, out[-3000:]
    assert "Feature calc_odom_from_speed is still under development." in out
    assert "Failed to open CAN device dalvane-launch. Reason: No such device" in out, out[-3000:]
    # The node is required: its end ends the launch.
    assert "REQUIRED process [dalvane" in out, out[-3000:]
