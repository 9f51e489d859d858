"""A real roscore on a free port for process tests, isolated from any other ROS master."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import xmlrpc.client
from pathlib import Path


class RosMaster:
    """A running roscore; stop() ends it and everything it started."""

    def __init__(self, proc: subprocess.Popen, port: int, tmp: Path):
        self.proc = proc
        self.port = port
        self.uri = f"http://localhost:{port}/"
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
        return self.log_file.read_text(errors="replace") if self.log_file.exists() else ""

    def stop(self, timeout: float = 30.0) -> None:
        if self.proc.poll() is None:
            # roslaunch shuts its children down on SIGINT; the whole group goes if it does not.
            _signal_group(self.proc, signal.SIGINT)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                _signal_group(self.proc, signal.SIGKILL)
                self.proc.wait()
        _signal_group(self.proc, signal.SIGKILL)  # stragglers such as rosout
        shutil.rmtree(self._tmp, ignore_errors=True)


def _signal_group(proc: subprocess.Popen, sig: int) -> None:
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _ready(uri: str) -> bool:
    """The master answers, roslaunch has set /run_id, and /rosout is registered."""
    master = xmlrpc.client.ServerProxy(uri)
    try:
        code, _, _ = master.getParam("/ros_master_helper", "/run_id")
        if code != 1:
            return False
        code, _, _ = master.lookupNode("/ros_master_helper", "/rosout")
        return code == 1
    except (OSError, xmlrpc.client.Error):
        return False


def start_roscore(timeout: float = 120.0) -> RosMaster:
    """Starts roscore on a free port and returns once it serves parameters and /rosout is up."""
    deadline = time.monotonic() + timeout
    attempts = 3  # another process may take the free port before roscore binds it
    for attempt in range(attempts):
        tmp = Path(tempfile.mkdtemp(prefix="roscore-"))
        master = RosMaster(None, _free_port(), tmp)  # type: ignore[arg-type]
        with open(master.log_file, "wb") as out:
            master.proc = subprocess.Popen(["roscore", "-p", str(master.port)], env=master.env(),
                                           stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=subprocess.STDOUT, start_new_session=True)
        while time.monotonic() < deadline and master.proc.poll() is None:
            if _ready(master.uri):
                return master
            time.sleep(0.1)
        output = master.output()
        exited = master.proc.poll() is not None
        master.stop()
        if not exited:
            raise RuntimeError(f"roscore on port {master.port} not ready within {timeout} s:\n{output}")
        if attempt == attempts - 1 or time.monotonic() >= deadline:
            raise RuntimeError(f"roscore on port {master.port} exited early:\n{output}")
    raise AssertionError("unreachable")
