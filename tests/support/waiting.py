"""Waiting for events in process tests: poll with a generous deadline, never sleep a fixed time."""

from __future__ import annotations
import time

# Processes run ten to thirty times slower in the emulated test VM than on the host, more on a busy
# machine; nothing here measures speed.
DEADLINE = 60.0


def wait_until(predicate, timeout: float = DEADLINE, interval: float = 0.05,
               what: str | None = None):
    """Polls predicate until it returns something truthy and returns that value; fails the test
    after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what or predicate}")
        time.sleep(interval)
