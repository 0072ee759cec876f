"""Wrong types, NaN and infinity, huge and negative integers, empty and
oversized bytes and None thrown at the public functions and methods of every
module: each call returns or raises an ordinary error, never a SystemError and
never a crash.

Objects are made so that nothing real is opened or waited for: motors, hands
and buses on /nonexistent, never connected. Arguments that are durations or
counts get small values (NaN, infinities of the harmless sign, negatives and
wrong types included), so that no call sleeps or loops for long."""
import importlib
import math
import os
import re
import struct

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

NOWHERE = "/nonexistent"

# Text with no UTF-8 form, as os.fsdecode makes of an undecodable file name.
SURROGATE = "\ud800"
DATES = np.array(["2020-01-01", "2020-01-02", "2020-01-03"], dtype="datetime64[D]")

# Arguments that set how long a call waits or how often it repeats.
BOUNDED = re.compile(r"time|duration|delay|interval|step|count|num|point|iter|sample|period|wait|days|retr|speed")

# Calls that run a program, scan or open real ports, wait on purpose or draw
# (the viewer's axis item needs a GL context). The CAN probe module holds
# programs only: every one of its functions opens a port.
SKIPPED = {"main", "ports", "loop", "run_slcan_can", "run_slcan_canfd_threaded", "test_port_connection",
           "find_tavu_hand_ports", "auto_detect_tavu_ports", "get_available_ports", "quick_detect_ports",
           "get_linux_serial_ports", "check_linux_port_permissions", "joint_admittance_control_demo",
           "CH340.connect", "TouchViz", "TouchViz.toggle_conn", "CustomGLAxisItem.paint"}

# What a bad argument may legitimately cause.
ORDINARY = (TypeError, ValueError, OverflowError, ArithmeticError, LookupError, AttributeError, RuntimeError,
            OSError, struct.error)


class Odd:
    """An object whose comparisons, truth value and conversions all fail."""

    def __eq__(self, other):
        raise ValueError("no comparison")

    __lt__ = __le__ = __gt__ = __ge__ = __ne__ = __eq__
    __hash__ = object.__hash__

    def __bool__(self):
        raise ValueError("no truth value")

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ValueError("no float")


def plain_values(bounded):
    numbers = st.one_of(
        st.sampled_from([math.nan, -math.inf, -1, -0.5, 0, 0.0, 1e-3, True, False]),
        st.floats(min_value=-1, max_value=0.01),
        st.integers(min_value=-3, max_value=2)) if bounded else st.one_of(
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(min_value=-2**70, max_value=2**70),
        st.sampled_from([2**63, -2**63 - 1, 2**100, -1, 0, 1, 15, 16, 255, 256, 65535, 65536]))
    return st.one_of(
        numbers,
        st.none(),
        st.sampled_from([b"", b"\x00" * 100_000, "", "x" * 10_000, NOWHERE, "right", "left", SURROGATE,
                         np.zeros(3), np.full(3, math.nan), np.zeros((4, 4)), [], {}, (), [1, np.zeros(3)],
                         np.datetime64("2020-01-01"), np.timedelta64(5, "s"), DATES, DATES.reshape(1, 3)]),
        st.binary(max_size=16),
        st.text(max_size=8),
        st.lists(st.integers(min_value=-300, max_value=300), max_size=6),
        st.lists(st.floats(allow_nan=True, allow_infinity=True), max_size=4),
        st.builds(Odd),
        st.builds(lambda: [Odd()]),
        st.builds(object),
    )


def value_for(name):
    return plain_values(bool(BOUNDED.search(name.lower())))


def parameters(function):
    """Parameter names (without self) from nanobind's signature text; None
    when the callable has no such text."""
    signatures = getattr(function, "__nb_signature__", None)
    if not signatures:
        return None
    text = signatures[0][0]
    inside = text[text.index("(") + 1:text.rindex(")")]
    names, depth, part = [], 0, ""
    for ch in inside + ",":
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            part = part.strip()
            if part:
                names.append(part.split(":")[0].split("=")[0].strip())
            part = ""
        else:
            part += ch
    return [n for n in names if n not in ("self", "/", "*") and not n.startswith("*")]


def app():
    from PySide6 import QtWidgets
    return QtWidgets.QApplication.instance() or QtWidgets.QApplication([])


def instances(module):
    """Objects to call methods on, by class name: never connected, never opening anything."""
    name = module.__name__
    if name == "hand.tavuhand.motor":
        return {"Motor": lambda: module.Motor(NOWHERE)}
    if name == "hand.tavuhand.tavu_hand":
        return {"TavuHand": lambda: module.TavuHand(port=NOWHERE)}
    if name == "hand.can_utils.can_bridge":
        def bridge():
            return module.CANBridge(box_type=module.CAN_BOX_TYPE.SLCAN, channel=NOWHERE, slcan_backend="python")
        return {"CANBridge": bridge, "SingleCANBridge": bridge}
    if name == "hand.can_utils.slcan.slcan":
        return {"SLCAN": lambda: module.SLCAN(port=NOWHERE)}
    if name == "hand.can_utils.slcan.slcan_engine_binding":
        return {"SLCANEngine": lambda: module.SLCANEngine(port=NOWHERE)}
    if name == "hand.sensor.tactile_array":
        app()
        return {"CH340": module.CH340}
    if name == "hand.utils.hand_tables":
        config = module.get_hand_config(module.HandType.TAVU)
        return {"HandConfig": lambda: config, "FingerConfig": lambda: config.finger_configs[0]}
    if name == "hand.velmoranhand.velmoran_hand":
        return {"VelmoranHand": lambda: module.VelmoranHand(can_config={"channel": NOWHERE})}
    return {}


def targets(module):
    """(label, callable, parameter names) for every public function and method."""
    found = []
    makers = instances(module)
    for name, value in sorted(vars(module).items()):
        if name.startswith("_") or name in SKIPPED:
            continue
        if getattr(value, "__module__", None) != module.__name__:
            continue
        if isinstance(value, type):
            if issubclass(value, BaseException):
                continue
            if name not in SKIPPED:
                params = parameters(vars(value).get("__init__"))
                if params is not None:
                    found.append((f"{name}()", value, params))
            try:
                obj = makers.get(name, value)()
            except Exception:
                continue
            for attr, member in sorted(vars(value).items()):
                label = f"{name}.{attr}"
                if attr.startswith("_") or label in SKIPPED or attr in SKIPPED:
                    continue
                params = parameters(getattr(member, "__func__", member))
                if params is not None:
                    found.append((label, getattr(obj, attr), params))
        else:
            params = parameters(value)
            if params is not None:
                found.append((name, value, params))
    return found


MODULES = [
    "hand.log_hub",
    "hand.tavuhand.motor",
    "hand.tavuhand.tavu_hand",
    "hand.tavuhand.tavuhand_global_kinematic",
    "hand.tavuhand.passive_joint_kinematics",
    "hand.can_utils.can_bridge",
    "hand.can_utils.slcan.slcan",
    "hand.can_utils.slcan.slcan_engine_binding",
    "hand.sensor.tactile_array",
    "hand.utils.hand_tables",
    "hand.utils.port_finder",
    "hand.velmoranhand.motor_tables",
    "hand.velmoranhand.fault_system",
    "hand.velmoranhand.vh_global_kinematic",
    "hand.velmoranhand.vh_kinematic",
    "hand.velmoranhand.vh_interpolation",
    "hand.velmoranhand.state_tracker",
    "hand.velmoranhand.velmoran_hand",
]


@pytest.mark.timeout(600)
@pytest.mark.parametrize("module_name", MODULES)
def test_bad_arguments_raise_only_ordinary_errors(module_name, hub, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    module = importlib.import_module(module_name)
    calls = targets(module)
    assert calls, module_name
    own = tuple(v for v in vars(module).values() if isinstance(v, type) and issubclass(v, Exception))

    @settings(max_examples=30, deadline=None, database=None,
              suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                     HealthCheck.data_too_large])
    @given(st.data())
    def each_call_once(data):
        for label, function, names in calls:
            count = data.draw(st.integers(min_value=max(0, len(names) - 1), max_value=len(names)))
            args = [data.draw(value_for(n), label=f"{label}:{n}") for n in names[:count]]
            try:
                function(*args)
            except SystemError:
                raise
            except ORDINARY + own as error:
                # A C++ conversion failure is no ordinary error, whatever its class.
                assert "bad_cast" not in str(error), (label, args)

    try:
        each_call_once()
    finally:
        # A fuzzed call may have switched a tracker's id check on with a zero
        # interval: switch it off, or its thread goes on checking for the rest
        # of the session and takes the CPU from every later test.
        owners = {id(owner): owner for _, function, _ in calls
                  if (owner := getattr(function, "__self__", None)) is not None}
        for owner in owners.values():
            if hasattr(owner, "enable_id_online_check"):
                owner.enable_id_online_check(False)


# ---------------------------------------------------------------------------
# Array arguments that hold no numbers: refused with a TypeError naming the
# argument before their memory is read (dates and durations used to be read
# through a buffer numpy describes without strides, and crash).

def _array_calls():
    from hand.tavuhand import tavuhand_global_kinematic as tavu_global
    from hand.velmoranhand import vh_global_kinematic as vh_global
    from hand.velmoranhand import vh_interpolation as ip
    from hand.velmoranhand import vh_kinematic as vk
    model = vk.VH_ModifiedKinematics()
    point = [1.0, 2.0, 3.0]
    return {
        "translate": (lambda x: model.translate(x), "xyz"),
        "normalize_joints": (lambda x: model.normalize_joints(x), None),
        "mdh_forward": (lambda x: model.mdh_forward(x), "angle"),
        "tr2diff": (lambda x: model.tr2diff(x, np.eye(4)), "T1"),
        "mdh_inverse": (lambda x: model.mdh_inverse(x), "T_goal"),
        "set_mdh_params": (lambda x: model.set_mdh_params(x, [0] * 4, [0] * 4, [0] * 4), "a"),
        "joint_admittance_control": (lambda x: model.joint_admittance_control([0, 0, 1], x), "current_joints"),
        "compute_v3": (lambda x: vk.compute_v3(x, [0.0, 1.0, 0.0]), "v1"),
        "vh_ik": (lambda x: vk.vh_ik(x), "t_end"),
        "vec_to_so3": (lambda x: vh_global.IndexFingerKinematics.vec_to_so3(x), "omg"),
        "tavu vec_to_so3": (lambda x: tavu_global.IndexFingerKinematics.vec_to_so3(x), "omg"),
        "matrix_exp6": (lambda x: vh_global.IndexFingerKinematics.matrix_exp6(x), "se3mat"),
        "vh_linear_interpolation": (lambda x: ip.vh_linear_interpolation(x, point), "start_pos"),
        "vh_circular_interpolation": (lambda x: ip.vh_circular_interpolation(x, 1.0, 0.0, 1.0), "center"),
        "vh_velocity_profile_interpolation": (lambda x: ip.vh_velocity_profile_interpolation(point, x), "end_pos"),
        "vh_spline_interpolation": (lambda x: ip.vh_spline_interpolation([x, point]), "waypoint"),
        "vh_spline_interpolation whole": (lambda x: ip.vh_spline_interpolation(x), "waypoint"),
        "smooth_trajectory": (lambda x: ip.smooth_trajectory([point, x, point]), "joint_trajectory"),
        "smooth_trajectory whole": (lambda x: ip.smooth_trajectory(x), "joint_trajectory"),
    }


NOT_NUMBERS = {
    "datetime64": np.datetime64("2020-01-01"),
    "timedelta64": np.timedelta64(5, "s"),
    "datetime64 array": DATES,
    "timedelta64 array": np.array([1, 2, 3], dtype="timedelta64[s]"),
    "4x4 of dates": np.full((4, 4), np.datetime64("2020-01-01")),
    "list of dates": list(DATES),
    "objects holding dates": DATES.astype(object),
    "text": np.array(["1", "2", "3"]),
    "records": np.zeros(3, dtype=[("x", "f8")]),
    "raw bytes": np.zeros(3, dtype="V8"),
}


@pytest.mark.parametrize("value", NOT_NUMBERS.values(), ids=NOT_NUMBERS.keys())
def test_arrays_of_no_numbers_are_refused(value):
    for label, (call, arg) in _array_calls().items():
        with pytest.raises(TypeError, match=arg) as caught:
            call(value)
        assert "bad_cast" not in str(caught.value), label


def test_numbers_in_any_numeric_form_are_still_read():
    from hand.velmoranhand import vh_global_kinematic as vh_global
    from hand.velmoranhand import vh_kinematic as vk
    model = vk.VH_ModifiedKinematics()
    expected = model.translate([1.0, 2.0, 3.0])
    for value in (np.array([1, 2, 3], dtype=np.uint8), np.array([1, 2, 3], dtype=np.float32),
                  [np.float32(1), np.int16(2), 3], memoryview(np.array([1.0, 2.0, 3.0]))):
        np.testing.assert_array_equal(model.translate(value), expected)
    # Where numpy's own conversion is taken, an object array of numbers is read too.
    so3 = vh_global.IndexFingerKinematics.vec_to_so3
    np.testing.assert_array_equal(so3(np.array([1, 2.5, 3], dtype=object)), so3([1, 2.5, 3]))


# ---------------------------------------------------------------------------
# Settings no link or thread can keep, and text with no UTF-8 form.

def _settings_calls():
    from hand.tavuhand.motor import Motor
    from hand.tavuhand.tavu_hand import TavuHand
    from hand.velmoranhand.state_tracker import HandStateTracker
    tracker = HandStateTracker()
    calls = []
    for interval in (math.inf, -math.inf, 1e300, math.nan):
        calls.append((lambda i=interval: Motor(NOWHERE, send_interval=i), "send_interval"))
        calls.append((lambda i=interval: TavuHand(port=NOWHERE, send_interval=i), "send_interval"))
    for interval in (0.0, -1.0, math.inf, math.nan):
        calls.append((lambda i=interval: tracker.enable_id_online_check(True, i, 1.0), "check_interval"))
    return tracker, calls


def test_settings_that_cannot_be_kept_are_refused_by_name():
    tracker, calls = _settings_calls()
    for call, name in calls:
        with pytest.raises(ValueError, match=f"^{name} must"):
            call()
    assert not tracker._id_online_check_enabled and tracker._id_check_thread is None


def test_text_without_utf8_form_gets_an_ordinary_error(hub):
    from hand import log_hub
    from hand.can_utils.can_bridge import CAN_BOX_TYPE, CANBridge
    from hand.can_utils.slcan.slcan import SLCAN
    from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine
    from hand.tavuhand.motor import Motor
    from hand.utils import hand_tables
    from hand.velmoranhand import motor_tables
    calls = {
        "port": [lambda: Motor(SURROGATE), lambda: SLCAN(port=SURROGATE), lambda: SLCANEngine(port=SURROGATE)],
        "channel": [lambda: CANBridge(box_type=CAN_BOX_TYPE.SLCAN, channel=SURROGATE, slcan_backend="python")],
        "slcan_backend": [lambda: CANBridge(box_type=CAN_BOX_TYPE.SLCAN, channel=NOWHERE, slcan_backend=SURROGATE)],
        "name": [lambda: log_hub.get_logger(SURROGATE)],
        "script_name": [lambda: log_hub.set_script_logging(SURROGATE), lambda: hub.set_script_level(SURROGATE, "INFO")],
        "file_path": [lambda: hub.set_global_config(file_path=SURROGATE)],
        "hand_side": [lambda: motor_tables.get_motor_id(0, 0, SURROGATE)],
        None: [lambda: hand_tables.get_hand_config(SURROGATE)],
    }
    for arg, group in calls.items():
        for call in group:
            with pytest.raises(ValueError, match=arg) as caught:  # UnicodeEncodeError is one
                call()
            assert "bad_cast" not in str(caught.value)
