"""Fixtures of the CAN suite: build paths, fresh vcan interfaces, a roscore per test module, the bus
as `candump -L` sees it, and background processes with their output. The suite needs a kernel with
vcan: scripts/vm/run-vm-tests runs it in the test VM, or directly where vcan works.

Test modules use the fixtures, or import the plain helpers: `from conftest import wait_until`."""

import contextlib
import os
import platform
import subprocess
import sys
import threading
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("DALVANE_SOURCE_DIR") or Path(__file__).resolve().parents[2])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import ros_master  # noqa: E402
from processes import Process, build_exe, processes  # noqa: E402,F401
from processes import build_dir as _build_dir  # noqa: E402
from vcan import vcan, vcan_factory, vcan_interface  # noqa: E402,F401
from waiting import DEADLINE, wait_until  # noqa: E402,F401

ROSCORE_DEADLINE = 300.0

Frame = tuple[str, str]  # (identifier hex, data hex) exactly as candump -L prints them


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

@pytest.fixture(scope="session")
def vcan_required() -> bool:
    """The suite runs where vcan works: a kernel without it is a set-up error, not a skip."""
    return True


@pytest.fixture(scope="session")
def can_pair() -> tuple[str, str]:
    """The test VM's two CAN controllers (emulated SJA1000 on Kvaser PCI cards) on one emulated
    bus, up as a robot's CAN is: (the node's side, the chassis' side)."""
    names = os.environ.get("DALVANE_VM_CAN_PAIR", "").split()
    if not names:
        pytest.skip("CAN controllers exist only in the test VM (scripts/vm/run-vm-tests with "
                    "DALVANE_VM=always)")
    for name in names:
        details = subprocess.run(["ip", "-details", "link", "show", name], capture_output=True,
                                 text=True)
        assert details.returncode == 0, f"the test VM has no {name}: {details.stderr.strip()}"
        assert "state ERROR-ACTIVE" in details.stdout, details.stdout
    return names[0], names[1]


# --- roscore ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def roscore():
    """A real roscore on a free port for the test module; `roscore.env()` points clients at it."""
    master = ros_master.start_roscore(timeout=ROSCORE_DEADLINE)
    yield master
    master.stop()


# --- the bus as candump sees it --------------------------------------------------------------------

def parse_candump_line(line: str) -> Frame | None:
    """`(1700000000.123456) vcan0 0105C3B1#0002F40100000100` -> ("0105C3B1", "0002F40100000100")."""
    fields = line.split()
    if len(fields) < 3 or "#" not in fields[2]:
        return None
    ident, _, data = fields[2].partition("#")
    return ident.upper(), data.upper()


def frame(text: str) -> Frame:
    """A candump-style frame `ID#DATA` as the tuple candump captures compare against."""
    ident, sep, data = text.partition("#")
    assert sep, f"not a candump frame: {text!r}"
    return ident.upper(), data.upper()


# Syscalls candump sleeps in once its socket is bound: select, poll and epoll variants, recvfrom,
# recvmsg; their numbers differ between architectures.
_WAIT_SYSCALLS = {
    "x86_64": {7, 23, 45, 47, 232, 270, 271, 281, 441},
    "aarch64": {22, 72, 73, 207, 212, 441},
}[platform.machine()]


class CanDump:
    """`candump -L` on one interface in the background, its frames parsed as they arrive. The
    constructor returns once candump listens, so a frame sent afterwards is captured."""

    def __init__(self, dev: str, *args: str):
        self.dev = dev
        self._lock = threading.Lock()
        self._frames: list[Frame] = []
        self._lines: list[str] = []
        self._receivers_before = _can_receivers(dev)
        self.proc = subprocess.Popen(["candump", "-L", *args, dev], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            wait_until(lambda: self.proc.poll() is not None or self._listening(),
                       what=f"candump on {dev} to listen")
        except AssertionError:
            self.stop()
            raise
        if self.proc.poll() is not None:
            self._reader.join(DEADLINE)
            raise AssertionError(f"candump on {dev} exited with {self.proc.returncode}: "
                                 f"{self.proc.stderr.read().strip()}")

    def _listening(self) -> bool:
        try:
            state = Path(f"/proc/{self.proc.pid}/syscall").read_text().split()
        except OSError:
            # No per-process syscall view: the kernel's receiver lists show the socket instead.
            return _can_receivers(self.dev) > self._receivers_before
        return bool(state) and state[0].isdigit() and int(state[0]) in _WAIT_SYSCALLS

    def _read(self) -> None:
        for line in self.proc.stdout:
            parsed = parse_candump_line(line)
            with self._lock:
                self._lines.append(line.rstrip("\n"))
                if parsed:
                    self._frames.append(parsed)

    def frames(self) -> list[Frame]:
        """All frames captured so far, in bus order."""
        with self._lock:
            return list(self._frames)

    def lines(self) -> list[str]:
        with self._lock:
            return list(self._lines)

    def wait_for(self, predicate, timeout: float = DEADLINE, what: str | None = None):
        """Waits until predicate(frames so far) is truthy and returns its value."""
        return wait_until(lambda: predicate(self.frames()), timeout,
                          what=what or f"frames on {self.dev} matching {predicate}")

    def wait_for_frame(self, text: str, timeout: float = DEADLINE) -> int:
        """Waits for a candump-style frame `ID#DATA` and returns its index among the frames."""
        wanted = frame(text)
        return self.wait_for(lambda frames: (frames.index(wanted) + 1) if wanted in frames else 0,
                             timeout, what=f"{text} on {self.dev}") - 1

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(DEADLINE)


def _can_receivers(dev: str) -> int:
    """How many receive filters the kernel holds for dev (/proc/net/can/rcvlist_*)."""
    count = 0
    for path in Path("/proc/net/can").glob("rcvlist_*"):
        with contextlib.suppress(OSError):
            count += sum(1 for line in path.read_text().splitlines() if line.split()[:1] == [dev])
    return count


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


def cansend(dev: str, text: str) -> None:
    """Sends one candump-style frame `ID#DATA` with can-utils' cansend."""
    sent = subprocess.run(["cansend", dev, text], capture_output=True, text=True)
    assert sent.returncode == 0, f"cansend {dev} {text} failed: {sent.stderr.strip()}"


# --- background processes --------------------------------------------------------------------------

# The suite's name for the process wrapper.
Spawned = Process


@pytest.fixture
def spawn(processes):
    """Starts background processes: `p = spawn([exe, ...], env=...)`; all are ended after the test."""
    return processes


@pytest.fixture
def sim(vcan, spawn):
    """Starts the chassis simulator on the test's bus: `p = sim("--status-interval", "0", ...)`;
    `model` and `number` default to the suites' main chassis (0x05, 0xC3)."""
    def start(*args, model=0x05, number=0xC3):
        argv = [build_exe("dalvane_chassis_sim"), "--device", vcan, "--model", str(model),
                "--number", "0x%X" % number, *args]
        return spawn(argv, name="chassis_sim")
    return start
