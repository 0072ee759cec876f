// index_finger_face.hpp: the Python face shared by the two index-finger
// modules (velmoran and tavu geometry): the class IndexFingerKinematics and
// the module function inverse_kinematics.
#pragma once

#include "pyglue/pyglue.hpp"

#include <initializer_list>

namespace hand::index_finger {

namespace nb = nanobind;

// What sets the two models apart.
struct Variant {
    const char* module;  // import path of the module that defines the class
    // Velmoran: four joints, a base length, a fingertip frame, two poses and
    // the stretched-finger rule of the inverse. Tavu: three joints, one pose.
    bool velmoran;
};

// Sets np, warnings, IndexFingerKinematics and inverse_kinematics on m, in
// this order.
void define(nb::module_& m, const Variant& v);

// The demonstration of both modules: builds the finger at `degrees`, prints
// joint 4's frame (velmoran: then the fingertip frame) and the angles the
// inverse finds for joint 4's frame, and leaves kin, HTM_three (velmoran), HTM
// and thetas on m.
void demonstrate(nb::handle m, const Variant& v, std::initializer_list<int> degrees);

}  // namespace hand::index_finger
