// Kinematics of one velmoran finger: closed-form forward and inverse kinematics
// of the first three joints, tendon lengths, a modified Denavit-Hartenberg chain
// with Jacobians, damped least-squares inverse kinematics and the Cartesian
// admittance step. Lengths in mm, angles in rad.
#pragma once

#include <Eigen/Core>
#include <Eigen/Dense>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace hand::kin::vh {

using Vec3 = Eigen::Vector3d;
using Vec4 = Eigen::Vector4d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat3 = Eigen::Matrix3d;
using Mat4 = Eigen::Matrix4d;

// Longest chain a model may hold. Storage is fixed at this size so that no
// kernel allocates; the finger itself has four joints.
inline constexpr int kMaxJoints = 16;

using JointVec = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxJoints, 1>;
using Jacobian = Eigen::Matrix<double, 6, Eigen::Dynamic, Eigen::ColMajor, 6, kMaxJoints>;

// Finger geometry shared by the closed-form functions and the chain model.
inline constexpr double kL1 = 14.0;
inline constexpr double kL2 = 17.9;
inline constexpr double kL3 = 27.4847;
inline constexpr double kL4 = 28.501;

// A failure with a caller-facing text (an unreachable point, an infinite angle).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Closed form (joints 1 to 3).

struct FingerFrames {
    Mat4 T01, T02, T03;
    Vec4 tip;  // [x, y, z, 1]
};

// Frames of joints 1 to 3 and the fingertip point; never fails.
FingerFrames closed_form_fk(double theta1, double theta2, double theta3);

// Joint angles (theta1, theta2, theta3) that put the fingertip on `p`.
// Throws Error with the caller-facing text when the point is unreachable or
// theta2 leaves [-30, 180] degrees.
Vec3 closed_form_ik(const Vec3& p);

struct TendonLengths {
    double L, R, M;
};

// Lengths of the L, R and M tendons for the first three joint angles.
TendonLengths tendon_lengths(double theta1, double theta2, double theta3);

// ---------------------------------------------------------------------------
// Modified Denavit-Hartenberg chain.

struct Chain {
    int n = 4;
    double L1 = kL1;
    std::array<double, kMaxJoints> a{}, alpha{}, theta_offset{}, d{};
    Mat4 tool = Mat4::Identity();
};

// The velmoran finger as the model's constructor sets it up.
Chain finger_chain();

struct ChainPose {
    Mat4 T;                               // flange pose B * A_0 * ... * A_(n-1)
    std::array<Mat4, kMaxJoints> frames;  // pose of joint frame k+1
    std::array<Mat4, kMaxJoints> links;   // A_k
};

// Fixed base transform B of the chain.
Mat4 base_transform(double L1);

// Transform of one modified Denavit-Hartenberg step.
Mat4 link_transform(double alpha, double a, double d, double theta);

// Forward kinematics; `q` holds at least chain.n angles.
void forward(const Chain& chain, const double* q, ChainPose& out);

// Geometric Jacobian of the flange origin, linear rows above angular rows.
Jacobian flange_jacobian(const Chain& chain, const ChainPose& pose);

// Jacobian of the tool point with joint 4's column added into joint 3's
// (joint 4 keeps its own column); `J` is the flange Jacobian of `pose`.
Jacobian tool_jacobian(const Chain& chain, const ChainPose& pose, const Jacobian& J);

// Position difference and small-rotation vector from T1 to T2 (rows 0 to 2 read).
Vec6 tr2diff(const Mat4& T1, const Mat4& T2);

// Wraps an angle into [-pi, pi]; pi and -pi are kept, NaN comes back
// unchanged, an infinite angle throws Error.
double normalize_angle(double angle);

// Roll, pitch, yaw pose [x, y, z, rx, ry, rz] with R = Rz * Ry * Rx.
Vec6 transform_to_pose(const Mat4& T);

// ---------------------------------------------------------------------------
// Iterative inverse kinematics: damped least squares on joints 1 to 3 with
// joint 4 following joint 3.

enum class IkPoint { flange, tool };

struct IkResult {
    bool success = false;
    int passes = 0;  // pass in which the tolerance was met (1 to 100)
    JointVec q;      // wrapped into [-pi, pi], q[3] == q[2]
};

inline constexpr int kIkMaxPasses = 100;
inline constexpr double kIkTolerance = 1e-6;
inline constexpr double kDamping = 1e-4;

// Damped least-squares inverse J^T (J J^T + damping I)^-1 of the 3 x 3 active
// Jacobian; always defined because the damped matrix is positive definite.
inline Mat3 damped_inverse(const Mat3& J) {
    const Mat3 JJt = J * J.transpose() + kDamping * Mat3::Identity();
    return J.transpose() * JJt.inverse();
}

// The damped least-squares iteration over a chain of n >= 3 joints, starting
// at q. `ops` evaluates the chain:
//   Vec3 error(const JointVec& q)            target position minus the driven point
//   Mat3 active_jacobian(const JointVec& q)  linear rows of joints 1 to 3, joint 4 folded in
//   JointVec normalize(const JointVec& q)    every angle wrapped into [-pi, pi]
// The error is tested before each step, so at most kIkMaxPasses steps are made.
template <typename Ops>
IkResult dls_iterate(Ops& ops, int n, JointVec q) {
    IkResult result;
    for (int pass = 0; pass < kIkMaxPasses; ++pass) {
        if (n >= 4) q[3] = q[2];
        const Vec3 e = ops.error(q);
        if (e.norm() < kIkTolerance) {
            result.success = true;
            result.passes = pass + 1;
            break;
        }
        q.head<3>() += damped_inverse(ops.active_jacobian(q)) * e;
        if (n >= 4) q[3] = q[2];
    }
    q = ops.normalize(q);
    if (n >= 4) q[3] = q[2];
    result.q = q;
    return result;
}

// Brings the flange origin (IkPoint::flange) or the tool point (IkPoint::tool)
// to the position of `goal`, starting from `ref` (chain.n angles) or zeros.
// The chain needs at least three joints (std::out_of_range otherwise).
IkResult dls_inverse(const Chain& chain, const Mat4& goal, const double* ref, IkPoint point);

// ---------------------------------------------------------------------------
// Cartesian admittance step.

// Component of v1 orthogonal to v2, scaled to the length of v1. Throws Error with
// the caller-facing text when v2 is (near) zero or v1 (near) parallel to v2.
template <typename V>
V compute_v3(const V& v1, const V& v2, double eps = 1e-9) {
    const double norm_v2_sq = v2.dot(v2);
    if (norm_v2_sq < eps) throw Error("v2 is (near) zero vector");
    const V u = v1 - (v1.dot(v2) / norm_v2_sq) * v2;
    const double norm_u = u.norm();
    if (norm_u < eps)
        throw Error("v1 is (near) parallel to v2 -> no nonzero v3 in plane and orthogonal to v2.");
    return v1.norm() * u / norm_u;
}

struct CartesianStep {
    JointVec q_cmd, q_dot_cmd;
    // Diagnostics printed by the caller.
    Vec3 F_ext_tool, F_ext_pos, x_current, F_ext_radius;
    // M3 is singular: only the diagnostics are filled, the step has no result.
    bool singular_inertia = false;
};

// One admittance step of the tool point: acceleration = x_ddot_desired +
// M3^-1 * force, integrated by Euler steps to joint velocities and angles.
// `q` and `q_dot` hold chain.n values; joint 4 follows joint 3. A singular M3
// sets singular_inertia. F_ext_radius is zeros when the force sums to zero or
// is parallel to the tool point's position.
CartesianStep cartesian_admittance(const Chain& chain, const double* q, const double* q_dot,
                                   const Vec3& F_ext, const Vec3& x_ddot_desired, const Mat3& M3,
                                   double dt);

// The same step from an evaluated chain of n >= 3 joints: the flange pose, its
// flange Jacobian (6 x n) and the pose vector of the tool frame.
CartesianStep cartesian_admittance(int n, const Mat4& T_flange, const Jacobian& J_flange,
                                   const Mat4& tool, const Vec6& x_current, const double* q,
                                   const double* q_dot, const Vec3& F_ext,
                                   const Vec3& x_ddot_desired, const Mat3& M3, double dt);

}  // namespace hand::kin::vh
