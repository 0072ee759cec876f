"""hand.velmoranhand.fault_system: fault codes, records, the error and warning
registries and their facade."""
import datetime
import math
import subprocess
import sys
import threading

import numpy as np
import pytest

from hand.velmoranhand import fault_system as fs
from hand.velmoranhand.fault_system import (ErrorHandler, ErrorInfo, ErrorWarningSystem, HandErrorCode,
                                            HandWarningCode, WarningHandler, WarningInfo)
from hand.velmoranhand.motor import MOTOR_ERROR_CODE, FingerState
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, finishes

LOGGER = "hand.velmoranhand.fault_system"
E = HandErrorCode
W = HandWarningCode
NOW = datetime.datetime(2026, 1, 2, 3, 4, 5)

ERROR_TABLE = [
    ("ERROR_NONE", 0), ("FAULT_SYSTEM_INIT_FAILED", 1001), ("ERROR_CONNECTION_FAILED", 1002),
    ("ERROR_CONNECTION_LOST", 1003), ("ERROR_COMMUNICATION_TIMEOUT", 1004), ("ERROR_INVALID_STATE", 1005),
    ("ERROR_INVALID_PARAMETER", 1006), ("ERROR_HARDWARE_NOT_FOUND", 2001), ("ERROR_HARDWARE_INIT_FAILED", 2002),
    ("ERROR_CAN_BUS_ERROR", 2003), ("ERROR_MOTOR_ERROR", 2004), ("ERROR_SENSOR_ERROR", 2005),
    ("ERROR_FINGER_NOT_RESPONDING", 3001), ("ERROR_FINGER_INIT_FAILED", 3002),
    ("ERROR_FINGER_OVER_CURRENT", 3003), ("ERROR_FINGER_OVER_HEAT", 3004), ("ERROR_FINGER_ROPE_FAILED", 3005),
    ("ERROR_FINGER_SENSOR_FAILED", 3006), ("ERROR_MOTION_INVALID_TRAJECTORY", 4001),
    ("ERROR_MOTION_OUT_OF_RANGE", 4002), ("ERROR_MOTION_COLLISION_DETECTED", 4003),
    ("ERROR_MOTION_TIMEOUT", 4004), ("ERROR_CONFIG_READ_FAILED", 5001), ("ERROR_CONFIG_WRITE_FAILED", 5002),
    ("ERROR_CONFIG_INVALID", 5003),
]
WARNING_TABLE = [
    ("WARNING_NONE", 0), ("WARNING_CONNECTION_UNSTABLE", 101), ("WARNING_HEARTBEAT_SLOW", 102),
    ("WARNING_QUEUE_FULL", 103), ("WARNING_TEMPERATURE_HIGH", 201), ("WARNING_VOLTAGE_LOW", 202),
    ("WARNING_CURRENT_HIGH", 203), ("WARNING_FINGER_SLOW_RESPONSE", 301), ("WARNING_FINGER_POSITION_DRIFT", 302),
    ("WARNING_FINGER_TEMPERATURE_HIGH", 303), ("WARNING_MOTION_SLOW", 401), ("WARNING_MOTION_NEAR_LIMIT", 402),
    ("WARNING_MOTION_VELOCITY_HIGH", 403), ("WARNING_CONFIG_DEFAULT_USED", 501),
    ("WARNING_CONFIG_OUT_OF_RANGE", 502),
]


@pytest.fixture
def lines(log_capture):
    return log_capture(LOGGER)


# ---------------------------------------------------------------------------
# codes and records

@pytest.mark.parametrize("enum, table", [(HandErrorCode, ERROR_TABLE), (HandWarningCode, WARNING_TABLE)])
def test_code_tables_in_definition_order(enum, table):
    assert [(m.name, m.value) for m in enum] == table
    for name, value in table:
        assert enum(value) is enum[name]


def test_codes_are_not_integers():
    assert E.ERROR_CONNECTION_FAILED != 1002
    with pytest.raises(TypeError):
        E.ERROR_CONNECTION_FAILED < 1003
    assert W(501) is W.WARNING_CONFIG_DEFAULT_USED


@pytest.mark.parametrize("enum, value", [(HandErrorCode, 1007), (HandWarningCode, 104)])
def test_unknown_code_value(enum, value):
    with pytest.raises(ValueError):
        enum(value)


def test_record_defaults_and_own_details():
    a = ErrorInfo(E.ERROR_NONE, "m", NOW)
    b = ErrorInfo(code=E.ERROR_NONE, message="m", timestamp=NOW)
    assert (a.source, a.hand_side, a.resolved, a.resolved_at) == (None, None, False, None)
    assert a == b
    a.details["k"] = 1
    assert b.details == {}
    b.details["k"] = 1
    b.resolved = True
    assert a != b
    w = WarningInfo(W.WARNING_NONE, "m", NOW)
    assert (w.count, w.acknowledged, w.acknowledged_at, w.details) == (1, False, None, {})
    with pytest.raises(TypeError):
        hash(w)
    with pytest.raises(TypeError):
        ErrorInfo(E.ERROR_NONE, "m")


def test_load_fails_without_the_motor_module():
    code = ("import sys; sys.modules['hand.velmoranhand.motor'] = None\n"
            "try:\n    import hand.velmoranhand.fault_system\nexcept ImportError:\n    print('failed')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
    assert result.stdout.strip() == "failed", result.stderr


# ---------------------------------------------------------------------------
# error registry

def test_error_ids_records_and_report_line(lines):
    h = ErrorHandler()
    seen = []
    h.register_error_callback(seen.append)
    details = {"k": 1}
    assert h.report_error(E.ERROR_CONNECTION_FAILED, "m", "s", "right", details) == 0
    empty = {}
    assert h.report_error(E.ERROR_CONNECTION_FAILED, "m", source="", hand_side="", details=empty) == 1
    first, second = h.get_all_errors()
    assert second.details == {} and second.details is not empty
    assert seen == [first, second] and seen[0] is h.get_error(0)
    assert first.details is details and second.details == {}
    assert isinstance(first.timestamp, datetime.datetime) and first.timestamp.tzinfo is None
    assert lines == [("ERROR", "错误报告 [ERROR_CONNECTION_FAILED] [right]: m (来源: s)"),
                     ("ERROR", "错误报告 [ERROR_CONNECTION_FAILED]: m")]


def test_resolve_clear_and_ids_continue(lines):
    h = ErrorHandler()
    for message in ("a", "b", "c"):
        h.report_error(E.ERROR_MOTOR_ERROR, message)
    assert h.has_active_errors()
    h.resolve_error(1.9)  # truncated to 1
    record = h.get_error(1)
    assert record.resolved and isinstance(record.resolved_at, datetime.datetime)
    h.resolve_error(42)
    assert [r.message for r in h.get_active_errors()] == ["a", "c"]
    h.clear_resolved_errors()
    h.clear_resolved_errors()
    assert h.get_error(1) is None and len(h.get_all_errors()) == 2
    assert h.report_error(E.ERROR_MOTOR_ERROR, "d") == 3
    assert lines[3:6] == [("INFO", "错误已解决 [ID: 1]: b"), ("INFO", "已清除 1 个已解决的错误"),
                          ("INFO", "已清除 0 个已解决的错误")]
    for i in (0, 2, 3):
        h.resolve_error(i)
    assert not h.has_active_errors()


def test_failing_error_callback_is_logged(lines):
    h = ErrorHandler()
    seen = []

    def broken(record):
        raise RuntimeError("boom")

    h.register_error_callback(broken)
    h.register_error_callback(seen.append)
    h.register_error_callback(seen.append)
    assert h.report_error(E.ERROR_NONE, "m") == 0
    assert len(seen) == 2
    assert lines == [("ERROR", "错误回调执行错误: boom"), ("ERROR", "错误报告 [ERROR_NONE]: m")]


@pytest.mark.parametrize("kwargs", [
    {"message": None}, {"message": b"m"}, {"source": 1}, {"hand_side": b"right"}, {"details": [1]},
])
@pytest.mark.parametrize("registry, code", [(ErrorHandler, E.ERROR_NONE), (WarningHandler, W.WARNING_NONE),
                                            (ErrorWarningSystem, E.ERROR_NONE)])
def test_report_argument_types(registry, code, kwargs):
    r = registry()
    args = {"code": code, "message": "m", **kwargs}
    report = r.report_warning if registry is WarningHandler else r.report_error
    with pytest.raises(TypeError):
        report(**args)
    assert report(code, "m") == 0  # no id was consumed


@pytest.mark.parametrize("method", ["get_error", "resolve_error"])
def test_error_id_must_be_a_number(method):
    with pytest.raises(TypeError):
        getattr(ErrorHandler(), method)("1")


@pytest.mark.parametrize("error_id", [2**70, -2**70, 1e30, -1e300, math.inf, math.nan, np.int64(2**62)])
def test_ids_never_stored_give_none_and_are_ignored(error_id, lines):
    errors = ErrorHandler()
    errors.report_error(E.ERROR_NONE, "e")
    warnings = WarningHandler()
    warnings.report_warning(W.WARNING_NONE, "w")
    lines.clear()
    assert errors.get_error(error_id) is None and warnings.get_warning(error_id) is None
    errors.resolve_error(error_id)
    warnings.acknowledge_warning(error_id)
    warnings.clear_warning(error_id)
    assert errors.has_active_errors() and warnings.has_active_warnings() and len(warnings.get_all_warnings()) == 1
    assert lines == []


# ---------------------------------------------------------------------------
# warning registry

def test_warning_repeats_merge(lines):
    h = WarningHandler()
    seen = []
    h.register_warning_callback(seen.append)
    details = {"a": 1}
    ids = [h.report_warning(W.WARNING_QUEUE_FULL, "first", None, "right", details),
           h.report_warning(W.WARNING_QUEUE_FULL, "second", None, "right", {"b": 2}),
           h.report_warning(W.WARNING_QUEUE_FULL, "third", None, "right"),
           h.report_warning(W.WARNING_QUEUE_FULL, "other", "src", "right"),
           h.report_warning(W.WARNING_QUEUE_FULL, "none", None, None)]
    assert ids == [0, 0, 0, 1, 2]
    record = h.get_warning(0)
    assert (record.count, record.message, record.details) == (3, "first", {"a": 1})
    assert record.details is details
    assert len(seen) == 3
    assert h._warning_key_map == {"103_None_right": 0, "103_src_right": 1, "103_None_None": 2}
    assert lines[:3] == [("WARNING", "警告报告 [WARNING_QUEUE_FULL] [right]: first"),
                         ("WARNING", "警告重复 [WARNING_QUEUE_FULL] [right] (计数: 2): second"),
                         ("WARNING", "警告重复 [WARNING_QUEUE_FULL] [right] (计数: 3): third")]
    assert lines[3] == ("WARNING", "警告报告 [WARNING_QUEUE_FULL] [right]: other (来源: src)")


def test_acknowledge_and_clear(lines):
    h = WarningHandler()
    seen = []
    h.register_warning_callback(seen.append)
    h.report_warning(W.WARNING_VOLTAGE_LOW, "v")
    h.report_warning(W.WARNING_CURRENT_HIGH, "c")
    h.acknowledge_warning(0.0)
    h.acknowledge_warning(9)
    assert h.report_warning(W.WARNING_VOLTAGE_LOW, "again") == 0  # repeat of an acknowledged warning
    assert h.get_warning(0).acknowledged and h.get_warning(0).count == 2
    assert [w.message for w in h.get_active_warnings()] == ["c"] and len(seen) == 2
    h.clear_acknowledged_warnings()
    assert h.get_warning(0) is None and "202_None_None" not in h._warning_key_map
    assert h.report_warning(W.WARNING_VOLTAGE_LOW, "new") == 2 and len(seen) == 3
    h.clear_warning(1)
    h.clear_warning(1)
    h.acknowledge_warning(2)
    assert not h.has_active_warnings()
    h.clear_warning(2)
    h.clear_acknowledged_warnings()
    assert [m for level, m in lines if level == "INFO"] == [
        "警告已确认 [ID: 0]: v", "警告已清除 [ID: 0]: v", "已清除 1 个已确认的警告",
        "警告已清除 [ID: 1]: c", "警告已确认 [ID: 2]: new", "警告已清除 [ID: 2]: new", "已清除 0 个已确认的警告"]
    with pytest.raises(TypeError):
        h.get_warning("2")


def test_failing_warning_callback_is_logged(lines):
    h = WarningHandler()
    seen = []
    h.register_warning_callback(lambda record: 1 / 0)
    h.register_warning_callback(seen.append)
    assert h.report_warning(W.WARNING_NONE, "m") == 0 and len(seen) == 1
    assert lines == [("ERROR", "警告回调执行错误: division by zero"), ("WARNING", "警告报告 [WARNING_NONE]: m")]


# ---------------------------------------------------------------------------
# threads

@pytest.fixture
def busy_switching():
    """Switches Python threads every microsecond, so that a window of a few
    bytecodes between two threads' steps is hit within a few rounds."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def at_once(*calls):
    """Runs the calls in threads released together; what they raised."""
    start = threading.Barrier(len(calls))
    failures = []

    def run(call):
        start.wait(TIMEOUT)
        try:
            call()
        except Exception as error:
            failures.append(error)

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT)
    assert not any(thread.is_alive() for thread in threads)
    return failures


ROUNDS = 200


def test_threads_reporting_one_new_warning_make_one_record(busy_switching):
    for _ in range(ROUNDS):
        h = WarningHandler()
        seen = []
        h.register_warning_callback(seen.append)
        report = lambda: h.report_warning(W.WARNING_QUEUE_FULL, "queue", "bus", "right", None)
        assert at_once(report, report, report, report) == []
        assert [w.count for w in h.get_all_warnings()] == [4] and len(seen) == 1
        assert h._warning_key_map == {"103_bus_right": 0} and h._warning_id_counter == 1


def test_a_report_waits_for_a_record_under_construction(monkeypatch):
    """The second report comes while the first builds its record: it finds the
    record stored, not the key missing."""
    building = threading.Event()
    second_built = threading.Event()
    record = fs.WarningInfo

    def slow_record(*args):
        if building.is_set():
            second_built.set()
        else:
            building.set()
            second_built.wait(0.5)  # with the registry unlocked, the second report builds a record meanwhile
        return record(*args)

    monkeypatch.setattr(fs, "WarningInfo", slow_record)
    h = WarningHandler()
    first = threading.Thread(target=h.report_warning, args=(W.WARNING_QUEUE_FULL, "a"))
    first.start()
    assert building.wait(TIMEOUT)
    assert h.report_warning(W.WARNING_QUEUE_FULL, "b") == 0
    first.join(TIMEOUT)
    assert [w.count for w in h.get_all_warnings()] == [2] and not second_built.is_set()


class SlowCode:
    """A warning code whose value, once `hold` is set, keeps the first thread
    that reads it waiting until `go_on` is set (at most half a second)."""

    name = "SLOW"

    def __init__(self):
        self.hold = threading.Event()
        self.inside = threading.Event()
        self.go_on = threading.Event()

    @property
    def value(self):
        if self.hold.is_set() and not self.inside.is_set():
            self.inside.set()
            self.go_on.wait(0.5)
        return 7


@pytest.mark.parametrize("first", ["clear_warning", "clear_acknowledged_warnings"])
def test_clearing_a_warning_another_thread_is_clearing(first, lines):
    code = SlowCode()
    h = WarningHandler()
    h.report_warning(code, "slow")
    h.acknowledge_warning(0)
    code.hold.set()
    clear = (lambda: h.clear_warning(0)) if first == "clear_warning" else h.clear_acknowledged_warnings
    failures = []
    clearing = threading.Thread(target=lambda: failures.extend(at_once(clear)))
    clearing.start()
    assert code.inside.wait(TIMEOUT)  # the first clear holds the record, rebuilding its key
    h.clear_warning(0)
    code.go_on.set()
    clearing.join(TIMEOUT)
    assert failures == [] and h.get_all_warnings() == [] and h._warning_key_map == {}
    assert [m for _, m in lines].count("警告已清除 [ID: 0]: slow") == 1


def test_listeners_run_with_the_registry_free():
    """A listener may wait for another thread that uses the registry."""
    s = ErrorWarningSystem()
    for registry, register, report, code in (
            (s.error_handler, "register_error_callback", s.report_error, E.ERROR_NONE),
            (s.warning_handler, "register_warning_callback", s.report_warning, W.WARNING_NONE)):
        others = []

        def listener(record, report=report, code=code):
            if record.message == "first":
                others.append(finishes(lambda: report(code, "other", "elsewhere")))

        getattr(registry, register)(listener)
        assert finishes(lambda: report(code, "first")) == 0
        assert others == [1]


# ---------------------------------------------------------------------------
# facade

def test_summary_and_independent_ids():
    s = ErrorWarningSystem()
    assert s.get_status_summary() == {"errors": {"total": 0, "active": 0, "resolved": 0},
                                      "warnings": {"total": 0, "active": 0, "acknowledged": 0}}
    assert s.report_error(E.ERROR_CONNECTION_FAILED, "a", hand_side="right") == 0
    assert s.report_warning(W.WARNING_CONFIG_DEFAULT_USED, "w", hand_side="right") == 0
    assert s.report_error(E.ERROR_MOTOR_ERROR, "b") == 1
    s.warning_handler.report_warning(W.WARNING_CONFIG_DEFAULT_USED, "w", hand_side="right")
    s.error_handler.resolve_error(0)
    s.warning_handler.acknowledge_warning(0)
    summary = s.get_status_summary()
    assert list(summary) == ["errors", "warnings"] and list(summary["errors"]) == ["total", "active", "resolved"]
    assert summary == {"errors": {"total": 2, "active": 1, "resolved": 1},
                       "warnings": {"total": 1, "active": 0, "acknowledged": 1}}
    s.error_handler.clear_resolved_errors()
    assert s.get_status_summary()["errors"] == {"total": 1, "active": 1, "resolved": 0}


@pytest.mark.parametrize("motor_code, expected", [
    (MOTOR_ERROR_CODE.ERROR_CODE_OVER_CURRENT, E.ERROR_FINGER_OVER_CURRENT),
    (MOTOR_ERROR_CODE.ERROR_CODE_COMM, E.ERROR_COMMUNICATION_TIMEOUT),
    (MOTOR_ERROR_CODE.ERROR_CODE_SENSOR, E.ERROR_FINGER_SENSOR_FAILED),
    (MOTOR_ERROR_CODE.ERROR_CODE_ROPE_INIT, E.ERROR_FINGER_ROPE_FAILED),
    (MOTOR_ERROR_CODE.ERROR_CODE_OVER_HEAT, E.ERROR_FINGER_OVER_HEAT),
    (MOTOR_ERROR_CODE.ERROR_CODE_CONFIG_FLASH, E.ERROR_CONFIG_READ_FAILED),
    (MOTOR_ERROR_CODE.ERROR_CODE_NONE, E.ERROR_MOTOR_ERROR),
    (99, E.ERROR_MOTOR_ERROR),
])
def test_convert_motor_error(motor_code, expected):
    s = ErrorWarningSystem()
    assert s.convert_motor_error(motor_code) is expected
    assert s.convert_motor_error(motor_code, finger_id=2.0) is expected


def test_conversion_argument_errors():
    s = ErrorWarningSystem()
    with pytest.raises(TypeError):
        s.convert_motor_error(MOTOR_ERROR_CODE.ERROR_CODE_COMM, "2")
    with pytest.raises(TypeError):
        s.convert_motor_error([])
    with pytest.raises(TypeError):
        s.convert_finger_state_to_error(FingerState.FSM_FAULT, "2")


def test_convert_finger_state():
    s = ErrorWarningSystem()
    assert [s.convert_finger_state_to_error(state, 1) for state in FingerState] == [
        E.ERROR_FINGER_NOT_RESPONDING if state is FingerState.FSM_FAULT else None for state in FingerState]


def test_facade_forwards_by_position():
    s = ErrorWarningSystem()
    calls = []
    s.error_handler.report_error = lambda *args: calls.append(args) or 7
    assert s.report_error(E.ERROR_NONE, "m", hand_side="left") == 7
    assert calls == [(E.ERROR_NONE, "m", None, "left", None)]
    assert fs.logger.name == LOGGER
