// tests/native/velmoran_rules_test.cpp: the velmoran hand controller's planar model,
// gesture poses and tactile contact rules.
#include "velmoran/hand_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace {

namespace vr = hand::velmoran;
constexpr double kPi = std::numbers::pi;

// The fingertip as a sum of rotated link vectors, the reference for planar_fingertip.
std::complex<double> tip_by_rotation(const std::array<double, 3>& links, const std::array<double, 3>& q) {
    // turn(a) is the unit vector at angle a. Multiplying a link length by it rotates that link
    // into place.
    const auto turn = [](double a) { return std::polar(1.0, a); };
    return links[0] * turn(q[0]) + links[1] * turn(q[0] + q[1]) + links[2] * turn(q[0] + q[1] + q[2]);
}

// The same four poses as for the tavu finger, including the fold-back (0, pi, pi) that ends at x =
// 30.
TEST(PlanarModel, FingertipMatchesRotatedLinks) {
    const std::array<double, 3> index{35, 30, 25};
    for (const auto& q : {std::array{0.0, 0.0, 0.0}, std::array{kPi / 2, 0.0, 0.0}, std::array{0.3, -0.7, 1.1},
                          std::array{0.0, kPi, kPi}}) {
        const vr::PlanarPoint tip = vr::planar_fingertip(index, q);
        const std::complex<double> ref = tip_by_rotation(index, q);
        EXPECT_NEAR(tip.x, ref.real(), 1e-12);
        EXPECT_NEAR(tip.y, ref.imag(), 1e-12);
    }
}

// The expected values are the target's direction in degrees: (50,50) is 45, (0,100) is 90 and
// (-10,0) is 180. The origin gives 0 rather than failing.
TEST(PlanarModel, FirstJointPointsAtTheTarget) {
    EXPECT_DOUBLE_EQ(vr::planar_first_joint(50, 50), 45.0);
    EXPECT_DOUBLE_EQ(vr::planar_first_joint(0, 100), 90.0);
    EXPECT_DOUBLE_EQ(vr::planar_first_joint(-10, 0), 180.0);
    EXPECT_DOUBLE_EQ(vr::planar_first_joint(0, 0), 0.0);
}

// A finger index of 5 throws out_of_range, while indices 0 to 4 are shown answering. A step count
// of 50 stays as it is, but 4 and -3 both come back as 10.
TEST(Gestures, AnglesAndSteps) {
    EXPECT_EQ(vr::gesture_angle(vr::Gesture::point, 1), 0.0);
    EXPECT_EQ(vr::gesture_angle(vr::Gesture::point, 3), 20.0);
    EXPECT_EQ(vr::gesture_angle(vr::Gesture::thumbs_up, 0), 0.0);
    EXPECT_EQ(vr::gesture_angle(vr::Gesture::thumbs_up, 4), 10.0);
    EXPECT_THROW(vr::gesture_angle(vr::Gesture::open_hand, 5), std::out_of_range);
    EXPECT_EQ(vr::gesture_steps(50), 50);
    EXPECT_EQ(vr::gesture_steps(4), 10);
    EXPECT_EQ(vr::gesture_steps(-3), 10);
}

// A finger, a contact magnitude and the force expected after shaping it with that finger's touch
// band.
struct ShapeCase {
    int finger;
    double magnitude;
    double shaped;
};

class JointForce : public testing::TestWithParam<ShapeCase> {};

// Each case passes the finger's band from joint_touch_band to shape_joint_force, so a band or a
// shaping change shows here.
TEST_P(JointForce, FollowsTheContactBand) {
    const ShapeCase c = GetParam();
    EXPECT_DOUBLE_EQ(vr::shape_joint_force(c.magnitude, vr::joint_touch_band(c.finger)), c.shaped);
}

// For finger 1, 2.9 and 3.0 both give 0, 12 gives 8, and 20 and 25 give 0 again. The result can be
// negative on other fingers (finger 0 at 12 gives -2). A NaN magnitude gives 0 rather than NaN.
INSTANTIATE_TEST_SUITE_P(Bands, JointForce,
                         testing::Values(ShapeCase{1, 2.9, 0.0}, ShapeCase{1, 3.0, 0.0}, ShapeCase{1, 12, 8.0},
                                         ShapeCase{1, 20, 0.0}, ShapeCase{1, 25, 0.0}, ShapeCase{0, 12, -2.0},
                                         ShapeCase{2, 30, 0.0}, ShapeCase{3, 31, -1.0}, ShapeCase{4, 19, 1.0},
                                         ShapeCase{1, std::numeric_limits<double>::quiet_NaN(), 0.0}));

// Fingers 2 and 3 share the widest limit and finger 1 has the tightest. A negative finger index
// throws instead of reading out of range.
TEST(ContactLimits, PerFinger) {
    EXPECT_EQ(vr::cartesian_touch_limit(0), 20);
    EXPECT_EQ(vr::cartesian_touch_limit(1), 15);
    EXPECT_EQ(vr::cartesian_touch_limit(2), 25);
    EXPECT_EQ(vr::cartesian_touch_limit(3), 25);
    EXPECT_EQ(vr::cartesian_touch_limit(4), 20);
    EXPECT_THROW(vr::cartesian_touch_limit(-1), std::out_of_range);
}

// A given period wins even when the two times differ. With no given period and no earlier time,
// the result is 0.01. A measured gap of 0.0004 is raised to 0.001, while a gap of 0.5 is used as
// measured.
TEST(StepPeriod, GivenMeasuredOrFirst) {
    EXPECT_EQ(vr::step_period(0.2, 5.0, 6.0), 0.2);
    EXPECT_EQ(vr::step_period(std::nullopt, std::nullopt, 6.0), 0.01);
    EXPECT_EQ(vr::step_period(std::nullopt, 6.0, 6.0004), 0.001);
    EXPECT_DOUBLE_EQ(vr::step_period(std::nullopt, 5.0, 5.5), 0.5);
}

}  // namespace
