"""The motor bus link of hand.tavuhand.motor: records, frames, connection,
send and receive paths, reassembly, reply decoding and the response API."""
import contextlib
import dataclasses
import errno
import gc
import logging
import math
import os
import queue
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time
import weakref

import pytest

from fakes import can_bridge as fake_can
from fakes.motor_board import build_frame, crc16_ccitt_false, info_reply_id
from fakes.tavu_motor import connected_motor
from hand.tavuhand import motor as motor_module
from hand.tavuhand.motor import Command, CommandType, Motor, Response, ResponseType
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, child_log_setup, ended, finishes, wait_until

HEAD = b"\x55\xAA\x00\x14"


# ---------------------------------------------------------------------------
# fixtures and helpers

@pytest.fixture
def logs():
    """Every record the motor logger writes during the test (DEBUG and up)."""
    logger = motor_module.logger
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Collect(level=logging.DEBUG)
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield records
    logger.removeHandler(handler)
    logger.setLevel(old_level)


def messages(records, level=None):
    return [r.getMessage() for r in records if level is None or r.levelno == level]


@pytest.fixture
def connected(board):
    """A Motor connected to the fake board; disconnected afterwards."""
    with connected_motor(board.port, send_interval=0.002) as motor:
        yield motor


def info_frame(index, device, payload=bytes(8)):
    return build_frame(info_reply_id(index, device), payload)


class FakePort:
    """A serial port object whose write fails `fail` times with `error`."""

    def __init__(self, fail=0, error=OSError("port gone")):
        self.fail = fail
        self.error = error
        self.writes = []
        self.attempts = []
        self.resets = 0
        self.is_open = True

    def reset_output_buffer(self):
        self.resets += 1

    def write(self, data):
        self.attempts.append(time.monotonic())
        if self.fail:
            self.fail -= 1
            raise self.error
        self.writes.append((time.monotonic(), bytes(data)))
        return len(data)

    def flush(self):
        pass

    def close(self):
        self.is_open = False


def online_motor(port=None, **options):
    """A Motor marked connected on a fake port, without workers."""
    motor = Motor("fake", **options)
    motor.serial = port if port is not None else FakePort()
    motor.connected = True
    return motor


# ---------------------------------------------------------------------------
# records and constants

def test_command_and_response_kinds():
    assert len(CommandType) == 42 and len(ResponseType) == 13
    assert [k.name for k in CommandType][:3] == ["ENABLE_MOTOR", "ENABLE_ALL_MOTORS", "ENABLE_MOTORS_BROADCAST"]
    assert list(CommandType)[-1] is CommandType.CONFIG_INFO_06_R
    assert all(k.value == k.name.lower() for k in CommandType if k is not CommandType.CONFIG_BUAD_RATE)
    assert CommandType("config_baud_rate") is CommandType.CONFIG_BUAD_RATE
    with pytest.raises(KeyError):
        CommandType["CONFIG_BAUD_RATE"]
    assert list(ResponseType)[5] is ResponseType.ERROR_RESPONSE
    assert all(k.value == k.name.lower() for k in ResponseType)
    assert CommandType.__doc__ == "命令类型枚举" and ResponseType.__doc__ == "响应类型枚举"


def test_class_constants():
    assert Motor.FRAME_HEAD == HEAD and Motor.STD_FRAME_LEN == 20
    assert Motor.CONFIG_REBOOT == 0 and CommandType.CONFIG_REBOOT.value == "config_reboot"
    assert (Motor.CONFIG_INFO_03_R, Motor.CONFIG_READ_FLASH) == (12, 14)
    names = [k.name for k in CommandType if k.name.startswith("CONFIG_")]
    assert sorted(getattr(Motor, n) for n in names) == list(range(28))
    assert Motor.STATUS_PULL_ID == Motor.CONFIG_FUNC_ID == 0xA0
    assert Motor.ENABLE_BROADCAST_HEAD == Motor.ENABLE_BROADCAST_HEAD1 == b"\x55\xB1"
    assert (Motor.SLCAN_TX_ID, Motor.SLCAN_RX_ID, Motor.DEVICE_BOARDCASE_ID) == (0x7F0, 0x7F1, 0xFF)
    assert (Motor.CONFIG_MODE_NONE, Motor.CONFIG_MODE_SPD, Motor.CONFIG_MODE_POS) == (0, 1, 2)
    assert Motor.__doc__ == "电机控制基类" and Motor.__bases__ == (object,)


def test_records():
    command = Command("jog_motor_0", CommandType.JOG_MOTOR, {"motor_id": 1}, 1.5)
    assert (command.callback, command.timeout) == (None, 5.0)
    assert command == Command(id="jog_motor_0", type=CommandType.JOG_MOTOR, data={"motor_id": 1}, timestamp=1.5)
    with pytest.raises(TypeError):
        hash(command)
    with pytest.raises(TypeError):
        Response(ResponseType.ERROR_RESPONSE, {}, 0.0)
    assert [f.name for f in dataclasses.fields(Response)] == ["type", "data", "timestamp", "raw_data"]
    assert repr(Response(ResponseType.CONFIG_RESPONSE, {}, 1.0, b"")).startswith("Response(type=")


def test_module_loads_without_can_bridge():
    code = textwrap.dedent("""
        import sys, threading
        sys.modules["hand.can_utils.can_bridge"] = None   # import fails with ImportError
        from hand.tavuhand import motor
        assert motor._CAN_BRIDGE_AVAILABLE is False
        assert not any(hasattr(motor, n) for n in ("CANBridge", "CAN_BOX_TYPE", "CANConnectionError"))
        assert threading.active_count() == 1
        m = motor.Motor("/nonexistent/port")
        assert m.connect() is False
        try:
            motor.Motor("x", use_slcan=True)
        except ImportError as e:
            assert str(e) == "SLCAN 模式需要 can_utils.can_bridge，请确保已安装 python-can"
        else:
            raise AssertionError("no ImportError")
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", child_log_setup() + code], capture_output=True, text=True,
                            timeout=SUBPROCESS_TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---------------------------------------------------------------------------
# frames and CRC

@pytest.mark.parametrize("can_id, data, expected", [
    (0xA0, b"\x01\x01", "55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"),
    (0xF0, b"\x03\x00\x01", "55 AA 00 14 F0 00 00 00 03 00 01 00 00 00 00 00 3D 27 00 00"),
    (1, b"", "55 AA 00 14 01 00 00 00 00 00 00 00 00 00 00 00 8C 87 00 00"),
    (0xA0, bytes(range(1, 11)), "55 AA 00 14 A0 00 00 00 01 02 03 04 05 06 07 08 09 0A 90 AE 00 00"),
    (1.9, b"", "55 AA 00 14 01 00 00 00 00 00 00 00 00 00 00 00 8C 87 00 00"),
])
def test_build_frame(can_id, data, expected):
    assert Motor("x")._build_frame(can_id, data) == bytes.fromhex(expected)


def test_build_frame_matches_reference():
    import random
    rng = random.Random(7)
    motor = Motor("x")
    for _ in range(200):
        can_id = rng.randrange(1 << 32)
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(9)))
        assert motor._build_frame(can_id, data) == build_frame(can_id, data)


def test_crc():
    motor = Motor("x")
    assert motor._calculate_crc16_ccitt_false(b"123456789") == 0x29B1
    assert motor._calculate_crc16_ccitt_false(b"") == 0xFFFF
    assert len(motor.crc16_table) == 256
    assert [motor.crc16_table[i] for i in (0, 1, 128, 255)] == [0, 0x1021, 0x9188, 0x1EF0]


def test_crc_and_frame_at_every_length():
    """The CRC takes four bytes per step and the rest one by one: every data
    length, and frames with more than eight data bytes, match the byte-wise
    reference."""
    motor = Motor("x")
    data = bytes((i * 37 + 11) & 0xFF for i in range(41))
    for n in range(len(data) + 1):
        assert motor._calculate_crc16_ccitt_false(data[:n]) == crc16_ccitt_false(data[:n])
        assert motor._build_frame(0x12345678 + n, data[:n]) == build_frame(0x12345678 + n, data[:n])


@pytest.mark.parametrize("call, error", [
    (lambda m: m._build_frame(-1, b""), struct.error),
    (lambda m: m._build_frame(1 << 32, b""), struct.error),
    (lambda m: m._build_frame(1 << 70, b""), struct.error),
    (lambda m: m._build_frame("1", b""), TypeError),
    (lambda m: m._build_frame(1, bytearray(2)), TypeError),
    (lambda m: m._calculate_crc16_ccitt_false(bytearray(b"1")), TypeError),
])
def test_frame_argument_errors(call, error):
    with pytest.raises(error):
        call(Motor("x"))


# ---------------------------------------------------------------------------
# construction

@pytest.mark.parametrize("options, attribute, expected", [
    ({}, "max_receive_buffer_size", 1024),
    ({"max_receive_buffer_size": 100}, "max_receive_buffer_size", 256),
    ({"max_receive_buffer_size": 5000}, "max_receive_buffer_size", 5000),
    ({"receive_buffer_debug_preview": 0}, "_receive_buffer_debug_preview", 8),
    ({}, "_receive_buffer_debug_preview", 64),
    ({"receive_buffer_trim_interval": 0}, "receive_buffer_trim_interval", 0.0),
    ({}, "receive_buffer_trim_interval", 5.0),
    ({}, "send_interval", 0.003),
    ({}, "motor_count", 15),
    ({"motor_count": 16, "no_such_option": 1}, "motor_count", 16),
])
def test_construction_options(options, attribute, expected):
    value = getattr(Motor("COM9", **options), attribute)
    assert value == expected and type(value) is type(expected)


def test_construction_defaults(logs):
    motor = Motor()
    assert (motor.port, motor.baudrate, motor.serial, motor.connected, motor.can_bridge) == ("COM4", 256000, None, False, None)
    assert (motor.running, motor.send_thread, motor.receive_thread, motor.command_counter) == (False, None, None, 0)
    assert type(motor.lock) is type(threading.Lock()) and type(motor.buffer_lock) is type(threading.Lock())
    assert type(motor.command_queue) is queue.Queue and type(motor.receive_buffer) is bytearray
    assert motor.response_callbacks == {} and motor._last_receive_buffer_trim_ts == 0.0
    assert not any(name.startswith("slcan_") for name in vars(motor))
    Motor("COM4", send_interval=0.01)
    assert messages(logs, logging.INFO) == ["Motor 初始化 - 发送间隔: 0.003s (3.00ms)",
                                            "Motor 初始化 - 发送间隔: 0.01s (10.00ms)"]


@pytest.mark.parametrize("args", [(5,), ("COM4", "9600"), (None,)])
def test_construction_type_errors(args):
    with pytest.raises(TypeError):
        Motor(*args)


NAN = float("nan")


def test_settings_refuse_nan():
    for option in ("send_interval", "receive_buffer_trim_interval"):
        with pytest.raises(ValueError, match=f"^{option} must not be NaN$"):
            Motor("x", **{option: NAN})
    motor = Motor("x")
    with pytest.raises(ValueError, match="^trim_interval_sec must not be NaN$"):
        motor.configure_receive_buffer(512, NAN, 16)
    assert (motor.max_receive_buffer_size, motor.receive_buffer_trim_interval,
            motor._receive_buffer_debug_preview) == (1024, 5.0, 64)


@pytest.mark.parametrize("interval, message", [(NAN, "must not be NaN"), (math.inf, "must be finite"),
                                               (1e300, "must be at most 1e9 seconds")])
def test_send_interval_set_later_to_a_pause_without_end_sends_nothing(interval, message):
    port = FakePort()
    motor = online_motor(port)
    motor.send_interval = interval
    with pytest.raises(RuntimeError, match=f"^发送数据失败: send_interval {message}$"):
        motor._send_raw(build_frame(1))
    assert port.writes == []


def test_slcan_construction(monkeypatch):
    fake_can.install(monkeypatch, motor_module)
    motor = Motor("COM7", use_slcan=True, slcan_tty_baudrate=115200)
    bridge = fake_can.CANBridge.instances[-1]
    assert motor.can_bridge is bridge and not bridge.is_connected
    assert bridge.options == {
        "box_type": fake_can.CAN_BOX_TYPE.SLCAN, "channel": "COM7", "tty_baudrate": 115200,
        "arbitration_bitrate": 1000000, "data_bitrate": 2000000, "canfd_mode": True,
        "enable_feedback": False, "slcan_backend": "native"}
    with pytest.raises(ValueError, match="slcan_backend="):
        Motor("COM7", use_slcan=True, slcan_backend="rust")


# ---------------------------------------------------------------------------
# connect and disconnect

def test_connect_missing_port(logs):
    motor = Motor("/nonexistent/ttyX")
    assert motor.connect() is False
    assert (motor.serial, motor.connected, motor.running, motor.send_thread) == (None, False, False, None)
    assert messages(logs, logging.INFO)[-1].startswith("连接失败: ")


def test_connect_disconnect_reconnect(board, logs):
    motor = Motor(board.port, send_interval=0.002)
    motor.disconnect()  # before any connect: nothing to stop, no port touched
    assert messages(logs)[-1] == "通信线程已停止" and motor.connected is False

    assert motor.connect() is True
    first_port, workers = motor.serial, (motor.send_thread, motor.receive_thread)
    assert first_port.is_open and all(t.is_alive() and t.daemon for t in workers)
    assert (first_port.timeout, first_port.write_timeout, first_port.baudrate) == (0.05, 0.05, 256000)

    # connecting again closes the open port first and starts no further workers
    assert motor.connect() is True
    assert not first_port.is_open and motor.serial is not first_port and motor.serial.is_open
    assert (motor.send_thread, motor.receive_thread) == workers

    motor.disconnect()
    assert (motor.serial, motor.connected, motor.running) == (None, False, False)
    # disconnect joins each worker for a bounded time; a busy machine may need longer
    assert all(ended(t) for t in workers)

    # commands queued while disconnected are sent after the reconnect
    frame = build_frame(0xB1, b"\xFF\x01")
    motor.command_queue.put(Command("c_0", CommandType.JOG_MOTOR, {}, 0.0))
    motor._execute_jog_motor = lambda command: motor._send_raw(frame)
    assert motor.connect() is True
    assert motor.send_thread not in workers
    assert board.wait_for_frames(1)[0].raw == frame
    motor.disconnect()


def test_serial_class_is_looked_up_when_connecting(monkeypatch):
    made = []

    def fake_serial(**settings):
        made.append(settings)
        return FakePort()

    monkeypatch.setattr(motor_module.serial, "Serial", fake_serial)
    motor = Motor("COM5", 115200)
    assert motor.connect() is True
    motor.disconnect()
    assert made == [{"port": "COM5", "baudrate": 115200, "timeout": 0.05, "write_timeout": 0.05}]


def test_reconnect_waits_for_a_lingering_worker(board, logs):
    """A send worker that outlived disconnect()'s wait still holds the link: connect() starts
    no second one beside it. The SDK's own record of its workers tells, not Thread.is_alive()."""
    motor = Motor(board.port)
    release, inside = threading.Event(), threading.Event()

    def stuck(command):
        inside.set()
        release.wait(TIMEOUT)

    motor._execute_jog_motor = stuck
    assert motor.connect() is True
    motor.jog_motor(1, 1)
    assert inside.wait(TIMEOUT)
    motor.disconnect()
    worker = motor.send_thread
    assert worker.is_alive()
    started = time.monotonic()
    assert motor.connect() is False
    assert time.monotonic() - started >= 0.9
    assert messages(logs, logging.INFO)[-1] == "连接失败: 上一次连接的通信线程仍未结束"
    assert motor.send_thread is worker and motor.connected is False
    release.set()
    assert ended(worker)
    assert motor.connect() is True
    motor.disconnect()


def test_slcan_connect_and_failure(monkeypatch, logs):
    fake_can.install(monkeypatch, motor_module)
    motor = Motor("COM7", use_slcan=True)
    bridge = motor.can_bridge
    bridge.fail_connect = "adapter missing"
    assert motor.connect() is False
    assert messages(logs, logging.INFO)[-1] == "SLCAN 连接失败: adapter missing"
    assert motor.connected is False and motor.running is False
    bridge.fail_connect = None
    assert motor.connect() is True and bridge.is_connected and motor.serial is None
    motor.disconnect()
    assert motor.can_bridge is bridge and not bridge.is_connected and bridge.close_calls == 1


# ---------------------------------------------------------------------------
# dispatch

EXECUTORS = {
    "ENABLE_MOTOR": "_execute_enable_motor", "ENABLE_ALL_MOTORS": "_execute_enable_all_motors",
    "ENABLE_MOTORS_BROADCAST": "_execute_enable_motors_broadcast",
    "ENABLE_ALL_MOTORS_BROADCAST": "_execute_enable_all_motors_broadcast",
    "SET_MOTOR_ANGLE": "_execute_set_motor_angle", "GET_MOTOR_ANGLE": "_execute_get_motor_angle",
    "JOG_MOTOR": "_execute_jog_motor", "EMERGENCY_STOP": "_execute_emergency_stop",
    "GET_MOTOR_STATUS": "_execute_get_motor_status", "GET_ALL_MOTOR_STATUS": "_execute_get_all_motor_status",
    "GET_ALL_MOTOR_ANGLE": "_execute_get_all_motor_angle",
    "SET_MOTOR_ANGLES_BROADCAST": "_execute_set_motor_angles_broadcast",
    "SET_MOTOR_SPEEDS_BROADCAST": "_execute_set_motor_speeds_broadcast",
    "SET_MOTOR_CURRENTS_BROADCAST": "_execute_set_motor_currents_broadcast",
}


def expected_executor(kind):
    if kind.name in EXECUTORS:
        return EXECUTORS[kind.name]
    return "_execute_config_get_command" if kind.name.startswith("CONFIG_INFO_") else "_execute_config_set_command"


def recording_motor():
    calls = []

    def recorder(name):
        return lambda self, command: calls.append((name, command))

    names = set(EXECUTORS.values()) | {"_execute_config_set_command", "_execute_config_get_command"}
    cls = type("Recording", (Motor,), {name: recorder(name) for name in names})
    return cls("x"), calls


@pytest.mark.parametrize("kind", list(CommandType), ids=lambda k: k.name)
def test_dispatch_table(kind, logs):
    motor, calls = recording_motor()
    logs.clear()
    command = Command("c_1", kind, {}, 0.0)
    motor._execute_command(command)
    assert calls == [(expected_executor(kind), command)]
    assert messages(logs, logging.INFO) == ["执行命令: " + kind.value]
    assert motor.response_queue.empty()


def test_dispatch_failure_and_unknown_kind(logs):
    class Failing(Motor):
        def _execute_jog_motor(self, command):
            raise ValueError("无效的方向值: 5")

    motor = Failing("x")
    motor._execute_command(Command("jog_motor_3", CommandType.JOG_MOTOR, {"direction": 5}, 0.0))
    response = motor.response_queue.get_nowait()
    assert response.type is ResponseType.ERROR_RESPONSE and response.raw_data == b""
    assert list(response.data.items()) == [("error", "无效的方向值: 5"), ("command_id", "jog_motor_3")]
    assert abs(response.timestamp - time.time()) < 5
    assert messages(logs, logging.INFO)[-2:] == ["执行命令: jog_motor", "执行命令失败: 无效的方向值: 5"]

    motor._execute_command(Command("x_1", ResponseType.ERROR_RESPONSE, {}, 0.0))
    assert messages(logs, logging.INFO)[-1] == "未知命令类型: ResponseType.ERROR_RESPONSE"
    assert motor.response_queue.empty()


def test_send_worker_survives_bad_items_and_stops_on_none(connected, board, logs):
    frame = build_frame(0xF0, b"\x01")
    connected._execute_jog_motor = lambda command: connected._send_raw(frame)
    connected.command_queue.put("not a command")
    connected.command_queue.put(Command("jog_motor_0", CommandType.JOG_MOTOR, {}, 0.0))
    assert board.wait_for_frames(1)[0].raw == frame
    assert any(m.startswith("发送线程错误: ") for m in messages(logs, logging.ERROR))
    assert connected.response_queue.empty()

    connected.command_queue.put(None)
    assert wait_until(lambda: not connected.send_thread.is_alive())
    # No send worker is left to write a stop: the link is down with it.
    assert connected.running is False and connected.connected is False
    with pytest.raises(RuntimeError, match="未连接到电机控制系统"):
        connected.emergency_stop()
    connected.command_queue.put(Command("jog_motor_1", CommandType.JOG_MOTOR, {}, 0.0))
    assert connected.command_queue.qsize() == 1  # no worker left to take it


# ---------------------------------------------------------------------------
# raw send

def test_send_raw_on_the_wire(connected, board, logs):
    frame = build_frame(0xA0, b"\x05\x0D")
    connected._send_raw(bytearray(frame))   # a byte array is accepted and copied
    assert board.wait_for_frames(1)[0].raw == frame
    assert "发送数据: " + frame.hex(" ").upper() in messages(logs, logging.DEBUG)
    with pytest.raises(TypeError, match="frame"):
        connected._send_raw(list(frame))


def test_burst_without_pause_reaches_the_far_end_whole(board):
    """Frames written back to back, faster than the board reads them, all
    arrive: the send routine never throws away output it wrote itself."""
    frames = [build_frame(0x100 + i, struct.pack("<H", i)) for i in range(400)]
    with connected_motor(board.port, send_interval=0) as motor:
        for frame in frames:
            motor._send_raw(frame)
        got = board.wait_for_frames(len(frames))
    assert [f.raw for f in got] == frames and board.junk == 0


def test_send_raw_copies_a_byte_array():
    seen = []

    class Sniff(FakePort):
        def write(self, data):
            seen.append(data)
            return super().write(data)

    motor = online_motor(Sniff(), send_interval=0)
    frame = bytearray(build_frame(1, b""))
    motor._send_raw(frame)
    frame[4] = 9
    assert type(seen[0]) is bytes and seen[0][4] == 1


def test_send_raw_not_connected():
    motor = Motor("x")
    with pytest.raises(RuntimeError, match="^未连接到电机控制系统$"):
        motor._send_raw(build_frame(1))
    assert not motor.lock.locked()


def test_send_raw_without_port():
    motor = online_motor()
    motor.serial = None
    with pytest.raises(RuntimeError, match="^发送数据失败: 串口未初始化$"):
        motor._send_raw(build_frame(1))
    assert not motor.lock.locked()


@pytest.mark.parametrize("fail, error, attempts, outcome", [
    (1, OSError("io"), 2, None),
    (2, OSError("io"), 3, None),
    (3, OSError("io"), 3, "发送数据失败: io"),
    (1, ValueError("bad"), 1, "发送数据失败: bad"),
])
def test_send_raw_retries(fail, error, attempts, outcome):
    port = FakePort(fail, error)
    motor = online_motor(port, send_interval=0)
    start = time.monotonic()
    if outcome is None:
        motor._send_raw(build_frame(1))
        assert len(port.writes) == 1
    else:
        with pytest.raises(RuntimeError) as info:
            motor._send_raw(build_frame(1))
        assert str(info.value) == outcome
    assert len(port.attempts) == attempts and port.resets == 0   # nothing written is thrown away
    waits = [0.0, 0.02, 0.06][attempts - 1]
    assert time.monotonic() - start >= waits * 0.95


def test_send_raw_serial_exception_retried():
    import serial
    port = FakePort(1, serial.SerialTimeoutException("Write timeout"))
    online_motor(port, send_interval=0)._send_raw(build_frame(1))
    assert len(port.attempts) == 2


def test_send_lock_spaces_frames_from_two_threads():
    port = FakePort()
    motor = online_motor(port, send_interval=0.05)
    threads = [threading.Thread(target=motor._send_raw, args=(build_frame(i),)) for i in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    (t1, _), (t2, _) = port.writes
    assert t2 - t1 >= 0.049


def test_send_raw_slcan(monkeypatch):
    fake_can.install(monkeypatch, motor_module)
    motor = Motor("COM7", use_slcan=True, send_interval=0)
    motor.can_bridge.connect()
    motor.connected = True
    frame = build_frame(0xA0, b"\x01\x01")
    motor._send_raw(frame)
    assert motor.can_bridge.sent == [{"datas": [list(frame)], "transmit_can_num": 1, "ext_flag": 0,
                                      "ids": [0x7F0], "brs": True}]
    motor.can_bridge.close()
    with pytest.raises(RuntimeError, match="^发送数据失败: CAN bus is not connected$"):
        motor._send_raw(frame)


def test_precise_sleep():
    motor = Motor("x")
    for duration in (0, -3600):  # no pause at all, however negative
        assert finishes(lambda: motor._precise_sleep(duration)) is None
    start = time.perf_counter()
    motor._precise_sleep(0.0005)
    assert time.perf_counter() - start >= 0.0005
    with pytest.raises(TypeError):
        motor._precise_sleep("0.1")


# ---------------------------------------------------------------------------
# receive worker

def test_reply_from_the_board_reaches_queue_and_callbacks(connected, board):
    seen = []
    connected.add_response_callback(ResponseType.CONFIG_INFO_01_RESPONSE, seen.append)
    connected._send_raw(build_frame(0xA0, b"\x03\x01"))   # information 01 read of motor 3
    response = connected.get_response(TIMEOUT)
    assert response.type is ResponseType.CONFIG_INFO_01_RESPONSE
    assert response.raw_data == info_frame(1, 3, board.motors[3].info_payload(1))
    assert (response.data["device_id"], response.data["temp"], response.data["angle"],
            response.data["bus_voltage"]) == (3, 25, 4.0, 24.0)
    # The receive worker queues a response before it calls the callbacks.
    assert wait_until(lambda: seen) and seen == [response]


def test_split_and_noisy_stream(connected, board):
    frames = [info_frame(1, d, board.motors[d].info_payload(1)) for d in (1, 2, 3)]
    stream = b"\x00\x13" + frames[0] + frames[1] + frames[2]
    for i in range(0, len(stream), 7):
        board.send(stream[i:i + 7])
        time.sleep(0.003)
    got = [connected.get_response(TIMEOUT) for _ in frames]
    assert [r.raw_data for r in got] == frames


def test_serial_port_that_goes_away_leaves_the_motor_idle(board, logs):
    with connected_motor(board.port, send_interval=0) as motor:
        board.hang_up()
        cpu, wall = time.process_time(), time.monotonic()
        assert motor.get_response(0.3) is None
        # The receive worker reports the dead port at its error pace, not in a busy loop.
        assert wait_until(lambda: sum(m.startswith("接收线程错误: ") for m in messages(logs, logging.ERROR)) >= 3)
        assert (time.process_time() - cpu) / (time.monotonic() - wall) < 0.5
        cid = motor.jog_motor(3, 0)
        response = motor.get_response(TIMEOUT)
        assert response.type is ResponseType.ERROR_RESPONSE and response.data["command_id"] == cid
        assert response.data["error"].startswith("发送数据失败: ")
    assert not motor.connected and ended(motor.receive_thread)


def test_slcan_receive(monkeypatch, logs):
    fake_can.install(monkeypatch, motor_module)
    motor = Motor("COM7", use_slcan=True)
    assert motor.connect()
    try:
        bridge = motor.can_bridge
        frame = info_frame(2, 5)
        bridge.inject(0x7F0, frame)        # not the reply id
        bridge.inject(0x7F1, b"")          # no data
        bridge.inject(0x7F1, frame)
        response = motor.get_response(TIMEOUT)
        assert response.type is ResponseType.CONFIG_INFO_02_RESPONSE and response.raw_data == frame
        assert [m for m in messages(logs, logging.DEBUG) if m.startswith("接收数据: ")] == \
            ["接收数据: " + frame.hex(" ").upper()]

        # a replied request travels end to end through the bridge
        motor._send_raw(build_frame(0xA0, b"\x04\x01"))
        assert motor.get_response(TIMEOUT).data["device_id"] == 4

        bridge.is_connected = False        # the adapter went away: logged at every try, 0.1 s apart
        assert wait_until(lambda: messages(logs, logging.ERROR).count(
            "接收线程错误: CAN bus is not connected") >= 2)
        bridge.is_connected = True         # and is back: the worker went on
        bridge.inject(0x7F1, frame)
        assert motor.get_response(TIMEOUT).raw_data == frame
        # The failure repeated on every receive until then, and was logged each time.
        assert messages(logs, logging.ERROR).count("接收线程错误: CAN bus is not connected") >= 1
    finally:
        motor.disconnect()


# ---------------------------------------------------------------------------
# buffer upkeep

def buffer_motor(content, **options):
    motor = Motor("x", **options)
    motor.receive_buffer[:] = content
    return motor


@pytest.mark.parametrize("content, cap, interval, kept, log", [
    (b"\x01" * 10 + HEAD + b"\x00" * 16, 1024, 5.0, HEAD + b"\x00" * 16,
     "接收缓冲区定期清理: 丢弃帧头前 10 字节无效前缀"),
    (bytes(1500), 1024, 5.0, bytes(512), "接收缓冲区无有效帧头且超过上限，定期丢弃最旧 988 字节，保留尾部 512 字节"),
    (bytes(400), 300, 5.0, bytes(300), "接收缓冲区无有效帧头且超过上限，定期丢弃最旧 100 字节，保留尾部 300 字节"),
    (bytes(900), 1024, 5.0, bytes(900), None),
    (b"\x01" * 10 + HEAD, 1024, 0, b"\x01" * 10 + HEAD, None),
    (b"\x01" * 10 + HEAD, 1024, -1, b"\x01" * 10 + HEAD, None),
])
def test_periodic_resync(content, cap, interval, kept, log, logs):
    motor = buffer_motor(content, max_receive_buffer_size=cap, receive_buffer_trim_interval=interval)
    logs.clear()
    motor._receive_buffer_periodic_resync_locked()
    assert bytes(motor.receive_buffer) == kept
    assert messages(logs, logging.DEBUG) + messages(logs, logging.WARNING) == ([log] if log else [])
    # within the interval nothing happens, even with noise in front
    motor.receive_buffer[:] = b"\x01" + HEAD
    motor._receive_buffer_periodic_resync_locked()
    assert bytes(motor.receive_buffer) == b"\x01" + HEAD


@pytest.mark.parametrize("heads, size, kept_from, log", [
    ((), 1024, 0, None),
    ((100, 1080), 1100, 1080, "接收缓冲区长度 1100 超过上限 1024，已截断至 20 字节"),
    ((50,), 1100, 76, "接收缓冲区长度 1100 超过上限 1024 且无帧头，已保留尾部 1024 字节"),
])
def test_enforce_max(heads, size, kept_from, log, logs):
    content = bytearray(size)
    for h in heads:
        content[h:h + 4] = HEAD
    motor = buffer_motor(content)
    motor._receive_buffer_enforce_max_locked()
    assert motor.receive_buffer == content[kept_from:]
    assert messages(logs, logging.WARNING) == ([log] if log else [])


def test_buffer_settings_and_status(logs):
    motor = Motor("x")
    logs.clear()
    assert motor.get_buffer_status() == {
        "receive_buffer_size": 0, "max_receive_buffer_size": 1024, "receive_buffer_trim_interval": 5.0,
        "command_queue_size": 0, "response_queue_size": 0}
    motor.configure_receive_buffer(100, 2, 3)
    assert (motor.max_receive_buffer_size, motor.receive_buffer_trim_interval,
            motor._receive_buffer_debug_preview) == (256, 2.0, 8)
    motor.configure_receive_buffer(max_size=2048.9)
    assert motor.max_receive_buffer_size == 2048
    with pytest.raises(TypeError):
        motor.configure_receive_buffer("4096", 1.0)
    motor.configure_receive_buffer()
    assert (motor.max_receive_buffer_size, motor.receive_buffer_trim_interval) == (2048, 2.0)
    assert logs == []
    motor.receive_buffer += b"abc"
    motor.clear_receive_buffer()
    assert motor.receive_buffer == b"" and messages(logs) == ["接收缓冲区已清空"]


# ---------------------------------------------------------------------------
# frame reassembly

def frame_n(n):
    return info_frame(1, n)


F1, F2, F3 = frame_n(1), frame_n(2), frame_n(3)
BAD1 = F1[:16] + bytes([F1[16] ^ 1]) + F1[17:]  # F1 with a wrong CRC
# An information-01 reply of motor 2 whose payload holds the frame head:
# angle raw 0xAA55 and bus voltage 40 V (raw 0x1400).
P2 = info_frame(1, 2, struct.pack("<BBBBhh", 1, 0, 123, 75, 0xAA55 - 0x10000, 40 * 128))
assert HEAD in P2[4:]


def frame_recording_motor():
    """An unconnected Motor that records every frame its reassembly hands out
    (and decodes none); returns it and the list of frames."""
    seen = []

    class Recording(Motor):
        def _parse_single_frame(self, frame_data):
            seen.append(frame_data)
            return []

    return Recording("x"), seen


@pytest.mark.parametrize("content, delivered, left", [
    (b"", [], b""),
    (b"\x55\xAA\x00", [], b"\x55\xAA\x00"),
    (F1, [F1], b""),
    (b"\x01\x02\x03" + F1, [F1], b""),
    (F1 + F2[:3], [F1], F2[:3]),                  # the start of a next head stays
    (F1 + b"\x09" + F2[:2], [F1], F2[:2]),
    (F1 + F2[:4], [F1], F2[:4]),
    (F1 + F2[:8], [F1], F2[:8]),
    (F1 + b"\x01" * 25, [F1], b""),               # stray bytes after the last frame go
    (F1[:10] + F2 + F3, [F2, F3], b""),           # a short segment is dropped, the walk goes on
    (F1 + b"\x07" + F2, [F1, F2], b""),          # a long segment gives its first 20 bytes when their CRC is right
    (F1 + b"\x07" * 5 + F2 + F3, [F1, F2, F3], b""),
    (BAD1 + b"\x07" + F2, [F2], b""),              # else it is dropped
    (BAD1 + F2, [BAD1, F2], b""),                  # exactly 20 bytes go on whatever their CRC
    (b"\x00" * 5 + F1 + F2 + F3[:8], [F1, F2], F3[:8]),
    (P2, [P2], b""),                               # a payload that holds the head
    (F1 + P2 + F3, [F1, P2, F3], b""),
    (P2[:16], [], P2[:16]),                        # incomplete: it waits, inner head and all
    (F1[:19] + F2, [F2], b""),                     # a frame cut short, the next begun inside its 20 bytes
    (F1[:9] + F1[10:] + F2, [F2], b""),
    (F1[:19] + F2[:1], [], F1[:19] + F2[:1]),      # the next head may still complete
    (BAD1 + F2[:2], [], BAD1 + F2[:2]),
])
def test_reassembly(content, delivered, left):
    motor, seen = frame_recording_motor()
    motor.receive_buffer[:] = content
    motor._process_receive_buffer()
    assert seen == delivered and bytes(motor.receive_buffer) == left


@pytest.mark.parametrize("reads, delivered", [
    ((F1[:19] + F2[:1], F2[1:]), [F2]),            # a cut frame, then a reply split after its first byte
    ((F1[:9] + F1[10:] + F2[:1], F2[1:] + F3), [F2, F3]),
    ((F1 + P2[:14], P2[14:] + F3), [F1, P2, F3]),  # the inner head arrives before the rest of its frame
    ((BAD1 + F2[:2], F2[2:]), [BAD1, F2]),         # the head right after a bad frame completes
    ((BAD1 + F2[:2], b"\x13"), [BAD1]),             # ... or turns out to be none
])
def test_reassembly_across_reads(reads, delivered):
    motor, seen = frame_recording_motor()
    for chunk in reads:
        motor.receive_buffer += chunk
        motor._process_receive_buffer()
    assert seen == delivered


def test_reply_holding_the_frame_head_from_the_board(connected, board):
    board.motors[2] = dataclasses.replace(board.motors[2], angle_raw=0xAA55 - 0x10000, bus_voltage_raw=40 * 128)
    connected._send_raw(build_frame(0xA0, b"\x02\x01"))   # information 01 read of motor 2
    connected._send_raw(build_frame(0xA0, b"\xFF\x01"))   # ... and of every motor
    got = [connected.get_response(TIMEOUT) for _ in range(16)]
    assert [r.data["device_id"] for r in got] == [2] + list(range(1, 16))
    for response in (got[0], got[2]):
        assert response.raw_data == P2
        assert (response.data["angle"], response.data["bus_voltage"]) == ((0xAA55 - 0x10000) / 128, 40.0)


def test_reassembly_logs_dropped_segment_and_preview(logs):
    motor = buffer_motor(F1[:10] + F2 + F3[:9])
    motor._process_receive_buffer()
    debug = messages(logs, logging.DEBUG)
    assert debug[0] == "丢弃长度异常的数据段 (10 字节): " + F1[:10].hex(" ").upper()
    assert debug[1] == "处理完整帧: " + F2.hex(" ").upper()
    assert debug[2] == "缓冲区剩余不完整数据: %s (长度: %d)" % (F3[:9].hex(" ").upper(), 9)


@pytest.mark.parametrize("size, expected", [
    (64, "缓冲区剩余不完整数据: %s (长度: %d)"),
    (65, "缓冲区剩余不完整数据: %s ... (共 %d 字节)"),
])
def test_preview(size, expected, logs):
    content = bytes(range(size))
    motor = buffer_motor(content)
    motor._process_receive_buffer()
    record = [r for r in logs if r.levelno == logging.DEBUG][-1]
    assert record.msg == expected and record.args == (content[:64].hex(" ").upper(), size)


@pytest.mark.parametrize("size, warned", [(1024, False), (1025, True)])
def test_no_head_cap(size, warned, logs):
    motor = buffer_motor(bytes(range(256)) * 4 + bytes(size - 1024), receive_buffer_trim_interval=0)
    motor._process_receive_buffer()
    assert len(motor.receive_buffer) == 1024
    assert messages(logs, logging.WARNING) == (["接收缓冲区无帧头且超过上限，仅保留最后 1024 字节"] if warned else [])


def test_delivery_order_and_failing_callback(logs):
    motor = buffer_motor(F1 + F2)
    calls = []

    def broken(response):
        calls.append("broken")
        raise RuntimeError("boom")

    motor.add_response_callback(ResponseType.CONFIG_INFO_01_RESPONSE, broken)
    motor.add_response_callback(ResponseType.CONFIG_INFO_01_RESPONSE, lambda r: calls.append(r.data["device_id"]))
    motor._process_receive_buffer()
    assert calls == ["broken", 1, "broken", 2]
    assert messages(logs, logging.INFO).count("响应回调错误: boom") == 2
    assert [motor.get_response(0).raw_data for _ in range(2)] == [F1, F2]


# ---------------------------------------------------------------------------
# reply decoding

def decoding_motor():
    calls = []

    def decoder(name):
        return lambda self, *args: calls.append((name, args)) or name

    names = [f"_parse_config_info_0{i}_response" for i in range(1, 7)] + ["_parse_config_response"]
    return type("Decoding", (Motor,), {n: decoder(n) for n in names})("x"), calls


@pytest.mark.parametrize("can_id, decoder, args", [
    (0x00010300, "_parse_config_info_01_response", (3,)),
    (0xFF0C0755, "_parse_config_info_03_response", (7,)),
    (0x00110100, "_parse_config_info_04_response", (1,)),
    (0x00180200, "_parse_config_info_05_response", (2,)),
    (0x00190900, "_parse_config_info_06_response", (9,)),
    (0x000200A0, "_parse_config_info_02_response", (0,)),
    (0x000100A0, "_parse_config_info_01_response", (0,)),
    (0x000000A0, "_parse_config_response", (0, 0)),
    (0x800000A0, "_parse_config_response", (0, 0)),
    (0x000801A0, None, None),
    (0x00000001, None, None),
])
def test_reply_routing(can_id, decoder, args, logs):
    motor, calls = decoding_motor()
    logs.clear()
    payload = b"\x05\x02\x00\x00\x00\x00\x00\x00"
    frame = build_frame(can_id, payload)
    result = motor._parse_single_frame(frame)
    if decoder is None:
        assert result == [] and calls == []
    else:
        assert result == [decoder] and calls == [(decoder, args + (payload, frame))]
    assert logs == []


def test_reply_decoding_edges(logs):
    motor, calls = decoding_motor()
    frame = build_frame(0x10300, b"\x01")
    assert motor._parse_single_frame(frame[:16] + b"\xDE\xAD\x00\x00") == ["_parse_config_info_01_response"]
    assert motor._parse_single_frame(frame[:19]) == []
    longer = frame + b"\x01\x02"
    motor._parse_single_frame(longer)
    assert calls[-1][1][-1] == longer
    assert motor._parse_response_data(frame + frame) == ["_parse_config_info_01_response"] * 2
    assert motor._parse_response_data(b"\x55\xAA\x00") == []
    with pytest.raises(TypeError):
        motor._parse_single_frame(bytearray(frame))

    class Broken(Motor):
        def _parse_config_info_01_response(self, *args):
            raise ValueError("bad payload")

    assert Broken("x")._parse_single_frame(frame) == []
    assert messages(logs, logging.INFO)[-1] == "解析单个数据帧失败: bad payload"


# Reply frames of every kind with payloads at the edges of their fields.
REPLY_FRAMES = [
    build_frame(info_reply_id(index, device), payload)
    for index, device, payload in [
        (1, 3, bytes([3, 0, 123, 75, 0, 0x2D, 0, 0x0C])),
        (1, 7, bytes([0xFF, 0xFF, 255, 0, 0xFF, 0xFF, 0x00, 0x80])),
        (2, 1, bytes([0x00, 0x80, 0xFF, 0x7F, 0x30, 0xF8, 0x00, 0x2D])),
        (12, 2, b"\xFF\xFF\x00\x80\xFF\x7F\x01\x00"),
        (17, 4, bytes([5, 4, 3, 2, 0xFF, 0xFF, 0x00, 0x80])),
        (24, 5, bytes([0xFF, 0xFF, 1, 0, 0x00, 0x80, 7, 0])),
        (25, 6, b"\x28\xFF\x00\x00\xFF\xFF\x01\x00"),
    ]
] + [build_frame(0xA0, b"\x01\x02"), build_frame(0xA0, b"\xFF"), build_frame(0x800000A0, b"")]


def test_pass_records_equal_the_decoders_records():
    """The records a reassembly pass builds itself equal, field for field, key
    order and repr included, what the decoder methods make and what Response's
    own __init__ makes."""
    motor = buffer_motor(b"".join(REPLY_FRAMES))
    motor._process_receive_buffer()
    made = [motor.get_response(0) for _ in REPLY_FRAMES]
    assert motor.get_response(0) is None
    for frame, record in zip(REPLY_FRAMES, made):
        [expected] = motor._parse_single_frame(frame)
        assert type(record) is Response
        assert record.raw_data == frame and abs(record.timestamp - time.time()) < 5
        expected.timestamp = record.timestamp
        assert record == expected and repr(record) == repr(expected)
        assert list(record.data) == list(expected.data)
        assert [type(v) for v in record.data.values()] == [type(v) for v in expected.data.values()]
        by_init = Response(record.type, record.data, record.timestamp, record.raw_data)
        assert record == by_init and repr(record) == repr(by_init)
        assert list(vars(record).items()) == list(vars(by_init).items())


def test_pass_uses_replaced_decoders():
    class Own(Motor):
        def _parse_config_info_01_response(self, device_id, config_data, frame_data):
            return Response(ResponseType.ERROR_RESPONSE, {"by": "subclass", "device": device_id}, 0.0, frame_data)

    frames = [info_frame(1, 4), info_frame(2, 5)]
    motor = buffer_motor(b"".join(frames))
    motor.__class__ = Own
    motor._parse_config_info_02_response = lambda *args: Response(ResponseType.ERROR_RESPONSE, {"by": "instance"}, 0.0, b"")
    seen = []
    motor.add_response_callback(ResponseType.ERROR_RESPONSE, lambda r: seen.append(r.data["by"]))
    motor._process_receive_buffer()
    assert seen == ["subclass", "instance"]
    assert motor.get_response(0).data == {"by": "subclass", "device": 4}


class PutRecorder(queue.Queue):
    def put(self, item, block=True, timeout=None):
        self.calls = getattr(self, "calls", 0) + 1
        super().put(item, block, timeout)


class ListSink:
    def __init__(self):
        self.items = []

    def put(self, item):
        self.items.append(item)


@pytest.mark.parametrize("make, through_put", [
    (queue.Queue, False),
    (PutRecorder, True),
    (lambda: queue.Queue(maxsize=10), False),
    (ListSink, True),
])
def test_responses_reach_any_response_queue(make, through_put):
    frames = [info_frame(1, n) for n in range(1, 6)]
    motor = buffer_motor(b"".join(frames))
    motor.response_queue = sink = make()
    in_queue = []
    size = (lambda: len(sink.items)) if isinstance(sink, ListSink) else sink.qsize
    # A callback sees its own response, and every one before it, queued.
    motor.add_response_callback(ResponseType.CONFIG_INFO_01_RESPONSE, lambda r: in_queue.append(size()))
    motor._process_receive_buffer()
    assert in_queue == [1, 2, 3, 4, 5]
    if isinstance(sink, ListSink):
        assert [r.raw_data for r in sink.items] == frames
        return
    assert [sink.get_nowait().raw_data for _ in frames] == frames
    assert getattr(sink, "calls", 0) == (5 if through_put else 0)
    assert sink.unfinished_tasks == 5
    for _ in frames:
        sink.task_done()
    sink.join()


def test_queue_counts_and_wakes_readers():
    motor = buffer_motor(b"".join(info_frame(1, n) for n in range(1, 4)))
    got = []
    # Readers that are not woken up only see the responses when their wait
    # times out, long after the join below has given up on them.
    readers = [threading.Thread(target=lambda: got.append(motor.response_queue.get(timeout=5 * TIMEOUT)),
                                daemon=True) for _ in range(2)]
    for reader in readers:
        reader.start()
    assert wait_until(lambda: len(motor.response_queue.not_empty._waiters) == 2)
    motor._process_receive_buffer()
    for reader in readers:
        reader.join(TIMEOUT)
    assert not any(reader.is_alive() for reader in readers)
    assert sorted(r.data["device_id"] for r in got) == [1, 2]
    assert motor.response_queue.qsize() == 1 and motor.response_queue.unfinished_tasks == 3
    for _ in range(3):
        motor.response_queue.task_done()
    motor.response_queue.join()


def test_queue_is_filled_under_its_mutex():
    motor = buffer_motor(info_frame(1, 1))
    done = threading.Event()
    with motor.response_queue.mutex:
        worker = threading.Thread(target=lambda: (motor._process_receive_buffer(), done.set()))
        worker.start()
        assert not done.wait(0.1)
        assert motor.response_queue._qsize() == 0
    assert done.wait(TIMEOUT)
    worker.join(TIMEOUT)
    assert motor.response_queue.qsize() == 1


def test_queue_loses_no_response_to_readers_waiting_between_passes():
    """Readers that wait with short time-outs while passes keep filling the
    queue get every response exactly once."""
    motor = buffer_motor(b"")
    passes, per_pass = 40, 25
    frames = [[info_frame(2, 1 + n, bytes([p, 0, 0, 0, 0, 0, 0, 0])) for n in range(per_pass)] for p in range(passes)]
    got, stop = [], threading.Event()

    def read():
        while not stop.is_set() or motor.response_queue.qsize():
            response = motor.get_response(0.002)
            if response is not None:
                got.append(response.raw_data)

    readers = [threading.Thread(target=read, daemon=True) for _ in range(3)]
    for reader in readers:
        reader.start()
    for batch in frames:
        motor.receive_buffer[:] = b"".join(batch)
        motor._process_receive_buffer()
    assert wait_until(lambda: len(got) == passes * per_pass)
    stop.set()
    for reader in readers:
        reader.join(TIMEOUT)
    assert sorted(got) == sorted(f for batch in frames for f in batch)
    assert motor.response_queue.unfinished_tasks == passes * per_pass


# ---------------------------------------------------------------------------
# response queue and callbacks

def test_get_response():
    motor = Motor("x")
    start = time.monotonic()
    assert motor.get_response(0.1) is None
    assert time.monotonic() - start >= 0.09
    assert finishes(lambda: motor.get_response(0)) is None  # a zero time-out does not block
    responses = [Response(ResponseType.CONFIG_RESPONSE, {"n": i}, 0.0, b"") for i in range(3)]
    for r in responses:
        motor.response_queue.put(r)
    assert motor.get_queue_status() == {"command_queue_size": 0, "response_queue_size": 3, "receive_buffer_size": 0}
    assert [motor.get_response(0) for _ in range(3)] == responses
    with pytest.raises(ValueError):
        motor.get_response(-1)
    with pytest.raises(TypeError):
        motor.get_response("1")
    with pytest.raises(ValueError, match="timeout must not be NaN"):
        motor.get_response(float("nan"))
    motor.response_queue.put(responses[0])
    motor.clear_response_queue()
    assert motor.response_queue.empty()
    motor.clear_response_queue()


def test_callback_registration():
    motor = Motor("x")
    seen = []

    class Sink:
        def take(self, response):
            seen.append(response)

    sink = Sink()
    kind = ResponseType.CONFIG_INFO_01_RESPONSE
    motor.add_response_callback(kind, sink.take)
    motor.add_response_callback(kind, sink.take)
    motor.receive_buffer[:] = F1
    motor._process_receive_buffer()
    assert len(seen) == 2
    motor.remove_response_callback(kind, sink.take)
    assert len(motor.response_callbacks[kind]) == 1
    motor.remove_response_callback(kind, sink.take)
    motor.remove_response_callback(kind, sink.take)
    motor.remove_response_callback(ResponseType.STATUS_RESPONSE, print)
    assert motor.response_callbacks == {kind: []}
    motor.receive_buffer[:] = F1
    motor._process_receive_buffer()
    assert len(seen) == 2 and motor.response_queue.qsize() == 2


# ---------------------------------------------------------------------------
# interpreter exit

def test_interpreter_exits_with_live_workers(board):
    code = textwrap.dedent(f"""
        import sys
        from hand.tavuhand.motor import Motor
        motor = Motor({board.port!r}, send_interval=0.001)
        assert motor.connect()
        assert motor.send_thread.is_alive() and motor.receive_thread.is_alive()
        motor._send_raw(motor._build_frame(0xA0, b"\\x02\\x01"))
        assert motor.get_response({TIMEOUT}) is not None
        print("connected")
    """)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", child_log_setup() + code], capture_output=True, text=True,
                                timeout=SUBPROCESS_TIMEOUT)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "connected"
        assert "FATAL" not in result.stderr and "terminate" not in result.stderr


# A flush that a signal interrupts (EINTR, as OSError or as termios.error) is done again: the
# frame went out once and the write succeeds.
@pytest.mark.parametrize("error", [OSError(errno.EINTR, "Interrupted system call"),
                                   termios.error(errno.EINTR, "Interrupted system call")],
                         ids=["OSError", "termios.error"])
def test_send_raw_flush_interrupted_by_a_signal_is_done_again(error):
    class InterruptedFlush(FakePort):
        flushes = 0

        def flush(self):
            self.flushes += 1
            if self.flushes <= 2:
                raise error

    port = InterruptedFlush()
    online_motor(port, send_interval=0)._send_raw(build_frame(1))
    assert [data for _, data in port.writes] == [build_frame(1)] and port.flushes == 3


def test_a_connect_that_fails_after_opening_the_port_leaves_no_descriptor_open(board, logs):
    def descriptors():
        return sorted(os.listdir("/proc/self/fd"))

    motor = Motor(board.port)

    def fails():
        raise ValueError("buffer gone")

    motor.clear_receive_buffer = fails
    before = descriptors()
    assert motor.connect() is False
    assert messages(logs, logging.INFO)[-1] == "连接失败: buffer gone"
    assert descriptors() == before


# ---------------------------------------------------------------------------
# a new connection and the workers of the last one

class MarkerDuringConnect(Motor):
    """Puts the host's stop marker (None) on the command queue as connect() clears the receive
    buffer, and waits until the send worker has taken the link down with it: `running` has
    dropped, while the receive worker of that connection is held in a response callback."""
    armed = False

    def clear_receive_buffer(self):
        super().clear_receive_buffer()
        if self.armed:
            self.armed = False
            self.command_queue.put(None)
            assert wait_until(lambda: not self.running)


def test_a_reconnect_as_the_send_worker_ends_on_the_marker_leaves_one_reader(board):
    motor = MarkerDuringConnect(board.port)
    assert motor.connect()
    try:
        held, go = threading.Event(), threading.Event()

        def hold(response):
            held.set()
            go.wait(2 * TIMEOUT)

        motor.add_response_callback(ResponseType.CONFIG_INFO_01_RESPONSE, hold)
        motor._send_raw(build_frame(0xA0, b"\x03\x01"))   # a reply that reaches the callback
        assert held.wait(TIMEOUT)
        motor.remove_response_callback(ResponseType.CONFIG_INFO_01_RESPONSE, hold)
        old = motor.receive_thread
        letting_go = threading.Timer(0.2, go.set)
        letting_go.start()
        motor.armed = True
        assert motor.connect()
        letting_go.join()
        # The old receive worker ended before the new pair started: one reader on the port.
        assert wait_until(lambda: not old.is_alive())
        assert motor.receive_thread is not old and motor.receive_thread.is_alive()
        assert motor.send_thread.is_alive() and motor.connected
    finally:
        go.set()
        motor.disconnect()


def open_descriptors_of(path):
    """This process's descriptors open on `path`."""
    real = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/self/fd/{fd}") == real:
                found.append(fd)
    return found


@pytest.mark.parametrize("refusal", [SystemExit, RuntimeError], ids=lambda e: e.__name__)
def test_a_connect_whose_worker_cannot_start_leaves_the_motor_freeable(board, monkeypatch, refusal):
    """A worker's Thread.start() that raises (a SystemExit that cut it, or no thread to be had):
    nothing holds the motor in a cycle through the thread's target, so the program lets go of
    it, and of its port's descriptors, as of any object."""
    before = open_descriptors_of(board.port)          # the fake board's own
    motor = Motor(board.port)

    def refuse(thread):
        raise refusal("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", refuse)
    try:
        outcome = motor.connect()
    except SystemExit as error:
        outcome = error
    monkeypatch.undo()
    assert isinstance(outcome, SystemExit) if refusal is SystemExit else outcome is False
    gone = weakref.ref(motor)
    del motor
    gc.collect()
    assert gone() is None
    assert open_descriptors_of(board.port) == before
