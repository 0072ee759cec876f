"""
The velmoran hand controller: fingers, joints and gestures over the velmoran motor bus.
"""

from collections.abc import Callable
import logging
from typing import Any, TypeAlias

import numpy
from numpy.typing import ArrayLike, NDArray

from hand.log_hub import get_logger as get_logger
import hand.utils.hand_tables
from hand.utils.hand_tables import (
    FingerType as FingerType,
    GestureType as GestureType,
    HandType as HandType,
    JointType as JointType,
    get_finger_index as get_finger_index,
    get_finger_index_old as get_finger_index_old,
    get_finger_type as get_finger_type,
    get_joint_index as get_joint_index,
    get_joint_index_old as get_joint_index_old
)
from hand.velmoranhand.fault_system import (
    HandErrorCode as HandErrorCode,
    HandWarningCode as HandWarningCode
)
import hand.velmoranhand.motor
from hand.velmoranhand.motor import (
    CMD_TYPE as CMD_TYPE,
    CONFIG_CMD as CONFIG_CMD,
    FingerState as FingerState,
    MOTOR_ERROR_CODE as MOTOR_ERROR_CODE,
    Motor as Motor
)
from hand.velmoranhand.motor_tables import (
    get_finger_joint_from_motor_id as get_finger_joint_from_motor_id,
    get_motor_id as get_motor_id
)
from hand.velmoranhand.state_machine import HandState as HandState
from hand.velmoranhand.state_tracker import (
    FingerStatus as FingerStatus,
    HandStateTracker as HandStateTracker
)
from hand.velmoranhand.vh_kinematic import (
    VH_ModifiedKinematics as VH_ModifiedKinematics
)


logger: logging.Logger = ...

# A joint of the hand: its finger and its joint.
_JointKey: TypeAlias = tuple[FingerType, JointType]

VELMORAN_MOTOR_MAP_RIGHT: dict[tuple[FingerType, JointType], int] = ...

VELMORAN_MOTOR_MAP_LEFT: dict[tuple[FingerType, JointType], int] = ...

class VelmoranHand(hand.velmoranhand.motor.Motor):
    """
    The velmoran hand controller: a velmoran motor bus that works in fingers and joints.
    """

    def __init__(self, hand_type: HandType = hand.utils.hand_tables.HandType.VELMORAN, hand_side: str = 'right', can_config: dict[str, Any] | None = None) -> None:
        """
        Sets up the hand layout of a side (right, left or double) over the velmoran motor bus; connects nothing.
        """

    @property
    def initialized_positions(self) -> bool:
        """
        True when every finger's tracked angles were last read from the hand successfully.
        """

    def connect(self, timeout: float = 10.0) -> bool:  # pyright: ignore[reportIncompatibleMethodOverride]  # the stand-in bus class always connects
        """
        Opens the link and switches the id online check on; false when it failed. timeout has no effect.
        """

    def disconnect(self) -> None:
        """Switches the id online check off and closes the link."""

    def init_hand(self) -> None:
        """
        Reads the tracked positions, enables the hand, tightens the tendons and zeroes every joint.
        """

    def init_hand_positions(self, finger_id: int | None = None) -> None:
        """
        Reads the zero-bias-corrected angles of the hand or of one finger into the tracked positions.
        """

    def is_ok(self) -> bool:
        """False when not connected, else the state tracker's verdict."""

    def enable_hand(self, enable: bool = True) -> None:
        """
        Enables (or disables) every finger at its tracked angles and moves the hand state.
        """

    def enable_finger(self, finger: FingerType, enable: bool = True) -> None:
        """Enables (or disables) one finger at its tracked angles."""

    def is_hand_enabled(self) -> bool:
        """Whether the hand was last enabled."""

    def emergency_stop(self) -> None:
        """Stops the hand through the motor bus and marks every finger disabled."""

    def hand_zero(self) -> None:
        """Commands every joint to 0 degrees and sets the tracked angles to 0.0."""

    def rope_tight(self, finger: FingerType | None = None) -> None:  # pyright: ignore[reportIncompatibleMethodOverride]  # the bus class names it finger_id
        """Enables and then tightens the tendons of the hand or of one finger."""

    def rope_recv(self, finger: FingerType | None = None) -> None:  # pyright: ignore[reportIncompatibleMethodOverride]  # the bus class names it finger_id
        """Runs the tendon recovery of the hand or of one finger."""

    def get_motor_id(self, finger: FingerType, joint: JointType, hand_side: str = 'right') -> int:
        """The motor id of a finger joint on the controller's own side."""

    def set_joint_angle(self, finger: FingerType, joint: JointType, angle: float, hand_side: str = 'right') -> None:
        """
        Sets one joint (degrees); the finger's other joints keep their tracked angles.
        """

    def get_joint_angle(self, finger: FingerType, joint: JointType) -> float | None:
        """The joint's live angle in degrees, or None."""

    def get_finger_angles_tracked(self, finger: FingerType, hand_side: str | None = None) -> list[float | None]:
        """The finger's three tracked angles."""

    def get_finger_angles_sync(self, finger: FingerType) -> list[float | None]:
        """The finger's three live angles."""

    def set_finger_angles(self, finger_id: int, angles: list[float], hand_side: str = 'right', callback: Callable[..., object] | None = None) -> str:  # type: ignore[override]  # the bus class also takes enable
        """
        Commands a finger's three angles (degrees) when it is enabled; the command id, or "disabled_finger_<id>".
        """

    def get_finger_angles(self, finger_id: int, callback: Callable[..., object] | None = None) -> str:
        """Requests a finger's angles; the command id."""

    def set_finger_angles_broadcast(self, angles_dict: dict[int, list[float]]) -> None:
        """One finger command per finger id of the dict."""

    def get_all_finger_angles(self) -> dict[int, list[float | None]]:
        """Every finger id to its three live angles."""

    def set_joint_angles_broadcast(self, angles: dict[_JointKey, float]) -> None:
        """
        Sets joints keyed by (finger, joint); joints not named keep their live angles.
        """

    def perform_gesture(self, gesture: GestureType, speed: float = 0.5, duration: float = 1.0) -> None:
        """Moves the hand into a predefined gesture in duration seconds."""

    def interpolate_to_position(self, target_angles: dict[_JointKey, float], steps: int = 50, delay: float = 0.01) -> None:
        """
        Walks the named joints from their live angles to the targets in equal steps. Every check,
        the delay's included (finite, not negative, at most 1e9 seconds), runs before the first command.
        """

    def forward_kinematics(self, finger: FingerType) -> tuple[float, float]:
        """Planar fingertip (x, y) of the finger's live angles."""

    def inverse_kinematics(self, finger: FingerType, x: float, y: float) -> dict[JointType, float]:
        """JOINT_1 pointing at (x, y), JOINT_2 45 and JOINT_3 30 degrees."""

    def move_finger_to_position(self, finger: FingerType, x: float, y: float, speed: float = 0.5) -> None:
        """Moves the finger towards a planar point with an interpolated move."""

    def get_finger_status_info(self) -> dict[str, FingerStatus]:
        """
        Finger name to its FingerStatus; on a double hand the names carry "right_" or "left_".
        """

    def wait_for_ready(self, timeout: float = 30.0) -> bool:
        """
        Polls every 0.5 s until the hand or all its fingers are ready; false on time-out (seconds on the monotonic clock; NaN is refused).
        """

    def get_hand_state(self) -> HandState:
        """The hand state machine's current HandState."""

    def get_state_summary(self) -> dict[str, Any]:
        """The state tracker's status summary."""

    def get_hand_health(self) -> dict[str, Any]:
        """The state tracker's health report."""

    def is_hand_ready(self) -> bool:
        """Whether the hand state counts as ready."""

    def reset_tracked_positions(self) -> bool:
        """Reads the tracked positions again; false when not connected or failed."""

    def get_tracked_positions(self) -> NDArray[numpy.float64]:
        """A copy of the tracked positions, read first when not initialised."""

    def get_connection_status(self) -> dict[str, Any]:
        """Link, heartbeat, finger and tracked-position status in one dict."""

    def cartesian_admittance_control_step(self, finger: FingerType, tactile_name: str, x_desired: ArrayLike, M_d: ArrayLike | None = None, B_d: ArrayLike | None = None, K_d: ArrayLike | None = None, tactile_gain: float = 0.02, dt: float | None = None) -> dict[str, Any]:
        """
        One Cartesian admittance step of a finger driven by a tactile sensor's force.
        """

    def joint_admittance_control_step(self, finger: FingerType, tactile_name: str, admittance_gains: dict[str, Any] | None = None, tactile_gain: float = 0.02, dt: float | None = None) -> dict[str, Any]:
        """
        One joint admittance step of a finger driven by a tactile sensor's force.
        """

    def joint_admittance_control_demo(self, finger: FingerType, tactile_name: str, duration: float = 10.0, control_freq: float = 50.0) -> None:
        """
        Runs joint admittance steps at control_freq for duration seconds. A control_freq whose period
        is not a positive number of at most 1e9 seconds raises ValueError before anything is sent.
        """
