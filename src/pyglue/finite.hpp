// pyglue/finite.hpp: the check that keeps NaN and infinity out of motor
// commands, limit checks and kinematic results. One comparison per value, made
// at the module's edge before anything is computed, stored, logged or sent.
#pragma once

#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace hand::pyglue {

// Python's text of a value that is not finite: "nan", "inf" or "-inf".
inline const char* non_finite_text(double value) {
    if (std::isnan(value)) return "nan";
    return value > 0 ? "inf" : "-inf";
}

// Raises ValueError "<arg> must be finite, not <nan|inf|-inf>".
[[noreturn]] inline void raise_not_finite(const char* arg, double value) {
    raise(PyExc_ValueError, std::string(arg) + " must be finite, not " + non_finite_text(value));
}

// `value` when it is finite; ValueError naming `arg` otherwise.
inline double finite(double value, const char* arg) {
    if (!std::isfinite(value)) raise_not_finite(arg, value);
    return value;
}

// A real number argument (as real() takes it) that must be finite.
inline double finite_real(nb::handle value, const char* arg) { return finite(real(value, arg), arg); }
inline std::optional<double> finite_real_or_none(nb::handle value, const char* arg) {
    if (value.is_none()) return std::nullopt;
    return finite_real(value, arg);
}

// Every element of an array read through FloatArray (anything with size() and
// flat(i)), or of a container of doubles, must be finite.
template <typename Array>
void require_finite_elements(const Array& values, const char* arg) {
    const auto n = values.size();
    for (decltype(values.size()) i = 0; i < n; ++i) finite(values.flat(i), arg);
}
template <typename Container>
void require_finite_values(const Container& values, const char* arg) {
    for (double v : values) finite(v, arg);
}

// A Python value that may stand for "no number" (None in an angle list): a
// real number in it must be finite, anything else is left to the caller.
inline void require_finite_if_real(nb::handle value, const char* arg) {
    if (is_real(value)) finite_real(value, arg);
}

// As require_finite_if_real, but an int is never converted to a float (it is
// finite, and one beyond the float range stays the caller's to refuse).
inline void require_finite_number(nb::handle value, const char* arg) {
    if (!PyLong_Check(value.ptr()) && is_real(value)) finite_real(value, arg);
}

// An integer argument (as integer() takes it) whose value must be finite:
// NaN and infinity raise ValueError naming `arg` instead of int()'s errors.
inline std::int64_t finite_integer(nb::handle value, const char* arg) {
    require_finite_number(value, arg);
    return integer(value, arg);
}

// A mapping argument (as map() takes it) whose numeric keys and values must
// be finite; other entries are left to the caller's own checks.
inline nb::dict map_of_finite(nb::handle value, const char* arg) {
    nb::dict mapping = map(value, arg);
    for (auto [key, item] : mapping) {
        require_finite_number(key, arg);
        require_finite_number(item, arg);
    }
    return mapping;
}

// A real number argument that must be finite and not negative (ValueError
// "<arg> must not be negative, not <value>" for a negative one).
inline double finite_non_negative(nb::handle value, const char* arg) {
    const double number = finite_real(value, arg);
    if (number < 0) raise(PyExc_ValueError, std::string(arg) + " must not be negative, not " + str_of(value));
    return number;
}

// A pause or duration in seconds that a move waits through: finite, not
// negative and at most kLongestWait (ValueError naming `arg`), so that a
// check made before the move's first command covers every pause of it.
inline double pause_seconds(nb::handle value, const char* arg) {
    const double seconds = finite_non_negative(value, arg);
    if (seconds > kLongestWait) raise(PyExc_ValueError, std::string(arg) + " must be at most 1e9 seconds");
    return seconds;
}

}  // namespace hand::pyglue
