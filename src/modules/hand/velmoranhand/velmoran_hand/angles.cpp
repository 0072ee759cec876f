// velmoran_hand/angles.cpp: joint and finger angle commands and reads, and the
// finger, joint and motor lookups of VelmoranHand.
//
// One motor drives the three joints of a finger, so every command becomes
// finger commands of three angles (degrees). A finger command goes out only to
// a finger the state tracker holds enabled, and is copied into the tracked
// positions before it is handed to the motor bus.
#include "common.hpp"

#include "pyglue/finite.hpp"

#include <map>

namespace hand::velmoran_hand {

namespace {

// Converts a Python result to a 64-bit integer through pg::integer, naming `what` in the error
// when the result is not an integer.
std::int64_t index_of(nb::object result, const char* what) { return pg::integer(result, what); }

// Reads finger_id as an integer, then refuses any id outside 0 to num_fingers-1 with the shared
// range text; with 5 fingers, id 5 or -1 raises ValueError showing the range 0-4.
std::int64_t checked_finger_id(nb::handle self, nb::handle finger_id) {
    const std::int64_t id = pg::integer(finger_id, "finger_id");
    const int fingers = num_fingers(self);
    if (id < 0 || id >= fingers) pg::raise(PyExc_ValueError, finger_range_text(std::to_string(id), fingers));
    return id;
}

// ---------------------------------------------------------------------------
// Commands.

nb::object set_finger_angles(nb::handle self, nb::handle finger_id, nb::handle angles_arg,
                             nb::handle hand_side, nb::handle callback) {
    // The result is discarded. This call makes a non-integer finger_id fail before angles and
    // hand_side are checked, so type errors come in argument order and range errors come after
    // them.
    pg::integer(finger_id, "finger_id");
    nb::list angles = exact_list(angles_arg, "angles");
    std::string side = pg::text(hand_side, "hand_side");
    const std::int64_t id = checked_finger_id(self, finger_id);
    // Only exactly three angles are accepted, one per joint of the finger.
    const std::size_t count = nb::len(angles);
    if (count != 3) pg::raise(PyExc_ValueError, "角度列表必须包含3个值，当前: " + std::to_string(count));
    // None keeps a joint where it is; a number must be finite.
    for (nb::handle angle : angles) pg::require_finite_if_real(angle, "angles");

    const std::string id_text = std::to_string(id);
    // A status of None (the tracker has no such finger) counts as disabled. A disabled finger
    // raises nothing: the callback, when truthy, gets False and the reason, and the caller gets a
    // marker string instead of a command id, e.g. "disabled_finger_2".
    nb::object status = tracker(self).attr("get_finger_status")(id);
    if (status.is_none() || !truthy(status.attr("is_enabled"))) {
        logger().warning("手指 " + id_text + " 当前处于失能状态，无法发送运动命令");
        if (truthy(callback)) callback(false, "手指 " + id_text + " 处于失能状态");
        return nb::str(("disabled_finger_" + id_text).c_str());
    }
    // Tracked before the hand-over; a hand-over that fails puts the previous
    // angles back, so a command never sent never becomes a hold angle.
    nb::object tracked = self.attr("tracked_positions");
    // The finger's three tracked values, read before they are overwritten, so a failed hand-over
    // can restore them.
    nb::object previous = as_list(slice(tracked, 3 * id, 3 * id + 3));
    // Writes items 0 to 2 of values into the finger's tracked slots; finger 2 owns slots 6, 7 and
    // 8.
    auto write = [&](nb::handle values) {
        for (Py_ssize_t k = 0; k < 3; ++k) tracked[nb::int_(3 * id + k)] = nb::object(values[nb::int_(k)]);
    };
    write(angles);
    // CMD_SET_REF goes in the base call's `enable` argument.
    nb::object code = command_code("CMD_SET_REF");
    nb::object result;
    // Python errors and C++ exceptions are both caught only to restore the previous tracked
    // angles, and are then rethrown unchanged.
    try {
        result = base_of(self).attr("set_finger_angles")(id, angles, side, nb::arg("enable") = code,
                                                          nb::arg("callback") = callback);
    } catch (nb::python_error&) {
        write(previous);
        throw;
    } catch (const std::exception&) {
        write(previous);
        throw;
    }
    // The base call must give a str or None; anything else raises TypeError.
    return text_result(result, "command id");
}

void set_joint_angle(nb::handle self, nb::handle finger, nb::handle joint, nb::handle angle_arg,
                     nb::handle hand_side) {
    // The angle must be a finite real before anything is looked up, logged or sent.
    const double angle = pg::finite_real(angle_arg, "angle");
    std::string side = pg::text(hand_side, "hand_side");
    // The motor id is not used. Any error the lookup raises stops the method before the angles are
    // read or anything is sent.
    self.attr("get_motor_id")(finger, joint, nb::arg("hand_side") = side);
    // Starts from the tracked angles, not the live ones, so the finger's other two joints are
    // commanded at their last commanded values.
    nb::object angles = self.attr("get_finger_angles_tracked")(finger, side);
    const std::string name = value_text(finger);
    logger().info("设置关节角度前的手指 " + name + " 当前角度: " + str(angles));
    // Only the named joint changes, and it is stored as a Python float.
    angles[self.attr("_get_joint_index")(joint)] = py_float(angle);
    logger().info("设置关节角度后的手指 " + name + " 当前角度: " + str(angles));
    nb::object index = self.attr("_get_finger_index")(finger, side);
    // Goes through self's set_finger_angles, so the enabled check and the tracking apply. A
    // disabled finger gives back its marker string, which is dropped here, so the closing log line
    // is written either way.
    self.attr("set_finger_angles")(index, angles, nb::arg("hand_side") = side);
    logger().info("设置手指 " + name + " 关节 " + value_text(joint) + " 角度为: " + str(py_float(angle)) + "°");
}

void set_finger_angles_broadcast(nb::handle self, nb::handle angles_dict) {
    nb::dict entries = exact_dict(angles_dict, "angles_dict");
    const int fingers = num_fingers(self);
    // The items are read into a list once, so the check loop and the send loop walk the same pairs
    // in the same order.
    nb::list items = pg::to_list(entries.attr("items")());
    // Every entry is checked as the finger command checks it before the first
    // finger command goes out: a bad entry sends nothing and tracks nothing.
    for (nb::handle item : items) {
        nb::object key = item[0];
        nb::object angles = item[1];
        // The key is compared as a real number. The condition is written so that a NaN key fails
        // as well; with 5 fingers, keys 0 to 4 pass.
        const double id = pg::real(key, "finger_id");
        if (!(id >= 0 && id < fingers)) pg::raise(PyExc_ValueError, finger_range_text(str(key), fingers));
        // The length is checked before the kind, so a tuple of three passes this step and is then
        // refused by exact_list.
        const std::size_t count = nb::len(angles);
        if (count != 3) {
            pg::raise(PyExc_ValueError, "手指 " + str(key) + " 的角度列表必须包含3个值，当前: " + std::to_string(count));
        }
        exact_list(angles, "angles");
        for (nb::handle angle : angles) pg::require_finite_if_real(angle, "angles_dict");
    }
    // Each finger goes through self's set_finger_angles with the default hand_side. A disabled
    // finger only returns its marker string and does not stop the fingers after it.
    for (nb::handle item : items) self.attr("set_finger_angles")(nb::object(item[0]), nb::object(item[1]));
}

void set_joint_angles_broadcast(nb::handle self, nb::handle angles_arg) {
    nb::dict angles = exact_dict(angles_arg, "angles");
    // Every value is checked before any key is unpacked or looked up.
    for (auto [key, value] : angles) pg::require_finite_if_real(value, "angles");
    // `order` keeps the fingers in the order they are first seen. `by_finger` holds each finger's
    // working three angles, so several joints of one finger become a single command.
    std::vector<std::int64_t> order;
    std::map<std::int64_t, nb::object> by_finger;
    for (auto [key, value] : angles) {
        // Each key must unpack to exactly two items: the finger, then the joint.
        std::vector<nb::object> pair = unpack(key, 2);
        const std::int64_t finger = index_of(self.attr("_get_finger_index")(pair[0]), "finger index");
        if (!by_finger.count(finger)) {
            // The first key that names a finger fetches its live angles. Later keys for that
            // finger edit the same list.
            by_finger[finger] = self.attr("get_finger_angles_sync")(pair[0]);
            order.push_back(finger);
        }
        // A joint named twice keeps the value of the later key.
        by_finger[finger][self.attr("_get_joint_index")(pair[1])] = value;
    }
    // The joints not named go out at their live angles: a live angle that is
    // not finite refuses the whole command before its first finger goes out.
    for (std::int64_t finger : order)
        for (nb::handle angle : by_finger[finger]) pg::require_finite_if_real(angle, "angles");
    // Keys (INDEX, 0), (THUMB, 1), (INDEX, 2) send one index-finger command with joints 0 and 2
    // replaced, then one thumb command, both by integer finger index.
    for (std::int64_t finger : order) self.attr("set_finger_angles")(finger, by_finger[finger]);
}

// ---------------------------------------------------------------------------
// Reads.

nb::object get_finger_angles_tracked(nb::handle self, nb::handle finger, nb::handle hand_side) {
    // hand_side must be text or None; it is then passed on to the finger-index lookup.
    pg::text_or_none(hand_side, "hand_side");
    const std::int64_t index = index_of(self.attr("_get_finger_index")(finger, hand_side), "finger index");
    // The finger's tracked slots are 3*index up to 3*index+3; index 1 gives slots 3 to 5.
    nb::object angles = slice(self.attr("tracked_positions"), 3 * index, 3 * index + 3);
    logger().info("使用跟踪位置获取手指 " + value_text(finger) + " 角度: " + str(angles));
    return as_list(angles);
}

nb::object get_finger_angles_sync(nb::handle self, nb::handle finger) {
    const std::int64_t index = index_of(self.attr("_get_finger_index")(finger), "finger index");
    // Every joint's live position is computed, and then only this finger's three are sliced out.
    nb::object live = self.attr("calculate_current_joint_positions")();
    return as_list(slice(live, 3 * index, 3 * index + 3));
}

nb::object get_joint_angle(nb::handle self, nb::handle finger, nb::handle joint) {
    // Only the lookup's errors matter here: an unknown finger or joint stops the read.
    self.attr("get_motor_id")(finger, joint);
    nb::object angles = self.attr("get_finger_angles_sync")(finger);
    return angles[self.attr("_get_joint_index")(joint)];
}

nb::dict get_all_finger_angles(nb::handle self) {
    nb::dict result;
    const int fingers = num_fingers(self);
    // The keys are integer ids. Each id is turned into a finger kind through _get_finger_type, and
    // get_finger_angles_sync turns that kind back into a finger index.
    for (std::int64_t i = 0; i < fingers; ++i) {
        result[nb::int_(i)] = self.attr("get_finger_angles_sync")(self.attr("_get_finger_type")(i));
    }
    return result;
}

nb::object get_finger_angles(nb::handle self, nb::handle finger_id, nb::handle callback) {
    // The id is range-checked here, and the base request gets the plain integer; its result must
    // be a str or None.
    const std::int64_t id = checked_finger_id(self, finger_id);
    return text_result(base_of(self).attr("get_finger_angles")(id, callback), "command id");
}

// ---------------------------------------------------------------------------
// Lookups.

nb::object get_motor_id(nb::handle self, nb::handle finger, nb::handle joint, nb::handle hand_side) {
    // hand_side is only type-checked. The table lookup uses the controller's own hand_side
    // attribute.
    pg::text(hand_side, "hand_side");
    // The controller's own side selects the table; the argument is checked only.
    return int_result(module_attr("get_motor_id")(finger, joint, self.attr("hand_side")), "motor id");
}

// Neither self nor hand_side affects the result; hand_side is only checked to be text or None.
nb::object get_finger_index(nb::handle, nb::handle finger, nb::handle hand_side) {
    pg::text_or_none(hand_side, "hand_side");
    return int_result(module_attr("get_finger_index_old")(finger), "finger index");
}

nb::object get_finger_type(nb::handle self, nb::handle finger_id) {
    const std::int64_t id = pg::integer(finger_id, "finger_id");
    nb::object lookup = module_attr("get_finger_type");
    // On a "double" controller (compared case-insensitively), ids 5 to 9 give the same kinds as 0
    // to 4, e.g. id 7 looks up 2. Any other id raises there. On other sides the id reaches the
    // table unchanged.
    if (str(self.attr("hand_side").attr("lower")()) == "double") {
        if (id >= 0 && id <= 4) return lookup(id);
        if (id >= 5 && id <= 9) return lookup(id - 5);
        pg::raise(PyExc_ValueError, "无效的手指ID: " + std::to_string(id) + "，double手侧有效范围: 0-9");
    }
    return lookup(id);
}

nb::object get_joint_index(nb::handle, nb::handle joint) {
    return int_result(module_attr("get_joint_index_old")(joint), "joint index");
}

}  // namespace

// Each entry pairs an attribute name with a method built by pg::method from the function, its
// parameter spec and a docstring.
void add_angles(Members& members) {
    members.emplace_back("get_motor_id",
                         pg::method(get_motor_id, "get_motor_id", pg::arg("finger"), pg::arg("joint"),
                                    pg::arg_default("hand_side", "right"),
                                    "The motor id of a finger joint on the controller's own side."));
    members.emplace_back("set_joint_angle",
                         pg::method(set_joint_angle, "set_joint_angle", pg::arg("finger"), pg::arg("joint"),
                                    pg::arg("angle"), pg::arg_default("hand_side", "right"),
                                    "Sets one joint (degrees); the finger's other joints keep their "
                                    "tracked angles."));
    members.emplace_back("get_joint_angle",
                         pg::method(get_joint_angle, "get_joint_angle", pg::arg("finger"), pg::arg("joint"),
                                    "The joint's live angle in degrees, or None."));
    members.emplace_back("get_finger_angles_tracked",
                         pg::method(get_finger_angles_tracked, "get_finger_angles_tracked", pg::arg("finger"),
                                    pg::opt("hand_side"), "The finger's three tracked angles."));
    members.emplace_back("get_finger_angles_sync",
                         pg::method(get_finger_angles_sync, "get_finger_angles_sync", pg::arg("finger"),
                                    "The finger's three live angles."));
    members.emplace_back("set_finger_angles",
                         pg::method(set_finger_angles, "set_finger_angles", pg::arg("finger_id"),
                                    pg::arg("angles"), pg::arg_default("hand_side", "right"),
                                    pg::opt("callback"),
                                    "Commands a finger's three angles (degrees) when it is enabled; the "
                                    "command id, or \"disabled_finger_<id>\"."));
    members.emplace_back("get_finger_angles",
                         pg::method(get_finger_angles, "get_finger_angles", pg::arg("finger_id"),
                                    pg::opt("callback"), "Requests a finger's angles; the command id."));
    members.emplace_back("set_finger_angles_broadcast",
                         pg::method(set_finger_angles_broadcast, "set_finger_angles_broadcast",
                                    pg::arg("angles_dict"), "One finger command per finger id of the dict."));
    members.emplace_back("get_all_finger_angles",
                         pg::method(get_all_finger_angles, "get_all_finger_angles",
                                    "Every finger id to its three live angles."));
    members.emplace_back("set_joint_angles_broadcast",
                         pg::method(set_joint_angles_broadcast, "set_joint_angles_broadcast",
                                    pg::arg("angles"),
                                    "Sets joints keyed by (finger, joint); joints not named keep their "
                                    "live angles."));
}

// These entries are registered with leading underscores, and the methods above reach them through
// self.
void add_lookups(Members& members) {
    members.emplace_back("_get_finger_index",
                         pg::method(get_finger_index, "_get_finger_index", pg::arg("finger"),
                                    pg::opt("hand_side"), "The finger's index within a hand, 0 to 4."));
    members.emplace_back("_get_finger_type",
                         pg::method(get_finger_type, "_get_finger_type", pg::arg("finger_id"),
                                    "The finger kind of a finger id of the controller."));
    members.emplace_back("_get_joint_index",
                         pg::method(get_joint_index, "_get_joint_index", pg::arg("joint"),
                                    "The joint's index within a finger, 0 to 2."));
}

}  // namespace hand::velmoran_hand
