// Closed-form kinematics and tendon lengths of the velmoran finger.
#include "kinematics/vh/vh_kinematics.hpp"

#include <cmath>
#include <numbers>

namespace hand::kin::vh {

namespace {

// Every angle conversion below uses this constant, so closed_form_ik's degree check uses the same
// value of pi as the rest of the file.
constexpr double kPi = std::numbers::pi;
// 2 * L3 * L4, the law-of-cosines denominator for the angle between L3 and L4.
constexpr double kCosGammaDenominator = 1566.6828694;
constexpr double kL3L4Squares = kL4 * kL4 + kL3 * kL3;
constexpr double kRadToDeg = 180.0 / kPi;

}  // namespace

// The matrices are already multiplied out. The translation terms use 17.9 and 27.4847, the values
// of kL2 and kL3. Example with all angles zero: T03's translation is (0, 0, 27.4847 + 17.9 + 14 =
// 59.3847), its first column is (0, 0, 1), so the tip is (0, 0, 87.8857).
FingerFrames closed_form_fk(double theta1, double theta2, double theta3) {
    const double s1 = std::sin(theta1), c1 = std::cos(theta1);
    const double s2 = std::sin(theta2), c2 = std::cos(theta2);
    const double s23 = std::sin(theta2 + theta3), c23 = std::cos(theta2 + theta3);

    FingerFrames f;
    f.T01 << 0, 0, 1, 0,
             -s1, -c1, 0, 0,
             c1, -s1, 0, kL1,
             0, 0, 0, 1;
    f.T02 << s2, c2, 0, 0,
             -c2 * s1, s2 * s1, c1, -17.9 * s1,
             c2 * c1, -s2 * c1, s1, 17.9 * c1 + kL1,
             0, 0, 0, 1;
    f.T03 << s23, c23, 0, 27.4847 * s2,
             -c23 * s1, s23 * s1, c1, -27.4847 * c2 * s1 - 17.9 * s1,
             c23 * c1, -s23 * c1, s1, 27.4847 * c2 * c1 + 17.9 * c1 + kL1,
             0, 0, 0, 1;
    // The fingertip sits kL4 along the x axis of frame 3, in homogeneous form so that T03 can be
    // applied directly.
    const Vec4 t4(kL4, 0.0, 0.0, 1.0);
    f.tip = f.T03 * t4;
    return f;
}

Vec3 closed_form_ik(const Vec3& p) {
    const double Px = p.x(), Py = p.y(), Pz = p.z();
    // From the FK, tip y = −s1·R and z − kL1 = c1·R, where R = kL4·c23 + kL3·c2 + 17.9. So this
    // recovers theta1 whenever that reach R is positive.
    const double theta1 = std::atan2(-Py, Pz - kL1);
    const double s1 = std::sin(theta1), c1 = std::cos(theta1);
    // Removing the 17.9 offset along the theta1-rotated axis leaves the vector from joint 2 to the
    // target, and H is its length.
    const double term_y = Py + 17.9 * s1;
    const double term_z = Pz - 17.9 * c1 - kL1;
    const double H = std::sqrt(Px * Px + term_y * term_y + term_z * term_z);
    // The planar angle from the radial reach keeps its quadrant when the point
    // lies behind the finger's base plane (an arcsine of Px/H would fold it).
    const double rho = -term_y * s1 + term_z * c1;
    const double alpha = std::atan2(Px, rho);

    // Law of cosines for the angle at joint 2 between H and link L3. When H is 0 the numerator is
    // negative over zero, so the value is −inf and the check below throws.
    const double cos_beta = (H * H + kL3 * kL3 - kL4 * kL4) / (2 * H * kL3);
    // |cos| > 1 means H lies outside the range [L4 − L3, L3 + L4] that the two links can span.
    if (std::abs(cos_beta) > 1) throw Error("cos(β) 超出 [-1, 1]，目标点不可达");
    const double beta = std::acos(cos_beta);

    const double cos_gamma = (kL3L4Squares - H * H) / kCosGammaDenominator;
    if (std::abs(cos_gamma) > 1) throw Error("cos(γ) 超出 [-1, 1]，目标点不可达");
    const double gamma = std::acos(cos_gamma);

    // gamma from acos lies in [0, pi], so theta3_1 = pi − gamma is the non-negative bend, and it
    // pairs with theta2 = alpha − beta.
    const double theta2_1 = alpha - beta, theta3_1 = kPi - gamma;
    const double theta2_2 = alpha + beta, theta3_2 = gamma - kPi;
    double theta2, theta3;
    if (theta3_1 >= 0 && theta3_2 <= 0) {
        theta2 = theta2_1, theta3 = theta3_1;
    } else if (theta3_2 >= 0 && theta3_1 <= 0) {
        theta2 = theta2_2, theta3 = theta3_2;
    } else if (theta3_1 >= 0 && theta3_2 >= 0) {
        theta2 = theta2_1, theta3 = theta3_1;
    } else {
        throw Error("逆解无有效解：没有 theta3 > 0 的解");
    }

    const double theta2_deg = theta2 * kRadToDeg;
    // The negated form also throws for NaN. Example: theta2 = −0.6 rad is about −34.4°, which is
    // below −30, so it throws.
    if (!(theta2_deg >= -30 && theta2_deg <= 180)) throw Error("theta2 超出 [-30, 180]");
    return {theta1, theta2, theta3};
}

// L and R share the segment `common` and differ only in their tail term. M has its own path and is
// independent of the L and R sums.
TendonLengths tendon_lengths(double theta1, double theta2, double theta3) {
    const double c1 = std::cos(theta1), s1 = std::sin(theta1);
    const double c2 = std::cos(theta2), s2 = std::sin(theta2);
    const double c23 = std::cos(theta2 + theta3), s23 = std::sin(theta2 + theta3);

    // Products are formed before the division, as the routing formulas are written.
    const double dx_common =
        47 * c1 / 5 + 21 * s1 / 8 - 4371 * c1 * c2 / 200 + 6 * c1 * s2 - 17.9 * c1;
    const double dy_common =
        21 * c1 / 8 - 47 * s1 / 5 + 4371 * s1 * c2 / 200 - 6 * s1 * s2 + 17.9 * s1;
    const double dz_common = 6 * c2 + 4371 * s2 / 200 - 7.125;
    const double common =
        std::sqrt(dx_common * dx_common + dy_common * dy_common + dz_common * dz_common);

    const double dxL_tail = 21 * c1 / 8 + 47 * s1 / 5 - 5;
    const double dzL_tail = kL1 + 47 * c1 / 5 - 21 * s1 / 8 - 12;
    const double dxR_tail = 47 * s1 / 5 - 21 * c1 / 8 + 5;
    const double dzR_tail = kL1 + 47 * c1 / 5 + 21 * s1 / 8 - 12;

    const double bracket = 89.5 + 35 * c23 - 30 * s23 + 137.4235 * c2 - 47;
    const double dxM = std::cos(theta1) * bracket;
    const double dyM = std::sin(theta1) * bracket;
    const double dzM = 6 * c23 + 7 * s23 + 27.4847 * s2 - 9.25;

    TendonLengths r;
    r.L = common + std::sqrt(dxL_tail * dxL_tail + dzL_tail * dzL_tail);
    r.R = common + std::sqrt(dxR_tail * dxR_tail + dzR_tail * dzR_tail);
    // sqrt(a + 25b) / 5 equals sqrt(a/25 + b), so dxM and dyM enter at one fifth of their scale
    // while dzM enters unscaled.
    r.M = std::sqrt(dxM * dxM + dyM * dyM + 25 * dzM * dzM) / 5 + 11.36;
    return r;
}

}  // namespace hand::kin::vh
