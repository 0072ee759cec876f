// tavuhand/motor/commands.cpp: Motor's motor commands and state queries: command
// submission, enable, angle, jog, emergency stop and value broadcasts with their
// executors, status and angle requests, the response-queue reads and queries, and
// the angle/speed/current telemetry.
#include "motor_parts.hpp"

#include "motorbus/commands.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hand::tavuhand::motor {

namespace {

namespace mb = hand::motorbus;

constexpr const char* kNotConnected = "未连接到电机控制系统";
constexpr const char* kInvalidMotorId = "无效的电机ID: ";
// The fsm_state of a motor that reports itself offline.
constexpr long kOfflineState = 9;
constexpr double kFullSpeed = 32767.0;

// ---------------------------------------------------------------------------
// Small Python helpers.

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

[[noreturn]] void raise_struct_error(const char* message) {
    nb::object error = nb::module_::import_("struct").attr("error");
    PyErr_SetString(error.ptr(), message);
    throw nb::python_error();
}

std::string str_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

bool truth(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

bool equal(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

bool compare(nb::handle a, nb::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// An ordinary error (the Exception family) may be caught and logged; anything
// else (KeyboardInterrupt, SystemExit) goes on to the caller.
bool ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// int(value) as the host runtime does it; nullopt when that conversion fails
// with a type or value error (other errors pass).
std::optional<nb::object> int_of(nb::handle value) {
    PyObject* result = PyNumber_Long(value.ptr());
    if (result) return nb::steal(result);
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return std::nullopt;
    }
    throw nb::python_error();
}

// 1 <= id <= motor_count for a Python int.
bool in_motor_range(nb::handle id, long long motor_count) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0 && value >= 1 && value <= motor_count;
}

nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

nb::object item(nb::handle mapping, const char* key) {
    PyObject* result = PyObject_GetItem(mapping.ptr(), nb::str(key).ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::bytes to_bytes(std::span<const std::uint8_t> data) {
    return nb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

std::vector<std::uint8_t> bytes_of(nb::handle value) {
    nb::bytes b = nb::bytes(value);
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.c_str());
    return {p, p + b.size()};
}

std::string hex(nb::handle frame) { return pg::hex_dump(bytes_of(frame)); }

long long motor_count(nb::handle self) { return pg::integer(self.attr("motor_count"), "motor_count"); }

nb::object command_type(const char* member) {
    return shared::module().attr("CommandType").attr(member);
}

nb::object response_type(const char* member) {
    return shared::module().attr("ResponseType").attr(member);
}

// time.time(): command timestamps are wall-clock seconds since the epoch.
double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string milliseconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", seconds * 1000.0);
    return text;
}

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lines with frame dumps or whole mappings are built only when they will be written.
void log_lazily(pg::Level level, const std::function<std::string()>& line) {
    pg::Logger log = shared::logger();
    if (log.enabled(level)) log.log(level, line());
}

void log_debug(const std::function<std::string()>& line) { log_lazily(pg::DEBUG, line); }

// ---------------------------------------------------------------------------
// Command submission.

// Puts one Command on the command queue; the id is `prefix`, "_" and the
// counter (before the increase, or after it when `count_first`). The counter
// is read and stored back without releasing the GIL in between, so two threads
// never get the same number.
nb::str enqueue(nb::handle self, const std::string& prefix, nb::handle kind, nb::dict data,
                nb::handle callback, bool count_first = false) {
    nb::object counter = self.attr("command_counter");
    nb::object next = counter + nb::int_(1);
    self.attr("command_counter") = next;
    nb::str id((prefix + "_" + str_of(count_first ? next : counter)).c_str());
    nb::object command =
        callback.is_valid()
            ? shared::module().attr("Command")(nb::arg("id") = id, nb::arg("type") = kind,
                                            nb::arg("data") = data,
                                            nb::arg("timestamp") = wall_clock(),
                                            nb::arg("callback") = callback)
            : shared::module().attr("Command")(nb::arg("id") = id, nb::arg("type") = kind,
                                            nb::arg("data") = data,
                                            nb::arg("timestamp") = wall_clock());
    self.attr("command_queue").attr("put")(command);
    return id;
}

void require_connected(nb::handle self) {
    if (!truth(self.attr("connected"))) raise(PyExc_RuntimeError, kNotConnected);
}

// A public command method: connection check, then the command named after
// its kind's text value.
nb::str submit(nb::handle self, const char* member, nb::dict data, nb::handle callback) {
    require_connected(self);
    nb::object kind = command_type(member);
    return enqueue(self, str_of(kind.attr("value")), kind, std::move(data), callback);
}

// ---------------------------------------------------------------------------
// Frames through the link: CRC, frame builder and send routine of self.

std::uint16_t crc_of(nb::handle self, std::span<const std::uint8_t> data) {
    nb::object crc = self.attr("_calculate_crc16_ccitt_false")(to_bytes(data));
    return static_cast<std::uint16_t>(pg::integer(crc, "crc") & 0xFFFF);
}

nb::object build_frame(nb::handle self, nb::handle can_id, const mb::Data8& data) {
    return self.attr("_build_frame")(can_id, to_bytes(data));
}

void send(nb::handle self, nb::handle frame) { self.attr("_send_raw")(frame); }

nb::bytes broadcast(nb::handle self, nb::handle head, const mb::BroadcastPayload& payload) {
    std::uint16_t crc = crc_of(self, payload);
    return to_bytes(mb::broadcast_frame(bytes_of(head), payload, crc));
}

// ---------------------------------------------------------------------------
// Enable commands.

nb::str enable_motor(nb::handle self, nb::handle motor_id, nb::handle enable, nb::handle callback) {
    nb::int_ id(pg::integer(motor_id, "motor_id"));
    bool on = truth(enable);
    nb::dict data;
    data["motor_id"] = id;
    data["enable"] = nb::bool_(on);
    return submit(self, "ENABLE_MOTOR", data, callback);
}

nb::str enable_all_motors(nb::handle self, nb::handle enable, nb::handle callback) {
    bool on = truth(enable);
    nb::dict data;
    data["enable"] = nb::bool_(on);
    return submit(self, "ENABLE_ALL_MOTORS", data, callback);
}

nb::str enable_motors_broadcast(nb::handle self, nb::handle enable_states, nb::handle callback) {
    nb::dict states = pg::map(enable_states, "enable_states");
    nb::dict data;
    data["enable_states"] = states;
    return submit(self, "ENABLE_MOTORS_BROADCAST", data, callback);
}

nb::str enable_all_motors_broadcast(nb::handle self, nb::handle enable, nb::handle callback) {
    bool on = truth(enable);
    nb::dict data;
    data["enable"] = nb::bool_(on);
    return submit(self, "ENABLE_ALL_MOTORS_BROADCAST", data, callback);
}

void execute_enable_motor(nb::handle self, nb::handle command) {
    nb::object data = command.attr("data");
    long long id = pg::integer(item(data, "motor_id"), "motor_id");
    bool on = truth(item(data, "enable"));
    // The frame's CAN id byte holds ids up to 255 only.
    if (id < 1 || id > motor_count(self) || id > 255)
        raise(PyExc_ValueError, kInvalidMotorId + std::to_string(id));
    mb::FrameBody body = mb::enable_motor_body(static_cast<std::uint8_t>(id), on);
    nb::bytes frame =
        to_bytes(mb::assemble_frame(bytes_of(self.attr("FRAME_HEAD")), body, crc_of(self, body)));
    log_debug([&] { return "使能电机" + std::to_string(id) + "命令: " + hex(frame); });
    send(self, frame);
}

void execute_enable_all_motors(nb::handle self, nb::handle command) {
    bool on = truth(item(command.attr("data"), "enable"));
    nb::object frame =
        build_frame(self, self.attr("ENABLE_ALL_MOTORS_ID"), mb::enable_all_motors_data(on));
    log_debug([&] { return "广播使能命令: " + hex(frame); });
    send(self, frame);
}

void execute_enable_motors_broadcast(nb::handle self, nb::handle command) {
    nb::object states = item(command.attr("data"), "enable_states");
    nb::int_ one(1);
    nb::int_ count(motor_count(self));
    std::vector<mb::EnableState> entries;
    for (nb::handle entry : nb::iter(states.attr("items")())) {
        nb::object key = entry[0];
        // Compared as the host runtime compares, so a text key fails with its error.
        if (!compare(one, key, Py_LE) || !compare(key, count, Py_LE))
            raise(PyExc_ValueError, kInvalidMotorId + str_of(key));
        PyObject* index = PyNumber_Index(key.ptr());
        if (!index) throw nb::python_error();
        long long id = PyLong_AsLongLong(index);
        Py_DECREF(index);
        if (id > mb::kBroadcastMaxMotorId)
            raise(PyExc_ValueError, kInvalidMotorId + std::to_string(id));
        entries.push_back({static_cast<int>(id), truth(entry[1])});
    }
    mb::BroadcastPayload payload = *mb::enable_broadcast_payload(entries);
    nb::bytes frame = broadcast(self, self.attr("ENABLE_BROADCAST_HEAD"), payload);
    log_debug([&] { return "广播使能命令: " + hex(frame); });
    send(self, frame);
}

// The disable-all (or enable-all) broadcast: motors 1 to motor_count.
void send_enable_all_broadcast(nb::handle self, bool on) {
    long long count = motor_count(self);
    auto payload = mb::enable_all_broadcast_payload(count, on);
    if (!payload)
        raise(PyExc_ValueError, kInvalidMotorId + std::to_string(mb::kBroadcastMaxMotorId + 1));
    nb::bytes frame = broadcast(self, self.attr("ENABLE_BROADCAST_HEAD"), *payload);
    log_debug([&] { return "广播所有电机使能命令: " + hex(frame); });
    send(self, frame);
}

void execute_enable_all_motors_broadcast(nb::handle self, nb::handle command) {
    send_enable_all_broadcast(self, truth(item(command.attr("data"), "enable")));
}

// ---------------------------------------------------------------------------
// Angle, jog and emergency stop.

nb::str set_motor_angle(nb::handle self, nb::handle motor_id, nb::handle angle, nb::handle speed,
                        nb::handle callback) {
    nb::int_ id(pg::integer(motor_id, "motor_id"));
    double radians = pg::real(angle, "angle");
    double fraction = pg::real(speed, "speed");
    nb::dict data;
    data["motor_id"] = id;
    data["angle"] = nb::float_(radians);
    data["speed"] = nb::float_(fraction);
    return submit(self, "SET_MOTOR_ANGLE", data, callback);
}

nb::str jog_motor(nb::handle self, nb::handle motor_id, nb::handle direction, nb::handle callback) {
    nb::int_ id(pg::integer(motor_id, "motor_id"));
    nb::int_ dir(pg::integer(direction, "direction"));
    nb::dict data;
    data["motor_id"] = id;
    data["direction"] = dir;
    return submit(self, "JOG_MOTOR", data, callback);
}

nb::str emergency_stop(nb::handle self, nb::handle stop_signal, nb::handle callback) {
    bool stop = truth(stop_signal);
    nb::dict data;
    data["stop_signal"] = nb::bool_(stop);
    return submit(self, "EMERGENCY_STOP", data, callback);
}

void execute_set_motor_angle(nb::handle self, nb::handle command) {
    nb::object data = command.attr("data");
    nb::object id_value = item(data, "motor_id");
    long long id = pg::integer(id_value, "motor_id");
    double radians = pg::real(item(data, "angle"), "angle");
    double fraction = pg::real(get(data, "speed", nb::float_(0.5)), "speed");
    // The configuration, enable and jog CAN ids would turn an angle frame into
    // one of those functions.
    if (mb::is_function_id(id)) raise(PyExc_ValueError, kInvalidMotorId + std::to_string(id));
    mb::AngleCommand angle = mb::angle_command(radians, fraction);
    if (angle.speed_is_nan) raise(PyExc_ValueError, "无效的速度值: nan");
    switch (angle.raw_angle.fault) {
        case mb::RawFault::not_a_number:
            raise(PyExc_ValueError, "cannot convert float NaN to integer");
        case mb::RawFault::infinite:
            raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        case mb::RawFault::out_of_range:
            raise_struct_error("'h' format requires -32768 <= number <= 32767");
        case mb::RawFault::ok:
            break;
    }
    auto raw_angle = static_cast<std::int16_t>(angle.raw_angle.value);
    nb::object frame = build_frame(self, nb::int_(id),
                                   mb::angle_command_data(raw_angle, angle.raw_speed));
    send(self, frame);
}

void execute_jog_motor(nb::handle self, nb::handle command) {
    nb::object data = command.attr("data");
    long long id = pg::integer(item(data, "motor_id"), "motor_id");
    long long direction = pg::integer(item(data, "direction"), "direction");
    if (direction != 0 && direction != 1 && direction != 2)
        raise(PyExc_ValueError, "无效的方向值: " + std::to_string(direction));
    if (id < 0 || id > 255) raise_struct_error("ubyte format requires 0 <= number <= 255");
    nb::object frame =
        build_frame(self, self.attr("JOG_ID"),
                    mb::jog_data(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(direction)));
    send(self, frame);
}

// The stop goes out at once as the disable-all broadcast rather than as a new
// command behind everything already waiting on the queue.
void execute_emergency_stop(nb::handle self, nb::handle command) {
    if (!truth(item(command.attr("data"), "stop_signal"))) return;
    send_enable_all_broadcast(self, false);
}

// ---------------------------------------------------------------------------
// Value broadcasts.

nb::str value_broadcast(nb::handle self, const char* member, const char* key, nb::handle values,
                        nb::handle callback) {
    nb::dict mapping = pg::map(values, key);
    nb::dict data;
    data[key] = mapping;
    return submit(self, member, data, callback);
}

// Converts every value of `values` to its raw bus value: `scale` gives the
// unrounded value, `convert` makes it integral.
nb::dict converted(nb::handle values, const char* what, double (*scale)(double),
                   mb::Raw (*convert)(double)) {
    nb::dict result;
    for (nb::handle entry : nb::iter(values.attr("items")())) {
        mb::Raw raw = convert(scale(pg::real(entry[1], what)));
        if (raw.fault == mb::RawFault::not_a_number)
            raise(PyExc_ValueError, "cannot convert float NaN to integer");
        if (raw.fault == mb::RawFault::infinite)
            raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        PyObject* whole = PyLong_FromDouble(raw.value);
        if (!whole) throw nb::python_error();
        result[entry[0]] = nb::steal(whole);
    }
    return result;
}

void call_broadcast(nb::handle self, nb::handle values, const char* head1, const char* head2,
                    double minimum, double maximum, const char* name) {
    self.attr("_broadcast_motor_values")(values, self.attr(head1), self.attr(head2),
                                         nb::make_tuple(minimum, maximum), name);
}

void execute_set_motor_angles_broadcast(nb::handle self, nb::handle command) {
    nb::object angles = item(command.attr("data"), "angles");
    // degrees x 128, cut toward zero.
    nb::dict raw = converted(
        angles, "angles", [](double degrees) { return degrees * 128.0; }, mb::truncate_raw);
    call_broadcast(self, raw, "ANGLE_BROADCAST_HEAD1", "ANGLE_BROADCAST_HEAD2", -32768.0, 32767.0,
                   "角度");
}

void execute_set_motor_speeds_broadcast(nb::handle self, nb::handle command) {
    nb::object speeds = item(command.attr("data"), "speeds");
    // percent / 100 x 32767 (division first), rounded half to even.
    nb::dict raw = converted(
        speeds, "speeds", [](double percent) { return percent / 100.0 * kFullSpeed; },
        mb::round_raw);
    call_broadcast(self, raw, "SPEED_BROADCAST_HEAD1", "SPEED_BROADCAST_HEAD2", 0.0, 32767.0,
                   "速度");
}

void execute_set_motor_currents_broadcast(nb::handle self, nb::handle command) {
    nb::object currents = item(command.attr("data"), "currents");
    call_broadcast(self, currents, "CURRENT_BROADCAST_HEAD1", "CURRENT_BROADCAST_HEAD2", 0.0,
                   3000.0, "电流");
}

void send_group(nb::handle self, const std::vector<mb::ValueSlot>& values, nb::handle head,
                int group_num, const std::string& name) {
    nb::bytes frame = broadcast(self, head, mb::value_broadcast_payload(group_num, values));
    log_debug([&] { return "广播" + name + "命令" + std::to_string(group_num) + ": " + hex(frame); });
    send(self, frame);
}

void broadcast_motor_values(nb::handle self, nb::handle values_arg, nb::handle head1_arg,
                            nb::handle head2_arg, nb::handle value_range, nb::handle value_name) {
    nb::dict values = pg::map(values_arg, "values");
    nb::bytes head1 = pg::byte_string(head1_arg, "head1");
    nb::bytes head2 = pg::byte_string(head2_arg, "head2");
    bool pair = (PyTuple_Check(value_range.ptr()) || PyList_Check(value_range.ptr())) &&
                nb::len(value_range) == 2 && pg::is_real(value_range[0]) &&
                pg::is_real(value_range[1]);
    if (!pair) pg::raise_type(value_range, "value_range", "a pair of numbers");
    std::string name = pg::text(value_name, "value_name");
    nb::float_ minimum(pg::real(value_range[0], "value_range"));
    nb::float_ maximum(pg::real(value_range[1], "value_range"));

    require_connected(self);
    nb::int_ one(1);
    nb::int_ count(motor_count(self));
    // Every entry is checked, and shown to fit its slot, before the first
    // frame: a command is sent whole or not at all.
    std::vector<mb::ValueSlot> slots;
    for (nb::handle entry : nb::iter(values.attr("items")())) {
        nb::object key = entry[0];
        nb::object raw = entry[1];
        if (!compare(one, key, Py_LE) || !compare(key, count, Py_LE))
            raise(PyExc_ValueError, kInvalidMotorId + str_of(key));
        if (!compare(minimum, raw, Py_LE) || !compare(raw, maximum, Py_LE))
            raise(PyExc_ValueError, "无效的" + name + "值: " + str_of(raw) + "，必须在" +
                                        str_of(minimum) + "-" + str_of(maximum) + "之间");
        // Only whole ids 1 to 16 have a slot in the two frames.
        std::optional<nb::object> id = int_of(key);
        if (!id || !equal(*id, key) || !in_motor_range(*id, mb::kBroadcastMaxMotorId))
            raise(PyExc_ValueError, kInvalidMotorId + str_of(key));
        if (!PyIndex_Check(raw.ptr())) raise_struct_error("required argument is not an integer");
        long long value = pg::integer(raw, "value");
        if (value < -32768 || value > 32767)
            raise_struct_error("'h' format requires -32768 <= number <= 32767");
        slots.push_back({static_cast<int>(PyLong_AsLong(id->ptr())), static_cast<std::int16_t>(value)});
    }
    send_group(self, slots, head1, 1, name);
    send_group(self, slots, head2, 2, name);
}

// ---------------------------------------------------------------------------
// Status and angle requests.

nb::object status_request(nb::handle self, long long device_id) {
    // The device id is one data byte.
    if (device_id < 0 || device_id > 255) raise(PyExc_ValueError, "bytes must be in range(0, 256)");
    return build_frame(self, self.attr("STATUS_PULL_ID"),
                       mb::info_read_data(static_cast<std::uint8_t>(device_id)));
}

void execute_get_motor_status(nb::handle self, nb::handle command) {
    long long id = pg::integer(item(command.attr("data"), "motor_id"), "motor_id");
    nb::object frame = status_request(self, id);
    shared::logger().info("\n检查电机" + std::to_string(id) + "状态:");
    log_lazily(pg::INFO, [&] { return "发送数据包1命令: " + hex(frame); });
    send(self, frame);
}

void execute_get_motor_angle(nb::handle self, nb::handle command) {
    long long id = pg::integer(item(command.attr("data"), "motor_id"), "motor_id");
    nb::object frame = status_request(self, id);
    shared::logger().info("获取电机" + std::to_string(id) + "角度:");
    log_lazily(pg::INFO, [&] { return "发送状态查询命令: " + hex(frame); });
    send(self, frame);
}

// One request, its failure logged (with `what`) instead of raised.
void guarded_request(nb::handle self, long long device_id, const std::string& failure_prefix) {
    try {
        send(self, status_request(self, device_id));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        shared::logger().info(failure_prefix + pg::error_text(e));
    }
}

void status_walk(nb::handle self, const char* what) {
    for (int id : mb::status_walk(motor_count(self)))
        guarded_request(self, id, "查询电机" + std::to_string(id) + what + "失败: ");
}

void execute_get_all_motor_status(nb::handle self, nb::handle) {
    shared::logger().info("获取所有电机状态:");
    status_walk(self, "状态");
}

void execute_get_all_motor_angle(nb::handle self, nb::handle command) {
    bool use_broadcast = truth(get(command.attr("data"), "use_broadcast", nb::bool_(false)));
    if (use_broadcast) {
        shared::logger().info("获取所有电机角度(广播模式):");
        long long everyone = pg::integer(self.attr("DEVICE_BOARDCASE_ID"), "DEVICE_BOARDCASE_ID");
        guarded_request(self, everyone, "广播查询所有电机角度失败: ");
    } else {
        shared::logger().info("获取所有电机角度(逐个查询):");
        status_walk(self, "角度");
    }
}

// ---------------------------------------------------------------------------
// Status and angle reads from the response queue.

nb::dict timeout_record() {
    nb::dict record;
    record["online"] = false;
    record["angle"] = nb::none();
    record["fsm_state"] = 0;
    record["error_code"] = 0;
    record["temp"] = 25.0;
    record["bus_voltage"] = 24.0;
    return record;
}

// format(value, ".4f") as the host runtime formats it.
std::string four_decimals(nb::handle value) {
    PyObject* text = PyObject_Format(value.ptr(), nb::str(".4f").ptr());
    if (!text) throw nb::python_error();
    return str_of(nb::steal(text));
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
    if (!nb::hasattr(response, "type") || !nb::hasattr(response, "data")) return nb::none();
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
        while (!truth(queue_.attr("empty")())) {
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

    void put_back() {
        while (!kept_.empty()) {
            nb::object response = kept_.front();
            kept_.erase(kept_.begin());
            queue_.attr("put")(response);
        }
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
    nb::handle self_;
    nb::handle empty_error_;
    nb::object queue_;
    std::vector<nb::object> kept_;
};

// A status record that is not empty: a mapping with at least one key.
bool has_record(nb::handle record) { return !record.is_none() && truth(record); }

nb::object get_latest_motor_status(nb::handle self, nb::handle motor_id, nb::handle timeout_arg) {
    long long id = pg::integer(motor_id, "motor_id");
    double timeout = pg::seconds(timeout_arg, "timeout");
    nb::int_ wanted(id);
    std::string ms = milliseconds(timeout);
    try {
        nb::object empty_error = nb::module_::import_("queue").attr("Empty");
        double start = monotonic_now();
        log_debug([&] {
            return "开始从响应队列获取电机" + std::to_string(id) + "状态，等待时间: " + ms + "ms";
        });
        while (monotonic_now() - start < timeout && !pg::exiting()) {
            nb::object found;
            {
                ScanPass pass(self, empty_error);
                pass.run([&](nb::handle record) {
                    if (!has_record(record) || !equal(item(record, "motor_id"), wanted))
                        return false;
                    found = nb::borrow(record);
                    log_debug([&] {
                        return "从响应队列获取电机" + std::to_string(id) + "真实状态: " +
                               str_of(record);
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
        if (!ordinary(e)) throw;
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
        double start = monotonic_now();
        log_debug([&] {
            return std::string("开始从响应队列获取电机") + noun + "，等待时间: " + ms + "ms";
        });
        nb::dict collected;
        while (monotonic_now() - start < timeout && !pg::exiting()) {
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
                        std::string text = "从响应队列获取电机" + str_of(id);
                        if (!scan.angle) return text + "状态: online=" + str_of(value);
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
            log_debug([&] { return "all_angles ========================= " + str_of(collected); });
        nb::dict map;
        for (long long id = 1; id <= count; ++id) {
            nb::int_ key(id);
            map[key] = collected.contains(key) ? nb::object(collected[key]) : missing;
            if (scan.angle)
                log_debug([&] {
                    return "motor_id = " + std::to_string(id) +
                           ", all_angles[motor_id] = " + str_of(map[key]);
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
                           str_of(collected);
                });
        } else if (scan.angle) {
            log_debug([&] { return "等待" + ms + "ms后未收到电机角度响应，返回默认角度"; });
        } else {
            shared::logger().info("等待" + ms + "ms后未收到电机响应，返回默认状态");
        }
        return map;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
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
        double start = monotonic_now();
        while (monotonic_now() - start < timeout && !pg::exiting()) {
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
        if (!ordinary(e)) throw;
        shared::logger().info("同步获取电机" + std::to_string(id) + "状态失败: " + pg::error_text(e));
        return timeout_record();
    }
}

// ---------------------------------------------------------------------------
// Status and angle queries.

nb::object get_motor_status(nb::handle self, nb::handle motor_id, nb::handle sync_arg,
                            nb::handle timeout_arg) {
    nb::int_ id(pg::integer(motor_id, "motor_id"));
    bool sync = truth(sync_arg);
    nb::float_ timeout(pg::seconds(timeout_arg, "timeout"));
    if (!truth(self.attr("connected"))) {
        nb::dict record;
        record["online"] = false;
        record["angle"] = nb::none();
        record["fsm_state"] = 0;
        record["error_code"] = 0;
        record["temp"] = 0.0;
        record["bus_voltage"] = 0.0;
        return record;
    }
    if (sync) return self.attr("_get_motor_status_sync")(id, timeout);
    nb::dict data;
    data["motor_id"] = id;
    submit(self, "GET_MOTOR_STATUS", data, nb::handle());
    return self.attr("_get_latest_motor_status")(id, timeout);
}

nb::object get_motor_angle(nb::handle self, nb::handle motor_id, nb::handle sync_arg,
                           nb::handle timeout_arg) {
    nb::int_ id(pg::integer(motor_id, "motor_id"));
    bool sync = truth(sync_arg);
    nb::float_ timeout(pg::seconds(timeout_arg, "timeout"));
    if (!truth(self.attr("connected"))) return nb::none();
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
            if (!ordinary(e)) throw;
            shared::logger().info("获取电机" + std::to_string(id) + noun + "失败: " + pg::error_text(e));
            map[key] = missing;
        }
    }
    return map;
}

nb::object get_all_motor_status(nb::handle self, nb::handle sync_arg, nb::handle timeout_arg) {
    bool sync = truth(sync_arg);
    nb::float_ timeout(pg::seconds(timeout_arg, "timeout"));
    nb::bool_ missing(false);
    if (!truth(self.attr("connected"))) return filled_map(motor_count(self), missing);
    if (sync) return sync_all(self, nb::cast<double>(timeout), "online", missing, "状态");
    submit(self, "GET_ALL_MOTOR_STATUS", nb::dict(), nb::handle());
    return self.attr("_get_latest_all_motor_status")(timeout);
}

nb::object get_all_motor_angle(nb::handle self, nb::handle sync_arg, nb::handle timeout_arg,
                               nb::handle use_broadcast_arg) {
    bool sync = truth(sync_arg);
    nb::float_ timeout(pg::seconds(timeout_arg, "timeout"));
    bool use_broadcast = truth(use_broadcast_arg);
    if (!truth(self.attr("connected"))) return filled_map(motor_count(self), nb::none());
    if (sync) return sync_all(self, nb::cast<double>(timeout), "angle", nb::none(), "角度");
    nb::dict data;
    data["use_broadcast"] = nb::bool_(use_broadcast);
    submit(self, "GET_ALL_MOTOR_ANGLE", data, nb::handle());
    return self.attr("_get_latest_all_motor_angle")(timeout);
}

// ---------------------------------------------------------------------------
// Angle, speed and current telemetry.

constexpr const char* kTelemetryKeys[] = {"angle_deg",   "speed_rpm",   "speed_raw",
                                          "speed_percent", "d_current_a", "q_current_a",
                                          "current_magnitude_a"};

nb::dict empty_telemetry_row() {
    nb::dict row;
    for (const char* key : kTelemetryKeys) row[key] = nb::none();
    return row;
}

nb::dict telemetry_from_info02_data(nb::handle self, nb::handle data_arg) {
    if (!data_arg.is_none()) pg::map(data_arg, "data");
    nb::dict row = pg::copy_dict(self.attr("_empty_telemetry_row")());
    if (data_arg.is_none() || nb::len(data_arg) == 0) return row;
    nb::object d = get(data_arg, "d_current_a", nb::none());
    nb::object q = get(data_arg, "q_current_a", nb::none());
    if (!d.is_none() && !q.is_none()) {
        nb::object sum = d * d + q * q;
        double value = PyFloat_AsDouble(sum.ptr());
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
        PyObject* as_float = PyNumber_Float(speed_raw.ptr());
        if (!as_float) throw nb::python_error();
        double x = PyFloat_AsDouble(as_float);
        Py_DECREF(as_float);
        // Reverse rotation counts as 0 %; nothing clips the top.
        row["speed_percent"] = (x > 0 ? x : 0.0) / kFullSpeed * 100.0;
    }
    return row;
}

void enqueue_config_info_02_read(nb::handle self, nb::handle device_id, nb::handle tag_arg) {
    nb::int_ id(pg::integer(device_id, "device_id"));
    std::string tag = pg::text(tag_arg, "tag");
    nb::dict data;
    data["device_id"] = id;
    enqueue(self, tag, command_type("CONFIG_INFO_02_R"), data, nb::handle(), true);
}

bool is_info02_reply(nb::handle response) {
    return !response.is_none() &&
           equal(response.attr("type"), response_type("CONFIG_INFO_02_RESPONSE"));
}

nb::object get_config_info_02_sync(nb::handle self, nb::handle device_id, nb::handle timeout_arg) {
    long long id = pg::integer(device_id, "device_id");
    double timeout = pg::seconds(timeout_arg, "timeout");
    nb::int_ wanted(id);
    try {
        self.attr("clear_response_queue")();
        self.attr("_enqueue_config_info_02_read")(wanted, "get_config_info_02_sync");
        pg::Deadline deadline(timeout);
        while (!deadline.expired() && !pg::exiting()) {
            nb::object response = self.attr("get_response")(0.05);
            if (!is_info02_reply(response)) continue;
            nb::object data = response.attr("data");
            if (equal(get(data, "device_id", nb::none()), wanted)) return data;
        }
        log_debug([&] { return "CONFIG_INFO_02_R 同步读取 device_id=" + std::to_string(id) + " 超时"; });
        return nb::none();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        shared::logger().info("同步读取 CONFIG_INFO_02_R device_id=" + std::to_string(id) + " 失败: " +
                      pg::error_text(e));
        return nb::none();
    }
}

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
        if (device.is_none()) continue;
        nb::object id = nb::steal(PyNumber_Long(device.ptr()));
        if (!id.is_valid()) throw nb::python_error();
        if (!in_motor_range(id, count)) continue;
        collected[id] = self.attr("_telemetry_from_info02_data")(data);
    }
    return collected;
}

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

nb::object get_all_motors_angle_speed_current(nb::handle self, nb::handle sync_arg,
                                              nb::handle per_motor_arg, nb::handle total_arg,
                                              nb::handle use_broadcast_arg) {
    bool sync = truth(sync_arg);
    nb::float_ per_motor(pg::seconds(per_motor_arg, "timeout_per_motor"));
    if (!total_arg.is_none()) pg::seconds(total_arg, "total_timeout");
    bool use_broadcast = truth(use_broadcast_arg);
    nb::int_ n(motor_count(self));
    if (!truth(self.attr("connected")))
        return self.attr("_telemetry_map_complete")(n, nb::dict());
    if (use_broadcast) {
        self.attr("clear_response_queue")();
        self.attr("_enqueue_config_info_02_read")(self.attr("DEVICE_BOARDCASE_ID"),
                                                  "get_all_telemetry_broadcast");
        nb::object window = self.attr("_telemetry_collect_budget")(total_arg, per_motor, n, 0.8);
        nb::object collected = self.attr("_drain_config_info_02_to_telemetry")(n, window);
        shared::logger().info("成功读取所有电机状态包2");
        return self.attr("_telemetry_map_complete")(n, collected);
    }
    if (sync) {
        nb::dict map;
        long long count = nb::cast<long long>(n);
        for (long long id = 1; id <= count; ++id) {
            nb::int_ key(id);
            nb::object data = self.attr("_get_config_info_02_sync")(key, per_motor);
            map[key] = self.attr("_telemetry_from_info02_data")(data);
        }
        return map;
    }
    self.attr("clear_response_queue")();
    long long count = nb::cast<long long>(n);
    for (long long id = 1; id <= count; ++id)
        self.attr("_enqueue_config_info_02_read")(nb::int_(id), "get_all_telemetry_async");
    nb::object window = self.attr("_telemetry_collect_budget")(total_arg, per_motor, n, 0.5);
    nb::object collected = self.attr("_drain_config_info_02_to_telemetry")(n, window);
    return self.attr("_telemetry_map_complete")(n, collected);
}

}  // namespace

void add_command_members(nb::module_&, nb::dict& members) {
    using pg::arg;
    using pg::arg_default;
    using pg::opt;
    auto add = [&](const char* name, nb::object function) { members[name] = function; };

    // Enable commands.
    add("enable_motor", pg::method(&enable_motor, "enable_motor", arg("motor_id"),
                                   arg_default("enable", true), opt("callback")));
    add("enable_all_motors", pg::method(&enable_all_motors, "enable_all_motors",
                                        arg_default("enable", true), opt("callback")));
    add("enable_motors_broadcast", pg::method(&enable_motors_broadcast, "enable_motors_broadcast",
                                              arg("enable_states"), opt("callback")));
    add("enable_all_motors_broadcast",
        pg::method(&enable_all_motors_broadcast, "enable_all_motors_broadcast",
                   arg_default("enable", true), opt("callback")));
    add("_execute_enable_motor",
        pg::method(&execute_enable_motor, "_execute_enable_motor", arg("command")));
    add("_execute_enable_all_motors",
        pg::method(&execute_enable_all_motors, "_execute_enable_all_motors", arg("command")));
    add("_execute_enable_motors_broadcast",
        pg::method(&execute_enable_motors_broadcast, "_execute_enable_motors_broadcast",
                   arg("command")));
    add("_execute_enable_all_motors_broadcast",
        pg::method(&execute_enable_all_motors_broadcast, "_execute_enable_all_motors_broadcast",
                   arg("command")));

    // Angle, jog and emergency stop.
    add("set_motor_angle", pg::method(&set_motor_angle, "set_motor_angle", arg("motor_id"),
                                      arg("angle"), arg_default("speed", 0.5), opt("callback")));
    add("jog_motor", pg::method(&jog_motor, "jog_motor", arg("motor_id"), arg("direction"),
                                opt("callback")));
    add("emergency_stop", pg::method(&emergency_stop, "emergency_stop",
                                     arg_default("stop_signal", true), opt("callback")));
    add("_execute_set_motor_angle",
        pg::method(&execute_set_motor_angle, "_execute_set_motor_angle", arg("command")));
    add("_execute_jog_motor", pg::method(&execute_jog_motor, "_execute_jog_motor", arg("command")));
    add("_execute_emergency_stop",
        pg::method(&execute_emergency_stop, "_execute_emergency_stop", arg("command")));

    // Value broadcasts.
    add("set_motor_angles_broadcast",
        pg::method([](nb::handle self, nb::handle angles, nb::handle callback) {
            return value_broadcast(self, "SET_MOTOR_ANGLES_BROADCAST", "angles", angles, callback);
        }, "set_motor_angles_broadcast", arg("angles"), opt("callback")));
    add("set_motor_speeds_broadcast",
        pg::method([](nb::handle self, nb::handle speeds, nb::handle callback) {
            return value_broadcast(self, "SET_MOTOR_SPEEDS_BROADCAST", "speeds", speeds, callback);
        }, "set_motor_speeds_broadcast", arg("speeds"), opt("callback")));
    add("set_motor_currents_broadcast",
        pg::method([](nb::handle self, nb::handle currents, nb::handle callback) {
            return value_broadcast(self, "SET_MOTOR_CURRENTS_BROADCAST", "currents", currents,
                                   callback);
        }, "set_motor_currents_broadcast", arg("currents"), opt("callback")));
    add("_execute_set_motor_angles_broadcast",
        pg::method(&execute_set_motor_angles_broadcast, "_execute_set_motor_angles_broadcast",
                   arg("command")));
    add("_execute_set_motor_speeds_broadcast",
        pg::method(&execute_set_motor_speeds_broadcast, "_execute_set_motor_speeds_broadcast",
                   arg("command")));
    add("_execute_set_motor_currents_broadcast",
        pg::method(&execute_set_motor_currents_broadcast, "_execute_set_motor_currents_broadcast",
                   arg("command")));
    add("_broadcast_motor_values",
        pg::method(&broadcast_motor_values, "_broadcast_motor_values", arg("values"),
                   arg("head1"), arg("head2"), arg("value_range"), arg("value_name")));

    // Status and angle requests.
    add("_execute_get_motor_status",
        pg::method(&execute_get_motor_status, "_execute_get_motor_status", arg("command")));
    add("_execute_get_motor_angle",
        pg::method(&execute_get_motor_angle, "_execute_get_motor_angle", arg("command")));
    add("_execute_get_all_motor_status",
        pg::method(&execute_get_all_motor_status, "_execute_get_all_motor_status", arg("command")));
    add("_execute_get_all_motor_angle",
        pg::method(&execute_get_all_motor_angle, "_execute_get_all_motor_angle", arg("command")));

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
    add("get_all_motors_angle_speed_current",
        pg::method(&get_all_motors_angle_speed_current, "get_all_motors_angle_speed_current",
                   arg_default("sync", true), arg_default("timeout_per_motor", 0.2),
                   opt("total_timeout"), arg_default("use_broadcast", false)));
}

}  // namespace hand::tavuhand::motor
