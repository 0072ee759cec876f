// pyglue/finite.hpp: the check that keeps NaN and infinity out of motor
// commands, limit checks and kinematic results. One comparison per value, made
// at the module's edge before anything is computed, stored, logged or sent.
#pragma once

#include "pyglue/pyglue.hpp"

#include <cmath>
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

}  // namespace hand::pyglue
