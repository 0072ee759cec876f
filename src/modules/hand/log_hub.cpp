// hand.log_hub: the process-wide log hub. It hands every module its named
// logging.Logger and decides, globally and per logger, whether and where it
// writes: the console, a size-rotated UTF-8 file in the log directory, both,
// or nowhere.
#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace pg = hand::pyglue;
using namespace nb::literals;

namespace {

// The module's own import path; attr_of looks attributes up through it at each call, so the enums,
// the handler class and log_hub are found as they currently stand on the module.
constexpr const char* kModule = "hand.log_hub";
constexpr const char* kLineFormat = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
// 10 * 1024 * 1024 = 10485760 bytes, handed to the file handler as maxBytes; kDefaultBackupCount
// is handed on as backupCount.
constexpr long long kDefaultMaxFileSize = 10LL * 1024 * 1024;
constexpr long long kDefaultBackupCount = 5;
// 86400 seconds, multiplied by the days argument of clear_old_logs to find the age cutoff.
constexpr double kSecondsPerDay = 24.0 * 60 * 60;

nb::module_ py(const char* name) { return nb::module_::import_(name); }
nb::module_ this_module() { return py(kModule); }
nb::object attr_of(const char* name) { return this_module().attr(name); }

// Only the exact text "1" turns this on; an unset variable, "0" or "true" all leave it off. The
// environment is read again on each call.
bool palmview_logging() {
    nb::object value = py("os").attr("environ").attr("get")("PALMVIEW_LOGGING");
    return !value.is_none() && pg::str_of(value) == "1";
}

nb::object join(nb::handle a, nb::handle b) { return py("os.path").attr("join")(a, b); }

// A level or output argument as the member of `enum_name` it names: a member
// as it is, its text in any letter case (upper-cased for levels, lower-cased
// for outputs, as the members' values are written); None stays None. Anything
// else is refused here, naming `arg`, before a caller stores anything: a level
// that is no member would leave every logger it reaches unable to be
// configured, and an output that is no member would leave them writing nowhere.
nb::object checked_member(nb::handle value, const char* enum_name, const char* arg, const char* text_case) {
    // None comes back unchanged so that store_config skips the key and the stored value stays.
    if (value.is_none()) return nb::none();
    nb::object members = attr_of(enum_name);
    if (nb::isinstance(value, members)) return nb::borrow(value);
    if (!PyUnicode_Check(value.ptr())) {
        const std::string expected = std::string("a ") + enum_name + " member or its name as text";
        pg::raise_type(value, arg, expected.c_str());
    }
    // Text is case-folded before matching: level "info" becomes "INFO" and matches LogLevel.INFO;
    // output "Both" becomes "both" and matches LogOutput.BOTH.
    nb::object text = value.attr(text_case)();
    for (nb::handle member : members)
        if (nb::object(member.attr("value")).equal(text)) return nb::borrow(member);
    // The error lists every member value, e.g. "level must be one of DEBUG, INFO, WARNING, ERROR,
    // CRITICAL, not 'verbose'".
    std::string names;
    for (nb::handle member : members) names += (names.empty() ? "" : ", ") + pg::str_of(member.attr("value"));
    pg::raise(PyExc_ValueError,
              std::string(arg) + " must be one of " + names + ", not " + pg::str_of(nb::repr(value)));
}

nb::object checked_level(nb::handle level) { return checked_member(level, "LogLevel", "level", "upper"); }
nb::object checked_output(nb::handle output) { return checked_member(output, "LogOutput", "output", "lower"); }

// Stores the non-None configuration values into `target` in their fixed order;
// `level` and `output` are members already (see checked_member).
void store_config(nb::dict target, nb::handle enabled, nb::handle level, nb::handle output,
                  nb::handle file_path) {
    // A None argument leaves the existing entry alone, so passing only level=... to
    // set_script_config keeps a previously stored output or file_path.
    if (!enabled.is_none()) target["enabled"] = enabled;
    if (!level.is_none()) target["level"] = level;
    if (!output.is_none()) target["output"] = output;
    if (!file_path.is_none()) target["file_path"] = file_path;
}

// ---------------------------------------------------------------------------
// _WindowsSafeRotatingFileHandler.rotate: a rename that a Windows reader can
// block with a permission error is retried with growing pauses; when it still
// fails the file is emptied in place so logging can go on.
void safe_rotate(nb::handle /*self*/, nb::object source, nb::object dest) {
    nb::module_ os = py("os");
    // A missing source is no error: there is nothing to rotate, so the method returns at once.
    if (!nb::cast<bool>(os.attr("path").attr("exists")(source))) return;
    nb::handle permission_error = PyExc_PermissionError;
    constexpr int kAttempts = 5;
    // Pauses after failed attempts 0 to 3 are 0.1, 0.2, 0.3 and 0.4 seconds, one second in all;
    // the fifth failure falls through to emptying the file instead.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        try {
            os.attr("rename")(source, dest);
            return;
        } catch (nb::python_error& e) {
            // Only a permission error is retried; any other rename failure propagates to the
            // handler.
            if (!e.matches(permission_error)) throw;
            if (attempt < kAttempts - 1) {
                py("time").attr("sleep")(0.1 * (attempt + 1));
                continue;
            }
            try {
                // Opening with "w" already empties the file; the file is closed before any
                // truncate error is rethrown, so no handle is left open.
                nb::object file = py("builtins").attr("open")(source, "w", "encoding"_a = "utf-8");
                try {
                    file.attr("truncate")(0);
                } catch (nb::python_error&) {
                    file.attr("close")();
                    throw;
                }
                file.attr("close")();
            } catch (nb::python_error& inner) {
                // An OSError while emptying is swallowed and, this being the last attempt, the
                // loop ends without a rename; other errors propagate.
                if (!inner.matches(PyExc_OSError)) throw;
            }
        }
    }
}

nb::object get_file_handler_class() {
    // On Windows the class from concurrent_log_handler is preferred when it can be imported, else
    // this module's own rotating subclass; other platforms use the standard RotatingFileHandler.
    if (nb::cast<std::string>(py("sys").attr("platform")) == "win32") {
        try {
            return pg::import_attr("concurrent_log_handler", "ConcurrentRotatingFileHandler");
        } catch (nb::python_error& e) {
            // "from ... import ..." reports a missing class as an import error too.
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
            return attr_of("_WindowsSafeRotatingFileHandler");
        }
    }
    return py("logging.handlers").attr("RotatingFileHandler");
}

// ---------------------------------------------------------------------------
// LogHub

nb::object hub_new(nb::handle cls) {
    // Double-checked creation: the unlocked read serves the common case, and the second read under
    // _lock stops two threads from both creating an instance.
    nb::object instance = cls.attr("_instance");
    if (instance.is_none()) {
        pg::HeldLock hold(cls.attr("_lock"));
        if (nb::object(cls.attr("_instance")).is_none()) {
            nb::object created = py("builtins").attr("object").attr("__new__")(cls);
            cls.attr("_instance") = created;
            // Python calls __init__ after every LogHub() call; this flag lets hub_init do its work
            // only once per instance.
            created.attr("_initialized") = false;
        }
    }
    return cls.attr("_instance");
}

void hub_init(nb::handle self) {
    // Later LogHub() calls return the same instance and must not reset loggers or configuration.
    if (nb::cast<bool>(self.attr("_initialized"))) return;
    self.attr("loggers") = nb::dict();
    self.attr("log_configs") = nb::dict();
    nb::dict config;
    config["enabled"] = true;
    // Defaults: enabled, INFO, console and file, the date-named file, 10 MiB rotation with five
    // backups.
    config["level"] = attr_of("LogLevel").attr("INFO");
    config["output"] = attr_of("LogOutput").attr("BOTH");
    config["file_path"] = nb::none();
    config["max_file_size"] = kDefaultMaxFileSize;
    config["backup_count"] = kDefaultBackupCount;
    self.attr("global_config") = config;
    // log_dir must be set before _ensure_log_dir, which reads it. An OSError from creating the
    // directory leaves _initialized False; create_hub handles that case.
    self.attr("log_dir") = self.attr("_get_log_directory")();
    self.attr("_ensure_log_dir")();
    self.attr("_initialized") = true;
}

nb::object hub_get_log_directory(nb::handle) {
    nb::object path = py("os").attr("path");
    // Four dirname steps in all: for a module file at /r/x/y/z/w/log_hub.so the directory becomes
    // /r/x, and the result is /r/x/logs.
    nb::object dir = path.attr("dirname")(path.attr("abspath")(this_module().attr("__file__")));
    for (int level = 0; level < 3; ++level) dir = path.attr("dirname")(dir);
    return join(dir, nb::str("logs"));
}

void hub_ensure_log_dir(nb::handle self) {
    nb::module_ os = py("os");
    nb::object dir = self.attr("log_dir");
    // Missing directories are created with their parents; an existing path is used as it is.
    if (!nb::cast<bool>(os.attr("path").attr("exists")(dir))) os.attr("makedirs")(dir);
}

// The name of the module whose code called into this module: the globals of
// the innermost Python frame, "unknown" when there is none or it has no name.
std::string caller_module_name() {
    // Borrowed globals of the innermost executing Python frame, or NULL when no Python frame is
    // running.
    PyObject* globals = PyEval_GetGlobals();
    if (!globals) return "unknown";
    PyObject* name = PyDict_GetItemString(globals, "__name__");
    if (!name || !PyUnicode_Check(name)) return "unknown";
    return nb::cast<std::string>(nb::handle(name));
}

// True while the calling Python module is still being executed by its import:
// the caller's globals are the namespace of a module in sys.modules (other
// than the program's __main__), and that module's body is still running
// further out on the stack (a frame running "<module>" code in those globals).
// The body runs only while the module loads, be it the call itself or a
// function the body called.
bool caller_is_loading() {
    // A call with no Python frame, a nameless namespace or the __main__ script is never treated as
    // loading.
    PyObject* globals = PyEval_GetGlobals();
    if (!globals) return false;
    PyObject* name = PyDict_GetItemString(globals, "__name__");
    if (!name || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "__main__") == 0) return false;
    // PyImport_GetModule gives a new reference, or NULL with no error set when the name is not in
    // sys.modules.
    nb::object module = nb::steal(PyImport_GetModule(name));
    if (!module.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    // The registered object must be a module whose namespace is these very globals, so a name that
    // now maps to something else does not count.
    if (!PyModule_Check(module.ptr()) || PyModule_GetDict(module.ptr()) != globals) return false;

    // Walks the frames outward from the innermost; the current frame and each PyFrame_GetBack
    // result are new references, which steal releases when frame is reassigned.
    nb::object frame = nb::steal(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(PyThreadState_Get())));
    while (frame.is_valid()) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
        nb::object frame_globals = nb::steal(PyFrame_GetGlobals(f));
        // Frames running other modules' code are passed over; a function frame of the caller's own
        // module keeps the walk going outward.
        if (frame_globals.ptr() == globals) {
            nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
            nb::object code_name = nb::steal(PyObject_GetAttrString(code.ptr(), "co_name"));
            if (!code_name.is_valid()) throw nb::python_error();
            // "<module>" is the code name of a module body, so finding it means the import of that
            // module is still running.
            if (PyUnicode_Check(code_name.ptr()) && PyUnicode_CompareWithASCIIString(code_name.ptr(), "<module>") == 0)
                return true;
        }
        frame = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return false;
}

nb::object hub_get_logger(nb::handle self, nb::handle name_arg) {
    // An explicit name must be text; with None the calling module's name is used, e.g. a call from
    // app.main yields the logger "app.main".
    std::optional<std::string> given = pg::text_or_none(name_arg, "name");
    std::string name = given ? *given : caller_module_name();
    nb::dict loggers = nb::borrow<nb::dict>(self.attr("loggers"));
    nb::str key(name.c_str());
    // A known name returns the cached logger without reconfiguring it.
    if (loggers.contains(key)) return loggers[key];
    nb::object logger = py("logging").attr("getLogger")(key);
    // Stored before configuring because _configure_logger reads the logger from this dict; if
    // configuring raises, the logger stays stored, which logger_for_loading_module relies on.
    loggers[key] = logger;
    self.attr("_configure_logger")(key);
    return logger;
}

nb::object hub_get_effective_config(nb::handle self, nb::handle name_arg) {
    nb::str name(pg::text(name_arg, "name").c_str());
    // Works on a copy so overrides never change global_config. Example: global level INFO and an
    // override {"level": DEBUG} give DEBUG with the global output and sizes.
    nb::dict config = pg::copy_dict(self.attr("global_config"));
    nb::dict overrides = nb::borrow<nb::dict>(self.attr("log_configs"));
    if (overrides.contains(name)) {
        for (auto [key, value] : nb::borrow<nb::dict>(overrides[name]))
            if (!value.is_none()) config[key] = value;
    }
    return config;
}

nb::object hub_get_log_file_path(nb::handle self, nb::handle name_arg, nb::handle config_arg) {
    std::string name = pg::text(name_arg, "name");
    nb::dict config = pg::map(config_arg, "config");
    // A missing, non-text or empty file_path falls back to the date-named default file.
    nb::object file_path = config.contains("file_path") ? nb::object(config["file_path"]) : nb::none();
    if (PyUnicode_Check(file_path.ptr()) && nb::len(file_path) > 0) {
        // An absolute path is used as given; a relative one is placed under log_dir.
        if (nb::cast<bool>(py("os.path").attr("isabs")(file_path))) return file_path;
        return join(self.attr("log_dir"), file_path);
    }
    // The default name is "<logger name>_<eight-digit year, month, day>.log", with the date taken
    // when the logger is configured, not when a record is written.
    std::string date = nb::cast<std::string>(py("time").attr("strftime")("%Y%m%d"));
    return join(self.attr("log_dir"), nb::str((name + "_" + date + ".log").c_str()));
}

void hub_configure_logger(nb::handle self, nb::handle name_arg) {
    nb::str name(pg::text(name_arg, "name").c_str());
    nb::object logger = nb::borrow<nb::dict>(self.attr("loggers"))[name];
    nb::module_ logging = py("logging");
    // Handlers are cleared first so that reconfiguring does not stack duplicate handlers on the
    // logger.
    logger.attr("handlers").attr("clear")();

    nb::object config = self.attr("_get_effective_config")(name);
    // A disabled logger gets only a NullHandler and returns before level and propagate are set.
    if (!pg::truthy(config["enabled"])) {
        logger.attr("addHandler")(logging.attr("NullHandler")());
        return;
    }
    // The member value is a logging level name, so LogLevel.WARNING with value "WARNING" resolves
    // to logging.WARNING.
    nb::object level = logging.attr(nb::object(config["level"]).attr("value"));
    logger.attr("setLevel")(level);
    // With propagation off, records are not passed on to the root logger's handlers as well and so
    // are not printed twice.
    logger.attr("propagate") = false;
    nb::object formatter = logging.attr("Formatter")(kLineFormat);

    nb::object output = config["output"];
    nb::object log_output = attr_of("LogOutput");
    // Identity comparison works because level and output are stored only as enum members, whether
    // defaults or values that passed checked_member.
    bool console = output.is(log_output.attr("CONSOLE")) || output.is(log_output.attr("BOTH"));
    bool file = output.is(log_output.attr("FILE")) || output.is(log_output.attr("BOTH"));
    if (console) {
        nb::object handler = logging.attr("StreamHandler")();
        handler.attr("setLevel")(level);
        handler.attr("setFormatter")(formatter);
        logger.attr("addHandler")(handler);
    }
    // With PALMVIEW_LOGGING=1 the hub opens no file of its own; the console handler still follows
    // the output setting.
    if (file && !palmview_logging()) {
        nb::object path = self.attr("_get_log_file_path")(name, config);
        nb::object handler_class = attr_of("_get_file_handler_class")();
        // Constructing the handler opens the log file and may raise; by then the logger is stored
        // and any console handler already added.
        nb::object handler = handler_class(path, "maxBytes"_a = config["max_file_size"],
                                           "backupCount"_a = config["backup_count"],
                                           "encoding"_a = "utf-8");
        handler.attr("setLevel")(level);
        handler.attr("setFormatter")(formatter);
        logger.attr("addHandler")(handler);
    }
    // Runs after the handlers are in place, so the application's hook sees the finished logger.
    if (palmview_logging()) self.attr("_sync_palmview_hand_logger")(logger);
}

void hub_sync_palmview_hand_logger(nb::handle, nb::handle logger) {
    nb::object hook;
    // The two import paths are tried in order; an import or attribute error moves on to the next,
    // and when neither gives the hook nothing is done.
    for (const char* module : {"src.utils.logger_config", "utils.logger_config"}) {
        try {
            hook = pg::import_attr(module, "sync_hand_logger_after_manukit_configure");
            break;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        }
    }
    if (!hook.is_valid()) return;
    try {
        hook(logger);
    } catch (nb::python_error& e) {
        // The application's hook must not break logging; interrupts pass.
        if (!pg::ordinary(e)) throw;
    }
}

void hub_reconfigure_all_loggers(nb::handle self) {
    // The names are collected into a list before reconfiguring, one logger at a time in that
    // list's order.
    nb::list names = pg::to_list(self.attr("loggers"));
    for (nb::handle name : names) self.attr("_configure_logger")(name);
}

void hub_set_global_config(nb::handle self, nb::handle enabled, nb::handle level, nb::handle output,
                           nb::handle file_path, nb::handle max_file_size,
                           nb::handle backup_count) {
    // Every argument is checked before anything is stored, so one bad argument leaves
    // global_config untouched; the flag and text checks are run only to refuse bad input.
    pg::flag_or_none(enabled, "enabled");
    pg::text_or_none(file_path, "file_path");
    auto size = pg::integer_or_none(max_file_size, "max_file_size");
    auto backups = pg::integer_or_none(backup_count, "backup_count");
    nb::object level_member = checked_level(level);
    nb::object output_member = checked_output(output);

    nb::dict config = nb::borrow<nb::dict>(self.attr("global_config"));
    store_config(config, enabled, level_member, output_member, file_path);
    // Sizes are stored whenever given, zero included; the standard rotating handler treats
    // maxBytes 0 as never rotating.
    if (size) config["max_file_size"] = *size;
    if (backups) config["backup_count"] = *backups;
    // Every logger handed out so far is rebuilt, even when only one setting changed.
    self.attr("_reconfigure_all_loggers")();
}

void hub_set_script_config(nb::handle self, nb::handle script_name, nb::handle enabled,
                           nb::handle level, nb::handle output, nb::handle file_path) {
    nb::str name(pg::text(script_name, "script_name").c_str());
    pg::flag_or_none(enabled, "enabled");
    pg::text_or_none(file_path, "file_path");
    nb::object level_member = checked_level(level);
    nb::object output_member = checked_output(output);

    nb::dict configs = nb::borrow<nb::dict>(self.attr("log_configs"));
    // A logger's override dict is created on first use and then updated in place.
    if (!configs.contains(name)) configs[name] = nb::dict();
    store_config(nb::borrow<nb::dict>(configs[name]), enabled, level_member, output_member, file_path);
    // Only loggers already handed out are rebuilt now; others pick up the override when get_logger
    // first configures them.
    if (nb::borrow<nb::dict>(self.attr("loggers")).contains(name))
        self.attr("_configure_logger")(name);
}

// --- controls --------------------------------------------------------------

void set_global(nb::handle self, const char* key, nb::object value) {
    // Passes just the one keyword, so the other parameters of set_global_config stay None and
    // their stored values are kept.
    nb::dict kwargs;
    kwargs[key] = value;
    self.attr("set_global_config")(**kwargs);
}

void hub_set_script_level(nb::handle self, nb::handle script_name, nb::handle level) {
    // The name is checked here; the level is checked by set_script_config.
    pg::text(script_name, "script_name");
    self.attr("set_script_config")(script_name, "level"_a = level);
}

nb::dict hub_get_log_status(nb::handle self) {
    nb::dict status;
    status["global_config"] = pg::copy_dict(self.attr("global_config"));
    status["script_configs"] = pg::copy_dict(self.attr("log_configs"));
    status["active_loggers"] = pg::to_list(self.attr("loggers"));
    status["log_directory"] = self.attr("log_dir");
    return status;
}

// --- housekeeping ----------------------------------------------------------

nb::list hub_list_log_files(nb::handle self) {
    nb::module_ os = py("os");
    nb::object path = os.attr("path");
    nb::object dir = self.attr("log_dir");
    // A log directory that does not exist gives an empty list.
    if (!nb::cast<bool>(path.attr("exists")(dir))) return nb::list();

    // Names are compared as Python text: an undecodable file name comes back
    // from listdir with lone surrogates, which have no UTF-8 form.
    std::vector<std::pair<double, nb::object>> files;
    for (nb::handle entry : pg::to_list(os.attr("listdir")(dir))) {
        // Only names ending in ".log" are listed, so rotated backups such as "app.log.1" are
        // neither listed nor removed by clear_old_logs.
        if (!pg::truthy(entry.attr("endswith")(".log"))) continue;
        nb::object full = join(dir, entry);
        files.emplace_back(0.0, full);
    }
    // Modification times are read in a second pass; a file that disappears between listing and
    // reading raises.
    for (auto& [stamp, full] : files) stamp = nb::cast<double>(path.attr("getmtime")(full));
    // Newest first; for equal times stable_sort keeps the listdir order.
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    nb::list result;
    for (auto& [stamp, full] : files) result.append(full);
    return result;
}

// Paths the hub's own file handlers write to, normalised for comparison.
std::vector<nb::object> open_log_paths(nb::handle self) {
    nb::object path = py("os.path");
    std::vector<nb::object> paths;
    for (auto [name, logger] : nb::borrow<nb::dict>(self.attr("loggers"))) {
        for (nb::handle handler : pg::to_list(logger.attr("handlers"))) {
            // Handlers without a text baseFilename, such as stream or null handlers, are skipped.
            nb::object base = pg::attr_or(handler, "baseFilename", nb::none());
            if (!PyUnicode_Check(base.ptr())) continue;
            // abspath and normcase make paths comparable even when case or relative form differ,
            // as they may on Windows.
            paths.push_back(path.attr("normcase")(path.attr("abspath")(base)));
        }
    }
    return paths;
}

long long hub_clear_old_logs(nb::handle self, nb::handle days_arg) {
    // Example: days=7 gives a cutoff 604800 seconds before now; days=0 makes every file last
    // modified before now eligible.
    long long days = pg::integer(days_arg, "days");
    nb::object path = py("os.path");
    double now = nb::cast<double>(py("time").attr("time")());
    double cutoff = now - double(days) * kSecondsPerDay;
    std::vector<nb::object> in_use = open_log_paths(self);

    long long removed = 0;
    for (nb::handle file : pg::to_list(self.attr("list_log_files")())) {
        // Only files strictly older than the cutoff are considered.
        if (!(nb::cast<double>(path.attr("getmtime")(file)) < cutoff)) continue;
        nb::object normal = path.attr("normcase")(path.attr("abspath")(file));
        // A file one of our handlers is writing to stays: removing it would
        // leave the handler writing to a file nobody can see.
        if (std::any_of(in_use.begin(), in_use.end(), [&](const nb::object& p) { return p.equal(normal); }))
            continue;
        try {
            py("os").attr("remove")(file);
            // Only successful removals are counted.
            ++removed;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
            // Built as Python text: the path may hold what UTF-8 cannot.
            py("builtins").attr("print")(nb::str("无法删除日志文件 {}: {}").attr("format")(file, e.value()));
        }
    }
    return removed;
}

// ---------------------------------------------------------------------------
// Module functions

nb::object hub() { return attr_of("log_hub"); }

// Writes a console-only configuration into `logger` after its file handler
// could not be made while a module was loading, and says so once.
void fall_back_to_console(nb::handle name, const nb::python_error& error) {
    // Rebuilds the logger by hand with the effective level and a console handler only, ignoring
    // the output and file settings that led to the failure.
    nb::object self = hub();
    nb::object logger = nb::borrow<nb::dict>(self.attr("loggers"))[name];
    nb::module_ logging = py("logging");
    nb::object config = self.attr("_get_effective_config")(name);
    nb::object level = logging.attr(nb::object(config["level"]).attr("value"));
    // Clears whatever the failed configuration left, such as its console handler, so records are
    // not written twice.
    logger.attr("handlers").attr("clear")();
    logger.attr("setLevel")(level);
    logger.attr("propagate") = false;
    nb::object handler = logging.attr("StreamHandler")();
    handler.attr("setLevel")(level);
    handler.attr("setFormatter")(logging.attr("Formatter")(kLineFormat));
    logger.attr("addHandler")(handler);
    py("sys").attr("stderr").attr("write")(nb::str(
        ("hand.log_hub: the log file of " + pg::str_of(name) +
         " cannot be opened (" + pg::error_text(error) + "); it logs to the console only\n")
            .c_str()));
}

// Used while a module is loading: a failure after the logger was stored is taken as a handler
// failure and gives a console-only logger; a failure before storing, such as a bad name,
// propagates.
nb::object logger_for_loading_module(nb::handle name) {
    try {
        return hub().attr("get_logger")(name);
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        nb::dict loggers = nb::borrow<nb::dict>(hub().attr("loggers"));
        if (!loggers.contains(name)) throw;
        fall_back_to_console(name, e);
        return loggers[name];
    }
}

nb::object module_get_logger(nb::handle name) {
    if (caller_is_loading()) {
        // The name is resolved here because the fallback looks the logger up by name; with None
        // the calling module's name is taken.
        nb::object resolved = name.is_none() ? nb::object(nb::str(caller_module_name().c_str()))
                                             : nb::borrow(name);
        pg::text(resolved, "name");
        return logger_for_loading_module(resolved);
    }
    // Outside a module's load, any configuration error reaches the caller unchanged.
    return hub().attr("get_logger")(name);
}

void setup_global_logging(nb::handle enabled, nb::handle level, nb::handle output,
                          nb::handle file_path) {
    pg::text_or_none(file_path, "file_path");
    // enabled is reduced to its truth value, so 0 or an empty string turns logging off; level and
    // output are checked by set_global_config.
    bool on = pg::truthy(enabled);
    hub().attr("set_global_config")("enabled"_a = on, "level"_a = level, "output"_a = output,
                                    "file_path"_a = file_path);
}

void set_script_logging(nb::handle script_name, nb::handle enabled, nb::handle level,
                        nb::handle output) {
    // Name and enabled are checked before the hub is reached; level and output are checked by
    // set_script_config.
    pg::text(script_name, "script_name");
    pg::flag_or_none(enabled, "enabled");
    hub().attr("set_script_config")(script_name, "enabled"_a = enabled, "level"_a = level,
                                    "output"_a = output);
}

// Makes the single hub while the module loads. A log directory that cannot be
// created does not stop the load: loggers then write to the console only.
void create_hub(nb::module_& m) {
    nb::object cls = m.attr("LogHub");
    try {
        // LogHub() runs hub_new and then hub_init; an OSError comes from creating the log
        // directory.
        m.attr("log_hub") = cls();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // hub_new has already stored the instance and hub_init set its dicts and log_dir; marking
        // it initialised keeps later LogHub() calls from running hub_init again.
        nb::object instance = cls.attr("_instance");
        instance.attr("_initialized") = true;
        m.attr("log_hub") = instance;
        py("sys").attr("stderr").attr("write")(nb::str(
            ("hand.log_hub: the log directory " + pg::str_of(instance.attr("log_dir")) +
             " cannot be created (" + pg::error_text(e) + "); logging to the console only\n")
                .c_str()));
    }
}

}  // namespace

// Definitions run in dependency order: the handler class and the enums exist before LogHub, and
// create_hub runs only after LogHub is defined, since hub_init reads LogLevel and LogOutput
// through the module.
NB_MODULE(log_hub, m) {
    m.doc() = "Process-wide logging: named loggers writing to the console and rotating log files.";
    nb::object none = nb::none();

    m.def("_get_file_handler_class", &get_file_handler_class,
          "The file handler class for this platform.");

    nb::dict handler_members;
    // Only rotate is replaced; everything else comes from the standard RotatingFileHandler base.
    handler_members["rotate"] = pg::method(&safe_rotate, "rotate", pg::arg("source"), pg::arg("dest"));
    pg::make_class(m, "_WindowsSafeRotatingFileHandler",
                   nb::make_tuple(py("logging.handlers").attr("RotatingFileHandler")),
                   handler_members,
                   "RotatingFileHandler whose rotation survives files held open by other "
                   "processes on Windows.");

    // Member values are the logging level names, which _configure_logger resolves as attributes of
    // logging.
    pg::make_enum(m, "LogLevel",
                  {{"DEBUG", nb::str("DEBUG")}, {"INFO", nb::str("INFO")},
                   {"WARNING", nb::str("WARNING")}, {"ERROR", nb::str("ERROR")},
                   {"CRITICAL", nb::str("CRITICAL")}},
                  "Enum", "Log levels, valued by the logging level names.");
    // Values are lower-case text, which is why checked_output lower-cases a text argument.
    pg::make_enum(m, "LogOutput",
                  {{"CONSOLE", nb::str("console")}, {"FILE", nb::str("file")},
                   {"BOTH", nb::str("both")}},
                  "Enum", "Where an enabled logger writes.");

    nb::dict hub_members;
    // _instance and _lock live on the class, so hub_new shares them across every LogHub() call.
    hub_members["_instance"] = none;
    hub_members["_lock"] = py("threading").attr("Lock")();
    // __new__ is bound as a static method because Python passes the class explicitly.
    hub_members["__new__"] = pg::static_method(nb::cpp_function(&hub_new, nb::name("__new__"), nb::arg("cls")));
    hub_members["__init__"] = pg::method(&hub_init, "__init__");
    hub_members["get_logger"] = pg::method(&hub_get_logger, "get_logger", pg::opt("name"));
    hub_members["set_global_config"] =
        pg::method(&hub_set_global_config, "set_global_config", pg::opt("enabled"),
                   pg::opt("level"), pg::opt("output"), pg::opt("file_path"),
                   pg::opt("max_file_size"), pg::opt("backup_count"));
    hub_members["set_script_config"] =
        pg::method(&hub_set_script_config, "set_script_config", pg::arg("script_name"),
                   pg::opt("enabled"), pg::opt("level"), pg::opt("output"), pg::opt("file_path"));
    hub_members["_get_log_directory"] = pg::method(&hub_get_log_directory, "_get_log_directory");
    hub_members["_ensure_log_dir"] = pg::method(&hub_ensure_log_dir, "_ensure_log_dir");
    hub_members["_configure_logger"] = pg::method(&hub_configure_logger, "_configure_logger", pg::arg("name"));
    hub_members["_sync_palmview_hand_logger"] =
        pg::method(&hub_sync_palmview_hand_logger, "_sync_palmview_hand_logger", pg::arg("logger"));
    hub_members["_get_effective_config"] =
        pg::method(&hub_get_effective_config, "_get_effective_config", pg::arg("name"));
    hub_members["_get_log_file_path"] =
        pg::method(&hub_get_log_file_path, "_get_log_file_path", pg::arg("name"), pg::arg("config"));
    hub_members["_reconfigure_all_loggers"] =
        pg::method(&hub_reconfigure_all_loggers, "_reconfigure_all_loggers");
    hub_members["enable_all_logs"] = pg::method(
        [](nb::handle self) { set_global(self, "enabled", nb::bool_(true)); }, "enable_all_logs");
    hub_members["disable_all_logs"] = pg::method(
        [](nb::handle self) { set_global(self, "enabled", nb::bool_(false)); }, "disable_all_logs");
    hub_members["enable_console_output"] = pg::method(
        [](nb::handle self) { set_global(self, "output", attr_of("LogOutput").attr("CONSOLE")); },
        "enable_console_output");
    hub_members["enable_file_output"] = pg::method(
        [](nb::handle self) { set_global(self, "output", attr_of("LogOutput").attr("FILE")); },
        "enable_file_output");
    hub_members["enable_both_output"] = pg::method(
        [](nb::handle self) { set_global(self, "output", attr_of("LogOutput").attr("BOTH")); },
        "enable_both_output");
    hub_members["set_global_level"] = pg::method(
        [](nb::handle self, nb::object level) { set_global(self, "level", level); },
        "set_global_level", pg::arg("level"));
    hub_members["set_script_level"] =
        pg::method(&hub_set_script_level, "set_script_level", pg::arg("script_name"), pg::arg("level"));
    hub_members["get_log_status"] = pg::method(&hub_get_log_status, "get_log_status");
    hub_members["list_log_files"] = pg::method(&hub_list_log_files, "list_log_files");
    // With no argument, log files older than seven days are removed.
    hub_members["clear_old_logs"] =
        pg::method(&hub_clear_old_logs, "clear_old_logs", pg::arg_default("days", 7));
    pg::make_class(m, "LogHub", nb::make_tuple(), hub_members,
                   "The process-wide logging configuration: global settings, per-logger "
                   "overrides and the loggers handed out.");

    create_hub(m);

    m.def("get_logger", pg::exit_safe(&module_get_logger), pg::opt("name"),
          "The named logger configured by the log hub (default: the calling module's name).");
    m.def("_get_module_logger", pg::exit_safe(&logger_for_loading_module), pg::arg("name"),
          "get_logger for a module that is loading: a log file that cannot be opened leaves "
          "the logger writing to the console only.");
    // The defaults take effect when omitted: a bare setup_global_logging() sets enabled, INFO and
    // BOTH, replacing earlier level or output choices, while file_path None keeps the stored path.
    m.def("setup_global_logging", pg::exit_safe(&setup_global_logging), pg::arg_default("enabled", true),
          pg::arg_default("level", m.attr("LogLevel").attr("INFO")),
          pg::arg_default("output", m.attr("LogOutput").attr("BOTH")),
          pg::opt("file_path"), "Sets the global switches in one call.");
    m.def("enable_all_logs", pg::exit_safe([]() { hub().attr("enable_all_logs")(); }), "Turns every log on.");
    m.def("disable_all_logs", pg::exit_safe([]() { hub().attr("disable_all_logs")(); }), "Turns every log off.");
    // Omitted options stay None and leave that logger's existing overrides as they are.
    m.def("set_script_logging", pg::exit_safe(&set_script_logging), pg::arg("script_name"), pg::opt("enabled"),
          pg::opt("level"), pg::opt("output"), "Sets one logger's overrides.");
}
