"""A fake CAN bus controller for the motor bus link's SLCAN mode.

It offers what `Motor` takes from ``hand.can_utils.can_bridge``:
``CANBridge``, ``CANConnectionError``, ``CAN_BOX_TYPE`` and the record
``RecvCanFrame``, with the behaviour the motor bus link relies on:

* the constructor takes the keyword options, checks ``slcan_backend`` and
  opens nothing; every constructed bridge is kept in ``CANBridge.instances``;
* ``connect`` marks the bridge connected, or raises ``CANConnectionError``
  with ``fail_connect`` as its text when that is set;
* ``close`` marks it not connected and never raises;
* ``send`` and ``receive`` raise ``CANConnectionError("CAN bus is not connected")``
  while not connected; ``send`` records every call in ``sent``;
* ``receive`` behaves like the in-process SLCAN engine: it returns ``None`` at
  once when nothing is queued, else a list with one ``RecvCanFrame``.

Frames sent with id 0x7F0 are handed to a fake motor board
(:func:`fakes.motor_board.replies_to`), whose replies come back as frames
with id 0x7F1. ``inject`` queues any frame by hand.

Not simulated: the adapter, bit rates, CAN FD length rules beyond 64 bytes,
and echo frames.

Use :func:`install` to put the fake into the motor module for one test.
"""
from __future__ import annotations

import collections
import dataclasses
import enum
import threading

from fakes.motor_board import Frame, MotorState, replies_to

SLCAN_TX_ID = 0x7F0
SLCAN_RX_ID = 0x7F1


class CAN_BOX_TYPE(enum.IntEnum):
    SLCAN = 7


class CANConnectionError(Exception):
    """The link cannot be opened or used."""


@dataclasses.dataclass
class RecvCanFrame:
    timestamp: float = 0.0
    can_id: int = 0
    can_dlc: int = 0
    eff: int = 0
    rtr: int = 0
    data: list = dataclasses.field(default_factory=list)


_BACKENDS = {"python": "python", "py": "python", "native": "native", "cpp": "native",
             "core": "native", "slcan_engine": "native"}


class CANBridge:
    instances: list["CANBridge"] = []

    def __init__(self, **options):
        backend = options.get("slcan_backend")
        text = "python" if backend is None else str(getattr(backend, "value", backend)).strip().lower()
        if text not in _BACKENDS:
            raise ValueError(f"slcan_backend={backend!r} 无效，请使用 'python' 或 'native' （别名: cpp / slcan_engine）")
        self.options = options
        self.is_connected = False
        self.fail_connect: str | None = None
        self.motors = {motor_id: MotorState() for motor_id in range(1, 16)}
        self.answer = True
        self.sent: list[dict] = []
        self.connect_calls = 0
        self.close_calls = 0
        self._rx = collections.deque()
        self._lock = threading.Lock()
        CANBridge.instances.append(self)

    def connect(self):
        self.connect_calls += 1
        if self.fail_connect is not None:
            self.is_connected = False
            raise CANConnectionError(self.fail_connect)
        self.is_connected = True

    def close(self):
        self.close_calls += 1
        self.is_connected = False

    def send(self, datas, transmit_can_num=1, ext_flag=0, ids=None, brs=True):
        if not self.is_connected:
            raise CANConnectionError("CAN bus is not connected")
        call = {"datas": datas, "transmit_can_num": transmit_can_num, "ext_flag": ext_flag,
                "ids": ids, "brs": brs}
        with self._lock:
            self.sent.append(call)
        for can_id, data in zip(ids or [], datas[:transmit_can_num]):
            if can_id == SLCAN_TX_ID and len(data) == 20 and self.answer:
                for reply in replies_to(Frame("frame", bytes(data), 0.0), self.motors):
                    self.inject(SLCAN_RX_ID, reply)

    def receive(self, timeout=None):
        if not self.is_connected:
            raise CANConnectionError("CAN bus is not connected")
        with self._lock:
            if not self._rx:
                return None
            return [self._rx.popleft()]

    def inject(self, can_id: int, data: bytes | list) -> None:
        """Queue one received frame for ``receive``."""
        with self._lock:
            self._rx.append(RecvCanFrame(can_id=can_id, can_dlc=len(data), data=list(data)))

    def sent_frames(self) -> list[bytes]:
        """Payloads of every frame sent so far, as bytes."""
        with self._lock:
            return [bytes(data) for call in self.sent for data in call["datas"]]


def install(monkeypatch, motor_module) -> None:
    """Make `motor_module` use this fake as its CAN bus controller."""
    CANBridge.instances.clear()
    monkeypatch.setattr(motor_module, "_CAN_BRIDGE_AVAILABLE", True)
    monkeypatch.setattr(motor_module, "CANBridge", CANBridge, raising=False)
    monkeypatch.setattr(motor_module, "CANConnectionError", CANConnectionError, raising=False)
    monkeypatch.setattr(motor_module, "CAN_BOX_TYPE", CAN_BOX_TYPE, raising=False)
