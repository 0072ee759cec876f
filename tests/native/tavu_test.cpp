// tests/native/tavu_test.cpp: the tavu hand's planar finger model and move fractions.
#include "tavu/planar_finger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace {

using hand::tavu::FingerLinks;

// The three link lengths add up to 90, which is why kIndexReach is 90.
constexpr FingerLinks kIndex{35, 30, 25};
constexpr double kIndexReach = 90;
constexpr double kPi = std::numbers::pi;

// The fingertip as a sum of rotated link vectors, the reference for forward_kinematics.
std::complex<double> tip_by_rotation(const FingerLinks& links, double q1, double q2, double q3) {
    // turn(a) is the unit vector at angle a, so each link's vector points along the sum of the
    // joint angles before it.
    const auto turn = [](double a) { return std::polar(1.0, a); };
    return links.l1 * turn(q1) + links.l2 * turn(q1 + q2) + links.l3 * turn(q1 + q2 + q3);
}

// The cases cover straight out, straight up, a mixed pose and a finger folded back on itself. The
// last one puts the tip at 35 - 30 + 25 = 30 on the x axis.
TEST(PlanarFinger, ForwardMatchesRotatedLinks) {
    for (const auto& q : {std::array{0.0, 0.0, 0.0}, std::array{kPi / 2, 0.0, 0.0},
                          std::array{0.3, -0.7, 1.1}, std::array{0.0, kPi, kPi}}) {
        const auto tip = hand::tavu::forward_kinematics(kIndex, q);
        const auto ref = tip_by_rotation(kIndex, q[0], q[1], q[2]);
        EXPECT_NEAR(tip.x, ref.real(), 1e-12);
        EXPECT_NEAR(tip.y, ref.imag(), 1e-12);
    }
}

// A target point with the expected first angle and the one bend the test expects at both the
// second and the third joint.
struct InverseCase {
    double x, y, q1, bend;
};

class PlanarInverse : public ::testing::TestWithParam<InverseCase> {};

TEST_P(PlanarInverse, GivesTheWorkedAngles) {
    const auto c = GetParam();
    const auto q = hand::tavu::inverse_kinematics(kIndex, kIndexReach, c.x, c.y);
    ASSERT_TRUE(q.has_value());
    EXPECT_DOUBLE_EQ((*q)[0], c.q1);
    EXPECT_DOUBLE_EQ((*q)[1], c.bend);
    EXPECT_DOUBLE_EQ((*q)[2], c.bend);
}

// The expected bend is acos((30² + 25² - (d - 35)²) / (2·30·25)), where d is the target's
// distance. For (60,0), (900 + 625 - 625)/1500 = 0.6. At (90,0) the ratio is -1, giving pi. At
// (0,0), d - 35 = -35, so the ratio is 0.2 and nothing stops a point inside the first link. The
// expected first angle is the direction to the target.
INSTANTIATE_TEST_SUITE_P(
    Index, PlanarInverse,
    ::testing::Values(InverseCase{60, 0, 0, 0.9272952180016123},  // acos(0.6)
                      InverseCase{90, 0, 0, kPi},                 // exactly at reach
                      InverseCase{0, 0, 0, 1.369438406004566},    // acos(0.2), no lower bound
                      InverseCase{0, 50, kPi / 2, std::acos((900.0 + 625 - 225) / 1500)}));

// 90.0001 lies just past the 90 reach. (64,64) lies about 90.5 away even though each coordinate is
// small.
TEST(PlanarFinger, InverseRefusesPointsBeyondReach) {
    EXPECT_FALSE(hand::tavu::inverse_kinematics(kIndex, kIndexReach, 90.0001, 0).has_value());
    EXPECT_FALSE(hand::tavu::inverse_kinematics(kIndex, kIndexReach, 64, 64).has_value());
}

// (90,0) yields angles (0, pi, pi). Forward kinematics folds those back to 35 - 30 + 25 = 30 on
// the x axis, not the 90 that was asked for.
TEST(PlanarFinger, InverseThenForwardIsNotARoundTrip) {
    const auto q = hand::tavu::inverse_kinematics(kIndex, kIndexReach, 90, 0);
    ASSERT_TRUE(q.has_value());
    const auto tip = hand::tavu::forward_kinematics(kIndex, *q);
    EXPECT_NEAR(tip.x, 30.0, 1e-12);
    EXPECT_NEAR(tip.y, 0.0, 1e-12);
}

// The expected values fit step / (steps - 1): 1 of 2 gives 1 and 2 of 5 gives 2/4. A single step
// gives 1 at once, so the move lands on its target.
TEST(MoveFraction, RunsFromStartToTarget) {
    EXPECT_EQ(hand::tavu::move_fraction(0, 2), 0.0);
    EXPECT_EQ(hand::tavu::move_fraction(1, 2), 1.0);
    EXPECT_EQ(hand::tavu::move_fraction(2, 5), 0.5);
    EXPECT_EQ(hand::tavu::move_fraction(0, 1), 1.0);
    EXPECT_EQ(hand::tavu::interpolate_angle(0.2, 1.0, 0.5), 0.2 + (1.0 - 0.2) * 0.5);
}

}  // namespace
