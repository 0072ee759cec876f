// velmoranhand/state_tracker/common.cpp: the helpers every source of the
// module uses: the module and its logger, the two clocks, comparisons in the
// host runtime's terms and a finger's health. Documentation see state_tracker.hpp.
#include "state_tracker.hpp"

namespace hand::velmoranhand::state_tracker::shared {

namespace {

PyObject* g_module = nullptr;  // the module, for the life of the process

}  // namespace

void set_module(nb::module_& m) { g_module = m.inc_ref().ptr(); }

nb::handle mod() { return nb::handle(g_module); }

pg::Logger logger() { return pg::Logger(nb::borrow(mod().attr("logger"))); }

nb::object now() { return mod().attr("datetime").attr("now")(); }

nb::object ticks() { return mod().attr("time").attr("monotonic_ns")(); }

double seconds_between(nb::handle later, nb::handle earlier) {
    std::int64_t span = pg::integer(later, "monotonic_ns") - pg::integer(earlier, "monotonic_ns");
    return static_cast<double>(span) / 1e9;
}

nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

bool differ(nb::handle a, nb::handle b) { return truthy(compare(a, b, Py_NE)); }

const char* flag_text(bool value) { return value ? "True" : "False"; }

nb::str py_text(const std::string& text) { return nb::str(text.c_str(), text.size()); }

nb::object enum_member(const char* enumeration, const char* member) {
    return mod().attr(enumeration).attr(member);
}

nb::object item_or_nothing(nb::handle mapping, nb::handle key) {
    int present = PySequence_Contains(mapping.ptr(), key.ptr());
    if (present < 0) throw nb::python_error();
    if (!present) return nb::object();
    return mapping[key];
}

nb::object finger_health(nb::handle record) {
    nb::object no_error =
        compare(record.attr("error_code"), enum_member("MOTOR_ERROR_CODE", "ERROR_CODE_NONE"), Py_EQ);
    if (!truthy(no_error)) return no_error;
    nb::object no_fault = compare(record.attr("state"), enum_member("FingerState", "FSM_FAULT"), Py_NE);
    if (!truthy(no_fault)) return no_fault;
    return record.attr("is_online");
}

}  // namespace hand::velmoranhand::state_tracker::shared
