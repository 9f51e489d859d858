"""What the node asks the kernel to deliver: once it has its main chassis, its only receive filter on
the bus is the main chassis' one. The vehicle control subscriber's link only sends; a filter that
let the kernel queue every frame on the bus for it, unread, would pin a full receive buffer and
cost the kernel a copy and a drop per frame."""

import xmlrpc.client
from pathlib import Path

from conftest import ROSCORE_DEADLINE, build_exe, cansend, wait_until

HEARTBEAT_BOUND = "0105C3B0#01"
CONFIRMED = "Got heartbeat from type Rover-D19 0x5, number 0xC3. Setting it to main chassis."
WAIT_LINE = "Waiting for heartbeat from any chassis..."


def receivers(dev: str) -> dict:
    """The kernel's receive filters on dev, per list: {"rcvlist_all": [(can_id, mask), ...], ...}."""
    found = {}
    for path in sorted(Path("/proc/net/can").glob("rcvlist_*")):
        for line in path.read_text().splitlines():
            fields = line.split()
            if len(fields) >= 7 and fields[0] == dev:
                found.setdefault(path.name, []).append((int(fields[1], 16), int(fields[2], 16)))
    return found


def test_after_confirmation_the_node_receives_only_its_chassis_frames(roscore, vcan, spawn,
                                                                       tmp_path):
    master = xmlrpc.client.ServerProxy(roscore.uri)
    for key, value in (("/dalvane/can_device", vcan), ("/dalvane/calc_odom_from_speed", False)):
        code, message, _ = master.setParam("/test_socket_receivers", key, value)
        assert code == 1, message
    env = roscore.env(LANG="C", NO_COLOR="1", TMPDIR=str(tmp_path))
    node = spawn([build_exe("dalvane")], name="dalvane", env=env)
    node.wait_output(WAIT_LINE, timeout=ROSCORE_DEADLINE)
    # Before confirmation the handler's link takes every frame; the other link takes none.
    wait_until(lambda: receivers(vcan) == {"rcvlist_all": [(0, 0)]},
               what=f"the handler's link as the node's only receiver, not {receivers(vcan)}")

    cansend(vcan, HEARTBEAT_BOUND)
    node.wait_output(CONFIRMED)
    main_chassis = {"rcvlist_fil": [(0x0105C300, 0x1FFFFF00)]}
    wait_until(lambda: receivers(vcan) == main_chassis,
               what=f"the main chassis' filter as the node's only receiver, not {receivers(vcan)}")
    assert node.proc.poll() is None, node.output()
