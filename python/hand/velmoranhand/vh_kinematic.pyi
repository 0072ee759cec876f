"""
Kinematics of one velmoran finger: closed-form and modified-DH models, inverse kinematics and admittance control.
"""

import logging


logger: logging.Logger = ...

PI: float = 3.141592653589793

def vh_fk(theta1: object | None, theta2: object | None, theta3: object | None) -> tuple:
    """
    Frames T01, T02, T03 of joints 1 to 3 and the fingertip column [x, y, z, 1].
    """

def vh_ik(t_end: object | None) -> tuple:
    """
    Joint angles (theta1, theta2, theta3) that put the fingertip on column 0 of t_end.
    """

def vh_rope_calc(theta1: object | None, theta2: object | None, theta3: object | None) -> tuple:
    """Lengths (rope_L, rope_R, rope_M) of the finger's three tendons in mm."""

def compute_v3(v1: object | None, v2: object | None, eps: object | None = 1e-09) -> object:
    """Part of v1 orthogonal to v2, scaled to the length of v1."""

class VH_ModifiedKinematics:
    """Modified Denavit-Hartenberg model of one velmoran finger."""

    def __init__(self) -> None: ...

    @property
    def joints_num(self) -> int: ...

    @joints_num.setter
    def joints_num(self, value: object | None) -> None: ...

    @property
    def L1(self) -> object: ...

    @L1.setter
    def L1(self, value: object | None) -> None: ...

    @property
    def L2(self) -> object: ...

    @L2.setter
    def L2(self, value: object | None) -> None: ...

    @property
    def L3(self) -> object: ...

    @L3.setter
    def L3(self, value: object | None) -> None: ...

    @property
    def L4(self) -> object: ...

    @L4.setter
    def L4(self, value: object | None) -> None: ...

    @property
    def T_tool(self) -> object: ...

    @T_tool.setter
    def T_tool(self, value: object | None) -> None: ...

    @property
    def joint_limit_params(self) -> object: ...

    @joint_limit_params.setter
    def joint_limit_params(self, value: object | None) -> None: ...

    def set_mdh_params(self, a: object | None, alpha: object | None, theta_offset: object | None, d: object | None) -> None:
        """Replaces the link lengths, twists, joint offsets and link offsets."""

    def translate(self, xyz: object | None) -> object:
        """Homogeneous translation by xyz[0:3]."""

    def rotation(self, axis: object | None, radian: object | None) -> object:
        """
        Homogeneous rotation about 'x', 'y' or 'z'; the identity for any other axis.
        """

    def normalize_angle(self, angle: object | None) -> float:
        """The angle wrapped into [-pi, pi] by whole turns."""

    def normalize_joints(self, joints: object | None) -> object:
        """normalize_angle of every joint angle, as a new array."""

    def joint_limit(self, joints: object | None) -> bool:
        """
        True when every joint lies within its limits; logs the first that does not.
        """

    def tr2diff(self, T1: object | None, T2: object | None) -> object:
        """
        Position difference and small-rotation vector from frame T1 to frame T2.
        """

    def mdh_forward(self, angle: object | None) -> tuple:
        """Flange pose, poses of the joint frames and the per-joint transforms."""

    def mdh_forward_with_tool(self, angle: object | None) -> tuple:
        """Tool pose, poses of the joint frames and the per-joint transforms."""

    def mdh_jacobian0(self, angle: object | None) -> object:
        """Geometric Jacobian (6 x n) of the flange origin."""

    def mdh_jacobian0_with_tool(self, angle: object | None) -> object:
        """Geometric Jacobian of the tool point with joint 4 folded into joint 3."""

    def mdh_inverse(self, T_goal: object | None, ref: object | None = None) -> tuple:
        """(success, q) bringing the flange origin to the position of T_goal."""

    def mdh_inverse_with_tool(self, T_goal: object | None, ref: object | None = None) -> object:
        """
        (success, q) bringing the flange to the flange target T_goal * T_tool^-1.
        """

    def mdh_inverse_with_tool2(self, T_goal: object | None, ref: object | None = None) -> tuple:
        """(success, q) bringing the tool point to the position of T_goal."""

    def cartesian_admittance_control(self, q_current: object | None, q_dot_current: object | None, F_ext: object | None, x_desired: object | None, x_dot_desired: object | None, x_ddot_desired: object | None, M_d: object | None = None, B_d: object | None = None, K_d: object | None = None, dt: object | None = 0.001) -> tuple:
        """One Cartesian admittance step of the tool point: (q_cmd, q_dot_cmd)."""

    def joint_admittance_control(self, F_ext: object | None, current_joints: object | None, admittance_gains: object | None = None, dt: object | None = 0.01) -> tuple:
        """One joint admittance step: (new_joints, joint_velocities)."""

    def apply_joint_limits(self, joints: object | None) -> object:
        """A copy of the joint angles clamped into the joint limits."""

def main() -> None:
    """Runs the kinematics self-test."""
