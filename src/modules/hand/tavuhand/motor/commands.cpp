// tavuhand/motor/commands.cpp: placeholder until the commands methods land.
#include "motor_parts.hpp"

namespace hand::tavuhand::motor {

void add_command_members(nb::module_&, nb::dict&) {}

}  // namespace hand::tavuhand::motor
