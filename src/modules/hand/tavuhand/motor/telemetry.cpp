// tavuhand/motor/telemetry.cpp: Motor's angle, speed and current telemetry:
// rows made from information reply 02, read motor by motor, all at once, or
// by one broadcast request.
#include "motor.hpp"
#include "python_values.hpp"

#include <cmath>
#include <string>

namespace hand::tavuhand::motor {

namespace {

using namespace shared;

// ---------------------------------------------------------------------------
// Angle, speed and current telemetry.

constexpr const char* kTelemetryKeys[] = {"angle_deg",   "speed_rpm",   "speed_raw",
                                          "speed_percent", "d_current_a", "q_current_a",
                                          "current_magnitude_a"};

// Builds a row that has every key of kTelemetryKeys set to None. It is the start of each parsed
// row, and it stands in for a motor that gave no reply.
nb::dict empty_telemetry_row() {
    nb::dict row;
    for (const char* key : kTelemetryKeys) row[key] = nb::none();
    return row;
}

// Turns one info-02 reply payload into a telemetry row. None or an empty mapping gives the
// all-None row. Otherwise angle_deg comes from angle_fb, and current_magnitude_a is sqrt(d² + q²),
// for example d=3, q=4 gives 5.0. That magnitude is set only when both currents are present.
nb::dict telemetry_from_info02_data(nb::handle self, nb::handle data_arg) {
    // Only checks that a non-None argument is a mapping; the result is discarded and the original
    // handle is used below.
    if (!data_arg.is_none()) pg::map(data_arg, "data");
    // The template is fetched through self's attribute, so a subclass's own row layout is the one
    // that gets filled.
    nb::dict row = pg::copy_dict(self.attr("_empty_telemetry_row")());
    if (data_arg.is_none() || nb::len(data_arg) == 0) return row;
    nb::object d = get(data_arg, "d_current_a", nb::none());
    nb::object q = get(data_arg, "q_current_a", nb::none());
    if (!d.is_none() && !q.is_none()) {
        // The square sum uses Python arithmetic, so int and float currents both work before the
        // result is converted to a double.
        nb::object sum = d * d + q * q;
        double value = PyFloat_AsDouble(sum.ptr());
        // -1.0 is also a valid result, so only a pending Python error marks a failed conversion.
        if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
        row["current_magnitude_a"] = std::sqrt(value);
    }
    row["d_current_a"] = d;
    row["q_current_a"] = q;
    row["angle_deg"] = get(data_arg, "angle_fb", nb::none());
    row["speed_rpm"] = get(data_arg, "speed_rpm", nb::none());
    nb::object speed_raw = get(data_arg, "speed_raw", nb::none());
    row["speed_raw"] = speed_raw;
    if (!speed_raw.is_none()) {
        // speed_raw may be any number-like object; the temporary float is released once its value
        // has been read.
        PyObject* as_float = PyNumber_Float(speed_raw.ptr());
        if (!as_float) throw nb::python_error();
        double x = PyFloat_AsDouble(as_float);
        Py_DECREF(as_float);
        // Reverse rotation counts as 0 %; nothing clips the top.
        row["speed_percent"] = (x > 0 ? x : 0.0) / kFullSpeed * 100.0;
    }
    return row;
}

// Queues a CONFIG_INFO_02_R request for one device; a device_id that is not an integer is rejected
// before anything is queued.
void enqueue_config_info_02_read(nb::handle self, nb::handle device_id, nb::handle tag_arg) {
    nb::int_ id(pg::integer(device_id, "device_id"));
    std::string tag = pg::text(tag_arg, "tag");
    nb::dict data;
    data["device_id"] = id;
    enqueue(self, tag, command_type("CONFIG_INFO_02_R"), data, nb::handle(), true);
}

// A None response, which the polling loops below also handle, never counts as a reply.
bool is_info02_reply(nb::handle response) {
    return !response.is_none() &&
           equal(response.attr("type"), response_type("CONFIG_INFO_02_RESPONSE"));
}

// Sends one request and polls in 0.05 s slices until a reply with the same device_id arrives, the
// timeout ends, or the interpreter is exiting. It returns the reply's data, or None on timeout or
// on an error that pg::ordinary accepts.
nb::object get_config_info_02_sync(nb::handle self, nb::handle device_id, nb::handle timeout_arg) {
    long long id = pg::integer(device_id, "device_id");
    double timeout = pg::seconds(timeout_arg, "timeout");
    nb::int_ wanted(id);
    try {
        // Clearing first keeps replies to earlier requests from being read as the answer.
        self.attr("clear_response_queue")();
        self.attr("_enqueue_config_info_02_read")(wanted, "get_config_info_02_sync");
        pg::Deadline deadline(timeout);
        while (!deadline.expired() && !pg::exiting()) {
            nb::object response = self.attr("get_response")(0.05);
            if (!is_info02_reply(response)) continue;
            nb::object data = response.attr("data");
            // Info-02 replies for other devices are taken off the queue here and lost.
            if (equal(get(data, "device_id", nb::none()), wanted)) return data;
        }
        log_debug([&] { return "CONFIG_INFO_02_R 同步读取 device_id=" + std::to_string(id) + " 超时"; });
        return nb::none();
    } catch (nb::python_error& e) {
        // Errors that pg::ordinary does not accept propagate instead of becoming a logged None.
        if (!pg::ordinary(e)) throw;
        shared::logger().info("同步读取 CONFIG_INFO_02_R device_id=" + std::to_string(id) + " 失败: " +
                      pg::error_text(e));
        return nb::none();
    }
}

// A given total_timeout is validated and returned unchanged. Otherwise the window is max(per_motor
// × count, floor): 0.2 × 6 = 1.2 beats a floor of 0.8, while 0.2 × 3 = 0.6 gives 0.8.
nb::object telemetry_collect_budget(nb::handle, nb::handle total_timeout, nb::handle per_motor,
                                    nb::handle count_arg, nb::handle floor_arg) {
    if (!total_timeout.is_none()) {
        pg::seconds(total_timeout, "total_timeout");
        return nb::borrow(total_timeout);
    }
    double product = pg::seconds(per_motor, "timeout_per_motor") *
                     static_cast<double>(pg::integer(count_arg, "motor_count"));
    double floor = pg::real(floor_arg, "floor");
    return nb::float_(product > floor ? product : floor);
}

// Collects parsed rows keyed by int(device_id). It stops once count distinct ids are held, the
// budget runs out, or the interpreter exits.
nb::dict drain_config_info_02_to_telemetry(nb::handle self, nb::handle count_arg,
                                           nb::handle budget_arg) {
    long long count = pg::integer(count_arg, "motor_count");
    double budget = pg::seconds(budget_arg, "budget");
    nb::dict collected;
    pg::Deadline deadline(budget);
    while (!deadline.expired() && !pg::exiting() && static_cast<long long>(nb::len(collected)) < count) {
        nb::object response = self.attr("get_response")(0.05);
        if (!is_info02_reply(response)) continue;
        nb::object data = response.attr("data");
        nb::object device = get(data, "device_id", nb::none());
        // Replies without a device_id, and ids that in_motor_range rejects, are skipped.
        if (device.is_none()) continue;
        nb::object id = nb::steal(PyNumber_Long(device.ptr()));
        if (!id.is_valid()) throw nb::python_error();
        if (!in_motor_range(id, count)) continue;
        // A repeated id overwrites its earlier row and does not bring the loop closer to stopping.
        collected[id] = self.attr("_telemetry_from_info02_data")(data);
    }
    return collected;
}

// Returns exactly the keys 1..count; ids with no collected row get an all-None row, and collected
// entries outside that range are dropped.
nb::dict telemetry_map_complete(nb::handle self, nb::handle count_arg, nb::handle collected_arg) {
    long long count = pg::integer(count_arg, "motor_count");
    nb::dict collected = pg::map(collected_arg, "collected");
    nb::dict map;
    for (long long id = 1; id <= count; ++id) {
        nb::int_ key(id);
        map[key] = collected.contains(key) ? nb::object(collected[key])
                                           : nb::object(self.attr("_empty_telemetry_row")());
    }
    return map;
}

// With no connection it sends nothing and returns all-None rows. Broadcast sends one request and
// drains with a 0.8 s floor. Sync reads motors one after another, each waiting up to per_motor.
// Otherwise it queues every request and drains with a 0.5 s floor.
nb::object get_all_motors_angle_speed_current(nb::handle self, nb::handle sync_arg,
                                              nb::handle per_motor_arg, nb::handle total_arg,
                                              nb::handle use_broadcast_arg) {
    bool sync = pg::truthy(sync_arg);
    nb::float_ per_motor(pg::seconds(per_motor_arg, "timeout_per_motor"));
    // total_timeout is validated on every path, though the sync path never uses it.
    if (!total_arg.is_none()) pg::seconds(total_arg, "total_timeout");
    bool use_broadcast = pg::truthy(use_broadcast_arg);
    nb::int_ n(motor_count(self));
    if (!pg::truthy(self.attr("connected")))
        return self.attr("_telemetry_map_complete")(n, nb::dict());
    if (use_broadcast) {
        self.attr("clear_response_queue")();
        self.attr("_enqueue_config_info_02_read")(self.attr("DEVICE_BOARDCASE_ID"),
                                                  "get_all_telemetry_broadcast");
        nb::object window = self.attr("_telemetry_collect_budget")(total_arg, per_motor, n, 0.8);
        nb::object collected = self.attr("_drain_config_info_02_to_telemetry")(n, window);
        // Logged whether or not every motor answered.
        shared::logger().info("成功读取所有电机状态包2");
        return self.attr("_telemetry_map_complete")(n, collected);
    }
    if (sync) {
        nb::dict map;
        long long count = nb::cast<long long>(n);
        for (long long id = 1; id <= count; ++id) {
            nb::int_ key(id);
            // A motor that times out yields None data and therefore an all-None row.
            nb::object data = self.attr("_get_config_info_02_sync")(key, per_motor);
            map[key] = self.attr("_telemetry_from_info02_data")(data);
        }
        return map;
    }
    // Stale replies are cleared before any request goes out, so the drain counts only answers to
    // this round.
    self.attr("clear_response_queue")();
    long long count = nb::cast<long long>(n);
    for (long long id = 1; id <= count; ++id)
        self.attr("_enqueue_config_info_02_read")(nb::int_(id), "get_all_telemetry_async");
    nb::object window = self.attr("_telemetry_collect_budget")(total_arg, per_motor, n, 0.5);
    nb::object collected = self.attr("_drain_config_info_02_to_telemetry")(n, window);
    return self.attr("_telemetry_map_complete")(n, collected);
}

}  // namespace

// Adds the functions to the member dict under the names the code above reaches through self.attr,
// so each name here must match those calls.
void add_telemetry_members(nb::dict& members) {
    using pg::arg;
    using pg::arg_default;
    using pg::opt;
    auto add = [&](const char* name, nb::object function) { members[name] = function; };

    // Telemetry.
    add("_empty_telemetry_row",
        pg::static_method(nb::cpp_function(&empty_telemetry_row, nb::name("_empty_telemetry_row"))));
    add("_telemetry_from_info02_data",
        pg::method(&telemetry_from_info02_data, "_telemetry_from_info02_data", arg("data")));
    add("_get_config_info_02_sync",
        pg::method(&get_config_info_02_sync, "_get_config_info_02_sync", arg("device_id"),
                   arg_default("timeout", 0.2)));
    add("_enqueue_config_info_02_read",
        pg::method(&enqueue_config_info_02_read, "_enqueue_config_info_02_read",
                   arg("device_id"), arg("tag")));
    add("_telemetry_collect_budget",
        pg::method(&telemetry_collect_budget, "_telemetry_collect_budget", arg("total_timeout"),
                   arg("timeout_per_motor"), arg("motor_count"), arg("floor")));
    add("_drain_config_info_02_to_telemetry",
        pg::method(&drain_config_info_02_to_telemetry, "_drain_config_info_02_to_telemetry",
                   arg("motor_count"), arg("budget")));
    add("_telemetry_map_complete",
        pg::method(&telemetry_map_complete, "_telemetry_map_complete", arg("motor_count"),
                   arg("collected")));
    // Public entry: sync and per-motor 0.2 s are the defaults, broadcast is off, and total_timeout
    // may be left out.
    add("get_all_motors_angle_speed_current",
        pg::method(&get_all_motors_angle_speed_current, "get_all_motors_angle_speed_current",
                   arg_default("sync", true), arg_default("timeout_per_motor", 0.2),
                   opt("total_timeout"), arg_default("use_broadcast", false)));
}

}  // namespace hand::tavuhand::motor
