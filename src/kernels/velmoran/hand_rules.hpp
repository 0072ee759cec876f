// velmoran/hand_rules.hpp: the velmoran hand controller's fixed rules: the planar
// finger model, gesture poses, move pacing and the tactile contact tables of the
// admittance steps.
//
// Fingers are numbered by their place within one hand, 0 (thumb) to 4 (little).
// Angles are degrees unless a name says otherwise.
#pragma once

#include <array>
#include <optional>

namespace hand::velmoran {

inline constexpr int kFingersPerHand = 5;

// Link lengths of JOINT_1 to JOINT_3 of each finger, thumb to little.
inline constexpr std::array<std::array<int, 3>, kFingersPerHand> kFingerLengths{{
    {30, 25, 20}, {35, 30, 25}, {40, 35, 30}, {35, 30, 25}, {30, 25, 20}}};

struct PlanarPoint {
    double x = 0;
    double y = 0;
};

// Fingertip of a three-link planar chain whose joint angles (radians) each add
// to the one before: link k points along the sum of the first k angles.
//   links {35, 30, 25}, angles {0, 0, 0} -> (90, 0)
PlanarPoint planar_fingertip(const std::array<double, 3>& links, const std::array<double, 3>& radians);

// JOINT_1 angle (degrees, -180..180) that points the finger at (x, y); a target
// beyond the reach is taken along the same direction, so the reach does not
// change the angle. (0, 0) gives 0.
double planar_first_joint(double x, double y);

// The two fixed angles the coarse inverse model gives JOINT_2 and JOINT_3.
inline constexpr double kPlanarJoint2 = 45.0;
inline constexpr double kPlanarJoint3 = 30.0;

enum class Gesture { open_hand, closed_fist, point, thumbs_up };

// Angle of every joint of a finger in a gesture.
//   open_hand 0 for all; closed_fist 10 for all; point 0 for the index, 20 else;
//   thumbs_up 0 for the thumb, 10 else.
double gesture_angle(Gesture gesture, int finger_index);

// Steps of a gesture move of `duration` seconds: duration x 50 truncated, at
// least 10. The caller converts the product and reports NaN or infinity.
long long gesture_steps(long long truncated_product);

// Contact force above which a Cartesian admittance step stops, by finger.
int cartesian_touch_limit(int finger_index);

// The joint admittance step's contact band [light, heavy] by finger.
struct TouchBand {
    int light = 0;
    int heavy = 0;
};
TouchBand joint_touch_band(int finger_index);

// Contact magnitude below which the Cartesian step feels no force.
inline constexpr double kCartesianDeadBand = 1.0;
// Contact magnitude below which the joint step feels no force.
inline constexpr double kLightContact = 3.0;

// The joint step's shaped force: 0 below the light-contact threshold (and at it),
// band.light - m below the band, 0 inside it (ends included), band.heavy - m above.
double shape_joint_force(double magnitude, TouchBand band);

// Period of an admittance step: the caller's when given; else the time since
// the finger's last step, at least 1 ms; 10 ms for a finger's first step.
double step_period(std::optional<double> given, std::optional<double> last_time, double now);

}  // namespace hand::velmoran
