"""The CAN bus controller hand.can_utils.can_bridge: CANBridge and its module
types, the SLCAN box with its engine choice, and the ZLG box over stand-in
adapter libraries (tests/native/zlg_standin, built by the native build into the
folder that HAND_ZLG_STANDIN_DIR names). Last, every receiving client (the
controller's boxes and both SLCAN engines themselves) under Ctrl-C and after
an unplug."""
import _thread
import functools
import math
import operator
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types
from pathlib import Path

import pytest

import hand.can_utils.slcan as slcan_package
from hand.can_utils import can_bridge as cb
from hand.can_utils.can_bridge import (CAN_BOX_TYPE, CANBridge, CANConnectionError, RecvCanFrame,
                                       SingleCANBridge, SLCANBackend)
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, wait_until

NOT_CONNECTED = "CAN bus is not connected"
LOGGER = "hand.can_utils.can_bridge"


# ---------------------------------------------------------------------------
# fake SLCAN engines

class FakeEngine:
    """Records what the SLCAN box asks of an engine; frames to deliver go in `incoming`."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.sent = []
        self.incoming = []
        self.fail_connect = None
        self.fail_disconnect = None

    def connect(self):
        self.calls.append("connect")
        if self.fail_connect:
            raise self.fail_connect

    def disconnect(self):
        self.calls.append("disconnect")
        if self.fail_disconnect:
            raise self.fail_disconnect

    def send_frame(self, **kwargs):
        self.sent.append(kwargs)

    def receive_frame(self, timeout=None):
        self.calls.append(("receive_frame", timeout))
        return self.incoming.pop(0) if self.incoming else None


class FakePython(FakeEngine):
    pass


class FakeNative(FakeEngine):
    pass


@pytest.fixture
def engines(monkeypatch):
    """Both SLCAN backends replaced by recording fakes."""
    monkeypatch.setattr(slcan_package, "SLCAN", FakePython, raising=False)
    binding = types.ModuleType("hand.can_utils.slcan.slcan_engine_binding")
    binding.SLCANEngine = FakeNative
    monkeypatch.setitem(sys.modules, "hand.can_utils.slcan.slcan_engine_binding", binding)


def slcan_box(**kwargs):
    kwargs.setdefault("channel", "ttyFAKE")
    return CANBridge(**kwargs)._impl


@pytest.fixture
def fd_box(engines):
    box = slcan_box(canfd_mode=True, data_bitrate=2000000)
    box.connect()
    return box


@pytest.fixture
def classic_box(engines):
    box = slcan_box()
    box.connect()
    return box


# ---------------------------------------------------------------------------
# stand-in ZLG adapter libraries

STANDIN_DIR = os.environ.get("HAND_ZLG_STANDIN_DIR")
LAYOUT = {  # folder, file name -> stand-in variant
    ("zlgcan_linux", "libusbcan.so"): "zlg_standin_vci.so",
    ("zlgcan_win", "zlgcan.dll"): "zlg_standin_zcan_classic.so",
    ("zlgcanfd_linux", "libcontrolcanfd.so"): "zlg_standin_zcan_fd.so",
    ("zlgcanfd_win", "ControlCANFD.dll"): "zlg_standin_zcan_fd.so",
}


@pytest.fixture(scope="session")
def standin_folder(tmp_path_factory):
    """A folder laid out like the controller module's own, holding the stand-ins."""
    if not STANDIN_DIR:
        pytest.skip("HAND_ZLG_STANDIN_DIR is not set: build the native tests "
                    "(HAND_BUILD_TESTS=ON) and point it at <build>/zlg_standin")
    built = Path(STANDIN_DIR)
    missing = sorted({name for name in LAYOUT.values() if not (built / name).is_file()})
    assert not missing, f"stand-in libraries missing from {built}: {', '.join(missing)}"
    folder = tmp_path_factory.mktemp("zlg_package")
    for (sub, name), variant in LAYOUT.items():
        (folder / sub).mkdir(exist_ok=True)
        shutil.copy(built / variant, folder / sub / name)
    return folder


class Standin:
    """The stand-in's call log and failure switches for one test."""

    def __init__(self, folder, log, monkeypatch):
        self.folder = folder
        self.log = log
        self.monkeypatch = monkeypatch

    def calls(self):
        """Every call line logged so far; the log is emptied."""
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        self.log.write_text("")
        return lines

    def fail(self, *names):
        self.monkeypatch.setenv("ZLG_STANDIN_FAIL", ",".join(names))

    def windows(self):
        self.monkeypatch.setattr(platform, "system", lambda: "Windows")


@pytest.fixture
def zlg(standin_folder, tmp_path, monkeypatch):
    """The controller module pointed at the stand-ins; canDLL restored afterwards."""
    monkeypatch.setattr(cb, "__file__", str(standin_folder / "can_bridge.so"))
    monkeypatch.setattr(cb, "canDLL", cb.canDLL)
    monkeypatch.setattr(cb, "can_mode_type", cb.can_mode_type)
    log = tmp_path / "standin.log"
    monkeypatch.setenv("ZLG_STANDIN_LOG", str(log))
    monkeypatch.delenv("ZLG_STANDIN_FAIL", raising=False)
    monkeypatch.delenv("ZLG_STANDIN_RECEIVE_LIMIT", raising=False)
    return Standin(standin_folder, log, monkeypatch)


DEVICE = "0x5a000"
CHANNEL0 = "0x5b000"


# ---------------------------------------------------------------------------
# module types

def test_box_types_and_backends():
    assert [(m.name, m.value) for m in CAN_BOX_TYPE] == [
        ("KVDX", 0), ("KVDX_FD", 1), ("ZLG_CANI", 2), ("ZLG_CANII", 3), ("ZLG_CAN_EU", 4),
        ("ZLG_CAN_2EU", 5), ("WIFI2CAN", 6), ("SLCAN", 7)]
    assert CAN_BOX_TYPE(7) is CAN_BOX_TYPE.SLCAN and CAN_BOX_TYPE.SLCAN == 7
    assert SLCANBackend("native") is SLCANBackend.NATIVE and SLCANBackend.PYTHON == "python"
    assert issubclass(CANConnectionError, Exception) and str(CANConnectionError("x")) == "x"
    assert SingleCANBridge is CANBridge
    assert cb.canDLL is None and cb.can_mode_type is None and cb.VCI_USBCAN2 == 41


@pytest.mark.parametrize("args, fields, text", [
    ((None,) * 6, (0, 0, 0, 0, 0, []), "[0]:ts:0, id:0, len:0, eff:0, rtr:0, data:"),
    ((1.9, True, 8, 0, 0, b"\x01\x02"), (1, 1, 8, 0, 0, [1, 2]),
     "[1]:ts:1, id:1, len:8, eff:0, rtr:0, data:1 2 "),
    ((12, 291, 2, 0, 0, [1, 171]), (12, 291, 2, 0, 0, [1, 171]),
     "[12]:ts:12, id:291, len:2, eff:0, rtr:0, data:1 171 "),
])
def test_recv_can_frame(args, fields, text):
    frame = RecvCanFrame(*args)
    assert (frame.timestamp, frame.can_id, frame.can_dlc, frame.eff, frame.rtr, frame.data) == fields
    assert str(frame) == text


def test_recv_can_frame_owns_its_data():
    data = [1, 2]
    frame = RecvCanFrame(timestamp=0, can_id=1, can_dlc=2, eff=0, rtr=0, data=data)
    data.append(3)
    assert frame.data == [1, 2]
    with pytest.raises(ValueError):
        RecvCanFrame("x", 1, 2, 0, 0, None)


# ---------------------------------------------------------------------------
# CANBridge: box choice and argument checks

@pytest.mark.parametrize("kwargs, box_type, box_fields", [
    ({}, CAN_BOX_TYPE.KVDX_FD,
     dict(mode="CANFD", channel=0, arbitration_bitrate=1000000, data_bitrate=5000000, canfd_mode=0)),
    ({"mode": "can"}, CAN_BOX_TYPE.ZLG_CANII, dict(mode="CAN", channel=0, dev_type=41, dev_idx=0)),
    ({"channel": 1, "mode": "canfd"}, CAN_BOX_TYPE.KVDX_FD, dict(mode="CANFD", channel=1)),
    ({"box_type": 2, "channel": "COM3"}, CAN_BOX_TYPE.ZLG_CANI, dict(mode="CAN", channel=0)),
    ({"box_type": CAN_BOX_TYPE.ZLG_CANII, "slcan_backend": "bogus", "dev_index": 5,
      "arbitration_bitrate": 500000.0, "canfd_mode": True},
     CAN_BOX_TYPE.ZLG_CANII, dict(mode="CAN", arbitration_bitrate=500000, canfd_mode=1)),
])
def test_zlg_box_choice(zlg, kwargs, box_type, box_fields):
    bridge = CANBridge(**kwargs)
    assert bridge.box_type is box_type
    box = bridge._impl
    assert type(box) is cb._ZLGCanBox
    assert {k: getattr(box, k) for k in box_fields} == box_fields
    assert bridge.is_connected is False


@pytest.mark.parametrize("kwargs, engine_class, engine_kwargs", [
    ({"channel": "COM6"}, FakePython,
     dict(port="COM6", tty_baudrate=115200, arbitration_bitrate=1000000, data_bitrate=None,
          enable_feedback=True)),
    ({"box_type": CAN_BOX_TYPE.SLCAN}, FakePython, dict(port="COM0")),
    ({"box_type": CAN_BOX_TYPE.SLCAN, "channel": 4}, FakePython, dict(port="COM4")),
    ({"box_type": 7, "channel": "/dev/ttyACM0", "canfd_mode": True, "data_bitrate": 2000000,
      "enable_feedback": False, "unknown_option": 1, "slcan_backend": " Native "}, FakeNative,
     dict(port="/dev/ttyACM0", data_bitrate=2000000, enable_feedback=False)),
])
def test_slcan_box_choice(engines, kwargs, engine_class, engine_kwargs):
    bridge = CANBridge(**kwargs)
    assert bridge.box_type is CAN_BOX_TYPE.SLCAN
    box = bridge._impl
    assert type(box.slcan) is engine_class
    assert {k: box.slcan.kwargs[k] for k in engine_kwargs} == engine_kwargs
    assert box.canfd_mode is bool(kwargs.get("canfd_mode", False))
    assert bridge.is_connected is False and box.slcan.calls == []


@pytest.mark.parametrize("kwargs, error, text", [
    ({"box_type": 8}, ValueError, "8"),
    ({"channel": "COM1", "data_bitrate": None}, TypeError, "data_bitrate"),
    ({"channel": "COM1", "tty_baudrate": "115200"}, TypeError, "tty_baudrate"),
    ({"channel": "COM1", "mode": b"CAN"}, TypeError, "mode"),
    ({"channel": "COM1", "slcan_backend": "can"}, ValueError, "slcan_backend='can' 无效"),
])
def test_constructor_refuses(engines, kwargs, error, text):
    with pytest.raises(error, match=text):
        CANBridge(**kwargs)


class SpyBox:
    """Stands in for a box behind CANBridge: records the calls it gets."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail
        self.is_connected = False
        self.m_dev = self.dev_ch = None

    def connect(self):
        self.calls.append(("connect",))
        if self.fail:
            raise self.fail

    def close(self):
        self.calls.append(("close",))

    def send(self, *args):
        self.calls.append(("send", *args))
        return "ignored"

    def test_send(self, *args):
        self.calls.append(("test_send", *args))

    def receive(self, *args):
        self.calls.append(("receive", *args))
        return ["frames"]


@pytest.fixture
def spy(engines):
    """An SLCAN bridge and a ZLG-typed bridge, each with a spy box."""
    slcan_bridge = CANBridge(channel="COM1")
    slcan_bridge._impl = SpyBox()
    zlg_bridge = CANBridge(channel="COM1")
    zlg_bridge._box_type = CAN_BOX_TYPE.ZLG_CANII
    zlg_bridge._impl = SpyBox()
    return slcan_bridge, zlg_bridge


def test_calls_are_routed_to_the_box(spy):
    slcan_bridge, zlg_bridge = spy
    payload = [[1, 2]]
    assert slcan_bridge.send(payload) is None
    slcan_bridge.send(payload, 1, 0, [], brs=0)
    slcan_bridge.test_send()
    zlg_bridge.send(payload, 2, True, [5, 6], brs=False)
    zlg_bridge.test_send(None, 1, 0, [])
    assert slcan_bridge.receive() == ["frames"]
    zlg_bridge.receive(timeout=0.2)
    assert slcan_bridge._impl.calls == [
        ("send", payload, 1, 0, [1], True), ("send", payload, 1, 0, [1], False),
        ("test_send", None, 1, 0, [20], True), ("receive", None)]
    assert zlg_bridge._impl.calls == [
        ("send", payload, 2, 1, [5, 6]), ("test_send", None, 1, 0, [20]), ("receive", 0.2)]


@pytest.mark.parametrize("call, arg", [
    (lambda b: b.send((1, 2)), "datas"),
    (lambda b: b.send([[1]], ids=(1,)), "ids"),
    (lambda b: b.send([[1]], transmit_can_num=None), "transmit_can_num"),
    (lambda b: b.test_send(ext_flag="1"), "ext_flag"),
])
def test_send_argument_checks(spy, call, arg):
    bridge = spy[0]
    with pytest.raises(TypeError, match=arg):
        call(bridge)
    assert bridge._impl.calls == []


def test_connect_failure_is_logged_closed_and_converted(spy, log_capture):
    lines = log_capture(LOGGER)
    bridge = spy[0]
    bridge._impl.fail = OSError("port busy")
    with pytest.raises(CANConnectionError, match="^port busy$") as info:
        bridge.connect()
    assert isinstance(info.value.__cause__, OSError)
    assert lines == [("ERROR", "Connection failed: port busy")]
    assert bridge._impl.calls == [("connect",), ("close",)]


def test_connect_lets_an_interruption_pass(spy, log_capture):
    lines = log_capture(LOGGER)
    bridge = spy[0]
    bridge._impl.fail = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        bridge.connect()
    assert lines == [] and bridge._impl.calls == [("connect",)]


def test_is_connected_asks_the_box(spy):
    slcan_bridge, zlg_bridge = spy
    slcan_bridge._impl.is_connected = "yes"
    assert slcan_bridge.is_connected == "yes"
    zlg_bridge._impl.m_dev = 1
    assert zlg_bridge.is_connected is False
    zlg_bridge._impl.dev_ch = 1
    assert zlg_bridge.is_connected is True


# ---------------------------------------------------------------------------
# SLCAN box and engine choice

@pytest.mark.parametrize("value, expected", [
    (None, SLCANBackend.PYTHON), (" Native ", SLCANBackend.NATIVE), ("NATIVE", SLCANBackend.NATIVE),
    ("Py", SLCANBackend.PYTHON), ("python", SLCANBackend.PYTHON), ("core", SLCANBackend.NATIVE),
    ("cpp", SLCANBackend.NATIVE), ("slcan_engine", SLCANBackend.NATIVE),
    (SLCANBackend.NATIVE, SLCANBackend.NATIVE),
])
def test_normalize_backend(value, expected):
    assert cb._normalize_slcan_backend(value) is expected


@pytest.mark.parametrize("value, shown", [("can", "'can'"), (7, "7"), ("", "''"), ("  ", "'  '")])
def test_normalize_backend_refuses(value, shown):
    with pytest.raises(ValueError) as info:
        cb._normalize_slcan_backend(value)
    assert str(info.value) == (f"slcan_backend={shown} 无效，请使用 'python' 或 'native' "
                               "（别名: cpp / slcan_engine）")


def test_engine_class_is_imported_at_each_call(engines, monkeypatch):
    assert cb._slcan_class_for_backend(SLCANBackend.PYTHON) is FakePython
    assert cb._slcan_class_for_backend("python") is FakePython
    assert cb._slcan_class_for_backend(SLCANBackend.NATIVE) is FakeNative
    monkeypatch.setitem(sys.modules, "hand.can_utils.slcan.slcan_engine_binding", None)
    with pytest.raises(ImportError):
        CANBridge(channel="COM1", slcan_backend="native")
    monkeypatch.delattr(slcan_package, "SLCAN")
    with pytest.raises(ImportError):
        cb._slcan_class_for_backend(SLCANBackend.PYTHON)


def test_classic_box_keeps_no_data_bitrate(engines):
    box = cb._SLCanBox(channel="COM1", data_bitrate=2000000)
    assert box.data_bitrate is None and box.slcan.kwargs["data_bitrate"] is None
    assert box.slcan_backend is SLCANBackend.PYTHON and box.is_connected is False
    assert box.canfd_dlc_map == {**{n: n for n in range(9)}, 9: 12, 10: 16, 11: 20, 12: 24, 13: 32,
                                 14: 48, 15: 64}
    with pytest.raises(TypeError, match="channel"):
        cb._SLCanBox(channel=None)


def test_unconnected_box_refuses_transfers(engines):
    box = slcan_box()
    for call in (lambda: box.send([[1]]), lambda: box.receive(0.1), lambda: box.test_send(),
                 lambda: box.send([[1]], 0)):
        with pytest.raises(CANConnectionError, match=f"^{NOT_CONNECTED}$"):
            call()
    box.close()
    assert box.slcan.sent == [] and box.slcan.calls == ["disconnect"] and box.is_connected is False


def test_connect_reconnects_a_connected_box(engines):
    box = slcan_box()
    box.connect()
    box.connect()
    assert box.slcan.calls == ["connect", "disconnect", "connect"] and box.is_connected is True
    box.slcan.fail_connect = OSError("gone")
    with pytest.raises(OSError):
        box.connect()
    assert box.is_connected is False


def test_close_swallows_an_engine_failure(classic_box, log_capture):
    lines = log_capture(LOGGER)
    classic_box.slcan.fail_disconnect = RuntimeError("stuck")
    classic_box.close()
    assert lines == [("WARNING", "Error during close: stuck")] and classic_box.is_connected is False


def test_send_cycles_ids_and_payloads(classic_box):
    classic_box.send([[1, 2]], 3, 0, [0x100, 0x101])
    assert [(f["can_id"], f["data"]) for f in classic_box.slcan.sent] == [
        (0x100, [1, 2]), (0x101, [1, 2]), (0x100, [1, 2])]
    classic_box.slcan.sent.clear()
    classic_box.send([[1], [2]], 2, 0, None)
    assert [(f["can_id"], f["data"]) for f in classic_box.slcan.sent] == [(1, [1]), (1, [2])]


@pytest.mark.parametrize("ext_flag, extended", [(1, True), (True, True), (0, False), (2, False)])
def test_send_flags(classic_box, ext_flag, extended):
    classic_box.send([bytes(8)], 1, ext_flag, [5], True)
    assert classic_box.slcan.sent == [dict(can_id=5, data=bytes(8), extended=extended, remote=False,
                                           is_fd=False, brs=False)]


@pytest.mark.parametrize("length, sent", [
    (0, list(range(0))), (8, list(range(8))), (9, list(range(8))), (10, list(range(8))),
    (11, list(range(11)) + [0]), (14, list(range(12))), (20, list(range(20))),
    (28, list(range(24))), (29, list(range(29)) + [0] * 3), (40, list(range(32))),
    (41, list(range(41)) + [0] * 7), (56, list(range(48))), (63, list(range(63)) + [0]),
    (64, list(range(64))),
])
def test_fd_payloads_are_fitted(fd_box, length, sent):
    fd_box.send([list(range(length))], 1, 0, [0x7F0], True)
    frame = fd_box.slcan.sent[-1]
    assert list(frame["data"]) == sent
    assert (frame["is_fd"], frame["brs"], frame["extended"]) == (True, True, False)


def test_fd_cut_keeps_the_payload_kind(fd_box):
    fd_box.send([bytes(range(10))], 1, 0, [1], False)
    assert fd_box.slcan.sent[-1]["data"] == bytes(range(8)) and fd_box.slcan.sent[-1]["brs"] is False


@pytest.mark.parametrize("mode, length, text", [
    ("classic", 9, "CAN mode only supports up to 8 bytes, got 9 bytes"),
    ("fd", 65, "CANFD mode only supports up to 64 bytes, got 65 bytes"),
])
def test_oversized_payload_stops_the_call(engines, mode, length, text):
    box = slcan_box(canfd_mode=mode == "fd")
    box.connect()
    with pytest.raises(ValueError, match=f"^{text}$"):
        box.send([[1], [0] * length], 2, 0, [1, 2])
    assert [f["can_id"] for f in box.slcan.sent] == [1]
    with pytest.raises(IndexError):
        box.send([], 1)


@pytest.mark.parametrize("fd, payload", [
    (True, [1, 1, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44]), (False, [1, 1, 0, 0, 0, 0, 0, 0])])
def test_test_send_frame(engines, fd, payload):
    bridge = CANBridge(channel="COM1", canfd_mode=fd)
    bridge.connect()
    bridge.test_send([[9, 9]])
    assert bridge._impl.slcan.sent == [dict(can_id=0x14, data=payload, extended=False, remote=False,
                                            is_fd=fd, brs=fd)]


def test_receive_wraps_one_engine_frame(classic_box):
    engine_frame = types.SimpleNamespace(timestamp=7, can_id=0x7F1, can_dlc=2, eff=0, rtr=0,
                                         data=[0xAB, 1], is_fd=True, brs=True, esi=False)
    classic_box.slcan.incoming.append(engine_frame)
    frames = classic_box.receive(0.2)
    assert classic_box.receive() is None
    assert classic_box.slcan.calls[-2:] == [("receive_frame", 0.2), ("receive_frame", None)]
    assert len(frames) == 1 and type(frames[0]) is RecvCanFrame
    f = frames[0]
    assert (f.timestamp, f.can_id, f.can_dlc, f.eff, f.rtr, f.data) == (7, 0x7F1, 2, 0, 0, [0xAB, 1])
    assert not hasattr(f, "is_fd")


def test_receive_refuses_a_nan_timeout_and_passes_infinity_on(classic_box):
    bridge = CANBridge(channel="ttyFAKE")
    bridge._impl = classic_box
    with pytest.raises(ValueError, match="timeout must not be NaN"):
        bridge.receive(timeout=math.nan)
    assert bridge.receive(timeout=math.inf) is None
    assert classic_box.slcan.calls[-1] == ("receive_frame", math.inf)


def test_bridge_over_slcan_connects_and_closes(engines):
    bridge = CANBridge(channel="COM1", canfd_mode=1, data_bitrate=2000000)
    bridge._impl.slcan.fail_connect = OSError("no port")
    with pytest.raises(CANConnectionError, match="^no port$"):
        bridge.connect()
    assert bridge._impl.slcan.calls == ["connect", "disconnect"] and bridge.is_connected is False
    bridge._impl.slcan.fail_connect = None
    bridge.connect()
    assert bridge.is_connected is True
    bridge.send(datas=[list(range(20))], transmit_can_num=1, ext_flag=0, ids=[0x7F0], brs=True)
    assert bridge._impl.slcan.sent[-1]["data"] == list(range(20))
    bridge.close()
    assert bridge.is_connected is False


def test_a_nan_timeout_option_is_refused(engines):
    with pytest.raises(ValueError, match="^timeout must not be NaN$"):
        CANBridge(channel="COM1", timeout=math.nan)
    CANBridge(channel="COM1", timeout=math.inf)  # not used, but no error


# ---------------------------------------------------------------------------
# The SLCAN box on a real engine of either backend, before a fake adapter that
# goes away. The native backend needs the native engine's own handling of a
# port that hangs up.

@pytest.mark.parametrize("backend", ["python", "native"])
def test_slcan_box_when_the_adapter_is_unplugged(backend):
    from fakes.slcan_adapter import SlcanAdapter
    from hand.can_utils.slcan.slcan import SLCANError

    with SlcanAdapter() as adapter:
        bridge = CANBridge(channel=adapter.port, arbitration_bitrate=1000000, data_bitrate=2000000,
                           canfd_mode=True, slcan_backend=backend)
        bridge.connect()
        try:
            adapter.send_frame(0x7F1, bytes(range(20)), fd=True, brs=True)
            frames = bridge.receive(timeout=math.inf)
            assert frames[0].can_id == 0x7F1 and frames[0].data == list(range(20))
            got = []

            def receive():
                try:
                    got.append(bridge.receive(timeout=3600.0))
                except Exception as error:
                    got.append(error)

            waiter = threading.Thread(target=receive)
            waiter.start()
            adapter.hang_up()
            waiter.join(TIMEOUT)
            # The waiting receive is woken by the loss and raises it.
            assert not waiter.is_alive() and len(got) == 1
            assert isinstance(got[0], (SLCANError, RuntimeError))
            cpu, wall = time.process_time(), time.monotonic()
            time.sleep(0.5)
            assert (time.process_time() - cpu) / (time.monotonic() - wall) < 0.3
            # Later receives raise it at once, and so do sends.
            late = threading.Thread(target=receive)
            late.start()
            late.join(TIMEOUT)
            assert not late.is_alive() and type(got[-1]) is type(got[0]) and str(got[-1]) == str(got[0])
            with pytest.raises(type(got[0]), match=f"^{re.escape(str(got[0]))}$"):
                bridge.send([[1, 2]], ids=[0x7F0])
            bridge.close()
            assert bridge.is_connected is False
            # Plugged back in: the same controller connects and receives again.
            bridge.connect()
            adapter.send_frame(0x7F2, b"\x09")
            frames = bridge.receive(timeout=TIMEOUT)
            assert frames is not None and frames[0].can_id == 0x7F2 and frames[0].data == [9]
        finally:
            bridge.close()


# ---------------------------------------------------------------------------
# ZLG adapter library loading

@pytest.mark.parametrize("mode, windows, path, suffix, functions", [
    ("CAN", False, "zlgcan_linux/libusbcan.so", " for CAN mode",
     ("VCI_OpenDevice", "VCI_InitCAN", "VCI_StartCAN", "VCI_Transmit", "VCI_GetReceiveNum",
      "VCI_Receive", "VCI_ResetCAN", "VCI_CloseDevice")),
    ("CAN", True, "zlgcan_win/zlgcan.dll", " for CAN mode",
     ("ZCAN_OpenDevice", "ZCAN_InitCAN", "ZCAN_StartCAN", "ZCAN_Transmit", "ZCAN_GetReceiveNum",
      "ZCAN_Receive", "ZCAN_ResetCAN", "ZCAN_CloseDevice", "ZCAN_SetValue")),
    ("CANFD", False, "zlgcanfd_linux/libcontrolcanfd.so", " for CANFD mode",
     ("ZCAN_OpenDevice", "ZCAN_InitCAN", "ZCAN_StartCAN", "ZCAN_Transmit", "ZCAN_GetReceiveNum",
      "ZCAN_Receive", "ZCAN_ResetCAN", "ZCAN_CloseDevice", "ZCAN_SetAbitBaud", "ZCAN_SetDbitBaud",
      "ZCAN_SetCANFDStandard", "ZCAN_TransmitFD", "ZCAN_ReceiveFD", "ZCAN_ClearFilter",
      "ZCAN_AckFilter", "ZCAN_SetFilterMode", "ZCAN_SetFilterStartID", "ZCAN_SetFilterEndID")),
    ("CANFD", True, "zlgcanfd_win/ControlCANFD.dll", " for CANFD mode", None),
])
def test_load_can_dll(zlg, log_capture, mode, windows, path, suffix, functions):
    if windows:
        zlg.windows()
    lines = log_capture(LOGGER)
    dll = cb._load_can_dll(mode)
    full = os.path.join(os.path.realpath(zlg.folder), *path.split("/"))
    assert dll is cb.canDLL and dll._path == full and cb.can_mode_type == mode
    assert lines == [("INFO", "Using " + full + suffix)]
    if functions:
        assert dll._functions == functions


def test_lower_case_mode_binds_the_classic_function_in_the_fd_library(zlg):
    with pytest.raises(AttributeError, match="ZCAN_SetValue"):
        cb._load_can_dll("can")
    assert cb.canDLL._path.endswith("libcontrolcanfd.so") and cb.can_mode_type == "can"
    assert "ZCAN_SetValue" not in cb.canDLL._functions and "ZCAN_CloseDevice" in cb.canDLL._functions


def test_missing_library_file(zlg, tmp_path, monkeypatch, log_capture):
    monkeypatch.setattr(cb, "__file__", str(tmp_path / "can_bridge.so"))
    lines = log_capture(LOGGER)
    with pytest.raises(FileNotFoundError) as info:
        CANBridge()
    assert str(info.value) == "Cannot find " + str(tmp_path / "zlgcanfd_linux" / "libcontrolcanfd.so")
    assert lines == [] and cb.canDLL is None and cb.can_mode_type is None


def test_unloadable_library_file(zlg, tmp_path, monkeypatch):
    (tmp_path / "zlgcan_linux").mkdir()
    (tmp_path / "zlgcan_linux" / "libusbcan.so").write_bytes(b"not a library")
    monkeypatch.setattr(cb, "__file__", str(tmp_path / "can_bridge.so"))
    with pytest.raises(OSError):
        cb._load_can_dll("CAN")
    assert cb.canDLL is None


@pytest.mark.parametrize("rate, pair", [
    (1000000, (0x00, 0x14)), (500000, (0x00, 0x1C)), (250000, (0x01, 0x1C)), (125000, (0x03, 0x1C))])
def test_baudrate_to_timing(rate, pair):
    assert cb._baudrate_to_timing(rate) == pair


def test_unlisted_baudrate_falls_back_to_1mbps(log_capture):
    lines = log_capture(LOGGER)
    assert cb._baudrate_to_timing(800000) == (0x00, 0x14)
    assert lines == [("WARNING", "Unsupported baudrate 800000, using 1Mbps (0x1400) as default")]


# ---------------------------------------------------------------------------
# ZLG box set-up

CANFD_SEQUENCE = [
    f"ZCAN_OpenDevice 41 0 0", f"ZCAN_SetAbitBaud {DEVICE} 0 1000000",
    f"ZCAN_SetDbitBaud {DEVICE} 0 5000000", f"ZCAN_SetCANFDStandard {DEVICE} 0 0",
    f"ZCAN_InitCAN {DEVICE} 0 can_type=1 acc_code=0 acc_mask=FFFFFFFF mode=1",
    f"ZCAN_ClearFilter {CHANNEL0}", f"ZCAN_SetFilterMode {CHANNEL0} 0",
    f"ZCAN_SetFilterStartID {CHANNEL0} 0", f"ZCAN_SetFilterEndID {CHANNEL0} 65535",
    f"ZCAN_AckFilter {CHANNEL0}", f"ZCAN_StartCAN {CHANNEL0}"]


def test_canfd_connect_sequence(zlg):
    bridge = CANBridge(canfd_mode=True)
    bridge.connect()
    assert zlg.calls() == CANFD_SEQUENCE
    assert bridge.is_connected is True
    bridge.connect()
    assert zlg.calls() == [f"ZCAN_ResetCAN {CHANNEL0}", f"ZCAN_CloseDevice {DEVICE}", *CANFD_SEQUENCE]
    bridge.close()
    assert zlg.calls() == [f"ZCAN_ResetCAN {CHANNEL0}", f"ZCAN_CloseDevice {DEVICE}"]
    assert bridge.is_connected is False and bridge._impl.m_dev is None


def test_vci_connect_sequence(zlg, log_capture):
    lines = log_capture(LOGGER)
    bridge = CANBridge(mode="CAN", dev_type=41, channel=1, arbitration_bitrate=250000)
    bridge.connect()
    assert zlg.calls() == [
        "VCI_OpenDevice 41 0 0",
        "VCI_InitCAN 41 0 1 AccCode=0 AccMask=FFFFFFFF Reserved=0 Filter=1 Timing0=01 Timing1=1C Mode=0",
        "VCI_StartCAN 41 0 1"]
    assert ("INFO", "Linux VCI API: baudrate 250000 will be set in InitCAN") in lines
    assert (bridge._impl.m_dev, bridge._impl.dev_ch, bridge.is_connected) == (1, 1, True)
    bridge.close()
    assert zlg.calls() == ["VCI_ResetCAN 41 0 1", "VCI_CloseDevice 41 0"]


@pytest.mark.parametrize("dev_type, opened_as", [(41, 4), (42, 42)])
def test_classic_connect_on_windows(zlg, dev_type, opened_as):
    zlg.windows()
    bridge = CANBridge(mode="CAN", dev_type=dev_type, channel=1)
    assert bridge._impl.use_vci_api is False and bridge._impl.dev_idx is None
    bridge.connect()
    assert zlg.calls() == [
        f"ZCAN_OpenDevice {opened_as} 0 0", f"ZCAN_SetValue {DEVICE} 1/baud_rate 1000000",
        f"ZCAN_InitCAN {DEVICE} 1 can_type=0 acc_code=0 acc_mask=FFFFFFFF filter=0 timing0=0 timing1=0 mode=0",
        "ZCAN_StartCAN 0x5b001"]


@pytest.mark.parametrize("windows, failing, text, handles", [
    (False, "ZCAN_OpenDevice", "Open Device failed!", ([f"ZCAN_CloseDevice 0"])),
    (False, "ZCAN_SetAbitBaud", "Set CAN2 abit:1000000 failed!", [f"ZCAN_CloseDevice {DEVICE}"]),
    (False, "ZCAN_SetDbitBaud", "Set CAN2 dbit:5000000 failed!", [f"ZCAN_CloseDevice {DEVICE}"]),
    (False, "ZCAN_SetCANFDStandard", "Set CAN2 ISO mode failed!", [f"ZCAN_CloseDevice {DEVICE}"]),
    (False, "ZCAN_InitCAN", "Init CAN2 failed!", [f"ZCAN_CloseDevice {DEVICE}"]),
    (False, "ZCAN_StartCAN", "Start CAN2 failed!", ["ZCAN_ResetCAN 0x5b001", f"ZCAN_CloseDevice {DEVICE}"]),
    (True, "ZCAN_SetValue", "Set CAN2 baud_rate:1000000 failed!", [f"ZCAN_CloseDevice {DEVICE}"]),
])
def test_zcan_connect_failures(zlg, log_capture, windows, failing, text, handles):
    if windows:
        zlg.windows()
    bridge = CANBridge(channel=1, mode="CAN" if windows else "CANFD")
    zlg.fail(failing)
    lines = log_capture(LOGGER)
    with pytest.raises(CANConnectionError, match=f"^{text}$"):
        bridge.connect()
    assert lines == [("ERROR", "Connection failed: " + text)]
    closing = [line for line in zlg.calls() if "ResetCAN" in line or "CloseDevice" in line]
    assert [line.replace("(nil)", "0") for line in closing] == handles
    assert bridge._impl.m_dev is None and bridge._impl.dev_ch is None


@pytest.mark.parametrize("failing, text", [
    ("VCI_OpenDevice", "Open Device failed!"), ("VCI_InitCAN", "Init CAN1 failed!"),
    ("VCI_StartCAN", "Start CAN1 failed!")])
def test_vci_connect_failures(zlg, failing, text):
    bridge = CANBridge(mode="CAN")
    zlg.fail(failing)
    with pytest.raises(CANConnectionError, match=f"^{text}$"):
        bridge.connect()
    assert bridge.is_connected is False


def test_close_of_an_unopened_box_calls_nothing(zlg):
    box = CANBridge(mode="CAN")._impl
    box.close()
    box.close()
    assert zlg.calls() == [] and (box.m_dev, box.dev_ch) == (None, None)


def test_close_logs_a_library_failure(zlg, log_capture):
    box = CANBridge(mode="CAN")._impl
    box.connect()
    box.dev_type = "not a number"
    lines = log_capture(LOGGER)
    box.close()
    assert [level for level, _ in lines] == ["WARNING"] and lines[0][1].startswith("Error during close: ")
    assert (box.m_dev, box.dev_ch) == (None, None)


def test_boxes_share_the_library_loaded_last(zlg):
    fd_bridge = CANBridge(mode="CANFD")
    CANBridge(mode="CAN")
    with pytest.raises(AttributeError, match="ZCAN_OpenDevice"):
        fd_bridge._impl.connect()


# ---------------------------------------------------------------------------
# ZLG box frame transfer

def connected(mode="CAN"):
    bridge = CANBridge(mode=mode)
    bridge.connect()
    return bridge


def frame_fields(frame):
    return (frame.can_id, frame.can_dlc, frame.eff, frame.rtr, frame.data)


def test_vci_send_and_loopback(zlg):
    bridge = connected()
    zlg.calls()
    bridge.send([[1, 2, 3]], 2, 0, [0x100, 0x101])
    assert zlg.calls() == [
        "VCI_Transmit 41 0 0 2",
        "  ID=100 SendType=0 RemoteFlag=0 ExternFlag=0 DataLen=3 Data=0102030000000000 TimeFlag=0 "
        "TimeStamp=0 Reserved=000000",
        "  ID=101 SendType=0 RemoteFlag=0 ExternFlag=0 DataLen=8 Data=0000000000000000 TimeFlag=0 "
        "TimeStamp=0 Reserved=000000"]
    frames = bridge.receive(0.5)
    assert [frame_fields(f) for f in frames] == [(0x100, 3, 0, 0, [1, 2, 3]), (0x101, 8, 0, 0, [0] * 8)]
    assert frames[1].timestamp == frames[0].timestamp + 1


def test_zcan_send_needs_eight_bytes(zlg):
    bridge = connected("CANFD")
    zlg.calls()
    with pytest.raises(ValueError):
        bridge.send([[1, 2, 3]])
    assert zlg.calls() == []
    bridge.send([[1, 2, 3, 4, 5, 6, 7, 8]], 1, 1, [0x1ABCDEF])
    assert zlg.calls() == [f"ZCAN_Transmit {CHANNEL0} 1",
                           "  transmit_type=0 can_id=1ABCDEF eff=1 rtr=0 can_dlc=8 data=0102030405060708"]
    assert [frame_fields(f) for f in bridge.receive()] == [(0x1ABCDEF, 8, 1, 0, [1, 2, 3, 4, 5, 6, 7, 8])]


@pytest.mark.parametrize("mode", ["CAN", "CANFD"])
def test_send_builds_every_record_before_transmitting(zlg, mode):
    bridge = connected(mode)
    zlg.calls()
    with pytest.raises(IndexError):
        bridge.send([[0] * 8, [0] * 8], 2)   # ids defaults to [1]
    for bad in ([[256] + [0] * 7], [[-1] + [0] * 7]):
        with pytest.raises(ValueError, match="range"):
            bridge.send(bad, 1, 0, [1])
    with pytest.raises(ValueError, match="out of range"):
        bridge.send([[0] * 8], 1, 0, [0x20000000])
    assert zlg.calls() == []
    bridge.send([], 0)
    assert zlg.calls()[0].endswith(" 0")


@pytest.mark.parametrize("mode, record", [
    ("CAN", "  ID=14 SendType=0 RemoteFlag=0 ExternFlag=0 DataLen=8 Data=0101000000000000 TimeFlag=0 "
            "TimeStamp=0 Reserved=000000"),
    ("CANFD", "  transmit_type=0 can_id=14 eff=0 rtr=0 can_dlc=8 data=0101000000000000")])
def test_zlg_test_send(zlg, mode, record):
    bridge = connected(mode)
    zlg.calls()
    bridge.test_send()
    assert zlg.calls()[1:] == [record]
    bridge.test_send([[5, 5]], 2, 0, [0x21, 0x22])
    assert [line.replace("=14 ", "=%X " % n) for n in (0x21, 0x22) for line in [record]] == zlg.calls()[1:]
    assert [(f.can_id, f.data) for f in bridge.receive()] == [(n, [1, 1, 0, 0, 0, 0, 0, 0])
                                                             for n in (0x14, 0x21, 0x22)]


def test_receive_waits_until_a_frame_is_waiting(zlg):
    bridge = connected()
    got = []
    worker = threading.Thread(target=lambda: got.append(bridge.receive(0.1)), daemon=True)
    worker.start()
    try:
        worker.join(0.3)  # three times the receive's own time-out, which has no effect
        assert worker.is_alive() and got == []
    finally:
        bridge.send([[7]], 1, 0, [0x42])
        worker.join(TIMEOUT)
    assert not worker.is_alive()
    assert [frame_fields(f) for f in got[0]] == [(0x42, 1, 0, 0, [7])]


def test_receive_returns_the_records_filled(zlg, monkeypatch):
    bridge = connected()
    bridge.send([[1], [2], [3]], 3, 0, [1, 2, 3])
    monkeypatch.setenv("ZLG_STANDIN_RECEIVE_LIMIT", "2")
    assert [f.can_id for f in bridge.receive()] == [1, 2]
    assert [f.can_id for f in bridge.receive()] == [3]


# ---------------------------------------------------------------------------
# end to end: the native SLCAN engine against the fake adapter

@pytest.fixture
def adapter():
    pytest.importorskip("hand.can_utils.slcan.slcan_engine_binding")
    from fakes.slcan_adapter import SlcanAdapter
    with SlcanAdapter() as fake:
        yield fake


def python_engine_exported():
    return isinstance(getattr(slcan_package, "SLCAN", None), type)


@pytest.mark.parametrize("backend", [
    "native",
    pytest.param("python", marks=pytest.mark.skipif(
        not python_engine_exported(), reason="hand.can_utils.slcan does not export SLCAN")),
])
def test_engine_end_to_end(adapter, backend):
    from fakes.slcan_adapter import frame_line
    bridge = CANBridge(channel=adapter.port, canfd_mode=True, data_bitrate=2000000,
                       slcan_backend=backend, enable_feedback=False)
    bridge.connect()
    try:
        assert bridge.is_connected is True
        bridge.send([list(range(11))], 1, 0, [0x123], True)
        expected = frame_line(0x123, list(range(11)) + [0], fd=True, brs=True)
        adapter.wait_for_command(expected, TIMEOUT)
        adapter.send_frame(0x7F1, bytes(range(20)), fd=True, brs=True)
        frames = bridge.receive(timeout=TIMEOUT)
        assert [(f.can_id, f.eff, f.rtr, list(f.data)) for f in frames] == [
            (0x7F1, 0, 0, list(range(20)))]
        assert bridge.receive(timeout=0.05) is None
    finally:
        bridge.close()
    assert bridge.is_connected is False


def test_motor_slcan_mode_over_the_controller(adapter):
    from fakes.motor_board import build_frame, info_reply_id
    from hand.tavuhand.motor import Motor
    motor = Motor(adapter.port, use_slcan=True, slcan_tty_baudrate=115200, send_interval=0)
    assert type(motor.can_bridge) is CANBridge
    assert motor.connect() is True
    try:
        request = build_frame(0xA0, b"\x01\x01")
        motor._send_raw(request)
        adapter.wait_for_command("b7F0B" + request.hex().upper(), TIMEOUT)
        reply = build_frame(info_reply_id(1, 1), bytes(8))
        adapter.send_frame(0x7F1, reply, fd=True, brs=True)
        assert motor.get_response(timeout=TIMEOUT) is not None
    finally:
        motor.disconnect()
    assert motor.can_bridge.is_connected is False


def test_interpreter_exit_while_a_thread_waits_in_receive(zlg):
    script = textwrap.dedent("""
        import sys, threading, time
        from hand.can_utils import can_bridge
        can_bridge.__file__ = sys.argv[1]
        bridge = can_bridge.CANBridge(mode="CAN")
        bridge.connect()
        threading.Thread(target=bridge.receive, daemon=True).start()
        time.sleep(0.2)
        print("exiting")
        """)
    result = subprocess.run([sys.executable, "-c", script, str(zlg.folder / "can_bridge.so")],
                            capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting\n"


# ---------------------------------------------------------------------------
# Every receiving client: the in-process engine and the native engine's face
# themselves, the controller over either engine, and the controller over the
# ZLG box. Ctrl-C ends a waiting receive at once; after an unplug, receive
# raises what send raises.

SLCAN_CLIENTS = ["SLCAN", "SLCANEngine", "CANBridge-python", "CANBridge-native"]


def open_slcan_client(kind, port):
    """A connected SLCAN client of `kind` on `port`: receive(timeout), send()
    of one frame, close(), and the engine under it."""
    from hand.can_utils.slcan.slcan import SLCAN
    from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine
    if kind in ("SLCAN", "SLCANEngine"):
        engine = (SLCAN if kind == "SLCAN" else SLCANEngine)(port)
        engine.connect()
        return types.SimpleNamespace(receive=engine.receive_frame, send=lambda: engine.send_frame(0x100, [1]),
                                     close=engine.disconnect, engine=engine)
    bridge = CANBridge(channel=port, slcan_backend=kind.split("-")[1])
    bridge.connect()
    return types.SimpleNamespace(receive=bridge.receive, send=lambda: bridge.send([[1]], ids=[0x100]),
                                 close=bridge.close, engine=bridge._impl.slcan)


@pytest.fixture(params=SLCAN_CLIENTS + ["CANBridge-ZLG"])
def client(request):
    """A connected client with nothing to receive. Its end_wait() ends a
    waiting receive from another thread: a disconnect, or for the ZLG box a
    frame (the stand-in's loop-back). An SLCAN client has its `adapter`."""
    if request.param == "CANBridge-ZLG":
        request.getfixturevalue("zlg")
        bridge = connected()
        try:
            yield types.SimpleNamespace(receive=bridge.receive, end_wait=lambda: bridge.send([[7]], 1, 0, [0x42]))
        finally:
            bridge.close()
        return
    from fakes.slcan_adapter import SlcanAdapter
    with SlcanAdapter() as adapter:
        opened = open_slcan_client(request.param, adapter.port)
        opened.end_wait, opened.adapter = opened.close, adapter
        try:
            yield opened
        finally:
            opened.close()


@pytest.mark.parametrize("timeout", [10, None])
def test_ctrl_c_ends_a_waiting_receive_at_once(client, timeout):
    from fakes.slcan_adapter import ctrl_c_after
    # A receive deaf to Ctrl-C is ended by the rescue and fails the bound.
    with ctrl_c_after(0.5, rescue=client.end_wait) as pressed:
        with pytest.raises(KeyboardInterrupt):
            client.receive(timeout)
        late = time.monotonic() - pressed[0]
    # Waits run in slices of 90 ms: at most 0.1 s on an idle machine; the
    # bound leaves room for a loaded one, far below the time-out.
    assert late < 2.0


def received_data(result):
    """The payloads in what a client's receive returned: a record, or the
    controller's list of records."""
    if result is None:
        return []
    return [list(frame.data) for frame in (result if isinstance(result, list) else [result])]


# The clients whose receive runs the signal handlers before it takes a frame
# off the queue (the native engine takes a frame in the same call that waits
# for it; benchmarks/slcan_ctrl_c_stream.py measures what it loses).
FRAME_KEEPING_CLIENTS = ["SLCAN", "CANBridge-python"]


@pytest.mark.parametrize("client", FRAME_KEEPING_CLIENTS, indirect=True)
def test_a_ctrl_c_during_a_stream_loses_no_frame(client):
    # 20 frames a second, and a Ctrl-C every 0.3 s, each pressed just before
    # a frame goes out: the receive waiting for that frame wakes with the
    # Ctrl-C pending and the frame queued, every time.
    count, every = 36, 6
    pressed = []
    stop = threading.Event()  # no Ctrl-C after the test's end

    def stream():
        for i in range(count):
            if stop.wait(0.05):
                return
            if i % every == every - 1:
                pressed.append(i)
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            client.adapter.send_frame(0x100, [i])

    streamer = threading.Thread(target=stream)
    streamer.start()
    received, caught = [], 0
    deadline = time.monotonic() + count * 0.05 + TIMEOUT
    try:
        while time.monotonic() < deadline:
            try:
                result = client.receive(1.0)
            except KeyboardInterrupt:
                caught += 1
                continue
            received += received_data(result)
            if result is None and not streamer.is_alive():
                break
    finally:
        stop.set()
        streamer.join(TIMEOUT)
    assert caught == len(pressed) == count // every
    assert received == [[i] for i in range(count)], f"lost {sorted(set(range(count)) - {d[0] for d in received})}"


@pytest.mark.parametrize("client", FRAME_KEEPING_CLIENTS, indirect=True)
def test_a_ctrl_c_pending_as_a_receive_begins_leaves_the_queued_frame(client):
    for i in range(3):
        client.adapter.send_frame(0x100, [i])
    assert wait_until(lambda: len(client.engine.receive_queue) == 3)
    # interrupt_main() trips the flag as a Ctrl-C does, and the two calls are
    # made from C one after the other, with no handler run between them: the
    # receive begins with the Ctrl-C pending and frames queued, and takes none.
    with pytest.raises(KeyboardInterrupt):
        list(map(operator.call, [_thread.interrupt_main, functools.partial(client.receive, 1.0)]))
    assert [received_data(client.receive(1.0)) for _ in range(3)] == [[[0]], [[1]], [[2]]]


@pytest.mark.parametrize("client", ["SLCAN", "SLCANEngine"], indirect=True)
def test_a_sliced_receive_asks_once_which_thread_it_runs_on(client, monkeypatch):
    # Asking in every slice would wake the threading module a dozen times a
    # second of an idle wait; the main thread's receive asks once per call.
    main_thread = threading.main_thread
    main = main_thread().ident
    asked = []

    def counted():
        if threading.get_ident() == main:
            asked.append(True)
        return main_thread()

    monkeypatch.setattr(threading, "main_thread", counted)
    assert client.receive(0.3) is None  # several slices
    assert len(asked) == 1


@pytest.mark.parametrize("client", ["SLCAN", "SLCANEngine"], indirect=True)
def test_a_receive_on_the_main_thread_ends_with_a_disconnect(client):
    from fakes.slcan_adapter import ctrl_c_after
    closer = threading.Timer(0.5, client.close)
    closer.start()
    try:
        # A wait that the disconnect does not end is ended by a Ctrl-C.
        with ctrl_c_after(TIMEOUT):
            result = client.receive(None)
    except KeyboardInterrupt:
        pytest.fail("the disconnect did not end the main thread's receive")
    finally:
        closer.cancel()
        closer.join(TIMEOUT)
    assert result is None


@pytest.mark.parametrize("client", SLCAN_CLIENTS, indirect=True)
def test_after_an_unplug_receive_raises_what_send_raises(client):
    client.adapter.hang_up()
    returned, raised = 0, []
    start = time.monotonic()
    while len(raised) < 3 and time.monotonic() - start < TIMEOUT:
        try:
            client.receive(0.1)
            returned += 1
        except Exception as error:
            raised.append(error)
    # No reader loop spins: until the loss is known a receive waits out its
    # time-out, and from then on every receive raises it.
    assert returned <= 1 + 11 * (time.monotonic() - start)
    assert len(raised) == 3 and len({(type(error), str(error)) for error in raised}) == 1
    with pytest.raises(type(raised[0]), match=f"^{re.escape(str(raised[0]))}$"):
        client.send()


@pytest.mark.parametrize("backend", ["python", "native"])
def test_motor_receive_worker_logs_an_unplug_at_every_try(adapter, backend, log_capture):
    from hand.tavuhand.motor import Motor
    lines = log_capture("hand.tavuhand.motor")
    motor = Motor(adapter.port, use_slcan=True, slcan_tty_baudrate=115200, send_interval=0,
                  slcan_backend=backend)
    assert motor.connect() is True
    try:
        adapter.hang_up()

        def failures():
            return [text for _, text in lines if text.startswith("接收线程错误: ")]

        # One ERROR line per failed receive, then a 0.1 s wait: no busy loop.
        assert wait_until(lambda: len(failures()) >= 3)
        cpu, wall = time.process_time(), time.monotonic()
        time.sleep(0.5)
        assert (time.process_time() - cpu) / (time.monotonic() - wall) < 0.3
        assert len(set(failures())) == 1
    finally:
        motor.disconnect()
