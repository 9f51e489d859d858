"""Child processes of the process tests: executables of the build, and processes whose standard
output and error go to files, readable at any time while they run."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest
from waiting import DEADLINE, wait_until


def build_dir() -> Path:
    value = os.environ.get("DALVANE_BUILD_DIR")
    if not value:
        raise pytest.UsageError("DALVANE_BUILD_DIR is not set: ctest, tests/vm/run-suite and "
                                "scripts/vm/run-vm-tests set it; or export it")
    return Path(value)


def build_exe(name: str) -> Path:
    """Path of an executable the build made: the node, test helpers, tools, benchmarks."""
    build = build_dir()
    for sub in ("src/node", "src", "tests", "tools", "bench", "."):
        path = build / sub / name
        if path.is_file() and os.access(path, os.X_OK):
            return path
    raise AssertionError(f"{name} is not built in {build}; build it first (cmake --build {build})")


class Process:
    """A child process in a session of its own whose standard output and error go to files in
    log_dir. popen_args go to subprocess.Popen (env, cwd, stdin: no input unless given; stdout or
    stderr instead of the file, e.g. a pipe's descriptor, whose file then stays empty)."""

    def __init__(self, argv, log_dir: Path, name: str, **popen_args):
        self.argv = [str(a) for a in argv]
        self.stdout_path = log_dir / f"{name}.stdout"
        self.stderr_path = log_dir / f"{name}.stderr"
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            popen_args.setdefault("stdout", out)
            popen_args.setdefault("stderr", err)
            self.proc = subprocess.Popen(self.argv, start_new_session=True, **popen_args)

    def stdout(self) -> str:
        return self.stdout_path.read_bytes().decode("utf-8", errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_bytes().decode("utf-8", errors="replace")

    def output(self) -> str:
        """Standard output followed by standard error."""
        return self.stdout() + self.stderr()

    def report(self) -> str:
        """Both streams, labelled, for a failure message."""
        return f"--- stdout:\n{self.stdout()}\n--- stderr:\n{self.stderr()}"

    def alive(self) -> bool:
        return self.proc.poll() is None

    def wait_output(self, text: str, timeout: float = DEADLINE) -> str:
        """Waits until text appears on standard output or error and returns both; fails at once if
        the process ends first."""
        return self._wait_for(text, self.output, timeout)

    def wait_stdout(self, text: str, timeout: float = DEADLINE) -> str:
        return self._wait_for(text, self.stdout, timeout)

    def wait_stderr(self, text: str, timeout: float = DEADLINE) -> str:
        return self._wait_for(text, self.stderr, timeout)

    def _wait_for(self, text: str, read, timeout: float) -> str:
        def seen():
            ended = not self.alive()  # before reading: what it printed before ending is in
            content = read()
            if text in content:
                return content
            if ended:
                raise AssertionError(f"{self.argv[0]} exited with {self.proc.returncode} before "
                                     f"printing {text!r}\n{self.report()}")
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
                raise AssertionError(f"{self.argv[0]} kept writing for {timeout} s\n{self.report()}")
            time.sleep(0.05)

    def wait(self, timeout: float = DEADLINE) -> int:
        """Waits for the process to end on its own and returns its exit status."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.argv[0]} still running after {timeout} s\n"
                                 f"{self.report()}") from None

    def stop(self, sig: int = signal.SIGTERM, timeout: float = DEADLINE) -> int:
        """Signals the process group and returns the exit status (negative: killed by a signal);
        kills the group when the process has not ended within timeout."""
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        return self.proc.returncode

    def kill(self) -> None:
        """Kills the process group, with whatever children the process left behind."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    # Defined last: the name hides the signal module in the class body.
    def signal(self, sig: int) -> None:
        """Signals the process itself."""
        self.proc.send_signal(sig)


def assert_silent_exit(process: Process, sig: int, before=None) -> None:
    """The signal ends the process with status 255 and it writes nothing new after it: what it
    writes after `before` ((stdout, stderr); default: now) only repeats lines it had written."""
    before = before or (process.stdout(), process.stderr())
    process.signal(sig)
    assert process.wait() == 255, process.report()
    for old, new in zip(before, (process.stdout(), process.stderr())):
        assert new.startswith(old), process.report()
        assert set(new[len(old):].splitlines()) <= set(old.splitlines()), process.report()


@pytest.fixture
def processes(tmp_path):
    """Starts processes for a test: `p = processes(argv, name=None, **popen_args)`; their output
    goes to the test's tmp dir; all are killed after the test."""
    started: list[Process] = []

    def start(argv, name: str | None = None, **popen_args) -> Process:
        name = name or f"{Path(str(argv[0])).name}-{len(started)}"
        started.append(Process(argv, tmp_path, name, **popen_args))
        return started[-1]

    yield start
    for process in started:
        process.kill()
