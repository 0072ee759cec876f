// tavuhand/motor/response_sink.hpp: how the responses of one receive pass
// reach the host: the response queue, then the callbacks registered for their
// kind. Inline, because the pass (reassembly.cpp) runs it for every frame.
//
// A pass may turn hundreds of frames into Response records; the work per
// frame is kept small, while the host sees the same queue and callbacks as
// with one Queue.put() call per response:
// - the response queue and the callback map are looked up once per pass;
// - a response queue whose type is exactly queue.Queue, without a size limit,
//   is filled the way Queue.put fills it, without running put's Python code:
//   the responses are put in batches, each under one hold of the queue's
//   mutex, as that many put() calls would (append in order, count the
//   unfinished tasks, wake up to that many waiting readers). A batch goes in
//   before any code of the host runs (a callback, a replaced decoder, a log
//   handler) and at the end of the pass, so the host always finds every
//   response made so far in the queue. Any other queue object gets .put()
//   for each response.
#pragma once

#include "motor.hpp"

namespace hand::tavuhand::motor::shared {

// Names looked up on every frame, interned once at load (the module lives for
// the whole process, so they are never released).
struct Names {
    PyObject* acquire;
    PyObject* release;
    PyObject* extend;
    PyObject* notify;
    PyObject* unfinished_tasks;
    PyObject* is_shutdown;
};
inline Names g_names{};

// queue.Queue and its put/_put, threading.Condition, the lock type and
// collections.deque: what the queue fast path requires of a response queue.
struct QueueTypes {
    PyObject* queue_class;
    PyObject* put;
    PyObject* put_item;
    PyObject* condition_class;
    PyObject* lock_type;
    PyObject* deque_type;
};
inline QueueTypes g_queue_types{};

// Interns the names and takes the types above; run at module load (responses.cpp).
void load_delivery_names();

inline bool exact_type(nb::handle value, PyObject* type) { return (PyObject*)Py_TYPE(value.ptr()) == type; }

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

// Calls a method of a lock or container found by interned name; a new reference.
inline nb::object call_method(nb::handle target, PyObject* name, nb::handle arg = nb::handle()) {
    PyObject* args[2] = {target.ptr(), arg.ptr()};
    PyObject* result = PyObject_VectorcallMethod(name, args, (arg ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

class ResponseSink {
public:
    explicit ResponseSink(nb::handle queue) : queue_(nb::borrow(queue)), put_(queue.attr("put")) {
        try {
            fast_ = fast_path_applies();
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            fast_ = false;  // an attribute the fast path needs is missing: .put() it is
        }
    }

    // Queues `response`. On the fast path it waits in a batch until flush(),
    // which the caller runs before any Python code of its own (a callback)
    // that could look at the queue, and at the end of the pass.
    void add(nb::handle response) {
        if (!fast_) {
            put_(response);
            return;
        }
        if (PyList_Append(pending_.ptr(), response.ptr()) != 0) throw nb::python_error();
    }

    // Puts the batch as that many Queue.put calls would, under one hold of
    // the queue's mutex: append in order, count the unfinished tasks, wake up
    // to that many waiting readers.
    void flush() {
        if (!fast_) return;
        Py_ssize_t count = PyList_Size(pending_.ptr());
        if (count == 0) return;
        nb::object batch = pending_;
        pending_ = nb::steal(checked(PyList_New(0)));
        call_method(mutex_, g_names.acquire);
        bool queued = false;
        try {
            // A queue that was shut down (Python 3.13 and later) refuses the
            // items in put(), which raises queue.ShutDown.
            if (!check_shutdown_ || !pg::truthy(nb::steal(checked(PyObject_GetAttr(queue_.ptr(), g_names.is_shutdown))))) {
                call_method(items_, g_names.extend, batch);
                nb::object tasks = nb::steal(checked(PyObject_GetAttr(queue_.ptr(), g_names.unfinished_tasks)));
                nb::object added = nb::int_(count);
                nb::object more = nb::steal(checked(PyNumber_Add(tasks.ptr(), added.ptr())));
                if (PyObject_SetAttr(queue_.ptr(), g_names.unfinished_tasks, more.ptr()) != 0) throw nb::python_error();
                // Condition.notify() does nothing while no thread waits.
                Py_ssize_t waiting = PyObject_Size(waiters_.ptr());
                if (waiting < 0) throw nb::python_error();
                if (waiting > 0) call_method(not_empty_, g_names.notify, added);
                queued = true;
            }
        } catch (...) {
            release_mutex();
            throw;
        }
        release_mutex();
        if (!queued)
            for (nb::handle response : batch) put_(response);
    }

private:
    static PyObject* checked(PyObject* result) {
        if (!result) throw nb::python_error();
        return result;
    }

    bool fast_path_applies() {
        if (!exact_type(queue_, g_queue_types.queue_class)) return false;
        if (!bound_to(put_, queue_, g_queue_types.put)) return false;
        if (!bound_to(queue_.attr("_put"), queue_, g_queue_types.put_item)) return false;
        nb::object limit = queue_.attr("maxsize");
        if (!PyLong_CheckExact(limit.ptr())) return false;
        int overflow = 0;
        long long size = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (size == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow != 0 || size > 0) return false;
        mutex_ = queue_.attr("mutex");
        items_ = queue_.attr("queue");
        not_empty_ = queue_.attr("not_empty");
        if (!exact_type(mutex_, g_queue_types.lock_type) || !exact_type(items_, g_queue_types.deque_type) ||
            !exact_type(not_empty_, g_queue_types.condition_class))
            return false;
        if (!nb::object(not_empty_.attr("_lock")).is(mutex_)) return false;
        waiters_ = not_empty_.attr("_waiters");
        if (!exact_type(waiters_, g_queue_types.deque_type)) return false;
        check_shutdown_ = nb::hasattr(queue_, "is_shutdown");
        pending_ = nb::steal(checked(PyList_New(0)));
        return true;
    }

    void release_mutex() {
        PyObject* args[1] = {mutex_.ptr()};
        PyObject* result =
            PyObject_VectorcallMethod(g_names.release, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (result) Py_DECREF(result);
        else PyErr_WriteUnraisable(mutex_.ptr());
    }

    nb::object queue_, put_;
    bool fast_ = false;
    bool check_shutdown_ = false;
    nb::object mutex_, items_, not_empty_, waiters_;
    nb::object pending_;  // responses added since the last flush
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
        sink.flush();
        if (!pg::truthy(callbacks.attr("__contains__")(kind))) return;
        registered = callbacks[kind];
    }
    // A copy: registrations made from other threads during the calls take
    // effect with the next response.
    nb::list calls = nb::steal<nb::list>(PySequence_List(registered.ptr()));
    if (!calls.is_valid()) throw nb::python_error();
    if (calls.size()) sink.flush();
    for (nb::handle callback : calls) {
        try {
            callback(response);
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            log.info("响应回调错误: " + pg::error_text(e));
        }
    }
}

}  // namespace hand::tavuhand::motor::shared
