// Fingertip path sampling, trajectory check and smoothing.
#include "kinematics/interp/interp.hpp"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace hand::kin::interp {

namespace {

// numpy's rad2deg multiplies by this constant; the limits are checked on its result.
constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// Only negative counts are refused. Zero is allowed and gives empty times and positions.
void check_count(std::int64_t n) {
    if (n < 0)
        throw Error("Number of samples, " + std::to_string(n) + ", must be non-negative.");
}

void check_positive(double value, const char* name) {
    // Written as !(value > 0) so that NaN is refused along with zero and negatives.
    if (!(value > 0)) throw Error(std::string(name) + " must be positive");
}

// A path made of finite arguments can still overflow (a speed so small that
// its times reach infinity, points so far apart that their distance does);
// such a path is refused whole rather than handed on with NaN or infinity.
[[noreturn]] void refuse_path(const char* arguments) {
    throw Error(std::string(arguments) + " give a path whose times or positions are not finite");
}

// Checks the total time and every sample. Linear and circular paths fill no velocities, so that
// loop has nothing to check for them.
void require_finite_path(const Path& path, double total_time, const char* arguments) {
    bool finite = std::isfinite(total_time);
    for (double t : path.times) finite = finite && std::isfinite(t);
    for (const Vec3& p : path.positions) finite = finite && p.allFinite();
    for (double v : path.velocities) finite = finite && std::isfinite(v);
    if (!finite) refuse_path(arguments);
}

// Python's format(value, ".2f"): NaN reads "nan" whatever its sign bit.
std::string fixed2(double value) {
    // NaN and infinity are handled before snprintf, whose text for them (such as "-nan") differs
    // from Python's.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // 512 bytes holds %.2f of the largest finite double, whose integer part alone has 309 digits.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

}  // namespace

// n == 0 gives an empty vector and n == 1 gives only a. Otherwise a + k * step is used, with the
// last value set to exactly b. Example: linspace(0, 1, 5) gives 0, 0.25, 0.5, 0.75, 1.
std::vector<double> linspace(double a, double b, std::int64_t n) {
    check_count(n);
    std::vector<double> y(static_cast<std::size_t>(n));
    const double delta = b - a;
    if (n == 1) {
        // numpy multiplies the single index by delta, so an infinite span gives NaN.
        y[0] = 0.0 * delta + a;
        return y;
    }
    const double div = static_cast<double>(n - 1);
    const double step = delta / div;
    for (std::int64_t k = 0; k < n; ++k) {
        const double kd = static_cast<double>(k);
        // A step that underflows to zero is applied as k / div * delta, as numpy does.
        y[static_cast<std::size_t>(k)] = (step == 0 ? (kd / div) * delta : kd * step) + a;
    }
    // Setting the last value to b removes the rounding of (n - 1) * step. The guard also keeps an
    // empty n == 0 vector from being touched.
    if (n > 1) y.back() = b;
    return y;
}

double segment_time(const Vec3& start, const Vec3& end, double max_velocity) {
    check_positive(max_velocity, "max_velocity");
    // Straight-line distance over speed: from (0,0,0) to (3,4,0) at 2 gives 5 / 2 = 2.5.
    const double time = (end - start).norm() / max_velocity;
    if (!std::isfinite(time)) refuse_path("start_pos, end_pos and max_velocity");
    return time;
}

Path linear_path(const Vec3& start, const Vec3& end, std::int64_t n, double max_velocity) {
    check_count(n);
    // max_velocity is checked and an infinite time refused before any sampling.
    const double total_time = segment_time(start, end, max_velocity);
    const Vec3 diff = end - start;
    Path path;
    path.times = linspace(0.0, total_time, n);
    path.positions.reserve(path.times.size());
    for (double t : path.times) {
        // A zero-length line has no path parameter (0 / 0): stay on the start point.
        const double s = total_time == 0 ? 0.0 : t / total_time;
        // s grows with t at a fixed rate, so the positions are evenly spaced along the line.
        path.positions.push_back(start + s * diff);
    }
    require_finite_path(path, total_time, "start_pos, end_pos and max_velocity");
    return path;
}

Path circular_path(const Vec3& center, double radius, double start_angle, double end_angle,
                   std::int64_t n, double max_velocity) {
    check_count(n);
    // A radius of zero is allowed: every point is the center and the total time is 0.
    if (radius < 0) throw Error("radius must not be negative");
    check_positive(max_velocity, "max_velocity");
    // The absolute angle difference gives the length whichever way the arc runs. Example: radius 2
    // from 0 to pi/2 gives pi, which at speed pi takes 1 s.
    const double arc_length = radius * std::abs(end_angle - start_angle);
    const double total_time = arc_length / max_velocity;
    const std::vector<double> angles = linspace(start_angle, end_angle, n);
    Path path;
    path.times = linspace(0.0, total_time, n);
    path.positions.reserve(angles.size());
    for (double angle : angles)
        path.positions.emplace_back(center.x() + radius * std::cos(angle),
                                    center.y() + radius * std::sin(angle), center.z());
    require_finite_path(path, total_time, "center, radius, start_angle, end_angle and max_velocity");
    return path;
}

Path profile_path(const Vec3& start, const Vec3& end, std::int64_t n, double max_velocity,
                  double acceleration) {
    check_count(n);
    check_positive(max_velocity, "max_velocity");
    check_positive(acceleration, "acceleration");
    const Vec3 diff = end - start;
    const double distance = diff.norm();

    // This is a trapezoid profile: accelerate, cruise, then brake at the same rate. Example: speed
    // 1, acceleration 2 and distance 1 give t_acc 0.5, s_acc 0.25, s_const 0.5, t_const 0.5 and a
    // total of 1.5.
    double t_acc = max_velocity / acceleration;
    double s_acc = 0.5 * acceleration * (t_acc * t_acc);
    double v_top, t_const, s_const;
    if (2 * s_acc > distance) {
        // Too short to reach max_velocity: accelerate to half way, then brake.
        t_acc = std::sqrt(distance / acceleration);
        v_top = acceleration * t_acc;
        s_acc = 0.5 * acceleration * (t_acc * t_acc);
        t_const = 0.0;
        s_const = 0.0;
    } else {
        v_top = max_velocity;
        s_const = distance - 2 * s_acc;
        t_const = s_const / max_velocity;
    }
    const double total_time = 2 * t_acc + t_const;

    Path path;
    path.times = linspace(0.0, total_time, n);
    path.positions.reserve(path.times.size());
    path.velocities.reserve(path.times.size());
    for (double t : path.times) {
        double velocity, s;
        // Each phase end belongs to the earlier phase.
        if (t <= t_acc) {
            velocity = acceleration * t;
            s = 0.5 * acceleration * (t * t);
        } else if (t <= t_acc + t_const) {
            velocity = v_top;
            s = s_acc + v_top * (t - t_acc);
        } else {
            // t_dec is the time since braking began. The braking distance is added to the end of
            // the cruise phase.
            const double t_dec = (t - t_acc) - t_const;
            velocity = v_top - acceleration * t_dec;
            s = ((s_acc + s_const) + v_top * t_dec) - (0.5 * acceleration) * (t_dec * t_dec);
        }
        // At zero distance every point stays at start. The total time is then 0, so every velocity
        // is 0 as well.
        const double s_normalized = distance == 0 ? 0.0 : s / distance;
        path.positions.push_back(start + s_normalized * diff);
        path.velocities.push_back(velocity);
    }
    require_finite_path(path, total_time, "start_pos, end_pos, max_velocity and acceleration");
    return path;
}

std::vector<std::string> trajectory_issues(std::span<const Vec3> points,
                                           std::optional<double> max_joint_velocity,
                                           std::span<const double> times) {
    // Each point holds three joint angles in radians. Issues name the point by its index in
    // Chinese text. Only theta2 has a range check and only theta3 a sign check; theta1 is checked
    // for finiteness alone.
    static constexpr const char* kJointName[] = {"theta1", "theta2", "theta3"};
    std::vector<std::string> issues;
    for (std::size_t n = 0; n < points.size(); ++n) {
        const std::string index = std::to_string(n);
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(points[n][j]))
                issues.push_back("第 " + index + " 个点: " + kJointName[j] + " (" + fixed2(points[n][j]) +
                                 ") 不是有限值");
        const double theta2_deg = points[n][1] * kRadToDeg;
        if (std::isfinite(theta2_deg) && !(-30 <= theta2_deg && theta2_deg <= 180))
            issues.push_back("第 " + index + " 个点: theta2 (" + fixed2(theta2_deg) +
                             "°) 超出范围 [-30°, 180°]");
        if (std::isfinite(points[n][2]) && points[n][2] < 0)
            issues.push_back("第 " + index + " 个点: theta3 (" + fixed2(points[n][2] * kRadToDeg) +
                             "°) 小于0");
    }
    for (std::size_t n = 0; n < times.size(); ++n)
        if (!std::isfinite(times[n]))
            issues.push_back("第 " + std::to_string(n) + " 个时间 (" + fixed2(times[n]) + ") 不是有限值");

    // A limit of zero switches the speed check off, like no limit at all.
    if (!max_joint_velocity || *max_joint_velocity == 0 || points.size() < 2) return issues;
    const double limit = *max_joint_velocity;
    static constexpr const char* kJointText[] = {" 段: theta1 角速度 (", " 段: theta2 角速度 (",
                                                 " 段: theta3 角速度 ("};
    for (std::size_t n = 0; n + 1 < points.size(); ++n) {
        // When times has no entry for the segment's end, dt is 1. The speed is then the raw angle
        // change per step.
        const double dt = times.size() > n + 1 ? times[n + 1] - times[n] : 1.0;
        // A segment with a value that is not finite has no speed; its values are reported above.
        if (!std::isfinite(dt) || !points[n].allFinite() || !points[n + 1].allFinite()) continue;
        // A repeated or decreasing time is skipped without any issue being reported.
        if (dt <= 0) continue;
        for (int j = 0; j < 3; ++j) {
            const double speed = std::abs(points[n + 1][j] - points[n][j]) / dt;
            if (speed > limit)
                issues.push_back("第 " + std::to_string(n) + " 到 " + std::to_string(n + 1) +
                                 kJointText[j] + fixed2(speed) + " rad/s) 超限");
        }
    }
    return issues;
}

// Works forward: each interior point mixes with the smoothed previous point and the raw next
// point. Only interior points are returned, never the ends. Example, one coordinate, factor 0.5,
// points 0, 4, 0, 0: 0.5·4 + 0.25·(0+0) = 2, then 0.5·0 + 0.25·(2+0) = 0.5.
std::vector<Vec3> smooth_interior(std::span<const Vec3> points, double smoothing_factor) {
    std::vector<Vec3> out;
    // Fewer than three points have no interior, so the result is empty.
    if (points.size() < 3) return out;
    const double keep = 1 - smoothing_factor;
    const double pull = smoothing_factor / 2;
    out.reserve(points.size() - 2);
    Vec3 previous = points[0];
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
        Vec3 smoothed;
        for (int j = 0; j < 3; ++j)
            smoothed[j] = keep * points[i][j] + pull * (previous[j] + points[i + 1][j]);
        out.push_back(smoothed);
        previous = smoothed;
    }
    return out;
}

}  // namespace hand::kin::interp
