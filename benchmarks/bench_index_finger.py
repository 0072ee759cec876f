"""Calls per second of the index-finger models and the passive-joint linkage
through the Python API, against plain numpy versions of the same formulas
measured in the same run.

    PYTHONPATH=build/<dir>/stage python3 benchmarks/bench_index_finger.py
"""
import sys
import timeit
import warnings

import numpy as np

from hand.tavuhand import passive_joint_kinematics as pjk
from hand.tavuhand import tavuhand_global_kinematic as tavu
from hand.velmoranhand import vh_global_kinematic as vh

GOAL = 20.0


# --- plain numpy versions ------------------------------------------------------

def vec_to_so3(omg):
    w = np.asarray(omg).reshape(-1)
    wx, wy, wz = w[0], w[1], w[2]
    return np.array([[0, -wz, wy], [wz, 0, -wx], [-wy, wx, 0]], dtype=float)


def so3_to_vec(m):
    return np.array([m[2, 1], m[0, 2], m[1, 0]], dtype=float)


def vec_to_se3(V):
    v = np.asarray(V).reshape(-1)
    upper = np.hstack((vec_to_so3(v[0:3]), v[3:6].reshape(3, 1)))
    return np.vstack((upper, np.array([[0.0, 0.0, 0.0, 0.0]])))


def matrix_exp6(se3mat):
    se3 = np.asarray(se3mat, dtype=float)
    w_hat_theta = se3[0:3, 0:3]
    v_theta = se3[0:3, 3].reshape(3, 1)
    omg_theta = so3_to_vec(w_hat_theta)
    theta = np.linalg.norm(omg_theta)
    i3 = np.eye(3)
    if theta < 1e-9:
        r, p = i3, v_theta
    else:
        w_hat = vec_to_so3((omg_theta / theta).reshape(3))
        r = i3 + np.sin(theta) * w_hat + (1 - np.cos(theta)) * (w_hat @ w_hat)
        g = theta * i3 + (1 - np.cos(theta)) * w_hat + (theta - np.sin(theta)) * (w_hat @ w_hat)
        p = g @ (v_theta / theta)
    t = np.eye(4)
    t[0:3, 0:3] = r
    t[0:3, 3] = p.reshape(3)
    return t


def frame_x(t):
    return np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, -1, 0, t], [0, 0, 0, 1]], dtype=float)


class NumpyFinger:
    """The velmoran model (four joints, base length) or the tavu one (three joints)."""

    def __init__(self, lengths, thetalist, velmoran):
        self.velmoran = velmoran
        self.lengths = lengths
        n = 4 if velmoran else 3
        self.thetalist = [np.radians(thetalist[i]) for i in (0, 1, 2, 2)[:n]]
        self._warning()
        l1, l2, l3 = lengths[0], lengths[1], lengths[2]
        self.Omega_hat = np.array([[1, 0, 0], [0, 1, 0], [0, 1, 0], [0, 1, 0]][:n])
        self.q = np.array([[0, 0, 0], [0, 0, l1], [0, 0, l1 + l2], [0, 0, l1 + l2 + l3]][:n])
        self.vhat = -np.cross(self.Omega_hat, self.q)
        self.vhat_cols = [self.vhat[i][:, None] for i in range(n)]
        self.S_mat = np.vstack((self.Omega_hat.T, self.vhat.T))
        self.S_cols = [np.vstack((self.Omega_hat[i][:, None], self.vhat[i][:, None])) for i in range(n)]
        f1, f2, f3 = np.float64(l1), np.float64(l2), np.float64(l3)
        self.Ms = np.zeros((5, 4, 4), dtype=float)
        self.Ms[0] = np.eye(4)
        self.Ms[1] = frame_x(f1)
        self.Ms[2] = frame_x(f1 + f2)
        self.Ms[3] = frame_x(f1 + f2 + f3)
        if velmoran:
            self.Ms[4] = frame_x(f1 + f2 + f3 + np.float64(lengths[4]))
        self._forward()

    def _warning(self):
        t = [np.degrees(a) for a in self.thetalist[:3]]
        for i, (lower, upper) in enumerate(((-30, 30), (-40, 110), (0, 90))):
            if t[i] > upper:
                warnings.warn("upper")
                self.thetalist[i] = np.radians(upper)
            if t[i] < lower:
                warnings.warn("lower")
                self.thetalist[i] = np.radians(lower)

    def _chain(self, count, home):
        t = home
        for i in range(count - 1, -1, -1):
            t = matrix_exp6(vec_to_se3(self.S_cols[i].reshape(6) * self.thetalist[i])) @ t
        return t

    def _forward(self):
        n = len(self.thetalist)
        if not self.velmoran:
            self.T_end = self._chain(n, self.Ms[3])
            return
        t = self._chain(n - 1, self.Ms[3])
        t[2, 3] = t[2, 3] + self.lengths[3]
        self.T_three_joint_end = t
        t = self._chain(n, self.Ms[4])
        t[2, 3] = t[2, 3] + self.lengths[3]
        self.T_end = t


def numpy_inverse(HTM, l1, l2, l3, lbase, stretched_fix):
    px, py, pz = HTM[0, 3], HTM[1, 3], HTM[2, 3] - lbase
    theta1 = np.atan2(np.abs(py), np.abs(pz))
    if not py < 0:
        theta1 = -theta1
    if pz < 0:
        theta1 = -theta1
    dz = pz - l1 * np.cos(theta1)
    if dz > 0 and px < 0:
        h = np.sqrt(dz ** 2 + (np.abs(py) - np.abs(l1 * np.sin(theta1))) ** 2 + px * px)
        alpha = np.arcsin(-px / h)
    else:
        h = np.sqrt(dz ** 2 + (-py - l1 * np.sin(theta1)) ** 2 + px * px)
        alpha = np.arcsin(px / h)
    beta = np.arccos(np.clip((h * h + l2 * l2 - l3 * l3) / (2 * h * l2), -1.0, 1.0))
    gamma = np.arccos(np.clip((l2 * l2 + l3 * l3 - h * h) / (2 * l2 * l3), -1.0, 1.0))
    if dz > 0 and px >= 0:
        theta2 = alpha - beta
    elif dz > 0:
        theta2 = -(alpha + beta)
    else:
        theta2 = np.pi - alpha - beta
    theta3 = np.pi - gamma
    if stretched_fix and pz == 73.8857 and px == 0 and py == 0:
        theta2 = 0
    return np.degrees(theta1), np.degrees(theta2), np.degrees(theta3)


def numpy_joint_angle_4(joint_angle_3_deg):
    def safe_acos(x):
        return np.arccos(np.clip(float(x), -1.0, 1.0))

    d = np.array([0.0, 0.0])
    a = np.array([4.55, -7.5])
    t = np.deg2rad(float(joint_angle_3_deg))
    b = np.array([30.0 * np.sin(t), 30.0 * np.cos(t)])
    ad, bd, ab = np.linalg.norm(a - d), np.linalg.norm(b - d), np.linalg.norm(a - b)
    alpha = safe_acos((bd ** 2 + ab ** 2 - ad ** 2) / (2.0 * bd * ab))
    beta = safe_acos((ab ** 2 + 9.92 ** 2.0 - 32.6 ** 2.0) / (2.0 * ab * 9.92))
    return float(np.degrees((beta - alpha) - np.pi / 4.0))


# --- measurement -----------------------------------------------------------------

def calls_per_round(fn, seconds):
    number = 1
    while True:
        elapsed = timeit.timeit(fn, number=number)
        if elapsed > 0.05:
            break
        number *= 4
    return max(1, int(number * seconds / elapsed))


def rates(*fns, seconds=0.1, rounds=7):
    """Best calls per second of each function; the rounds of the functions
    alternate, so that a busy machine disturbs every side alike."""
    numbers = [calls_per_round(fn, seconds) for fn in fns]
    best = [0.0] * len(fns)
    for _ in range(rounds):
        for i, (fn, number) in enumerate(zip(fns, numbers)):
            best[i] = max(best[i], number / timeit.timeit(fn, number=number))
    return best


def main():
    angles = [20, 30, 45]
    vh_lengths = [17.9, 27.4847, 28.501, 14, 28.06]
    tavu_lengths = [14, 49.01, 30]
    vh_htm = vh.IndexFingerKinematics(thetalist=angles).T_three_joint_end
    tavu_htm = tavu.IndexFingerKinematics(thetalist=[-10, 86, 47]).T_end
    se3 = vh.IndexFingerKinematics.vec_to_se3([0.3, -0.2, 0.5, 1.0, 2.0, 3.0])

    # Same results first, so the comparison is between equal computations.
    ref = NumpyFinger(vh_lengths, angles, True)
    assert np.allclose(ref.T_end, vh.IndexFingerKinematics(thetalist=angles).T_end, atol=1e-12)
    assert np.allclose(numpy_inverse(vh_htm, 17.9, 27.4847, 28.501, 14, True), vh.inverse_kinematics(vh_htm))
    assert np.allclose(numpy_joint_angle_4(37.0), pjk.compute_joint_angle_4(37.0))
    assert np.allclose(matrix_exp6(se3), vh.IndexFingerKinematics.matrix_exp6(se3))

    cases = [
        ("velmoran forward kinematics (construction)",
         lambda: vh.IndexFingerKinematics(thetalist=angles),
         lambda: NumpyFinger(vh_lengths, angles, True)),
        ("tavu forward kinematics (construction)",
         lambda: tavu.IndexFingerKinematics(thetalist=angles),
         lambda: NumpyFinger(tavu_lengths, angles, False)),
        ("velmoran inverse_kinematics",
         lambda: vh.inverse_kinematics(vh_htm),
         lambda: numpy_inverse(vh_htm, 17.9, 27.4847, 28.501, 14, True)),
        ("tavu inverse_kinematics",
         lambda: tavu.inverse_kinematics(tavu_htm),
         lambda: numpy_inverse(tavu_htm, 14, 49.01, 30, 0, False)),
        ("compute_joint_angle_4",
         lambda: pjk.compute_joint_angle_4(37.0),
         lambda: numpy_joint_angle_4(37.0)),
        ("matrix_exp6",
         lambda: vh.IndexFingerKinematics.matrix_exp6(se3),
         lambda: matrix_exp6(se3)),
    ]
    print(f"{'computation':45s} {'API calls/s':>13s} {'numpy calls/s':>14s} {'ratio':>7s}")
    below = []
    for name, api, plain in cases:
        fast, slow = rates(api, plain)
        ratio = fast / slow
        print(f"{name:45s} {fast:13,.0f} {slow:14,.0f} {ratio:6.1f}x")
        if ratio < GOAL:
            below.append(name)
    if below:
        print(f"below {GOAL:.0f}x: " + ", ".join(below))
    return 0


if __name__ == "__main__":
    sys.exit(main())
