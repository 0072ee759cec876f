// tavuhand/motor/motor_parts.hpp: how the sources of hand.tavuhand.motor meet.
//
// Motor is a plain Python class made at module load (pyglue::make_class) from
// one member dict. Each source adds its own methods and class constants to
// that dict before the class is made; methods reach each other only through
// attribute lookup on self (self.attr("_send_raw")(...)), so subclasses such
// as TavuHand can override any of them.
#pragma once

#include "pyglue/pyglue.hpp"

namespace hand::tavuhand::motor {

namespace nb = nanobind;

// link.cpp: construction, connection, the workers, frames, queue and callbacks.
void add_link_members(nb::module_& m, nb::dict& members);
// commands.cpp: enable, angle, jog, stop, broadcasts, status and angle reads.
void add_command_members(nb::module_& m, nb::dict& members);
// config.cpp: configuration set/get commands and the information replies.
void add_config_members(nb::module_& m, nb::dict& members);

}  // namespace hand::tavuhand::motor
