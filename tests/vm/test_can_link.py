"""The socket layer on a real kernel CAN stack, with can-utils as the peer on the bus: what
send_frame puts on the bus, what the batch reader (ReceiveBatch) hands out and swallows, the
main-chassis filter, loopback between two sockets, open failures, and the reaction to the interface
going down. can_link_probe drives the sockets; candump and cansend are the outside world."""

from __future__ import annotations

import os
import subprocess

from conftest import DEADLINE, build_exe, cansend, frame, wait_until

PROBE = "can_link_probe"


def probe(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(build_exe(PROBE)), *args], capture_output=True, text=True,
                          timeout=4 * DEADLINE)


def ip_link(dev: str, state: str) -> None:
    done = subprocess.run(["ip", "link", "set", dev, state], capture_output=True, text=True)
    assert done.returncode == 0, f"ip link set {dev} {state}: {done.stderr.strip()}"


def start_recv(spawn, dev: str, count: int, *options: str):
    """A probe reading count data frames; returns once its link is open with its options set, so
    frames sent from then on are queued for it."""
    reader = spawn([build_exe(PROBE), "recv", dev, str(count), *options])
    reader.wait_output("ready\n")
    return reader


def received(reader) -> list[str]:
    """The frames the reader printed, after it read all it was asked for and exited."""
    reader.proc.wait(DEADLINE)
    assert reader.proc.returncode == 0, f"probe exited with {reader.proc.returncode}:\n{reader.output()}"
    lines = reader.stdout().splitlines()
    assert lines[0] == "ready"
    return lines[1:]


def test_send_frame_puts_the_exact_frames_on_the_bus(vcan, candump):
    bus = candump(vcan)
    frames = ["0105C3B1#0A0B0C", "0105C3B0#", "1FFFFFFF#0102030405060708", "00000000#FF"]
    sent = probe("send", vcan, *frames)
    assert sent.returncode == 0, sent.stderr
    assert sent.stdout == "sent 4\n"
    bus.wait_for(lambda seen: len(seen) >= len(frames))
    # candump -L writes extended identifiers with 8 digits (standard ones with 3) and the
    # payload byte for byte, so the comparison covers identifier, flag, length and data.
    assert bus.frames() == [frame(text) for text in frames]
    assert sent.stderr == ""


def test_frames_from_cansend_come_out_of_the_batch_reader(vcan, spawn):
    reader = start_recv(spawn, vcan, 3)
    frames = ["0105C3B1#0002F40100000100", "1FFFFFFF#", "00000001#FF"]
    for text in frames:
        cansend(vcan, text)
    assert received(reader) == frames
    assert reader.stderr() == ""


def test_standard_identifier_is_returned_but_refused_by_the_conversion(vcan, spawn):
    reader = start_recv(spawn, vcan, 2)
    cansend(vcan, "123#11")
    cansend(vcan, "0105C3B1#01")
    assert received(reader) == ["skipped 123#11", "0105C3B1#01"]


def test_remote_frames_are_swallowed_without_output(vcan, spawn):
    reader = start_recv(spawn, vcan, 1)
    cansend(vcan, "0105C3B1#R")
    cansend(vcan, "123#R")
    cansend(vcan, "0105C3B2#02")
    assert received(reader) == ["0105C3B2#02"]
    assert reader.stderr() == ""


def test_main_chassis_filter_passes_only_that_chassis(vcan, spawn):
    filtered = start_recv(spawn, vcan, 2, "filter", "01", "05", "C3")
    unfiltered = start_recv(spawn, vcan, 4)
    for text in ["0105C4B0#01", "0105C3B0#02", "0205C3B0#03", "0105C3BA#04"]:
        cansend(vcan, text)
    # The kernel keeps bus order, so a frame that wrongly passed would show up among the two.
    assert received(filtered) == ["0105C3B0#02", "0105C3BA#04"]
    assert received(unfiltered) == ["0105C4B0#01", "0105C3B0#02", "0205C3B0#03", "0105C3BA#04"]


def test_error_frames_are_reported_only_when_enabled(vcan, spawn):
    with_errors = start_recv(spawn, vcan, 1, "errors")
    default = start_recv(spawn, vcan, 1)
    # An error frame on the bus: the error flag with the controller-problem class, RX passive.
    cansend(vcan, "20000004#0010000000000000")
    cansend(vcan, "0105C3B3#05")
    assert received(with_errors) == ["0105C3B3#05"]
    assert received(default) == ["0105C3B3#05"]
    assert with_errors.stderr() == (
        "Got err frame from can bus: CanErrorFrame { 20000004#00 10 00 00 00 00 00 00 }\n")
    assert default.stderr() == ""


def test_two_sockets_hear_each_other_but_not_themselves(vcan, candump):
    bus = candump(vcan)
    paired = probe("pair", vcan)
    assert paired.returncode == 0, paired.stdout + paired.stderr
    assert paired.stdout == "ok\n"
    bus.wait_for(lambda seen: len(seen) >= 2)
    assert bus.frames() == [frame("0105C311#01"), frame("0105C311#0203")]


def test_open_reports_the_operating_system_error(vcan):
    cases = [
        (vcan, 0, "ok"),
        ("dvnosuchdev0", 1, "No such device"),           # ENODEV from the name lookup
        (vcan + "\\0x", 1, "Invalid argument"),           # EINVAL: a zero byte in the name
        ("lo", 1, "No such device"),                      # not a CAN interface: bind refuses it
    ]
    for name, status, text in cases:
        opened = probe("open", name)
        assert (opened.returncode, opened.stdout) == (status, text + "\n"), (name, opened.stderr)


def test_read_reports_the_interface_going_down_and_keeps_waiting(vcan, spawn):
    reader = start_recv(spawn, vcan, 1)
    ip_link(vcan, "down")
    reader.wait_output("Err reading next from rx Network is down\n")
    ip_link(vcan, "up")
    cansend(vcan, "0105C3B1#07")
    assert received(reader) == ["0105C3B1#07"]
    assert reader.stderr() == "Err reading next from rx Network is down\n"


def test_send_after_interface_down_ends_the_process(vcan, spawn, candump, tmp_path):
    bus = candump(vcan)
    crash_dir = tmp_path / "crash"
    crash_dir.mkdir()
    sender = spawn([build_exe(PROBE), "send-after-down", vcan],
                   env={**os.environ, "TMPDIR": str(crash_dir), "LANG": "en_US.UTF-8"})
    sender.wait_output("ready\n")
    bus.wait_for(lambda seen: any(ident == "0105C312" for ident, _ in seen),
                 what="the probe's frames on the bus while the interface is up")
    ip_link(vcan, "down")
    sender.proc.wait(DEADLINE)
    assert sender.proc.returncode == 1, sender.output()
    assert "IO error happened trying to send can frame: Network is down" in sender.stderr()
    # The end went through the crash hook, which leaves its report behind.
    assert wait_until(lambda: list(crash_dir.glob("report-*.toml")), what="the crash report")
