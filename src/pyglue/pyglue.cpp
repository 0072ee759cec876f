// pyglue/pyglue.cpp: the shared Python-face helpers (see pyglue.hpp).
#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

namespace hand::pyglue {

std::string type_name(nb::handle value) {
    return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())))
                                     .attr("__name__"));
}

void raise_type(nb::handle value, const char* arg, const char* expected) {
    throw nb::type_error(
        (std::string(arg) + " must be " + expected + ", not " + pyglue::type_name(value)).c_str());
}

namespace {

bool exactly(nb::handle value, PyTypeObject* type) {
    return Py_TYPE(value.ptr()) == type;
}

}  // namespace

std::string utf8(nb::handle value, const char* arg) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data) return std::string(data, static_cast<std::size_t>(size));
    // A lone surrogate (as os.fsdecode makes of an undecodable file name) has
    // no UTF-8 form: Python's UnicodeEncodeError, its reason naming `arg`.
    nb::python_error error;
    if (error.matches(PyExc_UnicodeEncodeError)) {
        nb::object reason = nb::steal(PyUnicodeEncodeError_GetReason(error.value().ptr()));
        if (!reason.is_valid()) throw nb::python_error();
        const std::string named = str_of(reason) + " in " + arg;
        if (PyUnicodeEncodeError_SetReason(error.value().ptr(), named.c_str()) != 0) throw nb::python_error();
    }
    throw error;
}

std::string text(nb::handle value, const char* arg) {
    if (!exactly(value, &PyUnicode_Type)) raise_type(value, arg, "str");
    return utf8(value, arg);
}

std::optional<std::string> text_or_none(nb::handle value, const char* arg) {
    if (value.is_none()) return std::nullopt;
    if (!exactly(value, &PyUnicode_Type)) raise_type(value, arg, "str or None");
    return utf8(value, arg);
}

nb::bytes byte_string(nb::handle value, const char* arg) {
    if (!exactly(value, &PyBytes_Type)) raise_type(value, arg, "bytes");
    return nb::borrow<nb::bytes>(value);
}

bool flag(nb::handle value, const char* arg) {
    if (!exactly(value, &PyBool_Type)) raise_type(value, arg, "bool");
    return value.ptr() == Py_True;
}

std::optional<bool> flag_or_none(nb::handle value, const char* arg) {
    if (value.is_none()) return std::nullopt;
    if (!exactly(value, &PyBool_Type)) raise_type(value, arg, "bool or None");
    return value.ptr() == Py_True;
}

Py_ssize_t length(nb::handle value, const char* arg, const char* expected) {
    const Py_ssize_t n = PyObject_Length(value.ptr());
    if (n >= 0) return n;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise_type(value, arg, expected);
}

nb::dict map(nb::handle value, const char* arg) {
    if (!exactly(value, &PyDict_Type)) raise_type(value, arg, "dict");
    return nb::borrow<nb::dict>(value);
}

nb::list to_list(nb::handle iterable) {
    PyObject* list = PySequence_List(iterable.ptr());
    if (!list) throw nb::python_error();
    return nb::steal<nb::list>(list);
}

nb::dict copy_dict(nb::handle mapping) {
    nb::dict copy;
    if (PyDict_Update(copy.ptr(), mapping.ptr()) != 0) throw nb::python_error();
    return copy;
}

void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

bool ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback) {
    if (PyObject* value = PyObject_GetAttrString(obj.ptr(), name)) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}

bool has_attr(nb::handle obj, const char* name) {
    if (PyObject* value = PyObject_GetAttrString(obj.ptr(), name)) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

std::string str_of(nb::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (!text) throw nb::python_error();
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        Py_DECREF(text);
        throw nb::python_error();
    }
    std::string result(data, static_cast<std::size_t>(size));
    Py_DECREF(text);
    return result;
}

bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

namespace {

// numpy registers its durations among the integers, yet one is a time span in
// a unit of its own, with no number to read. numpy is looked up only when it
// is loaded: a value cannot be one of its scalars otherwise.
bool is_numpy_duration(nb::handle value) {
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (numpy == nullptr) return false;
    nb::object duration = nb::steal(PyObject_GetAttrString(numpy, "timedelta64"));
    if (!duration.is_valid()) {
        PyErr_Clear();
        return false;
    }
    const int result = PyObject_IsInstance(value.ptr(), duration.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

}  // namespace

bool is_real(nb::handle value) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    nb::object real_abc = nb::module_::import_("numbers").attr("Real");
    return nb::isinstance(value, real_abc) && !is_numpy_duration(value);
}

std::int64_t integer(nb::handle value, const char* arg) {
    if (!is_real(value)) raise_type(value, arg, "a real number");
    nb::object as_int = nb::steal(PyNumber_Long(value.ptr()));
    if (!as_int.is_valid()) throw nb::python_error();
    long long result = PyLong_AsLongLong(as_int.ptr());
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

std::optional<std::int64_t> integer_or_none(nb::handle value, const char* arg) {
    if (value.is_none()) return std::nullopt;
    return integer(value, arg);
}

double real(nb::handle value, const char* arg) {
    if (!is_real(value)) raise_type(value, arg, "a real number");
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

std::optional<double> real_or_none(nb::handle value, const char* arg) {
    if (value.is_none()) return std::nullopt;
    return real(value, arg);
}

namespace {

// The module name a class made here is reported under.
nb::object scope_module_name(nb::handle scope) {
    if (PyModule_Check(scope.ptr())) return scope.attr("__name__");
    return scope.attr("__module__");
}

nb::object scope_qualname(nb::handle scope, const char* name) {
    if (PyModule_Check(scope.ptr())) return nb::str(name);
    return nb::str((nb::cast<std::string>(scope.attr("__qualname__")) + "." + name).c_str());
}

}  // namespace

nb::object make_enum(nb::handle scope, const char* name,
                     const std::vector<std::pair<std::string, nb::object>>& members,
                     const char* kind, const char* doc) {
    nb::list items;
    for (const auto& [member, value] : members) items.append(nb::make_tuple(member, value));
    nb::object enum_type = nb::module_::import_("enum").attr(kind);
    nb::object cls = enum_type(name, items, nb::arg("module") = scope_module_name(scope),
                               nb::arg("qualname") = scope_qualname(scope, name));
    if (doc) cls.attr("__doc__") = doc;
    scope.attr(name) = cls;
    return cls;
}

nb::object make_record(nb::handle scope, const char* name, const std::vector<Field>& fields,
                       bool frozen, nb::dict extra, const char* doc, bool slots) {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::object any = nb::module_::import_("typing").attr("Any");
    nb::list field_list;
    for (const Field& f : fields) {
        if (!f.default_value.is_valid()) {
            field_list.append(nb::make_tuple(f.name, any));
        } else if (f.factory) {
            field_list.append(nb::make_tuple(
                f.name, any, dataclasses.attr("field")(nb::arg("default_factory") = f.default_value)));
        } else {
            field_list.append(nb::make_tuple(
                f.name, any, dataclasses.attr("field")(nb::arg("default") = f.default_value)));
        }
    }
    nb::object cls = dataclasses.attr("make_dataclass")(name, field_list, nb::arg("namespace") = extra,
                                                        nb::arg("frozen") = frozen, nb::arg("slots") = slots);
    cls.attr("__module__") = scope_module_name(scope);
    cls.attr("__qualname__") = scope_qualname(scope, name);
    if (doc) cls.attr("__doc__") = doc;
    scope.attr(name) = cls;
    return cls;
}

nb::object make_class(nb::handle scope, const char* name, nb::tuple bases, nb::dict members,
                      const char* doc) {
    members["__module__"] = scope_module_name(scope);
    members["__qualname__"] = scope_qualname(scope, name);
    if (doc) members["__doc__"] = doc;
    nb::handle base = bases.size() ? nb::handle(bases[0]) : nb::handle((PyObject*)&PyBaseObject_Type);
    nb::handle metaclass((PyObject*)Py_TYPE(base.ptr()));
    nb::object cls = metaclass(name, bases, members);
    scope.attr(name) = cls;
    return cls;
}

nb::object static_method(nb::handle function) {
    return nb::module_::import_("builtins").attr("staticmethod")(function);
}

nb::object class_method(nb::handle function) {
    return nb::module_::import_("builtins").attr("classmethod")(function);
}

nb::object lookup(nb::handle module, const char* name) { return module.attr(name); }

nb::object import_attr(const char* module, const char* name) {
    return nb::module_::import_("importlib").attr("import_module")(module).attr(name);
}

nb::object from_import(const char* module, const char* name) {
    nb::object source = nb::module_::import_("importlib").attr("import_module")(module);
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    std::string message = std::string("cannot import name '") + name + "' from '" + module + "'";
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw nb::python_error();
}

nb::object module_logger(const char* name) {
    return nb::module_::import_("hand.log_hub").attr("_get_module_logger")(name);
}

bool Logger::enabled(Level level) const {
    if (!logger_.is_valid()) return false;
    // Its cache misses take logging's own lock.
    HeldInterrupts held;
    return nb::cast<bool>(logger_.attr("isEnabledFor")(int(level)));
}

void Logger::log(Level level, std::string_view message) const {
    if (!logger_.is_valid()) return;
    // A Ctrl-C inside a handler's emit could leave the handler's lock taken
    // for good, and every later line of every thread waiting on it.
    HeldInterrupts held;
    logger_.attr("log")(int(level), nb::str(message.data(), message.size()));
}

std::string hex_dump(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string error_text(const nb::python_error& e) {
    nb::str text(e.value());
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
    // Text with no UTF-8 form (a lone surrogate) is shown escaped: the error
    // being reported must not be replaced by one about its own text.
    PyErr_Clear();
    nb::object escaped = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!escaped.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(escaped.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.ptr())));
}

nb::object daemon_thread(std::function<void()> loop, const std::string& name) {
    nb::object target = nb::cpp_function([loop = std::move(loop)] { park_on_exit(loop); });
    nb::object threading = nb::module_::import_("threading");
    return name.empty()
        ? threading.attr("Thread")(nb::arg("target") = target, nb::arg("daemon") = true)
        : threading.attr("Thread")(nb::arg("target") = target, nb::arg("daemon") = true,
                                   nb::arg("name") = name);
}

nb::object start_daemon_thread(std::function<void()> loop, const std::string& name) {
    nb::object thread = daemon_thread(std::move(loop), name);
    thread.attr("start")();
    return thread;
}

void raise_request_behind(const nb::python_error& e) {
    if (!ordinary(e)) return;
    // Contexts can form a cycle: a bounded walk.
    PyObject* context = PyException_GetContext(e.value().ptr());
    for (int depth = 0; context && depth < 16; ++depth) {
        nb::object held = nb::steal(context);
        if (!PyErr_GivenExceptionMatches(held.ptr(), PyExc_Exception)) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(held.ptr())), held.ptr());
            throw nb::python_error();
        }
        context = PyException_GetContext(held.ptr());
    }
}

namespace {

// What the exit hook and the package's calls share, once per process: it lives
// in a capsule on the hand package, so that every extension module (each with
// its own copy of this library) sees the same one, and as long as the process,
// since threads may look at it until the end. The module that makes it also
// lends it its bookkeeping of calls (enter, leave), so that a thread's nested
// calls through several modules are counted in one place.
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
#endif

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

constexpr const char* kExitStateName = "hand._exit_state";

// How long the exit hook waits for calls still running on other threads.
constexpr double kExitSettle = 2.0;

// Sleep slices: a long sleep looks at the exit flag this often.
constexpr double kSlice = 0.05;

// This module's view of the process's exit state (see exit_state()).
std::atomic<ExitState*> g_exit_state{nullptr};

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

#if defined(__unix__) || defined(__APPLE__)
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
#endif

ExitState* exit_state() {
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
        state->hold.chain = &chain_interrupt;
        pthread_atfork(nullptr, nullptr, &hold_after_fork_in_child);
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

}  // namespace

detail::CallScope::CallScope() : counted_(false) {
    if (ExitState* state = exit_state()) counted_ = state->enter(*state);
}

detail::CallScope::~CallScope() {
    if (counted_) g_exit_state.load()->leave(*g_exit_state.load());
}

bool exiting() {
    ExitState* state = exit_state();
    return state && state->exiting.load();
}

void on_exit(nb::handle step) {
    exit_state();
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

namespace {

bool on_main_thread() {
    ExitState* state = exit_state();
    return state && PyThread_get_thread_ident() == state->main_thread &&
           PyThreadState_GetInterpreter(PyThreadState_Get()) == PyInterpreterState_Main();
}

}  // namespace

HeldInterrupts::HeldInterrupts() {
#if defined(__unix__) || defined(__APPLE__)
    if (!on_main_thread()) return;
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

void sleep_released(double seconds) {
    if (!(seconds > 0) || exiting()) return;
    // The GIL is taken back in restore_thread's body, not by a guard's
    // destructor: at exit the runtime may end this thread right there.
    PyThreadState* state = PyEval_SaveThread();
    const Deadline deadline(seconds);
    while (!deadline.expired() && !exiting()) {
        // An endless sleep has no time left to report; it sleeps in slices.
        double left = deadline.time_left().value_or(kSlice);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, kSlice)));
    }
    restore_thread(state);
}

std::optional<int> descriptor_of(nb::handle port) {
    if (!has_attr(port, "fileno")) return std::nullopt;
    try {
        int fd = nb::cast<int>(port.attr("fileno")());
        if (fd >= 0) return fd;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
    } catch (nb::cast_error&) {
    }
    return std::nullopt;
}

void wait_for_input(nb::handle port) {
    if (exiting()) return;
#if defined(__unix__) || defined(__APPLE__)
    if (std::optional<int> fd = descriptor_of(port)) {
        pollfd entry{*fd, POLLIN, 0};
        PyThreadState* state = PyEval_SaveThread();
        int ready = ::poll(&entry, 1, 20);
        bool input = ready > 0 && (entry.revents & POLLIN);
        if (ready < 0 || (ready > 0 && !input)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        restore_thread(state);
        return;
    }
#endif
    sleep_released(0.001);
}

nb::object call_waiting(nb::handle callable, nb::handle args, nb::handle kwargs) {
    exit_state();  // looked up now, while the GIL is held
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
    }
    HAND_PARK_ON_FORCED_UNWIND
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

double seconds(nb::handle value, const char* arg) {
    double result = real(value, arg);
    if (std::isnan(result)) throw nb::value_error((std::string(arg) + " must not be NaN").c_str());
    return result;
}

std::optional<double> seconds_or_none(nb::handle value, const char* arg) {
    if (value.is_none()) return std::nullopt;
    return seconds(value, arg);
}

double finite_seconds(nb::handle value, const char* arg) {
    // Raised as Python errors, so that a worker's handler of Python errors
    // (the send path fails the frame with it) takes these too.
    double result = real(value, arg);
    if (std::isnan(result)) raise(PyExc_ValueError, std::string(arg) + " must not be NaN");
    if (std::isinf(result)) raise(PyExc_ValueError, std::string(arg) + " must be finite");
    if (result > kLongestWait) raise(PyExc_ValueError, std::string(arg) + " must be at most 1e9 seconds");
    return result;
}

Deadline::Deadline(std::optional<double> seconds) {
    // An infinite time-out never expires, like none.
    if (seconds && *seconds != std::numeric_limits<double>::infinity()) {
        end_ = clock::now() + std::chrono::duration_cast<clock::duration>(
                                  std::chrono::duration<double>(std::clamp(*seconds, 0.0, kLongestWait)));
    }
}

bool Deadline::expired() const { return end_ && clock::now() >= *end_; }

std::optional<double> Deadline::time_left() const {
    if (!end_) return std::nullopt;
    return std::max(0.0, std::chrono::duration<double>(*end_ - clock::now()).count());
}

}  // namespace hand::pyglue
