// hand.tavuhand.motor: the tavu hand's motor bus class Motor, its command and
// reply records, and what the module takes when it loads.
#include "motor.hpp"

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace motor = hand::tavuhand::motor;

namespace {

PyObject* g_module = nullptr;

// Takes CANBridge, CANConnectionError and CAN_BOX_TYPE from the CAN bus
// controller; an import error (the module or one of the names missing) only
// switches the SLCAN link off, any other error ends the load.
bool take_can_bridge(nb::module_& m) {
    constexpr const char* names[] = {"CANBridge", "CANConnectionError", "CAN_BOX_TYPE"};
    try {
        nb::object can_bridge = nb::module_::import_("hand.can_utils.can_bridge");
        nb::object taken[3];
        for (int i = 0; i < 3; ++i) {
            if (!pg::has_attr(can_bridge, names[i]))
                throw nb::import_error(
                    (std::string("cannot import name '") + names[i] + "' from 'hand.can_utils.can_bridge'").c_str());
            taken[i] = can_bridge.attr(names[i]);
        }
        for (int i = 0; i < 3; ++i) m.attr(names[i]) = taken[i];
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return false;
    } catch (nb::builtin_exception&) {
        return false;  // the import_error above
    }
}

}  // namespace

namespace hand::tavuhand::motor::shared {

nb::handle module() { return nb::handle(g_module); }

pg::Logger logger() { return pg::Logger(nb::borrow(module().attr("logger"))); }

}  // namespace hand::tavuhand::motor::shared

NB_MODULE(motor, m) {
    // Kept for the life of the process: workers and helpers reach the module through it.
    g_module = m.inc_ref().ptr();

    m.attr("serial") = nb::module_::import_("serial");
    m.attr("get_logger") = pg::import_attr("hand.log_hub", "get_logger");
    m.attr("logger") = pg::module_logger("hand.tavuhand.motor");
    m.attr("_CAN_BRIDGE_AVAILABLE") = take_can_bridge(m);

    motor::add_records(m);
    nb::dict members;
    motor::add_class_constants(members);
    motor::add_connection_members(members);
    motor::add_worker_members(members);
    motor::add_reassembly_members(members);
    motor::add_decoding_members(members);
    motor::add_response_members(members);
    motor::add_command_members(members);
    motor::add_queue_scan_members(members);
    motor::add_telemetry_members(members);
    motor::add_config_members(members);
    pg::make_class(m, "Motor", nb::make_tuple(), members, "电机控制基类");
}
