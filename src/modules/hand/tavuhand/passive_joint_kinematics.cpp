// hand.tavuhand.passive_joint_kinematics: the angle of the tavu finger's
// passive joint 4, coupled to joint 3 by a four-bar linkage, and the program
// (main) that prints the coupling from 0 to 90 degrees.
#include "kinematics/screw/screw.hpp"
#include "pyglue/finite.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdio>

namespace nb = nanobind;
namespace pg = hand::pyglue;

namespace {

double compute_joint_angle_4(nb::handle joint_angle_3_deg) {
    return hand::kin::screw::joint_angle_4(pg::finite_real(joint_angle_3_deg, "joint_angle_3_deg"));
}

// One line per 10 degrees of joint 3, from 0 to 90.
void demonstrate() {
    nb::object print = nb::module_::import_("builtins").attr("print");
    for (int i = 0; i < 10; ++i) {
        const double joint3 = 90.0 / 9.0 * i;
        const double joint4 = hand::kin::screw::joint_angle_4(joint3);
        char j3[64];
        char j4[64];
        std::snprintf(j3, sizeof j3, "%6.2f", joint3);
        std::snprintf(j4, sizeof j4, "%8.3f", joint4);
        print(std::string("关节3 = ") + j3 + " 度 -> 关节4 = " + j4 + " 度");
    }
}

}  // namespace

NB_MODULE(passive_joint_kinematics, m) {
    m.attr("np") = nb::module_::import_("numpy");
    m.def("compute_joint_angle_4", &compute_joint_angle_4, pg::arg("joint_angle_3_deg"),
          nb::sig("def compute_joint_angle_4(joint_angle_3_deg: float) -> float"),
          "The passive joint 4's angle in degrees for joint 3 at joint_angle_3_deg degrees.");
    m.def("main", &demonstrate, "Prints joint 4's angle for joint 3 at 0, 10, ..., 90 degrees.");
}
