// pyglue/ndarray.hpp: numpy arrays and scalars at a module's edge, through the
// buffer protocol. No numpy headers are needed, so it builds for the stable ABI
// too, and a small array costs one numpy.empty call instead of an export.
#pragma once

#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>

namespace hand::pyglue {

namespace ndarray_detail {

// numpy callables looked up once. The references are never released: they
// live as long as the process, so nothing touches Python after finalization.
inline nb::handle numpy_attr(const char* name) {
    return nb::object(nb::module_::import_("numpy").attr(name)).release();
}
inline nb::handle np_empty() {
    static nb::handle f = numpy_attr("empty");
    return f;
}
inline nb::handle np_asarray() {
    static nb::handle f = numpy_attr("asarray");
    return f;
}
inline nb::handle np_float64() {
    static nb::handle f = numpy_attr("float64");
    return f;
}
inline nb::handle np_int64() {
    static nb::handle f = numpy_attr("int64");
    return f;
}

// Buffer format character with the native byte-order prefix removed; 0 for a
// non-native or composite format.
inline char format_kind(const char* format) {
    if (!format) return 'B';
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (format[0] == 0 || format[1] != 0) return 0;
    return *format;
}

}  // namespace ndarray_detail

// A new C-contiguous numpy array of float64 (T = double) or int64 (T =
// std::int64_t); *data points at its uninitialised elements while it lives.
template <typename T>
nb::object new_array(std::initializer_list<Py_ssize_t> shape, T** data) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>);
    nb::object dims = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    Py_ssize_t i = 0;
    for (Py_ssize_t n : shape) PyTuple_SetItem(dims.ptr(), i++, PyLong_FromSsize_t(n));
    nb::object array = std::is_same_v<T, double> ? ndarray_detail::np_empty()(dims)
                                                 : ndarray_detail::np_empty()(dims, ndarray_detail::np_int64());
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw nb::python_error();
    *data = static_cast<T*>(view.buf);
    PyBuffer_Release(&view);
    return array;
}

namespace ndarray_detail {

// Offset of the value inside a numpy.float64 object (numpy's public scalar
// layout: the object header, then the double), or 0 when a trial object made
// that way does not read back as numpy.float64(1.5); callers then take the
// ordinary constructor.
inline Py_ssize_t float64_value_offset() {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(np_float64().ptr());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    const Py_ssize_t basic = nb::cast<Py_ssize_t>(np_float64().attr("__basicsize__"));
    const Py_ssize_t offset = basic - static_cast<Py_ssize_t>(sizeof(double));
    if (!alloc || offset < static_cast<Py_ssize_t>(sizeof(PyObject))) return 0;
    const double probe = 1.5;
    nb::object trial = nb::steal(alloc(type, 0));
    if (!trial.is_valid()) {
        PyErr_Clear();
        return 0;
    }
    std::memcpy(reinterpret_cast<char*>(trial.ptr()) + offset, &probe, sizeof probe);
    nb::object expected = np_float64()(probe);
    const bool same = Py_TYPE(trial.ptr()) == type && PyFloat_AsDouble(trial.ptr()) == probe &&
                      PyObject_RichCompareBool(trial.ptr(), expected.ptr(), Py_EQ) == 1 &&
                      nb::cast<std::string>(nb::repr(trial)) == nb::cast<std::string>(nb::repr(expected));
    if (PyErr_Occurred()) PyErr_Clear();
    return same ? offset : 0;
}

}  // namespace ndarray_detail

// numpy.float64(value). Made directly in numpy's scalar layout when that
// layout checked out at first use (a tenth of the constructor's cost).
inline nb::object float64(double value) {
    static const Py_ssize_t offset = ndarray_detail::float64_value_offset();
    if (offset) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(ndarray_detail::np_float64().ptr());
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* scalar = alloc(type, 0);
        if (!scalar) throw nb::python_error();
        std::memcpy(reinterpret_cast<char*>(scalar) + offset, &value, sizeof value);
        return nb::steal(scalar);
    }
    return ndarray_detail::np_float64()(value);
}

// Read access to an array-like as float64 values. A float64 or int64 numpy
// array (any strides) is read in place; anything else goes through
// numpy.asarray(value, dtype=float64) first, and numpy's errors pass through.
class FloatArray {
public:
    explicit FloatArray(nb::handle value) {
        if (PyObject_CheckBuffer(value.ptr())) {
            if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
            const char kind = ndarray_detail::format_kind(view_.format);
            integral_ = kind != 0 && std::string_view("bBhHiIlLqQ").find(kind) != std::string_view::npos;
            // float64 and signed 64-bit integers (numpy's default integer) are read in place.
            if (kind == 'd' || (integral_ && view_.itemsize == 8 && std::string_view("lq").find(kind) != std::string_view::npos)) {
                as_int64_ = kind != 'd';
                held_ = true;
                return;
            }
            PyBuffer_Release(&view_);
        }
        owner_ = ndarray_detail::np_asarray()(value, ndarray_detail::np_float64());
        if (PyObject_GetBuffer(owner_.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
        held_ = true;
    }
    ~FloatArray() {
        if (held_) PyBuffer_Release(&view_);
    }
    FloatArray(const FloatArray&) = delete;
    FloatArray& operator=(const FloatArray&) = delete;

    int ndim() const { return view_.ndim; }
    Py_ssize_t shape(int axis) const { return view_.shape[axis]; }
    Py_ssize_t size() const {
        Py_ssize_t n = 1;
        for (int a = 0; a < view_.ndim; ++a) n *= view_.shape[a];
        return n;
    }
    // True when the value was an integer array converted to float64 here.
    bool integral() const { return integral_; }

    // Element `flat` of the array read in C order (as reshape(-1) numbers them).
    double flat(Py_ssize_t flat) const {
        Py_ssize_t offset = 0;
        for (int a = view_.ndim - 1; a >= 0; --a) {
            offset += (flat % view_.shape[a]) * view_.strides[a];
            flat /= view_.shape[a];
        }
        return at_offset(offset);
    }
    double operator()(Py_ssize_t i, Py_ssize_t j) const {
        return at_offset(i * view_.strides[0] + j * view_.strides[1]);
    }
    double operator()(Py_ssize_t i, Py_ssize_t j, Py_ssize_t k) const {
        return at_offset(i * view_.strides[0] + j * view_.strides[1] + k * view_.strides[2]);
    }

private:
    double at_offset(Py_ssize_t offset) const {
        const char* p = static_cast<const char*>(view_.buf) + offset;
        if (as_int64_) {
            std::int64_t i;
            std::memcpy(&i, p, sizeof i);
            return static_cast<double>(i);
        }
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    nb::object owner_;
    Py_buffer view_{};
    bool held_ = false;
    bool integral_ = false;
    bool as_int64_ = false;
};

}  // namespace hand::pyglue
