// hand.velmoranhand.fault_system: the velmoran hand's fault vocabulary (error
// and warning codes, the records handed to listeners) and its fault registry:
// ErrorHandler, WarningHandler and the facade ErrorWarningSystem.
//
// The three classes are plain Python classes made at load from C++ methods;
// their state lives in ordinary attributes (_errors, _warnings, ...) so that
// hosts see real dicts and lists. Every method takes its checks first.
//
// Each registry serialises its own updates (report, acknowledge, resolve,
// clear, purge) with a threading.RLock of its own, `_lock`: the GIL alone does
// not, since building a record, a key or a time stamp runs Python code that
// lets another thread in between the lookup of a key and the store (and no
// GIL at all guards a free-threaded runtime). A Python lock gives up the GIL
// while it waits, so a thread that waits for it never holds up the thread
// that holds it; it is re-entrant because the code run under it (a record's
// constructor, a code's `value`, an overridden clear_warning) may come back
// into the registry on the same thread. Listeners and log lines run after the
// lock is let go, so a listener may call the registry from any thread.
#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"
#include "supervision/supervision.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace sv = hand::supervision;

namespace {

constexpr const char* kModule = "hand.velmoranhand.fault_system";

PyObject* g_module = nullptr;  // the module, for the life of the process
PyObject* g_now = nullptr;     // datetime.datetime.now

nb::handle mod() { return nb::handle(g_module); }

pg::Logger logger() { return pg::Logger(nb::borrow(mod().attr("logger"))); }

nb::object now() { return nb::handle(g_now)(); }

using hand::pyglue::truthy;


// The argument checks shared by both registries and the facade.
struct ReportArgs {
    nb::object source;     // str or None
    nb::object hand_side;  // str or None
    nb::object details;    // dict or None
};

ReportArgs check_report(nb::handle message, nb::handle source, nb::handle hand_side, nb::handle details) {
    pg::text(message, "message");
    pg::text_or_none(source, "source");
    pg::text_or_none(hand_side, "hand_side");
    if (!details.is_none() && !PyDict_CheckExact(details.ptr()))
        pg::raise_type(details, "details", "dict or None");
    return {nb::borrow(source), nb::borrow(hand_side), nb::borrow(details)};
}

// The caller's details when it gave a non-empty dict, else a new empty dict.
nb::object stored_details(nb::handle details) {
    if (!details.is_none() && PyDict_Size(details.ptr()) > 0) return nb::borrow(details);
    return nb::dict();
}

// True for a str with at least one character.
bool filled_text(nb::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0; }

std::string side_part(nb::handle hand_side) {
    return filled_text(hand_side) ? " [" + pg::str_of(hand_side) + "]" : std::string();
}

std::string source_part(nb::handle source) {
    return filled_text(source) ? " (来源: " + pg::str_of(source) + ")" : std::string();
}

// Runs each listener of `callbacks` with `record`, in list order (a listener
// added by a listener runs too, as a for loop over the live list would).
void notify(nb::handle callbacks, nb::handle record, const char* failure_text) {
    if (!PyList_Check(callbacks.ptr())) pg::raise_type(callbacks, "callbacks", "list");
    for (Py_ssize_t i = 0; i < PyList_Size(callbacks.ptr()); ++i) {
        nb::object callback = nb::borrow(PyList_GetItem(callbacks.ptr(), i));
        try {
            callback(record);
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            logger().error(failure_text + pg::error_text(e));
        }
    }
}

// The id after `id` (id + 1).
nb::object next_id(nb::handle id) {
    PyObject* next = PyNumber_Add(id.ptr(), nb::int_(1).ptr());
    if (!next) throw nb::python_error();
    return nb::steal(next);
}

// A snapshot of a dict's values, in its order.
nb::list values_of(nb::handle mapping) {
    PyObject* values = PyDict_Values(mapping.ptr());
    if (!values) throw nb::python_error();
    return nb::steal<nb::list>(values);
}

nb::list records_where(nb::handle mapping, const char* field, bool wanted) {
    nb::list out;
    for (nb::handle record : values_of(mapping))
        if (truthy(record.attr(field)) == wanted) out.append(record);
    return out;
}

// An id argument as the int it names: any real number, its fraction dropped
// (2.7 names 2), however large; a non-number raises TypeError. An infinite or
// NaN value names no id: an invalid object, found nowhere.
nb::object id_key(nb::handle value, const char* arg) {
    if (!pg::is_real(value)) pg::raise_type(value, arg, "a real number");
    PyObject* id = PyNumber_Long(value.ptr());
    if (!id) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(id);
}

// The stored record of an id (from id_key); an invalid object when the id is
// not stored.
nb::object stored(nb::handle mapping, nb::handle id) {
    if (!id.is_valid()) return nb::object();
    PyObject* record = PyDict_GetItemWithError(mapping.ptr(), id.ptr());
    if (!record && PyErr_Occurred()) throw nb::python_error();
    return record ? nb::borrow(record) : nb::object();
}

// Removes a stored key; a key no longer there is not an error.
void remove(nb::handle mapping, nb::handle key) {
    PyObject* gone = PyObject_CallMethod(mapping.ptr(), "pop", "OO", key.ptr(), Py_None);
    if (!gone) throw nb::python_error();
    Py_DECREF(gone);
}

// The registry's own lock, held for one update (see the top of this file).
pg::HeldLock registry_lock(nb::handle self) { return pg::HeldLock(self.attr("_lock")); }

nb::object new_registry_lock() { return nb::module_::import_("threading").attr("RLock")(); }

// Resolves or acknowledges a stored record: sets its `flag` and the time in
// `flag_at`, then logs "<done> [ID: <id>]: <message>". An id not stored is
// ignored.
void mark_stored(nb::handle self, nb::handle id, const char* records, const char* flag, const char* flag_at,
                 const char* done) {
    nb::object record;
    {
        pg::HeldLock hold = registry_lock(self);
        record = stored(self.attr(records), id);
        if (!record.is_valid()) return;
        record.attr(flag) = true;
        record.attr(flag_at) = now();
    }
    logger().info(std::string(done) + " [ID: " + pg::str_of(id) + "]: " + pg::str_of(record.attr("message")));
}

// (id, record) pairs of a registry's dict whose `field` is true, in its order.
std::vector<std::pair<nb::object, nb::object>> items_where(nb::handle mapping, const char* field) {
    std::vector<std::pair<nb::object, nb::object>> out;
    for (nb::handle item : pg::to_list(mapping.attr("items")())) {
        nb::object record = nb::borrow(item[1]);
        if (truthy(record.attr(field))) out.emplace_back(nb::borrow(item[0]), record);
    }
    return out;
}

// ---------------------------------------------------------------------------
// ErrorHandler

void error_handler_init(nb::handle self) {
    self.attr("_errors") = nb::dict();
    self.attr("_error_callbacks") = nb::list();
    self.attr("_error_id_counter") = 0;
    self.attr("_lock") = new_registry_lock();
}

nb::object report_error(nb::handle self, nb::handle code, nb::handle message, nb::handle source,
                        nb::handle hand_side, nb::handle details) {
    ReportArgs args = check_report(message, source, hand_side, details);
    nb::object record = mod().attr("ErrorInfo")(code, message, now(), args.source, args.hand_side,
                                                stored_details(args.details));
    nb::object id;
    {
        pg::HeldLock hold = registry_lock(self);
        id = self.attr("_error_id_counter");
        self.attr("_error_id_counter") = next_id(id);
        nb::object errors = self.attr("_errors");
        errors[id] = record;
    }
    notify(self.attr("_error_callbacks"), record, "错误回调执行错误: ");
    logger().error("错误报告 [" + pg::str_of(code.attr("name")) + "]" + side_part(args.hand_side) + ": " +
                   pg::str_of(message) + source_part(args.source));
    return id;
}

void resolve_error(nb::handle self, nb::handle error_id) {
    mark_stored(self, id_key(error_id, "error_id"), "_errors", "resolved", "resolved_at", "错误已解决");
}

nb::object get_error(nb::handle self, nb::handle error_id) {
    nb::object record = stored(self.attr("_errors"), id_key(error_id, "error_id"));
    return record.is_valid() ? record : nb::none();
}

nb::list get_active_errors(nb::handle self) { return records_where(self.attr("_errors"), "resolved", false); }

nb::list get_all_errors(nb::handle self) { return values_of(self.attr("_errors")); }

void clear_resolved_errors(nb::handle self) {
    std::size_t cleared = 0;
    {
        pg::HeldLock hold = registry_lock(self);
        nb::object errors = self.attr("_errors");
        auto resolved = items_where(errors, "resolved");
        for (const auto& [id, record] : resolved) remove(errors, id);
        cleared = resolved.size();
    }
    logger().info("已清除 " + std::to_string(cleared) + " 个已解决的错误");
}

void register_error_callback(nb::handle self, nb::handle callback) {
    self.attr("_error_callbacks").attr("append")(callback);
}

bool has_active_errors(nb::handle self) { return nb::len(self.attr("get_active_errors")()) > 0; }

// ---------------------------------------------------------------------------
// WarningHandler

void warning_handler_init(nb::handle self) {
    self.attr("_warnings") = nb::dict();
    self.attr("_warning_callbacks") = nb::list();
    self.attr("_warning_id_counter") = 0;
    self.attr("_warning_key_map") = nb::dict();
    self.attr("_lock") = new_registry_lock();
}

// "<code value>_<source>_<hand side>", None written as "None".
nb::str warning_key(nb::handle code, nb::handle source, nb::handle hand_side) {
    std::string key = pg::str_of(code.attr("value")) + "_" + pg::str_of(source) + "_" + pg::str_of(hand_side);
    return nb::str(key.c_str(), key.size());
}

nb::object report_warning(nb::handle self, nb::handle code, nb::handle message, nb::handle source,
                          nb::handle hand_side, nb::handle details) {
    ReportArgs args = check_report(message, source, hand_side, details);
    nb::str key = warning_key(code, args.source, args.hand_side);
    nb::object id;
    nb::object record;
    nb::object repeat_count;  // set for a repeat of a stored warning
    {
        // The lookup of the key and the store of a new record are one step,
        // so that threads reporting one new warning at once make one record.
        pg::HeldLock hold = registry_lock(self);
        nb::object key_map = self.attr("_warning_key_map");
        nb::object warnings = self.attr("_warnings");
        PyObject* known = PyDict_GetItemWithError(key_map.ptr(), key.ptr());
        if (!known && PyErr_Occurred()) throw nb::python_error();
        if (known) {
            id = nb::borrow(known);
            record = warnings[id];
            repeat_count = nb::steal(PyNumber_Add(record.attr("count").ptr(), nb::int_(1).ptr()));
            if (!repeat_count.is_valid()) throw nb::python_error();
            record.attr("count") = repeat_count;
            record.attr("timestamp") = now();
        } else {
            id = self.attr("_warning_id_counter");
            self.attr("_warning_id_counter") = next_id(id);
            record = mod().attr("WarningInfo")(code, message, now(), args.source, args.hand_side,
                                               stored_details(args.details));
            warnings[id] = record;
            key_map[key] = id;
        }
    }
    if (repeat_count.is_valid()) {
        logger().warning("警告重复 [" + pg::str_of(code.attr("name")) + "]" + side_part(record.attr("hand_side")) +
                         " (计数: " + pg::str_of(repeat_count) + "): " + pg::str_of(message) +
                         source_part(args.source));
        return id;
    }
    notify(self.attr("_warning_callbacks"), record, "警告回调执行错误: ");
    logger().warning("警告报告 [" + pg::str_of(code.attr("name")) + "]" + side_part(args.hand_side) + ": " +
                     pg::str_of(message) + source_part(args.source));
    return id;
}

void acknowledge_warning(nb::handle self, nb::handle warning_id) {
    mark_stored(self, id_key(warning_id, "warning_id"), "_warnings", "acknowledged", "acknowledged_at",
                "警告已确认");
}

void clear_warning(nb::handle self, nb::handle warning_id) {
    nb::object id = id_key(warning_id, "warning_id");
    nb::object record;
    {
        // An id that another thread cleared first is no longer stored here,
        // and is ignored like any id that is not stored.
        pg::HeldLock hold = registry_lock(self);
        nb::object warnings = self.attr("_warnings");
        record = stored(warnings, id);
        if (!record.is_valid()) return;
        remove(self.attr("_warning_key_map"),
               warning_key(record.attr("code"), record.attr("source"), record.attr("hand_side")));
        remove(warnings, id);
    }
    logger().info("警告已清除 [ID: " + pg::str_of(id) + "]: " + pg::str_of(record.attr("message")));
}

nb::object get_warning(nb::handle self, nb::handle warning_id) {
    nb::object record = stored(self.attr("_warnings"), id_key(warning_id, "warning_id"));
    return record.is_valid() ? record : nb::none();
}

nb::list get_active_warnings(nb::handle self) {
    return records_where(self.attr("_warnings"), "acknowledged", false);
}

nb::list get_all_warnings(nb::handle self) { return values_of(self.attr("_warnings")); }

void clear_acknowledged_warnings(nb::handle self) {
    std::size_t cleared = 0;
    {
        // Held across the clears (re-entered by each clear_warning), so that
        // a warning is cleared and counted by one purge only.
        pg::HeldLock hold = registry_lock(self);
        auto acknowledged = items_where(self.attr("_warnings"), "acknowledged");
        nb::object clear = self.attr("clear_warning");
        for (const auto& [id, record] : acknowledged) clear(id);
        cleared = acknowledged.size();
    }
    logger().info("已清除 " + std::to_string(cleared) + " 个已确认的警告");
}

void register_warning_callback(nb::handle self, nb::handle callback) {
    self.attr("_warning_callbacks").attr("append")(callback);
}

bool has_active_warnings(nb::handle self) {
    return nb::len(self.attr("get_active_warnings")()) > 0;
}

// ---------------------------------------------------------------------------
// ErrorWarningSystem

void system_init(nb::handle self) {
    self.attr("error_handler") = mod().attr("ErrorHandler")();
    self.attr("warning_handler") = mod().attr("WarningHandler")();
}

nb::object system_report_error(nb::handle self, nb::handle code, nb::handle message, nb::handle source,
                               nb::handle hand_side, nb::handle details) {
    check_report(message, source, hand_side, details);
    return self.attr("error_handler").attr("report_error")(code, message, source, hand_side, details);
}

nb::object system_report_warning(nb::handle self, nb::handle code, nb::handle message, nb::handle source,
                                 nb::handle hand_side, nb::handle details) {
    check_report(message, source, hand_side, details);
    return self.attr("warning_handler").attr("report_warning")(code, message, source, hand_side, details);
}

// Motor error code member -> hand error code member, read from the enumerations
// at each call.
constexpr std::pair<const char*, const char*> kMotorErrors[] = {
    {"ERROR_CODE_OVER_CURRENT", "ERROR_FINGER_OVER_CURRENT"},
    {"ERROR_CODE_COMM", "ERROR_COMMUNICATION_TIMEOUT"},
    {"ERROR_CODE_SENSOR", "ERROR_FINGER_SENSOR_FAILED"},
    {"ERROR_CODE_ROPE_INIT", "ERROR_FINGER_ROPE_FAILED"},
    {"ERROR_CODE_OVER_HEAT", "ERROR_FINGER_OVER_HEAT"},
    {"ERROR_CODE_CONFIG_FLASH", "ERROR_CONFIG_READ_FAILED"},
};

nb::object convert_motor_error(nb::handle, nb::handle motor_error_code, nb::handle finger_id) {
    pg::integer_or_none(finger_id, "finger_id");
    nb::object motor_codes = mod().attr("MOTOR_ERROR_CODE");
    nb::object hand_codes = mod().attr("HandErrorCode");
    nb::dict table;
    for (const auto& [motor_name, hand_name] : kMotorErrors)
        table[motor_codes.attr(motor_name)] = hand_codes.attr(hand_name);
    PyObject* found = PyDict_GetItemWithError(table.ptr(), motor_error_code.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return hand_codes.attr("ERROR_MOTOR_ERROR");
}

nb::object convert_finger_state_to_error(nb::handle, nb::handle finger_state, nb::handle finger_id) {
    pg::integer_or_none(finger_id, "finger_id");
    nb::object fault = mod().attr("FingerState").attr("FSM_FAULT");
    if (finger_state.equal(fault)) return mod().attr("HandErrorCode").attr("ERROR_FINGER_NOT_RESPONDING");
    return nb::none();
}

nb::int_ length(nb::handle list) { return nb::int_(nb::len(list)); }

nb::int_ count_true(nb::handle records, const char* field) {
    std::int64_t n = 0;
    for (nb::handle record : records)
        if (truthy(record.attr(field))) ++n;
    return nb::int_(n);
}

nb::dict system_summary(nb::handle self) {
    nb::object errors = self.attr("error_handler");
    nb::object warnings = self.attr("warning_handler");
    nb::dict error_counts;
    error_counts["total"] = length(errors.attr("get_all_errors")());
    error_counts["active"] = length(errors.attr("get_active_errors")());
    error_counts["resolved"] = count_true(errors.attr("get_all_errors")(), "resolved");
    nb::dict warning_counts;
    warning_counts["total"] = length(warnings.attr("get_all_warnings")());
    warning_counts["active"] = length(warnings.attr("get_active_warnings")());
    warning_counts["acknowledged"] = count_true(warnings.attr("get_all_warnings")(), "acknowledged");
    nb::dict summary;
    summary["errors"] = error_counts;
    summary["warnings"] = warning_counts;
    return summary;
}

// ---------------------------------------------------------------------------
// Load-time set-up.

template <std::size_t N>
void add_code_enum(nb::module_& m, const char* name, const std::array<sv::Code, N>& codes, const char* doc) {
    std::vector<std::pair<std::string, nb::object>> members;
    for (const sv::Code& code : codes) members.emplace_back(std::string(code.name), nb::int_(code.value));
    pg::make_enum(m, name, members, "Enum", doc);
}

void add_records(nb::module_& m) {
    nb::object new_dict = nb::borrow(nb::handle((PyObject*)&PyDict_Type));
    pg::make_record(m, "ErrorInfo",
                    {{"code"}, {"message"}, {"timestamp"}, {"source", nb::none()}, {"hand_side", nb::none()},
                     {"details", new_dict, true}, {"resolved", nb::bool_(false)}, {"resolved_at", nb::none()}},
                    false, {}, "错误信息");
    pg::make_record(m, "WarningInfo",
                    {{"code"}, {"message"}, {"timestamp"}, {"source", nb::none()}, {"hand_side", nb::none()},
                     {"details", new_dict, true}, {"count", nb::int_(1)}, {"acknowledged", nb::bool_(false)},
                     {"acknowledged_at", nb::none()}},
                    false, {}, "警告信息");
}

void add_error_handler(nb::module_& m) {
    nb::dict c;
    c["__init__"] = pg::method(&error_handler_init, "__init__");
    c["report_error"] = pg::method(&report_error, "report_error", pg::arg("code"), pg::arg("message"),
                                   pg::opt("source"), pg::opt("hand_side"), pg::opt("details"));
    c["resolve_error"] = pg::method(&resolve_error, "resolve_error", pg::arg("error_id"));
    c["get_error"] = pg::method(&get_error, "get_error", pg::arg("error_id"));
    c["get_active_errors"] = pg::method(&get_active_errors, "get_active_errors");
    c["get_all_errors"] = pg::method(&get_all_errors, "get_all_errors");
    c["clear_resolved_errors"] = pg::method(&clear_resolved_errors, "clear_resolved_errors");
    c["register_error_callback"] =
        pg::method(&register_error_callback, "register_error_callback", pg::arg("callback"));
    c["has_active_errors"] = pg::method(&has_active_errors, "has_active_errors");
    pg::make_class(m, "ErrorHandler", nb::make_tuple(), c, "错误处理器");
}

void add_warning_handler(nb::module_& m) {
    nb::dict c;
    c["__init__"] = pg::method(&warning_handler_init, "__init__");
    c["report_warning"] = pg::method(&report_warning, "report_warning", pg::arg("code"), pg::arg("message"),
                                     pg::opt("source"), pg::opt("hand_side"), pg::opt("details"));
    c["acknowledge_warning"] = pg::method(&acknowledge_warning, "acknowledge_warning", pg::arg("warning_id"));
    c["clear_warning"] = pg::method(&clear_warning, "clear_warning", pg::arg("warning_id"));
    c["get_warning"] = pg::method(&get_warning, "get_warning", pg::arg("warning_id"));
    c["get_active_warnings"] = pg::method(&get_active_warnings, "get_active_warnings");
    c["get_all_warnings"] = pg::method(&get_all_warnings, "get_all_warnings");
    c["clear_acknowledged_warnings"] = pg::method(&clear_acknowledged_warnings, "clear_acknowledged_warnings");
    c["register_warning_callback"] =
        pg::method(&register_warning_callback, "register_warning_callback", pg::arg("callback"));
    c["has_active_warnings"] = pg::method(&has_active_warnings, "has_active_warnings");
    pg::make_class(m, "WarningHandler", nb::make_tuple(), c, "警告处理器");
}

void add_system(nb::module_& m) {
    nb::dict c;
    c["__init__"] = pg::method(&system_init, "__init__");
    c["report_error"] = pg::method(&system_report_error, "report_error", pg::arg("code"), pg::arg("message"),
                                   pg::opt("source"), pg::opt("hand_side"), pg::opt("details"));
    c["report_warning"] = pg::method(&system_report_warning, "report_warning", pg::arg("code"),
                                     pg::arg("message"), pg::opt("source"), pg::opt("hand_side"),
                                     pg::opt("details"));
    c["convert_motor_error"] = pg::method(&convert_motor_error, "convert_motor_error",
                                          pg::arg("motor_error_code"), pg::opt("finger_id"));
    c["convert_finger_state_to_error"] = pg::method(&convert_finger_state_to_error, "convert_finger_state_to_error",
                                                    pg::arg("finger_state"), pg::opt("finger_id"));
    c["get_status_summary"] = pg::method(&system_summary, "get_status_summary");
    pg::make_class(m, "ErrorWarningSystem", nb::make_tuple(), c, "错误和警告系统");
}

}  // namespace

NB_MODULE(fault_system, m) {
    g_module = m.inc_ref().ptr();
    m.attr("MOTOR_ERROR_CODE") = pg::from_import("hand.velmoranhand.motor", "MOTOR_ERROR_CODE");
    m.attr("FingerState") = pg::from_import("hand.velmoranhand.motor", "FingerState");
    m.attr("get_logger") = pg::from_import("hand.log_hub", "get_logger");
    m.attr("logger") = pg::module_logger(kModule);
    g_now = nb::object(nb::module_::import_("datetime").attr("datetime").attr("now")).release().ptr();

    add_code_enum(m, "HandErrorCode", sv::kErrorCodes, "手部错误码");
    add_code_enum(m, "HandWarningCode", sv::kWarningCodes, "手部警告码");
    add_records(m);
    add_error_handler(m);
    add_warning_handler(m);
    add_system(m);
}
