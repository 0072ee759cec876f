// pyglue/worker.hpp: pieces every worker loop shares — holding a Python lock
// for a scope, and surviving the interpreter's exit.
//
// At exit the runtime ends a daemon thread that tries to take the GIL by
// unwinding it (a forced unwind). nanobind's call layer would catch that
// unwind and abort the process, so a worker loop ends its try block with
// HAND_PARK_ON_FORCED_UNWIND: the thread parks instead, as the process is
// ending anyway. Modules also let their workers return on their own before
// finalisation (an atexit hook that raises a flag and joins them briefly).
#pragma once

#include "pyglue/pyglue.hpp"

#include <chrono>
#include <thread>

#include <type_traits>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define HAND_PARK_ON_FORCED_UNWIND                                                 \
    catch (abi::__forced_unwind&) {                                                 \
        ::hand::pyglue::park_forever();                                             \
    }
#else
#define HAND_PARK_ON_FORCED_UNWIND                                                 \
    catch (...) {                                                                   \
        throw;                                                                      \
    }
#endif

namespace hand::pyglue {

// Where a thread the runtime is ending at exit waits for the process to end.
[[noreturn]] inline void park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the GIL back after PyEval_SaveThread, in a function body (never a
// destructor) so that the exit unwind can reach the park.
inline void restore_thread(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    }
    HAND_PARK_ON_FORCED_UNWIND
}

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
        PyEval_RestoreThread(state);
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
    explicit HeldLock(nb::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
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
