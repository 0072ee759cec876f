// velmoran/hand_rules.cpp: documentation see hand_rules.hpp.
#include "velmoran/hand_rules.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace hand::velmoran {

namespace {

void check_finger(int finger_index) {
    // Every table lookup calls this first, so an index outside 0 to kFingersPerHand - 1 throws
    // before any array is read.
    if (finger_index < 0 || finger_index >= kFingersPerHand) {
        throw std::out_of_range("finger index out of range: " + std::to_string(finger_index));
    }
}

}  // namespace

PlanarPoint planar_fingertip(const std::array<double, 3>& links, const std::array<double, 3>& radians) {
    const double t12 = radians[0] + radians[1];
    const double t123 = t12 + radians[2];
    PlanarPoint tip;
    tip.x = links[0] * std::cos(radians[0]) + links[1] * std::cos(t12) + links[2] * std::cos(t123);
    tip.y = links[0] * std::sin(radians[0]) + links[1] * std::sin(t12) + links[2] * std::sin(t123);
    return tip;
}

double planar_first_joint(double x, double y) {
    // atan2 returns -pi to pi, scaled here to degrees: (0, 1) gives 90 and (-1, 0) gives 180.
    return std::atan2(y, x) * (180.0 / std::numbers::pi);
}

double gesture_angle(Gesture gesture, int finger_index) {
    check_finger(finger_index);
    switch (gesture) {
        case Gesture::open_hand: return 0.0;
        case Gesture::closed_fist: return 10.0;
        case Gesture::point: return finger_index == 1 ? 0.0 : 20.0;
        case Gesture::thumbs_up: return finger_index == 0 ? 0.0 : 10.0;
    }
    // Reached only for a Gesture value outside the four enumerators.
    return 0.0;
}

long long gesture_steps(long long truncated_product) {
    // Example: 7 gives 10, 125 stays 125, and a negative product also becomes 10.
    return std::max(truncated_product, 10LL);
}

int cartesian_touch_limit(int finger_index) {
    static constexpr std::array<int, kFingersPerHand> limits{20, 15, 25, 25, 20};
    check_finger(finger_index);
    return limits[static_cast<std::size_t>(finger_index)];
}

TouchBand joint_touch_band(int finger_index) {
    static constexpr std::array<TouchBand, kFingersPerHand> bands{
        TouchBand{7, 10}, TouchBand{20, 25}, TouchBand{25, 32}, TouchBand{25, 30}, TouchBand{20, 25}};
    check_finger(finger_index);
    return bands[static_cast<std::size_t>(finger_index)];
}

double shape_joint_force(double magnitude, TouchBand band) {
    // The light-contact test comes first, so with band.light 7 a magnitude of 2 gives 0 while 5
    // gives 2 (7 - 5). Above the band the result is negative: heavy 10 with magnitude 14 gives -4.
    if (magnitude <= kLightContact) return 0.0;
    if (magnitude < band.light) return band.light - magnitude;
    if (magnitude <= band.heavy) return 0.0;
    if (magnitude > band.heavy) return band.heavy - magnitude;
    return 0.0;  // NaN
}

double step_period(std::optional<double> given, std::optional<double> last_time, double now) {
    if (given) return *given;
    // A finger's first step uses 10 ms. Later gaps are floored at 1 ms, which also covers a clock
    // that did not move or went backwards.
    if (!last_time) return 0.01;
    const double since = now - *last_time;
    return since > 0.001 ? since : 0.001;
}

}  // namespace hand::velmoran
