"""Minimal layer standing in for the tavu hand's own hand_tables module; it can be replaced by it."""
from enum import Enum


class FingerType(Enum):
    """手指类型枚举"""

    THUMB = "thumb"
    INDEX = "index"
    MIDDLE = "middle"
    RING = "ring"
    LITTLE = "little"


class JointType(Enum):
    """关节类型枚举（向后兼容）"""

    JOINT_1 = "MCP_1"
    JOINT_2 = "MCP_2"
    JOINT_3 = "PIP"
    JOINT_4 = "DIP"


class GestureType(Enum):
    """手势类型枚举"""

    OPEN_HAND = "张开手"
    CLOSED_FIST = "握拳"
    POINT = "指点"
    THUMBS_UP = "点赞"


# Finger and joint ids in the finger order thumb to little and the joint order
# of JointType, counted from 0.
FINGER_ID_TO_TYPE = {index: finger for index, finger in enumerate(FingerType)}
JOINT_ID_TO_TYPE = {index: joint for index, joint in enumerate(JointType)}
