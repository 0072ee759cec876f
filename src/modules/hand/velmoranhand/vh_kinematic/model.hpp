// vh_kinematic/model.hpp: VH_ModifiedKinematics, the modified Denavit-Hartenberg
// model of one velmoran finger, as a class of the module.
#pragma once

#include <nanobind/nanobind.h>

namespace hand::vh_kinematic {

// Adds the class VH_ModifiedKinematics to the module.
void expose_model(nanobind::module_& m);

}  // namespace hand::vh_kinematic
