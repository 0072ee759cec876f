// slcan/common.cpp: the module's small helpers (documentation in common.hpp).
#include "common.hpp"

#include <algorithm>
#include <cmath>

namespace hand::slcan_module {

PyObject* g_module = nullptr;
PyObject* g_record_type = nullptr;
PyObject* g_own_process_response = nullptr;
PyObject* g_own_parse_can_frame = nullptr;

// The logger is looked up on the module at each call, so a logger that has been put on the module
// since load is the one used.
pg::Logger logger() { return pg::Logger(nb::borrow(mod().attr("logger"))); }

void raise_slcan(const std::string& message) { pg::raise(mod().attr("SLCANError").ptr(), message); }

CaughtError::CaughtError(const nb::python_error& e) : error(nb::borrow(e.value())), text(pg::error_text(e)) {}

void raise_slcan_caused_by(CaughtError cause, const std::string& message) {
    nb::object error = mod().attr("SLCANError")(text_value(message));
    // PyException_SetContext and PyException_SetCause each steal a reference, and both point at
    // the same exception, so the context gets an extra reference here and the cause gets the one
    // released from `cause.error`.
    PyObject* context = cause.error.ptr();
    Py_INCREF(context);
    PyException_SetContext(error.ptr(), context);
    PyException_SetCause(error.ptr(), cause.error.release().ptr());
    // The error is set with its own type and then thrown as nb::python_error, which picks up the
    // error just set, so Python sees SLCANError chained from the caught exception.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

std::string repr_of(nb::handle value) { return nb::cast<std::string>(nb::repr(value)); }

nb::str text_value(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::object import(const char* name) { return nb::module_::import_(name); }

std::string upper_hex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        // Digits are produced from the lowest nibble and inserted at the front: 0x7F1 gives "1",
        // "F1", "7F1". The do-while makes zero give "0" rather than an empty string.
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

long long int_value(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) {
        // Only overflow is turned into -1; any other failure, such as a TypeError for a non-int,
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        v = -1;
    }
    return v;
}

bool is_ascii(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return (unsigned char)c < 0x80; });
}

bool signals_run_here() {
    // A subinterpreter never runs signal handlers, so no caller there slices its waits.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    nb::object main = import("threading").attr("main_thread")();
    const unsigned long ident = PyLong_AsUnsignedLong(main.attr("ident").ptr());
    if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return ident == PyThread_get_thread_ident();
}

void pause_for(double seconds) {
    if (!signals_run_here()) {
        pg::sleep_released(seconds);
        return;
    }
    const pg::Deadline end(seconds);
    const double slice = std::chrono::duration<double>(kSignalSlice).count();
    // The loop also ends when the exit flag is up, so the main thread stops pausing during
    // shutdown.
    while (!end.expired() && !pg::exiting()) {
        // When time_left gives no value, a full slice is slept; otherwise the last slice is cut to
        // the time remaining.
        pg::sleep_released(std::min(end.time_left().value_or(slice), slice));
        pg::check_signals();
    }
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
    const auto now = std::chrono::steady_clock::now();
    // The negated test also catches zero, negative values and NaN, which all give `now`, an
    // immediate time-out.
    if (!(seconds > 0)) return now;
    // Capping at kLongestWait keeps an infinite wait from overflowing the conversion to clock
    // ticks.
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(std::min(seconds, kLongestWait)));
}

}  // namespace hand::slcan_module
