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
        st.sampled_from([b"", b"\x00" * 100_000, "", "x" * 10_000, NOWHERE, "right", "left",
                         np.zeros(3), np.full(3, math.nan), np.zeros((4, 4)), [], {}, (), [1, np.zeros(3)]]),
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
            except ORDINARY + own:
                pass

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
