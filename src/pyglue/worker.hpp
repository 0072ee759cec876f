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

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define HAND_PARK_ON_FORCED_UNWIND                                                 \
    catch (abi::__forced_unwind&) {                                                 \
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));                \
    }
#else
#define HAND_PARK_ON_FORCED_UNWIND
#endif

namespace hand::pyglue {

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
