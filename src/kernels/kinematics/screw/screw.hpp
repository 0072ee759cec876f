// Screw-axis (product of exponentials) kernels of the index-finger models:
// the so(3)/se(3) maps, the closed-form exponential, chained joint motions,
// the joint-limit clamp, the closed-form inverse and the passive-joint linkage.
// Lengths in mm; angles in radians unless a name says degrees.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <span>

namespace hand::kin::screw {

using Vec2 = Eigen::Vector2d;
using Vec3 = Eigen::Vector3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat3 = Eigen::Matrix3d;
using Mat4 = Eigen::Matrix4d;
using Mat34 = Eigen::Matrix<double, 3, 4>;

// Rotation angles below this (strict) count as a pure translation in matrix_exp6.
inline constexpr double kMinRotation = 1e-9;

// numpy's radians/degrees: a single product with the constant below, so that
// values near a joint limit compare exactly as the host's numpy would.
double radians(double degrees);
double degrees(double radians);

// so(3) matrix of w: rows (0, -wz, wy), (wz, 0, -wx), (-wy, wx, 0).
Mat3 vec_to_so3(const Vec3& w);

// (m(2,1), m(0,2), m(1,0)); no other entry is read and skew symmetry is not tested.
Vec3 so3_to_vec(const Mat3& m);

// 4x4 se(3) matrix of a twist (angular part, linear part); last row all zero.
Mat4 vec_to_se3(const Vec6& twist);

// exp of an se(3) matrix; only the rotation entries that so3_to_vec reads and
// column 3 of rows 0..2 count. A rotation angle below kMinRotation gives a pure
// translation by column 3 as passed.
Mat4 matrix_exp6(const Mat34& se3);

// a*b with every zero entry positive, as the host's BLAS product gives it, so
// that printed poses show the same signs.
Mat4 multiply(const Mat4& a, const Mat4& b);

// Home frame of a finger joint: rotation rows (1,0,0), (0,0,1), (0,-1,0), translation (0,0,t).
Mat4 frame_x(double t);

// exp(S0*t0)*exp(S1*t1)*...*exp(Sk*tk)*home with k = count - 1; the exponentials
// multiply from the left starting with the last joint. Both spans hold at least count entries.
Mat4 product_of_exponentials(std::span<const Vec6> screws, std::span<const double> thetas,
                             std::size_t count, const Mat4& home);

// v = -(w x q) per joint, with numpy's cross-product term order (signed zeros included).
Vec3 screw_linear_part(const Vec3& w, const Vec3& q);

// Joint limits of joints 1 to 3 in degrees; values equal to a limit pass.
struct JointLimit {
    double lower;
    double upper;
};
inline constexpr std::array<JointLimit, 3> kJointLimits{{{-30, 30}, {-40, 110}, {0, 90}}};

// One clamp: the joint (0-based) and whether its upper limit was passed.
struct ClampEvent {
    int joint;
    bool upper;
};

// Clamps joints 1 to 3 (radians, in place) to kJointLimits. All three are read
// before any changes; events come in the order joint 1 upper, joint 1 lower,
// joint 2 upper, ... Returns the number of events written (at most 3).
std::size_t clamp_to_limits(std::array<double, 3>& thetas, std::array<ClampEvent, 3>& events);

// Closed-form inverse of the three-joint chain for the centre of joint 4 at
// (px, py, pz), pz measured from joint 1. Returns degrees (theta1, theta2, theta3).
// Unreachable targets are absorbed by clipping the cosines; H = 0 gives NaN.
// `stretched_fix`: the velmoran rule that a target at (0, 0, 73.8857) has theta2 = 0.
std::array<double, 3> inverse_kinematics(double px, double py, double pz, double l1, double l2,
                                         double l3, bool stretched_fix);

// Passive joint 4 of the tavu finger from joint 3 through the four-bar linkage,
// both in degrees. Never fails: cosines outside [-1, 1] are clipped.
double joint_angle_4(double joint_angle_3_deg);

}  // namespace hand::kin::screw
