// tavuhand/motor/queue_scans.cpp: Motor's status and angle reads: scans of
// the response queue for the newest status records, the synchronous reads,
// and the public status and angle queries built on them.
#include "motor.hpp"
#include "python_values.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace hand::tavuhand::motor {

namespace {

using namespace shared;

// The fsm_state of a motor that reports itself offline.
constexpr long kOfflineState = 9;

// A time-out in whole milliseconds, for log lines.
std::string milliseconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", seconds * 1000.0);
    return text;
}

// ---------------------------------------------------------------------------
// Status and angle reads from the response queue.

// The status record of a motor that gave no status: offline, with the
// temperature and bus voltage it is shown with.
nb::dict offline_record(double temp, double bus_voltage) {
    nb::dict record;
    record["online"] = false;
    record["angle"] = nb::none();
    record["fsm_state"] = 0;
    record["error_code"] = 0;
    record["temp"] = temp;
    record["bus_voltage"] = bus_voltage;
    return record;
}

// The record of a read that timed out or failed.
nb::dict timeout_record() { return offline_record(25.0, 24.0); }

// format(value, ".4f") as the host runtime formats it.
std::string four_decimals(nb::handle value) {
    PyObject* text = PyObject_Format(value.ptr(), nb::str(".4f").ptr());
    if (!text) throw nb::python_error();
    return pg::str_of(nb::steal(text));
}

nb::object response_value(const char* member) { return response_type(member).attr("value"); }

nb::object config_info_01_to_status_shape(nb::handle self, nb::handle data_arg) {
    nb::dict data = pg::map(data_arg, "data");
    nb::object device = get(data, "device_id", nb::none());
    if (device.is_none()) return nb::none();
    std::optional<nb::object> id = int_of(device);
    if (!id || !in_motor_range(*id, motor_count(self))) return nb::none();
    nb::object fsm_state = get(data, "fsm_state", nb::int_(kOfflineState));
    nb::dict record;
    record["motor_id"] = *id;
    record["online"] = nb::bool_(!equal(fsm_state, nb::int_(kOfflineState)));
    record["fsm_state"] = fsm_state;
    record["error_code"] = get(data, "error_code", nb::int_(0));
    record["soft_version"] = get(data, "soft_version", nb::str(""));
    record["temp"] = get(data, "temp", nb::float_(25.0));
    record["angle"] = get(data, "angle", nb::none());
    record["bus_voltage"] = get(data, "bus_voltage", nb::float_(24.0));
    return record;
}

nb::object unified_motor_status_from_response(nb::handle self, nb::handle response) {
    if (!pg::has_attr(response, "type") || !pg::has_attr(response, "data")) return nb::none();
    nb::object kind = response.attr("type").attr("value");
    nb::object data = response.attr("data");
    if (equal(kind, response_value("STATUS_RESPONSE"))) {
        nb::object motor_id = get(data, "motor_id", nb::none());
        if (motor_id.is_none()) return nb::none();
        std::optional<nb::object> id = int_of(motor_id);
        if (!id || !in_motor_range(*id, motor_count(self))) return nb::none();
        return data;
    }
    if (equal(kind, response_value("CONFIG_INFO_01_RESPONSE")))
        return self.attr("_config_info_01_to_status_shape")(data);
    return nb::none();
}

// A drain of the response queue. The rule sees each response with its status
// record (or None) and returns true to consume it; the others are set aside
// and put back at the tail in the order taken, also when the pass is ended by
// an error, so that no other reader's reply is lost.
class ScanPass {
public:
    // `empty_error` is queue.Empty, looked up once per scan.
    ScanPass(nb::handle self, nb::handle empty_error)
        : self_(self), empty_error_(empty_error), queue_(self.attr("response_queue")) {}
    ScanPass(const ScanPass&) = delete;
    ScanPass& operator=(const ScanPass&) = delete;

    template <typename Rule>
    void run(Rule&& rule) {
        while (!pg::truthy(queue_.attr("empty")())) {
            nb::object response;
            try {
                response = queue_.attr("get_nowait")();
            } catch (nb::python_error& e) {
                if (e.matches(empty_error_)) break;
                throw;
            }
            kept_.push_back(response);  // held here until the rule consumes it
            nb::object record = self_.attr("_unified_motor_status_from_response")(response);
            if (rule(record)) kept_.pop_back();
        }
        put_back();
    }

    // Each put back is marked done at once (where the queue counts unfinished
    // tasks, as queue.Queue does): the host marks done only what it reads, so
    // the pass leaves the count as it found it and join() waits for nothing.
    void put_back() {
        if (kept_.empty() && !done_owed_) return;
        // Each leaves the list once the queue has it: an exception on the way
        // leaves the rest, and a task_done() it cut, for the destructor's try.
        for (;;) {
            if (done_owed_) {
                if (nb::object done = pg::attr_or(queue_, "task_done", nb::none()); !done.is_none()) done();
                done_owed_ = false;
            }
            if (kept_.empty()) break;
            queue_.attr("put")(kept_.front());
            kept_.erase(kept_.begin());
            done_owed_ = true;
        }
        response_added();
    }

    ~ScanPass() {
        // Ended by an error: the responses taken are returned before the error
        // goes on; a failure to return them must not hide the first error.
        try {
            put_back();
        } catch (nb::python_error&) {
        }
    }

private:
    // First made and last let go: a Ctrl-C comes after the responses set
    // aside are back on the queue.
    pg::HeldInterrupts held_;
    bool done_owed_ = false;
    nb::handle self_;
    nb::handle empty_error_;
    nb::object queue_;
    std::vector<nb::object> kept_;
};

// A status record that is not empty: a mapping with at least one key.
bool has_record(nb::handle record) { return !record.is_none() && pg::truthy(record); }

nb::object get_latest_motor_status(nb::handle self, nb::handle motor_id, nb::handle timeout_arg) {
    long long id = pg::integer(motor_id, "motor_id");
    double timeout = pg::seconds(timeout_arg, "timeout");
    nb::int_ wanted(id);
    std::string ms = milliseconds(timeout);
    try {
        nb::object empty_error = nb::module_::import_("queue").attr("Empty");
        pg::Deadline deadline(timeout);
        log_debug([&] {
            return "开始从响应队列获取电机" + std::to_string(id) + "状态，等待时间: " + ms + "ms";
        });
        while (!deadline.expired() && !pg::exiting()) {
            nb::object found;
            {
                ScanPass pass(self, empty_error);
                pass.run([&](nb::handle record) {
                    if (!has_record(record) || !equal(item(record, "motor_id"), wanted))
                        return false;
                    found = nb::borrow(record);
                    log_debug([&] {
                        return "从响应队列获取电机" + std::to_string(id) + "真实状态: " +
                               pg::str_of(record);
                    });
                    return true;
                });
            }
            if (found.is_valid()) return found;
            pg::sleep_released(0.01);
        }
        shared::logger().info("等待" + ms + "ms后未收到电机" + std::to_string(id) + "响应，返回默认状态");
        return timeout_record();
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        shared::logger().info("获取电机" + std::to_string(id) + "最新状态失败: " + pg::error_text(e));
        return timeout_record();
    }
}

// The all-motor scans differ in the value they take and in their log lines.
struct AllScan {
    const char* field;      // key of the status record
    bool angle;             // angle scan: early exit, per-id lines, DEBUG endings
};

nb::dict filled_map(long long count, nb::handle value) {
    nb::dict map;
    for (long long id = 1; id <= count; ++id) map[nb::int_(id)] = value;
    return map;
}

nb::dict get_latest_all(nb::handle self, nb::handle timeout_arg, const AllScan& scan) {
    double timeout = pg::seconds(timeout_arg, "timeout");
    nb::object missing = scan.angle ? nb::object(nb::none()) : nb::object(nb::bool_(false));
    std::string ms = milliseconds(timeout);
    const char* noun = scan.angle ? "角度" : "状态";
    long long count = 0;
    try {
        nb::object empty_error = nb::module_::import_("queue").attr("Empty");
        count = motor_count(self);
        pg::Deadline deadline(timeout);
        log_debug([&] {
            return std::string("开始从响应队列获取电机") + noun + "，等待时间: " + ms + "ms";
        });
        nb::dict collected;
        while (!deadline.expired() && !pg::exiting()) {
            bool stored = false;
            {
                ScanPass pass(self, empty_error);
                pass.run([&](nb::handle record) {
                    if (!has_record(record)) return false;
                    nb::object id = item(record, "motor_id");
                    if (collected.contains(id)) return false;
                    nb::object value = get(record, scan.field, missing);
                    collected[id] = value;
                    stored = true;
                    log_debug([&] {
                        std::string text = "从响应队列获取电机" + pg::str_of(id);
                        if (!scan.angle) return text + "状态: online=" + pg::str_of(value);
                        if (value.is_none()) return text + "角度: None";
                        return text + "角度: " + four_decimals(value);
                    });
                    return true;
                });
            }
            if (stored) {
                log_debug([&] {
                    return "批次更新完成，当前已获取" + std::to_string(nb::len(collected)) + "个电机" +
                           noun;
                });
                if (scan.angle && static_cast<long long>(nb::len(collected)) >= count) {
                    shared::logger().info("已收集到所有" + std::to_string(count) + "个电机角度，提前退出等待");
                    break;
                }
            }
            pg::sleep_released(0.001);
        }
        if (scan.angle)
            log_debug([&] { return "all_angles ========================= " + pg::str_of(collected); });
        nb::dict map;
        for (long long id = 1; id <= count; ++id) {
            nb::int_ key(id);
            map[key] = collected.contains(key) ? nb::object(collected[key]) : missing;
            if (scan.angle)
                log_debug([&] {
                    return "motor_id = " + std::to_string(id) +
                           ", all_angles[motor_id] = " + pg::str_of(map[key]);
                });
        }
        std::size_t got = nb::len(collected);
        if (got > 0) {
            if (scan.angle)
                log_debug([&] {
                    return "响应队列角度获取完成============================，共获取" +
                           std::to_string(got) + "个电机角度";
                });
            else
                log_lazily(pg::INFO, [&] {
                    return "响应队列状态获取完成，共获取" + std::to_string(got) + "个电机状态: " +
                           pg::str_of(collected);
                });
        } else if (scan.angle) {
            log_debug([&] { return "等待" + ms + "ms后未收到电机角度响应，返回默认角度"; });
        } else {
            shared::logger().info("等待" + ms + "ms后未收到电机响应，返回默认状态");
        }
        return map;
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        shared::logger().info(std::string(scan.angle ? "获取所有电机最新角度失败: "
                                             : "获取所有电机最新状态失败: ") +
                      pg::error_text(e));
        return filled_map(count, missing);
    }
}

nb::dict get_latest_all_motor_status(nb::handle self, nb::handle timeout) {
    return get_latest_all(self, timeout, AllScan{"online", false});
}

nb::dict get_latest_all_motor_angle(nb::handle self, nb::handle timeout) {
    return get_latest_all(self, timeout, AllScan{"angle", true});
}

nb::object get_motor_status_sync(nb::handle self, nb::handle motor_id, nb::handle timeout_arg) {
    long long id = pg::integer(motor_id, "motor_id");
    double timeout = pg::seconds(timeout_arg, "timeout");
    nb::int_ wanted(id);
    try {
        self.attr("clear_response_queue")();
        nb::dict data;
        data["motor_id"] = wanted;
        enqueue(self, "get_motor_status_sync", command_type("GET_MOTOR_STATUS"), data,
                nb::handle());
        pg::Deadline deadline(timeout);
        while (!deadline.expired() && !pg::exiting()) {
            nb::object response = self.attr("get_response")(0.1);
            if (!response.is_none()) {
                nb::object record = self.attr("_unified_motor_status_from_response")(response);
                if (has_record(record) && equal(item(record, "motor_id"), wanted)) return record;
            }
            pg::sleep_released(0.01);
        }
        shared::logger().info("获取电机" + std::to_string(id) + "状态超时");
        return timeout_record();
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        shared::logger().info("同步获取电机" + std::to_string(id) + "状态失败: " + pg::error_text(e));
        return timeout_record();
    }
}

// ---------------------------------------------------------------------------
// Status and angle queries.

nb::object get_motor_status(nb::handle self, nb::handle motor_id, nb::handle sync_arg,
                            nb::handle timeout_arg) {
    nb::int_ id(pg::integer(motor_id, "motor_id"));
    bool sync = pg::truthy(sync_arg);
    nb::float_ timeout(pg::seconds(timeout_arg, "timeout"));
    if (!pg::truthy(self.attr("connected"))) return offline_record(0.0, 0.0);
    if (sync) return self.attr("_get_motor_status_sync")(id, timeout);
    nb::dict data;
    data["motor_id"] = id;
    submit(self, "GET_MOTOR_STATUS", data, nb::handle());
    return self.attr("_get_latest_motor_status")(id, timeout);
}

nb::object get_motor_angle(nb::handle self, nb::handle motor_id, nb::handle sync_arg,
                           nb::handle timeout_arg) {
    nb::int_ id(pg::integer(motor_id, "motor_id"));
    bool sync = pg::truthy(sync_arg);
    nb::float_ timeout(pg::seconds(timeout_arg, "timeout"));
    if (!pg::truthy(self.attr("connected"))) return nb::none();
    nb::object record;
    if (sync) {
        record = self.attr("_get_motor_status_sync")(id, timeout);
    } else {
        nb::dict data;
        data["motor_id"] = id;
        submit(self, "GET_MOTOR_ANGLE", data, nb::handle());
        record = self.attr("_get_latest_motor_status")(id, timeout);
    }
    return get(record, "angle", nb::none());
}

// The synchronous all-motor path: each motor read on its own with a share of
// the time-out; a failing motor is logged and gets the missing value.
nb::dict sync_all(nb::handle self, double timeout, const char* field, nb::handle missing,
                  const char* noun) {
    long long count = motor_count(self);
    nb::dict map;
    for (long long id = 1; id <= count; ++id) {
        nb::int_ key(id);
        try {
            double share = timeout / static_cast<double>(count);
            nb::object record = self.attr("_get_motor_status_sync")(key, share);
            map[key] = get(record, field, missing);
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            shared::logger().info("获取电机" + std::to_string(id) + noun + "失败: " + pg::error_text(e));
            map[key] = missing;
        }
    }
    return map;
}

nb::object get_all_motor_status(nb::handle self, nb::handle sync_arg, nb::handle timeout_arg) {
    bool sync = pg::truthy(sync_arg);
    nb::float_ timeout(pg::seconds(timeout_arg, "timeout"));
    nb::bool_ missing(false);
    if (!pg::truthy(self.attr("connected"))) return filled_map(motor_count(self), missing);
    if (sync) return sync_all(self, nb::cast<double>(timeout), "online", missing, "状态");
    submit(self, "GET_ALL_MOTOR_STATUS", nb::dict(), nb::handle());
    return self.attr("_get_latest_all_motor_status")(timeout);
}

nb::object get_all_motor_angle(nb::handle self, nb::handle sync_arg, nb::handle timeout_arg,
                               nb::handle use_broadcast_arg) {
    bool sync = pg::truthy(sync_arg);
    nb::float_ timeout(pg::seconds(timeout_arg, "timeout"));
    bool use_broadcast = pg::truthy(use_broadcast_arg);
    if (!pg::truthy(self.attr("connected"))) return filled_map(motor_count(self), nb::none());
    if (sync) return sync_all(self, nb::cast<double>(timeout), "angle", nb::none(), "角度");
    nb::dict data;
    data["use_broadcast"] = nb::bool_(use_broadcast);
    submit(self, "GET_ALL_MOTOR_ANGLE", data, nb::handle());
    return self.attr("_get_latest_all_motor_angle")(timeout);
}

}  // namespace

void add_queue_scan_members(nb::dict& members) {
    using pg::arg;
    using pg::arg_default;
    using pg::opt;
    auto add = [&](const char* name, nb::object function) { members[name] = function; };

    // Reads from the response queue.
    add("_unified_motor_status_from_response",
        pg::method(&unified_motor_status_from_response, "_unified_motor_status_from_response",
                   arg("response")));
    add("_config_info_01_to_status_shape",
        pg::method(&config_info_01_to_status_shape, "_config_info_01_to_status_shape",
                   arg("data")));
    add("_get_latest_motor_status",
        pg::method(&get_latest_motor_status, "_get_latest_motor_status", arg("motor_id"),
                   arg_default("timeout", 0.2)));
    add("_get_latest_all_motor_status",
        pg::method(&get_latest_all_motor_status, "_get_latest_all_motor_status",
                   arg_default("timeout", 0.5)));
    add("_get_latest_all_motor_angle",
        pg::method(&get_latest_all_motor_angle, "_get_latest_all_motor_angle",
                   arg_default("timeout", 0.5)));
    add("_get_motor_status_sync",
        pg::method(&get_motor_status_sync, "_get_motor_status_sync", arg("motor_id"),
                   arg_default("timeout", 1.0)));

    // Queries.
    add("get_motor_status", pg::method(&get_motor_status, "get_motor_status", arg("motor_id"),
                                       arg_default("sync", false), arg_default("timeout", 1.0)));
    add("get_motor_angle", pg::method(&get_motor_angle, "get_motor_angle", arg("motor_id"),
                                      arg_default("sync", false), arg_default("timeout", 0.2)));
    add("get_all_motor_status",
        pg::method(&get_all_motor_status, "get_all_motor_status", arg_default("sync", false),
                   arg_default("timeout", 0.5)));
    add("get_all_motor_angle",
        pg::method(&get_all_motor_angle, "get_all_motor_angle", arg_default("sync", false),
                   arg_default("timeout", 0.5), arg_default("use_broadcast", false)));
}

}  // namespace hand::tavuhand::motor
