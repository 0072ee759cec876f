// hand.velmoranhand.state_tracker: HandStateTracker keeps, for one velmoran
// hand, the status record of every finger, the hand state (through the hand's
// state machine), readiness and health, monitoring callbacks, and a daemon
// thread that watches the two CAN ids of every finger; FingerStatus is its
// per-finger record.
//
// The class is a plain Python class made at load from C++ methods. Its state
// lives in ordinary attributes, and its methods reach each other through
// attribute lookup on self, so hosts and subclasses see and replace what the
// public face names. Only the id bookkeeping is guarded, by the tracker's
// own threading.Lock `_lock`; fault reports are made outside it.
//
// Two clocks: the times a caller reads (status records, arrival times, the
// check's start, fault details) are local wall-clock times, while the ages
// and the grace period of the id check are measured on the monotonic clock,
// kept beside them, so that setting the wall clock (time synchronisation at
// boot, a manual change) neither keeps a silent finger online nor takes a
// live one offline.
#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"
#include "supervision/supervision.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>


namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace sv = hand::supervision;

namespace {

constexpr const char* kModule = "hand.velmoranhand.state_tracker";
constexpr const char* kStatus = "status_id";
constexpr const char* kAngle = "angle_id";

PyObject* g_module = nullptr;  // the module, for the life of the process

nb::handle mod() { return nb::handle(g_module); }

pg::Logger logger() { return pg::Logger(nb::borrow(mod().attr("logger"))); }

// The local wall-clock time, from the module's `datetime` at call time (tests
// replace it to move the clock).
nb::object now() { return mod().attr("datetime").attr("now")(); }

// The monotonic clock in nanoseconds, from the module's `time` at call time
// (tests replace it too), as a Python int to store beside a wall-clock time.
nb::object ticks() { return mod().attr("time").attr("monotonic_ns")(); }

// Seconds from `earlier` to `later`, two readings of ticks().
double seconds_between(nb::handle later, nb::handle earlier) {
    std::int64_t span = pg::integer(later, "monotonic_ns") - pg::integer(earlier, "monotonic_ns");
    return static_cast<double>(span) / 1e9;
}

using hand::pyglue::truthy;

nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

bool differ(nb::handle a, nb::handle b) { return truthy(compare(a, b, Py_NE)); }

const char* flag_text(bool value) { return value ? "True" : "False"; }

nb::str py_text(const std::string& text) { return nb::str(text.c_str(), text.size()); }

nb::object enum_member(const char* enumeration, const char* member) {
    return mod().attr(enumeration).attr(member);
}

// mapping[key] when the key is there, else an invalid object.
nb::object item_or_nothing(nb::handle mapping, nb::handle key) {
    int present = PySequence_Contains(mapping.ptr(), key.ptr());
    if (present < 0) throw nb::python_error();
    if (!present) return nb::object();
    return mapping[key];
}

// The health of a finger as Python's `a and b and c` gives it: the first
// false operand of (no motor error, not in the fault state, online), else the
// stored online flag itself.
nb::object finger_health(nb::handle record) {
    nb::object no_error =
        compare(record.attr("error_code"), enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE"), Py_EQ);
    if (!truthy(no_error)) return no_error;
    nb::object no_fault = compare(record.attr("state"), enum_member("FingerState", "FSM_FAULT"), Py_NE);
    if (!truthy(no_fault)) return no_fault;
    return record.attr("is_online");
}

// ---------------------------------------------------------------------------
// Interpreter exit. The id check thread is a daemon thread; once the package's
// exit flag is up, this module's exit step wakes the thread's pause and joins
// it briefly, so that it returns on its own before the runtime finalizes.
std::mutex g_pause_mutex;
std::condition_variable g_pause_wake;
// Raised by every switch-on, so that a check thread it replaces wakes from its
// pause and ends instead of sleeping out the interval.
std::atomic<std::uint64_t> g_switch_count{0};
PyObject* g_live_trackers = nullptr;  // weakref.WeakSet of trackers whose check thread was started


// Waits until `deadline` with the GIL released; interpreter exit ends the
// wait at once, and so does a switch-on when `switches` no longer matches the
// switch count.
void pause_released(const pg::Deadline& deadline, std::uint64_t switches) {
    pg::released([&] {
        std::unique_lock<std::mutex> hold(g_pause_mutex);
        while (!deadline.expired() && !pg::exiting() && g_switch_count == switches) {
            // Waits are at most an hour long, so an endless pause never
            // overflows the clock.
            double left = std::min(deadline.time_left().value_or(3600.0), 3600.0);
            g_pause_wake.wait_for(hold, std::chrono::duration<double>(left));
        }
    });
}

// Pauses the check thread for `seconds`, or less when the interpreter exits or
// `current()` says a switch-on has replaced the thread. A negative or NaN
// pause raises ValueError.
template <typename Current>
void pause_check(double seconds, Current&& current) {
    // The period may have been replaced since it was checked: one that does
    // not pause (or never ends) stops the thread instead of spinning.
    if (!(seconds > 0) || std::isinf(seconds))
        pg::raise(PyExc_ValueError, "_id_check_interval must be a positive finite number");
    const pg::Deadline deadline(seconds);
    for (;;) {
        const std::uint64_t switches = g_switch_count;
        pause_released(deadline, switches);
        if (pg::exiting() || deadline.expired() || !current()) return;
    }
}

void wake_replaced_check_threads() {
    {
        std::lock_guard<std::mutex> hold(g_pause_mutex);
        ++g_switch_count;
    }
    g_pause_wake.notify_all();
}

void on_interpreter_exit() {
    {
        // The exit flag is already up. Taking the pause's mutex first means a
        // pause that looked at the flag before is waiting now, and wakes.
        std::lock_guard<std::mutex> hold(g_pause_mutex);
    }
    g_pause_wake.notify_all();
    if (g_live_trackers) pg::join_workers(g_live_trackers, {"_id_check_thread"}, 1.0);
}

// ---------------------------------------------------------------------------
// Set-up, CAN id tables, readiness, monitoring and fault listeners.

nb::dict can_id_dict(nb::handle self, sv::IdKind kind) {
    nb::object side = self.attr("hand_side");
    std::optional<std::map<int, int>> table;
    if (PyUnicode_Check(side.ptr())) table = sv::can_id_table(pg::str_of(side), kind);
    if (!table) pg::raise(PyExc_ValueError, "不支持的手部侧边: " + pg::str_of(side));
    nb::dict out;
    for (const auto& [finger, can_id] : *table) out[nb::int_(finger)] = nb::int_(can_id);
    return out;
}

nb::dict get_status_can_ids(nb::handle self) { return can_id_dict(self, sv::IdKind::status); }
nb::dict get_angle_can_ids(nb::handle self) { return can_id_dict(self, sv::IdKind::angle); }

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
    auto refuse = [&]() {
        pg::raise(PyExc_ValueError, "num_fingers must be from 0 to " + std::to_string(kMaxFingers) + ", not " +
                                        pg::str_of(value));
    };
    if (pg::is_real(value) && !PyLong_Check(value.ptr())) {
        double real = 0.0;
        try {
            real = pg::real(value, "num_fingers");
        } catch (nb::python_error& e) {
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
    if (count < 0 || count > kMaxFingers) refuse();
    return count;
}

void tracker_init(nb::handle self, nb::handle num_fingers, nb::handle hand_side) {
    std::int64_t fingers = finger_count(num_fingers);
    pg::text(hand_side, "hand_side");

    self.attr("num_fingers") = nb::int_(fingers);
    self.attr("hand_side") = hand_side.attr("lower")();
    self.attr("state_machine") = mod().attr("HandStateMachine")();
    self.attr("error_warning_system") = mod().attr("ErrorWarningSystem")();

    nb::object finger_status = mod().attr("FingerStatus");
    nb::dict statuses;
    self.attr("finger_statuses") = statuses;
    for (std::int64_t i = 0; i < fingers; ++i) {
        statuses[nb::int_(i)] = finger_status(
            nb::arg("finger_id") = i, nb::arg("state") = enum_member("FingerState", "FSM_INITIAL"),
            nb::arg("error_code") = enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE"),
            nb::arg("last_update") = now());
    }

    self.attr("_monitoring_enabled") = false;
    self.attr("_monitoring_callbacks") = nb::list();
    self.attr("_id_online_check_enabled") = false;
    self.attr("_id_check_thread") = nb::none();
    self.attr("_id_check_generation") = 0;
    self.attr("_id_check_interval") = 1.0;
    self.attr("_id_timeout") = 1.0;
    self.attr("_id_check_start_time") = nb::none();
    self.attr("_id_check_start_monotonic") = nb::none();
    self.attr("_id_init_grace_period") = 2.0;
    self.attr("_lock") = nb::module_::import_("threading").attr("Lock")();

    self.attr("_id_last_receive_time") = per_finger_slots(fingers);
    self.attr("_id_last_receive_monotonic") = per_finger_slots(fingers);
    self.attr("_reported_offline_errors") = per_finger_slots(fingers);

    self.attr("_status_can_ids") = self.attr("_get_status_can_ids")();
    self.attr("_angle_can_ids") = self.attr("_get_angle_can_ids")();

    nb::object faults = self.attr("error_warning_system");
    faults.attr("error_handler").attr("register_error_callback")(self.attr("_on_error_reported"));
    faults.attr("warning_handler").attr("register_warning_callback")(self.attr("_on_warning_reported"));
}

void register_monitoring_callback(nb::handle self, nb::handle callback) {
    self.attr("_monitoring_callbacks").attr("append")(callback);
}

void enable_monitoring(nb::handle self, nb::handle enable) {
    bool on = truthy(enable);
    self.attr("_monitoring_enabled") = on;
    logger().info(std::string("状态监控已") + (on ? "启用" : "禁用"));
}

void trigger_monitoring_callbacks(nb::handle self, nb::handle finger_id, nb::handle status) {
    nb::int_ fid(pg::integer(finger_id, "finger_id"));
    if (!truthy(self.attr("_monitoring_enabled"))) return;
    nb::object callbacks = self.attr("_monitoring_callbacks");
    auto call = [&](nb::handle callback) {
        try {
            callback(fid, status);
        } catch (nb::python_error& e) {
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

bool is_finger_ready(nb::handle, nb::handle state) {
    nb::tuple ready = nb::make_tuple(enum_member("FingerState", "FSM_READY"), enum_member("FingerState", "FSM_RUN"),
                                     enum_member("FingerState", "FSM_MODE_JOG"));
    int found = PySequence_Contains(ready.ptr(), state.ptr());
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
    if (!found) return;
    nb::dict metadata;
    metadata["error_code"] = code.attr("value");
    self.attr("state_machine").attr("transition_to")(
        enum_member("HandState", "ERROR"), py_text("关键错误: " + pg::str_of(error_info.attr("message"))), metadata);
}

void on_warning_reported(nb::handle self, nb::handle) {
    nb::object warnings =
        self.attr("error_warning_system").attr("warning_handler").attr("get_active_warnings")();
    std::size_t count = nb::len(warnings);
    if (count < 5) return;
    nb::object machine = self.attr("state_machine");
    nb::object current = machine.attr("current_state");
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
    self.attr("error_warning_system")
        .attr("report_error")(code, py_text(message), nb::arg("source") = py_text("finger_" + std::to_string(fid)),
                              nb::arg("hand_side") = self.attr("hand_side"), nb::arg("details") = details);
}

void update_finger_state(nb::handle self, nb::handle finger_id, nb::handle state, nb::handle error_code) {
    std::int64_t fid = pg::integer(finger_id, "finger_id");
    nb::int_ key(fid);
    nb::object record = item_or_nothing(self.attr("finger_statuses"), key);
    if (!record.is_valid()) {
        logger().warning("无效的手指ID: " + std::to_string(fid));
        return;
    }
    std::string finger = "手指 " + std::to_string(fid);
    nb::object old_state = record.attr("state");
    nb::object old_code = record.attr("error_code");
    record.attr("state") = state;
    record.attr("error_code") = error_code;
    record.attr("last_update") = now();

    if (differ(old_state, state))
        logger().debug(finger + " 状态变化: " + pg::str_of(old_state.attr("name")) + " -> " + pg::str_of(state.attr("name")));

    nb::object faults = self.attr("error_warning_system");
    nb::object none_code = enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE");
    if (differ(error_code, none_code) && differ(error_code, old_code)) {
        nb::object hand_code = faults.attr("convert_motor_error")(error_code, key);
        nb::dict details;
        details["finger_id"] = key;
        details["motor_error_code"] = error_code.attr("value");
        report_finger_error(self, hand_code, finger + " 错误: " + pg::str_of(error_code.attr("name")), fid, details);
    }

    nb::object fault_code = faults.attr("convert_finger_state_to_error")(state, key);
    if (truthy(fault_code)) {
        nb::dict details;
        details["finger_id"] = key;
        details["finger_state"] = state.attr("value");
        report_finger_error(self, fault_code, finger + " 处于故障状态", fid, details);
    }

    record.attr("is_ready") = self.attr("_is_finger_ready")(state);
    record.attr("is_healthy") = finger_health(record);
    self.attr("_trigger_monitoring_callbacks")(key, record);
}

// Sets one flag of a finger's record; a finger id outside the table does nothing.
void set_finger_flag(nb::handle self, nb::handle finger_id, nb::handle value, const char* field,
                     const char* log_text) {
    std::int64_t fid = pg::integer(finger_id, "finger_id");
    bool on = truthy(value);
    nb::object record = item_or_nothing(self.attr("finger_statuses"), nb::int_(fid));
    if (!record.is_valid()) return;
    record.attr(field) = on;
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
    return record.is_valid() ? record : nb::none();
}

nb::dict get_all_finger_statuses(nb::handle self) { return pg::copy_dict(self.attr("finger_statuses")); }

// (finger id, record) pairs of the status table, in its order.
std::vector<std::pair<nb::object, nb::object>> finger_records(nb::handle self) {
    nb::object items = pg::to_list(self.attr("finger_statuses").attr("items")());
    std::vector<std::pair<nb::object, nb::object>> out;
    for (nb::handle item : items) out.emplace_back(nb::borrow(item[0]), nb::borrow(item[1]));
    return out;
}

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
    pg::text_or_none(reason, "reason");
    if (!metadata.is_none() && !PyDict_CheckExact(metadata.ptr())) pg::raise_type(metadata, "metadata", "dict or None");
    return self.attr("state_machine").attr("transition_to")(new_state, reason, metadata);
}

nb::object get_hand_state(nb::handle self) { return self.attr("state_machine").attr("current_state"); }

nb::object is_hand_ready(nb::handle self) {
    return self.attr("state_machine")
        .attr("is_in_state")(enum_member("HandState", "READY"), enum_member("HandState", "IDLE"),
                             enum_member("HandState", "RUNNING"), enum_member("HandState", "MOVING"));
}

nb::dict check_hand_health(nb::handle self) {
    nb::object ready = self.attr("get_ready_finger_count")();
    nb::object error_fingers = self.attr("get_fingers_with_error")();
    nb::object faults = self.attr("error_warning_system");
    std::size_t errors = nb::len(faults.attr("error_handler").attr("get_active_errors")());
    std::size_t warnings = nb::len(faults.attr("warning_handler").attr("get_active_warnings")());
    nb::object fingers = self.attr("num_fingers");

    int score = sv::health_score({pg::integer(fingers, "num_fingers"), pg::integer(ready, "ready_fingers"),
                                  std::int64_t(errors), std::int64_t(warnings)});
    nb::dict report;
    report["health_score"] = score;
    report["ready_fingers"] = ready;
    report["total_fingers"] = fingers;
    report["error_fingers"] = error_fingers;
    report["active_errors"] = errors;
    report["active_warnings"] = warnings;
    report["hand_state"] = self.attr("state_machine").attr("current_state").attr("value");
    report["is_healthy"] = score >= sv::kHealthyScore;
    report["is_ready"] = self.attr("is_hand_ready")();
    return report;
}

bool is_ok(nb::handle self) {
    nb::object health = self.attr("check_hand_health")();
    if (!truthy(health["is_healthy"])) return false;
    if (differ(health["active_errors"], nb::int_(0))) return false;
    return differ(self.attr("state_machine").attr("current_state"), enum_member("HandState", "ERROR"));
}

nb::dict get_status_summary(nb::handle self) {
    nb::object health = self.attr("check_hand_health")();
    nb::dict summary;
    summary["hand_state"] = self.attr("state_machine").attr("get_state_info")();
    nb::dict fingers;
    for (const auto& [fid, record] : finger_records(self)) {
        nb::dict entry;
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

// ---------------------------------------------------------------------------
// Finger CAN id liveness check.

// The table entry of the finger, 0 when the table has none.
std::int64_t table_can_id(nb::handle table, std::int64_t fid) {
    nb::object can_id = item_or_nothing(table, nb::int_(fid));
    return can_id.is_valid() ? pg::integer(can_id, "can_id") : 0;
}

std::int64_t get_can_id(nb::handle self, nb::handle finger_id, nb::handle id_type) {
    std::int64_t fid = pg::integer(finger_id, "finger_id");
    std::string kind = pg::text(id_type, "id_type");
    if (kind == kStatus) return table_can_id(self.attr("_status_can_ids"), fid);
    if (kind == kAngle) return table_can_id(self.attr("_angle_can_ids"), fid);
    return 0;
}

// An arrival (ticks) within the time-out of `current` counts as present.
bool present(nb::handle arrival, nb::handle current, double timeout) {
    return !arrival.is_none() && seconds_between(current, arrival) <= timeout;
}

void update_id_receive_time(nb::handle self, nb::handle finger_id, nb::handle id_type) {
    std::int64_t fid = pg::integer(finger_id, "finger_id");
    std::string kind = pg::text(id_type, "id_type");
    nb::int_ key(fid);
    nb::object arrivals = item_or_nothing(self.attr("_id_last_receive_time"), key);
    if (!arrivals.is_valid()) return;
    if (kind != kStatus && kind != kAngle) {
        logger().warning("无效的ID类型: " + kind);
        return;
    }
    nb::str kind_key = py_text(kind);

    pg::HeldLock hold(self.attr("_lock"));
    nb::object arrival_ticks = self.attr("_id_last_receive_monotonic")[key];
    arrivals[kind_key] = now();
    arrival_ticks[kind_key] = ticks();
    nb::object record = item_or_nothing(self.attr("finger_statuses"), key);
    if (record.is_valid()) {
        nb::object status_time = arrival_ticks[kStatus];
        nb::object angle_time = arrival_ticks[kAngle];
        nb::object current = ticks();
        double timeout = pg::real(self.attr("_id_timeout"), "_id_timeout");
        if (present(status_time, current, timeout) && present(angle_time, current, timeout)) {
            record.attr("is_online") = true;
            record.attr("is_healthy") = finger_health(record);
        } else {
            record.attr("is_online") = false;
            record.attr("is_healthy") = false;
        }
    }

    nb::object open_faults = self.attr("_reported_offline_errors")[key];
    nb::object error_id = open_faults[kind_key];
    if (error_id.is_none()) return;
    try {
        self.attr("error_warning_system").attr("error_handler").attr("resolve_error")(error_id);
        std::int64_t can_id = pg::integer(self.attr("_get_can_id")(key, kind_key), "can_id");
        logger().info("手指 " + std::to_string(fid) + " 的" + kind + " (CAN ID: 0x" + sv::upper_hex(can_id) +
                      ") 已恢复在线");
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) {
            open_faults[kind_key] = nb::none();
            throw;
        }
        logger().debug("清除错误时出错: " + pg::error_text(e));
    }
    open_faults[kind_key] = nb::none();
}

void enable_id_online_check(nb::handle self, nb::handle enable, nb::handle check_interval, nb::handle timeout) {
    bool on = truthy(enable);
    double interval = pg::real(check_interval, "check_interval");
    double time_out = pg::real(timeout, "timeout");
    // The check thread pauses for the interval after every pass: one that
    // does not pause would spin, one that never ends would never check
    // again, so either is refused before anything is stored. A NaN time-out
    // would judge every id absent, a negative one likewise.
    if (!(interval > 0) || std::isinf(interval))
        pg::raise(PyExc_ValueError, "check_interval must be a positive finite number");
    if (std::isnan(time_out) || time_out < 0) pg::raise(PyExc_ValueError, "timeout must be a non-negative number");
    if (on == truthy(self.attr("_id_online_check_enabled"))) return;

    self.attr("_id_online_check_enabled") = on;
    self.attr("_id_check_interval") = interval;
    self.attr("_id_timeout") = time_out;
    if (!on) {
        self.attr("_id_check_start_time") = nb::none();
        self.attr("_id_check_start_monotonic") = nb::none();
        logger().info("ID在线状态检查已禁用");
        return;
    }
    // Every switch-on starts a thread of a new generation. A thread of an
    // earlier one, still in its pause or already on its way out after reading
    // the switch as off, ends at its next look instead of being relied on.
    self.attr("_id_check_start_time") = now();
    self.attr("_id_check_start_monotonic") = ticks();
    nb::object generation = nb::int_(pg::integer(self.attr("_id_check_generation"), "_id_check_generation") + 1);
    self.attr("_id_check_generation") = generation;
    nb::object thread = nb::module_::import_("threading")
                            .attr("Thread")(nb::arg("target") = self.attr("_id_check_worker"),
                                            nb::arg("name") = "IDOnlineCheckThread", nb::arg("daemon") = true);
    thread.attr("_id_check_generation") = generation;
    self.attr("_id_check_thread") = thread;
    wake_replaced_check_threads();
    nb::handle(g_live_trackers).attr("add")(self);
    thread.attr("start")();
    logger().info("ID在线状态检查已启用，检查间隔: " + pg::str_of(nb::float_(interval)) + "s，超时时间: " +
                  pg::str_of(nb::float_(time_out)) + "s，初始化宽限期: " + pg::str_of(self.attr("_id_init_grace_period")) +
                  "s");
}

void id_check_worker(nb::handle self) {
    // A thread started by a switch-on carries its generation; it runs only
    // while that generation is the tracker's latest. Called any other way,
    // the loop follows the switch alone.
    nb::object mine = nb::getattr(nb::module_::import_("threading").attr("current_thread")(),
                                  "_id_check_generation", nb::none());
    auto current = [&] { return mine.is_none() || mine.equal(self.attr("_id_check_generation")); };
    auto pause = [&] { pause_check(pg::real(self.attr("_id_check_interval"), "_id_check_interval"), current); };
    while (!pg::exiting()) {
        if (!truthy(self.attr("_id_online_check_enabled")) || !current()) return;
        try {
            self.attr("_check_all_ids_online")();
            pause();
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            logger().error("ID在线状态检查错误: " + pg::error_text(e));
            try {
                pause();
            } catch (nb::python_error& pause_error) {
                // An interval the thread cannot pause for ends the check
                // thread rather than spinning without a pause.
                if (!pg::ordinary(pause_error)) throw;
                return;
            }
        }
    }
}

struct OfflineEntry {
    std::int64_t finger;
    nb::object check_time;
};

void report_offline(nb::handle self, const std::vector<OfflineEntry>& entries, const char* kind,
                    const char* kind_text, const char* table_name) {
    nb::str kind_key(kind);
    for (const OfflineEntry& entry : entries) {
        nb::int_ key(entry.finger);
        std::int64_t can_id = table_can_id(self.attr(table_name), entry.finger);
        {
            pg::HeldLock hold(self.attr("_lock"));
            if (!self.attr("_reported_offline_errors")[key][kind_key].is_none()) continue;
        }
        std::string finger = std::to_string(entry.finger);
        nb::dict details;
        details["finger_id"] = key;
        details["can_id"] = can_id;
        details["id_type"] = kind_key;
        details["occurred_at"] = entry.check_time.attr("isoformat")();
        details["hand_side"] = self.attr("hand_side");
        nb::object error_id = self.attr("error_warning_system")
                                  .attr("report_error")(
                                      enum_member("HandErrorCode", "ERROR_FINGER_NOT_RESPONDING"),
                                      py_text("手指 " + finger + " 的" + kind_text + " (CAN ID: 0x" +
                                              sv::upper_hex(can_id) + ") 不在线"),
                                      nb::arg("source") = py_text("finger_" + finger + "_" + kind),
                                      nb::arg("hand_side") = self.attr("hand_side"), nb::arg("details") = details);
        pg::HeldLock hold(self.attr("_lock"));
        nb::object open_faults = self.attr("_reported_offline_errors")[key];
        if (open_faults[kind_key].is_none()) open_faults[kind_key] = error_id;
    }
}

void check_all_ids_online(nb::handle self) {
    nb::object current_time = now();  // the check time the fault details show
    nb::object current = ticks();     // the ages are measured from here
    std::vector<OfflineEntry> offline_status;
    std::vector<OfflineEntry> offline_angle;
    bool grace_passed = false;
    nb::object started = self.attr("_id_check_start_monotonic");
    if (!self.attr("_id_check_start_time").is_none() && !started.is_none())
        grace_passed = seconds_between(current, started) >
                       pg::real(self.attr("_id_init_grace_period"), "_id_init_grace_period");

    {
        pg::HeldLock hold(self.attr("_lock"));
        std::int64_t fingers = pg::integer(self.attr("num_fingers"), "num_fingers");
        double timeout = pg::real(self.attr("_id_timeout"), "_id_timeout");
        nb::object arrivals = self.attr("_id_last_receive_monotonic");
        nb::object open_faults = self.attr("_reported_offline_errors");
        nb::object statuses = self.attr("finger_statuses");
        nb::object none_code = enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE");

        // Judges one id of a finger, listing it for a report when it is silent
        // and has no open fault; a never-heard id waits for the grace period.
        auto judge = [&](nb::handle times, nb::handle faults, const char* kind, std::int64_t finger,
                         std::vector<OfflineEntry>& offline) {
            nb::object arrival = times[kind];
            bool reportable = faults[kind].is_none();
            if (arrival.is_none()) {
                if (grace_passed && reportable) offline.push_back({finger, current_time});
                return false;
            }
            if (seconds_between(current, arrival) <= timeout) return true;
            if (reportable) offline.push_back({finger, current_time});
            return false;
        };

        for (std::int64_t finger = 0; finger < fingers; ++finger) {
            nb::int_ key(finger);
            nb::object times = arrivals[key];
            nb::object faults = open_faults[key];
            bool status_online = judge(times, faults, kStatus, finger, offline_status);
            bool angle_online = judge(times, faults, kAngle, finger, offline_angle);

            nb::object record = item_or_nothing(statuses, key);
            if (!record.is_valid()) continue;
            std::string name = "手指 " + std::to_string(finger);
            nb::object old_online = record.attr("is_online");
            bool online = status_online && angle_online;
            record.attr("is_online") = online;
            if (differ(record.attr("is_online"), old_online)) {
                if (online)
                    logger().info(name + " 已恢复在线");
                else
                    logger().warning(name + " 已离线 (状态ID: " + flag_text(status_online) + ", 角度ID: " +
                                     flag_text(angle_online) + ")");
            }
            nb::object old_healthy = record.attr("is_healthy");
            record.attr("is_healthy") = finger_health(record);
            nb::object healthy = record.attr("is_healthy");
            if (differ(healthy, old_healthy) && !truthy(healthy))
                logger().warning(name + " 健康状态异常 (错误码: " + pg::str_of(record.attr("error_code")) + ", 状态: " +
                                 pg::str_of(record.attr("state")) + ", 在线: " + pg::str_of(record.attr("is_online")) +
                                 ")");
        }
    }

    report_offline(self, offline_status, kStatus, "状态ID", "_status_can_ids");
    report_offline(self, offline_angle, kAngle, "角度ID", "_angle_can_ids");
}

// ---------------------------------------------------------------------------
// Load-time set-up.

void add_finger_status(nb::module_& m) {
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
    nb::dict c;
    c["__init__"] = pg::method(&tracker_init, "__init__", pg::arg_default("num_fingers", 5),
                               pg::arg_default("hand_side", "right"));
    c["update_finger_state"] =
        pg::method(&update_finger_state, "update_finger_state", pg::arg("finger_id"), pg::arg("state"),
                   pg::arg_default("error_code", enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE")));
    c["update_finger_enabled"] =
        pg::method(&update_finger_enabled, "update_finger_enabled", pg::arg("finger_id"), pg::arg("enabled"));
    c["update_finger_position_tracked"] = pg::method(&update_finger_position_tracked, "update_finger_position_tracked",
                                                     pg::arg("finger_id"), pg::arg("tracked"));
    c["update_finger_zero_bias"] =
        pg::method(&update_finger_zero_bias, "update_finger_zero_bias", pg::arg("finger_id"), pg::arg("obtained"));
    c["get_finger_status"] = pg::method(&get_finger_status, "get_finger_status", pg::arg("finger_id"));
    c["get_all_finger_statuses"] = pg::method(&get_all_finger_statuses, "get_all_finger_statuses");
    c["are_all_fingers_ready"] = pg::method(&are_all_fingers_ready, "are_all_fingers_ready");
    c["get_ready_finger_count"] = pg::method(&get_ready_finger_count, "get_ready_finger_count");
    c["get_fingers_with_error"] = pg::method(&get_fingers_with_error, "get_fingers_with_error");
    c["update_hand_state"] = pg::method(&update_hand_state, "update_hand_state", pg::arg("new_state"),
                                        pg::opt("reason"), pg::opt("metadata"));
    c["get_hand_state"] = pg::method(&get_hand_state, "get_hand_state");
    c["is_hand_ready"] = pg::method(&is_hand_ready, "is_hand_ready");
    c["is_ok"] = pg::method(&is_ok, "is_ok");
    c["check_hand_health"] = pg::method(&check_hand_health, "check_hand_health");
    c["register_monitoring_callback"] =
        pg::method(&register_monitoring_callback, "register_monitoring_callback", pg::arg("callback"));
    c["_trigger_monitoring_callbacks"] = pg::method(&trigger_monitoring_callbacks, "_trigger_monitoring_callbacks",
                                                    pg::arg("finger_id"), pg::arg("status"));
    c["enable_monitoring"] = pg::method(&enable_monitoring, "enable_monitoring", pg::arg_default("enable", true));
    c["_is_finger_ready"] = pg::method(&is_finger_ready, "_is_finger_ready", pg::arg("state"));
    c["_on_error_reported"] = pg::method(&on_error_reported, "_on_error_reported", pg::arg("error_info"));
    c["_on_warning_reported"] = pg::method(&on_warning_reported, "_on_warning_reported", pg::arg("warning_info"));
    c["get_status_summary"] = pg::method(&get_status_summary, "get_status_summary");
    c["_get_status_can_ids"] = pg::method(&get_status_can_ids, "_get_status_can_ids");
    c["_get_angle_can_ids"] = pg::method(&get_angle_can_ids, "_get_angle_can_ids");
    c["update_id_receive_time"] =
        pg::method(&update_id_receive_time, "update_id_receive_time", pg::arg("finger_id"), pg::arg("id_type"));
    c["_get_can_id"] = pg::method(&get_can_id, "_get_can_id", pg::arg("finger_id"), pg::arg("id_type"));
    c["enable_id_online_check"] =
        pg::method(&enable_id_online_check, "enable_id_online_check", pg::arg_default("enable", true),
                   pg::arg_default("check_interval", 1.0), pg::arg_default("timeout", 2.0));
    c["_id_check_worker"] = pg::method(&id_check_worker, "_id_check_worker");
    c["_check_all_ids_online"] = pg::method(&check_all_ids_online, "_check_all_ids_online");
    pg::make_class(m, "HandStateTracker", nb::make_tuple(), c, "手部状态跟踪器");
}

}  // namespace

NB_MODULE(state_tracker, m) {
    g_module = m.inc_ref().ptr();
    for (const char* name : {"FingerState", "MOTOR_ERROR_CODE"})
        m.attr(name) = pg::from_import("hand.velmoranhand.motor", name);
    for (const char* name : {"HandState", "HandStateMachine"})
        m.attr(name) = pg::from_import("hand.velmoranhand.state_machine", name);
    for (const char* name : {"ErrorWarningSystem", "HandErrorCode", "HandWarningCode"})
        m.attr(name) = pg::from_import("hand.velmoranhand.fault_system", name);
    m.attr("get_logger") = pg::from_import("hand.log_hub", "get_logger");
    m.attr("logger") = pg::module_logger(kModule);
    m.attr("datetime") = nb::module_::import_("datetime").attr("datetime");
    m.attr("time") = nb::module_::import_("time");

    add_finger_status(m);
    add_tracker(m);

    g_live_trackers = nb::module_::import_("weakref").attr("WeakSet")().release().ptr();
    pg::exiting();  // looks the package's exit flag up now, while the GIL is held
    pg::on_exit(nb::cpp_function(&on_interpreter_exit));
}
