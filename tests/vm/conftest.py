"""Fixtures of the CAN suite: build paths, fresh vcan interfaces, a roscore per test module, the bus
as `candump -L` sees it, and background processes with their output. The suite needs a kernel with
vcan: scripts/vm/run-vm-tests runs it in the test VM, or directly where vcan works.

Test modules use the fixtures, or import the plain helpers: `from conftest import wait_until`."""

import contextlib
import itertools
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("DALVANE_SOURCE_DIR") or Path(__file__).resolve().parents[2])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import ros_master  # noqa: E402
import waiting  # noqa: E402

# Processes run ten to thirty times slower in the emulated VM than on the host, more on a busy
# machine: wait for events, with generous deadlines.
DEADLINE = 60.0
ROSCORE_DEADLINE = 300.0

Frame = tuple[str, str]  # (identifier hex, data hex) exactly as candump -L prints them


def wait_until(predicate, timeout: float = DEADLINE, interval: float = 0.05, what: str | None = None):
    """Polls predicate until it returns something truthy and returns that value; fails the test
    after timeout seconds."""
    return waiting.wait_until(predicate, timeout, interval, what)


def _build_dir() -> Path:
    value = os.environ.get("DALVANE_BUILD_DIR")
    if not value:
        raise pytest.UsageError("DALVANE_BUILD_DIR is not set; run the suite with tests/vm/run-suite "
                                "or scripts/vm/run-vm-tests <build-dir>")
    return Path(value)


def build_exe(name: str) -> Path:
    """Path of an executable the build made: test helpers, the node, tools, benchmarks."""
    build = _build_dir()
    for sub in ("tests", "src", "tools", "bench", "."):
        path = build / sub / name
        if path.is_file() and os.access(path, os.X_OK):
            return path
    raise AssertionError(f"{name} is not built in {build}; build it first (cmake --build {build})")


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

_vcan_numbers = itertools.count()


def _ip(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], capture_output=True, text=True)


@contextlib.contextmanager
def vcan_interface():
    """A fresh vcan interface, up, with a name no other test or run uses; deleted afterwards."""
    # Interface names have at most 15 characters.
    name = f"dv{os.getpid() % 100000}c{next(_vcan_numbers)}"
    created = _ip("link", "add", "dev", name, "type", "vcan")
    if created.returncode != 0:
        raise AssertionError(f"cannot create vcan interface {name}: {created.stderr.strip()} "
                             "(the kernel needs vcan; run through scripts/vm/run-vm-tests)")
    try:
        up = _ip("link", "set", name, "up")
        assert up.returncode == 0, f"cannot bring {name} up: {up.stderr.strip()}"
        yield name
    finally:
        # A test may have deleted it itself.
        _ip("link", "del", "dev", name)


@pytest.fixture
def vcan_factory():
    """Creates as many fresh vcan interfaces as a test asks for: `dev = vcan_factory()`."""
    with contextlib.ExitStack() as stack:
        yield lambda: stack.enter_context(vcan_interface())


@pytest.fixture
def vcan(vcan_factory) -> str:
    """The name of a fresh vcan interface, up, deleted after the test."""
    return vcan_factory()


@pytest.fixture(scope="session")
def can_pair() -> tuple[str, str]:
    """The test VM's two CAN controllers (emulated SJA1000 on Kvaser PCI cards) on one emulated
    bus, up as a robot's CAN is: (the node's side, the chassis' side)."""
    names = os.environ.get("DALVANE_VM_CAN_PAIR", "").split()
    if not names:
        pytest.skip("CAN controllers exist only in the test VM (scripts/vm/run-vm-tests with "
                    "DALVANE_VM=always)")
    for name in names:
        details = _ip("-details", "link", "show", name)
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


# Syscalls candump sleeps in once its socket is bound: select, poll and epoll variants, recvmsg.
_WAIT_SYSCALLS = {7, 23, 45, 47, 232, 270, 271, 281, 441}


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

class Spawned:
    """A background process whose standard output and error go to files in the test's tmp dir."""

    def __init__(self, argv, log_dir: Path, name: str, **popen_args):
        self.argv = [str(a) for a in argv]
        self.stdout_path = log_dir / f"{name}.stdout"
        self.stderr_path = log_dir / f"{name}.stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         start_new_session=True, **popen_args)

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def output(self) -> str:
        return self.stdout() + self.stderr()

    def wait_output(self, text: str, timeout: float = DEADLINE) -> str:
        """Waits until text appears on stdout or stderr; fails at once if the process ends first."""
        def seen():
            if text in self.output():
                return True
            if self.proc.poll() is not None and text not in self.output():
                raise AssertionError(f"{self.argv[0]} exited with {self.proc.returncode} before "
                                     f"printing {text!r}; output:\n{self.output()}")
            return False
        wait_until(seen, timeout, what=f"{text!r} from {self.argv[0]}")
        return self.output()

    def stop(self, sig: int = signal.SIGTERM, timeout: float = DEADLINE) -> int:
        """Signals the process group and returns the exit status (negative: killed by a signal)."""
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        return self.proc.returncode


@pytest.fixture
def spawn(tmp_path):
    """Starts background processes: `p = spawn([exe, ...], env=...)`; all are ended after the test."""
    started: list[Spawned] = []

    def start(argv, name: str | None = None, **popen_args) -> Spawned:
        name = name or f"{Path(str(argv[0])).name}-{len(started)}"
        started.append(Spawned(argv, tmp_path, name, **popen_args))
        return started[-1]

    yield start
    for process in started:
        process.stop(signal.SIGKILL)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.proc.pid, signal.SIGKILL)  # children it left behind


@pytest.fixture
def sim(vcan, spawn):
    """Starts the chassis simulator on the test's bus: `p = sim("--status-interval", "0", ...)`;
    `model` and `number` default to the suites' main chassis (0x05, 0xC3)."""
    def start(*args, model=0x05, number=0xC3):
        argv = [build_exe("dalvane_chassis_sim"), "--device", vcan, "--model", str(model),
                "--number", "0x%X" % number, *args]
        return spawn(argv, name="chassis_sim")
    return start
