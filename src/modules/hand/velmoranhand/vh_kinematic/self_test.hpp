// vh_kinematic/self_test.hpp: the module's self-test program.
#pragma once

namespace hand::vh_kinematic {

// Runs the kinematics self-test, printing each step's results.
void self_test();

}  // namespace hand::vh_kinematic
