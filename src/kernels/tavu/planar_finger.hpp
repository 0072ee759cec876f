// tavu/planar_finger.hpp: the tavu hand's planar finger model and its linear joint moves.
//
// A finger is a chain of three links in one plane; JOINT_1's zero angle lies
// along the x axis and each joint angle adds to the one before it. Lengths and
// coordinates share one unit; angles are radians.
#pragma once

#include <array>
#include <optional>

namespace hand::tavu {

// Link lengths of JOINT_1, JOINT_2 and JOINT_3, from the palm outwards.
struct FingerLinks {
    double l1 = 0;
    double l2 = 0;
    double l3 = 0;
};

struct Point {
    double x = 0;
    double y = 0;
};

// Fingertip of the chain for the angles of JOINT_1 to JOINT_3: each link points
// along the running sum of the angles so far.
Point forward_kinematics(const FingerLinks& links, const std::array<double, 3>& angles);

// Angles of JOINT_1 to JOINT_3 for a fingertip point, or nullopt when the point
// lies farther than `reach` from the origin (a point at exactly `reach` is
// taken). JOINT_1 points at the target; JOINT_2 and JOINT_3 get the same angle,
// the angle between the second and third links of a triangle whose third side
// is the target distance less the first link (its cosine limited to -1..1).
// Not the inverse of forward_kinematics: the two are separate approximations.
//   links {35, 30, 25}, reach 90, (60, 0) -> {0, acos(0.6), acos(0.6)}
//   links {35, 30, 25}, reach 90, (90, 0) -> {0, pi, pi}
std::optional<std::array<double, 3>> inverse_kinematics(const FingerLinks& links, double reach,
                                                        double x, double y);

// Fraction of the way from start to target at `step` of a move in `steps`
// steps: step / (steps - 1), so step 0 is the start and step steps - 1 the
// target. A one-step move goes straight to the target (1.0).
double move_fraction(long long step, long long steps);

// The angle at fraction t of the way from start to target: start + (target - start) * t.
double interpolate_angle(double start, double target, double t);

}  // namespace hand::tavu
