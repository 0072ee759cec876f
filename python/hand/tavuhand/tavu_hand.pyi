"""
The tavu hand controller: joint-space commands over the tavu hand's motor bus.
"""

import logging
from typing import Any, TypeAlias

from hand.log_hub import get_logger as get_logger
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


FINGER_ID_TO_TYPE: dict[int, FingerType] = ...

JOINT_ID_TO_TYPE: dict[int, JointType] = ...

logger: logging.Logger = ...

# A joint of the hand: its finger and its joint.
_JointKey: TypeAlias = tuple[FingerType, JointType]

class TavuHand(hand.tavuhand.motor.Motor):
    """The tavu hand controller: a Motor that works in fingers and joints."""

    hand_type: HandType
    hand_side: HandSide
    mapping_manager: MotorMappingManager

    def __init__(self, hand_type: HandType = hand.utils.hand_tables.HandType.TAVU, hand_side: HandSide | str = hand.utils.hand_tables.HandSide.RIGHT, port: str = 'COM4', baudrate: int = 230400, send_interval: float = 0.003, **kwargs: Any) -> None:
        """
        A tavu hand on port, not yet connected; send_interval is the pause after each frame in
        seconds. Further keywords go to Motor (use_slcan and the slcan_* settings among them).
        """

    def is_connected(self) -> bool:
        """Whether the serial line or the CAN FD link is open."""

    def hand_reset_zero(self, finger: FingerType | None = None, joint: JointType | None = None) -> bool:
        """
        Makes the motors of the whole hand (no finger and no joint) or of one joint take their present angle as zero; true when the command was queued.
        """

    def get_motor_id(self, finger: FingerType, joint: JointType) -> int | None:
        """The motor id of the joint, or None."""

    def set_joint_angle(self, finger: FingerType, joint: JointType, angle: float, speed: float = 0.85) -> None:
        """
        Queues a move of the joint to an angle in radians at a speed of 0 to 1.
        """

    def get_joint_angle(self, finger: FingerType, joint: JointType, sync: bool = False, timeout: float = 0.01) -> float | None:
        """
        The joint's angle in radians (the same unit as set_joint_angle), waiting up to timeout
        seconds; None when it is unavailable.
        """

    def get_motor_angle(self, motor_id: int, sync: bool = False, timeout: float = 0.01) -> float | None:
        """
        The motor's angle in degrees, waiting up to timeout seconds, or None. Degrees, unlike
        the radians of set_motor_angle and of the joint methods.
        """

    def get_motor_status(self, motor_id: int, sync: bool = False, timeout: float = 1.0) -> dict[str, Any] | None:
        """
        The status mapping of the motor (temp in degrees Celsius, angle in degrees, bus_voltage
        in volts), waiting up to timeout seconds, or None.
        """

    def get_all_motor_status(self, sync: bool = False, timeout: float = 2.0) -> dict[int, bool] | None:  # type: ignore[override]
        """Motor id to online flag, waiting up to timeout seconds in all, or None."""

    def get_all_joints_pos_vel(self, sync: bool = True, timeout_per_motor: float = 0.2, total_timeout: float | None = None, use_broadcast: bool = False) -> dict[_JointKey, dict[str, float | None]]:
        """
        Position and velocity of every joint that has a motor, keyed by (finger, joint):
        pos_rad (radians), vel_rpm (revolutions per minute) and vel_rad_s (radians per second),
        None where no value came. timeout_per_motor and total_timeout are seconds.
        """

    def get_joints_pos_vel(self, finger: FingerType, joint: JointType, timeout: float = 0.2) -> dict[str, float | None]:
        """
        Position and velocity of one joint, waiting up to timeout seconds: pos_rad (radians),
        vel_rpm (revolutions per minute) and vel_rad_s (radians per second), None where no value came.
        """

    def set_finger_angles(self, finger: FingerType, angles: dict[JointType, float], speed: float = 0.5) -> None:
        """
        Queues one joint move per entry of angles (joint to radians) at speed, a fraction of full
        speed (0 to 1).
        """

    def get_current_angles(self, finger: FingerType) -> dict[JointType, float | None]:
        """Every JointType member to the finger's joint angle in radians, or None."""

    def jog_joint(self, finger: FingerType, joint: JointType, direction: int) -> None:
        """Jogs the joint's motor: 0 stop, 1 clockwise, 2 counter-clockwise."""

    def set_joint_angles_broadcast(self, angles: dict[_JointKey, float]) -> None:
        """
        Sends joint angles in radians, keyed by (finger, joint), in one broadcast (the motors
        get them in degrees, as set_motor_angles_broadcast takes them).
        """

    def set_joint_speeds_broadcast(self, speeds: dict[_JointKey, float]) -> None:
        """
        Sends joint speeds in percent of full speed (0 to 100), keyed by (finger, joint), in one
        broadcast.
        """

    def set_joint_currents_broadcast(self, currents: dict[_JointKey, int]) -> None:
        """
        Sends joint currents in mA (integers, 0 to 3000), keyed by (finger, joint), in one
        broadcast.
        """

    def interpolate_to_position(self, target_angles: dict[_JointKey, float], steps: int = 50, delay: float = 0.01) -> None:
        """
        Moves the joints linearly from their current angles to the targets (radians) in steps,
        pausing delay seconds after each step. A delay that is not finite, negative or above
        1e9 seconds raises ValueError before anything is read or queued.
        """

    def perform_gesture(self, gesture: GestureType, speed: float = 0.5, duration: float = 1.0) -> None:
        """Waits duration seconds; sends nothing. ValueError for a speed or duration that is not finite or negative."""

    def forward_kinematics(self, finger: FingerType) -> tuple[float, float]:
        """
        Fingertip (x, y) of the planar finger model at the current joint angles (radians), in
        the unit of the model's link lengths.
        """

    def inverse_kinematics(self, finger: FingerType, x: float, y: float) -> dict[JointType, float]:
        """JOINT_1 to JOINT_3 angles in radians of the planar finger model for a point."""

    def move_finger_to_position(self, finger: FingerType, x: float, y: float, speed: float = 0.5) -> None:
        """
        Moves the finger's JOINT_1 to JOINT_3 towards a fingertip point at speed, a fraction of
        full speed (0 to 1).
        """
