"""Fixtures and helpers of the process tests on this machine: a real roscore per test module,
the node's parameters on it, and the dalvane binary (or a helper executable) run as a process
whose standard output and error are captured.

Test modules use the fixtures, or import the plain helpers: `from conftest import wait_until`."""

import contextlib
import os
import signal
import socketserver
import subprocess
import sys
import threading
import time
import xmlrpc.client
from pathlib import Path
from xmlrpc.server import SimpleXMLRPCServer

import pytest

SOURCE_DIR = Path(os.environ.get("DALVANE_SOURCE_DIR") or Path(__file__).resolve().parents[2])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import ros_master  # noqa: E402
import waiting  # noqa: E402

# Wait for events with generous deadlines; nothing here measures speed.
DEADLINE = 60.0
ROSCORE_DEADLINE = 180.0

# Variables that steer the node's language, colours and crash hook: removed from every child's
# environment unless a test sets them.
STEERING_VARIABLES = ("LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "CLICOLOR", "CLICOLOR_FORCE",
                      "NO_COLOR", "TERM", "CI", "OMBRA_PANIC_DEBUG", "TMPDIR")


def wait_until(predicate, timeout: float = DEADLINE, interval: float = 0.05, what: str | None = None):
    """Polls predicate until it returns something truthy and returns that value; fails the test
    after timeout seconds."""
    return waiting.wait_until(predicate, timeout, interval, what)


def build_dir() -> Path:
    value = os.environ.get("DALVANE_BUILD_DIR")
    if not value:
        raise pytest.UsageError("DALVANE_BUILD_DIR is not set (ctest sets it; or export it)")
    return Path(value)


def build_exe(name: str) -> Path:
    """Path of an executable the build made: the node, test helpers, tools."""
    for sub in ("src", "tests", "tools", "."):
        path = build_dir() / sub / name
        if path.is_file() and os.access(path, os.X_OK):
            return path
    raise AssertionError(f"{name} is not built in {build_dir()}")


def dalvane_exe() -> Path:
    return build_exe("dalvane")


# --- roscore and parameters ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def roscore():
    """A real roscore on a free port for the test module; `roscore.env()` points clients at it."""
    with ros_master.start_roscore(timeout=ROSCORE_DEADLINE) as master:
        yield master


def master_call(master, method: str, *args):
    """One call of the master's XML-RPC API; returns the value, fails on an error status."""
    code, status, value = getattr(xmlrpc.client.ServerProxy(master.uri), method)("/test", *args)
    assert code == 1, f"{method}{args}: {status}"
    return value


def set_params(master, namespace: str = "/dalvane", **params) -> None:
    """Sets namespace/key for every keyword (bool, str, int, float as XML-RPC sends them)."""
    for key, value in params.items():
        master_call(master, "setParam", f"{namespace}/{key}", value)


def delete_param(master, name: str) -> None:
    """Removes a parameter or a whole namespace; absent is fine."""
    xmlrpc.client.ServerProxy(master.uri).deleteParam("/test", name)


def registered_node(master, name: str) -> str | None:
    """The XML-RPC URI of a node registered under name, or None."""
    code, _, uri = xmlrpc.client.ServerProxy(master.uri).lookupNode("/test", name)
    return uri if code == 1 else None


# Namespaces tests put parameters in; emptied before and after every test that uses `params`.
PARAM_NAMESPACES = ("/dalvane", "/robot1", "/chassis")


@pytest.fixture
def params(roscore):
    """Sets the node's parameters on the module's roscore: `params(can_device="can0", ...)`;
    `params(namespace="/robot1/dalvane", ...)` for another place. Cleared around each test."""
    def clear():
        for namespace in PARAM_NAMESPACES:
            delete_param(roscore, namespace)

    clear()
    yield lambda namespace="/dalvane", **values: set_params(roscore, namespace, **values)
    clear()


class _ThreadingXMLRPCServer(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True


class HoldingMaster:
    """An XML-RPC front for a real master: every call is forwarded to it, except that calls for
    which hold(method, params) is true wait until release() (or close()). Lets a test catch the
    node at a chosen point of its start-up. Point the node at it with ROS_MASTER_URI=front.uri."""

    def __init__(self, master, hold):
        self._real_uri = master.uri
        self._hold = hold
        self._released = threading.Event()
        self.held = threading.Event()  # set when the first call is being held
        self._server = _ThreadingXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
        self._server.register_instance(self)
        self.uri = f"http://localhost:{self._server.server_address[1]}/"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _dispatch(self, method, params):
        if self._hold(method, params):
            self.held.set()
            self._released.wait()
        real = xmlrpc.client.ServerProxy(self._real_uri, allow_none=True)
        return getattr(real, method)(*params)

    def release(self) -> None:
        self._released.set()

    def close(self) -> None:
        self.release()
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def holding_master(roscore):
    """`front = holding_master(hold)`: a HoldingMaster before the module's roscore."""
    fronts: list[HoldingMaster] = []

    def make(hold) -> HoldingMaster:
        fronts.append(HoldingMaster(roscore, hold))
        return fronts[-1]

    yield make
    for front in fronts:
        front.close()


# --- CAN interfaces --------------------------------------------------------------------------------

@pytest.fixture
def vcan():
    """A fresh vcan interface for the node to open; skips the test where the kernel has no vcan
    (the node's CAN handler needs an interface to keep running)."""
    name = f"dvi{os.getpid() % 100000}"
    created = subprocess.run(["ip", "link", "add", "dev", name, "type", "vcan"],
                             capture_output=True, text=True)
    if created.returncode != 0:
        pytest.skip(f"needs a vcan interface, which this kernel cannot create: "
                    f"{created.stderr.strip()}")
    try:
        up = subprocess.run(["ip", "link", "set", name, "up"], capture_output=True, text=True)
        assert up.returncode == 0, up.stderr
        yield name
    finally:
        subprocess.run(["ip", "link", "del", "dev", name], capture_output=True)


def child_env(master, tmp_path: Path, **extra) -> dict:
    """The environment for a child process: pointed at the master, with none of the language,
    colour or crash variables of the test's own environment, crash reports going to tmp_path,
    plus the given variables (None removes one)."""
    cleared = dict.fromkeys(STEERING_VARIABLES)
    return master.env(**{**cleared, "TMPDIR": str(tmp_path), **extra})


@pytest.fixture
def env(roscore, tmp_path):
    """`env(**extra)`: child_env for the module's roscore and the test's tmp dir."""
    return lambda **extra: child_env(roscore, tmp_path, **extra)


# --- processes -------------------------------------------------------------------------------------

class Process:
    """A child process whose standard output and error go to files, readable at any time."""

    def __init__(self, argv, env: dict, log_dir: Path, name: str, stdin=subprocess.DEVNULL):
        self.argv = [str(a) for a in argv]
        self.stdout_path = log_dir / f"{name}.stdout"
        self.stderr_path = log_dir / f"{name}.stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.argv, env=env, stdin=stdin, stdout=out, stderr=err,
                                         start_new_session=True)

    def stdout(self) -> str:
        return self.stdout_path.read_bytes().decode("utf-8", errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_bytes().decode("utf-8", errors="replace")

    def output(self) -> str:
        return f"--- stdout:\n{self.stdout()}\n--- stderr:\n{self.stderr()}"

    def alive(self) -> bool:
        return self.proc.poll() is None

    def wait_stdout(self, text: str, timeout: float = DEADLINE) -> str:
        """Waits until text appears on standard output; fails at once if the process ends first."""
        return self._wait_for(text, self.stdout, timeout)

    def wait_stderr(self, text: str, timeout: float = DEADLINE) -> str:
        return self._wait_for(text, self.stderr, timeout)

    def _wait_for(self, text: str, read, timeout: float) -> str:
        def seen():
            content = read()
            if text in content:
                return content
            if not self.alive():
                content = read()
                if text in content:
                    return content
                raise AssertionError(f"{self.argv[0]} exited with {self.proc.returncode} before "
                                     f"printing {text!r}\n{self.output()}")
            return None
        return wait_until(seen, timeout, what=f"{text!r} from {self.argv[0]}")

    def wait_quiet(self, quiet_for: float = 1.0, timeout: float = DEADLINE) -> None:
        """Waits until neither stream has grown for quiet_for seconds."""
        last = (None, None)
        since = time.monotonic()
        end = since + timeout
        while True:
            now = (self.stdout_path.stat().st_size, self.stderr_path.stat().st_size)
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet_for:
                return
            if time.monotonic() >= end:
                raise AssertionError(f"{self.argv[0]} kept writing for {timeout} s\n{self.output()}")
            time.sleep(0.05)

    def wait(self, timeout: float = DEADLINE) -> int:
        """Waits for the process to end on its own and returns its exit status."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.argv[0]} still running after {timeout} s\n"
                                 f"{self.output()}") from None

    def signal(self, sig: int) -> None:
        self.proc.send_signal(sig)

    def kill(self) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


@pytest.fixture
def start(tmp_path):
    """Starts processes: `p = start([exe, ...], env)`; all are killed after the test."""
    started: list[Process] = []

    def launch(argv, env, name: str | None = None, **kwargs) -> Process:
        name = name or f"{Path(str(argv[0])).name}-{len(started)}"
        started.append(Process(argv, env, tmp_path, name, **kwargs))
        return started[-1]

    yield launch
    for process in started:
        process.kill()


@pytest.fixture
def start_dalvane(start):
    """Starts the node: `node = start_dalvane(env, "__ns:=/robot1", ...)`."""
    return lambda env, *args: start([dalvane_exe(), *args], env, name="dalvane")


@pytest.fixture
def run_dalvane(start_dalvane):
    """Runs the node until it ends on its own: `node, status = run_dalvane(env, *args)`."""
    def run(env, *args, timeout: float = DEADLINE):
        node = start_dalvane(env, *args)
        return node, node.wait(timeout)
    return run
