// A small extension module that exposes the pyglue helpers to
// test_pyglue_probe.py, so their Python-visible behaviour is checked directly.
#include "pyglue/pyglue.hpp"

#include <atomic>
#include <thread>

namespace nb = nanobind;
namespace pg = hand::pyglue;

// Each converter gets the fixed label "value" next to the Python handle, so the Python test can
// call every helper directly with any object.
NB_MODULE(pyglue_probe, m) {
    m.def("text", [](nb::handle v) { return pg::text(v, "value"); }, pg::arg("value"));
    m.def("text_or_none", [](nb::handle v) { return pg::text_or_none(v, "value"); }, pg::arg("value"));
    m.def("byte_string", [](nb::handle v) { return pg::byte_string(v, "value"); }, pg::arg("value"));
    m.def("flag", [](nb::handle v) { return pg::flag(v, "value"); }, pg::arg("value"));
    m.def("map", [](nb::handle v) { return pg::map(v, "value"); }, pg::arg("value"));
    m.def("integer", [](nb::handle v) { return pg::integer(v, "value"); }, pg::arg("value"));
    m.def("real", [](nb::handle v) { return pg::real(v, "value"); }, pg::arg("value"));
    m.def("finite_seconds", [](nb::handle v) { return pg::finite_seconds(v, "value"); }, pg::arg("value"));
    // The bytes object's buffer is viewed as a byte span for hex_dump.
    m.def("hex_dump", [](nb::bytes b) {
        return pg::hex_dump({reinterpret_cast<const std::uint8_t*>(b.c_str()), b.size()});
    });
    m.def("to_list", &pg::to_list);
    m.def("copy_dict", &pg::copy_dict);

    // Level passes "IntEnum" as a fourth argument, which Color leaves out.
    pg::make_enum(m, "Color", {{"RED", nb::str("red")}, {"BLUE", nb::str("blue")}});
    pg::make_enum(m, "Level", {{"LOW", nb::int_(1)}, {"HIGH", nb::int_(2)}}, "IntEnum");
    // In Point, x has no default, y defaults to 0, and tags takes builtins.list with a true third
    // field. Frozen passes true for frozen.
    pg::make_record(m, "Point", {{"x"}, {"y", nb::int_(0)},
                                 {"tags", nb::module_::import_("builtins").attr("list"), true}});
    pg::make_record(m, "Frozen", {{"a", nb::int_(1)}}, /*frozen=*/true);

    nb::dict members;
    // twice reads the class attribute base from self, so on a Child twice(1) gives 21 * 2 * 1 =
    // 42.
    members["twice"] = pg::method([](nb::handle self, int v) {
        return nb::cast<int>(self.attr("base")) * 2 * v;
    }, "twice", nb::arg("v"));
    members["base"] = 21;
    // Child is built with collections.UserDict as its only base and the dict above as its members.
    pg::make_class(m, "Child", nb::make_tuple(nb::module_::import_("collections").attr("UserDict")),
                   members);

    // A worker that sleeps with the GIL released, then reports how often a
    // Python thread ran meanwhile.
    m.def("sleep_in_worker", [](double seconds) {
        return pg::start_daemon_thread([seconds] { pg::sleep_released(seconds); }, "probe-worker");
    });
    // A None argument is allowed and reaches Deadline as an empty optional.
    m.def("deadline_left", [](std::optional<double> s) { return pg::Deadline(s).time_left(); },
          nb::arg("seconds").none());
}
