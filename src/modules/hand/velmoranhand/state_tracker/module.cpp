// hand.velmoranhand.state_tracker: the velmoran hand's state tracker
// HandStateTracker and its per-finger record FingerStatus, and what the module
// takes when it loads. How the sources meet: state_tracker.hpp.
#include "state_tracker.hpp"

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace st = hand::velmoranhand::state_tracker;

namespace {

using namespace st::shared;

void add_finger_status(nb::module_& m) {
    // Passes the dict type itself for metadata, with the extra flag set, rather than one shared
    // dict; last_update's default comes from a single now() call made while the module loads.
    nb::object new_dict = nb::borrow(nb::handle((PyObject*)&PyDict_Type));
    pg::make_record(m, "FingerStatus",
                    {{"finger_id", nb::int_(0)},
                     {"is_healthy", nb::bool_(true)},
                     {"is_online", nb::bool_(false)},
                     {"is_ready", nb::bool_(false)},
                     {"is_enabled", nb::bool_(false)},
                     {"state", enum_member("FingerState", "FSM_INITIAL")},
                     {"error_code", enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE")},
                     {"last_update", now()},
                     {"position_tracked", nb::bool_(false)},
                     {"zero_bias_obtained", nb::bool_(false)},
                     {"metadata", new_dict, true}},
                    false, {}, "手指状态信息");
}

void add_tracker(nb::module_& m) {
    nb::dict members;
    st::add_status_members(members);
    // Both sources fill the one member dict before the class is built, so methods must not share
    // names; the class gets no bases.
    st::add_id_check_members(members);
    pg::make_class(m, "HandStateTracker", nb::make_tuple(), members, "手部状态跟踪器");
}

}  // namespace

NB_MODULE(state_tracker, m) {
    // Must run first: mod(), and with it logger(), now(), ticks() and enum_member(), read from
    // this module.
    st::shared::set_module(m);
    // The enums must be in place before add_finger_status reads FSM_INITIAL and ERROR_CODE_NONE.
    for (const char* name : {"FingerState", "MOTOR_ERROR_CODE"})
        m.attr(name) = pg::from_import("hand.velmoranhand.motor", name);
    for (const char* name : {"HandState", "HandStateMachine"})
        m.attr(name) = pg::from_import("hand.velmoranhand.state_machine", name);
    for (const char* name : {"ErrorWarningSystem", "HandErrorCode", "HandWarningCode"})
        m.attr(name) = pg::from_import("hand.velmoranhand.fault_system", name);
    m.attr("get_logger") = pg::from_import("hand.log_hub", "get_logger");
    m.attr("logger") = pg::module_logger(st::shared::kModule);
    // now() and ticks() look these attributes up at each call, so replacing them moves both
    // clocks.
    m.attr("datetime") = nb::module_::import_("datetime").attr("datetime");
    m.attr("time") = nb::module_::import_("time");

    add_finger_status(m);
    add_tracker(m);

    // Runs last: it builds the WeakSet that enable_id_online_check adds to and registers the exit
    // join.
    st::install_id_check_exit_step();
}
