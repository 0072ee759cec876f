// hand.tavuhand.tavuhand_global_kinematic: the tavu index finger, three driven
// joints in screw-axis form ending at the passive joint 4, with its closed-form
// inverse. Loading the module runs its demonstration.
#include "index_finger_face.hpp"
#include "pyglue/pyglue.hpp"

namespace pg = hand::pyglue;

NB_MODULE(tavuhand_global_kinematic, m) {
    namespace fi = hand::index_finger;
    m.attr("compute_joint_angle_4") =
        pg::import_attr("hand.tavuhand.passive_joint_kinematics", "compute_joint_angle_4");
    const fi::Variant tavu{"hand.tavuhand.tavuhand_global_kinematic", false};
    fi::define(m, tavu);
    // The demonstration runs at every load: the finger at (-10, 86, 47) degrees.
    fi::demonstrate(m, tavu, {-10, 86, 47});
}
