// velmoranhand/state_tracker/status.cpp: HandStateTracker's status records:
// set-up, CAN id tables, monitoring callbacks and fault listeners, the finger
// status updates and queries, and the hand state, readiness, health and summary.
#include "state_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hand::velmoranhand::state_tracker {

namespace {

using namespace shared;

// ---------------------------------------------------------------------------
// Set-up, CAN id tables, readiness, monitoring and fault listeners.

nb::dict can_id_dict(nb::handle self, sv::IdKind kind) {
    nb::object side = self.attr("hand_side");
    std::optional<std::map<int, int>> table;
    // A hand_side that is not a str leaves the table empty, so it raises the same ValueError as a
    // side for which sv::can_id_table returns no table.
    if (PyUnicode_Check(side.ptr())) table = sv::can_id_table(pg::str_of(side), kind);
    if (!table) pg::raise(PyExc_ValueError, "不支持的手部侧边: " + pg::str_of(side));
    nb::dict out;
    // Finger numbers and CAN ids become Python ints, in the std::map's ascending finger order.
    for (const auto& [finger, can_id] : *table) out[nb::int_(finger)] = nb::int_(can_id);
    return out;
}

// Both getters read self.hand_side, and tracker_init calls them only after it has stored the
// lowercased side, so "Right" and "right" find the same table.
nb::dict get_status_can_ids(nb::handle self) { return can_id_dict(self, sv::IdKind::status); }
nb::dict get_angle_can_ids(nb::handle self) { return can_id_dict(self, sv::IdKind::angle); }

// Each finger gets its own inner dict with both slots None, so a write for one finger never shows
// up under another. For example, 2 fingers give {0: {status: None, angle: None}, 1: {...}}, and 0
// fingers give an empty dict.
nb::dict per_finger_slots(std::int64_t fingers) {
    nb::dict out;
    for (std::int64_t i = 0; i < fingers; ++i) {
        nb::dict slots;
        slots[kStatus] = nb::none();
        slots[kAngle] = nb::none();
        out[nb::int_(i)] = slots;
    }
    return out;
}

// The most fingers one controller serves: both hands ("double"), the largest
// of the finger CAN id tables. A larger count names fingers that no table has
// ids for, and a huge one would fill memory with records before anything else
// could refuse it.
constexpr std::int64_t kMaxFingers = 10;

// num_fingers as a count of fingers: truncated toward zero, from 0 to
// kMaxFingers; NaN, the infinities and any other count raise ValueError.
std::int64_t finger_count(nb::handle value) {
    // Every refusal is a ValueError that names the allowed range and the value as str() shows it.
    auto refuse = [&]() {
        pg::raise(PyExc_ValueError, "num_fingers must be from 0 to " + std::to_string(kMaxFingers) + ", not " +
                                        pg::str_of(value));
    };
    // Non-int reals are checked before the integer conversion. NaN gets its own message, and an
    // infinity or a float too large for a double gets the range message instead of a conversion
    // error.
    if (pg::is_real(value) && !PyLong_Check(value.ptr())) {
        double real = 0.0;
        try {
            real = pg::real(value, "num_fingers");
        } catch (nb::python_error& e) {
            // Only overflow becomes the range error; any other failure, such as a TypeError for a
            // non-number, propagates unchanged.
            if (!e.matches(PyExc_OverflowError)) throw;
            refuse();
        }
        if (std::isnan(real)) pg::raise(PyExc_ValueError, "num_fingers must not be NaN");
        if (!std::isfinite(real)) refuse();
    }
    std::int64_t count = 0;
    try {
        count = pg::integer(value, "num_fingers");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        refuse();
    }
    // The range check runs after conversion. For example, 11 is refused and 0 passes, which gives
    // a tracker with an empty finger table.
    if (count < 0 || count > kMaxFingers) refuse();
    return count;
}

void tracker_init(nb::handle self, nb::handle num_fingers, nb::handle hand_side) {
    // Both arguments are checked before any attribute is set, so a bad num_fingers or hand_side
    // leaves the object with none of these attributes.
    std::int64_t fingers = finger_count(num_fingers);
    // This only checks that hand_side is text; the value stored is hand_side.lower(), not the
    // checked result.
    pg::text(hand_side, "hand_side");

    self.attr("num_fingers") = nb::int_(fingers);
    self.attr("hand_side") = hand_side.attr("lower")();
    self.attr("state_machine") = mod().attr("HandStateMachine")();
    self.attr("error_warning_system") = mod().attr("ErrorWarningSystem")();

    nb::object finger_status = mod().attr("FingerStatus");
    nb::dict statuses;
    // The dict is attached first and filled afterwards. It is the same object, so the records
    // added below are visible through self.finger_statuses.
    self.attr("finger_statuses") = statuses;
    for (std::int64_t i = 0; i < fingers; ++i) {
        // Every record starts in FSM_INITIAL with ERROR_CODE_NONE and the current time.
        statuses[nb::int_(i)] = finger_status(
            nb::arg("finger_id") = i, nb::arg("state") = enum_member("FingerState", "FSM_INITIAL"),
            nb::arg("error_code") = enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE"),
            nb::arg("last_update") = now());
    }

    // Monitoring starts off. Callbacks can be registered, but none is called until
    // enable_monitoring turns it on.
    self.attr("_monitoring_enabled") = false;
    self.attr("_monitoring_callbacks") = nb::list();
    // The online-check settings start disabled: no thread, generation 0, a 1.0 s interval and
    // timeout, no start times, and a 2.0 s grace period. None of the methods below reads them.
    self.attr("_id_online_check_enabled") = false;
    self.attr("_id_check_thread") = nb::none();
    self.attr("_id_check_generation") = 0;
    self.attr("_id_check_interval") = 1.0;
    self.attr("_id_timeout") = 1.0;
    self.attr("_id_check_start_time") = nb::none();
    self.attr("_id_check_start_monotonic") = nb::none();
    self.attr("_id_init_grace_period") = 2.0;
    self.attr("_lock") = nb::module_::import_("threading").attr("Lock")();

    // Three separate calls build the three tables, so they never share inner slot dicts.
    self.attr("_id_last_receive_time") = per_finger_slots(fingers);
    self.attr("_id_last_receive_monotonic") = per_finger_slots(fingers);
    self.attr("_reported_offline_errors") = per_finger_slots(fingers);

    // The tables are fetched through self so that an override of the getters takes effect. This
    // must follow the hand_side assignment above, because the lookup reads it.
    self.attr("_status_can_ids") = self.attr("_get_status_can_ids")();
    self.attr("_angle_can_ids") = self.attr("_get_angle_can_ids")();

    // The fault callbacks are registered last, once state_machine exists, because both callbacks
    // use it as soon as a report arrives.
    nb::object faults = self.attr("error_warning_system");
    faults.attr("error_handler").attr("register_error_callback")(self.attr("_on_error_reported"));
    faults.attr("warning_handler").attr("register_warning_callback")(self.attr("_on_warning_reported"));
}

void register_monitoring_callback(nb::handle self, nb::handle callback) {
    // There is no duplicate check: a callback registered twice is called twice per update.
    self.attr("_monitoring_callbacks").attr("append")(callback);
}

void enable_monitoring(nb::handle self, nb::handle enable) {
    bool on = truthy(enable);
    // The stored flag is the truthiness of enable, so any truthy object turns monitoring on.
    self.attr("_monitoring_enabled") = on;
    logger().info(std::string("状态监控已") + (on ? "启用" : "禁用"));
}

void trigger_monitoring_callbacks(nb::handle self, nb::handle finger_id, nb::handle status) {
    // finger_id is converted before the enabled check, so a non-integer id raises even while
    // monitoring is off. Callbacks receive it as a Python int.
    nb::int_ fid(pg::integer(finger_id, "finger_id"));
    if (!truthy(self.attr("_monitoring_enabled"))) return;
    nb::object callbacks = self.attr("_monitoring_callbacks");
    auto call = [&](nb::handle callback) {
        try {
            callback(fid, status);
        } catch (nb::python_error& e) {
            // Ordinary Python errors from a callback are logged and the remaining callbacks still
            // run. Errors that pg::ordinary rejects propagate and skip the rest.
            if (!pg::ordinary(e)) throw;
            logger().error("监控回调执行错误: " + pg::error_text(e));
        }
    };
    // A list is walked by index, as a for loop over it would, so a callback
    // registered by a callback is called too; any other iterable as it comes.
    if (!PyList_Check(callbacks.ptr())) {
        for (nb::handle callback : nb::iter(callbacks)) call(callback);
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(callbacks.ptr()); ++i)
        call(nb::borrow(PyList_GET_ITEM(callbacks.ptr(), i)));
}

// self is unused. Membership uses Python's `in`, that is ==. FSM_READY, FSM_RUN and FSM_MODE_JOG
// give True; FSM_FAULT, for example, gives False.
bool is_finger_ready(nb::handle, nb::handle state) {
    nb::tuple ready = nb::make_tuple(enum_member("FingerState", "FSM_READY"), enum_member("FingerState", "FSM_RUN"),
                                     enum_member("FingerState", "FSM_MODE_JOG"));
    int found = PySequence_Contains(ready.ptr(), state.ptr());
    // A negative result means a comparison raised; that Python error is rethrown.
    if (found < 0) throw nb::python_error();
    return found != 0;
}

void on_error_reported(nb::handle self, nb::handle error_info) {
    nb::object code = error_info.attr("code");
    nb::tuple critical = nb::make_tuple(enum_member("HandErrorCode", "ERROR_CONNECTION_LOST"),
                                        enum_member("HandErrorCode", "FAULT_SYSTEM_INIT_FAILED"),
                                        enum_member("HandErrorCode", "ERROR_HARDWARE_INIT_FAILED"));
    int found = PySequence_Contains(critical.ptr(), code.ptr());
    if (found < 0) throw nb::python_error();
    // Only these three codes move the hand to ERROR. Every other reported error leaves the state
    // machine alone here.
    if (!found) return;
    nb::dict metadata;
    // The transition metadata carries the code's value, not the enum member.
    metadata["error_code"] = code.attr("value");
    self.attr("state_machine").attr("transition_to")(
        enum_member("HandState", "ERROR"), py_text("关键错误: " + pg::str_of(error_info.attr("message"))), metadata);
}

// The warning itself is ignored; the decision rests on the handler's current count of active
// warnings.
void on_warning_reported(nb::handle self, nb::handle) {
    nb::object warnings =
        self.attr("error_warning_system").attr("warning_handler").attr("get_active_warnings")();
    std::size_t count = nb::len(warnings);
    // For example, 4 active warnings do nothing. A 5th warning while READY moves the hand to
    // WARNING with warning_count 5. A 6th while already in WARNING makes no new transition.
    if (count < 5) return;
    nb::object machine = self.attr("state_machine");
    nb::object current = machine.attr("current_state");
    // An ERROR state is never downgraded to WARNING, and WARNING is not re-entered.
    if (truthy(compare(current, enum_member("HandState", "ERROR"), Py_EQ)) ||
        truthy(compare(current, enum_member("HandState", "WARNING"), Py_EQ)))
        return;
    nb::dict metadata;
    metadata["warning_count"] = count;
    machine.attr("transition_to")(enum_member("HandState", "WARNING"),
                                  py_text("检测到多个警告 (" + std::to_string(count) + " 个)"), metadata);
}

// ---------------------------------------------------------------------------
// Finger status updates and queries.

void report_finger_error(nb::handle self, nb::handle code, const std::string& message, std::int64_t fid,
                         nb::dict details) {
    // Reports are tagged with source "finger_<id>", the tracker's lowercased hand_side and the
    // details dict, all passed as keywords.
    self.attr("error_warning_system")
        .attr("report_error")(code, py_text(message), nb::arg("source") = py_text("finger_" + std::to_string(fid)),
                              nb::arg("hand_side") = self.attr("hand_side"), nb::arg("details") = details);
}

void update_finger_state(nb::handle self, nb::handle finger_id, nb::handle state, nb::handle error_code) {
    std::int64_t fid = pg::integer(finger_id, "finger_id");
    nb::int_ key(fid);
    nb::object record = item_or_nothing(self.attr("finger_statuses"), key);
    // An unknown id logs a warning and returns before any field changes, any report is made or any
    // callback runs.
    if (!record.is_valid()) {
        logger().warning("无效的手指ID: " + std::to_string(fid));
        return;
    }
    std::string finger = "手指 " + std::to_string(fid);
    // The old state and code are captured before they are overwritten, because both checks below
    // compare against them.
    nb::object old_state = record.attr("state");
    nb::object old_code = record.attr("error_code");
    record.attr("state") = state;
    record.attr("error_code") = error_code;
    record.attr("last_update") = now();

    if (differ(old_state, state))
        logger().debug(finger + " 状态变化: " + pg::str_of(old_state.attr("name")) + " -> " + pg::str_of(state.attr("name")));

    nb::object faults = self.attr("error_warning_system");
    nb::object none_code = enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE");
    // A motor error is reported only when it is not NONE and differs from the previous code.
    // Repeating the same code on each update reports it once; going back to NONE and then to that
    // code reports it again.
    if (differ(error_code, none_code) && differ(error_code, old_code)) {
        nb::object hand_code = faults.attr("convert_motor_error")(error_code, key);
        nb::dict details;
        details["finger_id"] = key;
        details["motor_error_code"] = error_code.attr("value");
        report_finger_error(self, hand_code, finger + " 错误: " + pg::str_of(error_code.attr("name")), fid, details);
    }

    // Unlike the motor code, a state that maps to a fault is reported on every update while the
    // finger stays in it.
    nb::object fault_code = faults.attr("convert_finger_state_to_error")(state, key);
    if (truthy(fault_code)) {
        nb::dict details;
        details["finger_id"] = key;
        details["finger_state"] = state.attr("value");
        report_finger_error(self, fault_code, finger + " 处于故障状态", fid, details);
    }

    // Readiness goes through self._is_finger_ready so an override applies, and it is computed
    // after state and error_code are stored. Health is then derived from the updated record.
    record.attr("is_ready") = self.attr("_is_finger_ready")(state);
    record.attr("is_healthy") = finger_health(record);
    // Callbacks run after any reports, with the record object itself as the status.
    self.attr("_trigger_monitoring_callbacks")(key, record);
}

// Sets one flag of a finger's record; a finger id outside the table does nothing.
void set_finger_flag(nb::handle self, nb::handle finger_id, nb::handle value, const char* field,
                     const char* log_text) {
    // The id and the flag's truthiness are evaluated before the lookup, so a bad id type raises
    // even for a finger that does not exist.
    std::int64_t fid = pg::integer(finger_id, "finger_id");
    bool on = truthy(value);
    nb::object record = item_or_nothing(self.attr("finger_statuses"), nb::int_(fid));
    if (!record.is_valid()) return;
    record.attr(field) = on;
    // A null log_text means the flag changes silently, as update_finger_position_tracked does.
    if (log_text) logger().debug("手指 " + std::to_string(fid) + log_text + flag_text(on));
}

void update_finger_enabled(nb::handle self, nb::handle finger_id, nb::handle enabled) {
    set_finger_flag(self, finger_id, enabled, "is_enabled", " 使能状态: ");
}

void update_finger_position_tracked(nb::handle self, nb::handle finger_id, nb::handle tracked) {
    set_finger_flag(self, finger_id, tracked, "position_tracked", nullptr);
}

void update_finger_zero_bias(nb::handle self, nb::handle finger_id, nb::handle obtained) {
    set_finger_flag(self, finger_id, obtained, "zero_bias_obtained", " 零点偏置获得状态: ");
}

nb::object get_finger_status(nb::handle self, nb::handle finger_id) {
    nb::object record = item_or_nothing(self.attr("finger_statuses"), nb::int_(pg::integer(finger_id, "finger_id")));
    // An unknown id returns None rather than raising.
    return record.is_valid() ? record : nb::none();
}

nb::dict get_all_finger_statuses(nb::handle self) { return pg::copy_dict(self.attr("finger_statuses")); }

// (finger id, record) pairs of the status table, in its order.
std::vector<std::pair<nb::object, nb::object>> finger_records(nb::handle self) {
    // The items are listed once, so each query walks a fixed set of pairs in the table's order.
    nb::object items = pg::to_list(self.attr("finger_statuses").attr("items")());
    std::vector<std::pair<nb::object, nb::object>> out;
    for (nb::handle item : items) out.emplace_back(nb::borrow(item[0]), nb::borrow(item[1]));
    return out;
}

// With no fingers, this returns True.
bool are_all_fingers_ready(nb::handle self) {
    for (const auto& [fid, record] : finger_records(self))
        if (!truthy(record.attr("is_ready"))) return false;
    return true;
}

std::int64_t get_ready_finger_count(nb::handle self) {
    std::int64_t ready = 0;
    for (const auto& [fid, record] : finger_records(self))
        if (truthy(record.attr("is_ready"))) ++ready;
    return ready;
}

// A finger is listed if its motor code is not NONE or its state is FSM_FAULT; each id appears at
// most once, in table order.
nb::list get_fingers_with_error(nb::handle self) {
    nb::object none_code = enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE");
    nb::object fault = enum_member("FingerState", "FSM_FAULT");
    nb::list out;
    for (const auto& [fid, record] : finger_records(self))
        if (differ(record.attr("error_code"), none_code) || truthy(compare(record.attr("state"), fault, Py_EQ)))
            out.append(fid);
    return out;
}

// ---------------------------------------------------------------------------
// Hand state, readiness, health and summary.

nb::object update_hand_state(nb::handle self, nb::handle new_state, nb::handle reason, nb::handle metadata) {
    // reason must be text or None, and metadata must be exactly a dict (a subclass is refused) or
    // None. Both reach transition_to unchanged.
    pg::text_or_none(reason, "reason");
    if (!metadata.is_none() && !PyDict_CheckExact(metadata.ptr())) pg::raise_type(metadata, "metadata", "dict or None");
    return self.attr("state_machine").attr("transition_to")(new_state, reason, metadata);
}

nb::object get_hand_state(nb::handle self) { return self.attr("state_machine").attr("current_state"); }

nb::object is_hand_ready(nb::handle self) {
    // The result is whatever is_in_state returns for READY, IDLE, RUNNING or MOVING.
    return self.attr("state_machine")
        .attr("is_in_state")(enum_member("HandState", "READY"), enum_member("HandState", "IDLE"),
                             enum_member("HandState", "RUNNING"), enum_member("HandState", "MOVING"));
}

nb::dict check_hand_health(nb::handle self) {
    // The counts are taken through self methods, so overrides change the report. errors and
    // warnings count only active entries.
    nb::object ready = self.attr("get_ready_finger_count")();
    nb::object error_fingers = self.attr("get_fingers_with_error")();
    nb::object faults = self.attr("error_warning_system");
    std::size_t errors = nb::len(faults.attr("error_handler").attr("get_active_errors")());
    std::size_t warnings = nb::len(faults.attr("warning_handler").attr("get_active_warnings")());
    nb::object fingers = self.attr("num_fingers");

    // sv::health_score gets total fingers, ready fingers, active errors and active warnings. The
    // hand counts as healthy when the score reaches sv::kHealthyScore.
    int score = sv::health_score({pg::integer(fingers, "num_fingers"), pg::integer(ready, "ready_fingers"),
                                  std::int64_t(errors), std::int64_t(warnings)});
    nb::dict report;
    report["health_score"] = score;
    report["ready_fingers"] = ready;
    report["total_fingers"] = fingers;
    report["error_fingers"] = error_fingers;
    report["active_errors"] = errors;
    report["active_warnings"] = warnings;
    // The hand state is stored as its enum value, not as the member.
    report["hand_state"] = self.attr("state_machine").attr("current_state").attr("value");
    report["is_healthy"] = score >= sv::kHealthyScore;
    report["is_ready"] = self.attr("is_hand_ready")();
    return report;
}

bool is_ok(nb::handle self) {
    nb::object health = self.attr("check_hand_health")();
    // All three conditions must hold: a healthy score, zero active errors and a state other than
    // ERROR. A healthy score with one active error still gives False.
    if (!truthy(health["is_healthy"])) return false;
    if (differ(health["active_errors"], nb::int_(0))) return false;
    return differ(self.attr("state_machine").attr("current_state"), enum_member("HandState", "ERROR"));
}

nb::dict get_status_summary(nb::handle self) {
    // The health report is computed before the finger entries are built.
    nb::object health = self.attr("check_hand_health")();
    nb::dict summary;
    summary["hand_state"] = self.attr("state_machine").attr("get_state_info")();
    nb::dict fingers;
    for (const auto& [fid, record] : finger_records(self)) {
        nb::dict entry;
        // State and error code appear by enum name, and last_update as its isoformat() text. The
        // entries are keyed by the table's own id objects.
        entry["state"] = record.attr("state").attr("name");
        entry["error_code"] = record.attr("error_code").attr("name");
        entry["is_ready"] = record.attr("is_ready");
        entry["is_enabled"] = record.attr("is_enabled");
        entry["position_tracked"] = record.attr("position_tracked");
        entry["last_update"] = record.attr("last_update").attr("isoformat")();
        fingers[fid] = entry;
    }
    summary["fingers"] = fingers;
    summary["health"] = health;
    summary["errors_warnings"] = self.attr("error_warning_system").attr("get_status_summary")();
    return summary;
}

}  // namespace

void add_status_members(nb::dict& members) {
    // num_fingers defaults to 5 and hand_side to "right". The error_code default below is looked
    // up once, at registration.
    members["__init__"] = pg::method(&tracker_init, "__init__", pg::arg_default("num_fingers", 5),
                               pg::arg_default("hand_side", "right"));
    members["update_finger_state"] =
        pg::method(&update_finger_state, "update_finger_state", pg::arg("finger_id"), pg::arg("state"),
                   pg::arg_default("error_code", enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE")));
    members["update_finger_enabled"] =
        pg::method(&update_finger_enabled, "update_finger_enabled", pg::arg("finger_id"), pg::arg("enabled"));
    members["update_finger_position_tracked"] = pg::method(&update_finger_position_tracked, "update_finger_position_tracked",
                                                     pg::arg("finger_id"), pg::arg("tracked"));
    members["update_finger_zero_bias"] =
        pg::method(&update_finger_zero_bias, "update_finger_zero_bias", pg::arg("finger_id"), pg::arg("obtained"));
    members["get_finger_status"] = pg::method(&get_finger_status, "get_finger_status", pg::arg("finger_id"));
    members["get_all_finger_statuses"] = pg::method(&get_all_finger_statuses, "get_all_finger_statuses");
    members["are_all_fingers_ready"] = pg::method(&are_all_fingers_ready, "are_all_fingers_ready");
    members["get_ready_finger_count"] = pg::method(&get_ready_finger_count, "get_ready_finger_count");
    members["get_fingers_with_error"] = pg::method(&get_fingers_with_error, "get_fingers_with_error");
    members["update_hand_state"] = pg::method(&update_hand_state, "update_hand_state", pg::arg("new_state"),
                                        pg::opt("reason"), pg::opt("metadata"));
    members["get_hand_state"] = pg::method(&get_hand_state, "get_hand_state");
    members["is_hand_ready"] = pg::method(&is_hand_ready, "is_hand_ready");
    members["is_ok"] = pg::method(&is_ok, "is_ok");
    members["check_hand_health"] = pg::method(&check_hand_health, "check_hand_health");
    members["register_monitoring_callback"] =
        pg::method(&register_monitoring_callback, "register_monitoring_callback", pg::arg("callback"));
    // The underscored members are hooks that the methods above call through self.attr, so
    // replacing them in a subclass changes that behaviour.
    members["_trigger_monitoring_callbacks"] = pg::method(&trigger_monitoring_callbacks, "_trigger_monitoring_callbacks",
                                                    pg::arg("finger_id"), pg::arg("status"));
    members["enable_monitoring"] = pg::method(&enable_monitoring, "enable_monitoring", pg::arg_default("enable", true));
    members["_is_finger_ready"] = pg::method(&is_finger_ready, "_is_finger_ready", pg::arg("state"));
    members["_on_error_reported"] = pg::method(&on_error_reported, "_on_error_reported", pg::arg("error_info"));
    members["_on_warning_reported"] = pg::method(&on_warning_reported, "_on_warning_reported", pg::arg("warning_info"));
    members["get_status_summary"] = pg::method(&get_status_summary, "get_status_summary");
    members["_get_status_can_ids"] = pg::method(&get_status_can_ids, "_get_status_can_ids");
    members["_get_angle_can_ids"] = pg::method(&get_angle_can_ids, "_get_angle_can_ids");
}

}  // namespace hand::velmoranhand::state_tracker
