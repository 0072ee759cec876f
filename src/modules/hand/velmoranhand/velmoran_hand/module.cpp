// hand.velmoranhand.velmoran_hand: VelmoranHand, the velmoran hand controller.
//
// VelmoranHand derives from the velmoran hand's own motor bus class Motor and
// adds the hand layer: fingers and joints in degrees, tracked joint positions,
// the hand's state and faults through one HandStateTracker, gestures, a planar
// finger model and tactile admittance steps. It starts no thread and takes no
// lock of its own. The class is made at load from one member dict, in the
// order below; the members come from one source per area.
#include "common.hpp"

#include <map>

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace vh = hand::velmoran_hand;

namespace {

// The class's members in the order of its definition.
constexpr const char* kMemberOrder[] = {
    "__init__", "initialized_positions", "connect", "disconnect", "init_hand",
    "_set_finger_tracked_and_status", "init_hand_positions", "is_ok", "enable_hand", "enable_finger",
    "is_hand_enabled", "emergency_stop", "hand_zero", "rope_tight", "rope_recv", "get_motor_id",
    "set_joint_angle", "get_joint_angle", "get_finger_angles_tracked", "get_finger_angles_sync",
    "set_finger_angles", "get_finger_angles", "set_finger_angles_broadcast", "get_all_finger_angles",
    "set_joint_angles_broadcast", "perform_gesture", "interpolate_to_position", "forward_kinematics",
    "inverse_kinematics", "move_finger_to_position", "get_finger_status_info", "wait_for_ready",
    "get_hand_state", "get_state_summary", "get_hand_health", "is_hand_ready", "_get_gesture_angles",
    "_get_finger_index", "_get_finger_type", "_get_joint_index", "reset_tracked_positions",
    "get_tracked_positions", "get_connection_status", "cartesian_admittance_control_step",
    "joint_admittance_control_step", "joint_admittance_control_demo",
};

}  // namespace

NB_MODULE(velmoran_hand, m) {
    m.doc() = "The velmoran hand controller: fingers, joints and gestures over the velmoran motor bus.";

    // The imports of the module, in this order; none is guarded.
    m.attr("time") = nb::module_::import_("time");
    m.attr("math") = nb::module_::import_("math");
    m.attr("datetime") = pg::from_import("datetime", "datetime");
    m.attr("np") = nb::module_::import_("numpy");
    for (const char* name : {"Motor", "CMD_TYPE", "FingerState", "CONFIG_CMD", "MOTOR_ERROR_CODE"}) {
        m.attr(name) = pg::from_import("hand.velmoranhand.motor", name);
    }
    m.attr("VH_ModifiedKinematics") = pg::from_import("hand.velmoranhand.vh_kinematic", "VH_ModifiedKinematics");
    for (const char* name : {"HandStateTracker", "FingerStatus"}) {
        m.attr(name) = pg::from_import("hand.velmoranhand.state_tracker", name);
    }
    m.attr("HandState") = pg::from_import("hand.velmoranhand.state_machine", "HandState");
    for (const char* name : {"HandErrorCode", "HandWarningCode"}) {
        m.attr(name) = pg::from_import("hand.velmoranhand.fault_system", name);
    }
    m.attr("get_logger") = pg::from_import("hand.log_hub", "get_logger");
    m.attr("logger") = pg::module_logger(vh::kModule);
    for (const char* name :
         {"VELMORAN_MOTOR_MAP_RIGHT", "VELMORAN_MOTOR_MAP_LEFT", "get_motor_id", "get_finger_joint_from_motor_id",
          "FingerType", "JointType", "GestureType", "get_finger_index", "get_finger_type", "get_joint_index",
          "get_finger_index_old", "get_joint_index_old"}) {
        m.attr(name) = pg::from_import("hand.velmoranhand.hand_tables", name);
    }
    m.attr("HandType") = pg::from_import("hand.utils.hand_tables", "HandType");

    vh::Members members;
    vh::add_lifecycle(members, m);
    vh::add_enabling(members);
    vh::add_angles(members);
    vh::add_lookups(members);
    vh::add_moves(members);
    vh::add_reports(members);
    vh::add_admittance(members);
    std::map<std::string, nb::object> by_name(members.begin(), members.end());
    nb::dict ordered;
    for (const char* name : kMemberOrder) ordered[name] = by_name.at(name);

    pg::make_class(m, "VelmoranHand", nb::make_tuple(m.attr("Motor")), ordered,
                   "The velmoran hand controller: a velmoran motor bus that works in fingers and joints.");
}
