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
#include <optional>
#include <string>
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
nb::object queue_full() { return pg::import_attr("queue", "Full"); }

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

// Where the put-back reports a failure of the queue's own (sys.unraisablehook):
// the exception that made the put-back is the one raised.
constexpr const char* kPutBackWhere = "hand.tavuhand.motor.Motor.get_response";

// How often signal handlers that raise (or a queue that fails) may cut a
// put-back on the main thread before it gives up: handlers that raise at
// every Python call would otherwise keep the call here for ever.
constexpr int kPutBackRounds = 64;

// The longest a put-back waits for the queue's own lock after a round was
// cut (another thread may hold it a moment; a cut inside one of the queue's
// methods on this thread leaves it taken for good): far more than any
// thread holds it, and as long as a Ctrl-C is ever held back.
constexpr double kPutBackWait = pg::kHoldBound;

// A response on its way back to the head of its queue, with what stood behind
// it on the queue: those are taken off once, then everything is put back in
// order, each item leaving the hand once the queue has it. A round cut by an
// exception goes on where it stopped in the next one.
//
// A queue that counts unfinished tasks (one with task_done(), as queue.Queue)
// counted each of these items when it was first put, and the host marks done
// only what it reads: each put back is marked done at once, in the same held
// round, so that the put-back leaves the count as it found it and join()
// waits for nothing more than before.
class PutBack {
public:
    PutBack(nb::handle queue, nb::handle response) : queue_(nb::borrow(queue)), in_hand_{nb::borrow(response)} {}

    // One round, without waiting for room: queue.Full when a bounded queue
    // has been filled meanwhile, with the newest responses still in hand.
    // On the main thread the handlers of signals that came before it run
    // first, and a Ctrl-C that comes during it is held back until it ends.
    void go() {
        pg::HeldInterrupts held;
        Woken woken;
        if (!emptied_) {
            nb::object get = queue_.attr("get_nowait"), empty = queue_empty();
            for (;;) {
                try {
                    in_hand_.push_back(pg::call_waiting(get, nb::tuple()));
                } catch (nb::python_error& e) {
                    if (!e.matches(empty)) throw;
                    break;
                }
            }
            emptied_ = true;
        }
        put_rest();
    }

    // Lets go of what is still in hand, each item marked done on the queue:
    // the host can never read it, so join() must not wait for it. For a
    // bounded queue filled meanwhile.
    void drop_rest() {
        pg::HeldInterrupts held;
        for (; next_ < in_hand_.size(); ++next_) mark_done();
    }

    // Reports what is still in hand as given up (sys.unraisablehook), for a
    // put-back that cannot go on: `why` says why.
    void give_up(const char* why) {
        const std::size_t count = in_hand_.size() - next_ - (on_queue_ ? 1 : 0);
        if (count == 0) return;
        PyErr_SetString(PyExc_RuntimeError,
                        (std::to_string(count) + " response(s) not put back on the response queue: " + why).c_str());
        nb::python_error e;
        e.discard_as_unraisable(kPutBackWhere);
    }

private:
    // Waiters of get_response() look at the queue again, whatever the round
    // put back.
    struct Woken {
        ~Woken() { shared::response_added(); }
    };

    // Puts each item still in hand, in order, without waiting for room
    // (put(item, False)); then marks it done.
    void put_rest() {
        nb::object put = queue_.attr("put");
        for (; next_ < in_hand_.size(); ++next_) {
            const nb::object& item = in_hand_[next_];
            if (!on_queue_) {
                pg::call_waiting(put, nb::make_tuple(item, false));
                on_queue_ = true;
            }
            mark_done();
        }
    }

    // queue.task_done() for the item at next_, where the queue has one.
    void mark_done() {
        if (!task_done_looked_up_) {
            PyObject* found = PyObject_GetAttrString(queue_.ptr(), "task_done");
            if (!found) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
                PyErr_Clear();
            }
            task_done_ = nb::steal(found);
            task_done_looked_up_ = true;
        }
        if (task_done_.is_valid()) pg::call_waiting(task_done_, nb::tuple());
        on_queue_ = false;
    }

    nb::object queue_;
    std::vector<nb::object> in_hand_;  // the response first, then the rest in order
    std::size_t next_ = 0;             // the first item not yet back on the queue and marked done
    bool on_queue_ = false;            // the item at next_ is on the queue, not yet marked done
    bool emptied_ = false;
    nb::object task_done_;  // the queue's task_done, or invalid for a queue without one
    bool task_done_looked_up_ = false;
};

// While it lives, `exception` is the one being handled on this thread, as in
// an except clause: one that a signal handler raises meanwhile takes it as
// its context, as Python chains them.
class Handling {
public:
    explicit Handling(nb::handle exception) : previous_(nb::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exception.ptr());
    }
    ~Handling() { PyErr_SetHandledException(previous_.ptr()); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    nb::object previous_;
};

// Waits outside the queue's methods, in slices, so that a Ctrl-C ends the
// wait at once and a host thread inside this call returns once the
// interpreter exits (as for a time-out). A Ctrl-C (or any signal whose
// handler raises) that came while a response was taken is raised once the
// response is back at the head of the queue (put_back_first), so a second
// signal cannot lose it; one whose handler raises meanwhile comes out
// instead, with the first as its context. The put-back runs here, on the
// main thread and held from Ctrl-C: a thread of its own would leave this
// thread waiting, the GIL released, while that thread runs Python, and a
// handler that dumps every thread's stack on Ctrl-C (faulthandler's) walks
// them without the GIL.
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
            } catch (nb::python_error& e) {
                Handling handling(e.value());
                shared::put_back_first(queue, response);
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

// Puts the response back on this thread, the main one (signals raise
// nowhere else), in held rounds: a Ctrl-C is held back until the round ends,
// and no thread is started for it, so a handler that dumps every thread's
// stack never finds this one waiting on a thread that runs Python for it. The
// handlers of signals that came meanwhile run first, each round, so that
// none that came before runs inside the queue's own methods. What a round
// raises, a handler's exception (an ordinary error included) or a failure of
// the queue's own, which cannot be told apart here, is kept and the put-back
// goes on; the last such exception comes out once it is done. An exception
// that cut one of the queue's methods may have left the queue's lock taken
// for good, by this very thread: before the next round the lock is tried for
// in a bounded acquire, and a put-back that cannot have it gives up (as after
// kPutBackRounds cuts) and reports the responses still in hand as unraisable,
// rather than wait for ever. A bounded queue that is full is not waited for
// (only another thread could make room): the newest responses that find no
// room are let go of (drop_rest) and reported as unraisable (queue.Full).
void put_back_first(nb::handle queue, nb::handle response) {
    PutBack put_back(queue, response);
    std::optional<nb::python_error> raised;
    bool full = false;
    for (int round = 1;; ++round) {
        try {
            if (raised && !queue_lock_free(queue, kPutBackWait)) {
                put_back.give_up("its lock was left taken");
                break;
            }
            if (full) {
                put_back.drop_rest();
            } else {
                put_back.go();
            }
            break;
        } catch (nb::python_error& e) {
            if (!full && e.matches(queue_full())) {
                full = true;
                e.discard_as_unraisable(kPutBackWhere);
                continue;
            }
            if (round >= kPutBackRounds) {
                put_back.give_up("signal handlers or the queue kept cutting the put-back");
                throw;
            }
            raised.emplace(std::move(e));
        }
    }
    if (raised) throw nb::python_error(std::move(*raised));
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
