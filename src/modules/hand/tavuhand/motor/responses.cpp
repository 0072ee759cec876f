// tavuhand/motor/responses.cpp: Motor's response queue and callbacks, from
// the host's side: registering and removing callbacks, waiting for the next
// response, emptying the queue and its status. Filling them is the receive
// pass's work (response_sink.hpp).
#include "motor.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace hand::tavuhand::motor {

namespace {

using pg::truthy;

// The longest single wait of get_response before it looks at the response
// queue again: responses the package puts there wake it at once; those a
// host puts there itself are found within this.
constexpr double kResponseSlice = 0.01;

// Responses put on any motor's response queue by the package, counted.
std::mutex g_response_mutex;
std::condition_variable g_response_added;
std::atomic<std::uint64_t> g_responses{0};

// Waits, with the GIL released, until a response is added after `seen`, the
// interpreter exits or `seconds` pass.
void wait_for_response(std::uint64_t seen, double seconds) {
    pg::released([&] {
        std::unique_lock<std::mutex> hold(g_response_mutex);
        g_response_added.wait_for(hold, std::chrono::duration<double>(seconds),
                                  [&] { return g_responses.load() != seen || pg::exiting(); });
    });
}

nb::object queue_empty() { return pg::import_attr("queue", "Empty"); }

// One response off the queue, or an invalid object when it is empty: taken
// whole or not at all under a Ctrl-C (held back while the queue's own lock
// is taken).
nb::object take_response(nb::handle queue, nb::handle empty) {
    pg::HeldInterrupts held;
    try {
        return queue.attr("get_nowait")();
    } catch (nb::python_error& e) {
        if (!e.matches(empty)) throw;
        return nb::object();
    }
}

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

// Puts `response` back at the head of `queue` from a thread of its own,
// waited for with the GIL released: Python runs signal handlers on the main
// thread only, so none runs before the response is back, and none can cut
// the put-back. An ordinary failure of the queue's own is reported as
// unraisable: the exception that made the put-back is the one raised.
void put_back_beyond_signals(nb::handle queue, nb::handle response) {
    nb::object q = nb::borrow(queue), r = nb::borrow(response);
    pg::released([&] {
        std::thread([&] {
            nb::gil_scoped_acquire gil;
            try {
                shared::put_back_first(q, r);
            } catch (nb::python_error& e) {
                e.discard_as_unraisable("hand.tavuhand.motor.Motor.get_response");
            }
        }).join();
    });
}

// Waits outside the queue's methods, in slices, so that a Ctrl-C ends the
// wait at once and a host thread inside this call returns once the
// interpreter exits (as for a time-out). A Ctrl-C (or any signal whose
// handler raises) that came while a response was taken is raised once the
// response is back at the head of the queue: the put-back runs before any
// handler still pending, so a second signal cannot lose it.
nb::object get_response(nb::handle self, nb::handle timeout_arg) {
    double timeout = pg::seconds(timeout_arg, "timeout");
    if (timeout < 0) pg::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
    nb::object queue = self.attr("response_queue");
    nb::object empty = queue_empty();
    pg::Deadline deadline(timeout);
    for (;;) {
        const std::uint64_t seen = g_responses.load();
        nb::object response = take_response(queue, empty);
        if (response.is_valid()) {
            try {
                pg::check_signals();
            } catch (nb::python_error&) {
                put_back_beyond_signals(queue, response);
                throw;
            }
            return response;
        }
        pg::check_signals();
        if (deadline.expired() || pg::exiting()) return nb::none();
        wait_for_response(seen, std::min(deadline.time_left().value_or(kResponseSlice), kResponseSlice));
    }
}

// Empties the queue in one held step: a Ctrl-C that comes meanwhile is raised
// once it is empty.
void clear_response_queue(nb::handle self) {
    nb::object queue = self.attr("response_queue");
    nb::object empty = queue_empty();
    {
        pg::HeldInterrupts held;
        while (!truthy(queue.attr("empty")()) && take_response(queue, empty).is_valid()) {
        }
    }
    pg::check_signals();
}

nb::dict get_queue_status(nb::handle self) {
    nb::dict status;
    // Under the queue's gate: a signal handler's stop may reorder the queue
    // whenever the gate is free (stop_lane.cpp).
    shared::with_gate(self, [&] { status["command_queue_size"] = self.attr("command_queue").attr("qsize")(); });
    status["response_queue_size"] = shared::queue_size(self.attr("response_queue"));
    status["receive_buffer_size"] = nb::len(nb::object(self.attr("receive_buffer")));
    return status;
}

}  // namespace

namespace shared {

void response_added() {
    {
        std::lock_guard<std::mutex> hold(g_response_mutex);
        ++g_responses;
    }
    g_response_added.notify_all();
}

void put_back_first(nb::handle queue, nb::handle response) {
    pg::HeldInterrupts held;
    nb::object empty = queue_empty();
    nb::object put = queue.attr("put");
    std::vector<nb::object> in_hand{nb::borrow(response)};  // the response first, then the rest in order
    std::size_t next = 0;
    try {
        for (nb::object item; (item = take_response(queue, empty)).is_valid();) in_hand.push_back(item);
        for (; next < in_hand.size(); ++next) put(in_hand[next]);
    } catch (...) {
        // Cut by an exception not held back: what is still in hand goes on
        // the queue all the same, as far as the queue takes it.
        try {
            for (; next < in_hand.size(); ++next) put(in_hand[next]);
        } catch (...) {
        }
        response_added();
        throw;
    }
    response_added();
}

nb::object queue_size(nb::handle queue) {
    pg::HeldInterrupts held;
    return queue.attr("qsize")();
}

}  // namespace shared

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
