// pyglue/exit_state.cpp: the exit state and the exit hook (described at the
// top of pyglue.hpp): the process-wide state every extension module shares,
// the bookkeeping of calls running on threads but the main one, the hook's
// steps, and the calls modules make of it (exiting(), on_exit(),
// join_workers()).
#include "pyglue/exit_state.hpp"
#include "pyglue/worker.hpp"

#include <chrono>
#include <thread>

namespace hand::pyglue {

namespace detail {

// This module's view of the process's exit state (see exit_state()).
std::atomic<ExitState*> g_exit_state{nullptr};

}  // namespace detail

using detail::ExitState;
using detail::g_exit_state;

namespace {

constexpr const char* kExitStateName = "hand._exit_state";

// How long the exit hook waits for calls still running on other threads.
constexpr double kExitSettle = 2.0;

// Calls of the package that this thread is inside, counted in the module
// that made the exit state.
thread_local long t_calls = 0;

// Hands the GIL back for good and waits for the process to end.
[[noreturn]] void park_released() {
    PyEval_SaveThread();
    park_forever();
}

bool enter_call(ExitState& state) {
    if (PyThread_get_thread_ident() == state.main_thread) return false;
    if (state.parking.load()) {
        // The calls this thread is inside will never return: stop counting them.
        state.calls.fetch_sub(t_calls);
        t_calls = 0;
        park_released();
    }
    ++t_calls;
    state.calls.fetch_add(1);
    return true;
}

void leave_call(ExitState& state) {
    --t_calls;
    state.calls.fetch_sub(1);
}

// The modules' exit steps, last added first (the exit hook's step 2). An
// interrupt or exit request raised by a step goes on to the caller once the
// other steps have run: each of them is bounded, and skipping one would leave
// its module's workers running into finalisation.
void run_exit_steps() {
    nb::object package = nb::module_::import_("hand");
    nb::list steps = to_list(package.attr("_exit_steps"));
    std::optional<nb::python_error> stop;
    for (std::size_t i = steps.size(); i-- > 0;) {
        try {
            steps[i]();
        } catch (nb::python_error& e) {
            if (ordinary(e)) e.discard_as_unraisable(steps[i]);
            else if (!stop) stop.emplace(std::move(e));
        }
    }
    if (stop) throw std::move(*stop);
}

// Closes the package to threads but the main one and waits a moment for
// their calls still running (the exit hook's steps 3 and 4).
void close_and_settle(ExitState& state) {
    state.parking.store(true);
    const Deadline settle(kExitSettle);
    released([&] {
        while (state.calls.load() > 0 && !settle.expired())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
}

// The exit hook; its steps are described in pyglue.hpp.
// A Ctrl-C while it runs comes once it is done: the steps write what the
// program still owes its devices (a motor's pending emergency stop) first.
void run_exit_hook(ExitState& state) {
    // What a Ctrl-C that came just before raises (its handler runs as the
    // hold begins) is raised once the hook is done, like a step's.
    std::optional<nb::python_error> early;
    {
        std::optional<HeldInterrupts> held;
        while (!held) {
            try {
                held.emplace();
            } catch (nb::python_error& e) {
                if (!early) early.emplace(std::move(e));
            }
        }
        state.exiting.store(true);
        try {
            run_exit_steps();
        } catch (...) {
            // An interrupt from a step still leaves the package closed.
            close_and_settle(state);
            throw;
        }
        close_and_settle(state);
    }
    if (early) throw std::move(*early);
    // A Ctrl-C held back meanwhile is raised here, from this hook, rather
    // than inside the next atexit function (logging's shutdown, which would
    // then leave its files unflushed).
    check_signals();
}

}  // namespace

ExitState* detail::exit_state() {
    if (ExitState* state = g_exit_state.load()) return state;
    if (!PyGILState_Check()) return nullptr;
    nb::object package = nb::module_::import_("hand");
    ExitState* state = nullptr;
    if (nb::hasattr(package, "_exit_state")) {
        state = static_cast<ExitState*>(PyCapsule_GetPointer(package.attr("_exit_state").ptr(), kExitStateName));
        if (!state) throw nb::python_error();
    } else {
        state = new ExitState;
        state->main_thread = nb::cast<unsigned long>(
            nb::module_::import_("threading").attr("main_thread")().attr("ident"));
        state->enter = &enter_call;
        state->leave = &leave_call;
#if defined(__unix__) || defined(__APPLE__)
        ready_hold(state->hold);
#endif
        PyObject* capsule = PyCapsule_New(state, kExitStateName, nullptr);
        if (!capsule) throw nb::python_error();
        package.attr("_exit_steps") = nb::list();
        package.attr("_exit_state") = nb::steal(capsule);
        nb::module_::import_("atexit").attr("register")(
            nb::cpp_function([state] { run_exit_hook(*state); }, nb::name("_hand_exit")));
    }
    g_exit_state.store(state);
    return state;
}

detail::CallScope::CallScope() : counted_(false) {
    if (ExitState* state = detail::exit_state()) counted_ = state->enter(*state);
}

detail::CallScope::~CallScope() {
    if (counted_) g_exit_state.load()->leave(*g_exit_state.load());
}

bool exiting() {
    ExitState* state = detail::exit_state();
    return state && state->exiting.load();
}

void on_exit(nb::handle step) {
    detail::exit_state();
    nb::module_::import_("hand").attr("_exit_steps").attr("append")(step);
}

void join_workers(nb::handle owners, std::initializer_list<const char*> names, double seconds) {
    nb::object live = nb::steal(PySequence_List(owners.ptr()));
    if (!live.is_valid()) throw nb::python_error();
    for (nb::handle owner : live) {
        for (const char* name : names) {
            nb::object thread = attr_or(owner, name, nb::none());
            if (!thread.is_none() && truthy(thread.attr("is_alive")())) thread.attr("join")(seconds);
        }
    }
}

bool detail::on_main_thread() {
    ExitState* state = detail::exit_state();
    return state && PyThread_get_thread_ident() == state->main_thread &&
           PyThreadState_GetInterpreter(PyThreadState_Get()) == PyInterpreterState_Main();
}

}  // namespace hand::pyglue
