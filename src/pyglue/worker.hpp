// pyglue/worker.hpp: what every worker loop and every waiting call share:
// releasing the GIL around a blocking call, holding a Python lock for a scope,
// and surviving the interpreter's exit (the exit hook, the park and the rules a
// module follows are described once, at the top of pyglue.hpp).
#pragma once

#include "pyglue/pyglue.hpp"

namespace hand::pyglue {

// Runs `call`, which must not touch Python, with the GIL released, and
// returns its result; the GIL is held again when this returns or throws.
template <typename Call>
auto released(Call&& call) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            restore_thread(state);
        } else {
            auto result = call();
            restore_thread(state);
            return result;
        }
    } catch (...) {
        restore_thread(state);
        throw;
    }
}

// Runs a thread body; at interpreter exit the thread parks instead of letting
// the runtime's unwind reach nanobind.
template <typename Body>
void park_on_exit(Body&& body) {
    try {
        body();
    }
    HAND_PARK_ON_FORCED_UNWIND
}

// A threading.Lock held for one scope. acquire() waits inside the runtime,
// which lets go of the GIL while it waits; release() runs even on an error.
class HeldLock {
public:
    explicit HeldLock(nb::object lock) : lock_(std::move(lock)) {
        call_waiting(lock_.attr("acquire"), nb::tuple());
    }
    ~HeldLock() {
        PyObject* result = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (result) Py_DECREF(result);
        else PyErr_WriteUnraisable(lock_.ptr());
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    nb::object lock_;
};

}  // namespace hand::pyglue
