// hand.velmoranhand.vh_interpolation: fingertip paths of one velmoran finger
// (straight lines, circular arcs, polylines through waypoints, velocity-profiled
// lines) turned into joint trajectories through the closed-form inverse
// kinematics vh_ik, the check and smoothing of such trajectories, and the
// demonstration program (main).
//
// The kernels sample the paths; this file solves every sample through the
// module's current vh_ik, so a host or a test that rebinds it is served.
#include "pyglue/finite.hpp"
#include "pyglue/ndarray.hpp"
#include "pyglue/pyglue.hpp"

#include "kinematics/interp/interp.hpp"
#include "kinematics/vh/vh_kinematics.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace ip = hand::kin::interp;
namespace vh = hand::kin::vh;
using namespace nb::literals;

namespace {

// The module and the package's own vh_ik as bound at load, both kept for the
// life of the process. The native vh_ik is solved here directly: same kernel,
// same results, without a numpy column and a call per sample.
PyObject* g_module = nullptr;
// Stays null unless bind_ik took vh_ik from the package and it is a native nanobind function.
// IkSolver compares the module's current vh_ik with it by identity.
PyObject* g_native_ik = nullptr;

// Turns an ip::Error raised by the path kernels into a Python ValueError with the same text; every
// other exception passes through, and the result type follows f.
template <typename F>
auto translate_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const ip::Error& e) {
        pg::raise(PyExc_ValueError, e.what());
    }
}

// Looked up on every call, so a logger rebound on the module is the one used.
pg::Logger logger() { return pg::Logger(pg::lookup(g_module, "logger")); }

// ---------------------------------------------------------------------------
// Values in and out.

ip::Vec3 read_point(nb::handle value, const char* arg) {
    // The shape is checked before finiteness. [[1, 2, 3]] is refused for having two dimensions,
    // and [1, 2] for holding two numbers.
    const pg::FloatArray a(value, arg);
    if (a.ndim() != 1 || a.size() != 3)
        pg::raise(PyExc_ValueError, std::string(arg) + " must hold three numbers x, y, z");
    pg::require_finite_elements(a, arg);
    return {a.flat(0), a.flat(1), a.flat(2)};
}

nb::object float_list(const ip::Vec3& v) {
    // PyList_SET_ITEM takes over each new float's reference, so the list owns all three items once
    // filled.
    nb::object list = nb::steal(PyList_New(3));
    for (int i = 0; i < 3; ++i) PyList_SET_ITEM(list.ptr(), i, PyFloat_FromDouble(v[i]));
    return list;
}

nb::list doubles_list(const std::vector<double>& values) {
    // Same filling as float_list, with one float per value and in the same order.
    nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), PyFloat_FromDouble(values[i]));
    return list;
}

// The items of `value` as a fast sequence of exactly three, unpacked the way
// `a, b, c = value` does (same errors and texts).
nb::object unpack3(nb::handle value) {
    // The empty message is never shown: a TypeError from a non-iterable is replaced by Python's
    // own unpack text, and any other error, such as one raised inside __iter__, propagates. A list
    // of two gives "not enough values to unpack (expected 3, got 2)".
    PyObject* seq = PySequence_Fast(value.ptr(), "");
    if (!seq) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        pg::raise(PyExc_TypeError, "cannot unpack non-iterable " + pg::type_name(value) + " object");
    }
    // The returned fast sequence owns the items that fast_item hands out as borrowed references,
    // so callers keep it alive while they use them.
    nb::object owner = nb::steal(seq);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n > 3) pg::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (n < 3)
        pg::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    return owner;
}

nb::handle fast_item(const nb::object& seq, Py_ssize_t i) { return PySequence_Fast_GET_ITEM(seq.ptr(), i); }

// ---------------------------------------------------------------------------
// The per-sample inverse-kinematics step shared by the generators.

class IkSolver {
public:
    // A new [theta1, theta2, theta3], or nullopt with the failure's text when
    // vh_ik rejects the point (ValueError). Other errors pass through.
    std::optional<nb::object> solve(const ip::Vec3& p, std::string& failure) {
        // Looked up once per solver, that is once per path, so a rebinding of vh_ik is seen by the
        // next call but not midway through a path.
        if (!ik_.is_valid()) ik_ = pg::lookup(g_module, "vh_ik");
        // The kernel is called directly only while the module's vh_ik is still the very native
        // function bound at load.
        if (g_native_ik && ik_.ptr() == g_native_ik) {
            try {
                return float_list(vh::closed_form_ik(p));
            } catch (const vh::Error& e) {
                failure = e.what();
                return std::nullopt;
            }
        }
        double* data = nullptr;
        nb::object t_end = pg::new_array<double>({4, 1}, &data);
        // A homogeneous 4x1 column [x, y, z, 1] is what vh_ik receives when called through Python.
        data[0] = p.x(), data[1] = p.y(), data[2] = p.z(), data[3] = 1.0;
        try {
            // A result with the wrong number of items raises ValueError inside unpack3, so it is
            // treated as a rejected point like any ValueError from vh_ik.
            nb::object seq = unpack3(ik_(t_end));
            nb::object entry = nb::steal(PyList_New(3));
            // fast_item borrows, and PyList_SET_ITEM takes a reference, so each item is
            // incremented first. The entry is a new list even when vh_ik returned a tuple or an
            // array.
            for (int i = 0; i < 3; ++i) PyList_SET_ITEM(entry.ptr(), i, fast_item(seq, i).inc_ref().ptr());
            return entry;
        } catch (nb::python_error& e) {
            // Only ValueError marks a point as unreachable; anything else aborts the whole path.
            if (!e.matches(PyExc_ValueError)) throw;
            failure = pg::error_text(e);
            return std::nullopt;
        }
    }

private:
    nb::object ik_;
};

// Solves every sample of `path`: an unreachable sample repeats the previous
// solution; when sample 0 fails the path's start point is solved instead, and
// when that fails too the result is all empty lists.
nb::tuple solve_path(const ip::Path& path, const ip::Vec3& start, bool with_velocities) {
    const std::size_t lists = with_velocities ? 4 : 3;
    nb::list joints, positions, velocities;
    IkSolver solver;
    // The logger is fetched only on the first failure, so a path that solves cleanly never looks
    // it up.
    std::optional<pg::Logger> log;
    for (std::size_t i = 0; i < path.positions.size(); ++i) {
        const ip::Vec3& p = path.positions[i];
        // Positions, and velocities when asked for, are appended before solving, so they keep
        // every sample even when the joint entry is a repeat.
        positions.append(float_list(p));
        if (with_velocities) velocities.append(path.velocities[i]);
        std::string failure;
        if (auto entry = solver.solve(p, failure)) {
            joints.append(*entry);
            continue;
        }
        if (!log) log = logger();
        log->info("警告：第 " + std::to_string(i) + " 个点逆解失败: " + failure);
        // The previous entry is appended as the same list object, so repeated samples share one
        // list.
        if (nb::len(joints) > 0) {
            joints.append(joints[nb::len(joints) - 1]);
            continue;
        }
        // Reached only at sample 0, since every other sample either appends an entry or returns.
        // The start point is solved in place of the failed first sample.
        if (auto entry = solver.solve(start, failure)) {
            joints.append(*entry);
            continue;
        }
        log->info("错误：起始位置逆解也失败");
        // Everything gathered so far is dropped, positions included, and the tuple keeps its usual
        // length of three or four.
        return lists == 4 ? nb::make_tuple(nb::list(), nb::list(), nb::list(), nb::list())
                          : nb::make_tuple(nb::list(), nb::list(), nb::list());
    }
    // The times come from the kernel unchanged, one per sample.
    nb::list times = doubles_list(path.times);
    if (with_velocities) return nb::make_tuple(joints, times, positions, velocities);
    return nb::make_tuple(joints, times, positions);
}

// ---------------------------------------------------------------------------
// The generators.

nb::tuple vh_linear_interpolation(nb::handle start_pos, nb::handle end_pos, nb::handle num_points,
                                  nb::handle max_velocity) {
    // The arguments are checked in order (start, end, count, speed) before the kernel runs, and
    // its errors become ValueError.
    const ip::Vec3 start = read_point(start_pos, "start_pos");
    const ip::Vec3 end = read_point(end_pos, "end_pos");
    const std::int64_t n = pg::integer(num_points, "num_points");
    const double v = pg::finite_real(max_velocity, "max_velocity");
    const ip::Path path = translate_errors([&] { return ip::linear_path(start, end, n, v); });
    return solve_path(path, start, false);
}

nb::tuple vh_circular_interpolation(nb::handle center, nb::handle radius, nb::handle start_angle,
                                    nb::handle end_angle, nb::handle num_points, nb::handle max_velocity) {
    const ip::Vec3 c = read_point(center, "center");
    const double r = pg::finite_real(radius, "radius");
    const double a0 = pg::finite_real(start_angle, "start_angle");
    const double a1 = pg::finite_real(end_angle, "end_angle");
    const std::int64_t n = pg::integer(num_points, "num_points");
    const double v = pg::finite_real(max_velocity, "max_velocity");
    const ip::Path path = translate_errors([&] { return ip::circular_path(c, r, a0, a1, n, v); });
    // The arc's first point lies in the plane z = c.z. With center (25, 0, 45), r = 15 and a0 =
    // -π/4, it is about (35.61, -10.61, 45).
    const ip::Vec3 start(c.x() + r * std::cos(a0), c.y() + r * std::sin(a0), c.z());
    return solve_path(path, start, false);
}

nb::tuple vh_velocity_profile_interpolation(nb::handle start_pos, nb::handle end_pos, nb::handle num_points,
                                            nb::handle max_velocity, nb::handle acceleration) {
    const ip::Vec3 start = read_point(start_pos, "start_pos");
    const ip::Vec3 end = read_point(end_pos, "end_pos");
    const std::int64_t n = pg::integer(num_points, "num_points");
    const double v = pg::finite_real(max_velocity, "max_velocity");
    const double a = pg::finite_real(acceleration, "acceleration");
    const ip::Path path = translate_errors([&] { return ip::profile_path(start, end, n, v, a); });
    // The velocity profile adds a fourth list, the speed at each sample.
    return solve_path(path, start, true);
}

// Joins the linear generator's results of consecutive waypoints, each
// segment's times shifted by the time spent before it. The linear generator is
// looked up on the module for every segment, so a rebinding takes effect.
nb::tuple vh_spline_interpolation(nb::handle waypoints, nb::handle num_points_per_segment,
                                  nb::handle max_velocity) {
    // At least two waypoints are required before anything else is read, so max_velocity is checked
    // only after the count passes.
    const Py_ssize_t count = pg::length(waypoints, "waypoints", "a sequence of points");
    if (count < 2) pg::raise(PyExc_ValueError, "至少需要2个路径点");
    const double v = pg::finite_real(max_velocity, "max_velocity");

    // Every waypoint and segment time is checked before the first segment is solved.
    std::vector<nb::object> points;
    std::vector<double> segment_times;
    ip::Vec3 previous;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Items are fetched by integer subscript, so any object indexable by 0..count-1 serves. A
        // failed fetch raises its own Python error.
        nb::object point = nb::steal(PyObject_GetItem(waypoints.ptr(), nb::int_(i).ptr()));
        if (!point.is_valid()) throw nb::python_error();
        const ip::Vec3 current = read_point(point, "waypoints");
        // Each segment's time comes from its two end points and v. previous is read only from the
        // second point on, after the first pass has set it.
        if (i > 0) segment_times.push_back(translate_errors([&] { return ip::segment_time(previous, current, v); }));
        previous = current;
        points.push_back(std::move(point));
    }
    double total_time = 0.0;
    for (double t : segment_times) total_time += t;
    // A sum can overflow even when each segment time is finite, for example with very long
    // segments over a tiny max_velocity; it is refused here, before any segment is solved.
    if (!std::isfinite(total_time))
        pg::raise(PyExc_ValueError, "waypoints and max_velocity give a path whose times are not finite");

    nb::list joints, times, positions;
    double current_time = 0.0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        // Looked up afresh for every segment, so a rebound linear generator takes effect midway as
        // well.
        nb::object linear = pg::lookup(g_module, "vh_linear_interpolation");
        // The original waypoint objects and the raw num_points_per_segment and max_velocity
        // handles are passed on, so the linear generator validates them itself.
        nb::object segment = linear(points[i], points[i + 1], num_points_per_segment, max_velocity);
        nb::object solved = unpack3(segment);
        for (nb::handle p : nb::iter(fast_item(solved, 2))) positions.append(p);
        for (nb::handle j : nb::iter(fast_item(solved, 0))) joints.append(j);
        for (nb::handle t : nb::iter(fast_item(solved, 1)))
            times.append(current_time + pg::real(t, "segment time"));
        // The offset grows by the precomputed segment time, not by the last time the segment
        // returned.
        current_time += segment_times[i];
    }
    return nb::make_tuple(joints, times, positions);
}

// ---------------------------------------------------------------------------
// Validation and smoothing.

bool is_empty(nb::handle value) {
    // None counts as empty.
    if (value.is_none()) return true;
    const Py_ssize_t n = PyObject_Length(value.ptr());
    if (n >= 0) return n == 0;
    // Only a value without a length is judged by its truth.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return !pg::truthy(value);
}

// Each point must unpack to exactly three real numbers, named theta1 to theta3 in the errors.
ip::Vec3 read_angles(nb::handle point) {
    nb::object seq = unpack3(point);
    return {pg::real(fast_item(seq, 0), "theta1"), pg::real(fast_item(seq, 1), "theta2"),
            pg::real(fast_item(seq, 2), "theta3")};
}

nb::tuple validate_trajectory(nb::handle joint_trajectory, nb::handle max_joint_velocity,
                              nb::handle time_trajectory) {
    // An empty trajectory returns (False, [issue]) at once, before max_joint_velocity or the times
    // are looked at.
    if (is_empty(joint_trajectory)) {
        nb::list issues;
        issues.append("轨迹为空");
        return nb::make_tuple(false, issues);
    }
    std::vector<ip::Vec3> points;
    // A malformed point raises an error instead of being reported as an issue.
    for (nb::handle point : nb::iter(joint_trajectory)) points.push_back(read_angles(point));

    // None leaves the speed unchecked; any other value must be a finite real.
    const std::optional<double> limit = pg::finite_real_or_none(max_joint_velocity, "max_joint_velocity");
    // Every time is read, so that one that is not finite is reported also
    // where no speed is checked.
    std::vector<double> times;
    if (!is_empty(time_trajectory))
        for (nb::handle t : nb::iter(time_trajectory)) times.push_back(pg::real(t, "time_trajectory"));
    nb::list issues;
    // The trajectory is valid exactly when the kernel reports no issues.
    for (const std::string& issue : ip::trajectory_issues(points, limit, times)) issues.append(issue);
    return nb::make_tuple(nb::len(issues) == 0, issues);
}

nb::object smooth_trajectory(nb::handle joint_trajectory, nb::handle smoothing_factor) {
    const Py_ssize_t m = pg::length(joint_trajectory, "joint_trajectory", "a sequence of points");
    // Fewer than three points are returned as the same object, and smoothing_factor is not even
    // checked then. Two points come back untouched.
    if (m < 3) return nb::borrow(joint_trajectory);
    const double f = pg::finite_real(smoothing_factor, "smoothing_factor");

    std::vector<nb::object> items;
    std::vector<ip::Vec3> points;
    for (Py_ssize_t i = 0; i < m; ++i) {
        // The original items are kept, so the first and last of the output are the caller's own
        // objects.
        nb::object item = nb::steal(PySequence_GetItem(joint_trajectory.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        // Each point must be a one-dimensional array of three finite angles, and the error text
        // names its index.
        const pg::FloatArray a(item, "joint_trajectory");
        if (a.ndim() != 1 || a.size() != 3)
            pg::raise(PyExc_ValueError, "point " + std::to_string(i) +
                                        " of joint_trajectory must hold three joint angles");
        pg::require_finite_elements(a, "joint_trajectory");
        points.emplace_back(a.flat(0), a.flat(1), a.flat(2));
        items.push_back(std::move(item));
    }
    nb::list out;
    out.append(items.front());
    // Only interior points are smoothed, and each comes back as a new list of floats between the
    // untouched end points.
    for (const ip::Vec3& p : ip::smooth_interior(points, f)) out.append(float_list(p));
    out.append(items.back());
    return out;
}

// ---------------------------------------------------------------------------
// Loading: binding vh_ik.

// True when the bare name vh_kinematic would load the very extension file that
// the package holds as hand.velmoranhand.vh_kinematic. An extension module
// cannot be initialised twice in one process, so that one is taken by its
// package name instead.
bool bare_name_is_package_module(const std::string& package_name) {
    nb::object sys = nb::module_::import_("sys");
    // A module already loaded under the bare name is what a bare import returns, so the file
    // comparison is skipped.
    if (nb::cast<bool>(sys.attr("modules").attr("__contains__")("vh_kinematic"))) return false;
    nb::object util = nb::module_::import_("importlib.util");
    nb::object path = nb::module_::import_("os.path");
    nb::object bare = util.attr("find_spec")("vh_kinematic");
    // Without a spec or an origin, such as for a module that is not on the path or is not
    // file-based, no file can be compared, and the answer is false.
    if (bare.is_none() || bare.attr("origin").is_none()) return false;
    nb::object own = util.attr("find_spec")(package_name);
    if (own.is_none() || own.attr("origin").is_none()) return false;
    nb::object bare_file = path.attr("realpath")(bare.attr("origin"));
    // The origins are compared after resolving links, so two routes to one file count as the same.
    return bare_file.equal(path.attr("realpath")(own.attr("origin")));
}

// `from <module> import vh_ik`; nullopt when that raises ImportError.
std::optional<nb::object> import_ik(const std::string& module) {
    try {
        return pg::from_import(module.c_str(), "vh_ik");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return std::nullopt;
    }
}

void bind_ik(nb::module_ m) {
    // A missing or non-string __package__ falls back to hand.velmoranhand.
    nb::object package_attr = pg::attr_or(m, "__package__", nb::none());
    std::string package = nb::isinstance<nb::str>(package_attr) ? nb::cast<std::string>(package_attr) : "";
    if (package.empty()) package = "hand.velmoranhand";
    const std::string package_name = package + ".vh_kinematic";

    std::optional<nb::object> ik;
    bool from_package = false;
    try {
        from_package = bare_name_is_package_module(package_name);
    } catch (nb::python_error& e) {
        // A module entry without __spec__ cannot be located; the imports below decide.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_ImportError)) throw;
    }
    // The bare name is tried first, unless it would load the package's own file a second time.
    if (!from_package) ik = import_ik("vh_kinematic");
    if (!ik) {
        ik = import_ik(package_name);
        // Even when the package import also fails, from_package is already true here, but the
        // error below ends the binding before that matters.
        from_package = true;
    }
    if (!ik) {
        pg::Logger(m.attr("logger")).info("错误：无法导入vh_kinematic模块");
        // The failure is logged, then raised as ImportError, which makes importing this module
        // fail.
        pg::raise(PyExc_ImportError, "错误：无法导入vh_kinematic模块");
    }
    // vh_ik is set on the module, where IkSolver and callers find it.
    m.attr("vh_ik") = *ik;
    // Only the package's own native function is solved in place.
    if (from_package && pg::type_name(*ik) == "nb_func") g_native_ik = ik->inc_ref().ptr();
}

// ---------------------------------------------------------------------------
// The demonstration program.


// format(value, format_spec), as an f-string field formats it.
std::string formatted(nb::handle value, const char* format_spec) {
    // PyObject_Format with ".2f" turns 3.14159 into "3.14".
    PyObject* text = PyObject_Format(value.ptr(), nb::str(format_spec).ptr());
    if (!text) throw nb::python_error();
    return nb::cast<std::string>(nb::steal<nb::str>(text));
}

// Indexing with -1 raises IndexError on an empty list, for example when every inverse solution of
// a path failed.
nb::object last(nb::handle list) { return list.attr("__getitem__")(-1); }

nb::list int_list(std::initializer_list<int> values) {
    nb::list list;
    for (int v : values) list.append(v);
    return list;
}

// Runs the six functions on fixed values, reporting through the module's
// logger at INFO, and leaves every value on the module.
void demonstrate(nb::module_ m) {
    // Functions are looked up on the module by name, so rebound versions are the ones
    // demonstrated.
    nb::object log_object = m.attr("logger");
    const pg::Logger log(log_object);
    auto say = [&](const std::string& text) { log.info(text); };
    auto fn = [&](const char* name) { return pg::lookup(m, name); };
    nb::object np = m.attr("np");

    say("=== 直线插补测试 ===");
    nb::list start_pos = int_list({20, -10, 40});
    nb::list end_pos = int_list({30, 10, 50});
    m.attr("start_pos") = start_pos;
    m.attr("end_pos") = end_pos;
    // A 20-point line between the two points, at the default max_velocity of 10.0.
    nb::tuple linear = nb::cast<nb::tuple>(fn("vh_linear_interpolation")(start_pos, end_pos, "num_points"_a = 20));
    nb::object joint_traj = linear[0], time_traj = linear[1];
    m.attr("joint_traj") = joint_traj;
    m.attr("time_traj") = time_traj;
    m.attr("pos_traj") = linear[2];
    say("起始位置: " + pg::str_of(start_pos));
    say("目标位置: " + pg::str_of(end_pos));
    say("轨迹点数: " + std::to_string(nb::len(joint_traj)));
    say("总时间: " + formatted(last(time_traj), ".2f") + " 秒");

    nb::tuple verdict = nb::cast<nb::tuple>(fn("validate_trajectory")(
        joint_traj, "max_joint_velocity"_a = 2.0, "time_trajectory"_a = time_traj));
    m.attr("is_valid") = verdict[0];
    m.attr("issues") = verdict[1];
    // The verdict's first item is tested for truth, so any truthy value counts as a pass.
    if (nb::cast<bool>(nb::bool_(verdict[0]))) {
        say("轨迹验证通过");
    } else {
        say("轨迹验证失败:");
        for (nb::handle issue : nb::iter(verdict[1])) {
            // Each issue in turn is stored on the module, so the last one stays.
            m.attr("issue") = issue;
            say("  - " + pg::str_of(issue));
        }
    }

    say("\n=== 圆弧插补测试 ===");
    nb::list center = int_list({25, 0, 45});
    nb::object radius = nb::int_(15);
    nb::object pi = np.attr("pi");
    // The angles are computed with numpy's pi as Python objects, giving -π/4 and π/4, which show
    // as -45.0° and 45.0°.
    nb::object start_angle = -pi / nb::int_(4);
    nb::object end_angle = pi / nb::int_(4);
    m.attr("center") = center;
    m.attr("radius") = radius;
    m.attr("start_angle") = start_angle;
    m.attr("end_angle") = end_angle;
    nb::tuple circle = nb::cast<nb::tuple>(
        fn("vh_circular_interpolation")(center, radius, start_angle, end_angle, "num_points"_a = 20));
    m.attr("joint_traj_circle") = circle[0];
    m.attr("time_traj_circle") = circle[1];
    m.attr("pos_traj_circle") = circle[2];
    say("圆心: " + pg::str_of(center));
    say("半径: " + pg::str_of(radius) + " mm");
    say("角度范围: " + formatted(np.attr("rad2deg")(start_angle), ".1f") + "° 到 " +
        formatted(np.attr("rad2deg")(end_angle), ".1f") + "°");
    say("轨迹点数: " + std::to_string(nb::len(nb::object(circle[0]))));
    say("总时间: " + formatted(last(circle[1]), ".2f") + " 秒");

    say("\n=== 样条插补测试 ===");
    nb::list waypoints;
    waypoints.append(int_list({20, -10, 40}));
    waypoints.append(int_list({30, 0, 45}));
    waypoints.append(int_list({40, 10, 50}));
    m.attr("waypoints") = waypoints;
    // Three waypoints give two segments of 15 samples each.
    nb::tuple spline = nb::cast<nb::tuple>(fn("vh_spline_interpolation")(waypoints, "num_points_per_segment"_a = 15));
    m.attr("joint_traj_spline") = spline[0];
    m.attr("time_traj_spline") = spline[1];
    m.attr("pos_traj_spline") = spline[2];
    say("路径点: " + pg::str_of(waypoints));
    say("轨迹点数: " + std::to_string(nb::len(nb::object(spline[0]))));
    say("总时间: " + formatted(last(spline[1]), ".2f") + " 秒");

    say("\n=== 速度规划插补测试 ===");
    nb::tuple profile = nb::cast<nb::tuple>(fn("vh_velocity_profile_interpolation")(
        start_pos, end_pos, "num_points"_a = 30, "max_velocity"_a = 15.0, "acceleration"_a = 8.0));
    m.attr("joint_traj_vel") = profile[0];
    m.attr("time_traj_vel") = profile[1];
    m.attr("pos_traj_vel") = profile[2];
    m.attr("vel_traj") = profile[3];
    say("轨迹点数: " + std::to_string(nb::len(nb::object(profile[0]))));
    say("总时间: " + formatted(last(profile[1]), ".2f") + " 秒");
    // Python's max over the velocity list, which raises on an empty list.
    nb::object max_speed = nb::module_::import_("builtins").attr("max")(profile[3]);
    say("最大速度: " + formatted(max_speed, ".2f") + " mm/s");

    say("\n=== 轨迹平滑测试 ===");
    // Only the line's joints are smoothed; the two counts logged after it compare input and output
    // lengths.
    nb::object smoothed = fn("smooth_trajectory")(joint_traj, "smoothing_factor"_a = 0.2);
    m.attr("smoothed_traj") = smoothed;
    say("原始轨迹点数: " + std::to_string(nb::len(joint_traj)));
    say("平滑轨迹点数: " + std::to_string(nb::len(smoothed)));
}

// ---------------------------------------------------------------------------
// Docstrings.

constexpr const char* kLinearDoc =
    "直线插补函数，计算从起始位置到目标位置的直线路径上的关节角度\n\n"
    "参数:\n"
    "    start_pos: 起始位置 [x, y, z] (mm)\n"
    "    end_pos: 目标位置 [x, y, z] (mm)\n"
    "    num_points: 插补点数\n"
    "    max_velocity: 最大速度 (mm/s)\n\n"
    "返回:\n"
    "    joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)\n"
    "    time_trajectory: 时间轨迹 (s)\n"
    "    position_trajectory: 位置轨迹 [[x, y, z], ...] (mm)";

constexpr const char* kCircularDoc =
    "圆弧插补函数，计算圆弧路径上的关节角度\n\n"
    "参数:\n"
    "    center: 圆心位置 [x, y, z] (mm)\n"
    "    radius: 半径 (mm)\n"
    "    start_angle: 起始角度 (rad)\n"
    "    end_angle: 结束角度 (rad)\n"
    "    num_points: 插补点数\n"
    "    max_velocity: 最大速度 (mm/s)\n\n"
    "返回:\n"
    "    joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)\n"
    "    time_trajectory: 时间轨迹 (s)\n"
    "    position_trajectory: 位置轨迹 [[x, y, z], ...] (mm)";

constexpr const char* kSplineDoc =
    "样条插补函数，通过多个路径点生成平滑轨迹\n\n"
    "参数:\n"
    "    waypoints: 路径点列表 [[x1, y1, z1], [x2, y2, z2], ...] (mm)\n"
    "    num_points_per_segment: 每段插补点数\n"
    "    max_velocity: 最大速度 (mm/s)\n\n"
    "返回:\n"
    "    joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)\n"
    "    time_trajectory: 时间轨迹 (s)\n"
    "    position_trajectory: 位置轨迹 [[x, y, z], ...] (mm)";

constexpr const char* kProfileDoc =
    "带速度规划的插补函数，包含加速、匀速、减速三个阶段\n\n"
    "参数:\n"
    "    start_pos: 起始位置 [x, y, z] (mm)\n"
    "    end_pos: 目标位置 [x, y, z] (mm)\n"
    "    num_points: 插补点数\n"
    "    max_velocity: 最大速度 (mm/s)\n"
    "    acceleration: 加速度 (mm/s²)\n\n"
    "返回:\n"
    "    joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)\n"
    "    time_trajectory: 时间轨迹 (s)\n"
    "    position_trajectory: 位置轨迹 [[x, y, z], ...] (mm)\n"
    "    velocity_trajectory: 速度轨迹 (mm/s)";

constexpr const char* kValidateDoc =
    "验证关节轨迹的合理性\n\n"
    "参数:\n"
    "    joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)\n"
    "    max_joint_velocity: 最大关节角速度 (rad/s)\n"
    "    time_trajectory: 时间轨迹，用于计算实际角速度\n\n"
    "返回:\n"
    "    is_valid: 轨迹是否有效\n"
    "    issues: 问题列表";

constexpr const char* kSmoothDoc =
    "对关节轨迹进行平滑处理\n\n"
    "参数:\n"
    "    joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)\n"
    "    smoothing_factor: 平滑因子 (0-1)，值越大越平滑\n\n"
    "返回:\n"
    "    smoothed_trajectory: 平滑后的轨迹";

// The console program: the report goes through the module's logger, which has
// no handler of its own, so the program shows INFO lines on standard output
// first. A host that has configured logging already keeps its configuration
// (basicConfig does nothing then).
void run_program(nb::module_ m) {
    nb::object logging = m.attr("logging");
    // "%(message)s" prints each record's text alone, on standard output rather than the default
    // standard error.
    logging.attr("basicConfig")("level"_a = logging.attr("INFO"), "format"_a = "%(message)s",
                                "stream"_a = m.attr("sys").attr("stdout"));
    demonstrate(m);
}

}  // namespace

NB_MODULE(vh_interpolation, m) {
    // Set first, because every helper finds the logger, vh_ik and the generators through it.
    g_module = m.ptr();
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("os") = nb::module_::import_("os");
    m.attr("logging") = nb::module_::import_("logging");
    // The logger is named after the module's own __name__, so a host can configure it by that
    // name.
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    // The search path is the host's: the package folder is not put on it (the
    // bare names of the package's modules would shadow the host's own), so the
    // kinematics module is found by its bare name only where the host put it.
    nb::object path = m.attr("os").attr("path");
    nb::object file = pg::attr_or(m, "__file__", nb::none());
    // current_dir is set only when the module has a __file__.
    if (!file.is_none()) m.attr("current_dir") = path.attr("dirname")(path.attr("abspath")(file));
    // Bound before any function is defined, so a failed import leaves no half-built module.
    bind_ik(m);

    // Each nb::sig writes out the defaults of its function, and these must match the
    // pg::arg_default values next to them.
    m.def("vh_linear_interpolation", &vh_linear_interpolation, pg::arg("start_pos"), pg::arg("end_pos"),
          pg::arg_default("num_points", 50), pg::arg_default("max_velocity", 10.0),
          nb::sig("def vh_linear_interpolation(start_pos, end_pos, num_points=50, max_velocity=10.0)"
                  " -> tuple[list, list, list]"),
          kLinearDoc);
    m.def("vh_circular_interpolation", &vh_circular_interpolation, pg::arg("center"), pg::arg("radius"),
          pg::arg("start_angle"), pg::arg("end_angle"), pg::arg_default("num_points", 50),
          pg::arg_default("max_velocity", 10.0),
          nb::sig("def vh_circular_interpolation(center, radius, start_angle, end_angle, num_points=50,"
                  " max_velocity=10.0) -> tuple[list, list, list]"),
          kCircularDoc);
    m.def("vh_spline_interpolation", &vh_spline_interpolation, pg::arg("waypoints"),
          pg::arg_default("num_points_per_segment", 20), pg::arg_default("max_velocity", 10.0),
          nb::sig("def vh_spline_interpolation(waypoints, num_points_per_segment=20, max_velocity=10.0)"
                  " -> tuple[list, list, list]"),
          kSplineDoc);
    m.def("vh_velocity_profile_interpolation", &vh_velocity_profile_interpolation, pg::arg("start_pos"),
          pg::arg("end_pos"), pg::arg_default("num_points", 50), pg::arg_default("max_velocity", 10.0),
          pg::arg_default("acceleration", 5.0),
          nb::sig("def vh_velocity_profile_interpolation(start_pos, end_pos, num_points=50, max_velocity=10.0,"
                  " acceleration=5.0) -> tuple[list, list, list, list]"),
          kProfileDoc);
    // Both optional arguments default to None, which skips the speed check and the times.
    m.def("validate_trajectory", &validate_trajectory, pg::arg("joint_trajectory"),
          pg::opt("max_joint_velocity"), pg::opt("time_trajectory"),
          nb::sig("def validate_trajectory(joint_trajectory, max_joint_velocity=None, time_trajectory=None)"
                  " -> tuple[bool, list[str]]"),
          kValidateDoc);
    m.def("smooth_trajectory", &smooth_trajectory, pg::arg("joint_trajectory"),
          pg::arg_default("smoothing_factor", 0.1),
          nb::sig("def smooth_trajectory(joint_trajectory, smoothing_factor=0.1) -> list"), kSmoothDoc);
    // The lambda captures the module, so main always runs against this module's current
    // attributes.
    m.def("main", [m]() { run_program(m); },
          "Runs the demonstration: a line, its validation, an arc, a path through three waypoints, "
          "a velocity-profiled line and the smoothing of the line, reported through the module's logger, "
          "which shows on the console unless the host has configured logging already.");
}
