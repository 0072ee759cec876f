// pyglue/interrupt_hold.cpp: the Ctrl-C hold (HeldInterrupts, described in
// pyglue.hpp): the package's SIGINT handler, how it is put in front of the
// host's action and what it passes a Ctrl-C on to, and the held steps the
// main thread counts.
#include "pyglue/exit_state.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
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

// The same function with the same way of running: one-shot or not, SIGINT
// deferred or not, the same signals blocked. What the package's handler
// passes a Ctrl-C on with is the recorded action's, so an action of the same
// function placed again otherwise is another action.
bool same_action(const struct sigaction& a, const struct sigaction& b) {
    constexpr int kHow = SA_RESETHAND | SA_NODEFER;
    if (!same_function(a, b) || (a.sa_flags & kHow) != (b.sa_flags & kHow)) return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig)) return false;
    return true;
}

// A signal no one uses, to learn the runtime's handler on: its action is the
// system's default, at the C level and in Python's table alike.
std::optional<int> spare_signal(nb::handle signal_module) {
#if defined(SIGRTMAX)
    const int first = SIGRTMIN, last = SIGRTMAX;
#else
    const int first = SIGUSR1, last = SIGUSR2;
#endif
    nb::object valid = signal_module.attr("valid_signals")();
    nb::object system_default = signal_module.attr("SIG_DFL");
    for (int sig = last; sig >= first; --sig) {
#if !defined(SIGRTMAX)
        if (sig != SIGUSR1 && sig != SIGUSR2) continue;
#endif
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) continue;
        nb::int_ number(sig);
        const int listed = PySequence_Contains(valid.ptr(), number.ptr());
        if (listed < 0) throw nb::python_error();
        if (!listed) continue;
        if (!signal_module.attr("getsignal")(number).is(system_default)) continue;
        return sig;
    }
    return std::nullopt;
}

// Learns the runtime's own signal handler, once: the runtime installs one C
// function for every signal whose handler is set with signal.signal(). A
// handler of Python's is set on a spare signal, that signal's action is read,
// and the signal is put back as it was. signal.signal() first runs the Python
// handlers of signals that came before: what they raise comes out of here
// (the signal is put back all the same), and the runtime's handler is learned
// at the next try. With it goes SIGINT's action as found now: a function
// other than the runtime's (a library's handler placed at the program's
// start) is one the package's handler may go in front of; anything else is
// recorded as the runtime's, which the package's handler goes in front of
// anyway.
void learn_runtime_handler(InterruptHold& hold) {
    if (hold.learned.load() != detail::kNotYet) return;
    nb::object signal_module = nb::module_::import_("signal");
    const std::optional<int> spare = spare_signal(signal_module);
    if (!spare) {
        hold.learned.store(detail::kNoSpareSignal);
        return;
    }
    nb::object set = signal_module.attr("signal");
    nb::object previous = set(*spare, nb::cpp_function([](nb::handle, nb::handle) {}));
    struct sigaction action {};
    const bool read = sigaction(*spare, nullptr, &action) == 0;
    // Put back even while the handlers of signals that come meanwhile raise;
    // each try runs those that came since the one before.
    std::optional<nb::python_error> first;
    for (int tries = 0; tries < 100; ++tries) {
        try {
            set(*spare, previous);
            break;
        } catch (nb::python_error& e) {
            if (!first) first.emplace(std::move(e));
        }
    }
    struct sigaction found {};
    if (hold.learned.load() == detail::kNotYet && read && is_function(action) &&
        sigaction(SIGINT, nullptr, &found) == 0) {
        hold.runtime = action;
        const bool counts =
            is_function(found) && !same_function(found, action) && !is_ours(found, hold);
        hold.found = counts ? found : action;
        hold.before_found.store(false);
        hold.learned.store(detail::kKnown);
    }
    if (first) throw std::move(*first);
}

// Keeps the siginfo of the Ctrl-C the hold keeps back, for its pass to the
// displaced action; left when someone else is at it right now.
void keep_info(InterruptHold& hold, const siginfo_t* info) noexcept {
    if (!info || hold.info_busy.test_and_set(std::memory_order_acquire)) return;
    hold.held_info = *info;
    hold.info_kept.store(true);
    hold.info_busy.clear(std::memory_order_release);
}

// The siginfo kept for the held Ctrl-C; when none could be kept, one such as
// kill() gives.
siginfo_t info_to_pass(InterruptHold& hold) noexcept {
    siginfo_t info {};
    info.si_signo = SIGINT;
    info.si_code = SI_USER;
    info.si_pid = getpid();
    info.si_uid = getuid();
    if (!hold.info_busy.test_and_set(std::memory_order_acquire)) {
        if (hold.info_kept.exchange(false)) info = hold.held_info;
        hold.info_busy.clear(std::memory_order_release);
    }
    return info;
}

// The action the package's handler went in front of at its last install:
// one of the two records, which never change once learned.
const struct sigaction& displaced(const InterruptHold& hold) noexcept {
    return hold.before_found.load() ? hold.found : hold.runtime;
}

// Where a Ctrl-C is on this thread inside the package's handler: passed on
// to the displaced action, or, having come round to the package's handler
// again, passed on to the runtime's. A library's handler the package's
// displaced that the library placed again over the package's chains back to
// it: the Ctrl-C then goes on to the runtime's handler, so that it goes
// round that loop once and still reaches the program's action. One that
// comes round yet again (a runtime's handler that chains back to the
// package's) ends there. A pass that never returns (a handler that jumps
// out with siglongjmp()) leaves its mark: the main thread clears it, through
// the package's handler, as a hold begins and after its own pass, where no
// pass can be under way. The mark is the handler's module's own: passes the
// main thread makes go through that handler.
// Initial-exec: a dynamically loaded module's thread-local variable may
// otherwise be allocated at its first use, inside a signal handler.
enum Pass : int { kIdle = 0, kPassing = 1, kRound = 2 };
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local int t_pass = kIdle;

// Whether a Ctrl-C reached the package's handler through the action it would
// pass it on to: that one is SIGINT's action now, in front of the package's
// (a library that placed its handler again over the package's), so it has
// already run.
bool came_round(const InterruptHold& hold, const struct sigaction& to) noexcept {
    struct sigaction now {};
    return sigaction(SIGINT, nullptr, &now) == 0 && !is_ours(now, hold) && same_function(now, to);
}

// Calls the given action's function, in the form its action declares. A
// one-shot action (SA_RESETHAND) is then spent, as the kernel would have it:
// SIGINT's action becomes the default before its function runs.
void pass_on(const InterruptHold& hold, const struct sigaction& to, Pass pass, int sig,
             siginfo_t* info, void* context) noexcept {
    if (hold.learned.load() != detail::kKnown || !is_function(to)) return;
    if (to.sa_flags & SA_RESETHAND) {
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        if (is_ours(now, hold)) {
            struct sigaction spent {};
            spent.sa_handler = SIG_DFL;
            sigemptyset(&spent.sa_mask);
            sigaction(SIGINT, &spent, nullptr);
        }
    }
    const int outer = t_pass;
    t_pass = pass;
    if (to.sa_flags & SA_SIGINFO) to.sa_sigaction(sig, info, context);
    else to.sa_handler(sig);
    t_pass = outer;
}

// Whether the handler keeps this Ctrl-C from the host's action: noted while
// the main thread is inside a held step, with whether it came round (the
// displaced action has run for it already). Once one has waited for
// kHoldBound, the hold lets this one and every later one through until it
// ends. One that lands on another thread is sent again to the main thread,
// where the host's action then runs and interrupts whatever the section is
// stuck in.
bool keep_back(InterruptHold& hold, const siginfo_t* info, bool round) noexcept {
    if (hold.depth.load() == 0 || hold.escaped.load()) return false;
    const std::int64_t now = std::max<std::int64_t>(steady_nanoseconds(), 2);
    std::int64_t waiting = 0;
    if (hold.noted_at.compare_exchange_strong(waiting, (now & ~std::int64_t(1)) | round)) {
        keep_info(hold, info);
        return true;
    }
    if (now - waiting <= kHoldBoundNs) return true;
    hold.escaped.store(true);
    hold.noted_at.store(0);
    const pthread_t main = hold.main.load();
    if (pthread_equal(pthread_self(), main)) return false;
    pthread_kill(main, SIGINT);
    return true;
}

// The package's SIGINT handler. Outside held steps it passes each signal on
// at once to the action it displaced, or to the runtime's when the signal
// came round to it from that action; inside them it only notes it. The main
// thread calls it too, so that its passes carry this module's mark: with no
// signal (0) it only clears this thread's mark, where no pass can be under
// way; with a signal's number negated it passes a Ctrl-C held in a step on to
// the displaced action as the step ends.
extern "C" void chain_interrupt(int sig, siginfo_t* info, void* context) {
    if (sig == 0) {
        t_pass = kIdle;
        return;
    }
    if (t_pass == kRound) return;
    const int saved_errno = errno;
    if (ExitState* state = g_exit_state.load()) {
        InterruptHold& hold = state->hold;
        const struct sigaction& to = displaced(hold);
        if (sig < 0) {
            pass_on(hold, to, kPassing, -sig, info, context);
        } else {
            const bool round = t_pass == kPassing || came_round(hold, to);
            if (!keep_back(hold, info, round)) {
                if (round) pass_on(hold, hold.runtime, kRound, sig, info, context);
                else pass_on(hold, to, kPassing, sig, info, context);
            }
        }
    }
    errno = saved_errno;
}

// Puts the package's handler in front of SIGINT's action when that is the
// runtime's own handler (in place from the start, or put back by
// signal.signal(), by a library that removes its handler, or for a moment by
// one that chains on by putting back what it displaced), or the action found
// at the start, whatever was in place meanwhile (a library's handler placed
// again as it was: faulthandler's after each Ctrl-C it chains on, a C
// library's that installs itself again over the package's). Anything else is
// left where it is: SIG_IGN and SIG_DFL, and a handler another library placed
// over the runtime's, the package's or the found one (one that chains to what
// it displaced still leads to the program's action). A Ctrl-C goes on to the
// action displaced at the last install. True when the package's handler is in
// place. Nothing is ever put back: code that saves SIGINT's action and
// restores it later (the C library's system(), a library's own handler)
// restores one that leads to the program's action.
bool chain_sigint(InterruptHold& hold) {
    if (hold.learned.load() != detail::kKnown) return false;
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0) return false;
    if (is_ours(current, hold)) return true;
    const bool before_found = !same_function(current, hold.runtime);
    if (before_found && !same_action(current, hold.found)) return false;
    // Before the swap: from it on, a Ctrl-C goes on to the action displaced.
    const bool was = hold.before_found.exchange(before_found);
    struct sigaction ours {};
    ours.sa_sigaction = hold.chain;
    // The displaced action's mask: the signals it keeps blocked while it runs
    // stay blocked while the package's handler passes a Ctrl-C on to it.
    ours.sa_mask = current.sa_mask;
    // SA_RESTART as the program set it on the action displaced
    // (signal.siginterrupt()): a blocked call on the main thread is restarted
    // or interrupted by a Ctrl-C as it would be without the package. SA_NODEFER
    // as the displaced action asks: a handler that chains on by putting back
    // what it displaced and raising SIGINT again (faulthandler's) reaches that
    // at once, not after it has placed itself anew.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (current.sa_flags & (SA_RESTART | SA_NODEFER));
    struct sigaction displaced {};
    if (sigaction(SIGINT, &ours, &displaced) != 0) {
        hold.before_found.store(was);
        return false;
    }
    if (same_function(displaced, current) || is_ours(displaced, hold)) return true;
    // Another thread set an action between the look and the swap (SIG_IGN
    // while a command it runs lasts, say): that stays.
    sigaction(SIGINT, &displaced, nullptr);
    hold.before_found.store(was);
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
    if (hold.depth.load() > 0) {
        holding_ = true;
        hold.depth.fetch_add(1);
        return;
    }
    hold.chain(0, nullptr, nullptr);
    // What the Python handlers of signals that came before raise comes out
    // here, before the hold begins.
    learn_runtime_handler(hold);
    holding_ = true;
    hold.main.store(pthread_self());
    hold.noted_at.store(0);
    hold.escaped.store(false);
    hold.info_kept.store(false);
    hold.depth.store(1);
    // The Python handlers of signals that came before the hold run now, not
    // inside the section. One that sets a SIGINT action of its own gets the
    // package's handler in front of it if it is the runtime's handler again
    // (or the action found at the start), else it is left alone:
    // looked at again until it stays.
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
    const std::int64_t noted = hold.noted_at.exchange(0);
    if (noted == 0) return;
    // Once, however many came. The handlers in front of the package's ran
    // as it came; it goes on from where it was held, to the action the
    // package's handler displaced, as the kernel would have given it: its
    // siginfo, and for a handler that takes them a context of this point
    // whose signal mask is the one the step ran under, while the mask is the
    // action's (SIGINT blocked unless it asks for SA_NODEFER). Under SIG_IGN
    // or SIG_DFL, set meanwhile, it meets that as though it had come now.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    if (!is_function(now)) {
        ::raise(SIGINT);
        return;
    }
    // The runtime's own handler put back over the package's meanwhile (a
    // library's handler removed during the step) takes it: the action the
    // package displaced is out of SIGINT's chain then. So does one that came
    // round: the displaced action ran for it as it came. Otherwise the
    // displaced action gets it, through the package's handler, that of the
    // module that made the hold: its mark of this thread's pass is the one a
    // library's handler that chains back to it meets.
    const bool runtime_back = same_function(now, hold.runtime);
    const bool ran = noted & 1;
    const struct sigaction to = runtime_back ? now : ran ? hold.runtime : displaced(hold);
    sigset_t blocked = to.sa_mask, previous;
    if (!(to.sa_flags & SA_NODEFER)) sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    siginfo_t info = info_to_pass(hold);
    auto pass = [&](void* context) {
        if (runtime_back || ran) pass_on(hold, to, kRound, SIGINT, &info, context);
        else hold.chain(-SIGINT, &info, context);
    };
    if (to.sa_flags & SA_SIGINFO) {
        // A handler that resumes the context it is given (setcontext())
        // comes back here, past the pass.
        volatile bool passed = false;
        ucontext_t context;
        getcontext(&context);
        if (!passed) {
            passed = true;
            context.uc_sigmask = previous;
            pass(&context);
        }
    } else {
        pass(nullptr);
    }
    hold.chain(0, nullptr, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
}

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
}

}  // namespace hand::pyglue
