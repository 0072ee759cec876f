// pyglue/interrupt_hold.hpp: the record of the Ctrl-C hold (HeldInterrupts,
// described in pyglue.hpp) that the exit state keeps for the whole process,
// and what the exit state calls to ready it. Shared by the pyglue sources
// only; modules use pyglue.hpp.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#endif

namespace hand::pyglue::detail {

#if defined(__unix__) || defined(__APPLE__)
// The Ctrl-C hold (HeldInterrupts), one for the process like the exit state
// it lives in: sections of several modules nest in one hold, and one SIGINT
// handler (that of the module that made the state) serves them all. The main
// thread, with the GIL, counts the held steps and learns the runtime's own
// handler; the package's handler reads both on whichever thread a signal
// lands, and notes held Ctrl-Cs in the flags.
struct InterruptHold {
    std::atomic<int> depth{0};                   // held steps the main thread is inside
    std::atomic<pthread_t> main{};               // the thread that holds
    // The runtime's own signal handler, as the runtime installs it for every
    // handler set with signal.signal(): learned once on the main thread (a
    // Learned value), written before that and only read afterwards. The
    // package's handler goes in front of it whenever it is SIGINT's action.
    struct sigaction runtime {};
    std::atomic<int> learned{0};
    // SIGINT's action when the runtime's handler was learned (a library's
    // handler in place from the program's start), written with it; a copy of
    // `runtime` when what was found then is none the package's handler may
    // go in front of (the runtime's own, SIG_IGN, SIG_DFL). The package's
    // handler goes in front of it whenever it is SIGINT's action as a held
    // step begins, whatever was in place meanwhile. Only these two actions
    // are ever displaced, and only they are called.
    struct sigaction found {};
    // Which of the two the package's handler went in front of at its last
    // install, and so passes a Ctrl-C on to: set by the main thread before
    // each swap, read by the handler on whichever thread a signal lands. The
    // records never change once learned, so a handler that runs while the
    // main thread installs reads one whole action or the other.
    std::atomic<bool> before_found{false};
    // When the waiting Ctrl-C came (steady ns), its lowest bit set when it
    // came round (the displaced action ran for it as it came); 0: none.
    std::atomic<std::int64_t> noted_at{0};
    std::atomic<bool> escaped{false};            // the bound passed: Ctrl-C goes through
    // The siginfo of the Ctrl-C that is held, as the kernel gave it, for its
    // pass to the displaced action. `info_busy` is taken by whoever writes
    // or reads it; whoever finds it taken leaves it (a signal handler must
    // not wait).
    siginfo_t held_info {};
    std::atomic<bool> info_kept{false};
    std::atomic_flag info_busy = ATOMIC_FLAG_INIT;
    void (*chain)(int, siginfo_t*, void*) = nullptr;  // the package's SIGINT handler
};

// What InterruptHold::learned says of the runtime's handler.
enum Learned : int { kNotYet = 0, kKnown = 1, kNoSpareSignal = 2 };

// Readies the hold of a new exit state: this module's SIGINT handler serves
// it, and forked children start outside any held step.
void ready_hold(InterruptHold& hold);
#endif

}  // namespace hand::pyglue::detail
