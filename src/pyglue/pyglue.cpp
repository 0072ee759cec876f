// pyglue/pyglue.cpp: the shared Python-face helpers (see pyglue.hpp).
#include "pyglue/pyglue.hpp"
#include "pyglue/exit_state.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <poll.h>
#endif

namespace hand::pyglue {

// Reads __name__ from the value's type object rather than from the value, so an attribute of that
// name on the instance does not change what is reported.
std::string type_name(nb::handle value) {
    return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())))
                                     .attr("__name__"));
}

// Example: arg "timeout", expected "a real number" and the value "abc" give TypeError "timeout
// must be a real number, not str".
void raise_type(nb::handle value, const char* arg, const char* expected) {
    throw nb::type_error(
        (std::string(arg) + " must be " + expected + ", not " + pyglue::type_name(value)).c_str());
}

namespace {

// A pointer comparison of the exact type: subclasses fail it, which is how the checks below refuse
// a str or dict subclass and take only the two bool objects (not 0 or 1) as flags.
bool exactly(nb::handle value, PyTypeObject* type) {
    return Py_TYPE(value.ptr()) == type;
}

}  // namespace

std::string utf8(nb::handle value, const char* arg) {
    Py_ssize_t size = 0;
    // The size returned keeps embedded NUL characters in the copy; the buffer belongs to the str
    // object, so it is copied before returning.
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data) return std::string(data, static_cast<std::size_t>(size));
    // A lone surrogate (as os.fsdecode makes of an undecodable file name) has
    // no UTF-8 form: Python's UnicodeEncodeError, its reason naming `arg`.
    nb::python_error error;
    // Only an encoding failure gets its reason rewritten; any other error (a non-str value's
    // TypeError, say) is thrown again unchanged.
    if (error.matches(PyExc_UnicodeEncodeError)) {
        nb::object reason = nb::steal(PyUnicodeEncodeError_GetReason(error.value().ptr()));
        if (!reason.is_valid()) throw nb::python_error();
        // Example: the reason "surrogates not allowed" with arg "port" becomes "surrogates not
        // allowed in port".
        const std::string named = str_of(reason) + " in " + arg;
        if (PyUnicodeEncodeError_SetReason(error.value().ptr(), named.c_str()) != 0) throw nb::python_error();
    }
    throw error;
}

std::string text(nb::handle value, const char* arg) {
    // The exact-type test comes first, so a wrong type is reported as a TypeError naming `arg`,
    // never as an encoding error.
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
    // A new reference to the same bytes object; nothing is copied.
    return nb::borrow<nb::bytes>(value);
}

bool flag(nb::handle value, const char* arg) {
    if (!exactly(value, &PyBool_Type)) raise_type(value, arg, "bool");
    // bool has only the two singleton objects, so identity with Py_True decides the value.
    return value.ptr() == Py_True;
}

std::optional<bool> flag_or_none(nb::handle value, const char* arg) {
    if (value.is_none()) return std::nullopt;
    if (!exactly(value, &PyBool_Type)) raise_type(value, arg, "bool or None");
    return value.ptr() == Py_True;
}

Py_ssize_t length(nb::handle value, const char* arg, const char* expected) {
    // A negative result means Python has an error set.
    const Py_ssize_t n = PyObject_Length(value.ptr());
    if (n >= 0) return n;
    // Only a TypeError (no length at all) becomes the "must be" message; an error raised inside a
    // __len__, or an interrupt, goes on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise_type(value, arg, expected);
}

nb::dict map(nb::handle value, const char* arg) {
    if (!exactly(value, &PyDict_Type)) raise_type(value, arg, "dict");
    return nb::borrow<nb::dict>(value);
}

nb::list to_list(nb::handle iterable) {
    // Always a new list, even when `iterable` already is one, so the caller may change it freely.
    PyObject* list = PySequence_List(iterable.ptr());
    if (!list) throw nb::python_error();
    return nb::steal<nb::list>(list);
}

nb::dict copy_dict(nb::handle mapping) {
    nb::dict copy;
    // PyDict_Update takes any mapping that has keys(), so the result is a plain dict whatever kind
    // of mapping came in.
    if (PyDict_Update(copy.ptr(), mapping.ptr()) != 0) throw nb::python_error();
    return copy;
}

void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

// SystemExit, KeyboardInterrupt and GeneratorExit derive from BaseException only, so they fail
// this test.
bool ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

void line_after_write(const char* where, const std::function<void()>& line) {
    try {
        line();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        // The error is handed to sys.unraisablehook, tagged with `where`, and cleared, so the
        // caller returns normally.
        e.discard_as_unraisable(nb::str(where));
    }
}

nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback) {
    // A new reference; both the fallback path and this one give the caller an owned object.
    if (PyObject* value = PyObject_GetAttrString(obj.ptr(), name)) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(fallback);
}

bool has_attr(nb::handle obj, const char* name) {
    if (PyObject* value = PyObject_GetAttrString(obj.ptr(), name)) {
        // Only presence matters, so the value is released at once.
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
    // Copied before the str is released, since `data` points into it.
    std::string result(data, static_cast<std::size_t>(size));
    Py_DECREF(text);
    return result;
}

bool truthy(nb::handle value) {
    // A negative result from the truth test means __bool__ or __len__ raised.
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

namespace {

// numpy registers its durations among the integers, yet one is a time span in
// a unit of its own, with no number to read. numpy is looked up only when it
// is loaded: a value cannot be one of its scalars otherwise.
bool is_numpy_duration(nb::handle value) {
    // A borrowed lookup in sys.modules that sets no error when the key is missing; numpy is never
    // imported from here.
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (numpy == nullptr) return false;
    nb::object duration = nb::steal(PyObject_GetAttrString(numpy, "timedelta64"));
    if (!duration.is_valid()) {
        // A numpy without that attribute is treated as having no durations.
        PyErr_Clear();
        return false;
    }
    // isinstance can run a metaclass's __instancecheck__, which may raise.
    const int result = PyObject_IsInstance(value.ptr(), duration.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

}  // namespace

bool is_real(nb::handle value) {
    // int and float and their subclasses (bool among them) pass without importing anything;
    // everything else is judged by the numbers.Real ABC, so a Fraction passes and a complex or a
    // Decimal does not.
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    nb::object real_abc = nb::module_::import_("numbers").attr("Real");
    return nb::isinstance(value, real_abc) && !is_numpy_duration(value);
}

std::int64_t integer(nb::handle value, const char* arg) {
    if (!is_real(value)) raise_type(value, arg, "a real number");
    // int() semantics: 2.9 gives 2 and -2.9 gives -2; an infinite float raises OverflowError here
    // and NaN ValueError.
    nb::object as_int = nb::steal(PyNumber_Long(value.ptr()));
    if (!as_int.is_valid()) throw nb::python_error();
    // A value outside the 64-bit range, such as 2**63, raises OverflowError; the PyErr_Occurred
    // test tells that apart from a genuine -1.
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
    // Goes through __float__ (or __index__); an int too big for a double, such as 10**400, raises
    // OverflowError.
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
    // Example: a class scope with __qualname__ "Link" and name "State" gives "Link.State".
    return nb::str((nb::cast<std::string>(scope.attr("__qualname__")) + "." + name).c_str());
}

}  // namespace

nb::object make_enum(nb::handle scope, const char* name,
                     const std::vector<std::pair<std::string, nb::object>>& members,
                     const char* kind, const char* doc) {
    nb::list items;
    // A list of (name, value) pairs, which the enum functional API takes in order.
    for (const auto& [member, value] : members) items.append(nb::make_tuple(member, value));
    nb::object enum_type = nb::module_::import_("enum").attr(kind);
    // module and qualname name the place where the class is then stored as scope.<name>.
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
    // dataclasses requires every field without a default to come before those with one; a list out
    // of that order makes make_dataclass raise TypeError.
    for (const Field& f : fields) {
        if (!f.default_value.is_valid()) {
            field_list.append(nb::make_tuple(f.name, any));
        } else if (f.factory) {
            // A factory field gets default_factory, so each record gets a fresh value from calling
            // it instead of sharing one object.
            field_list.append(nb::make_tuple(
                f.name, any, dataclasses.attr("field")(nb::arg("default_factory") = f.default_value)));
        } else {
            field_list.append(nb::make_tuple(
                f.name, any, dataclasses.attr("field")(nb::arg("default") = f.default_value)));
        }
    }
    nb::object cls = dataclasses.attr("make_dataclass")(name, field_list, nb::arg("namespace") = extra,
                                                        nb::arg("frozen") = frozen, nb::arg("slots") = slots);
    // Set after the class is made, replacing the module that make_dataclass chose itself.
    cls.attr("__module__") = scope_module_name(scope);
    cls.attr("__qualname__") = scope_qualname(scope, name);
    if (doc) cls.attr("__doc__") = doc;
    scope.attr(name) = cls;
    return cls;
}

nb::object make_class(nb::handle scope, const char* name, nb::tuple bases, nb::dict members,
                      const char* doc) {
    // These keys are written into the caller's `members` dict itself.
    members["__module__"] = scope_module_name(scope);
    members["__qualname__"] = scope_qualname(scope, name);
    if (doc) members["__doc__"] = doc;
    // The metaclass is the type of the first base only, as a class statement would use for a
    // single base; with no bases it is plain `type`, through object.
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

// Looked up on every call, so a replacement set on the module later is what is found.
nb::object lookup(nb::handle module, const char* name) { return module.attr(name); }

nb::object import_attr(const char* module, const char* name) {
    return nb::module_::import_("importlib").attr("import_module")(module).attr(name);
}

nb::object from_import(const char* module, const char* name) {
    nb::object source = nb::module_::import_("importlib").attr("import_module")(module);
    // Only an AttributeError is turned into the ImportError below; any other error from the
    // attribute lookup goes on unchanged.
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    std::string message = std::string("cannot import name '") + name + "' from '" + module + "'";
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw nb::python_error();
}

nb::object module_logger(const char* name) {
    // Looks up _get_module_logger on hand.log_hub at each call.
    return nb::module_::import_("hand.log_hub").attr("_get_module_logger")(name);
}

bool Logger::enabled(Level level) const {
    // With no logger object nothing is enabled, so callers skip building their text.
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
    // The message is taken by size and decoded as UTF-8, so a string_view need not end with NUL.
    logger_.attr("log")(int(level), nb::str(message.data(), message.size()));
}

std::string hex_dump(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Three characters a byte (two digits and a blank) is one more than the result needs; an empty
    // span gives "".
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        // High nibble first: 0x5A gives "5" then "A".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string error_text(const nb::python_error& e) {
    // str() of the exception object, as Python prints its message.
    nb::str text(e.value());
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
    // Text with no UTF-8 form (a lone surrogate) is shown escaped: the error
    // being reported must not be replaced by one about its own text.
    PyErr_Clear();
    // backslashreplace writes the lone surrogate as an escape sequence instead of failing on it.
    nb::object escaped = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!escaped.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(escaped.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.ptr())));
}

nb::object daemon_thread(std::function<void()> loop, const std::string& name) {
    // The loop is moved into the target and runs inside park_on_exit, so a forced unwind at exit
    // stops there.
    nb::object target = nb::cpp_function([loop = std::move(loop)] { park_on_exit(loop); });
    nb::object threading = nb::module_::import_("threading");
    // An empty name leaves threading to pick its default name.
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
    // A non-ordinary error is itself the request and goes on through the caller already.
    if (!ordinary(e)) return;
    // The exception this thread was handling when the call began (the
    // program's own `except KeyboardInterrupt:` around it) is the program's,
    // and so is all that lies behind it: the walk ends there.
    nb::object handled = nb::steal(PyErr_GetHandledException());
    // Contexts can form a cycle: a bounded walk.
    PyObject* context = PyException_GetContext(e.value().ptr());
    // At most 16 links of __context__ are followed. Example: RuntimeError("release unlocked lock")
    // whose context is a KeyboardInterrupt raises that KeyboardInterrupt here.
    for (int depth = 0; context && depth < 16; ++depth) {
        nb::object held = nb::steal(context);
        if (held.is(handled)) return;
        if (!PyErr_GivenExceptionMatches(held.ptr(), PyExc_Exception)) {
            // Raises the very instance found, not a new one of its type.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(held.ptr())), held.ptr());
            throw nb::python_error();
        }
        context = PyException_GetContext(held.ptr());
    }
}

namespace {

// Sleep slices: a long sleep looks at the exit flag this often.
constexpr double kSlice = 0.05;

}  // namespace

void sleep_released(double seconds) {
    // `!(seconds > 0)` also turns away NaN, zero and negative values at once.
    if (!(seconds > 0) || exiting()) return;
    // The GIL is taken back in restore_thread's body, not by a guard's
    // destructor: at exit the runtime may end this thread right there.
    PyThreadState* state = PyEval_SaveThread();
    // An infinite time gives a deadline that never expires, so that sleep ends only once exiting()
    // turns true.
    const Deadline deadline(seconds);
    while (!deadline.expired() && !exiting()) {
        // An endless sleep has no time left to report; it sleeps in slices.
        double left = deadline.time_left().value_or(kSlice);
        // Example: 0.12 s sleeps 50, 50 and then 20 ms, looking at the exit flag between slices.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, kSlice)));
    }
    restore_thread(state);
}

std::optional<int> descriptor_of(nb::handle port) {
    if (!has_attr(port, "fileno")) return std::nullopt;
    try {
        // A fileno() that returns a value that does not fit an int gives a cast_error, treated as
        // no descriptor; a negative number is treated the same.
        int fd = nb::cast<int>(port.attr("fileno")());
        if (fd >= 0) return fd;
    } catch (nb::python_error& e) {
        // Interrupts and exit requests from fileno() go on.
        if (!ordinary(e)) throw;
    } catch (nb::cast_error&) {
    }
    return std::nullopt;
}

void wait_for_input(nb::handle port, double seconds) {
    if (exiting()) return;
#if defined(__unix__) || defined(__APPLE__)
    if (std::optional<int> fd = descriptor_of(port)) {
        // Whole milliseconds, rounded up: a wait of a fraction of one does
        // not turn into a loop of looks that return at once.
        const int millis = seconds > 0 ? static_cast<int>(std::ceil(std::min(seconds, 1.0) * 1000)) : 0;
        pollfd entry{*fd, POLLIN, 0};
        PyThreadState* state = PyEval_SaveThread();
        int ready = ::poll(&entry, 1, millis);
        bool input = ready > 0 && (entry.revents & POLLIN);
        // A poll error, or readiness without POLLIN (an error or hang-up on the descriptor), costs
        // a 1 ms sleep so that the caller's loop does not spin.
        if (ready < 0 || (ready > 0 && !input)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        restore_thread(state);
        return;
    }
#endif
    // Where there is no descriptor to poll, or off POSIX, a 1 ms sleep stands in for the wait.
    sleep_released(0.001);
}

nb::object call_waiting(nb::handle callable, nb::handle args, nb::handle kwargs) {
    detail::exit_state();  // looked up now, while the GIL is held
    PyObject* result = nullptr;
    try {
        // A null kwargs handle reaches PyObject_Call as nullptr, which it takes as no keyword
        // arguments.
        result = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
    }
    HAND_PARK_ON_FORCED_UNWIND
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

double seconds(nb::handle value, const char* arg) {
    double result = real(value, arg);
    // An infinity passes; only NaN is refused.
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
    // A negative value passes every test and is returned as it is.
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

// A deadline without an end never expires.
bool Deadline::expired() const { return end_ && clock::now() >= *end_; }

std::optional<double> Deadline::time_left() const {
    if (!end_) return std::nullopt;
    // Clamped at zero, so a passed deadline reports 0 rather than a negative time.
    return std::max(0.0, std::chrono::duration<double>(*end_ - clock::now()).count());
}

}  // namespace hand::pyglue
