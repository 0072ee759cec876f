// vh_kinematic/array_io.hpp: the module's edge. Arguments read into Eigen
// values, results written into new numpy arrays, the printed diagnostic lines,
// the module's logger and the kernels' errors as Python errors.
#pragma once

#include "pyglue/finite.hpp"
#include "pyglue/ndarray.hpp"
#include "pyglue/pyglue.hpp"

#include "kinematics/vh/vh_kinematics.hpp"

#include <span>
#include <string>
#include <vector>

namespace hand::vh_kinematic {

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace vh = hand::kin::vh;

inline constexpr const char* kModule = "hand.velmoranhand.vh_kinematic";

// The module's dict, set once at load; names are looked up in it when used so
// that a host can replace them.
extern nb::handle g_module_dict;

// A module global by name; AttributeError naming it when it was deleted.
nb::object module_global(const char* name);

// ---------------------------------------------------------------------------
// Reading arguments. Arrays convert to float64 by numpy's "safe" casting, so a
// complex, object, date or text array is refused (TypeError naming `arg`)
// rather than silently cut or misread.

inline pg::FloatArray read_doubles(nb::handle value, const char* arg) {
    return pg::FloatArray(value, arg, pg::Cast::safe);
}

// A one-dimensional sequence of numbers.
pg::FloatArray read_vector(nb::handle value, const char* arg);

// A matrix with at least R x C entries; the leading block is returned.
template <int R, int C>
Eigen::Matrix<double, R, C> leading_block(const pg::FloatArray& d, const char* arg) {
    if (d.ndim() != 2 || d.shape(0) < R || d.shape(1) < C)
        pg::raise(PyExc_ValueError, std::string(arg) + " must be a " + std::to_string(R) + "x" + std::to_string(C) +
                                    " matrix");
    Eigen::Matrix<double, R, C> m;
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) m(r, c) = d(r, c);
    return m;
}

template <int R, int C>
Eigen::Matrix<double, R, C> read_matrix(nb::handle value, const char* arg) {
    return leading_block<R, C>(read_doubles(value, arg), arg);
}

vh::Vec3 first_three(const pg::FloatArray& d, const char* arg);

// numpy's shape text of the array: "(4,)", "(2,3)".
std::string shape_text(const pg::FloatArray& d);

// numpy.asanyarray(value): the value as numpy sees it, dtype kept.
nb::object as_numpy(nb::handle value);

// ---------------------------------------------------------------------------
// Building results: new float64 numpy arrays holding a copy.

nb::object vector_array(const double* values, Py_ssize_t n);

template <typename Derived>
nb::object vector_array(const Eigen::MatrixBase<Derived>& v) {
    const typename Derived::PlainObject plain = v;
    return vector_array(plain.data(), plain.size());
}

template <typename Derived>
nb::object matrix_array(const Eigen::MatrixBase<Derived>& m) {
    double* data = nullptr;
    nb::object a = pg::new_array<double>({m.rows(), m.cols()}, &data);
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(data, m.rows(), m.cols()) = m;
    return a;
}

// ---------------------------------------------------------------------------
// Output and logging.

void print_line(const std::string& line);

// Prints labelled vectors as numpy's str() renders them under the print
// options in force when it was made: with numpy's defaults through the kernel's
// formatter, under any other options through numpy itself.
class VectorPrinter {
public:
    VectorPrinter();
    void print(const char* label, std::span<const double> values) const;

private:
    bool numpy_defaults_;
};

// INFO line on the module's `logger`, which is looked up when used.
void log_info(const std::string& message);

// ---------------------------------------------------------------------------
// Errors of the kernels as Python errors.

// numpy's error for a singular matrix in a solve or an inverse.
[[noreturn]] void raise_singular();

template <typename F>
auto translate_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const vh::Error& e) {
        pg::raise(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        pg::raise(PyExc_IndexError, e.what());
    }
}

}  // namespace hand::vh_kinematic
