"""
Kinematics of one velmoran finger: closed-form and modified-DH models, inverse kinematics and admittance control.
"""

from collections.abc import Sequence
import logging
from typing import Any, TypeAlias

import numpy
from numpy.typing import ArrayLike, NDArray


logger: logging.Logger = ...

# A float array: a vector, a frame, a Jacobian or joint angles.
_Array: TypeAlias = NDArray[numpy.float64]

PI: float = 3.141592653589793

def vh_fk(theta1: float, theta2: float, theta3: float) -> tuple[_Array, _Array, _Array, _Array]:
    """
    Frames T01, T02, T03 of joints 1 to 3 and the fingertip column [x, y, z, 1].
    """

def vh_ik(t_end: ArrayLike) -> tuple[float, float, float]:
    """
    Joint angles (theta1, theta2, theta3) that put the fingertip on column 0 of t_end.
    """

def vh_rope_calc(theta1: float, theta2: float, theta3: float) -> tuple[float, float, float]:
    """Lengths (rope_L, rope_R, rope_M) of the finger's three tendons in mm."""

def compute_v3(v1: ArrayLike, v2: ArrayLike, eps: float = 1e-09) -> _Array:
    """Part of v1 orthogonal to v2, scaled to the length of v1."""

class VH_ModifiedKinematics:
    """Modified Denavit-Hartenberg model of one velmoran finger."""

    def __init__(self) -> None: ...

    @property
    def joints_num(self) -> int: ...

    @joints_num.setter
    def joints_num(self, value: int) -> None: ...

    @property
    def L1(self) -> float: ...

    @L1.setter
    def L1(self, value: float) -> None: ...

    @property
    def L2(self) -> float: ...

    @L2.setter
    def L2(self, value: float) -> None: ...

    @property
    def L3(self) -> float: ...

    @L3.setter
    def L3(self, value: float) -> None: ...

    @property
    def L4(self) -> float: ...

    @L4.setter
    def L4(self, value: float) -> None: ...

    @property
    def T_tool(self) -> NDArray[Any]: ...

    @T_tool.setter
    def T_tool(self, value: NDArray[Any]) -> None: ...

    @property
    def joint_limit_params(self) -> dict[str, tuple[float, float]]: ...

    @joint_limit_params.setter
    def joint_limit_params(self, value: dict[str, tuple[float, float]]) -> None: ...

    def set_mdh_params(self, a: Sequence[float], alpha: Sequence[float], theta_offset: Sequence[float], d: Sequence[float]) -> None:
        """Replaces the link lengths, twists, joint offsets and link offsets."""

    def translate(self, xyz: ArrayLike) -> _Array:
        """Homogeneous translation by xyz[0:3]."""

    def rotation(self, axis: str, radian: float) -> _Array:
        """
        Homogeneous rotation about 'x', 'y' or 'z'; the identity for any other axis.
        """

    def normalize_angle(self, angle: float) -> float:
        """The angle wrapped into [-pi, pi] by whole turns."""

    def normalize_joints(self, joints: ArrayLike) -> _Array:
        """normalize_angle of every joint angle, as a new array."""

    def joint_limit(self, joints: ArrayLike) -> bool:
        """
        True when every joint lies within its limits; logs the first that does not.
        """

    def tr2diff(self, T1: ArrayLike, T2: ArrayLike) -> _Array:
        """
        Position difference and small-rotation vector from frame T1 to frame T2.
        """

    def mdh_forward(self, angle: ArrayLike) -> tuple[_Array, list[_Array], list[_Array]]:
        """Flange pose, poses of the joint frames and the per-joint transforms."""

    def mdh_forward_with_tool(self, angle: ArrayLike) -> tuple[_Array, list[_Array], list[_Array]]:
        """Tool pose, poses of the joint frames and the per-joint transforms."""

    def mdh_jacobian0(self, angle: ArrayLike) -> _Array:
        """Geometric Jacobian (6 x n) of the flange origin."""

    def mdh_jacobian0_with_tool(self, angle: ArrayLike) -> _Array:
        """Geometric Jacobian of the tool point with joint 4 folded into joint 3."""

    def mdh_inverse(self, T_goal: ArrayLike, ref: ArrayLike | None = None) -> tuple[bool, _Array]:
        """(success, q) bringing the flange origin to the position of T_goal."""

    def mdh_inverse_with_tool(self, T_goal: ArrayLike, ref: ArrayLike | None = None) -> tuple[bool, _Array]:
        """
        (success, q) bringing the flange to the flange target T_goal * T_tool^-1.
        """

    def mdh_inverse_with_tool2(self, T_goal: ArrayLike, ref: ArrayLike | None = None) -> tuple[bool, _Array]:
        """(success, q) bringing the tool point to the position of T_goal."""

    def cartesian_admittance_control(self, q_current: ArrayLike, q_dot_current: ArrayLike, F_ext: ArrayLike, x_desired: ArrayLike, x_dot_desired: ArrayLike, x_ddot_desired: ArrayLike, M_d: ArrayLike | None = None, B_d: ArrayLike | None = None, K_d: ArrayLike | None = None, dt: float = 0.001) -> tuple[_Array, _Array]:
        """One Cartesian admittance step of the tool point: (q_cmd, q_dot_cmd)."""

    def joint_admittance_control(self, F_ext: ArrayLike, current_joints: ArrayLike, admittance_gains: dict[str, float] | None = None, dt: float = 0.01) -> tuple[_Array, _Array]:
        """One joint admittance step: (new_joints, joint_velocities)."""

    def apply_joint_limits(self, joints: ArrayLike) -> _Array:
        """A copy of the joint angles clamped into the joint limits."""

def main() -> None:
    """Runs the kinematics self-test."""
