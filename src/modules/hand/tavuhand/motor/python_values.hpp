// tavuhand/motor/python_values.hpp: small operations on Python values that
// several of Motor's sources share: byte views, mapping access, comparisons
// with the runtime's own semantics, and motor id checks.
#pragma once

#include "motor.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace hand::tavuhand::motor::shared {

// The bytes of a bytes / bytearray object, valid while the object lives and
// (for a bytearray) is not resized.
inline std::span<const std::uint8_t> bytes_span(nb::handle bytes) {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(bytes.ptr())),
            std::size_t(PyBytes_Size(bytes.ptr()))};
}

inline std::span<const std::uint8_t> bytearray_span(nb::handle array) {
    return {reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(array.ptr())),
            std::size_t(PyByteArray_Size(array.ptr()))};
}

inline nb::bytes to_bytes(std::span<const std::uint8_t> data) {
    return nb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// struct.error with `text`, where a value does not fit the field it is packed into.
[[noreturn]] inline void raise_struct_error(const char* text) {
    pg::raise(pg::import_attr("struct", "error").ptr(), text);
}

// mapping.get(key, fallback) and mapping[key], through the mapping's own methods.
inline nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

inline nb::object item(nb::handle mapping, const char* key) {
    PyObject* result = PyObject_GetItem(mapping.ptr(), nb::str(key).ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `a <op> b` (Py_EQ, Py_LE, ...) as the runtime compares, its error raised.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

inline bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

// int(value) as the runtime does it; nullopt when that conversion fails with
// a type or value error (other errors pass).
inline std::optional<nb::object> int_of(nb::handle value) {
    PyObject* result = PyNumber_Long(value.ptr());
    if (result) return nb::steal(result);
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return std::nullopt;
    }
    throw nb::python_error();
}

// 1 <= id <= motor_count for a Python int.
inline bool in_motor_range(nb::handle id, long long motor_count) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0 && value >= 1 && value <= motor_count;
}

// self.motor_count as an integer.
inline long long motor_count(nb::handle self) { return pg::integer(self.attr("motor_count"), "motor_count"); }

// The members of the module's CommandType and ResponseType enumerations.
inline nb::object command_type(const char* member) { return module().attr("CommandType").attr(member); }
inline nb::object response_type(const char* member) { return module().attr("ResponseType").attr(member); }

}  // namespace hand::tavuhand::motor::shared
