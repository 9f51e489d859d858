#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs (tests/fuzz/corpus/<target>/) from the documented examples
of each decoder: chassis frames in candump form, control requests, model files and message texts.
Run it after changing a target's input layout; the seeds are committed."""
import pathlib
import shutil
import struct
import sys

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
sys.path.insert(0, str(CORPUS.parents[1] / "support"))
import can_frames  # noqa: E402
from can_frames import CAN_EFF_FLAG as EFF  # noqa: E402
from can_frames import CAN_EFF_MASK  # noqa: E402
from can_frames import CAN_ERR_FLAG as ERR  # noqa: E402
from can_frames import CAN_RTR_FLAG as RTR  # noqa: E402


def raw_frame(can_id, data):
    """The 16-byte Linux struct can_frame in little-endian order, the same on every machine."""
    return can_frames.pack_raw(can_id, data, order="<")


def extended(text):
    return can_frames.pack(text, order="<")


def protocol_seed(text, speeds=()):
    # Identifier big-endian, data length, payload padded to 8, then doubles for a speed command.
    can_id, data = can_frames.parse(text)
    out = struct.pack(">I", can_id & CAN_EFF_MASK) + bytes([len(data)]) + data.ljust(8, b"\0")
    return out + b"".join(struct.pack("<d", v) for v in speeds)


def fdp_string(s):
    # FuzzedDataProvider::ConsumeRandomLengthString: "\\" is a backslash, "\\" + any other byte ends.
    return s.encode().replace(b"\\", b"\\\\") + b"\\n"


def messages_seed(text, pairs):
    # The pair count is the last byte (integers come from the end), strings from the front.
    body = b"".join(fdp_string(name) + fdp_string(value) for name, value in pairs)
    return body + text.encode() + bytes([len(pairs)])


SEEDS = {
    "vehicle_control": {
        "mode": b'{"mode":"CanBusControl"}',
        "break": b'{"break":true}',
        "all_three": b'{"clear_error":true,"mode":"Standby","break":false}',
        "standby_no_clear": b'{"mode":"Standby","clear_error":false}',
        "clear_error": b'{"clear_error":true}',
        "lower_case_mode": b'{"mode":"standby"}',
        "number_brake": b'{"break":1}',
        "other_key": b'{"brake":true}',
        "nulls": b'{"mode":null,"break":null}',
        "trailing": b'{"mode":"FollowControl"}x',
        "array": b'[null,true,"RemoteControl"]',
        "empty": b"",
        "duplicate": b'{"mode":"Standby","mode":"Standby"}',
        "ignored_overflow": b'{"x":1e400,"mode":"Standby"}',
        "ignored_lone_surrogate": b'{"x":"\\ud800","mode":"Standby"}',
    },
    "protocol": {
        "heartbeat_empty": protocol_seed("0105C3B0#"),
        "heartbeat_bound": protocol_seed("0105C3B0#01"),
        "heartbeat_invalid": protocol_seed("0105C3B0#02"),
        "status": protocol_seed("0105C3B1#0002F40100000100"),
        "status_bad_mode": protocol_seed("0105C3B1#0004F40100000100"),
        "status_bad_byte5": protocol_seed("0105C3B1#0002F40100020100"),
        "status_short": protocol_seed("0105C3B1#0100"),
        "motion": protocol_seed("0105C3B2#10270000E80318FC"),
        "wheel_a": protocol_seed("0105C3B3#FFFFFFFF01000000"),
        "error_report": protocol_seed("0105C3BA#03"),
        "bind_request": protocol_seed("0105C303#0105C301"),
        "clear_error": protocol_seed("0105C304#CC"),
        "control": protocol_seed("0105C311#02000100"),
        "speed": protocol_seed("0105C312#F401000038FF0000", (0.5, 0.0, -0.2)),
        "speed_limits": protocol_seed("0105C312#FF7F008000000000", (40.0, -40.0, 0.0019)),
    },
    "can_types": {
        "extended_3_bytes": raw_frame(0x0105C3B1 | EFF, bytes([1, 2, 3])),
        "extended_empty": raw_frame(0x0105C3B0 | EFF, b""),
        "standard": raw_frame(0x123, bytes([1, 2])),
        "remote": raw_frame(0x0105C3B0 | EFF | RTR, b""),
        "lost_arbitration": raw_frame(ERR | 0x0002, bytes([5, 0, 0, 0, 0, 0, 0, 0])),
        "controller_problem": raw_frame(ERR | 0x0004, bytes([0, 0x10, 0, 0, 0, 0, 0, 0])),
        "protocol_violation": raw_frame(ERR | 0x0008, bytes([0, 0, 0x04, 0x02, 0, 0, 0, 0])),
        "invalid_location": raw_frame(ERR | 0x0008, bytes([0, 0, 0x04, 0x01, 0, 0, 0, 0])),
        "bus_off_no_data": raw_frame(ERR | 0x0040, b""),
        "unknown_class": raw_frame(ERR | 0x0200, bytes(8)),
    },
    "can_handler": {
        # Byte 0 picks the model kind: 0 Ackerman, 1 mecanum, 2 two-wheel, 3 four-wheel, 4 omni.
        **{f"kind{kind}_feedback": bytes([kind]) + b"".join(extended(f) for f in (
            "0105C3B0#01", "0105C3B1#0002F40100000100", "0105C3B2#10270000E80318FC",
            "0105C3B3#E803000000000000", "0105C3B4#E803000000000000",
            "0105C3B3#4C04000064000000", "0105C3B4#4C04000064000000", "0105C3BA#03",
            "0105C3B7#", "0105C3B0#", "0105C3B0#02"))
           for kind in range(5)},
        "other_chassis_and_standard": bytes([2]) + extended("0106C3B1#0002F40100000100")
        + extended("0105C4BA#01") + raw_frame(0x5B1, bytes(8)) + extended("0205C3B0#01"),
        "error_and_remote": bytes([2]) + raw_frame(ERR | 0x0004, bytes([0, 0x10]))
        + raw_frame(0x0105C3BA | EFF | RTR, b"") + extended("0105C3BA#0102030405"),
        "short_datagram": bytes([0]) + extended("0105C3B0#01") + b"\x01\x02\x03",
        "wrapping_wheel": bytes([2]) + extended("0105C3B3#FFFFFF7FFFFFFF7F")
        + extended("0105C3B3#0000008000000080"),
    },
    "messages": {
        "confirmed": messages_seed(
            "Got heartbeat from type %{type_name} %{type_num}, number %{number}. Setting it to "
            "main chassis.", [("type_name", "Rover-D19"), ("type_num", "0x5"), ("number", "0xC3")]),
        "confirmed_zh": messages_seed(
            "收到来自类型为 %{type_name} %{type_num}，编号为 %{number} 的心跳包。将其设置为主底盘。",
            [("type_name", "Rover-D19"), ("type_num", "0x5"), ("number", "0xC3")]),
        "unmatched": messages_seed("Failed to open CAN device %{device}. Reason: %{reason}",
                                   [("device", "can0")]),
        "value_with_placeholder": messages_seed("%{a}%{b}", [("a", "%{b}"), ("b", "x")]),
        "unclosed": messages_seed("100% sure %{name", [("name", "v")]),
        "first_pair_wins": messages_seed("%{x} %{}", [("x", "1"), ("x", "2"), ("", "empty")]),
    },
    "kinematics": {
        "ackerman": b'{"Ackerman":{"wheel_spacing_left_right":0.547,"wheel_spacing_front_back":0.535}}',
        "two_wheel": b'{"TwoWheelDifferential":{"wheel_spacing_left_right":0.366}}',
        "four_wheel_omni": b'{"FourWheelOmni":{}}',
        "three_wheel_omni": b' {"DeltaThreeWheelOmni":{"track_width":0.3}}\n',
        "mecanum_spaced": b'{ "FourWheelMecanum" : { "wheel_spacing_front_back" : 0.412 ,\n'
                          b'  "wheel_spacing_left_right" : 468e-3 } }',
        "four_wheel": b'{"FourWheelDifferential":{"wheel_spacing_left_right":1,'
                      b'"wheel_spacing_front_back":2.5e-7}}',
        "zero_length": b'{"TwoWheelDifferential":{"wheel_spacing_left_right":0}}',
        "negative_length": b'{"Ackerman":{"wheel_spacing_left_right":0.547,'
                           b'"wheel_spacing_front_back":-0.535}}',
        "unknown_kind": b'{"Bicycle":{"wheel_spacing_left_right":1}}',
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
