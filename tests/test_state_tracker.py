"""hand.velmoranhand.state_tracker: finger records, hand state and health,
monitoring callbacks and the finger CAN id liveness check."""
import datetime
import math
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from hand.velmoranhand import state_tracker as st
from hand.velmoranhand.fault_system import HandErrorCode, HandWarningCode
from hand.velmoranhand.motor import MOTOR_ERROR_CODE, FingerState
from hand.velmoranhand.state_machine import HandState
from hand.velmoranhand.state_tracker import FingerStatus, HandStateTracker
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, child_log_setup, wait_until

LOGGER = "hand.velmoranhand.state_tracker"
F = FingerState
M = MOTOR_ERROR_CODE
START = datetime.datetime(2026, 3, 1, 12, 0, 0)


class Clock(datetime.datetime):
    """Stands in for the module's datetime; now() is whatever the test sets."""

    current = START

    @classmethod
    def now(cls, tz=None):
        return Clock.current


class Ticks:
    """Stands in for the module's time; monotonic_ns() is whatever the test sets."""

    ns = 5 * 10**12

    @staticmethod
    def monotonic_ns():
        return Ticks.ns


@pytest.fixture
def clock(monkeypatch):
    """advance(seconds) lets time pass on both clocks; advance.step(seconds)
    sets the wall clock alone, as a time synchronisation or a user does."""
    Clock.current = START
    Ticks.ns = 5 * 10**12
    monkeypatch.setattr(st, "datetime", Clock)
    monkeypatch.setattr(st, "time", Ticks)

    def advance(seconds):
        Clock.current += datetime.timedelta(seconds=seconds)
        Ticks.ns += round(seconds * 1e9)

    def step(seconds):
        Clock.current += datetime.timedelta(seconds=seconds)

    advance.step = step
    return advance


def switched_on(tracker):
    """Starts the tracker's grace period now, as a switch-on does, without a thread."""
    tracker._id_check_start_time = Clock.current
    tracker._id_check_start_monotonic = Ticks.ns


@pytest.fixture
def lines(log_capture):
    return log_capture(LOGGER)


@pytest.fixture
def transitions():
    """A tracker whose state machine records each requested transition."""
    tracker = HandStateTracker()
    calls = []
    machine = tracker.state_machine
    original = machine.transition_to

    def record(state, reason, metadata):
        calls.append((state, reason, metadata))
        return original(state, reason, metadata)

    machine.transition_to = record
    return tracker, calls


def errors_of(tracker):
    return tracker.error_warning_system.error_handler.get_all_errors()


def ready_all(tracker):
    for i in tracker.finger_statuses:
        tracker.update_finger_state(i, F.FSM_READY)


# ---------------------------------------------------------------------------
# set-up and tables

def test_default_tracker():
    before = datetime.datetime.now()
    t = HandStateTracker()
    assert (t.num_fingers, t.hand_side) == (5, "right")
    assert list(t.finger_statuses) == [0, 1, 2, 3, 4]
    for i, r in t.finger_statuses.items():
        assert r.finger_id == i and r.is_healthy
        assert not (r.is_online or r.is_ready or r.is_enabled or r.position_tracked or r.zero_bias_obtained)
        assert (r.state, r.error_code, r.metadata) == (F.FSM_INITIAL, M.ERROR_CODE_NONE, {})
        assert r.last_update >= before
    assert t._id_last_receive_time == {i: {"status_id": None, "angle_id": None} for i in range(5)}
    assert t._reported_offline_errors == t._id_last_receive_time
    assert t._reported_offline_errors[0] is not t._id_last_receive_time[0]
    assert (t._id_timeout, t._id_check_interval, t._id_init_grace_period) == (1.0, 1.0, 2.0)
    assert t._id_check_thread is None and not t._id_online_check_enabled and not t._monitoring_enabled
    assert t.get_hand_state() is HandState.DISCONNECTED


def test_finger_status_record():
    a, b = FingerStatus(), FingerStatus(finger_id=3)
    assert a.last_update == b.last_update and a.last_update is b.last_update
    assert a.metadata is not b.metadata
    assert FingerStatus(1, False).is_healthy is False


@pytest.mark.parametrize("side, status0, status_last, angle0, angle_last, count", [
    ("right", 0x101, 0x105, 11, 15, 5),
    ("LEFT", 0x106, 0x10A, 16, 20, 5),
    ("Double", 0x101, 0x10A, 11, 20, 10),
])
def test_can_id_tables(side, status0, status_last, angle0, angle_last, count):
    t = HandStateTracker(num_fingers=count, hand_side=side)
    assert t.hand_side == side.lower()
    assert list(t._status_can_ids.items()) == [(i, status0 + i) for i in range(count)]
    assert list(t._angle_can_ids.items()) == [(i, angle0 + i) for i in range(count)]
    assert t._status_can_ids[count - 1] == status_last and t._angle_can_ids[count - 1] == angle_last
    assert t._get_status_can_ids() is not t._status_can_ids


def test_constructor_arguments():
    with pytest.raises(ValueError, match="^不支持的手部侧边: both$"):
        HandStateTracker(hand_side="both")
    for bad in (None, b"right"):
        with pytest.raises(TypeError):
            HandStateTracker(hand_side=bad)
    with pytest.raises(TypeError):
        HandStateTracker("5")
    assert list(HandStateTracker(3.9).finger_statuses) == [0, 1, 2]
    assert list(HandStateTracker(-0.5).finger_statuses) == []  # truncated toward zero
    empty = HandStateTracker(num_fingers=0)
    assert empty.finger_statuses == {} and empty._id_last_receive_time == {}
    assert empty.are_all_fingers_ready() is True
    assert (empty.get_ready_finger_count(), empty.get_fingers_with_error()) == (0, [])
    assert list(HandStateTracker(10.9, "double").finger_statuses) == list(range(10))


@pytest.mark.parametrize("count, message", [
    (-1, "num_fingers must be from 0 to 10, not -1"),
    (-5, "num_fingers must be from 0 to 10, not -5"),
    (11, "num_fingers must be from 0 to 10, not 11"),
    (2**62, f"num_fingers must be from 0 to 10, not {2**62}"),
    (10**30, f"num_fingers must be from 0 to 10, not {10**30}"),
    (1e6, "num_fingers must be from 0 to 10, not 1000000.0"),
    (math.inf, "num_fingers must be from 0 to 10, not inf"),
    (-math.inf, "num_fingers must be from 0 to 10, not -inf"),
    (math.nan, "num_fingers must not be NaN"),
    (np.float64("nan"), "num_fingers must not be NaN"),
])
def test_finger_counts_no_hand_has_are_refused_before_anything_is_built(count, message, monkeypatch):
    built = []
    monkeypatch.setattr(st, "HandStateMachine", lambda: built.append("state machine"))
    with pytest.raises(ValueError) as err:
        HandStateTracker(num_fingers=count)
    assert str(err.value) == message and built == []


# ---------------------------------------------------------------------------
# monitoring and fault listeners

def test_monitoring_callbacks(lines):
    t = HandStateTracker()
    seen = []
    t.register_monitoring_callback(lambda i, r: seen.append(("a", i, r)))
    t.update_finger_state(1, F.FSM_READY)
    assert seen == []
    t.enable_monitoring(True)

    def broken(i, r):
        raise ValueError("bad")

    t.register_monitoring_callback(broken)
    t.register_monitoring_callback(lambda i, r: seen.append(("b", i, r)))
    t.update_finger_state(2.7, F.FSM_RUN)
    record = t.get_finger_status(2)
    assert seen == [("a", 2, record), ("b", 2, record)]
    t.enable_monitoring(None)
    t.update_finger_state(2, F.FSM_RUN)
    assert len(seen) == 2
    assert ("ERROR", "监控回调执行错误: bad") in lines
    assert [m for level, m in lines if level == "INFO"] == ["状态监控已启用", "状态监控已禁用"]


def test_replaced_callback_store_raises_its_error():
    t = HandStateTracker()
    t.enable_monitoring(True)
    t._monitoring_callbacks = None
    with pytest.raises(TypeError):
        t._trigger_monitoring_callbacks(0, t.get_finger_status(0))
    seen = []
    t._monitoring_callbacks = (lambda i, r: seen.append(i),)
    t._trigger_monitoring_callbacks(0, t.get_finger_status(0))
    assert seen == [0]


def test_critical_error_requests_error_state(transitions):
    t, calls = transitions
    faults = t.error_warning_system
    faults.report_error(HandErrorCode.ERROR_CONNECTION_FAILED, "x")
    assert calls == []
    faults.report_error(HandErrorCode.ERROR_CONNECTION_LOST, "x")
    assert calls == [(HandState.ERROR, "关键错误: x", {"error_code": 1003})]
    faults.report_error(HandErrorCode.ERROR_HARDWARE_INIT_FAILED, "y")
    assert len(calls) == 2 and t.get_hand_state() is HandState.ERROR


def test_warning_count_requests_warning_state(transitions):
    t, calls = transitions
    faults = t.error_warning_system
    for _ in range(5):
        faults.report_warning(HandWarningCode.WARNING_QUEUE_FULL, "same")
    assert calls == []
    codes = [HandWarningCode.WARNING_VOLTAGE_LOW, HandWarningCode.WARNING_CURRENT_HIGH,
             HandWarningCode.WARNING_MOTION_SLOW, HandWarningCode.WARNING_MOTION_NEAR_LIMIT]
    for code in codes:
        faults.report_warning(code, "w")
    assert calls == [(HandState.WARNING, "检测到多个警告 (5 个)", {"warning_count": 5})]
    faults.report_warning(HandWarningCode.WARNING_HEARTBEAT_SLOW, "sixth")
    assert len(calls) == 1


def test_warnings_leave_error_state_alone(transitions):
    t, calls = transitions
    t.update_hand_state(HandState.ERROR)
    for code in list(HandWarningCode)[:5]:
        t.error_warning_system.report_warning(code, "w")
    assert calls == [(HandState.ERROR, None, None)]


def test_state_machine_failure_in_listener_is_logged(log_capture):
    fault_lines = log_capture("hand.velmoranhand.fault_system")
    t = HandStateTracker()

    def refuse(*args):
        raise RuntimeError("no")

    t.state_machine.transition_to = refuse
    assert t.error_warning_system.report_error(HandErrorCode.ERROR_CONNECTION_LOST, "x") == 0
    assert fault_lines[0] == ("ERROR", "错误回调执行错误: no")


# ---------------------------------------------------------------------------
# finger updates and queries

def test_invalid_finger_ids(lines):
    t = HandStateTracker()
    t.update_finger_state(7, F.FSM_READY)
    t.update_finger_enabled(7, True)
    t.update_finger_zero_bias(7, True)
    t.update_finger_position_tracked(7, True)
    assert lines == [("WARNING", "无效的手指ID: 7")]
    assert t.get_finger_status(7) is None and errors_of(t) == []
    with pytest.raises(TypeError):
        t.update_finger_state("1", F.FSM_READY)


def test_state_update_reports_faults(lines):
    t = HandStateTracker()
    t.update_finger_state(1, F.FSM_FAULT)
    t.update_finger_state(1, F.FSM_FAULT)
    t.update_finger_state(2, F.FSM_READY, M.ERROR_CODE_OVER_HEAT)
    t.update_finger_state(2, F.FSM_READY, M.ERROR_CODE_OVER_HEAT)
    t.update_finger_state(2, F.FSM_READY, M.ERROR_CODE_NONE)
    t.update_finger_state(2, F.FSM_READY, error_code=M.ERROR_CODE_OVER_HEAT)
    errors = errors_of(t)
    assert [(e.code, e.message, e.source, e.hand_side) for e in errors] == [
        (HandErrorCode.ERROR_FINGER_NOT_RESPONDING, "手指 1 处于故障状态", "finger_1", "right"),
        (HandErrorCode.ERROR_FINGER_NOT_RESPONDING, "手指 1 处于故障状态", "finger_1", "right"),
        (HandErrorCode.ERROR_FINGER_OVER_HEAT, "手指 2 错误: ERROR_CODE_OVER_HEAT", "finger_2", "right"),
        (HandErrorCode.ERROR_FINGER_OVER_HEAT, "手指 2 错误: ERROR_CODE_OVER_HEAT", "finger_2", "right"),
    ]
    assert errors[0].details == {"finger_id": 1, "finger_state": F.FSM_FAULT.value}
    assert errors[2].details == {"finger_id": 2, "motor_error_code": M.ERROR_CODE_OVER_HEAT.value}
    assert t.get_fingers_with_error() == [1, 2]
    assert ("DEBUG", "手指 1 状态变化: FSM_INITIAL -> FSM_FAULT") in lines
    assert sum(1 for level, m in lines if "状态变化" in m) == 2


def test_ready_but_offline_finger():
    t = HandStateTracker()
    ready_all(t)
    r = t.get_finger_status(0)
    assert r.is_ready is True and r.is_healthy is False
    assert t.are_all_fingers_ready() and t.get_ready_finger_count() == 5
    t.update_finger_state(0, F.FSM_INITIAL)
    assert not t.are_all_fingers_ready()
    for i in range(5):
        t.update_id_receive_time(i, "status_id")
        t.update_id_receive_time(i, "angle_id")
    assert t.get_finger_status(1).is_healthy is True and t.get_finger_status(1).is_online is True
    t.update_finger_state(1, F.FSM_RUN, M.ERROR_CODE_COMM)
    assert t.get_finger_status(1).is_healthy is False


def test_flag_setters(lines):
    t = HandStateTracker()
    t.update_finger_enabled(1, None)
    t.update_finger_enabled(True, "yes")
    t.update_finger_zero_bias(2, 1)
    t.update_finger_position_tracked(3, [0])
    assert t.get_finger_status(1).is_enabled is True
    assert t.get_finger_status(2).zero_bias_obtained is True and t.get_finger_status(3).position_tracked is True
    assert lines == [("DEBUG", "手指 1 使能状态: False"), ("DEBUG", "手指 1 使能状态: True"),
                     ("DEBUG", "手指 2 零点偏置获得状态: True")]


def test_queries_hand_out_live_records():
    t = HandStateTracker()
    records = t.get_all_finger_statuses()
    one = t.get_finger_status(3.9)
    t.update_finger_state(3, F.FSM_RUN)
    assert one.state is F.FSM_RUN and records[3] is one
    del records[0]
    assert 0 in t.finger_statuses


# ---------------------------------------------------------------------------
# hand state, health, summary

@pytest.mark.parametrize("ready, errors, warnings, score, healthy", [
    (5, 0, 0, 100, True), (3, 0, 0, 80, True), (4, 1, 0, 70, False),
    (5, 0, 4, 80, True), (5, 0, 5, 75, False), (0, 3, 0, 0, False),
])
def test_health_score(ready, errors, warnings, score, healthy):
    t = HandStateTracker()
    for i in range(ready):
        t.update_finger_state(i, F.FSM_READY)
    for i in range(errors):
        t.error_warning_system.report_error(HandErrorCode.ERROR_MOTOR_ERROR, f"e{i}")
    for code in list(HandWarningCode)[:warnings]:
        t.error_warning_system.report_warning(code, "w")
    health = t.check_hand_health()
    assert list(health) == ["health_score", "ready_fingers", "total_fingers", "error_fingers", "active_errors",
                            "active_warnings", "hand_state", "is_healthy", "is_ready"]
    assert (health["health_score"], health["is_healthy"]) == (score, healthy)
    assert (health["ready_fingers"], health["total_fingers"]) == (ready, 5)
    assert (health["active_errors"], health["active_warnings"]) == (errors, warnings)


def test_is_ok_and_readiness():
    t = HandStateTracker()
    ready_all(t)
    t.update_hand_state(HandState.CONNECTED)
    assert t.is_ok() is True and t.is_hand_ready() is False
    assert t.update_hand_state(HandState.IDLE, "enabled", {"k": 1}) is True
    assert t.is_hand_ready() is True and t.check_hand_health()["hand_state"] == "idle"
    t.update_finger_state(0, F.FSM_INITIAL)
    t.update_finger_state(1, F.FSM_INITIAL)
    t.error_warning_system.report_error(HandErrorCode.ERROR_MOTOR_ERROR, "e")
    assert t.check_hand_health()["health_score"] == 60 and t.is_ok() is False
    t.error_warning_system.error_handler.resolve_error(0)
    ready_all(t)
    t.error_warning_system.report_warning(HandWarningCode.WARNING_QUEUE_FULL, "w")
    for state, ok in [(HandState.ERROR, False), (HandState.WARNING, True)]:
        t.update_hand_state(state)
        assert t.is_ok() is ok


def test_update_hand_state_argument_types():
    t = HandStateTracker()
    with pytest.raises(TypeError):
        t.update_hand_state(HandState.READY, 5)
    with pytest.raises(TypeError):
        t.update_hand_state(HandState.READY, metadata=[1])
    assert t.get_hand_state() is HandState.DISCONNECTED


def test_status_summary():
    t = HandStateTracker()
    t.update_finger_state(1, F.FSM_READY)
    t.update_finger_enabled(1, True)
    summary = t.get_status_summary()
    assert list(summary) == ["hand_state", "fingers", "health", "errors_warnings"]
    assert summary["hand_state"] == t.state_machine.get_state_info()
    assert list(summary["fingers"]) == [0, 1, 2, 3, 4]
    entry = summary["fingers"][1]
    assert entry == {"state": "FSM_READY", "error_code": "ERROR_CODE_NONE", "is_ready": True, "is_enabled": True,
                     "position_tracked": False,
                     "last_update": t.get_finger_status(1).last_update.isoformat()}
    assert summary["fingers"][0]["state"] == "FSM_INITIAL"
    assert summary["health"] == t.check_hand_health()
    assert summary["errors_warnings"] == t.error_warning_system.get_status_summary()


# ---------------------------------------------------------------------------
# CAN id liveness

@pytest.mark.parametrize("side, finger, kind, can_id", [
    ("right", 0, "status_id", 0x101), ("right", 4, "angle_id", 15), ("right", 5, "status_id", 0),
    ("right", 0, "other", 0), ("left", 0, "status_id", 0x106), ("double", 9.5, "angle_id", 20),
])
def test_get_can_id(side, finger, kind, can_id):
    assert HandStateTracker(num_fingers=10, hand_side=side)._get_can_id(finger, kind) == can_id


def test_arrival_arguments(lines):
    t = HandStateTracker()
    t.update_id_receive_time(7, "bogus")
    t.update_id_receive_time(0, "bogus")
    assert lines == [("WARNING", "无效的ID类型: bogus")]
    assert t._id_last_receive_time[0] == {"status_id": None, "angle_id": None}
    with pytest.raises(TypeError):
        t.update_id_receive_time(0, b"status_id")
    with pytest.raises(TypeError):
        t.update_id_receive_time(None, "status_id")


def hear(tracker, finger, kinds=("status_id", "angle_id")):
    for kind in kinds:
        tracker.update_id_receive_time(finger, kind)


def test_timeout_boundary(clock):
    t = HandStateTracker()
    hear(t, 0)
    clock(1.0)
    t._check_all_ids_online()
    assert t.get_finger_status(0).is_online is True and errors_of(t) == []
    clock(0.000001)
    t._check_all_ids_online()
    assert t.get_finger_status(0).is_online is False
    assert [e.source for e in errors_of(t)] == ["finger_0_status_id", "finger_0_angle_id"]


def test_grace_period_and_fault_cycle(clock, lines, log_capture):
    t = HandStateTracker(num_fingers=2, hand_side="left")
    switched_on(t)
    hear(t, 1)
    hear(t, 0, ["status_id"])
    clock(2.0)
    hear(t, 1)
    hear(t, 0, ["status_id"])
    t._check_all_ids_online()
    assert errors_of(t) == []  # never-heard ids wait out the grace period
    clock(0.5)
    hear(t, 1)
    hear(t, 0, ["status_id"])
    t._check_all_ids_online()
    t._check_all_ids_online()
    (error,) = errors_of(t)
    assert (error.code, error.message, error.source, error.hand_side) == (
        HandErrorCode.ERROR_FINGER_NOT_RESPONDING, "手指 0 的角度ID (CAN ID: 0x10) 不在线", "finger_0_angle_id", "left")
    assert error.details == {"finger_id": 0, "can_id": 16, "id_type": "angle_id",
                             "occurred_at": "2026-03-01T12:00:02.500000", "hand_side": "left"}
    assert t._reported_offline_errors[0]["angle_id"] == 0
    assert not t.get_finger_status(0).is_online and not t.get_finger_status(0).is_healthy

    hear(t, 0, ["angle_id"])
    assert error.resolved and t._reported_offline_errors[0]["angle_id"] is None
    assert ("INFO", "手指 0 的angle_id (CAN ID: 0x10) 已恢复在线") in lines
    assert t.get_finger_status(0).is_online and t.get_finger_status(0).is_healthy
    clock(1.5)
    t._check_all_ids_online()
    assert [e.source for e in errors_of(t)][1:] == ["finger_0_status_id", "finger_1_status_id",
                                                    "finger_0_angle_id", "finger_1_angle_id"]
    assert errors_of(t)[1].message == "手指 0 的状态ID (CAN ID: 0x106) 不在线"


def test_heard_then_silent_is_reported_within_grace(clock):
    t = HandStateTracker(num_fingers=1)
    switched_on(t)
    hear(t, 0)
    clock(1.5)
    t._check_all_ids_online()
    assert len(errors_of(t)) == 2


@pytest.mark.parametrize("step", [-3600, 3600])
def test_setting_the_wall_clock_fools_no_liveness_check(clock, step):
    t = HandStateTracker(num_fingers=2)
    switched_on(t)
    clock.step(step)
    clock(1.5)
    t._check_all_ids_online()
    assert errors_of(t) == []  # never-heard ids wait out 2 s of grace, whatever the wall clock says
    hear(t, 0)
    hear(t, 1)
    clock(0.5)
    hear(t, 1)
    clock.step(step)  # finger 0 falls silent, finger 1 keeps coming
    clock(0.6)
    hear(t, 1, ["status_id"])
    live = t.get_finger_status(1)
    assert live.is_online and live.is_healthy
    t._check_all_ids_online()
    silent = t.get_finger_status(0)
    assert (silent.is_online, silent.is_healthy, live.is_online, live.is_healthy) == (False, False, True, True)
    assert [e.source for e in errors_of(t)] == ["finger_0_status_id", "finger_0_angle_id"]
    # What callers read stays on the wall clock.
    assert errors_of(t)[0].details["occurred_at"] == Clock.current.isoformat()
    assert t._id_last_receive_time[1]["angle_id"] == START + datetime.timedelta(seconds=step + 2.0)


def test_online_and_health_lines(clock, lines):
    t = HandStateTracker(num_fingers=1)
    health_line = ("WARNING", "手指 0 健康状态异常 (错误码: MOTOR_ERROR_CODE.ERROR_CODE_NONE, "
                              "状态: FingerState.FSM_INITIAL, 在线: False)")
    t._check_all_ids_online()
    t._check_all_ids_online()
    assert lines == [health_line]  # offline from the start: no offline line; healthy until this pass
    hear(t, 0)
    lines.clear()
    t._check_all_ids_online()
    assert lines == []
    clock(3)
    t._check_all_ids_online()
    t._check_all_ids_online()
    assert lines[:2] == [("WARNING", "手指 0 已离线 (状态ID: False, 角度ID: False)"), health_line]
    assert len([m for level, m in lines if level == "WARNING"]) == 2
    lines.clear()
    hear(t, 0)
    t._check_all_ids_online()
    assert [m for level, m in lines if "恢复在线" in m] == [
        "手指 0 的status_id (CAN ID: 0x101) 已恢复在线", "手指 0 的angle_id (CAN ID: 0xB) 已恢复在线"]
    t.finger_statuses[0].is_online = False
    lines.clear()
    t._check_all_ids_online()
    assert lines == [("INFO", "手指 0 已恢复在线")]


def test_one_silent_id_writes_no_offline_line(clock, lines):
    t = HandStateTracker(num_fingers=1)
    hear(t, 0)
    t._check_all_ids_online()
    clock(1.5)
    hear(t, 0, ["status_id"])
    assert t.get_finger_status(0).is_online is False
    lines.clear()
    t._check_all_ids_online()
    assert [m for level, m in lines if "离线" in m] == []
    assert [e.source for e in errors_of(t)] == ["finger_0_angle_id"]


def test_failing_resolve_is_logged_and_cleared(lines):
    t = HandStateTracker(num_fingers=1)
    t._reported_offline_errors[0]["status_id"] = 5

    def broken(error_id):
        raise RuntimeError("gone")

    t.error_warning_system.error_handler.resolve_error = broken
    hear(t, 0, ["status_id"])
    assert t._reported_offline_errors[0]["status_id"] is None
    assert lines == [("DEBUG", "清除错误时出错: gone")]
    assert t._lock.acquire(blocking=False)


# ---------------------------------------------------------------------------
# the check thread

@pytest.fixture
def tracker():
    t = HandStateTracker()
    yield t
    t.enable_id_online_check(False)
    if t._id_check_thread is not None:
        t._id_check_thread.join(TIMEOUT)


def test_switching(tracker, lines):
    t = tracker
    t.enable_id_online_check(True, 0.2, 5)
    thread = t._id_check_thread
    assert thread.name == "IDOnlineCheckThread" and thread.daemon and thread.is_alive()
    assert isinstance(t._id_check_start_time, datetime.datetime)
    assert lines[-1] == ("INFO", "ID在线状态检查已启用，检查间隔: 0.2s，超时时间: 5.0s，初始化宽限期: 2.0s")
    t.enable_id_online_check(True, 0.5, 9.0)
    assert (t._id_check_interval, t._id_timeout) == (0.2, 5.0)
    t.enable_id_online_check(False)
    assert (t._id_check_interval, t._id_timeout, t._id_check_start_time) == (1.0, 2.0, None)
    assert lines[-1] == ("INFO", "ID在线状态检查已禁用")
    # A quick off/on replaces the thread still in its pause and restarts the
    # grace period.
    t.enable_id_online_check(True, 0.2)
    assert t._id_check_thread is not thread and isinstance(t._id_check_start_time, datetime.datetime)
    assert lines[-1][1].startswith("ID在线状态检查已启用")
    thread.join(TIMEOUT)
    assert not thread.is_alive() and t._id_check_thread.is_alive()
    newer = t._id_check_thread
    t.enable_id_online_check(False)
    newer.join(TIMEOUT)
    assert not newer.is_alive()


def test_quick_off_on_reports_never_heard_ids_after_the_grace_period(tracker, clock):
    tracker.enable_id_online_check(True, 30.0)
    tracker.enable_id_online_check(False)
    tracker.enable_id_online_check(True, 30.0)
    assert (tracker._id_check_start_time, tracker._id_check_start_monotonic) == (START, Ticks.ns)
    clock(2.5)
    tracker._check_all_ids_online()
    assert len(errors_of(tracker)) == 10


class SlowSwitchTracker(HandStateTracker):
    """Holds the first check thread right after it has read the switch as off."""

    def __init__(self):
        self.read_off = threading.Event()
        self.go_on = threading.Event()
        self.first = None
        super().__init__()

    @property
    def _id_online_check_enabled(self):
        value = self.__dict__["_switch"]
        if not value and self.first is not None and threading.current_thread() is self.first:
            self.read_off.set()
            self.go_on.wait(TIMEOUT)
        return value

    @_id_online_check_enabled.setter
    def _id_online_check_enabled(self, value):
        self.__dict__["_switch"] = value


def test_switch_on_while_the_old_thread_is_ending_leaves_a_live_thread():
    t = SlowSwitchTracker()
    t.enable_id_online_check(True, 0.01)
    t.first = t._id_check_thread
    t.enable_id_online_check(False)
    assert t.read_off.wait(TIMEOUT)
    t.enable_id_online_check(True, 0.01)
    t.go_on.set()
    t.first.join(TIMEOUT)
    try:
        assert not t.first.is_alive() and t._id_check_thread.is_alive()
    finally:
        t.enable_id_online_check(False)
        t._id_check_thread.join(TIMEOUT)


def test_argument_checks(tracker):
    for kwargs in ({"check_interval": "1"}, {"timeout": None}):
        with pytest.raises(TypeError):
            tracker.enable_id_online_check(True, **kwargs)
    for kwargs in ({"check_interval": -1.0}, {"check_interval": 0.0}, {"check_interval": float("nan")},
                   {"check_interval": float("inf")}, {"timeout": -0.5}, {"timeout": float("nan")}):
        with pytest.raises(ValueError, match=next(iter(kwargs))):
            tracker.enable_id_online_check(True, **kwargs)
    assert not tracker._id_online_check_enabled and tracker._id_check_thread is None


def test_check_interval_replaced_by_zero_ends_the_thread_instead_of_spinning(tracker, lines):
    tracker.enable_id_online_check(True, 0.01)
    thread = tracker._id_check_thread
    tracker._id_check_interval = 0.0
    thread.join(TIMEOUT)
    assert not thread.is_alive()
    assert ("ERROR", "ID在线状态检查错误: _id_check_interval must be a positive finite number") in lines


def test_thread_reports_silent_fingers(tracker):
    passes = []
    check = tracker._check_all_ids_online

    def counted():
        check()
        passes.append(1)

    tracker._check_all_ids_online = counted
    tracker._id_init_grace_period = 0.05
    tracker.enable_id_online_check(True, 0.02, 0.5)
    assert wait_until(lambda: len(errors_of(tracker)) == 10)
    reported = len(passes)
    assert wait_until(lambda: len(passes) >= reported + 2)
    assert len(errors_of(tracker)) == 10  # each silent id once, however many passes follow


def test_failing_pass_is_logged_and_retried(tracker, lines):
    passes = []

    def failing():
        passes.append(1)
        raise RuntimeError("pass failed")

    tracker._check_all_ids_online = failing
    tracker.enable_id_online_check(True, 0.01)
    assert wait_until(lambda: len(passes) >= 3)
    assert ("ERROR", "ID在线状态检查错误: pass failed") in lines


def test_host_thread_runs_while_check_thread_waits(tracker):
    tracker.enable_id_online_check(True, 0.2)
    ticks = []
    worker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.001)) for _ in range(50)])
    worker.start()
    worker.join(TIMEOUT)
    assert len(ticks) == 50


def test_interpreter_exits_with_the_thread_running():
    code = child_log_setup() + textwrap.dedent("""
        import time
        from hand.velmoranhand.state_tracker import HandStateTracker
        trackers = [HandStateTracker(), HandStateTracker(hand_side="left")]
        trackers[0].enable_id_online_check(True, 3600.0, 2.0)  # exit does not wait out the hour
        trackers[1].enable_id_online_check(True, 0.001, 0.001)
        time.sleep(0.2)
        print("running", trackers[0]._id_check_thread.is_alive())
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=SUBPROCESS_TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "running True"
    assert "Fatal" not in result.stderr and "terminate" not in result.stderr


def test_interpreter_exits_with_host_threads_waiting_for_the_lock():
    code = child_log_setup() + textwrap.dedent("""
        import threading
        from hand.velmoranhand.state_tracker import HandStateTracker
        tracker = HandStateTracker()
        tracker.enable_id_online_check(True, 0.001, 1.0)
        running = threading.Barrier(5)

        def arrivals():
            running.wait()
            while True:
                tracker.update_id_receive_time(0, "status_id")
        for _ in range(4):
            threading.Thread(target=arrivals, daemon=True).start()
        running.wait()
        print("running")
    """)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=SUBPROCESS_TIMEOUT)
        assert (result.returncode, result.stdout.strip()) == (0, "running"), result.stderr
