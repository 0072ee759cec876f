"""
Velmoran手部电机映射表模块

此模块包含Velmoran手部特有的电机ID映射表。
"""

from hand.utils.hand_tables import (
    FingerType as FingerType,
    JointType as JointType
)


VELMORAN_MOTOR_MAP_RIGHT: dict[tuple[FingerType, JointType], int] = ...

VELMORAN_MOTOR_MAP_LEFT: dict[tuple[FingerType, JointType], int] = ...

VELMORAN_MOTOR_ID_TO_FINGER_JOINT: dict[int, tuple[FingerType, JointType]] = ...

VELMORAN_MOTOR_ID_TO_FINGER_JOINT_LEFT: dict[int, tuple[FingerType, JointType]] = ...

def get_motor_id(finger: FingerType, joint: JointType, hand_side: str = 'right') -> int:
    """获取电机ID"""

def get_finger_joint_from_motor_id(motor_id: int, hand_side: str = 'right') -> tuple[FingerType, JointType]:
    """从电机ID获取手指和关节类型"""

def get_all_motor_ids(hand_side: str = 'right') -> list[int]:
    """获取所有电机ID列表"""

def get_finger_motor_ids(finger: FingerType, hand_side: str = 'right') -> list[int]:
    """获取指定手指的所有电机ID"""

def get_joint_motor_ids(joint: JointType, hand_side: str = 'right') -> list[int]:
    """获取指定关节类型的所有电机ID"""

def get_finger_can_ids(hand_side: str = 'right') -> list[int]:
    """获取手指CAN ID列表"""

def get_finger_from_can_id(can_id: int, hand_side: str = 'right') -> FingerType:
    """从CAN ID获取手指类型"""

def get_finger_from_motor_id(motor_id: int, hand_side: str = 'right') -> FingerType:
    """从电机ID获取手指类型"""
