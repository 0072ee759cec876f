"""A fake tavu hand motor board on a pseudo-terminal.

`Motor` (and the tavu hand controller built on it) opens ``board.port``
through pyserial like a real serial line. The board reads the far end of the
pseudo-terminal continuously in its own thread, decodes what the SDK writes
and records it, and answers requests with byte-exact reply frames.

What it understands:

* 20-byte frames ``55 AA 00 14 | CAN id (u32 LE) | 8 data bytes | CRC (u16 LE) | 00 00``,
  recorded as :class:`Frame` with ``kind == "frame"``;
* broadcast frames ``55 AB`` .. ``55 B2`` followed by 16 payload bytes and the
  CRC of those 16 bytes, recorded with ``kind == "broadcast"``;
* anything else is skipped byte by byte and counted in ``junk``.

:meth:`hang_up` makes the board go away as if unplugged.

What it answers (only frames to CAN id 0xA0, the configuration id, whose
data byte 0 is the device id and byte 1 the configuration index):

* information reads (index 1, 2, 12, 17, 24, 25), which includes the status
  and angle pulls (index 1): one information reply per addressed motor that
  the board knows (device 255 addresses all of them, in id order), CAN id
  ``index << 16 | device << 8 | 0xA0``, payload from :meth:`MotorState.info_payload`;
* every other configuration index: one configuration acknowledgement,
  CAN id 0xA0, payload ``[result, 0, 0, 0, 0, 0, 0, 0]`` with ``config_result``.

What it does not simulate: baud rates and timing of a real UART (a
pseudo-terminal is as fast as the reader), CRC checking of received frames
(the CRC is recorded; ``Frame.crc_ok`` tells whether it was right), motor
motion, and any answer to enable, angle, jog or broadcast frames.

Typical use::

    with MotorBoard() as board:
        motor = Motor(board.port, send_interval=0.002)
        motor.connect()
        ...
        frames = board.wait_for_frames(1)
        assert frames[0].raw == expected_bytes
"""
from __future__ import annotations

import dataclasses
import os
import struct
import time

from fakes.pty_device import PtyDevice
from helpers import TIMEOUT

FRAME_HEAD = b"\x55\xAA\x00\x14"
FRAME_LEN = 20
BROADCAST_HEADS = {bytes([0x55, second]) for second in range(0xAB, 0xB3)}
CONFIG_FUNC_ID = 0xA0
INFO_INDEXES = (1, 2, 12, 17, 24, 25)
BROADCAST_DEVICE = 0xFF


def crc16_ccitt_false(data: bytes) -> int:
    """CRC-16/CCITT-FALSE, bit by bit (an independent reference for the tests)."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def build_frame(can_id: int, payload: bytes = b"") -> bytes:
    """A 20-byte frame with its CRC, as the motors send and the SDK writes."""
    body = struct.pack("<I", can_id) + payload.ljust(8, b"\x00")
    return FRAME_HEAD + body + struct.pack("<H", crc16_ccitt_false(body)) + b"\x00\x00"


def build_broadcast(head: bytes, payload: bytes) -> bytes:
    """A broadcast frame: two head bytes, 16 payload bytes, CRC of the payload."""
    assert len(head) == 2 and len(payload) == 16
    return head + payload + struct.pack("<H", crc16_ccitt_false(payload))


def info_reply_id(index: int, device_id: int) -> int:
    return (index << 16) | (device_id << 8) | CONFIG_FUNC_ID


@dataclasses.dataclass
class Frame:
    """One frame the board received."""

    kind: str  # "frame" or "broadcast"
    raw: bytes
    time: float  # time.monotonic() when it was decoded

    @property
    def can_id(self) -> int | None:
        return struct.unpack_from("<I", self.raw, 4)[0] if self.kind == "frame" else None

    @property
    def data(self) -> bytes:
        """The eight data bytes of a frame, or the 16 payload bytes of a broadcast."""
        return self.raw[8:16] if self.kind == "frame" else self.raw[2:18]

    @property
    def head(self) -> bytes:
        return self.raw[:4] if self.kind == "frame" else self.raw[:2]

    @property
    def crc_ok(self) -> bool:
        covered = self.raw[4:16] if self.kind == "frame" else self.raw[2:18]
        stored = self.raw[16:18] if self.kind == "frame" else self.raw[18:20]
        return struct.pack("<H", crc16_ccitt_false(covered)) == stored


@dataclasses.dataclass
class MotorState:
    """What one fake motor reports. Units are those on the wire."""

    fsm_state: int = 1
    error_code: int = 0
    soft_version: int = 123  # shown by the SDK as v1.2.3
    temp_raw: int = 75  # 25 degrees C (the SDK subtracts 50)
    angle_raw: int = 512  # 1/128 degree: 4.0 degrees
    bus_voltage_raw: int = 3072  # 24.0 V
    d_cur: int = 100
    q_cur: int = 200
    speed: int = -300
    # Payloads of the other information indexes (12, 17, 24, 25): eight bytes each.
    extra_info: dict = dataclasses.field(default_factory=dict)

    def info_payload(self, index: int) -> bytes:
        if index == 1:
            return struct.pack("<BBBBhh", self.fsm_state, self.error_code, self.soft_version,
                               self.temp_raw, self.angle_raw, self.bus_voltage_raw)
        if index == 2:
            return struct.pack("<HHhh", self.d_cur & 0xFFFF, self.q_cur & 0xFFFF, self.speed,
                               self.angle_raw)
        return bytes(self.extra_info.get(index, bytes(8))).ljust(8, b"\x00")


class MotorBoard(PtyDevice):
    """The far end of a pseudo-terminal playing a board of motors.

    :param motor_ids: ids of the motors that answer information reads.
    :param answer: whether requests are answered at all (``board.answer``
        may be changed at any time).
    """

    def __init__(self, motor_ids=range(1, 16), answer: bool = True):
        super().__init__("fake-motor-board")
        self.motors = {motor_id: MotorState() for motor_id in motor_ids}
        self.answer = answer
        self.config_result = 0
        self.frames: list[Frame] = []
        self.junk = 0
        self._start()

    # -- test API -----------------------------------------------------------

    def send_frame(self, can_id: int, payload: bytes = b"") -> bytes:
        """Send one reply frame and return its bytes."""
        frame = build_frame(can_id, payload)
        self.send(frame)
        return frame

    def wait_for_frames(self, count: int, timeout: float = TIMEOUT) -> list[Frame]:
        """The first `count` frames received; AssertionError after `timeout` s."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.frames) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"fake motor board: {len(self.frames)} of {count} frames within {timeout} s")
                self._cond.wait(left)
            return list(self.frames[:count])

    def hang_up(self) -> None:
        """Go away as an unplugged board does: the far side of the line closes
        for good, so the SDK's port reads end of file or EIO and polls as hung up."""
        self._stop = True
        self._thread.join(TIMEOUT)
        os.close(self._master)

    def clear(self) -> None:
        """Forget the frames and bytes received so far."""
        with self._cond:
            self.frames.clear()
            self.received.clear()
            self.junk = 0

    # -- the board ----------------------------------------------------------

    def _take(self) -> list[Frame]:
        return self._decode()

    def _act(self, decoded: list[Frame]) -> None:
        for frame in decoded:
            self._respond(frame)

    def _decode(self) -> list[Frame]:
        decoded = []
        buf = self._pending
        while buf:
            if buf[:4] == FRAME_HEAD[: min(4, len(buf))] and len(buf) < FRAME_LEN:
                break  # the start of a frame: wait for the rest
            if bytes(buf[:2]) in BROADCAST_HEADS and len(buf) < FRAME_LEN:
                break
            if buf[:1] == b"\x55" and len(buf) < 2:
                break
            if buf[:4] == FRAME_HEAD:
                kind = "frame"
            elif bytes(buf[:2]) in BROADCAST_HEADS:
                kind = "broadcast"
            else:
                del buf[:1]
                self.junk += 1
                continue
            frame = Frame(kind, bytes(buf[:FRAME_LEN]), time.monotonic())
            del buf[:FRAME_LEN]
            self.frames.append(frame)
            decoded.append(frame)
        return decoded

    def _respond(self, frame: Frame) -> None:
        if self.answer:
            for reply in replies_to(frame, self.motors, self.config_result):
                self.send(reply)


def replies_to(frame: Frame, motors: dict, config_result: int = 0) -> list[bytes]:
    """The reply frames a board of `motors` sends for one received frame."""
    if frame.kind != "frame" or frame.can_id != CONFIG_FUNC_ID:
        return []
    device_id, index = frame.data[0], frame.data[1]
    if index not in INFO_INDEXES:
        return [build_frame(CONFIG_FUNC_ID, bytes([config_result & 0xFF]))]
    targets = sorted(motors) if device_id == BROADCAST_DEVICE else [device_id]
    return [build_frame(info_reply_id(index, motor_id), motors[motor_id].info_payload(index))
            for motor_id in targets if motor_id in motors]
