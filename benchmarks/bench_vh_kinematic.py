"""Calls per second of hand.velmoranhand.vh_kinematic against plain numpy versions
of the same formulas, measured in the same run, and of the module's calls with a
numpy array argument against the same call with a list.

    PYTHONPATH=build/<dir>/stage python3 benchmarks/bench_vh_kinematic.py

The two admittance steps print their diagnostic lines on every call; both sides
print into the same discarding stream while they are timed.
"""
import contextlib
import io
import math
import time
from functools import partial

import numpy as np

from hand.velmoranhand import vh_kinematic as vk

PI = np.pi


class NumpyFinger:
    """The finger model written directly in numpy."""

    def __init__(self):
        self.joints_num = 4
        self.L1 = 14
        self._a = np.array([0, 17.9, 27.4847, 28.501])
        self._alpha = np.array([0, PI / 2, 0, 0])
        self._theta_offset = np.array([0, 0, 0, 0])
        self._d = np.array([0, 0, 0, 0])
        self.T_tool = np.array([[1, 0, 0, 10], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])

    def mdh_forward(self, angle):
        T = np.array([[0, 0, 1, 0], [0, -1, 0, 0], [1, 0, 0, self.L1], [0, 0, 0, 1]], dtype=float)
        T_list, A_list = [], []
        for k in range(self.joints_num):
            al, a, d = self._alpha[k], self._a[k], self._d[k]
            th = self._theta_offset[k] + angle[k]
            ct, st, ca, sa = np.cos(th), np.sin(th), np.cos(al), np.sin(al)
            A = np.array([[ct, -st, 0, a], [st * ca, ct * ca, -sa, -d * sa],
                          [st * sa, ct * sa, ca, d * ca], [0, 0, 0, 1]])
            T = T @ A
            T_list.append(T.copy())
            A_list.append(A.copy())
        return T, T_list, A_list

    def mdh_forward_with_tool(self, angle):
        T, T_list, A_list = self.mdh_forward(angle)
        return T @ self.T_tool, T_list, A_list

    def mdh_jacobian0(self, angle):
        n = self.joints_num
        J = np.zeros((6, n))
        _, T_list, A_list = self.mdh_forward(angle)
        for k in range(n):
            R = T_list[k][0:3, 0:3]
            z = R[:, 2]
            if k < n - 1:
                P = np.eye(4)
                for j in range(k + 1, n):
                    P = P @ A_list[j]
                p = P[0:3, 3]
            else:
                p = np.zeros(3)
            J[0:3, k] = np.cross(z, R @ p)
            J[3:6, k] = z
        return J

    def mdh_jacobian0_with_tool(self, angle):
        J = self.mdh_jacobian0(angle)
        T, _, _ = self.mdh_forward(angle)
        r = T[0:3, 0:3] @ self.T_tool[0:3, 3]
        Jv = J[0:3, :] + np.cross(J[3:6, :].T, r).T
        J_tool = np.vstack([Jv, J[3:6, :]])
        J_tool[:, 2] += J_tool[:, 3]
        return J_tool

    def normalize_joints(self, joints):
        out = []
        for a in joints:
            while a > PI:
                a -= 2 * PI
            while a < -PI:
                a += 2 * PI
            out.append(a)
        return np.array(out)

    def tr2diff(self, T1, T2):
        d = np.zeros(6)
        d[0:3] = T2[0:3, 3] - T1[0:3, 3]
        d[3:6] = 0.5 * (np.cross(T1[0:3, 0], T2[0:3, 0]) + np.cross(T1[0:3, 1], T2[0:3, 1])
                        + np.cross(T1[0:3, 2], T2[0:3, 2]))
        return d

    def mdh_inverse(self, T_goal, ref=None):
        q = np.zeros(4) if ref is None else np.array(ref, dtype=float).flatten()
        for i in range(100):
            q[3] = q[2]
            T = self.mdh_forward(q)[0]
            e = self.tr2diff(T, T_goal)[0:3]
            if np.linalg.norm(e) < 1e-6:
                q = self.normalize_joints(q)
                q[3] = q[2]
                return True, q
            Jp = self.mdh_jacobian0(q)[0:3, :]
            Jp[:, 2] += Jp[:, 3]
            Ja = Jp[:, 0:3]
            J_pinv = Ja.T @ np.linalg.inv(Ja @ Ja.T + 1e-4 * np.eye(3))
            q[0:3] += J_pinv @ e
            q[3] = q[2]
        q = self.normalize_joints(q)
        q[3] = q[2]
        return False, q

    def _transform_to_pose(self, T):
        R = T[0:3, 0:3]
        sy = np.sqrt(R[0, 0] ** 2 + R[1, 0] ** 2)
        if sy >= 1e-6:
            rx, ry, rz = np.arctan2(R[2, 1], R[2, 2]), np.arctan2(-R[2, 0], sy), np.arctan2(R[1, 0], R[0, 0])
        else:
            rx, ry, rz = np.arctan2(-R[1, 2], R[1, 1]), np.arctan2(-R[2, 0], sy), 0.0
        return np.array([T[0, 3], T[1, 3], T[2, 3], rx, ry, rz])

    def cartesian_admittance_control(self, q_current, q_dot_current, F_ext, x_desired,
                                     x_dot_desired, x_ddot_desired, M_d=None, B_d=None, K_d=None,
                                     dt=0.001):
        q_current = np.array(q_current, dtype=float).flatten()
        q_dot_current = np.array(q_dot_current, dtype=float).flatten()
        q_current[3] = q_current[2]
        q_dot_current[3] = q_dot_current[2]
        if M_d is None:
            M_d = np.diag([2.0, 2.0, 2.0, 0.1, 0.1, 0.1])
        T_flange = self.mdh_forward(q_current)[0]
        T_tool = T_flange @ self.T_tool
        x_current = self._transform_to_pose(T_tool)
        J_full = self.mdh_jacobian0(q_current)
        r = T_flange[0:3, 0:3] @ self.T_tool[0:3, 3]
        Jv = J_full[0:3, :].copy()
        for i in range(self.joints_num):
            Jv[:, i] += np.cross(J_full[3:6, i], r)
        J = np.vstack([Jv, J_full[3:6, :]])
        J[:, 2] += J[:, 3]
        J = J[:, 0:3]
        x_dot_current = J @ q_dot_current[0:3]
        F_ext_tool = np.array(F_ext[0:3])
        print("F_ext_tool = " + str(F_ext_tool))
        F_ext_pos = T_tool[0:3, 0:3] @ F_ext_tool
        print("F_ext_pos = " + str(F_ext_pos))
        print("x_current[0:3] = " + str(x_current[0:3]))
        v2 = x_current[0:3]
        u = F_ext_pos - (F_ext_pos @ v2) / (v2 @ v2) * v2
        F_ext_radius = np.linalg.norm(F_ext_pos) * u / np.linalg.norm(u)
        print("F_ext_radius = " + str(F_ext_radius))
        x_ddot_cmd = np.array(x_ddot_desired[0:3]) + np.linalg.solve(M_d[0:3, 0:3], F_ext_pos)
        x_dot_cmd = x_dot_current[0:3] + x_ddot_cmd * dt
        q_dot_active = np.linalg.pinv(J[0:3, :]) @ x_dot_cmd
        q_cmd = np.zeros(4)
        q_dot_cmd = np.zeros(4)
        q_cmd[0:3] = q_current[0:3] + q_dot_active * dt
        q_dot_cmd[0:3] = q_dot_active
        q_cmd[3] = q_cmd[2]
        q_dot_cmd[3] = q_dot_cmd[2]
        return q_cmd, q_dot_cmd

    def joint_admittance_control(self, F_ext, current_joints, admittance_gains=None, dt=0.01):
        gains = admittance_gains or {"kx": 0.001, "kz": 0.001, "damping": 0.1}
        Fx, Fz = F_ext[0], F_ext[2]
        v = np.array([0.0, 0.0, 0.0, 0.0])
        if abs(Fz) > 0.01:
            v[1] = gains["kz"] * Fz
            v[2] = gains["kz"] * Fz * 5
        if abs(Fx) > 0.01:
            v[0] = -gains["kx"] * Fx
        print("joint_velocities = " + str(v))
        print("joint_velocities * dt = " + str(v * dt))
        return current_joints + v * dt, v


def numpy_vh_fk(theta1, theta2, theta3):
    s1, c1, s2, c2 = np.sin(theta1), np.cos(theta1), np.sin(theta2), np.cos(theta2)
    s23, c23 = np.sin(theta2 + theta3), np.cos(theta2 + theta3)
    T01 = np.array([[0, 0, 1, 0], [-s1, -c1, 0, 0], [c1, -s1, 0, 14], [0, 0, 0, 1]])
    T02 = np.array([[s2, c2, 0, 0], [-c2 * s1, s2 * s1, c1, -17.9 * s1],
                    [c2 * c1, -s2 * c1, s1, 17.9 * c1 + 14], [0, 0, 0, 1]])
    T03 = np.array([[s23, c23, 0, 27.4847 * s2], [-c23 * s1, s23 * s1, c1, -27.4847 * c2 * s1 - 17.9 * s1],
                    [c23 * c1, -s23 * c1, s1, 27.4847 * c2 * c1 + 17.9 * c1 + 14], [0, 0, 0, 1]])
    return T01, T02, T03, T03 @ np.array([[28.501], [0], [0], [1]])


def numpy_vh_ik(t_end):
    Px, Py, Pz = t_end[0, 0], t_end[1, 0], t_end[2, 0]
    theta1 = np.arctan2(-Py, Pz - 14)
    term_y = Py + 17.9 * np.sin(theta1)
    term_z = Pz - 17.9 * np.cos(theta1) - 14
    H = np.sqrt(Px ** 2 + term_y ** 2 + term_z ** 2)
    alpha = np.arctan2(Px, -term_y * np.sin(theta1) + term_z * np.cos(theta1))
    cos_beta = (H ** 2 + 27.4847 ** 2 - 28.501 ** 2) / (2 * H * 27.4847)
    if abs(cos_beta) > 1:
        raise ValueError("cos(β) 超出 [-1, 1]，目标点不可达")
    beta = np.arccos(cos_beta)
    cos_gamma = (28.501 ** 2 + 27.4847 ** 2 - H ** 2) / 1566.6828694
    if abs(cos_gamma) > 1:
        raise ValueError("cos(γ) 超出 [-1, 1]，目标点不可达")
    gamma = np.arccos(cos_gamma)
    theta2, theta3 = alpha - beta, np.pi - gamma
    if not -30 <= np.rad2deg(theta2) <= 180:
        raise ValueError("theta2 超出 [-30, 180]")
    return float(theta1), float(theta2), float(theta3)


def calls_per_round(fn, min_time):
    """How many calls of fn() take at least min_time seconds."""
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return n
        n *= 2 if elapsed < min_time / 10 else max(2, math.ceil(min_time / elapsed))


def rates(*fns, rounds=7, min_time=0.05):
    """Best calls per second of each fn() over a few rounds of at least min_time
    seconds each. The rounds of the functions alternate, so that a busy machine
    disturbs every side alike."""
    counts = [calls_per_round(fn, min_time) for fn in fns]
    best = [0.0] * len(fns)
    for _ in range(rounds):
        for i, (fn, n) in enumerate(zip(fns, counts)):
            start = time.perf_counter()
            for _ in range(n):
                fn()
            best[i] = max(best[i], n / (time.perf_counter() - start))
    return best


def main():
    ours, ref = vk.VH_ModifiedKinematics(), NumpyFinger()
    q = [0.3, 0.5, 0.4, 0.4]
    q_arr = np.array(q)
    T_goal = ref.mdh_forward(q)[0]
    t_end = vk.vh_fk(0.3, 0.5, 0.7)[3]
    zeros6 = np.zeros(6)
    F = [1.0, 0.0, -1.0, 0.0, 0.0, 0.0]
    gains = {"kx": 0.002, "kz": 0.001, "damping": 0.05}
    wrapped = [3.5, -4.0, 0.2, 7.0]

    # Both sides must agree before they are timed.
    for a, b in zip(ours.mdh_forward(q), ref.mdh_forward(q)):
        np.testing.assert_allclose(a, b, atol=1e-9)
    np.testing.assert_allclose(ours.mdh_jacobian0(q), ref.mdh_jacobian0(q), atol=1e-9)
    np.testing.assert_allclose(ours.mdh_jacobian0_with_tool(q), ref.mdh_jacobian0_with_tool(q), atol=1e-9)
    np.testing.assert_allclose(ours.mdh_inverse(T_goal)[1], ref.mdh_inverse(T_goal)[1], atol=1e-9)
    np.testing.assert_allclose(ours.normalize_joints(wrapped), ref.normalize_joints(wrapped), atol=1e-12)
    for a, b in zip(vk.vh_fk(0.3, 0.5, 0.7), numpy_vh_fk(0.3, 0.5, 0.7)):
        np.testing.assert_allclose(a, b, atol=1e-9)
    np.testing.assert_allclose(vk.vh_ik(t_end), numpy_vh_ik(t_end), atol=1e-12)
    with contextlib.redirect_stdout(io.StringIO()):
        for model_out, ref_out in (
                (ours.cartesian_admittance_control(q_arr, np.zeros(4), F, zeros6, zeros6, zeros6, dt=0.05),
                 ref.cartesian_admittance_control(q_arr, np.zeros(4), F, zeros6, zeros6, zeros6, dt=0.05)),
                (ours.joint_admittance_control([1.0, 0.0, -0.5], q_arr, gains, 0.01),
                 ref.joint_admittance_control([1.0, 0.0, -0.5], q_arr, gains, 0.01))):
            for a, b in zip(model_out, ref_out):
                np.testing.assert_allclose(a, b, atol=1e-12)

    def pair(method, *args, **kwargs):
        # functools.partial calls the bound method without a Python frame of its own.
        return (partial(getattr(ours, method), *args, **kwargs),
                partial(getattr(ref, method), *args, **kwargs))

    cases = [
        ("mdh_forward", *pair("mdh_forward", q)),
        ("mdh_jacobian0", *pair("mdh_jacobian0", q)),
        ("mdh_jacobian0_with_tool", *pair("mdh_jacobian0_with_tool", q)),
        ("mdh_inverse (6 passes)", *pair("mdh_inverse", T_goal)),
        ("normalize_joints", *pair("normalize_joints", wrapped)),
        ("cartesian_admittance_control", *pair("cartesian_admittance_control", q_arr, np.zeros(4),
                                               F, zeros6, zeros6, zeros6, dt=0.05)),
        ("joint_admittance_control", *pair("joint_admittance_control", [1.0, 0.0, -0.5], q_arr,
                                           gains, 0.01)),
        ("vh_fk", partial(vk.vh_fk, 0.3, 0.5, 0.7), partial(numpy_vh_fk, 0.3, 0.5, 0.7)),
        ("vh_ik", partial(vk.vh_ik, t_end), partial(numpy_vh_ik, t_end)),
    ]
    # The same call with the angles as a float64 array and as a list.
    argument_cases = [
        (name, partial(getattr(ours, name), np.array(values)), partial(getattr(ours, name), list(values)))
        for name, values in (("mdh_forward", q), ("mdh_jacobian0", q), ("mdh_jacobian0_with_tool", q),
                             ("normalize_joints", wrapped), ("apply_joint_limits", wrapped))
    ]
    sink = io.StringIO()
    rows, argument_rows = [], []
    with contextlib.redirect_stdout(sink):
        for name, ours_call, ref_call in cases:
            rows.append((name, *rates(ours_call, ref_call)))
            sink.seek(0)
            sink.truncate()
        for name, array_call, list_call in argument_cases:
            argument_rows.append((name, *rates(array_call, list_call)))

    print(f"{'operation':32} {'module calls/s':>15} {'numpy calls/s':>14} {'ratio':>7}")
    for name, ours_rate, ref_rate in rows:
        print(f"{name:32} {ours_rate:15,.0f} {ref_rate:14,.0f} {ours_rate / ref_rate:7.1f}")
    print()
    print(f"{'argument: array vs list':32} {'array calls/s':>15} {'list calls/s':>14} {'ratio':>7}")
    for name, array_rate, list_rate in argument_rows:
        print(f"{name:32} {array_rate:15,.0f} {list_rate:14,.0f} {array_rate / list_rate:7.2f}")


if __name__ == "__main__":
    main()
