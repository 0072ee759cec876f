"""Minimal layer standing in for the velmoran hand's own hand_tables module; it can be replaced by it."""
from hand.utils.hand_tables import (
    FingerType,
    GestureType,
    JointType,
    get_finger_index,
    get_finger_index_old,
    get_finger_type,
    get_joint_index,
    get_joint_index_old,
)
from hand.velmoranhand.motor_tables import (
    VELMORAN_MOTOR_MAP_LEFT,
    VELMORAN_MOTOR_MAP_RIGHT,
    get_finger_joint_from_motor_id,
    get_motor_id,
)

__all__ = [
    "VELMORAN_MOTOR_MAP_RIGHT",
    "VELMORAN_MOTOR_MAP_LEFT",
    "get_motor_id",
    "get_finger_joint_from_motor_id",
    "FingerType",
    "JointType",
    "GestureType",
    "get_finger_index",
    "get_finger_type",
    "get_joint_index",
    "get_finger_index_old",
    "get_joint_index_old",
]
