// sensor/tactile_array/reader.cpp: CH340, the serial line reader: its ports,
// connect with its worker thread, the read loop that turns the sensor's lines
// into `packet` emissions, and disconnect. How long the worker thread lives,
// and what ends it when the reader goes, is reader_lifetime.cpp's.
#include "tactile_array.hpp"

#include "tactile/line.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hand::sensor::tactile_array {

namespace tl = hand::tactile;
using namespace nb::literals;

namespace {

constexpr std::size_t kReadSize = 4096;

// weakref.ref to CH340, for the hook that completes its subclasses: weak, so
// that the hook, which lives in the class's own dict, keeps nothing alive.
PyObject* g_reader_class = nullptr;

bool has_key(nb::handle mapping, nb::handle key) {
    const int found = PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// Qt's binding answers attribute lookup on a QObject itself (QObject's own
// __getattribute__). For `connect` and `disconnect`, which QObject has both as
// static and as instance methods, it looks in the dict of the instance's own
// class only, not along its bases, and, not finding the name there, hands out
// QObject's instance method: on a CH340 the reader's method is found, on an
// instance of any Python subclass QObject's is. So every subclass, at any
// depth, is given the reader's methods that bear QObject's names in its own
// dict when it is made: the one its bases give it (the reader's, a mixin's or
// an override above it), unless it defines its own. A subclass that defines
// __init_subclass__ itself calls super()'s, as Python asks of that hook.
void complete_subclass(nb::handle cls, const nb::kwargs& kwargs, const std::vector<std::string>& shadowing) {
    nb::object reader_class = nb::handle(g_reader_class)();
    nb::module_::import_("builtins").attr("super")(reader_class, cls).attr("__init_subclass__")(**kwargs);
    nb::object own = cls.attr("__dict__");
    for (const std::string& name : shadowing) {
        nb::str key(name.c_str());
        if (has_key(own, key)) continue;
        for (nb::handle base : cls.attr("__mro__")) {
            nb::object members = base.attr("__dict__");
            if (!has_key(members, key)) continue;
            nb::setattr(cls, key, members[key]);
            break;
        }
    }
}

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

// One step of undoing a failed connect: an ordinary error of its own is
// reported as unraisable, so that the error that made connect fail is the one
// the caller gets.
template <typename Step>
void undo_quietly(nb::handle self, Step step) {
    try {
        step();
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        e.discard_as_unraisable(self);
    }
}

// Qt moves an object only out of the thread it lives in (or, when it lives
// in none, into the calling thread), so a reader travels in three steps:
// connect lets go of it (no thread), the worker takes it in before the loop
// runs, and hands it back to its home thread when the loop ends, however it
// ends. It is thus at home, and connect can move it again, whenever its
// worker is not running; and between connect and the loop a failed start
// can take it back. Receivers that Qt's binding serves in the reader's own
// thread (plain Python callables) get every connection's frames there.
void move_reader(nb::handle reader, nb::handle thread) {
    if (!pg::truthy(reader.attr("moveToThread")(thread)))
        pg::raise(PyExc_RuntimeError, "Qt refused to move the reader to its thread");
}

// The reader handed back to the thread it came from, from the worker (Qt lets
// an object be pushed out of the thread it lives in). An error is reported as
// unraisable: the loop's own end goes on.
void go_home(Link& link) {
    nb::object reader = link.reader();
    if (reader.is_none() || link.gone) return;
    try {
        move_reader(reader, link.home);
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        e.discard_as_unraisable(reader);
    }
}

// The worker's body: the reader taken into the worker thread, its loop, the
// reader handed back home. A reader already gone, or whose Qt object is being
// destroyed, is not touched.
void run_worker(Link& link, nb::handle own_loop) {
    bool own = true;
    {
        nb::object reader = link.reader();
        if (!reader.is_none() && !link.gone) {
            move_reader(reader, link.thread.attr("currentThread")());
            nb::object loop = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(reader.ptr()))), "loop");
            own = loop.is(own_loop);
        }
    }
    try {
        if (own) {
            read_passes(link.reader, &link);
        } else {
            // A subclass's own loop is the body; it holds its reader while it runs.
            nb::object reader = link.reader();
            if (!reader.is_none()) reader.attr("loop")();
        }
    } catch (const std::exception&) {
        go_home(link);
        throw;
    }
    go_home(link);
}

bool reader_connect(nb::handle m, nb::handle self, nb::handle port, nb::handle baud, nb::handle own_loop) {
    // One reader serves one connection at a time: a second connect while its
    // worker runs would reopen the port under the running loop, so it is refused.
    nb::object running = self.attr("th");
    if (!running.is_none() && nb::cast<bool>(running.attr("isRunning")())) return false;
    release_ended();
    // The reader is moved to its worker from the thread it lives in; Qt allows
    // no other, so the call is refused before anything opens.
    nb::object home = self.attr("thread")();
    if (home.is_none() || !home.is(home.attr("currentThread")()))
        pg::raise(PyExc_RuntimeError, "CH340.connect must be called in the thread the reader lives in");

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
    // From here a failure (a reader whose Qt object Qt has destroyed, say)
    // closes the port and leaves the reader as it was before the call, in its
    // own thread.
    nb::object held_ser = self.attr("ser"), held_run = self.attr("run");
    const bool was_live = is_live(self);
    nb::object thread, on_end;
    bool let_go = false;
    try {
        self.attr("ser") = ser;
        add_live(self);
        self.attr("run") = true;
        thread = qt_thread(m)();
        self.attr("th") = thread;

        auto link = std::make_shared<Link>();
        link->reader = nb::module_::import_("weakref").attr("ref")(self);
        link->thread = thread;
        link->home = home;
        link->port = ser;
        // The worker's body, run in the worker thread by `started`. It holds
        // the link only weakly until it runs (the thread's own connection
        // keeps it), or thread and link would keep each other alive.
        std::weak_ptr<Link> weak_link = link;
        nb::object own = nb::borrow(own_loop);
        nb::object body = nb::cpp_function(pg::exit_safe([weak_link, own]() {
            if (std::shared_ptr<Link> held = weak_link.lock()) run_worker(*held, own);
        }));
        nb::object direct = direct_connection(m);
        thread.attr("started").attr("connect")(body, direct);
        anchor(m, thread);
        nb::object end = nb::cpp_function(pg::exit_safe([link](nb::args) { end_link(*link); }));
        self.attr("destroyed").attr("connect")(end, direct);
        on_end = end;
        // Last, after every step that can fail: let go of the reader for the
        // worker to take in, and start the worker.
        move_reader(self, nb::none());
        let_go = true;
        thread.attr("start")();
    } catch (...) {
        undo_quietly(self, [&] { close_port(ser); });
        if (let_go) undo_quietly(self, [&] { move_reader(self, home); });
        if (on_end.is_valid()) undo_quietly(self, [&] { self.attr("destroyed").attr("disconnect")(on_end); });
        if (thread.is_valid()) undo_quietly(self, [&] { release(thread); });
        if (!was_live) undo_quietly(self, [&] { drop_live(self); });
        undo_quietly(self, [&] { self.attr("ser") = held_ser; });
        undo_quietly(self, [&] { self.attr("run") = held_run; });
        undo_quietly(self, [&] { self.attr("th") = running; });
        throw;
    }
    // The end handler of the connection before this one (its thread has
    // ended) gives way to this one's.
    nb::object previous = last_end(self);
    if (!previous.is_none()) undo_quietly(self, [&] { self.attr("destroyed").attr("disconnect")(previous); });
    set_last_end(self, on_end);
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

    // The reader's methods that bear the name of a QObject attribute.
    nb::object qobject = pg::lookup(m, "QtCore").attr("QObject");
    std::vector<std::string> shadowing;
    for (auto [key, value] : members) {
        std::string name = nb::cast<std::string>(key);
        if (name.rfind("__", 0) != 0 && pg::has_attr(qobject, name.c_str())) shadowing.push_back(name);
    }
    members["__init_subclass__"] = pg::class_method(nb::cpp_function(
        pg::exit_safe([shadowing](nb::handle cls, nb::kwargs kwargs) { complete_subclass(cls, kwargs, shadowing); }),
        nb::name("__init_subclass__"), "Gives a subclass the reader's connect and disconnect, unless it has its own."));
}

void reader_class_made(nb::handle reader_class) {
    g_reader_class = nb::module_::import_("weakref").attr("ref")(reader_class).release().ptr();
}

}  // namespace hand::sensor::tactile_array
