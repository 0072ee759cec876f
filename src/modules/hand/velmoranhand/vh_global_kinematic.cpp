// hand.velmoranhand.vh_global_kinematic: the velmoran index finger as a chain
// of four revolute joints in screw-axis form, its closed-form inverse and the
// demonstration program (main).
#include "index_finger_face.hpp"

namespace fi = hand::index_finger;

NB_MODULE(vh_global_kinematic, m) {
    const fi::Variant velmoran{"hand.velmoranhand.vh_global_kinematic", true};
    fi::define(m, velmoran);
    m.def("main", [m, velmoran]() { fi::demonstrate(m, velmoran, {0, 0, 90}); },
          "Runs the demonstration: the finger at (0, 0, 90) degrees and the inverse of its joint-4 frame.");
}
