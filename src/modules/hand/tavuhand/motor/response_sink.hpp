// tavuhand/motor/response_sink.hpp: how the responses of one receive pass
// reach the host: the response queue, then the callbacks registered for their
// kind. Inline, because the pass (reassembly.cpp) runs it for every frame.
//
// Each response goes onto the queue through the queue's own put(), looked up
// once per pass and called without building an argument tuple: whatever
// object the host put in response_queue (a queue.Queue, a subclass, any object
// with a put method), it is filled exactly as put() fills it. That costs about
// a microsecond a response, against a bus that brings at most one frame every
// 780 microseconds.
#pragma once

#include "motor.hpp"

namespace hand::tavuhand::motor::shared {

// True when `bound` is `function` bound to `self` (a method found on the class).
inline bool bound_to(nb::handle bound, nb::handle self, PyObject* function) {
    nb::object func = nb::steal(PyObject_GetAttrString(bound.ptr(), "__func__"));
    nb::object owner = func.is_valid() ? nb::steal(PyObject_GetAttrString(bound.ptr(), "__self__")) : nb::object();
    if (!owner.is_valid()) {
        PyErr_Clear();
        return false;
    }
    return func.ptr() == function && owner.ptr() == self.ptr();
}

// Calls `callable` with one argument. Python code run from the receive pass
// (a queue's put, a host callback) may wait for a lock with the GIL released;
// a thread the runtime ends right there at exit parks at once, before any
// object of the pass is released without the GIL.
inline nb::object call_one(nb::handle callable, nb::handle arg) {
    // The slot before the argument lets a bound method put its self there
    // instead of copying the arguments.
    PyObject* args[2] = {nullptr, arg.ptr()};
    PyObject* result = nullptr;
    try {
        result = PyObject_Vectorcall(callable.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    HAND_PARK_ON_FORCED_UNWIND
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// The response queue of one pass: response_queue.put, looked up once.
class ResponseSink {
public:
    explicit ResponseSink(nb::handle queue) : put_(queue.attr("put")) {}

    // Puts `response` on the queue now: the host finds it there before any
    // code of its own runs (a callback, a replaced decoder, a log handler).
    void add(nb::handle response) {
        call_one(put_, response);
        response_added();
    }

private:
    nb::object put_;
};

// Hands one response to the queue, then to the callbacks registered for its
// kind (the queue holds it, and everything before it, when they run).
inline void deliver(ResponseSink& sink, nb::handle callbacks, nb::handle response, nb::handle kind, pg::Logger& log) {
    sink.add(response);
    nb::object registered;
    if (PyDict_Check(callbacks.ptr())) {
        // Nothing registered: skip the lookup (it would run the kind's Python __hash__).
        if (PyDict_Size(callbacks.ptr()) == 0) return;
        PyObject* found = PyDict_GetItemWithError(callbacks.ptr(), kind.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return;
        }
        registered = nb::borrow(found);
    } else {
        if (!pg::truthy(callbacks.attr("__contains__")(kind))) return;
        registered = callbacks[kind];
    }
    // A copy: registrations made from other threads during the calls take
    // effect with the next response.
    nb::list calls = nb::steal<nb::list>(PySequence_List(registered.ptr()));
    if (!calls.is_valid()) throw nb::python_error();
    for (nb::handle callback : calls) {
        try {
            call_one(callback, response);
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            log.info("响应回调错误: " + pg::error_text(e));
        }
    }
}

}  // namespace hand::tavuhand::motor::shared
