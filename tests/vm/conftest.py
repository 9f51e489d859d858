"""Fixtures of the CAN suite: build paths, fresh vcan interfaces, the test VM's CAN controller pair,
a roscore per test module, the bus as `candump -L` sees it, the node and the chassis simulator, and
background processes with their output. The suite needs a kernel with vcan: scripts/vm/run-vm-tests
runs it in the test VM, or directly where vcan works (and the controller-pair tests in the VM).

Test modules use the fixtures, import the plain helpers from here (`from conftest import
wait_until`) and the shared ones from tests/support: chassis (the chassis' frames and the node's
texts about it), candump (CanDump, Bus, cansend), raw_can, can_frames, json_peer, node_threads.
No test module imports another."""

from __future__ import annotations

import contextlib
import json
import math
import os
import signal
import subprocess
import sys
import time
import xmlrpc.client
from dataclasses import dataclass
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("DALVANE_SOURCE_DIR") or Path(__file__).resolve().parents[2])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import ros_master  # noqa: E402
from can_frames import frame  # noqa: E402,F401
from candump import CAPTURE_ARGS, Bus, CanDump, cansend  # noqa: E402,F401
from chassis import MODEL, NUMBER, READY, SPEED, WAIT_LINE, ZERO_SPEED  # noqa: E402
from raw_can import RawCan  # noqa: E402
from processes import Process, build_exe, processes  # noqa: E402,F401
from processes import build_dir as _build_dir  # noqa: E402
from vcan import vcan, vcan_factory, vcan_interface  # noqa: E402,F401
from waiting import DEADLINE, wait_until  # noqa: E402,F401

ROSCORE_DEADLINE = 300.0


@pytest.fixture(scope="session")
def build_dir() -> Path:
    return _build_dir()


@pytest.fixture(scope="session")
def source_dir() -> Path:
    return SOURCE_DIR


@pytest.fixture(name="build_exe", scope="session")
def build_exe_fixture():
    return build_exe


# --- vcan interfaces -------------------------------------------------------------------------------

CONTROLLERS_MARK = "can_controllers"


def pytest_configure(config):
    config.addinivalue_line("markers", CONTROLLERS_MARK + ": needs the test VM's CAN controller "
                            "pair; scripts/vm/run-vm-tests runs these in the VM wherever it runs "
                            "the rest")


def pytest_collection_modifyitems(config, items):
    # Marked by what they use, so a run can select them (-m can_controllers) without a list.
    for item in items:
        params = getattr(getattr(item, "callspec", None), "params", {})
        if params.get("can_bus") == "sja1000" or (
                "can_pair" in item.fixturenames and "can_bus" not in params):
            item.add_marker(CONTROLLERS_MARK)


@pytest.fixture(scope="session")
def can_pair() -> tuple[str, str]:
    """The test VM's two CAN controllers (emulated SJA1000 on Kvaser PCI cards) on one emulated
    bus, up as a robot's CAN is: (the node's side, the chassis' side). Missing is a failure, not a
    skip: scripts/vm/run-vm-tests runs these tests in the VM wherever the suite runs."""
    names = os.environ.get("DALVANE_VM_CAN_PAIR", "").split()
    if not names:
        pytest.fail("the CAN controller pair exists only in the test VM: run this through "
                    "scripts/vm/run-vm-tests, which runs the tests marked %s there"
                    % CONTROLLERS_MARK, pytrace=False)
    for name in names:
        details = subprocess.run(["ip", "-details", "link", "show", name], capture_output=True,
                                 text=True)
        assert details.returncode == 0, f"the test VM has no {name}: {details.stderr.strip()}"
        assert "state ERROR-ACTIVE" in details.stdout, details.stdout
    return names[0], names[1]


@dataclass(frozen=True)
class CanBus:
    """Where a whole-node test runs: the node's interface and the chassis' one (the same vcan, or
    the two controllers of one emulated bus)."""
    kind: str
    node: str
    chassis: str


BUS_KINDS = ["vcan", "sja1000"]


@pytest.fixture(params=BUS_KINDS)
def can_bus(request) -> CanBus:
    """The bus of a whole-node scenario, run on both: a fresh vcan interface, and the controller
    pair, where every frame goes through a driver's transmit queue, a controller and its echo."""
    if request.param == "vcan":
        dev = request.getfixturevalue("vcan")
        return CanBus("vcan", dev, dev)
    node, chassis = request.getfixturevalue("can_pair")
    return CanBus("sja1000", node, chassis)


# --- roscore ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def roscore():
    """A real roscore on a free port for the test module; `roscore.env()` points clients at it."""
    master = ros_master.start_roscore(timeout=ROSCORE_DEADLINE)
    yield master
    master.stop()


# --- the bus as candump sees it --------------------------------------------------------------------

@pytest.fixture
def candump():
    """Starts candump captures: `bus = candump(dev)`; all are stopped after the test."""
    dumps: list[CanDump] = []

    def start(dev: str, *args: str) -> CanDump:
        dumps.append(CanDump(dev, *args))
        return dumps[-1]

    yield start
    for dump in dumps:
        dump.stop()


@pytest.fixture
def raw_can():
    """Raw CAN sockets of the test: `own = raw_can(dev)`; all are closed after the test."""
    sockets: list[RawCan] = []

    def open_socket(dev: str) -> RawCan:
        sockets.append(RawCan(dev))
        return sockets[-1]

    yield open_socket
    for sock in sockets:
        sock.close()


# --- background processes --------------------------------------------------------------------------

# The suite's name for the process wrapper.
Spawned = Process


@pytest.fixture
def spawn(processes):
    """Starts background processes: `p = spawn([exe, ...], env=...)`; all are ended after the test."""
    return processes


# --- the chassis ------------------------------------------------------------------------------------

@pytest.fixture
def sim(vcan, spawn):
    """Starts the chassis simulator: `p = sim("--status-interval", "0", device=can_bus.chassis)`;
    the device defaults to the test's vcan interface, `model` and `number` to the main chassis."""
    def start(*args, device=None, model=MODEL, number=NUMBER):
        argv = [build_exe("dalvane_chassis_sim"), "--device", device or vcan, "--model",
                str(model), "--number", "0x%X" % number, *args]
        return spawn(argv, name="chassis_sim")
    return start


def read_truth(path: Path):
    """The simulator's ground truth from its --truth-file, or None before the first is written."""
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def odom_pose(env):
    """One /odom message read by rostopic: (x, y, yaw)."""
    import yaml
    out = subprocess.run(["rostopic", "echo", "-n", "1", "/odom"], env=env, capture_output=True,
                         text=True, timeout=DEADLINE * 2).stdout
    msg = yaml.safe_load(out.split("\n---")[0])
    position, q = msg["pose"]["pose"]["position"], msg["pose"]["pose"]["orientation"]
    return position["x"], position["y"], 2 * math.atan2(q["z"], q["w"])


# --- the node ---------------------------------------------------------------------------------------

CALLER = "/dalvane_tests"


@pytest.fixture
def start_node(roscore, vcan, spawn, tmp_path):
    """Starts the node: `node = start_node(device, publish_diagnostics=True, env={...})`. The
    keywords are its /dalvane/ parameters over can_device=device (default: the test's vcan) and
    calc_odom_from_speed=False; nothing a previous node of the module set stays. Returns once the
    node waits for a heartbeat (wait=False: at once); `node.env` is its environment. `output`: a
    descriptor that takes both its streams instead of the files (then wait=False)."""
    def start(device=None, env=None, wait=True, output=None, **params):
        master = xmlrpc.client.ServerProxy(roscore.uri)
        master.deleteParam(CALLER, "/dalvane")  # fails harmlessly when there is none
        values = {"can_device": device or vcan, "calc_odom_from_speed": False, **params}
        for key, value in values.items():
            code, message, _ = master.setParam(CALLER, "/dalvane/" + key, value)
            assert code == 1, message
        node_env = roscore.env(LANG="C", NO_COLOR="1", TMPDIR=str(tmp_path),
                               ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
        node_env.update(env or {})
        streams = {} if output is None else {"stdout": output, "stderr": output}
        node = spawn([build_exe("dalvane")], name="dalvane", env=node_env, **streams)
        node.env = node_env
        if wait:
            node.wait_output(WAIT_LINE, timeout=ROSCORE_DEADLINE)
        return node
    return start


def assert_running(process):
    if process.proc.poll() is not None:
        raise AssertionError("%s ended with status %s:\n%s" % (
            process.argv[0], process.proc.returncode, process.output()[-3000:]))


# --- the bus by kernel receive times -----------------------------------------------------------------

@pytest.fixture
def bus_on(candump):
    """A kernel-timestamped capture: `bus = bus_on(can_bus)` watches the chassis' side of a CanBus
    (what reaches the chassis) with markers sent from the node's side; `bus_on("vcan0")` one
    interface; `filters` are candump's, applied in the kernel."""
    def start(where, filters=None):
        dev, send = (where.chassis, where.node) if isinstance(where, CanBus) else (where, where)
        return Bus(candump(dev + ("," + filters if filters else ""), *CAPTURE_ARGS),
                   marker_dev=send)
    return start


@pytest.fixture
def bus(vcan, bus_on):
    """The test's vcan interface by kernel receive times."""
    return bus_on(vcan)


@pytest.fixture
def record_figures(build_dir, capsys):
    """Writes a test's figures for CI and the results file, and prints them past pytest's capture
    so they show in the output of a passing run too."""
    def record(test, figures):
        directory = Path(build_dir) / "figures"
        directory.mkdir(parents=True, exist_ok=True)
        text = json.dumps(figures, indent=2, sort_keys=True)
        (directory / ("faults-%s.json" % test)).write_text(text + "\n")
        with capsys.disabled():
            print("\nfigures faults-%s: %s" % (test, json.dumps(figures, sort_keys=True)),
                  flush=True)
    return record


# --- ROS peers ---------------------------------------------------------------------------------------

class Flooder:
    """fault_peer flood: started by SIGUSR1 once the node is connected on both topics."""

    def __init__(self, process, roscore):
        self.process = process
        self.master = xmlrpc.client.ServerProxy(roscore.uri)

    def _node_connected(self):
        found = [self.master.lookupNode(CALLER, name) for name in ("/dalvane", "/fault_flooder")]
        if any(code != 1 for code, _, _ in found):
            return False
        node_uri, flooder_uri = (uri for _, _, uri in found)
        with contextlib.suppress(OSError, xmlrpc.client.Error):
            code, _, info = xmlrpc.client.ServerProxy(node_uri).getBusInfo(CALLER)
            # Rows: connection id, peer (caller id, or the publisher's XML-RPC URI for a
            # subscription), direction, transport, topic, connected, details.
            topics = {row[4] for row in info
                      if row[1] in ("/fault_flooder", flooder_uri) and row[5]}
            return code == 1 and {"/cmd_vel", "/vehicle_control"} <= topics
        return False

    def go(self):
        self.process.wait_output("advertised", timeout=ROSCORE_DEADLINE)
        wait_until(self._node_connected, ROSCORE_DEADLINE, interval=0.2,
                   what="dalvane connected to fault_flooder on /cmd_vel and /vehicle_control")
        os.kill(self.process.proc.pid, signal.SIGUSR1)
        self.process.wait_output('"flood_started"')

    def result(self, timeout):
        def done():
            if self.process.proc.poll() is not None:
                raise AssertionError("fault_peer flood ended: %s" % self.process.output()[-2000:])
            for line in self.process.stdout().splitlines():
                if '"flood_done"' in line:
                    return json.loads(line)
            return None
        return wait_until(done, timeout, interval=0.2, what="the end of the /cmd_vel flood")


@pytest.fixture
def flooder(spawn, roscore):
    """fault_peer flooding /cmd_vel and /vehicle_control: `flooder(cmd_vel_hz, control_hz,
    seconds, malformed)`, started with `.go()`."""
    def start(cmd_vel_hz, control_hz, seconds, malformed):
        process = spawn([build_exe("fault_peer"), "flood", str(cmd_vel_hz), str(control_hz),
                         str(seconds), "1" if malformed else "0"], name="flooder",
                        env=roscore.env())
        return Flooder(process, roscore)
    return start


class Listener:
    """fault_peer listen: counts of /odom and /vehicle_state and the latest of each."""

    def __init__(self, process):
        self.process = process

    def latest(self):
        for line in reversed(self.process.stdout().splitlines()):
            with contextlib.suppress(ValueError):
                stats = json.loads(line)
                if stats.get("event") == "stats":
                    return stats
        return None

    def wait(self, predicate, what, timeout=DEADLINE):
        def found():
            if self.process.proc.poll() is not None:
                raise AssertionError("fault_peer listen ended: %s" % self.process.output()[-2000:])
            stats = self.latest()
            return stats if stats and predicate(stats) else None
        return wait_until(found, timeout, interval=0.1, what=what)

    def fresh(self):
        """Stats printed after this call."""
        now = time.time()
        return self.wait(lambda s: s["wall"] > now, "fresh stats from the listener")

    def state(self):
        return json.loads(self.latest()["last_state"] or "null")


@pytest.fixture
def listener(spawn, roscore):
    def start():
        process = spawn([build_exe("fault_peer"), "listen"], name="listener", env=roscore.env())
        process.wait_output("listening", timeout=ROSCORE_DEADLINE)
        return Listener(process)
    return start


def drive(node, bus, sim, *sim_args, device=None):
    """The simulated chassis is found, bound and in CanBusControl: speed commands on the bus.
    Returns the simulator."""
    chassis = sim("--status-interval", "0", *sim_args, device=device)
    node.wait_output(READY)
    since = time.time()
    bus.wait_payload(SPEED, ZERO_SPEED, since=since)
    return chassis


def publish_clear_error(roscore, spawn):
    """rostopic publishing {"clear_error":true} on /vehicle_control twice a second."""
    return spawn(["rostopic", "pub", "-r", "2", "/vehicle_control", "std_msgs/String",
                  "data: '{\"clear_error\":true}'"], name="rostopic", env=roscore.env())
