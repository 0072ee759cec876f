"""
The velmoran hand controller: fingers, joints and gestures over the velmoran motor bus.
"""

import logging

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

VELMORAN_MOTOR_MAP_RIGHT: dict = ...

VELMORAN_MOTOR_MAP_LEFT: dict = ...

class VelmoranHand(hand.velmoranhand.motor.Motor):
    """
    The velmoran hand controller: a velmoran motor bus that works in fingers and joints.
    """

    def __init__(self, hand_type: object | None = hand.utils.hand_tables.HandType.VELMORAN, hand_side: object | None = 'right', can_config: object | None = None) -> None:
        """
        Sets up the hand layout of a side (right, left or double) over the velmoran motor bus; connects nothing.
        """

    @property
    def initialized_positions(self) -> bool:
        """
        True when every finger's tracked angles were last read from the hand successfully.
        """

    def connect(self, timeout: object | None = 10.0) -> bool:
        """
        Opens the link and switches the id online check on; false when it failed. timeout has no effect.
        """

    def disconnect(self) -> None:
        """Switches the id online check off and closes the link."""

    def init_hand(self) -> None:
        """
        Reads the tracked positions, enables the hand, tightens the tendons and zeroes every joint.
        """

    def init_hand_positions(self, finger_id: object | None = None) -> None:
        """
        Reads the zero-bias-corrected angles of the hand or of one finger into the tracked positions.
        """

    def is_ok(self) -> object:
        """False when not connected, else the state tracker's verdict."""

    def enable_hand(self, enable: object | None = True) -> None:
        """
        Enables (or disables) every finger at its tracked angles and moves the hand state.
        """

    def enable_finger(self, finger: object | None, enable: object | None = True) -> None:
        """Enables (or disables) one finger at its tracked angles."""

    def is_hand_enabled(self) -> object:
        """Whether the hand was last enabled."""

    def emergency_stop(self) -> None:
        """Stops the hand through the motor bus and marks every finger disabled."""

    def hand_zero(self) -> None:
        """Commands every joint to 0 degrees and sets the tracked angles to 0.0."""

    def rope_tight(self, finger: object | None = None) -> None:
        """Enables and then tightens the tendons of the hand or of one finger."""

    def rope_recv(self, finger: object | None = None) -> None:
        """Runs the tendon recovery of the hand or of one finger."""

    def get_motor_id(self, finger: object | None, joint: object | None, hand_side: object | None = 'right') -> object:
        """The motor id of a finger joint on the controller's own side."""

    def set_joint_angle(self, finger: object | None, joint: object | None, angle: object | None, hand_side: object | None = 'right') -> None:
        """
        Sets one joint (degrees); the finger's other joints keep their tracked angles.
        """

    def get_joint_angle(self, finger: object | None, joint: object | None) -> object:
        """The joint's live angle in degrees, or None."""

    def get_finger_angles_tracked(self, finger: object | None, hand_side: object | None = None) -> object:
        """The finger's three tracked angles."""

    def get_finger_angles_sync(self, finger: object | None) -> object:
        """The finger's three live angles."""

    def set_finger_angles(self, finger_id: object | None, angles: object | None, hand_side: object | None = 'right', callback: object | None = None) -> object:
        """
        Commands a finger's three angles (degrees) when it is enabled; the command id, or "disabled_finger_<id>".
        """

    def get_finger_angles(self, finger_id: object | None, callback: object | None = None) -> object:
        """Requests a finger's angles; the command id."""

    def set_finger_angles_broadcast(self, angles_dict: object | None) -> None:
        """One finger command per finger id of the dict."""

    def get_all_finger_angles(self) -> dict:
        """Every finger id to its three live angles."""

    def set_joint_angles_broadcast(self, angles: object | None) -> None:
        """
        Sets joints keyed by (finger, joint); joints not named keep their live angles.
        """

    def perform_gesture(self, gesture: object | None, speed: object | None = 0.5, duration: object | None = 1.0) -> None:
        """Moves the hand into a predefined gesture in duration seconds."""

    def interpolate_to_position(self, target_angles: object | None, steps: object | None = 50, delay: object | None = 0.01) -> None:
        """
        Walks the named joints from their live angles to the targets in equal steps.
        """

    def forward_kinematics(self, finger: object | None) -> tuple:
        """Planar fingertip (x, y) of the finger's live angles."""

    def inverse_kinematics(self, finger: object | None, x: object | None, y: object | None) -> dict:
        """JOINT_1 pointing at (x, y), JOINT_2 45 and JOINT_3 30 degrees."""

    def move_finger_to_position(self, finger: object | None, x: object | None, y: object | None, speed: object | None = 0.5) -> None:
        """Moves the finger towards a planar point with an interpolated move."""

    def get_finger_status_info(self) -> dict:
        """
        Finger name to its FingerStatus; on a double hand the names carry "right_" or "left_".
        """

    def wait_for_ready(self, timeout: object | None = 30.0) -> bool:
        """
        Polls every 0.5 s until the hand or all its fingers are ready; false on time-out (seconds on the monotonic clock; NaN is refused).
        """

    def get_hand_state(self) -> object:
        """The hand state machine's current HandState."""

    def get_state_summary(self) -> object:
        """The state tracker's status summary."""

    def get_hand_health(self) -> object:
        """The state tracker's health report."""

    def is_hand_ready(self) -> object:
        """Whether the hand state counts as ready."""

    def reset_tracked_positions(self) -> bool:
        """Reads the tracked positions again; false when not connected or failed."""

    def get_tracked_positions(self) -> object:
        """A copy of the tracked positions, read first when not initialised."""

    def get_connection_status(self) -> dict:
        """Link, heartbeat, finger and tracked-position status in one dict."""

    def cartesian_admittance_control_step(self, finger: object | None, tactile_name: object | None, x_desired: object | None, M_d: object | None = None, B_d: object | None = None, K_d: object | None = None, tactile_gain: object | None = 0.02, dt: object | None = None) -> dict:
        """
        One Cartesian admittance step of a finger driven by a tactile sensor's force.
        """

    def joint_admittance_control_step(self, finger: object | None, tactile_name: object | None, admittance_gains: object | None = None, tactile_gain: object | None = 0.02, dt: object | None = None) -> dict:
        """
        One joint admittance step of a finger driven by a tactile sensor's force.
        """

    def joint_admittance_control_demo(self, finger: object | None, tactile_name: object | None, duration: object | None = 10.0, control_freq: object | None = 50.0) -> None:
        """Runs joint admittance steps at control_freq for duration seconds."""
