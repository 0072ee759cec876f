// tavuhand/motor/connection.cpp: Motor's construction, connecting and
// disconnecting over a serial port or the CAN FD bridge, starting and stopping
// the send and receive workers, and their brief join at interpreter exit.
#include "motor.hpp"
#include "pyglue/finite.hpp"
#include "pyglue/ports.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <optional>

#include "motorbus/frame.hpp"

namespace hand::tavuhand::motor {

namespace {

namespace mb = hand::motorbus;
using namespace nb::literals;
using pg::truthy;

using shared::Worker;
using shared::previous_workers_ended;
using shared::wait_for_worker;
using shared::workers_serve;

// ---------------------------------------------------------------------------
// Interpreter exit. Workers are daemon threads whose loops end once the
// package's exit flag is up; this module's exit step then writes the
// emergency stops still pending and gives running workers a moment to
// return, so that none of them is inside the module's code when the runtime
// finalizes.
PyObject* g_live_motors = nullptr;  // weakref.WeakSet of motors whose workers were started

// The exit step's bound for the pending stops, counted from its start. A send
// worker woken by the exit flag writes the stops it has after what is left
// of its pause, at most kStopSpacing (0.5 s, workers.cpp), then ends: it is
// waited for kExitWorkerWait. The stops it left (accepted after its last
// look) are written by the main thread after at most that much pause again
// and the write itself, a serial frame's at most about 0.26 s (three tries
// with a 50 ms write time-out, 20 and 40 ms apart): another second.
constexpr double kExitWorkerWait = 1.0;
constexpr double kExitStopsBound = 2.0;
// Then the receive workers get this long to return: the whole step ends
// within 2.5 s.
constexpr double kExitReceiveWait = 0.5;

// The exit step's pieces that run Python code. Any of them can be cut by what
// a signal handler raises (a SIGTERM handler's SystemExit,
// _thread.interrupt_main()), on any Python call: the first interrupt or exit
// request is kept, to be raised once the step is done (the process is ending
// either way), and the piece is run again while its deadline has time left.
// An ordinary error is reported as unraisable and ends that piece's tries: it
// would only come again.
class ExitStep {
public:
    enum class Outcome { done, cut, failed };

    Outcome run(const std::function<void()>& piece) {
        try {
            piece();
            return Outcome::done;
        } catch (nb::python_error& e) {
            if (pg::ordinary(e)) {
                e.discard_as_unraisable(nb::str("hand.tavuhand.motor exit step"));
                return Outcome::failed;
            }
            if (!first_) first_.emplace(std::move(e));
            return Outcome::cut;
        }
    }

    // Runs `piece` until it runs whole or fails, or `until` expires.
    bool retry(const pg::Deadline& until, const std::function<void()>& piece) {
        for (;;) {
            Outcome outcome = run(piece);
            if (outcome != Outcome::cut) return outcome == Outcome::done;
            if (until.expired()) return false;
        }
    }

    void raise_first() {
        if (first_) throw std::move(*first_);
    }

private:
    std::optional<nb::python_error> first_;
};

// Waits for a motor's worker until it has ended or `until` expires.
void wait_for_worker(ExitStep& step, nb::handle motor, Worker role, const pg::Deadline& until) {
    step.retry(until, [&] { wait_for_worker(motor, role, until.time_left().value_or(0.0)); });
}

// Writes a motor's stops still pending on the main thread, after its send
// worker had its bound to write them (it ended, or it is stuck in a lock or a
// log line): again while an exception cuts the write and `stops_by` has time.
void settle_pending_stops(ExitStep& step, nb::handle motor, const pg::Deadline& stops_by) {
    step.retry(stops_by, [&] { shared::serve_pending_stops(motor); });
}

void on_interpreter_exit() {
    const pg::Deadline worker_by(kExitWorkerWait), stops_by(kExitStopsBound);
    // The exit flag is up: a send worker in its pause wakes to it, writes the
    // emergency stops still pending, if any, and ends.
    shared::wake_send_workers();
    if (!g_live_motors) return;
    ExitStep step;
    nb::list motors;
    if (!step.retry(stops_by, [&] { motors = pg::to_list(nb::handle(g_live_motors)); })) {
        step.raise_first();
        return;
    }
    for (nb::handle motor : motors) wait_for_worker(step, motor, Worker::send, worker_by);
    // A stop accepted after its link's worker had ended is written here, on
    // the main thread; from now on emergency_stop() refuses, so that no stop
    // is accepted that the process's end would leave unwritten.
    for (nb::handle motor : motors) step.run([&] { shared::close_to_stops(motor); });
    for (nb::handle motor : motors) settle_pending_stops(step, motor, stops_by);
    const pg::Deadline receive_by(kExitReceiveWait);
    for (nb::handle motor : motors) wait_for_worker(step, motor, Worker::receive, receive_by);
    step.raise_first();
}

// ---------------------------------------------------------------------------
// A link cut by an exception.

// What the link lets go of (a closed port, the threads of ended workers) is
// never dropped on the main thread, and a port whose close an exception cut
// is never closed again (pyglue/ports.hpp): the receive worker drops what is
// left behind (workers.cpp).

// The serial port (if any) is taken off the link and left behind.
void set_port_aside(nb::handle self) { pg::set_aside(self, "serial"); }

// The serial port (if any) is taken off the link and closed.
void close_port(nb::handle self) {
    nb::object port = pg::set_aside(self, "serial");
    if (!port.is_none() && truthy(port.attr("is_open"))) pg::close_port(port);
}

// Opens the link's serial port (a construction cut by an exception is let go
// of as pyglue/ports.hpp says).
nb::object open_serial(nb::handle self) {
    nb::dict options;
    options["port"] = self.attr("port");
    options["baudrate"] = self.attr("baudrate");
    options["timeout"] = 0.05;
    options["write_timeout"] = 0.05;
    return pg::open_port(self, shared::module().attr("serial").attr("Serial"), options);
}

// The link is closed to stops and marked not connected: emergency_stop()
// raises RuntimeError. Runs no Python.
void mark_unlinked(nb::handle self) {
    shared::close_to_stops(self);
    self.attr("connected") = false;
}

// How long a link cut by an exception waits for its send worker to write the
// stops it has: what is left of its pause before them, at most 0.5 s, and the
// write.
constexpr double kCutWorkerWait = 1.0;

// Where a connect() or disconnect() that an exception leaves ends: no link.
// The workers are told to end; the stops accepted before are written once, by
// the send worker (waited for, while the link still counts as connected, so
// that its write goes out) and then by this thread; then the link is closed
// to stops and marked not connected. An exception that cuts the write goes on
// instead of the first one, and the link is marked so all the same; the stops
// it kept from the wire wait for the next disconnect() or the exit step.
void drop_link(nb::handle self) {
    self.attr("running") = false;
    shared::wake_send_workers();
    try {
        pg::HeldInterrupts held;
        if (shared::stop_pending(self)) wait_for_worker(self, Worker::send, kCutWorkerWait);
        shared::close_to_stops(self);
        shared::serve_pending_stops(self);
    } catch (...) {
        mark_unlinked(self);
        throw;
    }
    mark_unlinked(self);
}

// ---------------------------------------------------------------------------
// Construction and connection.

constexpr const char* kWorkersLinger = "上一次连接的通信线程仍未结束";

void motor_init(nb::handle self, nb::handle port, nb::handle baudrate, nb::kwargs options) {
    pg::text(port, "port");
    std::int64_t baud = pg::integer(baudrate, "baudrate");
    auto option = [&](const char* name, nb::object fallback) -> nb::object {
        return options.contains(name) ? nb::borrow(options[name]) : fallback;
    };
    // The pause after every frame: a number of seconds that ends, neither NaN
    // (it would fail each command after its frame had gone out) nor endless
    // (the send worker would never send again).
    nb::object interval = option("send_interval", nb::float_(0.003));
    pg::finite_seconds(interval, "send_interval");
    nb::handle m = shared::module();

    self.attr("port") = port;
    self.attr("baudrate") = nb::int_(baud);
    self.attr("serial") = nb::none();
    // What the link has let go of, until a worker drops it (leave_behind).
    self.attr("_left_behind") = nb::list();
    self.attr("connected") = false;
    self.attr("lock") = nb::module_::import_("threading").attr("Lock")();
    // The command queue's gate and the emergency stops' lane (stop_lane.cpp).
    self.attr("_queue_gate") = nb::module_::import_("threading").attr("Lock")();
    self.attr("_stop_lane") = shared::new_stop_lane();
    // Held by connect() and disconnect() for their whole run, so that one
    // thread's disconnect() never closes the port another's connect() opened
    // meanwhile. Reentrant: a signal handler may disconnect inside connect().
    self.attr("_link_lock") = nb::module_::import_("threading").attr("RLock")();

    nb::object use_slcan = option("use_slcan", nb::bool_(false));
    self.attr("use_slcan") = use_slcan;
    self.attr("can_bridge") = nb::none();
    if (truthy(use_slcan)) {
        if (!truthy(m.attr("_CAN_BRIDGE_AVAILABLE")))
            pg::raise(PyExc_ImportError, "SLCAN 模式需要 can_utils.can_bridge，请确保已安装 python-can");
        self.attr("slcan_channel") = option("slcan_channel", nb::borrow(port));
        self.attr("slcan_tty_baudrate") = option("slcan_tty_baudrate", nb::int_(921600));
        self.attr("slcan_arbitration_bitrate") = option("slcan_arbitration_bitrate", nb::int_(1000000));
        self.attr("slcan_data_bitrate") = option("slcan_data_bitrate", nb::int_(2000000));
        self.attr("slcan_backend") = option("slcan_backend", nb::str("native"));
        self.attr("can_bridge") = m.attr("CANBridge")(
            "box_type"_a = m.attr("CAN_BOX_TYPE").attr("SLCAN"), "channel"_a = self.attr("slcan_channel"),
            "tty_baudrate"_a = self.attr("slcan_tty_baudrate"),
            "arbitration_bitrate"_a = self.attr("slcan_arbitration_bitrate"),
            "data_bitrate"_a = self.attr("slcan_data_bitrate"), "canfd_mode"_a = true,
            "enable_feedback"_a = false, "slcan_backend"_a = self.attr("slcan_backend"));
    }

    nb::object queue_class = nb::module_::import_("queue").attr("Queue");
    self.attr("command_queue") = queue_class();
    self.attr("response_queue") = queue_class();
    self.attr("send_thread") = nb::none();
    self.attr("receive_thread") = nb::none();
    self.attr("running") = false;

    self.attr("send_interval") = interval;
    nb::object millis = nb::str("{:.2f}").attr("format")(interval * nb::int_(1000));
    shared::logger().info("Motor 初始化 - 发送间隔: " + pg::str_of(interval) + "s (" +
                          pg::str_of(millis) + "ms)");

    self.attr("command_counter") = 0;
    self.attr("response_callbacks") = nb::dict();
    self.attr("receive_buffer") = nb::bytearray();
    self.attr("buffer_lock") = nb::module_::import_("threading").attr("Lock")();
    std::int64_t cap = pg::integer(option("max_receive_buffer_size", nb::int_(1024)), "max_receive_buffer_size");
    self.attr("max_receive_buffer_size") = std::max<std::int64_t>(256, cap);
    self.attr("receive_buffer_trim_interval") =
        pg::seconds(option("receive_buffer_trim_interval", nb::float_(5.0)), "receive_buffer_trim_interval");
    std::int64_t preview =
        pg::integer(option("receive_buffer_debug_preview", nb::int_(64)), "receive_buffer_debug_preview");
    self.attr("_receive_buffer_debug_preview") = std::max<std::int64_t>(8, preview);
    self.attr("_last_receive_buffer_trim_ts") = 0.0;
    // Every command's executor reads it as a whole number: NaN, infinity,
    // None or a text would fail each of them, the emergency stop's too, long
    // after the call returned.
    self.attr("motor_count") = nb::int_(pg::finite_integer(option("motor_count", nb::int_(15)), "motor_count"));

    nb::list table;
    for (std::uint16_t entry : mb::make_crc16_table()) table.append(entry);
    self.attr("crc16_table") = table;
}

bool connect(nb::handle self) {
    nb::handle m = shared::module();
    pg::Logger log = shared::logger();
    pg::HeldLock link(self.attr("_link_lock"));
    try {
        // A worker of an earlier connection must end before a new pair
        // starts, or two pairs would share the link.
        if (!workers_serve(self)) {
            if (!previous_workers_ended(self)) {
                log.info(std::string("连接失败: ") + kWorkersLinger);
                self.attr("connected") = false;
                return false;
            }
            // Stop requests wait for the new workers.
            shared::close_to_stops(self);
        }
        // From the port's change on, the link is whole or there is none: cut
        // anywhere, or failing, it is dropped.
        try {
            if (truthy(self.attr("use_slcan"))) {
                self.attr("can_bridge").attr("connect")();
                set_port_aside(self);
            } else {
                // Reconnecting while connected: let go of the open port first.
                close_port(self);
                self.attr("serial") = open_serial(self);
                self.attr("can_bridge") = nb::none();
            }
            // A Ctrl-C here waits until the workers have started: a thread
            // start cut half-way would leave a worker that no one knows of.
            pg::HeldInterrupts held;
            self.attr("clear_receive_buffer")();
            // Connected before the workers start: the send worker writes only
            // on a connected link, and the commands queued for this
            // connection go out as soon as it runs.
            self.attr("connected") = true;
            self.attr("_start_communication_threads")();
            // The workers run and the exit step knows the link: stops are
            // accepted from now on, each with its writer. No Python runs
            // after this.
            shared::open_to_stops(self);
            return true;
        } catch (...) {
            drop_link(self);
            throw;
        }
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        std::string text = pg::error_text(e);
        if (truthy(m.attr("_CAN_BRIDGE_AVAILABLE")) && e.matches(m.attr("CANConnectionError"))) {
            log.info("SLCAN 连接失败: " + text);
            self.attr("connected") = false;
            return false;
        }
        log.info("连接失败: " + text);
        self.attr("connected") = false;
        // A port opened before the failure (the serial port, or the SLCAN
        // bridge's) is closed before the call returns.
        try {
            nb::object bridge = self.attr("can_bridge");
            if (truthy(self.attr("use_slcan")) && !bridge.is_none()) bridge.attr("close")();
            else close_port(self);
        } catch (nb::python_error& closing) {
            if (!pg::ordinary(closing)) throw;
            closing.discard_as_unraisable(nb::str("hand.tavuhand.motor.Motor.connect"));
        }
        return false;
    }
}

// Closes the link's bridge or serial port. A send worker that still runs (the
// wait for it was cut) is between frames when it happens: the close takes the
// write lock for up to a second, and closes all the same when an exit request
// or interrupt cuts that wait. A bridge's close that one cuts is tried once
// more (the engines' own steps may be repeated); a serial port's is not, as
// pyglue/ports.hpp says. What cut it comes out afterwards. What the close
// logs fails nothing.
void close_link(nb::handle self) {
    auto close = [&] {
        nb::object bridge = self.attr("can_bridge");
        if (truthy(self.attr("use_slcan")) && !bridge.is_none()) {
            try {
                bridge.attr("close")();
            } catch (nb::python_error& e) {
                if (!pg::ordinary(e)) throw;
                const std::string text = pg::error_text(e);
                pg::line_after_write("hand.tavuhand.motor.Motor.disconnect", [&] {
                    shared::logger().warning("关闭 SLCAN 连接时出错: " + text);
                });
            }
        } else {
            close_port(self);
        }
        set_port_aside(self);
    };
    nb::object write_lock = self.attr("lock");
    std::optional<nb::python_error> cut;
    bool locked = false;
    try {
        locked = shared::worker_running(self, Worker::send) &&
                 truthy(pg::call_waiting(write_lock.attr("acquire"), nb::make_tuple(true, pg::kHoldBound)));
    } catch (nb::python_error& e) {
        if (pg::ordinary(e)) throw;
        cut.emplace(std::move(e));  // closed without the lock
    }
    try {
        close();
    } catch (nb::python_error& e) {
        if (pg::ordinary(e)) {
            if (locked) write_lock.attr("release")();
            if (!cut) throw;
            // The exit request that cut the wait for the lock comes out.
            e.discard_as_unraisable(nb::str("hand.tavuhand.motor.Motor.disconnect"));
            throw std::move(*cut);
        }
        if (!cut) cut.emplace(std::move(e));
        try {
            close();
        } catch (nb::python_error&) {  // the first request is the one that comes out
        }
    }
    if (locked) write_lock.attr("release")();
    if (cut) throw std::move(*cut);
}

// Every emergency stop accepted before the port closes is written before it
// closes: by the send worker while it runs, then by this thread (in
// _stop_communication_threads while it waits for the receive worker, and
// here once the link is closed to further stops). The port or bridge is
// closed whatever comes out of the steps before (the lines they log fail
// nothing; an exit request or interrupt comes out of the call after the
// close). Cut before the close, it leaves no link (drop_link): the stops
// accepted before are still written, here or by the next disconnect() or the
// exit step.
void disconnect(nb::handle self) {
    pg::HeldLock link(self.attr("_link_lock"));
    // What comes out once the link is closed: the first exit request or
    // interrupt, else the first error; an error it displaces or that comes
    // after it is reported unraisable.
    std::optional<nb::python_error> first;
    auto keep = [&](nb::python_error& e) {
        const nb::str where("hand.tavuhand.motor.Motor.disconnect");
        const bool request = !pg::ordinary(e);
        if (first && (!request || !pg::ordinary(*first))) {
            if (!request) e.discard_as_unraisable(where);
            return;
        }
        if (first) first->discard_as_unraisable(where);
        first.emplace(std::move(e));
    };
    try {
        try {
            self.attr("_stop_communication_threads")();
        } catch (nb::python_error& e) {
            keep(e);
        }
        {
            // From here to the end a Ctrl-C waits: the pending stops are
            // written and the port is closed whole. What the handlers of
            // signals that came before raise as the hold begins (a Ctrl-C
            // passed on at the end of a line just logged) comes out after
            // the close too.
            std::optional<pg::HeldInterrupts> held;
            for (const pg::Deadline hold_by(pg::kHoldBound); !held;) {
                try {
                    held.emplace();
                } catch (nb::python_error& e) {
                    keep(e);
                    if (hold_by.expired()) break;
                }
            }
            // Written before the close: a write that an exit request cut is
            // done again while the bound has time.
            const pg::Deadline stops_by(pg::kHoldBound);
            for (bool dropped = false;;) {
                try {
                    if (first && !dropped) {
                        dropped = true;
                        drop_link(self);
                    } else {
                        shared::close_to_stops(self);
                        shared::serve_pending_stops(self);
                    }
                    break;
                } catch (nb::python_error& e) {
                    const bool again = !pg::ordinary(e) && !stops_by.expired();
                    keep(e);
                    if (!again) break;
                }
            }
            try {
                close_link(self);
            } catch (nb::python_error& e) {
                keep(e);  // a close that failed hides no exit request
            }
        }
    } catch (...) {
        drop_link(self);
        throw;
    }
    if (first) {
        mark_unlinked(self);
        throw std::move(*first);
    }
    self.attr("connected") = false;
}

void start_communication_threads(nb::handle self) {
    if (workers_serve(self)) return;
    if (!previous_workers_ended(self)) pg::raise(PyExc_RuntimeError, kWorkersLinger);
    // Known to the exit step before a worker runs.
    if (g_live_motors) nb::handle(g_live_motors).attr("add")(self);
    for (const char* name : {"send_thread", "receive_thread"}) {
        nb::object ended = self.attr(name);
        if (!ended.is_none()) pg::leave_behind(self, ended);
    }
    self.attr("running") = true;
    shared::start_worker(self, Worker::send, "send_thread", "_send_worker");
    shared::start_worker(self, Worker::receive, "receive_thread", "_receive_worker");
    shared::logger().info("通信线程已启动");
}

// How often the wait for the receive worker looks for a stop to write.
constexpr double kStopWatch = 0.01;

void stop_communication_threads(nb::handle self) {
    self.attr("running") = false;
    // The send worker ends its pause now instead of sleeping it out; an
    // emergency stop requested before this still goes out first (workers.cpp).
    shared::wake_send_workers();
    wait_for_worker(self, Worker::send, 1.0);
    // Over SLCAN the receive worker waits in the bridge's receive() until the
    // bridge closes, so this wait takes its whole second. An emergency stop
    // requested meanwhile (from another thread, or a signal handler on this
    // one) has no send worker left to write it: this thread writes it.
    // A receive worker that ends at once (a serial line's) leaves those stops
    // to disconnect()'s own write, one pause later, not two.
    // Called on the receive worker itself (a response callback), there is
    // nothing to wait for: it ends once the callback returns.
    pg::Deadline end(shared::is_worker_thread(self, Worker::receive) ? 0.0 : 1.0);
    while (!end.expired() &&
           !wait_for_worker(self, Worker::receive, std::min(kStopWatch, end.time_left().value_or(0.0))))
        shared::serve_pending_stops(self);
    // A send worker still running is stuck (in a console that blocks, or a
    // queue's lock): the stops it has not written go out before this
    // thread's own line, which that console would hold too.
    if (shared::worker_running(self, Worker::send)) shared::serve_pending_stops(self);
    pg::line_after_write("hand.tavuhand.motor.Motor._stop_communication_threads",
                         [] { shared::logger().info("通信线程已停止"); });
}

}  // namespace

void add_connection_members(nb::dict& members) {
    members["__init__"] = pg::method(&motor_init, "__init__", pg::arg_default("port", "COM4"),
                                     pg::arg_default("baudrate", 256000), nb::arg("options"));
    members["connect"] = pg::method(&connect, "connect");
    members["disconnect"] = pg::method(&disconnect, "disconnect");
    members["_start_communication_threads"] =
        pg::method(&start_communication_threads, "_start_communication_threads");
    members["_stop_communication_threads"] = pg::method(&stop_communication_threads, "_stop_communication_threads");

    g_live_motors = nb::module_::import_("weakref").attr("WeakSet")().release().ptr();
    pg::on_exit(nb::cpp_function(&on_interpreter_exit));
}

}  // namespace hand::tavuhand::motor
