// pyglue/ndarray.hpp: numpy arrays and scalars at a module's edge. Arguments
// are read through nanobind's nb::ndarray; numpy itself allocates every result
// (numpy.empty) and converts what is not an array yet (numpy.asarray), so
// results are ordinary numpy arrays that own their data. No numpy headers
// are needed, so the package builds without numpy installed.
#pragma once

#include "pyglue/pyglue.hpp"

#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace hand::pyglue {

namespace ndarray_detail {

// numpy callables looked up once. The references are never released: they
// live as long as the process, so nothing touches Python after finalization.
inline nb::handle numpy_attr(const char* name) {
    return nb::object(nb::module_::import_("numpy").attr(name)).release();
}
inline nb::handle np_empty() { static nb::handle f = numpy_attr("empty"); return f; }
inline nb::handle np_asarray() { static nb::handle f = numpy_attr("asarray"); return f; }
inline nb::handle np_float64() { static nb::handle f = numpy_attr("float64"); return f; }
inline nb::handle np_int64() { static nb::handle f = numpy_attr("int64"); return f; }
inline nb::handle np_ndarray() { static nb::handle f = numpy_attr("ndarray"); return f; }

using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;

// The value as an array in host memory, as it is: no conversion.
inline bool view_of(nb::handle value, AnyArray& out) { return nb::try_cast(value, out, false); }

}  // namespace ndarray_detail

// A new C-contiguous numpy array of float64 (T = double) or int64 (T =
// std::int64_t); *data points at its uninitialised elements while it lives.
template <typename T>
nb::object new_array(std::initializer_list<Py_ssize_t> shape, T** data) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>);
    nb::object dims = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!dims.is_valid()) throw nb::python_error();
    Py_ssize_t i = 0;
    for (Py_ssize_t n : shape) {
        PyObject* item = PyLong_FromSsize_t(n);
        if (!item) throw nb::python_error();
        PyTuple_SetItem(dims.ptr(), i++, item);  // steals item; cannot fail on a new tuple
    }
    nb::object array = std::is_same_v<T, double> ? ndarray_detail::np_empty()(dims)
                                                 : ndarray_detail::np_empty()(dims, ndarray_detail::np_int64());
    // numpy just made it C-contiguous and writable: only its address is
    // needed, which the buffer protocol gives at a fraction of an import's cost.
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    *data = static_cast<T*>(view.buf);
    PyBuffer_Release(&view);
    return array;
}

// numpy.float64(value).
inline nb::object float64(double value) { return ndarray_detail::np_float64()(value); }

// How FloatArray converts a value that is not float64 or int64 in memory.
enum class Cast {
    // numpy.asarray(value, float64): numpy's own conversion, which also takes
    // complex arrays (dropping the imaginary part, with numpy's warning).
    unsafe,
    // As numpy converts for "safe" casting: an array whose dtype does not
    // convert to float64 without loss (complex, object, text, long double)
    // raises numpy's TypeError; everything else as numpy.asarray.
    safe,
};

// Read access to an array-like as float64 values. A float64 or int64 array
// (any strides) is read in place, a list or tuple of plain floats and ints is
// copied; anything else goes through numpy's conversion first (see Cast), and
// numpy's errors pass through.
class FloatArray {
public:
    explicit FloatArray(nb::handle value, Cast cast = Cast::unsafe) {
        if ((PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) && read_numbers(value)) return;
        if (ndarray_detail::view_of(value, array_)) {
            const nb::dlpack::dtype t = array_.dtype();
            integral_ = t.lanes == 1 && (t.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Int) ||
                                         t.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::UInt));
            if (t == nb::dtype<double>() || t == nb::dtype<std::int64_t>()) {
                adopt_view();
                return;
            }
        }
        nb::object converted;
        if (cast == Cast::safe && PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(
                                                                      ndarray_detail::np_ndarray().ptr())))
            converted = value.attr("astype")(ndarray_detail::np_float64(), nb::arg("casting") = "safe");
        else
            converted = ndarray_detail::np_asarray()(value, ndarray_detail::np_float64());
        if (!ndarray_detail::view_of(converted, array_) || array_.dtype() != nb::dtype<double>())
            throw nb::type_error("numpy gave no float64 array in host memory");
        adopt_view();
    }
    // The value read in place when it is a float64 or int64 array in host
    // memory (any strides); nullopt, with nothing converted, for anything else.
    static std::optional<FloatArray> in_place(nb::handle value) {
        FloatArray a;
        if (!ndarray_detail::view_of(value, a.array_)) return std::nullopt;
        const nb::dlpack::dtype t = a.array_.dtype();
        if (t != nb::dtype<double>() && t != nb::dtype<std::int64_t>()) return std::nullopt;
        a.integral_ = t == nb::dtype<std::int64_t>();
        a.adopt_view();
        return a;
    }

    FloatArray(FloatArray&&) = default;  // the own buffer keeps its address
    FloatArray(const FloatArray&) = delete;
    FloatArray& operator=(const FloatArray&) = delete;

    int ndim() const { return ndim_; }
    Py_ssize_t shape(int axis) const { return shape_[static_cast<std::size_t>(axis)]; }
    Py_ssize_t size() const {
        Py_ssize_t n = 1;
        for (int a = 0; a < ndim_; ++a) n *= shape(a);
        return n;
    }
    // True when the value was an integer array converted to float64 here.
    bool integral() const { return integral_; }

    // Element `flat` of the array read in C order (as reshape(-1) numbers them).
    double flat(Py_ssize_t flat) const {
        std::int64_t offset = 0;
        for (int a = ndim_ - 1; a >= 0; --a) {
            offset += (flat % shape(a)) * strides_[static_cast<std::size_t>(a)];
            flat /= shape(a);
        }
        return at(offset);
    }
    double operator()(Py_ssize_t i, Py_ssize_t j) const { return at(i * strides_[0] + j * strides_[1]); }
    double operator()(Py_ssize_t i, Py_ssize_t j, Py_ssize_t k) const {
        return at(i * strides_[0] + j * strides_[1] + k * strides_[2]);
    }
    // Every element in C order.
    std::vector<double> to_vector() const {
        std::vector<double> out(static_cast<std::size_t>(size()));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = flat(static_cast<Py_ssize_t>(i));
        return out;
    }

private:
    FloatArray() = default;

    // Plain floats and ints into the own buffer; false (nothing kept) for any
    // other item or an int beyond float64, which numpy then converts or refuses.
    bool read_numbers(nb::handle seq) {
        const bool list = PyList_CheckExact(seq.ptr());
        const Py_ssize_t n = list ? PyList_Size(seq.ptr()) : PyTuple_Size(seq.ptr());
        own_.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = list ? PyList_GetItem(seq.ptr(), i) : PyTuple_GetItem(seq.ptr(), i);
            double& out = own_[static_cast<std::size_t>(i)];
            if (PyFloat_CheckExact(item)) {
                out = PyFloat_AsDouble(item);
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
        shape_.assign(1, n);
        strides_.assign(1, 1);
        data_ = own_.data();
        return true;
    }

    void adopt_view() {
        ndim_ = static_cast<int>(array_.ndim());
        shape_.resize(static_cast<std::size_t>(ndim_));
        strides_.resize(static_cast<std::size_t>(ndim_));
        for (std::size_t a = 0; a < shape_.size(); ++a) {
            shape_[a] = static_cast<Py_ssize_t>(array_.shape(a));
            strides_[a] = array_.stride(a);
        }
        data_ = array_.data();
        as_int64_ = array_.dtype() == nb::dtype<std::int64_t>();
    }

    // Both element types are eight bytes; memcpy also reads an unaligned array.
    double at(std::int64_t element) const {
        const char* p = static_cast<const char*>(data_) + element * 8;
        if (as_int64_) {
            std::int64_t i;
            std::memcpy(&i, p, sizeof i);
            return static_cast<double>(i);
        }
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    ndarray_detail::AnyArray array_;
    std::vector<double> own_;
    std::vector<Py_ssize_t> shape_;
    std::vector<std::int64_t> strides_;  // in elements
    const void* data_ = nullptr;
    int ndim_ = 0;
    bool integral_ = false;
    bool as_int64_ = false;
};

}  // namespace hand::pyglue
