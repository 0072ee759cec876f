// pyglue/ndarray.hpp: numpy arrays and scalars at a module's edge, the one
// way arrays cross it. Results are made and numpy arrays are read through
// numpy's public C API (no Python call per array); a value that is not a numpy
// array yet is read through nanobind's nb::ndarray or converted by numpy
// itself (numpy.asarray), so every array-like numpy takes is taken.
//
// numpy's C API is reached through a table of functions that each translation
// unit imports at its first use (PyArray_ImportNumPyAPI); the package requires
// numpy 2, so the headers are used at that level.
#pragma once

#include "pyglue/pyglue.hpp"

#include <nanobind/ndarray.h>

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#endif
#ifndef NPY_TARGET_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace hand::pyglue {

namespace ndarray_detail {

// numpy's C API of this translation unit, imported at the first call (a
// pointer test after that); numpy's ImportError when numpy cannot load.
inline void need_numpy() {
    if (PyArray_ImportNumPyAPI() < 0) throw nb::python_error();
}

// numpy callables looked up once. The references are never released: they
// live as long as the process, so nothing touches Python after finalization.
inline nb::handle numpy_attr(const char* name) {
    return nb::object(nb::module_::import_("numpy").attr(name)).release();
}
inline nb::handle np_asarray() { static nb::handle f = numpy_attr("asarray"); return f; }
inline nb::handle np_float64() { static nb::handle f = numpy_attr("float64"); return f; }

using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;

// The value as an array in host memory, as it is: no conversion. For objects
// that are not numpy arrays (memoryview, array.array, DLPack exporters).
inline bool view_of(nb::handle value, AnyArray& out) { return nb::try_cast(value, out, false); }

inline PyArrayObject* as_numpy_array(nb::handle value) {
    need_numpy();
    return PyArray_Check(value.ptr()) ? reinterpret_cast<PyArrayObject*>(value.ptr()) : nullptr;
}

// Element kinds read in place: eight-byte floats and signed integers in the
// machine's byte order (numpy's float64 and int64, whatever their type number).
enum class Kind { float64, int64, other };

inline Kind kind_of(PyArrayObject* a) {
    const PyArray_Descr* d = PyArray_DESCR(a);
    if (PyArray_ITEMSIZE(a) != 8 || !PyArray_ISNBO(d->byteorder)) return Kind::other;
    if (d->kind == 'f') return Kind::float64;
    if (d->kind == 'i') return Kind::int64;
    return Kind::other;
}

// The dtype's text as numpy prints it: "datetime64[D]", "<U3", "object".
inline std::string dtype_text(PyArray_Descr* d) {
    return str_of(nb::handle(reinterpret_cast<PyObject*>(d)));
}

// A Python error, as numpy's own errors are, so that a caller's handler of
// Python errors takes it too.
[[noreturn]] inline void raise_not_numbers(const char* arg, const std::string& what) {
    raise(PyExc_TypeError, std::string(arg) + " must be an array of real numbers, not " + what);
}

// True for a numpy scalar (numpy.float64(1), numpy.datetime64(...)).
inline bool is_numpy_scalar(nb::handle value) {
    need_numpy();
    return PyArray_IsScalar(value.ptr(), Generic);
}

// nanobind reads a buffer's shape and strides without testing them for null;
// an exporter that leaves them out for a request that asks for them (numpy's
// date and duration scalars do) is converted by numpy instead.
inline bool buffer_sound(nb::handle value) {
    if (!PyObject_CheckBuffer(value.ptr())) return true;
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();  // nanobind's own request fails the same way and reads nothing
        return true;
    }
    const bool sound = view.ndim == 0 || (view.shape != nullptr && view.strides != nullptr);
    PyBuffer_Release(&view);
    return sound;
}

[[noreturn]] inline void raise_too_many_dims() {
    raise(PyExc_ValueError, "an array has at most " + std::to_string(NPY_MAXDIMS) + " dimensions");
}

}  // namespace ndarray_detail

// A new C-contiguous numpy array of float64 (T = double) or int64 (T =
// std::int64_t); *data points at its uninitialised elements while it lives.
template <typename T>
nb::object new_array(std::initializer_list<Py_ssize_t> shape, T** data) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>);
    ndarray_detail::need_numpy();
    if (shape.size() > NPY_MAXDIMS) ndarray_detail::raise_too_many_dims();
    npy_intp dims[NPY_MAXDIMS];
    int nd = 0;
    for (Py_ssize_t n : shape) dims[nd++] = static_cast<npy_intp>(n);
    constexpr int type = std::is_same_v<T, double> ? NPY_FLOAT64 : NPY_INT64;
    PyObject* array = PyArray_SimpleNew(nd, dims, type);
    if (!array) throw nb::python_error();
    *data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    return nb::steal(array);
}

// numpy.float64(value).
inline nb::object float64(double value) {
    ndarray_detail::need_numpy();
    PyObject* scalar = PyArrayScalar_New(Double);
    if (!scalar) throw nb::python_error();
    PyArrayScalar_ASSIGN(scalar, Double, value);
    return nb::steal(scalar);
}

// How FloatArray converts a value that is not float64 or int64 in memory.
// Either way only numbers are read: an array (or numpy scalar) of dates,
// durations, text, bytes, records or other objects is refused with a
// TypeError naming the argument before anything of it is read.
enum class Cast {
    // numpy.asarray(value, float64) for booleans, integers, floats and
    // complex numbers (the imaginary part dropped, with numpy's warning), and
    // for an object array whose items are all real numbers.
    unsafe,
    // What numpy converts to float64 without loss under "safe" casting:
    // booleans, integers and floats up to eight bytes.
    safe,
};

// Read access to an array-like as float64 values. A float64 or int64 array
// (any strides) is read in place, a list or tuple of plain floats and ints is
// copied; anything else is converted by numpy first (see Cast), and numpy's
// errors pass through. `arg` names the value in errors.
class FloatArray {
public:
    FloatArray(nb::handle value, const char* arg, Cast cast = Cast::unsafe) {
        if ((PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) && read_numbers(value)) return;
        nb::object array;
        if (PyArrayObject* a = ndarray_detail::as_numpy_array(value)) {
            integral_ = integer_kind(require_numbers(a, arg, cast));
            if (adopt_numpy(value)) return;
            array = nb::borrow(value);
        } else {
            if (ndarray_detail::is_numpy_scalar(value)) {
                integral_ = integer_kind(require_numbers(value, arg, cast));
            } else if (adopt(value)) {
                return;
            }
            array = ndarray_detail::np_asarray()(value);
            PyArrayObject* made = ndarray_detail::as_numpy_array(array);
            if (!made) raise(PyExc_TypeError, "numpy.asarray gave no array");
            require_numbers(made, arg, cast);
        }
        nb::object converted = ndarray_detail::np_asarray()(array, ndarray_detail::np_float64());
        if (!adopt_numpy(converted) || as_int64_) throw nb::type_error("numpy gave no float64 array in host memory");
    }

    // Raises TypeError naming `arg` unless the numpy array `a` holds numbers
    // that `cast` converts to float64; returns its dtype's kind.
    static char require_numbers(PyArrayObject* a, const char* arg, Cast cast) {
        ndarray_detail::need_numpy();
        PyArray_Descr* d = PyArray_DESCR(a);
        if (readable(d, cast)) return d->kind;
        if (cast == Cast::unsafe && d->kind == 'O' && all_real(reinterpret_cast<PyObject*>(a))) return d->kind;
        ndarray_detail::raise_not_numbers(arg, "an array of " + ndarray_detail::dtype_text(d));
    }
    // The same for a numpy scalar.
    static char require_numbers(nb::handle scalar, const char* arg, Cast cast) {
        ndarray_detail::need_numpy();
        PyArray_Descr* d = PyArray_DescrFromScalar(scalar.ptr());
        if (!d) throw nb::python_error();
        nb::object owner = nb::steal(reinterpret_cast<PyObject*>(d));
        if (!readable(d, cast)) ndarray_detail::raise_not_numbers(arg, pyglue::type_name(scalar));
        return d->kind;
    }

    // The value read in place when it is a float64 or int64 array in host
    // memory (any strides); nullopt, with nothing converted, for anything else.
    static std::optional<FloatArray> in_place(nb::handle value) {
        FloatArray a;
        if (!a.adopt(value)) return std::nullopt;
        a.integral_ = a.as_int64_;
        return a;
    }

    FloatArray(FloatArray&&) = default;  // what the pointers address does not move
    FloatArray(const FloatArray&) = delete;
    FloatArray& operator=(const FloatArray&) = delete;

    int ndim() const { return ndim_; }
    Py_ssize_t shape(int axis) const { return shape_ ? static_cast<Py_ssize_t>(shape_[axis]) : count_; }
    Py_ssize_t size() const {
        Py_ssize_t n = 1;
        for (int a = 0; a < ndim_; ++a) n *= shape(a);
        return n;
    }
    // True when the value was an integer array converted to float64 here.
    bool integral() const { return integral_; }

    // Element `flat` of the array read in C order (as reshape(-1) numbers them).
    double flat(Py_ssize_t flat) const {
        if (!shape_) return at(flat * 8);
        if (ndim_ == 1) return at(flat * strides_[0]);
        Py_ssize_t offset = 0;
        for (int a = ndim_ - 1; a >= 0; --a) {
            offset += (flat % shape_[a]) * strides_[a];
            flat /= shape_[a];
        }
        return at(offset);
    }
    double operator()(Py_ssize_t i, Py_ssize_t j) const { return at(i * strides_[0] + j * strides_[1]); }
    double operator()(Py_ssize_t i, Py_ssize_t j, Py_ssize_t k) const {
        return at(i * strides_[0] + j * strides_[1] + k * strides_[2]);
    }
    // Every element in C order.
    std::vector<double> to_vector() const {
        if (!shape_) return own_;
        std::vector<double> out(static_cast<std::size_t>(size()));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = flat(static_cast<Py_ssize_t>(i));
        return out;
    }

private:
    FloatArray() = default;

    static bool integer_kind(char kind) { return kind == 'i' || kind == 'u'; }

    // Booleans, integers and floats; complex numbers for the unsafe cast;
    // for the safe cast only what numpy casts to float64 without loss.
    static bool readable(PyArray_Descr* d, Cast cast) {
        if (cast == Cast::safe) {
            PyArray_Descr* f = PyArray_DescrFromType(NPY_FLOAT64);
            const bool ok = (d->kind == 'b' || d->kind == 'i' || d->kind == 'u' || d->kind == 'f') &&
                            PyArray_CanCastTypeTo(d, f, NPY_SAFE_CASTING);
            Py_DECREF(f);
            return ok;
        }
        return d->kind == 'b' || d->kind == 'i' || d->kind == 'u' || d->kind == 'f' || d->kind == 'c';
    }

    // True when every item of an object array is a real number.
    static bool all_real(PyObject* array) {
        nb::object items = nb::steal(PyObject_GetAttrString(array, "flat"));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle item : items)
            if (!is_real(item)) return false;
        return true;
    }

    // Plain floats (numpy's float64 scalars included) and ints into the own
    // buffer; false (nothing kept) for any other item or an int beyond
    // float64, which numpy then converts or refuses.
    bool read_numbers(nb::handle seq) {
        const bool list = PyList_CheckExact(seq.ptr());
        const Py_ssize_t n = list ? PyList_GET_SIZE(seq.ptr()) : PyTuple_GET_SIZE(seq.ptr());
        own_.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = list ? PyList_GET_ITEM(seq.ptr(), i) : PyTuple_GET_ITEM(seq.ptr(), i);
            double& out = own_[static_cast<std::size_t>(i)];
            if (PyFloat_Check(item)) {
                out = PyFloat_AS_DOUBLE(item);
            } else if (PyLong_CheckExact(item)) {
                out = PyLong_AsDouble(item);
                if (out == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    own_.clear();
                    return false;
                }
            } else {
                own_.clear();
                return false;
            }
        }
        ndim_ = 1;
        count_ = n;
        data_ = reinterpret_cast<const char*>(own_.data());
        return true;
    }

    // Reads value in place when it is a float64 or int64 array; notes whether
    // it is an integer array at all, for a conversion that follows.
    bool adopt(nb::handle value) {
        if (PyArrayObject* a = ndarray_detail::as_numpy_array(value)) {
            integral_ = integer_kind(PyArray_DESCR(a)->kind);
            return adopt_numpy(value);
        }
        if (ndarray_detail::is_numpy_scalar(value) || !ndarray_detail::buffer_sound(value)) return false;
        if (!ndarray_detail::view_of(value, view_)) return false;
        const nb::dlpack::dtype t = view_.dtype();
        integral_ = t.lanes == 1 && (t.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Int) ||
                                     t.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::UInt));
        if (t != nb::dtype<double>() && t != nb::dtype<std::int64_t>()) return false;
        ndim_ = static_cast<int>(view_.ndim());
        meta_.resize(2 * static_cast<std::size_t>(ndim_));
        for (std::size_t a = 0; a < static_cast<std::size_t>(ndim_); ++a) {
            meta_[a] = static_cast<npy_intp>(view_.shape(a));
            meta_[static_cast<std::size_t>(ndim_) + a] = static_cast<npy_intp>(view_.stride(a) * 8);
        }
        shape_ = meta_.data();
        strides_ = meta_.data() + ndim_;
        data_ = static_cast<const char*>(view_.data());
        as_int64_ = t == nb::dtype<std::int64_t>();
        return true;
    }

    // A numpy array of float64 or int64 read where it lies, through numpy's
    // own shape and strides (in bytes).
    bool adopt_numpy(nb::handle value) {
        PyArrayObject* a = ndarray_detail::as_numpy_array(value);
        if (!a) return false;
        const ndarray_detail::Kind kind = ndarray_detail::kind_of(a);
        if (kind == ndarray_detail::Kind::other) return false;
        keep_ = nb::borrow(value);
        ndim_ = PyArray_NDIM(a);
        shape_ = PyArray_DIMS(a);
        strides_ = PyArray_STRIDES(a);
        data_ = PyArray_BYTES(a);
        as_int64_ = kind == ndarray_detail::Kind::int64;
        return true;
    }

    // Both element types are eight bytes; memcpy also reads an unaligned array.
    double at(Py_ssize_t byte_offset) const {
        const char* p = data_ + byte_offset;
        if (as_int64_) {
            std::int64_t i;
            std::memcpy(&i, p, sizeof i);
            return static_cast<double>(i);
        }
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    nb::object keep_;                  // the numpy array read in place
    ndarray_detail::AnyArray view_;    // any other array read in place
    std::vector<npy_intp> meta_;       // view_'s shape, then its strides in bytes
    std::vector<double> own_;          // the numbers of a list or tuple
    const npy_intp* shape_ = nullptr;  // null for own_, which is one-dimensional
    const npy_intp* strides_ = nullptr;
    const char* data_ = nullptr;
    Py_ssize_t count_ = 0;  // own_'s length
    int ndim_ = 0;
    bool integral_ = false;
    bool as_int64_ = false;
};

// numpy.asarray(value, float64) for a value that holds numbers as FloatArray
// takes them with Cast::unsafe; TypeError naming `arg` otherwise.
inline nb::object float64_array(nb::handle value, const char* arg) {
    nb::object array = ndarray_detail::as_numpy_array(value) ? nb::borrow(value) : ndarray_detail::np_asarray()(value);
    PyArrayObject* a = ndarray_detail::as_numpy_array(array);
    if (!a) raise(PyExc_TypeError, "numpy.asarray gave no array");
    FloatArray::require_numbers(a, arg, Cast::unsafe);
    return ndarray_detail::np_asarray()(array, ndarray_detail::np_float64());
}

}  // namespace hand::pyglue
