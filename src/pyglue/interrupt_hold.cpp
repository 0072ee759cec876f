// pyglue/interrupt_hold.cpp: the Ctrl-C hold (HeldInterrupts, described in
// pyglue.hpp): the package's SIGINT handler, how it is put in front of the
// host's action and what it passes a Ctrl-C on to, and the held steps the
// main thread counts.
#include "pyglue/exit_state.hpp"

#include <algorithm>
#include <cerrno>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

namespace hand::pyglue {

#if defined(__unix__) || defined(__APPLE__)
using detail::ExitState;
using detail::InterruptHold;
using detail::g_exit_state;

namespace {

std::int64_t steady_nanoseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr std::int64_t kHoldBoundNs = std::int64_t(kHoldBound * 1e9);

bool is_ours(const struct sigaction& action, const InterruptHold& hold) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == hold.chain;
}

// SIG_IGN and SIG_DFL have no function of the host's to pass a signal on to.
bool is_function(const struct sigaction& action) {
    return action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL;
}

bool same_function(const struct sigaction& a, const struct sigaction& b) {
    return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) && a.sa_handler == b.sa_handler;
}

// Set on a thread while it runs the displaced action. A handler there that
// chains back to the package's (one that had displaced it in turn) finds it
// set and returns, so that a Ctrl-C cannot go round the chain for ever.
// Initial-exec: a dynamically loaded module's thread-local variable may
// otherwise be allocated at its first use, inside a signal handler.
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local bool t_passing = false;

void pass_on(const InterruptHold& hold, int sig, siginfo_t* info, void* context) noexcept {
    if (!hold.recorded.load()) return;
    const struct sigaction& host = hold.displaced;
    t_passing = true;
    if (host.sa_flags & SA_SIGINFO) host.sa_sigaction(sig, info, context);
    else host.sa_handler(sig);
    t_passing = false;
}

// Whether the handler keeps this Ctrl-C from the host's action: noted while
// the main thread is inside a held step. Once one has waited for kHoldBound,
// the hold lets this one and every later one through until it ends. One that
// lands on another thread is sent again to the main thread, where the host's
// action then runs and interrupts whatever the section is stuck in.
bool keep_back(InterruptHold& hold) noexcept {
    if (hold.depth.load() == 0 || hold.escaped.load()) return false;
    const std::int64_t now = std::max<std::int64_t>(steady_nanoseconds(), 1);
    std::int64_t waiting = 0;
    if (hold.noted_at.compare_exchange_strong(waiting, now) || now - waiting <= kHoldBoundNs) return true;
    hold.escaped.store(true);
    hold.noted_at.store(0);
    const pthread_t main = hold.main.load();
    if (pthread_equal(pthread_self(), main)) return false;
    pthread_kill(main, SIGINT);
    return true;
}

// The package's SIGINT handler. Outside held steps it passes each signal on
// at once to the host's action it displaced; inside them it only notes it.
extern "C" void chain_interrupt(int sig, siginfo_t* info, void* context) {
    if (t_passing) return;
    const int saved_errno = errno;
    if (ExitState* state = g_exit_state.load()) {
        if (!keep_back(state->hold)) pass_on(state->hold, sig, info, context);
    }
    errno = saved_errno;
}

// Puts the package's handler in front of SIGINT's action: the first time in
// front of whatever function is there, which it records as the action to pass
// Ctrl-C on to, and later only in front of that same function, put back (the
// runtime sets its own handler again on every signal.signal()). Anything else
// is left where it is: SIG_IGN and SIG_DFL, and a handler another library
// placed over the package's, which usually chains to it. True when the
// package's handler is in place. Nothing is ever put back: code that saves
// SIGINT's action and restores it later (the C library's system(), a
// library's own handler) restores one that leads to the package's handler.
bool chain_sigint(InterruptHold& hold) {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0) return false;
    if (is_ours(current, hold)) return true;
    if (!is_function(current)) return false;
    if (!hold.recorded.load()) {
        hold.displaced = current;
        hold.recorded.store(true);
    } else if (!same_function(current, hold.displaced)) {
        return false;
    }
    struct sigaction ours {};
    ours.sa_sigaction = hold.chain;
    sigemptyset(&ours.sa_mask);
    // SA_RESTART as the program set it on the action displaced
    // (signal.siginterrupt()): a blocked call on the main thread is restarted
    // or interrupted by a Ctrl-C as it would be without the package.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (current.sa_flags & SA_RESTART);
    struct sigaction displaced {};
    if (sigaction(SIGINT, &ours, &displaced) != 0) return false;
    if (same_function(displaced, current) || is_ours(displaced, hold)) return true;
    // Another thread set an action between the look and the swap (SIG_IGN
    // while a command it runs lasts, say): that stays.
    sigaction(SIGINT, &displaced, nullptr);
    return false;
}

// In a child forked by a thread other than the holding one, no section is
// under way: the handler passes Ctrl-C on to the host's action there. (A
// child forked by the holding thread itself goes on with its section, which
// ends the hold.)
extern "C" void hold_after_fork_in_child() {
    ExitState* state = g_exit_state.load();
    if (!state) return;
    InterruptHold& hold = state->hold;
    if (hold.depth.load() == 0 || pthread_equal(pthread_self(), hold.main.load())) return;
    hold.depth.store(0);
    hold.noted_at.store(0);
    hold.escaped.store(false);
}

}  // namespace

void detail::ready_hold(InterruptHold& hold) {
    hold.chain = &chain_interrupt;
    pthread_atfork(nullptr, nullptr, &hold_after_fork_in_child);
}
#endif

HeldInterrupts::HeldInterrupts() {
#if defined(__unix__) || defined(__APPLE__)
    if (!detail::on_main_thread()) return;
    InterruptHold& hold = g_exit_state.load()->hold;
    holding_ = true;
    if (hold.depth.load() > 0) {
        hold.depth.fetch_add(1);
        return;
    }
    hold.main.store(pthread_self());
    hold.noted_at.store(0);
    hold.escaped.store(false);
    hold.depth.store(1);
    // The Python handlers of signals that came before the hold run now, not
    // inside the section. One that sets a SIGINT action of its own gets the
    // package's handler in front of it if it is the runtime's handler again,
    // else it is left alone: looked at again until it stays.
    for (;;) {
        chain_sigint(hold);
        struct sigaction chained {};
        sigaction(SIGINT, nullptr, &chained);
        if (PyErr_CheckSignals() < 0) {
            let_go();
            throw nb::python_error();
        }
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        if (same_function(now, chained)) return;
    }
#endif
}

void HeldInterrupts::let_go() noexcept {
#if defined(__unix__) || defined(__APPLE__)
    if (!holding_) return;
    holding_ = false;
    InterruptHold& hold = g_exit_state.load()->hold;
    if (hold.depth.fetch_sub(1) > 1) return;
    if (hold.noted_at.exchange(0) == 0) return;
    // Once, however many came. The handlers in front of the package's ran
    // as it came; it goes on from where it was held, to the displaced action,
    // with SIGINT blocked as in a handler. Under SIG_IGN or SIG_DFL, set
    // meanwhile, it meets that as though it had come now.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    if (!is_function(now)) {
        ::raise(SIGINT);
        return;
    }
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    siginfo_t info {};
    info.si_signo = SIGINT;
    info.si_code = SI_USER;
    pass_on(hold, SIGINT, &info, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
}

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
}

}  // namespace hand::pyglue
