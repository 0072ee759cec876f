"""Motor commands: submission and ids, enable, angle, jog, emergency stop, value broadcasts and
status requests, down to the bytes each executor hands to the link."""
import contextlib
import json
import math
import re
import subprocess
import sys
import threading
import time

import pytest

from fakes.motor_board import build_broadcast, build_frame
from fakes.tavu_motor import LINKS, RecordingMotor, connected_motor, open_far_end
from hand.tavuhand.motor import Command, CommandType, Motor, ResponseType
from hand.tavuhand.tavu_hand import TavuHand
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, child_log_setup, ended, finishes, wait_until

NOT_CONNECTED = "未连接到电机控制系统"
CANCELLED = "命令已被紧急停止取消"
DISABLE_ALL = "55 B1 " + "02 " * 15 + "00 E6 60"


@pytest.fixture
def motor():
    return RecordingMotor()


def run_queued(m):
    """Runs every queued command through the link's dispatcher, as the send worker does."""
    while not m.command_queue.empty():
        m._execute_command(m.command_queue.get_nowait())


def responses(m):
    items = []
    while not m.response_queue.empty():
        items.append(m.response_queue.get_nowait())
    return items


def put_command(m, kind, **data):
    """Queues a command made by hand, as a host may, past the submitting method's checks."""
    command = Command(id=f"by_hand_{m.command_queue.qsize()}", type=CommandType[kind], data=data, timestamp=0.0)
    m.command_queue.put(command)
    return command.id


def hexes(frames):
    return [f.hex(" ").upper() for f in frames]


@pytest.fixture
def log_lines(log_capture):
    """(level, message) of every line the motor module logs, DEBUG included."""
    return log_capture("hand.tavuhand.motor")


def frame_hex(can_id, data_hex):
    return build_frame(can_id, bytes.fromhex(data_hex)).hex(" ").upper()


# --------------------------------------------------------------------------
# Submission


def test_ids_count_up_across_kinds_and_refused_calls_take_no_number(motor):
    assert motor.enable_motor(1) == "enable_motor_0"
    assert motor.jog_motor(3, 0) == "jog_motor_1"
    assert motor.enable_all_motors() == "enable_all_motors_2"
    motor.connected = False
    with pytest.raises(RuntimeError, match=f"^{NOT_CONNECTED}$"):
        motor.enable_motor(1)
    with pytest.raises(TypeError, match="motor_id"):
        motor.set_motor_angle("3", 0.0)
    motor.connected = True
    assert motor.emergency_stop(False) == "emergency_stop_3"   # no stop: the queue stays as it is
    assert motor.command_counter == 4
    assert [c.type for c in list(motor.command_queue.queue)] == [
        CommandType.ENABLE_MOTOR, CommandType.JOG_MOTOR, CommandType.ENABLE_ALL_MOTORS,
        CommandType.EMERGENCY_STOP]


def test_queued_command_record(motor):
    callback = lambda *a: pytest.fail("a command callback is never called")  # noqa: E731
    cid = motor.set_motor_angle(2, 1, 1, callback)
    command = motor.command_queue.get_nowait()
    assert command.id == cid == "set_motor_angle_0"
    assert command.type is CommandType.SET_MOTOR_ANGLE
    assert command.data == {"motor_id": 2, "angle": 1.0, "speed": 1.0}
    assert type(command.data["angle"]) is float and type(command.data["speed"]) is float
    assert command.callback is callback and command.timeout == 5.0
    assert isinstance(command.timestamp, float)
    # The callback stays uncalled when the command fails too.
    motor.enable_motor(0, callback=callback)
    run_queued(motor)


@pytest.mark.parametrize("call, data", [
    (lambda m: m.enable_motor(3.7), {"motor_id": 3, "enable": True}),
    (lambda m: m.enable_motor(True, ""), {"motor_id": 1, "enable": False}),
    (lambda m: m.enable_motor(2, [0]), {"motor_id": 2, "enable": True}),
    (lambda m: m.enable_all_motors(0), {"enable": False}),
    (lambda m: m.enable_all_motors_broadcast(None), {"enable": False}),
    (lambda m: m.jog_motor(-2.9, 2.2), {"motor_id": -2, "direction": 2}),
    (lambda m: m.emergency_stop("yes"), {"stop_signal": True}),
    (lambda m: m.set_motor_angle(1, 2), {"motor_id": 1, "angle": 2.0, "speed": 0.5}),
])
def test_entry_conversions(motor, call, data):
    call(motor)
    assert motor.command_queue.get_nowait().data == data


class _Dict(dict):
    pass


@pytest.mark.parametrize("call, name", [
    (lambda m: m.enable_motor("3"), "motor_id"),
    (lambda m: m.jog_motor(1, None), "direction"),
    (lambda m: m.set_motor_angle(1, "0.5"), "angle"),
    (lambda m: m.set_motor_angle(1, 0.5, speed=None), "speed"),
    (lambda m: m.enable_motors_broadcast(None), "enable_states"),
    (lambda m: m.enable_motors_broadcast(_Dict({1: True})), "enable_states"),
    (lambda m: m.set_motor_angles_broadcast([(1, 2.0)]), "angles"),
    (lambda m: m.set_motor_speeds_broadcast(None), "speeds"),
    (lambda m: m.set_motor_currents_broadcast(_Dict()), "currents"),
])
def test_wrong_kinds_are_refused_before_anything_is_queued(motor, call, name):
    with pytest.raises(TypeError, match=name):
        call(motor)
    assert motor.command_queue.empty() and motor.command_counter == 0


def test_mappings_are_queued_as_passed(motor):
    angles = {1: 10.0}
    motor.set_motor_angles_broadcast(angles)
    assert motor.command_queue.get_nowait().data["angles"] is angles


def test_submission_from_many_threads_never_repeats_an_id(motor):
    ids = []

    def submit():
        for _ in range(200):
            ids.append(motor.jog_motor(1, 0))

    threads = [threading.Thread(target=submit) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(set(ids)) == 800 and motor.command_counter == 800


# --------------------------------------------------------------------------
# Frames on the link


def broadcast(head, payload_hex):
    return build_broadcast(bytes.fromhex(head), bytes.fromhex(payload_hex)).hex(" ").upper()


# (motor_count, call, frames sent; None where only the length is checked)
FRAMES = [
    (15, lambda m: m.enable_motor(1), ["55 AA 00 14 01 00 00 00 00 00 00 00 00 00 01 00 BD B4 00 00"]),
    (15, lambda m: m.enable_motor(3, False), ["55 AA 00 14 03 00 00 00 00 00 00 00 00 00 02 00 04 E7 00 00"]),
    (15, lambda m: m.enable_motor(15), [None]),
    (15, lambda m: m.enable_all_motors(), ["55 AA 00 14 B1 00 00 00 FF 01 00 00 00 00 00 00 F3 58 00 00"]),
    (15, lambda m: m.enable_all_motors(False), ["55 AA 00 14 B1 00 00 00 FF 00 00 00 00 00 00 00 92 E0 00 00"]),
    (15, lambda m: m.enable_motors_broadcast({3: True, 5: False}),
     ["55 B1 00 00 01 00 02 00 00 00 00 00 00 00 00 00 00 00 81 17"]),
    (15, lambda m: m.enable_motors_broadcast({}), ["55 B1 " + "00 " * 16 + "0A 6A"]),
    (15, lambda m: m.enable_all_motors_broadcast(False), ["55 B1 " + "02 " * 15 + "00 E6 60"]),
    (16, lambda m: m.enable_all_motors_broadcast(), ["55 B1 " + "01 " * 16 + "5D 7F"]),
    (15, lambda m: m.set_motor_angle(3, math.pi / 2),
     ["55 AA 00 14 03 00 00 00 00 2D 00 40 88 13 03 00 69 03 00 00"]),
    (15, lambda m: m.set_motor_angle(1, -0.5, 1.0),
     ["55 AA 00 14 01 00 00 00 AE F1 FF 7F 88 13 03 00 D6 33 00 00"]),
    (15, lambda m: m.set_motor_angle(200, 0.0), [None]),
    (15, lambda m: m.jog_motor(3, 1), ["55 AA 00 14 F0 00 00 00 03 00 01 00 00 00 00 00 3D 27 00 00"]),
    (15, lambda m: m.set_motor_angles_broadcast({1: 10.0, 9: -5.5}),
     ["55 AB 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 44 5F",
      "55 AC 40 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AC 59"]),
    (15, lambda m: m.set_motor_speeds_broadcast({2: 50}),
     ["55 AD 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00 DA 30",
      "55 AE " + "00 " * 16 + "0A 6A"]),
    (16, lambda m: m.set_motor_currents_broadcast({16: 3000, 1: 500}),
     ["55 AF F4 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 63 A5",
      "55 B0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 B8 0B C5 4C"]),
    (15, lambda m: m.set_motor_speeds_broadcast({}),
     ["55 AD " + "00 " * 16 + "0A 6A", "55 AE " + "00 " * 16 + "0A 6A"]),
]


@pytest.mark.parametrize("count, call, frames", FRAMES)
def test_frames(count, call, frames):
    m = RecordingMotor(motor_count=count)
    call(m)
    run_queued(m)
    assert responses(m) == []
    assert len(m.sent) == len(frames)
    for sent, expected in zip(m.sent, frames):
        assert type(sent) is bytes and len(sent) == 20
        if expected is not None:
            assert sent.hex(" ").upper() == expected.strip()


def test_value_broadcast_slots_match_an_independent_packing():
    m = RecordingMotor(motor_count=16)
    values = {i: (i * 377 - 3000) for i in range(1, 17)}
    m._broadcast_motor_values(values, b"\x55\xAB", b"\x55\xAC", (-32768, 32767), "角度")
    for group, frame in enumerate(m.sent):
        ids = range(8 * group + 1, 8 * group + 9)
        payload = b"".join(values[i].to_bytes(2, "little", signed=True) for i in ids)
        assert frame.hex(" ").upper() == broadcast(("55AB", "55AC")[group], payload.hex())


@pytest.mark.parametrize("speed, raw", [
    (0.5, 16384), (0.25, 8192), (1.0, 32767), (1.5, 32767), (0, 0), (-0.2, 0),
])
def test_angle_speed_is_clamped_and_rounded_half_to_even(motor, speed, raw):
    motor.set_motor_angle(1, 0.0, speed)
    run_queued(motor)
    assert int.from_bytes(motor.sent[0][10:12], "little", signed=True) == raw


@pytest.mark.parametrize("radians, raw", [
    (-0.5, -3666), (0.5, 3666), (math.radians(255.99), 32766), (math.radians(-256.0), -32768),
])
def test_angle_is_cut_toward_zero(motor, radians, raw):
    motor.set_motor_angle(1, radians)
    run_queued(motor)
    assert int.from_bytes(motor.sent[0][8:10], "little", signed=True) == raw


@pytest.mark.parametrize("values, raws", [
    ({1: -5.5, 2: 10.0, 3: 255.99, 4: -256.0, 5: 3}, [-704, 1280, 32766, -32768, 384]),
])
def test_angle_broadcast_conversion(motor, values, raws):
    motor.set_motor_angles_broadcast(values)
    run_queued(motor)
    frame = motor.sent[0]
    assert [int.from_bytes(frame[2 + 2 * k:4 + 2 * k], "little", signed=True) for k in range(5)] == raws


@pytest.mark.parametrize("percent, raw", [(50, 16384), (100, 32767), (100.001, 32767), (-0.001, 0), (0.0015, 0)])
def test_speed_broadcast_conversion(motor, percent, raw):
    motor.set_motor_speeds_broadcast({1: percent})
    run_queued(motor)
    assert int.from_bytes(motor.sent[0][2:4], "little", signed=True) == raw


def test_executors_log_their_frames(motor, log_lines):
    motor.enable_motor(3)
    motor.enable_motors_broadcast({1: True})
    motor.enable_all_motors_broadcast()
    motor.set_motor_currents_broadcast({9: 1})
    run_queued(motor)
    debug = [text for level, text in log_lines if level == "DEBUG"]
    dumps = hexes(motor.sent)
    assert "使能电机3命令: " + dumps[0] in debug
    assert "广播使能命令: " + dumps[1] in debug
    assert "广播所有电机使能命令: " + dumps[2] in debug
    assert "广播电流命令1: " + dumps[3] in debug
    assert "广播电流命令2: " + dumps[4] in debug


# --------------------------------------------------------------------------
# Failures: an error response tagged with the command id, nothing on the link


@pytest.mark.parametrize("count, call, error", [
    (15, lambda m: m.enable_motor(0), "无效的电机ID: 0"),
    (15, lambda m: m.enable_motor(16), "无效的电机ID: 16"),
    (15, lambda m: m.enable_motors_broadcast({2: True, 40: True, 0: False}), "无效的电机ID: 40"),
    (20, lambda m: m.enable_motors_broadcast({2: True, 17: True}), "无效的电机ID: 17"),
    (20, lambda m: m.enable_all_motors_broadcast(), "无效的电机ID: 17"),
    (15, lambda m: m.jog_motor(3, 3), "无效的方向值: 3"),
    (15, lambda m: m.jog_motor(256, 1), "ubyte format requires 0 <= number <= 255"),
    # Function ids are no motor ids: an angle frame to them would be a configuration,
    # enable or jog frame.
    (15, lambda m: m.set_motor_angle(0xA0, 0.0), "无效的电机ID: 160"),
    (15, lambda m: m.set_motor_angle(0xB0, 0.0), "无效的电机ID: 176"),
    (15, lambda m: m.set_motor_angle(0xB1, 0.0), "无效的电机ID: 177"),
    (15, lambda m: m.set_motor_angle(0xF0, 0.0), "无效的电机ID: 240"),
    # Values that are not finite are refused at the call (below); a command put on the
    # queue by hand still meets the executor's own checks.
    (15, lambda m: put_command(m, "SET_MOTOR_ANGLE", motor_id=1, angle=0.0, speed=math.nan), "无效的速度值: nan"),
    (15, lambda m: m.set_motor_angle(1, math.radians(256)), "'h' format requires -32768 <= number <= 32767"),
    (15, lambda m: put_command(m, "SET_MOTOR_ANGLE", motor_id=1, angle=math.nan), "cannot convert float NaN to integer"),
    (15, lambda m: put_command(m, "SET_MOTOR_ANGLE", motor_id=1, angle=-math.inf),
     "cannot convert float infinity to integer"),
    (15, lambda m: m.set_motor_angle(-1, 0.0), None),
    (15, lambda m: m.set_motor_angles_broadcast({1: 1.0, 2: 256}), "无效的角度值: 32768，必须在-32768.0-32767.0之间"),
    (15, lambda m: m.set_motor_speeds_broadcast({1: 100.002}), "无效的速度值: 32768，必须在0.0-32767.0之间"),
    (15, lambda m: m.set_motor_currents_broadcast({1: 3001}), "无效的电流值: 3001，必须在0.0-3000.0之间"),
    (15, lambda m: m.set_motor_currents_broadcast({1: -1}), "无效的电流值: -1，必须在0.0-3000.0之间"),
    (15, lambda m: m.set_motor_currents_broadcast({1: 500, 16: 1}), "无效的电机ID: 16"),
    (15, lambda m: put_command(m, "SET_MOTOR_SPEEDS_BROADCAST", speeds={1: math.nan}),
     "cannot convert float NaN to integer"),
    # Every value is checked before the first frame: a group-2 current that cannot be
    # packed keeps the valid group-1 frame from going out alone.
    (15, lambda m: m.set_motor_currents_broadcast({1: 500, 9: 2.5}), "required argument is not an integer"),
    # Ids above 16 have no slot in either frame.
    (20, lambda m: m.set_motor_currents_broadcast({1: 5, 17: 5}), "无效的电机ID: 17"),
])
def test_executor_failures_send_nothing(count, call, error):
    m = RecordingMotor(motor_count=count)
    cid = call(m)
    run_queued(m)
    assert m.sent == []
    (response,) = responses(m)
    assert response.type is ResponseType.ERROR_RESPONSE and response.raw_data == b""
    assert response.data["command_id"] == cid
    if error is not None:
        assert response.data["error"] == error


NOT_FINITE = [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("arg, call", [
    ("motor_id", lambda m, b: m.enable_motor(b)),
    ("enable_states", lambda m, b: m.enable_motors_broadcast({1: True, b: True})),
    ("motor_id", lambda m, b: m.set_motor_angle(b, 0.0)),
    ("angle", lambda m, b: m.set_motor_angle(1, b)),
    ("speed", lambda m, b: m.set_motor_angle(1, 0.5, speed=b)),
    ("motor_id", lambda m, b: m.jog_motor(b, 1)),
    ("direction", lambda m, b: m.jog_motor(1, b)),
    ("angles", lambda m, b: m.set_motor_angles_broadcast({1: 10.0, 9: b})),
    ("angles", lambda m, b: m.set_motor_angles_broadcast({b: 10.0})),
    ("speeds", lambda m, b: m.set_motor_speeds_broadcast({1: 50, 2: b})),
    ("currents", lambda m, b: m.set_motor_currents_broadcast({1: 500, 2: b})),
])
def test_commands_refuse_values_that_are_not_finite_at_the_call(motor, arg, call, bad, text):
    with pytest.raises(ValueError, match=f"^{arg} must be finite, not {text}$"):
        call(motor, bad)
    assert motor.command_queue.empty() and motor.command_counter == 0


def test_finite_values_keep_their_checks_in_the_executor(motor):
    # Only NaN and infinity are refused at the call: the range checks stay the executor's.
    ids = [motor.set_motor_angle(1, 0.0, speed=1e300), motor.set_motor_angles_broadcast({1: 1e300}),
           motor.enable_motor(1e3)]
    run_queued(motor)
    assert motor.sent[0][10:12] == (32767).to_bytes(2, "little")
    assert [r.data["command_id"] for r in responses(motor)] == ids[1:]


def test_angle_commands_address_any_id_that_is_no_function_id(motor):
    for motor_id in (0, 40, 200, 0xA1, 0x10000):
        motor.set_motor_angle(motor_id, 0.0)
    run_queued(motor)
    assert [int.from_bytes(f[4:8], "little") for f in motor.sent] == [0, 40, 200, 0xA1, 0x10000]


# A stop accepted is written on any open port, whatever `connected` says since: it fails only
# where the port is gone.
@pytest.mark.parametrize("submit, error", [("enable_all_motors", NOT_CONNECTED),
                                           ("emergency_stop", "发送数据失败: 串口未初始化")])
def test_executor_fails_on_a_link_that_closed_after_submission(motor, submit, error):
    cid = getattr(motor, submit)()
    motor.connected = False
    run_queued(motor)
    (response,) = responses(motor)
    assert response.data == {"error": error, "command_id": cid}
    assert motor.command_queue.empty()


@pytest.mark.parametrize("call, error", [
    (lambda m: m._broadcast_motor_values([], b"UA", b"UA", (0, 1), "x"), "values"),
    (lambda m: m._broadcast_motor_values({}, bytearray(b"UA"), b"UA", (0, 1), "x"), "head1"),
    (lambda m: m._broadcast_motor_values({}, b"UA", "UA", (0, 1), "x"), "head2"),
    (lambda m: m._broadcast_motor_values({}, b"UA", b"UA", (0,), "x"), "value_range"),
    (lambda m: m._broadcast_motor_values({}, b"UA", b"UA", ("0", 1), "x"), "value_range"),
    (lambda m: m._broadcast_motor_values({}, b"UA", b"UA", (0, 1), b"x"), "value_name"),
])
def test_broadcast_values_argument_kinds(motor, call, error):
    with pytest.raises(TypeError, match=error):
        call(motor)
    assert motor.sent == []


def test_broadcast_values_not_connected(motor):
    motor.connected = False
    with pytest.raises(RuntimeError, match=f"^{NOT_CONNECTED}$"):
        motor._broadcast_motor_values({1: 1}, b"\x55\xAF", b"\x55\xB0", (0, 3000), "电流")


def test_broadcast_values_refuses_values_that_do_not_pack(motor):
    # A wide range lets 40000 through the range test, but it has no int16 slot.
    with pytest.raises(Exception, match="'h' format requires"):
        motor._broadcast_motor_values({1: 1, 2: 40000}, b"\x55\xAF", b"\x55\xB0", (0, 100000), "电流")
    assert motor.sent == []


# --------------------------------------------------------------------------
# Emergency stop


def test_emergency_stop_goes_ahead_of_everything_queued(motor, log_lines):
    before = [motor.set_motor_angle(1, 0.0), motor.jog_motor(3, 1), motor.enable_all_motors()]
    stop_id = motor.emergency_stop()
    motor.set_motor_angle(2, 0.0)   # after the stop: runs as usual
    run_queued(motor)
    dumps = hexes(motor.sent)
    assert dumps[0] == DISABLE_ALL.strip() and len(dumps) == 2
    assert dumps[1].startswith("55 AA 00 14 02")
    assert stop_id == "emergency_stop_3" and motor.command_counter == 5
    assert [(r.type, r.data, r.raw_data) for r in responses(motor)] == [
        (ResponseType.ERROR_RESPONSE, {"error": CANCELLED, "command_id": cid}, b"") for cid in before]
    assert [line for line in log_lines if line[0] == "WARNING"] == [("WARNING", "紧急停止: 已取消 3 条排队中的命令")]
    assert ("DEBUG", "广播所有电机使能命令: " + dumps[0]) in log_lines


def test_stops_waiting_together_share_one_broadcast_and_keep_the_stop_marker(motor):
    first = motor.emergency_stop()
    motor.command_queue.put(None)
    jog = motor.jog_motor(3, 1)
    second = motor.emergency_stop()    # rides on the first, still waiting
    assert [getattr(c, "id", None) for c in motor.command_queue.queue] == [first, None]
    motor._execute_command(motor.command_queue.get_nowait())
    assert hexes(motor.sent) == [DISABLE_ALL.strip()]
    # The cancelled jog is reported once the broadcast is out; no stop fails.
    assert [r.data for r in responses(motor)] == [{"error": CANCELLED, "command_id": jog}]
    third = motor.emergency_stop()     # after the broadcast: one of its own
    assert [getattr(c, "id", None) for c in motor.command_queue.queue] == [third, None]
    assert second != third


def test_command_made_before_the_stop_never_runs(motor):
    motor.set_motor_angle(1, 0.0)
    taken = motor.command_queue.get_nowait()   # already in the send worker's hands
    motor.emergency_stop()
    motor._execute_command(taken)
    assert motor.sent == []
    run_queued(motor)
    motor._execute_command(taken)              # older than the stop: never after it either
    motor.set_motor_angle(1, 0.0)              # made after the stop: runs
    run_queued(motor)
    assert hexes(motor.sent)[0] == DISABLE_ALL.strip() and len(motor.sent) == 2
    cancelled = {"error": CANCELLED, "command_id": taken.id}
    assert [r.data for r in responses(motor)] == [cancelled, cancelled]


def test_command_in_progress_writes_no_frame_after_the_stop():
    class Port:
        """A serial port; the stop comes while its second frame is written."""
        is_open = True
        writes = []

        def write(self, data):
            self.writes.append(bytes(data))
            if len(self.writes) == 2:
                motor.emergency_stop()
            return len(data)

        def flush(self):
            pass

    motor = Motor("x", send_interval=0)
    motor.serial, motor.connected = Port(), True
    motor.command_queue.put(Command("all", CommandType.GET_ALL_MOTOR_STATUS, {}, 0.0))
    run_queued(motor)   # fifteen status requests, of which two go out, then the stop
    status_requests = {request(motor_id) for motor_id in range(1, 16)}
    dumps = hexes(Port.writes)
    assert len(dumps) == 3 and set(dumps[:2]) <= status_requests and dumps[2] == DISABLE_ALL.strip()


def test_emergency_stop_when_not_connected_changes_nothing(motor):
    cid = motor.jog_motor(3, 1)
    motor.connected = False
    with pytest.raises(RuntimeError, match=f"^{NOT_CONNECTED}$"):
        motor.emergency_stop()
    assert [c.id for c in motor.command_queue.queue] == [cid] and responses(motor) == []


def test_emergency_stop_without_signal_sends_nothing(motor):
    motor.emergency_stop(False)
    run_queued(motor)
    assert motor.sent == [] and responses(motor) == []


# --------------------------------------------------------------------------
# Status and angle requests


def request(device_id):
    return frame_hex(0xA0, f"{device_id:02X} 01 00 00 00 00 00 00")


def status_command(kind, **data):
    return Command(id="q_1", type=kind, data=data, timestamp=0.0)


@pytest.mark.parametrize("count, ids", [
    (15, [1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15]),
    (16, [1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15, 16]),
    (10, [1, 4, 7, 10, 2, 5, 8, 3, 6, 9]),
    (20, [1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15, 16]),
    (0, []),
])
@pytest.mark.parametrize("kind, data", [
    (CommandType.GET_ALL_MOTOR_STATUS, {}),
    (CommandType.GET_ALL_MOTOR_ANGLE, {}),
    (CommandType.GET_ALL_MOTOR_ANGLE, {"use_broadcast": False}),
])
def test_all_motor_walk(count, ids, kind, data):
    m = RecordingMotor(motor_count=count)
    m._execute_command(status_command(kind, **data))
    assert hexes(m.sent) == [request(i) for i in ids]


@pytest.mark.parametrize("count", [0, 15, 20])
def test_all_motor_angle_broadcast_is_one_frame(count):
    m = RecordingMotor(motor_count=count)
    m._execute_command(status_command(CommandType.GET_ALL_MOTOR_ANGLE, use_broadcast=1))
    assert hexes(m.sent) == ["55 AA 00 14 A0 00 00 00 FF 01 00 00 00 00 00 00 D6 6C 00 00"]


def test_single_requests_and_their_log_lines(motor, log_lines):
    motor._execute_command(status_command(CommandType.GET_MOTOR_STATUS, motor_id=5))
    motor._execute_command(status_command(CommandType.GET_MOTOR_ANGLE, motor_id=0))
    motor._execute_command(status_command(CommandType.GET_MOTOR_STATUS, motor_id=40))
    assert hexes(motor.sent) == [
        "55 AA 00 14 A0 00 00 00 05 01 00 00 00 00 00 00 27 B0 00 00", request(0), request(40)]
    info = [text for level, text in log_lines if level == "INFO"]
    assert info[info.index("\n检查电机5状态:") + 1] == "发送数据包1命令: " + request(5)
    assert info[info.index("获取电机0角度:") + 1] == "发送状态查询命令: " + request(0)


@pytest.mark.parametrize("kind", [CommandType.GET_MOTOR_STATUS, CommandType.GET_MOTOR_ANGLE])
def test_single_request_for_an_id_beyond_a_byte_fails(motor, kind):
    motor._execute_command(status_command(kind, motor_id=300))
    assert motor.sent == []
    (response,) = responses(motor)
    assert response.type is ResponseType.ERROR_RESPONSE and response.data["command_id"] == "q_1"


@pytest.mark.parametrize("kind, data, line", [
    (CommandType.GET_ALL_MOTOR_STATUS, {}, "查询电机{}状态失败: " + NOT_CONNECTED),
    (CommandType.GET_ALL_MOTOR_ANGLE, {}, "查询电机{}角度失败: " + NOT_CONNECTED),
])
def test_all_motor_walk_on_a_closed_link_logs_each_id(kind, data, line, log_lines):
    m = RecordingMotor(motor_count=4)
    m.connected = False
    m._execute_command(status_command(kind, **data))
    assert responses(m) == []
    info = [text for level, text in log_lines if level == "INFO"]
    assert [t for t in info if "失败" in t] == [line.format(i) for i in (1, 4, 2, 3)]


def test_broadcast_angle_request_failure_is_logged(log_lines):
    m = RecordingMotor()
    m.connected = False
    m._execute_command(status_command(CommandType.GET_ALL_MOTOR_ANGLE, use_broadcast=True))
    assert responses(m) == []
    assert ("INFO", "获取所有电机角度(广播模式):") in log_lines
    assert ("INFO", "广播查询所有电机角度失败: " + NOT_CONNECTED) in log_lines


# --------------------------------------------------------------------------
# On the wire: a connected Motor and the fake motor board


@pytest.fixture
def wire(board):
    """(board, make): make(**options) connects a Motor to the fake board."""
    with contextlib.ExitStack() as motors:
        yield board, lambda **options: motors.enter_context(
            connected_motor(board.port, send_interval=0.005, **options))


@pytest.mark.parametrize("count, call, frames", FRAMES)
def test_frames_on_the_wire(wire, count, call, frames):
    board, make = wire
    call(make(motor_count=count))
    received = board.wait_for_frames(len(frames))
    assert all(frame.crc_ok for frame in received)
    for frame, expected in zip(received, frames):
        if expected is not None:
            assert frame.raw.hex(" ").upper() == expected.strip()


def test_emergency_stop_and_refused_commands_on_the_wire(wire):
    board, make = wire
    m = make()
    m.set_motor_currents_broadcast({1: 500, 9: 2.5})  # refused whole
    m.set_motor_angle(0xB1, 0.0)  # refused: it would be an enable-all frame
    errors = []
    while len(errors) < 2:
        response = m.get_response(timeout=TIMEOUT)
        assert response is not None
        errors.append(response.data["error"])
    assert errors == ["required argument is not an integer", "无效的电机ID: 177"]
    m.emergency_stop()
    m.jog_motor(3, 0)
    received = board.wait_for_frames(2)
    assert [f.raw.hex(" ").upper() for f in received] == [
        DISABLE_ALL.strip(), frame_hex(0xF0, "03 00 00 00 00 00 00 00")]
    assert len(board.frames) == 2


@pytest.mark.parametrize("queued", [0, 300])
def test_a_stop_right_before_disconnect_still_reaches_the_motors(board, queued):
    # With moves queued, the stop comes once the first is on the wire: the
    # worker is then in its pause after it. With none, the worker waits on its queue.
    m = Motor(board.port, send_interval=0.05)
    assert m.connect()
    moves = [m.set_motor_angle(1, i / 1000) for i in range(queued)]
    if moves:
        board.wait_for_frames(1)
    m.emergency_stop()
    m.disconnect()
    # Written before disconnect() returned; the board reads it a moment later.
    assert wait_until(lambda: DISABLE_ALL in hexes(f.raw for f in board.frames))
    dumps = hexes(f.raw for f in board.frames)
    assert dumps.count(DISABLE_ALL) == 1
    # Every move went out before the stop or was cancelled: none can follow it.
    cancelled = [r for r in responses(m) if r.data["error"] == CANCELLED]
    assert dumps.index(DISABLE_ALL) + len(cancelled) == queued


def far_end_of(stack, link):
    """open_far_end, skipped where the native engine is not built."""
    if "native" in link:
        pytest.importorskip("hand.can_utils.slcan.slcan_engine_binding")
    return open_far_end(stack, link)


# The hands far_end makes: their class and link.
HANDS = {"Motor": (Motor, "serial"), "TavuHand": (TavuHand, "serial"),
         "Motor over SLCAN, in-process engine": (Motor, "SLCAN, in-process engine"),
         "Motor over SLCAN, native engine": (Motor, "SLCAN, native engine")}


@pytest.fixture(params=list(HANDS))
def far_end(request):
    """(make, frames): make(**options) connects a hand of the kind to a fake
    board or SLCAN adapter; frames() lists the 20-byte frames it has received."""
    cls, link = HANDS[request.param]
    with contextlib.ExitStack() as stack:
        link_options, frames = far_end_of(stack, link)
        hands = []

        def connected(**options):
            hand = cls(**link_options, **options)
            assert hand.connect()
            hands.append(hand)
            return hand

        try:
            yield connected, frames
        finally:
            for hand in hands:
                hand.disconnect()


@pytest.fixture(params=LINKS)
def link_end(request):
    """(options, frames) of open_far_end for each kind of link."""
    with contextlib.ExitStack() as stack:
        yield far_end_of(stack, request.param)


def test_a_stop_then_disconnect_inside_a_long_pause_reaches_the_motors(far_end):
    # The worker pauses 1.5 s after each frame, longer than disconnect() waits
    # for it: the stop and disconnect() come inside the pause after the first move.
    make, frames = far_end
    hand = make(send_interval=1.5)
    hand.set_motor_angle(1, 0.1)
    second = hand.set_motor_angle(1, 0.2)
    assert wait_until(lambda: len(frames()) == 1)
    hand.emergency_stop()
    hand.disconnect()
    assert ended(hand.send_thread)
    # Written before disconnect() returned; the far end reads it a moment later.
    assert wait_until(lambda: len(frames()) >= 2)
    sent = frames()
    assert sent[0] == hand._build_frame(1, sent[0][8:16]) and hexes(sent[1:]) == [DISABLE_ALL]
    # The second move never goes out: the stop cancelled it.
    assert [(r.data["command_id"], r.data["error"]) for r in responses(hand)] == [(second, CANCELLED)]


def test_disconnect_ends_a_long_pause_and_a_connect_right_after_sends(board):
    m = Motor(board.port, send_interval=3.0)
    assert m.connect()
    try:
        m.set_motor_angle(1, 0.1)
        m.set_motor_angle(1, 0.2)
        board.wait_for_frames(1)
        m.disconnect()        # no stop pending: the worker leaves its pause at once
        assert m.connect() is True
        # The move left queued goes out first on the new link, as any queued command does.
        second = board.wait_for_frames(2)[1]
        assert second.raw == m._build_frame(1, second.data)
        assert second.data != board.frames[0].data
    finally:
        m.disconnect()


STOP_AT_THE_END = """import sys
from hand.tavuhand.motor import Motor
from hand.tavuhand.tavu_hand import TavuHand
hand = {cls}(port=sys.argv[1], send_interval=1.5)
assert hand.connect()
hand.set_motor_angle(1, 0.1)
hand.set_motor_angle(1, 0.2)
sys.stdin.readline()          # the first move is on the wire: the worker pauses after it
hand.emergency_stop()
{ending}
"""


@pytest.mark.parametrize("cls, ending, status", [
    ("Motor", "", 0),                                  # falls off the end
    ("Motor", "sys.exit()", 0),
    ("TavuHand", "raise RuntimeError('the host gives up')", 1),
], ids=["falls off the end", "sys.exit", "an exception"])
def test_a_stop_that_is_a_programs_last_act_reaches_the_motors(board, cls, ending, status):
    script = child_log_setup() + STOP_AT_THE_END.format(cls=cls, ending=ending)
    child = subprocess.Popen([sys.executable, "-c", script, board.port], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        board.wait_for_frames(1, SUBPROCESS_TIMEOUT)
        _, stderr = child.communicate("go\n", timeout=SUBPROCESS_TIMEOUT)
    finally:
        child.kill()
    assert child.returncode == status, stderr
    assert wait_until(lambda: len(board.frames) >= 2)
    assert hexes(f.raw for f in board.frames)[1:] == [DISABLE_ALL]


def stop_outcome(hand):
    """emergency_stop() from a second thread, waited for with a deadline: its
    id, or the RuntimeError it raised."""
    try:
        return finishes(hand.emergency_stop)
    except RuntimeError as error:
        return error


def hook(owner, name, before=None, after=None):
    """Replaces the method `name` of the object `owner` (on the instance) by
    one that runs before() and after() around it, each on its first call only."""
    real = getattr(owner, name)
    calls = []

    def hooked(*args, **kwargs):
        first = not calls
        calls.append(1)
        if first and before:
            before()
        result = real(*args, **kwargs)
        if first and after:
            after()
        return result

    setattr(owner, name, hooked)


# Where the stop comes from a second thread while disconnect() runs, and what
# it meets: the receive wait (over SLCAN the receive worker waits in the
# bridge's receive() until the bridge closes, so disconnect() waits its whole
# second there) and the moment the workers have ended still find a link that
# writes; once the port is being closed the stop is refused.
STOP_POINTS = [(link, point) for link in LINKS for point in ("workers ended", "port closing")] + [
    (link, "receive wait") for link in LINKS if "SLCAN" in link]


@pytest.mark.parametrize("link, point", STOP_POINTS)
def test_a_stop_during_disconnect_goes_out_before_it_returns_or_is_refused(link, point):
    with contextlib.ExitStack() as stack:
        options, frames = far_end_of(stack, link)
        hand = Motor(**options, send_interval=0.005)
        assert hand.connect()
        outcome = []
        if point == "receive wait":
            def stop_once_the_send_worker_ended():
                assert wait_until(lambda: not hand.send_thread.is_alive())
                outcome.append(stop_outcome(hand))
            stopper = threading.Thread(target=stop_once_the_send_worker_ended)
            hook(hand, "_stop_communication_threads", before=stopper.start)
        elif point == "workers ended":
            hook(hand, "_stop_communication_threads", after=lambda: outcome.append(stop_outcome(hand)))
        else:
            port = hand.serial if link == "serial" else hand.can_bridge
            hook(port, "close", before=lambda: outcome.append(stop_outcome(hand)))
        hand.disconnect()
        if point == "receive wait":
            assert ended(stopper)
        (result,) = outcome
        if point == "port closing":
            assert isinstance(result, RuntimeError) and str(result) == NOT_CONNECTED
        else:
            assert result == "emergency_stop_0"
            # Written before disconnect() returned; the far end reads it a moment later.
            assert wait_until(lambda: DISABLE_ALL in hexes(frames()))
        assert hand.command_queue.empty()
        # The next connection starts with no stop left over from this one.
        assert hand.connect()
        try:
            hand.jog_motor(3, 0)
            assert wait_until(lambda: len(frames()) == (point != "port closing") + 1)
            assert hexes(frames()) == [DISABLE_ALL] * (point != "port closing") + [
                frame_hex(0xF0, "03 00 00 00 00 00 00 00")]
        finally:
            hand.disconnect()


def disable_all_after(frames, moment):
    """True once a disable-all broadcast has reached the far end after `moment`
    (a time.monotonic() reading, of this process or another)."""
    return wait_until(lambda: any(frame.hex(" ").upper() == DISABLE_ALL and at > moment
                                  for frame, at in frames(timed=True)))


# A watchdog thread calls emergency_stop() every 0.5 ms, twenty times faster
# than a broadcast goes out with a send interval of 10 ms; disconnect() then
# comes while it keeps calling.
def test_a_watchdog_flood_of_stops_is_written_in_full_before_disconnect_returns(link_end):
    options, frames = link_end
    hand = Motor(**options, send_interval=0.01)
    assert hand.connect()
    accepted, refused = [], threading.Event()

    def watchdog():
        while not refused.is_set():
            try:
                hand.emergency_stop()
                accepted.append(time.monotonic())
            except RuntimeError:
                refused.set()            # the link is closing
            time.sleep(0.0005)

    thread = threading.Thread(target=watchdog, daemon=True)
    thread.start()
    try:
        assert wait_until(lambda: len(accepted) >= 3000, SUBPROCESS_TIMEOUT)
        hand.disconnect()
    finally:
        refused.set()
    assert ended(thread)
    # No stop failed, and the last one accepted went out.
    assert [r.data for r in responses(hand)] == []
    assert disable_all_after(frames, accepted[-1])


# The program's end has more to do after the motor's exit step (another
# module's step: a last one that takes 0.2 s), and the watchdog keeps calling,
# every 0.5 ms, twenty times faster than a broadcast goes out.
WATCHDOG_AT_THE_END = """import os, sys, threading, time
import hand as package
from hand.tavuhand.motor import Motor
hand = Motor(**{options!r}, send_interval=0.01)
assert hand.connect()
def last_step():
    time.sleep(0.2)
    failed = 0                         # stops that got an error response
    while (response := hand.get_response(0)) is not None:
        failed += str(response.data.get("command_id")).startswith("emergency_stop")
    os.write(2, b"failed %d\\n" % failed)
package._exit_steps.insert(0, last_step)
accepted = []
def watchdog():
    while True:
        try:
            hand.emergency_stop()
            accepted.append(1)
            os.write(1, b"%r\\n" % time.monotonic())   # when a stop was accepted
        except RuntimeError:
            pass                       # refused: the link is closing
        time.sleep(0.0005)
threading.Thread(target=watchdog, daemon=True).start()
while len(accepted) < 3000:
    time.sleep(0.01)
"""


def test_every_stop_a_watchdog_thread_has_accepted_as_the_program_ends_reaches_the_motors(link_end):
    options, frames = link_end
    script = child_log_setup() + WATCHDOG_AT_THE_END.format(options=options)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True,
                           timeout=SUBPROCESS_TIMEOUT)
    assert child.returncode == 0, child.stderr[-2000:]
    accepted = [float(line) for line in child.stdout.split()]
    assert len(accepted) >= 3000
    assert child.stderr.splitlines()[-1] == b"failed 0"
    assert disable_all_after(frames, max(accepted))


# Ctrl-C inside disconnect() once the send worker has ended: the handler runs
# on the main thread, inside disconnect(). Over SLCAN it comes in the wait for
# the receive worker (the wait lets signal handlers run); over a serial line,
# whose receive worker ends at once, as the workers' stop returns.
INTERRUPTED_DISCONNECT = """import os, signal, sys, threading, time
from hand.tavuhand.motor import Motor
hand = Motor(**{options!r})
assert hand.connect()
outcome = []
def on_interrupt(signum, frame):
    try:
        outcome.append(hand.emergency_stop())
    except RuntimeError as error:
        outcome.append(str(error))
signal.signal(signal.SIGINT, on_interrupt)
real = hand._stop_communication_threads
def once_the_send_worker_ended():
    deadline = time.monotonic() + 5
    while hand.send_thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
def hooked():
    if {in_receive_wait!r}:
        threading.Thread(target=once_the_send_worker_ended).start()
        return real()
    result = real()
    os.kill(os.getpid(), signal.SIGINT)   # handled before this returns
    return result
hand._stop_communication_threads = hooked
hand.disconnect()
print(outcome)
"""


def test_a_ctrl_c_handler_that_stops_inside_disconnect_neither_hangs_nor_loses_the_stop(link_end):
    options, frames = link_end
    script = child_log_setup() + INTERRUPTED_DISCONNECT.format(options=options,
                                                               in_receive_wait=bool(options.get("use_slcan")))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=SUBPROCESS_TIMEOUT)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() == "['emergency_stop_0']"
    assert wait_until(lambda: DISABLE_ALL in hexes(frames()))
    assert hexes(frames()) == [DISABLE_ALL]


# Ctrl-C every 2 ms while the main thread works, with a handler that stops
# the motors: it interrupts the main thread anywhere, inside a command
# submission (in the command queue's own put), inside emergency_stop() itself,
# inside a read of the response queue or clear_response_queue().
CTRL_C_STORM = """import json, os, signal, sys, threading, time
from hand.tavuhand.motor import Motor, ResponseType
hand = Motor(**{options!r})
assert hand.connect()
stops = []
def on_interrupt(signum, frame):
    stops.append((hand.emergency_stop(), time.monotonic()))
signal.signal(signal.SIGINT, on_interrupt)
done = threading.Event()
def storm():
    for _ in range(400):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.002)
    done.set()
threading.Thread(target=storm, daemon=True).start()
def helper():
    while not done.is_set():
        {helper}
        time.sleep(0.001)
threading.Thread(target=helper, daemon=True).start()
i = 0
while not done.is_set():
    i += 1
    {work}
hand.disconnect()
failed = []
while (response := hand.get_response(0)) is not None:
    if str(response.data.get("command_id")).startswith("emergency_stop"):
        failed.append(response.data)
print(json.dumps({{"stops": len(stops), "last": max(t for _, t in stops), "failed": failed}}))
"""

# The main thread's work, what a helper thread does meanwhile, and the send
# interval. Emptying the response queue, the main thread finds there the
# error responses of the moves the stops cancelled: the helper keeps moves
# queued for them.
WORK = {
    "moves": ("hand.set_motor_angle(1, (i % 100) / 100)", "pass", 0.01),
    "clear_response_queue": ("hand.clear_response_queue()",
                             "for _ in range(20): hand.set_motor_angle(1, 0.1)", 0.05),
}


@pytest.mark.parametrize("work", list(WORK))
def test_a_ctrl_c_storm_with_a_stopping_handler_neither_hangs_nor_loses_a_stop(link_end, work):
    options, frames = link_end
    code, helper, interval = WORK[work]
    script = child_log_setup() + CTRL_C_STORM.format(options={**options, "send_interval": interval},
                                                     work=code, helper=helper)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = child.communicate(timeout=SUBPROCESS_TIMEOUT)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, stderr[-2000:]
    outcome = json.loads(stdout)
    assert outcome["stops"] > 0 and outcome["failed"] == []
    assert disable_all_after(frames, outcome["last"])


# disconnect() over SLCAN waits a second for the receive worker; a stop asked
# for 0.3 s into that wait goes out at once, though the send interval is
# longer: the last frame went out long before (none did here).
@pytest.mark.parametrize("link", [link for link in LINKS if "SLCAN" in link])
def test_a_stop_during_an_slcan_disconnect_is_not_held_back_by_a_long_send_interval(link):
    with contextlib.ExitStack() as stack:
        options, frames = far_end_of(stack, link)
        hand = Motor(**options, send_interval=0.5)
        assert hand.connect()
        called = []

        def stop_into_disconnect():
            time.sleep(0.3)
            called.append(time.monotonic())
            called.append(hand.emergency_stop())

        thread = threading.Thread(target=stop_into_disconnect, daemon=True)
        thread.start()
        hand.disconnect()
        assert ended(thread) and called[1] == "emergency_stop_0"
        assert wait_until(lambda: DISABLE_ALL in hexes(frames()))
        ((_, arrived),) = frames(timed=True)
        # About 6 ms; held back for the send interval, it took half a second.
        assert arrived - called[0] < 0.25


def test_a_move_queued_on_an_idle_link_right_before_disconnect_goes_out_after_the_next_connect(far_end):
    make, frames = far_end
    hand = make(send_interval=0.005)
    expected = []
    for cycle in range(3):
        time.sleep(0.1)          # the send worker now waits on its empty queue
        angle = (cycle + 1) / 10
        hand.set_motor_angle(1, angle)
        hand.disconnect()        # the worker takes the move as it is told to end
        assert [c.data["angle"] for c in hand.command_queue.queue] == [angle]
        reference = RecordingMotor()
        reference.set_motor_angle(1, angle)
        run_queued(reference)
        expected += reference.sent
        assert hand.connect()
        assert wait_until(lambda: len(frames()) == len(expected))
    assert frames() == expected
    assert responses(hand) == []


def test_a_connect_from_another_thread_while_disconnect_runs_keeps_its_link(board):
    hand = Motor(board.port, send_interval=0.005)
    assert hand.connect()
    results, threads = [], []

    def connect_meanwhile():
        thread = threading.Thread(target=lambda: results.append(hand.connect()), daemon=True)
        threads.append(thread)
        thread.start()
        thread.join(0.3)     # a connect() not held back has opened its port by now

    hook(hand, "_stop_communication_threads", after=connect_meanwhile)
    hand.disconnect()
    # The connect() waited for disconnect() to end, then connected.
    assert ended(threads[0]) and results == [True]
    try:
        assert hand.connected
        hand.jog_motor(3, 0)
        assert board.wait_for_frames(1)[0].raw.hex(" ").upper() == frame_hex(0xF0, "03 00 00 00 00 00 00 00")
    finally:
        hand.disconnect()


def test_a_stop_the_host_took_off_the_queue_is_written_all_the_same(board):
    with connected_motor(board.port, send_interval=0) as m:
        m._stop_communication_threads()
        m.emergency_stop()
        m.command_queue.get_nowait()           # the host took the stop away
        m.jog_motor(3, 0)                      # submitted after the stop: runs after it
        m._start_communication_threads()
        assert hexes(f.raw for f in board.wait_for_frames(2)) == [
            DISABLE_ALL, frame_hex(0xF0, "03 00 00 00 00 00 00 00")]


@pytest.mark.parametrize("make", [
    lambda port: Motor(port, send_interval=0.003),
    lambda port: TavuHand(port=port, send_interval=0.003),
], ids=["Motor", "TavuHand"])
def test_emergency_stop_overtakes_a_long_queue_on_the_wire(board, make, log_lines):
    hand = make(board.port)
    assert hand.connect()
    try:
        moves = [hand.set_motor_angle(1, i / 1000) for i in range(300)]
        board.wait_for_frames(1)
        called = time.monotonic()
        hand.emergency_stop()
        hand.jog_motor(3, 0)   # submitted after the stop: runs as usual
        jog = frame_hex(0xF0, "03 00 00 00 00 00 00 00")
        assert wait_until(lambda: any(f.raw.hex(" ").upper() == jog for f in board.frames))
        frames = [(f.raw.hex(" ").upper(), f.time) for f in board.frames]
        stop_at = [dump for dump, _ in frames].index(DISABLE_ALL.strip())
        # Within the first three frames that reached the board after the call ...
        assert sum(t > called for _, t in frames[:stop_at + 1]) <= 3
        # ... and nothing queued before the stop after it.
        assert [dump for dump, _ in frames[stop_at + 1:]] == [jog]
        # Every move either went out before the stop or was cancelled, never both.
        cancelled = []
        while (response := hand.get_response(0)) is not None:
            assert response.data["error"] == CANCELLED
            cancelled.append(response.data["command_id"])
        assert sorted(cancelled, key=moves.index) == moves[stop_at:]
        (warning,) = [text for level, text in log_lines if level == "WARNING"]
        dropped = int(re.fullmatch(r"紧急停止: 已取消 (\d+) 条排队中的命令", warning)[1])
        assert len(cancelled) - 1 <= dropped <= len(cancelled)   # one may have been in the worker's hands
    finally:
        hand.disconnect()
