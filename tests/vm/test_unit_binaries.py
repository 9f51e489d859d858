"""The unit tests of the socket layer and the beat that need the kernel's receive time of each
frame (SO_TIMESTAMPNS), run on a real kernel. Where they run on the build machine they skip when
the option is refused, as qemu's user mode refuses it for the arm64 build; here, in the test VM of
the build's own architecture, none of them may skip."""

import subprocess

import pytest

from processes import build_exe


@pytest.mark.parametrize("binary", ["test_socketcan_utils", "test_can_handler"])
def test_kernel_time_tests_run_and_pass_on_a_real_kernel(binary):
    run = subprocess.run([str(build_exe(binary)), "--gtest_color=no"], capture_output=True,
                         text=True, timeout=900)
    out = run.stdout + run.stderr
    assert run.returncode == 0, out[-4000:]
    assert "[  SKIPPED ]" not in out, out[-4000:]
    # The run did run tests: a binary that found none would pass the checks above.
    passed = [line for line in out.splitlines() if line.startswith("[       OK ]")]
    assert len(passed) >= 5, out[-4000:]
