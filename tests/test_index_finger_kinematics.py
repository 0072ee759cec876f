"""Index-finger screw-axis models of the velmoran and tavu hands: primitives,
model set-up, joint-limit clamp, forward kinematics and the closed-form inverse."""
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy.linalg import expm

from hand.velmoranhand import vh_global_kinematic as vh
from hand.tavuhand import tavuhand_global_kinematic as tavu
from helpers import SUBPROCESS_TIMEOUT

VH = vh.IndexFingerKinematics
TAVU = tavu.IndexFingerKinematics
FRAME_X_ROT = np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], dtype=float)


def chain_point(t1, t2, t3, l1, l2, l3, base=0.0):
    """Centre of joint 4 from plane geometry: joints 2 and 3 swing the links
    from +z towards +x, then joint 1 turns the finger plane about x."""
    t1, t2, t3 = np.radians([t1, t2, t3])
    x = l2 * np.sin(t2) + l3 * np.sin(t2 + t3)
    z = l1 + l2 * np.cos(t2) + l3 * np.cos(t2 + t3)
    return np.array([x, -np.sin(t1) * z, np.cos(t1) * z + base])


def pose(x, y, z):
    htm = np.eye(4)
    htm[:3, 3] = (x, y, z)
    return htm


@pytest.fixture
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


# --- primitives (the same four on both classes) -----------------------------

@pytest.fixture(params=[VH, TAVU], ids=["velmoran", "tavu"])
def cls(request):
    return request.param


def test_so3_maps(cls):
    expected = np.array([[0, -3, 2], [3, 0, -1], [-2, 1, 0]], dtype=float)
    for omg in ([1, 2, 3], np.array([[1], [2], [3]]), np.array([[1, 2, 3]]), (1, 2, 3, 99)):
        got = cls.vec_to_so3(omg)
        assert got.dtype == np.float64 and got.shape == (3, 3)
        np.testing.assert_array_equal(got, expected)
    back = cls.so3_to_vec(cls.vec_to_so3(omg=[0.5, -2, 7]))
    assert back.dtype == np.float64
    np.testing.assert_array_equal(back, [0.5, -2, 7])
    np.testing.assert_array_equal(
        cls.vec_to_se3([1, 2, 3, 4, 5, 6]),
        [[0, -3, 2, 4], [3, 0, -1, 5], [-2, 1, 0, 6], [0, 0, 0, 0]])


@pytest.mark.parametrize("twist, rotation, translation", [
    ((0, 0, 0, 0, 0, 0), np.eye(3), (0, 0, 0)),
    ((0, 0, 0, 1, 2, 3), np.eye(3), (1, 2, 3)),
    ((np.pi / 6, 0, 0, 0, 0, 0), [[1, 0, 0], [0, 0.8660254, -0.5], [0, 0.5, 0.8660254]], (0, 0, 0)),
    (np.pi / 2 * np.array([0, 1, 0, -17.9, 0, 0]), [[0, 0, 1], [0, 1, 0], [-1, 0, 0]], (-17.9, 0, 17.9)),
])
def test_matrix_exp6_worked_values(cls, twist, rotation, translation):
    t = cls.matrix_exp6(cls.vec_to_se3(twist))
    np.testing.assert_allclose(t[:3, :3], rotation, atol=1e-7)
    np.testing.assert_allclose(t[:3, 3], translation, atol=1e-9)
    np.testing.assert_array_equal(t[3], [0, 0, 0, 1])


def test_matrix_exp6_matches_matrix_exponential(cls):
    rng = np.random.default_rng(7)
    for _ in range(20):
        se3 = cls.vec_to_se3(rng.uniform(-3, 3, 6))
        np.testing.assert_allclose(cls.matrix_exp6(se3), expm(se3), atol=1e-10)


def test_matrix_exp6_reads_only_the_twist_entries(cls):
    se3 = cls.vec_to_se3([0.3, -0.2, 0.1, 1, 2, 3])
    messy = se3.copy()
    messy[3] = (7, 8, 9, 10)           # last row is never read
    messy[0, 0] = messy[2, 0] = 5      # only (2,1), (0,2), (1,0) of the rotation block count
    np.testing.assert_array_equal(cls.matrix_exp6(messy), cls.matrix_exp6(se3))
    np.testing.assert_array_equal(cls.matrix_exp6(messy[:3])[3], [0, 0, 0, 1])


def test_matrix_exp6_rotation_threshold(cls):
    general = cls.matrix_exp6(cls.vec_to_se3([1e-9, 0, 0, 1, 2, 3]))
    translation_only = cls.matrix_exp6(cls.vec_to_se3([0.9e-9, 0, 0, 1, 2, 3]))
    assert general[2, 1] == pytest.approx(1e-9, rel=1e-6)
    np.testing.assert_array_equal(translation_only[:3, :3], np.eye(3))
    np.testing.assert_array_equal(translation_only[:3, 3], [1, 2, 3])


@pytest.mark.parametrize("name, arg, error", [
    ("vec_to_so3", [1, 2], IndexError),
    ("vec_to_se3", [1, 2, 3, 4, 5], ValueError),
    ("so3_to_vec", [1, 2, 3], IndexError),
    ("so3_to_vec", np.zeros((2, 3)), IndexError),
    ("matrix_exp6", np.zeros(16), IndexError),
    ("matrix_exp6", np.zeros((4, 3)), IndexError),
    ("vec_to_so3", ["a", "b", "c"], TypeError),  # text is no number, whatever it spells
])
def test_primitives_refuse_bad_shapes(cls, name, arg, error):
    with pytest.raises(error):
        getattr(cls, name)(arg)


def test_primitives_take_one_argument_and_work_on_instances(cls):
    with pytest.raises(TypeError):
        cls.vec_to_so3()
    with pytest.raises(TypeError):
        cls.vec_to_so3([1, 2, 3], [4, 5, 6])
    np.testing.assert_array_equal(cls().vec_to_so3([1, 2, 3]), cls.vec_to_so3([1, 2, 3]))


def test_subclass_primitive_does_not_change_forward_kinematics(cls):
    class Odd(cls):
        @staticmethod
        def matrix_exp6(se3mat):
            return np.zeros((4, 4))

    np.testing.assert_array_equal(Odd(thetalist=[5, 20, 30]).T_end, cls(thetalist=[5, 20, 30]).T_end)


# --- velmoran model ---------------------------------------------------------

def test_velmoran_default_model(no_warnings):
    kin = VH()
    assert kin.lengths == [17.9, 27.4847, 28.501, 14, 28.06]
    assert type(kin.lengths[3]) is int
    assert kin.thetalist == [0, 0, 0, 0] and all(type(t) is np.float64 for t in kin.thetalist)
    np.testing.assert_array_equal(kin.Omega_hat, [[1, 0, 0], [0, 1, 0], [0, 1, 0], [0, 1, 0]])
    assert kin.Omega_hat.dtype.kind == "i"
    np.testing.assert_allclose(kin.q[:, 2], [0, 17.9, 45.3847, 73.8857])
    np.testing.assert_allclose(kin.S_mat, [[1, 0, 0, 0], [0, 1, 1, 1], [0, 0, 0, 0],
                                           [0, -17.9, -45.3847, -73.8857], [0, 0, 0, 0], [0, 0, 0, 0]])
    assert len(kin.S_cols) == 4 and all(c.shape == (6, 1) for c in kin.S_cols)
    np.testing.assert_array_equal(np.hstack(kin.S_cols), kin.S_mat)
    np.testing.assert_array_equal(np.hstack(kin.vhat_cols), kin.vhat.T)
    assert kin.Ms.shape == (5, 4, 4) and kin.Ms.dtype == np.float64
    np.testing.assert_array_equal(kin.Ms[0], np.eye(4))
    for entry, height in enumerate([17.9, 45.3847, 73.8857, 101.9457], start=1):
        np.testing.assert_allclose(kin.Ms[entry][:3, :3], FRAME_X_ROT)
        assert kin.Ms[entry][2, 3] == pytest.approx(height)
    for t, height in ((kin.T_three_joint_end, 87.8857), (kin.T_end, 115.9457)):
        np.testing.assert_allclose(t[:3, :3], FRAME_X_ROT, atol=1e-12)
        np.testing.assert_allclose(t[:3, 3], [0, 0, height], atol=1e-12)


@pytest.mark.parametrize("angles, three_rot, three_pos, end_rot, end_pos", [
    ([0, 0, 90], [[0, -1, 0], [0, 0, 1], [-1, 0, 0]], [28.501, 0, 59.3847],
     [[-1, 0, 0], [0, 0, 1], [0, 1, 0]], [28.501, 0, 31.3247]),
    ([20, 30, 45], None, [41.2722, -16.7860, 60.1192], None, [65.5729, -11.9875, 46.9353]),
])
def test_velmoran_forward_kinematics(angles, three_rot, three_pos, end_rot, end_pos):
    kin = VH(thetalist=angles)
    np.testing.assert_allclose(kin.T_three_joint_end[:3, 3], three_pos, atol=5e-5)
    np.testing.assert_allclose(kin.T_end[:3, 3], end_pos, atol=5e-5)
    if three_rot is not None:
        np.testing.assert_allclose(kin.T_three_joint_end[:3, :3], three_rot, atol=1e-12)
        np.testing.assert_allclose(kin.T_end[:3, :3], end_rot, atol=1e-12)
    np.testing.assert_allclose(kin.T_three_joint_end[:3, 3], chain_point(*angles, 17.9, 27.4847, 28.501, 14),
                               atol=1e-10)


def test_velmoran_lengths_reach_only_their_results():
    ref = VH(thetalist=[10, 20, 30])
    based = VH(length_base_J1=20, thetalist=[10, 20, 30])
    tipped = VH(length_J4_tip=40, thetalist=[10, 20, 30])
    for name in ("Omega_hat", "q", "vhat", "S_mat", "Ms"):
        np.testing.assert_array_equal(getattr(based, name), getattr(ref, name))
    for name in ("T_three_joint_end", "T_end"):
        delta = getattr(based, name) - getattr(ref, name)
        np.testing.assert_allclose(delta, np.pad([[6.0]], ((2, 1), (3, 0))), atol=1e-12)
    np.testing.assert_array_equal(tipped.Ms[:4], ref.Ms[:4])
    assert tipped.Ms[4][2, 3] == pytest.approx(ref.Ms[4][2, 3] + 11.94)
    np.testing.assert_array_equal(tipped.T_three_joint_end, ref.T_three_joint_end)
    assert not np.allclose(tipped.T_end, ref.T_end)


LIMIT_TEXT = {
    (1, "upper"): "关节1超出上界(30 > theta1 > -30)，已自动调整至最大值",
    (2, "upper"): "关节2超出上界(110 > theta2 > -40)，已自动调整至最大值",
    (2, "lower"): "关节2超出下界(110 > theta2 > -40)，已自动调整至最小值",
    (3, "upper"): "关节3超出上界(90 > theta3 > 0)，已自动调整至最大值",
    (3, "lower"): "关节3超出下界(90 > theta3 > 0)，已自动调整至最小值",
}


@pytest.mark.parametrize("cls", [VH, TAVU], ids=["velmoran", "tavu"])
@pytest.mark.parametrize("angles, texts, clamped", [
    ([40, 0, 0], [LIMIT_TEXT[1, "upper"]], [30, 0, 0]),
    ([30, 110, 90], [], [30, 110, 90]),
    ([-30, -40, 0], [], [-30, -40, 0]),
    ([-31, -41, -1], [None, LIMIT_TEXT[2, "lower"], LIMIT_TEXT[3, "lower"]], [-30, -40, 0]),
    ([0, 111, 120], [LIMIT_TEXT[2, "upper"], LIMIT_TEXT[3, "upper"]], [0, 110, 90]),
])
def test_joint_limit_clamp(cls, angles, texts, clamped):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kin = cls(thetalist=angles)
    assert len(caught) == len(texts)
    for w, text in zip(caught, texts):
        assert w.category is UserWarning
        if text is None:
            assert str(w.message).startswith("关节1超出下界")
        else:
            assert str(w.message) == text
    np.testing.assert_allclose(kin.thetalist[:3], np.radians(clamped), rtol=0, atol=1e-15)
    if cls is VH:
        # Joint 4 keeps the requested third angle, also when joint 3 was clamped.
        assert kin.thetalist[3] == np.radians(angles[2])


def test_velmoran_joint4_enters_unclamped():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kin = VH(thetalist=[0, 0, 120])
    s = kin.S_cols
    expected = np.eye(4)
    for col, angle in zip(s, np.radians([0, 0, 90, 120])):
        expected = expected @ expm(VH.vec_to_se3(col.ravel() * angle))
    expected = expected @ kin.Ms[4]
    expected[2, 3] += 14
    np.testing.assert_allclose(kin.T_end, expected, atol=1e-10)


@pytest.mark.parametrize("cls", [VH, TAVU], ids=["velmoran", "tavu"])
def test_thetalist_handling(cls, no_warnings):
    given = [0, 0, 90, 45]
    kin = cls(thetalist=given)
    assert given == [0, 0, 90, 45]
    assert kin.thetalist[2] == np.radians(90) and len(kin.thetalist) == (4 if cls is VH else 3)
    if cls is VH:
        assert kin.thetalist[3] == np.radians(90)
    with pytest.raises(IndexError):
        cls(thetalist=[1, 2])
    assert cls().thetalist == [0] * len(kin.thetalist)


def test_state_is_read_at_each_call():
    kin = VH()
    kin.thetalist = [np.radians(20), np.radians(30), np.radians(45), np.radians(45)]
    kin._forwardKinematics()
    np.testing.assert_allclose(kin.T_three_joint_end, VH(thetalist=[20, 30, 45]).T_three_joint_end, atol=1e-12)
    home = kin.Ms.copy()
    kin.thetalist = [0.1]          # no joint for the three-joint pose: Ms must stay as it is
    kin._forwardKinematics()
    np.testing.assert_array_equal(kin.Ms, home)


def test_constructor_runs_overridden_steps():
    calls = []

    class Traced(VH):
        def _warning(self):
            calls.append("_warning")
            super()._warning()

        def _forwardKinematics(self):
            calls.append("_forwardKinematics")
            super()._forwardKinematics()

    Traced()
    assert calls == ["_warning", "_forwardKinematics"]


def test_get_s_and_print_all_s(capsys):
    kin = VH()
    assert kin.get_S() is kin.S_mat and kin.get_S(None) is kin.S_mat
    assert kin.get_S(0) is kin.S_cols[0]
    np.testing.assert_array_equal(kin.get_S(-1).ravel(), [0, 1, 0, -73.8857, 0, 0])
    assert kin.get_S(slice(0, 2)) == kin.S_cols[:2]
    with pytest.raises(IndexError):
        kin.get_S(4)
    with pytest.raises(TypeError):
        kin.get_S(1.0)
    kin.print_all_S()
    out = capsys.readouterr().out
    blocks = out.split("\n\n")
    assert [b.splitlines()[0] for b in blocks if b] == [f"Joint {i} S =" for i in range(1, 5)]
    assert blocks[0] == "Joint 1 S =\n" + str(kin.S_cols[0])


def test_constructor_argument_errors():
    with pytest.raises(TypeError):
        VH(1, 2, 3, 4, 5, [0, 0, 0], 7)
    with pytest.raises(TypeError):
        VH(length_J5=3)
    with pytest.raises(TypeError):
        VH(length_J1_J2="long")


# --- closed-form inverse -----------------------------------------------------

@pytest.mark.parametrize("angles", [(10, 20, 30), (-15, 40, 60), (20, 30, 45), (0, -30, 10), (5, 100, 80)])
def test_velmoran_round_trip(angles):
    htm = VH(thetalist=list(angles)).T_three_joint_end
    np.testing.assert_allclose(vh.inverse_kinematics(htm), angles, atol=1e-9)


@pytest.mark.parametrize("target, expected", [
    ((0, 0, 87.8857), (0.0, 0.0, 0.0)),          # stretched default finger
    ((0, 0, 87.8858), (0.0, 0.0, 0.0)),          # just out of reach: straight up
    ((50, 0, 114), (0.0, 31.34, 0.0)),           # far targets point the straight finger
    ((-50, 0, 114), (0.0, -31.34, 0.0)),
    ((0, 0, 80), (0.0, -31.40, 61.57)),          # on the axis above joint 2
])
def test_velmoran_inverse_worked_targets(target, expected):
    got = vh.inverse_kinematics(pose(*target))
    assert type(got) is tuple and all(type(a) is np.float64 for a in got)
    np.testing.assert_allclose(got, expected, atol=0.01)
    assert np.signbit(got[0])  # joint 1 of a target in the finger plane is -0.0


def test_velmoran_inverse_on_the_axis_goes_back_to_the_target():
    angles = vh.inverse_kinematics(pose(0, 0, 80))
    np.testing.assert_allclose(VH(thetalist=list(angles)).T_three_joint_end[:3, 3], [0, 0, 80], atol=1e-9)


def test_velmoran_stretched_rule_only_on_the_axis():
    # Other link lengths, the target at the fixed stretched height but off the axis.
    l1, l2, l3 = 10.0, 30.0, 40.0
    angles = vh.inverse_kinematics(pose(20, 0, 73.8857 + 14), l1, l2, l3)
    assert angles[1] != 0
    np.testing.assert_allclose(chain_point(*angles, l1, l2, l3), [20, 0, 73.8857], atol=1e-9)


def test_inverse_joint1_sign():
    assert vh.inverse_kinematics(pose(0, 10, 50))[0] < 0
    assert vh.inverse_kinematics(pose(0, 10, -50))[0] > 0


@pytest.mark.parametrize("angles", [(-10, 86, 47), (15, 30, 60), (0, -20, 30)])
def test_tavu_round_trip(angles):
    htm = TAVU(thetalist=list(angles)).T_end
    np.testing.assert_allclose(tavu.inverse_kinematics(htm), angles, atol=1e-9)
    np.testing.assert_allclose(htm[:3, 3], chain_point(*angles, 14, 49.01, 30), atol=1e-10)


def test_tavu_inverse_of_the_stretched_finger_has_no_special_case():
    np.testing.assert_allclose(tavu.inverse_kinematics(pose(0, 0, 93.01)), (0, 0, 0), atol=1e-6)
    # A velmoran-sized stretch means nothing to the tavu function.
    angles = tavu.inverse_kinematics(pose(0, 0, 73.8857))
    np.testing.assert_allclose(TAVU(thetalist=list(angles)).T_end[:3, 3], [0, 0, 73.8857], atol=1e-9)


@pytest.mark.parametrize("htm", [
    pose(10, -5, 60).astype(np.int64),
    pose(10, -5, 60).T.copy().T,       # Fortran order
    np.asfortranarray(np.pad(pose(10, -5, 60), ((0, 1), (0, 1)))),
])
def test_inverse_reads_any_indexable_array(htm):
    expected = vh.inverse_kinematics(pose(10, -5, 60))
    assert vh.inverse_kinematics(htm) == expected


def test_inverse_errors_and_degenerate_target():
    with pytest.raises(TypeError):
        vh.inverse_kinematics([[1, 0, 0, 0]] * 4)     # a list cannot be indexed by (row, column)
    with pytest.raises(TypeError):
        vh.inverse_kinematics()
    with pytest.raises(TypeError):
        tavu.inverse_kinematics(np.eye(4), lbase=14)
    with pytest.raises(IndexError):
        vh.inverse_kinematics(np.eye(3))
    # The centre of joint 2 itself has no direction: refused rather than NaN angles.
    with pytest.raises(ValueError, match="HTM's position gives joint angles that are not finite"):
        vh.inverse_kinematics(pose(0, 0, 31.9))


def test_inverse_kinematics_documentation():
    assert vh.inverse_kinematics.__doc__ == (
        "inverse_kinematics(HTM, l1=17.9, l2=27.4847, l3=28.501, lbase=14)\n\n逆运动学求解函数")
    assert tavu.inverse_kinematics.__doc__ == "inverse_kinematics(HTM, l1=14, l2=49.01, l3=30)\n\n逆运动学求解函数"
    assert VH.__doc__ == "\n    管理食指4个旋转关节的参数和Screw Axis计算,基于URDF参数。\n    "
    assert VH.__bases__ == (object,) and TAVU.__bases__ == (object,)


# --- tavu model --------------------------------------------------------------

def test_tavu_default_model(no_warnings):
    kin = TAVU()
    assert kin.lengths == [14, 49.01, 30]
    assert kin.thetalist == [0, 0, 0]
    np.testing.assert_allclose(kin.S_mat, [[1, 0, 0], [0, 1, 1], [0, 0, 0], [0, -14, -63.01], [0, 0, 0], [0, 0, 0]])
    np.testing.assert_allclose(kin.get_S(2).ravel(), [0, 1, 0, -63.01, 0, 0])
    with pytest.raises(IndexError):
        kin.get_S(3)
    np.testing.assert_array_equal(kin.Ms[4], np.zeros((4, 4)))
    assert kin.Ms[3][2, 3] == pytest.approx(93.01)
    np.testing.assert_allclose(kin.T_end, kin.Ms[3], atol=1e-12)
    assert not hasattr(kin, "T_three_joint_end")


def test_tavu_forward_kinematics_and_unused_tip():
    kin = TAVU(thetalist=[0, 90, 0])
    np.testing.assert_allclose(kin.T_end[:3, :3], [[0, -1, 0], [0, 0, 1], [-1, 0, 0]], atol=1e-12)
    np.testing.assert_allclose(kin.T_end[:3, 3], [79.01, 0, 14], atol=1e-12)
    np.testing.assert_array_equal(TAVU(length_J4_tip="not a number", thetalist=[0, 90, 0]).T_end, kin.T_end)
    longer = TAVU(length_J3_J4=40, thetalist=[0, 90, 0])
    assert longer.lengths == [14, 49.01, 40]
    np.testing.assert_array_equal(longer.Ms[:3], kin.Ms[:3])
    with pytest.raises(TypeError):
        TAVU(length_base_J1=14)
    with pytest.raises(TypeError):
        TAVU(1, 2, 3, 4, [0, 0, 0], 6)


def test_tavu_demonstration_attributes():
    assert list(vars(tavu))[-8:] == ["compute_joint_angle_4", "np", "warnings", "IndexFingerKinematics",
                                     "inverse_kinematics", "kin", "HTM", "thetas"]
    np.testing.assert_allclose(tavu.HTM, [[-0.681998, -0.731354, 0, 70.831225],
                                          [-0.126998, 0.118428, 0.984808, -0.528096],
                                          [-0.720243, 0.671637, -0.173648, -2.994984],
                                          [0, 0, 0, 1]], atol=1e-6)
    np.testing.assert_allclose(tavu.thetas, (-10, 86, 47), atol=1e-9)
    from hand.tavuhand.passive_joint_kinematics import compute_joint_angle_4
    assert tavu.compute_joint_angle_4 is compute_joint_angle_4


# --- loading and the programs -------------------------------------------------

def run_python(code):
    return subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT, check=True).stdout


def test_tavu_import_prints_the_demonstration_once():
    out = run_python("import hand.tavuhand.tavuhand_global_kinematic\n"
                     "import importlib, hand.tavuhand.tavuhand_global_kinematic as m\n"
                     "importlib.import_module('hand.tavuhand.tavuhand_global_kinematic')\n")
    lines = out.splitlines()
    assert len(lines) == 5
    assert lines[0].startswith("[[-0.68199836") and lines[3].endswith("1.        ]]")
    assert lines[4].startswith("(np.float64(-10.0") and lines[4].count("np.float64(") == 3


def test_velmoran_import_is_silent_and_main_demonstrates():
    out = run_python("import hand.velmoranhand.vh_global_kinematic as m\n"
                     "print(sorted(k for k in vars(m) if not k.startswith('__')))\n"
                     "import sys; sys.argv[1:] = ['ignored']\n"
                     "m.main()\n"
                     "print(m.HTM_three is m.kin.T_three_joint_end, m.HTM is m.kin.T_end)\n")
    lines = out.splitlines()
    assert lines[0] == str(sorted(["np", "warnings", "IndexFingerKinematics", "inverse_kinematics", "main"]))
    assert len(lines) == 11
    three = np.array([[float(v) for v in line.strip(" []").split()] for line in lines[1:5]])
    end = np.array([[float(v) for v in line.strip(" []").split()] for line in lines[5:9]])
    np.testing.assert_allclose(three, vh.IndexFingerKinematics(thetalist=[0, 0, 90]).T_three_joint_end, atol=1e-7)
    np.testing.assert_allclose(end[:3, 3], [28.501, 0, 31.3247], atol=1e-7)
    assert lines[9].startswith("(np.float64(-0.0), np.float64(") and "np.float64(90.0)" in lines[9]
    assert lines[10] == "True True"


# ---------------------------------------------------------------------------
# Values that are not finite

NOT_FINITE = [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")]


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("arg, call", [
    ("HTM", lambda b: vh.inverse_kinematics(pose(0, b, 60))),
    ("HTM", lambda b: tavu.inverse_kinematics(pose(b, 0, 60))),
    ("HTM", lambda b: tavu.inverse_kinematics(np.array(pose(0, 0, b), dtype=object))),
    ("l1", lambda b: vh.inverse_kinematics(pose(0, 0, 60), l1=b)),
    ("l3", lambda b: tavu.inverse_kinematics(pose(0, 0, 60), l3=b)),
    ("lbase", lambda b: vh.inverse_kinematics(pose(0, 0, 60), lbase=b)),
    ("thetalist", lambda b: VH(thetalist=[0, b, 0])),
    ("thetalist", lambda b: TAVU(thetalist=[b, 0, 0])),
    ("length_J2_J3", lambda b: VH(length_J2_J3=b)),
    ("length_base_J1", lambda b: VH(length_base_J1=b)),
    ("length_J3_J4", lambda b: TAVU(length_J3_J4=b)),
])
def test_values_that_are_not_finite_are_refused(arg, call, bad, text):
    with pytest.raises(ValueError, match=f"^{arg} must be finite, not {text}$"):
        call(bad)


@pytest.mark.parametrize("cls", [VH, TAVU], ids=["velmoran", "tavu"])
def test_forward_kinematics_refuses_a_joint_angle_that_is_not_finite(cls):
    finger = cls()
    finger.thetalist[1] = np.nan
    with pytest.raises(ValueError, match="^thetalist must be finite, not nan$"):
        finger._forwardKinematics()
