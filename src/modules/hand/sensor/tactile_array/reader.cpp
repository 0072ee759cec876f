// sensor/tactile_array/reader.cpp: CH340, the serial line reader: its ports,
// connect with its worker thread, the read loop that turns the sensor's lines
// into `packet` emissions, and disconnect. How long the worker thread lives,
// and what ends it when the reader goes, is reader_lifetime.cpp's.
#include "tactile_array.hpp"

#include "tactile/line.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace hand::sensor::tactile_array {

namespace tl = hand::tactile;
using namespace nb::literals;

namespace {

constexpr std::size_t kReadSize = 4096;

void reader_init(nb::handle m, nb::handle self) {
    pg::lookup(m, "QtCore").attr("QObject").attr("__init__")(self);
    self.attr("ser") = nb::none();
    self.attr("run") = false;
    self.attr("th") = nb::none();
}

nb::list reader_ports(nb::handle m) {
    nb::object entries = pg::lookup(m, "serial").attr("tools").attr("list_ports").attr("comports")();
    nb::list names;
    for (nb::handle entry : entries) names.append(entry.attr("device"));
    return names;
}

// The read loop of the reader behind the weak reference `ref`, until its `run`
// is false. Each pass takes the reader for that pass only. With `link` (the
// loop as the connection's worker), a reader that is gone ends the loop: the
// worker closes the port and ends its thread, the reader's end having left
// that to it (see end_link).
void read_passes(nb::handle ref, Link* link) {
    tl::LineBuffer buffer;
    while (!pg::exiting()) {
        {
            nb::object self = ref();
            if (self.is_none() || (link && link->gone)) break;
            if (!pg::truthy(self.attr("run"))) return;
            // A read error ends the loop here and is reported by Qt's slot dispatch.
            nb::object chunk = self.attr("ser").attr("read")(kReadSize);
            nb::bytes bytes = pg::byte_string(chunk, "data");
            buffer.append({reinterpret_cast<const std::uint8_t*>(bytes.c_str()), bytes.size()});
            nb::object emit;
            while (auto line = buffer.next_line()) {
                const auto frame = tl::parse_line(*line);
                if (!frame) continue;
                nb::list values;
                for (double v : *frame) values.append(nb::float_(v));
                try {
                    if (!emit.is_valid()) emit = self.attr("packet").attr("emit");
                    emit(values);
                } catch (nb::python_error& e) {
                    if (!pg::ordinary(e)) throw;
                }
            }
        }  // the reader is let go here: its last reference may have been this one
        pg::sleep_released(0.001);
    }
    if (link && (link->gone || nb::object(link->reader()).is_none())) {
        close_port(link->port);
        link->thread.attr("quit")();
    }
}

bool reader_connect(nb::handle m, nb::handle self, nb::handle port, nb::handle baud, nb::handle own_loop) {
    // One reader serves one connection: a second connect while its worker runs
    // would reopen the port under the running loop, so it is refused.
    nb::object running = self.attr("th");
    if (!running.is_none() && nb::cast<bool>(running.attr("isRunning")())) return false;
    release_ended();

    nb::object ser;
    try {
        ser = pg::lookup(m, "serial").attr("Serial")(port, baud, "timeout"_a = 0);
        // pyserial makes an unopened port for None and leaves it so: there is
        // nothing to read from, so there is no connection.
        if (!pg::truthy(ser.attr("is_open"))) return false;
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        return false;
    }
    self.attr("ser") = ser;
    add_live(self);
    self.attr("run") = true;
    nb::object thread = qt_thread(m)();
    self.attr("th") = thread;
    // Moved first, so that the reader's queued work and its Qt affinity are
    // the worker thread's when `started` runs the loop there.
    self.attr("moveToThread")(thread);

    auto link = std::make_shared<Link>();
    link->reader = nb::module_::import_("weakref").attr("ref")(self);
    link->thread = thread;
    link->port = ser;
    // The worker's body, run in the worker thread by `started`: the reader's
    // loop. It holds the link only weakly until it runs (the thread's own
    // connection keeps it), or thread and link would keep each other alive.
    std::weak_ptr<Link> weak_link = link;
    nb::object own = nb::borrow(own_loop);
    nb::object body = nb::cpp_function(pg::exit_safe([weak_link, own]() {
        std::shared_ptr<Link> held = weak_link.lock();
        if (!held) return;
        {
            nb::object reader = held->reader();
            if (!reader.is_none()) {
                nb::object loop = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(reader.ptr()))), "loop");
                // A subclass's own loop is the body; it holds its reader while it runs.
                if (!loop.is(own)) {
                    reader.attr("loop")();
                    return;
                }
            }
        }
        read_passes(held->reader, held.get());
    }));
    nb::object on_end = nb::cpp_function(pg::exit_safe([m, link](nb::args) { end_link(m, *link); }));
    nb::object direct = direct_connection(m);
    thread.attr("started").attr("connect")(body, direct);
    self.attr("destroyed").attr("connect")(on_end, direct);
    anchor(m, thread);
    thread.attr("start")();
    return true;
}

void reader_loop(nb::handle self) {
    read_passes(nb::module_::import_("weakref").attr("ref")(self), nullptr);
}

}  // namespace

void reader_disconnect(nb::handle self) {
    self.attr("run") = false;
    nb::object thread = self.attr("th");
    if (!thread.is_none() && nb::cast<bool>(thread.attr("isRunning")())) {
        thread.attr("quit")();
        thread.attr("wait")();
    }
    drop_live(self);
    if (!thread.is_none()) release(thread);
    nb::object ser = self.attr("ser");
    if (!ser.is_none() && nb::cast<bool>(ser.attr("is_open"))) ser.attr("close")();
}

void add_reader_members(nb::handle m, nb::dict& members) {
    members["packet"] = pg::lookup(m, "QtCore").attr("Signal")(nb::handle((PyObject*)&PyList_Type));
    members["__init__"] = pg::method([m](nb::handle self) { reader_init(m, self); }, "__init__");
    members["ports"] = pg::static_method(
        nb::cpp_function([m]() { return reader_ports(m); }, nb::name("ports"), "获取可用串口列表"));
    nb::object own_loop = pg::method(&reader_loop, "loop", "串口数据读取循环");
    members["connect"] = pg::method(
        [m, own_loop](nb::handle self, nb::handle port, nb::handle b) {
            return reader_connect(m, self, port, b, own_loop);
        },
        "connect", pg::arg("port"), pg::arg_default("b", 115200), "连接串口");
    members["disconnect"] = pg::method(&reader_disconnect, "disconnect", "断开串口连接");
    members["loop"] = own_loop;
}

}  // namespace hand::sensor::tactile_array
