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

// At exit the runtime ends a daemon thread that tries to take the GIL by
// unwinding it (a forced unwind), whether the thread is one of the package's
// workers or a host thread inside one of its calls. nanobind's call layer
// would catch that unwind and abort the process, so code that takes the GIL
// back ends its try block with HAND_PARK_ON_FORCED_UNWIND: the thread parks
// instead, as the process is ending anyway. Every function made by method()
// and exit_safe() parks likewise, should the unwind start deeper down.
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

// Where a thread the runtime is ending at exit waits for the process to end.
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
// return. Once the exit hook has run its steps, such a thread parks here
// instead of entering (see on_exit()). Held by every function made by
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

// Raises the Python exception `type` (PyExc_ValueError, a module's own class,
// ...) with the UTF-8 text `text`.
[[noreturn]] void raise(PyObject* type, const std::string& text);

// An ordinary failure: the Exception family. Exit and interrupt requests
// (SystemExit, KeyboardInterrupt) are not, and always go on to the caller.
bool ordinary(const nb::python_error& e);

// str(value) as UTF-8 text; a failing __str__ raises its error.
std::string str_of(nb::handle value);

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
// class attributes added to its namespace. Set as scope.<name>.
nb::object make_record(nb::handle scope, const char* name, const std::vector<Field>& fields,
                       bool frozen = false, nb::dict extra = {}, const char* doc = nullptr);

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
// to log lines).
std::string error_text(const nb::python_error& e);

// ---------------------------------------------------------------------------
// Worker threads: a daemon threading.Thread whose target is a C++ loop. The
// loop starts with the GIL held; it must release it around every blocking call
// (nb::gil_scoped_release) and take it only to touch Python objects.
nb::object start_daemon_thread(std::function<void()> loop, const std::string& name = {});

// Interpreter exit. The package has one atexit hook for the whole process
// (every module sees the same one, whichever asks first). When it runs it
//   1. raises the exit flag: every loop and every wait of the package returns;
//   2. runs the modules' exit steps (on_exit), last added first: a module wakes
//      its own waits and joins its workers;
//   3. from then on parks any thread but the main one that calls into the
//      package, and waits a moment for the calls still running on such
//      threads to return or park.
// So no thread is inside the package's code, about to touch Python, when the
// runtime finalizes and ends daemon threads; a thread that is still caught by
// that ending parks (HAND_PARK_ON_FORCED_UNWIND). The first call in a module
// must hold the GIL; later calls of exiting() may come from any thread.
bool exiting();

// Adds `step` (a callable without arguments) to the exit hook's steps.
void on_exit(nb::handle step);

// For a module's exit step, after it has woken its waits: joins, for at most
// `seconds` each, the live threads that the objects in `owners` (a
// weakref.WeakSet) hold in the attributes `names`, so that the workers return
// on their own before the runtime finalizes.
void join_workers(nb::handle owners, std::initializer_list<const char*> names, double seconds);

// Sleeps with the GIL released; returns early once the interpreter exits.
void sleep_released(double seconds);

// Waits, with the GIL released, until a serial port object has input, at most
// 20 ms. Waiting on the port's descriptor costs next to nothing on an idle link
// and wakes at once when bytes arrive; a port without one (or one that reports
// an error or hang-up) gets a 1 ms sleep instead.
void wait_for_input(nb::handle port);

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
