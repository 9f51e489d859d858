"""Fixtures and helpers of the process tests on this machine: a real roscore per test module,
the node's parameters on it, and the dalvane binary (or a helper executable) run as a process
whose standard output and error are captured.

Test modules use the fixtures, or import the plain helpers: `from conftest import wait_until`."""

from __future__ import annotations

import os
import socketserver
import sys
import threading
import xmlrpc.client
from pathlib import Path
from xmlrpc.server import SimpleXMLRPCServer

import pytest

SOURCE_DIR = Path(os.environ.get("DALVANE_SOURCE_DIR") or Path(__file__).resolve().parents[2])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import ros_master  # noqa: E402
from processes import Process, build_dir, build_exe, processes  # noqa: E402,F401
from waiting import DEADLINE, wait_until  # noqa: E402,F401

ROSCORE_DEADLINE = 180.0

# Variables that steer the node's language, colours and crash hook: removed from every child's
# environment unless a test sets them.
STEERING_VARIABLES = ("LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "CLICOLOR", "CLICOLOR_FORCE",
                      "NO_COLOR", "TERM", "CI", "OMBRA_PANIC_DEBUG", "TMPDIR")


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

@pytest.fixture
def start(processes):
    """Starts processes: `p = start([exe, ...], env)`; all are killed after the test."""
    return lambda argv, env, name=None, **kwargs: processes(argv, name, env=env, **kwargs)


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
