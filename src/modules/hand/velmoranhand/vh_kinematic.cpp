// hand.velmoranhand.vh_kinematic: kinematics of one velmoran finger. Closed-form
// forward and inverse kinematics and tendon lengths, the modified-DH finger model
// VH_ModifiedKinematics with Jacobians, damped least-squares inverse kinematics
// and the Cartesian and joint admittance steps, and the self-test program.
//
// Arrays cross the Python edge once: inputs are read into Eigen values, results
// are written into new numpy arrays through numpy's C API.
#include "pyglue/pyglue.hpp"

#include "kinematics/vh/array_text.hpp"
#include "kinematics/vh/vh_kinematics.hpp"

// Defining NPY_NO_DEPRECATED_API as NPY_2_0_API_VERSION hides numpy C API names that are
// deprecated as of that API level. It only takes effect because it comes before arrayobject.h is
// included.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <nanobind/stl/pair.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace vh = hand::kin::vh;
using namespace nb::literals;

namespace {

// Used once in module init as the name passed to logging.getLogger, so the module's default logger
// is named after the module's dotted path.
constexpr const char* kModule = "hand.velmoranhand.vh_kinematic";

// The module's dict and Python's print, both living as long as the interpreter.
PyObject* g_module_dict = nullptr;
// Both are raw borrowed pointers filled in by NB_MODULE. print_line and module_log dereference
// them without a null check, so they may only run after the module has been initialised.
PyObject* g_print = nullptr;

// ---------------------------------------------------------------------------
// Reading arguments.

// Values of an array-like as float64, with its shape. A C-contiguous float64
// array is read in place; lists and tuples of plain numbers are copied into a
// small buffer; anything else goes through numpy's conversion once.
class Doubles {
public:
    // The total number of values across all dimensions. A 1-D sequence of n numbers gives n; a 4x4
    // array gives 16.
    Py_ssize_t size() const { return size_; }
    int ndim() const { return ndim_; }
    Py_ssize_t dim(int i) const { return shape_[static_cast<std::size_t>(i)]; }
    // Recomputed on every call instead of stored. A copied or moved Doubles that holds its numbers
    // in local_ therefore still points at its own buffer. array_ wins when the values came from
    // numpy; heap_ is non-empty only for sequences longer than kLocal.
    const double* data() const {
        if (array_ != nullptr) return array_;
        return heap_.empty() ? local_.data() : heap_.data();
    }
    // Flat index in C order. This is correct because the numpy path guarantees a C-contiguous
    // array and the sequence path only ever produces one dimension.
    double operator[](Py_ssize_t i) const { return data()[i]; }
    // Copies the values out, so the vector stays valid after the Doubles and the numpy array it
    // may reference are gone.
    std::vector<double> to_vector() const { return {data(), data() + size_}; }
    // Builds the shape text used in error messages. A shape of (3) gives "(3,)", and a shape of
    // (2, 3) gives "(2,3)".
    std::string shape_text() const {
        std::string text = "(";
        for (int i = 0; i < ndim_; ++i) {
            if (i) text += ',';
            text += std::to_string(dim(i));
        }
        text += ndim_ == 1 ? ",)" : ")";
        return text;
    }

    // Exact lists and tuples try the copy path first. If read_sequence rejects them (a non-number
    // item, a bool, a nested list, or an int too large for a double), the same object falls
    // through to numpy's conversion instead.
    static Doubles read(nb::handle value) {
        Doubles out;
        PyObject* obj = value.ptr();
        if ((PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) && out.read_sequence(obj)) return out;
        PyObject* arr = obj;
        // Read in place only when the array is already float64, C-contiguous and aligned.
        // PyArray_ISCARRAY_RO tests both contiguity and alignment. Borrowing into owner_ keeps the
        // array alive while array_ points into its buffer.
        if (PyArray_Check(obj) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj)) == NPY_DOUBLE &&
            PyArray_ISCARRAY_RO(reinterpret_cast<PyArrayObject*>(obj))) {
            out.owner_ = nb::borrow(obj);
        } else {
            // With NPY_ARRAY_IN_ARRAY, numpy returns a new reference to an aligned, C-contiguous
            // float64 array, copying when it must. Input it cannot convert leaves a Python error
            // set, and that error is rethrown here.
            arr = PyArray_FROM_OTF(obj, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY);
            if (arr == nullptr) throw nb::python_error();
            out.owner_ = nb::steal(arr);
        }
        auto* a = reinterpret_cast<PyArrayObject*>(arr);
        out.ndim_ = PyArray_NDIM(a);
        // shape_ has NPY_MAXDIMS slots, the most dimensions a numpy array can have, so this copy
        // always fits.
        std::copy_n(PyArray_DIMS(a), out.ndim_, out.shape_.begin());
        out.size_ = PyArray_SIZE(a);
        out.array_ = static_cast<const double*>(PyArray_DATA(a));
        return out;
    }

private:
    // Sequences of up to 16 numbers (four joint angles, a six-value force) are copied into local_
    // with no heap allocation. Longer ones go to heap_.
    static constexpr std::size_t kLocal = 16;

    // Accepts only exact float and int items. Since bool subclasses int, PyLong_CheckExact rejects
    // True and False, and such sequences are converted by numpy instead. On rejection ndim_ and
    // size_ are left untouched, so read() can continue as if this path was never tried.
    bool read_sequence(PyObject* seq) {
        const bool list = PyList_Check(seq);
        const Py_ssize_t n = list ? PyList_Size(seq) : PyTuple_Size(seq);
        double* out = local_.data();
        if (static_cast<std::size_t>(n) > kLocal) {
            heap_.resize(static_cast<std::size_t>(n));
            out = heap_.data();
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Both GetItem calls return borrowed references, and i is always below the size read
            // above, so no reference counting or bounds error arises here.
            PyObject* item = list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
            if (PyFloat_CheckExact(item)) {
                out[i] = PyFloat_AsDouble(item);
            } else if (PyLong_CheckExact(item)) {
                out[i] = PyLong_AsDouble(item);
                // PyLong_AsDouble signals an int too large for a double by returning -1.0 with an
                // error set. Testing PyErr_Occurred separates that from a genuine -1. The error is
                // then cleared so the numpy path starts without a pending exception.
                if (out[i] == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    // Drops the partly filled copy before the caller retries through numpy.
                    heap_.clear();
                    return false;
                }
            } else {
                heap_.clear();
                return false;
            }
        }
        ndim_ = 1;
        // A successful sequence read always yields one dimension of length n. For example, [0.1,
        // 0.2, 0.3, 0.3] becomes shape (4,) with size 4.
        shape_[0] = size_ = n;
        return true;
    }

    // Holds the reference that keeps array_ valid, whether it was borrowed from the caller or
    // stolen from a conversion result. It stays empty for the sequence path.
    nb::object owner_;
    const double* array_ = nullptr;
    std::array<double, kLocal> local_;
    std::vector<double> heap_;
    std::array<Py_ssize_t, NPY_MAXDIMS> shape_;
    Py_ssize_t size_ = 0;
    int ndim_ = 0;
};

Doubles read_doubles(nb::handle value) { return Doubles::read(value); }

// Sets the Python exception and throws nb::python_error. nanobind rethrows that same exception to
// Python when the call returns.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// A one-dimensional sequence of numbers.
Doubles read_vector(nb::handle value, const char* arg) {
    // Anything that does not read as one dimension is rejected, including 0-d scalars and 2-D
    // arrays.
    Doubles d = read_doubles(value);
    if (d.ndim() != 1)
        raise(PyExc_ValueError, std::string(arg) + " must be a one-dimensional sequence of numbers");
    return d;
}

// A matrix with at least `rows` x `cols` entries; the leading block is returned.
template <int R, int C>
Eigen::Matrix<double, R, C> read_matrix(nb::handle value, const char* arg) {
    // Larger inputs are accepted, and only their top-left R x C block is read. A 4x4 transform
    // passed where a 3x4 is wanted contributes its first three rows. The row stride is dim(1)
    // because the values are C-contiguous.
    Doubles d = read_doubles(value);
    if (d.ndim() != 2 || d.dim(0) < R || d.dim(1) < C)
        raise(PyExc_ValueError, std::string(arg) + " must be a " + std::to_string(R) + "x" +
                                    std::to_string(C) + " matrix");
    Eigen::Matrix<double, R, C> m;
    const Py_ssize_t stride = d.dim(1);
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) m(r, c) = d[r * stride + c];
    return m;
}

// Ignores shape and takes the first three flat values. A six-value wrench such as [1, 0, -1, 0, 0,
// 0] yields the force part (1, 0, -1).
vh::Vec3 first_three(const Doubles& d, const char* arg) {
    if (d.size() < 3) raise(PyExc_ValueError, std::string(arg) + " must hold at least three values");
    return {d[0], d[1], d[2]};
}

// ---------------------------------------------------------------------------
// Building results.

nb::object new_array(int ndim, const npy_intp* dims, int type = NPY_DOUBLE) {
    // PyArray_SimpleNew leaves the buffer uninitialised, so each caller below writes every entry
    // before handing the array out. The const_cast only adapts to the non-const parameter type.
    PyObject* a = PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), type);
    if (a == nullptr) throw nb::python_error();
    return nb::steal(a);
}

double* data_of(const nb::object& array) {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
}

// Eigen matrices are column-major by default, while the new numpy array is C-ordered. Writing
// through a row-major Map puts m(r, c) at flat index r * cols + c; for example, m(0, 1) of a 4x4
// lands at index 1.
template <typename Derived>
nb::object matrix_array(const Eigen::MatrixBase<Derived>& m) {
    const npy_intp dims[2] = {m.rows(), m.cols()};
    nb::object a = new_array(2, dims);
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        data_of(a), m.rows(), m.cols()) = m;
    return a;
}

nb::object vector_array(const double* values, Py_ssize_t n) {
    const npy_intp dims[1] = {n};
    nb::object a = new_array(1, dims);
    std::copy(values, values + n, data_of(a));
    return a;
}

template <typename Derived>
nb::object vector_array(const Eigen::MatrixBase<Derived>& v) {
    // Evaluates any Eigen expression (a block, a product) into contiguous storage before its
    // values are copied, so the expression is never read element by element through strides.
    const typename Derived::PlainObject plain = v;
    return vector_array(plain.data(), plain.size());
}

// ---------------------------------------------------------------------------
// Output and logging.

void print_line(const std::string& line) {
    // Goes through Python's print rather than writing to stdout directly. Output therefore follows
    // the current sys.stdout, including redirections made after import.
    PyObject* text = PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
    if (text == nullptr) throw nb::python_error();
    PyObject* result = PyObject_CallFunctionObjArgs(g_print, text, nullptr);
    Py_DECREF(text);
    if (result == nullptr) throw nb::python_error();
    Py_DECREF(result);
}

// Python's str() of the object, decoded into a std::string.
std::string str_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

// Label followed by numpy's text of a short vector.
void print_vector(const char* label, std::span<const double> values) {
    // vh::numpy_vector_text can return no text. In that case a fresh numpy array is built from the
    // values and numpy's own str of it is used.
    if (auto text = vh::numpy_vector_text(values)) {
        print_line(label + *text);
    } else {
        print_line(label + str_of(vector_array(values.data(), static_cast<Py_ssize_t>(values.size()))));
    }
}

// The module's `logger`, looked up when used so that it can be replaced.
pg::Logger module_log() {
    // PyDict_GetItemString returns a borrowed reference without setting an error, so a missing key
    // must be raised explicitly. Because the lookup happens on every call, assigning a new object
    // to the module's logger takes effect immediately.
    PyObject* logger = PyDict_GetItemString(g_module_dict, "logger");
    if (logger == nullptr) raise(PyExc_AttributeError, "module has no logger");
    return pg::Logger(nb::borrow(logger));
}

void log_info(const std::string& message) {
    pg::Logger log = module_log();
    // The message is emitted only when the logger is enabled for INFO.
    if (log.enabled(pg::INFO)) log.info(message);
}

// ---------------------------------------------------------------------------
// Errors of the kernels as the documented Python errors.

// numpy's error for a singular matrix in a solve or an inverse.
[[noreturn]] void raise_singular() {
    // Raising numpy's own LinAlgError type lets Python callers catch singular-matrix failures from
    // this module the same way as numpy's.
    nb::object error = pg::import_attr("numpy.linalg", "LinAlgError");
    PyErr_SetString(error.ptr(), "Singular matrix");
    throw nb::python_error();
}

// Maps vh::Error to ValueError and std::out_of_range to IndexError. Any other exception passes
// through to nanobind's default translation. The catch blocks need no return because raise never
// returns.
template <typename F>
auto translate_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const vh::Error& e) {
        raise(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        raise(PyExc_IndexError, e.what());
    }
}

// ---------------------------------------------------------------------------
// Closed-form functions.

nb::tuple vh_fk(nb::handle theta1, nb::handle theta2, nb::handle theta3) {
    // Each angle is converted with pg::real under its argument name. The three joint frames and
    // the tip are returned as separate numpy arrays in a tuple.
    const vh::FingerFrames f = vh::closed_form_fk(pg::real(theta1, "theta1"), pg::real(theta2, "theta2"),
                                                  pg::real(theta3, "theta3"));
    return nb::make_tuple(matrix_array(f.T01), matrix_array(f.T02), matrix_array(f.T03),
                          matrix_array(f.tip));
}

// Declared ahead so that vh_ik can fall back to it; it is defined just after vh_ik.
vh::Vec3 column_zero(nb::handle t_end);

nb::tuple vh_ik(nb::handle t_end) {
    vh::Vec3 p;
    auto* arr = reinterpret_cast<PyArrayObject*>(t_end.ptr());
    // Fast path for any aligned 2-D float64 array with at least three rows and one column. Column
    // 0 is read through the row stride, so strided views need no copy. For a C-ordered 4x4 the row
    // stride is 32 bytes, and x, y and z come from byte offsets 0, 32 and 64.
    if (PyArray_Check(t_end.ptr()) && PyArray_TYPE(arr) == NPY_DOUBLE && PyArray_NDIM(arr) == 2 &&
        PyArray_DIM(arr, 0) >= 3 && PyArray_DIM(arr, 1) >= 1 && PyArray_ISALIGNED(arr)) {
        // The usual 4x1 column: read in place through its strides.
        const char* base = static_cast<const char*>(PyArray_DATA(arr));
        const npy_intp row = PyArray_STRIDE(arr, 0);
        for (int i = 0; i < 3; ++i) p[i] = *reinterpret_cast<const double*>(base + i * row);
    } else {
        // All other inputs (lists, other dtypes, unaligned arrays) are converted through Doubles
        // and shape-checked there.
        p = column_zero(t_end);
    }
    // Errors from the closed-form solver surface as ValueError or IndexError through
    // translate_errors.
    const vh::Vec3 q = translate_errors([&] { return vh::closed_form_ik(p); });
    return nb::make_tuple(q[0], q[1], q[2]);
}

vh::Vec3 column_zero(nb::handle t_end) {
    Doubles d = read_doubles(t_end);
    if (d.ndim() != 2 || d.dim(0) < 3 || d.dim(1) < 1)
        raise(PyExc_IndexError,
              "t_end must be a two-dimensional array with x, y and z in rows 0 to 2 of column 0");
    const Py_ssize_t stride = d.dim(1);
    // In a C-contiguous R x C buffer, column 0 sits at flat indices 0, C and 2C. A 4x1 column
    // gives 0, 1, 2; a 4x4 gives 0, 4, 8.
    return {d[0], d[stride], d[2 * stride]};
}

nb::tuple vh_rope_calc(nb::handle theta1, nb::handle theta2, nb::handle theta3) {
    const vh::TendonLengths r = vh::tendon_lengths(pg::real(theta1, "theta1"), pg::real(theta2, "theta2"),
                                                   pg::real(theta3, "theta3"));
    // Returned as a tuple in the order L, R, M of vh::TendonLengths.
    return nb::make_tuple(r.L, r.R, r.M);
}

// Both vectors must be one-dimensional and equal in length. eps is passed unchanged to
// vh::compute_v3, whose own errors become Python errors.
nb::object compute_v3(nb::handle v1, nb::handle v2, nb::handle eps) {
    const Doubles a = read_vector(v1, "v1");
    const Doubles b = read_vector(v2, "v2");
    if (a.size() != b.size()) raise(PyExc_ValueError, "v1 and v2 must have the same length");
    const double e = pg::real(eps, "eps");
    using V = Eigen::VectorXd;
    // Mapping and then assigning copies the values into an owned VectorXd, so x and y no longer
    // depend on the Doubles buffers.
    const V x = Eigen::Map<const V>(a.data(), a.size());
    const V y = Eigen::Map<const V>(b.data(), b.size());
    const V v3 = translate_errors([&] { return vh::compute_v3(x, y, e); });
    return vector_array(v3);
}

// ---------------------------------------------------------------------------
// VH_ModifiedKinematics.

// One Denavit-Hartenberg parameter array: its values and whether it was made
// from integers (it then reads back as an integer array).
struct Param {
    // Always held as doubles. The integer flag only decides whether param_array hands the
    // parameter back as int64 or float64.
    std::vector<double> values;
    bool integer = false;
};

// State behind one VH_ModifiedKinematics instance. chain() rebuilds the kernel's chain from these
// fields on every call, so each property assignment takes effect on the next computation.
struct Model {
    // The number of joints chain() copies from each parameter array. set_mdh_params and the
    // joints_num setter keep it between 0 and vh::kMaxJoints.
    int joints_num = 4;
    nb::object L1 = nb::int_(14), L2 = nb::float_(vh::kL2), L3 = nb::float_(vh::kL3),
               L4 = nb::float_(vh::kL4);
    // The numeric length that chain() passes to the kernels. The L1 setter updates it together
    // with the L1 object that the getter returns.
    double L1_value = vh::kL1;
    // Default four-joint chain. a and alpha are float arrays, while theta_offset and d start as
    // integers and so read back as int64 arrays.
    Param a{{0.0, vh::kL2, vh::kL3, vh::kL4}, false};
    Param alpha{{0.0, std::numbers::pi / 2, 0.0, 0.0}, false};
    Param theta_offset{{0, 0, 0, 0}, true};
    Param d{{0, 0, 0, 0}, true};
    vh::Mat4 tool = vh::finger_chain().tool;
    bool tool_integer = true;
    // A mapping from "joint1", "joint2", ... to (lower, upper) pairs. Keys beyond joints_num are
    // never read, so the six default entries serve a four-joint chain.
    nb::object joint_limit_params;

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
        // Copies the first joints_num entries of each array into the chain. Because joints_num
        // never exceeds kMaxJoints, the std::array targets cannot overflow.
        vh::Chain c;
        c.n = joints_num;
        c.L1 = L1_value;
        c.tool = tool;
        const Param* params[4] = {&a, &alpha, &theta_offset, &d};
        std::array<double, vh::kMaxJoints>* targets[4] = {&c.a, &c.alpha, &c.theta_offset, &c.d};
        for (int p = 0; p < 4; ++p) {
            const auto size = static_cast<int>(params[p]->values.size());
            // Uses numpy's IndexError wording. With joints_num 4 and an a of length 3, the message
            // is "index 3 is out of bounds for axis 0 with size 3".
            if (size < joints_num)
                raise(PyExc_IndexError, "index " + std::to_string(size) +
                                            " is out of bounds for axis 0 with size " +
                                            std::to_string(size));
            std::copy_n(params[p]->values.begin(), joints_num, targets[p]->begin());
        }
        return c;
    }
};

// Guards every assignment to joints_num, so chain() can always copy joints_num values into fixed
// arrays of kMaxJoints.
void check_joint_count(Py_ssize_t n) {
    if (n < 0 || n > vh::kMaxJoints)
        raise(PyExc_ValueError, "a finger chain holds 0 to " + std::to_string(vh::kMaxJoints) +
                                    " joints, not " + std::to_string(n));
}

// At least joints_num angles; further entries are ignored.
Doubles read_angles(const Model& m, nb::handle angle, const char* arg, bool flatten) {
    // With flatten set, any shape is accepted and its flat values are used; this is how ref and
    // q_current are read. Otherwise the angles must be one-dimensional. Extra entries beyond
    // joints_num are ignored.
    Doubles q = flatten ? read_doubles(angle) : read_vector(angle, arg);
    if (q.size() < m.joints_num)
        raise(PyExc_IndexError, "index " + std::to_string(q.size()) + " is out of bounds for axis 0 with size " +
                                    std::to_string(q.size()));
    return q;
}

Param read_param(nb::handle value, const char* arg) {
    // Flags of 0 keep the input's own dtype. The array is used only to learn its kind and number
    // of dimensions; the values are read again as float64 below.
    PyObject* arr = PyArray_FROM_OF(value.ptr(), 0);
    if (arr == nullptr) throw nb::python_error();
    nb::object owner = nb::steal(arr);
    auto* a = reinterpret_cast<PyArrayObject*>(arr);
    const char kind = PyArray_DESCR(a)->kind;
    // Only bool, signed, unsigned and float kinds pass. Complex, object and string arrays are
    // rejected, as is anything not one-dimensional.
    if (PyArray_NDIM(a) != 1 || !(kind == 'i' || kind == 'u' || kind == 'b' || kind == 'f'))
        raise(PyExc_ValueError, std::string(arg) + " must be a one-dimensional sequence of numbers");
    Param p;
    // Bools count as integers here, so a bool array reads back as int64.
    p.integer = kind != 'f';
    // Reads the original argument, not the kind-probing array, through the usual float64
    // conversion.
    p.values = read_doubles(value).to_vector();
    return p;
}

nb::object param_array(const Param& p) {
    const npy_intp dims[1] = {static_cast<npy_intp>(p.values.size())};
    nb::object arr;
    // Integer parameters are written back by truncation to int64. Their values originally came
    // from integers, so the round trip returns the same numbers.
    if (p.integer) {
        arr = new_array(1, dims, NPY_INT64);
        auto* out = static_cast<npy_int64*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.ptr())));
        for (std::size_t i = 0; i < p.values.size(); ++i) out[i] = static_cast<npy_int64>(p.values[i]);
    } else {
        arr = vector_array(p.values.data(), static_cast<Py_ssize_t>(p.values.size()));
    }
    // The model reads its arrays on every call; a copy handed out is read-only
    // so that writing into it fails loudly instead of changing nothing.
    PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(arr.ptr()), NPY_ARRAY_WRITEABLE);
    return arr;
}

// The 16 tool entries are laid out row by row, then reshaped to 4x4. The reshaped result is a view
// of the read-only flat array, so it is read-only too.
nb::object tool_array(const Model& m) {
    Param p;
    p.integer = m.tool_integer;
    p.values.resize(16);
    Eigen::Map<Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(p.values.data()) = m.tool;
    nb::object flat = param_array(p);
    return flat.attr("reshape")(4, 4);
}

// All four arrays are parsed before any is stored, so a bad argument leaves the model unchanged.
// Only a's length sets joints_num. A shorter alpha, theta_offset or d is detected later by
// chain(), which raises IndexError.
void set_mdh_params(Model& m, nb::handle a, nb::handle alpha, nb::handle theta_offset, nb::handle d) {
    Param pa = read_param(a, "a"), palpha = read_param(alpha, "alpha");
    Param poffset = read_param(theta_offset, "theta_offset"), pd = read_param(d, "d");
    check_joint_count(static_cast<Py_ssize_t>(pa.values.size()));
    m.a = std::move(pa);
    m.alpha = std::move(palpha);
    m.theta_offset = std::move(poffset);
    m.d = std::move(pd);
    m.joints_num = static_cast<int>(m.a.values.size());
}

// Ignores the model. Any shape with at least three values is accepted; xyz = [1, 2, 3] gives the
// identity with last column (1, 2, 3, 1).
nb::object translate(Model&, nb::handle xyz) {
    const Doubles v = read_doubles(xyz);
    if (v.size() < 3) raise(PyExc_IndexError, "xyz must hold at least three numbers");
    vh::Mat4 T = vh::Mat4::Identity();
    T.topRightCorner<3, 1>() << v[0], v[1], v[2];
    return matrix_array(T);
}

// Ignores the model. A non-string axis, or any name other than x, y or z, silently yields the
// identity. For 'z' at pi/2, c is about 0 and s is 1, so the top-left block becomes [[0, -1], [1,
// 0]].
nb::object rotation(Model&, nb::handle axis, nb::handle radian) {
    const double angle = pg::real(radian, "radian");
    const double c = std::cos(angle), s = std::sin(angle);
    vh::Mat4 T = vh::Mat4::Identity();
    std::string name;
    if (PyUnicode_Check(axis.ptr())) name = nb::cast<std::string>(nb::str(axis));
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
    // The conversion happens outside translate_errors, so a non-number raises from pg::real, while
    // a kernel failure becomes ValueError or IndexError.
    return translate_errors([&] { return vh::normalize_angle(value); });
}

// ---------------------------------------------------------------------------
// Methods built on other methods of the model. For the class itself they run
// straight on the kernels; for a subclass they call the object's own methods,
// so that its overrides take part as they would in a Python class.

PyTypeObject* g_model_type = nullptr;

// An exact type comparison: any Python subclass, even one that overrides nothing, takes the slower
// path that calls methods by attribute. This works because g_model_type is set at the end of
// module init.
bool overridable(nb::handle self) { return Py_TYPE(self.ptr()) != g_model_type; }

// Methods that may dispatch to overrides take self as a handle, so they check the instance type
// themselves and then borrow its Model.
Model& model_of(nb::handle self) {
    if (!nb::isinstance<Model>(self))
        pg::raise_type(self, "self", "a VH_ModifiedKinematics instance");
    return *nb::inst_ptr<Model>(self);
}

// Works on a copy. The lambda returns a dummy value only because translate_errors needs a return
// type to deduce.
std::vector<double> normalized(const double* values, std::size_t n) {
    std::vector<double> out(values, values + n);
    translate_errors([&] {
        for (double& v : out) v = vh::normalize_angle(v);
        return 0;
    });
    return out;
}

nb::object normalize_joints(nb::handle self, nb::handle joints) {
    model_of(self);
    // Accepts any sequence and takes ownership of the new list. A failure, such as a non-sequence
    // argument, leaves a Python error set, which is rethrown.
    nb::object items = nb::steal(PySequence_List(joints.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    if (overridable(self)) {
        nb::list out;
        // Each element goes through the object's own normalize_angle. numpy then infers the dtype
        // of the collected results, since no type is forced.
        for (nb::handle angle : items) out.append(self.attr("normalize_angle")(angle));
        nb::object array = nb::steal(PyArray_FROM_OF(out.ptr(), 0));
        if (!array.is_valid()) throw nb::python_error();
        return array;
    }
    // The class's own path re-reads the list as a one-dimensional float vector and normalises it
    // in C++.
    const Doubles d = read_vector(items, "joints");
    const std::vector<double> out = normalized(d.data(), static_cast<std::size_t>(d.size()));
    return vector_array(out.data(), static_cast<Py_ssize_t>(out.size()));
}

std::string float_text(double v) { return str_of(nb::float_(v)); }

bool joint_limit(nb::handle self, nb::handle joints) {
    Model& m = model_of(self);
    // Unlike the other methods, this one requires exactly joints_num angles. Extra angles are an
    // error here, not ignored.
    const Py_ssize_t count = PyObject_Length(joints.ptr());
    if (count < 0) throw nb::python_error();
    if (count != m.joints_num)
        raise(PyExc_ValueError, "Expected " + std::to_string(m.joints_num) + " joint angles, got " +
                                    std::to_string(count) + ".");
    std::vector<double> q;
    if (overridable(self)) {
        // A subclass's normalize_joints result must still read as a one-dimensional vector with at
        // least joints_num angles.
        q = read_vector(self.attr("normalize_joints")(joints), "normalize_joints()").to_vector();
        if (static_cast<int>(q.size()) < m.joints_num)
            raise(PyExc_IndexError, "normalize_joints() returned too few angles");
    } else {
        const Doubles d = read_vector(joints, "joints");
        q = normalized(d.data(), static_cast<std::size_t>(d.size()));
    }
    // Limits are read through __contains__ and indexing, so any mapping works. Joints without a
    // key are skipped.
    nb::object limits = m.joint_limit_params;
    for (int i = 0; i < m.joints_num; ++i) {
        nb::str name(("joint" + std::to_string(i + 1)).c_str());
        if (!nb::cast<bool>(limits.attr("__contains__")(name))) continue;
        nb::object pair = limits[name];
        nb::object lower = pair[0], upper = pair[1];
        const double angle = q[static_cast<std::size_t>(i)];
        // Both bounds are inclusive. With joint2 limited to (0, 3.14), an angle of 0 passes and
        // -0.1 fails. Only the first failing joint is logged before returning False.
        if (angle < pg::real(lower, "lower limit") || angle > pg::real(upper, "upper limit")) {
            log_info("Joint " + str_of(name) + " out of limits: " + float_text(angle) + " not in (" +
                     str_of(lower) + ", " + str_of(upper) + ")");
            return false;
        }
    }
    return true;
}

// Ignores the model. Only the top three rows of each transform are read, and the bottom row is
// always taken as 0 0 0 1.
nb::object tr2diff(Model&, nb::handle T1, nb::handle T2) {
    vh::Mat4 a = vh::Mat4::Identity(), b = vh::Mat4::Identity();
    a.topRows<3>() = read_matrix<3, 4>(T1, "T1");
    b.topRows<3>() = read_matrix<3, 4>(T2, "T2");
    return vector_array(vh::tr2diff(a, b));
}

// Forward kinematics of the model at `angle`.
struct Evaluated {
    vh::Chain chain;
    vh::ChainPose pose;
};

// The chain is built before the angles are read, so a short parameter array raises before a short
// angle list does.
Evaluated evaluate(const Model& m, nb::handle angle) {
    Evaluated e{m.chain(), {}};
    const Doubles q = read_angles(m, angle, "angle", false);
    // Fills the end pose T and the n frames and links for the chain's joint count.
    vh::forward(e.chain, q.data(), e.pose);
    return e;
}

// The chain evaluated by the object's own mdh_forward (pose, frames, links).
Evaluated evaluate_through(nb::handle self, const Model& m, nb::handle angle) {
    Evaluated e{m.chain(), {}};
    nb::tuple r = nb::cast<nb::tuple>(self.attr("mdh_forward")(angle));
    e.pose.T = read_matrix<4, 4>(r[0], "mdh_forward() pose");
    nb::object frames = r[1], links = r[2];
    if (nb::len(frames) < static_cast<std::size_t>(e.chain.n) ||
        nb::len(links) < static_cast<std::size_t>(e.chain.n))
        raise(PyExc_IndexError, "mdh_forward() returned too few frames");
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
        // PyList_SetItem steals the reference, so release() hands each new array to the list
        // without an extra reference count. Every one of the n slots created by PyList_New is
        // filled.
        PyList_SetItem(frames.ptr(), k, matrix_array(e.pose.frames[K]).release().ptr());
        PyList_SetItem(links.ptr(), k, matrix_array(e.pose.links[K]).release().ptr());
    }
    // The end pose is passed separately so that the same frames and links serve both the flange
    // result and the tool result.
    return nb::make_tuple(matrix_array(T), frames, links);
}

nb::tuple mdh_forward(nb::handle self, nb::handle angle) {
    const Evaluated e = evaluate(model_of(self), angle);
    return forward_result(e, e.pose.T);
}

nb::tuple mdh_forward_with_tool(nb::handle self, nb::handle angle) {
    Model& m = model_of(self);
    if (overridable(self)) {
        nb::tuple r = nb::cast<nb::tuple>(self.attr("mdh_forward")(angle));
        const vh::Mat4 T = read_matrix<4, 4>(r[0], "mdh_forward() pose");
        // The tool pose is the flange pose right-multiplied by T_tool. The subclass's frames and
        // links are passed back as they were returned.
        return nb::make_tuple(matrix_array(T * m.tool), r[1], r[2]);
    }
    const Evaluated e = evaluate(m, angle);
    return forward_result(e, e.pose.T * e.chain.tool);
}

Evaluated evaluate_for(nb::handle self, nb::handle angle) {
    const Model& m = model_of(self);
    // The single dispatch point for the Jacobian method: either a subclass's mdh_forward or the
    // kernel's forward pass.
    return overridable(self) ? evaluate_through(self, m, angle) : evaluate(m, angle);
}

nb::object mdh_jacobian0(nb::handle self, nb::handle angle) {
    const Evaluated e = evaluate_for(self, angle);
    return matrix_array(vh::flange_jacobian(e.chain, e.pose));
}

nb::object mdh_jacobian0_with_tool(nb::handle self, nb::handle angle) {
    Model& m = model_of(self);
    if (overridable(self)) {
        // For a subclass both its mdh_forward and its mdh_jacobian0 are called. The flange
        // Jacobian it returns is then converted into the tool Jacobian by the kernel.
        const Evaluated e = evaluate_through(self, m, angle);
        nb::object J = self.attr("mdh_jacobian0")(angle);
        const Doubles d = read_doubles(J);
        if (d.ndim() != 2 || d.dim(0) < 6 || d.dim(1) < e.chain.n)
            raise(PyExc_ValueError, "mdh_jacobian0() must return a 6 x joints_num matrix");
        vh::Jacobian flange(6, e.chain.n);
        // Flat index r times the row length plus c. Rows beyond six and columns beyond chain.n are
        // ignored.
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < e.chain.n; ++c) flange(r, c) = d[r * d.dim(1) + c];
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

    nb::object angles(const vh::JointVec& q) const { return vector_array(q); }

    vh::Vec3 error(const vh::JointVec& q) {
        const char* forward = point == vh::IkPoint::tool ? "mdh_forward_with_tool" : "mdh_forward";
        nb::object T = self.attr(forward)(angles(q))[0];
        // Only the first three values of tr2diff, the position difference from the current pose to
        // the goal, drive the iteration. The rotation part is dropped.
        return first_three(read_doubles(self.attr("tr2diff")(T, goal)), "tr2diff()");
    }
    vh::Mat3 active_jacobian(const vh::JointVec& q) {
        const bool tool = point == vh::IkPoint::tool;
        const Doubles d = read_doubles(self.attr(tool ? "mdh_jacobian0_with_tool" : "mdh_jacobian0")(angles(q)));
        // At most four columns are read, and fewer when the chain has fewer joints. The remaining
        // columns of J stay zero.
        const Py_ssize_t cols = std::min<Py_ssize_t>(n, 4);
        if (d.ndim() != 2 || d.dim(0) < 3 || d.dim(1) < cols)
            raise(PyExc_ValueError, "the Jacobian must have three rows and a column per joint");
        Eigen::Matrix<double, 3, 4> J = Eigen::Matrix<double, 3, 4>::Zero();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < cols; ++c) J(r, c) = d[r * d.dim(1) + c];
        // For the flange Jacobian of a chain with four or more joints, joint 4's column is added
        // into joint 3's, so the 3x3 system moves both joints together. For example, column 3 of
        // (1, 0, 0) and column 4 of (0, 1, 0) give (1, 1, 0). The tool Jacobian is used as
        // returned.
        if (!tool && n >= 4) J.col(2) += J.col(3);
        return J.leftCols<3>();
    }
    vh::JointVec normalize(const vh::JointVec& q) {
        const Doubles d = read_doubles(self.attr("normalize_joints")(angles(q)));
        if (d.size() < n) raise(PyExc_IndexError, "normalize_joints() returned too few angles");
        // Only the first n normalised angles are kept.
        return Eigen::Map<const vh::JointVec>(d.data(), n);
    }
};

// Runs the damped least-squares solver and logs its outcome.
nb::tuple inverse(nb::handle self, const vh::Mat4& goal, nb::handle ref, vh::IkPoint point,
                  const char* title) {
    const Model& m = model_of(self);
    const vh::Chain chain = m.chain();
    std::optional<Doubles> start;
    // ref is optional. When given, it may have any shape and needs at least joints_num values.
    if (!ref.is_none()) start = read_angles(m, ref, "ref", true);
    vh::IkResult r;
    if (overridable(self)) {
        // The subclass path indexes three joints, so it refuses shorter chains up front. Without
        // ref it starts from all-zero angles.
        if (chain.n < 3) raise(PyExc_IndexError, "the inverse kinematics needs at least three joints");
        vh::JointVec q = vh::JointVec::Zero(chain.n);
        if (start) q = Eigen::Map<const vh::JointVec>(start->data(), chain.n);
        MethodOps ops{self, matrix_array(goal), point, chain.n};
        r = vh::dls_iterate(ops, chain.n, q);
    } else {
        // The class's own path passes a null start to the kernel when ref is absent, and kernel
        // errors are translated.
        r = translate_errors(
            [&] { return vh::dls_inverse(chain, goal, start ? start->data() : nullptr, point); });
    }
    if (r.success) {
        log_info(std::string(title) + ": Solution found within tolerance after " +
                 std::to_string(r.passes) + " iterations.");
    } else {
        log_info(std::string(title) + ": Maximum iterations reached, solution not found.");
    }
    // nb::bool_ makes the flag a Python bool, and q is returned as a new float64 array.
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
    // Inverts T_tool by partial-pivot LU. A zero on U's diagonal means the matrix is singular,
    // which is reported as numpy's LinAlgError.
    const Eigen::PartialPivLU<vh::Mat4> lu(m.tool);
    const vh::Mat4& U = lu.matrixLU();
    if ((U.diagonal().array() == 0).any()) raise_singular();
    // Because the tool pose is the flange pose times T_tool, a flange target of goal times T_tool
    // inverse yields the wanted tool pose.
    const vh::Mat4 flange_goal = goal * lu.inverse();
    // A subclass's own mdh_inverse receives the flange target.
    if (overridable(self)) return self.attr("mdh_inverse")(matrix_array(flange_goal), ref);
    return inverse(self, flange_goal, ref, vh::IkPoint::flange, kPlainTitle);
}

nb::tuple mdh_inverse_with_tool2(nb::handle self, nb::handle T_goal, nb::handle ref) {
    return inverse(self, read_matrix<4, 4>(T_goal, "T_goal"), ref, vh::IkPoint::tool, kToolTitle);
}

nb::object transform_to_pose(Model&, nb::handle T) {
    vh::Mat4 t = vh::Mat4::Identity();
    // Only the top three rows of T are read, with the bottom row forced to 0 0 0 1.
    t.topRows<3>() = read_matrix<3, 4>(T, "T");
    return vector_array(vh::transform_to_pose(t));
}

nb::tuple cartesian_admittance_control(nb::handle self, nb::handle q_current,
                                       nb::handle q_dot_current, nb::handle F_ext,
                                       nb::handle /*x_desired*/, nb::handle /*x_dot_desired*/,
                                       nb::handle x_ddot_desired, nb::handle M_d,
                                       nb::handle /*B_d*/, nb::handle /*K_d*/, nb::handle dt) {
    const Model& m = model_of(self);
    const vh::Chain chain = m.chain();
    // q_current may have any shape, and its flat values need at least joints_num entries.
    const Doubles q_in = read_angles(m, q_current, "q_current", true);
    const Doubles q_dot = read_doubles(q_dot_current);
    if (q_dot.size() < 3) raise(PyExc_ValueError, "q_dot_current must hold at least three values");
    const vh::Vec3 force = first_three(read_doubles(F_ext), "F_ext");
    const vh::Vec3 x_ddot = first_three(read_doubles(x_ddot_desired), "x_ddot_desired");
    // The default mass matrix is diag(2, 2, 2). A given M_d contributes only its top-left 3x3
    // block, so the self-test's 6x6 diag(2, 2, 2, 0.1, 0.1, 0.1) yields diag(2, 2, 2).
    vh::Mat3 M3 = vh::Vec3(2.0, 2.0, 2.0).asDiagonal();
    if (!M_d.is_none()) M3 = read_matrix<3, 3>(M_d, "M_d");
    const double step_time = pg::real(dt, "dt");

    vh::CartesianStep step;
    if (overridable(self)) {
        if (chain.n < 3) raise(PyExc_IndexError, "the admittance step needs at least three joints");
        std::vector<double> q = q_in.to_vector();
        // Joint 4 is set equal to joint 3 before the forward pass. For example, [0, 0.1, 0.2, 0.5]
        // is evaluated as [0, 0.1, 0.2, 0.2].
        if (q.size() > 3) q[3] = q[2];
        nb::object angles = vector_array(q.data(), static_cast<Py_ssize_t>(q.size()));
        const vh::Mat4 T_flange = read_matrix<4, 4>(self.attr("mdh_forward")(angles)[0], "mdh_forward() pose");
        // The current tool pose comes from the object's flange pose times T_tool, turned into a
        // pose vector by its own _transform_to_pose.
        const Doubles pose = read_doubles(self.attr("_transform_to_pose")(matrix_array(T_flange * chain.tool)));
        if (pose.size() < 6) raise(PyExc_ValueError, "_transform_to_pose() must return six values");
        const Doubles Jd = read_doubles(self.attr("mdh_jacobian0")(angles));
        if (Jd.ndim() != 2 || Jd.dim(0) < 6 || Jd.dim(1) < chain.n)
            raise(PyExc_ValueError, "mdh_jacobian0() must return a 6 x joints_num matrix");
        vh::Jacobian J(6, chain.n);
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < chain.n; ++c) J(r, c) = Jd[r * Jd.dim(1) + c];
        // The first six pose values become the current pose vector.
        const vh::Vec6 x_current = Eigen::Map<const vh::Vec6>(pose.data());
        step = translate_errors([&] {
            return vh::cartesian_admittance(chain.n, T_flange, J, chain.tool, x_current, q.data(),
                                            q_dot.data(), force, x_ddot, M3, step_time);
        });
    } else {
        step = translate_errors([&] {
            return vh::cartesian_admittance(chain, q_in.data(), q_dot.data(), force, x_ddot, M3,
                                            step_time);
        });
    }
    // The diagnostic lines are printed before the singular-inertia check, so they appear even when
    // the call then raises LinAlgError.
    print_vector("F_ext_tool = ", {step.F_ext_tool.data(), 3});
    print_vector("F_ext_pos = ", {step.F_ext_pos.data(), 3});
    print_vector("x_current[0:3] = ", {step.x_current.data(), 3});
    print_vector("F_ext_radius = ", {step.F_ext_radius.data(), 3});
    if (step.singular_inertia) raise_singular();
    return nb::make_tuple(vector_array(step.q_cmd), vector_array(step.q_dot_cmd));
}

// F_ext[i] as a number, 0.0 when F_ext is shorter.
double force_component(nb::handle F_ext, Py_ssize_t length, Py_ssize_t i) {
    if (i >= length) return 0.0;
    nb::object item = nb::steal(PySequence_GetItem(F_ext.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    return pg::real(item, "F_ext");
}

// gains may be any mapping indexed by string keys. A missing key raises the mapping's own error,
// such as KeyError for a dict.
double gain(nb::handle gains, const char* key) {
    nb::object value = nb::steal(PyObject_GetItem(gains.ptr(), nb::str(key).ptr()));
    if (!value.is_valid()) throw nb::python_error();
    return pg::real(value, key);
}

// Force components whose magnitude is at most 0.01 produce no joint velocity.
constexpr double kForceThreshold = 0.01;

nb::dict make_gains(double kx, double kz, double damping) {
    nb::dict gains;
    gains["kx"] = kx;
    gains["kz"] = kz;
    gains["damping"] = damping;
    return gains;
}

nb::tuple joint_admittance_control(Model&, nb::handle F_ext, nb::handle current_joints,
                                   nb::handle admittance_gains, nb::handle dt) {
    nb::object gains = nb::borrow(admittance_gains);
    // None selects the default gains, with kx and kz of 0.001.
    if (gains.is_none()) gains = make_gains(0.001, 0.001, 0.1);
    const Py_ssize_t length = PyObject_Length(F_ext.ptr());
    if (length < 0) throw nb::python_error();
    const double Fx = force_component(F_ext, length, 0);
    force_component(F_ext, length, 1);  // Fy takes no part in the law
    const double Fz = force_component(F_ext, length, 2);
    const Doubles joints = read_doubles(current_joints);
    const double step_time = pg::real(dt, "dt");

    std::array<double, 4> velocities{0.0, 0.0, 0.0, 0.0};
    // Fz drives joints 2 and 3. With kz 0.001 and Fz 1, velocities are 0.001 and 0.005, and with
    // dt 0.01 the increments are 1e-5 and 5e-5. Joint 4 always stays at 0.
    if (std::abs(Fz) > kForceThreshold) {
        const double v = gain(gains, "kz") * Fz;
        velocities[1] = v;
        velocities[2] = v * 5;  // joint 3 turns five times as fast as joint 2
    }
    // Fx drives joint 1 with its sign reversed: kx 0.002 and Fx 1 give -0.002. kx is read only
    // when Fx passes the threshold.
    if (std::abs(Fx) > kForceThreshold) velocities[0] = -gain(gains, "kx") * Fx;
    std::array<double, 4> increments{};
    for (std::size_t i = 0; i < 4; ++i) increments[i] = velocities[i] * step_time;
    print_vector("joint_velocities = ", velocities);
    print_vector("joint_velocities * dt = ", increments);

    // Runs after the velocities are printed. Four joints are used as given, and a single value is
    // broadcast to all four. Any other size gets numpy's broadcast wording, for example "(3,)
    // (4,)".
    if (joints.size() != 4 && joints.size() != 1) {
        raise(PyExc_ValueError, "operands could not be broadcast together with shapes " +
                                    joints.shape_text() + " (4,)");
    }
    std::array<double, 4> new_joints{};
    for (std::size_t i = 0; i < 4; ++i)
        new_joints[i] = joints[joints.size() == 1 ? 0 : static_cast<Py_ssize_t>(i)] + increments[i];
    return nb::make_tuple(vector_array(new_joints.data(), 4), vector_array(velocities.data(), 4));
}

nb::object apply_joint_limits(Model& m, nb::handle joints) {
    const Doubles d = read_vector(joints, "joints");
    // Works on a copy. Entries beyond joints_num, or beyond the limits that exist, are returned
    // unchanged.
    std::vector<double> limited = d.to_vector();
    const int count = std::min(m.joints_num, static_cast<int>(limited.size()));
    nb::object limits = m.joint_limit_params;
    for (int i = 0; i < count; ++i) {
        nb::str name(("joint" + std::to_string(i + 1)).c_str());
        if (!nb::cast<bool>(limits.attr("__contains__")(name))) continue;
        nb::object pair = limits[name];
        const double lower = pg::real(pair[0], "lower limit");
        const double upper = pg::real(pair[1], "upper limit");
        double& v = limited[static_cast<std::size_t>(i)];
        // Clamped into the inclusive range. With joint3 limited to (-2.967, 0), a value of 0.2
        // becomes 0.
        if (v < lower) {
            v = lower;
        } else if (v > upper) {
            v = upper;
        }
    }
    return vector_array(limited.data(), static_cast<Py_ssize_t>(limited.size()));
}

// ---------------------------------------------------------------------------
// The self-test program.

void say(const std::string& label, nb::handle value) { print_line(label + str_of(value)); }

// Fetches the named numpy attribute each time it is called.
nb::object np_attr(const char* name) { return pg::import_attr("numpy", name); }

nb::object list_of(std::initializer_list<double> values) {
    nb::list out;
    for (double v : values) out.append(nb::float_(v));
    return out;
}

nb::object abs_of(nb::handle value) { return np_attr("abs")(value); }

// Euclidean length of the difference of the translation columns of two poses.
nb::object position_error(nb::handle T1, nb::handle T2) {
    nb::object slice = nb::make_tuple(nb::slice(0, 3, 1), 3);
    // The key (slice(0, 3), 3) selects rows 0 to 2 of column 3, the translation, before the norm
    // of the difference is taken.
    return np_attr("linalg").attr("norm")(T1[slice] - T2[slice]);
}

// Section 4 and 6 verification; `pass_text` and `fail_text` are the verdicts.
void verify(nb::handle model, nb::handle q_solution, nb::handle T_target, const char* pass_text,
            const char* fail_text) {
    nb::object T_solved = model.attr("mdh_forward_with_tool")(q_solution)[0];
    nb::object err = position_error(T_solved, T_target);
    say("位置误差: ", err);
    nb::object constraint = abs_of(q_solution[3] - q_solution[2]);
    say("约束误差 (轴4-轴3): ", constraint);
    // A solution passes only when the position is within 1e-3 and joints 3 and 4 agree within
    // 1e-6.
    const bool ok = nb::cast<double>(err) < 1e-3 && nb::cast<double>(constraint) < 1e-6;
    print_line(ok ? pass_text : fail_text);
}

// Runs eight demonstrations in order and prints their results. Section 5 reuses the target made in
// section 4, and section 6 then overwrites both that target and test_angles_ik. The class is
// looked up in the module dict at call time, so a reassigned name is used.
void self_test() {
    nb::object cls = nb::borrow(PyDict_GetItemString(g_module_dict, "VH_ModifiedKinematics"));
    nb::object model = cls();
    nb::object np = nb::module_::import_("numpy");
    const double pi = std::numbers::pi;

    // 1. Forward and inverse kinematics without tool.
    {
        nb::object angles = list_of({0.0, 0.0, pi / 4, pi / 4});
        nb::object T = model.attr("mdh_forward")(angles)[0];
        say("T = ", T);
        // Applies the tool to the flange pose with numpy's matrix product.
        say("T_tool = ", T.attr("__matmul__")(model.attr("T_tool")));
        nb::tuple r = nb::cast<nb::tuple>(model.attr("mdh_inverse")(T));
        say("success = ", r[0]);
        say("q_goal = ", r[1]);
        say("T_goal = ", model.attr("mdh_forward")(r[1])[0]);
    }

    // 2. Cartesian admittance.
    print_line("\n=== 笛卡尔导纳控制示例 ===");
    {
        auto pose_of = [&](nb::handle q) {
            return model.attr("_transform_to_pose")(model.attr("mdh_forward")(q)[0]);
        };
        // Note that the first entry of list_of is converted to a float, so q_current is a float
        // array.
        nb::object q_current = np.attr("array")(list_of({0, 0.1, 0.1, 0.1}));
        nb::object x_current = pose_of(q_current);
        nb::object q_dot_current = np.attr("array")(list_of({0.0, 0.0, 0.0, 0.0}));
        nb::object F_ext = np.attr("array")(list_of({1.0, 0.0, -1.0, 0.0, 0.0, 0.0}));
        nb::object x_desired = pose_of(list_of({0, 0.1, 0.1, 0.1}));
        nb::object x_dot_desired = np.attr("zeros")(6);
        nb::object x_ddot_desired = np.attr("zeros")(6);
        nb::object M_d = np.attr("diag")(list_of({2.0, 2.0, 2.0, 0.1, 0.1, 0.1}));
        nb::object B_d = np.attr("diag")(list_of({2.0, 2.0, 2.0, 2.0, 2.0, 2.0}));
        nb::object K_d = np.attr("diag")(list_of({5.0, 5.0, 5.0, 5.0, 5.0, 5.0}));
        nb::object head = nb::slice(0, 3, 1);
        say("当前关节角: ", q_current);
        say("当前位置: ", x_current[head]);
        say("期望位置: ", x_desired[head]);
        nb::tuple r = nb::cast<nb::tuple>(model.attr("cartesian_admittance_control")(
            q_current, q_dot_current, F_ext, x_desired, x_dot_desired, x_ddot_desired, M_d, B_d,
            K_d, "dt"_a = 0.01));
        nb::object q_cmd = r[0];
        say("命令关节角: ", q_cmd);
        say("命令关节速度: ", r[1]);
        say("约束验证 - 轴4是否等于轴3: ", np.attr("isclose")(q_cmd[3], q_cmd[2]));
        // x_current is recomputed from q_current, since q_current itself is not changed by the
        // step.
        x_current = pose_of(q_current);
        nb::object x_cmd = pose_of(q_cmd);
        say("当前末端位置: ", x_current[head]);
        say("命令末端位置: ", x_cmd[head]);
        say("位置变化: ", x_cmd[head] - x_current[head]);
    }

    // 3. Tool Jacobian against forward differences.
    print_line("\n=== 测试 mdh_jacobian0_with_tool 函数 ===");
    {
        nb::object test_angles = list_of({0.1, 0.2, 0.3, 0.3});
        nb::object J_flange = model.attr("mdh_jacobian0")(test_angles);
        nb::object J_tool = model.attr("mdh_jacobian0_with_tool")(test_angles);
        say("法兰盘雅可比矩阵形状: ", J_flange.attr("shape"));
        say("工具雅可比矩阵形状: ", J_tool.attr("shape"));
        say("法兰盘雅可比矩阵:\n", J_flange);
        say("工具雅可比矩阵:\n", J_tool);
        const double eps = 1e-6;
        auto tool_pose = [&](nb::handle q) {
            return model.attr("_transform_to_pose")(model.attr("mdh_forward_with_tool")(q)[0]);
        };
        nb::object x_tool_0 = tool_pose(test_angles);
        print_line("\n数值验证:");
        for (int i = 0; i < 3; ++i) {
            // Perturbs joint i and then keeps joint 4 equal to joint 3, so perturbing joint 3 also
            // moves joint 4. The forward difference (f(q + eps) - f(q)) / eps is compared with
            // column i of the tool Jacobian.
            nb::list plus = nb::cast<nb::list>(test_angles.attr("copy")());
            plus[i] = nb::cast<double>(plus[i]) + eps;
            plus[3] = plus[2];
            nb::object numerical = (tool_pose(plus) - x_tool_0) / nb::float_(eps);
            // The key (slice(None, None, None), i) selects column i of J_tool.
            nb::object analytical = J_tool[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)];
            print_line("关节 " + std::to_string(i + 1) + ":");
            say("  数值微分: ", numerical);
            say("  解析雅可比: ", analytical);
            say("  误差: ", abs_of(numerical - analytical));
        }
    }

    // 4. Inverse kinematics with tool, recovering known angles.
    print_line("\n=== 测试 mdh_inverse_with_tool2 函数 ===");
    nb::object test_angles_ik = list_of({0.2, 0.3, 0.4, 0.4});
    // The tool pose at known angles becomes the target the solvers should recover.
    nb::object T_tool_target = model.attr("mdh_forward_with_tool")(test_angles_ik)[0];
    print_line("目标工具变换矩阵:");
    print_line(str_of(T_tool_target));
    {
        nb::tuple r = nb::cast<nb::tuple>(model.attr("mdh_inverse_with_tool2")(T_tool_target));
        say("求解成功: ", r[0]);
        say("求解角度: ", r[1]);
        say("原始角度: ", test_angles_ik);
        say("角度误差: ", abs_of(r[1] - np.attr("array")(test_angles_ik)));
        if (nb::cast<bool>(r[0]))
            verify(model, r[1], T_tool_target, "✓ mdh_inverse_with_tool2 测试通过",
                   "✗ mdh_inverse_with_tool2 测试失败");
    }

    // 5. The two tool solvers compared.
    print_line("\n=== 比较两种逆运动学方法 ===");
    {
        // Both tool solvers start from the same target and from no ref.
        nb::tuple r1 = nb::cast<nb::tuple>(model.attr("mdh_inverse_with_tool")(T_tool_target));
        nb::tuple r2 = nb::cast<nb::tuple>(model.attr("mdh_inverse_with_tool2")(T_tool_target));
        print_line("mdh_inverse_with_tool 成功: " + str_of(r1[0]) + ", 解: " + str_of(r1[1]));
        print_line("mdh_inverse_with_tool2 成功: " + str_of(r2[0]) + ", 解: " + str_of(r2[1]));
        if (nb::cast<bool>(r1[0]) && nb::cast<bool>(r2[0])) {
            nb::object diff = abs_of(r1[1] - r2[1]);
            say("两种方法解的差异: ", diff);
            say("最大差异: ", diff.attr("max")());
        }
    }

    // 6. A target shifted in the tool frame, solved from a reference.
    print_line("\n=== 测试带工具的逆运动学2 ===");
    {
        test_angles_ik = list_of({0, 0.4, 0.4, 0.4});
        nb::object ref = list_of({0, 0.4, 0.4, 0.4});
        nb::object T_original = model.attr("mdh_forward_with_tool")(test_angles_ik)[0];
        print_line("原始工具变换矩阵:");
        print_line(str_of(T_original));
        T_tool_target = T_original.attr("copy")();
        nb::object all = nb::slice(0, 3, 1);
        nb::object translation = nb::make_tuple(all, 3);
        // Moves the target 3 units along the original tool frame's x axis, then 3 along its y
        // axis. Columns 0 and 1 are those axes expressed in the base frame.
        T_tool_target[translation] = T_tool_target[translation] +
                                     nb::float_(3.0) * T_original[nb::make_tuple(all, 0)];
        T_tool_target[translation] = T_tool_target[translation] +
                                     nb::float_(3.0) * T_original[nb::make_tuple(all, 1)];
        print_line("平移后目标工具变换矩阵:");
        print_line(str_of(T_tool_target));
        say("平移量: ", T_tool_target[translation] - T_original[translation]);
        nb::tuple r = nb::cast<nb::tuple>(
            model.attr("mdh_inverse_with_tool2")(T_tool_target, "ref"_a = ref));
        say("求解成功: ", r[0]);
        say("求解角度: ", r[1]);
        say("原始角度: ", test_angles_ik);
        say("角度误差: ", r[1] - np.attr("array")(test_angles_ik));
        if (nb::cast<bool>(r[0])) verify(model, r[1], T_tool_target, "✓ 测试通过", "✗ 测试失败");
    }

    // 7. compute_v3.
    {
        nb::object v1 = list_of({2.0, -1.0, 0.0});
        nb::object v2 = list_of({1.0, 0.0, 0.0});
        // Called through the module dict with the default eps.
        nb::object v3 = nb::borrow(PyDict_GetItemString(g_module_dict, "compute_v3"))(v1, v2);
        nb::handle print = g_print;
        print("v3 =", v3);
        nb::object norm = np.attr("linalg").attr("norm");
        print("v2·v3 =", np.attr("dot")(v2, v3), "|v3| =", norm(v3), "|v1| =", norm(v1));
    }

    // 8. Joint admittance, each force starting from the previous result.
    print_line("\n=== 关节导纳控制示例 ===");
    {
        nb::dict gains = make_gains(0.002, 0.001, 0.05);
        nb::object current_joints = list_of({0.1, 0.2, 0.3, 0.3});
        say("初始关节角度: ", current_joints);
        nb::list forces;
        forces.append(nb::make_tuple(0, 0, 0));
        forces.append(nb::make_tuple(1, 0, 0));
        forces.append(nb::make_tuple(-1, 0, 0));
        forces.append(nb::make_tuple(0, 0, 1));
        forces.append(nb::make_tuple(0, 0, -1));
        forces.append(nb::make_tuple(0.5, 0, -0.5));
        int n = 0;
        for (nb::handle f : forces) {
            // Converts each tuple to a list, so both the printed F_ext and the argument passed on
            // are lists.
            nb::object force = nb::steal(PySequence_List(f.ptr()));
            print_line("\n测试 " + std::to_string(++n) + ": 外力 F_ext = " + str_of(force));
            nb::tuple r = nb::cast<nb::tuple>(model.attr("joint_admittance_control")(
                force, current_joints, gains, "dt"_a = 0.01));
            say("关节速度: ", r[1]);
            say("新关节角度: ", r[0]);
            say("关节角度变化: ", r[0] - np.attr("array")(current_joints));
            // Each step starts from the joints the previous step returned.
            current_joints = r[0];
        }
    }
}

void main_program() { self_test(); }

}  // namespace

NB_MODULE(vh_kinematic, m) {
    m.doc() = "Kinematics of one velmoran finger: closed-form and modified-DH models, "
              "inverse kinematics and admittance control.";
    // _import_array loads numpy's C API table, which every PyArray_ call in this module needs. It
    // must run before any other line here that touches numpy.
    if (_import_array() < 0) throw nb::python_error();
    // A borrowed pointer to the module's dict, which lives as long as the module does.
    g_module_dict = m.attr("__dict__").ptr();
    g_print = nb::module_::import_("builtins").attr("print").ptr();

    // Module-level names, in the order the module binds them.
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("logging") = nb::module_::import_("logging");
    nb::module_ scipy_linalg = nb::module_::import_("scipy.linalg");
    m.attr("pinv") = scipy_linalg.attr("pinv");
    m.attr("svd") = scipy_linalg.attr("svd");
    // The default logger. module_log reads this entry at each use, so replacing m.logger redirects
    // later messages.
    m.attr("logger") = m.attr("logging").attr("getLogger")(kModule);
    m.attr("PI") = nb::float_(std::numbers::pi);

    m.def("vh_fk", &vh_fk, pg::arg("theta1"), pg::arg("theta2"), pg::arg("theta3"),
          "Frames T01, T02, T03 of joints 1 to 3 and the fingertip column [x, y, z, 1].");
    m.def("vh_ik", &vh_ik, pg::arg("t_end"),
          "Joint angles (theta1, theta2, theta3) that put the fingertip on column 0 of t_end.");
    m.def("vh_rope_calc", &vh_rope_calc, pg::arg("theta1"), pg::arg("theta2"), pg::arg("theta3"),
          "Lengths (rope_L, rope_R, rope_M) of the finger's three tendons in mm.");
    m.def("compute_v3", &compute_v3, pg::arg("v1"), pg::arg("v2"), pg::arg_default("eps", 1e-9),
          "Part of v1 orthogonal to v2, scaled to the length of v1.");

    nb::class_<Model>(m, "VH_ModifiedKinematics",
                      "Modified Denavit-Hartenberg model of one velmoran finger.")
        .def(nb::init<>())
        .def_prop_rw(
            "joints_num", [](const Model& s) { return s.joints_num; },
            [](Model& s, nb::handle v) {
                // Only the range is checked here. A joints_num larger than a parameter array
                // surfaces later as an IndexError from chain().
                const std::int64_t n = pg::integer(v, "joints_num");
                check_joint_count(static_cast<Py_ssize_t>(n));
                s.joints_num = static_cast<int>(n);
            },
            pg::arg("value"))
        .def_prop_rw(
            "L1", [](const Model& s) { return s.L1; },
            [](Model& s, nb::handle v) {
                // The number is converted first, so a non-numeric value raises before either field
                // changes. The getter returns the object exactly as it was assigned.
                s.L1_value = pg::real(v, "L1");
                s.L1 = nb::borrow(v);
            },
            pg::arg("value"))
        .def_prop_rw(
            "L2", [](const Model& s) { return s.L2; },
            [](Model& s, nb::handle v) { s.L2 = nb::borrow(v); }, pg::arg("value"))
        .def_prop_rw(
            "L3", [](const Model& s) { return s.L3; },
            [](Model& s, nb::handle v) { s.L3 = nb::borrow(v); }, pg::arg("value"))
        .def_prop_rw(
            "L4", [](const Model& s) { return s.L4; },
            [](Model& s, nb::handle v) { s.L4 = nb::borrow(v); }, pg::arg("value"))
        .def_prop_ro("_a", [](const Model& s) { return param_array(s.a); })
        .def_prop_ro("_alpha", [](const Model& s) { return param_array(s.alpha); })
        .def_prop_ro("_theta_offset", [](const Model& s) { return param_array(s.theta_offset); })
        .def_prop_ro("_d", [](const Model& s) { return param_array(s.d); })
        .def_prop_rw(
            "T_tool", [](const Model& s) { return tool_array(s); },
            [](Model& s, nb::handle v) {
                // The shape must be exactly (4, 4). The flattened array's dtype kind decides
                // whether the getter later returns int64 or float64.
                nb::object array = nb::steal(PyArray_FROM_OF(v.ptr(), 0));
                if (!array.is_valid()) throw nb::python_error();
                if (array.attr("shape").not_equal(nb::make_tuple(4, 4)))
                    raise(PyExc_ValueError, "T_tool must be a 4x4 matrix");
                const Param p = read_param(array.attr("reshape")(-1), "T_tool");
                s.tool = read_matrix<4, 4>(array, "T_tool");
                s.tool_integer = p.integer;
            },
            pg::arg("value"))
        .def_prop_rw(
            "joint_limit_params", [](const Model& s) { return s.joint_limit_params; },
            [](Model& s, nb::handle v) { s.joint_limit_params = pg::map(v, "joint_limit_params"); },
            pg::arg("value"))
        .def("set_mdh_params", &set_mdh_params, pg::arg("a"), pg::arg("alpha"),
             pg::arg("theta_offset"), pg::arg("d"),
             "Replaces the link lengths, twists, joint offsets and link offsets.")
        .def("translate", &translate, pg::arg("xyz"), "Homogeneous translation by xyz[0:3].")
        .def("rotation", &rotation, pg::arg("axis"), pg::arg("radian"),
             "Homogeneous rotation about 'x', 'y' or 'z'; the identity for any other axis.")
        .def("normalize_angle", &normalize_angle, pg::arg("angle"),
             "The angle wrapped into [-pi, pi] by whole turns.")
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
        .def("mdh_jacobian0", &mdh_jacobian0, pg::arg("angle"),
             "Geometric Jacobian (6 x n) of the flange origin.")
        .def("mdh_jacobian0_with_tool", &mdh_jacobian0_with_tool, pg::arg("angle"),
             "Geometric Jacobian of the tool point with joint 4 folded into joint 3.")
        .def("mdh_inverse", &mdh_inverse, pg::arg("T_goal"), pg::opt("ref"),
             "(success, q) bringing the flange origin to the position of T_goal.")
        .def("mdh_inverse_with_tool", &mdh_inverse_with_tool, pg::arg("T_goal"), pg::opt("ref"),
             "(success, q) bringing the flange to the flange target T_goal * T_tool^-1.")
        .def("mdh_inverse_with_tool2", &mdh_inverse_with_tool2, pg::arg("T_goal"), pg::opt("ref"),
             "(success, q) bringing the tool point to the position of T_goal.")
        .def("cartesian_admittance_control", &cartesian_admittance_control,
             pg::arg("q_current"), pg::arg("q_dot_current"), pg::arg("F_ext"),
             pg::arg("x_desired"), pg::arg("x_dot_desired"), pg::arg("x_ddot_desired"),
             pg::opt("M_d"), pg::opt("B_d"), pg::opt("K_d"), pg::arg_default("dt", 0.001),
             "One Cartesian admittance step of the tool point: (q_cmd, q_dot_cmd).")
        .def("_transform_to_pose", &transform_to_pose, pg::arg("T"),
             "Pose vector [x, y, z, rx, ry, rz] of a homogeneous transform.")
        .def("joint_admittance_control", &joint_admittance_control, pg::arg("F_ext"),
             pg::arg("current_joints"), pg::opt("admittance_gains"), pg::arg_default("dt", 0.01),
             "One joint admittance step: (new_joints, joint_velocities).")
        .def("apply_joint_limits", &apply_joint_limits, pg::arg("joints"),
             "A copy of the joint angles clamped into the joint limits.");

    m.def("main", &main_program, "Runs the kinematics self-test.");
    // Stored last, after the class exists. overridable compares each instance's exact type against
    // this pointer.
    g_model_type = reinterpret_cast<PyTypeObject*>(m.attr("VH_ModifiedKinematics").ptr());
}
