"""hand.velmoranhand.vh_interpolation: fingertip trajectories, their check and smoothing."""
import math
import os
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

from hand.velmoranhand import vh_interpolation as vi
from hand.velmoranhand import vh_kinematic as vk
from helpers import SUBPROCESS_TIMEOUT

LOGGER = "hand.velmoranhand.vh_interpolation"

# A reachable line of the finger's workspace and a point far outside it.
START = [20.0, -10.0, 40.0]
END = [30.0, 10.0, 50.0]
FAR = [300.0, 0.0, 0.0]


def ik(p):
    """The package's closed-form inverse as the generators must call it."""
    return list(vk.vh_ik(np.array([[p[0]], [p[1]], [p[2]], [1.0]])))


def approx_points(points):
    return [pytest.approx(p, rel=1e-12, abs=1e-12) for p in points]


class FakeIk:
    """vh_ik that rejects chosen points (ValueError) and records every target."""

    def __init__(self, reject=lambda p: False, error=ValueError("不可达")):
        self.reject = reject
        self.error = error
        self.targets = []

    def __call__(self, t_end):
        assert t_end.shape == (4, 1) and t_end.dtype == np.float64 and t_end[3, 0] == 1.0
        p = [float(v) for v in t_end[:3, 0]]
        self.targets.append(p)
        if self.reject(p):
            raise self.error
        return (p[0] / 100, p[1] / 100, p[2] / 100)


@pytest.fixture
def fake_ik(monkeypatch):
    def install(**kw):
        fake = FakeIk(**kw)
        monkeypatch.setattr(vi, "vh_ik", fake)
        return fake
    return install


@pytest.fixture
def records(log_capture):
    return log_capture(LOGGER)


# ---------------------------------------------------------------------------
# Linear paths

def test_linear_defaults_sample_the_line_evenly_and_solve_every_sample():
    joints, times, positions = vi.vh_linear_interpolation([25, 0, 45], [25, 20, 45])
    assert len(joints) == len(times) == len(positions) == 50
    assert times == pytest.approx(np.linspace(0, 2.0, 50).tolist(), rel=1e-15)
    assert times[0] == 0.0 and times[-1] == 2.0
    expected = [[25.0, 20 * k / 49, 45.0] for k in range(50)]
    assert positions == approx_points(expected)
    assert positions[-1] == [25.0, 20.0, 45.0]
    assert joints == approx_points([ik(p) for p in positions])
    assert all(type(v) is float for row in joints + positions for v in row)
    assert all(type(t) is float for t in times)


def test_linear_positions_match_numpy_arithmetic():
    start, end = np.array(START), np.array(END)
    joints, times, positions = vi.vh_linear_interpolation(START, end, num_points=7, max_velocity=3.5)
    total = np.linalg.norm(end - start) / 3.5
    ref_times = np.linspace(0, total, 7)
    ref = [(start + (t / total) * (end - start)).tolist() for t in ref_times]
    assert times == pytest.approx(ref_times.tolist(), rel=1e-14)
    assert positions == approx_points(ref)


@pytest.mark.parametrize("n, expected", [(1, ([START], [0.0])), (0, ([], []))])
def test_linear_one_and_zero_samples(fake_ik, records, n, expected):
    fake = fake_ik()
    joints, times, positions = vi.vh_linear_interpolation(START, END, n)
    assert (positions, times) == expected
    assert len(joints) == n == len(fake.targets)
    assert records == []


def test_linear_unreachable_samples_repeat_the_last_solution(fake_ik, records):
    fake = fake_ik(reject=lambda p: p[1] > 0)
    joints, times, positions = vi.vh_linear_interpolation([0, -10, 40], [0, 10, 40], 5)
    assert positions[3] == [0.0, 5.0, 40.0] and positions[4] == [0.0, 10.0, 40.0]
    assert joints[2] == [0.0, 0.0, 0.4]
    # The repeated entries are the earlier entry itself.
    assert joints[3] is joints[2] and joints[4] is joints[2]
    assert records == [
        ("INFO", "警告：第 3 个点逆解失败: 不可达"),
        ("INFO", "警告：第 4 个点逆解失败: 不可达"),
    ]
    assert len(fake.targets) == 5


def test_linear_unreachable_start_gives_empty_lists(records):
    result = vi.vh_linear_interpolation(FAR, END, 10)
    assert result == ([], [], [])
    assert records == [
        ("INFO", "警告：第 0 个点逆解失败: cos(β) 超出 [-1, 1]，目标点不可达"),
        ("INFO", "错误：起始位置逆解也失败"),
    ]


def test_first_sample_failing_once_is_replaced_by_the_start_point(fake_ik, records):
    calls = []
    fake = fake_ik(reject=lambda p: not calls.append(p) and len(calls) == 1)
    joints, _, _ = vi.vh_linear_interpolation(START, END, 2)
    assert fake.targets[:2] == [START, START]
    assert joints[0] == [0.2, -0.1, 0.4]
    assert len(joints) == 2 and records == [("INFO", "警告：第 0 个点逆解失败: 不可达")]


class _Unreachable(ValueError):
    pass


@pytest.mark.parametrize("error, caught", [
    (_Unreachable("子类"), True),
    (RuntimeError("boom"), False),
    (ZeroDivisionError("div"), False),
])
def test_only_value_errors_of_the_solver_are_caught(fake_ik, error, caught):
    fake_ik(reject=lambda p: p[1] > 0, error=error)
    if caught:
        joints, _, _ = vi.vh_linear_interpolation([0, -1, 40], [0, 1, 40], 3)
        assert joints[2] is joints[1]
    else:
        with pytest.raises(type(error)):
            vi.vh_linear_interpolation([0, -1, 40], [0, 1, 40], 3)


def test_solver_rebound_in_python_gives_the_native_results(monkeypatch, log_capture):
    """The generators solve the package's own vh_ik in place; a Python wrapper of
    it must give the same trajectory, repeats and log lines."""
    path = ([10, -20, 40], [60, 20, 40], 12)
    lines = log_capture(LOGGER)
    native = vi.vh_linear_interpolation(*path)
    native_lines = list(lines)
    lines.clear()
    monkeypatch.setattr(vi, "vh_ik", lambda t_end: vk.vh_ik(t_end))
    wrapped = vi.vh_linear_interpolation(*path)
    assert wrapped == native
    assert lines == native_lines and len(lines) > 0


@pytest.mark.parametrize("args, error, text", [
    ((START, END, -1), ValueError, "Number of samples, -1, must be non-negative."),
    ((START, END, 5, 0.0), ValueError, "max_velocity must be positive"),
    ((START, END, 5, -2), ValueError, "max_velocity must be positive"),
    ((START, [1, 2], 5), ValueError, "end_pos must hold three numbers x, y, z"),
    (([1, 2], [3, 4], 0), ValueError, "start_pos must hold three numbers x, y, z"),
    ((START, END, "5"), TypeError, "num_points"),
])
def test_linear_bad_arguments(args, error, text):
    with pytest.raises(error, match=text if error is TypeError else "^" + text.replace("[", r"\[")):
        vi.vh_linear_interpolation(*args)


def test_zero_length_line_stays_on_the_start_point():
    joints, times, positions = vi.vh_linear_interpolation(START, START, 4)
    assert times == [0.0] * 4 and positions == [START] * 4
    assert joints == approx_points([ik(START)] * 4)


@pytest.mark.parametrize("call", [
    lambda: vi.vh_linear_interpolation(START),
    lambda: vi.vh_linear_interpolation(START, END, 5, 1.0, 2),
    lambda: vi.vh_linear_interpolation(START, END, points=5),
    lambda: vi.smooth_trajectory([], factor=0.1),
])
def test_argument_list_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_functions_carry_their_documentation():
    summaries = {
        vi.vh_linear_interpolation: "直线插补函数，计算从起始位置到目标位置的直线路径上的关节角度",
        vi.vh_circular_interpolation: "圆弧插补函数，计算圆弧路径上的关节角度",
        vi.vh_spline_interpolation: "样条插补函数，通过多个路径点生成平滑轨迹",
        vi.vh_velocity_profile_interpolation: "带速度规划的插补函数，包含加速、匀速、减速三个阶段",
        vi.validate_trajectory: "验证关节轨迹的合理性",
        vi.smooth_trajectory: "对关节轨迹进行平滑处理",
    }
    for fn, summary in summaries.items():
        lines = fn.__doc__.splitlines()
        assert lines[0].startswith(fn.__name__ + "(") and lines[1] == "" and lines[2] == summary
        assert "参数:" in lines and "返回:" in lines
    assert "平滑因子 (0-1)，值越大越平滑" in vi.smooth_trajectory.__doc__
    assert "最大关节角速度 (rad/s)" in vi.validate_trajectory.__doc__
    assert "时间轨迹，用于计算实际角速度" in vi.validate_trajectory.__doc__


# ---------------------------------------------------------------------------
# Circular arcs

def test_circular_defaults_quarter_turn():
    center = [25.0, 0.0, 45.0]
    joints, times, positions = vi.vh_circular_interpolation(center, 10, 0, math.pi / 2)
    assert len(times) == 50
    assert times[-1] == pytest.approx(math.pi / 2, rel=1e-14)
    assert times[1] == pytest.approx(math.pi / 2 / 49, rel=1e-12)
    angles = np.linspace(0, math.pi / 2, 50)
    ref = [[25 + 10 * math.cos(a), 10 * math.sin(a), 45.0] for a in angles]
    assert positions == approx_points(ref)
    assert positions[0] == [35.0, 0.0, 45.0]
    assert joints == approx_points([ik(p) for p in positions])


@pytest.mark.parametrize("radius, a0, a1", [(10, 0.5, 0.5), (0, 0.0, math.pi)])
def test_circular_without_length_keeps_the_start_point(radius, a0, a1):
    _, times, positions = vi.vh_circular_interpolation([25, 0, 45], radius, a0, a1, 5)
    assert times == [0.0] * 5
    if radius == 0:
        assert positions == [[25.0, 0.0, 45.0]] * 5


def test_circular_decreasing_angles_and_several_turns(fake_ik):
    fake_ik()
    _, times, positions = vi.vh_circular_interpolation([0, 0, 0], 2, math.pi, 0, 3, 1.0)
    assert times == pytest.approx([0, math.pi, 2 * math.pi])
    assert positions == approx_points([[-2, 0, 0], [0, 2, 0], [2, 0, 0]])
    _, times, positions = vi.vh_circular_interpolation([0, 0, 0], 1, 0, 4 * math.pi, 9, 1.0)
    assert times[-1] == pytest.approx(4 * math.pi)
    assert positions[4] == pytest.approx([1, 0, 0], abs=1e-12)


def test_circular_start_fallback_uses_the_arc_start(fake_ik):
    calls = []
    fake = fake_ik(reject=lambda p: not calls.append(p) and len(calls) == 1)
    vi.vh_circular_interpolation([1, 2, 3], 4, math.pi / 2, math.pi, 2)
    assert fake.targets[1] == pytest.approx([1.0, 6.0, 3.0])


def test_circular_unreachable_start_and_bad_radius(records):
    assert vi.vh_circular_interpolation([300, 0, 0], 1, 0, 1, 4) == ([], [], [])
    assert records[-1] == ("INFO", "错误：起始位置逆解也失败")
    with pytest.raises(ValueError, match="^radius must not be negative$"):
        vi.vh_circular_interpolation([0, 0, 0], -1, 0, 1)


def test_circular_one_and_zero_samples():
    _, times, positions = vi.vh_circular_interpolation([25, 0, 45], 10, 0.3, 1.0, 1)
    assert times == [0.0] and positions == approx_points([[25 + 10 * math.cos(0.3), 10 * math.sin(0.3), 45]])
    assert vi.vh_circular_interpolation([25, 0, 45], 10, 0.3, 1.0, 0) == ([], [], [])


# ---------------------------------------------------------------------------
# Paths through waypoints

@pytest.mark.parametrize("waypoints", [[], [START], np.zeros((1, 3))])
def test_spline_needs_two_waypoints(records, waypoints):
    with pytest.raises(ValueError, match="^至少需要2个路径点$"):
        vi.vh_spline_interpolation(waypoints)
    assert records == []


def test_spline_two_waypoints_equal_the_line():
    assert vi.vh_spline_interpolation([START, END], 9, 4.0) == vi.vh_linear_interpolation(START, END, 9, 4.0)


def test_spline_three_collinear_waypoints():
    joints, times, positions = vi.vh_spline_interpolation([[25, -10, 45], [25, 0, 45], [25, 10, 45]])
    assert len(joints) == len(times) == len(positions) == 40
    assert times[19] == times[20] == 1.0
    assert times[:20] == pytest.approx(np.linspace(0, 1, 20).tolist())
    assert times[20:] == pytest.approx((1 + np.linspace(0, 1, 20)).tolist())
    assert positions[19] == pytest.approx([25, 0, 45]) and positions[20] == [25.0, 0.0, 45.0]
    assert positions[0] == [25.0, -10.0, 45.0] and positions[-1] == [25.0, 10.0, 45.0]
    assert joints == approx_points([ik(p) for p in positions])


@pytest.mark.parametrize("per_segment, count", [(1, 2), (0, 0)])
def test_spline_small_segment_counts(records, per_segment, count):
    waypoints = [[25, -10, 45], [25, 0, 45], [25, 10, 45]]
    joints, times, positions = vi.vh_spline_interpolation(waypoints, per_segment)
    assert len(joints) == len(positions) == len(times) == count
    if count:
        assert positions == [[25.0, -10.0, 45.0], [25.0, 0.0, 45.0]] and times == [0.0, 1.0]
    assert records == []


def test_spline_skipped_segment_leaves_a_time_gap(fake_ik):
    # The second segment starts at an unreachable waypoint: it adds nothing,
    # and the third still starts after both earlier segments' times.
    fake_ik(reject=lambda p: p[1] == 0 and p[2] == 40)
    waypoints = [[0, -10, 40], [0, 0, 40], [0, 10, 40], [0, 20, 40]]
    _, times, positions = vi.vh_spline_interpolation(waypoints, 3, 10.0)
    assert len(times) == 6
    assert times[:3] == [0.0, 0.5, 1.0] and times[3:] == [2.0, 2.5, 3.0]
    assert positions[3] == [0.0, 10.0, 40.0]


def test_spline_calls_the_linear_generator_of_the_module(monkeypatch):
    calls = []

    def linear(*args):
        calls.append(args)
        return [[1, 2, 3]], [0.5], [[9, 9, 9]]

    monkeypatch.setattr(vi, "vh_linear_interpolation", linear)
    waypoints = (START, (0, 0, 40), np.array([1.0, 2.0, 40.0]))
    joints, times, positions = vi.vh_spline_interpolation(waypoints, 7, 2.0)
    assert [c[0] for c in calls] == [START, (0, 0, 40)]
    assert calls[0][2:] == (7, 2.0)
    assert joints == [[1, 2, 3]] * 2 and positions == [[9, 9, 9]] * 2
    first = np.linalg.norm(np.subtract((0, 0, 40), START)) / 2.0
    assert times == [0.5, pytest.approx(first + 0.5)]


# ---------------------------------------------------------------------------
# Velocity profiles

def reference_profile(distance, n, vmax=10.0, acc=5.0):
    """Speed and path length of the accelerate-cruise-brake profile."""
    t_acc = vmax / acc
    if acc * t_acc ** 2 > distance:
        t_acc = math.sqrt(distance / acc)
        vmax, t_const = acc * t_acc, 0.0
    else:
        t_const = (distance - acc * t_acc ** 2) / vmax
    total = 2 * t_acc + t_const
    out = []
    for t in np.linspace(0, total, n):
        if t <= t_acc:
            v, s = acc * t, acc * t * t / 2
        elif t <= t_acc + t_const:
            v, s = vmax, acc * t_acc ** 2 / 2 + vmax * (t - t_acc)
        else:
            rest = total - t
            v, s = acc * rest, distance - acc * rest * rest / 2
        out.append((t, v, s))
    return total, out


@pytest.mark.parametrize("length, total, peak", [
    (30.0, 5.0, 10.0),                         # trapezoid with 1 s of cruise
    (20.0, 4.0, 10.0),                         # trapezoid without cruise
    (10.0, 2 * math.sqrt(2), 5 * math.sqrt(2)),  # triangle
])
def test_velocity_profiles(length, total, peak):
    start = [25.0, -10.0, 45.0]
    end = [25.0, -10.0 + length, 45.0]
    joints, times, positions, speeds = vi.vh_velocity_profile_interpolation(start, end, 41)
    ref_total, ref = reference_profile(length, 41)
    assert ref_total == pytest.approx(total)
    assert times[-1] == pytest.approx(total, rel=1e-14)
    assert speeds == pytest.approx([v for _, v, _ in ref], abs=1e-9)
    assert positions == [pytest.approx([25.0, -10.0 + s, 45.0], abs=1e-9) for _, _, s in ref]
    assert max(speeds) == pytest.approx(peak, rel=1e-9)
    assert speeds[0] == 0.0 and speeds[-1] == pytest.approx(0, abs=1e-12)
    assert positions[0] == start and positions[-1] == pytest.approx(end, abs=1e-12)
    assert joints == approx_points([ik(p) for p in positions])


def test_velocity_profile_phase_ends_belong_to_the_earlier_phase():
    # 30 mm at 10 mm/s and 5 mm/s^2: samples at exactly 2 s (end of the
    # acceleration) and 3 s (end of the cruise).
    _, times, positions, speeds = vi.vh_velocity_profile_interpolation([25, -10, 45], [25, 20, 45], 11)
    assert times[4] == 2.0 and times[6] == 3.0
    assert speeds[4] == 10.0 and positions[4][1] == pytest.approx(0.0, abs=1e-12)
    assert speeds[6] == 10.0 and positions[6][1] == pytest.approx(10.0)
    assert speeds[5] == 10.0 and speeds[7] == 7.5


def test_velocity_profile_degenerate_calls(fake_ik, records):
    assert vi.vh_velocity_profile_interpolation(START, END, 0) == ([], [], [], [])
    joints, times, positions, speeds = vi.vh_velocity_profile_interpolation(START, START, 3)
    assert times == speeds == [0.0] * 3 and positions == [START] * 3
    fake_ik(reject=lambda p: True)
    assert vi.vh_velocity_profile_interpolation(START, END, 3) == ([], [], [], [])
    assert records[-1] == ("INFO", "错误：起始位置逆解也失败")
    with pytest.raises(ValueError, match="^acceleration must be positive$"):
        vi.vh_velocity_profile_interpolation(START, END, 3, 10.0, 0)


def test_velocity_profile_records_speed_of_unreachable_samples(fake_ik):
    fake_ik(reject=lambda p: p[1] > 25)
    joints, _, positions, speeds = vi.vh_velocity_profile_interpolation([0, 0, 30], [0, 30, 30], 11)
    assert len(speeds) == len(positions) == len(joints) == 11
    assert joints[-1] is joints[-2] is joints[-3]


# ---------------------------------------------------------------------------
# Validation

@pytest.mark.parametrize("trajectory, kwargs, issues", [
    ([[0, -math.pi / 6, 0.0]], {}, []),
    ([[0, math.pi, 1.0]], {"max_joint_velocity": -1}, []),
    ([[0, 3.2, 0]], {}, ["第 0 个点: theta2 (183.35°) 超出范围 [-30°, 180°]"]),
    ([[0, 0, 0]] * 3 + [[0, -0.6, 0]], {}, ["第 3 个点: theta2 (-34.38°) 超出范围 [-30°, 180°]"]),
    ([[0, 0, -0.05]], {}, ["第 0 个点: theta3 (-2.86°) 小于0"]),
    ([[0, 0, -1e-9]], {}, ["第 0 个点: theta3 (-0.00°) 小于0"]),
    # Not finite: reported as such, in place of the range checks.
    ([[0, math.nan, math.nan]], {}, ["第 0 个点: theta2 (nan) 不是有限值", "第 0 个点: theta3 (nan) 不是有限值"]),
    ([[0, 4, -1], [0, 0, 0]], {"max_joint_velocity": 0.9}, [
        "第 0 个点: theta2 (229.18°) 超出范围 [-30°, 180°]",
        "第 0 个点: theta3 (-57.30°) 小于0",
        "第 0 到 1 段: theta2 角速度 (4.00 rad/s) 超限",
        "第 0 到 1 段: theta3 角速度 (1.00 rad/s) 超限",
    ]),
])
def test_validation_point_checks(trajectory, kwargs, issues):
    assert vi.validate_trajectory(trajectory, **kwargs) == (issues == [], issues)


def test_validation_speed_checks():
    points = [[0, 0, 0]] * 5 + [[0, 0.5, 0]]
    times = [0, 0.1, 0.2, 0.3, 0.4, 0.5]
    assert vi.validate_trajectory(points, 2.0, times) == (False, ["第 4 到 5 段: theta2 角速度 (5.00 rad/s) 超限"])
    # A speed equal to the limit passes; theta1 is checked for speed too.
    assert vi.validate_trajectory([[0, 0, 0], [1, 0, 0]], 1.0) == (True, [])
    assert vi.validate_trajectory([[0, 0, 0], [1.5, 0, 0]], 1.0)[1] == ["第 0 到 1 段: theta1 角速度 (1.50 rad/s) 超限"]
    # Equal or decreasing times skip their segment.
    assert vi.validate_trajectory([[0, 0, 0], [0, 1, 1], [0, 0, 0]], 0.1, [1, 1, 0]) == (True, [])
    # A time list shorter than the trajectory: real durations where it reaches, 1.0 after.
    _, issues = vi.validate_trajectory([[0, 0, 0], [0, 0, 0.5], [0, 0, 1.0]], 0.4, [0, 0.5])
    assert issues == ["第 0 到 1 段: theta3 角速度 (1.00 rad/s) 超限", "第 1 到 2 段: theta3 角速度 (0.50 rad/s) 超限"]
    # Without times each step counts per 1.0.
    assert vi.validate_trajectory([[0, 0, 0], [0, 0, 0.5]], 0.4, [])[1] == [
        "第 0 到 1 段: theta3 角速度 (0.50 rad/s) 超限"]


@pytest.mark.parametrize("limit", [None, 0, 0.0])
def test_validation_without_speed_limit(limit):
    assert vi.validate_trajectory([[0, 0, 0], [9, 0, 9]], limit, [0, 0.001]) == (True, [])


def test_validation_negative_limit_reports_every_joint():
    _, issues = vi.validate_trajectory([[0, 0, 0], [0, 0, 0]], -1)
    assert [i.split(":")[1].split()[0] for i in issues] == ["theta1", "theta2", "theta3"]


@pytest.mark.parametrize("trajectory", [[], None, np.zeros((0, 3))])
def test_validation_of_empty_trajectories(trajectory):
    assert vi.validate_trajectory(trajectory, 1.0) == (False, ["轨迹为空"])


def test_validation_reads_arrays_and_rejects_malformed_points():
    traj, times, _ = vi.vh_linear_interpolation(START, END, 20)
    assert vi.validate_trajectory(np.array(traj), 2.0, np.array(times)) == vi.validate_trajectory(traj, 2.0, times)
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        vi.validate_trajectory([[0, 0]])
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        vi.validate_trajectory([[0, 0, 0, 0]])
    with pytest.raises(TypeError, match="theta2"):
        vi.validate_trajectory([[0, "x", 0]])


# ---------------------------------------------------------------------------
# Values that are not finite

NOT_FINITE = [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]
CIRCLE = [25.0, 0.0, 45.0]

# (argument, call with the bad value in that argument)
REFUSING_CALLS = [
    ("start_pos", lambda b: vi.vh_linear_interpolation([b, -10, 40], END, 5)),
    ("end_pos", lambda b: vi.vh_linear_interpolation(START, [30, b, 50], 5)),
    ("max_velocity", lambda b: vi.vh_linear_interpolation(START, END, 5, b)),
    ("center", lambda b: vi.vh_circular_interpolation([25, 0, b], 15, 0, 1, 5)),
    ("radius", lambda b: vi.vh_circular_interpolation(CIRCLE, b, 0, 1, 5)),
    ("start_angle", lambda b: vi.vh_circular_interpolation(CIRCLE, 15, b, 1, 5)),
    ("end_angle", lambda b: vi.vh_circular_interpolation(CIRCLE, 15, 0, b, 5)),
    ("max_velocity", lambda b: vi.vh_circular_interpolation(CIRCLE, 15, 0, 1, 5, b)),
    ("waypoints", lambda b: vi.vh_spline_interpolation([START, END, [40, 10, b]], 3)),
    ("max_velocity", lambda b: vi.vh_spline_interpolation([START, END], 3, b)),
    ("start_pos", lambda b: vi.vh_velocity_profile_interpolation([20, -10, b], END, 5)),
    ("end_pos", lambda b: vi.vh_velocity_profile_interpolation(START, [b, 10, 50], 5)),
    ("max_velocity", lambda b: vi.vh_velocity_profile_interpolation(START, END, 5, b)),
    ("acceleration", lambda b: vi.vh_velocity_profile_interpolation(START, END, 5, 10.0, b)),
    ("max_joint_velocity", lambda b: vi.validate_trajectory([[0, 0.5, 0.5]] * 2, b)),
    ("smoothing_factor", lambda b: vi.smooth_trajectory([[0, 0.5, 0.5]] * 3, b)),
    ("joint_trajectory", lambda b: vi.smooth_trajectory([[0, 0.5, 0.5], [0, b, 0.5], [0, 0.5, 0.5]])),
]


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("arg, call", REFUSING_CALLS)
def test_values_that_are_not_finite_are_refused_before_anything_is_solved(fake_ik, records, arg, call, bad, text):
    fake = fake_ik()
    with pytest.raises(ValueError, match=f"^{arg} must be finite, not {text}$"):
        call(bad)
    assert fake.targets == [] and records == []


# Finite arguments whose path would overflow: times or positions of infinity or NaN.
@pytest.mark.parametrize("call", [
    lambda: vi.vh_linear_interpolation(START, END, 5, 1e-320),
    lambda: vi.vh_linear_interpolation([1e200, 0, 0], [-1e200, 0, 0], 5),
    lambda: vi.vh_linear_interpolation(START, END, 0, 1e-320),
    lambda: vi.vh_circular_interpolation(CIRCLE, 15, 0, 1, 5, 1e-320),
    lambda: vi.vh_circular_interpolation(CIRCLE, 1e308, -1e308, 1e308, 5),
    lambda: vi.vh_spline_interpolation([START, END, START], 3, 1e-320),
    lambda: vi.vh_spline_interpolation([[1e308, 0, 0], [-1e308, 0, 0], [1e308, 0, 0]], 3, 1e-300),
    lambda: vi.vh_velocity_profile_interpolation(START, END, 5, 10.0, 1e-320),
    lambda: vi.vh_velocity_profile_interpolation(START, END, 5, 1e-320, 5.0),
])
def test_paths_whose_times_or_positions_overflow_are_refused(fake_ik, records, call):
    fake = fake_ik()
    with pytest.raises(ValueError, match="give a path whose times (or positions )?are not finite$"):
        call()
    assert fake.targets == [] and records == []


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("trajectory, times, issue", [
    ([["B", 0.5, 0.5], [0, 0.5, 0.5]], [0.0, 1.0], "第 0 个点: theta1 ({}) 不是有限值"),
    ([[0, 0.5, 0.5], [0, "B", 0.5]], [0.0, 1.0], "第 1 个点: theta2 ({}) 不是有限值"),
    ([[0, 0.5, "B"], [0, 0.5, 0.5]], [0.0, 1.0], "第 0 个点: theta3 ({}) 不是有限值"),
    ([[0, 0.5, 0.5], [0, 0.5, 0.5]], [0.0, "B"], "第 1 个时间 ({}) 不是有限值"),
])
@pytest.mark.parametrize("limit", [None, 2.0])
def test_validation_reports_joints_and_times_that_are_not_finite(trajectory, times, issue, limit, bad, text):
    trajectory = [[bad if v == "B" else v for v in point] for point in trajectory]
    times = [bad if t == "B" else t for t in times]
    assert vi.validate_trajectory(trajectory, limit, times) == (False, [issue.format(text)])


# ---------------------------------------------------------------------------
# Smoothing

def reference_smooth(points, f):
    out = [points[0]]
    for i in range(1, len(points) - 1):
        prev, cur, nxt = np.array(out[-1]), np.array(points[i]), np.array(points[i + 1])
        out.append(((1 - f) * cur + (f / 2) * (prev + nxt)).tolist())
    return out + [points[-1]]


@pytest.mark.parametrize("trajectory", [[], [[0, 0, 0]], [[0, 0, 0], [1, 1, 1]]])
def test_smoothing_short_trajectories_returns_the_argument(trajectory):
    assert vi.smooth_trajectory(trajectory) is trajectory


@pytest.mark.parametrize("f", [0.1, 0.2, 0.0, 1.0])
def test_smoothing_matches_a_forward_numpy_filter(f):
    traj, _, _ = vi.vh_linear_interpolation(START, END, 20)
    traj = [list(p) for p in traj]
    traj[7] = [p + 0.3 for p in traj[7]]
    smoothed = vi.smooth_trajectory(traj, f)
    assert smoothed == reference_smooth(traj, f)
    assert smoothed[0] is traj[0] and smoothed[-1] is traj[-1]
    assert all(type(p) is list and all(type(v) is float for v in p) for p in smoothed[1:-1])
    if f == 0.0:
        assert smoothed[1:-1] == traj[1:-1]


def test_smoothing_three_points_changes_only_the_middle_and_converts_tuples():
    a, c = (0, 0, 0), np.array([1.0, 1.0, 1.0])
    smoothed = vi.smooth_trajectory([a, (2, 4, 6), c], smoothing_factor=0.5)
    assert smoothed[0] is a and smoothed[2] is c
    assert smoothed[1] == [1.25, 2.25, 3.25]
    with pytest.raises(ValueError):
        vi.smooth_trajectory([[0, 0, 0], [1, 1], [2, 2, 2]])


# ---------------------------------------------------------------------------
# Loading and the demonstration program

def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT)


@pytest.mark.parametrize("prelude", [
    "",
    "sys.path.append(folder)  # the host put the package folder on the path itself",
    'sys.modules["vh_kinematic"] = None  # the bare name cannot be imported',
])
def test_loading_leaves_the_search_path_alone_and_logs_nothing(prelude):
    folder = os.path.dirname(os.path.abspath(vi.__file__))
    assert vi.current_dir == folder
    assert folder not in sys.path
    proc = run_python(f"""
        import importlib.util, logging, sys
        logging.basicConfig(level=logging.DEBUG)
        folder = {folder!r}
        {prelude}
        before = list(sys.path)
        import hand.velmoranhand.vh_interpolation as vi
        import hand.velmoranhand.vh_kinematic as vk
        assert sys.path == before, sys.path
        assert vi.vh_ik is vk.vh_ik
        assert sys.modules.get("vh_kinematic") is None
        if folder not in sys.path:
            # The package's own modules do not shadow a host's bare imports.
            assert importlib.util.find_spec("motor") is None
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


def test_loading_prefers_a_bare_vh_kinematic():
    proc = run_python("""
        import sys, types
        fake = types.ModuleType("vh_kinematic")
        fake.vh_ik = lambda t_end: (1.0, 2.0, 3.0)
        sys.modules["vh_kinematic"] = fake
        # A stand-in of the package module without __spec__ does not stop the load.
        sys.modules["hand.velmoranhand.vh_kinematic"] = types.ModuleType("hand.velmoranhand.vh_kinematic")
        import hand.velmoranhand.vh_interpolation as vi
        assert vi.vh_ik is fake.vh_ik
        print(vi.vh_linear_interpolation([20, -10, 40], [30, 10, 50], 2)[0])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]"


def test_loading_without_kinematics_raises_import_error():
    proc = run_python("""
        import logging, sys
        logging.basicConfig(level=logging.INFO, format="%(name)s|%(message)s")
        sys.modules["vh_kinematic"] = None
        sys.modules["hand.velmoranhand.vh_kinematic"] = None
        for _ in range(2):
            try:
                import hand.velmoranhand.vh_interpolation
            except ImportError as exc:
                assert "错误：无法导入vh_kinematic模块" in (str(exc), str(exc.__cause__)), repr(exc)
            else:
                raise AssertionError("loaded")
        print("refused")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "refused"
    assert "hand.velmoranhand.vh_interpolation|错误：无法导入vh_kinematic模块" in proc.stderr


def test_demonstration_logs_its_report_and_leaves_its_values(log_capture):
    lines = log_capture(LOGGER)
    vi.main()
    texts = [m for level, m in lines]
    assert {level for level, _ in lines} == {"INFO"}
    assert texts[:4] == ["=== 直线插补测试 ===", "起始位置: [20, -10, 40]", "目标位置: [30, 10, 50]", "轨迹点数: 20"]
    assert texts[4] == "总时间: %.2f 秒" % vi.time_traj[-1]
    assert texts[5] == "轨迹验证通过" and vi.is_valid is True and vi.issues == []
    for text in ["\n=== 圆弧插补测试 ===", "圆心: [25, 0, 45]", "半径: 15 mm", "角度范围: -45.0° 到 45.0°",
                 "\n=== 样条插补测试 ===", "路径点: [[20, -10, 40], [30, 0, 45], [40, 10, 50]]",
                 "\n=== 速度规划插补测试 ===", "\n=== 轨迹平滑测试 ===", "原始轨迹点数: 20", "平滑轨迹点数: 20"]:
        assert text in texts
    assert "最大速度: %.2f mm/s" % max(vi.vel_traj) in texts
    assert vi.start_angle == -np.pi / 4 and vi.radius == 15
    assert len(vi.joint_traj_spline) == 30 and len(vi.smoothed_traj) == 20
    assert vi.smoothed_traj == vi.smooth_trajectory(vi.joint_traj, 0.2)


def test_the_console_program_prints_its_report():
    program = os.path.join(sysconfig.get_path("scripts"), "hand-vh-interpolation")
    assert os.access(program, os.X_OK), f"{program} is not installed"
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    done = subprocess.run([program], capture_output=True, text=True, encoding="utf-8", timeout=SUBPROCESS_TIMEOUT,
                          env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:3] == ["=== 直线插补测试 ===", "起始位置: [20, -10, 40]", "目标位置: [30, 10, 50]"]
    assert "" in lines and "=== 圆弧插补测试 ===" in lines and lines[-1] == "平滑轨迹点数: 20"


def test_a_host_that_configured_logging_keeps_its_configuration():
    code = """
        import logging, sys
        logging.basicConfig(level=logging.WARNING, stream=sys.stdout)
        from hand.velmoranhand import vh_interpolation
        vh_interpolation.main()
        print("done")
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "done\n"
