from collections.abc import Callable
import dataclasses
import datetime
import logging
from typing import Any

from hand.log_hub import get_logger as get_logger
from hand.velmoranhand.fault_system import (
    ErrorWarningSystem as ErrorWarningSystem,
    HandErrorCode as HandErrorCode,
    HandWarningCode as HandWarningCode
)
from hand.velmoranhand.motor import (
    FingerState as FingerState,
    MOTOR_ERROR_CODE as MOTOR_ERROR_CODE
)
from hand.velmoranhand.state_machine import (
    HandState as HandState,
    HandStateMachine as HandStateMachine
)


logger: logging.Logger = ...

@dataclasses.dataclass
class FingerStatus:
    """手指状态信息"""

    finger_id: int = 0
    is_healthy: bool = True
    is_online: bool = False
    is_ready: bool = False
    is_enabled: bool = False
    state: FingerState = FingerState.FSM_INITIAL
    error_code: MOTOR_ERROR_CODE = MOTOR_ERROR_CODE.ERROR_CODE_NONE
    last_update: datetime.datetime = ...
    position_tracked: bool = False
    zero_bias_obtained: bool = False
    metadata: dict[str, Any] = dataclasses.field(default_factory=dict[str, Any])

class HandStateTracker:
    """手部状态跟踪器"""

    def __init__(self, num_fingers: int = 5, hand_side: str = 'right') -> None: ...

    def update_finger_state(self, finger_id: int, state: FingerState, error_code: MOTOR_ERROR_CODE = MOTOR_ERROR_CODE.ERROR_CODE_NONE) -> None: ...

    def update_finger_enabled(self, finger_id: int, enabled: bool) -> None: ...

    def update_finger_position_tracked(self, finger_id: int, tracked: bool) -> None: ...

    def update_finger_zero_bias(self, finger_id: int, obtained: bool) -> None: ...

    def get_finger_status(self, finger_id: int) -> FingerStatus | None: ...

    def get_all_finger_statuses(self) -> dict[int, FingerStatus]: ...

    def are_all_fingers_ready(self) -> bool: ...

    def get_ready_finger_count(self) -> int: ...

    def get_fingers_with_error(self) -> list[int]: ...

    def update_hand_state(self, new_state: HandState, reason: str | None = None, metadata: dict[str, Any] | None = None) -> bool: ...

    def get_hand_state(self) -> HandState: ...

    def is_hand_ready(self) -> bool: ...

    def is_ok(self) -> bool: ...

    def check_hand_health(self) -> dict[str, Any]: ...

    def register_monitoring_callback(self, callback: Callable[[int, FingerStatus], object]) -> None: ...

    def enable_monitoring(self, enable: bool = True) -> None: ...

    def get_status_summary(self) -> dict[str, Any]: ...

    def update_id_receive_time(self, finger_id: int, id_type: str) -> None: ...

    def enable_id_online_check(self, enable: bool = True, check_interval: float = 1.0, timeout: float = 2.0) -> None: ...
