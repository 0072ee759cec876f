// velmoran_hand/admittance.cpp: the tactile admittance control steps of
// VelmoranHand (Cartesian and joint space) and the joint-space demonstration loop.
//
// Each step builds a new VH_ModifiedKinematics, hands it the finger's joint
// vector [j1, j2, j3, j3] in radians (the fourth joint follows the third) and a
// force made from one tactile magnitude, and commands the first three joint
// angles of the law's answer in degrees. Both steps share the per-finger memory
// of the last joint vector and time.
#include "common.hpp"

#include "velmoran/hand_rules.hpp"

#include "pyglue/finite.hpp"
#include "pyglue/ndarray.hpp"

#include <cmath>
#include <optional>

namespace hand::velmoran_hand {

namespace {

namespace rules = hand::velmoran;

// Both steps raise this as a RuntimeError when _hand_enabled is falsy. The demo only logs its own
// message.
constexpr const char* kNotEnabled = "手部未使能，无法执行导纳控制";

// begin_step's result: dt is the period the law gets for this step, and kind is passed to the
// touch-limit rules.
struct StepStart {
    nb::object q_current;  // float array of four radians
    std::int64_t finger_id = 0;
    double now = 0;
    double dt = 0;
    int kind = -1;  // finger kind index 0..4
};

// Both fields come from get_tactile_data_with_baseline. On a failed read, they hold a 4×3 zero
// array and 0.0.
struct Tactile {
    nb::object rows;       // one row of three force components per sensing point
    nb::object magnitude;  // the contact force magnitude as the sensor gave it
};

nb::object np() { return module_attr("np"); }

// `key in container`
bool holds(nb::handle container, nb::handle key) {
    // PySequence_Contains returns -1 when the lookup raises, and that error is rethrown. For a
    // dict such as _admittance_last_t, it tests the keys.
    const int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// The start both steps share: the finger's joint vector in radians, the clock,
// the finger's index and the period since its last step.
StepStart begin_step(nb::handle self, nb::handle finger, std::optional<double> dt) {
    StepStart s;
    // unpack requires exactly three angles, and each goes through float(). For example, (10, 20,
    // 30) degrees becomes [10, 20, 30, 30] and then about [0.1745, 0.3491, 0.5236, 0.5236]
    // radians.
    std::vector<nb::object> angles = unpack(self.attr("get_finger_angles_sync")(finger), 3);
    nb::list degrees;
    for (std::size_t k = 0; k < 3; ++k) {
        nb::object value = nb::steal(PyNumber_Float(angles[k].ptr()));
        if (!value.is_valid()) throw nb::python_error();
        degrees.append(value);
    }
    degrees.append(degrees[2]);
    s.q_current = np().attr("radians")(np().attr("array")(degrees, nb::arg("dtype") = np().attr("float64")));
    s.now = monotonic_now();
    s.finger_id = pg::integer(self.attr("_get_finger_index")(finger), "finger index");
    nb::object times = self.attr("_admittance_last_t");
    nb::object key = nb::int_(s.finger_id);
    std::optional<double> last;
    // The last time exists only after a step for this finger was remembered; the first step passes
    // no last time to rules::step_period.
    if (holds(times, key)) last = pg::real(times[key], "_admittance_last_t");
    s.dt = rules::step_period(dt, last, s.now);
    s.kind = finger_kind_index(finger);
    return s;
}

Tactile zero_tactile() {
    return {np().attr("zeros")(nb::make_tuple(4, 3)), nb::float_(0.0)};
}

// One tactile reading; on an ordinary failure, on_failure gets its text and the
// reading is zero force.
template <typename OnFailure>
Tactile read_tactile(nb::handle self, const std::string& name, OnFailure&& on_failure) {
    // Ordinary failures reach on_failure and the step continues with zero force, so a failed
    // sensor read never stops the command.
    return guarded(
        [&] {
            // The sensor must return exactly two values: rows and magnitude.
            std::vector<nb::object> pair = unpack(self.attr("get_tactile_data_with_baseline")(name), 2);
            return Tactile{pair[0], pair[1]};
        },
        [&](const std::string& text) {
            on_failure(text);
            return zero_tactile();
        });
}

// A sensor reading gone bad (NaN, infinity) is refused: it would become the force of the law.
double magnitude_of(nb::handle value) {
    // PyFloat_AsDouble uses the object's float conversion. A result of -1.0 counts as a failure
    // only when a Python error is set, so a real -1.0 magnitude passes.
    const double m = PyFloat_AsDouble(value.ptr());
    if (m == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return pg::finite(m, "tactile magnitude");
}

// The first three entries of a joint vector in degrees, as a plain list; a
// law's answer that is not finite is refused before it is stored or sent.
nb::object first_three_degrees(nb::handle joints) {
    // For example, radians [0.5236, 0.3491, 0.1745, 0.1745] give [30.0, 20.0, 10.0], with the
    // fourth joint dropped.
    nb::object array = pg::float64_array(joints, "joints");
    pg::require_finite_elements(pg::FloatArray(array, "joints"), "the admittance law's joint commands");
    return np().attr("degrees")(slice(array, 0, 3)).attr("tolist")();
}

void remember(nb::handle self, const StepStart& s) {
    nb::object key = nb::int_(s.finger_id);
    // A copy of q is stored, together with the step's start time, not the time after the command.
    self.attr("_admittance_last_q")[key] = s.q_current.attr("copy")();
    self.attr("_admittance_last_t")[key] = nb::float_(s.now);
}

// (q_current - last) / dt, the velocity estimate that is only logged.
nb::object velocity_estimate(nb::handle q_current, nb::handle last, double dt) {
    nb::object difference = nb::steal(PyNumber_Subtract(q_current.ptr(), last.ptr()));
    if (!difference.is_valid()) throw nb::python_error();
    nb::object velocity = nb::steal(PyNumber_TrueDivide(difference.ptr(), nb::float_(dt).ptr()));
    if (!velocity.is_valid()) throw nb::python_error();
    return velocity;
}

nb::list zeros_list(int count) {
    nb::list values;
    for (int k = 0; k < count; ++k) values.append(0.0);
    return values;
}

// ---------------------------------------------------------------------------

nb::dict cartesian_admittance_control_step(nb::handle self, nb::handle finger, nb::handle tactile_name,
                                           nb::handle x_desired, nb::handle M_d, nb::handle B_d, nb::handle K_d,
                                           nb::handle tactile_gain, nb::handle dt_arg) {
    // All arguments are checked before the enabled check, so invalid input raises even on a
    // disabled hand and before any angle or sensor read.
    const std::string name = pg::text(tactile_name, "tactile_name");
    pg::finite_real(tactile_gain, "tactile_gain");  // accepted; the law does not use it
    const std::optional<double> dt_given = pg::finite_real_or_none(dt_arg, "dt");
    if (!truthy(self.attr("_hand_enabled"))) pg::raise(PyExc_RuntimeError, kNotEnabled);
    pg::require_finite_elements(pg::FloatArray(x_desired, "x_desired"), "x_desired");

    logger().info("finger ============= " + str(finger));
    logger().info("tactile_name ============= " + name);
    StepStart s = begin_step(self, finger, dt_given);

    nb::object key = nb::int_(s.finger_id);
    nb::object last_q = self.attr("_admittance_last_q");
    // A finger's first step has no stored q, so its velocity estimate is a zero 4-vector.
    nb::object q_dot_current = holds(last_q, key)
        ? velocity_estimate(s.q_current, nb::object(last_q[key]), s.dt)
        : np().attr("zeros")(4);

    Tactile tactile = read_tactile(self, name, [](const std::string& text) {
        logger().warning("触觉数据读取失败: " + text);
    });
    log_built(pg::INFO, [&] { return "tactile_3d.sum(axis=0) = " + str(tactile.rows.attr("sum")(nb::arg("axis") = 0)); });
    log_built(pg::INFO, [&] { return "tactile_3d_mod_all = " + str(tactile.magnitude); });
    double magnitude = magnitude_of(tactile.magnitude);
    // Magnitudes below rules::kCartesianDeadBand count as no contact. For example, a reading under
    // the band becomes 0.0 force.
    if (magnitude < rules::kCartesianDeadBand) magnitude = 0.0;

    // Above the finger kind's touch limit, nothing is commanded or remembered: the result is zero
    // lists with dt. The next step's dt and velocity then still use the older memory.
    if (magnitude > rules::cartesian_touch_limit(s.kind)) {
        nb::dict result;
        result["q_cmd_deg"] = zeros_list(3);
        result["q_dot_cmd_deg_s"] = zeros_list(3);
        result["F_ext"] = zeros_list(6);
        result["x_current"] = zeros_list(6);
        result["dt"] = s.dt;
        return result;
    }
    nb::object f_ext = np().attr("zeros")(6);
    // The magnitude is scaled by 500 into the second force component. For example, 0.2 becomes
    // 100.0.
    f_ext[nb::int_(1)] = magnitude * 500;

    nb::object desired = pg::float64_array(x_desired, "x_desired").attr("flatten")();
    // Any shape that flattens to 6 elements is accepted, so a 2×3 array passes and a 7-element one
    // raises ValueError.
    if (pg::integer(desired.attr("size"), "x_desired") != 6) pg::raise(PyExc_ValueError, "x_desired 必须是长度为6的数组");
    nb::object zero_velocity = np().attr("zeros")(6);
    nb::object zero_acceleration = np().attr("zeros")(6);

    log_built(pg::INFO, [&] { return "q_dot_current = " + str(q_dot_current); });
    nb::object kinematics = module_attr("VH_ModifiedKinematics")();
    // The law gets a zero joint velocity rather than the estimate, zero desired velocity and
    // acceleration, and a fixed dt of 0.05 rather than s.dt. It must return exactly two vectors.
    std::vector<nb::object> law = unpack(
        kinematics.attr("cartesian_admittance_control")(s.q_current, np().attr("zeros")(4), f_ext, desired,
                                                        zero_velocity, zero_acceleration, nb::arg("M_d") = M_d,
                                                        nb::arg("B_d") = B_d, nb::arg("K_d") = K_d,
                                                        nb::arg("dt") = 0.05),
        2);
    nb::object q_cmd_deg = first_three_degrees(law[0]);
    nb::object q_dot_cmd_deg_s = first_three_degrees(law[1]);

    log_built(pg::INFO, [&] { return "q_current = " + str(np().attr("degrees")(s.q_current)); });
    log_built(pg::INFO, [&] { return "q_cmd_deg = " + str(q_cmd_deg); });
    logger().info(std::string(47, '='));
    // The command is sent before the memory is updated, so if set_finger_angles raises, the
    // previous q and time stay stored.
    self.attr("set_finger_angles")(s.finger_id, q_cmd_deg);
    remember(self, s);

    // The reported pose is the forward kinematics of the measured q_current, not of the commanded
    // angles.
    nb::object transform = kinematics.attr("mdh_forward")(s.q_current)[nb::int_(0)];
    nb::object x_current = kinematics.attr("_transform_to_pose")(transform);

    nb::dict result;
    result["q_cmd_deg"] = q_cmd_deg;
    result["q_dot_cmd_deg_s"] = q_dot_cmd_deg_s;
    result["F_ext"] = f_ext.attr("tolist")();
    result["x_current"] = as_list(x_current);
    result["dt"] = s.dt;
    return result;
}

nb::dict joint_admittance_control_step(nb::handle self, nb::handle finger, nb::handle tactile_name,
                                       nb::handle admittance_gains, nb::handle tactile_gain, nb::handle dt_arg) {
    const std::string name = pg::text(tactile_name, "tactile_name");
    // Gains, when given, must be a mapping; None selects the defaults below.
    if (!admittance_gains.is_none()) pg::map(admittance_gains, "admittance_gains");
    pg::finite_real(tactile_gain, "tactile_gain");  // accepted; the law does not use it
    const std::optional<double> dt_given = pg::finite_real_or_none(dt_arg, "dt");
    if (!truthy(self.attr("_hand_enabled"))) pg::raise(PyExc_RuntimeError, kNotEnabled);

    logger().info("关节导纳控制 - 手指: " + str(finger) + ", 触觉传感器: " + name);
    StepStart s = begin_step(self, finger, dt_given);

    Tactile tactile = read_tactile(self, name, [](const std::string& text) {
        logger().warning("触觉数据读取失败: " + text);
    });
    log_built(pg::INFO, [&] {
        return "触觉数据 - 3D向量: " + str(tactile.rows.attr("sum")(nb::arg("axis") = 0)) + ", 模长: " +
               str(tactile.magnitude);
    });
    // Here the raw magnitude is shaped by the finger kind's touch band; there is no separate dead
    // band as in the Cartesian step.
    const double shaped =
        rules::shape_joint_force(magnitude_of(tactile.magnitude), rules::joint_touch_band(s.kind));
    nb::object f_ext = np().attr("zeros")(6);
    // The shaped force goes into the third component, scaled by 100.
    f_ext[nb::int_(2)] = shaped * 100;

    nb::object gains = nb::borrow(admittance_gains);
    if (gains.is_none()) {
        nb::dict defaults;
        defaults["kx"] = 0.002;
        defaults["kz"] = 0.001;
        defaults["damping"] = 0.05;
        gains = defaults;
    }
    nb::object kinematics = module_attr("VH_ModifiedKinematics")();
    // Unlike the Cartesian step, the law receives this step's own dt.
    std::vector<nb::object> law =
        unpack(kinematics.attr("joint_admittance_control")(f_ext, s.q_current, gains, s.dt), 2);
    nb::object q_cmd_deg = first_three_degrees(law[0]);
    nb::object q_dot_cmd_deg_s = first_three_degrees(law[1]);
    // The memory is updated before the command is sent, the reverse of the Cartesian step, so a
    // failed send still leaves the new q and time stored.
    remember(self, s);
    self.attr("set_finger_angles")(s.finger_id, q_cmd_deg);

    logger().info("关节导纳控制结果:");
    log_built(pg::INFO, [&] { return "  当前关节角度: " + str(np().attr("degrees")(s.q_current)); });
    log_built(pg::INFO, [&] { return "  新关节角度: " + str(np().attr("degrees")(law[0])); });
    log_built(pg::INFO, [&] { return "  关节速度: " + str(law[1]); });
    log_built(pg::INFO, [&] { return "  外力: " + str(f_ext); });

    nb::dict result;
    result["q_cmd_deg"] = q_cmd_deg;
    result["q_dot_cmd_deg_s"] = q_dot_cmd_deg_s;
    result["F_ext"] = f_ext.attr("tolist")();
    // The full velocity vector from the law is returned here, unconverted and not cut to three
    // entries.
    result["joint_velocities"] = as_list(law[1]);
    result["dt"] = s.dt;
    return result;
}

void joint_admittance_control_demo(nb::handle self, nb::handle finger, nb::handle tactile_name,
                                   nb::handle duration_arg, nb::handle control_freq_arg) {
    const std::string name = pg::text(tactile_name, "tactile_name");
    const double duration = pg::finite_real(duration_arg, "duration");
    const double control_freq = pg::finite_real(control_freq_arg, "control_freq");
    // The period is both the pause of the loop and the step's dt: a negative
    // rate would drive the finger backwards with no pause, a tiny one a period
    // (and a command) out of all measure. A rate of 0 keeps its division error.
    if (control_freq != 0 && !(control_freq > 0 && 1.0 / control_freq <= pg::kLongestWait))
        pg::raise(PyExc_ValueError, "control_freq must be a positive rate whose period is at most 1e9 seconds, not " +
                                        str(control_freq_arg));
    // A disabled hand only logs and returns, where the single steps raise.
    if (!truthy(self.attr("_hand_enabled"))) {
        logger().error("手部未使能，请先调用 enable_hand()");
        return;
    }
    logger().info("开始关节导纳控制演示 - 手指: " + str(finger) + ", 传感器: " + name);
    logger().info("持续时间: " + str(nb::float_(duration)) + "秒, 控制频率: " + str(nb::float_(control_freq)) +
                  "Hz");
    // The demo uses its own gains, not the step's defaults.
    nb::dict gains;
    gains["kx"] = 0.003;
    gains["kz"] = 0.1;
    gains["damping"] = 0.1;
    // Python division is used, so a rate of 0 raises ZeroDivisionError here. At 50 Hz, the period
    // is 0.02 s.
    nb::object period = nb::steal(PyNumber_TrueDivide(nb::float_(1.0).ptr(), nb::float_(control_freq).ptr()));
    if (!period.is_valid()) throw nb::python_error();
    const double dt = nb::cast<double>(period);

    long long step_count = 0;
    auto final_line = [&] { logger().info("关节导纳控制演示结束，共执行 " + std::to_string(step_count) + " 步"); };
    try {
        try {
            try {
                const double start = monotonic_now();
                // Elapsed time is checked only before each step, so the last step may finish after
                // duration has passed.
                while (monotonic_now() - start < duration) {
                    const double step_start = monotonic_now();
                    // Each step goes through self with an explicit dt, so rules::step_period
                    // receives the demo's period.
                    nb::object result = self.attr("joint_admittance_control_step")(
                        nb::arg("finger") = finger, nb::arg("tactile_name") = name,
                        nb::arg("admittance_gains") = gains, nb::arg("tactile_gain") = 1, nb::arg("dt") = dt);
                    ++step_count;
                    // Results are logged on every 10th completed step.
                    if (step_count % 10 == 0) {
                        logger().info("步骤 " + std::to_string(step_count) + ":");
                        logger().info("  关节角度命令: " + str(result["q_cmd_deg"]));
                        logger().info("  关节速度: " + str(result["q_dot_cmd_deg_s"]));
                        logger().info("  检测外力: " + str(result["F_ext"]));
                    }
                    // Only the rest of the period is slept. For example, with dt 0.02 and a 0.005
                    // s step, the pause is 0.015 s; a step longer than dt gets no pause.
                    const double sleep_time = dt - (monotonic_now() - step_start);
                    if (sleep_time > 0) pause(sleep_time);
                }
            } catch (nb::python_error& e) {
                // Ctrl-C and ordinary exceptions end the demo with a log line. Other Python
                // errors, such as SystemExit, propagate.
                if (e.matches(PyExc_KeyboardInterrupt)) {
                    logger().info("用户中断演示");
                } else if (e.matches(PyExc_Exception)) {
                    logger().error("演示过程中发生错误: " + pg::error_text(e));
                } else {
                    throw;
                }
            } catch (const nb::builtin_exception& e) {
                logger().error(std::string("演示过程中发生错误: ") + e.what());
            }
        }
        // The exit unwind parks here, before the final line would touch Python.
        HAND_PARK_ON_FORCED_UNWIND
    } catch (...) {
        // On any propagating exit, the step count is logged before rethrowing, so the final line
        // appears on every way out.
        final_line();
        throw;
    }
    final_line();
}

}  // namespace

void add_admittance(Members& members) {
    // Cartesian and joint steps default tactile_gain to 0.02; the demo defaults to 10 s at 50 Hz.
    members.emplace_back(
        "cartesian_admittance_control_step",
        pg::method(cartesian_admittance_control_step, "cartesian_admittance_control_step", pg::arg("finger"),
                   pg::arg("tactile_name"), pg::arg("x_desired"), pg::opt("M_d"), pg::opt("B_d"), pg::opt("K_d"),
                   pg::arg_default("tactile_gain", 0.02), pg::opt("dt"),
                   "One Cartesian admittance step of a finger driven by a tactile sensor's force."));
    members.emplace_back(
        "joint_admittance_control_step",
        pg::method(joint_admittance_control_step, "joint_admittance_control_step", pg::arg("finger"),
                   pg::arg("tactile_name"), pg::opt("admittance_gains"), pg::arg_default("tactile_gain", 0.02),
                   pg::opt("dt"), "One joint admittance step of a finger driven by a tactile sensor's force."));
    members.emplace_back(
        "joint_admittance_control_demo",
        pg::method(joint_admittance_control_demo, "joint_admittance_control_demo", pg::arg("finger"),
                   pg::arg("tactile_name"), pg::arg_default("duration", 10.0),
                   pg::arg_default("control_freq", 50.0),
                   "Runs joint admittance steps at control_freq for duration seconds."));
}

}  // namespace hand::velmoran_hand
