// Fingertip path sampling for one velmoran finger (straight lines, circular
// arcs, velocity-profiled lines), and the joint-trajectory check and smoothing.
// Lengths in mm, speeds in mm/s, times in s, joint angles in rad.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace hand::kin::interp {

using Vec3 = Eigen::Vector3d;

// A bad argument (a negative sample count, a speed that is not positive).
class Error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// n values evenly spaced over [a, b], both ends included, as numpy's linspace
// computes them (k * step + a, the last value exactly b). n = 1 gives a, n = 0
// nothing; a negative n throws Error.
std::vector<double> linspace(double a, double b, std::int64_t n);

// Sampled fingertip path: sample k has times[k] and positions[k];
// velocities[k] is filled by the velocity-profile path only.
struct Path {
    std::vector<double> times;
    std::vector<Vec3> positions;
    std::vector<double> velocities;
};

// Straight line at the constant speed max_velocity, n samples even in time.
// A line of zero length keeps every sample on `start` at time 0. Throws Error
// for a max_velocity that is not positive, a negative n, or arguments whose
// path would hold a time or position that is not finite (as do the other paths).
Path linear_path(const Vec3& start, const Vec3& end, std::int64_t n, double max_velocity);

// Duration of a straight segment at max_velocity (Error as linear_path, also
// for a duration that is not finite).
double segment_time(const Vec3& start, const Vec3& end, double max_velocity);

// Arc of the circle about `center` in the plane z = center.z, from start_angle
// to end_angle (rad, from +x towards +y, not wrapped) at max_velocity. Throws
// Error for a negative radius, a max_velocity that is not positive or a
// negative n.
Path circular_path(const Vec3& center, double radius, double start_angle, double end_angle,
                   std::int64_t n, double max_velocity);

// Straight line with a trapezoidal speed profile (accelerate, cruise,
// decelerate at `acceleration`), triangular when the line is too short for
// max_velocity; samples even in time, with the speed of each. A line of zero
// length keeps every sample on `start`. Throws Error for a max_velocity or an
// acceleration that is not positive or a negative n.
Path profile_path(const Vec3& start, const Vec3& end, std::int64_t n, double max_velocity,
                  double acceleration);

// Issue texts of a joint trajectory (theta1, theta2, theta3 per point): a
// joint that is not finite, theta2 outside [-30, 180] degrees, theta3 below 0,
// then a time that is not finite, then, when max_joint_velocity is given and
// not zero, joint speeds above it per segment. Segment n lasts times[n+1] -
// times[n] where the times cover it, else 1.0; a segment whose duration is not
// positive, or that holds a value that is not finite, is skipped.
std::vector<std::string> trajectory_issues(std::span<const Vec3> points,
                                           std::optional<double> max_joint_velocity,
                                           std::span<const double> times);

// Interior points of the forward-smoothed trajectory (points.size() - 2 of
// them; none for fewer than three points): each is (1 - f) * p[i] +
// (f / 2) * (previous smoothed point + p[i + 1]).
std::vector<Vec3> smooth_interior(std::span<const Vec3> points, double smoothing_factor);

}  // namespace hand::kin::interp
