"""hand.velmoranhand.fault_system: fault codes, records, the error and warning
registries and their facade."""
import datetime
import subprocess
import sys

import pytest

from hand.velmoranhand import fault_system as fs
from hand.velmoranhand.fault_system import (ErrorHandler, ErrorInfo, ErrorWarningSystem, HandErrorCode,
                                            HandWarningCode, WarningHandler, WarningInfo)
from hand.velmoranhand.motor import MOTOR_ERROR_CODE, FingerState
from helpers import SUBPROCESS_TIMEOUT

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
