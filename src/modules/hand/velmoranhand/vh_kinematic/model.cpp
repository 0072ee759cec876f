// vh_kinematic/model.cpp: VH_ModifiedKinematics. Its parameters live in C++;
// forward kinematics, Jacobians, the damped least-squares inverse and the
// admittance steps run on the kernels, or through the object's own methods
// when a subclass may have overridden them.
#include "vh_kinematic/model.hpp"

#include "vh_kinematic/array_io.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace hand::vh_kinematic {

using namespace nb::literals;

namespace {

// One Denavit-Hartenberg parameter array: its values and whether it was made
// from integers (it then reads back as an integer array).
struct Param {
    // Values are kept as doubles whatever dtype they came from, and integer selects the int64
    // dtype used when param_array reads them back.
    std::vector<double> values;
    bool integer = false;
};

// The state of one Python VH_ModifiedKinematics object, and every method reads it afresh. L1 keeps
// the object as set for reading back, while L1_value is the number chain() uses.
struct Model {
    int joints_num = 4;
    nb::object L1 = nb::int_(14), L2 = nb::float_(vh::kL2), L3 = nb::float_(vh::kL3), L4 = nb::float_(vh::kL4);
    double L1_value = vh::kL1;
    Param a{{0.0, vh::kL2, vh::kL3, vh::kL4}, false};
    Param alpha{{0.0, std::numbers::pi / 2, 0.0, 0.0}, false};
    // Offsets start as integer zeros, so _theta_offset and _d read back as int64 arrays until
    // set_mdh_params replaces them.
    Param theta_offset{{0, 0, 0, 0}, true};
    Param d{{0, 0, 0, 0}, true};
    vh::Mat4 tool = vh::finger_chain().tool;
    bool tool_integer = true;
    nb::object joint_limit_params;

    // The table also lists joint5 and joint6, but joint_limit and apply_joint_limits look up only
    // joint1 through jointN for N joints.
    Model() {
        nb::dict limits;
        limits["joint1"] = nb::make_tuple(-2.618, 2.618);
        limits["joint2"] = nb::make_tuple(0, 3.14);
        limits["joint3"] = nb::make_tuple(-2.967, 0);
        limits["joint4"] = nb::make_tuple(-1.745, 1.745);
        limits["joint5"] = nb::make_tuple(-1.22, 1.22);
        limits["joint6"] = nb::make_tuple(-2.0944, 2.0944);
        joint_limit_params = limits;
    }

    // The chain as the attributes describe it now; IndexError where an array
    // is shorter than joints_num, as reading the missing entry would be.
    vh::Chain chain() const {
        vh::Chain c;
        c.n = joints_num;
        c.L1 = L1_value;
        c.tool = tool;
        // The four parameter arrays and their chain fields are walked in parallel, in the same
        // order, so each array lands in its own field.
        const Param* params[4] = {&a, &alpha, &theta_offset, &d};
        std::array<double, vh::kMaxJoints>* targets[4] = {&c.a, &c.alpha, &c.theta_offset, &c.d};
        for (int p = 0; p < 4; ++p) {
            const auto size = static_cast<int>(params[p]->values.size());
            // The message copies numpy's wording. With a of three values and joints_num 4 it reads
            // "index 3 is out of bounds for axis 0 with size 3".
            if (size < joints_num)
                pg::raise(PyExc_IndexError, "index " + std::to_string(size) + " is out of bounds for axis 0 with size " +
                                            std::to_string(size));
            // Only the first joints_num entries are copied and longer arrays are cut. This stays
            // within kMaxJoints because every setter of joints_num passes check_joint_count.
            std::copy_n(params[p]->values.begin(), joints_num, targets[p]->begin());
        }
        return c;
    }
};

// Both bounds are inclusive, so zero joints is accepted.
void check_joint_count(Py_ssize_t n) {
    if (n < 0 || n > vh::kMaxJoints)
        pg::raise(PyExc_ValueError, "a finger chain holds 0 to " + std::to_string(vh::kMaxJoints) + " joints, not " +
                                    std::to_string(n));
}

// At least joints_num angles, in C order; further entries are ignored.
std::vector<double> read_angles(const Model& m, nb::handle angle, const char* arg, bool flatten) {
    // With flatten set, any shape is read entry by entry; without it, only a 1-D sequence is
    // accepted. All entries are returned, including any beyond joints_num.
    const pg::FloatArray q = flatten ? read_doubles(angle, arg) : read_vector(angle, arg);
    if (q.size() < m.joints_num)
        pg::raise(PyExc_IndexError, "index " + std::to_string(q.size()) + " is out of bounds for axis 0 with size " +
                                    std::to_string(q.size()));
    return q.to_vector();
}

Param read_param(nb::handle value, const char* arg) {
    // The dtype is inspected before conversion, since a float64 copy would no longer show whether
    // the input was integer.
    nb::object array = as_numpy(value);
    pg::FloatArray::require_numbers(reinterpret_cast<PyArrayObject*>(array.ptr()), arg, pg::Cast::safe);
    const std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    if (nb::cast<int>(array.attr("ndim")) != 1 || !(kind == "i" || kind == "u" || kind == "b" || kind == "f"))
        pg::raise(PyExc_ValueError, std::string(arg) + " must be a one-dimensional sequence of numbers");
    Param p;
    // Bool and unsigned count as integer, so [True, False] reads back as int64 [1, 0], while [0,
    // 1.5] has kind f and reads back as float64.
    p.integer = kind != "f";
    // The argument is converted a second time, here to float64, to get the values; the first
    // conversion served only to check the dtype.
    p.values = read_doubles(value, arg).to_vector();
    return p;
}

nb::object param_array(const Param& p) {
    const auto n = static_cast<Py_ssize_t>(p.values.size());
    nb::object array;
    if (p.integer) {
        std::int64_t* out = nullptr;
        array = pg::new_array<std::int64_t>({n}, &out);
        // Each value came from an integer array, so the cast back to int64 truncates nothing for
        // values a double holds exactly.
        for (std::size_t i = 0; i < p.values.size(); ++i) out[i] = static_cast<std::int64_t>(p.values[i]);
    } else {
        array = vector_array(p.values.data(), n);
    }
    // The model reads its arrays on every call; a copy handed out is read-only
    // so that writing into it fails loudly instead of changing nothing.
    array.attr("setflags")("write"_a = false);
    return array;
}

nb::object tool_array(const Model& m) {
    Param p;
    p.integer = m.tool_integer;
    p.values.resize(16);
    // Values are copied row-major so that reshape(4, 4) restores the same layout as m.tool.
    Eigen::Map<Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(p.values.data()) = m.tool;
    return param_array(p).attr("reshape")(4, 4);
}

void set_tool(Model& m, nb::handle value) {
    nb::object array = as_numpy(value);
    // The shape must be exactly (4, 4). A 4x5 array is refused here even though read_matrix alone
    // would take its leading block.
    if (array.attr("shape").not_equal(nb::make_tuple(4, 4))) pg::raise(PyExc_ValueError, "T_tool must be a 4x4 matrix");
    // The flattened array is passed only to check its dtype and learn the integer flag. The model
    // changes only after every check has passed.
    const Param p = read_param(array.attr("reshape")(-1), "T_tool");
    m.tool = read_matrix<4, 4>(array, "T_tool");
    m.tool_integer = p.integer;
}

void set_mdh_params(Model& m, nb::handle a, nb::handle alpha, nb::handle theta_offset, nb::handle d) {
    // All four arrays are read before any is stored, so a bad argument leaves the model unchanged.
    Param pa = read_param(a, "a"), palpha = read_param(alpha, "alpha");
    Param poffset = read_param(theta_offset, "theta_offset"), pd = read_param(d, "d");
    // Only a's length is checked and it sets joints_num; a shorter alpha, theta_offset or d raises
    // IndexError later, when chain() runs.
    check_joint_count(static_cast<Py_ssize_t>(pa.values.size()));
    m.a = std::move(pa);
    m.alpha = std::move(palpha);
    m.theta_offset = std::move(poffset);
    m.d = std::move(pd);
    m.joints_num = static_cast<int>(m.a.values.size());
}

nb::object translate(Model&, nb::handle xyz) {
    const pg::FloatArray v = read_doubles(xyz, "xyz");
    // Entries are taken flat whatever the shape, so [1, 2, 3] sets the last column to (1, 2, 3,
    // 1).
    if (v.size() < 3) pg::raise(PyExc_IndexError, "xyz must hold at least three numbers");
    vh::Mat4 T = vh::Mat4::Identity();
    T.topRightCorner<3, 1>() << v.flat(0), v.flat(1), v.flat(2);
    return matrix_array(T);
}

nb::object rotation(Model&, nb::handle axis, nb::handle radian) {
    const double angle = pg::real(radian, "radian");
    const double c = std::cos(angle), s = std::sin(angle);
    vh::Mat4 T = vh::Mat4::Identity();
    std::string name;
    // Anything that is not a str, or any name other than x, y or z, leaves T as the identity. For
    // 'z' and pi/2 the top-left block is [[c, -1], [1, c]], where c = cos(pi/2), about 6e-17.
    if (PyUnicode_Check(axis.ptr())) name = pg::str_of(axis);
    if (name == "x") {
        T.block<2, 2>(1, 1) << c, -s, s, c;
    } else if (name == "y") {
        T(0, 0) = c, T(0, 2) = s, T(2, 0) = -s, T(2, 2) = c;
    } else if (name == "z") {
        T.block<2, 2>(0, 0) << c, -s, s, c;
    }
    return matrix_array(T);
}

double normalize_angle(Model&, nb::handle angle) {
    const double value = pg::real(angle, "angle");
    return translate_errors([&] { return vh::normalize_angle(value); });
}

// ---------------------------------------------------------------------------
// Methods built on other methods of the model. For the class itself they run
// straight on the kernels; for a subclass they call the object's own methods,
// so that its overrides take part as they would in a Python class.

PyTypeObject* g_model_type = nullptr;

// The type test is exact, so any subclass takes the method path, even one that overrides nothing.
bool overridable(nb::handle self) { return Py_TYPE(self.ptr()) != g_model_type; }

// The functions take self as a bare handle, so the type is checked here before the Model storage
// is reached.
Model& model_of(nb::handle self) {
    if (!nb::isinstance<Model>(self)) pg::raise_type(self, "self", "a VH_ModifiedKinematics instance");
    return *nb::inst_ptr<Model>(self);
}

std::vector<double> normalized(std::vector<double> values) {
    // The lambda returns 0 only so that translate_errors has a value type; a kernel error becomes
    // ValueError or IndexError.
    translate_errors([&] {
        for (double& v : values) v = vh::normalize_angle(v);
        return 0;
    });
    return values;
}

nb::object normalize_joints(nb::handle self, nb::handle joints) {
    // Called only for its type check on self.
    model_of(self);
    // A one-dimensional float64 or int64 array is read where it lies: the
    // same numbers as its list of scalars, without making one.
    if (!overridable(self)) {
        if (auto q = pg::FloatArray::in_place(joints); q && q->ndim() == 1) {
            const std::vector<double> out = normalized(q->to_vector());
            return vector_array(out.data(), static_cast<Py_ssize_t>(out.size()));
        }
    }
    // This is list(joints), so any iterable is accepted. A 2-D input yields rows, which
    // read_vector refuses on the class path.
    nb::object items = nb::steal(PySequence_List(joints.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    if (overridable(self)) {
        nb::list out;
        // Each element goes through the object's normalize_angle, and asanyarray keeps whatever
        // dtype the override returns.
        for (nb::handle angle : items) out.append(self.attr("normalize_angle")(angle));
        return as_numpy(out);
    }
    const std::vector<double> out = normalized(read_vector(items, "joints").to_vector());
    return vector_array(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Python's own str of a float, so 3.0 gives "3.0" and NaN gives "nan".
std::string float_text(double v) { return pg::str_of(nb::float_(v)); }

// A joint limit of the table; NaN would make every comparison with it false
// and so let every angle pass.
double limit_value(nb::handle pair, int k, const char* what) {
    // Uses Python indexing, so a list of two works as well as a tuple.
    const double value = pg::real(nb::object(pair[k]), what);
    if (std::isnan(value)) pg::raise(PyExc_ValueError, std::string(what) + " must not be NaN");
    return value;
}

// "Joint <name> out of limits: <angle> not in (<lower>, <upper>)", each limit
// as the table holds it; the limits are left out for a joint without an entry.
void log_out_of_limits(const nb::str& name, double angle, nb::handle pair) {
    // For example: "Joint joint1 out of limits: 3.0 not in (-2.618, 2.618)".
    std::string line = "Joint " + pg::str_of(name) + " out of limits: " + float_text(angle);
    if (pair.is_valid())
        line += " not in (" + pg::str_of(nb::object(pair[0])) + ", " + pg::str_of(nb::object(pair[1])) + ")";
    log_info(line);
}

bool joint_limit(nb::handle self, nb::handle joints) {
    Model& m = model_of(self);
    // The length must equal joints_num exactly, whereas the other methods accept extra entries.
    const Py_ssize_t count = pg::length(joints, "joints", "a sequence of angles");
    if (count != m.joints_num)
        pg::raise(PyExc_ValueError, "Expected " + std::to_string(m.joints_num) + " joint angles, got " +
                                    std::to_string(count) + ".");
    nb::object limits = m.joint_limit_params;
    // A joint that is not finite lies within no limit: it fails the check as
    // the first such joint, before any angle is normalised.
    const std::vector<double> raw = read_vector(joints, "joints").to_vector();
    for (int i = 0; i < m.joints_num; ++i) {
        const double angle = raw[static_cast<std::size_t>(i)];
        if (std::isfinite(angle)) continue;
        nb::str name(("joint" + std::to_string(i + 1)).c_str());
        // Only the table's __contains__ is used, so any mapping the setter accepted works.
        const bool listed = nb::cast<bool>(limits.attr("__contains__")(name));
        log_out_of_limits(name, angle, listed ? nb::object(limits[name]) : nb::object());
        return false;
    }
    std::vector<double> q;
    if (overridable(self)) {
        // On the subclass path, the override's output is what gets compared with the limits.
        q = read_vector(self.attr("normalize_joints")(joints), "normalize_joints()").to_vector();
        if (static_cast<int>(q.size()) < m.joints_num)
            pg::raise(PyExc_IndexError, "normalize_joints() returned too few angles");
    } else {
        q = normalized(raw);
    }
    for (int i = 0; i < m.joints_num; ++i) {
        nb::str name(("joint" + std::to_string(i + 1)).c_str());
        // A joint with no entry in the table is never checked.
        if (!nb::cast<bool>(limits.attr("__contains__")(name))) continue;
        nb::object pair = limits[name];
        const double angle = q[static_cast<std::size_t>(i)];
        // An override of normalize_joints that answers NaN fails the check too.
        if (!std::isfinite(angle) || angle < limit_value(pair, 0, "lower limit") ||
            angle > limit_value(pair, 1, "upper limit")) {
            log_out_of_limits(name, angle, pair);
            return false;
        }
    }
    return true;
}

nb::object tr2diff(Model&, nb::handle T1, nb::handle T2) {
    vh::Mat4 a = vh::Mat4::Identity(), b = vh::Mat4::Identity();
    // Only the top three rows are read and the bottom row stays [0, 0, 0, 1], so 3x4 inputs work.
    a.topRows<3>() = read_matrix<3, 4>(T1, "T1");
    b.topRows<3>() = read_matrix<3, 4>(T2, "T2");
    return vector_array(vh::tr2diff(a, b));
}

// A 6 x n flange Jacobian returned by the object's own mdh_jacobian0.
vh::Jacobian flange_jacobian_of(nb::handle J, int n) {
    // Only the leading 6 x n block is kept; extra rows or columns are ignored.
    const pg::FloatArray d = read_doubles(J, "mdh_jacobian0()");
    if (d.ndim() != 2 || d.shape(0) < 6 || d.shape(1) < n)
        pg::raise(PyExc_ValueError, "mdh_jacobian0() must return a 6 x joints_num matrix");
    vh::Jacobian out(6, n);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < n; ++c) out(r, c) = d(r, c);
    return out;
}

// Forward kinematics of the model at `angle`.
struct Evaluated {
    vh::Chain chain;
    vh::ChainPose pose;
};

Evaluated evaluate(const Model& m, nb::handle angle) {
    // chain() runs before the angles are read, so a short parameter array is reported ahead of a
    // short angle.
    Evaluated e{m.chain(), {}};
    const std::vector<double> q = read_angles(m, angle, "angle", false);
    vh::forward(e.chain, q.data(), e.pose);
    return e;
}

// The chain evaluated by the object's own mdh_forward (pose, frames, links).
Evaluated evaluate_through(nb::handle self, const Model& m, nb::handle angle) {
    Evaluated e{m.chain(), {}};
    // Only positions 0, 1 and 2 of the returned sequence are read.
    nb::object r = self.attr("mdh_forward")(angle);
    e.pose.T = read_matrix<4, 4>(r[0], "mdh_forward() pose");
    nb::object frames = r[1], links = r[2];
    if (nb::len(frames) < static_cast<std::size_t>(e.chain.n) || nb::len(links) < static_cast<std::size_t>(e.chain.n))
        pg::raise(PyExc_IndexError, "mdh_forward() returned too few frames");
    for (int k = 0; k < e.chain.n; ++k) {
        const auto K = static_cast<std::size_t>(k);
        e.pose.frames[K] = read_matrix<4, 4>(frames[k], "mdh_forward() frame");
        e.pose.links[K] = read_matrix<4, 4>(links[k], "mdh_forward() link");
    }
    return e;
}

nb::tuple forward_result(const Evaluated& e, const vh::Mat4& T) {
    const int n = e.chain.n;
    nb::object frames = nb::steal(PyList_New(n)), links = nb::steal(PyList_New(n));
    if (!frames.is_valid() || !links.is_valid()) throw nb::python_error();
    for (int k = 0; k < n; ++k) {
        const auto K = static_cast<std::size_t>(k);
        // PyList_SetItem takes over the reference released from each new array.
        PyList_SetItem(frames.ptr(), k, matrix_array(e.pose.frames[K]).release().ptr());
        PyList_SetItem(links.ptr(), k, matrix_array(e.pose.links[K]).release().ptr());
    }
    return nb::make_tuple(matrix_array(T), frames, links);
}

nb::tuple mdh_forward(nb::handle self, nb::handle angle) {
    // Always runs on the kernel, since this is the method a subclass would override.
    const Evaluated e = evaluate(model_of(self), angle);
    return forward_result(e, e.pose.T);
}

nb::tuple mdh_forward_with_tool(nb::handle self, nb::handle angle) {
    Model& m = model_of(self);
    if (overridable(self)) {
        nb::object r = self.attr("mdh_forward")(angle);
        const vh::Mat4 T = read_matrix<4, 4>(r[0], "mdh_forward() pose");
        // The override's pose is multiplied by the tool on the right, and its frames and links are
        // passed through as returned.
        return nb::make_tuple(matrix_array(T * m.tool), r[1], r[2]);
    }
    const Evaluated e = evaluate(m, angle);
    return forward_result(e, e.pose.T * e.chain.tool);
}

Evaluated evaluate_for(nb::handle self, nb::handle angle) {
    const Model& m = model_of(self);
    return overridable(self) ? evaluate_through(self, m, angle) : evaluate(m, angle);
}

nb::object mdh_jacobian0(nb::handle self, nb::handle angle) {
    const Evaluated e = evaluate_for(self, angle);
    return matrix_array(vh::flange_jacobian(e.chain, e.pose));
}

nb::object mdh_jacobian0_with_tool(nb::handle self, nb::handle angle) {
    Model& m = model_of(self);
    if (overridable(self)) {
        const Evaluated e = evaluate_through(self, m, angle);
        // On the subclass path, the object's mdh_forward and mdh_jacobian0 both take part.
        const vh::Jacobian flange = flange_jacobian_of(self.attr("mdh_jacobian0")(angle), e.chain.n);
        return matrix_array(vh::tool_jacobian(e.chain, e.pose, flange));
    }
    const Evaluated e = evaluate(m, angle);
    return matrix_array(vh::tool_jacobian(e.chain, e.pose, vh::flange_jacobian(e.chain, e.pose)));
}

// The iteration driven through the object's own methods.
struct MethodOps {
    nb::handle self;
    nb::object goal;
    vh::IkPoint point;
    int n;

    // Each call builds a new float64 array for the methods to receive.
    nb::object angles(const vh::JointVec& q) const { return vector_array(q); }

    vh::Vec3 error(const vh::JointVec& q) {
        const char* forward = point == vh::IkPoint::tool ? "mdh_forward_with_tool" : "mdh_forward";
        nb::object T = self.attr(forward)(angles(q))[0];
        // Only the position part of tr2diff, its first three values, drives the iteration.
        return first_three(read_doubles(self.attr("tr2diff")(T, goal), "tr2diff()"), "tr2diff()");
    }
    vh::Mat3 active_jacobian(const vh::JointVec& q) {
        const bool tool = point == vh::IkPoint::tool;
        const pg::FloatArray d = read_doubles(self.attr(tool ? "mdh_jacobian0_with_tool" : "mdh_jacobian0")(angles(q)),
                                              tool ? "mdh_jacobian0_with_tool()" : "mdh_jacobian0()");
        // Holds at most four columns; with fewer joints the missing columns stay zero.
        const Py_ssize_t cols = std::min<Py_ssize_t>(n, 4);
        if (d.ndim() != 2 || d.shape(0) < 3 || d.shape(1) < cols)
            pg::raise(PyExc_ValueError, "the Jacobian must have three rows and a column per joint");
        Eigen::Matrix<double, 3, 4> J = Eigen::Matrix<double, 3, 4>::Zero();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < cols; ++c) J(r, c) = d(r, c);
        // On the flange Jacobian, joint 4 is folded into joint 3 here; the tool Jacobian arrives
        // already folded. For example, columns (1, 0, 0) and (0.5, 0, 0) give (1.5, 0, 0).
        if (!tool && n >= 4) J.col(2) += J.col(3);
        return J.leftCols<3>();
    }
    vh::JointVec normalize(const vh::JointVec& q) {
        const pg::FloatArray d = read_doubles(self.attr("normalize_joints")(angles(q)), "normalize_joints()");
        if (d.size() < n) pg::raise(PyExc_IndexError, "normalize_joints() returned too few angles");
        vh::JointVec out(n);
        for (int i = 0; i < n; ++i) out[i] = d.flat(i);
        return out;
    }
};

// Runs the damped least-squares solver and logs its outcome.
nb::tuple inverse(nb::handle self, const vh::Mat4& goal, nb::handle ref, vh::IkPoint point, const char* title) {
    // Runs the solver and logs its outcome.
    const Model& m = model_of(self);
    const vh::Chain chain = m.chain();
    const bool has_start = !ref.is_none();
    std::vector<double> start;
    // The start is flattened, so any shape holding at least joints_num numbers is accepted.
    if (has_start) start = read_angles(m, ref, "ref", true);
    vh::IkResult r;
    if (overridable(self)) {
        // The 3x3 active Jacobian uses three joint columns, so fewer joints are refused up front.
        if (chain.n < 3) pg::raise(PyExc_IndexError, "the inverse kinematics needs at least three joints");
        // Without ref, iteration starts from all zeros.
        vh::JointVec q = vh::JointVec::Zero(chain.n);
        if (has_start) q = Eigen::Map<const vh::JointVec>(start.data(), chain.n);
        MethodOps ops{self, matrix_array(goal), point, chain.n};
        r = vh::dls_iterate(ops, chain.n, q);
    } else {
        // A null start lets dls_inverse choose its own start; kernel errors become Python errors.
        r = translate_errors([&] { return vh::dls_inverse(chain, goal, has_start ? start.data() : nullptr, point); });
    }
    if (r.success) {
        log_info(std::string(title) + ": Solution found within tolerance after " + std::to_string(r.passes) +
                 " iterations.");
    } else {
        log_info(std::string(title) + ": Maximum iterations reached, solution not found.");
    }
    return nb::make_tuple(nb::bool_(r.success), vector_array(r.q));
}

constexpr const char* kPlainTitle = "Modified DH Inverse Kinematics";
constexpr const char* kToolTitle = "Modified DH Inverse Kinematics with Tool";

nb::tuple mdh_inverse(nb::handle self, nb::handle T_goal, nb::handle ref) {
    return inverse(self, read_matrix<4, 4>(T_goal, "T_goal"), ref, vh::IkPoint::flange, kPlainTitle);
}

nb::object mdh_inverse_with_tool(nb::handle self, nb::handle T_goal, nb::handle ref) {
    const Model& m = model_of(self);
    const vh::Mat4 goal = read_matrix<4, 4>(T_goal, "T_goal");
    // A zero on U's diagonal marks the tool as singular, which is raised as numpy's LinAlgError
    // before any inverse is formed.
    const Eigen::PartialPivLU<vh::Mat4> lu(m.tool);
    const vh::Mat4& U = lu.matrixLU();
    if ((U.diagonal().array() == 0).any()) raise_singular();
    // The tool is removed from the right: flange target = T_goal * T_tool^-1.
    const vh::Mat4 flange_goal = goal * lu.inverse();
    // A subclass gets its own mdh_inverse with the flange target, so an override of it takes part.
    if (overridable(self)) return self.attr("mdh_inverse")(matrix_array(flange_goal), ref);
    return inverse(self, flange_goal, ref, vh::IkPoint::flange, kPlainTitle);
}

nb::tuple mdh_inverse_with_tool2(nb::handle self, nb::handle T_goal, nb::handle ref) {
    return inverse(self, read_matrix<4, 4>(T_goal, "T_goal"), ref, vh::IkPoint::tool, kToolTitle);
}

nb::object transform_to_pose(Model&, nb::handle T) {
    vh::Mat4 t = vh::Mat4::Identity();
    // Only the top three rows are read, as in tr2diff.
    t.topRows<3>() = read_matrix<3, 4>(T, "T");
    return vector_array(vh::transform_to_pose(t));
}

// Finite arguments can still overflow: an admittance step whose joint
// commands are not all finite is refused, not handed on.
void require_finite_commands(bool finite) {
    if (!finite) pg::raise(PyExc_ValueError, "the admittance step's joint commands are not finite");
}

bool all_finite(const std::array<double, 4>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// x_desired, x_dot_desired, B_d and K_d are accepted but never read. Inputs are checked in order,
// so the first bad one is reported.
nb::tuple cartesian_admittance_control(nb::handle self, nb::handle q_current, nb::handle q_dot_current,
                                       nb::handle F_ext, nb::handle /*x_desired*/, nb::handle /*x_dot_desired*/,
                                       nb::handle x_ddot_desired, nb::handle M_d, nb::handle /*B_d*/,
                                       nb::handle /*K_d*/, nb::handle dt) {
    const Model& m = model_of(self);
    const vh::Chain chain = m.chain();
    const std::vector<double> q_in = read_angles(m, q_current, "q_current", true);
    pg::require_finite_values(q_in, "q_current");
    const pg::FloatArray q_dot_array = read_doubles(q_dot_current, "q_dot_current");
    if (q_dot_array.size() < 3) pg::raise(PyExc_ValueError, "q_dot_current must hold at least three values");
    pg::require_finite_elements(q_dot_array, "q_dot_current");
    const std::vector<double> q_dot = q_dot_array.to_vector();
    const pg::FloatArray force_array = read_doubles(F_ext, "F_ext");
    // Length is checked before finiteness, so a two-value F_ext is refused for its length first.
    const vh::Vec3 force = first_three(force_array, "F_ext");
    pg::require_finite_elements(force_array, "F_ext");
    const pg::FloatArray x_ddot_array = read_doubles(x_ddot_desired, "x_ddot_desired");
    const vh::Vec3 x_ddot = first_three(x_ddot_array, "x_ddot_desired");
    pg::require_finite_elements(x_ddot_array, "x_ddot_desired");
    // Without M_d, the desired inertia is diag(2, 2, 2).
    vh::Mat3 M3 = vh::Vec3(2.0, 2.0, 2.0).asDiagonal();
    if (!M_d.is_none()) {
        M3 = read_matrix<3, 3>(M_d, "M_d");
        for (double v : M3.reshaped()) pg::finite(v, "M_d");
    }
    const double step_time = pg::finite_real(dt, "dt");

    vh::CartesianStep step;
    if (overridable(self)) {
        if (chain.n < 3) pg::raise(PyExc_IndexError, "the admittance step needs at least three joints");
        std::vector<double> q = q_in;
        // Joint 4 is set to joint 3 before evaluation, so [0.1, 0.2, 0.3, 0.9] becomes [0.1, 0.2,
        // 0.3, 0.3].
        if (q.size() > 3) q[3] = q[2];
        nb::object angles = vector_array(q.data(), static_cast<Py_ssize_t>(q.size()));
        // The flange pose comes from the object's mdh_forward with the tool appended on the right,
        // and is then turned into a pose by its _transform_to_pose.
        const vh::Mat4 T_flange = read_matrix<4, 4>(self.attr("mdh_forward")(angles)[0], "mdh_forward() pose");
        const pg::FloatArray pose = read_doubles(self.attr("_transform_to_pose")(matrix_array(T_flange * chain.tool)),
                                                   "_transform_to_pose()");
        if (pose.size() < 6) pg::raise(PyExc_ValueError, "_transform_to_pose() must return six values");
        const vh::Jacobian J = flange_jacobian_of(self.attr("mdh_jacobian0")(angles), chain.n);
        vh::Vec6 x_current;
        for (int i = 0; i < 6; ++i) x_current[i] = pose.flat(i);
        step = translate_errors([&] {
            return vh::cartesian_admittance(chain.n, T_flange, J, chain.tool, x_current, q.data(), q_dot.data(), force,
                                            x_ddot, M3, step_time);
        });
    } else {
        step = translate_errors([&] {
            return vh::cartesian_admittance(chain, q_in.data(), q_dot.data(), force, x_ddot, M3, step_time);
        });
    }
    // With a singular inertia the commands are not checked. The four lines still print, and
    // LinAlgError follows.
    if (!step.singular_inertia) require_finite_commands(step.q_cmd.allFinite() && step.q_dot_cmd.allFinite());
    // Captures numpy's print options as they stand at this call.
    const VectorPrinter printer;
    printer.print("F_ext_tool = ", {step.F_ext_tool.data(), 3});
    printer.print("F_ext_pos = ", {step.F_ext_pos.data(), 3});
    printer.print("x_current[0:3] = ", {step.x_current.data(), 3});
    printer.print("F_ext_radius = ", {step.F_ext_radius.data(), 3});
    if (step.singular_inertia) raise_singular();
    return nb::make_tuple(vector_array(step.q_cmd), vector_array(step.q_dot_cmd));
}

// F_ext[i] as a number, 0.0 when F_ext is shorter.
double force_component(nb::handle F_ext, Py_ssize_t length, Py_ssize_t i) {
    if (i >= length) return 0.0;
    nb::object item = nb::steal(PySequence_GetItem(F_ext.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    return pg::finite_real(item, "F_ext");
}

double gain(nb::handle gains, const char* key) {
    // PyObject_GetItem works on any mapping; a missing key raises KeyError here.
    nb::object value = nb::steal(PyObject_GetItem(gains.ptr(), nb::str(key).ptr()));
    if (!value.is_valid()) throw nb::python_error();
    return pg::finite_real(value, key);
}

// Forces with magnitude up to 0.01 produce no motion.
constexpr double kForceThreshold = 0.01;

// Built afresh at each call, so a caller cannot change the defaults.
nb::dict default_gains() {
    nb::dict gains;
    gains["kx"] = 0.001;
    gains["kz"] = 0.001;
    gains["damping"] = 0.1;
    return gains;
}

nb::tuple joint_admittance_control(Model&, nb::handle F_ext, nb::handle current_joints, nb::handle admittance_gains,
                                   nb::handle dt) {
    // None selects the defaults; any other object is used as the gains mapping.
    nb::object gains = admittance_gains.is_none() ? nb::object(default_gains()) : nb::borrow(admittance_gains);
    const Py_ssize_t length = PyObject_Length(F_ext.ptr());
    if (length < 0) throw nb::python_error();
    const double Fx = force_component(F_ext, length, 0);
    force_component(F_ext, length, 1);  // Fy takes no part in the law
    const double Fz = force_component(F_ext, length, 2);
    // The components the law does not read must be finite numbers too, where they are numbers.
    for (Py_ssize_t i = 3; i < length; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(F_ext.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        pg::require_finite_if_real(item, "F_ext");
    }
    // Any shape is read; the broadcast check below decides which are accepted.
    const pg::FloatArray joints = read_doubles(current_joints, "current_joints");
    pg::require_finite_elements(joints, "current_joints");
    const double step_time = pg::finite_real(dt, "dt");

    std::array<double, 4> velocities{0.0, 0.0, 0.0, 0.0};
    // Example: Fz 2 and kz 0.001 give v 0.002, so joint 2 gets 0.002 and joint 3 gets 0.01; with
    // dt 0.01 the increments are 2e-5 and 1e-4.
    if (std::abs(Fz) > kForceThreshold) {
        // Gains are looked up only when used, so a missing "kz" fails only once |Fz| passes the
        // threshold.
        const double v = gain(gains, "kz") * Fz;
        velocities[1] = v;
        velocities[2] = v * 5;  // joint 3 turns five times as fast as joint 2
    }
    // The x force moves joint 1 against its sign.
    if (std::abs(Fx) > kForceThreshold) velocities[0] = -gain(gains, "kx") * Fx;
    std::array<double, 4> increments{};
    // velocities[3] stays zero, so joint 4 never moves in this step.
    for (std::size_t i = 0; i < 4; ++i) increments[i] = velocities[i] * step_time;
    require_finite_commands(all_finite(increments));
    const VectorPrinter printer;
    // Both lines print before the joints are checked, so they appear even when the shape is
    // refused.
    printer.print("joint_velocities = ", velocities);
    printer.print("joint_velocities * dt = ", increments);

    // The joints broadcast against the four increments as numpy would add them.
    if (joints.size() != 4 && joints.size() != 1)
        pg::raise(PyExc_ValueError, "operands could not be broadcast together with shapes " + shape_text(joints) + " (4,)");
    std::array<double, 4> new_joints{};
    for (std::size_t i = 0; i < 4; ++i)
        new_joints[i] = joints.flat(joints.size() == 1 ? 0 : static_cast<Py_ssize_t>(i)) + increments[i];
    require_finite_commands(all_finite(new_joints));
    return nb::make_tuple(vector_array(new_joints.data(), 4), vector_array(velocities.data(), 4));
}

// Only the first min(joints_num, length) entries that have a table entry are clamped; the rest
// pass unchanged. For example, joint3 at 0.4 becomes 0.
nb::object apply_joint_limits(Model& m, nb::handle joints) {
    std::vector<double> limited = read_vector(joints, "joints").to_vector();
    pg::require_finite_values(limited, "joints");
    const int count = std::min(m.joints_num, static_cast<int>(limited.size()));
    nb::object limits = m.joint_limit_params;
    for (int i = 0; i < count; ++i) {
        nb::str name(("joint" + std::to_string(i + 1)).c_str());
        if (!nb::cast<bool>(limits.attr("__contains__")(name))) continue;
        nb::object pair = limits[name];
        const double lower = limit_value(pair, 0, "lower limit");
        const double upper = limit_value(pair, 1, "upper limit");
        double& v = limited[static_cast<std::size_t>(i)];
        if (v < lower) {
            v = lower;
        } else if (v > upper) {
            v = upper;
        }
    }
    return vector_array(limited.data(), static_cast<Py_ssize_t>(limited.size()));
}

}  // namespace

void expose_model(nb::module_& m) {
    nb::class_<Model>(m, "VH_ModifiedKinematics", "Modified Denavit-Hartenberg model of one velmoran finger.")
        .def(nb::init<>())
        .def_prop_rw(
            "joints_num", [](const Model& s) { return s.joints_num; },
            [](Model& s, nb::handle v) {
                // Out-of-range counts are refused before anything is stored.
                const std::int64_t n = pg::integer(v, "joints_num");
                check_joint_count(static_cast<Py_ssize_t>(n));
                s.joints_num = static_cast<int>(n);
            },
            pg::arg("value"))
        .def_prop_rw(
            "L1", [](const Model& s) { return s.L1; },
            [](Model& s, nb::handle v) {
                // The value is converted first, so a non-number is refused before either field
                // changes; L1_value is what chain() uses.
                s.L1_value = pg::real(v, "L1");
                s.L1 = nb::borrow(v);
            },
            pg::arg("value"))
        .def_prop_rw(
            "L2", [](const Model& s) { return s.L2; }, [](Model& s, nb::handle v) { s.L2 = nb::borrow(v); },
            pg::arg("value"))
        .def_prop_rw(
            "L3", [](const Model& s) { return s.L3; }, [](Model& s, nb::handle v) { s.L3 = nb::borrow(v); },
            pg::arg("value"))
        .def_prop_rw(
            "L4", [](const Model& s) { return s.L4; }, [](Model& s, nb::handle v) { s.L4 = nb::borrow(v); },
            pg::arg("value"))
        .def_prop_ro("_a", [](const Model& s) { return param_array(s.a); })
        .def_prop_ro("_alpha", [](const Model& s) { return param_array(s.alpha); })
        .def_prop_ro("_theta_offset", [](const Model& s) { return param_array(s.theta_offset); })
        .def_prop_ro("_d", [](const Model& s) { return param_array(s.d); })
        .def_prop_rw("T_tool", &tool_array, &set_tool, pg::arg("value"))
        .def_prop_rw(
            "joint_limit_params", [](const Model& s) { return s.joint_limit_params; },
            [](Model& s, nb::handle v) { s.joint_limit_params = pg::map(v, "joint_limit_params"); }, pg::arg("value"))
        .def("set_mdh_params", &set_mdh_params, pg::arg("a"), pg::arg("alpha"), pg::arg("theta_offset"), pg::arg("d"),
             "Replaces the link lengths, twists, joint offsets and link offsets.")
        .def("translate", &translate, pg::arg("xyz"), "Homogeneous translation by xyz[0:3].")
        .def("rotation", &rotation, pg::arg("axis"), pg::arg("radian"),
             "Homogeneous rotation about 'x', 'y' or 'z'; the identity for any other axis.")
        .def("normalize_angle", &normalize_angle, pg::arg("angle"), "The angle wrapped into [-pi, pi] by whole turns.")
        .def("normalize_joints", &normalize_joints, pg::arg("joints"),
             "normalize_angle of every joint angle, as a new array.")
        .def("joint_limit", &joint_limit, pg::arg("joints"),
             "True when every joint lies within its limits; logs the first that does not.")
        .def("tr2diff", &tr2diff, pg::arg("T1"), pg::arg("T2"),
             "Position difference and small-rotation vector from frame T1 to frame T2.")
        .def("mdh_forward", &mdh_forward, pg::arg("angle"),
             "Flange pose, poses of the joint frames and the per-joint transforms.")
        .def("mdh_forward_with_tool", &mdh_forward_with_tool, pg::arg("angle"),
             "Tool pose, poses of the joint frames and the per-joint transforms.")
        .def("mdh_jacobian0", &mdh_jacobian0, pg::arg("angle"), "Geometric Jacobian (6 x n) of the flange origin.")
        .def("mdh_jacobian0_with_tool", &mdh_jacobian0_with_tool, pg::arg("angle"),
             "Geometric Jacobian of the tool point with joint 4 folded into joint 3.")
        .def("mdh_inverse", &mdh_inverse, pg::arg("T_goal"), pg::opt("ref"),
             "(success, q) bringing the flange origin to the position of T_goal.")
        .def("mdh_inverse_with_tool", &mdh_inverse_with_tool, pg::arg("T_goal"), pg::opt("ref"),
             "(success, q) bringing the flange to the flange target T_goal * T_tool^-1.")
        .def("mdh_inverse_with_tool2", &mdh_inverse_with_tool2, pg::arg("T_goal"), pg::opt("ref"),
             "(success, q) bringing the tool point to the position of T_goal.")
        .def("cartesian_admittance_control", &cartesian_admittance_control, pg::arg("q_current"),
             pg::arg("q_dot_current"), pg::arg("F_ext"), pg::arg("x_desired"), pg::arg("x_dot_desired"),
             pg::arg("x_ddot_desired"), pg::opt("M_d"), pg::opt("B_d"), pg::opt("K_d"), pg::arg_default("dt", 0.001),
             "One Cartesian admittance step of the tool point: (q_cmd, q_dot_cmd).")
        .def("_transform_to_pose", &transform_to_pose, pg::arg("T"),
             "Pose vector [x, y, z, rx, ry, rz] of a homogeneous transform.")
        .def("joint_admittance_control", &joint_admittance_control, pg::arg("F_ext"), pg::arg("current_joints"),
             pg::opt("admittance_gains"), pg::arg_default("dt", 0.01),
             "One joint admittance step: (new_joints, joint_velocities).")
        .def("apply_joint_limits", &apply_joint_limits, pg::arg("joints"),
             "A copy of the joint angles clamped into the joint limits.");
    // Recorded after the class exists; overridable compares each object's exact type against it.
    g_model_type = reinterpret_cast<PyTypeObject*>(m.attr("VH_ModifiedKinematics").ptr());
}

}  // namespace hand::vh_kinematic
