// Modified Denavit-Hartenberg chain of the velmoran finger: forward kinematics,
// Jacobians, damped least-squares inverse kinematics and the admittance step.
#include "kinematics/vh/vh_kinematics.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace hand::kin::vh {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * kPi;
// Beyond this magnitude whole turns are removed by a remainder first, so the
// wrapping loop stays short for huge angles.
constexpr double kRemainderThreshold = 1e6;
// numpy.linalg.pinv's default relative cut-off for small singular values.
constexpr double kPinvRcond = 1e-15;

// Moore-Penrose inverse by SVD with numpy's cut-off; false when the SVD
// cannot be formed (entries that are not finite).
bool pseudo_inverse(const Mat3& J, Mat3& out) {
    // Entries that are not finite are refused before the SVD, and the caller then uses
    // damped_inverse instead.
    if (!J.allFinite()) return false;
    const Eigen::JacobiSVD<Mat3, Eigen::NoQRPreconditioner> svd(
        J, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Vec3 s = svd.singularValues();
    // The cut-off is relative to the largest singular value: with s = (10, 1, 1e-16) it is 1e-14
    // and the third value is dropped, so a rank-deficient J gives finite entries.
    const double cutoff = kPinvRcond * std::max({s[0], s[1], s[2]});
    Vec3 inv;
    for (int i = 0; i < 3; ++i) inv[i] = s[i] > cutoff ? 1.0 / s[i] : 0.0;
    // Moore-Penrose inverse V times the inverted singular values times U transposed.
    out = svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
    return true;
}

}  // namespace

// Four links; d and theta_offset are not set here and keep Chain's defaults, and the tool point
// sits 10 mm along the flange x axis.
Chain finger_chain() {
    Chain c;
    c.n = 4;
    c.L1 = kL1;
    c.a = {0.0, kL2, kL3, kL4};
    c.alpha = {0.0, kPi / 2, 0.0, 0.0};
    c.tool = Mat4::Identity();
    c.tool(0, 3) = 10.0;
    return c;
}

// Maps base x to z and z to x, flips y, and lifts the chain by L1 along z.
Mat4 base_transform(double L1) {
    Mat4 B;
    B << 0, 0, 1, 0,
         0, -1, 0, 0,
         1, 0, 0, L1,
         0, 0, 0, 1;
    return B;
}

// Modified DH link: rotate about x by alpha, move a along x, rotate about z by theta, then move d
// along z.
Mat4 link_transform(double alpha, double a, double d, double theta) {
    const double ct = std::cos(theta), st = std::sin(theta);
    const double ca = std::cos(alpha), sa = std::sin(alpha);
    Mat4 A;
    A << ct, -st, 0, a,
         st * ca, ct * ca, -sa, -d * sa,
         st * sa, ct * sa, ca, d * ca,
         0, 0, 0, 1;
    return A;
}

// q must hold chain.n angles; frames[k] is the base-to-frame pose after link k, and links are kept
// for flange_jacobian.
void forward(const Chain& chain, const double* q, ChainPose& out) {
    Mat4 P = base_transform(chain.L1);
    for (int k = 0; k < chain.n; ++k) {
        out.links[k] = link_transform(chain.alpha[k], chain.a[k], chain.d[k],
                                      chain.theta_offset[k] + q[k]);
        // eval forces a temporary so P is not read while it is being written.
        P = (P * out.links[k]).eval();
        out.frames[k] = P;
    }
    out.T = P;
}

// Geometric Jacobian: column k has angular part z_k and linear part z_k crossed with the vector
// from frame k's origin to the flange, both in base coordinates.
Jacobian flange_jacobian(const Chain& chain, const ChainPose& pose) {
    const int n = chain.n;
    Jacobian J = Jacobian::Zero(6, n);
    // Flange origin seen from frame k+1: the product A_(k+1) ... A_(n-1),
    // accumulated from the end of the chain.
    Mat4 rest = Mat4::Identity();
    // Walking back from the last link lets rest grow by one product per joint.
    for (int k = n - 1; k >= 0; --k) {
        const auto R = pose.frames[k].topLeftCorner<3, 3>();
        const Vec3 z = R.col(2);
        const Vec3 p = rest.topRightCorner<3, 1>();
        J.block<3, 1>(0, k) = z.cross(R * p);
        J.block<3, 1>(3, k) = z;
        rest = (pose.links[k] * rest).eval();
    }
    return J;
}

Jacobian tool_jacobian(const Chain& chain, const ChainPose& pose, const Jacobian& J) {
    // r is the tool offset in base coordinates; each joint adds w cross r to the linear velocity
    // at the tool point.
    const Vec3 r = pose.T.topLeftCorner<3, 3>() * chain.tool.topRightCorner<3, 1>();
    Jacobian Jt = J;
    for (int k = 0; k < chain.n; ++k) {
        const Vec3 w = J.block<3, 1>(3, k);
        Jt.block<3, 1>(0, k) += w.cross(r);
    }
    // Joint 4 turns with joint 3: its motion is added into joint 3's column.
    if (chain.n >= 4) Jt.col(2) += Jt.col(3);
    return Jt;
}

Vec6 tr2diff(const Mat4& T1, const Mat4& T2) {
    Vec6 d;
    d.head<3>() = T2.topRightCorner<3, 1>() - T1.topRightCorner<3, 1>();
    // Half the sum of cross products of matching rotation columns is the small-angle rotation
    // error; identical frames give zero.
    const Vec3 rot = Vec3(T1.block<3, 1>(0, 0)).cross(Vec3(T2.block<3, 1>(0, 0))) +
                     Vec3(T1.block<3, 1>(0, 1)).cross(Vec3(T2.block<3, 1>(0, 1))) +
                     Vec3(T1.block<3, 1>(0, 2)).cross(Vec3(T2.block<3, 1>(0, 2)));
    d.tail<3>() = 0.5 * rot;
    return d;
}

double normalize_angle(double angle) {
    // NaN is not rejected: every comparison below is false, so it comes back unchanged.
    if (std::isinf(angle)) throw Error("cannot normalize an infinite angle");
    // fmod keeps the sign; the loops then bring the angle into [-pi, pi], with 7 becoming about
    // 0.717 and pi staying pi.
    if (std::abs(angle) > kRemainderThreshold) angle = std::fmod(angle, kTwoPi);
    while (angle > kPi) angle -= kTwoPi;
    while (angle < -kPi) angle += kTwoPi;
    return angle;
}

Vec6 transform_to_pose(const Mat4& T) {
    // sy is cos(ry) of a Z-Y-X Euler decomposition; near zero, rx and rz cannot be separated and
    // rz is set to 0.
    const double sy = std::sqrt(T(0, 0) * T(0, 0) + T(1, 0) * T(1, 0));
    double rx, ry, rz;
    if (sy < 1e-6) {
        rx = std::atan2(-T(1, 2), T(1, 1));
        ry = std::atan2(-T(2, 0), sy);
        rz = 0.0;
    } else {
        rx = std::atan2(T(2, 1), T(2, 2));
        ry = std::atan2(-T(2, 0), sy);
        rz = std::atan2(T(1, 0), T(0, 0));
    }
    Vec6 pose;
    pose << T(0, 3), T(1, 3), T(2, 3), rx, ry, rz;
    return pose;
}

namespace {

// Evaluates the finger chain itself for the iteration.
struct ChainOps {
    const Chain& chain;
    const Mat4& goal;
    IkPoint point;
    ChainPose pose;
    // The q of the last forward evaluation, so active_jacobian can reuse pose.
    JointVec evaluated;

    Vec3 error(const JointVec& q) {
        forward(chain, q.data(), pose);
        evaluated = q;
        const Mat4 current = point == IkPoint::tool ? Mat4(pose.T * chain.tool) : pose.T;
        // Only the position error is returned, matching the three active joints.
        return tr2diff(current, goal).head<3>();
    }
    Mat3 active_jacobian(const JointVec& q) {
        // The iteration asks for the Jacobian right after the error at the same q.
        if (q != evaluated) forward(chain, q.data(), pose);
        Jacobian J = flange_jacobian(chain, pose);
        if (point == IkPoint::tool) {
            J = tool_jacobian(chain, pose, J);  // already folded
        } else if (chain.n >= 4) {
            // On the flange path joint 4 is folded into joint 3 here; tool_jacobian already does
            // it for the tool path.
            J.col(2) += J.col(3);
        }
        return J.topLeftCorner<3, 3>();
    }
    JointVec normalize(const JointVec& q) const {
        JointVec out = q;
        // Each joint is wrapped into [-pi, pi] by normalize_angle.
        for (int k = 0; k < q.size(); ++k) out[k] = normalize_angle(q[k]);
        return out;
    }
};

}  // namespace

IkResult dls_inverse(const Chain& chain, const Mat4& goal, const double* ref, IkPoint point) {
    const int n = chain.n;
    if (n < 3) throw std::out_of_range("the inverse kinematics needs at least three joints");
    JointVec q = JointVec::Zero(n);
    // A null ref starts the iteration from zeros; otherwise ref must hold n angles.
    if (ref != nullptr) q = Eigen::Map<const JointVec>(ref, n);
    ChainOps ops{chain, goal, point, {}, {}};
    return dls_iterate(ops, n, q);
}

CartesianStep cartesian_admittance(const Chain& chain, const double* q_in, const double* q_dot_in,
                                   const Vec3& F_ext, const Vec3& x_ddot_desired, const Mat3& M3,
                                   double dt) {
    const int n = chain.n;
    if (n < 3) throw std::out_of_range("the admittance step needs at least three joints");
    JointVec q = Eigen::Map<const JointVec>(q_in, n);
    // Joint 4 is coupled to joint 3 before the forward pass, whatever q_in holds for it.
    if (n >= 4) q[3] = q[2];
    ChainPose pose;
    forward(chain, q.data(), pose);
    const Vec6 x_current = transform_to_pose(pose.T * chain.tool);
    return cartesian_admittance(n, pose.T, flange_jacobian(chain, pose), chain.tool, x_current,
                                q.data(), q_dot_in, F_ext, x_ddot_desired, M3, dt);
}

CartesianStep cartesian_admittance(int n, const Mat4& T_flange, const Jacobian& J_flange,
                                   const Mat4& tool, const Vec6& x_current, const double* q_in,
                                   const double* q_dot_in, const Vec3& F_ext,
                                   const Vec3& x_ddot_desired, const Mat3& M3, double dt) {
    if (n < 3) throw std::out_of_range("the admittance step needs at least three joints");
    // Only the first three angles and speeds are read.
    const Vec3 q = Eigen::Map<const Vec3>(q_in);
    const Vec3 q_dot = Eigen::Map<const Vec3>(q_dot_in);
    const Mat4 tool_frame = T_flange * tool;
    ChainPose pose;
    pose.T = T_flange;
    // tool_jacobian reads only n and tool from the chain and only T from the pose.
    Chain shape;
    shape.n = n;
    shape.tool = tool;
    const Jacobian J = tool_jacobian(shape, pose, J_flange);
    const Eigen::Matrix<double, 3, 3> J_pos = J.topLeftCorner<3, 3>();

    CartesianStep step;
    step.F_ext_tool = F_ext;
    // The measured force is rotated from tool axes into base axes.
    step.F_ext_pos = tool_frame.topLeftCorner<3, 3>() * F_ext;
    step.x_current = x_current.head<3>();
    // F_ext_radius is only shown; a force it cannot be formed for (parallel to
    // the tool point's position) shows zeros instead of ending the step.
    step.F_ext_radius.setZero();
    // compute_v3 is called only when the components do not sum to zero; an Error from it leaves
    // zeros.
    if (step.F_ext_pos.sum() != 0) {
        try {
            step.F_ext_radius = compute_v3(step.F_ext_pos, step.x_current);
        } catch (const Error&) {
            step.F_ext_radius.setZero();
        }
    }

    // A zero pivot of the partial-pivot LU marks M3 as singular; q_cmd and q_dot_cmd are then left
    // empty.
    Eigen::PartialPivLU<Mat3> lu(M3);
    const Mat3& U = lu.matrixLU();
    if (U(0, 0) == 0 || U(1, 1) == 0 || U(2, 2) == 0) {
        // The diagnostics above are complete; the caller shows them, then fails.
        step.singular_inertia = true;
        return step;
    }
    const Vec3 x_ddot_admittance = lu.solve(step.F_ext_pos);

    const Vec3 x_ddot_cmd = x_ddot_desired + x_ddot_admittance;
    // Current tool velocity J q_dot plus one Euler step of the commanded acceleration; with dt =
    // 0.01 and x_ddot_cmd = (100, 0, 0), x gains 1 mm/s.
    const Vec3 x_dot_cmd = J_pos * q_dot + x_ddot_cmd * dt;
    Mat3 J_pinv;
    if (!pseudo_inverse(J_pos, J_pinv)) J_pinv = damped_inverse(J_pos);
    const Vec3 q_dot_active = J_pinv * x_dot_cmd;
    // One Euler step of the joint angles.
    const Vec3 q_active = q + q_dot_active * dt;

    step.q_cmd = JointVec::Zero(n);
    step.q_dot_cmd = JointVec::Zero(n);
    step.q_cmd.head<3>() = q_active;
    step.q_dot_cmd.head<3>() = q_dot_active;
    if (n >= 4) {
        // Joint 4 mirrors joint 3 in both the command and its speed.
        step.q_cmd[3] = step.q_cmd[2];
        step.q_dot_cmd[3] = step.q_dot_cmd[2];
    }
    return step;
}

}  // namespace hand::kin::vh
