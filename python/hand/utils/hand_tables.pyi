"""
Hand models, sides, fingers, joints and gestures; the configuration of every hand model; URDF joint names and finger and joint ids.
"""

import dataclasses
import enum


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

class JointConfig:
    """关节配置类"""

    def __eq__(self, other: object | None) -> object: ...

    def __str__(self) -> object: ...

    is_thumb_only: bool = False

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __match_args__: tuple = ...

class FingerConfig:
    """手指配置类"""

    def get_joint_count(self) -> object: ...

    def get_joint_by_id(self, joint_id: object | None) -> object: ...

    def get_joint_by_name(self, joint_name: object | None) -> object: ...

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __hash__: None = None

    __match_args__: tuple = ('finger_type', 'joint_configs')

class HandConfig:
    """手型配置类"""

    def get_total_joint_count(self) -> object: ...

    def get_finger_config(self, finger_type: object | None) -> object: ...

    def get_all_joint_configs(self) -> list: ...

    wrist_joints: int = 0

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __hash__: None = None

    __match_args__: tuple = ('hand_type', 'finger_configs', 'wrist_joints')

WRIST_JOINTS: list = ...

STANDARD_JOINTS: list = ...

THUMB_16_JOINTS: list = ...

ALL_FINGERS_16_JOINTS: list = ...

def create_standard_finger_configs(thumb_joints: object | None) -> list:
    """
    Five new finger records in finger order: the thumb with `thumb_joints`, the other fingers with STANDARD_JOINTS.
    """

def create_tavu16_finger_configs() -> list:
    """
    Five new finger records: the thumb with THUMB_16_JOINTS, the other fingers with STANDARD_JOINTS.
    """

HAND_CONFIGS: dict = ...

def generate_urdf_joint_mappings(hand_type: object | None, hand_side: object | None = 'right') -> dict:
    """
    URDF joint name -> (finger type or None, joint record) of a hand model and side: the finger joints in order, then the wrist joints.
    """

def generate_finger_joint_to_urdf_mapping(hand_type: object | None, hand_side: object | None = 'right') -> dict:
    """
    (finger type or None, joint record) -> URDF joint name of a hand model and side.
    """

def generate_finger_name_mappings(hand_type: object | None, hand_side: object | None = 'right') -> dict:
    """
    Upper-case finger name -> (joint name -> URDF joint name), for gesture snapshots; no wrist joints.
    """

def generate_finger_id_mappings(hand_type: object | None) -> tuple:
    """(finger id -> finger type, finger type -> finger id) of a hand model."""

def generate_joint_id_mappings(hand_type: object | None, finger_type: object | None) -> tuple:
    """
    (joint id -> joint record, joint record -> joint id) of one finger of a hand model.
    """

URDF_JOINT_TO_FINGER_JOINT_RIGHT: dict = ...

URDF_JOINT_TO_FINGER_JOINT_LEFT: dict = ...

URDF_JOINT_TO_FINGER_JOINT: dict = ...

FINGER_JOINT_TO_URDF_JOINT_RIGHT: dict = ...

FINGER_JOINT_TO_URDF_JOINT_LEFT: dict = ...

FINGER_JOINT_TO_URDF_JOINT: dict = ...

FINGER_NAME_TO_URDF_JOINT_RIGHT: dict = ...

FINGER_NAME_TO_URDF_JOINT_LEFT: dict = ...

FINGER_NAME_TO_URDF_JOINT: dict = ...

FINGER_ID_TO_TYPE: dict = ...

FINGER_TYPE_TO_ID: dict = ...

JOINT_ID_TO_TYPE: dict = ...

JOINT_TYPE_TO_ID: dict = ...

def get_hand_config(hand_type: object | None) -> object:
    """The configuration record of a hand model (the one HAND_CONFIGS holds)."""

def get_urdf_joint_mapping(hand_type: object | None = HandType.VELMORAN, hand_side: object | None = 'right') -> dict:
    """A new URDF joint name -> (finger type or None, joint record) mapping."""

def get_finger_name_mapping(hand_type: object | None = HandType.VELMORAN, hand_side: object | None = 'right') -> dict:
    """
    A new upper-case finger name -> (joint name -> URDF joint name) mapping.
    """

def get_finger_joint_from_urdf_joint(urdf_joint_name: object | None, hand_type: object | None = HandType.VELMORAN) -> object:
    """
    (finger type or None, joint record) behind a URDF joint name of either side.
    """

def get_urdf_joint_name(finger: object | None, joint_config: object | None, hand_side: object | None = 'right') -> str:
    """The URDF joint name of a finger joint, by the naming rule alone."""

def get_finger_type_from_id(finger_id: object | None, hand_type: object | None = HandType.VELMORAN) -> object:
    """The finger type of a finger id of a hand model."""

def get_joint_config_from_id(joint_id: object | None, finger_type: object | None, hand_type: object | None = HandType.VELMORAN) -> object:
    """The joint record of a joint id of one finger of a hand model."""

def get_finger_index(finger: object | None, hand_type: object | None = HandType.VELMORAN) -> object:
    """The finger id of a finger type of a hand model."""

def get_finger_index_old(finger: object | None) -> object:
    """The finger id of a finger type of the velmoran hand (0 to 4)."""

def get_joint_index(joint_config: object | None) -> object:
    """The joint id of a joint record."""

def get_joint_index_old(joint: object | None) -> object:
    """The joint id of a JointType member (0 to 2)."""

def get_finger_type(finger_id: object | None) -> object:
    """The finger type of a velmoran finger id (backward-compatible form)."""

def get_joint_type_from_id(joint_id: object | None) -> object:
    """A new joint record for a joint id 0 to 2 (backward-compatible form)."""

def get_joint_type_from_id_old(joint_id: object | None) -> object:
    """The JointType member of a joint id 0 to 2."""
