// hand.tavuhand.tavuhand_global_kinematic: the tavu index finger, three driven
// joints in screw-axis form ending at the passive joint 4, with its closed-form
// inverse. Loading the module runs its demonstration.
#include "index_finger_face.hpp"
#include "pyglue/pyglue.hpp"

namespace nb = nanobind;
namespace pg = hand::pyglue;

NB_MODULE(tavuhand_global_kinematic, m) {
    m.attr("compute_joint_angle_4") =
        pg::import_attr("hand.tavuhand.passive_joint_kinematics", "compute_joint_angle_4");
    hand::index_finger::define(m, {"hand.tavuhand.tavuhand_global_kinematic", false});

    // The demonstration runs at every load: the finger at (-10, 86, 47)
    // degrees, its joint-4 frame and the angles the inverse finds for it.
    nb::object print = nb::module_::import_("builtins").attr("print");
    nb::list thetas_in;
    for (int a : {-10, 86, 47}) thetas_in.append(a);
    nb::object kin = m.attr("IndexFingerKinematics")(nb::arg("thetalist") = thetas_in);
    m.attr("kin") = kin;
    nb::object htm = kin.attr("T_end");
    m.attr("HTM") = htm;
    print(htm);
    nb::object thetas = m.attr("inverse_kinematics")(htm);
    m.attr("thetas") = thetas;
    print(thetas);
}
