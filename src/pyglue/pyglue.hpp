// pyglue/pyglue.hpp: the Python-face helpers shared by every module of the package.
//
// A module takes its public arguments as Python objects and checks them here
// first, in argument order, before it touches any state. Enumerations, records
// and classes derived from Python bases are built once at module load through
// the helpers below, so that they behave as a Python host expects.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

// ---------------------------------------------------------------------------
// Interpreter exit: how the package's threads, and host threads inside its
// calls, get out of the way of finalisation.
//
// Once the runtime finalizes, a daemon thread that takes the GIL back (after a
// sleep, a port read, a lock or queue wait) is ended by the runtime on CPython
// 3.11 to 3.13: pthread_exit, which unwinds the thread's stack (a forced
// unwind). Should that unwind reach nanobind's call layer, nanobind catches it
// and the process aborts; should it start in a destructor, the process
// terminates. (Later runtimes hang such a thread instead; the same code is
// then simply never unwound.) The package therefore keeps every thread out of
// its code by the time the runtime finalizes, and parks any thread still
// caught there.
//
// The exit hook. The first call that looks up the exit state (with the GIL
// held: a call made by method() or exit_safe(), exiting(), on_exit(),
// call_waiting()) registers one atexit hook for the whole process; every
// extension module shares it and its state through the package (hand._exit_state,
// hand._exit_steps). atexit runs after the runtime has joined the non-daemon
// threads and before it finalizes; when the hook runs, on the main thread, it
//   1. raises the exit flag: exiting() is true from now on, so every loop of
//      the package ends its round and every wait returns as on a time-out;
//   2. runs the modules' exit steps (added with on_exit), last added first:
//      each wakes its module's own waits and joins its live workers for a
//      bounded time. A step that fails in an ordinary way is reported as
//      unraisable; an interrupt or exit request from a step is raised again
//      once the other steps and steps 3 and 4 have run;
//   3. closes the package to other threads: from now on a call into the
//      package from any thread but the main one parks at its entry (it gives
//      up the GIL and sleeps until the process ends);
//   4. waits, with the GIL released and for at most 2 s, until the calls still
//      running on threads other than the main one have returned or parked.
// Calls on the main thread are never counted and never parked: the hook itself
// and the host's later atexit functions may still use the package there.
//
// The park. A thread that the runtime ends anyway (it was inside a call the
// hook did not wait out, or a wait not written to these rules) parks where
// the unwind meets HAND_PARK_ON_FORCED_UNWIND, a catch clause that sleeps
// until the process ends. restore_thread() and call_waiting(), where the GIL
// is taken back, park before any C++ object of their caller is destroyed; the
// clause that ends every function made by method() or exit_safe(), and every
// worker body (park_on_exit()), catches an unwind that started anywhere else
// below, before it reaches nanobind.
//
// The three rules a module follows:
//   1. Return on the flag. Every loop tests exiting() each round; every wait is
//      bounded and ends once the flag is up: sleep through sleep_released(),
//      wait for a port through wait_for_input(), wait on a Python queue or lock
//      in short slices through call_waiting() and look at the flag between
//      them, wait on a C++ condition whose predicate reads exiting() and that
//      the module's exit step notifies. A module whose threads read exiting()
//      without the GIL calls it once at load, with the GIL held.
//   2. One exit step. A module with workers or waits of its own adds one step
//      with on_exit() at load: it wakes those waits and joins the module's live
//      workers for a bounded time (join_workers()), so that they return on
//      their own before the runtime finalizes.
//   3. No unwind into nanobind, none from a destructor. A function Python can
//      call that may wait, or run Python code that may (a lock, a queue, a
//      logger, a host callback), is made by method() or exit_safe(); a worker
//      body runs under start_daemon_thread() or park_on_exit(); the GIL is let
//      go and taken back only through released(), restore_thread(),
//      sleep_released(), wait_for_input() or call_waiting(), or in a try block
//      that ends with HAND_PARK_ON_FORCED_UNWIND, never by a guard's destructor
//      (nb::gil_scoped_release takes the GIL back in one).
#if defined(__GLIBCXX__)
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

namespace nb = nanobind;

// Where a thread the runtime is ending at exit waits for the process to end
// (see Interpreter exit above).
[[noreturn]] inline void park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the GIL back after PyEval_SaveThread, in a function body (never a
// destructor) so that the exit unwind reaches the park before anything else.
inline void restore_thread(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    }
    HAND_PARK_ON_FORCED_UNWIND
}

namespace detail {

// One call of the package's functions, counted while it runs on a thread
// other than the main one, so that the exit hook can wait for those calls to
// return. Once the exit hook has closed the package (its step 3), such a
// thread parks here instead of entering. Held by every function made by
// exit_safe() and method(); the GIL is held when it is made.
class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    bool counted_;
};

template <typename Sig>
struct ExitSafe;

template <typename R, typename... A>
struct ExitSafe<R (*)(A...)> {
    template <typename F>
    static auto wrap(F f) {
        return [f = std::move(f)](A... a) -> R {
            CallScope scope;
            try {
                return f(std::forward<A>(a)...);
            }
            HAND_PARK_ON_FORCED_UNWIND
        };
    }
};
template <typename R, typename... A>
struct ExitSafe<R (&)(A...)> : ExitSafe<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct ExitSafe<R (C::*)(A...) const> : ExitSafe<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct ExitSafe<R (C::*)(A...)> : ExitSafe<R (*)(A...)> {};

template <typename F, typename = void>
struct SignatureOf {
    using type = F;
};
template <typename F>
struct SignatureOf<F, std::void_t<decltype(&F::operator())>> {
    using type = decltype(&F::operator());
};

}  // namespace detail

// `f` (a function or a lambda with one signature) wrapped so that a thread
// ended by the runtime at exit parks instead of unwinding into nanobind.
template <typename F>
auto exit_safe(F&& f) {
    using Plain = std::decay_t<F>;
    return detail::ExitSafe<typename detail::SignatureOf<Plain>::type>::wrap(Plain(std::forward<F>(f)));
}

// ---------------------------------------------------------------------------
// Argument checks. Each raises TypeError "<arg> must be <kind>, not <type>"
// when the value is of the wrong kind. Text, bytes, flags and maps must be
// exactly of that kind (no subclasses); the *_or_none forms also take None.

std::string text(nb::handle value, const char* arg);
std::optional<std::string> text_or_none(nb::handle value, const char* arg);
nb::bytes byte_string(nb::handle value, const char* arg);
bool flag(nb::handle value, const char* arg);
std::optional<bool> flag_or_none(nb::handle value, const char* arg);
nb::dict map(nb::handle value, const char* arg);

// The UTF-8 form of a str (a subclass too). Text with no such form (a lone
// surrogate) raises UnicodeEncodeError, its reason naming `arg`.
std::string utf8(nb::handle value, const char* arg);

// Numbers: any real number (int, float, bool, numpy scalars, Fraction ...).
// integer() drops the fraction toward zero as int() does; a value beyond the
// 64-bit range raises OverflowError, NaN raises ValueError.
bool is_real(nb::handle value);
std::int64_t integer(nb::handle value, const char* arg);
std::optional<std::int64_t> integer_or_none(nb::handle value, const char* arg);
double real(nb::handle value, const char* arg);
std::optional<double> real_or_none(nb::handle value, const char* arg);

// New containers from Python values. Beware: nb::list(x.attr("y")) and
// nb::dict(x.attr("y")) only re-type the attribute's object (no conversion,
// no copy); use these instead.
nb::list to_list(nb::handle iterable);   // list(iterable)
nb::dict copy_dict(nb::handle mapping);  // dict(mapping), a shallow copy

// The truth value of a Python object, as `if value:` takes it (its error raised).
bool truthy(nb::handle value);

// Raises TypeError "<arg> must be <expected>, not <type of value>".
[[noreturn]] void raise_type(nb::handle value, const char* arg, const char* expected);

// len(value) of a sequence argument; a value without a length (a number, a
// numpy scalar) raises TypeError "<arg> must be <expected>, not <type>".
Py_ssize_t length(nb::handle value, const char* arg, const char* expected);

// Raises the Python exception `type` (PyExc_ValueError, a module's own class,
// ...) with the UTF-8 text `text`.
[[noreturn]] void raise(PyObject* type, const std::string& text);

// An ordinary failure: the Exception family. Exit and interrupt requests
// (SystemExit, KeyboardInterrupt) are not, and always go on to the caller.
bool ordinary(const nb::python_error& e);
// When an ordinary error `e` arose while an exit request or interrupt was
// being handled (a standard-library method cut by one fails in its clean-up,
// as Thread.start() does with "release unlocked lock"), raises that request
// (the newest in the chain of contexts); otherwise returns. Only a request
// that came during the caller's own call counts: the walk stops at the
// exception this thread was handling when it began (a KeyboardInterrupt the
// program's `except` clause around the call is handling stays the program's).
void raise_request_behind(const nb::python_error& e);

// Runs `line`, a log line that follows a write or belongs to a teardown
// (what was written, what was closed): its outcome is settled, so an ordinary
// error from the line (a logging filter or handler of the host's) is reported
// as unraisable, with `where`, instead of failing the caller. An exit request
// or interrupt goes on.
void line_after_write(const char* where, const std::function<void()>& line);

// str(value) as UTF-8 text; a failing __str__ raises its error.
std::string str_of(nb::handle value);

// getattr(obj, name, fallback) and hasattr(obj, name) as Python has them: only
// an AttributeError means "no such attribute"; any other error (a property's
// own, a KeyboardInterrupt or SystemExit from a signal handler that ran
// meanwhile) goes on to the caller. nanobind's getattr with a default and its
// hasattr swallow every error, so the package uses these instead.
nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback);
bool has_attr(nb::handle obj, const char* name);

// Name of the value's type as Python reports it (type(value).__name__).
std::string type_name(nb::handle value);

// ---------------------------------------------------------------------------
// Enumerations and records, built at module load and stored on the module.

// A genuine enum class: `kind` is "Enum", "IntEnum" or "StrEnum" of Python's
// enum module. Members keep their order; the class is set as scope.<name>.
nb::object make_enum(nb::handle scope, const char* name,
                     const std::vector<std::pair<std::string, nb::object>>& members,
                     const char* kind = "Enum", const char* doc = nullptr);

// One field of a record: required when `default_value` is empty; a factory
// field (`factory` true) calls `default_value` for every new record.
struct Field {
    std::string name;
    nb::object default_value = {};
    bool factory = false;
};

// A dataclass made with dataclasses.make_dataclass; `extra` holds methods and
// class attributes added to its namespace; `slots` gives it slots instead of
// an instance dictionary. Set as scope.<name>.
nb::object make_record(nb::handle scope, const char* name, const std::vector<Field>& fields,
                       bool frozen = false, nb::dict extra = {}, const char* doc = nullptr,
                       bool slots = false);

// An int object for a value that often repeats from one call to the next (a
// receive time stamp within one millisecond, the identifier of a busy
// sender): the last one made is handed out again while the value stays the
// same. GIL held. A borrowed reference, or nullptr with a Python error set.
class RepeatedInt {
public:
    RepeatedInt() = default;
    RepeatedInt(const RepeatedInt&) = delete;
    RepeatedInt& operator=(const RepeatedInt&) = delete;

    PyObject* get(long long value) {
        if (!last_.is_valid() || value != value_) {
            PyObject* made = PyLong_FromLongLong(value);
            if (!made) return nullptr;
            last_ = nb::steal(made);
            value_ = value;
        }
        return last_.ptr();
    }

private:
    nb::object last_;
    long long value_ = 0;
};

// ---------------------------------------------------------------------------
// Classes on a Python base (a logging handler, an outside module's class):
// the class is made by calling the base's metaclass with `members`, whose
// methods are C++ functions wrapped by method(). Set as scope.<name>.
nb::object make_class(nb::handle scope, const char* name, nb::tuple bases, nb::dict members,
                      const char* doc = nullptr);

// A C++ callable as a Python function that binds `self` like a def in a class
// body (extra nanobind annotations such as nb::arg are passed on).
template <typename Func, typename... Extra>
nb::object method(Func&& f, const char* name, const Extra&... extra) {
    return nb::cpp_function(exit_safe(std::forward<Func>(f)), nb::is_method(), nb::name(name), extra...);
}

// Argument annotations for functions taking Python objects. nanobind refuses
// None for a parameter unless told otherwise, so every checked argument is
// declared through these: arg("x") is required, opt("x") defaults to None,
// arg_default("x", v) defaults to v. The pyglue checks then decide.
inline auto arg(const char* name) { return nb::arg(name).none(); }
inline auto opt(const char* name) { return nb::arg(name).none() = nb::none(); }
template <typename T>
auto arg_default(const char* name, T&& value) {
    return nb::arg(name).none() = std::forward<T>(value);
}

// Wraps a function for a class dict as staticmethod / classmethod.
nb::object static_method(nb::handle function);
nb::object class_method(nb::handle function);

// ---------------------------------------------------------------------------
// Call-time lookup of collaborators, so tests can replace them.

// module.<name> as it is now (AttributeError when missing).
nb::object lookup(nb::handle module, const char* name);
// importlib.import_module(module).<name>; ImportError / AttributeError pass through.
nb::object import_attr(const char* module, const char* name);
// `from module import name` at module load: a missing name raises ImportError
// "cannot import name '<name>' from '<module>'", as Python's own statement does.
nb::object from_import(const char* module, const char* name);

// ---------------------------------------------------------------------------
// Logging through the host's logging.Logger objects.

enum Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// The logger a module takes at load: hand.log_hub's get_logger(name), with a
// console-only fallback when the log file cannot be opened during the load.
nb::object module_logger(const char* name);

// Thin wrapper over a logger object; enabled() asks isEnabledFor so that
// expensive texts (hex dumps) are built only when the line will be written.
class Logger {
public:
    Logger() = default;
    explicit Logger(nb::object logger) : logger_(std::move(logger)) {}
    const nb::object& object() const { return logger_; }
    bool enabled(Level level) const;
    void log(Level level, std::string_view message) const;
    void debug(std::string_view m) const { log(DEBUG, m); }
    void info(std::string_view m) const { log(INFO, m); }
    void warning(std::string_view m) const { log(WARNING, m); }
    void error(std::string_view m) const { log(ERROR, m); }

private:
    nb::object logger_;
};

// Upper-case hex pairs joined by blanks: "55 AA 00 14".
std::string hex_dump(std::span<const std::uint8_t> bytes);

// str(exc) of the Python exception that is being handled (the texts appended
// to log lines); what has no UTF-8 form is shown backslash-escaped.
std::string error_text(const nb::python_error& e);

// ---------------------------------------------------------------------------
// Worker threads: a daemon threading.Thread whose target is a C++ loop, run
// under park_on_exit(). The loop starts with the GIL held; it must release it
// around every blocking call (released(), sleep_released(), wait_for_input())
// and take it only to touch Python objects.
nb::object start_daemon_thread(std::function<void()> loop, const std::string& name = {});
// The same thread, made but not started: its owner records it before start().
nb::object daemon_thread(std::function<void()> loop, const std::string& name = {});

// Interpreter exit (see the top of this file for the hook's steps and the rules).

// True once the exit hook has raised the exit flag. The first call in a module
// must hold the GIL; later calls may come from any thread.
bool exiting();

// Adds `step` (a callable without arguments) to the exit hook's steps (step 2).
void on_exit(nb::handle step);

// For a module's exit step, after it has woken its waits: joins, for at most
// `seconds` each, the live threads that the objects in `owners` (a
// weakref.WeakSet) hold in the attributes `names`, so that the workers return
// on their own before the runtime finalizes.
void join_workers(nb::handle owners, std::initializer_list<const char*> names, double seconds);

// Sleeps with the GIL released; returns early once the interpreter exits.
void sleep_released(double seconds);

// ---------------------------------------------------------------------------
// Ctrl-C held back for a section.
//
// Python runs the SIGINT handler (KeyboardInterrupt, or a host's own) on the
// main thread between any two bytecodes, also inside the Python code a module
// calls: a queue.Queue method, a logger, a serial write. Cut there, a
// standard-library method can leave its own lock taken for good (a queue's
// mutex, a handler's lock). While a HeldInterrupts lives on the main thread, a
// SIGINT that arrives is only noted; when the outermost one ends, it goes on
// to the host's action (once, however many came meanwhile), or meets SIG_IGN
// or SIG_DFL set meanwhile as though it had come then. State the package owns
// is still made whole where it is owned (put back on unwind): other exceptions
// (a SIGTERM handler's SystemExit, _thread.interrupt_main()) are not held.
//
// The hold works at the C level through one SIGINT handler of the package's,
// which goes in front of the runtime's own SIGINT handler, or of the action
// SIGINT had when the first hold began, and nothing else. The runtime
// installs one C function for every handler set with signal.signal(); the
// first hold learns it, once, on the main thread: it sets a Python handler on
// a signal no one uses, reads that signal's action and puts the signal back
// as it was, and it records SIGINT's action then (a library's handler placed
// at the program's start, say). Every hold puts the package's handler in
// front of SIGINT's action when that is the recorded one (the same function,
// flags and mask) or the runtime's handler (from the start, or put back by
// signal.signal(), by a library that removes its own, or for a moment by one
// that chains on), whatever was in place meanwhile. It never
// goes in front of a handler another library placed over the runtime's, the
// package's or the recorded one, which usually chains to what it displaced.
// The handler passes every signal on at once to the action it displaced at
// its last install, unless the main thread is inside a section, and calls no
// other function but the runtime's handler;
// one held in a section goes on as the section ends with the siginfo the
// kernel gave it (and, to a handler that takes one, a context of that point
// whose mask is the section's). A displaced library handler placed again
// over the package's, which chains back to it, gets a Ctrl-C once: reached
// again while it passes one on, or through that handler in front of it, the
// package's handler passes the Ctrl-C on to the runtime's, so that it still
// reaches the program's action.
// Its SA_RESTART and SA_NODEFER are those of the action it displaced
// (signal.siginterrupt(); a handler that chains on by raising SIGINT again).
// It is never removed and no SIGINT action saved is ever put back: code that
// saves SIGINT's action and restores it later (the C library's system(), a
// library's own handler) restores one that leads to the program's action.
// signal.getsignal() reports the host's handler as ever.
// While another library's handler placed after the first hold stands over
// the runtime's with the package's not behind it, Ctrl-C is not held.
//
// The hold stays the package's own business:
// - Creating the outermost one first runs the handlers of signals that came
//   before it: what they raise comes out of the constructor, before the
//   section has begun. A handler that sets Python's SIGINT handler again
//   there does not end the hold: the package's goes in front of it again.
//   Any other action it sets (SIG_IGN, SIG_DFL, a C-level handler) is left in
//   place; under SIG_IGN or SIG_DFL that hold holds nothing back.
// - A host that ignores SIGINT or leaves it to the system (SIG_IGN, SIG_DFL)
//   gets nothing installed: programs it starts inherit its action.
// - It is bounded: once a Ctrl-C has been held back for kHoldBound, the next
//   one and any after it in that hold get the host's action at once
//   (KeyboardInterrupt, or what the host's handler does), so that Ctrl-C
//   still ends a program stuck inside a section; one that lands on another
//   thread is sent again to the main thread, where it interrupts a blocked
//   call.
// - A child forked by another thread while the main thread holds passes
//   Ctrl-C on to the host's action at once; one forked by the holding thread
//   goes on with its section.
// On other threads it does nothing: Python runs signal handlers on the main
// thread only.
class HeldInterrupts {
public:
    HeldInterrupts();
    ~HeldInterrupts() { let_go(); }
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;

private:
    void let_go() noexcept;
    bool holding_ = false;
};

// The longest a Ctrl-C is held back before the next one gets the host's
// action: the longest step held on purpose (the 0.5 s pause before a pending
// emergency stop) and a margin for the write and the port's close.
inline constexpr double kHoldBound = 1.0;

// Runs the handlers of the signals that came meanwhile (a Ctrl-C held back by
// a section that has just ended) and raises what they raise.
void check_signals();

// Waits, with the GIL released, until a serial port object has input, at most
// `seconds` (20 ms unless told; at most 1 s). Waiting on the port's descriptor
// costs next to nothing on an idle link and wakes at once when bytes arrive; a
// port without one (or one that reports an error or hang-up) gets a 1 ms sleep
// instead.
void wait_for_input(nb::handle port, double seconds = 0.02);

// The port object's file descriptor (port.fileno()); nullopt for a port
// without one or whose fileno() fails in an ordinary way.
std::optional<int> descriptor_of(nb::handle port);

// Calls a Python callable that may wait with the GIL released (a queue get,
// a lock acquire, a serial read). A thread the runtime ends while it waits at
// exit parks at once, before any C++ object of the caller is destroyed.
nb::object call_waiting(nb::handle callable, nb::handle args, nb::handle kwargs = nb::handle());

// A time-out or pause in seconds: a real number that is not NaN (ValueError
// "<arg> must not be NaN"); an infinite value is kept. The _or_none form also
// takes None.
double seconds(nb::handle value, const char* arg);
std::optional<double> seconds_or_none(nb::handle value, const char* arg);

// The longest pause or period the package waits for: what a deadline on the
// monotonic clock holds with room to spare (about 31 years).
inline constexpr double kLongestWait = 1e9;

// A pause or period that must end (a send pause, a check period): as
// seconds(), and besides finite and at most kLongestWait (ValueError naming
// `arg`). A negative value is kept: no pause.
double finite_seconds(nb::handle value, const char* arg);

// A monotonic deadline: none waits forever, zero polls.
class Deadline {
public:
    using clock = std::chrono::steady_clock;
    explicit Deadline(std::optional<double> seconds);
    bool expired() const;
    // Seconds left (0 when expired); nullopt for a deadline that never expires.
    std::optional<double> time_left() const;

private:
    std::optional<clock::time_point> end_;
};

}  // namespace hand::pyglue
