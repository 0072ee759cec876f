"""The tavu finger's passive joint 4, coupled to joint 3 by a four-bar linkage."""
import subprocess
import sys

import numpy as np
import pytest

from hand.tavuhand import passive_joint_kinematics as pjk
from hand.tavuhand.passive_joint_kinematics import compute_joint_angle_4
from helpers import SUBPROCESS_TIMEOUT

A = np.array([4.55, -7.5])


@pytest.mark.parametrize("joint3, joint4", [
    (0, -0.0333600750), (90, 58.2290285),
    (10, 2.273), (20, 5.598), (30, 9.877), (40, 15.091), (50, 21.269), (60, 28.497), (70, 36.911), (80, 46.720),
    (-45, -1.290), (-90, 8.726), (120, 119.389), (150, 134.486), (180, 107.390),
])
def test_worked_angles(joint3, joint4):
    got = compute_joint_angle_4(joint3)
    assert type(got) is float
    assert got == pytest.approx(joint4, abs=5e-4 if joint3 % 10 or joint3 not in (0, 90) else 5e-8)


def test_the_linkage_closes_and_rises_monotonically():
    previous = -np.inf
    for joint3 in np.linspace(0, 90, 91):
        joint4 = compute_joint_angle_4(joint3)
        assert joint4 > previous
        previous = joint4
        # Turn the direction from B towards D by the angle at B (joint 4 + 45 degrees)
        # away from A: the lever end C must then lie 32.6 from A.
        t = np.radians(joint3)
        b = 30.0 * np.array([np.sin(t), np.cos(t)])
        to_d, to_a = -b, A - b
        side = np.sign(to_d[0] * to_a[1] - to_d[1] * to_a[0])
        phi = -side * np.radians(joint4 + 45)
        u = to_d / np.linalg.norm(to_d)
        c = b + 9.92 * np.array([u[0] * np.cos(phi) - u[1] * np.sin(phi), u[0] * np.sin(phi) + u[1] * np.cos(phi)])
        assert np.linalg.norm(A - c) == pytest.approx(32.6, abs=1e-9)


def test_arguments():
    assert compute_joint_angle_4(45) == compute_joint_angle_4(45.0) == compute_joint_angle_4(np.float32(45))
    assert compute_joint_angle_4(joint_angle_3_deg=30) == compute_joint_angle_4(30.0)
    assert np.isfinite(compute_joint_angle_4(160))   # the linkage cannot close: clipped, no error
    for bad in ("30", None, [30]):
        with pytest.raises(TypeError):
            compute_joint_angle_4(bad)
    with pytest.raises(TypeError):
        compute_joint_angle_4()
    assert pjk.np is np


def test_program_prints_the_coupling():
    code = ("import hand.tavuhand.passive_joint_kinematics as m\n"
            "print('loaded')\n"
            "m.main()\n")
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True,
                         timeout=SUBPROCESS_TIMEOUT, check=True).stdout
    lines = out.splitlines()
    assert lines[0] == "loaded" and len(lines) == 11
    assert lines[1] == "关节3 =   0.00 度 -> 关节4 =   -0.033 度"
    assert lines[10] == "关节3 =  90.00 度 -> 关节4 =   58.229 度"
    assert lines[5] == "关节3 =  40.00 度 -> 关节4 =   15.091 度"


@pytest.mark.parametrize("bad, text", [(float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")])
def test_joint_3_angle_must_be_finite(bad, text):
    with pytest.raises(ValueError, match=f"^joint_angle_3_deg must be finite, not {text}$"):
        compute_joint_angle_4(bad)
