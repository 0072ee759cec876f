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
// thread, with the GIL, counts the held steps and records the action the
// handler displaced; the handler reads both on whichever thread a signal
// lands, and notes held Ctrl-Cs in the flags.
struct InterruptHold {
    std::atomic<int> depth{0};                   // held steps the main thread is inside
    std::atomic<pthread_t> main{};               // the thread that holds
    // The action the handler displaced the first time it was put in place
    // (normally the runtime's own handler), written once before that and
    // only read afterwards: the only function the handler passes Ctrl-C on to.
    struct sigaction displaced {};
    std::atomic<bool> recorded{false};
    std::atomic<std::int64_t> noted_at{0};       // when the waiting Ctrl-C came (steady ns); 0: none
    std::atomic<bool> escaped{false};            // the bound passed: Ctrl-C goes through
    void (*chain)(int, siginfo_t*, void*) = nullptr;  // the package's SIGINT handler
};

// Readies the hold of a new exit state: this module's SIGINT handler serves
// it, and forked children start outside any held step.
void ready_hold(InterruptHold& hold);
#endif

}  // namespace hand::pyglue::detail
