"""A raw CAN socket of the test itself, for frames that must go out at a known moment or many times
over (cansend is one process per frame, which the emulated test VM makes slow)."""

import contextlib
import errno
import socket
import threading
import time
from typing import Optional

import can_frames
from waiting import DEADLINE


class RawCan:
    """Sends candump-style frames on one interface; can repeat one from a thread."""

    def __init__(self, dev: str):
        self.dev = dev
        self.sock = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.bind((dev,))
        self._lock = threading.Lock()
        self._repeater: Optional[threading.Thread] = None
        self._stop = threading.Event()

    def send(self, text: str, retry: bool = True) -> Optional[float]:
        """Sends `ID#DATA` (`#R`: remote); returns the wall-clock time just before the frame went
        out. While the interface's queue is full (ENOBUFS) it tries again for up to DEADLINE, or,
        with retry=False, drops the frame and returns None."""
        raw = can_frames.pack(text)
        end = time.monotonic() + DEADLINE
        with self._lock:
            while True:
                # Taken before the send: in a slow VM the node may answer before send() returns,
                # and its answer must count as after this frame.
                sent_at = time.time()
                try:
                    self.sock.send(raw)
                    return sent_at
                except OSError as error:
                    if error.errno != errno.ENOBUFS:
                        raise
                    if not retry:
                        return None
                    if time.monotonic() > end:
                        raise AssertionError(f"{self.dev} refused {text} for {DEADLINE} s") from None
                    time.sleep(0.001)

    def send_all(self, *texts: str) -> None:
        for text in texts:
            self.send(text)

    def repeat(self, text: str, interval: float, retry: bool = True) -> None:
        """Sends text every interval seconds from a thread, instead of what it repeated so far."""
        self.stop_repeating()
        self._stop.clear()

        def run():
            while not self._stop.is_set():
                self.send(text, retry)
                self._stop.wait(interval)
        self._repeater = threading.Thread(target=run, daemon=True)
        self._repeater.start()

    def stop_repeating(self) -> float:
        """Stops the repeated frame; returns the wall-clock time after the last one was sent."""
        if self._repeater:
            self._stop.set()
            self._repeater.join(DEADLINE)
            self._repeater = None
        return time.time()

    @contextlib.contextmanager
    def repeating(self, text: str, interval: float, retry: bool = True):
        """`with raw.repeating(text, 0.05):` repeats text for the block."""
        self.repeat(text, interval, retry)
        try:
            yield
        finally:
            self.stop_repeating()

    def close(self) -> None:
        self.stop_repeating()
        self.sock.close()

    def __enter__(self) -> "RawCan":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
