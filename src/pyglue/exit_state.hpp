// pyglue/exit_state.hpp: the process's exit state as the pyglue sources share
// it (the exit hook and the bookkeeping of calls in exit_state.cpp, the Ctrl-C
// hold it carries in interrupt_hold.cpp). Modules use pyglue.hpp.
#pragma once

#include "pyglue/interrupt_hold.hpp"
#include "pyglue/pyglue.hpp"

#include <atomic>

namespace hand::pyglue::detail {

// What the exit hook and the package's calls share, once per process: it lives
// in a capsule on the hand package, so that every extension module (each with
// its own copy of this library) sees the same one, and as long as the process,
// since threads may look at it until the end. The module that makes it also
// lends it its bookkeeping of calls (enter, leave), so that a thread's nested
// calls through several modules are counted in one place.
struct ExitState {
    std::atomic<bool> exiting{false};   // loops and waits return
    std::atomic<bool> parking{false};   // calls from threads but the main one park
    std::atomic<long> calls{0};         // calls running on threads but the main one
    unsigned long main_thread = 0;
    bool (*enter)(ExitState&) = nullptr;
    void (*leave)(ExitState&) = nullptr;
#if defined(__unix__) || defined(__APPLE__)
    InterruptHold hold;
#endif
};

// This module's view of the process's exit state (see exit_state()).
extern std::atomic<ExitState*> g_exit_state;

// The process's exit state, made (with the exit hook) by the first call that
// looks it up with the GIL held; nullptr before that on a thread without it.
ExitState* exit_state();

// True on the main thread of the main interpreter, where Python runs signal
// handlers.
bool on_main_thread();

}  // namespace hand::pyglue::detail
