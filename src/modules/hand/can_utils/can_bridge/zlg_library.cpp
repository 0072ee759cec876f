// zlg_library.cpp: finding, loading and binding the ZLG adapter libraries, and
// the classic CAN timing bytes of the VCI channel set-up.
#include "zlg_library.hpp"

#include "zlg/timing.hpp"

namespace hand::can_bridge {

// Each lookup is cached by name, so binding the same name again returns the stored address without
// asking the library. order_ keeps first-bind order for _functions. When symbol throws, nothing is
// stored.
void* ZlgLibrary::bind(const std::string& name) {
    if (auto it = functions_.find(name); it != functions_.end()) return it->second;
    void* address = library_->symbol(name.c_str());
    functions_.emplace(name, address);
    order_.push_back(name);
    return address;
}

// canDLL is read afresh on every call, so a rebound canDLL is seen. `keep` holds the object so the
// returned reference stays valid for the caller. Any value that is not a ZlgLibrary instance, None
// included, raises an AttributeError worded like Python's own.
ZlgLibrary& current_library(nb::object& keep, const char* function) {
    keep = global("canDLL");
    if (!nb::inst_check(keep) || !nb::isinstance<ZlgLibrary>(keep))
        pg::raise(PyExc_AttributeError,
              "'" + pg::type_name(keep) + "' object has no attribute '" + std::string(function) + "'");
    return *nb::inst_ptr<ZlgLibrary>(keep);
}

namespace {

struct LibraryRow {
    const char* folder;
    const char* file;
    const char* suffix;
};

// Every mode that is not classic gets the CANFD library row for the host system.
LibraryRow library_row(bool classic, bool windows) {
    if (classic) return windows ? LibraryRow{"zlgcan_win", "zlgcan.dll", " for CAN mode"}
                                : LibraryRow{"zlgcan_linux", "libusbcan.so", " for CAN mode"};
    return windows ? LibraryRow{"zlgcanfd_win", "ControlCANFD.dll", " for CANFD mode"}
                   : LibraryRow{"zlgcanfd_linux", "libcontrolcanfd.so", " for CANFD mode"};
}

bool equals_text(nb::handle value, const char* text) { return value.equal(nb::str(text)); }

// Classic mode off Windows binds only the VCI set. Every other case binds the ZCAN set plus
// extras: FD extras for exactly "CANFD", and classic extras for any other text. A missing symbol
// raises AttributeError and stops, leaving the earlier names bound.
void setup_functions(nb::handle dll, nb::handle mode) {
    if (!nb::isinstance<ZlgLibrary>(dll)) pg::raise_type(dll, "dll", "a loaded adapter library");
    ZlgLibrary& library = *nb::inst_ptr<ZlgLibrary>(dll);
    auto bind_all = [&](auto const& names) {
        for (const char* name : names) {
            try {
                library.bind(name);
            } catch (const zlg::MissingSymbol& e) {
                pg::raise(PyExc_AttributeError, e.what());
            }
        }
    };
    if (equals_text(mode, "CAN") && !host_is_windows()) {
        bind_all(zlg::kVciFunctions);
        return;
    }
    bind_all(zlg::kZcanFunctions);
    if (equals_text(mode, "CANFD"))
        bind_all(zlg::kZcanFdFunctions);
    else
        bind_all(zlg::kZcanClassicFunctions);
}

nb::object load_can_dll(nb::handle mode) {
    nb::object os_path = global("os").attr("path");
    nb::object folder = os_path.attr("dirname")(os_path.attr("realpath")(global("__file__")));
    LibraryRow row = library_row(equals_text(mode, "CAN"), host_is_windows());
    nb::object path = os_path.attr("join")(folder, row.folder, row.file);
    std::string path_text = nb::cast<std::string>(path);
    // The file is checked first, so a missing file raises FileNotFoundError naming the path rather
    // than a load error.
    if (!pg::truthy(os_path.attr("exists")(path))) pg::raise(PyExc_FileNotFoundError, "Cannot find " + path_text);
    logger().info("Using " + path_text + row.suffix);
    nb::object dll;
    try {
        dll = nb::cast(ZlgLibrary(path_text));
    } catch (const zlg::LoadError& e) {
        pg::raise(PyExc_OSError, e.what());
    }
    // These are stored before binding, so canDLL and can_mode_type stay set even if binding then
    // raises. Binding goes through the module's _setup_dll_functions, looked up by name.
    module().attr("canDLL") = dll;
    module().attr("can_mode_type") = mode;
    global("_setup_dll_functions")(dll, mode);
    return global("canDLL");
}

// 500000.0 passes the integral check and is looked up as 500000. 500000.5, a non-number or a rate
// the table lacks falls back to the default code with a warning.
nb::tuple baudrate_to_timing(nb::handle baudrate) {
    std::optional<zlg::BitTiming> timing;
    if (pg::is_real(baudrate)) {
        // Only an exact integral value can equal a table entry.
        double value = pg::real(baudrate, "baudrate");
        if (value == static_cast<double>(static_cast<std::int64_t>(value)))
            timing = zlg::timing_for_bitrate(static_cast<std::int64_t>(value));
    }
    if (!timing) {
        logger().warning("Unsupported baudrate " + pg::str_of(baudrate) +
                         ", using 1Mbps (0x1400) as default");
        timing = zlg::split_timing_code(zlg::kDefaultTimingCode);
    }
    return nb::make_tuple(nb::int_(timing->timing0), nb::int_(timing->timing1));
}

}  // namespace

void add_zlg_functions(nb::module_& m) {
    nb::class_<ZlgLibrary>(m, "_ZlgLibrary", "一个已加载的 ZLG 适配器库")
        .def_prop_ro("_path", [](const ZlgLibrary& l) { return l.path(); })
        .def_prop_ro("_functions", [](const ZlgLibrary& l) {
            // Names come out in first-bind order, copied into a tuple.
            nb::list names;
            for (const std::string& name : l.bound()) names.append(name);
            return nb::tuple(names);
        });
    m.def("_load_can_dll", &load_can_dll, pg::arg_default("mode", "CANFD"), "按模式和系统加载 ZLG 适配器库");
    m.def("_setup_dll_functions", &setup_functions, pg::arg("dll"), pg::arg("mode"), "绑定适配器库的 C 函数");
    m.def("_baudrate_to_timing", &baudrate_to_timing, pg::arg("baudrate"), "经典 CAN 波特率转 (Timing0, Timing1)");
}

}  // namespace hand::can_bridge
