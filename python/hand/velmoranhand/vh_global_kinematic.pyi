from collections.abc import Sequence
from typing import TypeAlias

import numpy
from numpy.typing import ArrayLike, NDArray


# A float array: a vector, a screw axis or a 4x4 transform.
_Array: TypeAlias = NDArray[numpy.float64]

class IndexFingerKinematics:
    """管理食指4个旋转关节的参数和Screw Axis计算,基于URDF参数。"""

    def __init__(self, length_base_J1: float = 14, length_J1_J2: float = 17.9, length_J2_J3: float = 27.4847, length_J3_J4: float = 28.501, length_J4_tip: float = 28.06, thetalist: Sequence[float] = [0, 0, 0]) -> None: ...

    def get_S(self, joint_idx: int | None = None) -> _Array:
        """S_mat without an index, else entry joint_idx of S_cols."""

    def print_all_S(self) -> None:
        """Prints every screw axis."""

    @staticmethod
    def vec_to_so3(omg: ArrayLike) -> _Array:
        """The so(3) matrix of a 3-vector."""

    @staticmethod
    def vec_to_se3(V: ArrayLike) -> _Array:
        """The 4x4 se(3) matrix of a twist."""

    @staticmethod
    def so3_to_vec(so3mat: ArrayLike) -> _Array:
        """The 3-vector of an so(3) matrix."""

    @staticmethod
    def matrix_exp6(se3mat: ArrayLike) -> _Array:
        """The homogeneous transform exp(se3mat) of an se(3) matrix."""

def inverse_kinematics(HTM: _Array, l1: float = 17.9, l2: float = 27.4847, l3: float = 28.501, lbase: float = 14) -> tuple[numpy.float64, numpy.float64, numpy.float64]:
    """逆运动学求解函数"""

def main() -> None:
    """
    Runs the demonstration: the finger at (0, 0, 90) degrees and the inverse of its joint-4 frame.
    """
