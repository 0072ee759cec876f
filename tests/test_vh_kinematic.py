"""hand.velmoranhand.vh_kinematic: finger kinematics, inverse solvers, admittance steps."""
import logging
import math
import subprocess
import sys

import numpy as np
import pytest

from hand.velmoranhand import vh_kinematic as vk
from helpers import SUBPROCESS_TIMEOUT

LOGGER = "hand.velmoranhand.vh_kinematic"
PI = math.pi


@pytest.fixture
def model():
    return vk.VH_ModifiedKinematics()


@pytest.fixture
def info_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


# ---------------------------------------------------------------------------
# Independent numpy references: the chain built from elementary motions.

def rot(axis, angle):
    c, s = math.cos(angle), math.sin(angle)
    m = np.eye(4)
    i, j = {"x": (1, 2), "y": (2, 0), "z": (0, 1)}[axis]
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m


def trans(x, y, z):
    m = np.eye(4)
    m[:3, 3] = (x, y, z)
    return m


BASE = np.array([[0, 0, 1, 0], [0, -1, 0, 0], [1, 0, 0, 14], [0, 0, 0, 1]], dtype=float)
A = [0.0, 17.9, 27.4847, 28.501]
ALPHA = [0.0, PI / 2, 0.0, 0.0]
TOOL = trans(10, 0, 0)


def ref_frames(q):
    """Joint frame poses: each step a twist about x, a shift along x, a turn about z."""
    P, frames = BASE.copy(), []
    for k in range(4):
        P = P @ rot("x", ALPHA[k]) @ trans(A[k], 0, 0) @ rot("z", q[k])
        frames.append(P)
    return frames


def flange(q):
    return ref_frames(q)[-1]


def tool_point(q):
    return (flange(q) @ TOOL)[:3, 3]


def numeric_jacobian(position, q, moves, h=1e-6):
    """Central differences of a point position; `moves` lists the joints moved together per column."""
    q = np.asarray(q, dtype=float)
    cols = []
    for joints in moves:
        d = np.zeros(4)
        d[list(joints)] = h
        cols.append((position(q + d) - position(q - d)) / (2 * h))
    return np.array(cols).T


def angular_jacobian(q, h=1e-6):
    """Angular velocity columns from the rotation change of the flange frame."""
    cols = []
    for k in range(4):
        d = np.zeros(4)
        d[k] = h
        dR = (flange(np.add(q, d))[:3, :3] - flange(np.subtract(q, d))[:3, :3]) / (2 * h)
        W = dR @ flange(q)[:3, :3].T
        cols.append([W[2, 1], W[0, 2], W[1, 0]])
    return np.array(cols).T


# ---------------------------------------------------------------------------
# Module face.

def test_module_binds_its_names():
    assert vk.np is np
    assert vk.logging is logging
    from scipy import linalg
    assert vk.pinv is linalg.pinv and vk.svd is linalg.svd
    assert vk.logger is logging.getLogger(LOGGER)
    assert vk.PI == np.pi


def test_import_prints_nothing_and_needs_scipy():
    plain = subprocess.run([sys.executable, "-c", "import hand.velmoranhand.vh_kinematic"],
                           capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
    assert plain.returncode == 0 and plain.stdout == ""
    no_scipy = subprocess.run(
        [sys.executable, "-c",
         "import sys; sys.modules['scipy'] = None; import hand.velmoranhand.vh_kinematic"],
        capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
    assert no_scipy.returncode != 0 and "ImportError" in no_scipy.stderr


# ---------------------------------------------------------------------------
# Closed form.

def test_vh_fk_at_zero():
    T01, T02, T03, t_end = vk.vh_fk(0, 0, 0)
    for T in (T01, T02, T03):
        assert T.shape == (4, 4) and T.dtype == np.float64
    np.testing.assert_allclose(T01, BASE, atol=1e-12)
    assert t_end.shape == (4, 1) and t_end.dtype == np.float64
    np.testing.assert_allclose(t_end[:, 0], [0, 0, 87.8857, 1], atol=1e-9)


@pytest.mark.parametrize("q", [(0.3, 0.5, 0.7), (-0.5, 1.0, 1.2), (1.2, -0.2, 2.5), (-2.0, 2.0, 0.1)])
def test_vh_fk_matches_the_chain(q):
    frames = ref_frames([*q, 0.0])
    T01, T02, T03, t_end = vk.vh_fk(*q)
    for got, want in zip((T01, T02, T03), frames):
        np.testing.assert_allclose(got, want, atol=1e-9)
    np.testing.assert_allclose(t_end[:3, 0], frames[3][:3, 3], atol=1e-9)


@pytest.mark.parametrize("q", [(0.3, 0.5, 0.7), (0.0, 0.0, 0.0001), (-1.0, 1.5, 0.2),
                               (2.5, -0.5, 1.0), (-0.5, 1.0, 1.2), (0.4, 1.2, 1.5)])
def test_vh_ik_round_trip(q):
    t_end = vk.vh_fk(*q)[3]
    got = vk.vh_ik(t_end)
    assert isinstance(got, tuple) and len(got) == 3 and all(type(v) is float for v in got)
    np.testing.assert_allclose(got, q, atol=1e-9)


def test_vh_ik_behind_the_base_plane_keeps_its_quadrant():
    # The radial reach of this pose is negative: the tip must come back where it was.
    t_end = vk.vh_fk(-0.5, 1.0, 1.2)[3]
    q = vk.vh_ik(t_end)
    np.testing.assert_allclose(vk.vh_fk(*q)[3], t_end, atol=1e-9)


def test_vh_ik_mirrors_a_negative_theta3():
    q = vk.vh_ik(vk.vh_fk(0, 0.5, -0.4)[3])
    np.testing.assert_allclose(q, (0, 0.0926, 0.4), atol=1e-4)
    np.testing.assert_allclose(vk.vh_fk(*q)[3], vk.vh_fk(0, 0.5, -0.4)[3], atol=1e-9)


def test_vh_ik_near_the_stretched_finger():
    q = vk.vh_ik(np.array([[0.0], [0.0], [87.88], [1.0]]))
    assert abs(q[0]) < 1e-12 and q[2] < 0.1


@pytest.mark.parametrize("point, message", [
    ((0, 0, 200), "cos(β) 超出 [-1, 1]，目标点不可达"),
    ((0, 0, 32.5), "cos(β) 超出 [-1, 1]，目标点不可达"),
    ((0, 0, 31.9), "cos(β) 超出 [-1, 1]，目标点不可达"),  # joint 2 itself: H = 0
    ((0, 0, 32.92), "theta2 超出 [-30, 180]"),
    (tuple(vk.vh_fk(0, -0.6, 0.2)[3][:3, 0]), "theta2 超出 [-30, 180]"),
    ((float("nan"), 0, 60), "t_end must be finite, not nan"),
])
def test_vh_ik_errors(point, message):
    with pytest.raises(ValueError) as err:
        vk.vh_ik(np.array(point, dtype=float).reshape(3, 1))
    assert str(err.value) == message


def test_vh_ik_reads_only_column_0():
    wide = np.hstack([vk.vh_fk(0.2, 0.4, 0.6)[3], np.full((4, 2), np.nan)])
    np.testing.assert_allclose(vk.vh_ik(wide), (0.2, 0.4, 0.6), atol=1e-9)
    with pytest.raises(IndexError):
        vk.vh_ik(np.array([1.0, 2.0, 60.0]))


@pytest.mark.parametrize("q, lengths", [
    ((0, 0, 0), (42.1338, 42.1338, 54.4674)),
    ((0.2, 0, 0), (41.1948, 42.9845, 54.4674)),
    ((-0.2, 0, 0), (42.9845, 41.1948, 54.4674)),
    ((0, 0.5, 0.5), (38.0333, 38.0333, 45.3243)),
    ((0, 1.0, 1.0), (32.8627, 32.8627, 34.5839)),
])
def test_vh_rope_calc(q, lengths):
    got = vk.vh_rope_calc(*q)
    assert all(type(v) is float for v in got)
    np.testing.assert_allclose(got, lengths, atol=1e-4)


def test_vh_rope_calc_symmetries():
    for t1, t2, t3 in np.random.default_rng(1).uniform(-1.5, 1.5, (20, 3)):
        L, R, M = vk.vh_rope_calc(t1, t2, t3)
        L_m, R_m, M_m = vk.vh_rope_calc(-t1, t2, t3)
        assert L == pytest.approx(R_m) and R == pytest.approx(L_m) and M == pytest.approx(M_m)
        assert M == pytest.approx(vk.vh_rope_calc(0.0, t2, t3)[2])


# ---------------------------------------------------------------------------
# Model attributes and frame utilities.

def test_fresh_model(model):
    assert model.joints_num == 4
    assert model.L1 == 14 and type(model.L1) is int
    assert (model.L2, model.L3, model.L4) == (17.9, 27.4847, 28.501)
    np.testing.assert_array_equal(model._a, [0.0, 17.9, 27.4847, 28.501])
    np.testing.assert_allclose(model._alpha, [0, PI / 2, 0, 0])
    assert model._theta_offset.dtype.kind == "i" and model._d.dtype.kind == "i"
    assert not model._theta_offset.any() and not model._d.any()
    assert model.T_tool.dtype.kind == "i"
    np.testing.assert_array_equal(model.T_tool, TOOL)
    assert model.joint_limit_params == {
        "joint1": (-2.618, 2.618), "joint2": (0, 3.14), "joint3": (-2.967, 0),
        "joint4": (-1.745, 1.745), "joint5": (-1.22, 1.22), "joint6": (-2.0944, 2.0944)}


def test_handed_out_arrays_cannot_be_written_in_place(model):
    with pytest.raises(ValueError):
        model._a[1] = 20.0
    model.T_tool = trans(20, 0, 0)
    np.testing.assert_allclose(model.mdh_forward_with_tool([0, 0, 0, 0])[0][:3, 3], [0, 0, 107.8857])


def test_set_mdh_params_longer_chain(model, info_log):
    model.set_mdh_params([0, 17.9, 27.4847, 28.501, 5, 5], [0, PI / 2, 0, 0, 0, 0],
                         [0] * 6, [0] * 6)
    assert model.joints_num == 6
    assert model._theta_offset.dtype.kind == "i" and model._a.dtype == np.float64
    assert model.mdh_forward([0] * 6)[0][:3, 3] == pytest.approx([0, 0, 97.8857])
    assert model.joint_limit([0, 0, 0, 0, 1.3, 0]) is False
    assert "Joint joint5 out of limits: 1.3 not in (-1.22, 1.22)" in info_log.messages
    model.set_mdh_params([0] * 7, [0] * 7, [0] * 7, [0] * 7)
    assert model.joint_limit([0, 0, 0, 0, 0, 0, 9.0 - 2 * PI]) is True


def test_three_joint_chain_reaches_the_target(model):
    model.set_mdh_params([0, 17.9, 27.4847], [0, PI / 2, 0], [0, 0, 0], [0, 0, 0])
    q = (0.3, 0.5, 0.4)
    success, q_goal = model.mdh_inverse(model.mdh_forward(q)[0])
    assert success and q_goal.shape == (3,)
    np.testing.assert_allclose(model.mdh_forward(q_goal)[0][:3, 3], model.mdh_forward(q)[0][:3, 3],
                               atol=1e-6)
    model.set_mdh_params([0, 17.9], [0, PI / 2], [0, 0], [0, 0])
    with pytest.raises(IndexError):
        model.mdh_inverse(np.eye(4))
    with pytest.raises(ValueError):
        model.set_mdh_params([0] * 17, [0] * 17, [0] * 17, [0] * 17)


def test_unequal_parameter_arrays_fail_when_used(model):
    model.set_mdh_params([0, 1, 2, 3, 4], [0] * 4, [0] * 4, [0] * 4)
    with pytest.raises(IndexError):
        model.mdh_forward([0] * 5)


@pytest.mark.parametrize("angle, expected", [
    (PI, PI), (-PI, -PI), (3 * PI / 2, -PI / 2), (7, 7 - 2 * PI), (-7, -7 + 2 * PI),
    (0.5, 0.5), (20 * PI + 0.25, 0.25),
])
def test_normalize_angle(model, angle, expected):
    assert model.normalize_angle(angle) == pytest.approx(expected, abs=1e-12)


def test_normalize_angle_special_values(model):
    assert math.isnan(model.normalize_angle(float("nan")))
    big = model.normalize_angle(1e300)
    assert -PI <= big <= PI
    huge = model.normalize_angle(1e12)
    assert -PI <= huge <= PI and math.cos(huge) == pytest.approx(math.cos(1e12), abs=1e-3)
    for inf in (float("inf"), float("-inf")):
        with pytest.raises(ValueError):
            model.normalize_angle(inf)


def test_normalize_joints(model):
    out = model.normalize_joints(v for v in (7.0, -7.0, 0.5))
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, [7 - 2 * PI, -7 + 2 * PI, 0.5])


def unaligned(values):
    """A float64 array whose data starts one byte off an eight-byte boundary."""
    raw = np.zeros(len(values) * 8 + 1, dtype=np.uint8)
    a = raw[1:].view(np.float64)
    a[:] = values
    return a


def readonly(values):
    a = np.array(values)
    a.setflags(write=False)
    return a


# Every kind of array a host hands in, each read as the list of its numbers.
ANGLE_ARRAYS = [
    pytest.param(np.array, id="float64"),
    pytest.param(lambda v: np.array(v).astype(">f8"), id="big-endian"),
    pytest.param(lambda v: np.array(v, dtype=np.float32), id="float32"),
    pytest.param(lambda v: np.round(np.array(v) * 10).astype(np.int64), id="int64"),
    pytest.param(lambda v: np.repeat(np.array(v), 3)[::3], id="strided"),
    pytest.param(lambda v: np.array(v[::-1])[::-1], id="reversed"),
    pytest.param(lambda v: np.array([v, v]).T[:, 1], id="column"),
    pytest.param(unaligned, id="unaligned"),
    pytest.param(readonly, id="read-only"),
    pytest.param(lambda v: [np.float64(x) for x in v], id="list-of-scalars"),
    pytest.param(lambda v: memoryview(np.array(v)), id="memoryview"),
]


@pytest.mark.parametrize("make", ANGLE_ARRAYS)
@pytest.mark.parametrize("method", ["mdh_forward", "mdh_jacobian0", "mdh_jacobian0_with_tool",
                                    "normalize_joints", "apply_joint_limits", "joint_limit"])
def test_array_arguments_read_as_their_numbers(model, make, method):
    values = [3.5, -4.0, 0.2, 7.0]
    arg = make(values)
    numbers = [float(x) for x in np.asarray(arg).reshape(-1)]
    assert_same(getattr(model, method)(arg), getattr(model, method)(numbers))


def assert_same(got, expected):
    """Equal results, element by element through tuples and lists of arrays."""
    if isinstance(expected, (tuple, list)):
        assert type(got) is type(expected) and len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_same(g, e)
    else:
        assert type(got) is type(expected)
        np.testing.assert_array_equal(got, expected)
        assert getattr(got, "dtype", None) == getattr(expected, "dtype", None)


@pytest.mark.parametrize("joints, error, message", [
    (np.array(3.0), TypeError, "iteration over a 0-d array"),
    (np.zeros((4, 1)), ValueError, "joints must be a one-dimensional sequence of numbers"),
])
def test_normalize_joints_refuses_arrays_that_are_no_angle_list(model, joints, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        model.normalize_joints(joints)


@pytest.mark.parametrize("joints, result, line", [
    ([0, 0, 0, 0], True, None),
    ([0, -0.1, 0, 0], False, "Joint joint2 out of limits: -0.1 not in (0, 3.14)"),
    ([0, 3.2, 0, 0], False, f"Joint joint2 out of limits: {3.2 - 2 * PI} not in (0, 3.14)"),
    ([3.0, 0, 0, 0], False, "Joint joint1 out of limits: 3.0 not in (-2.618, 2.618)"),
    ([0, 1, -3.0, 0], False, "Joint joint3 out of limits: -3.0 not in (-2.967, 0)"),
])
def test_joint_limit(model, info_log, joints, result, line):
    assert model.joint_limit(joints) is result
    assert info_log.messages == ([line] if line else [])


def test_joint_limit_counts_angles(model):
    with pytest.raises(ValueError) as err:
        model.joint_limit([0, 0, 0])
    assert str(err.value) == "Expected 4 joint angles, got 3."


def test_rotation_and_translate(model):
    Rz = model.rotation("z", PI / 2)
    np.testing.assert_allclose(Rz @ [1, 0, 0, 1], [0, 1, 0, 1], atol=1e-12)
    for axis in "xyz":
        np.testing.assert_allclose(model.rotation(axis, 0.7), rot(axis, 0.7), atol=1e-15)
    for other in ("X", "w", 1):
        np.testing.assert_array_equal(model.rotation(other, 0.7), np.eye(4))
    np.testing.assert_array_equal(model.translate([1, 2, 3]), trans(1, 2, 3))
    np.testing.assert_array_equal(model.translate((1, 2, 3, 4)), trans(1, 2, 3))


def test_tr2diff(model):
    T = ref_frames([0.3, 0.5, 0.4, 0.4])[3]
    np.testing.assert_array_equal(model.tr2diff(T, T), np.zeros(6))
    np.testing.assert_allclose(model.tr2diff(np.eye(4), trans(1, 2, 3)), [1, 2, 3, 0, 0, 0])
    np.testing.assert_allclose(model.tr2diff(np.eye(4), rot("z", 0.3)),
                               [0, 0, 0, 0, 0, math.sin(0.3)], atol=1e-15)
    small = trans(1, -1, 2) @ rot("x", 1e-4) @ rot("y", -2e-4)
    np.testing.assert_allclose(model.tr2diff(np.eye(4), small)[3:], [1e-4, -2e-4, 0], atol=1e-8)


# ---------------------------------------------------------------------------
# Forward kinematics and Jacobians.

@pytest.mark.parametrize("q", [(0, 0, 0, 0), (0.3, 0.5, 0.4, 0.4), (-1.2, 2.0, -0.7, 0.9),
                               (2.8, -2.5, 3.0, -3.0)])
def test_mdh_forward_matches_reference(model, q):
    T, T_list, A_list = model.mdh_forward(list(q))
    frames = ref_frames(q)
    np.testing.assert_allclose(T, frames[3], atol=1e-9)
    assert len(T_list) == 4 and len(A_list) == 4
    for k in range(4):
        np.testing.assert_allclose(T_list[k], frames[k], atol=1e-9)
    P = BASE.copy()
    for A_k in A_list:
        P = P @ A_k
    np.testing.assert_allclose(P, T, atol=1e-9)
    T_tool = model.mdh_forward_with_tool(np.array(q))[0]
    np.testing.assert_allclose(T_tool, frames[3] @ TOOL, atol=1e-9)


def test_forward_worked_values(model):
    T = model.mdh_forward([0, 0, 0, 0])[0]
    np.testing.assert_allclose(T[:3, :3], [[0, 1, 0], [0, 0, 1], [1, 0, 0]], atol=1e-12)
    np.testing.assert_allclose(T[:3, 3], [0, 0, 87.8857], atol=1e-9)
    np.testing.assert_allclose(model.mdh_forward_with_tool([0, 0, 0, 0])[0][:3, 3],
                               [0, 0, 97.8857], atol=1e-9)
    q = (0.3, 0.5, 0.4, 0.4)
    np.testing.assert_allclose(model.mdh_forward(q)[0][:3, 3],
                               [35.502467, -17.653372, 71.068553], atol=1e-6)
    np.testing.assert_allclose(model.mdh_forward_with_tool(q)[0][:3, 3],
                               [45.138049, -18.443885, 73.624067], atol=1e-6)


def test_forward_joint_4_and_extra_entries(model):
    T_a, T_list, _ = model.mdh_forward([0.3, 0.5, 0.4, 0.4, 99.0])
    T_b = model.mdh_forward([0.3, 0.5, 0.4, 1.0])[0]
    np.testing.assert_allclose(T_a[:3, 3], T_b[:3, 3], atol=1e-12)
    assert not np.allclose(T_a[:3, :3], T_b[:3, :3])
    assert not np.allclose(model.mdh_forward_with_tool([0.3, 0.5, 0.4, 0.4])[0][:3, 3],
                           model.mdh_forward_with_tool([0.3, 0.5, 0.4, 1.0])[0][:3, 3])
    np.testing.assert_array_equal(T_list[3], T_a)
    T_list[3][0, 3] = 1000.0
    assert T_a[0, 3] != 1000.0
    with pytest.raises(IndexError):
        model.mdh_forward([0.1, 0.2, 0.3])


def test_jacobians_at_zero(model):
    J = model.mdh_jacobian0([0, 0, 0, 0])
    assert J.shape == (6, 4) and J.dtype == np.float64
    np.testing.assert_allclose(J, np.array([
        [0, -73.8857, 0, 1, 0, 0], [55.9857, 0, 0, 0, 1, 0],
        [28.501, 0, 0, 0, 1, 0], [0, 0, 0, 0, 1, 0]]).T, atol=1e-6)
    J_tool = model.mdh_jacobian0_with_tool([0, 0, 0, 0])
    np.testing.assert_allclose(J_tool, np.array([
        [0, -83.8857, 0, 1, 0, 0], [65.9857, 0, 0, 0, 1, 0],
        [48.501, 0, 0, 0, 2, 0], [10, 0, 0, 0, 1, 0]]).T, atol=1e-6)


@pytest.mark.parametrize("q", [(0.1, 0.2, 0.3, 0.3), (-0.7, 1.1, 0.9, -0.4), (1.5, -0.3, 2.2, 2.2)])
def test_jacobians_against_finite_differences(model, q):
    J = model.mdh_jacobian0(q)
    np.testing.assert_allclose(J[:3], numeric_jacobian(lambda x: flange(x)[:3, 3], q,
                                                       [[0], [1], [2], [3]]), atol=1e-6)
    np.testing.assert_allclose(J[3:], angular_jacobian(q), atol=1e-6)
    np.testing.assert_allclose(J[:3, 3], 0, atol=1e-12)
    J_tool = model.mdh_jacobian0_with_tool(q)
    # Column 3 moves joints 3 and 4 together; column 4 is joint 4 alone.
    np.testing.assert_allclose(J_tool[:3], numeric_jacobian(tool_point, q,
                                                            [[0], [1], [2, 3], [3]]), atol=1e-6)
    np.testing.assert_allclose(J_tool[3:, 2], J[3:, 2] + J[3:, 3], atol=1e-12)


# ---------------------------------------------------------------------------
# Iterative inverse kinematics.

PLAIN = "Modified DH Inverse Kinematics"
WITH_TOOL = "Modified DH Inverse Kinematics with Tool"


@pytest.mark.parametrize("method, target, q, ref, passes, title", [
    ("mdh_inverse", "flange", (0.3, 0.5, 0.4, 0.4), None, 6, PLAIN),
    ("mdh_inverse_with_tool2", "tool", (0.3, 0.5, 0.4, 0.4), None, 6, WITH_TOOL),
    ("mdh_inverse_with_tool", "tool", (0.3, 0.5, 0.4, 0.4), None, 6, PLAIN),
    ("mdh_inverse", "flange", (0.3, 0.5, 0.4, 0.9), (0.3, 0.5, 0.4, 0.9), 1, PLAIN),
    ("mdh_inverse", "flange", (0.2, -0.3, -0.5, -0.5), None, 7, PLAIN),
])
def test_inverse_solvers(model, info_log, method, target, q, ref, passes, title):
    T_goal = (flange(q) if target == "flange" else flange(q) @ TOOL)
    success, q_goal = getattr(model, method)(T_goal, ref=ref)
    assert success is True
    assert q_goal.dtype == np.float64 and q_goal.shape == (4,)
    np.testing.assert_allclose(q_goal, [q[0], q[1], q[2], q[2]], atol=1e-6)
    assert info_log.messages == [
        f"{title}: Solution found within tolerance after {passes} iterations."]


def test_inverse_out_of_reach(model, info_log):
    for method, title in (("mdh_inverse", PLAIN), ("mdh_inverse_with_tool2", WITH_TOOL)):
        info_log.clear()
        success, q = getattr(model, method)(trans(0, 0, 500))
        assert success is False
        assert np.all(np.abs(q) <= PI) and q[3] == q[2]
        assert info_log.messages == [f"{title}: Maximum iterations reached, solution not found."]


def test_inverse_reference_column_is_left_alone(model):
    ref = np.array([[0.2], [0.4], [0.3], [0.0]])
    before = ref.copy()
    success, q = model.mdh_inverse(flange((0.25, 0.45, 0.35, 0.35)), ref)
    assert success
    np.testing.assert_array_equal(ref, before)
    np.testing.assert_allclose(q, [0.25, 0.45, 0.35, 0.35], atol=1e-6)


def test_inverse_with_tool_needs_an_invertible_tool(model):
    model.T_tool = np.zeros((4, 4))
    with pytest.raises(np.linalg.LinAlgError):
        model.mdh_inverse_with_tool(np.eye(4))


# ---------------------------------------------------------------------------
# Cartesian admittance.

@pytest.mark.parametrize("v1, v2, expected", [
    ([1, 1, 0], [1, 0, 0], [0, math.sqrt(2), 0]),
    ([2, -1, 0], [1, 0, 0], [0, -math.sqrt(5), 0]),
    ([1, 2, 3], [0, 0, 5], [1, 2, 0] / np.linalg.norm([1, 2]) * np.linalg.norm([1, 2, 3])),
])
def test_compute_v3(v1, v2, expected):
    v3 = vk.compute_v3(v1, v2)
    np.testing.assert_allclose(v3, expected, atol=1e-12)
    assert abs(np.dot(v3, v2)) < 1e-12 and np.dot(v3, v1) >= 0


@pytest.mark.parametrize("v1, v2, message", [
    ([1, 2, 3], [1e-5, 0, 0], "v2 is (near) zero vector"),
    ([2, 0, 0], [1, 0, 0], "v1 is (near) parallel to v2 -> no nonzero v3 in plane and orthogonal to v2."),
    ([0, 0, 0], [1, 0, 0], "v1 is (near) parallel to v2 -> no nonzero v3 in plane and orthogonal to v2."),
])
def test_compute_v3_errors(v1, v2, message):
    with pytest.raises(ValueError) as err:
        vk.compute_v3(v1, v2)
    assert str(err.value) == message


def test_transform_to_pose(model):
    np.testing.assert_array_equal(model._transform_to_pose(np.eye(4)), np.zeros(6))
    singular = trans(1, 2, 3) @ rot("y", PI / 2)
    np.testing.assert_allclose(model._transform_to_pose(singular), [1, 2, 3, 0, PI / 2, 0], atol=1e-12)
    for rx, ry, rz in np.random.default_rng(2).uniform(-1.4, 1.4, (10, 3)):
        T = trans(4, 5, 6) @ rot("z", rz) @ rot("y", ry) @ rot("x", rx)
        np.testing.assert_allclose(model._transform_to_pose(T), [4, 5, 6, rx, ry, rz], atol=1e-12)


def cartesian(model, q, F, capsys, q_dot=(0, 0, 0, 0), **kw):
    out = model.cartesian_admittance_control(q, q_dot, F, np.zeros(6), np.zeros(6), np.zeros(6), **kw)
    return out, capsys.readouterr().out.splitlines()


def test_cartesian_step_moves_the_tool_by_half_the_force(model, capsys):
    q, F, dt = [0.2, 0.5, 0.6, 0.6], [1.0, -2.0, 0.5, 9, 9, 9], 0.01
    (q_cmd, q_dot_cmd), lines = cartesian(model, q, F, capsys, dt=dt)
    R_tool = (flange(q) @ TOOL)[:3, :3]
    F_pos = R_tool @ F[:3]
    J_tool = numeric_jacobian(tool_point, q, [[0], [1], [2, 3]])
    np.testing.assert_allclose(J_tool @ q_dot_cmd[:3], F_pos * dt / 2, atol=1e-8)
    np.testing.assert_allclose(q_cmd[:3], np.array(q[:3]) + q_dot_cmd[:3] * dt, atol=1e-15)
    assert q_cmd[3] == q_cmd[2] and q_dot_cmd[3] == q_dot_cmd[2]
    x_current = tool_point(q)
    u = F_pos - F_pos @ x_current / (x_current @ x_current) * x_current
    radius = np.linalg.norm(F_pos) * u / np.linalg.norm(u)
    assert lines == [f"F_ext_tool = {np.array(F[:3], dtype=float)}",
                     f"F_ext_pos = {R_tool @ F[:3]}",
                     f"x_current[0:3] = {x_current}",
                     f"F_ext_radius = {radius}"]


def test_cartesian_step_ignores_joint_4_rotation_gains_and_moments(model, capsys):
    base, _ = cartesian(model, [0.1, 0.4, 0.3, 0.3], [0.5, 0.2, -0.3], capsys,
                        q_dot=[0.1, -0.2, 0.3, 0.0])
    M_d = np.diag([2.0, 2.0, 2.0, 7.0, 8.0, 9.0])
    other, _ = cartesian(model, [0.1, 0.4, 0.3, -1.0], [0.5, 0.2, -0.3, 4, 5, 6], capsys,
                         q_dot=[0.1, -0.2, 0.3, 5.0], M_d=M_d, B_d=np.eye(6), K_d=np.eye(6))
    for a, b in zip(base, other):
        np.testing.assert_array_equal(a, b)


def test_cartesian_step_without_force(model, capsys):
    (q_cmd, q_dot_cmd), lines = cartesian(model, [0.1, 0.4, 0.3, 0.9], [0, 0, 0], capsys, dt=0.05)
    np.testing.assert_allclose(q_cmd, [0.1, 0.4, 0.3, 0.3], atol=1e-15)
    np.testing.assert_array_equal(q_dot_cmd, np.zeros(4))
    assert len(lines) == 4 and lines[3] == "F_ext_radius = [0. 0. 0.]"


def test_cartesian_step_with_force_along_the_tool_position(model, capsys):
    # At the home pose the tool x axis points along the tool position: the
    # shown radius cannot be formed, the step still returns its result.
    (q_cmd, q_dot_cmd), lines = cartesian(model, [0, 0, 0, 0], [1, 0, 0], capsys, dt=0.01)
    assert lines[3] == "F_ext_radius = [0. 0. 0.]"
    assert np.all(np.isfinite(q_cmd)) and q_cmd[3] == q_cmd[2]


def test_cartesian_step_with_singular_inertia(model, capsys):
    with pytest.raises(np.linalg.LinAlgError):
        model.cartesian_admittance_control([0.1, 0.4, 0.3, 0.3], np.zeros(4), [1, 0, 0],
                                           *[np.zeros(6)] * 3, M_d=np.zeros((6, 6)))
    # The diagnostic lines come before the solve that fails.
    assert len(capsys.readouterr().out.splitlines()) == 4


# ---------------------------------------------------------------------------
# Joint admittance and clamping.

@pytest.mark.parametrize("F, velocities", [
    ([0.005, 0, 0.005], [0, 0, 0, 0]),
    ([0.01, 0, -0.01], [0, 0, 0, 0]),
    ([1.0, 0, 2.0], [-0.001, 0.002, 0.01, 0]),
    ([-1.0, 5.0, 0], [0.001, 0, 0, 0]),
    ([2.0], [-0.002, 0, 0, 0]),
    ([], [0, 0, 0, 0]),
])
def test_joint_admittance(model, capsys, F, velocities):
    current = [0.1, 0.2, 0.3, 0.3]
    new_joints, v = model.joint_admittance_control(F, current)
    np.testing.assert_allclose(v, velocities, atol=1e-15)
    np.testing.assert_allclose(new_joints, np.add(current, np.multiply(velocities, 0.01)), atol=1e-15)
    assert capsys.readouterr().out.splitlines() == [f"joint_velocities = {v}",
                                                   f"joint_velocities * dt = {v * 0.01}"]


def test_joint_admittance_gains(model, capsys):
    _, v = model.joint_admittance_control([1.0, 0, 0.005], [0, 0, 0, 0], {"kx": 0.5})
    np.testing.assert_allclose(v, [-0.5, 0, 0, 0])
    with pytest.raises(KeyError):
        model.joint_admittance_control([0, 0, 1.0], [0, 0, 0, 0], {"kx": 0.5})


def test_joint_admittance_joint_count(model, capsys):
    new, _ = model.joint_admittance_control([0, 0, 1.0], [0.5], dt=1.0)
    np.testing.assert_allclose(new, [0.5, 0.501, 0.505, 0.5])
    capsys.readouterr()
    with pytest.raises(ValueError):
        model.joint_admittance_control([0, 0, 1.0], [0.1, 0.2, 0.3])
    assert len(capsys.readouterr().out.splitlines()) == 2


def test_printed_vectors_follow_numpy(model, capsys):
    """The diagnostic lines render arrays exactly as numpy does, across magnitudes."""
    rng = np.random.default_rng(3)
    for _ in range(400):
        kx, kz = 10.0 ** rng.uniform(-9, 9, 2) * rng.choice([-1, 1], 2)
        F = [rng.choice([0.0, 1.0, -3.5, 0.125]) * rng.uniform(0, 2), 0, rng.uniform(-3, 3)]
        dt = float(rng.choice([0.01, 1.0, 1e-7, 3.0]))
        _, v = model.joint_admittance_control(F, [0, 0, 0, 0], {"kx": kx, "kz": kz}, dt)
        assert capsys.readouterr().out == (
            f"joint_velocities = {v}\njoint_velocities * dt = {v * dt}\n")


def test_printed_vectors_follow_numpy_print_options(model, capsys):
    """Under other print options the diagnostic lines read as numpy prints them."""
    F = [1.0, -2.0, 0.5]
    with np.printoptions(suppress=True, precision=3):
        # -1e-5 beside 0.3 would print in scientific form under the defaults.
        _, v = model.joint_admittance_control(F, [0, 0, 0, 0], {"kx": 1e-5, "kz": 0.6172839}, 0.01)
        joint_lines = capsys.readouterr().out.splitlines()
        _, cartesian_lines = cartesian(model, [0.2, 0.5, 0.6, 0.6], F, capsys, dt=0.01)
        expected = [f"joint_velocities = {v}", f"joint_velocities * dt = {v * 0.01}"]
        expected_tool = f"F_ext_tool = {np.array(F)}"
    assert joint_lines == expected and "e-" not in expected[0]
    assert cartesian_lines[0] == expected_tool and len(cartesian_lines) == 4


@pytest.mark.parametrize("joints, expected", [
    ([3.0, -0.5, 0.5, 2.0], [2.618, 0.0, 0.0, 1.745]),
    ([3, -1, 1, 2], [2.618, 0.0, 0.0, 1.745]),
    ([-3.0, 1.0, -1.0, 0.0, 9.0, -9.0], [-2.618, 1.0, -1.0, 0.0, 9.0, -9.0]),
    ([9.0, -9.0], [2.618, 0.0]),
])
def test_apply_joint_limits(model, joints, expected):
    source = list(joints)
    out = model.apply_joint_limits(joints)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)
    assert joints == source


# ---------------------------------------------------------------------------
# Self-test program.

def test_self_test_program():
    run = subprocess.run([sys.executable, "-c", "from hand.velmoranhand.vh_kinematic import main; main()"],
                         capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    for header in ("=== 笛卡尔导纳控制示例 ===", "=== 测试 mdh_jacobian0_with_tool 函数 ===",
                   "=== 测试 mdh_inverse_with_tool2 函数 ===", "=== 比较两种逆运动学方法 ===",
                   "=== 测试带工具的逆运动学2 ===", "=== 关节导纳控制示例 ==="):
        assert lines[lines.index(header) - 1] == ""
    assert lines[0].startswith("T = [[")
    assert "success = True" in lines
    assert "✓ mdh_inverse_with_tool2 测试通过" in lines and "✓ 测试通过" in lines
    current = next(l for l in lines if l.startswith("当前位置: "))
    desired = next(l for l in lines if l.startswith("期望位置: "))
    assert current[len("当前位置: "):] == desired[len("期望位置: "):]
    assert [l for l in lines if l.startswith("关节 ")] == ["关节 1:", "关节 2:", "关节 3:"]
    assert "约束验证 - 轴4是否等于轴3: True" in lines
    assert "测试 2: 外力 F_ext = [1, 0, 0]" in lines
    assert [l for l in lines if l.startswith("测试 ")][-1] == "测试 6: 外力 F_ext = [0.5, 0, -0.5]"
    assert "v2·v3 = 0.0 |v3| = 2.23606797749979 |v1| = 2.23606797749979" in lines
    assert lines[-1].startswith("关节角度变化: ")


# ---------------------------------------------------------------------------
# Subclasses: the composite methods go through the object's own methods.

class Shifted(vk.VH_ModifiedKinematics):
    """Reports every flange pose 1 mm further along the base x axis."""

    def mdh_forward(self, angle):
        T, T_list, A_list = super().mdh_forward(angle)
        T = T.copy()
        T[0, 3] += 1.0
        return T, T_list, A_list


def test_subclass_forward_override_reaches_the_composite_methods(capsys):
    shifted, plain = Shifted(), vk.VH_ModifiedKinematics()
    q = (0.3, 0.5, 0.4, 0.4)
    np.testing.assert_allclose(shifted.mdh_forward_with_tool(q)[0][:3, 3],
                               tool_point(q) + [1, 0, 0], atol=1e-9)
    np.testing.assert_allclose(shifted.mdh_jacobian0_with_tool(q), plain.mdh_jacobian0_with_tool(q),
                               atol=1e-12)
    target = shifted.mdh_forward(q)[0]
    for method in ("mdh_inverse", "mdh_inverse_with_tool2"):
        goal = target if method == "mdh_inverse" else target @ TOOL
        success, q_goal = getattr(shifted, method)(goal)
        assert success
        np.testing.assert_allclose(q_goal, q, atol=1e-6)
        assert not np.allclose(getattr(plain, method)(goal)[1], q, atol=1e-3)
    out_shifted = shifted.cartesian_admittance_control(q, np.zeros(4), [1, 0, 0], *[np.zeros(6)] * 3)
    out_plain = plain.cartesian_admittance_control(q, np.zeros(4), [1, 0, 0], *[np.zeros(6)] * 3)
    np.testing.assert_allclose(out_shifted[0], out_plain[0], atol=1e-12)
    lines = capsys.readouterr().out.splitlines()
    assert lines[2] == f"x_current[0:3] = {tool_point(q) + [1, 0, 0]}"


def test_subclass_angle_wrapping_override(info_log):
    class NoWrap(vk.VH_ModifiedKinematics):
        def normalize_angle(self, angle):
            return angle

    model = NoWrap()
    np.testing.assert_array_equal(model.normalize_joints([7.0, -7.0]), [7.0, -7.0])
    assert model.joint_limit([0, 3.2, 0, 0]) is False
    assert info_log.messages == ["Joint joint2 out of limits: 3.2 not in (0, 3.14)"]


# ---------------------------------------------------------------------------
# Values that are not finite

NOT_FINITE = [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]
Q = [0.2, 0.5, 0.6, 0.6]


def with_bad(values, index, bad):
    values = list(values)
    values[index] = bad
    return values


# (argument, call with the bad value in that argument)
REFUSING_CALLS = [
    ("apply_joint_limits", "joints", lambda m, b: m.apply_joint_limits([b, 4, -4, 0])),
    ("apply_joint_limits", "joints", lambda m, b: m.apply_joint_limits(np.array([0, 1, 0, b]))),
    ("cartesian", "q_current", lambda m, b: m.cartesian_admittance_control(
        with_bad(Q, 1, b), [0] * 4, [1, 0, 0], [0] * 6, [0] * 6, [0] * 6)),
    ("cartesian", "q_dot_current", lambda m, b: m.cartesian_admittance_control(
        Q, [0, 0, 0, b], [1, 0, 0], [0] * 6, [0] * 6, [0] * 6)),
    ("cartesian", "F_ext", lambda m, b: m.cartesian_admittance_control(
        Q, [0] * 4, [b, 0, 0], [0] * 6, [0] * 6, [0] * 6)),
    ("cartesian", "F_ext", lambda m, b: m.cartesian_admittance_control(
        Q, [0] * 4, [1, 0, 0, 0, 0, b], [0] * 6, [0] * 6, [0] * 6)),
    ("cartesian", "x_ddot_desired", lambda m, b: m.cartesian_admittance_control(
        Q, [0] * 4, [1, 0, 0], [0] * 6, [0] * 6, [0, b, 0, 0, 0, 0])),
    ("cartesian", "M_d", lambda m, b: m.cartesian_admittance_control(
        Q, [0] * 4, [1, 0, 0], [0] * 6, [0] * 6, [0] * 6, M_d=np.diag([2.0, b, 2.0]))),
    ("cartesian", "dt", lambda m, b: m.cartesian_admittance_control(
        Q, [0] * 4, [1, 0, 0], [0] * 6, [0] * 6, [0] * 6, dt=b)),
    ("joint", "F_ext", lambda m, b: m.joint_admittance_control([b, 0, 0], Q)),
    ("joint", "F_ext", lambda m, b: m.joint_admittance_control([0, b, 0], Q)),
    ("joint", "F_ext", lambda m, b: m.joint_admittance_control([0, 0, b], Q)),
    ("joint", "F_ext", lambda m, b: m.joint_admittance_control([0, 0, 1, 0, 0, b], Q)),
    ("joint", "current_joints", lambda m, b: m.joint_admittance_control([0, 0, 1], with_bad(Q, 0, b))),
    ("joint", "kz", lambda m, b: m.joint_admittance_control([0, 0, 1], Q, {"kx": 0.1, "kz": b})),
    ("joint", "dt", lambda m, b: m.joint_admittance_control([0, 0, 1], Q, None, b)),
    ("vh_ik", "t_end", lambda m, b: vk.vh_ik(np.array([[20.0], [b], [40.0], [1.0]]))),
]


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("what, arg, call", REFUSING_CALLS)
def test_values_that_are_not_finite_are_refused(model, capsys, what, arg, call, bad, text):
    with pytest.raises(ValueError, match=f"^{arg} must be finite, not {text}$"):
        call(model, bad)
    assert capsys.readouterr().out == ""  # refused before the step prints its diagnostics


@pytest.mark.parametrize("call", [
    lambda m: m.joint_admittance_control([0, 0, 1e300], Q, {"kx": 0.1, "kz": 1e300}),
    lambda m: m.joint_admittance_control([0, 0, 1], [1e308] * 4, {"kx": 0.1, "kz": 1e308}, 1.0),
])
def test_admittance_commands_that_overflow_are_refused(model, capsys, call):
    with pytest.raises(ValueError, match="^the admittance step's joint commands are not finite$"):
        call(model)


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("index", [0, 1, 3])
def test_joint_limit_fails_a_joint_that_is_not_finite(model, info_log, index, bad, text):
    limits = {0: "(-2.618, 2.618)", 1: "(0, 3.14)", 3: "(-1.745, 1.745)"}[index]
    assert model.joint_limit(with_bad([0, 0.5, -0.5, 0], index, bad)) is False
    assert info_log.messages == [f"Joint joint{index + 1} out of limits: {text} not in {limits}"]


def test_joint_limit_fails_every_joint_nan_and_nan_limits(model, info_log):
    assert model.joint_limit([math.nan] * 4) is False
    assert info_log.messages == ["Joint joint1 out of limits: nan not in (-2.618, 2.618)"]
    model.joint_limit_params = {"joint1": (math.nan, math.nan)}
    with pytest.raises(ValueError, match="^lower limit must not be NaN$"):
        model.joint_limit([0, 0, 0, 0])
    with pytest.raises(ValueError, match="^lower limit must not be NaN$"):
        model.apply_joint_limits([0, 0, 0, 0])
