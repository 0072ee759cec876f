// tavu/planar_finger.cpp: documentation see planar_finger.hpp.
#include "tavu/planar_finger.hpp"

#include <algorithm>
#include <cmath>

namespace hand::tavu {

Point forward_kinematics(const FingerLinks& links, const std::array<double, 3>& angles) {
    const std::array<double, 3> lengths{links.l1, links.l2, links.l3};
    Point tip;
    double angle_sum = 0;
    // angle_sum accumulates, so link i points along the sum of angles[0] to angles[i]. Example:
    // links {35, 30, 25} with angles {0, pi/2, 0} give (35, 0), then (35, 30), then (35, 55).
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        angle_sum += angles[i];
        tip.x += lengths[i] * std::cos(angle_sum);
        tip.y += lengths[i] * std::sin(angle_sum);
    }
    return tip;
}

std::optional<std::array<double, 3>> inverse_kinematics(const FingerLinks& links, double reach,
                                                        double x, double y) {
    const double target_dist = std::sqrt(x * x + y * y);
    if (target_dist > reach) return std::nullopt;
    const double a = links.l2;
    const double b = links.l3;
    const double c = target_dist - links.l1;
    // This is the law of cosines for the angle opposite side c. Clamping keeps acos defined when c
    // is longer than a + b. Example: (60, 0) gives c = 25 and (900 + 625 - 625) / 1500 = 0.6.
    double cos_angle = (a * a + b * b - c * c) / (2 * a * b);
    cos_angle = std::max(-1.0, std::min(1.0, cos_angle));
    const double bend = std::acos(cos_angle);
    return std::array<double, 3>{std::atan2(y, x), bend, bend};
}

double move_fraction(long long step, long long steps) {
    // A one-step move would otherwise divide by zero.
    if (steps == 1) return 1.0;
    return static_cast<double>(step) / static_cast<double>(steps - 1);
}

double interpolate_angle(double start, double target, double t) {
    return start + (target - start) * t;
}

}  // namespace hand::tavu
