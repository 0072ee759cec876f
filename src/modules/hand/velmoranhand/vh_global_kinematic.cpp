// hand.velmoranhand.vh_global_kinematic: the velmoran index finger as a chain
// of four revolute joints in screw-axis form, its closed-form inverse and the
// demonstration program (main).
#include "index_finger_face.hpp"

namespace nb = nanobind;

namespace {

// Builds the finger at (0, 0, 90) degrees, prints joint 4's frame, the
// fingertip frame and the angles the inverse finds for joint 4's frame, and
// leaves kin, HTM_three, HTM and thetas on the module.
void demonstrate(nb::module_ m) {
    nb::object print = nb::module_::import_("builtins").attr("print");
    nb::list thetas_in;
    for (int a : {0, 0, 90}) thetas_in.append(a);
    nb::object kin = m.attr("IndexFingerKinematics")(nb::arg("thetalist") = thetas_in);
    m.attr("kin") = kin;
    nb::object htm_three = kin.attr("T_three_joint_end");
    m.attr("HTM_three") = htm_three;
    print(htm_three);
    nb::object htm = kin.attr("T_end");
    m.attr("HTM") = htm;
    print(htm);
    nb::object thetas = m.attr("inverse_kinematics")(htm_three);
    m.attr("thetas") = thetas;
    print(thetas);
}

}  // namespace

NB_MODULE(vh_global_kinematic, m) {
    hand::index_finger::define(m, {"hand.velmoranhand.vh_global_kinematic", true});
    m.def("main", [m]() { demonstrate(m); },
          "Runs the demonstration: the finger at (0, 0, 90) degrees and the inverse of its joint-4 frame.");
}
