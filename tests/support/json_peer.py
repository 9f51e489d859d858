"""A peer process of a test that talks JSON lines: the test writes one command a line to its
standard input, the peer writes events and received messages, one JSON object a line, to its
standard output. The ROS peers of the CAN suite are such processes (rospy binds a process to one
master, and starting Python with rospy takes most of a minute in the emulated test VM).

The peer side: `run_peer(main)` and `emit(**event)`. The test side: JsonPeer."""

import json
import subprocess
import sys
import threading
from typing import Callable, List, Optional

from waiting import DEADLINE, wait_until

_out_lock = threading.Lock()


def emit(**event) -> None:
    """Writes one event as a JSON line (in the peer; from any of its threads)."""
    line = json.dumps(event)
    with _out_lock:
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except (BrokenPipeError, ValueError):
            pass  # the test has stopped listening


def run_peer(main: Callable[[], None]) -> None:
    """Runs the peer's main when the file is started as `python3 <file> --peer`, then exits."""
    if sys.argv[1:] != ["--peer"]:
        sys.exit(f"usage: {sys.argv[0]} --peer")
    main()
    sys.exit(0)


class JsonPeer:
    """The peer process and every event it has written, in arrival order. Returns once the peer
    has written its {"event": "started"} (kept as .started)."""

    def __init__(self, argv: List[str], env: dict, log_path, start_timeout: float = DEADLINE):
        self._log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._log, text=True, bufsize=1)
        self._lock = threading.Lock()
        self._events: List[dict] = []
        threading.Thread(target=self._read, daemon=True).start()
        self.started = self.wait_event("started", timeout=start_timeout)

    def _read(self) -> None:
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._lock:
                self._events.append(event)

    def mark(self) -> int:
        """A position in the event list: what arrives later is at or after it."""
        with self._lock:
            return len(self._events)

    def events(self, since: int = 0, **match) -> List[dict]:
        """The events from position since on whose keys have the given values."""
        with self._lock:
            return [e for e in self._events[since:]
                    if all(e.get(k) == v for k, v in match.items())]

    def wait(self, predicate: Callable[[dict], bool], what: str, timeout: float = DEADLINE,
             since: int = 0, interval: float = 0.02) -> dict:
        """Waits for an event from position since on that predicate accepts; returns the latest
        such event. Fails at once if the peer ends."""
        def found() -> Optional[dict]:
            if self.proc.poll() is not None:
                raise AssertionError(f"the peer {self.proc.args[1:]} ended with status "
                                     f"{self.proc.returncode}")
            hits = [e for e in self.events(since) if predicate(e)]
            return hits[-1] if hits else None
        return wait_until(found, timeout, interval=interval, what=what)

    def wait_event(self, event: str, timeout: float = DEADLINE, since: int = 0, **match) -> dict:
        """Waits for {"event": event, **match} from position since on."""
        return self.wait(lambda e: e.get("event") == event
                         and all(e.get(k) == v for k, v in match.items()),
                         f"peer event {event!r} {match!r}", timeout, since)

    def command(self, **cmd) -> int:
        """Sends one command; returns the position its answers come after."""
        mark = self.mark()
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return mark

    def close(self) -> None:
        """Closes its standard input, which ends it; kills it if it does not end."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=DEADLINE)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._log.close()
