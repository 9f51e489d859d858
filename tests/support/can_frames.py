"""Frames written candump-style, `0105C3B1#0002F40100000100`, as the tests write them: parsed into
what the kernel's struct can_frame holds, packed into one, and compared with what candump -L
printed. Eight identifier digits make an extended frame and `#R` a remote one, as for cansend."""

import struct
from typing import Optional, Tuple

CAN_EFF_FLAG, CAN_RTR_FLAG, CAN_ERR_FLAG = 0x80000000, 0x40000000, 0x20000000
CAN_EFF_MASK = 0x1FFFFFFF

Frame = Tuple[str, str]  # (identifier hex, data hex) exactly as candump -L prints them


def parse(text: str) -> Tuple[int, bytes]:
    """`ID#DATA` -> (can_id with the extended and remote flags, payload)."""
    ident_hex, sep, data_hex = text.partition("#")
    if not sep or not ident_hex:
        raise ValueError(f"not a candump frame: {text!r}")
    can_id = int(ident_hex, 16)
    if len(ident_hex) == 8:
        can_id |= CAN_EFF_FLAG
    if data_hex.upper() == "R":
        return can_id | CAN_RTR_FLAG, b""
    return can_id, bytes.fromhex(data_hex)


def pack_raw(can_id: int, data: bytes, dlc: Optional[int] = None, order: str = "=") -> bytes:
    """The 16 bytes of a struct can_frame: in the host's order for a socket, "<" for files that
    must read the same everywhere."""
    return struct.pack(order + "IB3x8s", can_id, len(data) if dlc is None else dlc,
                       data.ljust(8, b"\0"))


def pack(text: str, order: str = "=") -> bytes:
    """A candump-style frame as a struct can_frame."""
    return pack_raw(*parse(text), order=order)


def frame(text: str) -> Frame:
    """A candump-style frame `ID#DATA` as the tuple candump captures compare against."""
    ident, sep, data = text.partition("#")
    if not sep:
        raise ValueError(f"not a candump frame: {text!r}")
    return ident.upper(), data.upper()


def parse_candump_line(line: str) -> Optional[Frame]:
    """`(1700000000.123456) vcan0 0105C3B1#0002F40100000100` -> ("0105C3B1", "0002F40100000100");
    None for a line that holds no frame."""
    fields = line.split()
    if len(fields) < 3 or "#" not in fields[2]:
        return None
    return frame(fields[2])


def parse_timed_line(line: str) -> Optional[Tuple[float, str]]:
    """`(1700000000.123456) vcan0 ID#DATA` -> (kernel receive time, "ID#DATA" upper case)."""
    fields = line.split()
    if len(fields) != 3 or not fields[0].startswith("(") or "#" not in fields[2]:
        return None
    return float(fields[0].strip("()")), fields[2].upper()
