"""hand.velmoranhand.motor_tables: velmoran motor-id tables and their lookups."""
import subprocess
import sys

import pytest

from hand.utils.hand_tables import FingerType, JointType
from hand.velmoranhand import motor_tables as mt
from helpers import SUBPROCESS_TIMEOUT

F = FingerType
J = JointType
FINGERS = list(FingerType)
DRIVEN = [J.JOINT_1, J.JOINT_2, J.JOINT_3]
RIGHT_IDS = dict(zip(FINGERS, [1, 2, 3, 4, 5]))
LEFT_IDS = dict(zip(FINGERS, [6, 7, 8, 9, 10]))
# The left id table runs little..thumb over 6..10.
LEFT_ID_TO_FINGER = {6: F.LITTLE, 7: F.RING, 8: F.MIDDLE, 9: F.INDEX, 10: F.THUMB}


def test_module_help_and_imported_enumerations():
    assert mt.__doc__.splitlines()[0] == "Velmoran手部电机映射表模块"
    assert "此模块包含Velmoran手部特有的电机ID映射表。" in mt.__doc__
    assert mt.FingerType is FingerType and mt.JointType is JointType


@pytest.mark.parametrize(
    "table, ids",
    [(mt.VELMORAN_MOTOR_MAP_RIGHT, RIGHT_IDS), (mt.VELMORAN_MOTOR_MAP_LEFT, LEFT_IDS)],
)
def test_motor_maps_in_entry_order(table, ids):
    assert list(table.items()) == [((f, j), ids[f]) for f in FINGERS for j in DRIVEN]


def test_id_tables_in_entry_order():
    assert list(mt.VELMORAN_MOTOR_ID_TO_FINGER_JOINT.items()) == [(i, (f, J.JOINT_1)) for f, i in RIGHT_IDS.items()]
    assert list(mt.VELMORAN_MOTOR_ID_TO_FINGER_JOINT_LEFT.items()) == [
        (i, (f, J.JOINT_1)) for i, f in LEFT_ID_TO_FINGER.items()]


@pytest.mark.parametrize("side, ids", [("right", RIGHT_IDS), ("left", LEFT_IDS), ("double", LEFT_IDS),
                                       ("LEFT", LEFT_IDS), ("Double", LEFT_IDS)])
@pytest.mark.parametrize("finger", FINGERS)
def test_get_motor_id_of_every_finger_and_joint(side, ids, finger):
    for joint in DRIVEN:
        assert mt.get_motor_id(finger, joint, side) == ids[finger]
    assert mt.get_finger_motor_ids(finger, side) == [ids[finger]]
    with pytest.raises(ValueError) as err:
        mt.get_motor_id(finger, J.JOINT_4, side)
    assert str(err.value) == f"无效的手指和关节组合: {finger.value}, DIP"


def test_get_motor_id_defaults_and_keywords():
    assert mt.get_motor_id(F.LITTLE, J.JOINT_3) == 5
    assert mt.get_motor_id(finger=F.INDEX, joint=J.JOINT_2, hand_side="LEFT") == 7


@pytest.mark.parametrize(
    "side, ids",
    [("right", [1, 2, 3, 4, 5]), ("left", [6, 7, 8, 9, 10]), ("double", list(range(1, 11))),
     ("LEFT", [6, 7, 8, 9, 10]), ("Up", [1, 2, 3, 4, 5])],
)
def test_motor_and_can_id_lists(side, ids):
    assert mt.get_all_motor_ids(side) == ids
    assert mt.get_finger_can_ids(side) == ids
    first = mt.get_all_motor_ids(side)
    first.append(99)
    assert mt.get_all_motor_ids(side) == ids


@pytest.mark.parametrize(
    "joint, side, ids",
    [(J.JOINT_1, "right", [1, 2, 3, 4, 5]), (J.JOINT_2, "Up", [1, 2, 3, 4, 5]),
     (J.JOINT_3, "left", [6, 7, 8, 9, 10]), (J.JOINT_1, "double", [6, 7, 8, 9, 10]), (J.JOINT_4, "right", [])],
)
def test_get_joint_motor_ids(joint, side, ids):
    assert mt.get_joint_motor_ids(joint, side) == ids


def test_finger_motor_ids_for_other_sides_and_unknown_fingers():
    assert mt.get_finger_motor_ids(F.RING, "Up") == [4]
    assert mt.get_finger_motor_ids(F.THUMB) == [1]
    assert mt.get_finger_motor_ids("thumb") == []


@pytest.mark.parametrize(
    "motor_id, side, finger",
    [(1, "right", F.THUMB), (3, "Up", F.MIDDLE), (5, "RIGHT", F.LITTLE)]
    + [(i, "left", f) for i, f in LEFT_ID_TO_FINGER.items()]
    + [(1, "double", F.THUMB), (7, "double", F.RING), (10, "Double", F.THUMB), (7.9, "left", F.RING)],
)
def test_reverse_lookups(motor_id, side, finger):
    assert mt.get_finger_joint_from_motor_id(motor_id, side) == (finger, J.JOINT_1)
    assert mt.get_finger_from_motor_id(motor_id, side) is finger
    assert mt.get_finger_from_can_id(can_id=motor_id, hand_side=side) is finger


def test_left_hand_does_not_map_back():
    motor_id = mt.get_motor_id(F.THUMB, J.JOINT_1, "left")
    assert motor_id == 6
    assert mt.get_finger_from_motor_id(motor_id, "left") is F.LITTLE


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: mt.get_motor_id(F.THUMB, J.JOINT_1, "Up"), "不支持的手部侧边: Up"),
        (lambda: mt.get_motor_id(F.THUMB, J.JOINT_1, " left"), "不支持的手部侧边:  left"),
        (lambda: mt.get_motor_id(F.THUMB, J.JOINT_4), "无效的手指和关节组合: thumb, DIP"),
        (lambda: mt.get_motor_id("thumb", J.JOINT_1), "无效的手指和关节组合: thumb, MCP_1"),
        (lambda: mt.get_finger_joint_from_motor_id(1, "left"), "无效的电机ID: 1"),
        (lambda: mt.get_finger_joint_from_motor_id(6), "无效的电机ID: 6"),
        (lambda: mt.get_finger_from_can_id(11, "double"), "无效的电机ID: 11"),
        (lambda: mt.get_finger_from_motor_id(0.5), "无效的电机ID: 0"),
    ],
)
def test_value_errors(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda: mt.get_finger_joint_from_motor_id("7", "left"), "motor_id"),
        (lambda: mt.get_finger_from_motor_id(None), "motor_id"),
        (lambda: mt.get_finger_from_can_id("1"), "can_id"),
        (lambda: mt.get_motor_id(F.THUMB, J.JOINT_1, None), "hand_side"),
        (lambda: mt.get_all_motor_ids(1), "hand_side"),
        (lambda: mt.get_finger_can_ids(FingerType.THUMB), "hand_side"),
        (lambda: mt.get_joint_motor_ids(J.JOINT_1, None), "hand_side"),
    ],
)
def test_type_errors_name_the_argument(call, arg):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(f"{arg} must be")


@pytest.mark.parametrize("name, help_line", [
    ("get_motor_id", "获取电机ID"), ("get_finger_joint_from_motor_id", "从电机ID获取手指和关节类型"),
    ("get_all_motor_ids", "获取所有电机ID列表"), ("get_finger_motor_ids", "获取指定手指的所有电机ID"),
    ("get_joint_motor_ids", "获取指定关节类型的所有电机ID"), ("get_finger_can_ids", "获取手指CAN ID列表"),
    ("get_finger_from_can_id", "从CAN ID获取手指类型"), ("get_finger_from_motor_id", "从电机ID获取手指类型"),
])
def test_help_lines(name, help_line):
    assert getattr(mt, name).__doc__.rstrip().endswith(help_line)


def test_double_merge_leaves_the_tables_alone():
    before = dict(mt.VELMORAN_MOTOR_MAP_RIGHT), dict(mt.VELMORAN_MOTOR_ID_TO_FINGER_JOINT)
    mt.get_motor_id(F.THUMB, J.JOINT_1, "double")
    mt.get_finger_joint_from_motor_id(7, "double")
    assert (mt.VELMORAN_MOTOR_MAP_RIGHT, mt.VELMORAN_MOTOR_ID_TO_FINGER_JOINT) == before


def test_load_fails_without_the_hand_tables():
    code = (
        "import sys; sys.modules['hand.utils.hand_tables'] = None\n"
        "try:\n"
        "    import hand.velmoranhand.motor_tables\n"
        "except ImportError:\n"
        "    print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
    assert out.stdout.strip() == "refused", out.stderr
