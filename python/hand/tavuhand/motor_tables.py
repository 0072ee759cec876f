"""Minimal layer standing in for the tavu hand's own motor_tables module; it can be replaced by it."""
from hand.tavuhand.hand_tables import FingerType, JointType

# The hand model whose thumb has a fourth joint (the value of the 16-joint
# tavu hand type); every other model has three joints per finger.
_SIXTEEN_JOINT_MODEL = "TavuHand16"


class MotorMappingManager:
    """Maps the joints of a tavu hand to its motors.

    Motors 1 to 15 serve JOINT_1 to JOINT_3 of the fingers thumb to little, in
    that order; the 16-joint model adds motor 16 for the thumb's JOINT_4. Every
    joint turns the way its motor turns, and joint and motor angles are equal.
    """

    def __init__(self, hand_type, hand_side):
        self.hand_type = hand_type
        self.hand_side = hand_side
        joints = (JointType.JOINT_1, JointType.JOINT_2, JointType.JOINT_3)
        self.motor_map = {}
        for finger in FingerType:
            for joint in joints:
                self.motor_map[(finger, joint)] = len(self.motor_map) + 1
        if getattr(hand_type, "value", None) == _SIXTEEN_JOINT_MODEL:
            self.motor_map[(FingerType.THUMB, JointType.JOINT_4)] = len(self.motor_map) + 1

    def get_motor_id(self, finger, joint):
        """The motor id of the joint, or None when the joint has no motor."""
        return self.motor_map.get((finger, joint))

    def convert_joint_angle_to_motor_angle(self, finger, joint, angle):
        """Motor angle in radians for a joint angle in radians."""
        return float(angle)

    def convert_motor_angle_to_joint_angle(self, finger, joint, angle):
        """Joint angle in degrees for a motor angle in degrees."""
        return float(angle)

    def get_joint_sign_mapping(self, finger, joint):
        """True when joint and motor turn the same way."""
        return True
