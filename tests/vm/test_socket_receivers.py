"""What the node asks the kernel to deliver: once it has its main chassis, its only receive filter on
the bus is the main chassis' one. The vehicle control subscriber's link only sends; a filter that
let the kernel queue every frame on the bus for it, unread, would pin a full receive buffer and
cost the kernel a copy and a drop per frame."""

from candump import receive_filters as receivers
from chassis import CONFIRMED, HEARTBEAT_BOUND, MODEL, NUMBER
from conftest import cansend, wait_until


def test_after_confirmation_the_node_receives_only_its_chassis_frames(start_node, vcan):
    node = start_node()
    # Before confirmation the handler's link takes every frame; the other link takes none.
    wait_until(lambda: receivers(vcan) == {"rcvlist_all": [(0, 0)]},
               what=f"the handler's link as the node's only receiver, not {receivers(vcan)}")

    cansend(vcan, HEARTBEAT_BOUND)
    node.wait_output(CONFIRMED)
    main_chassis = {"rcvlist_fil": [(0x01 << 24 | MODEL << 16 | NUMBER << 8, 0x1FFFFF00)]}
    wait_until(lambda: receivers(vcan) == main_chassis,
               what=f"the main chassis' filter as the node's only receiver, not {receivers(vcan)}")
    assert node.proc.poll() is None, node.output()
