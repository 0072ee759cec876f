// tavuhand/motor/connection.cpp: Motor's construction, connecting and
// disconnecting over a serial port or the CAN FD bridge, starting and stopping
// the send and receive workers, and their brief join at interpreter exit.
#include "motor.hpp"
#include "pyglue/finite.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <optional>

#include "motorbus/frame.hpp"

namespace hand::tavuhand::motor {

namespace {

namespace mb = hand::motorbus;
using namespace nb::literals;
using pg::truthy;

constexpr const char* kWorkers[] = {"send_thread", "receive_thread"};

// Joins a worker thread attribute of a motor (None or a threading.Thread) for
// at most `seconds`; true when no thread is left running.
bool join_worker(nb::handle motor, const char* name, double seconds) {
    nb::object thread = pg::attr_or(motor, name, nb::none());
    auto alive = [&] { return !thread.is_none() && truthy(thread.attr("is_alive")()); };
    if (alive()) thread.attr("join")(seconds);
    return !alive();
}

// ---------------------------------------------------------------------------
// Interpreter exit. Workers are daemon threads whose loops end once the
// package's exit flag is up; this module's exit step then gives running
// workers a moment to return, so that none of them is inside the module's code
// when the runtime finalizes.
PyObject* g_live_motors = nullptr;  // weakref.WeakSet of motors whose workers were started

// How often the exit step tries to write a motor's pending stops when
// exceptions (a SIGTERM handler's SystemExit, _thread.interrupt_main()) keep
// cutting the write.
constexpr int kExitStopTries = 3;

void on_interpreter_exit() {
    // The exit flag is up: a send worker in its pause wakes to it, writes the
    // emergency stop still pending, if any, and ends.
    shared::wake_send_workers();
    if (!g_live_motors) return;
    // The first interrupt or exit request that comes meanwhile goes on once
    // the stops are written: the process is ending either way.
    std::optional<nb::python_error> first;
    auto keep = [&](nb::python_error& e) {
        if (pg::ordinary(e)) e.discard_as_unraisable(nb::str("hand.tavuhand.motor exit step"));
        else if (!first) first.emplace(std::move(e));
    };
    try {
        pg::join_workers(g_live_motors, {"send_thread"}, 1.0);
    } catch (nb::python_error& e) {
        keep(e);
    }
    // A stop accepted after its link's worker had ended is written here, on
    // the main thread; from now on emergency_stop() refuses, so that no stop
    // is accepted that the process's end would leave unwritten.
    nb::list motors = pg::to_list(nb::handle(g_live_motors));
    for (nb::handle motor : motors) {
        shared::close_to_stops(motor);
        for (int attempt = 0; attempt < kExitStopTries; ++attempt) {
            try {
                shared::serve_pending_stops(motor, true);
                break;
            } catch (nb::python_error& e) {
                keep(e);
            }
        }
    }
    try {
        pg::join_workers(g_live_motors, {"receive_thread"}, 0.5);
    } catch (nb::python_error& e) {
        keep(e);
    }
    if (first) throw std::move(*first);
}

// ---------------------------------------------------------------------------
// Construction and connection.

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
        // A worker of an earlier connection that outlived its join must end
        // before a new pair starts, or two pairs would share the link.
        if (!truthy(self.attr("running"))) {
            for (const char* name : kWorkers) {
                if (!join_worker(self, name, 1.0)) {
                    log.info("连接失败: 上一次连接的通信线程仍未结束");
                    self.attr("connected") = false;
                    return false;
                }
            }
        }
        if (truthy(self.attr("use_slcan"))) {
            self.attr("can_bridge").attr("connect")();
            self.attr("serial") = nb::none();
        } else {
            // Reconnecting while connected: let go of the open port first.
            nb::object old = self.attr("serial");
            if (!old.is_none()) {
                self.attr("serial") = nb::none();
                if (truthy(old.attr("is_open"))) old.attr("close")();
            }
            nb::object serial_class = m.attr("serial").attr("Serial");
            self.attr("serial") = serial_class("port"_a = self.attr("port"), "baudrate"_a = self.attr("baudrate"),
                                               "timeout"_a = 0.05, "write_timeout"_a = 0.05);
            self.attr("can_bridge") = nb::none();
        }
        // From the first stop it accepts, the link has its workers and is
        // known to the exit step: a Ctrl-C here waits until both are so.
        pg::HeldInterrupts held;
        shared::open_to_stops(self);
        self.attr("connected") = true;
        self.attr("clear_receive_buffer")();
        self.attr("_start_communication_threads")();
        return true;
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
        self.attr("serial") = nb::none();
        return false;
    }
}

// Every emergency stop accepted before the port closes is written before it
// closes: by the send worker while it runs, then by this thread (in
// _stop_communication_threads while it waits for the receive worker, and
// here once the link is closed to further stops).
void disconnect(nb::handle self) {
    pg::HeldLock link(self.attr("_link_lock"));
    self.attr("_stop_communication_threads")();
    // From here to the end a Ctrl-C waits: the pending stops are written and
    // the port is closed whole, or not at all (a second disconnect() then
    // does it).
    pg::HeldInterrupts held;
    shared::close_to_stops(self);
    shared::serve_pending_stops(self, true);
    nb::object bridge = self.attr("can_bridge");
    if (truthy(self.attr("use_slcan")) && !bridge.is_none()) {
        try {
            bridge.attr("close")();
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            shared::logger().warning("关闭 SLCAN 连接时出错: " + pg::error_text(e));
        }
    } else {
        nb::object port = self.attr("serial");
        if (!port.is_none() && truthy(port.attr("is_open"))) port.attr("close")();
    }
    self.attr("serial") = nb::none();
    self.attr("connected") = false;
}

void start_communication_threads(nb::handle self) {
    if (truthy(self.attr("running"))) return;
    self.attr("running") = true;
    nb::object motor = nb::borrow(self);
    self.attr("send_thread") = pg::start_daemon_thread([motor]() { motor.attr("_send_worker")(); });
    self.attr("receive_thread") = pg::start_daemon_thread([motor]() { motor.attr("_receive_worker")(); });
    if (g_live_motors) nb::handle(g_live_motors).attr("add")(self);
    shared::logger().info("通信线程已启动");
}

// How often the wait for the receive worker looks for a stop to write.
constexpr double kStopWatch = 0.01;

void stop_communication_threads(nb::handle self) {
    self.attr("running") = false;
    // The send worker ends its pause now instead of sleeping it out; an
    // emergency stop requested before this still goes out first (workers.cpp).
    shared::wake_send_workers();
    join_worker(self, "send_thread", 1.0);
    // Over SLCAN the receive worker waits in the bridge's receive() until the
    // bridge closes, so this wait takes its whole second. An emergency stop
    // requested meanwhile (from another thread, or a signal handler on this
    // one) has no send worker left to write it: this thread writes it.
    // A receive worker that ends at once (a serial line's) leaves those stops
    // to disconnect()'s own write, one pause later, not two.
    pg::Deadline end(1.0);
    while (!join_worker(self, "receive_thread", std::min(kStopWatch, end.time_left().value_or(0.0))) &&
           !end.expired())
        shared::serve_pending_stops(self, false);
    shared::logger().info("通信线程已停止");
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
