// tavuhand/motor/commands.cpp: Motor's motor commands: command submission,
// enable, angle, jog, emergency stop and value broadcasts with their
// executors, and the status and angle requests.
#include "motor.hpp"
#include "python_values.hpp"
#include "pyglue/finite.hpp"

#include "motorbus/commands.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hand::tavuhand::motor {

namespace {

namespace mb = hand::motorbus;
using namespace shared;

constexpr const char* kInvalidMotorId = "无效的电机ID: ";

// ---------------------------------------------------------------------------
// Frames through the link: CRC, frame builder and send routine of self.

std::vector<std::uint8_t> bytes_of(nb::handle value) {
    nb::bytes b = nb::bytes(value);
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.c_str());
    return {p, p + b.size()};
}

std::string hex(nb::handle frame) { return pg::hex_dump(bytes_of(frame)); }

std::uint16_t crc_of(nb::handle self, std::span<const std::uint8_t> data) {
    nb::object crc = self.attr("_calculate_crc16_ccitt_false")(to_bytes(data));
    return static_cast<std::uint16_t>(pg::integer(crc, "crc") & 0xFFFF);
}

nb::object build_frame(nb::handle self, nb::handle can_id, const mb::Data8& data) {
    return self.attr("_build_frame")(can_id, to_bytes(data));
}

void send(nb::handle self, nb::handle frame) { self.attr("_send_raw")(frame); }

// An executor's own line on its way to the wire. A stop pending refuses the
// command first (shared::before_line): it logs nothing more, and is answered
// as cancelled once the stop's broadcast is out.
void executor_line(nb::handle self, pg::Level level, const std::function<std::string()>& line) {
    before_line(self);
    log_lazily(level, line);
}

void executor_line(nb::handle self, const std::string& line) {
    executor_line(self, pg::INFO, [&] { return line; });
}

nb::bytes broadcast(nb::handle self, nb::handle head, const mb::BroadcastPayload& payload) {
    std::uint16_t crc = crc_of(self, payload);
    return to_bytes(mb::broadcast_frame(bytes_of(head), payload, crc));
}

// ---------------------------------------------------------------------------
// Enable commands.

nb::str enable_motor(nb::handle self, nb::handle motor_id, nb::handle enable, nb::handle callback) {
    nb::int_ id(pg::finite_integer(motor_id, "motor_id"));
    bool on = pg::truthy(enable);
    nb::dict data;
    data["motor_id"] = id;
    data["enable"] = nb::bool_(on);
    return submit(self, "ENABLE_MOTOR", data, callback);
}

// A command whose data is one flag, `key`: the truth of `value`.
nb::str flag_command(nb::handle self, const char* member, const char* key, nb::handle value,
                     nb::handle callback) {
    bool on = pg::truthy(value);
    nb::dict data;
    data[key] = nb::bool_(on);
    return submit(self, member, data, callback);
}

nb::str enable_all_motors(nb::handle self, nb::handle enable, nb::handle callback) {
    return flag_command(self, "ENABLE_ALL_MOTORS", "enable", enable, callback);
}

nb::str enable_motors_broadcast(nb::handle self, nb::handle enable_states, nb::handle callback) {
    nb::dict states = pg::map(enable_states, "enable_states");
    // The states are truth values; only the motor ids are numbers.
    for (auto entry : states) pg::require_finite_number(entry.first, "enable_states");
    nb::dict data;
    data["enable_states"] = states;
    return submit(self, "ENABLE_MOTORS_BROADCAST", data, callback);
}

nb::str enable_all_motors_broadcast(nb::handle self, nb::handle enable, nb::handle callback) {
    return flag_command(self, "ENABLE_ALL_MOTORS_BROADCAST", "enable", enable, callback);
}

void execute_enable_motor(nb::handle self, nb::handle command) {
    nb::object data = command.attr("data");
    long long id = pg::integer(item(data, "motor_id"), "motor_id");
    bool on = pg::truthy(item(data, "enable"));
    // The frame's CAN id byte holds ids up to 255 only.
    if (id < 1 || id > motor_count(self) || id > 255)
        pg::raise(PyExc_ValueError, kInvalidMotorId + std::to_string(id));
    mb::FrameBody body = mb::enable_motor_body(static_cast<std::uint8_t>(id), on);
    nb::bytes frame =
        to_bytes(mb::assemble_frame(bytes_of(self.attr("FRAME_HEAD")), body, crc_of(self, body)));
    executor_line(self, pg::DEBUG, [&] { return "使能电机" + std::to_string(id) + "命令: " + hex(frame); });
    send(self, frame);
}

void execute_enable_all_motors(nb::handle self, nb::handle command) {
    bool on = pg::truthy(item(command.attr("data"), "enable"));
    nb::object frame =
        build_frame(self, self.attr("ENABLE_ALL_MOTORS_ID"), mb::enable_all_motors_data(on));
    executor_line(self, pg::DEBUG, [&] { return "广播使能命令: " + hex(frame); });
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
            pg::raise(PyExc_ValueError, kInvalidMotorId + pg::str_of(key));
        PyObject* index = PyNumber_Index(key.ptr());
        if (!index) throw nb::python_error();
        long long id = PyLong_AsLongLong(index);
        Py_DECREF(index);
        if (id > mb::kBroadcastMaxMotorId)
            pg::raise(PyExc_ValueError, kInvalidMotorId + std::to_string(id));
        entries.push_back({static_cast<int>(id), pg::truthy(entry[1])});
    }
    mb::BroadcastPayload payload = *mb::enable_broadcast_payload(entries);
    nb::bytes frame = broadcast(self, self.attr("ENABLE_BROADCAST_HEAD"), payload);
    executor_line(self, pg::DEBUG, [&] { return "广播使能命令: " + hex(frame); });
    send(self, frame);
}

// The disable-all (or enable-all) broadcast: motors 1 to motor_count. An
// emergency stop's (`stop`) logs its line once the frame is written.
void send_enable_all_broadcast(nb::handle self, bool on, bool stop = false) {
    long long count = motor_count(self);
    auto payload = mb::enable_all_broadcast_payload(count, on);
    if (!payload)
        pg::raise(PyExc_ValueError, kInvalidMotorId + std::to_string(mb::kBroadcastMaxMotorId + 1));
    nb::bytes frame = broadcast(self, self.attr("ENABLE_BROADCAST_HEAD"), *payload);
    auto line = [&] { return "广播所有电机使能命令: " + hex(frame); };
    if (!stop) executor_line(self, pg::DEBUG, line);
    send(self, frame);
    if (stop) executor_line(self, pg::DEBUG, line);
}

void execute_enable_all_motors_broadcast(nb::handle self, nb::handle command) {
    send_enable_all_broadcast(self, pg::truthy(item(command.attr("data"), "enable")));
}

// ---------------------------------------------------------------------------
// Angle, jog and emergency stop.

nb::str set_motor_angle(nb::handle self, nb::handle motor_id, nb::handle angle, nb::handle speed,
                        nb::handle callback) {
    nb::int_ id(pg::finite_integer(motor_id, "motor_id"));
    double radians = pg::finite_real(angle, "angle");
    double fraction = pg::finite_real(speed, "speed");
    nb::dict data;
    data["motor_id"] = id;
    data["angle"] = nb::float_(radians);
    data["speed"] = nb::float_(fraction);
    return submit(self, "SET_MOTOR_ANGLE", data, callback);
}

nb::str jog_motor(nb::handle self, nb::handle motor_id, nb::handle direction, nb::handle callback) {
    nb::int_ id(pg::finite_integer(motor_id, "motor_id"));
    nb::int_ dir(pg::finite_integer(direction, "direction"));
    nb::dict data;
    data["motor_id"] = id;
    data["direction"] = dir;
    return submit(self, "JOG_MOTOR", data, callback);
}

// With a true signal the stop goes ahead of everything still queued: the
// commands waiting on the queue are cancelled, earlier stops and the worker's
// stop markers (None) are kept, and the stop is queued behind the earlier
// stops, or rides on a stop of ours that waits there already. From the moment
// the stop is requested the send worker starts no other command and the one
// in progress writes no further frame (workers.cpp), so at most the frame
// being written and its pause come before the disable broadcast.
//
// The request waits on no lock, touches neither queue unless the queue's gate
// is free, and logs nothing (stop_lane.cpp): a signal handler may call it
// wherever it interrupted the program. Once disconnect() has closed the link
// to stops it refuses, as when not connected; every stop accepted before is
// written before the port closes.
nb::str emergency_stop(nb::handle self, nb::handle stop_signal, nb::handle callback) {
    if (!pg::truthy(stop_signal))
        return flag_command(self, "EMERGENCY_STOP", "stop_signal", stop_signal, callback);
    require_connected(self);
    if (stops_refused(self)) pg::raise(PyExc_RuntimeError, kNotConnected);
    nb::dict data;
    data["stop_signal"] = nb::bool_(true);
    nb::object kind = command_type("EMERGENCY_STOP");
    nb::str id;
    nb::object command = make_command(self, pg::str_of(kind.attr("value")), kind, data, callback, false, id);
    if (!request_stop(self, command)) pg::raise(PyExc_RuntimeError, kNotConnected);
    return id;
}

void execute_set_motor_angle(nb::handle self, nb::handle command) {
    nb::object data = command.attr("data");
    nb::object id_value = item(data, "motor_id");
    long long id = pg::integer(id_value, "motor_id");
    double radians = pg::real(item(data, "angle"), "angle");
    double fraction = pg::real(get(data, "speed", nb::float_(0.5)), "speed");
    // The configuration, enable and jog CAN ids would turn an angle frame into
    // one of those functions.
    if (mb::is_function_id(id)) pg::raise(PyExc_ValueError, kInvalidMotorId + std::to_string(id));
    mb::AngleCommand angle = mb::angle_command(radians, fraction);
    if (angle.speed_is_nan) pg::raise(PyExc_ValueError, "无效的速度值: nan");
    switch (angle.raw_angle.fault) {
        case mb::RawFault::not_a_number:
            pg::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        case mb::RawFault::infinite:
            pg::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        case mb::RawFault::out_of_range:
            shared::raise_struct_error("'h' format requires -32768 <= number <= 32767");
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
        pg::raise(PyExc_ValueError, "无效的方向值: " + std::to_string(direction));
    if (id < 0 || id > 255) shared::raise_struct_error("ubyte format requires 0 <= number <= 255");
    nb::object frame =
        build_frame(self, self.attr("JOG_ID"),
                    mb::jog_data(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(direction)));
    send(self, frame);
}

// The stop goes out at once as the disable-all broadcast rather than as a new
// command behind everything already waiting on the queue; the stops that
// waited for it with this one are served by it. Once it has had its turn
// (sent or failed) the commands behind it run again.
void execute_emergency_stop(nb::handle self, nb::handle command) {
    if (!pg::truthy(item(command.attr("data"), "stop_signal"))) return;
    write_stop(self, command, [&] { send_enable_all_broadcast(self, false, true); });
}

// ---------------------------------------------------------------------------
// Value broadcasts.

nb::str value_broadcast(nb::handle self, const char* member, const char* key, nb::handle values,
                        nb::handle callback) {
    nb::dict mapping = pg::map_of_finite(values, key);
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
            pg::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        if (raw.fault == mb::RawFault::infinite)
            pg::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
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
    executor_line(self, pg::DEBUG, [&] { return "广播" + name + "命令" + std::to_string(group_num) + ": " + hex(frame); });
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
            pg::raise(PyExc_ValueError, kInvalidMotorId + pg::str_of(key));
        if (!compare(minimum, raw, Py_LE) || !compare(raw, maximum, Py_LE))
            pg::raise(PyExc_ValueError, "无效的" + name + "值: " + pg::str_of(raw) + "，必须在" +
                                        pg::str_of(minimum) + "-" + pg::str_of(maximum) + "之间");
        // Only whole ids 1 to 16 have a slot in the two frames.
        std::optional<nb::object> id = int_of(key);
        if (!id || !equal(*id, key) || !in_motor_range(*id, mb::kBroadcastMaxMotorId))
            pg::raise(PyExc_ValueError, kInvalidMotorId + pg::str_of(key));
        if (!PyIndex_Check(raw.ptr())) shared::raise_struct_error("required argument is not an integer");
        long long value = pg::integer(raw, "value");
        if (value < -32768 || value > 32767)
            shared::raise_struct_error("'h' format requires -32768 <= number <= 32767");
        slots.push_back({static_cast<int>(PyLong_AsLong(id->ptr())), static_cast<std::int16_t>(value)});
    }
    send_group(self, slots, head1, 1, name);
    send_group(self, slots, head2, 2, name);
}

// ---------------------------------------------------------------------------
// Status and angle requests.

nb::object status_request(nb::handle self, long long device_id) {
    // The device id is one data byte.
    if (device_id < 0 || device_id > 255) pg::raise(PyExc_ValueError, "bytes must be in range(0, 256)");
    return build_frame(self, self.attr("STATUS_PULL_ID"),
                       mb::info_read_data(static_cast<std::uint8_t>(device_id)));
}

void execute_get_motor_status(nb::handle self, nb::handle command) {
    long long id = pg::integer(item(command.attr("data"), "motor_id"), "motor_id");
    nb::object frame = status_request(self, id);
    executor_line(self, "\n检查电机" + std::to_string(id) + "状态:");
    executor_line(self, pg::INFO, [&] { return "发送数据包1命令: " + hex(frame); });
    send(self, frame);
}

void execute_get_motor_angle(nb::handle self, nb::handle command) {
    long long id = pg::integer(item(command.attr("data"), "motor_id"), "motor_id");
    nb::object frame = status_request(self, id);
    executor_line(self, "获取电机" + std::to_string(id) + "角度:");
    executor_line(self, pg::INFO, [&] { return "发送状态查询命令: " + hex(frame); });
    send(self, frame);
}

// One request, its failure logged (with `what`) instead of raised. A frame
// refused because a stop came ends the whole command instead: it is answered
// as cancelled after the stop's broadcast, and logs nothing before it.
void guarded_request(nb::handle self, long long device_id, const std::string& failure_prefix) {
    try {
        send(self, status_request(self, device_id));
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e) || refused_by_stop()) throw;
        executor_line(self, failure_prefix + pg::error_text(e));
    }
}

void status_walk(nb::handle self, const char* what) {
    for (int id : mb::status_walk(motor_count(self)))
        guarded_request(self, id, "查询电机" + std::to_string(id) + what + "失败: ");
}

void execute_get_all_motor_status(nb::handle self, nb::handle) {
    executor_line(self, "获取所有电机状态:");
    status_walk(self, "状态");
}

void execute_get_all_motor_angle(nb::handle self, nb::handle command) {
    bool use_broadcast = pg::truthy(get(command.attr("data"), "use_broadcast", nb::bool_(false)));
    if (use_broadcast) {
        executor_line(self, "获取所有电机角度(广播模式):");
        long long everyone = pg::integer(self.attr("DEVICE_BOARDCASE_ID"), "DEVICE_BOARDCASE_ID");
        guarded_request(self, everyone, "广播查询所有电机角度失败: ");
    } else {
        executor_line(self, "获取所有电机角度(逐个查询):");
        status_walk(self, "角度");
    }
}

}  // namespace

namespace shared {

// The counter is read and stored back without releasing the GIL in between,
// and without running any Python code, so two threads never get the same
// number, nor does a signal handler's stop that interrupted this.
nb::object make_command(nb::handle self, const std::string& prefix, nb::handle kind, nb::dict data,
                        nb::handle callback, bool count_first, nb::str& id) {
    nb::object counter = self.attr("command_counter");
    nb::object next = counter + nb::int_(1);
    self.attr("command_counter") = next;
    id = nb::str((prefix + "_" + pg::str_of(count_first ? next : counter)).c_str());
    nb::object command = callback.is_valid()
               ? shared::module().attr("Command")(nb::arg("id") = id, nb::arg("type") = kind,
                                                nb::arg("data") = data,
                                                nb::arg("timestamp") = wall_clock(),
                                                nb::arg("callback") = callback)
               : shared::module().attr("Command")(nb::arg("id") = id, nb::arg("type") = kind,
                                                nb::arg("data") = data,
                                                nb::arg("timestamp") = wall_clock());
    stamp(self, command);
    return command;
}

nb::str enqueue(nb::handle self, const std::string& prefix, nb::handle kind, nb::dict data,
                nb::handle callback, bool count_first) {
    nb::str id;
    nb::object command = make_command(self, prefix, kind, std::move(data), callback, count_first, id);
    // Under the gate, so that a command put back at the head (workers.cpp)
    // keeps its place ahead of the commands submitted after it, and a stop
    // requested before goes ahead of this command.
    with_gate(self, [&] { self.attr("command_queue").attr("put")(command); });
    wake_send_workers();
    return id;
}

// A public command method: connection check, then the command named after
// its kind's text value.
nb::str submit(nb::handle self, const char* member, nb::dict data, nb::handle callback) {
    require_connected(self);
    nb::object kind = command_type(member);
    return enqueue(self, pg::str_of(kind.attr("value")), kind, std::move(data), callback);
}

}  // namespace shared

void add_command_members(nb::dict& members) {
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
}

}  // namespace hand::tavuhand::motor
