class IndexFingerKinematics:
    """管理食指4个旋转关节的参数和Screw Axis计算,基于URDF参数。"""

    def __init__(self, length_base_J1: object | None = 14, length_J1_J2: object | None = 17.9, length_J2_J3: object | None = 27.4847, length_J3_J4: object | None = 28.501, length_J4_tip: object | None = 28.06, thetalist: object | None = [0, 0, 0]) -> None: ...

    def get_S(self, joint_idx: object | None = None) -> object:
        """S_mat without an index, else entry joint_idx of S_cols."""

    def print_all_S(self) -> None:
        """Prints every screw axis."""

    @staticmethod
    def vec_to_so3(omg: object | None) -> object:
        """The so(3) matrix of a 3-vector."""

    @staticmethod
    def vec_to_se3(V: object | None) -> object:
        """The 4x4 se(3) matrix of a twist."""

    @staticmethod
    def so3_to_vec(so3mat: object | None) -> object:
        """The 3-vector of an so(3) matrix."""

    @staticmethod
    def matrix_exp6(se3mat: object | None) -> object:
        """The homogeneous transform exp(se3mat) of an se(3) matrix."""

def inverse_kinematics(HTM, l1=17.9, l2=27.4847, l3=28.501, lbase=14):
    """逆运动学求解函数"""

def main() -> None:
    """
    Runs the demonstration: the finger at (0, 0, 90) degrees and the inverse of its joint-4 frame.
    """
