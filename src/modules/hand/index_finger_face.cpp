// index_finger_face.cpp: IndexFingerKinematics and inverse_kinematics for the
// velmoran and tavu index-finger modules. The object's state lives in its
// instance dict as numpy arrays and lists, so every set-up step reads what the
// previous one left there (or what a caller put there) and the maths run in
// the screw-axis kernels.
#include "index_finger_face.hpp"

#include "kinematics/screw/screw.hpp"
#include "pyglue/finite.hpp"
#include "pyglue/ndarray.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace hand::index_finger {

namespace {

namespace pg = hand::pyglue;
namespace sk = hand::kin::screw;
using sk::Mat4;
using sk::Vec6;

// Class docstring, handed to make_class as the docstring of IndexFingerKinematics.
constexpr const char* kClassDoc = "\n    管理食指4个旋转关节的参数和Screw Axis计算,基于URDF参数。\n    ";

// Joint-limit warnings, by joint and side (upper first).
constexpr std::array<std::array<const char*, 2>, 3> kLimitWarnings{{
    {"关节1超出上界(30 > theta1 > -30)，已自动调整至最大值",
     "关节1超出下界(30 > theta1 > -30)，已自动调整至最小值"},
    {"关节2超出上界(110 > theta2 > -40)，已自动调整至最大值",
     "关节2超出下界(110 > theta2 > -40)，已自动调整至最小值"},
    {"关节3超出上界(90 > theta3 > 0)，已自动调整至最大值",
     "关节3超出下界(90 > theta3 > 0)，已自动调整至最小值"},
}};

// Default link lengths of the two models (mm) that are not whole numbers.
constexpr double kVelmoranL1 = 17.9, kVelmoranL2 = 27.4847, kVelmoranL3 = 28.501;
// The other tavu link defaults (14 and 30) stay Python ints, but this float one means the default
// lengths still take the float branch in init_axes_and_positions.
constexpr double kTavuL2 = 49.01;

// Decimal text of a Py_ssize_t, used to build the numpy-style error messages below.
std::string num(Py_ssize_t n) { return std::to_string(n); }

// numpy's errors for indexing a flat array of `size` elements at `index`.
[[noreturn]] void raise_out_of_bounds(Py_ssize_t index, int axis, Py_ssize_t size) {
    // The message names the index that failed and the axis it was on, so callers see the same text
    // a plain numpy index would give.
    pg::raise(PyExc_IndexError, "index " + num(index) + " is out of bounds for axis " + num(axis) +
                                " with size " + num(size));
}

[[noreturn]] void raise_reshape(Py_ssize_t size, const char* shape) {
    pg::raise(PyExc_ValueError, "cannot reshape array of size " + num(size) + " into shape " + shape);
}

[[noreturn]] void raise_too_many_indices(int ndim) {
    pg::raise(PyExc_IndexError, "too many indices for array: array is " + num(ndim) +
                                "-dimensional, but 2 were indexed");
}

// Copies element by element into a new row-major (R, C) float64 array. The copy goes through m(r,
// c), so it does not depend on Eigen's own storage order.
template <int R, int C>
nb::object to_array(const Eigen::Matrix<double, R, C>& m) {
    double* d = nullptr;
    nb::object a = pg::new_array<double>({R, C}, &d);
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) d[r * C + c] = m(r, c);
    return a;
}

nb::object to_vector(const sk::Vec3& v) {
    double* d = nullptr;
    nb::object a = pg::new_array<double>({3}, &d);
    for (int i = 0; i < 3; ++i) d[i] = v(i);
    return a;
}

// Reads entry `index` of an (n, 4, 4) array. It does no bounds check; forward_kinematics checks
// the first axis through its frame lambda before calling this.
Mat4 frame_at(const pg::FloatArray& ms, Py_ssize_t index) {
    Mat4 t;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) t(r, c) = ms(index, r, c);
    return t;
}

// list(sequence): for an array, its sub-arrays along the first axis (views).
nb::object list_of(nb::handle sequence) {
    // PySequence_List returns a new reference or null with a Python error set, so the result is
    // stolen rather than borrowed.
    PyObject* list = PySequence_List(sequence.ptr());
    if (!list) throw nb::python_error();
    return nb::steal(list);
}

nb::object print_function() { return nb::module_::import_("builtins").attr("print"); }

// ---------------------------------------------------------------------------
// The four primitives. Arguments are array-likes read as float64.

nb::object vec_to_so3(nb::handle omg) {
    // Only the first three flat elements are read, and extras are ignored. A short input fails at
    // the first missing index: size 2 gives "index 2 is out of bounds for axis 0 with size 2".
    pg::FloatArray w(omg, "omg");
    if (w.size() < 3) raise_out_of_bounds(w.size(), 0, w.size());
    return to_array(sk::vec_to_so3(sk::Vec3(w.flat(0), w.flat(1), w.flat(2))));
}

nb::object so3_to_vec(nb::handle so3mat) {
    pg::FloatArray m(so3mat, "so3mat");
    // The checks run in the order the reads below would hit them: (2, 1) needs three rows and two
    // columns, then (0, 2) needs a third column. A (3, 2) input therefore reports column index 2.
    if (m.ndim() < 2) raise_too_many_indices(m.ndim());
    if (m.ndim() > 2) pg::raise(PyExc_ValueError, "setting an array element with a sequence.");
    if (m.shape(0) < 3) raise_out_of_bounds(2, 0, m.shape(0));
    if (m.shape(1) < 2) raise_out_of_bounds(1, 1, m.shape(1));
    if (m.shape(1) < 3) raise_out_of_bounds(2, 1, m.shape(1));
    // The vector is taken from the lower and upper off-diagonal entries (2,1), (0,2) and (1,0).
    // The other entries are not read.
    return to_vector(sk::Vec3(m(2, 1), m(0, 2), m(1, 0)));
}

nb::object vec_to_se3(nb::handle twist) {
    pg::FloatArray v(twist, "twist");
    // Fewer than three elements fail on the first part. Three to five fail on the second part with
    // its length: size 5 reports "cannot reshape array of size 2 into shape (3,1)".
    if (v.size() < 3) raise_out_of_bounds(v.size(), 0, v.size());
    if (v.size() < 6) raise_reshape(v.size() - 3, "(3,1)");
    Vec6 t;
    for (int i = 0; i < 6; ++i) t(i) = v.flat(i);
    return to_array(sk::vec_to_se3(t));
}

nb::object matrix_exp6(nb::handle se3mat) {
    pg::FloatArray m(se3mat, "se3mat");
    if (m.ndim() < 2) raise_too_many_indices(m.ndim());
    // Only the top 3x4 block is read. The row count used in messages is capped at 3, so a (4, 4,
    // 2) input reports size 3 * 32 / 16 = 6 from the reshape branch.
    const Py_ssize_t rows = std::min<Py_ssize_t>(m.shape(0), 3);
    if (m.ndim() > 2) raise_reshape(rows * (m.size() / (m.shape(0) * m.shape(1))), "(3,1)");
    if (m.shape(1) < 4) raise_out_of_bounds(3, 1, m.shape(1));
    if (rows < 3) raise_reshape(rows, "(3,1)");
    sk::Mat34 s;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) s(r, c) = m(r, c);
    return to_array(sk::matrix_exp6(s));
}

// ---------------------------------------------------------------------------
// The model's set-up steps.

double length(nb::handle lengths, Py_ssize_t index, const char* name) {
    return pg::real(nb::object(lengths[index]), name);
}

// `lengths` holds three entries for tavu and five for velmoran, in kLengthNames order. The set-up
// steps are called through self.attr, so each reads the attributes the previous step stored and an
// override on the instance's class takes part.
void init_common(nb::handle self, const Variant& v, nb::list lengths, nb::handle thetalist) {
    // Lengths in the order of `lengths`: the three links, then the velmoran base and tip.
    static constexpr const char* kLengthNames[] = {"length_J1_J2", "length_J2_J3", "length_J3_J4",
                                                   "length_base_J1", "length_J4_tip"};
    // Each length is checked for finiteness only if it is real. Other kinds of value are left for
    // the later reads to reject.
    for (std::size_t i = 0; i < nb::len(lengths); ++i)
        pg::require_finite_if_real(nb::object(lengths[i]), kLengthNames[i]);
    std::array<double, 3> angles{};
    // Only the first three entries of thetalist are read, in degrees; extras are ignored. A
    // shorter sequence raises on indexing, and a non-finite angle is refused.
    for (Py_ssize_t i = 0; i < 3; ++i) angles[i] = pg::finite_real(nb::object(thetalist[i]), "thetalist");
    nb::setattr(self, "lengths", lengths);
    nb::list thetas;
    for (double a : angles) thetas.append(pg::float64(sk::radians(a)));
    // Joint 4 follows joint 3's requested angle, also when joint 3 gets clamped.
    if (v.velmoran) thetas.append(pg::float64(sk::radians(angles[2])));
    nb::setattr(self, "thetalist", thetas);
    // The order is required. _warning clamps thetalist before anything reads it. Axes and
    // positions must exist before vhat, vhat before S, and S and M before forward kinematics reads
    // S_cols, Ms and thetalist.
    for (const char* step : {"_warning", "_init_axes_and_positions", "_compute_vhat", "_compute_S",
                             "_compute_M", "_forwardKinematics"})
        self.attr(step)();
}

// Clamps the stored first three angles in place in the instance's thetalist. Only the entries
// named by a clamp event are rewritten, and a velmoran fourth angle is left as computed from the
// unclamped request.
void clamp_joints(nb::handle self, nb::handle module) {
    nb::object thetas = self.attr("thetalist");
    std::array<double, 3> t{};
    for (Py_ssize_t i = 0; i < 3; ++i) t[i] = pg::real(nb::object(thetas[i]), "thetalist");
    std::array<sk::ClampEvent, 3> events{};
    // `n` is how many of the three joints were clamped, and only the first n entries of `events`
    // are filled.
    const std::size_t n = sk::clamp_to_limits(t, events);
    for (std::size_t k = 0; k < n; ++k) {
        const sk::ClampEvent& e = events[k];
        // Row 0 of a joint's warnings is for the upper side, row 1 for the lower, matching
        // e.upper. The warnings module comes from the module attribute set in define.
        module.attr("warnings").attr("warn")(kLimitWarnings[e.joint][e.upper ? 0 : 1]);
        thetas[e.joint] = pg::float64(t[e.joint]);
    }
}

void init_axes_and_positions(nb::handle self, const Variant& v) {
    // Velmoran has a fourth joint sharing joint 3's angle, so its axis and position arrays get
    // four rows.
    const int joints = v.velmoran ? 4 : 3;
    nb::object lengths = self.attr("lengths");
    nb::object l[3] = {lengths[0], lengths[1], lengths[2]};
    std::int64_t* axes = nullptr;
    nb::object omega = pg::new_array<std::int64_t>({joints, 3}, &axes);
    for (int j = 0; j < joints; ++j) {
        // Joint 1's axis is x, (1, 0, 0). Every later joint's axis is y, (0, 1, 0).
        axes[j * 3 + 0] = j == 0 ? 1 : 0;
        axes[j * 3 + 1] = j == 0 ? 0 : 1;
        axes[j * 3 + 2] = 0;
    }
    nb::setattr(self, "Omega_hat", omega);

    // Integer lengths give an integer array, as numpy makes it from int rows.
    nb::object q;
    // When all three link lengths are Python ints, q keeps int64 as numpy would. An int too large
    // for long long raises OverflowError, which is rethrown.
    if (PyLong_Check(l[0].ptr()) && PyLong_Check(l[1].ptr()) && PyLong_Check(l[2].ptr())) {
        std::int64_t len[3];
        for (int i = 0; i < 3; ++i) {
            len[i] = PyLong_AsLongLong(l[i].ptr());
            if (len[i] == -1 && PyErr_Occurred()) throw nb::python_error();
        }
        std::int64_t* d = nullptr;
        q = pg::new_array<std::int64_t>({joints, 3}, &d);
        std::int64_t height = 0;
        // Joint j sits on the z axis at the sum of the first j link lengths. Lengths 14, 49, 30
        // give heights 0, 14, 63, and a fourth velmoran joint at 93.
        for (int j = 0; j < joints; ++j) {
            if (j > 0) height += len[j - 1];
            d[j * 3] = 0;
            d[j * 3 + 1] = 0;
            d[j * 3 + 2] = height;
        }
    } else {
        const char* names[3] = {"length_J1_J2", "length_J2_J3", "length_J3_J4"};
        double len[3];
        for (int i = 0; i < 3; ++i) len[i] = pg::real(l[i], names[i]);
        double* d = nullptr;
        q = pg::new_array<double>({joints, 3}, &d);
        double height = 0;
        for (int j = 0; j < joints; ++j) {
            // Setting rather than adding at j == 1 gives the same cumulative sum as the integer
            // branch, with float lengths read through pg::real.
            if (j == 1) height = len[0];
            if (j > 1) height = height + len[j - 1];
            d[j * 3] = 0;
            d[j * 3 + 1] = 0;
            d[j * 3 + 2] = height;
        }
    }
    nb::setattr(self, "q", q);
}

// Rows of two (n, 3) arrays; ValueError when they do not pair up.
Py_ssize_t paired_rows(const pg::FloatArray& a, const pg::FloatArray& b, const char* names) {
    // Both arrays must be two-dimensional with three columns and the same number of rows. The row
    // count drives every later loop.
    if (a.ndim() != 2 || b.ndim() != 2 || a.shape(1) != 3 || b.shape(1) != 3 || a.shape(0) != b.shape(0))
        pg::raise(PyExc_ValueError, std::string(names) + " must be arrays of the same shape (n, 3)");
    return a.shape(0);
}

void compute_vhat(nb::handle self) {
    pg::FloatArray omega(self.attr("Omega_hat"), "Omega_hat");
    pg::FloatArray q(self.attr("q"), "q");
    const Py_ssize_t rows = paired_rows(omega, q, "Omega_hat and q");
    nb::object vhat;
    // The int64 dtype is kept only when both inputs are integral. The cast is exact for products
    // of integer coordinates. By the docstring's formula, joint 2 with axis (0,1,0) and q (0,0,14)
    // gives (-14, 0, 0).
    if (omega.integral() && q.integral()) {
        std::int64_t* d = nullptr;
        vhat = pg::new_array<std::int64_t>({rows, 3}, &d);
        for (Py_ssize_t j = 0; j < rows; ++j) {
            const sk::Vec3 lin = sk::screw_linear_part({omega(j, 0), omega(j, 1), omega(j, 2)},
                                                       {q(j, 0), q(j, 1), q(j, 2)});
            for (int c = 0; c < 3; ++c) d[j * 3 + c] = static_cast<std::int64_t>(lin(c));
        }
    } else {
        double* d = nullptr;
        vhat = pg::new_array<double>({rows, 3}, &d);
        for (Py_ssize_t j = 0; j < rows; ++j) {
            const sk::Vec3 lin = sk::screw_linear_part({omega(j, 0), omega(j, 1), omega(j, 2)},
                                                       {q(j, 0), q(j, 1), q(j, 2)});
            for (int c = 0; c < 3; ++c) d[j * 3 + c] = lin(c);
        }
    }
    nb::setattr(self, "vhat", vhat);
    // Each column is a view of its row of vhat, as vhat[i][:, None] is: the
    // rows of vhat[:, :, None].
    nb::object all = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    // Indexing with (:, :, None) gives a (rows, 3, 1) view. list_of then splits it into one (3, 1)
    // view per joint.
    nb::object columns = vhat[nb::make_tuple(all, all, nb::none())];
    nb::setattr(self, "vhat_cols", list_of(columns));
}

// Writes screw j into column `col` of a six-row buffer whose rows are `stride` apart. Rows 0 to 2
// hold the axis and rows 3 to 5 hold vhat.
template <typename T>
void fill_screws(T* d, Py_ssize_t stride, Py_ssize_t col, const pg::FloatArray& omega,
                 const pg::FloatArray& vhat, Py_ssize_t j) {
    for (int r = 0; r < 3; ++r) {
        d[r * stride + col] = static_cast<T>(omega(j, r));
        d[(r + 3) * stride + col] = static_cast<T>(vhat(j, r));
    }
}

// S_mat is (6, rows) with screw j in column j. S_cols holds separate (6, 1) arrays filled from the
// same sources, so they do not share memory with S_mat.
template <typename T>
void compute_screws(nb::handle self, const pg::FloatArray& omega, const pg::FloatArray& vhat,
                    Py_ssize_t rows) {
    T* d = nullptr;
    nb::object s_mat = pg::new_array<T>({6, rows}, &d);
    for (Py_ssize_t j = 0; j < rows; ++j) fill_screws(d, rows, j, omega, vhat, j);
    nb::setattr(self, "S_mat", s_mat);
    nb::list cols;
    for (Py_ssize_t j = 0; j < rows; ++j) {
        T* c = nullptr;
        nb::object col = pg::new_array<T>({6, 1}, &c);
        fill_screws(c, 1, 0, omega, vhat, j);
        cols.append(col);
    }
    nb::setattr(self, "S_cols", cols);
}

void compute_s(nb::handle self) {
    pg::FloatArray omega(self.attr("Omega_hat"), "Omega_hat");
    pg::FloatArray vhat(self.attr("vhat"), "vhat");
    const Py_ssize_t rows = paired_rows(omega, vhat, "Omega_hat and vhat");
    // Omega_hat is always int64 from init_axes_and_positions, so the dtype follows vhat, which is
    // integral only when q was.
    if (omega.integral() && vhat.integral())
        compute_screws<std::int64_t>(self, omega, vhat, rows);
    else
        compute_screws<double>(self, omega, vhat, rows);
}

// Ms is (5, 4, 4) and zero-filled. Entry 0 is the identity and entries 1 to 3 are frame_x of the
// cumulative link lengths: velmoran defaults give 17.9, 45.3847 and 73.8857.
void compute_m(nb::handle self, const Variant& v) {
    nb::object lengths = self.attr("lengths");
    const double l1 = length(lengths, 0, "length_J1_J2");
    const double l2 = length(lengths, 1, "length_J2_J3");
    const double l3 = length(lengths, 2, "length_J3_J4");
    // Index 4 exists only in the velmoran list, where the tip length is stored after the base.
    const double l4 = v.velmoran ? length(lengths, 4, "length_J4_tip") : 0.0;
    double* d = nullptr;
    nb::object ms = pg::new_array<double>({5, 4, 4}, &d);
    std::fill(d, d + 5 * 16, 0.0);
    auto put = [d](int entry, const Mat4& t) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) d[entry * 16 + r * 4 + c] = t(r, c);
    };
    put(0, Mat4::Identity());
    put(1, sk::frame_x(l1));
    put(2, sk::frame_x(l1 + l2));
    put(3, sk::frame_x(l1 + l2 + l3));
    // The tavu chain ends at joint 4; its fingertip entry stays zero.
    if (v.velmoran) put(4, sk::frame_x(l1 + l2 + l3 + l4));
    nb::setattr(self, "Ms", ms);
}

// Any shape is accepted as long as there are exactly six elements. They are read in flat order as
// the top axis part followed by vhat.
Vec6 screw_column(nb::handle s_cols, Py_ssize_t index) {
    pg::FloatArray s(nb::object(s_cols[index]), "S_cols");
    if (s.size() != 6) raise_reshape(s.size(), "(6,)");
    Vec6 v;
    for (int i = 0; i < 6; ++i) v(i) = s.flat(i);
    return v;
}

// S_cols needs at least as many entries as thetalist, and each is read and checked when `take`
// first reaches it.
void forward_kinematics(nb::handle self, const Variant& v) {
    nb::object thetalist = self.attr("thetalist");
    nb::object s_cols = self.attr("S_cols");
    pg::FloatArray ms(self.attr("Ms"), "Ms");
    if (ms.ndim() != 3 || ms.shape(1) != 4 || ms.shape(2) != 4)
        pg::raise(PyExc_ValueError, "Ms must be an array of 4x4 frames");
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(thetalist));
    std::vector<Vec6> screws;
    std::vector<double> thetas;
    // `take` only reads entries beyond those already gathered. The velmoran second call therefore
    // adds just the last joint to what the three-joint pass collected.
    auto take = [&](Py_ssize_t count) {
        for (Py_ssize_t i = static_cast<Py_ssize_t>(screws.size()); i < count; ++i) {
            screws.push_back(screw_column(s_cols, i));
            thetas.push_back(pg::finite_real(nb::object(thetalist[i]), "thetalist"));
        }
    };
    auto frame = [&](Py_ssize_t entry) {
        // Entry 4 is needed only for velmoran. A Ms set to fewer entries raises a numpy-style
        // IndexError here.
        if (ms.shape(0) <= entry) raise_out_of_bounds(entry, 0, ms.shape(0));
        return frame_at(ms, entry);
    };

    // Tavu's end frame uses every angle with Ms[3] and no base offset.
    if (!v.velmoran) {
        take(n);
        nb::setattr(self, "T_end", to_array(sk::product_of_exponentials(screws, thetas, n, frame(3))));
        return;
    }
    const double base = length(self.attr("lengths"), 3, "length_base_J1");
    // Joint 4's frame after joints 1 to 3, then the fingertip after all four;
    // both are raised by the base length only after the joint motions.
    const Py_ssize_t three = std::max<Py_ssize_t>(n - 1, 0);
    take(three);
    Mat4 t = sk::product_of_exponentials(screws, thetas, three, frame(3));
    t(2, 3) = t(2, 3) + base;
    nb::setattr(self, "T_three_joint_end", to_array(t));
    take(n);
    t = sk::product_of_exponentials(screws, thetas, n, frame(4));
    t(2, 3) = t(2, 3) + base;
    nb::setattr(self, "T_end", to_array(t));
}

// Without an index the whole S_mat comes back. Otherwise the key goes straight to the S_cols
// list's indexing, so negative indices and slices behave as on any Python list.
nb::object get_s(nb::handle self, nb::handle joint_idx) {
    if (joint_idx.is_none()) return self.attr("S_mat");
    nb::object cols = self.attr("S_cols");
    PyObject* item = PyObject_GetItem(cols.ptr(), joint_idx.ptr());
    if (!item) throw nb::python_error();
    return nb::steal(item);
}

// Joints are numbered from 1 in the printed text, each followed by the array's str form.
void print_all_s(nb::handle self) {
    nb::object print = print_function();
    Py_ssize_t idx = 0;
    for (nb::handle s : self.attr("S_cols")) {
        ++idx;
        std::string text = "Joint " + num(idx) + " S =\n" + pg::str_of(s) + "\n";
        print(text);
    }
}

// ---------------------------------------------------------------------------
// The closed-form inverse.

// HTM[0, 3], HTM[1, 3], HTM[2, 3]: read in place from a float64 or int64
// array, else through the object's own indexing by (row, column).
std::array<double, 3> translation(nb::handle htm) {
    // Float64 or int64 arrays of at least 3x4 are read directly. Anything else must accept a (row,
    // column) tuple key through __getitem__, and every entry must be finite.
    if (auto a = pg::FloatArray::in_place(htm); a && a->ndim() == 2 && a->shape(0) >= 3 && a->shape(1) >= 4)
        return {pg::finite((*a)(0, 3), "HTM"), pg::finite((*a)(1, 3), "HTM"), pg::finite((*a)(2, 3), "HTM")};
    std::array<double, 3> p{};
    for (int r = 0; r < 3; ++r) {
        nb::object key = nb::make_tuple(r, 3);
        PyObject* item = PyObject_GetItem(htm.ptr(), key.ptr());
        if (!item) throw nb::python_error();
        p[r] = pg::finite_real(nb::steal(item), "HTM");
    }
    return p;
}

// A target whose angles are not finite (joint 2's own centre: no direction) is refused.
nb::object angles_tuple(const std::array<double, 3>& a) {
    // All three angles are checked before the tuple is built, so the error never carries a partial
    // result.
    for (double angle : a)
        if (!std::isfinite(angle))
            pg::raise(PyExc_ValueError, "HTM's position gives joint angles that are not finite");
    return nb::make_tuple(pg::float64(a[0]), pg::float64(a[1]), pg::float64(a[2]));
}

// The base length is subtracted from z before solving, undoing the offset forward_kinematics adds
// after the joint motions. The final `true` selects the velmoran form in the kernel.
nb::object inverse_velmoran(nb::handle htm, nb::handle l1, nb::handle l2, nb::handle l3, nb::handle lbase) {
    const std::array<double, 3> p = translation(htm);
    const double base = pg::finite_real(lbase, "lbase");
    return angles_tuple(sk::inverse_kinematics(p[0], p[1], p[2] - base, pg::finite_real(l1, "l1"),
                                               pg::finite_real(l2, "l2"), pg::finite_real(l3, "l3"), true));
}

// Tavu has no base offset, so the target's translation goes in unchanged with the flag false.
nb::object inverse_tavu(nb::handle htm, nb::handle l1, nb::handle l2, nb::handle l3) {
    const std::array<double, 3> p = translation(htm);
    return angles_tuple(sk::inverse_kinematics(p[0], p[1], p[2], pg::finite_real(l1, "l1"),
                                               pg::finite_real(l2, "l2"), pg::finite_real(l3, "l3"), false));
}

}  // namespace

// numpy and warnings are stored as module attributes. clamp_joints finds `warnings` through the
// captured module object.
void define(nb::module_& m, const Variant& v) {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("warnings") = nb::module_::import_("warnings");

    nb::list default_thetas;
    // The default thetalist is one list object shared by every call that omits it. init_common
    // only reads it and stores a fresh list, so the default is never altered.
    for (int i = 0; i < 3; ++i) default_thetas.append(0);

    nb::dict members;
    if (v.velmoran) {
        members["__init__"] = pg::method(
            [v](nb::handle self, nb::handle base, nb::handle j1j2, nb::handle j2j3, nb::handle j3j4,
                nb::handle tip, nb::handle thetalist) {
                nb::list lengths;
                // The arguments arrive base-first but are stored links-first, then base, then tip.
                // forward_kinematics reads the base at index 3 and compute_m reads the tip at
                // index 4.
                for (nb::handle l : {j1j2, j2j3, j3j4, base, tip}) lengths.append(l);
                init_common(self, v, lengths, thetalist);
            },
            "__init__", pg::arg_default("length_base_J1", 14), pg::arg_default("length_J1_J2", kVelmoranL1),
            pg::arg_default("length_J2_J3", kVelmoranL2), pg::arg_default("length_J3_J4", kVelmoranL3),
            pg::arg_default("length_J4_tip", 28.06), pg::arg_default("thetalist", default_thetas));
    } else {
        // The tip length is accepted and neither stored nor read.
        members["__init__"] = pg::method(
            [v](nb::handle self, nb::handle j1j2, nb::handle j2j3, nb::handle j3j4, nb::handle,
                nb::handle thetalist) {
                nb::list lengths;
                for (nb::handle l : {j1j2, j2j3, j3j4}) lengths.append(l);
                init_common(self, v, lengths, thetalist);
            },
            "__init__", pg::arg_default("length_J1_J2", 14), pg::arg_default("length_J2_J3", kTavuL2),
            pg::arg_default("length_J3_J4", 30), pg::arg_default("length_J4_tip", 25.01),
            pg::arg_default("thetalist", default_thetas));
    }
    members["_init_axes_and_positions"] = pg::method(
        [v](nb::handle self) { init_axes_and_positions(self, v); }, "_init_axes_and_positions",
        "Sets Omega_hat (joint axis directions) and q (a point on each axis) from the lengths.");
    // A copy of the module handle is captured so the _warning method can reach its warnings
    // attribute after define returns.
    nb::module_ module = m;
    members["_warning"] = pg::method(
        [module](nb::handle self) { clamp_joints(self, module); }, "_warning",
        "Clamps joints 1 to 3 of thetalist to their limits, with one warning per clamp.");
    members["_compute_vhat"] = pg::method(&compute_vhat, "_compute_vhat",
                                          "Sets vhat = -(Omega_hat x q) row by row and its columns vhat_cols.");
    members["_compute_S"] = pg::method(&compute_s, "_compute_S",
                                       "Sets the screw axes: S_mat (one per column) and S_cols.");
    members["_compute_M"] = pg::method([v](nb::handle self) { compute_m(self, v); }, "_compute_M",
                                       "Sets Ms, the home frames of the joints.");
    members["get_S"] = pg::method(&get_s, "get_S", pg::opt("joint_idx"),
                                  "S_mat without an index, else entry joint_idx of S_cols.");
    members["print_all_S"] = pg::method(&print_all_s, "print_all_S", "Prints every screw axis.");
    members["_forwardKinematics"] = pg::method(
        [v](nb::handle self) { forward_kinematics(self, v); }, "_forwardKinematics",
        v.velmoran ? "Sets T_three_joint_end and T_end from Ms, S_cols, thetalist and the base length."
                   : "Sets T_end, joint 4's frame after joints 1 to 3.");
    members["vec_to_so3"] = pg::static_method(nb::cpp_function(
        &vec_to_so3, nb::name("vec_to_so3"), pg::arg("omg"), "The so(3) matrix of a 3-vector."));
    members["vec_to_se3"] = pg::static_method(nb::cpp_function(
        &vec_to_se3, nb::name("vec_to_se3"), pg::arg("V"), "The 4x4 se(3) matrix of a twist."));
    members["so3_to_vec"] = pg::static_method(nb::cpp_function(
        &so3_to_vec, nb::name("so3_to_vec"), pg::arg("so3mat"), "The 3-vector of an so(3) matrix."));
    members["matrix_exp6"] = pg::static_method(nb::cpp_function(
        &matrix_exp6, nb::name("matrix_exp6"), pg::arg("se3mat"),
        "The homogeneous transform exp(se3mat) of an se(3) matrix."));
    // The class is built with no bases from the members dict.
    pg::make_class(m, "IndexFingerKinematics", nb::make_tuple(), members, kClassDoc);

    if (v.velmoran) {
        // The signature text repeats the defaults, which match the class's own defaults, so a
        // default model and this inverse agree on link lengths.
        m.def("inverse_kinematics", &inverse_velmoran, pg::arg("HTM"), pg::arg_default("l1", kVelmoranL1),
              pg::arg_default("l2", kVelmoranL2), pg::arg_default("l3", kVelmoranL3),
              pg::arg_default("lbase", 14),
              nb::sig("def inverse_kinematics(HTM, l1=17.9, l2=27.4847, l3=28.501, lbase=14)"),
              "逆运动学求解函数");
    } else {
        m.def("inverse_kinematics", &inverse_tavu, pg::arg("HTM"), pg::arg_default("l1", 14),
              pg::arg_default("l2", kTavuL2), pg::arg_default("l3", 30),
              nb::sig("def inverse_kinematics(HTM, l1=14, l2=49.01, l3=30)"), "逆运动学求解函数");
    }
}

// Builds an instance from the given degrees, stores the instance, frames and angles on the module,
// and prints each. The inverse is fed joint 4's frame, which for velmoran is T_three_joint_end
// with the base added, so inverse_velmoran's subtraction of lbase matches it.
void demonstrate(nb::handle m, const Variant& v, std::initializer_list<int> degrees) {
    nb::object print = print_function();
    nb::list thetas_in;
    for (int a : degrees) thetas_in.append(a);
    nb::object kin = m.attr("IndexFingerKinematics")(nb::arg("thetalist") = thetas_in);
    m.attr("kin") = kin;
    nb::object joint4;
    if (v.velmoran) {
        joint4 = kin.attr("T_three_joint_end");
        m.attr("HTM_three") = joint4;
        print(joint4);
    }
    nb::object htm = kin.attr("T_end");
    m.attr("HTM") = htm;
    print(htm);
    // The tavu chain's end frame is joint 4's frame.
    nb::object thetas = m.attr("inverse_kinematics")(v.velmoran ? joint4 : htm);
    m.attr("thetas") = thetas;
    print(thetas);
}

}  // namespace hand::index_finger
