import dataclasses
import datetime
import logging

from hand.log_hub import get_logger as get_logger
from hand.velmoranhand.fault_system import (
    ErrorWarningSystem as ErrorWarningSystem,
    HandErrorCode as HandErrorCode,
    HandWarningCode as HandWarningCode
)
import hand.velmoranhand.motor
from hand.velmoranhand.motor import (
    FingerState as FingerState,
    MOTOR_ERROR_CODE as MOTOR_ERROR_CODE
)
from hand.velmoranhand.state_machine import (
    HandState as HandState,
    HandStateMachine as HandStateMachine
)


logger: logging.Logger = ...

class FingerStatus:
    """手指状态信息"""

    finger_id: int = 0

    is_healthy: bool = True

    is_online: bool = False

    is_ready: bool = False

    is_enabled: bool = False

    state: hand.velmoranhand.motor.FingerState = hand.velmoranhand.motor.FingerState.FSM_INITIAL

    error_code: hand.velmoranhand.motor.MOTOR_ERROR_CODE = hand.velmoranhand.motor.MOTOR_ERROR_CODE.ERROR_CODE_NONE

    last_update: datetime.datetime = ...

    position_tracked: bool = False

    zero_bias_obtained: bool = False

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __hash__: None = None

    __match_args__: tuple = ...

class HandStateTracker:
    """手部状态跟踪器"""

    def __init__(self, num_fingers: object | None = 5, hand_side: object | None = 'right') -> None: ...

    def update_finger_state(self, finger_id: object | None, state: object | None, error_code: object | None = hand.velmoranhand.motor.MOTOR_ERROR_CODE.ERROR_CODE_NONE) -> None: ...

    def update_finger_enabled(self, finger_id: object | None, enabled: object | None) -> None: ...

    def update_finger_position_tracked(self, finger_id: object | None, tracked: object | None) -> None: ...

    def update_finger_zero_bias(self, finger_id: object | None, obtained: object | None) -> None: ...

    def get_finger_status(self, finger_id: object | None) -> object: ...

    def get_all_finger_statuses(self) -> dict: ...

    def are_all_fingers_ready(self) -> bool: ...

    def get_ready_finger_count(self) -> int: ...

    def get_fingers_with_error(self) -> list: ...

    def update_hand_state(self, new_state: object | None, reason: object | None = None, metadata: object | None = None) -> object: ...

    def get_hand_state(self) -> object: ...

    def is_hand_ready(self) -> object: ...

    def is_ok(self) -> bool: ...

    def check_hand_health(self) -> dict: ...

    def register_monitoring_callback(self, callback: object | None) -> None: ...

    def enable_monitoring(self, enable: object | None = True) -> None: ...

    def get_status_summary(self) -> dict: ...

    def update_id_receive_time(self, finger_id: object | None, id_type: object | None) -> None: ...

    def enable_id_online_check(self, enable: object | None = True, check_interval: object | None = 1.0, timeout: object | None = 2.0) -> None: ...
