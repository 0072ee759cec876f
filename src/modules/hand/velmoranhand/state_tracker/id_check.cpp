// velmoranhand/state_tracker/id_check.cpp: HandStateTracker's finger CAN id
// liveness check: arrival times, switching the check on and off, the daemon
// check thread with its pause, the offline faults, and the thread's brief
// join at interpreter exit.
#include "state_tracker.hpp"

#include "pyglue/worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hand::velmoranhand::state_tracker {

namespace {

using namespace shared;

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
    {
        // Thread.start waits on an event whose lock a Ctrl-C can leave as it
        // should not be: the release then fails with a RuntimeError that hides
        // the interrupt, and a connect() would report it as an ordinary
        // failure. A Ctrl-C waits until the thread has started.
        pg::HeldInterrupts held;
        thread.attr("start")();
    }
    logger().info("ID在线状态检查已启用，检查间隔: " + pg::str_of(nb::float_(interval)) + "s，超时时间: " +
                  pg::str_of(nb::float_(time_out)) + "s，初始化宽限期: " + pg::str_of(self.attr("_id_init_grace_period")) +
                  "s");
}

void id_check_worker(nb::handle self) {
    // A thread started by a switch-on carries its generation; it runs only
    // while that generation is the tracker's latest. Called any other way,
    // the loop follows the switch alone.
    nb::object mine = pg::attr_or(nb::module_::import_("threading").attr("current_thread")(),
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

}  // namespace

void add_id_check_members(nb::dict& members) {
    members["update_id_receive_time"] =
        pg::method(&update_id_receive_time, "update_id_receive_time", pg::arg("finger_id"), pg::arg("id_type"));
    members["_get_can_id"] = pg::method(&get_can_id, "_get_can_id", pg::arg("finger_id"), pg::arg("id_type"));
    members["enable_id_online_check"] =
        pg::method(&enable_id_online_check, "enable_id_online_check", pg::arg_default("enable", true),
                   pg::arg_default("check_interval", 1.0), pg::arg_default("timeout", 2.0));
    members["_id_check_worker"] = pg::method(&id_check_worker, "_id_check_worker");
    members["_check_all_ids_online"] = pg::method(&check_all_ids_online, "_check_all_ids_online");
}

void install_id_check_exit_step() {
    g_live_trackers = nb::module_::import_("weakref").attr("WeakSet")().release().ptr();
    pg::exiting();  // looks the package's exit flag up now, while the GIL is held
    pg::on_exit(nb::cpp_function(&on_interpreter_exit));
}

}  // namespace hand::velmoranhand::state_tracker
