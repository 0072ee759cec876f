// hand.can_utils.slcan.slcan_engine_binding: SLCANEngine, the host face of the
// native SLCAN engine. The engine library is found beside this module (or in
// its build folder cpp/build), loaded by path on the first construction and
// kept for the rest of the process; every call goes through its C interface.
#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"

#include "slcan_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif


namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "hand.can_utils.slcan.slcan_engine_binding";
constexpr int kReceiveCapacity = 64;  // the longest CAN FD payload
// The engine refuses payloads above 64 bytes; collecting one byte more is
// enough to get its refusal, and bounds what an endless iterable can cost.
constexpr std::size_t kPayloadLimit = 65;

PyObject* g_module = nullptr;

// Made once at module load and kept for the life of the process: the names of
// the instance attributes read on every call, the record class and its
// fields' slot descriptors, so that a received frame costs no look-up by name.
PyObject* g_name_h = nullptr;    // "_h"
PyObject* g_name_dll = nullptr;  // "_dll"
PyObject* g_recv_frame = nullptr;
constexpr int kRecordFields = 6;
constexpr const char* kRecordNames[kRecordFields] = {"timestamp", "can_id", "can_dlc", "eff", "rtr", "data"};
PyObject* g_record_slots[kRecordFields] = {};
PyObject* g_no_args = nullptr;  // ()

nb::handle module() { return nb::handle(g_module); }
nb::object module_attr(const char* name) { return module().attr(name); }

// Texts that come from C (loader errors, the engine's last error) are UTF-8
// as far as they are text at all; invalid bytes become U+FFFD.
nb::str decoded(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// A C text as valid UTF-8 for pyglue's raise (invalid bytes become U+FFFD).
std::string valid_utf8(const std::string& text) { return nb::cast<std::string>(decoded(text)); }

// ---------------------------------------------------------------------------
// A shared library opened by path, closed when the owner goes. No Python here.

class SharedLibrary {
public:
    // The loader's failure: its text, and on Windows its error code.
    struct Error {
        std::string text;
        unsigned long code = 0;
    };

    SharedLibrary() = default;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary() {
#if defined(_WIN32)
        if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
#else
        if (handle_) ::dlclose(handle_);
#endif
    }

    // Loads the file at `path`; on failure fills `error` and returns false.
    bool open(const fs::path& path, Error& error) {
#if defined(_WIN32)
        // The library's own folder and the folders added with
        // os.add_dll_directory are searched for its dependencies.
        HMODULE h = ::LoadLibraryExW(path.c_str(), nullptr,
                                     LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
        if (!h) {
            error.code = ::GetLastError();
            return false;
        }
        handle_ = h;
#else
        void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* text = ::dlerror();
            error.text = text ? text : "dlopen failed";
            return false;
        }
        handle_ = h;
#endif
        return true;
    }

    // The exported function `name`, or null with `error` filled.
    void* symbol(const char* name, Error& error) const {
#if defined(_WIN32)
        FARPROC f = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
        if (!f) error.text = std::string("function '") + name + "' not found";
        return reinterpret_cast<void*>(f);
#else
        ::dlerror();
        void* f = ::dlsym(handle_, name);
        if (!f) {
            const char* text = ::dlerror();
            error.text = text ? text : std::string("undefined symbol: ") + name;
        }
        return f;
#endif
    }

private:
    void* handle_ = nullptr;
};

// The loaded engine library with its eight functions, typed by the engine's
// own header so that the prototypes cannot drift from it. Python holds it as
// _EngineLibrary: the module's cache and every engine made from it keep it
// loaded.
struct EngineLibrary {
    std::string path;
    SharedLibrary library;
    decltype(&slcan_create) create = nullptr;
    decltype(&slcan_destroy) destroy = nullptr;
    decltype(&slcan_connect) connect = nullptr;
    decltype(&slcan_disconnect) disconnect = nullptr;
    decltype(&slcan_send_frame) send_frame = nullptr;
    decltype(&slcan_receive_frame) receive_frame = nullptr;
    decltype(&slcan_is_connected) is_connected = nullptr;
    decltype(&slcan_last_error) last_error = nullptr;
};

template <typename Fn>
bool bind(const SharedLibrary& library, const char* name, Fn& fn, SharedLibrary::Error& error) {
    fn = reinterpret_cast<Fn>(library.symbol(name, error));
    return fn != nullptr;
}

// ---------------------------------------------------------------------------
// Engine calls run without the GIL, so that a receive waiting without limit
// holds up no other thread.


// The engine's last error of this thread; read right after the failing call,
// before the thread makes another engine call.
std::string last_error_of(const EngineLibrary& lib) {
    const char* text = lib.last_error();
    return text ? std::string(text) : std::string();
}

struct Outcome {
    int result = 0;
    std::string error;  // the engine's text when result is a failure
};

[[noreturn]] void raise_engine_error(const std::string& error, const char* fallback) {
    pg::raise(PyExc_RuntimeError, error.empty() ? std::string(fallback) : valid_utf8(error));
}

// Ctrl-C. Python runs signal handlers on the main thread only, so there a
// receive waits in slices of kSignalSlice seconds with the GIL released and
// the handlers run between slices: what they raise comes out of the call when
// the slice ends, with no frame taken. On any other thread the wait past its
// first slice is one engine call.
// The slice is the longest a Ctrl-C waits to be seen, and every slice wakes
// the main thread: 0.09 s keeps the reaction within 0.1 s with room for the
// wake-up and the handlers, and an idle wait wakes about 11 times a second.
constexpr double kSignalSlice = 0.09;

// Whether this is the main thread of the main interpreter. GIL held. A wait
// asks it once per call, not once per slice.
bool signals_run_here() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    nb::object main = nb::module_::import_("threading").attr("main_thread")();
    const unsigned long ident = PyLong_AsUnsignedLong(main.attr("ident").ptr());
    if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return ident == PyThread_get_thread_ident();
}

// ---------------------------------------------------------------------------
// Paths between Python and std::filesystem, keeping undecodable names intact.

fs::path to_fs_path(nb::handle value) {
    nb::object text = nb::module_::import_("os").attr("fspath")(value);
#if defined(_WIN32)
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(text.ptr(), &size);
    if (!wide) throw nb::python_error();
    fs::path path(std::wstring(wide, std::size_t(size)));
    PyMem_Free(wide);
    return path;
#else
    nb::object raw = nb::module_::import_("os").attr("fsencode")(text);
    return fs::path(std::string(PyBytes_AsString(raw.ptr()), std::size_t(PyBytes_Size(raw.ptr()))));
#endif
}

nb::object to_py_path(const fs::path& path) {
#if defined(_WIN32)
    const std::wstring& wide = path.native();
    nb::object text = nb::steal(PyUnicode_FromWideChar(wide.data(), Py_ssize_t(wide.size())));
    if (!text.is_valid()) throw nb::python_error();
#else
    const std::string& native = path.native();
    nb::object text = nb::module_::import_("os").attr("fsdecode")(nb::bytes(native.data(), native.size()));
#endif
    return nb::module_::import_("pathlib").attr("Path")(text);
}

[[noreturn]] void raise_os_error(const fs::filesystem_error& e) {
    // OSError(errno, text, filename) becomes FileNotFoundError and the like.
    nb::object error = nb::handle(PyExc_OSError)(e.code().value(), decoded(e.code().message()),
                                                  to_py_path(e.path1()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Platform words and file names.

std::string platform_system() {
    return nb::cast<std::string>(pg::import_attr("platform", "system")());
}

std::string system_word(const std::string& system) {
    if (system == "Windows") return "windows";
    if (system == "Darwin") return "macos";
    return "linux";
}

nb::str normalize_arch(nb::handle machine) {
    pg::text(machine, "machine");
    std::string name = nb::cast<std::string>(machine.attr("strip")().attr("lower")());
    static constexpr std::pair<const char*, const char*> kAliases[] = {
        {"x86_64", "x86_64"}, {"amd64", "x86_64"},   {"x64", "x86_64"},    {"i386", "x86"},
        {"i686", "x86"},      {"x86", "x86"},        {"aarch64", "aarch64"}, {"arm64", "aarch64"},
        {"armv8", "aarch64"}, {"armv7l", "armv7l"},  {"armv7", "armv7l"},  {"armhf", "armv7l"},
    };
    for (const auto& [alias, word] : kAliases)
        if (name == alias) return nb::str(word);
    return nb::str(name.empty() ? "unknown" : name.c_str());
}

nb::str platform_arch_tag() {
    nb::str machine = normalize_arch(pg::import_attr("platform", "machine")());
    return nb::str((system_word(platform_system()) + "_" + nb::cast<std::string>(machine)).c_str());
}

// The stem, "_", the tag and the last suffix of a file name, with the suffix
// rules of pathlib (a leading dot does not start a suffix).
nb::str with_arch_suffix(nb::handle name, nb::handle tag) {
    pg::text(name, "name");
    pg::text(tag, "tag");
    nb::object path = nb::module_::import_("pathlib").attr("PurePath")(name);
    nb::object tagged = nb::str("{}_{}{}").attr("format")(path.attr("stem"), tag, path.attr("suffix"));
    return nb::borrow<nb::str>(tagged);
}

nb::list dll_basenames() {
    const std::string system = platform_system();
    nb::list names;
    if (system == "Windows") names.append("slcan_engine.dll");
    else if (system == "Darwin") names.append("libslcan_engine.dylib");
    else names.append("libslcan_engine.so");
    return names;
}

// ---------------------------------------------------------------------------
// Finding the library: in the module's folder, then in its cpp/build folder;
// in each, the names directly inside first, then anywhere below, where the
// newest entry of the first name found wins.

std::optional<fs::path> direct_candidate(const fs::path& base, const std::vector<fs::path>& names) {
    for (const fs::path& name : names) {
        std::error_code ec;
        fs::path candidate = base / name;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> newest_below(const fs::path& base, const std::vector<fs::path>& names) {
    for (const fs::path& name : names) {
        std::vector<fs::path> found;
        std::error_code ec;
        // Links to folders are not followed, so a link cycle cannot trap the walk.
        fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename() == name) found.push_back(it->path());
        if (found.empty()) continue;
        try {
            fs::path best = found.front();
            fs::file_time_type best_time = fs::last_write_time(best);
            for (std::size_t i = 1; i < found.size(); ++i) {
                const fs::file_time_type t = fs::last_write_time(found[i]);
                if (t > best_time) {
                    best = found[i];
                    best_time = t;
                }
            }
            return best;
        } catch (const fs::filesystem_error& e) {
            raise_os_error(e);
        }
    }
    return std::nullopt;
}

nb::object find_slcan_engine_path() {
    fs::path here;
    try {
        here = fs::weakly_canonical(fs::absolute(to_fs_path(module_attr("__file__")))).parent_path();
    } catch (const fs::filesystem_error& e) {
        raise_os_error(e);
    }
    nb::object tag = module_attr("_platform_arch_tag")();
    nb::list basenames = pg::to_list(module_attr("_dll_basenames")());
    std::vector<fs::path> names;
    for (nb::handle name : basenames) names.push_back(to_fs_path(module_attr("_with_arch_suffix")(name, tag)));
    for (nb::handle name : basenames) names.push_back(to_fs_path(name));

    for (const fs::path& base : {here, here / "cpp" / "build"}) {
        std::error_code ec;
        if (!fs::is_directory(base, ec)) continue;
        if (auto found = direct_candidate(base, names)) return to_py_path(*found);
        if (auto found = newest_below(base, names)) return to_py_path(*found);
    }
#if defined(_WIN32)
    const std::string here_text = pg::str_of(to_py_path(here));
#else
    const std::string here_text = valid_utf8(here.native());
#endif
    pg::raise(PyExc_FileNotFoundError,
              "未找到 slcan_engine（已在 " + here_text + " 与 cpp/build 中查找）。请在 slcan/cpp 下执行 CMake 构建。");
}

// ---------------------------------------------------------------------------
// Loading, once per process.

[[noreturn]] void raise_load_error(const SharedLibrary::Error& error) {
#if defined(_WIN32)
    PyErr_SetFromWindowsErr(int(error.code));
    throw nb::python_error();
#else
    pg::raise(PyExc_OSError, valid_utf8(error.text));
#endif
}

nb::object load_slcan_dll() {
    nb::object cached = module_attr("_slcan_dll");
    if (!cached.is_none()) return cached;

    nb::object path = module_attr("_find_slcan_engine_path")();
    if (platform_system() == "Windows") {
        // Dependencies of the engine are looked for in its folder too; the
        // folder stays added for the rest of the process.
        nb::object os = nb::module_::import_("os");
        os.attr("add_dll_directory")(os.attr("fspath")(path.attr("parent")));
    }
    auto lib = std::make_unique<EngineLibrary>();
    lib->path = pg::str_of(path);
    SharedLibrary::Error error;
    if (!lib->library.open(to_fs_path(path), error)) raise_load_error(error);
    const SharedLibrary& so = lib->library;
    if (!bind(so, "slcan_create", lib->create, error) || !bind(so, "slcan_destroy", lib->destroy, error) ||
        !bind(so, "slcan_connect", lib->connect, error) ||
        !bind(so, "slcan_disconnect", lib->disconnect, error) ||
        !bind(so, "slcan_send_frame", lib->send_frame, error) ||
        !bind(so, "slcan_receive_frame", lib->receive_frame, error) ||
        !bind(so, "slcan_is_connected", lib->is_connected, error) ||
        !bind(so, "slcan_last_error", lib->last_error, error))
        pg::raise(PyExc_AttributeError, valid_utf8(error.text));

    nb::object loaded = nb::cast(lib.release(), nb::rv_policy::take_ownership);
    module().attr("_slcan_dll") = loaded;
    module_attr("logger").attr("info")("已加载 slcan_engine: %s", path);
    return loaded;
}

EngineLibrary& library_of(nb::handle dll) { return nb::cast<EngineLibrary&>(dll); }

nb::str decode_err(nb::handle dll) {
    const EngineLibrary& lib = library_of(dll);
    return decoded(pg::released([&] { return last_error_of(lib); }));
}

// ---------------------------------------------------------------------------
// SLCANEngine: a plain class whose instances hold `_dll` (the library) and
// `_h` (the engine handle as an int, None once finalized).

int c_int(std::int64_t value, const char* arg) {
    if (value < INT32_MIN || value > INT32_MAX)
        pg::raise(PyExc_OverflowError, std::string(arg) + " out of range for a C int: " + std::to_string(value));
    return int(value);
}

using hand::pyglue::truthy;

// The engine handle of an instance; null when unset or finalized.
void* handle_of(nb::handle self) {
    PyObject* h = PyObject_GetAttr(self.ptr(), g_name_h);
    if (!h) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nullptr;
    }
    nb::object held = nb::steal(h);
    if (h == Py_None) return nullptr;
    void* handle = PyLong_AsVoidPtr(h);
    if (!handle && PyErr_Occurred()) throw nb::python_error();
    return handle;
}

// The library an instance was made with (its `_dll`).
const EngineLibrary& library_of_engine(nb::handle self) {
    PyObject* dll = PyObject_GetAttr(self.ptr(), g_name_dll);
    if (!dll) throw nb::python_error();
    // The instance keeps its library alive for as long as the call needs it.
    nb::object held = nb::steal(dll);
    return library_of(held);
}

void engine_init(nb::handle self, nb::handle port, nb::handle tty_baudrate, nb::handle arbitration_bitrate,
                 nb::handle data_bitrate, nb::handle timeout, nb::handle enable_feedback) {
    const std::string port_name = pg::text(port, "port");
    const int tty = c_int(pg::integer(tty_baudrate, "tty_baudrate"), "tty_baudrate");
    const int arbitration = c_int(pg::integer(arbitration_bitrate, "arbitration_bitrate"), "arbitration_bitrate");
    const int data = data_bitrate.is_none() ? -1 : c_int(pg::integer(data_bitrate, "data_bitrate"), "data_bitrate");
    // Seconds, NaN refused; an infinite time-out waits for replies without limit.
    const double timeout_s = pg::seconds(timeout, "timeout");
    const int feedback = truthy(enable_feedback) ? 1 : 0;
    // The engine takes a C string: a NUL inside would silently cut the name.
    if (port_name.find('\0') != std::string::npos) pg::raise(PyExc_ValueError, "embedded null character in port");

    nb::object dll = module_attr("_load_slcan_dll")();
    const EngineLibrary& lib = library_of(dll);
    self.attr("_dll") = dll;
    auto [handle, error] = pg::released([&] {
        void* h = lib.create(port_name.c_str(), tty, arbitration, data, timeout_s, feedback);
        return std::pair<void*, std::string>(h, h ? std::string() : last_error_of(lib));
    });
    if (!handle) raise_engine_error(error, "slcan_create 失败");
    self.attr("_h") = nb::steal(PyLong_FromVoidPtr(handle));
    // The loss of the link that this engine has logged, until the next
    // connect or disconnect: every receive raises it, one logs it.
    self.attr("_link_down") = nb::none();
}

void engine_connect(nb::handle self) {
    self.attr("_link_down") = nb::none();  // a new port: a loss is logged again
    const EngineLibrary& lib = library_of_engine(self);
    void* h = handle_of(self);
    Outcome out = pg::released([&] {
        int rc = lib.connect(h);
        return Outcome{rc, rc != 0 ? last_error_of(lib) : std::string()};
    });
    if (out.result != 0) raise_engine_error(out.error, "slcan_connect 失败");
}

void engine_disconnect(nb::handle self) {
    self.attr("_link_down") = nb::none();
    void* h = handle_of(self);
    if (!h) return;
    const EngineLibrary& lib = library_of_engine(self);
    pg::released([&] {
        lib.disconnect(h);
        return 0;
    });
}

// The payload as bytes: a byte string or bytearray is taken whole, any other
// iterable item by item, each a number from 0 to 255.
std::vector<std::uint8_t> payload_of(nb::handle data) {
    if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) {
        const char* p = PyBytes_Check(data.ptr()) ? PyBytes_AS_STRING(data.ptr()) : PyByteArray_AS_STRING(data.ptr());
        const std::size_t n = std::size_t(PyObject_Length(data.ptr()));
        return std::vector<std::uint8_t>(p, p + std::min(n, kPayloadLimit));
    }
    nb::object it = nb::steal(PyObject_GetIter(data.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    std::vector<std::uint8_t> payload;
    while (payload.size() < kPayloadLimit) {
        nb::object item = nb::steal(PyIter_Next(it.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        const std::int64_t value = pg::integer(item, "data");
        if (value < 0 || value > 255) pg::raise(PyExc_ValueError, "bytes must be in range(0, 256)");
        payload.push_back(std::uint8_t(value));
    }
    return payload;
}

void engine_send_frame(nb::handle self, nb::handle can_id, nb::handle data, nb::handle extended, nb::handle remote,
                       nb::handle is_fd, nb::handle brs, nb::handle marker) {
    const std::int64_t id = pg::integer(can_id, "can_id");
    if (id < 0 || id > 0xFFFFFFFFLL)
        pg::raise(PyExc_ValueError, "can_id must be between 0 and 0xFFFFFFFF, not " + std::to_string(id));
    const std::vector<std::uint8_t> payload = payload_of(data);
    const int flags[4] = {truthy(extended), truthy(remote), truthy(is_fd), truthy(brs)};
    if (!marker.is_none())
        module_attr("logger").attr("debug")("SLCANEngine 忽略 marker=%r（C ABI 未暴露）", marker);

    const EngineLibrary& lib = library_of_engine(self);
    void* h = handle_of(self);
    Outcome out = pg::released([&] {
        int rc = lib.send_frame(h, std::uint32_t(id), payload.empty() ? nullptr : payload.data(), int(payload.size()),
                                flags[0], flags[1], flags[2], flags[3]);
        return Outcome{rc, rc != 0 ? last_error_of(lib) : std::string()};
    });
    if (out.result != 0) raise_engine_error(out.error, "slcan_send_frame 失败");
}

// One frame out of the engine, as the C interface hands it over.
struct Received {
    int result = 0;
    std::string error;
    std::int64_t timestamp = 0;
    std::uint32_t id = 0;
    int dlc = 0, eff = 0, rtr = 0, length = 0, fd = 0, brs = 0, esi = 0;
    std::uint8_t data[kReceiveCapacity];
};

void take_frame(const EngineLibrary& lib, void* h, double wait, Received& r) {
    r.result = lib.receive_frame(h, wait, &r.timestamp, &r.id, &r.dlc, &r.eff, &r.rtr, r.data, kReceiveCapacity,
                                 &r.length, &r.fd, &r.brs, &r.esi);
    // A failure, or "nothing" with a text: the link went down, told once.
    if (r.result <= 0) r.error = last_error_of(lib);
}

// Stores a record's six field values (exact ints and a list) through the
// slot descriptors of its fields.
void store_record_fields(PyObject* record, PyObject* const* values) {
    for (int i = 0; i < kRecordFields; ++i) {
        PyObject* slot = g_record_slots[i];
        if (Py_TYPE(slot)->tp_descr_set(slot, record, values[i]) != 0) throw nb::python_error();
    }
}

// The last time stamp and identifier handed out, reused while they repeat.
// Never destroyed: they may be needed until the process ends.
pg::RepeatedInt& last_timestamp() {
    static auto* last = new pg::RepeatedInt;
    return *last;
}
pg::RepeatedInt& last_id() {
    static auto* last = new pg::RepeatedInt;
    return *last;
}

// The record of a received frame: a new instance of the record class, its
// fields set as its constructor sets them. The values are already what the
// constructor would make of them, so its checks are not run again.
nb::object make_record(const Received& r) {
    const int length = std::clamp(r.length, 0, kReceiveCapacity);
    PyObject* data = PyList_New(length);
    if (!data) throw nb::python_error();
    nb::object held_data = nb::steal(data);
    for (int i = 0; i < length; ++i) PyList_SET_ITEM(data, i, PyLong_FromLong(r.data[i]));  // small ints: cached
    nb::object fields[5] = {nb::borrow(last_timestamp().get(r.timestamp)), nb::borrow(last_id().get(r.id)),
                            nb::steal(PyLong_FromLong(r.dlc)), nb::steal(PyLong_FromLong(r.eff)),
                            nb::steal(PyLong_FromLong(r.rtr))};
    PyObject* values[kRecordFields] = {};
    for (int i = 0; i < 5; ++i) {
        if (!fields[i].is_valid()) throw nb::python_error();
        values[i] = fields[i].ptr();
    }
    values[5] = data;
    auto* type = reinterpret_cast<PyTypeObject*>(g_recv_frame);
    nb::object record = nb::steal(type->tp_new(type, g_no_args, nullptr));
    if (!record.is_valid()) throw nb::python_error();
    store_record_fields(record.ptr(), values);
    return record;
}

// Waits for a frame through the engine, `wait` seconds at most (negative or
// infinite: without limit), in slices on the main thread. The engine's wait
// ends before its time only when it delivers no more (disconnected, link
// down), and then no slice follows. Most waits end within their first slice,
// so whose thread this is is asked only after it, once; elsewhere than on the
// main thread the rest is one engine call.
void wait_for_frame(const EngineLibrary& lib, void* h, double wait, Received& r) {
    const pg::Deadline end(wait < 0 ? std::nullopt : std::optional<double>(wait));
    for (int round = 0;; ++round) {
        const std::optional<double> left = end.time_left();
        if (left && !(*left > 0)) return;
        if (round == 1 && !signals_run_here()) {
            pg::released([&] { take_frame(lib, h, left.value_or(-1.0), r); });
            return;
        }
        const double slice = std::min(left.value_or(kSignalSlice), kSignalSlice);
        const auto started = std::chrono::steady_clock::now();
        pg::released([&] { take_frame(lib, h, slice, r); });
        if (r.result != 0 || !r.error.empty()) return;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < slice / 2) return;
        pg::check_signals();
    }
}

nb::object engine_receive_frame(nb::handle self, nb::handle timeout) {
    double wait = -1.0;  // no limit
    if (!timeout.is_none()) {
        wait = PyFloat_AsDouble(timeout.ptr());
        if (wait == -1.0 && PyErr_Occurred()) throw nb::python_error();
        // The engine takes NaN for "no limit"; a NaN given here is a mistake.
        if (std::isnan(wait)) pg::raise(PyExc_ValueError, "timeout must not be NaN");
    }
    const EngineLibrary& lib = library_of_engine(self);
    void* h = handle_of(self);

    // A frame already queued is taken without letting go of the GIL: the
    // engine holds its queue lock only for moments and never while it waits
    // or calls out, so this look cannot block. Only an empty queue is waited
    // on with the GIL released.
    Received r;
    take_frame(lib, h, 0.0, r);
    if (r.result == 0 && r.error.empty() && wait != 0.0) wait_for_frame(lib, h, wait, r);
    if (r.result < 0) raise_engine_error(r.error, "slcan_receive_frame 失败");
    if (r.result == 0) {
        if (r.error.empty()) return nb::none();
        // The link is down ("Link down: " and the cause): once the queue is
        // empty every receive raises it, as every send does; logged once.
        nb::str text = decoded(r.error);
        if (pg::attr_or(self, "_link_down", nb::none()).is_none()) {
            self.attr("_link_down") = text;
            module_attr("logger").attr("error")("Error in receive thread: %s", text);
        }
        PyErr_SetObject(PyExc_RuntimeError, text.ptr());
        throw nb::python_error();
    }
    return make_record(r);
}

// Finalization destroys the engine (which disconnects it) through the library
// that created it, once; ordinary errors are swallowed.
void engine_del(nb::handle self) {
    try {
        void* h = handle_of(self);
        if (h) {
            nb::object dll = pg::attr_or(self, "_dll", nb::none());
            if (!nb::isinstance<EngineLibrary>(dll)) dll = module_attr("_slcan_dll");
            if (nb::isinstance<EngineLibrary>(dll)) {
                const EngineLibrary& lib = library_of(dll);
                pg::released([&] {
                    lib.destroy(h);
                    return 0;
                });
            }
        }
        self.attr("_h") = nb::none();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void add_engine_class(nb::module_& m) {
    nb::dict c;
    c["__init__"] = pg::method(&engine_init, "__init__", pg::arg("port"), pg::arg_default("tty_baudrate", 115200),
                               pg::arg_default("arbitration_bitrate", 500000), pg::opt("data_bitrate"),
                               pg::arg_default("timeout", 1.0), pg::arg_default("enable_feedback", true),
                               nb::sig("def __init__(self, port: str, tty_baudrate: int = 115200, "
                                       "arbitration_bitrate: int = 500000, data_bitrate: int | None = None, "
                                       "timeout: float = 1.0, enable_feedback: bool = True) -> None"),
                               "Creates the native engine for `port` (loading the engine library on first use); "
                               "opens nothing.");
    c["connect"] = pg::method(&engine_connect, "connect",
                              "Opens the port, initialises the adapter and starts receiving; RuntimeError on failure.");
    c["disconnect"] = pg::method(&engine_disconnect, "disconnect",
                                 "Stops receiving and closes the adapter and the port; raises nothing.");
    c["send_frame"] = pg::method(&engine_send_frame, "send_frame", pg::arg("can_id"), pg::arg("data"),
                                 pg::arg_default("extended", false), pg::arg_default("remote", false),
                                 pg::arg_default("is_fd", false), pg::arg_default("brs", false), pg::opt("marker"),
                                 nb::sig("def send_frame(self, can_id: int, data: typing.Iterable[int], "
                                         "extended: bool = False, remote: bool = False, is_fd: bool = False, "
                                         "brs: bool = False, marker: int | None = None) -> None"),
                                 "Sends one CAN or CAN FD frame; RuntimeError with the engine's text on failure. "
                                 "The marker is not passed on.");
    c["receive_frame"] = pg::method(&engine_receive_frame, "receive_frame", pg::opt("timeout"),
                                    nb::sig("def receive_frame(self, timeout: float | None = None) -> "
                                            "object | None"),
                                    "The oldest received frame as _RecvFrame, or None when none came within "
                                    "`timeout` seconds (None: waits until a frame comes or the engine is "
                                    "disconnected); RuntimeError \"Link down: ...\" once the link is lost and "
                                    "no frame is left.");
    c["__del__"] = pg::method(&engine_del, "__del__", "Destroys the native engine.");
    pg::make_class(m, "SLCANEngine", nb::make_tuple(), c, "Python 侧对 libslcan_engine 的封装");
}

// _RecvFrame(timestamp, can_id, can_dlc, eff, rtr, data): numbers for the five
// integer fields become ints, other values are refused; data must be a list.
// The record is a dataclass with slots; its fields are stored through their
// slot descriptors.
void recv_frame_init(nb::handle self, nb::handle timestamp, nb::handle can_id, nb::handle can_dlc, nb::handle eff,
                     nb::handle rtr, nb::handle data) {
    const nb::handle values[kRecordFields] = {timestamp, can_id, can_dlc, eff, rtr, data};
    nb::object converted[kRecordFields];
    for (int i = 0; i < 5; ++i) {
        if (PyLong_CheckExact(values[i].ptr())) {
            converted[i] = nb::borrow(values[i]);
            continue;
        }
        if (!pg::is_real(values[i])) pg::raise_type(values[i], kRecordNames[i], "a real number");
        converted[i] = nb::steal(PyNumber_Long(values[i].ptr()));
        if (!converted[i].is_valid()) throw nb::python_error();
    }
    if (!PyList_Check(data.ptr())) pg::raise_type(data, "data", "list");
    converted[5] = nb::borrow(data);
    PyObject* stored[kRecordFields];
    for (int i = 0; i < kRecordFields; ++i) stored[i] = converted[i].ptr();
    store_record_fields(self.ptr(), stored);
}

void add_recv_frame(nb::module_& m) {
    // With slots: one object per record and fields without a dictionary.
    std::vector<pg::Field> fields;
    for (const char* name : kRecordNames) fields.push_back({name});
    nb::dict body;
    body["__init__"] = pg::method(&recv_frame_init, "__init__", pg::arg("timestamp"), pg::arg("can_id"),
                                  pg::arg("can_dlc"), pg::arg("eff"), pg::arg("rtr"), pg::arg("data"),
                                  nb::sig("def __init__(self, timestamp: int, can_id: int, can_dlc: int, "
                                          "eff: int, rtr: int, data: list[int]) -> None"));
    nb::object cls = pg::make_record(m, "_RecvFrame", fields, false, body,
                                     "A frame received by the native engine: time stamp (ms), identifier, DLC code, "
                                     "extended and remote flags, payload bytes.",
                                     true);
    for (int i = 0; i < kRecordFields; ++i) {
        nb::object slot = cls.attr("__dict__")[kRecordNames[i]];
        if (!Py_TYPE(slot.ptr())->tp_descr_set) pg::raise(PyExc_TypeError, "_RecvFrame field without a slot");
        g_record_slots[i] = slot.inc_ref().ptr();
    }
    g_recv_frame = cls.inc_ref().ptr();
}

// At exit, daemon threads still alive (a host's receiver waiting in
// receive_frame, say) are ended by the runtime wherever they are: the objects
// their frames hold, engines and their methods among them, are never released.
// nanobind would report those as leaked at its own teardown, so its report is
// switched off then; with no such thread every object is released as usual.
void on_interpreter_exit() {
    if (nb::cast<int>(pg::import_attr("threading", "active_count")()) > 1) nb::set_leak_warnings(false);
}

}  // namespace

NB_MODULE(slcan_engine_binding, m) {
    // Kept for the life of the process: the library cache and the lookups live in it.
    g_module = m.inc_ref().ptr();
    g_name_h = PyUnicode_InternFromString("_h");
    g_name_dll = PyUnicode_InternFromString("_dll");
    g_no_args = PyTuple_New(0);
    if (!g_name_h || !g_name_dll || !g_no_args) throw nb::python_error();
    m.attr("get_logger") = pg::from_import("hand.log_hub", "get_logger");
    m.attr("logger") = pg::module_logger(kModule);
    m.attr("_slcan_dll") = nb::none();

    nb::class_<EngineLibrary>(m, "_EngineLibrary", "The loaded native SLCAN engine library.")
        .def_prop_ro("path", [](const EngineLibrary& lib) { return decoded(lib.path); },
                     "The file it was loaded from.")
        .def("__repr__", [](const EngineLibrary& lib) {
            return nb::str("<_EngineLibrary {!r}>").attr("format")(decoded(lib.path));
        });

    m.def("_normalize_arch", &normalize_arch, pg::arg("machine"),
          "The processor word of a machine name (x86_64, x86, aarch64, armv7l, or the name itself).");
    m.def("_platform_arch_tag", &platform_arch_tag, "The running host's tag, e.g. linux_x86_64.");
    m.def("_with_arch_suffix", &with_arch_suffix, pg::arg("name"), pg::arg("tag"),
          "A library file name with the platform tag before its suffix.");
    m.def("_dll_basenames", &dll_basenames, "The plain engine library names of the running system.");
    m.def("_find_slcan_engine_path", &find_slcan_engine_path,
          "The engine library file to load; FileNotFoundError when there is none.");
    m.def("_load_slcan_dll", &load_slcan_dll, "The engine library, loaded on the first call.");
    m.def("_decode_err", &decode_err, pg::arg("dll"), "The engine's last error text of this thread.");

    add_recv_frame(m);
    add_engine_class(m);
    pg::on_exit(nb::cpp_function(&on_interpreter_exit));
}
