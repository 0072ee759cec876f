"""TavuHand: construction, connection and zeroing, joint and finger commands, telemetry,
broadcasts, interpolated moves and the planar finger model, down to the frames that reach the
fake motor board."""
import math
import struct
import subprocess
import sys
import time

import pytest

from fakes import can_bridge as fake_can
from fakes.motor_board import build_broadcast, build_frame
from hand.tavuhand import motor as motor_module
from hand.tavuhand import tavu_hand
from hand.tavuhand.hand_tables import FingerType as F
from hand.tavuhand.hand_tables import GestureType
from hand.tavuhand.hand_tables import JointType as J
from hand.tavuhand.motor import Motor, ResponseType
from hand.tavuhand.tavu_hand import TavuHand
from hand.utils.hand_tables import HandSide, HandType
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, child_log_setup, finishes, wait_until

# Short enough for quick tests, long enough for the board to read every frame.
SEND_INTERVAL = 0.01
NOT_CONNECTED = "未连接到电机控制系统"
ALL_JOINTS = [J.JOINT_1, J.JOINT_2, J.JOINT_3, J.JOINT_4]


# ---------------------------------------------------------------------------
# Helpers: expected frames, the board, the mapping manager, log lines.

def angle_frame(motor_id, radians, speed):
    raw_angle = int(radians * 180 / math.pi * 128)
    raw_speed = round(max(0.0, min(100.0, speed * 100)) / 100 * 32767)
    return build_frame(motor_id, struct.pack("<hhh", raw_angle, raw_speed, 5000) + b"\x03\x00")


def zero_frame(device_id):
    return build_frame(0xA0, bytes([device_id, 3]))


def jog_frame(motor_id, direction):
    return build_frame(0xF0, bytes([motor_id, 0, direction]))


def broadcast_frames(heads, slots):
    """The two broadcast frames of one value broadcast; `slots` maps motor id to raw value."""
    frames = []
    for group, head in enumerate(heads):
        values = [slots.get(group * 8 + k + 1, 0) for k in range(8)]
        frames.append(build_broadcast(head, struct.pack("<8h", *values)))
    return frames


ANGLE_HEADS = (b"\x55\xAB", b"\x55\xAC")
SPEED_HEADS = (b"\x55\xAD", b"\x55\xAE")
CURRENT_HEADS = (b"\x55\xAF", b"\x55\xB0")
# A stop-jog of motor 15 closes every list of expected frames.
MARKER = jog_frame(15, 0)


def sent_frames(hand, board):
    """The frames sent for everything queued so far, in order (the board's replies not included)."""
    start = getattr(board, "tavu_cursor", 0)
    hand.jog_motor(15, 0)
    count = max(start, len(board.frames)) + 1
    while True:
        frames = board.wait_for_frames(count)
        if frames[-1].raw == MARKER:
            board.tavu_cursor = count
            return [frame.raw for frame in frames[start:-1]]
        count += 1


class FakeMapping:
    """A MotorMappingManager with the ids, conversions and signs a test chooses."""

    def __init__(self, motor_map, to_motor=lambda a: a, to_joint=lambda a: a, signs=None):
        self.motor_map = dict(motor_map)
        self.to_motor = to_motor
        self.to_joint = to_joint
        self.signs = signs or {}
        self.calls = []

    def get_motor_id(self, finger, joint):
        return self.motor_map.get((finger, joint))

    def convert_joint_angle_to_motor_angle(self, finger, joint, angle):
        self.calls.append(("to_motor", finger, joint, angle))
        return self.to_motor(angle)

    def convert_motor_angle_to_joint_angle(self, finger, joint, angle):
        self.calls.append(("to_joint", finger, joint, angle))
        return self.to_joint(angle)

    def get_joint_sign_mapping(self, finger, joint):
        self.calls.append(("sign", finger, joint))
        return self.signs.get((finger, joint), True)


# Every joint of every finger with a motor: ids 1 to 20, finger by finger.
FULL_MAP = {(finger, joint): 4 * i + k + 1
            for i, finger in enumerate(F) for k, joint in enumerate(ALL_JOINTS)}


@pytest.fixture
def log_lines(log_capture):
    """(level, message) of every line the controller's module logs, DEBUG included."""
    return log_capture("hand.tavuhand.tavu_hand")


@pytest.fixture
def hand(board):
    h = TavuHand(port=board.port, send_interval=SEND_INTERVAL)
    assert h.connect()
    yield h
    h.disconnect()


class AnglesHand(TavuHand):
    """A hand whose joint angle reads answer from `angles` (joint -> radians or None)."""

    angles = {}

    def get_joint_angle(self, finger, joint, sync=False, timeout=0.01):
        self.reads = getattr(self, "reads", []) + [(finger, joint, sync, timeout)]
        return self.angles.get((finger, joint), self.angles.get(joint))


@pytest.fixture
def angles_hand(board):
    h = AnglesHand(port=board.port, send_interval=SEND_INTERVAL)
    h.mapping_manager = FakeMapping(FULL_MAP)
    assert h.connect()
    yield h
    h.disconnect()


# ---------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("hand_type, motor_count", [
    (HandType.TAVU, 15),
    (HandType.TAVU_16, 16),
    (HandType.VELMORAN_16, 15),
    ("TavuHand16", 15),  # only the member itself picks the 16-joint count
])
def test_construction_per_model(monkeypatch, hand_type, motor_count):
    made = []
    monkeypatch.setattr(tavu_hand, "MotorMappingManager",
                        lambda *args: made.append(args) or FakeMapping(FULL_MAP))
    h = TavuHand(hand_type, port="/dev/null-port")
    assert isinstance(h, Motor)
    assert (h.motor_count, h.port, h.baudrate, h.send_interval) == (motor_count, "/dev/null-port", 230400, 0.003)
    assert made == [(hand_type, HandSide.RIGHT)]
    assert h.hand_type is hand_type and h.hand_side is HandSide.RIGHT
    assert h.motor_map is h.mapping_manager.motor_map
    assert not h.connected and h.serial is None and not h.is_connected()


def test_stand_in_mapping_per_model():
    assert len(TavuHand().motor_map) == 15
    h16 = TavuHand(HandType.TAVU_16)
    assert len(h16.motor_map) == 16 and h16.get_motor_id(F.THUMB, J.JOINT_4) == 16
    assert TavuHand().get_motor_id(F.THUMB, J.JOINT_4) is None


@pytest.mark.parametrize("side, expected", [
    ("right", HandSide.RIGHT), ("R", HandSide.RIGHT), ("LEFT", HandSide.LEFT), ("l", HandSide.LEFT),
    ("double", HandSide.DOUBLE), ("Both", HandSide.DOUBLE), ("D", HandSide.DOUBLE),
    (HandSide.LEFT, HandSide.LEFT), (7, 7),
])
def test_hand_side_is_normalised(monkeypatch, side, expected):
    made = []
    monkeypatch.setattr(tavu_hand, "MotorMappingManager",
                        lambda *args: made.append(args) or FakeMapping({}))
    h = TavuHand(hand_side=side)
    assert h.hand_side is expected
    assert made[0][1] is h.hand_side


@pytest.mark.parametrize("side, text", [
    (" right", "不支持的手部侧边:  right，支持的值: right, left, double"),
    ("Links", "不支持的手部侧边: links，支持的值: right, left, double"),
    ("", "不支持的手部侧边: ，支持的值: right, left, double"),
])
def test_unknown_side_string_is_refused(side, text):
    with pytest.raises(ValueError) as err:
        TavuHand(hand_side=side)
    assert str(err.value) == text


def test_keywords_reach_motor():
    h = TavuHand(port="p", baudrate=115200.9, send_interval=2, max_receive_buffer_size=4096,
                 something_else=1)
    assert (h.baudrate, h.send_interval, h.max_receive_buffer_size) == (115200, 2.0, 4096)
    assert isinstance(h.send_interval, float)


@pytest.mark.parametrize("kwargs, name", [
    ({"port": None}, "port"), ({"port": 4}, "port"), ({"baudrate": "fast"}, "baudrate"),
    ({"send_interval": "1"}, "send_interval"), ({"send_interval": None}, "send_interval"),
])
def test_bad_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=name):
        TavuHand(**kwargs)


def test_send_interval_must_not_be_nan():
    with pytest.raises(ValueError, match="^send_interval must not be NaN$"):
        TavuHand(send_interval=float("nan"))


def test_motor_count_keyword_clashes():
    with pytest.raises(TypeError, match="multiple values for keyword argument 'motor_count'"):
        TavuHand(motor_count=16)


def test_finger_lengths():
    lengths = TavuHand().finger_lengths
    assert lengths == {
        F.THUMB: {J.JOINT_1: 30, J.JOINT_2: 25, J.JOINT_3: 20},
        F.INDEX: {J.JOINT_1: 35, J.JOINT_2: 30, J.JOINT_3: 25},
        F.MIDDLE: {J.JOINT_1: 40, J.JOINT_2: 35, J.JOINT_3: 30},
        F.RING: {J.JOINT_1: 35, J.JOINT_2: 30, J.JOINT_3: 25},
        F.LITTLE: {J.JOINT_1: 30, J.JOINT_2: 25, J.JOINT_3: 20},
    }


def test_missing_table_name_fails_the_load():
    code = (
        "import sys, types\n"
        "tables = types.ModuleType('hand.tavuhand.hand_tables')\n"
        "tables.FINGER_ID_TO_TYPE = tables.JOINT_ID_TO_TYPE = {}\n"
        "tables.FingerType = tables.JointType = object\n"
        "sys.modules['hand.tavuhand.hand_tables'] = tables\n"
        "try:\n"
        "    import hand.tavuhand.tavu_hand\n"
        "except ImportError as e:\n"
        "    cause = e.__cause__ or e\n"
        "    print(type(cause).__name__, cause)\n"
    )
    out = subprocess.run([sys.executable, "-c", child_log_setup() + code], capture_output=True, text=True,
                         timeout=SUBPROCESS_TIMEOUT)
    assert out.stdout.strip() == \
        "ImportError cannot import name 'GestureType' from 'hand.tavuhand.hand_tables'"


# ---------------------------------------------------------------------------
# Connection

def test_connection_status_over_the_serial_line(board):
    h = TavuHand(port=board.port, send_interval=SEND_INTERVAL)
    assert h.is_connected() is False
    assert h.connect() is True
    assert h.is_connected() is True
    h.serial.close()  # a port that closed under the controller
    assert h.is_connected() is False
    h.disconnect()
    assert h.is_connected() is False


def test_slcan_mode_through_the_can_bridge(monkeypatch):
    fake_can.install(monkeypatch, motor_module)
    h = TavuHand(port="/dev/ttyACM7", use_slcan=True, slcan_backend="python",
                 send_interval=SEND_INTERVAL)
    (bridge,) = fake_can.CANBridge.instances
    assert bridge.options["channel"] == "/dev/ttyACM7" and bridge.options["canfd_mode"] is True
    assert h.is_connected() is False
    assert h.connect() is True and h.is_connected() is True
    try:
        h.set_joint_angle(F.THUMB, J.JOINT_2, 0.5)
        assert wait_until(lambda: bridge.sent)
        assert bridge.sent_frames() == [angle_frame(2, 0.5, 0.85)]
        assert bridge.sent[0]["ids"] == [0x7F0]
        bridge.is_connected = False  # the adapter dropped the link
        assert h.is_connected() is False
    finally:
        h.disconnect()
    assert h.is_connected() is False


# ---------------------------------------------------------------------------
# Zeroing

def test_zeroing_needs_the_link():
    with pytest.raises(RuntimeError, match="^未连接到手部硬件$"):
        TavuHand().hand_reset_zero()


@pytest.mark.parametrize("finger, joint, result, frames, lines", [
    (None, None, True, [zero_frame(255)], [
        ("INFO", "开始重置所有关节零点 - 手型: TavuHand, 侧边: right"),
        ("INFO", "所有关节零点重置完成")]),
    (F.INDEX, J.JOINT_3, True, [zero_frame(6)], [
        ("INFO", "重置指定关节零点 - 手指: index, 关节: PIP"),
        ("DEBUG", "关节 index.PIP -> 电机ID: 6"),
        ("INFO", "关节 index.PIP 零点重置完成")]),
    (F.THUMB, J.JOINT_4, False, [], [
        ("INFO", "重置指定关节零点 - 手指: thumb, 关节: DIP"),
        ("ERROR", "无效的关节组合: thumb.DIP - 无效的手指关节组合: thumbDIP")]),
    # One of the two alone names no joint: nothing is reset.
    (F.THUMB, None, False, [], [
        ("ERROR", "手部回零失败: 手指和关节须同时给出，或同时省略以重置所有关节")]),
    (None, J.JOINT_1, False, [], [
        ("ERROR", "手部回零失败: 手指和关节须同时给出，或同时省略以重置所有关节")]),
])
def test_zeroing(hand, board, log_lines, finger, joint, result, frames, lines):
    assert hand.hand_reset_zero(finger, joint) is result
    assert sent_frames(hand, board) == frames
    assert log_lines == lines


@pytest.mark.parametrize("error, line", [
    (ValueError("坏的映射"), "无效的关节组合: ring.MCP_1 - 坏的映射"),
    (KeyError("x"), "重置关节 ring.MCP_1 失败: 'x'"),
])
def test_zeroing_a_joint_whose_lookup_fails(hand, board, log_lines, error, line):
    def fail(finger, joint):
        raise error
    hand.mapping_manager.get_motor_id = fail
    assert hand.hand_reset_zero(F.RING, J.JOINT_1) is False
    assert sent_frames(hand, board) == []
    assert log_lines[-1] == ("ERROR", line)


def test_zeroing_a_hand_type_without_value(board, log_lines):
    h = TavuHand("TavuHand", port=board.port, send_interval=SEND_INTERVAL)
    assert h.connect()
    try:
        assert h.hand_reset_zero() is False
        assert sent_frames(h, board) == []
        assert log_lines == [("ERROR", "手部回零失败: 'str' object has no attribute 'value'")]
    finally:
        h.disconnect()


# ---------------------------------------------------------------------------
# Motor ids and joint configuration names

@pytest.mark.parametrize("answer, expected", [(7, 7), (7.9, 7), (None, None), (True, True)])
def test_motor_id_answers(answer, expected):
    h = TavuHand()
    h.mapping_manager.get_motor_id = lambda finger, joint: answer
    assert h.get_motor_id(F.INDEX, J.JOINT_1) == expected
    assert type(h.get_motor_id(F.INDEX, J.JOINT_1)) is type(expected)


def test_motor_id_that_is_no_number():
    h = TavuHand()
    h.mapping_manager.get_motor_id = lambda finger, joint: "7"
    with pytest.raises(TypeError, match="int.*str"):
        h.get_motor_id(F.INDEX, J.JOINT_1)


class _JointConfig:
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize("name, joint", [
    ("MCP_1", J.JOINT_1), ("MCP_2", J.JOINT_2), ("PIP", J.JOINT_3), ("DIP", J.JOINT_4)])
def test_joint_config_names(name, joint):
    assert TavuHand()._convert_joint_config_to_joint_type(_JointConfig(name)) is joint


@pytest.mark.parametrize("name, text", [("mcp_1", "mcp_1"), ("WRIST_1", "WRIST_1"), (3, "3")])
def test_unknown_joint_config_name(name, text):
    with pytest.raises(ValueError) as err:
        TavuHand()._convert_joint_config_to_joint_type(_JointConfig(name))
    assert str(err.value) == "不支持的关节名称: " + text


# ---------------------------------------------------------------------------
# Joint angle commands and reads

@pytest.mark.parametrize("speed, frame_speed", [((), 0.85), ((0.25,), 0.25), ((1.5,), 1.0)])
def test_joint_angle_becomes_a_motor_frame(hand, board, speed, frame_speed):
    hand.mapping_manager = FakeMapping({(F.MIDDLE, J.JOINT_2): 8}, to_motor=lambda a: -2 * a)
    assert hand.set_joint_angle(F.MIDDLE, J.JOINT_2, 1, *speed) is None
    assert hand.mapping_manager.calls == [("to_motor", F.MIDDLE, J.JOINT_2, 1.0)]
    assert type(hand.mapping_manager.calls[0][3]) is float
    assert sent_frames(hand, board) == [angle_frame(8, -2.0, frame_speed)]


def test_joint_without_motor():
    h = TavuHand()  # not connected: the pair is checked first
    for call in (lambda: h.set_joint_angle(F.LITTLE, J.JOINT_4, 0.1),
                 lambda: h.get_joint_angle(F.LITTLE, J.JOINT_4)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == "无效的手指关节组合: littleDIP"


def test_joint_angle_while_disconnected():
    h = TavuHand()
    with pytest.raises(RuntimeError, match=f"^{NOT_CONNECTED}$"):
        h.set_joint_angle(F.INDEX, J.JOINT_1, 0.1)
    assert h.get_joint_angle(F.INDEX, J.JOINT_1) is None
    assert h.get_motor_angle(4) is None


def test_joint_angle_read_from_the_board(hand, board):
    board.motors[5].angle_raw = 90 * 128
    hand.mapping_manager = FakeMapping({(F.INDEX, J.JOINT_2): 5}, to_joint=lambda d: d / 2)
    assert hand.get_joint_angle(F.INDEX, J.JOINT_2, timeout=TIMEOUT) == pytest.approx(math.pi / 4)
    assert hand.mapping_manager.calls == [("to_joint", F.INDEX, J.JOINT_2, 90.0)]
    hand.mapping_manager.to_joint = lambda d: None
    assert hand.get_joint_angle(F.INDEX, J.JOINT_2, timeout=TIMEOUT) is None


def test_joint_angle_read_times_out(hand, board):
    board.answer = False
    started = time.monotonic()
    assert hand.get_joint_angle(F.INDEX, J.JOINT_2) is None  # 0.01 s by default
    assert hand.get_joint_angle(F.INDEX, J.JOINT_2, False, 0.3) is None
    assert time.monotonic() - started >= 0.3


def test_motor_angle_read_truncates_the_id(hand, board):
    board.motors[3].angle_raw = -640
    assert hand.get_motor_angle(3.7, timeout=TIMEOUT) == -5.0
    assert [f.data[0] for f in board.frames if f.can_id == 0xA0] == [3]
    with pytest.raises(TypeError, match="motor_id"):
        hand.get_motor_angle("3")


def test_motor_status_reads(hand, board):
    status = hand.get_motor_status(2, True, TIMEOUT)
    assert (status["motor_id"], status["online"], status["angle"]) == (2, True, 4.0)
    board.motors.pop(4)
    # Each motor is asked in turn with an equal share of the time: a second
    # each, ample for the replies on a busy machine, waited out only by motor 4.
    online = hand.get_all_motor_status(True, 15 * 1.0)
    assert online == {i: i != 4 for i in range(1, 16)}


@pytest.mark.parametrize("call, method, forwarded", [
    (lambda h: h.get_motor_angle(2), "get_motor_angle", (2, False, 0.01)),
    (lambda h: h.get_motor_status(2.5), "get_motor_status", (2, False, 1.0)),
    (lambda h: h.get_all_motor_status(), "get_all_motor_status", (False, 2.0)),
    (lambda h: h.get_all_motor_status(1, 3), "get_all_motor_status", (True, 3.0)),
])
def test_reads_forward_their_defaults(monkeypatch, call, method, forwarded):
    seen = []
    monkeypatch.setattr(Motor, method, lambda self, *args: seen.append(args) or {})
    assert call(TavuHand()) == {}
    assert seen == [forwarded]


@pytest.mark.parametrize("method, call", [
    ("get_motor_status", lambda h: h.get_motor_status(1)),
    ("get_all_motor_status", lambda h: h.get_all_motor_status()),
])
def test_status_reads_must_give_a_mapping(monkeypatch, method, call):
    monkeypatch.setattr(Motor, method, lambda self, *args: [1])
    with pytest.raises(TypeError, match="dict"):
        call(TavuHand())
    monkeypatch.setattr(Motor, method, lambda self, *args: None)
    assert call(TavuHand()) is None


# ---------------------------------------------------------------------------
# Joint position and velocity telemetry

TWO_PI = 2 * math.pi


@pytest.mark.parametrize("row, sign, to_joint, expected, asked", [
    ({}, True, None, (None, None, None), []),
    ({"angle_deg": None, "speed_rpm": None}, True, None, (None, None, None), []),
    ({"angle_deg": 90, "speed_rpm": 60.0}, True, lambda d: 2 * d, (math.pi, 60.0, TWO_PI),
     [("to_joint", 90.0), ("sign",)]),
    ({"angle_deg": 90.0, "speed_rpm": 60.0}, False, lambda d: d, (math.pi / 2, -60.0, -TWO_PI),
     [("to_joint", 90.0), ("sign",)]),
    ({"speed_rpm": 60}, -1, None, (None, 60.0, TWO_PI), [("sign",)]),
    ({"speed_rpm": 60.0}, 0, None, (None, -60.0, -TWO_PI), [("sign",)]),
    ({"speed_rpm": 60.0}, None, None, (None, -60.0, -TWO_PI), [("sign",)]),
    ({"angle_deg": 45.0}, True, lambda d: None, (None, None, None), [("to_joint", 45.0)]),
    ({"angle_deg": -30.0, "speed_rpm": None}, True, lambda d: d, (-math.pi / 6, None, None),
     [("to_joint", -30.0)]),
])
def test_telemetry_row_to_joint_record(row, sign, to_joint, expected, asked):
    h = TavuHand()
    h.mapping_manager = FakeMapping({}, to_joint=to_joint, signs={(F.RING, J.JOINT_2): sign})
    record = h._joint_pos_vel_from_motor_telem_row(F.RING, J.JOINT_2, row)
    assert list(record) == ["pos_rad", "vel_rpm", "vel_rad_s"]
    for value, wanted in zip(record.values(), expected):
        assert value is None if wanted is None else value == pytest.approx(wanted)
    assert [(c[0],) + c[3:] for c in h.mapping_manager.calls] == asked
    if record["vel_rpm"] is not None:
        assert record["vel_rad_s"] == record["vel_rpm"] * (2.0 * math.pi / 60.0)


def test_telemetry_row_must_be_a_dict():
    with pytest.raises(TypeError, match="row"):
        TavuHand()._joint_pos_vel_from_motor_telem_row(F.RING, J.JOINT_2, [("angle_deg", 1)])


def board_speed_rpm(raw):
    return raw * 50000 / 32767 / 568.81


def test_whole_hand_telemetry_from_the_board(hand, board):
    board.motors[1].angle_raw = 30 * 128
    board.motors[1].speed = 1000
    board.motors[2].speed = 1000
    board.motors.pop(3)  # a motor that does not answer
    key_map = {(F.THUMB, J.JOINT_1): 1, (F.THUMB, J.JOINT_2): 2, (F.THUMB, J.JOINT_3): 3,
               (F.INDEX, J.JOINT_1): 20}  # beyond the motor count
    hand.mapping_manager = FakeMapping(key_map, signs={(F.THUMB, J.JOINT_2): False})
    result = hand.get_all_joints_pos_vel(timeout_per_motor=1.0)  # waited out only by motor 3
    assert list(result) == list(key_map)
    rpm = board_speed_rpm(1000)
    assert result[(F.THUMB, J.JOINT_1)] == pytest.approx(
        {"pos_rad": math.radians(30), "vel_rpm": rpm, "vel_rad_s": rpm * TWO_PI / 60})
    assert result[(F.THUMB, J.JOINT_2)]["vel_rpm"] == pytest.approx(-rpm)
    none = {"pos_rad": None, "vel_rpm": None, "vel_rad_s": None}
    assert result[(F.THUMB, J.JOINT_3)] == none and result[(F.INDEX, J.JOINT_1)] == none


@pytest.mark.parametrize("kwargs, forwarded", [
    ({}, {"sync": True, "timeout_per_motor": 0.2, "total_timeout": None, "use_broadcast": False}),
    ({"sync": False, "timeout_per_motor": 1, "total_timeout": 2, "use_broadcast": True},
     {"sync": False, "timeout_per_motor": 1, "total_timeout": 2.0, "use_broadcast": True}),
])
def test_whole_hand_telemetry_arguments(monkeypatch, kwargs, forwarded):
    seen = []
    monkeypatch.setattr(Motor, "get_all_motors_angle_speed_current",
                        lambda self, **kw: seen.append(kw) or {})
    h = TavuHand()
    h.mapping_manager = FakeMapping({})
    assert h.get_all_joints_pos_vel(**kwargs) == {}
    assert seen == [forwarded] and type(seen[0]["total_timeout"]) is type(forwarded["total_timeout"])


def test_telemetry_while_disconnected():
    h = TavuHand()
    none = {"pos_rad": None, "vel_rpm": None, "vel_rad_s": None}
    # Nothing is asked of the bus: even hour-long time-outs return at once.
    assert finishes(lambda: h.get_joints_pos_vel(F.INDEX, J.JOINT_1, timeout=3600)) == none
    everything = finishes(lambda: h.get_all_joints_pos_vel(timeout_per_motor=3600, total_timeout=3600))
    assert everything == {key: none for key in h.motor_map}
    with pytest.raises(TypeError, match="timeout"):
        h.get_joints_pos_vel(F.INDEX, J.JOINT_1, timeout="1")


def test_one_joint_telemetry_from_the_board(hand, board):
    board.motors[4].angle_raw = -45 * 128
    board.motors[4].speed = -2000
    hand.mapping_manager = FakeMapping(hand.motor_map, signs={(F.INDEX, J.JOINT_1): False})
    record = hand.get_joints_pos_vel(F.INDEX, J.JOINT_1, timeout=TIMEOUT)
    rpm = -board_speed_rpm(-2000)
    assert record == pytest.approx({"pos_rad": -math.pi / 4, "vel_rpm": rpm, "vel_rad_s": rpm * TWO_PI / 60})
    assert [(f.can_id, f.data[:2]) for f in board.frames] == [(0xA0, bytes([4, 2]))]
    board.answer = False
    assert hand.get_joints_pos_vel(F.INDEX, J.JOINT_1, timeout=0.1) == \
        {"pos_rad": None, "vel_rpm": None, "vel_rad_s": None}


# ---------------------------------------------------------------------------
# Finger commands, jogging and broadcasts

def test_finger_angles(hand, board):
    hand.set_finger_angles(F.RING, {J.JOINT_3: 0.3, J.JOINT_1: -0.2}, 0.4)
    hand.set_finger_angles(F.RING, {})
    assert sent_frames(hand, board) == [angle_frame(12, 0.3, 0.4), angle_frame(10, -0.2, 0.4)]


def test_finger_angles_stop_at_the_first_joint_without_motor(hand, board):
    with pytest.raises(ValueError, match="^无效的手指关节组合: ringDIP$"):
        hand.set_finger_angles(F.RING, {J.JOINT_1: 0.1, J.JOINT_4: 0.2, J.JOINT_2: 0.3})
    assert sent_frames(hand, board) == [angle_frame(10, 0.1, 0.5)]
    with pytest.raises(TypeError, match="angles"):
        hand.set_finger_angles(F.RING, [(J.JOINT_1, 0.1)])


def test_current_angles_while_disconnected():
    h = TavuHand()
    h.mapping_manager = FakeMapping(FULL_MAP)
    assert h.get_current_angles(F.MIDDLE) == {joint: None for joint in ALL_JOINTS}
    with pytest.raises(ValueError, match="^无效的手指关节组合: middleDIP$"):
        TavuHand().get_current_angles(F.MIDDLE)  # the stand-in mapping: three joints per finger


class PatientHand(TavuHand):
    """Reads motor angles with a wait long enough for the board, keeping the time-outs asked for."""

    def get_motor_angle(self, motor_id, sync=False, timeout=0.01):
        self.timeouts = getattr(self, "timeouts", []) + [(motor_id, sync, timeout)]
        return super().get_motor_angle(motor_id, sync, 0.5)


def test_finger_angles_read_from_the_board(board):
    h = PatientHand(port=board.port, send_interval=SEND_INTERVAL)
    h.mapping_manager = FakeMapping(FULL_MAP, to_joint=lambda d: -d)
    for motor_id, degrees in zip((5, 6, 7, 8), (10, 20, -30, 45)):
        board.motors[motor_id].angle_raw = degrees * 128
    assert h.connect()
    try:
        angles = h.get_current_angles(F.INDEX)
    finally:
        h.disconnect()
    assert list(angles) == ALL_JOINTS
    assert list(angles.values()) == pytest.approx([math.radians(-d) for d in (10, 20, -30, 45)])
    assert h.timeouts == [(motor_id, False, 0.01) for motor_id in (5, 6, 7, 8)]


def test_current_angles_read_every_joint_in_order(angles_hand):
    angles_hand.angles = {J.JOINT_1: 0.1, J.JOINT_2: 0.2, J.JOINT_3: None, J.JOINT_4: 0.4}
    assert angles_hand.get_current_angles(F.THUMB) == \
        {J.JOINT_1: 0.1, J.JOINT_2: 0.2, J.JOINT_3: None, J.JOINT_4: 0.4}
    assert angles_hand.reads == [(F.THUMB, joint, False, 0.01) for joint in ALL_JOINTS]


def test_jogging(hand, board):
    hand.jog_joint(F.LITTLE, J.JOINT_2, 1)
    hand.jog_joint(F.LITTLE, J.JOINT_2, 0.0)
    assert hand.jog_joint(F.LITTLE, J.JOINT_2, 3) is None  # refused later by the send worker
    assert sent_frames(hand, board) == [jog_frame(14, 1), jog_frame(14, 0)]
    errors = []
    while not hand.response_queue.empty():
        response = hand.response_queue.get_nowait()
        if response.type is ResponseType.ERROR_RESPONSE:
            errors.append(response.data["error"])
    assert errors == ["无效的方向值: 3"]
    with pytest.raises(ValueError, match="^无效的手指关节组合: littleDIP$"):
        hand.jog_joint(F.LITTLE, J.JOINT_4, 1)
    with pytest.raises(TypeError, match="direction"):
        hand.jog_joint(F.LITTLE, J.JOINT_2, "1")


def test_jogging_while_disconnected():
    with pytest.raises(RuntimeError, match=f"^{NOT_CONNECTED}$"):
        TavuHand().jog_joint(F.LITTLE, J.JOINT_2, 1)


@pytest.mark.parametrize("method, values, heads, slots", [
    # The mapping's motor angle pi/2 for motor 3 is sent as 90 degrees.
    ("set_joint_angles_broadcast", {(F.THUMB, J.JOINT_3): 1.0, (F.RING, J.JOINT_1): -0.25},
     ANGLE_HEADS, {3: 90 * 128, 10: int(math.degrees(-0.25 * math.pi / 2) * 128)}),
    ("set_joint_speeds_broadcast", {(F.INDEX, J.JOINT_1): 50}, SPEED_HEADS, {4: 16384}),
    ("set_joint_currents_broadcast", {(F.LITTLE, J.JOINT_3): 500, (F.THUMB, J.JOINT_1): 3000},
     CURRENT_HEADS, {15: 500, 1: 3000}),
    # Joints without a motor are skipped; both frames still go out, all zero.
    ("set_joint_speeds_broadcast", {(F.THUMB, J.JOINT_4): 10}, SPEED_HEADS, {}),
    ("set_joint_angles_broadcast", {}, ANGLE_HEADS, {}),
])
def test_broadcasts(hand, board, method, values, heads, slots):
    hand.mapping_manager = FakeMapping(hand.motor_map, to_motor=lambda a: a * math.pi / 2)
    getattr(hand, method)(values)
    assert sent_frames(hand, board) == broadcast_frames(heads, slots)


def test_broadcast_hands_motor_degrees_to_motor(monkeypatch):
    seen = []
    monkeypatch.setattr(Motor, "set_motor_angles_broadcast", lambda self, angles: seen.append(angles))
    h = TavuHand()
    h.mapping_manager = FakeMapping({(F.THUMB, J.JOINT_3): 3, (F.RING, J.JOINT_3): 3},
                                    to_motor=lambda a: math.pi / 2 * a)
    h.set_joint_angles_broadcast({(F.THUMB, J.JOINT_3): 1, (F.RING, J.JOINT_3): 2})
    assert seen == [{3: 180.0}]  # the later joint of one motor wins
    assert h.mapping_manager.calls[0][3] == 1 and type(h.mapping_manager.calls[0][3]) is int


@pytest.mark.parametrize("values, error, text", [
    ({F.THUMB: 1.0}, TypeError, "cannot unpack non-iterable FingerType object"),
    ({(F.THUMB,): 1.0}, ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ({(F.THUMB, J.JOINT_1, 3): 1.0}, ValueError, r"too many values to unpack \(expected 2\)"),
    ([((F.THUMB, J.JOINT_1), 1.0)], TypeError, "speeds"),
])
def test_broadcast_keys_must_be_pairs(hand, board, values, error, text):
    with pytest.raises(error, match=text):
        hand.set_joint_speeds_broadcast(values)
    assert sent_frames(hand, board) == []


def test_broadcast_while_disconnected():
    with pytest.raises(RuntimeError, match=f"^{NOT_CONNECTED}$"):
        TavuHand().set_joint_currents_broadcast({(F.THUMB, J.JOINT_1): 10})


# ---------------------------------------------------------------------------
# Interpolated moves and gestures

def test_interpolated_move(angles_hand, board):
    angles_hand.angles = {(F.INDEX, J.JOINT_1): 0.2, (F.INDEX, J.JOINT_2): -0.4}
    started = time.monotonic()
    angles_hand.interpolate_to_position({(F.INDEX, J.JOINT_1): 1.0, (F.INDEX, J.JOINT_2): 0.2},
                                        steps=3, delay=0.05)
    assert time.monotonic() - started >= 0.15
    assert angles_hand.reads == [(F.INDEX, J.JOINT_1, False, 0.01), (F.INDEX, J.JOINT_2, False, 0.01)]
    expected = []
    for t in (0.0, 0.5, 1.0):
        expected.append(angle_frame(5, 0.2 + (1.0 - 0.2) * t, 0.85))
        expected.append(angle_frame(6, -0.4 + (0.2 - -0.4) * t, 0.85))
    assert sent_frames(angles_hand, board) == expected


@pytest.mark.parametrize("targets, steps, delay, frames, min_time", [
    ({(F.RING, J.JOINT_1): 0.5}, 2, 0.05, [angle_frame(13, 0.1, 0.85), angle_frame(13, 0.5, 0.85)], 0.1),
    # No steps, no pause: an hour-long delay is not waited out.
    ({(F.RING, J.JOINT_1): 0.5}, 0, 3600, [], 0.0),
    ({(F.RING, J.JOINT_1): 0.5}, -3, 3600, [], 0.0),
    ({}, 3, 0.05, [], 0.15),  # reads nothing, commands nothing, still pauses
    # A one-step move goes straight to the targets, with one pause.
    ({(F.RING, J.JOINT_1): 0.5, (F.RING, J.JOINT_2): -0.5}, 1, 0.05,
     [angle_frame(13, 0.5, 0.85), angle_frame(14, -0.5, 0.85)], 0.05),
])
def test_interpolation_steps(angles_hand, board, targets, steps, delay, frames, min_time):
    angles_hand.angles = {J.JOINT_1: 0.1, J.JOINT_2: 0.2}
    started = time.monotonic()
    finishes(lambda: angles_hand.interpolate_to_position(targets, steps, delay))
    assert time.monotonic() - started >= min_time
    assert len(angles_hand.__dict__.get("reads", [])) == len(targets)
    assert sent_frames(angles_hand, board) == frames


def test_interpolation_without_a_start_angle(angles_hand, board):
    angles_hand.angles = {(F.INDEX, J.JOINT_1): 0.2, (F.INDEX, J.JOINT_2): None}
    with pytest.raises(TypeError):
        angles_hand.interpolate_to_position({(F.INDEX, J.JOINT_1): 1.0, (F.INDEX, J.JOINT_2): 0.2},
                                            steps=2, delay=0)
    # Every start is read before the first step: nothing is queued.
    assert sent_frames(angles_hand, board) == []


def test_interpolation_while_disconnected_queues_nothing():
    h = TavuHand()
    with pytest.raises(TypeError):
        h.interpolate_to_position({(F.INDEX, J.JOINT_1): 1.0}, steps=2, delay=0)
    assert h.command_queue.empty()
    with pytest.raises(ValueError, match="^无效的手指关节组合: indexDIP$"):
        h.interpolate_to_position({(F.INDEX, J.JOINT_4): 1.0})
    for kwargs, name in (({"target_angles": [1]}, "target_angles"),
                         ({"target_angles": {}, "steps": "2"}, "steps"),
                         ({"target_angles": {}, "delay": None}, "delay")):
        with pytest.raises(TypeError, match=name):
            h.interpolate_to_position(**kwargs)


def test_gesture_only_waits(hand, board):
    started = time.monotonic()
    assert hand.perform_gesture(GestureType.CLOSED_FIST, duration=0.2) is None
    assert time.monotonic() - started >= 0.2
    assert sent_frames(hand, board) == []
    with pytest.raises(TypeError, match="duration"):
        hand.perform_gesture(GestureType.POINT, 0.5, "1")


# ---------------------------------------------------------------------------
# The planar finger model

@pytest.mark.parametrize("angles, tip", [
    ({J.JOINT_1: 0.0, J.JOINT_2: 0.0, J.JOINT_3: 0.0, J.JOINT_4: None}, (90.0, 0.0)),
    ({J.JOINT_1: math.pi / 2, J.JOINT_2: 0.0, J.JOINT_3: 0.0, J.JOINT_4: 0.0}, (0.0, 90.0)),
    # The answer of the inverse model for (90, 0) does not lead back there.
    ({J.JOINT_1: 0.0, J.JOINT_2: math.pi, J.JOINT_3: math.pi, J.JOINT_4: 0.0}, (30.0, 0.0)),
])
def test_forward_model(angles_hand, angles, tip):
    angles_hand.angles = angles
    x, y = angles_hand.forward_kinematics(F.INDEX)
    assert (x, y) == pytest.approx(tip, abs=1e-9)
    assert [read[1] for read in angles_hand.reads] == ALL_JOINTS


def test_forward_model_needs_three_angles(angles_hand):
    angles_hand.angles = {J.JOINT_1: 0.0, J.JOINT_2: None, J.JOINT_3: 0.0}
    with pytest.raises(TypeError):
        angles_hand.forward_kinematics(F.INDEX)


@pytest.mark.parametrize("finger, x, y, q1, bend", [
    (F.INDEX, 60.0, 0.0, 0.0, 0.9272952180016123),
    (F.INDEX, 90.0, 0.0, 0.0, math.pi),  # exactly the reach
    (F.INDEX, 0.0, 0.0, 0.0, 1.369438406004566),
    (F.MIDDLE, 0, 50, math.pi / 2, math.acos((35 ** 2 + 30 ** 2 - 10 ** 2) / (2 * 35 * 30))),
])
def test_inverse_model(finger, x, y, q1, bend):
    angles = TavuHand().inverse_kinematics(finger, x, y)
    assert list(angles) == [J.JOINT_1, J.JOINT_2, J.JOINT_3]
    assert list(angles.values()) == pytest.approx([q1, bend, bend], abs=1e-15)


def test_inverse_model_beyond_reach():
    with pytest.raises(ValueError) as err:
        TavuHand().inverse_kinematics(F.INDEX, 90.0001, 0.0)
    assert str(err.value) == "目标位置超出可达范围"
    with pytest.raises(TypeError, match="x"):
        TavuHand().inverse_kinematics(F.INDEX, "1", 0.0)


def test_move_finger_to_a_point(hand, board):
    hand.move_finger_to_position(F.INDEX, 60, 0, 0.3)
    bend = math.acos(0.6)
    assert sent_frames(hand, board) == [
        angle_frame(4, 0.0, 0.3), angle_frame(5, bend, 0.3), angle_frame(6, bend, 0.3)]
    with pytest.raises(ValueError, match="^目标位置超出可达范围$"):
        hand.move_finger_to_position(F.INDEX, 100, 0)
    assert sent_frames(hand, board) == []


# ---------------------------------------------------------------------------
# Values that are not finite never reach the motor bus

NOT_FINITE = [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]
MOTOR_COMMANDS = ["set_motor_angle", "set_motor_angles_broadcast", "set_motor_speeds_broadcast",
                  "set_motor_currents_broadcast"]


@pytest.fixture
def recording_hand(monkeypatch):
    """A hand whose motor commands are recorded in `commands` instead of being sent."""
    commands = []
    for name in MOTOR_COMMANDS:
        monkeypatch.setattr(Motor, name, lambda self, *args, _name=name: commands.append((_name, args)))
    h = AnglesHand()
    h.angles = {J.JOINT_1: 0.1, J.JOINT_2: 0.2, J.JOINT_3: 0.3}
    h.mapping_manager = FakeMapping(FULL_MAP)
    h.commands = commands
    return h


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("arg, call", [
    ("angle", lambda h, b: h.set_joint_angle(F.INDEX, J.JOINT_1, b)),
    ("speed", lambda h, b: h.set_joint_angle(F.INDEX, J.JOINT_1, 0.5, b)),
    ("angles", lambda h, b: h.set_finger_angles(F.INDEX, {J.JOINT_1: 0.1, J.JOINT_2: b})),
    ("speed", lambda h, b: h.set_finger_angles(F.INDEX, {J.JOINT_1: 0.1}, b)),
    ("angles", lambda h, b: h.set_joint_angles_broadcast({(F.INDEX, J.JOINT_1): 0.1, (F.RING, J.JOINT_2): b})),
    ("speeds", lambda h, b: h.set_joint_speeds_broadcast({(F.INDEX, J.JOINT_1): 10, (F.RING, J.JOINT_2): b})),
    ("currents", lambda h, b: h.set_joint_currents_broadcast({(F.INDEX, J.JOINT_1): b})),
    ("target_angles", lambda h, b: h.interpolate_to_position({(F.INDEX, J.JOINT_1): 1.0, (F.INDEX, J.JOINT_2): b},
                                                             steps=3, delay=0)),
    ("x", lambda h, b: h.inverse_kinematics(F.INDEX, b, 0.0)),
    ("y", lambda h, b: h.inverse_kinematics(F.INDEX, 60.0, b)),
    ("x", lambda h, b: h.move_finger_to_position(F.INDEX, b, 0.0, 0.3)),
    ("y", lambda h, b: h.move_finger_to_position(F.INDEX, 60.0, b, 0.3)),
    ("speed", lambda h, b: h.move_finger_to_position(F.INDEX, 60.0, 0.0, b)),
    # Pauses: an infinite one would block for ever, so each call is bounded.
    ("delay", lambda h, b: h.interpolate_to_position({(F.INDEX, J.JOINT_1): 1.0}, steps=3, delay=b)),
    ("speed", lambda h, b: h.perform_gesture(GestureType.CLOSED_FIST, speed=b)),
    ("duration", lambda h, b: h.perform_gesture(GestureType.CLOSED_FIST, duration=b)),
])
def test_values_that_are_not_finite_never_reach_the_motor(recording_hand, arg, call, bad, text):
    with pytest.raises(ValueError, match=f"^{arg} must be finite, not {text}$"):
        finishes(lambda: call(recording_hand, bad))
    assert recording_hand.commands == [] and getattr(recording_hand, "reads", []) == []


@pytest.mark.parametrize("bad, text", NOT_FINITE)
def test_a_start_angle_that_is_not_finite_queues_nothing(recording_hand, bad, text):
    recording_hand.angles = {J.JOINT_1: 0.1, J.JOINT_2: bad}
    with pytest.raises(ValueError, match=f"^start angle must be finite, not {text}$"):
        recording_hand.interpolate_to_position({(F.INDEX, J.JOINT_1): 1.0, (F.INDEX, J.JOINT_2): 1.0},
                                               steps=3, delay=0)
    assert recording_hand.commands == []


@pytest.mark.parametrize("error, call", [
    ("delay must not be negative, not -1.0",
     lambda h: h.interpolate_to_position({(F.INDEX, J.JOINT_1): 1.0}, steps=3, delay=-1.0)),
    ("delay must be at most 1e9 seconds",
     lambda h: h.interpolate_to_position({(F.INDEX, J.JOINT_1): 1.0}, steps=3, delay=1e300)),
    ("speed must not be negative, not -0.5", lambda h: h.perform_gesture(GestureType.CLOSED_FIST, speed=-0.5)),
    ("duration must not be negative, not -1.0", lambda h: h.perform_gesture(GestureType.CLOSED_FIST, duration=-1.0)),
])
def test_pauses_and_speeds_below_zero_are_refused_before_anything_is_queued(recording_hand, error, call):
    with pytest.raises(ValueError, match=f"^{error}$"):
        finishes(lambda: call(recording_hand))
    assert recording_hand.commands == []


def test_recording_hand_records_finite_commands(recording_hand):
    # The fixture above sees what would reach the motor: a finite command does.
    recording_hand.set_finger_angles(F.INDEX, {J.JOINT_1: 0.1})
    assert [name for name, _ in recording_hand.commands] == ["set_motor_angle"]
