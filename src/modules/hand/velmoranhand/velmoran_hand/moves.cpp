// velmoran_hand/moves.cpp: gestures, interpolated joint moves and the planar
// finger model of VelmoranHand. Moves block the caller's thread and pace
// themselves with the host's sleep; commands go out through the joint commands.
#include "common.hpp"

#include "velmoran/hand_rules.hpp"

#include "pyglue/finite.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace hand::velmoran_hand {

namespace {

namespace rules = hand::velmoran;

constexpr const char* kFingers[] = {"THUMB", "INDEX", "MIDDLE", "RING", "LITTLE"};
// JointType member names for a finger's three joints in link order; both the gesture tables and
// finger_lengths use these members as keys.
constexpr const char* kJoints[] = {"JOINT_1", "JOINT_2", "JOINT_3"};

// Takes ownership of the new reference returned by a CPython number call; a null result means that
// call set a Python error, which is raised.
nb::object checked(PyObject* result) {
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

// ---------------------------------------------------------------------------
// Gestures and interpolated moves.

nb::dict get_gesture_angles(nb::handle, nb::handle gesture) {
    nb::object gestures = module_attr("GestureType");
    static constexpr std::pair<const char*, rules::Gesture> kGestures[] = {
        {"OPEN_HAND", rules::Gesture::open_hand},
        {"CLOSED_FIST", rules::Gesture::closed_fist},
        {"POINT", rules::Gesture::point},
        {"THUMBS_UP", rules::Gesture::thumbs_up},
    };
    nb::dict table;
    for (const auto& [member, kind] : kGestures) {
        // gesture is compared with each known GestureType member; an unknown gesture matches none
        // of them and the empty table is returned.
        if (!gesture.equal(gestures.attr(member))) continue;
        nb::object joints = module_attr("JointType");
        for (nb::handle finger : module_attr("FingerType")) {
            // A finger whose kind index is negative takes the angle for index 4.
            const int index = finger_kind_index(finger);
            const double angle = index < 0 ? rules::gesture_angle(kind, 4) : rules::gesture_angle(kind, index);
            // All three joints of a finger get the same angle, keyed by (finger, joint), the form
            // interpolate_to_position expects.
            for (const char* joint : kJoints) table[nb::make_tuple(finger, joints.attr(joint))] = angle;
        }
        break;
    }
    return table;
}

void perform_gesture(nb::handle self, nb::handle gesture, nb::handle speed, nb::handle duration_arg) {
    pg::finite_non_negative(speed, "speed");  // accepted; the pace is set by the duration alone
    // A negative duration would give a negative pause between the steps.
    const double duration = pg::finite_non_negative(duration_arg, "duration");
    nb::object table = self.attr("_get_gesture_angles")(gesture);
    // An empty table, as from an unknown gesture, returns without moving or pausing.
    if (!truthy(table)) return;
    // The step count comes from duration × 50 through truncate_float and gesture_steps, and the
    // pause splits the duration evenly: at 50 steps and duration 1.0 that is 0.02 s per step.
    const long long steps = rules::gesture_steps(truncate_float(duration * 50));
    const double pause = duration / static_cast<double>(steps);
    // Called through self, so an override of interpolate_to_position is used.
    self.attr("interpolate_to_position")(table, steps, pause);
}

void interpolate_to_position(nb::handle self, nb::handle target_arg, nb::handle steps_arg, nb::handle delay_arg) {
    nb::dict target = exact_dict(target_arg, "target_angles");
    const std::int64_t steps = pg::integer(steps_arg, "steps");
    // Checked whole here, so that no pause of the move fails after its first step went out.
    const double delay = pg::pause_seconds(delay_arg, "delay");
    // Every target is checked before any joint is read or commanded, so a bad target leaves the
    // hand untouched.
    for (auto [key, angle] : target) pg::require_finite_if_real(angle, "target_angles");

    nb::list keys = pg::to_list(target);
    nb::dict start;
    // Start angles are read only once, before the first command, so every step interpolates from
    // the same live start rather than from the previous command.
    for (nb::handle key : keys) {
        // Each key must be a (finger, joint) pair, and it is rebuilt as a tuple so the lookups in
        // start and target use the same key.
        std::vector<nb::object> pair = unpack(key, 2);
        start[nb::make_tuple(pair[0], pair[1])] = self.attr("get_joint_angle")(pair[0], pair[1]);
    }
    // steps + 1 commands are sent as t runs 0, 1/steps, …, 1, so the first command resends the
    // start and the last reaches the target; from 10 to 40 in 3 steps this gives 10, 20, 30, 40.
    for (std::int64_t i = 0; i <= steps; ++i) {
        // Zero steps raise ZeroDivisionError on the first pass, after the start angles are read
        // but before any command; a negative count skips the loop and sends nothing.
        if (steps == 0) pg::raise(PyExc_ZeroDivisionError, "division by zero");
        nb::object t = nb::float_(static_cast<double>(i) / static_cast<double>(steps));
        nb::dict table;
        for (nb::handle key : keys) {
            std::vector<nb::object> pair = unpack(key, 2);
            nb::object joint_key = nb::make_tuple(pair[0], pair[1]);
            nb::object from = start[joint_key];
            nb::object to = target[joint_key];
            // The arithmetic uses Python's number protocol, so ints, floats and numpy numbers mix
            // as they do in Python, and a failing operation raises through checked.
            nb::object span = checked(PyNumber_Subtract(to.ptr(), from.ptr()));
            nb::object part = checked(PyNumber_Multiply(span.ptr(), t.ptr()));
            table[joint_key] = checked(PyNumber_Add(from.ptr(), part.ptr()));
        }
        self.attr("set_joint_angles_broadcast")(table);
        // No pause follows the last command, so a move spends steps × delay seconds paused.
        if (i < steps) pause(delay);
    }
}

// ---------------------------------------------------------------------------
// Planar finger model.

std::array<double, 3> links_of(nb::handle self, nb::handle finger) {
    // An unknown finger raises from the finger_lengths lookup, and each length must be a real
    // number.
    nb::object lengths = self.attr("finger_lengths")[finger];
    nb::object joints = module_attr("JointType");
    std::array<double, 3> links{};
    for (std::size_t k = 0; k < 3; ++k) links[k] = pg::real(lengths[joints.attr(kJoints[k])], "finger_lengths");
    return links;
}

nb::tuple forward_kinematics(nb::handle self, nb::handle finger) {
    // Live angles in degrees, read fresh from the hand; unpack refuses anything other than exactly
    // three values.
    std::vector<nb::object> angles = unpack(self.attr("get_finger_angles_sync")(finger), 3);
    const std::array<double, 3> links = links_of(self, finger);
    std::array<double, 3> radians{};
    for (std::size_t k = 0; k < 3; ++k) {
        const double degrees = PyFloat_AsDouble(angles[k].ptr());
        // -1.0 is also a valid angle, so only a pending Python error counts as failure.
        if (degrees == -1.0 && PyErr_Occurred()) throw nb::python_error();
        radians[k] = degrees * (std::numbers::pi / 180.0);
    }
    const rules::PlanarPoint tip = rules::planar_fingertip(links, radians);
    return nb::make_tuple(tip.x, tip.y);
}

nb::dict inverse_kinematics(nb::handle self, nb::handle finger, nb::handle x_arg, nb::handle y_arg) {
    const double x = pg::finite_real(x_arg, "x");
    const double y = pg::finite_real(y_arg, "y");
    links_of(self, finger);  // a finger without lengths is refused like in the forward model
    nb::object joints = module_attr("JointType");
    nb::dict angles;
    // Only JOINT_1 depends on the target point, and the link lengths play no part in the returned
    // angles.
    angles[joints.attr("JOINT_1")] = rules::planar_first_joint(x, y);
    angles[joints.attr("JOINT_2")] = rules::kPlanarJoint2;
    angles[joints.attr("JOINT_3")] = rules::kPlanarJoint3;
    return angles;
}

void move_finger_to_position(nb::handle self, nb::handle finger, nb::handle x_arg, nb::handle y_arg,
                             nb::handle speed_arg) {
    const double x = pg::finite_real(x_arg, "x");
    const double y = pg::finite_real(y_arg, "y");
    const double speed = pg::finite_real(speed_arg, "speed");
    // Called through self, so an override of inverse_kinematics is used; its {joint: angle} dict
    // is rekeyed below to {(finger, joint): angle} for interpolate_to_position.
    nb::object angles = self.attr("inverse_kinematics")(finger, x, y);
    nb::dict target;
    for (nb::handle item : pg::to_list(angles.attr("items")())) {
        target[nb::make_tuple(finger, nb::object(item[0]))] = nb::object(item[1]);
    }
    // Speed 0.5 gives 25 steps with 0.01 s pauses, about 0.25 s of waiting; a higher speed means
    // more steps and so a longer move.
    const std::int64_t steps = truncate_float(speed * 50);
    self.attr("interpolate_to_position")(target, steps, 0.01);
}

}  // namespace

void add_moves(Members& members) {
    members.emplace_back("perform_gesture",
                         pg::method(perform_gesture, "perform_gesture", pg::arg("gesture"),
                                    pg::arg_default("speed", 0.5), pg::arg_default("duration", 1.0),
                                    "Moves the hand into a predefined gesture in duration seconds."));
    // With the defaults, 50 steps with 0.01 s pauses wait about 0.5 s in total.
    members.emplace_back("interpolate_to_position",
                         pg::method(interpolate_to_position, "interpolate_to_position",
                                    pg::arg("target_angles"), pg::arg_default("steps", 50),
                                    pg::arg_default("delay", 0.01),
                                    "Walks the named joints from their live angles to the targets in "
                                    "equal steps."));
    members.emplace_back("forward_kinematics",
                         pg::method(forward_kinematics, "forward_kinematics", pg::arg("finger"),
                                    "Planar fingertip (x, y) of the finger's live angles."));
    members.emplace_back("inverse_kinematics",
                         pg::method(inverse_kinematics, "inverse_kinematics", pg::arg("finger"), pg::arg("x"),
                                    pg::arg("y"),
                                    "JOINT_1 pointing at (x, y), JOINT_2 45 and JOINT_3 30 degrees."));
    members.emplace_back("move_finger_to_position",
                         pg::method(move_finger_to_position, "move_finger_to_position", pg::arg("finger"),
                                    pg::arg("x"), pg::arg("y"), pg::arg_default("speed", 0.5),
                                    "Moves the finger towards a planar point with an interpolated move."));
    members.emplace_back("_get_gesture_angles",
                         pg::method(get_gesture_angles, "_get_gesture_angles", pg::arg("gesture"),
                                    "The joint-angle table of a gesture, or an empty dict."));
}

}  // namespace hand::velmoran_hand
