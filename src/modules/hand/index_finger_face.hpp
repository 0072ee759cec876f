// index_finger_face.hpp: the Python face shared by the two index-finger
// modules (velmoran and tavu geometry): the class IndexFingerKinematics and
// the module function inverse_kinematics.
#pragma once

#include "pyglue/pyglue.hpp"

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

}  // namespace hand::index_finger
