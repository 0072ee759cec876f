"""The in-process SLCAN engine hand.can_utils.slcan.slcan against a fake adapter on a pseudo-terminal."""
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from fakes.slcan_adapter import SlcanAdapter, ctrl_c_after, frame_line
from helpers import TIMEOUT, child_log_setup, ended, finishes, wait_until
from hand.can_utils.slcan import slcan as slcan_module
from hand.can_utils.slcan.slcan import (RecvCanFrame, SLCAN, SLCANError, SLCANMode,
                                        SLCANProtocolError, SLCANStatus)

LOGGER = "hand.can_utils.slcan.slcan"
LEGACY_VERSION = "+Slcan:99\tHW:fake\r"


@pytest.fixture
def adapter():
    with SlcanAdapter() as fake:
        yield fake


@pytest.fixture
def engines():
    """Makes engines and disconnects every one of them afterwards."""
    made = []

    def make(*args, **kwargs):
        engine = SLCAN(*args, **kwargs)
        made.append(engine)
        return engine

    yield make
    for engine in made:
        engine.disconnect()


@pytest.fixture
def connected(adapter, engines):
    """An engine with feedback on, connected to a fake reporting version 105."""
    engine = engines(adapter.port, arbitration_bitrate=1000000, data_bitrate=2000000, timeout=TIMEOUT)
    engine.connect()
    adapter.clear()
    return engine


# ---------------------------------------------------------------------------
# Types, records and construction


def test_construction_defaults_and_conversions():
    engine = SLCAN("COM3")
    assert (engine.port, engine.tty_baudrate, engine.arbitration_bitrate, engine.data_bitrate) == (
        "COM3", 115200, 500000, None)
    assert engine.timeout == 1.0 and engine.enable_feedback is True
    assert (engine.serial, engine.is_connected, engine.is_open, engine.slcan_version) == (None, False, False, None)
    assert engine.version_info == {} and engine.receive_queue == [] and engine.receive_thread is None
    assert engine.get_version_info() == {}

    other = SLCAN("COM4", tty_baudrate=115200.9, arbitration_bitrate=123, data_bitrate=2e6, timeout=2,
                  enable_feedback=0)
    assert type(other.timeout) is float and other.timeout == 2.0
    assert (other.tty_baudrate, other.arbitration_bitrate, other.data_bitrate) == (115200, 123, 2000000)
    assert other.enable_feedback is False
    # Tables are shared, per-engine state is not.
    assert other.receive_queue is not engine.receive_queue and other.receive_lock is not engine.receive_lock
    assert other.version_info is not engine.version_info


@pytest.mark.parametrize("kwargs, name", [
    ({"port": None}, "port"),
    ({"port": b"COM3"}, "port"),
    ({"port": "COM3", "tty_baudrate": "115200"}, "tty_baudrate"),
    ({"port": "COM3", "data_bitrate": "fast"}, "data_bitrate"),
    ({"port": "COM3", "timeout": None}, "timeout"),
])
def test_construction_refuses_bad_arguments(kwargs, name):
    with pytest.raises(TypeError, match=name):
        SLCAN(**kwargs)


def test_record_text_and_enumerations():
    frame = RecvCanFrame(123, 0x7F1, 11, 0, 0, [0x01, 0xAB], is_fd=True)
    assert str(frame) == "[123]: CANFD, id:0x7F1, len:11, eff:0, rtr:0, data:['0x1', '0xab']"
    plain = RecvCanFrame(1, 0x123, 8, 0, 0, [1, 2])
    assert (plain.is_fd, plain.brs, plain.esi) == (False, False, False)
    assert str(plain) == "[1]: CAN, id:0x123, len:8, eff:0, rtr:0, data:['0x1', '0x2']"
    assert str(RecvCanFrame(1, 0x123, 0, 0, 0, [])).endswith(", data:[]")
    assert plain != RecvCanFrame(1, 0x123, 8, 0, 0, [1, 2])  # identity only

    assert [m.value for m in SLCANMode] == ["N", "S", "I", "E"]
    assert SLCANStatus("3") is SLCANStatus.BUS_OFF and SLCANProtocolError("6") is SLCANProtocolError.CRC
    with pytest.raises(ValueError):
        SLCANStatus("4")
    with pytest.raises(ValueError):
        SLCANProtocolError("7")
    assert issubclass(SLCANError, Exception) and str(SLCANError("boom")) == "boom"
    assert SLCANError.__doc__ == "SLCAN 协议错误" and RecvCanFrame.__doc__ == "接收到的 CAN 帧"


def test_class_tables():
    assert list(SLCAN.BAUD_RATE_MAP.items())[-1] == (83333, "9") and SLCAN.BAUD_RATE_MAP[500000] == "6"
    assert SLCAN.CANFD_DATA_RATE_MAP == {500000: "0", 1000000: "1", 2000000: "2", 4000000: "4",
                                         5000000: "5", 8000000: "8"}
    sizes = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]
    assert SLCAN.CANFD_DLC_MAP == dict(enumerate(sizes))
    assert SLCAN.BYTES_TO_DLC == {size: code for code, size in enumerate(sizes)}
    assert SLCAN.CANFD_BYTES_TO_PROTOCOL_CHAR == dict(zip(sizes[8:], "89ABCDEF"))
    assert SLCAN.CANFD_PROTOCOL_CHAR_TO_BYTES == dict(zip("89ABCDEF", sizes[8:]))


# ---------------------------------------------------------------------------
# Connection lifecycle


@pytest.mark.parametrize("feedback, version_reply, commands, version", [
    (True, "+Slcan:105\tHW:fake\r", ["C", "V", "MF", "S8", "Y2", "ON"], 105),
    (True, "+Slcan:100\r", ["C", "V", "MF", "S8", "Y2", "ON"], 100),
    (True, LEGACY_VERSION, ["C", "V", "S8", "Y2", "M0", "O"], 99),
    (True, None, ["C", "V", "S8", "Y2", "M0", "O"], None),
    (False, "+Slcan:105\r", ["C", "V", "S8", "Y2", "M0", "O"], None),
])
def test_connect_sequence(engines, log_capture, feedback, version_reply, commands, version):
    lines = log_capture(LOGGER)
    with SlcanAdapter(version_reply=version_reply) as adapter:
        # Replies may be slow on a busy machine; only a missing version reply is waited out.
        engine = engines(adapter.port, arbitration_bitrate=1000000, data_bitrate=2000000,
                         timeout=TIMEOUT if version_reply else 0.3, enable_feedback=feedback)
        engine.connect()
        assert adapter.wait_for_commands(len(commands)) == commands
        assert engine.is_connected and engine.is_open and engine.slcan_version == version
        assert engine.receive_thread.is_alive() and engine.receive_thread.daemon
        warnings = [text for level, text in lines if level == "WARNING"]
        legacy = version is None
        assert ("Failed to get version info, using legacy mode" in warnings) == legacy
        assert ("Feedback mode not supported in legacy firmware" in warnings) == (
            feedback and (version or 0) < 100)
        assert ("INFO", f"Serial port connected: {adapter.port} @ 115200") in lines
        engine.disconnect()
        assert adapter.wait_for_commands(len(commands) + 1)[-1] == "C"
        assert (engine.serial, engine.is_connected, engine.is_open, engine.receive_thread) == (
            None, False, False, None)
        assert ("INFO", "Serial port closed") in lines


def test_connect_to_adapter_left_in_feedback_mode_still_learns_version(engines):
    # A reconnect finds the adapter still in feedback mode: it answers "C" too.
    with SlcanAdapter(feedback=True) as adapter:
        engine = engines(adapter.port, timeout=TIMEOUT)
        engine.connect()
        assert engine.slcan_version == 105
        assert adapter.wait_for_commands(5) == ["C", "V", "MF", "S6", "ON"]


def test_connect_unsupported_bitrate_fails_and_leaves_port_open(adapter, engines, log_capture):
    lines = log_capture(LOGGER)
    engine = engines(adapter.port, arbitration_bitrate=123, timeout=TIMEOUT)
    with pytest.raises(SLCANError) as info:
        engine.connect()
    inner = "Unsupported arbitration bitrate: 123"
    assert str(info.value) == "Failed to connect: Initialization failed: " + inner
    assert ("ERROR", "Initialization failed: " + inner) in lines
    assert ("ERROR", "Failed to connect to serial port: Initialization failed: " + inner) in lines
    assert engine.is_connected is False and engine.receive_thread is None
    port = engine.serial
    assert port.is_open
    engine.disconnect()
    assert not port.is_open and engine.serial is None


def test_connect_failures(engines, tmp_path):
    engine = engines(str(tmp_path / "no-such-port"))
    with pytest.raises(SLCANError, match="^Failed to connect: ") as info:
        engine.connect()
    assert info.value.__cause__ is not None and engine.serial is None and not engine.is_connected

    with SlcanAdapter() as adapter:
        adapter.answers["V"] = "#6\r"
        engine = engines(adapter.port, timeout=TIMEOUT)
        with pytest.raises(SLCANError, match="^Failed to connect: Initialization failed: Command failed: "
                                             "该功能主板不支持/尚未实现$"):
            engine.connect()


def test_connect_while_connected_reopens(connected, adapter, log_capture):
    lines = log_capture(LOGGER)
    first = connected.serial
    connected.connect()
    assert ("WARNING", "Serial port already connected, closing first") in lines
    assert not first.is_open and connected.serial.is_open and connected.is_open
    # The close of the first connection may be lost: a pseudo-terminal drops
    # what the fake has not read yet when the new port resets its output.
    assert adapter.wait_for_command("ON")[-6:] == ["C", "V", "MF", "S8", "Y2", "ON"]


def test_disconnect_of_new_engine_and_twice(log_capture):
    lines = log_capture(LOGGER)
    engine = SLCAN("COM3")
    engine.disconnect()
    engine.disconnect()
    assert lines == [("INFO", "Receive thread stopped")] * 2
    assert engine.serial is None and engine.is_connected is False


@pytest.mark.parametrize("reply, info, version", [
    ("+ \tSlcan:101\tk:a:b\t\tnocolon\r", {"Slcan": "101", "k": "a:b"}, 101),
    ("+Slcan:1.5\r", {"Slcan": "1.5"}, None),
    ("+HW: x \r", {"HW": "x"}, "kept"),
    ("Slcan:200\r", {}, "kept"),
])
def test_parse_version_info(reply, info, version):
    engine = SLCAN("COM3")
    engine.slcan_version = "kept"
    engine._parse_version_info(reply)
    assert engine.version_info == info and engine.slcan_version == version
    copy = engine.get_version_info()
    copy["x"] = "y"
    assert "x" not in engine.version_info


# ---------------------------------------------------------------------------
# Command exchange


def test_commands_need_a_connection():
    engine = SLCAN("COM3")
    for wait in (None, True, False):
        with pytest.raises(SLCANError, match="^Serial port not connected$"):
            engine._send_command("V", wait)
    with pytest.raises(TypeError, match="wait_feedback"):
        engine._send_command("V", 1)
    assert engine._get_error_message("#:\r") == "尚未设置所需的波特率"
    assert engine._get_error_message("#12\r") == "未知错误: #12\r"


@pytest.mark.parametrize("reply, text", [
    ("#1\r", "命令无效"),
    ("#7\r", "CAN 发送缓冲区已满(未收到ACK，有67个数据包等待)"),
    ("#<\r", "请重新连接USB连接线，需要进行硬件重置"),
    ("#=\r", "未知错误: #=\r"),
])
def test_refusals_raise_with_the_adapter_text(connected, adapter, log_capture, reply, text):
    lines = log_capture(LOGGER)
    adapter.answers["A1"] = reply
    with pytest.raises(SLCANError) as info:
        connected.enable_auto_retransmission()
    assert str(info.value) == "Command failed: " + text
    assert ("ERROR", "Command 'A1' failed: " + text) in lines


def test_exchange_with_receive_thread_running(connected, adapter, log_capture):
    lines = log_capture(LOGGER)
    assert connected._send_command("A0") is None
    assert ("DEBUG", "Command 'A0' succeeded") in lines
    assert ("DEBUG", r"Sent command: 'A0\r'") in lines
    assert connected._send_command("V") == "+Slcan:105\tHW:fake\r"
    # "C" is never awaited, and nothing waits without feedback.
    adapter.answers["C"] = "#1\r"
    assert connected._send_command("C", True) is None
    adapter.answers["A1"] = "#1\r"
    assert connected._send_command("A1", False) is None
    # The unawaited refusals reach the receive thread, which only logs them.
    assert wait_until(lambda: lines.count(("DEBUG", "Unhandled response: #1")) == 2)
    # A frame arriving while a command waits reaches the queue, not the command.
    adapter.answers["A0"] = frame_line(0x321, b"\x01") + "\r#\r"
    assert connected._send_command("A0") is None
    assert connected.receive_frame(TIMEOUT).data == [1]
    with pytest.raises(UnicodeEncodeError):
        connected._send_command("A\u00e9")


def test_read_response_on_the_callers_thread(connected, adapter, log_capture):
    connected._stop_receive_thread()
    lines = log_capture(LOGGER)
    adapter.send("#\r")
    assert connected._read_response(TIMEOUT) == "#\r"
    assert connected._read_response(0.05) is None
    assert not [line for line in lines if line[0] == "WARNING"]
    adapter.send("#1")
    assert wait_until(lambda: connected.serial.in_waiting == 2)  # a line that never ends
    assert connected._read_response(0.1) is None
    assert ("WARNING", "Response timeout, partial response: b'#1'") in lines
    adapter.send(b"\xff\r")
    assert connected._read_response(TIMEOUT) is None
    assert ("WARNING", r"Failed to decode response: b'\xff\r'") in lines
    with pytest.raises(TypeError, match="timeout"):
        connected._read_response("1")


def _reply_from_the_receive_thread(engine, adapter):
    engine.connect()
    adapter.answers["A0"] = None
    return (lambda: engine._send_command("A0"),
            lambda: engine._send_command("V") == adapter.version_reply)


def _reply_read_on_the_callers_thread(engine, adapter):
    engine.connect()
    engine._stop_receive_thread()
    adapter.send("#1")
    assert wait_until(lambda: engine.serial.in_waiting == 2)

    def check():
        adapter.send("\r")
        return engine._read_response(TIMEOUT) == "#1\r"

    return lambda: engine._read_response(10), check


def _connect_waiting_for_the_version(engine, adapter):
    adapter.version_reply = None

    def check():
        adapter.version_reply = "+Slcan:105\tHW:fake\r"
        engine.connect()
        return engine.is_connected and engine.slcan_version == 105

    return engine.connect, check


# Ctrl-C 0.5 s into a wait of 10 s: the call ends at once with
# KeyboardInterrupt, and what the wait held is still there afterwards (the
# hand-over of the next reply, bytes read ahead, the port to connect again).
@pytest.mark.parametrize("setup", [_reply_from_the_receive_thread, _reply_read_on_the_callers_thread,
                                   _connect_waiting_for_the_version])
def test_ctrl_c_ends_a_command_wait_and_loses_nothing(adapter, engines, setup):
    engine = engines(adapter.port, timeout=10)
    call, check = setup(engine, adapter)
    with ctrl_c_after(0.5) as pressed:
        with pytest.raises(KeyboardInterrupt):
            call()
        late = time.monotonic() - pressed[0]
    assert late < 2.0  # slices of 90 ms; room for a loaded machine, far below the time-out
    assert check()


# ---------------------------------------------------------------------------
# Frame lines


@pytest.mark.parametrize("args, kwargs, line", [
    ((0x123, []), {}, "t1230"),
    ((0x123, [1, 2, 3, 4, 5, 6, 7, 8]), {}, "t1238" + "0102030405060708"),
    ((0x123, [0xAB]), {"extended": True}, "T000001231AB"),
    ((0x123, [0, 0]), {"remote": True}, "r12320000"),
    ((0x123, [1]), {"brs": True}, "t123101"),
    ((0x7F0, list(range(20))), {"is_fd": True, "brs": True}, "b7F0B" + bytes(range(20)).hex().upper()),
    ((0x123, [5] * 5), {"is_fd": True, "remote": True}, "d1235" + "05" * 5),
    ((0x123, [7] * 64), {"is_fd": True, "extended": True}, "D00000123F" + "07" * 64),
    ((0x123, [1] * 11), {"is_fd": True}, "d1239" + "01" * 11 + "00"),
    ((0x123, [1] * 10), {"is_fd": True}, "d1239" + "01" * 10 + "0000"),
    ((0x123, [2] * 57), {"is_fd": True}, "d123F" + "02" * 57 + "00" * 7),
    ((0x123, [1]), {"marker": 10}, "t123101" + "0A"),
])
def test_send_frame_lines(connected, adapter, args, kwargs, line):
    data = list(args[1])
    connected.send_frame(*args, **kwargs)
    assert adapter.wait_for_commands(1) == [line]
    assert args[1] == data  # the caller's list is unchanged


def test_send_frame_logs(connected, adapter, log_capture):
    lines = log_capture(LOGGER)
    connected.send_frame(0x7F0, [1] * 11, is_fd=True, brs=True)
    connected.send_frame(0x12, [1, 2])
    assert ("WARNING", "send_frame22222: 数据长度 11 不在有效列表中，使用最接近的长度 12") in lines
    assert ("DEBUG", "send_frame33333: 调整后数据长度=12 字节, 对应 DLC=9") in lines
    assert ("DEBUG", "Sent frame: ID=0x7F0, len=12, type=b") in lines
    assert ("DEBUG", "send_frame44444: 数据长度=2 字节, 对应 DLC=2") in lines
    assert ("DEBUG", "Sent frame: ID=0x12, len=2, type=t") in lines


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((0x123, [0] * 65), {"is_fd": True}, ValueError, "CAN FD frame data length cannot exceed 64 bytes"),
    ((0x123, [0] * 9), {}, ValueError, "CAN frame data length cannot exceed 8 bytes"),
    ((0x800, []), {}, ValueError, "Standard CAN id cannot exceed 0x7FF"),
    ((0x20000000, []), {"extended": True}, ValueError, "Extended CAN id cannot exceed 0x1FFFFFFF"),
    ((-1, []), {}, ValueError, "CAN id cannot be negative"),
    ((1, [1]), {"marker": 256}, ValueError, "Tx echo marker must be between 0 and 255"),
    ((1, [256]), {}, ValueError, "data bytes must be between 0 and 255"),
    ((1, [1.5]), {}, TypeError, "data item"),
    ((1, (1, 2)), {}, TypeError, "data"),
    (("1", [1]), {}, TypeError, "can_id"),
])
def test_send_frame_refuses_bad_frames(connected, adapter, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        connected.send_frame(*args, **kwargs)
    connected.send_frame(0x1, [])
    assert adapter.wait_for_commands(1) == ["t0010"]  # nothing else was written


def test_send_frame_needs_an_open_adapter():
    with pytest.raises(SLCANError, match="^CAN adapter is not open$"):
        SLCAN("COM3").send_frame(0x123, [0] * 100)


F = dict(eff=0, rtr=0, is_fd=False, brs=False, esi=False)


@pytest.mark.parametrize("line, expected", [
    ("t", None),
    ("t12", None),
    ("t123", None),
    ("T1234567", None),
    ("t12G0", None),
    ("t123A", None),
    ("d123a", None),
    ("t1230", dict(F, can_id=0x123, can_dlc=0, data=[])),
    ("t1232AABB7F", dict(F, can_id=0x123, can_dlc=2, data=[0xAA, 0xBB])),
    ("t1232aabbS", dict(F, can_id=0x123, can_dlc=2, data=[0xAA, 0xBB], esi=True)),
    ("t1239" + "11" * 8, dict(F, can_id=0x123, can_dlc=9, data=[0x11] * 8)),
    ("r1232", dict(F, can_id=0x123, can_dlc=2, data=[0, 0], rtr=1)),
    ("r1232AABB", dict(F, can_id=0x123, can_dlc=2, data=[0xAA, 0xBB], rtr=1)),
    ("T1FFFFFFF1AB", dict(F, can_id=0x1FFFFFFF, can_dlc=1, data=[0xAB], eff=1)),
    ("d1239" + "22" * 12, dict(F, can_id=0x123, can_dlc=9, data=[0x22] * 12, is_fd=True)),
    ("b1238" + "66" * 8 + "7FS", dict(F, can_id=0x123, can_dlc=8, data=[0x66] * 8, is_fd=True, brs=True,
                                       esi=True)),
    # Data shorter or longer than the length code says: the line is dropped.
    ("t1232AA", None),
    ("t1232AAB", None),
    ("t1232AABBCCDD", None),
    ("t1232AAZZ", None),
    ("t1238AABB", None),
    ("r1232AA", None),
    ("d123F" + "33" * 5, None),
    ("D00000123F" + "44" * 10, None),
    ("b1239" + "55" * 11, None),
    ("b1238" + "0" * 200, None),
])
def test_parse_can_frame(line, expected):
    before = int(time.time() * 1000)
    frame = SLCAN("COM3")._parse_can_frame(line)
    if expected is None:
        assert frame is None
        return
    assert {key: getattr(frame, key) for key in expected} == expected
    assert before <= frame.timestamp <= int(time.time() * 1000)


def test_parse_can_frame_logs(log_capture):
    lines = log_capture(LOGGER)
    engine = SLCAN("COM3")
    engine._parse_can_frame("t")
    assert lines == []
    engine._parse_can_frame("d123F" + "33" * 64)
    assert lines == [
        ("DEBUG", "_parse_can_frame: 收到原始字符串: 'd123F" + "33" * 64 + "'"),
        ("DEBUG", "_parse_can_frame: CAN FD模式, DLC字符='F', 数据长度=64 字节"),
    ]
    lines.clear()
    engine._parse_can_frame("t1232AABB")
    assert lines[1] == ("DEBUG", "_parse_can_frame: DLC字符='2', 解析为 DLC=2")
    lines.clear()
    engine._parse_can_frame("d123F" + "33" * 5)  # a malformed line logs only what arrived
    assert lines == [("DEBUG", "_parse_can_frame: 收到原始字符串: 'd123F3333333333'")]
    with pytest.raises(TypeError):
        engine._parse_can_frame(b"t1230")


# ---------------------------------------------------------------------------
# Receive thread and line dispatch


@pytest.mark.parametrize("line, result", [
    ("E21010203", {"bus_status": SLCANStatus.BUS_PASSIVE, "protocol_error": SLCANProtocolError.BIT_STUFFING,
                   "firmware_flags": 1, "tx_errors": 2, "rx_errors": 3}),
    ("E36FFa0b1XYZ", {"bus_status": SLCANStatus.BUS_OFF, "protocol_error": SLCANProtocolError.CRC,
                      "firmware_flags": 255, "tx_errors": 160, "rx_errors": 177}),
    ("E2101020", None),
])
def test_parse_error_report(line, result, log_capture):
    lines = log_capture(LOGGER)
    assert SLCAN("COM3")._parse_error_report(line) == result
    assert lines == []


@pytest.mark.parametrize("line, message", [
    ("E41010203", "'4' is not a valid SLCANStatus"),
    ("E27010203", "'7' is not a valid SLCANProtocolError"),
    ("E21ZZ0203", "invalid literal for int() with base 16: 'ZZ'"),
])
def test_parse_error_report_failures(line, message, log_capture):
    lines = log_capture(LOGGER)
    assert SLCAN("COM3")._parse_error_report(line) is None
    assert lines == [("WARNING", f"Failed to parse error report: {line}, error: {message}")]


@pytest.mark.parametrize("method, line, value", [
    ("_parse_bus_load", "L42", 42), ("_parse_bus_load", "L", None), ("_parse_bus_load", "Lx", None),
    ("_parse_tx_echo_marker", "M0FF", 255), ("_parse_tx_echo_marker", "MXYZ", None),
])
def test_parse_report_values(method, line, value):
    assert getattr(SLCAN("COM3"), method)(line) == value


def test_receive_dispatch(connected, adapter, log_capture):
    lines = log_capture(LOGGER)
    seen = {name: [] for name in ("frame", "error", "debug", "load", "echo")}
    order = []

    def on_frame(frame):
        order.append((frame, list(connected.receive_queue)))
        seen["frame"].append(frame)

    connected.on_frame_received = on_frame
    connected.on_error_received = seen["error"].append
    connected.on_debug_message = seen["debug"].append
    connected.on_bus_load = seen["load"].append
    connected.on_tx_echo = seen["echo"].append

    adapter.send_frame(0x7F1, bytes(range(20)), fd=True, brs=True)
    adapter.send("\r")
    adapter.send("E21010203\rE2101\rL57\rLx\r>\r>hello\rM0FF\rM12\r#\r")
    adapter.send(b"t12\xff1AA\r")
    adapter.send_frame(0x12, b"\x01\x02", extended=True)
    # A line cut in two by the port's timing is put together again.
    adapter.send("t3211")
    time.sleep(0.05)
    adapter.send("AB\r")
    assert wait_until(lambda: len(seen["frame"]) == 3)

    first = connected.receive_frame(TIMEOUT)
    assert (first.can_id, first.can_dlc, first.data, first.is_fd, first.brs) == (0x7F1, 11, list(range(20)), True,
                                                                               True)
    assert order[0][0] is first and first in order[0][1]  # queued before the callback ran
    second, third = connected.receive_frame(TIMEOUT), connected.receive_frame(TIMEOUT)
    assert (second.can_id, second.eff, second.data) == (0x12, 1, [1, 2])
    assert (third.can_id, third.data) == (0x321, [0xAB])
    assert connected.receive_frame(0) is None
    assert seen["error"] == [{"bus_status": SLCANStatus.BUS_PASSIVE,
                              "protocol_error": SLCANProtocolError.BIT_STUFFING,
                              "firmware_flags": 1, "tx_errors": 2, "rx_errors": 3}]
    assert seen["debug"] == ["", "hello"] and seen["load"] == [57] and seen["echo"] == [255]
    assert ("DEBUG", "Unhandled response: M12") in lines and ("DEBUG", "Unhandled response: #") in lines
    assert ("WARNING", r"Failed to decode response: b't12\xff1AA\r'") in lines


def test_overlong_line_is_dropped_up_to_its_end(connected, adapter):
    adapter.send("t123" + "1" * 300 + "\r")
    adapter.send_frame(0x1, b"\x09")
    frame = connected.receive_frame(TIMEOUT)
    assert (frame.can_id, frame.data) == (1, [9])
    assert connected.receive_frame(0) is None  # nothing came of the overlong line before it


def test_callback_error_ends_the_thread(connected, adapter, log_capture):
    lines = log_capture(LOGGER)

    def broken(frame):
        raise RuntimeError("callback broke")

    connected.on_frame_received = broken
    adapter.send_frame(0x1)
    assert wait_until(lambda: not connected.receive_thread.is_alive())
    assert ("ERROR", "Error in receive thread: callback broke") in lines
    assert connected.receive_running is True
    connected._start_receive_thread()
    assert not connected.receive_thread.is_alive()  # still ended until a stop
    assert connected.receive_frame(0).can_id == 1
    # Nothing delivers frames any more: a wait without time-out ends.
    assert connected.receive_frame(None) is None


def test_disconnect_from_a_callback(connected, adapter):
    done = threading.Event()

    def stop(frame):
        connected.disconnect()
        done.set()

    connected.on_frame_received = stop
    adapter.send_frame(0x1)
    assert done.wait(TIMEOUT)
    assert connected.serial is None and connected.is_connected is False and connected.is_open is False
    assert adapter.wait_for_command("C")


def test_receive_frame_waits_without_holding_the_runtime(connected, adapter):
    result = []
    waiter = threading.Thread(target=lambda: result.append(connected.receive_frame(None)), daemon=True)
    waiter.start()
    count = 0
    deadline = time.monotonic() + 0.2
    while time.monotonic() < deadline:
        count += 1
    adapter.send_frame(0x55, b"\x01")
    waiter.join(TIMEOUT)
    assert result and result[0].can_id == 0x55
    assert count > 1000
    with pytest.raises(TypeError, match="timeout"):
        connected.receive_frame("1")


def test_frames_survive_a_reconnect(connected, adapter):
    adapter.send_frame(0x42)
    assert wait_until(lambda: connected.receive_queue)
    connected.disconnect()
    connected.connect()
    assert connected.receive_frame(0).can_id == 0x42


def test_start_and_stop_thread_log_once(log_capture):
    lines = log_capture(LOGGER)
    engine = SLCAN("COM3")
    engine._start_receive_thread()
    engine._start_receive_thread()
    engine.receive_thread.join(TIMEOUT)  # no port: it ends at once
    engine._stop_receive_thread()
    assert lines == [("INFO", "Receive thread started"), ("INFO", "Receive thread stopped")]
    assert engine.receive_running is False and engine.receive_thread is None


# ---------------------------------------------------------------------------
# Adapter settings


@pytest.mark.parametrize("call, message", [
    (lambda e: e.set_custom_arbitration_bitrate(1, 2, 3, 4), "Custom bitrate setting requires SLCAN version >= 100"),
    (lambda e: e.set_custom_data_bitrate(1, 2, 3, 4), "Custom bitrate setting requires SLCAN version >= 100"),
    (lambda e: e.set_filter([]), "Filter setting requires SLCAN version >= 100"),
    (lambda e: e.clear_filter(), "Filter clearing requires SLCAN version >= 100"),
    (lambda e: e.enable_bus_load_report(), "Bus load report requires SLCAN version >= 100"),
    (lambda e: e.enable_debug_messages(), "Debug messages require SLCAN version >= 100"),
    (lambda e: e.enable_error_reporting(False), "Error reporting requires SLCAN version >= 100"),
    (lambda e: e.enable_tx_echo_marker(), "Tx echo marker requires SLCAN version >= 100"),
])
def test_version_gate(call, message):
    engine = SLCAN("COM3")
    for version in (None, 0, 99):
        engine.slcan_version = version
        with pytest.raises(SLCANError, match="^" + message.replace("(", r"\(") + "$"):
            call(engine)


@pytest.mark.parametrize("call, commands", [
    (lambda e: e.set_arbitration_bitrate(83333), ["S9"]),
    (lambda e: e.set_data_bitrate(5000000.5), ["Y5"]),
    (lambda e: e.set_custom_arbitration_bitrate(2, 63, 16, 16), ["s2,63,16,16"]),
    (lambda e: e.set_custom_data_bitrate(1, 7, 2, 2), ["y1,7,2,2"]),
    (lambda e: e.set_filter([(0x7F1, 0x7FF), [0x123, 0x1FFFFFFF]]), ["F7F1,7FF;123,1FFFFFFF"]),
    (lambda e: e.set_filter([]), ["f"]),
    (lambda e: e.clear_filter(), ["f"]),
    (lambda e: e.enable_bus_load_report(), ["L0"]),
    (lambda e: e.enable_bus_load_report(99), ["L1"]),
    (lambda e: e.enable_bus_load_report(100), ["L1"]),
    (lambda e: e.enable_bus_load_report(1000), ["L10"]),
    (lambda e: e.enable_bus_load_report(20000), ["L100"]),
    (lambda e: e.enable_bus_load_report(-5), ["L1"]),
    (lambda e: e.enable_debug_messages(), ["MD"]),
    (lambda e: e.enable_debug_messages(0), ["Md"]),
    (lambda e: e.enable_error_reporting(), ["ME"]),
    (lambda e: e.enable_tx_echo_marker(False), ["Mm"]),
    (lambda e: e.enable_auto_retransmission(False), ["A0"]),
    (lambda e: e.open_adapter(), ["ON"]),
    (lambda e: e.open_adapter(SLCANMode.EXTERNAL_LOOPBACK), ["OE"]),
    (lambda e: e.close_adapter(), ["C"]),
])
def test_settings_commands(connected, adapter, call, commands):
    call(connected)
    assert adapter.wait_for_commands(len(commands)) == commands


def test_settings_fields_and_logs(connected, adapter, log_capture):
    lines = log_capture(LOGGER)
    connected.set_arbitration_bitrate(500000)
    connected.set_data_bitrate(8000000)
    assert (connected.arbitration_bitrate, connected.data_bitrate) == (500000, 8000000)
    connected.set_filter([(1, 2)])
    connected.set_custom_data_bitrate(1, 7, 2, 2)
    assert [text for level, text in lines if level == "INFO"] == [
        "Set arbitration bitrate to 500000 baud (S6)", "Set data bitrate to 8000000 baud (Y8)",
        "Set 1 filter(s)", "Set custom data bitrate: prescaler=1, seg1=7, seg2=2, sjw=2"]
    with pytest.raises(SLCANError, match="^Unsupported arbitration bitrate: 400000$"):
        connected.set_arbitration_bitrate(400000)
    with pytest.raises(SLCANError, match="^Unsupported data bitrate: 3000000$"):
        connected.set_data_bitrate(3000000)
    adapter.answers["S8"] = "#2\r"
    with pytest.raises(SLCANError, match="^Command failed: 命令的某个参数无效$"):
        connected.set_arbitration_bitrate(1000000)
    assert connected.arbitration_bitrate == 500000
    for bad, error in [((1, 2, 3), ValueError), ((1,), ValueError), (5, TypeError), (("1", 2), TypeError)]:
        with pytest.raises(error):
            connected.set_filter([bad])
    with pytest.raises(TypeError, match="filters"):
        connected.set_filter((1, 2))
    assert adapter.wait_for_commands(5)[-1] == "S8"  # nothing written by the refused calls
    connected.close_adapter()
    assert connected.is_open is False
    with pytest.raises(SLCANError, match="^CAN adapter is not open$"):
        connected.send_frame(1, [])


@pytest.mark.parametrize("mode, commands, letter", [
    (SLCANMode.SILENT, ["M1", "O"], "S"),
    (SLCANMode.INTERNAL_LOOPBACK, ["M0", "O"], "I"),
    (SLCANMode.NORMAL, ["M0", "O"], "N"),
])
def test_open_adapter_on_legacy_firmware(engines, log_capture, mode, commands, letter):
    # Old firmware left in feedback mode acknowledges every command, so nothing waits out a time-out.
    with SlcanAdapter(version_reply=LEGACY_VERSION, feedback=True) as adapter:
        engine = engines(adapter.port, timeout=TIMEOUT)
        engine.connect()
        assert engine.slcan_version == 99
        adapter.wait_for_command("O")  # old firmware: the connect waits for no reply
        adapter.clear()
        lines = log_capture(LOGGER)
        engine.open_adapter(mode)
        assert adapter.wait_for_commands(2) == commands
        assert ("INFO", f"CAN adapter opened in {letter} mode") in lines
        with pytest.raises(SLCANError):
            engine.set_filter([(1, 2)])
        engine.enable_auto_retransmission()
        assert adapter.wait_for_commands(3)[-1] == "A1"


# ---------------------------------------------------------------------------
# Interpreter exit


def test_interpreter_exits_with_a_connected_engine(adapter):
    script = textwrap.dedent(f"""
        from hand.can_utils.slcan.slcan import SLCAN
        engine = SLCAN({adapter.port!r}, timeout=0.3)
        engine.connect()
        print("connected", engine.receive_thread.is_alive())
    """)
    result = subprocess.run([sys.executable, "-c", child_log_setup() + script], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr
    assert "connected True" in result.stdout


# A host program's own daemon thread inside a waiting call of the engine when
# the interpreter exits: the process still ends cleanly.
EXIT_CASES = {
    "receive unconnected": "engine = SLCAN('/nonexistent')\n"
                           "def work():\n"
                           "    while True:\n"
                           "        engine.receive_frame(0.01)\n",
    "receive without time-out": "engine = SLCAN(PORT, enable_feedback=False)\n"
                                "engine.connect()\n"
                                "def work():\n"
                                "    while True:\n"
                                "        engine.receive_frame()\n",
    "send": "engine = SLCAN(PORT)\n"
            "engine.connect()\n"
            "def work():\n"
            "    while True:\n"
            "        engine.send_frame(0x123, [1, 2, 3])\n",
}


@pytest.mark.parametrize("case", EXIT_CASES)
def test_interpreter_exit_while_a_host_thread_waits(case):
    script = textwrap.dedent("""
        import sys, threading
        sys.path.insert(0, sys.argv[1])
        from fakes.slcan_adapter import SlcanAdapter
        from hand.can_utils.slcan.slcan import SLCAN
        adapter = SlcanAdapter(dialect="silent")
        PORT = adapter.port
    """) + EXIT_CASES[case] + textwrap.dedent("""
        started = threading.Event()
        def run():
            started.set()
            work()
        threading.Thread(target=run, daemon=True).start()
        started.wait(5)
        print("exiting")
    """)
    tests_folder = str(__import__("pathlib").Path(__file__).parent)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", child_log_setup() + script, tests_folder],
                                capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stdout) == (0, "exiting\n"), result.stderr


# The receive thread is still logging the failure of its port when the runtime
# finalizes (a handler that outlasts the exit hook's waits), and the runtime
# ends it there: the process still exits cleanly. The port is read through
# read() (no descriptor), so that its failure comes as an exception.
EXIT_WHILE_LOGGING = textwrap.dedent("""
    import logging, select, sys, time
    sys.path.insert(0, sys.argv[1])
    from fakes.slcan_adapter import SlcanAdapter
    from hand.can_utils.slcan import slcan as slcan_module

    Base = slcan_module.serial.Serial
    class Port(Base):
        def fileno(self):
            raise OSError("no descriptor")
        @property
        def in_waiting(self):
            poll = select.poll()
            poll.register(self.fd, select.POLLIN)
            if any(events & (select.POLLHUP | select.POLLERR) for _, events in poll.poll(0)):
                raise slcan_module.serial.SerialException("port gone")
            return Base.in_waiting.fget(self)
    slcan_module.serial.Serial = Port

    class EndlessHandler(logging.Handler):
        def handle(self, record):  # without the handler's lock, which logging takes at exit
            while record.levelno >= logging.ERROR:
                time.sleep(0.001)
    logging.getLogger("hand.can_utils.slcan.slcan").addHandler(EndlessHandler())

    adapter = SlcanAdapter()
    engine = slcan_module.SLCAN(adapter.port)
    engine.connect()
    adapter.hang_up()
    time.sleep(0.1)
    print("exiting")
""")


def test_interpreter_exit_while_the_receive_thread_logs_its_port_failure():
    tests_folder = str(__import__("pathlib").Path(__file__).parent)
    result = subprocess.run([sys.executable, "-c", child_log_setup() + EXIT_WHILE_LOGGING, tests_folder], capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "exiting\n"), result.stderr
    assert "terminate" not in result.stderr


@pytest.mark.parametrize("call", [
    lambda engine: engine.receive_frame(float("nan")),
    lambda engine: engine._read_response(float("nan")),
    lambda engine: SLCAN("COM3", timeout=float("nan")),
])
def test_nan_time_out_is_refused(call):
    with pytest.raises(ValueError, match="timeout"):
        call(SLCAN("COM3"))


def test_a_waiting_receive_ends_with_a_frame_or_the_disconnect(connected, adapter):
    got = []
    waiter = threading.Thread(target=lambda: got.append(connected.receive_frame(float("inf"))))
    waiter.start()
    adapter.send_frame(0x322)
    waiter.join(TIMEOUT)
    waiter = threading.Thread(target=lambda: got.append(connected.receive_frame()))
    waiter.start()
    connected.disconnect()
    waiter.join(TIMEOUT)
    assert not waiter.is_alive()
    assert got[0].can_id == 0x322 and got[1] is None


def test_module_logger_and_serial_lookup(monkeypatch, engines):
    assert slcan_module.logger.name == LOGGER
    made = []

    class FakeSerial:
        def __init__(self, **kwargs):
            made.append(kwargs)
            raise OSError("no port here")

    monkeypatch.setattr(slcan_module.serial, "Serial", FakeSerial)
    with pytest.raises(SLCANError, match="^Failed to connect: no port here$"):
        engines("COM9", tty_baudrate=921600, timeout=0.2).connect()
    assert made == [dict(port="COM9", baudrate=921600, bytesize=8, parity="N", stopbits=1, timeout=0.2,
                         write_timeout=0.2)]


# ---------------------------------------------------------------------------
# A link that goes away, an adapter that acknowledges nothing, time-outs


def _cpu_share(window=0.5):
    """CPU time this process used per second of a quiet window."""
    cpu, wall = time.process_time(), time.monotonic()
    time.sleep(window)
    return (time.process_time() - cpu) / (time.monotonic() - wall)


def test_hang_up_takes_the_link_down_and_a_reconnect_brings_it_back(connected, adapter, log_capture):
    records = log_capture(LOGGER)
    got = []

    def receive(timeout):
        try:
            got.append(connected.receive_frame(timeout))
        except SLCANError as error:
            got.append(str(error))

    waiters = [threading.Thread(target=receive, args=(t,)) for t in (3600.0, None)]
    for waiter in waiters:
        waiter.start()
    assert wait_until(lambda: connected.receive_thread is not None)
    adapter.hang_up()
    for waiter in waiters:
        waiter.join(TIMEOUT)
    # The waiting receives are woken and raise the loss, as a send does.
    assert not any(waiter.is_alive() for waiter in waiters) and len(got) == 2
    assert got[0] == got[1] and got[0].startswith("Serial port lost: ")
    # The receive thread wakes the waiters as it takes the link down and ends
    # a moment later.
    assert ended(connected.receive_thread)
    errors = [text for level, text in records if level == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("Error in receive thread: ")
    assert _cpu_share() < 0.3
    # Later receives and sends raise it at once.
    with pytest.raises(SLCANError, match=f"^{re.escape(got[0])}$"):
        finishes(lambda: connected.receive_frame(3600.0))
    with pytest.raises(SLCANError, match=f"^{re.escape(got[0])}$"):
        connected.send_frame(0x123, [1])
    records.clear()
    connected.disconnect()
    assert not connected.is_connected and connected.serial is None
    assert not [text for level, text in records if level == "WARNING"]
    # The adapter is back: the same engine connects and receives again.
    connected.connect()
    adapter.send_frame(0x321, b"\x05")
    frame = connected.receive_frame(TIMEOUT)
    assert frame is not None and frame.can_id == 0x321 and frame.data == [5]
    connected.send_frame(0x124, [2])
    adapter.wait_for_command("t1241" + "02")


@pytest.mark.parametrize("fd", [False, True], ids=["classic", "fd"])
def test_a_burst_into_an_adapter_that_acknowledges_nothing_reaches_the_bus_whole(engines, fd):
    data_bitrate = 2000000 if fd else None
    with SlcanAdapter(dialect="silent", bus_bitrate=125000, data_bitrate=data_bitrate,
                      tx_queue_size=64) as adapter:
        engine = engines(adapter.port, arbitration_bitrate=125000, data_bitrate=data_bitrate)
        engine.connect()
        payload = list(range(20)) if fd else list(range(8))
        for i in range(300):
            engine.send_frame(0x100 + i, payload, is_fd=fd, brs=fd)
        on_bus = adapter.wait_for_bus(300, timeout=TIMEOUT)
        assert adapter.dropped == 0
        assert [int(line[1:4], 16) for line in on_bus] == [0x100 + i for i in range(300)]


def test_frames_decoded_by_the_receive_thread_match_the_line_parser(connected, adapter):
    lines = ["t1232AABB", "T123456788" + "11" * 8, "r1232", "R1FFFFFFF0", "d7F1C" + "EE" * 24,
             "b7F0B" + "01" * 20, "B000000019" + "AB" * 12, "t1239" + "00" * 8, "t1232AABBCC"]
    adapter.send("".join(line + "\r" for line in lines))
    fields = ("can_id", "can_dlc", "eff", "rtr", "data", "is_fd", "brs", "esi")
    for line in lines:
        got = connected.receive_frame(TIMEOUT)
        want = connected._parse_can_frame(line)
        assert type(got) is RecvCanFrame and isinstance(got.timestamp, int)
        assert [getattr(got, f) for f in fields] == [getattr(want, f) for f in fields], line


@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_a_replaced_frame_parser_is_the_one_the_receive_thread_uses(adapter, engines, where):
    seen = []

    def parse(engine, line):
        seen.append(line)
        return SLCAN._parse_can_frame(engine, line)

    if where == "subclass":
        class Engine(SLCAN):
            def _parse_can_frame(self, frame_str):
                return parse(self, frame_str)
        engine = Engine(adapter.port, enable_feedback=False)
    else:
        engine = engines(adapter.port, enable_feedback=False)
        engine._parse_can_frame = lambda frame_str: parse(engine, frame_str)
    engine.connect()
    try:
        adapter.send_frame(0x55, b"\x01")
        assert engine.receive_frame(TIMEOUT).can_id == 0x55
        assert seen == ["t0551" + "01"]
    finally:
        engine.disconnect()


def test_bytes_after_a_reply_reach_the_receive_thread(adapter, engines):
    # The adapter answers the open command and, in the same write, a frame
    # already on the bus: the frame must not be lost with the reply.
    adapter.answers["ON"] = "#\r" + frame_line(0x42, b"\x07") + "\r"
    engine = engines(adapter.port)
    engine.connect()
    frame = engine.receive_frame(TIMEOUT)
    assert frame is not None and frame.can_id == 0x42 and frame.data == [7]


@pytest.mark.parametrize("dialect", ["feedback", "silent"])
def test_an_endless_time_out_means_no_limit(engines, monkeypatch, dialect):
    with SlcanAdapter(dialect=dialect) as adapter:
        engine = engines(adapter.port, timeout=float("inf"))
        engine.connect()
        assert engine.is_open and engine.serial.timeout is None and engine.serial.write_timeout is None
        adapter.send_frame(0x10)
        assert engine.receive_frame(float("inf")).can_id == 0x10
        assert engine.receive_frame(0) is None


def test_reports_between_frames_see_the_frames_before_them_queued(adapter, engines):
    engine = engines(adapter.port, enable_feedback=False)
    seen = []
    engine.on_error_received = lambda report: seen.append([f.can_id for f in engine.receive_queue])
    engine.on_bus_load = lambda load: seen.append(load)
    engine.connect()
    adapter.send(frame_line(0x1, b"\x01") + "\r" + "E00000000\r" + frame_line(0x2) + "\rL42\r"
                 + frame_line(0x3) + "\r")
    assert wait_until(lambda: len(seen) == 2)
    got = [engine.receive_frame(TIMEOUT) for _ in range(3)]
    assert [f.can_id for f in got] == [1, 2, 3] and got[0].data == [1]
    assert seen == [[1], 42]
