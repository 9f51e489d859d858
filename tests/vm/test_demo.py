"""The run command's demo (scripts/demo, what `scripts/run` runs on a kernel with vcan): a private
roscore, the chassis simulator, the node and the driver; /odom moves and /vehicle_state shows the
simulated chassis; Ctrl-C ends it cleanly, with a plot of /odom over the simulator's true path."""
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
