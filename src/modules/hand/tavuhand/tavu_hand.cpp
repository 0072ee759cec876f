// hand.tavuhand.tavu_hand: TavuHand, the tavu hand controller.
//
// TavuHand derives from Motor of hand.tavuhand.motor and works in finger and
// joint terms: it turns joints into motor ids and joint angles into motor
// angles through the tavu hand's MotorMappingManager, and hands the motor work
// to the inherited Motor methods. It has no threads, locks or queues of its
// own; everything runs in the caller's thread. Like Motor, the class is made
// at load from one member dict, and its methods reach each other through
// attribute lookup on self so that subclasses can override any of them.
#include "pyglue/finite.hpp"
#include "pyglue/pyglue.hpp"
#include "tavu/planar_finger.hpp"

#include <array>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace pg = hand::pyglue;

namespace {

// The module's own import name: functions below re-import it by this name to read collaborators
// and the TavuHand class, and the module logger is created under it.
constexpr const char* kModule = "hand.tavuhand.tavu_hand";
constexpr double kPi = std::numbers::pi;
// The motors' address for all devices at once.
constexpr int kAllDevices = 255;
// Link lengths of JOINT_1 to JOINT_3 per finger, for the planar finger model.
constexpr std::pair<const char*, std::array<int, 3>> kFingerLengths[] = {
    {"THUMB", {30, 25, 20}}, {"INDEX", {35, 30, 25}}, {"MIDDLE", {40, 35, 30}},
    {"RING", {35, 30, 25}},  {"LITTLE", {30, 25, 20}},
};

// Each call fetches the module object again, so an attribute replaced on it after load is seen by
// the next call.
nb::module_ this_module() { return nb::module_::import_(kModule); }
// Collaborators are read from the module when used, so tests can replace them.
nb::object module_attr(const char* name) { return pg::lookup(this_module(), name); }
// The logger is read from the module on every use rather than kept, so a logger swapped into the
// module takes effect at once.
pg::Logger logger() { return pg::Logger(module_attr("logger")); }

// super(TavuHand, self): the inherited Motor methods that TavuHand overrides.
nb::object base_of(nb::handle self) {
    // The two-argument super starts the method search after TavuHand in self's MRO, so Motor's
    // version is reached even when self is an instance of a further subclass. TavuHand is read
    // from the module, so this needs make_class to have run.
    return nb::module_::import_("builtins").attr("super")(module_attr("TavuHand"), self);
}

using hand::pyglue::truthy;

// The `value` of an enumeration member as it appears in log and error texts.
std::string value_text(nb::handle member) { return pg::str_of(member.attr("value")); }

// The finger and joint value texts are joined with no separator between them.
std::string bad_pair_text(nb::handle finger, nb::handle joint) {
    return "无效的手指关节组合: " + value_text(finger) + value_text(joint);
}

// `finger, joint = key` with Python's own errors for a key that is no pair.
std::pair<nb::object, nb::object> unpack_pair(nb::handle key) {
    // Copies the errors of Python's `a, b = key`. Any error from iter() other than TypeError
    // propagates as is. At most three items are pulled, so a longer or endless iterable stops
    // early. A 3-tuple gives "too many values to unpack (expected 2)" and a 1-tuple gives "...
    // (expected 2, got 1)".
    nb::object iterator = nb::steal(PyObject_GetIter(key.ptr()));
    if (!iterator.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        throw nb::type_error(("cannot unpack non-iterable " + pg::type_name(key) + " object").c_str());
    }
    std::vector<nb::object> items;
    while (items.size() < 3) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        items.push_back(std::move(item));
    }
    if (items.size() > 2) pg::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2) {
        pg::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                          std::to_string(items.size()) + ")");
    }
    return {items[0], items[1]};
}

// The motor id of a pair; ValueError "无效的手指关节组合: ..." when the pair has no motor.
nb::object motor_id_of(nb::handle self, nb::handle finger, nb::handle joint) {
    // Goes through self.get_motor_id, so a subclass override of the lookup is honoured here too.
    nb::object motor_id = self.attr("get_motor_id")(finger, joint);
    if (motor_id.is_none()) pg::raise(PyExc_ValueError, bad_pair_text(finger, joint));
    return motor_id;
}

// The value is read as a real number and scaled by π/180; for example 90 becomes about 1.5708.
nb::object degrees_to_radians(nb::handle degrees, const char* what) {
    return nb::float_(pg::real(degrees, what) * (kPi / 180.0));
}

// Passes a dict or None through unchanged; any other result raises TypeError naming `what` and
// "dict or None".
nb::object mapping_or_none(nb::object result, const char* what) {
    if (!result.is_none() && !PyDict_Check(result.ptr())) pg::raise_type(result, what, "dict or None");
    return result;
}

// ---------------------------------------------------------------------------
// Construction, connection and zeroing.

void init(nb::handle self, nb::handle hand_type, nb::handle hand_side, nb::handle port,
          nb::handle baudrate, nb::handle send_interval, nb::kwargs kwargs) {
    // Port, baud rate and send interval are all checked before Motor.__init__ runs, so bad values
    // fail before any base setup.
    std::string port_text = pg::text(port, "port");
    std::int64_t baud = pg::integer(baudrate, "baudrate");
    double interval = pg::finite_seconds(send_interval, "send_interval");

    // TAVU_16 gets 16 motors; every other hand type gets 15.
    int motor_count = hand_type.equal(module_attr("HandType").attr("TAVU_16")) ? 16 : 15;
    // motor_count is always chosen here, so a caller's motor_count is refused with the TypeError
    // text Python uses for a duplicate keyword.
    if (kwargs.contains("motor_count")) {
        throw nb::type_error("Motor.__init__() got multiple values for keyword argument 'motor_count'");
    }
    nb::dict motor_kwargs;
    motor_kwargs["send_interval"] = interval;
    motor_kwargs["motor_count"] = motor_count;
    // The remaining keyword arguments are copied over the two set above. They go to Motor.__init__
    // unchanged.
    for (auto [key, value] : kwargs) motor_kwargs[key] = value;
    nb::object motor_init = base_of(self).attr("__init__");
    nb::object args = nb::make_tuple(port_text, baud);
    // PyObject_Call passes the built dict as real keyword arguments. A NULL result means
    // Motor.__init__ raised, and that error is rethrown.
    nb::object done = nb::steal(PyObject_Call(motor_init.ptr(), args.ptr(), motor_kwargs.ptr()));
    if (!done.is_valid()) throw nb::python_error();

    // A string side is matched case-insensitively, so "R" becomes HandSide.RIGHT and "Both"
    // becomes DOUBLE. A non-string, such as a HandSide member, is stored as given.
    nb::object side = nb::borrow(hand_side);
    if (PyUnicode_Check(hand_side.ptr())) {
        std::string lowered = pg::str_of(hand_side.attr("lower")());
        nb::object sides = module_attr("HandSide");
        if (lowered == "right" || lowered == "r") {
            side = sides.attr("RIGHT");
        } else if (lowered == "left" || lowered == "l") {
            side = sides.attr("LEFT");
        } else if (lowered == "double" || lowered == "both" || lowered == "d") {
            side = sides.attr("DOUBLE");
        } else {
            pg::raise(PyExc_ValueError, "不支持的手部侧边: " + lowered + "，支持的值: right, left, double");
        }
    }

    // These are set only after Motor.__init__ has returned. The mapping manager is built from the
    // hand type and the side as resolved above.
    self.attr("hand_type") = hand_type;
    self.attr("hand_side") = side;
    nb::object manager = module_attr("MotorMappingManager")(hand_type, side);
    self.attr("mapping_manager") = manager;
    // motor_map is the manager's own motor_map object, stored again on the instance.
    self.attr("motor_map") = manager.attr("motor_map");

    nb::object fingers = module_attr("FingerType");
    nb::object joints = module_attr("JointType");
    // Builds {FingerType: {JointType: length}} for JOINT_1 to JOINT_3. For example INDEX maps to
    // 35, 30 and 25.
    nb::dict finger_lengths;
    for (const auto& [finger, links] : kFingerLengths) {
        nb::dict by_joint;
        by_joint[joints.attr("JOINT_1")] = links[0];
        by_joint[joints.attr("JOINT_2")] = links[1];
        by_joint[joints.attr("JOINT_3")] = links[2];
        finger_lengths[fingers.attr(finger)] = by_joint;
    }
    self.attr("finger_lengths") = finger_lengths;
}

// The connected flag alone is not enough: the active transport must also be open. With use_slcan
// that is the CAN bridge's is_connected attribute; otherwise it is the serial port's is_open.
bool is_connected(nb::handle self) {
    if (!truthy(self.attr("connected"))) return false;
    if (truthy(self.attr("use_slcan"))) {
        nb::object bridge = self.attr("can_bridge");
        return !bridge.is_none() && truthy(bridge.attr("is_connected"));
    }
    nb::object port = self.attr("serial");
    return !port.is_none() && truthy(port.attr("is_open"));
}

// Resets the one joint of the pair; false, with its error logged, when it fails.
bool reset_joint_zero(nb::handle self, nb::handle finger, nb::handle joint) {
    // Used in every log line for this joint: the finger's and joint's value texts joined by a dot.
    const std::string where = value_text(finger) + "." + value_text(joint);
    try {
        // A pair with no motor is logged and answered with false instead of the ValueError that
        // motor_id_of would raise.
        nb::object motor_id = self.attr("get_motor_id")(finger, joint);
        if (motor_id.is_none()) {
            logger().error("无效的关节组合: " + where + " - " + bad_pair_text(finger, joint));
            return false;
        }
        logger().debug("关节 " + where + " -> 电机ID: " + pg::str_of(motor_id));
        // The zero command goes to this joint's motor id alone.
        self.attr("config_update_fin_zero")(nb::arg("device_id") = motor_id);
        logger().info("关节 " + where + " 零点重置完成");
        return true;
    } catch (nb::python_error& e) {
        // Exceptions such as KeyboardInterrupt are rethrown. Ordinary Python errors are logged,
        // and the function returns false.
        if (!pg::ordinary(e)) throw;  // KeyboardInterrupt and the like pass
        // A ValueError, for example from the mapping manager, is logged as a bad combination. Any
        // other error is logged as a failed reset.
        if (e.matches(PyExc_ValueError)) {
            logger().error("无效的关节组合: " + where + " - " + pg::error_text(e));
        } else {
            logger().error("重置关节 " + where + " 失败: " + pg::error_text(e));
        }
        return false;
    } catch (const nb::builtin_exception& e) {
        // C++-side errors such as nb::type_error from the pyglue checks are also turned into a
        // logged false.
        logger().error("重置关节 " + where + " 失败: " + e.what());
        return false;
    }
}

bool hand_reset_zero(nb::handle self, nb::handle finger, nb::handle joint) {
    // This check sits outside the try, so a missing connection raises RuntimeError to the caller
    // instead of being logged as a false.
    if (!truthy(self.attr("is_connected")())) throw std::runtime_error("未连接到手部硬件");
    try {
        // With neither argument given, a single zero command goes to device 255, the all-devices
        // address.
        if (finger.is_none() && joint.is_none()) {
            logger().info("开始重置所有关节零点 - 手型: " + value_text(self.attr("hand_type")) +
                          ", 侧边: " + value_text(self.attr("hand_side")));
            self.attr("config_update_fin_zero")(nb::arg("device_id") = kAllDevices);
            logger().info("所有关节零点重置完成");
            return true;
        }
        // A finger without a joint (or the other way round) names no joint and
        // is not taken as the whole hand.
        if (finger.is_none() || joint.is_none()) {
            // Exactly one of the two given is logged as an error, and false is returned without
            // any command.
            logger().error("手部回零失败: 手指和关节须同时给出，或同时省略以重置所有关节");
            return false;
        }
        logger().info("重置指定关节零点 - 手指: " + value_text(finger) + ", 关节: " + value_text(joint));
        // A single joint is zeroed through reset_joint_zero, which logs its own failures and
        // returns false.
        return reset_joint_zero(self, finger, joint);
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        logger().error("手部回零失败: " + pg::error_text(e));
        return false;
    } catch (const nb::builtin_exception& e) {
        logger().error(std::string("手部回零失败: ") + e.what());
        return false;
    }
}

// Normalises the manager's answer. None and ints are returned as is; bool is an int subclass, so
// it passes too. Other real numbers go through pg::integer, and anything else raises TypeError.
nb::object get_motor_id(nb::handle self, nb::handle finger, nb::handle joint) {
    nb::object motor_id = self.attr("mapping_manager").attr("get_motor_id")(finger, joint);
    if (motor_id.is_none() || PyLong_Check(motor_id.ptr())) return motor_id;
    if (!pg::is_real(motor_id)) pg::raise_type(motor_id, "motor id", "int");
    return nb::int_(pg::integer(motor_id, "motor id"));
}

// Matching is case-sensitive on the record's name: MCP_1 and MCP_2 give JOINT_1 and JOINT_2, PIP
// gives JOINT_3, DIP gives JOINT_4.
nb::object convert_joint_config_to_joint_type(nb::handle /*self*/, nb::handle joint_config) {
    nb::object name = joint_config.attr("name");
    if (PyUnicode_Check(name.ptr())) {
        nb::object joints = module_attr("JointType");
        const std::string text = pg::str_of(name);
        if (text == "MCP_1") return joints.attr("JOINT_1");
        if (text == "MCP_2") return joints.attr("JOINT_2");
        if (text == "PIP") return joints.attr("JOINT_3");
        if (text == "DIP") return joints.attr("JOINT_4");
    }
    // Any other name, or a name that is not a string, ends here. pg::raise must throw, because
    // nothing is returned after it.
    pg::raise(PyExc_ValueError, "不支持的关节名称: " + pg::str_of(name));
}

// ---------------------------------------------------------------------------
// Joint angle commands and reads.

void set_joint_angle(nb::handle self, nb::handle finger, nb::handle joint, nb::handle angle,
                     nb::handle speed) {
    // Angle and speed are checked before the motor lookup, so a non-finite value fails before any
    // mapping call.
    double joint_angle = pg::finite_real(angle, "angle");
    double fraction = pg::finite_real(speed, "speed");
    nb::object motor_id = motor_id_of(self, finger, joint);
    // The manager converts the joint angle to a motor angle. The command goes through
    // self.set_motor_angle so an override applies.
    nb::object motor_angle = self.attr("mapping_manager")
                                 .attr("convert_joint_angle_to_motor_angle")(finger, joint, joint_angle);
    self.attr("set_motor_angle")(motor_id, motor_angle, fraction);
}

nb::object get_joint_angle(nb::handle self, nb::handle finger, nb::handle joint, nb::handle sync,
                           nb::handle timeout) {
    // The timeout is checked before the motor is looked up. A pair with no motor raises ValueError
    // from motor_id_of.
    double wait = pg::seconds(timeout, "timeout");
    bool synchronous = truthy(sync);
    nb::object motor_id = motor_id_of(self, finger, joint);
    nb::object motor_angle = self.attr("get_motor_angle")(motor_id, synchronous, wait);
    // None from either the motor read or the conversion gives None. Otherwise the converted
    // degrees are returned as radians.
    if (motor_angle.is_none()) return nb::none();
    nb::object joint_degrees = self.attr("mapping_manager")
                                   .attr("convert_motor_angle_to_joint_angle")(finger, joint, motor_angle);
    if (joint_degrees.is_none()) return nb::none();
    return degrees_to_radians(joint_degrees, "joint angle");
}

// The id and timeout are checked, then Motor's own get_motor_angle is called through super. This
// avoids a loop back through this override.
nb::object get_motor_angle(nb::handle self, nb::handle motor_id, nb::handle sync, nb::handle timeout) {
    std::int64_t id = pg::integer(motor_id, "motor_id");
    double wait = pg::seconds(timeout, "timeout");
    return base_of(self).attr("get_motor_angle")(id, truthy(sync), wait);
}

// The base result must be a dict or None; anything else raises TypeError.
nb::object get_motor_status(nb::handle self, nb::handle motor_id, nb::handle sync, nb::handle timeout) {
    std::int64_t id = pg::integer(motor_id, "motor_id");
    double wait = pg::seconds(timeout, "timeout");
    return mapping_or_none(base_of(self).attr("get_motor_status")(id, truthy(sync), wait),
                           "motor status");
}

// Same check as get_motor_status, applied to the whole-bus status result.
nb::object get_all_motor_status(nb::handle self, nb::handle sync, nb::handle timeout) {
    double wait = pg::seconds(timeout, "timeout");
    return mapping_or_none(base_of(self).attr("get_all_motor_status")(truthy(sync), wait),
                           "motor status");
}

// ---------------------------------------------------------------------------
// Joint position and velocity telemetry.

nb::dict joint_pos_vel_from_row(nb::handle self, nb::handle finger, nb::handle joint, nb::handle row) {
    // The row must be a mapping. A missing or None angle_deg or speed_rpm leaves the matching
    // outputs None, and the record always has all three keys.
    nb::dict telemetry = pg::map(row, "row");
    nb::object angle_deg = telemetry.attr("get")("angle_deg");
    nb::object speed_rpm = telemetry.attr("get")("speed_rpm");
    nb::object manager = self.attr("mapping_manager");

    nb::object pos_rad = nb::none();
    // Motor degrees become joint degrees through the manager. A None from the manager leaves
    // pos_rad None.
    if (!angle_deg.is_none()) {
        double motor_degrees = pg::real(angle_deg, "angle_deg");
        nb::object joint_degrees =
            manager.attr("convert_motor_angle_to_joint_angle")(finger, joint, motor_degrees);
        if (!joint_degrees.is_none()) pos_rad = degrees_to_radians(joint_degrees, "joint angle");
    }
    nb::object vel_rpm = nb::none();
    nb::object vel_rad_s = nb::none();
    if (!speed_rpm.is_none()) {
        // The sign mapping is read only when a speed is present. For example, 30 rpm with a false
        // sign gives vel_rpm -30 and vel_rad_s -30·2π/60 ≈ -3.1416.
        bool same_way = truthy(manager.attr("get_joint_sign_mapping")(finger, joint));
        double motor_rpm = pg::real(speed_rpm, "speed_rpm");
        double joint_rpm = same_way ? motor_rpm : -motor_rpm;
        vel_rpm = nb::float_(joint_rpm);
        vel_rad_s = nb::float_(joint_rpm * (2.0 * kPi / 60.0));
    }
    nb::dict record;
    record["pos_rad"] = pos_rad;
    record["vel_rpm"] = vel_rpm;
    record["vel_rad_s"] = vel_rad_s;
    return record;
}

nb::dict get_all_joints_pos_vel(nb::handle self, nb::handle sync, nb::handle timeout_per_motor,
                                nb::handle total_timeout, nb::handle use_broadcast) {
    // Both timeouts are checked here. timeout_per_motor is passed on as the caller gave it, and
    // total_timeout as a float or None.
    pg::seconds(timeout_per_motor, "timeout_per_motor");
    nb::object total = nb::none();
    if (auto seconds = pg::seconds_or_none(total_timeout, "total_timeout")) total = nb::float_(*seconds);
    // The bus read goes through self, with every argument passed by keyword.
    nb::object rows = self.attr("get_all_motors_angle_speed_current")(
        nb::arg("sync") = sync, nb::arg("timeout_per_motor") = timeout_per_motor,
        nb::arg("total_timeout") = total, nb::arg("use_broadcast") = use_broadcast);

    nb::dict result;
    // Iterates a list snapshot of the manager's motor_map items: each key is a (finger, joint)
    // pair and each value a motor id. Rows are looked up by motor id.
    nb::object motor_map = self.attr("mapping_manager").attr("motor_map");
    for (nb::handle item : pg::to_list(motor_map.attr("items")())) {
        nb::object key = item[0];
        nb::object row = rows.attr("get")(item[1]);
        // Motors that did not answer, and ids outside the bus, read as empty rows.
        if (row.is_none() || !truthy(row)) row = self.attr("_empty_telemetry_row")();
        // The result is keyed by the motor_map key as it stands; it is unpacked only to pass
        // finger and joint to the converter.
        auto [finger, joint] = unpack_pair(key);
        result[key] = self.attr("_joint_pos_vel_from_motor_telem_row")(finger, joint, row);
    }
    return result;
}

// With the connected flag false, no bus request is made and the joint gets an empty row. The motor
// id is passed on even when it is None.
nb::object get_joints_pos_vel(nb::handle self, nb::handle finger, nb::handle joint, nb::handle timeout) {
    double wait = pg::seconds(timeout, "timeout");
    nb::object motor_id = self.attr("get_motor_id")(finger, joint);
    nb::object row;
    if (!truthy(self.attr("connected"))) {
        row = self.attr("_empty_telemetry_row")();
    } else {
        // Reads the motor's info 02 record synchronously within the timeout, then turns it into a
        // telemetry row.
        nb::object data = self.attr("_get_config_info_02_sync")(motor_id, wait);
        row = self.attr("_telemetry_from_info02_data")(data);
    }
    return self.attr("_joint_pos_vel_from_motor_telem_row")(finger, joint, row);
}

// ---------------------------------------------------------------------------
// Finger commands, jogging and broadcasts.

void set_finger_angles(nb::handle self, nb::handle finger, nb::handle angles, nb::handle speed) {
    // The mapping and speed are checked first, then every real angle is checked as finite.
    nb::dict joint_angles = pg::map(angles, "angles");
    double fraction = pg::finite_real(speed, "speed");
    // Every angle is checked before the first joint command goes out.
    for (auto [joint, angle] : joint_angles) pg::require_finite_if_real(angle, "angles");
    // Joints are commanded one by one in the mapping's order through self.set_joint_angle. An
    // error partway leaves the earlier joints already commanded.
    for (nb::handle item : pg::to_list(joint_angles.attr("items")())) {
        self.attr("set_joint_angle")(finger, item[0], item[1], fraction);
    }
}

// Asks for every JointType member with the default sync and timeout. A member that has no motor
// for this finger makes get_joint_angle raise ValueError, which ends the call.
nb::dict get_current_angles(nb::handle self, nb::handle finger) {
    nb::dict result;
    for (nb::handle joint : pg::to_list(module_attr("JointType"))) {
        result[joint] = self.attr("get_joint_angle")(finger, joint);
    }
    return result;
}

void jog_joint(nb::handle self, nb::handle finger, nb::handle joint, nb::handle direction) {
    // The direction must be an integer; it reaches jog_motor unchanged.
    std::int64_t code = pg::integer(direction, "direction");
    nb::object motor_id = motor_id_of(self, finger, joint);
    self.attr("jog_motor")(motor_id, code);
}

// Collects {motor id: motor value} from {(finger, joint): value}, skipping
// joints without a motor, and hands it to one Motor broadcast.
template <typename Convert>
void broadcast(nb::handle self, nb::handle values, const char* arg, const char* motor_method,
               Convert convert) {
    // Every real value is checked as finite before any motor lookup.
    nb::dict by_joint = pg::map(values, arg);
    for (auto [key, value] : by_joint) pg::require_finite_if_real(value, arg);
    nb::dict by_motor;
    // Pairs with no motor are dropped. If two pairs give the same motor id, the later entry
    // overwrites the earlier one.
    for (nb::handle item : pg::to_list(by_joint.attr("items")())) {
        auto [finger, joint] = unpack_pair(item[0]);
        nb::object motor_id = self.attr("get_motor_id")(finger, joint);
        if (motor_id.is_none()) continue;
        by_motor[motor_id] = convert(finger, joint, nb::object(item[1]));
    }
    // The motor method is called even when nothing is left, in which case it gets an empty dict.
    self.attr(motor_method)(by_motor);
}

void set_joint_angles_broadcast(nb::handle self, nb::handle angles) {
    // Each joint angle goes through the manager. The result is then scaled by 180/π and sent as
    // motor degrees; for example 1.0 becomes about 57.296.
    nb::object manager = self.attr("mapping_manager");
    broadcast(self, angles, "angles", "set_motor_angles_broadcast",
              [&](nb::handle finger, nb::handle joint, nb::object angle) -> nb::object {
                  nb::object motor_angle =
                      manager.attr("convert_joint_angle_to_motor_angle")(finger, joint, angle);
                  return nb::float_(pg::finite_real(motor_angle, "motor angle") * (180.0 / kPi));
              });
}

void set_joint_speeds_broadcast(nb::handle self, nb::handle speeds) {
    // Speeds, like currents below, are sent without conversion; only the keys are changed to motor
    // ids.
    broadcast(self, speeds, "speeds", "set_motor_speeds_broadcast",
              [](nb::handle, nb::handle, nb::object speed) { return speed; });
}

void set_joint_currents_broadcast(nb::handle self, nb::handle currents) {
    broadcast(self, currents, "currents", "set_motor_currents_broadcast",
              [](nb::handle, nb::handle, nb::object current) { return current; });
}

// ---------------------------------------------------------------------------
// Interpolated moves, gestures and the planar finger model.

void interpolate_to_position(nb::handle self, nb::handle target_angles, nb::handle steps,
                             nb::handle delay) {
    // Targets, step count, pause and the finiteness of real targets are all checked before any
    // joint is read.
    nb::dict targets = pg::map(target_angles, "target_angles");
    std::int64_t step_count = pg::integer(steps, "steps");
    // The pause is checked whole here: a move never stops after its first
    // step on a pause it cannot make.
    double pause = pg::pause_seconds(delay, "delay");
    for (auto [key, angle] : targets) pg::require_finite_if_real(angle, "target_angles");

    struct Move {
        nb::object finger, joint;
        double start, target;
    };
    std::vector<Move> moves;
    for (nb::handle item : pg::to_list(targets.attr("items")())) {
        auto [finger, joint] = unpack_pair(item[0]);
        // Moves follow the mapping's order. Each start is a placeholder until the read below.
        moves.push_back({finger, joint, 0.0, pg::real(item[1], "target angle")});
    }
    // Every start angle is read, and shown a finite number, before the first
    // command: a joint that did not answer stops the move before it begins.
    // A move of no steps reads them but neither needs nor checks them.
    for (Move& move : moves) {
        // The start read uses get_joint_angle's defaults.
        nb::object start = self.attr("get_joint_angle")(move.finger, move.joint);
        if (step_count <= 0) continue;
        // A None start raises TypeError with the text Python gives for float minus None.
        if (start.is_none()) throw nb::type_error("unsupported operand type(s) for -: 'float' and 'NoneType'");
        move.start = pg::finite_real(start, "start angle");
    }

    // The loop stops between steps once pg::exiting() reports true. t comes from move_fraction and
    // each joint is set to the interpolated angle at t.
    for (std::int64_t step = 0; step < step_count && !pg::exiting(); ++step) {
        const double t = hand::tavu::move_fraction(step, step_count);
        for (const Move& move : moves) {
            const double angle = hand::tavu::interpolate_angle(move.start, move.target, t);
            self.attr("set_joint_angle")(move.finger, move.joint, angle);
        }
        // The pause follows every step, the last one included.
        pg::sleep_released(pause);
    }
}

void perform_gesture(nb::handle /*self*/, nb::handle /*gesture*/, nb::handle speed,
                     nb::handle duration) {
    // Neither is used beyond the pause, but a value no gesture can have is
    // refused as the velmoran hand refuses it.
    pg::finite_non_negative(speed, "speed");
    // The duration is checked before the wait begins, and the gesture itself is not used.
    pg::sleep_released(pg::pause_seconds(duration, "duration"));
}

// Reads the JOINT_1 to JOINT_3 lengths as finite numbers. When reach is asked for, it is the sum
// of every length stored for the finger; for INDEX that is 35+30+25 = 90.
hand::tavu::FingerLinks links_of(nb::handle self, nb::handle finger, double* reach) {
    nb::object lengths = self.attr("finger_lengths")[finger];
    nb::object joints = module_attr("JointType");
    hand::tavu::FingerLinks links{pg::finite_real(lengths[joints.attr("JOINT_1")], "link length"),
                                  pg::finite_real(lengths[joints.attr("JOINT_2")], "link length"),
                                  pg::finite_real(lengths[joints.attr("JOINT_3")], "link length")};
    if (reach) {
        *reach = 0;
        for (nb::handle length : pg::to_list(lengths.attr("values")())) {
            *reach += pg::finite_real(length, "link length");
        }
    }
    return links;
}

// The current angles come from a live read through self.get_current_angles. A None angle fails in
// pg::real before the model runs.
nb::tuple forward_kinematics(nb::handle self, nb::handle finger) {
    nb::object angles = self.attr("get_current_angles")(finger);
    hand::tavu::FingerLinks links = links_of(self, finger, nullptr);
    nb::object joints = module_attr("JointType");
    std::array<double, 3> q{};
    const char* names[] = {"JOINT_1", "JOINT_2", "JOINT_3"};
    for (std::size_t i = 0; i < q.size(); ++i) {
        // Only JOINT_1 to JOINT_3 feed the planar model, in that order.
        q[i] = pg::real(angles[joints.attr(names[i])], "joint angle");
    }
    hand::tavu::Point tip = hand::tavu::forward_kinematics(links, q);
    return nb::make_tuple(tip.x, tip.y);
}

nb::dict inverse_kinematics(nb::handle self, nb::handle finger, nb::handle x, nb::handle y) {
    double px = pg::finite_real(x, "x");
    double py = pg::finite_real(y, "y");
    double reach = 0;
    hand::tavu::FingerLinks links = links_of(self, finger, &reach);
    auto q = hand::tavu::inverse_kinematics(links, reach, px, py);
    // When the model finds no angles for the point, ValueError "目标位置超出可达范围" is raised.
    if (!q) pg::raise(PyExc_ValueError, "目标位置超出可达范围");
    nb::object joints = module_attr("JointType");
    nb::dict angles;
    angles[joints.attr("JOINT_1")] = (*q)[0];
    angles[joints.attr("JOINT_2")] = (*q)[1];
    angles[joints.attr("JOINT_3")] = (*q)[2];
    return angles;
}

// The point is solved through self.inverse_kinematics before anything is sent, so an unreachable
// point raises with no joint moved.
void move_finger_to_position(nb::handle self, nb::handle finger, nb::handle x, nb::handle y,
                             nb::handle speed) {
    double px = pg::finite_real(x, "x");
    double py = pg::finite_real(y, "y");
    double fraction = pg::finite_real(speed, "speed");
    nb::object angles = self.attr("inverse_kinematics")(finger, px, py);
    self.attr("set_finger_angles")(finger, angles, fraction);
}

}  // namespace

// Load-time setup: imports, then the module logger, then the member dict, then the class.
NB_MODULE(tavu_hand, m) {
    m.doc() = "The tavu hand controller: joint-space commands over the tavu hand's motor bus.";

    // The imports of the module, in this order; none is guarded.
    m.attr("Motor") = pg::from_import("hand.tavuhand.motor", "Motor");
    for (const char* name : {"FINGER_ID_TO_TYPE", "JOINT_ID_TO_TYPE", "FingerType", "JointType",
                             "GestureType"}) {
        m.attr(name) = pg::from_import("hand.tavuhand.hand_tables", name);
    }
    m.attr("MotorMappingManager") = pg::from_import("hand.tavuhand.motor_tables", "MotorMappingManager");
    m.attr("HandType") = pg::from_import("hand.utils.hand_tables", "HandType");
    m.attr("HandSide") = pg::from_import("hand.utils.hand_tables", "HandSide");
    m.attr("get_logger") = pg::from_import("hand.log_hub", "get_logger");
    // The logger is stored on the module, where logger() reads it on every use.
    m.attr("logger") = pg::module_logger(kModule);

    nb::dict members;
    // These defaults, HandType.TAVU and HandSide.RIGHT among them, are evaluated once at load.
    members["__init__"] = pg::method(
        &init, "__init__", pg::arg_default("hand_type", m.attr("HandType").attr("TAVU")),
        pg::arg_default("hand_side", m.attr("HandSide").attr("RIGHT")),
        pg::arg_default("port", "COM4"), pg::arg_default("baudrate", 230400),
        pg::arg_default("send_interval", 0.003), nb::arg("kwargs"));
    members["is_connected"] = pg::method(&is_connected, "is_connected",
                                         "Whether the serial line or the CAN FD link is open.");
    members["hand_reset_zero"] =
        pg::method(&hand_reset_zero, "hand_reset_zero", pg::opt("finger"), pg::opt("joint"),
                   "Makes the motors of the whole hand (no finger and no joint) or of one joint "
                   "take their present angle as zero; true when the command was queued.");
    members["get_motor_id"] = pg::method(&get_motor_id, "get_motor_id", pg::arg("finger"),
                                         pg::arg("joint"), "The motor id of the joint, or None.");
    members["_convert_joint_config_to_joint_type"] =
        pg::method(&convert_joint_config_to_joint_type, "_convert_joint_config_to_joint_type",
                   pg::arg("joint_config"), "The JointType member of a joint configuration record.");

    members["set_joint_angle"] =
        pg::method(&set_joint_angle, "set_joint_angle", pg::arg("finger"), pg::arg("joint"),
                   pg::arg("angle"), pg::arg_default("speed", 0.85),
                   "Queues a move of the joint to an angle in radians at a speed of 0 to 1.");
    members["get_joint_angle"] =
        pg::method(&get_joint_angle, "get_joint_angle", pg::arg("finger"), pg::arg("joint"),
                   pg::arg_default("sync", false), pg::arg_default("timeout", 0.01),
                   "The joint's angle in radians, or None when it is unavailable.");
    members["get_motor_angle"] =
        pg::method(&get_motor_angle, "get_motor_angle", pg::arg("motor_id"),
                   pg::arg_default("sync", false), pg::arg_default("timeout", 0.01),
                   "The motor's angle in degrees, or None.");
    members["get_motor_status"] =
        pg::method(&get_motor_status, "get_motor_status", pg::arg("motor_id"),
                   pg::arg_default("sync", false), pg::arg_default("timeout", 1.0),
                   "The status mapping of the motor, or None.");
    members["get_all_motor_status"] =
        pg::method(&get_all_motor_status, "get_all_motor_status", pg::arg_default("sync", false),
                   pg::arg_default("timeout", 2.0), "Motor id to online flag, or None.");

    members["_joint_pos_vel_from_motor_telem_row"] =
        pg::method(&joint_pos_vel_from_row, "_joint_pos_vel_from_motor_telem_row",
                   pg::arg("finger"), pg::arg("joint"), pg::arg("row"),
                   "A joint's pos_rad, vel_rpm and vel_rad_s from a motor telemetry row.");
    members["get_all_joints_pos_vel"] =
        pg::method(&get_all_joints_pos_vel, "get_all_joints_pos_vel",
                   pg::arg_default("sync", true), pg::arg_default("timeout_per_motor", 0.2),
                   pg::opt("total_timeout"), pg::arg_default("use_broadcast", false),
                   "Position and velocity of every joint that has a motor, keyed by (finger, joint).");
    members["get_joints_pos_vel"] =
        pg::method(&get_joints_pos_vel, "get_joints_pos_vel", pg::arg("finger"), pg::arg("joint"),
                   pg::arg_default("timeout", 0.2), "Position and velocity of one joint.");

    members["set_finger_angles"] =
        pg::method(&set_finger_angles, "set_finger_angles", pg::arg("finger"), pg::arg("angles"),
                   pg::arg_default("speed", 0.5), "Queues one joint move per entry of angles.");
    members["get_current_angles"] =
        pg::method(&get_current_angles, "get_current_angles", pg::arg("finger"),
                   "Every JointType member of the finger to its angle in radians, or None.");
    members["jog_joint"] =
        pg::method(&jog_joint, "jog_joint", pg::arg("finger"), pg::arg("joint"), pg::arg("direction"),
                   "Jogs the joint's motor: 0 stop, 1 clockwise, 2 counter-clockwise.");
    members["set_joint_angles_broadcast"] =
        pg::method(&set_joint_angles_broadcast, "set_joint_angles_broadcast", pg::arg("angles"),
                   "Sends joint angles in radians, keyed by (finger, joint), in one broadcast.");
    members["set_joint_speeds_broadcast"] =
        pg::method(&set_joint_speeds_broadcast, "set_joint_speeds_broadcast", pg::arg("speeds"),
                   "Sends joint speeds in percent, keyed by (finger, joint), in one broadcast.");
    members["set_joint_currents_broadcast"] =
        pg::method(&set_joint_currents_broadcast, "set_joint_currents_broadcast", pg::arg("currents"),
                   "Sends joint currents in mA, keyed by (finger, joint), in one broadcast.");

    members["interpolate_to_position"] =
        pg::method(&interpolate_to_position, "interpolate_to_position", pg::arg("target_angles"),
                   pg::arg_default("steps", 50), pg::arg_default("delay", 0.01),
                   "Moves the joints linearly from their current angles to the targets in steps.");
    members["perform_gesture"] =
        pg::method(&perform_gesture, "perform_gesture", pg::arg("gesture"),
                   pg::arg_default("speed", 0.5), pg::arg_default("duration", 1.0),
                   "Waits for the gesture's duration.");
    members["forward_kinematics"] =
        pg::method(&forward_kinematics, "forward_kinematics", pg::arg("finger"),
                   "Fingertip (x, y) of the planar finger model at the current joint angles.");
    members["inverse_kinematics"] =
        pg::method(&inverse_kinematics, "inverse_kinematics", pg::arg("finger"), pg::arg("x"),
                   pg::arg("y"), "JOINT_1 to JOINT_3 angles of the planar finger model for a point.");
    members["move_finger_to_position"] =
        pg::method(&move_finger_to_position, "move_finger_to_position", pg::arg("finger"),
                   pg::arg("x"), pg::arg("y"), pg::arg_default("speed", 0.5),
                   "Moves the finger's JOINT_1 to JOINT_3 towards a fingertip point.");

    // The class is made with Motor as its only base and stored on the module as TavuHand, the name
    // base_of looks up.
    pg::make_class(m, "TavuHand", nb::make_tuple(m.attr("Motor")), members,
                   "The tavu hand controller: a Motor that works in fingers and joints.");
}
