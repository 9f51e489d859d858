"""Fresh vcan interfaces for process tests: each with a name no other test or run uses, up, and
deleted afterwards. Where the kernel has no vcan the test fails, never skips: tests that need vcan
belong to the CAN suite, which scripts/vm/run-vm-tests runs in the test VM where the host has none."""

import contextlib
import itertools
import os
import subprocess

import pytest

_numbers = itertools.count()


class VcanUnavailable(AssertionError):
    """The kernel cannot create a vcan interface."""


def _ip(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], capture_output=True, text=True)


@contextlib.contextmanager
def vcan_interface():
    """A fresh vcan interface, up; deleted afterwards. Raises VcanUnavailable without vcan."""
    # Interface names have at most 15 characters.
    name = f"dv{os.getpid() % 100000}c{next(_numbers)}"
    created = _ip("link", "add", "dev", name, "type", "vcan")
    if created.returncode != 0:
        raise VcanUnavailable(f"cannot create vcan interface {name}: {created.stderr.strip()} "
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
