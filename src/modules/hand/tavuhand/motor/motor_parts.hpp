// tavuhand/motor/motor_parts.hpp: how the sources of hand.tavuhand.motor meet.
//
// Motor is a plain Python class made at module load (pyglue::make_class) from
// one member dict. Each source adds its own methods and class constants to
// that dict before the class is made; methods reach each other only through
// attribute lookup on self (self.attr("_send_raw")(...)), so subclasses such
// as TavuHand can override any of them.
//
// Load order (module.cpp): records (enumerations and records on the module),
// then the class constants, link, command and config members, then Motor.
#pragma once

#include "pyglue/pyglue.hpp"

namespace hand::tavuhand::motor {

namespace nb = nanobind;
namespace pg = hand::pyglue;

// records.cpp: CommandType, ResponseType, Command and Response, set on the module.
void add_records(nb::module_& m);
// records.cpp: the class constants of Motor (frame heads, CAN ids,
// configuration indexes, control modes, guard keys).
void add_class_constants(nb::dict& members);

// link.cpp: construction, connection, the workers, frames, queue and callbacks.
void add_link_members(nb::module_& m, nb::dict& members);
// commands.cpp: enable, angle, jog, stop, broadcasts, status and angle reads.
void add_command_members(nb::module_& m, nb::dict& members);
// config.cpp: configuration set/get commands and the information replies.
void add_config_members(nb::module_& m, nb::dict& members);

// Helpers every source may use once the module has loaded. They live in a
// namespace of their own so that they never clash with a source's local names.
namespace shared {
// The module hand.tavuhand.motor itself (valid for the life of the process).
nb::handle module();
// The module's logger (its attribute `logger`, read at each call).
pg::Logger logger();
// A Response record (type, data, raw_data) stamped with the wall clock now;
// `raw_data` is a bytes object. Cheaper than calling Response(...).
nb::object make_response(nb::handle type, nb::handle data, nb::handle raw_data);
}  // namespace shared

}  // namespace hand::tavuhand::motor
