// tavuhand/motor/config.cpp: placeholder until the config methods land.
#include "motor_parts.hpp"

namespace hand::tavuhand::motor {

void add_config_members(nb::module_&, nb::dict&) {}

}  // namespace hand::tavuhand::motor
