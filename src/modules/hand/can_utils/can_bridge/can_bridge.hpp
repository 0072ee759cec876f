// can_bridge.hpp: what the sources of hand.can_utils.can_bridge share.
//
// The controller (module.cpp) owns the module-level types and CANBridge; each
// adapter kind is one source: slcan_box.cpp, zlg_library.cpp (loading and
// binding the ZLG adapter libraries) and zlg_box.cpp. Everything that other
// code or tests may replace (canDLL, the box classes, the constants of the
// outside module) is read from the module's dict when it is used.
#pragma once

#include "pyglue/pyglue.hpp"

#include <string>

namespace hand::can_bridge {

namespace nb = nanobind;
namespace pg = hand::pyglue;

// The module object (kept for the life of the process).
nb::handle module();
// module.<name> as it is now.
nb::object global(const char* name);
// The module's logger: the host's standard logger "hand.can_utils.can_bridge".
pg::Logger logger();

// Raises the module's CANConnectionError with `text`.
[[noreturn]] void raise_connection_error(const std::string& text);
// Refuses a NaN time-out (ValueError "timeout must not be NaN"); any other
// value goes on to the box and its engine as it is.
void refuse_nan_timeout(nb::handle timeout);
// True when the host system counts as Windows (platform.system() at the call).
bool host_is_windows();

void add_slcan_functions(nb::module_& m);
void add_zlg_functions(nb::module_& m);
void add_zlg_box(nb::module_& m);
void add_slcan_box(nb::module_& m);

}  // namespace hand::can_bridge
