"""The CAN suite's chassis, once for every test: its identity, the frames the node and the chassis
exchange (candump-style `ID#DATA`), and what the node prints about it."""

import re

# Class 1, model 0x05 (Rover-D19, four-wheel differential), number 0xC3.
MODEL, NUMBER = 0x05, 0xC3


def ident(frame_type: int, model: int = MODEL, number: int = NUMBER, cls: int = 1) -> str:
    """The extended identifier of a chassis frame in candump's hex: class, model, number, type."""
    return "%02X%02X%02X%02X" % (cls, model, number, frame_type)


# Frame types the node sends: bind request, clear error, control, speed.
NODE_FRAME_TYPES = {0x03, 0x04, 0x11, 0x12}


def is_node_frame(text: str) -> bool:
    """Whether a candump-style frame is of a type the node sends (to any chassis)."""
    ident_hex = text.split("#")[0]
    return len(ident_hex) == 8 and int(ident_hex[6:8], 16) in NODE_FRAME_TYPES


def is_chassis_frame(text: str, model: int = MODEL, number: int = NUMBER) -> bool:
    """Whether a candump-style frame is one the chassis sends (a type the node does not)."""
    ident_hex = text.split("#")[0]
    return (len(ident_hex) == 8 and ident_hex.upper().startswith("01%02X%02X" % (model, number))
            and not is_node_frame(text))


# Prefixes, `ID#`, of the frames by type.
BIND = ident(0x03) + "#"
CLEAR = ident(0x04) + "#"
CONTROL = ident(0x11) + "#"
SPEED = ident(0x12) + "#"
HEARTBEAT = ident(0xB0) + "#"
STATUS = ident(0xB1) + "#"
ERRORS = ident(0xBA) + "#"

# What the node sends.
BIND_REQUEST = BIND + "%02X%02X%02X01" % (1, MODEL, NUMBER)
CLEAR_ERROR = CLEAR + "CC"
CONTROL_CANBUS = CONTROL + "02000000"
ZERO_SPEED = "0000000000000000"
SPEED_ZERO = SPEED + ZERO_SPEED

# What the chassis sends. Status payload: alarm, mode, battery (0.1 V, little-endian), aux 1, 0,
# brake, aux 2.
HEARTBEAT_BOUND = HEARTBEAT + "01"
HEARTBEAT_UNBOUND = HEARTBEAT + "00"
STATUS_STANDBY = STATUS + "0000F40100000000"  # Standby, 50.0 V, no flags
STATUS_CANBUS = STATUS + "0002F40100000000"  # CanBusControl, 50.0 V, no flags
ERRORS_MOTOR_200 = ERRORS + "C800000000"


def wheel_a(r1: int, r2: int) -> str:
    """Wheel frame A: the two wheels' travel in mm, signed 32-bit little-endian."""
    def le32(value):
        return (value & 0xFFFFFFFF).to_bytes(4, "little").hex().upper()
    return ident(0xB3) + "#" + le32(r1) + le32(r2)


# What the node prints about its chassis.
WAIT_LINE = "Waiting for heartbeat from any chassis..."
CONFIRMED = "Got heartbeat from type Rover-D19 0x5, number 0xC3. Setting it to main chassis."
DEFAULT_MODEL = '{"TwoWheelDifferential":{"wheel_spacing_left_right":0.198}}'
DEFAULT_MODEL_LINES = ("---------\n\nUsing the default kinematic model of this robot is:\n"
                       + DEFAULT_MODEL + "\n\n----------")
READY = "----- Vehicle is ready to use. -----"
NO_MESSAGE = "No CAN message received for a long time. Please check the CAN connection."
OFFLINE = "Please check CAN connection. Device is offline."
REFUSING = ("The CAN bus is not accepting frames. Is the chassis connected and switched on? Frames "
            "are dropped until it accepts them again.")
ACCEPTING = re.compile(r"The CAN bus is accepting frames again\. (\d+) frames were dropped\.")


def unknown_model(code: str) -> str:
    return "Unknown robot model: %s. Ignoring this heartbeat and waiting for the next one." % code
