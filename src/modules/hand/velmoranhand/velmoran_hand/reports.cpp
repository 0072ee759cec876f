// velmoran_hand/reports.cpp: state, health and readiness reports of VelmoranHand.
// Four of them pass the state tracker's answer on; nothing here commands the hand.
#include "common.hpp"

namespace hand::velmoran_hand {

namespace {

// Builds the placeholder FingerStatus used when the tracker has nothing for a finger. It has state
// FSM_INITIAL and no error code, is stamped with the current time, and has every flag false.
nb::object fresh_finger_status(std::int64_t finger) {
    nb::object states = module_attr("FingerState");
    nb::object errors = module_attr("MOTOR_ERROR_CODE");
    return module_attr("FingerStatus")(
        nb::arg("finger_id") = finger, nb::arg("state") = states.attr("FSM_INITIAL"),
        nb::arg("error_code") = errors.attr("ERROR_CODE_NONE"),
        nb::arg("last_update") = module_attr("datetime").attr("now")(), nb::arg("is_ready") = false,
        nb::arg("is_enabled") = false, nb::arg("is_healthy") = false, nb::arg("is_online") = false,
        nb::arg("position_tracked") = false);
}

// Maps each finger's type name to the tracker's status for that finger, walking the ids in order
// from 0.
nb::dict get_finger_status_info(nb::handle self) {
    nb::dict result;
    const int fingers = num_fingers(self);
    // A double hand names its fingers twice over; its keys carry the hand, right for ids 0 to 4.
    const bool two_hands = fingers > 5;
    nb::object states = tracker(self);
    for (std::int64_t i = 0; i < fingers; ++i) {
        std::string name = value_text(self.attr("_get_finger_type")(i));
        // Ids 5 and up take left_. With ten fingers, for example, id 7 gets "left_" plus its type
        // name and id 2 gets "right_" plus its type name.
        if (two_hands) name = (i < 5 ? "right_" : "left_") + name;
        nb::object status = states.attr("get_finger_status")(i);
        // A missing or falsy status is replaced by a fresh placeholder, so every finger id gets an
        // entry.
        result[name.c_str()] = truthy(status) ? status : fresh_finger_status(i);
    }
    return result;
}

// A finger counts as ready when the tracker's status says so. Otherwise the raw value in
// self.finger_status for that id is compared with the value of FSM_READY, FSM_RUN and
// FSM_MODE_JOG, and a match with any of them counts.
bool finger_ready(nb::handle self, nb::handle states, std::int64_t finger) {
    nb::object status = states.attr("get_finger_status")(finger);
    if (!status.is_none() && truthy(status.attr("is_ready"))) return true;
    nb::object raw = self.attr("finger_status")[nb::int_(finger)];
    nb::object kinds = module_attr("FingerState");
    for (const char* member : {"FSM_READY", "FSM_RUN", "FSM_MODE_JOG"}) {
        if (raw.equal(kinds.attr(member).attr("value"))) return true;
    }
    return false;
}

// The deadline is tested before each round, so a timeout of zero or less returns false without a
// single check.
bool wait_for_ready(nb::handle self, nb::handle timeout_arg) {
    const double timeout = pg::seconds(timeout_arg, "timeout");
    const double start = monotonic_now();
    while (monotonic_now() - start < timeout) {
        // The hand's own verdict is asked first; only when it says no are the fingers counted one
        // by one.
        if (truthy(self.attr("is_hand_ready")())) {
            logger().info("Hand is ready");
            return true;
        }
        nb::object states = tracker(self);
        const int fingers = num_fingers(self);
        int ready = 0;
        for (std::int64_t i = 0; i < fingers; ++i) ready += finger_ready(self, states, i) ? 1 : 0;
        // With every finger ready, the hand moves to READY only if the state machine allows that
        // step, and true is returned either way. With no fingers at all, the count of zero already
        // matches.
        if (ready == fingers) {
            nb::object target = hand_state("READY");
            if (truthy(states.attr("state_machine").attr("can_transition_to")(target))) {
                states.attr("update_hand_state")(target, "所有手指已就绪");
            }
            logger().info("All fingers are ready");
            return true;
        }
        // Half a second between rounds, so the default 30 s timeout gives about 60 rounds.
        pause(0.5);
    }
    logger().error("Hand ready timeout");
    return false;
}

// These four ask the tracker afresh on each call; the two dict reports pass through dict_result
// together with the report's name.
nb::object get_hand_state(nb::handle self) { return tracker(self).attr("get_hand_state")(); }
nb::object get_state_summary(nb::handle self) {
    return dict_result(tracker(self).attr("get_status_summary")(), "state summary");
}
nb::object get_hand_health(nb::handle self) {
    return dict_result(tracker(self).attr("check_hand_health")(), "hand health");
}
nb::object is_hand_ready(nb::handle self) { return tracker(self).attr("is_hand_ready")(); }

}  // namespace

// Registers the six report methods under their Python names; only wait_for_ready takes an
// argument, timeout, whose default is 30.0.
void add_reports(Members& members) {
    members.emplace_back("get_finger_status_info",
                         pg::method(get_finger_status_info, "get_finger_status_info",
                                    "Finger name to its FingerStatus; on a double hand the names carry "
                                    "\"right_\" or \"left_\"."));
    members.emplace_back("wait_for_ready",
                         pg::method(wait_for_ready, "wait_for_ready", pg::arg_default("timeout", 30.0),
                                    "Polls every 0.5 s until the hand or all its fingers are ready; false "
                                    "on time-out (seconds on the monotonic clock; NaN is refused)."));
    members.emplace_back("get_hand_state", pg::method(get_hand_state, "get_hand_state",
                                                      "The hand state machine's current HandState."));
    members.emplace_back("get_state_summary", pg::method(get_state_summary, "get_state_summary",
                                                         "The state tracker's status summary."));
    members.emplace_back("get_hand_health", pg::method(get_hand_health, "get_hand_health",
                                                       "The state tracker's health report."));
    members.emplace_back("is_hand_ready", pg::method(is_hand_ready, "is_hand_ready",
                                                     "Whether the hand state counts as ready."));
}

}  // namespace hand::velmoran_hand
