"""The bus as can-utils see it: `candump -L` in the background with its frames parsed as they
arrive (CanDump), the same by kernel receive times with marker frames (Bus), and cansend."""

import contextlib
import itertools
import platform
import re
import subprocess
import threading
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple, Union

import can_frames
import chassis
from can_frames import Frame
from waiting import DEADLINE, wait_until


def cansend(dev: str, text: str) -> None:
    """Sends one candump-style frame `ID#DATA` with can-utils' cansend."""
    sent = subprocess.run(["cansend", dev, text], capture_output=True, text=True)
    assert sent.returncode == 0, f"cansend {dev} {text} failed: {sent.stderr.strip()}"


# Syscalls candump sleeps in once its socket is bound: select, poll and epoll variants, recvfrom,
# recvmsg; their numbers differ between architectures.
_WAIT_SYSCALLS = {
    "x86_64": {7, 23, 45, 47, 232, 270, 271, 281, 441},
    "aarch64": {22, 72, 73, 207, 212, 441},
}.get(platform.machine(), set())


class CanDump:
    """`candump -L` on one interface in the background, its frames parsed as they arrive. The
    constructor returns once candump listens, so a frame sent afterwards is captured. `dev` may
    carry candump's filters (`vcan0,0105C312:1FFFFFFF`)."""

    def __init__(self, dev: str, *args: str):
        self.dev = dev
        self.interface = dev.split(",")[0]
        self._lock = threading.Lock()
        self._frames: List[Frame] = []
        self._lines: List[str] = []
        self._receivers_before = _can_receivers(self.interface)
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
            state = None
        if state is None or not _WAIT_SYSCALLS:
            # No per-process syscall view: the kernel's receiver lists show the socket instead.
            return _can_receivers(self.interface) > self._receivers_before
        return bool(state) and state[0].isdigit() and int(state[0]) in _WAIT_SYSCALLS

    def _read(self) -> None:
        for line in self.proc.stdout:
            parsed = can_frames.parse_candump_line(line)
            with self._lock:
                self._lines.append(line.rstrip("\n"))
                if parsed:
                    self._frames.append(parsed)

    def frames(self) -> List[Frame]:
        """All frames captured so far, in bus order."""
        with self._lock:
            return list(self._frames)

    def lines(self) -> List[str]:
        with self._lock:
            return list(self._lines)

    def wait_for(self, predicate, timeout: float = DEADLINE, what: Optional[str] = None):
        """Waits until predicate(frames so far) is truthy and returns its value."""
        return wait_until(lambda: predicate(self.frames()), timeout,
                          what=what or f"frames on {self.dev} matching {predicate}")

    def wait_for_frame(self, text: str, timeout: float = DEADLINE) -> int:
        """Waits for a candump-style frame `ID#DATA` and returns its index among the frames."""
        wanted = can_frames.frame(text)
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


def receive_filters(dev: str) -> Dict[str, List[Tuple[int, int]]]:
    """The kernel's receive filters on dev by list (/proc/net/can/rcvlist_*):
    {"rcvlist_all": [(can_id, mask), ...], ...}."""
    found: Dict[str, List[Tuple[int, int]]] = {}
    for path in sorted(Path("/proc/net/can").glob("rcvlist_*")):
        with contextlib.suppress(OSError):
            for line in path.read_text().splitlines():
                fields = line.split()
                if len(fields) >= 7 and fields[0] == dev:
                    found.setdefault(path.name, []).append((int(fields[1], 16),
                                                            int(fields[2], 16)))
    return found


def _can_receivers(dev: str) -> int:
    """How many receive filters the kernel holds for dev."""
    return sum(len(filters) for filters in receive_filters(dev).values())


# candump loses frames when its socket buffer overflows while it waits for a CPU, which under
# emulation and load would look like gaps in the node's frames: a large buffer, and -d reports
# any loss.
CAPTURE_ARGS = ("-d", "-r", str(16 * 1024 * 1024))
MARKER = "7A5#"  # a standard identifier no one else sends
_markers = itertools.count(1)

TimedFrame = Tuple[float, str]
# A frame to look for: its exact candump-style text, or a predicate of the text.
Match = Union[str, Callable[[str], bool]]
NEVER = float("inf")


def _matcher(match: Match) -> Callable[[str], bool]:
    if isinstance(match, str):
        wanted = match.upper()
        return lambda f: f == wanted
    return match


class Bus:
    """candump -L's view of an interface by kernel receive times: (time, "ID#DATA") in bus order,
    marker frames left out. Markers go out on marker_dev (default: the watched interface); sent
    on the node's side, a marker comes after every frame the node sent before it (one transmit
    queue, in order)."""

    def __init__(self, dump: CanDump, marker_dev: Optional[str] = None):
        self.dump = dump
        self.dev = dump.interface
        self.marker_dev = marker_dev or self.dev

    def _timed(self) -> List[TimedFrame]:
        return [timed for timed in map(can_frames.parse_timed_line, self.dump.lines()) if timed]

    def frames(self, since: float = 0.0, until: float = NEVER) -> List[TimedFrame]:
        return [(t, f) for t, f in self._timed()
                if since <= t <= until and not f.startswith(MARKER)]

    def payloads(self, prefix: str, since: float = 0.0, until: float = NEVER):
        """(time, payload) of the frames that start with prefix (`ID#`)."""
        return [(t, f[len(prefix):]) for t, f in self.frames(since, until) if f.startswith(prefix)]

    def from_node(self, since: float = 0.0, until: float = NEVER) -> List[TimedFrame]:
        """Frames of the types the node sends."""
        return [(t, f) for t, f in self.frames(since, until) if chassis.is_node_frame(f)]

    def from_chassis(self, since: float = 0.0, until: float = NEVER) -> List[TimedFrame]:
        """Frames the main chassis sends."""
        return [(t, f) for t, f in self.frames(since, until) if chassis.is_chassis_frame(f)]

    def dropped(self) -> int:
        """Frames candump lost (its DROPCOUNT lines)."""
        counts = re.findall(r"DROPCOUNT: dropped (\d+)", "\n".join(self.dump.lines()))
        return sum(int(n) for n in counts)

    def wait_frame(self, match: Match, since: float = 0.0, timeout: float = DEADLINE,
                   what: Optional[str] = None) -> TimedFrame:
        """Waits for the first frame from kernel time since on that matches; returns it."""
        matches = _matcher(match)

        def seen():
            return next(((t, f) for t, f in self.frames(since) if matches(f)), None)
        return wait_until(seen, timeout, what=what or f"{match} on {self.dev}")

    def wait_payload(self, prefix: str, payload: str, since: float = 0.0,
                     timeout: float = DEADLINE) -> float:
        """Waits for the frame prefix + payload from kernel time since on; returns its time."""
        return self.wait_frame(prefix + payload, since, timeout)[0]

    def wait_count(self, match: Match, count: int, since: float = 0.0,
                   timeout: float = DEADLINE, what: Optional[str] = None) -> float:
        """Waits for count frames that match from kernel time since on; returns the time of the
        last of them."""
        matches = _matcher(match)

        def seen():
            hits = [t for t, f in self.frames(since) if matches(f)]
            return hits[count - 1] if len(hits) >= count else None
        return wait_until(seen, timeout, what=what or f"{count} x {match} on {self.dev}")

    def send(self, text: str) -> None:
        """Sends a frame on the watched interface (the chassis' side of a controller pair)."""
        cansend(self.dev, text)

    def marker(self, timeout: float = DEADLINE) -> float:
        """Sends a marker frame and returns its kernel receive time once candump has it: every
        frame sent before it on the same side is captured by then."""
        text = MARKER + "%016X" % next(_markers)
        cansend(self.marker_dev, text)

        def seen():
            return next((t for t, f in self._timed() if f == text), None)
        return wait_until(seen, timeout, what=f"the marker {text} on {self.dev}")
