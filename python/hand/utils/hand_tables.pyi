"""
Hand models, sides, fingers, joints and gestures; the configuration of every hand model; URDF joint names and finger and joint ids.
"""

import dataclasses
import enum
from typing import TypeAlias


class HandType(enum.Enum):
    """手部类型枚举"""

    VELMORAN = 'VelmoranHand'
    """手部类型枚举"""

    VELMORAN_16 = 'VelmoranHand16'
    """手部类型枚举"""

    TAVU = 'TavuHand'
    """手部类型枚举"""

    TAVU_16 = 'TavuHand16'
    """手部类型枚举"""

    WRIST = 'Wrist'
    """手部类型枚举"""

    VELMORAN_WITH_WRIST = 'VelmoranHandWithWrist'
    """手部类型枚举"""

    TAVU_WITH_WRIST = 'TavuHandWithWrist'
    """手部类型枚举"""

class HandSide(enum.Enum):
    """手部侧边枚举"""

    RIGHT = 'right'
    """手部侧边枚举"""

    LEFT = 'left'
    """手部侧边枚举"""

    DOUBLE = 'double'
    """手部侧边枚举"""

class FingerType(enum.Enum):
    """手指类型枚举"""

    THUMB = 'thumb'
    """手指类型枚举"""

    INDEX = 'index'
    """手指类型枚举"""

    MIDDLE = 'middle'
    """手指类型枚举"""

    RING = 'ring'
    """手指类型枚举"""

    LITTLE = 'little'
    """手指类型枚举"""

class JointType(enum.Enum):
    """关节类型枚举（向后兼容）"""

    JOINT_1 = 'MCP_1'
    """关节类型枚举（向后兼容）"""

    JOINT_2 = 'MCP_2'
    """关节类型枚举（向后兼容）"""

    JOINT_3 = 'PIP'
    """关节类型枚举（向后兼容）"""

    JOINT_4 = 'DIP'
    """关节类型枚举（向后兼容）"""

class GestureType(enum.Enum):
    """手势类型枚举"""

    OPEN_HAND = '张开手'
    """手势类型枚举"""

    CLOSED_FIST = '握拳'
    """手势类型枚举"""

    POINT = '指点'
    """手势类型枚举"""

    THUMBS_UP = '点赞'
    """手势类型枚举"""

# A URDF joint's finger (None for a wrist joint) and joint.
_FingerJoint: TypeAlias = tuple[FingerType | None, JointConfig]

@dataclasses.dataclass(frozen=True)
class JointConfig:
    """关节配置类"""

    name: str
    display_name: str
    joint_id: int
    is_thumb_only: bool = False

    def __eq__(self, other: object) -> bool: ...

    def __str__(self) -> str: ...

@dataclasses.dataclass
class FingerConfig:
    """手指配置类"""

    finger_type: FingerType
    joint_configs: list[JointConfig]

    def get_joint_count(self) -> int: ...

    def get_joint_by_id(self, joint_id: int) -> JointConfig | None: ...

    def get_joint_by_name(self, joint_name: str) -> JointConfig | None: ...

@dataclasses.dataclass
class HandConfig:
    """手型配置类"""

    hand_type: HandType
    finger_configs: list[FingerConfig]
    wrist_joints: int = 0

    def get_total_joint_count(self) -> int: ...

    def get_finger_config(self, finger_type: FingerType) -> FingerConfig | None: ...

    def get_all_joint_configs(self) -> list[JointConfig]: ...

WRIST_JOINTS: list[JointConfig] = ...

STANDARD_JOINTS: list[JointConfig] = ...

THUMB_16_JOINTS: list[JointConfig] = ...

ALL_FINGERS_16_JOINTS: list[JointConfig] = ...

def create_standard_finger_configs(thumb_joints: list[JointConfig]) -> list[FingerConfig]:
    """
    Five new finger records in finger order: the thumb with `thumb_joints`, the other fingers with STANDARD_JOINTS.
    """

def create_tavu16_finger_configs() -> list[FingerConfig]:
    """
    Five new finger records: the thumb with THUMB_16_JOINTS, the other fingers with STANDARD_JOINTS.
    """

HAND_CONFIGS: dict[HandType, HandConfig] = ...

def generate_urdf_joint_mappings(hand_type: HandType, hand_side: str = 'right') -> dict[str, _FingerJoint]:
    """
    URDF joint name -> (finger type or None, joint record) of a hand model and side: the finger joints in order, then the wrist joints.
    """

def generate_finger_joint_to_urdf_mapping(hand_type: HandType, hand_side: str = 'right') -> dict[_FingerJoint, str]:
    """
    (finger type or None, joint record) -> URDF joint name of a hand model and side.
    """

def generate_finger_name_mappings(hand_type: HandType, hand_side: str = 'right') -> dict[str, dict[str, str]]:
    """
    Upper-case finger name -> (joint name -> URDF joint name), for gesture snapshots; no wrist joints.
    """

def generate_finger_id_mappings(hand_type: HandType) -> tuple[dict[int, FingerType], dict[FingerType, int]]:
    """(finger id -> finger type, finger type -> finger id) of a hand model."""

def generate_joint_id_mappings(hand_type: HandType, finger_type: FingerType) -> tuple[dict[int, JointConfig], dict[JointConfig, int]]:
    """
    (joint id -> joint record, joint record -> joint id) of one finger of a hand model.
    """

URDF_JOINT_TO_FINGER_JOINT_RIGHT: dict[str, _FingerJoint] = ...

URDF_JOINT_TO_FINGER_JOINT_LEFT: dict[str, _FingerJoint] = ...

URDF_JOINT_TO_FINGER_JOINT: dict[str, _FingerJoint] = ...

FINGER_JOINT_TO_URDF_JOINT_RIGHT: dict[_FingerJoint, str] = ...

FINGER_JOINT_TO_URDF_JOINT_LEFT: dict[_FingerJoint, str] = ...

FINGER_JOINT_TO_URDF_JOINT: dict[_FingerJoint, str] = ...

FINGER_NAME_TO_URDF_JOINT_RIGHT: dict[str, dict[str, str]] = ...

FINGER_NAME_TO_URDF_JOINT_LEFT: dict[str, dict[str, str]] = ...

FINGER_NAME_TO_URDF_JOINT: dict[str, dict[str, str]] = ...

FINGER_ID_TO_TYPE: dict[int, FingerType] = ...

FINGER_TYPE_TO_ID: dict[FingerType, int] = ...

JOINT_ID_TO_TYPE: dict[int, JointType] = ...

JOINT_TYPE_TO_ID: dict[JointType, int] = ...

def get_hand_config(hand_type: HandType) -> HandConfig:
    """The configuration record of a hand model (the one HAND_CONFIGS holds)."""

def get_urdf_joint_mapping(hand_type: HandType = HandType.VELMORAN, hand_side: str = 'right') -> dict[str, _FingerJoint]:
    """A new URDF joint name -> (finger type or None, joint record) mapping."""

def get_finger_name_mapping(hand_type: HandType = HandType.VELMORAN, hand_side: str = 'right') -> dict[str, dict[str, str]]:
    """
    A new upper-case finger name -> (joint name -> URDF joint name) mapping.
    """

def get_finger_joint_from_urdf_joint(urdf_joint_name: str, hand_type: HandType = HandType.VELMORAN) -> _FingerJoint:
    """
    (finger type or None, joint record) behind a URDF joint name of either side.
    """

def get_urdf_joint_name(finger: FingerType, joint_config: JointConfig, hand_side: str = 'right') -> str:
    """The URDF joint name of a finger joint, by the naming rule alone."""

def get_finger_type_from_id(finger_id: int, hand_type: HandType = HandType.VELMORAN) -> FingerType:
    """The finger type of a finger id of a hand model."""

def get_joint_config_from_id(joint_id: int, finger_type: FingerType, hand_type: HandType = HandType.VELMORAN) -> JointConfig:
    """The joint record of a joint id of one finger of a hand model."""

def get_finger_index(finger: FingerType, hand_type: HandType = HandType.VELMORAN) -> int:
    """The finger id of a finger type of a hand model."""

def get_finger_index_old(finger: FingerType) -> int:
    """The finger id of a finger type of the velmoran hand (0 to 4)."""

def get_joint_index(joint_config: JointConfig) -> int:
    """The joint id of a joint record."""

def get_joint_index_old(joint: JointType) -> int:
    """The joint id of a JointType member (0 to 2)."""

def get_finger_type(finger_id: int) -> FingerType:
    """The finger type of a velmoran finger id (backward-compatible form)."""

def get_joint_type_from_id(joint_id: int) -> JointConfig:
    """A new joint record for a joint id 0 to 2 (backward-compatible form)."""

def get_joint_type_from_id_old(joint_id: int) -> JointType:
    """The JointType member of a joint id 0 to 2."""
