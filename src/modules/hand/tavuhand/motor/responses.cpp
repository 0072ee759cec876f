// tavuhand/motor/responses.cpp: Motor's response queue and callbacks, from
// the host's side: registering and removing callbacks, waiting for the next
// response, emptying the queue and its status. Filling them is the receive
// pass's work (response_sink.hpp).
#include "motor.hpp"

#include <algorithm>

namespace hand::tavuhand::motor {

namespace {

using pg::truthy;

// The longest single wait of get_response on the response queue.
constexpr double kResponseSlice = 0.05;

void add_response_callback(nb::handle self, nb::handle response_type, nb::handle callback) {
    nb::object callbacks = self.attr("response_callbacks");
    nb::object registered = callbacks.attr("setdefault")(response_type, nb::list());
    registered.attr("append")(callback);
}

void remove_response_callback(nb::handle self, nb::handle response_type, nb::handle callback) {
    nb::object callbacks = self.attr("response_callbacks");
    if (!truthy(callbacks.attr("__contains__")(response_type))) return;
    nb::object registered = callbacks[response_type];
    Py_ssize_t count = PySequence_Size(registered.ptr());
    if (count < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(registered.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        int equal = PyObject_RichCompareBool(item.ptr(), callback.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) {
            if (PySequence_DelItem(registered.ptr(), i) != 0) throw nb::python_error();
            return;
        }
    }
}

// Waits in slices, so that a host thread inside this call returns once the
// interpreter exits (as for a time-out) instead of waiting on into finalisation.
nb::object get_response(nb::handle self, nb::handle timeout_arg) {
    double timeout = pg::seconds(timeout_arg, "timeout");
    if (timeout < 0) pg::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
    nb::object get = self.attr("response_queue").attr("get");
    nb::object empty = nb::module_::import_("queue").attr("Empty");
    pg::Deadline deadline(timeout);
    for (;;) {
        double slice = std::min(deadline.time_left().value_or(kResponseSlice), kResponseSlice);
        try {
            return pg::call_waiting(get, nb::make_tuple(true, slice));
        } catch (nb::python_error& e) {
            if (!e.matches(empty)) throw;
        }
        if (deadline.expired() || pg::exiting()) return nb::none();
    }
}

void clear_response_queue(nb::handle self) {
    nb::object queue = self.attr("response_queue");
    nb::object empty = nb::module_::import_("queue").attr("Empty");
    while (!truthy(queue.attr("empty")())) {
        try {
            queue.attr("get_nowait")();
        } catch (nb::python_error& e) {
            if (e.matches(empty)) return;
            throw;
        }
    }
}

nb::dict get_queue_status(nb::handle self) {
    nb::dict status;
    // Under the queue's gate: a signal handler's stop may reorder the queue
    // whenever the gate is free (stop_lane.cpp).
    shared::with_gate(self, [&] { status["command_queue_size"] = self.attr("command_queue").attr("qsize")(); });
    status["response_queue_size"] = self.attr("response_queue").attr("qsize")();
    status["receive_buffer_size"] = nb::len(nb::object(self.attr("receive_buffer")));
    return status;
}

}  // namespace

void add_response_members(nb::dict& members) {
    members["add_response_callback"] = pg::method(&add_response_callback, "add_response_callback",
                                                  pg::arg("response_type"), pg::arg("callback"));
    members["remove_response_callback"] = pg::method(&remove_response_callback, "remove_response_callback",
                                                     pg::arg("response_type"), pg::arg("callback"));
    members["get_response"] = pg::method(&get_response, "get_response", pg::arg_default("timeout", 1.0));
    members["clear_response_queue"] = pg::method(&clear_response_queue, "clear_response_queue");
    members["get_queue_status"] = pg::method(&get_queue_status, "get_queue_status");
}

}  // namespace hand::tavuhand::motor
