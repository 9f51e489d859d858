"""A real ROS core on a free port for process tests, isolated from any other ROS master.

It runs the two processes roscore launches, the ROS master (`rosmaster --core`) and the `rosout`
node, directly, and sets /run_id as roslaunch does. roslaunch itself is skipped: it crawls all of
/usr/share for ROS packages and runs helper processes before starting them, which costs minutes in
the emulated test VM and adds nothing a test needs.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid
import xmlrpc.client
from pathlib import Path

ROSOUT = "/usr/lib/rosout/rosout"
CALLER = "/ros_master_helper"


class RosMaster:
    """A running ROS core; stop() ends it and everything it started."""

    def __init__(self, port: int, tmp: Path):
        self.port = port
        self.uri = f"http://localhost:{port}/"
        self.proc: subprocess.Popen | None = None  # the master
        self.rosout: subprocess.Popen | None = None
        self._tmp = tmp
        self.log_dir = tmp / "log"
        self.log_file = tmp / "roscore.out"

    def env(self, **extra) -> dict:
        """A copy of os.environ pointing ROS clients at this master, plus the given variables.

        A value of None removes the variable.
        """
        env = dict(os.environ)
        env.pop("ROS_IP", None)
        env.update(ROS_MASTER_URI=self.uri, ROS_HOSTNAME="localhost", ROS_LOG_DIR=str(self.log_dir),
                   ROS_HOME=str(self._tmp / "home"))
        for name, value in extra.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = str(value)
        return env

    def __enter__(self) -> "RosMaster":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def output(self) -> str:
        """What the master and rosout printed."""
        return self.log_file.read_text(errors="replace") if self.log_file.exists() else ""

    def stop(self, timeout: float = 30.0) -> None:
        procs = [p for p in (self.rosout, self.proc) if p is not None]
        for p in procs:
            _signal_group(p, signal.SIGINT)
        for p in procs:
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
            _signal_group(p, signal.SIGKILL)
            p.wait()
        shutil.rmtree(self._tmp, ignore_errors=True)

    def _start(self) -> None:
        env = self.env(PYTHONUNBUFFERED=1)
        with open(self.log_file, "ab") as out:
            self.proc = subprocess.Popen(["rosmaster", "--core", "-p", str(self.port), "-w", "3"],
                                         env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    def _start_rosout(self) -> None:
        with open(self.log_file, "ab") as out:
            self.rosout = subprocess.Popen([ROSOUT, "__name:=rosout"], env=self.env(),
                                           stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=subprocess.STDOUT, start_new_session=True)

    def _call(self, method: str, *args):
        """An XML-RPC call to the master: the value, or None while it does not answer."""
        try:
            code, _, value = getattr(xmlrpc.client.ServerProxy(self.uri), method)(CALLER, *args)
        except (OSError, xmlrpc.client.Error):
            return None
        return value if code == 1 else None


def _signal_group(proc: subprocess.Popen, sig: int) -> None:
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass


def free_port() -> int:
    """A local TCP port nothing listens on (bound and released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_roscore(timeout: float = 120.0) -> RosMaster:
    """Starts a ROS core on a free port; returns once the master serves parameters and the rosout
    node is registered."""
    deadline = time.monotonic() + timeout
    attempts = 3  # another process may take the free port before the master binds it
    for attempt in range(attempts):
        master = RosMaster(free_port(), Path(tempfile.mkdtemp(prefix="roscore-")))
        ready = False
        try:
            master._start()
            while time.monotonic() < deadline and master.proc.poll() is None:
                if master.rosout is None and master._call("getUri") is not None:
                    master._call("setParam", "/run_id", str(uuid.uuid1()))
                    master._start_rosout()
                if master.rosout is not None:
                    if master.rosout.poll() is not None:
                        break
                    if master._call("lookupNode", "/rosout") is not None:
                        ready = True
                        break
                time.sleep(0.1)
        except BaseException:
            master.stop()
            raise
        if ready:
            return master
        output = master.output()
        master_exited = master.proc.poll() is not None
        rosout_exited = master.rosout is not None and master.rosout.poll() is not None
        master.stop()
        if rosout_exited:
            raise RuntimeError(f"rosout exited while starting:\n{output}")
        if not master_exited:
            raise RuntimeError(f"ROS master on port {master.port} not ready within {timeout} s:\n"
                               f"{output}")
        if attempt == attempts - 1 or time.monotonic() >= deadline:
            raise RuntimeError(f"ROS master on port {master.port} exited early:\n{output}")
    raise AssertionError("unreachable")
