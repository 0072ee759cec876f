// velmoran_hand/enabling.cpp: readiness, enabling, the emergency stop, zeroing
// and the tendon commands of VelmoranHand.
//
// Enable, disable and zero commands go to the base class's set_finger_angles
// directly: VelmoranHand's own version refuses disabled fingers, which is
// exactly what enabling must get past.
#include "common.hpp"

#include <cmath>
#include <exception>

namespace hand::velmoran_hand {

namespace {

// A new list at every call, so callers may change or store it.
nb::list zero_angles() {
    nb::list angles;
    for (int k = 0; k < 3; ++k) angles.append(0.0);
    return angles;
}

// A tracked angle that holds no position: None, or a number that is not
// finite (readings never store one; a host may have written it).
bool unknown_angle(nb::handle value) {
    if (value.is_none()) return true;
    // Integers, including bools, and objects that are not reals never count as unknown and are
    // kept as given; a NaN float becomes 0.0 in hold_angles.
    if (PyLong_Check(value.ptr()) || !pg::is_real(value)) return false;
    return !std::isfinite(pg::real(value, "tracked_positions"));
}

// The angles a finger holds while it is switched: its tracked angles when it
// was initialised (an unknown angle read as 0.0), else zeros.
nb::list hold_angles(nb::handle self, std::int64_t finger) {
    // finger_initialized is indexed by finger id, and a finger not initialised holds zeros.
    if (!truthy(self.attr("finger_initialized")[nb::int_(finger)])) return zero_angles();
    nb::object tracked = self.attr("tracked_positions");
    nb::list angles;
    for (nb::handle value : as_list(slice(tracked, 3 * finger, 3 * finger + 3))) {
        if (unknown_angle(value)) {
            angles.append(0.0);
        } else {
            angles.append(value);
        }
    }
    return angles;
}

const char* switch_word(bool enable) { return enable ? "使能" : "失能"; }

bool finger_healthy(nb::handle states, std::int64_t finger) {
    nb::object status = states.attr("get_finger_status")(finger);
    // A finger the tracker reports as None counts as unhealthy.
    return !status.is_none() && truthy(status.attr("is_healthy"));
}

nb::object is_ok(nb::handle self) {
    // When not connected, the tracker is never asked.
    if (!truthy(self.attr("is_connected")())) return py_bool(false);
    return tracker(self).attr("is_ok")();
}

void enable_hand(nb::handle self, nb::handle enable_arg) {
    const bool enable = truthy(enable_arg);
    // Disabling sends CMD_EMERGENCY_STOP as the finger command code; enabling sends CMD_ENABLE.
    nb::object code = command_code(enable ? "CMD_ENABLE" : "CMD_EMERGENCY_STOP");
    logger().debug("enable_cmd: " + str(code));
    if (enable && !truthy(self.attr("initialized_positions"))) {
        logger().info("使能时位置未初始化，尝试初始化...");
        self.attr("init_hand_positions")();
    }
    // Chosen once for the whole hand. When any finger is initialised, every finger uses
    // hold_angles, which still gives zeros to uninitialised ones; otherwise all fingers get zeros.
    bool any_initialised = false;
    for (nb::handle flag : self.attr("finger_initialized")) {
        if (truthy(flag)) {
            any_initialised = true;
            break;
        }
    }
    nb::object states = tracker(self);
    nb::object base = base_of(self);
    const int fingers = num_fingers(self);
    if (any_initialised) {
        logger().info("使能时使用当前跟踪位置（未初始化手指用零位置）");
    } else {
        logger().info("跟踪位置未初始化，使用零位置使能");
    }
    int switched = 0;
    for (std::int64_t i = 0; i < fingers; ++i) {
        const std::string id = std::to_string(i);
        // Unhealthy fingers are skipped and marked disabled only while enabling. Disabling reaches
        // every finger.
        if (enable && !finger_healthy(states, i)) {
            logger().warning("手指 " + id + " 状态异常，跳过使能操作");
            states.attr("update_finger_enabled")(i, false);
            continue;
        }
        ++switched;
        if (any_initialised) {
            nb::list angles = hold_angles(self, i);
            base.attr("set_finger_angles")(i, angles, nb::arg("enable") = code);
            logger().info("手指 " + id + " " + switch_word(enable) + "，使用角度: " + str(angles));
        } else {
            base.attr("set_finger_angles")(i, zero_angles(), nb::arg("enable") = code);
            logger().info("手指 " + id + " " + switch_word(enable) + "，使用零角度");
        }
        // The mark follows the base command, so a command that raises leaves that finger's mark as
        // it was and stops the loop.
        states.attr("update_finger_enabled")(i, enable);
    }
    if (enable && switched == 0) logger().warning("没有任何手指被使能");
    // Set even when no finger was switched.
    self.attr("_hand_enabled") = enable;

    nb::object machine = states.attr("state_machine");
    auto allowed = [&](const char* state) { return truthy(machine.attr("can_transition_to")(hand_state(state))); };
    // READY is preferred and IDLE is the fallback. When the state machine allows neither, the hand
    // state is left as it is.
    if (enable) {
        if (allowed("READY")) {
            states.attr("update_hand_state")(hand_state("READY"), "手部已使能");
        } else if (allowed("IDLE")) {
            states.attr("update_hand_state")(hand_state("IDLE"), "手部已使能");
        }
    } else if (allowed("NOT_READY")) {
        states.attr("update_hand_state")(hand_state("NOT_READY"), "手部已失能");
    }
    logger().info(std::string("Hand ") + (enable ? "enabled" : "disabled"));
}

void enable_finger(nb::handle self, nb::handle finger, nb::handle enable_arg) {
    const bool enable = truthy(enable_arg);
    nb::object code = command_code(enable ? "CMD_ENABLE" : "CMD_EMERGENCY_STOP");
    const std::string name = value_text(finger);
    logger().debug("enable_finger: finger=" + name + ", enable=" + (enable ? "True" : "False") +
                   ", enable_cmd=" + str(code));
    const std::int64_t id = pg::integer(self.attr("_get_finger_index")(finger), "finger index");
    const int fingers = num_fingers(self);
    // The index comes from the lookup table, so it is range-checked against num_fingers before it
    // indexes finger_initialized.
    if (id < 0 || id >= fingers) pg::raise(PyExc_ValueError, finger_range_text(std::to_string(id), fingers));
    const std::string tag = "手指 " + name + " (ID: " + std::to_string(id) + ") ";
    nb::object flags = self.attr("finger_initialized");
    if (enable && !truthy(flags[nb::int_(id)])) {
        logger().info("使能手指 " + name + " 时位置未初始化，尝试初始化...");
        self.attr("init_hand_positions")(id);
    }
    nb::object base = base_of(self);
    // finger_initialized is read again because init_hand_positions may have changed it.
    if (truthy(self.attr("finger_initialized")[nb::int_(id)])) {
        logger().info("使能手指 " + name + " 时使用当前跟踪位置");
        nb::list angles = hold_angles(self, id);
        base.attr("set_finger_angles")(id, angles, nb::arg("enable") = code);
        logger().info(tag + switch_word(enable) + "，使用角度: " + str(angles));
    } else {
        logger().info("跟踪位置未初始化，使用零位置使能手指 " + name);
        base.attr("set_finger_angles")(id, zero_angles(), nb::arg("enable") = code);
        logger().info(tag + switch_word(enable) + "，使用零角度");
    }
    // Marked only after the base command returns, so a failing command leaves the finger's mark
    // unchanged.
    tracker(self).attr("update_finger_enabled")(id, enable);
    logger().info(tag + (enable ? "已使能" : "已失能"));
}

nb::object is_hand_enabled(nb::handle self) { return self.attr("_hand_enabled"); }

void emergency_stop(nb::handle self) {
    // A stop that failed on the bus still takes the hand out of service: marks
    // left set would let commands and admittance steps go on. The failure then
    // reaches the caller.
    std::exception_ptr failure;
    // Both Python errors and C++ exceptions are kept, so the state changes below run before the
    // failure is rethrown.
    try {
        base_of(self).attr("emergency_stop")();
    } catch (nb::python_error&) {
        failure = std::current_exception();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    nb::object states = tracker(self);
    states.attr("update_hand_state")(hand_state("EMERGENCY_STOP"), "急停命令已发送");
    const int fingers = num_fingers(self);
    for (std::int64_t i = 0; i < fingers; ++i) states.attr("update_finger_enabled")(i, false);
    self.attr("_hand_enabled") = false;
    // The success log line is written only when the bus call did not fail.
    if (failure) std::rethrow_exception(failure);
    logger().info("Emergency stop command sent");
}

// ---------------------------------------------------------------------------
// Zeroing and tendons.

void hand_zero(nb::handle self) {
    // One zero list is shared by every finger command.
    nb::list zeros = zero_angles();
    nb::object base = base_of(self);
    const int fingers = num_fingers(self);
    for (std::int64_t i = 0; i < fingers; ++i) {
        base.attr("set_finger_angles")(i, zeros, nb::arg("enable") = command_code("CMD_SET_REF"));
    }
    // The tracked angles are reset only after every finger command has returned, so a command that
    // raises leaves them unchanged.
    self.attr("tracked_positions").attr("fill")(0.0);
    logger().info("Hand zero command sent and tracked_positions reset to zero");
}

void rope_tight(nb::handle self, nb::handle finger) {
    // With no finger, the whole hand is enabled first and the base call takes no index. With a
    // finger, only that finger is enabled and the base call gets its integer index.
    if (finger.is_none()) {
        self.attr("enable_hand")(true);
        base_of(self).attr("rope_tight")();
        logger().info("Rope tight command sent to all fingers");
        return;
    }
    self.attr("enable_finger")(finger, nb::arg("enable") = true);
    nb::object id = int_result(self.attr("_get_finger_index")(finger), "finger index");
    base_of(self).attr("rope_tight")(id);
    logger().info("Rope tight command sent to " + value_text(finger));
}

void rope_recv(nb::handle self, nb::handle finger) {
    // Unlike rope_tight, recovery enables nothing first.
    if (finger.is_none()) {
        base_of(self).attr("rope_recv")();
        logger().info("Rope recovery command sent to all fingers");
        return;
    }
    nb::object id = int_result(self.attr("_get_finger_index")(finger), "finger index");
    base_of(self).attr("rope_recv")(id);
    logger().info("Rope recovery command sent to " + value_text(finger));
}

}  // namespace

// Registers the readiness, enabling, stop, zeroing and tendon methods with their parameter specs
// and docstrings.
void add_enabling(Members& members) {
    members.emplace_back("is_ok", pg::method(is_ok, "is_ok",
                                             "False when not connected, else the state tracker's verdict."));
    members.emplace_back("enable_hand",
                         pg::method(enable_hand, "enable_hand", pg::arg_default("enable", true),
                                    "Enables (or disables) every finger at its tracked angles and moves "
                                    "the hand state."));
    members.emplace_back("enable_finger",
                         pg::method(enable_finger, "enable_finger", pg::arg("finger"),
                                    pg::arg_default("enable", true),
                                    "Enables (or disables) one finger at its tracked angles."));
    members.emplace_back("is_hand_enabled", pg::method(is_hand_enabled, "is_hand_enabled",
                                                       "Whether the hand was last enabled."));
    members.emplace_back("emergency_stop",
                         pg::method(emergency_stop, "emergency_stop",
                                    "Stops the hand through the motor bus and marks every finger disabled."));
    members.emplace_back("hand_zero",
                         pg::method(hand_zero, "hand_zero",
                                    "Commands every joint to 0 degrees and sets the tracked angles to 0.0."));
    members.emplace_back("rope_tight",
                         pg::method(rope_tight, "rope_tight", pg::opt("finger"),
                                    "Enables and then tightens the tendons of the hand or of one finger."));
    members.emplace_back("rope_recv",
                         pg::method(rope_recv, "rope_recv", pg::opt("finger"),
                                    "Runs the tendon recovery of the hand or of one finger."));
}

}  // namespace hand::velmoran_hand
