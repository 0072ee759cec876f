"""
The tavu hand controller: joint-space commands over the tavu hand's motor bus.
"""

import logging

from hand.log_hub import get_logger as get_logger
import hand.tavuhand.hand_tables
from hand.tavuhand.hand_tables import (
    FingerType as FingerType,
    GestureType as GestureType,
    JointType as JointType
)
import hand.tavuhand.motor
from hand.tavuhand.motor import Motor as Motor
from hand.tavuhand.motor_tables import (
    MotorMappingManager as MotorMappingManager
)
import hand.utils.hand_tables
from hand.utils.hand_tables import (
    HandSide as HandSide,
    HandType as HandType
)


FINGER_ID_TO_TYPE: dict = ...

JOINT_ID_TO_TYPE: dict = ...

logger: logging.Logger = ...

class TavuHand(hand.tavuhand.motor.Motor):
    """The tavu hand controller: a Motor that works in fingers and joints."""

    def __init__(self, hand_type: object | None = hand.utils.hand_tables.HandType.TAVU, hand_side: object | None = hand.utils.hand_tables.HandSide.RIGHT, port: object | None = 'COM4', baudrate: object | None = 230400, send_interval: object | None = 0.003, **kwargs) -> None: ...

    def is_connected(self) -> bool:
        """Whether the serial line or the CAN FD link is open."""

    def hand_reset_zero(self, finger: object | None = None, joint: object | None = None) -> bool:
        """
        Makes the motors of the whole hand (no finger and no joint) or of one joint take their present angle as zero; true when the command was queued.
        """

    def get_motor_id(self, finger: object | None, joint: object | None) -> object:
        """The motor id of the joint, or None."""

    def set_joint_angle(self, finger: object | None, joint: object | None, angle: object | None, speed: object | None = 0.85) -> None:
        """
        Queues a move of the joint to an angle in radians at a speed of 0 to 1.
        """

    def get_joint_angle(self, finger: object | None, joint: object | None, sync: object | None = False, timeout: object | None = 0.01) -> object:
        """The joint's angle in radians, or None when it is unavailable."""

    def get_motor_angle(self, motor_id: object | None, sync: object | None = False, timeout: object | None = 0.01) -> object:
        """The motor's angle in degrees, or None."""

    def get_motor_status(self, motor_id: object | None, sync: object | None = False, timeout: object | None = 1.0) -> object:
        """The status mapping of the motor, or None."""

    def get_all_motor_status(self, sync: object | None = False, timeout: object | None = 2.0) -> object:
        """Motor id to online flag, or None."""

    def get_all_joints_pos_vel(self, sync: object | None = True, timeout_per_motor: object | None = 0.2, total_timeout: object | None = None, use_broadcast: object | None = False) -> dict:
        """
        Position and velocity of every joint that has a motor, keyed by (finger, joint).
        """

    def get_joints_pos_vel(self, finger: object | None, joint: object | None, timeout: object | None = 0.2) -> object:
        """Position and velocity of one joint."""

    def set_finger_angles(self, finger: object | None, angles: object | None, speed: object | None = 0.5) -> None:
        """Queues one joint move per entry of angles."""

    def get_current_angles(self, finger: object | None) -> dict:
        """Every JointType member of the finger to its angle in radians, or None."""

    def jog_joint(self, finger: object | None, joint: object | None, direction: object | None) -> None:
        """Jogs the joint's motor: 0 stop, 1 clockwise, 2 counter-clockwise."""

    def set_joint_angles_broadcast(self, angles: object | None) -> None:
        """
        Sends joint angles in radians, keyed by (finger, joint), in one broadcast.
        """

    def set_joint_speeds_broadcast(self, speeds: object | None) -> None:
        """
        Sends joint speeds in percent, keyed by (finger, joint), in one broadcast.
        """

    def set_joint_currents_broadcast(self, currents: object | None) -> None:
        """
        Sends joint currents in mA, keyed by (finger, joint), in one broadcast.
        """

    def interpolate_to_position(self, target_angles: object | None, steps: object | None = 50, delay: object | None = 0.01) -> None:
        """
        Moves the joints linearly from their current angles to the targets in steps.
        """

    def perform_gesture(self, gesture: object | None, speed: object | None = 0.5, duration: object | None = 1.0) -> None:
        """Waits for the gesture's duration."""

    def forward_kinematics(self, finger: object | None) -> tuple:
        """
        Fingertip (x, y) of the planar finger model at the current joint angles.
        """

    def inverse_kinematics(self, finger: object | None, x: object | None, y: object | None) -> dict:
        """JOINT_1 to JOINT_3 angles of the planar finger model for a point."""

    def move_finger_to_position(self, finger: object | None, x: object | None, y: object | None, speed: object | None = 0.5) -> None:
        """Moves the finger's JOINT_1 to JOINT_3 towards a fingertip point."""
