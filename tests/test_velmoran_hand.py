"""VelmoranHand: the velmoran hand controller over the stand-in motor bus.

The stand-in Motor records every command in `sent` and answers joint reads
from `joint_positions`, so the tests assert the exact finger commands, the
tracked positions, the state tracker's picture and the log lines.
"""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from hand.velmoranhand import motor as motor_module
from hand.velmoranhand import velmoran_hand as vm
from hand.velmoranhand.fault_system import HandErrorCode, HandWarningCode
from hand.velmoranhand.hand_tables import (
    VELMORAN_MOTOR_MAP_LEFT,
    VELMORAN_MOTOR_MAP_RIGHT,
    FingerType,
    GestureType,
    JointType,
)
from hand.velmoranhand.motor import CMD_TYPE, FingerState
from hand.velmoranhand.state_machine import HandState
from hand.velmoranhand.vh_kinematic import VH_ModifiedKinematics
from helpers import child_log_setup

LOGGER = "hand.velmoranhand.velmoran_hand"
ENABLE = CMD_TYPE.CMD_ENABLE.value
STOP = CMD_TYPE.CMD_EMERGENCY_STOP.value
SET_REF = CMD_TYPE.CMD_SET_REF.value
T, I, M, R, L = FingerType.THUMB, FingerType.INDEX, FingerType.MIDDLE, FingerType.RING, FingerType.LITTLE
J1, J2, J3, J4 = JointType.JOINT_1, JointType.JOINT_2, JointType.JOINT_3, JointType.JOINT_4


class FakeClock:
    """Monotonic clock and sleep of the module: sleeping advances the clock at once.

    The wall clock beside it moves by `wall_step` seconds at every read, as a
    clock set by hand or by time synchronisation does; nothing the module
    measures may follow it.
    """

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []
        self.wall = 1.7e9
        self.wall_step = 0.0

    def monotonic(self):
        return self.now

    def time(self):
        self.wall += self.wall_step
        return self.wall

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        if len(self.sleeps) > 1000:
            raise RuntimeError("endless wait")
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(vm, "time", fake)
    return fake


def make_hand(side="right", healthy=True, enabled=False):
    hand = vm.VelmoranHand(hand_side=side)
    for status in hand.state_tracker.finger_statuses.values():
        status.is_healthy = healthy
        status.is_enabled = enabled
    return hand


@pytest.fixture
def hand():
    return make_hand()


@pytest.fixture
def live_hand():
    """A hand whose fingers are all enabled."""
    return make_hand(enabled=True)


@pytest.fixture
def logs(log_capture):
    return log_capture(LOGGER)


def finger_commands(hand):
    return [(args, kwargs) for name, args, kwargs in hand.sent if name == "set_finger_angles"]


def sent_names(hand):
    return [name for name, _, _ in hand.sent]


def messages(logs, level=None):
    return [text for lvl, text in logs if level is None or lvl == level]


# ---------------------------------------------------------------------------
# Construction


def test_defaults(logs):
    hand = vm.VelmoranHand()
    assert hand.num_fingers == 5
    assert hand.motor_map is VELMORAN_MOTOR_MAP_RIGHT
    assert hand.tracked_positions.dtype == object and list(hand.tracked_positions) == [None] * 15
    assert hand.finger_initialized.tolist() == [False] * 5
    assert hand.joint_directions.tolist() == [1] * 15
    assert hand._hand_enabled is False and hand.is_hand_enabled() is False
    assert hand.hand_type is vm.HandType.VELMORAN
    assert hand._admittance_last_q == {} and hand._admittance_last_t == {}
    assert hand.state_tracker.num_fingers == 5
    assert hand.finger_lengths[I] == {J1: 35, J2: 30, J3: 25}
    assert ("INFO", "VelmoranHand right initialized") in logs


@pytest.mark.parametrize(
    "side, fingers, table, joints",
    [("LEFT", 5, VELMORAN_MOTOR_MAP_LEFT, 15), ("Double", 10, VELMORAN_MOTOR_MAP_RIGHT, 30)],
)
def test_sides_in_any_case(logs, side, fingers, table, joints):
    hand = vm.VelmoranHand(hand_side=side)
    assert hand.hand_side == side  # handed to the base class unchanged
    assert hand.num_fingers == fingers and hand.motor_map is table
    assert len(hand.tracked_positions) == joints == len(hand.joint_directions)
    assert len(hand.finger_initialized) == fingers
    assert hand.state_tracker.num_fingers == fingers
    assert ("INFO", f"VelmoranHand {side} initialized") in logs


@pytest.mark.parametrize("side", ["both", ""])
def test_unknown_side(side):
    with pytest.raises(ValueError) as err:
        vm.VelmoranHand(hand_side=side)
    assert str(err.value) == f"不支持的手部侧边: {side}，支持的值: 'right', 'left', 'double'"


@pytest.mark.parametrize("kwargs, name", [({"hand_side": None}, "hand_side"), ({"can_config": []}, "can_config")])
def test_argument_kinds(kwargs, name):
    with pytest.raises(TypeError, match=name):
        vm.VelmoranHand(**kwargs)


def test_config_and_tables_are_handed_on():
    config = {}
    first, second = vm.VelmoranHand(can_config=config, hand_type="anything"), vm.VelmoranHand()
    assert first.can_config is config and first.hand_type == "anything"
    assert first.motor_map is second.motor_map
    assert first.finger_lengths is not second.finger_lengths
    assert first.finger_lengths[T] is not second.finger_lengths[T]
    assert isinstance(first, motor_module.Motor)


# ---------------------------------------------------------------------------
# Connection


def test_connect_and_disconnect(hand, logs, log_capture):
    tracker = hand.state_tracker
    stand_in = log_capture("hand.velmoranhand.motor")
    assert hand.connect(0.5) is True
    # The shipped motor bus module reaches no device and says so, once.
    assert len(stand_in) == 1 and stand_in[0][0] == "WARNING"
    assert "stand-in" in stand_in[0][1] and "no device" in stand_in[0][1]
    assert sent_names(hand) == ["connect"]
    assert hand.get_hand_state() is HandState.CONNECTED
    assert tracker._id_online_check_enabled is True
    assert (tracker._id_check_interval, tracker._id_timeout) == (1.0, 2.0)
    assert not hand.initialized_positions and list(hand.tracked_positions) == [None] * 15
    assert messages(logs, "INFO")[-3:] == [
        "Connecting to VelmoranHand right",
        "Connecting to VelmoranHand right...",
        "Successfully connected to VelmoranHand right",
    ]
    for _ in range(2):
        hand.disconnect()
        assert tracker._id_online_check_enabled is False
        assert hand.get_hand_state() is HandState.DISCONNECTED
    assert sent_names(hand) == ["connect", "disconnect", "disconnect"]
    assert messages(logs).count("断开与VelmoranHand的连接并禁用ID在线检查") == 2


def test_connect_timeout_must_be_a_number(hand):
    with pytest.raises(TypeError):
        hand.connect(None)
    assert hand.sent == []


def test_base_connect_refused(hand, logs, monkeypatch):
    monkeypatch.setattr(motor_module.Motor, "connect", lambda self: False)
    assert hand.connect() is False
    machine = hand.state_tracker.state_machine
    assert machine.current_state is HandState.ERROR
    assert (machine.last_reason, machine.last_metadata) == ("连接失败", {"error": "父类连接失败"})
    [error] = hand.state_tracker.error_warning_system.error_handler.get_active_errors()
    assert (error.code, error.message, error.hand_side) == (HandErrorCode.ERROR_CONNECTION_FAILED, "父类连接失败", "right")
    assert hand.state_tracker._id_online_check_enabled is False
    assert ("ERROR", "父类连接失败") in logs


def test_base_connect_raises(hand, logs, monkeypatch):
    def broken(self):
        raise OSError("port busy")

    monkeypatch.setattr(motor_module.Motor, "connect", broken)
    assert hand.connect() is False
    machine = hand.state_tracker.state_machine
    assert (machine.last_reason, machine.last_metadata) == ("连接失败: port busy", {"error": "port busy"})
    [error] = hand.state_tracker.error_warning_system.error_handler.get_active_errors()
    assert error.message == "连接失败: port busy"
    assert ("ERROR", "Connection failed: port busy") in logs


def test_disconnect_goes_on_when_the_tracker_fails(hand, logs):
    def broken(**kwargs):
        raise RuntimeError("no thread")

    hand.state_tracker.enable_id_online_check = broken
    hand.disconnect()
    assert hand.get_hand_state() is HandState.DISCONNECTED
    assert sent_names(hand) == ["disconnect"]
    assert ("WARNING", "禁用ID在线检查时出错: no thread") in logs


def test_connection_status_of_a_fresh_hand():
    hand = make_hand("double")
    status = hand.get_connection_status()
    assert list(status) == [
        "connected", "hand_side", "last_heartbeat", "heartbeat_timeout", "finger_status",
        "finger_error_code", "tracked_positions", "initialized_positions", "finger_initialized",
    ]
    assert status["connected"] is False and status["hand_side"] == "double"
    assert status["tracked_positions"] == [None] * 30
    assert status["initialized_positions"] is False and status["finger_initialized"] == [False] * 10
    status["tracked_positions"][0] = 1.0
    assert hand.tracked_positions[0] is None


# ---------------------------------------------------------------------------
# Tracked positions


def test_init_hand_positions_reading(hand, logs):
    hand.joint_positions = [10, 20, 30, math.nan, 1.0, 2.0, 10.0, None, 3.0, 1, 1, 1, 2, 2, 2]
    hand.init_hand_positions()
    assert hand.sent[0] == ("initialize_zero_bias_positions", (None,), {})
    assert hand.tracked_positions[0:3].tolist() == [10.0, 20.0, 30.0]
    assert all(type(v) is float for v in hand.tracked_positions[0:3])
    # A NaN holds no position, like a None.
    assert hand.tracked_positions[3:9].tolist() == [None] * 6
    assert hand.finger_initialized.tolist() == [True, False, False, True, True]
    assert hand.initialized_positions is False
    assert ("WARNING", "手指 1 跟踪位置含无效值，保持空值并标记未初始化") in logs
    assert ("WARNING", "手指 2 跟踪位置含无效值，保持空值并标记未初始化") in logs
    assert ("INFO", "初始化跟踪位置为考虑零点偏置的值...") in logs


def test_init_hand_positions_failure(hand, logs, monkeypatch):
    hand.init_hand_positions()
    assert hand.initialized_positions is True

    def broken(self, finger_id=None):
        raise RuntimeError("bus down")

    monkeypatch.setattr(motor_module.Motor, "calculate_current_joint_positions", broken)
    assert hand.init_hand_positions() is None
    assert list(hand.tracked_positions) == [None] * 15
    assert hand.finger_initialized.tolist() == [False] * 5
    text = "初始化跟踪位置失败，保持空值并标记未初始化: bus down"
    assert ("WARNING", text) in logs
    [warning] = hand.state_tracker.error_warning_system.warning_handler.get_active_warnings()
    assert (warning.code, warning.message, warning.hand_side) == (
        HandWarningCode.WARNING_CONFIG_DEFAULT_USED, text, "right")


@pytest.mark.parametrize("fails", [False, True])
def test_init_one_finger_touches_only_that_finger(hand, monkeypatch, fails):
    hand.tracked_positions[:] = 5.0
    hand.finger_initialized[:] = True
    hand.joint_positions = [float(k) for k in range(15)]
    if fails:
        monkeypatch.setattr(hand, "calculate_current_joint_positions", lambda finger_id=None: 1 / 0)
    hand.init_hand_positions(3)
    expected = [None, None, None] if fails else [9.0, 10.0, 11.0]
    assert hand.tracked_positions.tolist() == [5.0] * 9 + expected + [5.0] * 3
    assert hand.finger_initialized.tolist() == [True, True, True, not fails, True]


@pytest.mark.parametrize("side, finger_id, last", [("right", -1, 4), ("right", 5, 4), ("double", 10, 9)])
def test_init_hand_positions_refuses_ids_outside_the_hand(side, finger_id, last):
    hand = make_hand(side)
    with pytest.raises(ValueError) as err:
        hand.init_hand_positions(finger_id)
    assert str(err.value) == f"无效的手指ID: {finger_id}，有效范围: 0-{last}"
    assert hand.sent == []
    assert hand.state_tracker.error_warning_system.warning_handler.get_active_warnings() == []


@pytest.mark.parametrize("finger_id, reading, bad", [
    (None, [1.0] * 14, 4), (2, [1.0, 2.0], 2), (2, [], 2), (2, [1.0, 2.0, 3.0, 4.0], 2),
])
def test_readings_without_three_values_count_as_invalid(hand, logs, monkeypatch, finger_id, reading, bad):
    hand.tracked_positions[:] = 5.0
    hand.finger_initialized[:] = True
    monkeypatch.setattr(hand, "calculate_current_joint_positions", lambda finger_id=None: np.array(reading))
    hand.init_hand_positions(finger_id)
    assert hand.tracked_positions[3 * bad:3 * bad + 3].tolist() == [None] * 3
    assert hand.finger_initialized.tolist() == [i != bad for i in range(5)]
    assert hand.initialized_positions is False
    assert ("WARNING", f"手指 {bad} 跟踪位置含无效值，保持空值并标记未初始化") in logs


def test_set_finger_tracked_refuses_ids_outside_the_hand(hand):
    with pytest.raises(ValueError, match="无效的手指ID: -1"):
        hand._set_finger_tracked_and_status(-1, [1, 2, 3])
    assert list(hand.tracked_positions) == [None] * 15


def test_reset_tracked_positions(hand, logs, monkeypatch):
    monkeypatch.setattr(hand, "calculate_current_joint_positions", lambda: pytest.fail("read"))
    assert hand.reset_tracked_positions() is False
    assert ("ERROR", "未连接到设备，无法重置跟踪位置") in logs
    monkeypatch.undo()
    hand.connect()
    hand.joint_positions = [1.0] * 3 + [None] * 3 + [2.0] * 9
    assert hand.reset_tracked_positions() is True
    assert hand.finger_initialized.tolist() == [True, False, True, True, True]
    assert not any("跟踪位置含无效值" in text for text in messages(logs))
    hand.disconnect()


def test_get_tracked_positions_tries_a_reset(hand, logs):
    copy = hand.get_tracked_positions()
    assert ("INFO", "跟踪位置未初始化，尝试重置...") in logs
    assert list(copy) == [None] * 15 and copy is not hand.tracked_positions
    hand.hand_zero()
    assert hand.initialized_positions is False
    del logs[:]
    assert list(hand.get_tracked_positions()) == [0.0] * 15
    assert ("INFO", "跟踪位置未初始化，尝试重置...") in logs


# ---------------------------------------------------------------------------
# Enabling and emergency stop


def test_enable_hand_holds_tracked_angles(hand, logs):
    hand.tracked_positions[:] = [12.0, None, 5.0] + [1.0, 2.0, 3.0] * 4
    hand.finger_initialized[:] = [True, True, True, True, False]
    initialisations = []
    hand.init_hand_positions = lambda *args: initialisations.append(args)
    hand.enable_hand()
    commands = finger_commands(hand)
    assert [args for args, _ in commands] == [
        (0, [12.0, 0.0, 5.0], "right"), (1, [1.0, 2.0, 3.0], "right"), (2, [1.0, 2.0, 3.0], "right"),
        (3, [1.0, 2.0, 3.0], "right"), (4, [0.0, 0.0, 0.0], "right"),
    ]
    assert all(kwargs["enable"] == ENABLE for _, kwargs in commands)
    assert ("INFO", "手指 4 使能，使用角度: [0.0, 0.0, 0.0]") in logs
    assert [s.is_enabled for s in hand.state_tracker.finger_statuses.values()] == [True] * 5
    assert hand.is_hand_enabled() is True
    assert hand.get_hand_state() is HandState.READY
    assert messages(logs)[-1] == "Hand enabled"
    assert initialisations == [()]


def test_enable_hand_initialises_once_first(hand, logs):
    hand.enable_hand(True)
    assert sent_names(hand)[0] == "initialize_zero_bias_positions"
    assert sent_names(hand).count("initialize_zero_bias_positions") == 1
    assert ("INFO", "使能时位置未初始化，尝试初始化...") in logs


def test_enable_hand_skips_unhealthy_fingers_but_disable_does_not(hand, logs):
    hand.init_hand_positions()
    hand.state_tracker.finger_statuses[1].is_healthy = False
    hand.state_tracker.finger_statuses.pop(2)  # no record counts as unhealthy
    del hand.sent[:]
    hand.enable_hand()
    assert [args[0] for args, _ in finger_commands(hand)] == [0, 3, 4]
    assert ("WARNING", "手指 1 状态异常，跳过使能操作") in logs
    assert hand.state_tracker.finger_statuses[1].is_enabled is False
    assert "没有任何手指被使能" not in messages(logs)
    del hand.sent[:]
    hand.enable_hand(None)
    commands = finger_commands(hand)
    assert [args[0] for args, _ in commands] == [0, 1, 2, 3, 4]
    assert {kwargs["enable"] for _, kwargs in commands} == {STOP}
    assert hand.is_hand_enabled() is False
    assert hand.get_hand_state() is HandState.NOT_READY


def test_enable_hand_with_every_finger_unhealthy(logs):
    hand = make_hand(healthy=False)
    hand.enable_hand()
    assert finger_commands(hand) == []
    assert hand.is_hand_enabled() is True
    assert hand.get_hand_state() is HandState.READY
    assert ("WARNING", "没有任何手指被使能") in logs
    assert messages(logs)[-1] == "Hand enabled"


def test_enable_hand_falls_back_to_idle(hand):
    hand.init_hand_positions()
    hand.state_tracker.state_machine.can_transition_to = lambda state: state is HandState.IDLE
    hand.state_tracker.update_hand_state = lambda *args: hand.sent.append(("state", args, {}))
    hand.enable_hand()
    assert hand.sent[-1] == ("state", (HandState.IDLE, "手部已使能"), {})


def test_disable_without_initialised_fingers_sends_zeros(hand, logs):
    hand.enable_hand(False)
    assert ("INFO", "跟踪位置未初始化，使用零位置使能") in logs
    assert [(args, kwargs["enable"]) for args, kwargs in finger_commands(hand)] == [
        ((i, [0.0, 0.0, 0.0], "right"), STOP) for i in range(5)
    ]
    assert ("INFO", "手指 0 失能，使用零角度") in logs


def test_enable_finger(hand, logs):
    hand.joint_positions[3:6] = [4.0, 5.0, 6.0]
    hand.enable_finger(I)
    assert hand.sent[0] == ("initialize_zero_bias_positions", (1,), {})
    assert finger_commands(hand) == [((1, [4.0, 5.0, 6.0], "right"), {"enable": ENABLE, "callback": None})]
    assert hand.state_tracker.finger_statuses[1].is_enabled is True
    assert hand.is_hand_enabled() is False
    assert hand.get_hand_state() is HandState.DISCONNECTED
    assert messages(logs)[0] == f"enable_finger: finger=index, enable=True, enable_cmd={ENABLE}"
    assert messages(logs)[-1] == "手指 index (ID: 1) 已使能"
    hand.enable_finger(I, enable=0)
    assert finger_commands(hand)[-1][1]["enable"] == STOP
    assert hand.state_tracker.finger_statuses[1].is_enabled is False


def test_emergency_stop_even_when_the_state_is_refused(live_hand, logs):
    live_hand._hand_enabled = True
    live_hand.state_tracker.state_machine.can_transition_to = lambda state: False
    live_hand.emergency_stop()
    assert sent_names(live_hand) == ["emergency_stop"]
    assert not any(s.is_enabled for s in live_hand.state_tracker.finger_statuses.values())
    assert live_hand._hand_enabled is False
    assert messages(logs)[-1] == "Emergency stop command sent"


def test_a_failed_emergency_stop_still_takes_the_hand_out_of_service(live_hand, logs, monkeypatch):
    live_hand._hand_enabled = True
    requested = []
    live_hand.state_tracker.update_hand_state = lambda *args: requested.append(args)

    def broken(self):
        raise OSError("bus down")

    monkeypatch.setattr(motor_module.Motor, "emergency_stop", broken)
    with pytest.raises(OSError, match="bus down"):
        live_hand.emergency_stop()
    assert requested == [(HandState.EMERGENCY_STOP, "急停命令已发送")]
    assert not any(s.is_enabled for s in live_hand.state_tracker.finger_statuses.values())
    assert live_hand.is_hand_enabled() is False
    assert "Emergency stop command sent" not in messages(logs)
    assert live_hand.set_finger_angles(0, [1.0, 2.0, 3.0]) == "disabled_finger_0"
    with pytest.raises(RuntimeError):
        live_hand.joint_admittance_control_step(I, "T")
    assert live_hand.sent == []


def test_is_ok_asks_the_tracker_only_when_connected(hand):
    hand.state_tracker.is_ok = lambda: pytest.fail("asked")
    assert hand.is_ok() is False
    hand.connected = True
    hand.state_tracker.is_ok = lambda: "verdict"
    assert hand.is_ok() == "verdict"


# ---------------------------------------------------------------------------
# Zeroing and tendons


def test_hand_zero_reaches_disabled_fingers(hand, logs):
    hand.finger_initialized[2] = True
    hand.hand_zero()
    assert finger_commands(hand) == [((i, [0.0, 0.0, 0.0], "right"), {"enable": SET_REF, "callback": None})
                                     for i in range(5)]
    assert hand.tracked_positions.tolist() == [0.0] * 15
    assert hand.finger_initialized.tolist() == [False, False, True, False, False]
    assert messages(logs)[-1] == "Hand zero command sent and tracked_positions reset to zero"


def test_rope_tight(hand, logs):
    hand.state_tracker.finger_statuses[3].is_healthy = False
    hand.rope_tight()
    assert sent_names(hand)[-1] == "rope_tight" and hand.sent[-1][1] == ()
    assert hand.is_hand_enabled() is True
    assert messages(logs)[-1] == "Rope tight command sent to all fingers"

    other = make_hand()
    other.rope_tight(R)
    assert other.sent[-1] == ("rope_tight", (3,), {})
    assert finger_commands(other)[-1][1]["enable"] == ENABLE
    assert other.is_hand_enabled() is False
    assert other.get_hand_state() is HandState.DISCONNECTED
    assert messages(logs)[-1] == "Rope tight command sent to ring"


@pytest.mark.parametrize("finger, args, text", [(None, (), "all fingers"), (L, (4,), "little")])
def test_rope_recv_enables_nothing(hand, logs, finger, args, text):
    hand.rope_recv(finger)
    assert hand.sent == [("rope_recv", args, {})]
    assert messages(logs)[-1] == f"Rope recovery command sent to {text}"


# ---------------------------------------------------------------------------
# Angle commands and reads


@pytest.mark.parametrize("side, finger_id, last", [("right", 5, 4), ("left", -1, 4), ("double", 10, 9), ("double", -1, 9)])
def test_finger_id_range(side, finger_id, last):
    hand = make_hand(side, enabled=True)
    text = f"无效的手指ID: {finger_id}，有效范围: 0-{last}"
    for call in (lambda: hand.set_finger_angles(finger_id, [1, 2, 3]), lambda: hand.get_finger_angles(finger_id),
                 lambda: hand.set_finger_angles_broadcast({finger_id: [1, 2, 3]})):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == text
    assert hand.sent == []


def test_double_hand_accepts_finger_nine():
    hand = make_hand("double", enabled=True)
    assert hand.set_finger_angles(9, [1.0, 2.0, 3.0]).startswith("set_finger_angles")
    assert hand.tracked_positions[27:30].tolist() == [1.0, 2.0, 3.0]


def test_set_finger_angles_checks_the_list(live_hand):
    with pytest.raises(ValueError) as err:
        live_hand.set_finger_angles(0, [1.0, 2.0])
    assert str(err.value) == "角度列表必须包含3个值，当前: 2"
    with pytest.raises(TypeError, match="angles"):
        live_hand.set_finger_angles(0, (1.0, 2.0, 3.0))
    assert live_hand.sent == []


def test_set_finger_angles_to_a_disabled_finger(hand, logs):
    calls = []
    assert hand.set_finger_angles(2, [1, 2, 3], callback=lambda *a: calls.append(a)) == "disabled_finger_2"
    assert calls == [(False, "手指 2 处于失能状态")]
    assert ("WARNING", "手指 2 当前处于失能状态，无法发送运动命令") in logs
    assert hand.sent == [] and list(hand.tracked_positions) == [None] * 15
    assert hand.set_finger_angles(2, [1, 2, 3]) == "disabled_finger_2"


def test_set_finger_angles_tracks_and_sends(live_hand):
    callback = print
    result = live_hand.set_finger_angles(2.7, [1.5, None, 3], "left", callback)
    assert result == live_hand.sent[-1][0] + "_1"
    assert live_hand.sent == [("set_finger_angles", (2, [1.5, None, 3], "left"),
                               {"enable": SET_REF, "callback": callback})]
    assert live_hand.tracked_positions[6:9].tolist() == [1.5, None, 3]


def test_a_command_that_fails_on_the_bus_is_not_tracked(live_hand, monkeypatch):
    live_hand.tracked_positions[3:6] = [4.0, None, 6.0]
    live_hand.finger_initialized[1] = True
    original = motor_module.Motor.set_finger_angles

    def refusing(self, finger_id, angles, *args, **kwargs):
        if kwargs.get("enable") == SET_REF:
            raise OSError("bus down")
        return original(self, finger_id, angles, *args, **kwargs)

    monkeypatch.setattr(motor_module.Motor, "set_finger_angles", refusing)
    with pytest.raises(OSError, match="bus down"):
        live_hand.set_finger_angles(1, [40.0, 50.0, 60.0])
    assert live_hand.tracked_positions[3:6].tolist() == [4.0, None, 6.0]
    live_hand.enable_finger(I)
    assert finger_commands(live_hand)[-1][0] == (1, [4.0, 0.0, 6.0], "right")


def test_command_ids_must_be_text(live_hand, monkeypatch):
    monkeypatch.setattr(motor_module.Motor, "set_finger_angles", lambda self, *a, **k: 7)
    with pytest.raises(TypeError):
        live_hand.set_finger_angles(0, [1, 2, 3])


def test_set_joint_angle_fills_from_tracked(live_hand, logs):
    live_hand.set_joint_angle(M, J2, 7)
    assert finger_commands(live_hand) == [((2, [None, 7.0, None], "right"), {"enable": SET_REF, "callback": None})]
    assert live_hand.tracked_positions[6:9].tolist() == [None, 7.0, None]
    assert messages(logs)[-4:] == [
        "使用跟踪位置获取手指 middle 角度: [None None None]",
        "设置关节角度前的手指 middle 当前角度: [None, None, None]",
        "设置关节角度后的手指 middle 当前角度: [None, 7.0, None]",
        "设置手指 middle 关节 MCP_2 角度为: 7.0°",
    ]


def test_set_joint_angle_refuses_joint_four_first(live_hand, logs):
    with pytest.raises(ValueError) as err:
        live_hand.set_joint_angle(T, J4, 1.0)
    assert str(err.value) == "无效的手指和关节组合: thumb, DIP"
    assert live_hand.sent == [] and logs == []


def test_set_joint_angle_on_a_disabled_finger(hand, logs):
    assert hand.set_joint_angle(T, J1, 3.0) is None
    assert hand.sent == []
    assert messages(logs)[-1] == "设置手指 thumb 关节 MCP_1 角度为: 3.0°"


@pytest.mark.parametrize("error, text, entries", [
    (ValueError, "无效的手指ID: 7，有效范围: 0-4", {0: [1, 2, 3], 7: [1, 2, 3]}),
    (TypeError, "finger_id", {0: [1, 2, 3], "1": [1, 2, 3]}),
    (ValueError, "手指 1 的角度列表必须包含3个值，当前: 2", {0: [1, 2, 3], 1: [1, 2]}),
    (TypeError, "angles", {0: [1, 2, 3], 1: (1, 2, 3)}),
])
def test_finger_broadcast_checks_every_entry_before_the_first_command(live_hand, error, text, entries):
    live_hand.set_finger_angles_broadcast({})
    assert live_hand.sent == []
    with pytest.raises(error, match=text):
        live_hand.set_finger_angles_broadcast(entries)
    assert live_hand.sent == [] and list(live_hand.tracked_positions) == [None] * 15


def test_joint_broadcast_reads_live_once_per_finger(live_hand, monkeypatch):
    live_hand.joint_positions[3:6] = [4.0, 5.0, 6.0]
    reads = []
    original = live_hand.calculate_current_joint_positions
    monkeypatch.setattr(live_hand, "calculate_current_joint_positions", lambda: reads.append(1) or original())
    live_hand.set_joint_angles_broadcast({(I, J1): 10.0, (I, J3): 30.0, (T, J2): 2.0})
    assert len(reads) == 2
    assert [args for args, _ in finger_commands(live_hand)] == [(1, [10.0, 5.0, 30.0], "right"),
                                                                (0, [0.0, 2.0, 0.0], "right")]
    del live_hand.sent[:]
    with pytest.raises(ValueError, match="无效的关节类型"):
        live_hand.set_joint_angles_broadcast({(I, J1): 1.0, (M, J4): 1.0})
    assert live_hand.sent == []


def test_reads_are_live(hand):
    hand.tracked_positions[0:3] = [9.0, 9.0, 9.0]
    hand.joint_positions[0:3] = [1.0, 2.0, 3.0]
    assert hand.get_finger_angles_sync(T) == [1.0, 2.0, 3.0]
    assert hand.get_joint_angle(T, J3) == 3.0
    assert hand.get_finger_angles_tracked(T) == [9.0, 9.0, 9.0]
    assert list(hand.get_all_finger_angles()) == [0, 1, 2, 3, 4]
    with pytest.raises(ValueError, match="无效的手指和关节组合"):
        hand.get_joint_angle(T, J4)


def test_get_finger_angles_hands_over_the_callback(hand):
    assert hand.get_finger_angles(3, print) == "get_finger_angles_1"
    assert hand.sent == [("get_finger_angles", (3, print), {})]


# ---------------------------------------------------------------------------
# Lookups


@pytest.mark.parametrize("side, argument, expected", [
    ("right", "left", 2), ("left", "right", 7), ("left", "double", 7), ("double", "right", 7),
])
def test_motor_id_follows_the_controllers_side(side, argument, expected):
    assert make_hand(side).get_motor_id(I, J2, argument) == expected


def test_motor_id_errors(hand):
    with pytest.raises(ValueError) as err:
        hand.get_motor_id(T, J4)
    assert str(err.value) == "无效的手指和关节组合: thumb, DIP"
    with pytest.raises(TypeError):
        hand.get_motor_id(T, J1, None)


@pytest.mark.parametrize("side", ["right", "left", "double"])
def test_finger_and_joint_index(side):
    hand = make_hand(side)
    assert [hand._get_finger_index(R, s) for s in ("left", "right", "double", None)] == [3] * 4
    assert hand._get_joint_index(J3) == 2
    with pytest.raises(ValueError, match="^无效的关节类型: "):
        hand._get_joint_index(J4)
    with pytest.raises(TypeError):
        hand._get_finger_index(R, 1)


def test_finger_type_of_an_id():
    double, right = make_hand("double"), make_hand("right")
    assert (double._get_finger_type(7), double._get_finger_type(9), double._get_finger_type(0)) == (M, L, T)
    for bad in (10, -1):
        with pytest.raises(ValueError) as err:
            double._get_finger_type(bad)
        assert str(err.value) == f"无效的手指ID: {bad}，double手侧有效范围: 0-9"
    with pytest.raises(ValueError, match="^无效的手指ID: 5$"):
        right._get_finger_type(5)
    assert right._get_finger_type(2.9) is M
    with pytest.raises(TypeError):
        right._get_finger_type("2")


# ---------------------------------------------------------------------------
# Gestures and interpolated moves


def test_gesture_table():
    hand = make_hand()
    table = hand._get_gesture_angles(GestureType.OPEN_HAND)
    keys = list(table)
    assert len(keys) == 15 and keys[0] == (T, J1) and keys[-1] == (L, J3)
    assert set(table.values()) == {0.0} and all(j is not J4 for _, j in keys)
    point = hand._get_gesture_angles(GestureType.POINT)
    assert [point[(f, J2)] for f in FingerType] == [20.0, 0.0, 20.0, 20.0, 20.0]
    thumbs = hand._get_gesture_angles(GestureType.THUMBS_UP)
    assert [thumbs[(f, J3)] for f in FingerType] == [0.0, 10.0, 10.0, 10.0, 10.0]
    assert hand._get_gesture_angles(GestureType.CLOSED_FIST)[(R, J1)] == 10.0
    assert hand._get_gesture_angles("指点") == {}


def test_point_gesture(live_hand, clock):
    live_hand.perform_gesture(GestureType.POINT)
    commands = finger_commands(live_hand)
    assert len(commands) == 51 * 5
    assert clock.sleeps == [pytest.approx(0.02)] * 50
    assert [args for args, _ in commands[-5:]] == [
        (0, [20.0, 20.0, 20.0], "right"), (1, [0.0, 0.0, 0.0], "right"), (2, [20.0, 20.0, 20.0], "right"),
        (3, [20.0, 20.0, 20.0], "right"), (4, [20.0, 20.0, 20.0], "right"),
    ]
    assert commands[5][0] == (0, [0.4, 0.4, 0.4], "right")


@pytest.mark.parametrize("duration, steps, pause", [(0.1, 10, 0.01), (0.0, 10, 0.0), (2.0, 100, 0.02), (0.5, 25, 0.02)])
def test_gesture_pacing(live_hand, clock, duration, steps, pause):
    live_hand.perform_gesture(GestureType.CLOSED_FIST, 0.1, duration)
    assert len(finger_commands(live_hand)) == (steps + 1) * 5
    assert clock.sleeps == [pytest.approx(pause)] * steps


def test_gesture_speed_changes_nothing(clock):
    slow, fast = make_hand(enabled=True), make_hand(enabled=True)
    slow.perform_gesture(GestureType.THUMBS_UP, speed=0.1)
    fast.perform_gesture(GestureType.THUMBS_UP, speed=1.0)
    assert slow.sent == fast.sent


@pytest.mark.parametrize("gesture", ["指点", None])
def test_unknown_gesture_does_nothing(live_hand, clock, gesture):
    assert live_hand.perform_gesture(gesture) is None
    assert live_hand.sent == [] and clock.sleeps == []


def test_gesture_duration_must_be_finite(live_hand, clock):
    with pytest.raises(ValueError, match="duration must be finite, not nan"):
        live_hand.perform_gesture(GestureType.OPEN_HAND, duration=math.nan)
    with pytest.raises(ValueError, match="duration must be finite, not inf"):
        live_hand.perform_gesture(GestureType.OPEN_HAND, duration=math.inf)
    assert live_hand.sent == []


def test_interpolation_passes(live_hand, clock):
    live_hand.joint_positions[0:3] = [10.0, 20.0, 30.0]
    live_hand.interpolate_to_position({(T, J1): 20.0, (T, J2): 0.0}, 1, 0.5)
    assert [args for args, _ in finger_commands(live_hand)] == [(0, [10.0, 20.0, 30.0], "right"),
                                                                (0, [20.0, 0.0, 30.0], "right")]
    assert clock.sleeps == [0.5]


def test_interpolation_edge_steps(live_hand, clock):
    live_hand.interpolate_to_position({}, 3)
    assert live_hand.sent == [] and clock.sleeps == [0.01] * 3
    with pytest.raises(ZeroDivisionError):
        live_hand.interpolate_to_position({(T, J1): 1.0}, 0)
    assert live_hand.sent == []
    live_hand.interpolate_to_position({(T, J1): 1.0}, -2)
    assert live_hand.sent == []
    live_hand.interpolate_to_position({(T, J1): 1.0}, 10.7)
    assert len(finger_commands(live_hand)) == 11
    with pytest.raises(TypeError, match="target_angles"):
        live_hand.interpolate_to_position([((T, J1), 1.0)])
    live_hand.joint_positions[0] = None
    with pytest.raises(TypeError):
        live_hand.interpolate_to_position({(T, J1): 1.0})


# ---------------------------------------------------------------------------
# Planar finger model


@pytest.mark.parametrize("angles, tip", [
    ([0, 0, 0], (90.0, 0.0)), ([90, 0, 0], (0.0, 90.0)), ([0, 90, 0], (35.0, 55.0)), ([0, 0, 90], (65.0, 25.0)),
])
def test_forward_kinematics(hand, angles, tip):
    hand.joint_positions[3:6] = angles
    assert hand.forward_kinematics(I) == pytest.approx(tip, abs=1e-9)


def test_forward_kinematics_needs_every_angle(hand):
    hand.joint_positions[3:6] = [0.0, None, 0.0]
    with pytest.raises(TypeError):
        hand.forward_kinematics(I)


@pytest.mark.parametrize("x, y, first", [(50, 50, 45.0), (0, 100, 90.0), (-10, 0, 180.0), (0, 0, 0.0)])
def test_inverse_kinematics(hand, x, y, first):
    result = hand.inverse_kinematics(I, x, y)
    assert list(result.items()) == [(J1, pytest.approx(first)), (J2, 45.0), (J3, 30.0)]
    assert hand.inverse_kinematics(I, 10, 20) == hand.inverse_kinematics(I, 20, 40)


def test_move_finger_to_position(live_hand, clock):
    live_hand.move_finger_to_position(I, 50, 50)
    assert clock.sleeps == [0.01] * 25
    assert finger_commands(live_hand)[-1][0] == (1, [pytest.approx(45.0), 45.0, 30.0], "right")
    del live_hand.sent[:]
    with pytest.raises(ZeroDivisionError):
        live_hand.move_finger_to_position(I, 50, 50, speed=0.01)
    assert live_hand.sent == []


# ---------------------------------------------------------------------------
# Reports


def test_wait_for_ready_when_the_hand_is_ready(hand, clock, logs):
    hand.state_tracker.update_hand_state(HandState.IDLE)
    assert hand.wait_for_ready() is True
    assert messages(logs)[-1] == "Hand is ready" and clock.sleeps == []
    assert hand.get_hand_state() is HandState.IDLE


def test_wait_for_ready_by_finger_states(hand, clock, logs):
    hand.state_tracker.update_hand_state(HandState.NOT_READY)
    hand.finger_status[:] = FingerState.FSM_RUN.value
    assert hand.wait_for_ready() is True
    assert hand.get_hand_state() is HandState.READY
    assert hand.state_tracker.state_machine.last_reason == "所有手指已就绪"
    assert messages(logs)[-1] == "All fingers are ready"


def test_wait_for_ready_times_out(hand, clock, logs):
    hand.finger_status[:] = FingerState.FSM_READY.value
    hand.finger_status[3] = FingerState.FSM_INITIAL.value
    hand.state_tracker.finger_statuses[2].is_ready = True
    hand.finger_status[2] = FingerState.FSM_INITIAL.value
    assert hand.wait_for_ready(1.0) is False
    assert clock.sleeps == [0.5, 0.5]
    assert messages(logs)[-1] == "Hand ready timeout"


def test_wait_for_ready_with_no_time(hand, clock, logs):
    hand.state_tracker.is_hand_ready = lambda: pytest.fail("asked")
    assert hand.wait_for_ready(0) is False
    assert ("ERROR", "Hand ready timeout") in logs


@pytest.mark.parametrize("call", [lambda hand: hand.wait_for_ready(math.nan),
                                  lambda hand: hand.connect(timeout=math.nan)])
def test_nan_time_outs_are_refused(hand, clock, call):
    with pytest.raises(ValueError, match="^timeout must not be NaN$"):
        call(hand)
    assert hand.sent == [] and clock.sleeps == []


def test_wait_for_ready_without_a_time_limit(hand, clock):
    answers = iter([False, False, True])
    hand.state_tracker.is_hand_ready = lambda: next(answers)
    assert hand.wait_for_ready(math.inf) is True
    assert clock.sleeps == [0.5, 0.5]


def test_finger_status_info(hand):
    info = hand.get_finger_status_info()
    assert list(info) == ["thumb", "index", "middle", "ring", "little"]
    assert all(info[name] is hand.state_tracker.finger_statuses[i] for i, name in enumerate(info))
    del hand.state_tracker.finger_statuses[4]
    placeholder = hand.get_finger_status_info()["little"]
    assert (placeholder.finger_id, placeholder.state, placeholder.is_healthy, placeholder.is_online) == (
        4, FingerState.FSM_INITIAL, False, False)
    assert 4 not in hand.state_tracker.finger_statuses


def test_finger_status_info_of_a_double_hand():
    hand = make_hand("double")
    info = hand.get_finger_status_info()
    assert list(info)[:2] == ["right_thumb", "right_index"] and list(info)[5] == "left_thumb"
    assert info["left_little"] is hand.state_tracker.finger_statuses[9]


def test_reports_pass_the_trackers_answers_on(hand):
    tracker = hand.state_tracker
    tracker.get_hand_state = lambda: "state"
    tracker.get_status_summary = lambda: {"summary": 1}
    tracker.check_hand_health = lambda: None
    tracker.is_hand_ready = lambda: "ready"
    assert (hand.get_hand_state(), hand.get_state_summary(), hand.get_hand_health(), hand.is_hand_ready()) == (
        "state", {"summary": 1}, None, "ready")
    tracker.check_hand_health = lambda: [1]
    with pytest.raises(TypeError):
        hand.get_hand_health()


# ---------------------------------------------------------------------------
# Admittance steps


@pytest.fixture
def active(live_hand):
    live_hand._hand_enabled = True
    live_hand.joint_positions[3:6] = [10.0, 20.0, 30.0]
    return live_hand


def reading(magnitude):
    return (np.ones((4, 3)), magnitude)


def q_of(degrees):
    j1, j2, j3 = degrees
    return np.radians([j1, j2, j3, j3])


X_DESIRED = [10.0, 0.0, 80.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("step", ["cartesian_admittance_control_step", "joint_admittance_control_step"])
def test_steps_need_an_enabled_hand(live_hand, logs, step):
    args = (I, "Touch01", X_DESIRED) if step.startswith("cartesian") else (I, "Touch01")
    with pytest.raises(RuntimeError, match="^手部未使能，无法执行导纳控制$"):
        getattr(live_hand, step)(*args)
    assert logs == [] and live_hand.sent == []
    with pytest.raises(TypeError, match="tactile_name"):
        getattr(live_hand, step)(I, None, *args[2:])


def test_cartesian_step_matches_the_law(active, clock, logs):
    active.tactile_readings["Touch01"] = reading(2.0)
    result = active.cartesian_admittance_control_step(I, "Touch01", X_DESIRED)
    assert list(result) == ["q_cmd_deg", "q_dot_cmd_deg_s", "F_ext", "x_current", "dt"]
    q = q_of([10.0, 20.0, 30.0])
    force = np.array([0.0, 1000.0, 0.0, 0.0, 0.0, 0.0])
    kin = VH_ModifiedKinematics()
    q_cmd, q_dot_cmd = kin.cartesian_admittance_control(q, np.zeros(4), force, np.array(X_DESIRED), np.zeros(6),
                                                        np.zeros(6), dt=0.05)
    assert result["F_ext"] == force.tolist()
    assert result["q_cmd_deg"] == pytest.approx(np.degrees(q_cmd[:3]).tolist())
    assert result["q_dot_cmd_deg_s"] == pytest.approx(np.degrees(q_dot_cmd[:3]).tolist())
    assert result["x_current"] == pytest.approx(kin._transform_to_pose(kin.mdh_forward(q)[0]).tolist())
    assert result["dt"] == 0.01
    assert finger_commands(active)[-1][0] == (1, result["q_cmd_deg"], "right")
    assert active._admittance_last_t == {1: clock.now}
    assert active._admittance_last_q[1] == pytest.approx(q)
    assert ("INFO", "q_dot_current = [0. 0. 0. 0.]") in logs
    assert ("INFO", "=" * 47) in logs


@pytest.mark.parametrize("finger, magnitude, force", [
    (I, 0.5, 0.0), (I, 1, 500.0), (I, 15, 7500.0), (I, 15.01, None), (M, 15.01, 7505.0),
])
def test_cartesian_contact_limits(active, clock, finger, magnitude, force):
    active.joint_positions[6:9] = [10.0, 20.0, 30.0]
    active.tactile_readings["T"] = reading(magnitude)
    result = active.cartesian_admittance_control_step(finger, "T", [[10.0, 0.0, 80.0], [0.0, 0.0, 0.0]])
    if force is None:
        assert result == {"q_cmd_deg": [0.0] * 3, "q_dot_cmd_deg_s": [0.0] * 3, "F_ext": [0.0] * 6,
                          "x_current": [0.0] * 6, "dt": 0.01}
        assert active.sent == [] and active._admittance_last_t == {}
    else:
        assert result["F_ext"][1] == pytest.approx(force)
        assert len(finger_commands(active)) == 1


def test_cartesian_periods_and_memory(active, clock, logs):
    active.tactile_readings["T"] = reading(0.0)
    active.cartesian_admittance_control_step(I, "T", X_DESIRED)
    clock.now += 0.0004
    assert active.cartesian_admittance_control_step(I, "T", X_DESIRED)["dt"] == 0.001
    assert active.cartesian_admittance_control_step(I, "T", X_DESIRED, dt=0.2)["dt"] == 0.2
    remembered = active._admittance_last_t[1]
    active.tactile_readings["T"] = reading(100.0)
    clock.now += 0.5
    active.cartesian_admittance_control_step(I, "T", X_DESIRED)
    assert active._admittance_last_t[1] == remembered
    active.tactile_readings["T"] = reading(0.0)
    clock.now += 0.25
    assert active.cartesian_admittance_control_step(I, "T", X_DESIRED)["dt"] == pytest.approx(0.75)


def test_cartesian_failed_read_and_bad_target(active, clock, logs):
    result = active.cartesian_admittance_control_step(I, "missing", X_DESIRED)
    assert result["F_ext"] == [0.0] * 6
    assert ("INFO", "tactile_3d.sum(axis=0) = [0. 0. 0.]") in logs
    assert ("WARNING", "触觉数据读取失败: 'missing'") in logs
    del active.sent[:]
    with pytest.raises(ValueError) as err:
        active.cartesian_admittance_control_step(I, "missing", [1.0, 2.0, 3.0])
    assert str(err.value) == "x_desired 必须是长度为6的数组"
    assert active.sent == []


@pytest.mark.parametrize("finger, magnitude, shaped", [
    (I, 2.9, 0.0), (I, 12, 8.0), (I, 20, 0.0), (I, 22.5, 0.0), (I, 25, 0.0), (T, 12, -2.0),
    (M, 30, 0.0), (R, 30, 0.0), (R, 31, -1.0), (L, 26, -1.0),
])
def test_joint_step_force_shaping(active, clock, finger, magnitude, shaped):
    active.tactile_readings["T"] = reading(magnitude)
    result = active.joint_admittance_control_step(finger, "T")
    assert result["F_ext"] == [0.0, 0.0, pytest.approx(100 * shaped), 0.0, 0.0, 0.0]
    assert result["joint_velocities"] == pytest.approx([0.0, 0.001 * 100 * shaped, 0.005 * 100 * shaped, 0.0])


def test_joint_step_integrates_over_its_period(active, clock, logs):
    active.tactile_readings["T"] = reading(12)
    result = active.joint_admittance_control_step(I, "T", dt=0.02, admittance_gains={"kx": 0.001, "kz": 0.001})
    assert list(result) == ["q_cmd_deg", "q_dot_cmd_deg_s", "F_ext", "joint_velocities", "dt"]
    expected = np.radians([10.0, 20.0, 30.0]) + np.array([0.0, 0.016, 0.08])
    assert result["q_cmd_deg"] == pytest.approx(np.degrees(expected).tolist())
    assert result["q_dot_cmd_deg_s"] == pytest.approx(np.degrees([0.0, 0.8, 4.0]).tolist())
    assert finger_commands(active)[-1][0] == (1, result["q_cmd_deg"], "right")
    assert active._admittance_last_t == {1: clock.now}
    assert ("INFO", "关节导纳控制 - 手指: FingerType.INDEX, 触觉传感器: T") in logs
    first = active.joint_admittance_control_step(M, "T")
    assert first["dt"] == 0.01


def test_joint_step_failed_read(active, clock, logs):
    result = active.joint_admittance_control_step(I, "missing")
    assert result["F_ext"] == [0.0] * 6
    assert ("WARNING", "触觉数据读取失败: 'missing'") in logs
    with pytest.raises(TypeError, match="admittance_gains"):
        active.joint_admittance_control_step(I, "missing", [0.1])


def test_steps_on_a_disabled_finger_still_report(active, clock):
    active.state_tracker.finger_statuses[1].is_enabled = False
    active.tactile_readings["T"] = reading(12)
    result = active.joint_admittance_control_step(I, "T")
    assert active.sent == [] and 1 in active._admittance_last_q and result["F_ext"][2] == 800.0


@pytest.mark.parametrize("wall_step", [1000.0, -1000.0])
def test_wall_clock_steps_reach_no_period_or_time_out(active, clock, monkeypatch, wall_step):
    clock.wall_step = wall_step
    assert active.wait_for_ready(1.0) is False
    assert clock.sleeps == [0.5, 0.5]
    active.tactile_readings["T"] = reading(12)
    active.joint_admittance_control_step(I, "T")
    clock.now += 0.02
    result = active.joint_admittance_control_step(I, "T")
    assert result["dt"] == pytest.approx(0.02)
    assert result["q_cmd_deg"][1] - 20.0 == pytest.approx(np.degrees(0.8 * 0.02))
    calls = []
    monkeypatch.setattr(active, "joint_admittance_control_step", lambda **kwargs: calls.append(kwargs) or {})
    active.joint_admittance_control_demo(I, "T", duration=0.05)
    assert len(calls) == 3


# ---------------------------------------------------------------------------
# Admittance demonstration


def test_demo_needs_an_enabled_hand(live_hand, logs):
    live_hand.joint_admittance_control_demo(I, "T")
    assert logs == [("ERROR", "手部未使能，请先调用 enable_hand()")]


def test_demo_runs_paced_steps(active, clock, logs, monkeypatch):
    calls = []
    monkeypatch.setattr(active, "joint_admittance_control_step",
                        lambda **kwargs: calls.append(kwargs) or {"q_cmd_deg": [1], "q_dot_cmd_deg_s": [2], "F_ext": [3]})
    active.joint_admittance_control_demo(I, "T", duration=0.05)
    assert len(calls) == 3
    assert calls[0] == {"finger": I, "tactile_name": "T", "admittance_gains": {"kx": 0.003, "kz": 0.1, "damping": 0.1},
                        "tactile_gain": 1, "dt": 0.02}
    assert messages(logs)[:2] == ["开始关节导纳控制演示 - 手指: FingerType.INDEX, 传感器: T",
                                  "持续时间: 0.05秒, 控制频率: 50.0Hz"]
    assert messages(logs)[-1] == "关节导纳控制演示结束，共执行 3 步"
    del logs[:]
    calls.clear()
    active.joint_admittance_control_demo(I, "T", duration=0.19)
    assert len(calls) == 10
    assert messages(logs)[-5:-1] == ["步骤 10:", "  关节角度命令: [1]", "  关节速度: [2]", "  检测外力: [3]"]


def test_demo_ends_on_a_failing_step(active, clock, logs, monkeypatch):
    count = []

    def step(**kwargs):
        count.append(1)
        if len(count) == 3:
            raise RuntimeError("手部未使能，无法执行导纳控制")
        return {}

    monkeypatch.setattr(active, "joint_admittance_control_step", step)
    assert active.joint_admittance_control_demo(I, "T") is None
    assert messages(logs)[-2:] == ["演示过程中发生错误: 手部未使能，无法执行导纳控制", "关节导纳控制演示结束，共执行 2 步"]


def test_demo_interrupted_or_empty(active, clock, logs, monkeypatch):
    def interrupt(**kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(active, "joint_admittance_control_step", interrupt)
    active.joint_admittance_control_demo(I, "T")
    assert messages(logs)[-2:] == ["用户中断演示", "关节导纳控制演示结束，共执行 0 步"]
    active.joint_admittance_control_demo(I, "T", duration=-1)
    assert messages(logs)[-1] == "关节导纳控制演示结束，共执行 0 步"
    del logs[:]
    with pytest.raises(ZeroDivisionError):
        active.joint_admittance_control_demo(I, "T", control_freq=0)
    assert len(logs) == 2


# ---------------------------------------------------------------------------
# Start-up sequence


def test_init_hand(hand, logs):
    hand.joint_positions[3:6] = [1.0, None, 2.0]
    hand.init_hand()
    # read at start-up, again when enabling, and once more when rope_tight enables the hand
    assert messages(logs).count("手指 1 跟踪位置含无效值，保持空值并标记未初始化") == 3
    assert sent_names(hand).count("initialize_zero_bias_positions") == 3
    assert "rope_tight" in sent_names(hand)
    assert finger_commands(hand)[-5:] == [((i, [0.0, 0.0, 0.0], "right"), {"enable": SET_REF, "callback": None})
                                          for i in range(5)]
    assert hand.tracked_positions.tolist() == [0.0] * 15
    assert hand.is_hand_enabled() is True


# ---------------------------------------------------------------------------
# Interpreter exit while a host thread waits


EXIT_PROGRAM = textwrap.dedent("""
    import threading
    import numpy as np
    from hand.velmoranhand import velmoran_hand as vm

    hand = vm.VelmoranHand()
    for status in hand.state_tracker.finger_statuses.values():
        status.is_enabled = True
    hand._hand_enabled = True
    hand.tactile_readings["T"] = (np.zeros((4, 3)), 12.0)
    calls = {
        "wait": lambda: hand.wait_for_ready(30.0),
        "move": lambda: hand.interpolate_to_position({(vm.FingerType.INDEX, vm.JointType.JOINT_1): 1.0},
                                                     100000, 0.001),
        "demo": lambda: hand.joint_admittance_control_demo(vm.FingerType.INDEX, "T", duration=1e9),
    }
    inside = threading.Event()

    def host():
        inside.set()
        while True:
            calls[CALL]()

    threading.Thread(target=host, daemon=True).start()
    inside.wait(10)
""")


@pytest.mark.parametrize("call", ["wait", "move", "demo"])
def test_interpreter_exits_cleanly_with_a_host_thread_inside_a_waiting_call(call):
    program = child_log_setup() + f"CALL = {call!r}\n" + EXIT_PROGRAM
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]


# ---------------------------------------------------------------------------
# Angles that are not finite never reach the motor module

NOT_FINITE = [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]


def bad_reading(hand, b):
    hand.tactile_readings["T"] = reading(b)


def bad_live_angle(hand, b):
    hand.joint_positions[4] = b


# (argument, set-up or None, call with the bad value)
NOT_FINITE_COMMANDS = [
    ("angle", None, lambda h, b: h.set_joint_angle(I, J1, b)),
    ("angles", None, lambda h, b: h.set_finger_angles(1, [b, 0.1, 0.1])),
    ("angles", None, lambda h, b: h.set_finger_angles(1, [0.1, None, b])),
    ("angles_dict", None, lambda h, b: h.set_finger_angles_broadcast({0: [0.0] * 3, 1: [0.0, b, 0.0]})),
    ("angles", None, lambda h, b: h.set_joint_angles_broadcast({(I, J1): 1.0, (M, J2): b})),
    ("target_angles", None, lambda h, b: h.interpolate_to_position({(I, J1): 1.0, (I, J2): b}, 5, 0.0)),
    ("delay", None, lambda h, b: h.interpolate_to_position({(I, J1): 1.0}, 5, b)),
    ("speed", None, lambda h, b: h.perform_gesture(GestureType.CLOSED_FIST, speed=b)),
    ("duration", None, lambda h, b: h.perform_gesture(GestureType.CLOSED_FIST, duration=b)),
    ("x", None, lambda h, b: h.inverse_kinematics(I, b, 10.0)),
    ("y", None, lambda h, b: h.inverse_kinematics(I, 10.0, b)),
    ("x", None, lambda h, b: h.move_finger_to_position(I, b, 10.0, 0.1)),
    ("y", None, lambda h, b: h.move_finger_to_position(I, 10.0, b, 0.1)),
    ("speed", None, lambda h, b: h.move_finger_to_position(I, 10.0, 10.0, b)),
    ("dt", None, lambda h, b: h.cartesian_admittance_control_step(I, "T", X_DESIRED, dt=b)),
    ("tactile_gain", None, lambda h, b: h.cartesian_admittance_control_step(I, "T", X_DESIRED, tactile_gain=b)),
    ("x_desired", None, lambda h, b: h.cartesian_admittance_control_step(I, "T", [10.0, b, 80.0, 0, 0, 0])),
    ("tactile magnitude", bad_reading, lambda h, b: h.cartesian_admittance_control_step(I, "T", X_DESIRED)),
    ("q_current", bad_live_angle, lambda h, b: h.cartesian_admittance_control_step(I, "T", X_DESIRED)),
    ("dt", None, lambda h, b: h.joint_admittance_control_step(I, "T", dt=b)),
    ("tactile_gain", None, lambda h, b: h.joint_admittance_control_step(I, "T", tactile_gain=b)),
    ("tactile magnitude", bad_reading, lambda h, b: h.joint_admittance_control_step(I, "T")),
    ("current_joints", bad_live_angle, lambda h, b: h.joint_admittance_control_step(I, "T")),
    ("duration", None, lambda h, b: h.joint_admittance_control_demo(I, "T", duration=b)),
    ("control_freq", None, lambda h, b: h.joint_admittance_control_demo(I, "T", control_freq=b)),
]


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("arg, setup, call", NOT_FINITE_COMMANDS)
def test_angles_that_are_not_finite_never_reach_the_motor_module(active, clock, arg, setup, call, bad, text):
    active.tactile_readings["T"] = reading(12)
    if setup:
        setup(active, bad)
    tracked = list(active.tracked_positions)
    with pytest.raises(ValueError, match=f"^{arg} must be finite, not {text}$"):
        call(active, bad)
    assert active.sent == [] and clock.sleeps == []
    assert list(active.tracked_positions) == tracked
    assert active._admittance_last_q == {} and active._admittance_last_t == {}


@pytest.mark.parametrize("bad, text", NOT_FINITE)
def test_a_tracked_angle_that_is_not_finite_is_not_sent_with_a_joint_command(active, bad, text):
    # A host may have written NaN into the tracked positions; a command on another joint keeps them and is refused.
    active.tracked_positions[3:6] = [bad, 2.0, 3.0]
    with pytest.raises(ValueError, match=f"^angles must be finite, not {text}$"):
        active.set_joint_angle(I, J2, 5.0)
    assert finger_commands(active) == []
    assert active.tracked_positions[4:6].tolist() == [2.0, 3.0]


def bad_reading_of_index(hand, b):
    hand.joint_positions[3:6] = [1.0, b, 3.0]


def bad_tracked_index(hand, b):
    hand.tracked_positions[:] = 1.0
    hand.finger_initialized[:] = True
    hand.tracked_positions[4] = b


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("setup", [bad_reading_of_index, bad_tracked_index])
@pytest.mark.parametrize("call", [lambda h: h.enable_hand(), lambda h: h.enable_finger(I),
                                  lambda h: h.rope_tight(I), lambda h: h.rope_tight()])
def test_a_position_that_is_not_finite_is_never_sent_back(hand, logs, setup, call, bad, text):
    # Enabling holds each finger at its tracked angles; a reading that is not finite is
    # no position, so the finger is enabled as one whose position is unknown.
    setup(hand, bad)
    call(hand)
    commands = [args for args, _ in finger_commands(hand)]
    assert all(math.isfinite(a) for _, angles, _ in commands for a in angles)
    index_commands = [angles for finger, angles, _ in commands if finger == 1]
    assert index_commands, "the index finger was enabled"
    tracked = hand.tracked_positions[3:6].tolist()
    if setup is bad_reading_of_index:
        assert index_commands == [[0.0, 0.0, 0.0]]
        assert tracked == [None] * 3 and not hand.finger_initialized[1]
        assert ("WARNING", "手指 1 跟踪位置含无效值，保持空值并标记未初始化") in logs
    else:
        assert index_commands == [[1.0, 0.0, 1.0]]


@pytest.mark.parametrize("rate", [-1.0, -1e-300, 1e-300, 5e-324, 1e-10])
def test_demo_rates_without_a_sound_period_are_refused(active, clock, rate):
    # -1 would step backwards with no pause, 1e-300 command 8.6e303 degrees, 5e-324 give an
    # infinite period.
    with pytest.raises(ValueError, match=rf"^control_freq must be a positive rate whose period is at most "
                                         rf"1e9 seconds, not {rate!r}$"):
        active.joint_admittance_control_demo(I, "T", duration=1.0, control_freq=rate)
    assert active.sent == [] and clock.sleeps == []


def live_nan_in_middle(hand):
    hand.joint_positions[7] = math.nan


@pytest.mark.parametrize("setup, error, call", [
    (None, "delay must not be negative, not -1.0", lambda h: h.interpolate_to_position({(I, J1): 1.0}, 5, -1.0)),
    (None, "delay must not be negative, not -1e-09", lambda h: h.interpolate_to_position({(I, J1): 1.0}, 5, -1e-9)),
    (None, "delay must be at most 1e9 seconds", lambda h: h.interpolate_to_position({(I, J1): 1.0}, 5, 1e300)),
    (None, "duration must not be negative, not -1.0",
     lambda h: h.perform_gesture(GestureType.CLOSED_FIST, duration=-1.0)),
    (None, "speed must not be negative, not -0.5", lambda h: h.perform_gesture(GestureType.CLOSED_FIST, speed=-0.5)),
    # The joints not named go out at their live angles: the middle finger's NaN refuses the
    # whole command before the thumb's goes out.
    (live_nan_in_middle, "angles must be finite, not nan",
     lambda h: h.set_joint_angles_broadcast({(T, J1): 1.0, (M, J1): 2.0})),
    (live_nan_in_middle, "angles must be finite, not nan",
     lambda h: h.interpolate_to_position({(T, J1): 1.0, (M, J1): 2.0}, 5, 0.01)),
])
def test_moves_check_everything_before_the_first_command(active, clock, setup, error, call):
    if setup:
        setup(active)
    with pytest.raises(ValueError, match=f"^{error}$"):
        call(active)
    assert active.sent == [] and clock.sleeps == []
    assert list(active.tracked_positions) == [None] * 15
