"""The test bed itself: the kernel CAN stack, vcan, can-utils and a roscore work, so a failure in
the CAN suite points at the code under test and not at its surroundings."""

import socket
import subprocess
from pathlib import Path

import pytest

from conftest import CanDump, cansend, frame, vcan_interface

ARPHRD_CAN = 280


def test_raw_can_socket_binds_to_vcan(vcan):
    with socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as s:
        s.bind((vcan,))
        assert s.getsockname()[0] == vcan


def test_vcan_interface_is_up_and_removed_afterwards():
    with vcan_interface() as dev:
        assert Path(f"/sys/class/net/{dev}/type").read_text().strip() == str(ARPHRD_CAN)
        details = subprocess.run(["ip", "-details", "link", "show", dev], capture_output=True,
                                 text=True, check=True).stdout
        assert "vcan" in details
        assert ",UP" in details or "<UP" in details
    assert not Path(f"/sys/class/net/{dev}").exists()


FRAMES = [
    "123#DEADBEEF",               # standard identifier
    "7FF#0011223344556677",       # largest standard identifier, full payload
    "0105C3B1#0002F40100000100",  # extended identifier as the chassis sends them
    "1FFFFFFF#",                  # largest extended identifier, empty payload
    "00000001#A5",                # extended identifier with leading zeros
]


def test_cansend_frames_reach_candump_in_order(vcan, candump):
    bus = candump(vcan)
    for text in FRAMES:
        cansend(vcan, text)
    bus.wait_for(lambda frames: len(frames) >= len(FRAMES), what=f"{len(FRAMES)} frames")
    assert bus.frames() == [frame(text) for text in FRAMES]


def test_frames_stay_on_their_interface(vcan_factory, candump):
    quiet, busy = vcan_factory(), vcan_factory()
    quiet_bus, busy_bus = candump(quiet), candump(busy)
    cansend(busy, "123#01")
    busy_bus.wait_for_frame("123#01")
    # A marker sent afterwards on the quiet interface: once it is seen, the earlier frame would be.
    cansend(quiet, "456#02")
    quiet_bus.wait_for_frame("456#02")
    assert quiet_bus.frames() == [frame("456#02")]
    assert busy_bus.frames() == [frame("123#01")]


def test_can_controller_pair_is_up_like_a_robots_bus(can_pair, candump):
    for dev in can_pair:
        details = subprocess.run(["ip", "-details", "link", "show", dev], capture_output=True,
                                 text=True, check=True).stdout
        for expected in ("qdisc pfifo_fast", "qlen 10", "can state ERROR-ACTIVE", "restart-ms 100",
                         "bitrate 500000", "sja1000:"):
            assert expected in details, f"{expected!r} not in {details}"
        assert Path(f"/sys/class/net/{dev}/device/driver").resolve().name == "kvaser_pci"
    # Both ways across the bus, through the drivers and the emulated controllers.
    for sender, receiver in (can_pair, reversed(can_pair)):
        bus = candump(receiver)
        for text in FRAMES:
            cansend(sender, text)
        bus.wait_for(lambda frames: len(frames) >= len(FRAMES), what=f"{len(FRAMES)} frames")
        assert bus.frames() == [frame(text) for text in FRAMES]


def test_candump_on_missing_interface_fails_loudly():
    with pytest.raises(AssertionError, match="candump on dvmissing0 exited"):
        CanDump("dvmissing0")


@pytest.mark.parametrize("value, expected", [
    ("42", "42"),
    ("hello", "hello"),
    ("[1, 2]", "- 1\n- 2"),
])
def test_roscore_answers_rosparam(roscore, value, expected):
    env = roscore.env()
    subprocess.run(["rosparam", "set", "/test_bed/value", value], env=env, check=True, timeout=120)
    got = subprocess.run(["rosparam", "get", "/test_bed/value"], env=env, check=True, timeout=120,
                         capture_output=True, text=True).stdout.strip()
    assert got == expected


def test_roscore_is_our_own(roscore):
    assert roscore.uri == f"http://localhost:{roscore.port}/"
    assert roscore.port != 11311
    assert roscore.proc.poll() is None
