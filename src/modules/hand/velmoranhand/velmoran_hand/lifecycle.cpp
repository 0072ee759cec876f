// velmoran_hand/lifecycle.cpp: construction, the connection, the tracked joint
// positions and the start-up sequence of VelmoranHand.
#include "common.hpp"

#include "velmoran/hand_rules.hpp"

#include <cmath>

namespace hand::velmoran_hand {

namespace {

namespace rules = hand::velmoran;

// ---------------------------------------------------------------------------
// Construction.

void init(nb::handle self, nb::handle hand_type, nb::handle hand_side, nb::handle can_config) {
    // The side is read as text before anything else, so a non-string side is refused before the
    // base constructor runs; a given can_config is checked by pg::map first.
    std::string side = pg::text(hand_side, "hand_side");
    if (!can_config.is_none()) pg::map(can_config, "can_config");

    // The base Motor constructor receives side and config exactly as passed and runs before the
    // side is matched below, so an unsupported side raises ValueError only after the base has been
    // set up.
    base_of(self).attr("__init__")(hand_side, can_config);
    self.attr("hand_type") = hand_type;

    // Matching uses the lower-cased side, so 'Right' or 'RIGHT' selects the right-hand table,
    // while the log and the error text keep the side as it was given.
    const std::string lowered = str(hand_side.attr("lower")());
    int fingers = 0;
    if (lowered == "right") {
        self.attr("motor_map") = module_attr("VELMORAN_MOTOR_MAP_RIGHT");
        fingers = 5;
    } else if (lowered == "left") {
        self.attr("motor_map") = module_attr("VELMORAN_MOTOR_MAP_LEFT");
        fingers = 5;
    } else if (lowered == "double") {
        // A double hand keeps the right hand's table; left-hand motor ids come from the lookups.
        self.attr("motor_map") = module_attr("VELMORAN_MOTOR_MAP_RIGHT");
        fingers = 10;
    } else {
        pg::raise(PyExc_ValueError, "不支持的手部侧边: " + side + "，支持的值: 'right', 'left', 'double'");
    }
    // num_fingers sets the sizes below: 5 fingers give 15 tracked joints and 5 flags, 10 fingers
    // give 30 joints and 10 flags.
    self.attr("num_fingers") = fingers;

    nb::object kinds = module_attr("FingerType");
    nb::object joints = module_attr("JointType");
    // Names of FingerType members in the row order of rules::kFingerLengths; row f's lengths are
    // stored under the member named kFingers[f].
    static constexpr const char* kFingers[] = {"THUMB", "INDEX", "MIDDLE", "RING", "LITTLE"};
    nb::dict lengths;
    // Lengths are keyed by finger kind, not by physical finger, so both halves of a double hand
    // share one set; each inner dict maps JOINT_1 to JOINT_3 to a link length, the shape links_of
    // in the moves reads.
    for (int f = 0; f < rules::kFingersPerHand; ++f) {
        const auto& links = rules::kFingerLengths[static_cast<std::size_t>(f)];
        nb::dict by_joint;
        by_joint[joints.attr("JOINT_1")] = links[0];
        by_joint[joints.attr("JOINT_2")] = links[1];
        by_joint[joints.attr("JOINT_3")] = links[2];
        lengths[kinds.attr(kFingers[f])] = by_joint;
    }
    self.attr("finger_lengths") = lengths;

    nb::object np = module_attr("np");
    // Three joints per finger, so one hand has 15 entries and a double hand 30.
    const int joints_count = lowered == "double" ? 30 : 15;
    self.attr("joint_directions") = np.attr("ones")(joints_count, nb::arg("dtype") = np.attr("int_"));
    // An object array filled with None, so a joint that was never read stays None rather than 0
    // and the array can hold Python floats.
    self.attr("tracked_positions") =
        np.attr("full")(joints_count, nb::none(), nb::arg("dtype") = nb::module_::import_("builtins").attr("object"));
    // Every flag starts false, so initialized_positions stays false until each finger has been
    // read once.
    self.attr("finger_initialized") = np.attr("zeros")(fingers, nb::arg("dtype") = np.attr("bool_"));
    self.attr("_hand_enabled") = false;
    // The tracker is given num_fingers and hand_side, so it is built only after both exist;
    // disconnect checks for it because a raise above leaves the object without it.
    self.attr("state_tracker") = module_attr("HandStateTracker")(
        nb::arg("num_fingers") = self.attr("num_fingers"), nb::arg("hand_side") = self.attr("hand_side"));
    logger().info("VelmoranHand " + side + " initialized");
    self.attr("_admittance_last_q") = nb::dict();
    self.attr("_admittance_last_t") = nb::dict();
}

// ---------------------------------------------------------------------------
// Connection.

bool connect(nb::handle self, nb::handle timeout) {
    pg::seconds(timeout, "timeout");  // accepted for compatibility; connecting does not wait
    const std::string side = str(self.attr("hand_side"));
    logger().info("Connecting to VelmoranHand " + side);
    // The same fault code is reported whether the base connect returns false or raises.
    nb::object fault = module_attr("HandErrorCode").attr("ERROR_CONNECTION_FAILED");
    // guarded runs the first lambda and, if it raises, runs the second with the error's text; in
    // both cases connect returns that lambda's bool.
    return guarded(
        [&] {
            nb::object states = tracker(self);
            // The state is CONNECTING before the base connect is tried and moves to CONNECTED or
            // ERROR on each path below.
            states.attr("update_hand_state")(hand_state("CONNECTING"), "开始连接手部");
            logger().info("Connecting to VelmoranHand " + side + "...");
            if (!truthy(base_of(self).attr("connect")())) {
                logger().error("父类连接失败");
                nb::dict metadata;
                metadata["error"] = "父类连接失败";
                states.attr("update_hand_state")(hand_state("ERROR"), "连接失败", metadata);
                states.attr("error_warning_system")
                    .attr("report_error")(fault, "父类连接失败", nb::arg("hand_side") = self.attr("hand_side"));
                return false;
            }
            states.attr("update_hand_state")(hand_state("CONNECTED"), "连接成功");
            // The id online check starts only after a successful connect, polling every 1.0 s with
            // a 2.0 s timeout; disconnect switches it off again.
            states.attr("enable_id_online_check")(nb::arg("enable") = true, nb::arg("check_interval") = 1.0,
                                                  nb::arg("timeout") = 2.0);
            logger().info("Successfully connected to VelmoranHand " + side);
            return true;
        },
        [&](const std::string& text) {
            logger().error("Connection failed: " + text);
            const std::string reason = "连接失败: " + text;
            nb::dict metadata;
            metadata["error"] = text;
            nb::object states = tracker(self);
            states.attr("update_hand_state")(hand_state("ERROR"), reason, metadata);
            states.attr("error_warning_system")
                .attr("report_error")(fault, reason, nb::arg("hand_side") = self.attr("hand_side"));
            return false;
        });
}

void disconnect(nb::handle self) {
    logger().info("断开与VelmoranHand的连接并禁用ID在线检查");
    // A controller whose construction stopped early has no tracker; the link is still closed.
    if (pg::has_attr(self, "state_tracker")) {
        // Each tracker step has its own guard, so a failure while switching the check off still
        // lets the state update run and does not stop the base disconnect.
        guarded([&] { tracker(self).attr("enable_id_online_check")(nb::arg("enable") = false); },
                [&](const std::string& text) { logger().warning("禁用ID在线检查时出错: " + text); });
    }
    if (pg::has_attr(self, "state_tracker")) {
        guarded([&] { tracker(self).attr("update_hand_state")(hand_state("DISCONNECTED"), "断开连接"); },
                [&](const std::string& text) { logger().warning("更新状态时出错: " + text); });
    }
    // The link is closed last, after the check is off, and outside any guard, so errors from the
    // base disconnect reach the caller.
    base_of(self).attr("disconnect")();
}

nb::dict get_connection_status(nb::handle self) {
    nb::dict status;
    // Values are read through self, so Python overrides are used; numpy arrays are turned into
    // plain lists.
    status["connected"] = self.attr("is_connected")();
    status["hand_side"] = self.attr("hand_side");
    status["last_heartbeat"] = self.attr("last_heartbeat");
    status["heartbeat_timeout"] = self.attr("heartbeat_timeout");
    status["finger_status"] = as_list(self.attr("finger_status"));
    status["finger_error_code"] = as_list(self.attr("finger_error_code"));
    status["tracked_positions"] = as_list(self.attr("tracked_positions"));
    // initialized_positions is a property, so it is read without a call, and its result is turned
    // into a Python bool.
    status["initialized_positions"] = py_bool(truthy(self.attr("initialized_positions")));
    status["finger_initialized"] = as_list(self.attr("finger_initialized"));
    return status;
}

// ---------------------------------------------------------------------------
// Tracked positions.

bool initialized_positions(nb::handle self) {
    // One unread or invalid finger makes the whole hand count as not initialised.
    for (nb::handle flag : self.attr("finger_initialized")) {
        if (!truthy(flag)) return false;
    }
    return true;
}

bool set_finger_tracked_and_status(nb::handle self, nb::handle finger_id, nb::handle positions) {
    const std::int64_t id = pg::integer(finger_id, "finger_id");
    const int fingers = num_fingers(self);
    // Outside the hand, numpy would wrap a negative index into another finger's entries.
    if (id < 0 || id >= fingers) pg::raise(PyExc_ValueError, finger_range_text(std::to_string(id), fingers));
    nb::object values = as_list(positions);
    nb::object tracked = self.attr("tracked_positions");
    nb::object flags = self.attr("finger_initialized");
    // Finger id owns tracked entries 3*id to 3*id+2; finger 2 writes entries 6, 7 and 8.
    const Py_ssize_t start = 3 * id;
    // A reading that is not exactly the finger's three angles holds no valid
    // value, like one with a None or with an angle that is not finite (which
    // enabling would send back to the motors): keeping part of it would leave
    // a stale joint behind a finger marked as read.
    bool valid = nb::len(values) == 3;
    // None is ruled out before any conversion, so a None gives false rather than the TypeError
    // that PyNumber_Float would raise.
    for (nb::handle value : values) {
        if (!valid) break;
        valid = !value.is_none();
    }
    // Converted before anything is written: a value that is no number raises with nothing changed.
    std::vector<nb::object> numbers;
    for (nb::handle value : values) {
        if (!valid) break;
        // Anything float() accepts is converted; a value it refuses raises here, before
        // tracked_positions is touched.
        nb::object number = nb::steal(PyNumber_Float(value.ptr()));
        if (!number.is_valid()) throw nb::python_error();
        // A NaN or an infinity ends the loop and marks the reading invalid, still with nothing
        // written.
        valid = std::isfinite(PyFloat_AS_DOUBLE(number.ptr()));
        numbers.push_back(std::move(number));
    }
    // An invalid reading clears all three entries and the flag together, so no finger keeps old
    // angles while it is marked unread.
    if (!valid) {
        for (Py_ssize_t k = 0; k < 3; ++k) tracked[nb::int_(start + k)] = nb::none();
        flags[nb::int_(id)] = false;
        return false;
    }
    // Only a fully valid reading is written, as Python floats, and only then is the finger marked
    // as read.
    for (Py_ssize_t k = 0; k < 3; ++k) tracked[nb::int_(start + k)] = numbers[static_cast<std::size_t>(k)];
    flags[nb::int_(id)] = true;
    return true;
}

// With finger None every finger's entries and flag are cleared; otherwise only that finger's three
// entries and its flag.
void clear_positions(nb::handle self, std::optional<std::int64_t> finger) {
    nb::object tracked = self.attr("tracked_positions");
    nb::object flags = self.attr("finger_initialized");
    const int fingers = num_fingers(self);
    if (!finger) {
        for (Py_ssize_t i = 0; i < 3 * fingers; ++i) tracked[nb::int_(i)] = nb::none();
        for (Py_ssize_t i = 0; i < fingers; ++i) flags[nb::int_(i)] = false;
        return;
    }
    for (Py_ssize_t k = 0; k < 3; ++k) tracked[nb::int_(3 * *finger + k)] = nb::none();
    flags[nb::int_(*finger)] = false;
}

void init_hand_positions(nb::handle self, nb::handle finger_id) {
    // finger_id is either None, meaning the whole hand, or an int for one finger.
    const std::optional<std::int64_t> id = pg::integer_or_none(finger_id, "finger_id");
    if (id) {
        // Checked before the bus is asked: a finger outside the hand is the caller's error, not the hand's.
        const int fingers = num_fingers(self);
        if (*id < 0 || *id >= fingers) pg::raise(PyExc_ValueError, finger_range_text(std::to_string(*id), fingers));
    }
    if (!id) {
        logger().info("初始化跟踪位置为考虑零点偏置的值...");
    } else {
        logger().info("初始化手指 " + std::to_string(*id) + " 的跟踪位置为考虑零点偏置的值...");
    }
    // Both hand calls below get the same argument, None or the id, so they work on the same set of
    // fingers.
    nb::object id_arg = id ? nb::object(nb::int_(*id)) : nb::none();
    guarded(
        [&] {
            self.attr("initialize_zero_bias_positions")(id_arg);
            nb::object positions = self.attr("calculate_current_joint_positions")(id_arg);
            auto warn = [](std::int64_t finger) {
                logger().warning("手指 " + std::to_string(finger) + " 跟踪位置含无效值，保持空值并标记未初始化");
            };
            if (!id) {
                const int fingers = num_fingers(self);
                for (std::int64_t i = 0; i < fingers; ++i) {
                    // For the whole hand the flat reading is cut per finger, so finger 1 gets
                    // items 3 to 5; each finger is stored on its own, so one bad finger leaves the
                    // others stored.
                    nb::object ok = self.attr("_set_finger_tracked_and_status")(i, slice(positions, 3 * i, 3 * i + 3));
                    if (!truthy(ok)) warn(i);
                }
            } else {
                // For one finger the whole reading goes to that finger, so it has to be exactly
                // three values.
                nb::object ok = self.attr("_set_finger_tracked_and_status")(*id, positions);
                if (!truthy(ok)) warn(*id);
            }
            log_built(pg::DEBUG, [&] { return "self.tracked_positions = " + str(self.attr("tracked_positions")); });
            log_built(pg::DEBUG, [&] { return "finger_initialized = " + str(self.attr("finger_initialized")); });
        },
        [&](const std::string& text) {
            // On any exception the same scope, all fingers or the one, is cleared and unflagged,
            // and a warning is reported instead of raising.
            const std::string message = "初始化跟踪位置失败，保持空值并标记未初始化: " + text;
            logger().warning(message);
            clear_positions(self, id);
            tracker(self).attr("error_warning_system").attr("report_warning")(
                module_attr("HandWarningCode").attr("WARNING_CONFIG_DEFAULT_USED"), message,
                nb::arg("hand_side") = self.attr("hand_side"));
        });
}

bool reset_tracked_positions(nb::handle self) {
    // When the link is down, tracked_positions is left untouched.
    if (!truthy(self.attr("is_connected")())) {
        logger().error("未连接到设备，无法重置跟踪位置");
        return false;
    }
    return guarded(
        [&] {
            logger().info("重置跟踪位置...");
            nb::object positions = self.attr("calculate_current_joint_positions")();
            const int fingers = num_fingers(self);
            for (std::int64_t i = 0; i < fingers; ++i) {
                // The per-finger result is ignored: a finger with an invalid reading is cleared
                // and unflagged, and the method still returns true.
                self.attr("_set_finger_tracked_and_status")(i, slice(positions, 3 * i, 3 * i + 3));
            }
            log_built(pg::INFO, [&] { return "跟踪位置已重置为: " + str(self.attr("tracked_positions")); });
            return true;
        },
        [&](const std::string& text) {
            logger().error("重置跟踪位置失败: " + text);
            return false;
        });
}

nb::object get_tracked_positions(nb::handle self) {
    // When any finger is unread a reset is tried first; its result is ignored, so the returned
    // copy can still hold None entries.
    if (!truthy(self.attr("initialized_positions"))) {
        logger().info("跟踪位置未初始化，尝试重置...");
        self.attr("reset_tracked_positions")();
    }
    // A copy, so the caller cannot change the controller's own array.
    return self.attr("tracked_positions").attr("copy")();
}

// ---------------------------------------------------------------------------
// Start-up sequence.

void init_hand(nb::handle self) {
    // The steps run in this order through self: the tracked angles are read before enable_hand
    // uses them, and an exception in a later step stops the steps after it.
    self.attr("init_hand_positions")();
    self.attr("enable_hand")(true);
    self.attr("rope_tight")();
    self.attr("hand_zero")();
}

}  // namespace

void add_lifecycle(Members& members, nb::handle module) {
    // The default hand_type is read from HandType once, when the members are built at load.
    nb::object hand_type = module.attr("HandType").attr("VELMORAN");
    nb::object property = nb::module_::import_("builtins").attr("property");
    members.emplace_back("__init__",
                         pg::method(init, "__init__", pg::arg_default("hand_type", hand_type),
                                    pg::arg_default("hand_side", "right"), pg::opt("can_config"),
                                    "Sets up the hand layout of a side (right, left or double) over the "
                                    "velmoran motor bus; connects nothing."));
    // Wrapped in builtins.property, so initialized_positions is read as an attribute, as
    // get_connection_status and get_tracked_positions do.
    members.emplace_back("initialized_positions",
                         property(pg::method(initialized_positions, "initialized_positions",
                                             "True when every finger's tracked angles were last read "
                                             "from the hand successfully.")));
    members.emplace_back("connect", pg::method(connect, "connect", pg::arg_default("timeout", 10.0),
                                               "Opens the link and switches the id online check on; "
                                               "false when it failed. timeout has no effect."));
    members.emplace_back("disconnect", pg::method(disconnect, "disconnect",
                                                  "Switches the id online check off and closes the link."));
    members.emplace_back("init_hand", pg::method(init_hand, "init_hand",
                                                 "Reads the tracked positions, enables the hand, tightens "
                                                 "the tendons and zeroes every joint."));
    members.emplace_back("_set_finger_tracked_and_status",
                         pg::method(set_finger_tracked_and_status, "_set_finger_tracked_and_status",
                                    pg::arg("finger_id"), pg::arg("positions"),
                                    "Stores a finger's three angles; false (and cleared) when one is None or "
                                    "the reading is not three values."));
    members.emplace_back("init_hand_positions",
                         pg::method(init_hand_positions, "init_hand_positions", pg::opt("finger_id"),
                                    "Reads the zero-bias-corrected angles of the hand or of one finger "
                                    "into the tracked positions."));
    members.emplace_back("reset_tracked_positions",
                         pg::method(reset_tracked_positions, "reset_tracked_positions",
                                    "Reads the tracked positions again; false when not connected or failed."));
    members.emplace_back("get_tracked_positions",
                         pg::method(get_tracked_positions, "get_tracked_positions",
                                    "A copy of the tracked positions, read first when not initialised."));
    members.emplace_back("get_connection_status",
                         pg::method(get_connection_status, "get_connection_status",
                                    "Link, heartbeat, finger and tracked-position status in one dict."));
}

}  // namespace hand::velmoran_hand
