from collections.abc import Callable
import dataclasses
import datetime
import enum
import logging
from typing import Any

from hand.log_hub import get_logger as get_logger
from hand.velmoranhand.motor import (
    FingerState as FingerState,
    MOTOR_ERROR_CODE as MOTOR_ERROR_CODE
)


logger: logging.Logger = ...

class HandErrorCode(enum.Enum):
    """手部错误码"""

    ERROR_NONE = 0
    """手部错误码"""

    FAULT_SYSTEM_INIT_FAILED = 1001
    """手部错误码"""

    ERROR_CONNECTION_FAILED = 1002
    """手部错误码"""

    ERROR_CONNECTION_LOST = 1003
    """手部错误码"""

    ERROR_COMMUNICATION_TIMEOUT = 1004
    """手部错误码"""

    ERROR_INVALID_STATE = 1005
    """手部错误码"""

    ERROR_INVALID_PARAMETER = 1006
    """手部错误码"""

    ERROR_HARDWARE_NOT_FOUND = 2001
    """手部错误码"""

    ERROR_HARDWARE_INIT_FAILED = 2002
    """手部错误码"""

    ERROR_CAN_BUS_ERROR = 2003
    """手部错误码"""

    ERROR_MOTOR_ERROR = 2004
    """手部错误码"""

    ERROR_SENSOR_ERROR = 2005
    """手部错误码"""

    ERROR_FINGER_NOT_RESPONDING = 3001
    """手部错误码"""

    ERROR_FINGER_INIT_FAILED = 3002
    """手部错误码"""

    ERROR_FINGER_OVER_CURRENT = 3003
    """手部错误码"""

    ERROR_FINGER_OVER_HEAT = 3004
    """手部错误码"""

    ERROR_FINGER_ROPE_FAILED = 3005
    """手部错误码"""

    ERROR_FINGER_SENSOR_FAILED = 3006
    """手部错误码"""

    ERROR_MOTION_INVALID_TRAJECTORY = 4001
    """手部错误码"""

    ERROR_MOTION_OUT_OF_RANGE = 4002
    """手部错误码"""

    ERROR_MOTION_COLLISION_DETECTED = 4003
    """手部错误码"""

    ERROR_MOTION_TIMEOUT = 4004
    """手部错误码"""

    ERROR_CONFIG_READ_FAILED = 5001
    """手部错误码"""

    ERROR_CONFIG_WRITE_FAILED = 5002
    """手部错误码"""

    ERROR_CONFIG_INVALID = 5003
    """手部错误码"""

class HandWarningCode(enum.Enum):
    """手部警告码"""

    WARNING_NONE = 0
    """手部警告码"""

    WARNING_CONNECTION_UNSTABLE = 101
    """手部警告码"""

    WARNING_HEARTBEAT_SLOW = 102
    """手部警告码"""

    WARNING_QUEUE_FULL = 103
    """手部警告码"""

    WARNING_TEMPERATURE_HIGH = 201
    """手部警告码"""

    WARNING_VOLTAGE_LOW = 202
    """手部警告码"""

    WARNING_CURRENT_HIGH = 203
    """手部警告码"""

    WARNING_FINGER_SLOW_RESPONSE = 301
    """手部警告码"""

    WARNING_FINGER_POSITION_DRIFT = 302
    """手部警告码"""

    WARNING_FINGER_TEMPERATURE_HIGH = 303
    """手部警告码"""

    WARNING_MOTION_SLOW = 401
    """手部警告码"""

    WARNING_MOTION_NEAR_LIMIT = 402
    """手部警告码"""

    WARNING_MOTION_VELOCITY_HIGH = 403
    """手部警告码"""

    WARNING_CONFIG_DEFAULT_USED = 501
    """手部警告码"""

    WARNING_CONFIG_OUT_OF_RANGE = 502
    """手部警告码"""

@dataclasses.dataclass
class ErrorInfo:
    """错误信息"""

    code: HandErrorCode
    message: str
    timestamp: datetime.datetime
    source: str | None = None
    hand_side: str | None = None
    details: dict[str, Any] = dataclasses.field(default_factory=dict[str, Any])
    resolved: bool = False
    resolved_at: datetime.datetime | None = None


@dataclasses.dataclass
class WarningInfo:
    """警告信息"""

    code: HandWarningCode
    message: str
    timestamp: datetime.datetime
    source: str | None = None
    hand_side: str | None = None
    details: dict[str, Any] = dataclasses.field(default_factory=dict[str, Any])
    count: int = 1
    acknowledged: bool = False
    acknowledged_at: datetime.datetime | None = None


class ErrorHandler:
    """错误处理器"""

    def __init__(self) -> None: ...

    def report_error(self, code: HandErrorCode, message: str, source: str | None = None, hand_side: str | None = None, details: dict[str, Any] | None = None) -> int: ...

    def resolve_error(self, error_id: int) -> None: ...

    def get_error(self, error_id: int) -> ErrorInfo | None: ...

    def get_active_errors(self) -> list[ErrorInfo]: ...

    def get_all_errors(self) -> list[ErrorInfo]: ...

    def clear_resolved_errors(self) -> None: ...

    def register_error_callback(self, callback: Callable[[ErrorInfo], object]) -> None: ...

    def has_active_errors(self) -> bool: ...

class WarningHandler:
    """警告处理器"""

    def __init__(self) -> None: ...

    def report_warning(self, code: HandWarningCode, message: str, source: str | None = None, hand_side: str | None = None, details: dict[str, Any] | None = None) -> int: ...

    def acknowledge_warning(self, warning_id: int) -> None: ...

    def clear_warning(self, warning_id: int) -> None: ...

    def get_warning(self, warning_id: int) -> WarningInfo | None: ...

    def get_active_warnings(self) -> list[WarningInfo]: ...

    def get_all_warnings(self) -> list[WarningInfo]: ...

    def clear_acknowledged_warnings(self) -> None: ...

    def register_warning_callback(self, callback: Callable[[WarningInfo], object]) -> None: ...

    def has_active_warnings(self) -> bool: ...

class ErrorWarningSystem:
    """错误和警告系统"""

    def __init__(self) -> None: ...

    def report_error(self, code: HandErrorCode, message: str, source: str | None = None, hand_side: str | None = None, details: dict[str, Any] | None = None) -> int: ...

    def report_warning(self, code: HandWarningCode, message: str, source: str | None = None, hand_side: str | None = None, details: dict[str, Any] | None = None) -> int: ...

    def convert_motor_error(self, motor_error_code: MOTOR_ERROR_CODE, finger_id: int | None = None) -> HandErrorCode: ...

    def convert_finger_state_to_error(self, finger_state: FingerState, finger_id: int | None = None) -> HandErrorCode | None: ...

    def get_status_summary(self) -> dict[str, int]: ...
