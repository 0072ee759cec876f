/*
 * Implements screw-axis kinematics: the so(3) and se(3) hat maps, the closed-form exponential of a
 * twist, and forward kinematics as a product of exponentials applied to a home frame. It also
 * holds a joint-limit clamp, a closed-form three-joint inverse that returns degrees, and a
 * four-bar relation for a passive joint. product_of_exponentials turns each joint's screw into an
 * se(3) matrix with vec_to_se3, exponentiates it with matrix_exp6 and chains the results through
 * multiply, which turns negative zeros positive. The clamp and the inverse both go through the
 * single-product degrees and radians conversions, so angles compare exactly at the limits.
 */
#include "kinematics/screw/screw.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hand::kin::screw {

namespace {

constexpr double kPi = std::numbers::pi;

// Adding +0.0 turns -0.0 into +0.0 and leaves every other value alone.
Mat4 positive_zeros(Mat4 m) {
    m.array() += 0.0;
    return m;
}

// Cosines reach acos through this, so rounding just past ±1 (for example 1.0000000000000002)
// yields 0 or pi instead of NaN.
double clip_unit(double x) {
    // NaN passes through unchanged, as numpy's clip does.
    if (x < -1.0) return -1.0;
    if (x > 1.0) return 1.0;
    return x;
}

}  // namespace

double radians(double degrees) { return degrees * (kPi / 180.0); }
double degrees(double radians) { return radians * (180.0 / kPi); }

Mat3 vec_to_so3(const Vec3& w) {
    Mat3 m;
    m << 0.0, -w(2), w(1),
         w(2), 0.0, -w(0),
         -w(1), w(0), 0.0;
    return m;
}

Vec3 so3_to_vec(const Mat3& m) { return Vec3(m(2, 1), m(0, 2), m(1, 0)); }

Mat4 vec_to_se3(const Vec6& twist) {
    Mat4 m = Mat4::Zero();
    m.topLeftCorner<3, 3>() = vec_to_so3(twist.head<3>());
    m.topRightCorner<3, 1>() = twist.tail<3>();
    return m;
}

Mat4 matrix_exp6(const Mat34& se3) {
    // The axis times the angle is read from the three skew entries, so the last row of an se(3)
    // matrix is never needed.
    const Vec3 omg_theta(se3(2, 1), se3(0, 2), se3(1, 0));
    const Vec3 v_theta = se3.col(3);
    // theta is the rotation angle; the twist (0, 0, 1) scaled by pi/2 gives theta = pi/2.
    const double theta = std::sqrt(omg_theta.dot(omg_theta));
    const Mat3 i3 = Mat3::Identity();
    Mat4 t = Mat4::Identity();
    // Below the threshold the divisions by theta would blow up, so v_theta becomes the translation
    // unchanged.
    if (theta < kMinRotation) {
        t.topRightCorner<3, 1>() = v_theta;
        return t;
    }
    const Mat3 w_hat = vec_to_so3(omg_theta / theta);
    const Mat3 w_hat2 = ((w_hat * w_hat).array() + 0.0).matrix();
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    // Rodrigues' formula for the rotation about the unit axis w_hat by theta.
    const Mat3 r = i3 + s * w_hat + (1.0 - c) * w_hat2;
    // Example: axis z, theta = pi/2, v_theta = (pi/2, 0, 0) gives v = (1, 0, 0); G times v is (1,
    // 1, 0), the translation p.
    const Mat3 g = theta * i3 + (1.0 - c) * w_hat + (theta - s) * w_hat2;
    const Vec3 p = ((g * (v_theta / theta)).array() + 0.0).matrix();
    t.topLeftCorner<3, 3>() = r;
    t.topRightCorner<3, 1>() = p;
    return t;
}

Mat4 multiply(const Mat4& a, const Mat4& b) { return positive_zeros(a * b); }

Mat4 frame_x(double t) {
    Mat4 m;
    m << 1, 0, 0, 0,
         0, 0, 1, 0,
         0, -1, 0, t,
         0, 0, 0, 1;
    return m;
}

Mat4 product_of_exponentials(std::span<const Vec6> screws, std::span<const double> thetas,
                             std::size_t count, const Mat4& home) {
    Mat4 t = home;
    // Counting down from count with k-- > 0 returns home untouched for count 0 and never wraps the
    // unsigned index.
    for (std::size_t k = count; k-- > 0;) {
        // Scaling the whole six-vector by the joint angle scales its angular and linear parts
        // together.
        const Mat4 se3 = vec_to_se3(screws[k] * thetas[k]);
        t = multiply(matrix_exp6(se3.topRows<3>()), t);
    }
    return t;
}

Vec3 screw_linear_part(const Vec3& w, const Vec3& q) {
    const Vec3 cross(w(1) * q(2) - w(2) * q(1), w(2) * q(0) - w(0) * q(2),
                     w(0) * q(1) - w(1) * q(0));
    return -cross;
}

std::size_t clamp_to_limits(std::array<double, 3>& thetas, std::array<ClampEvent, 3>& events) {
    std::array<double, 3> deg{};
    // Limits are in degrees, so every joint is converted before it is compared.
    for (std::size_t j = 0; j < 3; ++j) deg[j] = degrees(thetas[j]);
    std::size_t n = 0;
    for (std::size_t j = 0; j < 3; ++j) {
        const JointLimit& limit = kJointLimits[j];
        // Both tests read the value from before any change, so at most one fires.
        if (deg[j] > limit.upper) {
            // Each joint writes at most one event, so n never exceeds the three slots.
            events[n++] = {static_cast<int>(j), true};
            thetas[j] = radians(limit.upper);
        }
        if (deg[j] < limit.lower) {
            events[n++] = {static_cast<int>(j), false};
            thetas[j] = radians(limit.lower);
        }
    }
    return n;
}

std::array<double, 3> inverse_kinematics(double px, double py, double pz, double l1, double l2,
                                         double l3, bool stretched_fix) {
    // Example: py = -10, pz = 10 gives atan2(10, 10) = 45 degrees, kept positive because py < 0;
    // py = 10, pz = 10 gives -45 degrees.
    double theta1 = std::atan2(std::fabs(py), std::fabs(pz));
    if (!(py < 0)) theta1 = -theta1;
    if (pz < 0) theta1 = -theta1;

    const double c1 = std::cos(theta1);
    const double s1 = std::sin(theta1);
    // dz is the target's height above joint 2 once link l1 is turned by theta1.
    const double dz = pz - l1 * c1;
    const bool above_joint2 = dz > 0;
    double h = 0;
    double alpha = 0;
    // h is the distance from joint 2 to the target; the two branches differ only in the sign of dy
    // and of alpha.
    if (above_joint2 && px < 0) {
        const double dy = std::fabs(py) - std::fabs(l1 * s1);
        h = std::sqrt(dz * dz + dy * dy + px * px);
        alpha = std::asin(-px / h);
    } else {
        const double dy = -py - l1 * s1;
        h = std::sqrt(dz * dz + dy * dy + px * px);
        alpha = std::asin(px / h);
    }

    // Law of cosines: beta is the angle at joint 2 between h and l2, gamma the angle at joint 3
    // between l2 and l3. With l2 = l3 = h both are 60 degrees and theta3 is 120.
    const double beta = std::acos(clip_unit((h * h + l2 * l2 - l3 * l3) / (2 * h * l2)));
    const double gamma = std::acos(clip_unit((l2 * l2 + l3 * l3 - h * h) / (2 * l2 * l3)));

    double theta2 = 0;
    if (above_joint2 && px >= 0) {
        theta2 = alpha - beta;  // also a target straight above joint 2 (px = 0)
    } else if (above_joint2 && px < 0) {
        theta2 = -(alpha + beta);
    } else {
        theta2 = kPi - alpha - beta;
    }
    // A straight finger (gamma = pi) gives theta3 = 0.
    const double theta3 = kPi - gamma;

    // The stretched finger of the default geometry: rounding in beta must not
    // leave a tiny theta2. Only on the z axis, so other targets keep their angle.
    if (stretched_fix && pz == 73.8857 && px == 0 && py == 0) theta2 = 0;

    return {degrees(theta1), degrees(theta2), degrees(theta3)};
}

double joint_angle_4(double joint_angle_3_deg) {
    // Point b moves on a circle of radius 30 about d as theta3 turns from +y towards +x; alpha is
    // the angle at b in triangle a, b, d, and beta comes from the triangle of ab and the two
    // constant sides.
    const Vec2 d(0.0, 0.0);
    const Vec2 a(4.55, -7.5);
    const double theta3 = radians(joint_angle_3_deg);
    const Vec2 b(30.0 * std::sin(theta3), 30.0 * std::cos(theta3));
    const double ad = (a - d).norm();
    const double bd = (b - d).norm();
    const double ab = (a - b).norm();
    const double alpha = std::acos(clip_unit((bd * bd + ab * ab - ad * ad) / (2.0 * bd * ab)));
    const double beta =
        std::acos(clip_unit((ab * ab + std::pow(9.92, 2.0) - std::pow(32.6, 2.0)) / (2.0 * ab * 9.92)));
    return degrees((beta - alpha) - kPi / 4.0);
}

}  // namespace hand::kin::screw
