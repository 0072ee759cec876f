// tavuhand/motor/workers.cpp: Motor's frames and its two workers: frame build
// and CRC, the send worker with its command dispatch, the send routine with
// its pacing, and the receive worker that feeds the receive buffer.
//
// The workers are daemon threads started by connection.cpp; each loop ends
// when `running` drops or pyglue's exit flag rises (the send worker once it
// has written the emergency stops requested before), and a thread the runtime
// ends at exit parks in the method wrapper (pyglue::method).
#include "motor.hpp"
#include "python_values.hpp"
#include "pyglue/ports.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "motorbus/frame.hpp"

namespace hand::tavuhand::motor {

namespace {

namespace mb = hand::motorbus;
using namespace nb::literals;
using pg::truthy;
using shared::bytearray_span;
using shared::bytes_span;
using shared::to_bytes;

// ---------------------------------------------------------------------------
// Frames.

int calculate_crc(nb::handle, nb::handle data) {
    nb::bytes bytes = pg::byte_string(data, "data");
    return mb::crc16_ccitt_false(bytes_span(bytes));
}

nb::bytes build_frame(nb::handle, nb::handle can_id, nb::handle can_data) {
    std::int64_t id = -1;
    try {
        id = pg::integer(can_id, "can_id");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OverflowError)) throw;  // beyond 64 bits: out of range like any other
    }
    nb::bytes data = pg::byte_string(can_data, "can_data");
    // The identifier is packed as an unsigned 32-bit number; outside that range
    // the packing fails as struct does.
    if (id < 0 || id > 0xFFFFFFFFLL) shared::raise_struct_error("argument out of range");
    std::vector<std::uint8_t> frame = mb::build_frame(std::uint32_t(id), bytes_span(data));
    return to_bytes(frame);
}

// ---------------------------------------------------------------------------
// Send side.

// Executor of each command kind, in the order the dispatcher compares them.
struct Route {
    const char* kind;
    const char* executor;
};
constexpr Route kRoutes[] = {
    {"ENABLE_MOTOR", "_execute_enable_motor"},
    {"ENABLE_ALL_MOTORS", "_execute_enable_all_motors"},
    {"ENABLE_MOTORS_BROADCAST", "_execute_enable_motors_broadcast"},
    {"ENABLE_ALL_MOTORS_BROADCAST", "_execute_enable_all_motors_broadcast"},
    {"SET_MOTOR_ANGLE", "_execute_set_motor_angle"},
    {"GET_MOTOR_ANGLE", "_execute_get_motor_angle"},
    {"GET_MOTOR_STATUS", "_execute_get_motor_status"},
    {"GET_ALL_MOTOR_STATUS", "_execute_get_all_motor_status"},
    {"GET_ALL_MOTOR_ANGLE", "_execute_get_all_motor_angle"},
    {"JOG_MOTOR", "_execute_jog_motor"},
    {"EMERGENCY_STOP", "_execute_emergency_stop"},
    {"SET_MOTOR_ANGLES_BROADCAST", "_execute_set_motor_angles_broadcast"},
    {"SET_MOTOR_SPEEDS_BROADCAST", "_execute_set_motor_speeds_broadcast"},
    {"SET_MOTOR_CURRENTS_BROADCAST", "_execute_set_motor_currents_broadcast"},
    {"CONFIG_REBOOT", "_execute_config_set_command"},
    {"CONFIG_SET_ID", "_execute_config_set_command"},
    {"CONFIG_UPDATE_FIN_ZERO", "_execute_config_set_command"},
    {"CONFIG_UPDATE_ENC_ZERO", "_execute_config_set_command"},
    {"CONFIG_COMM_SILENT", "_execute_config_set_command"},
    {"CONFIG_CTRL_MODE_SW", "_execute_config_set_command"},
    {"CONFIG_SET_POS_KP", "_execute_config_set_command"},
    {"CONFIG_SET_POS_KD", "_execute_config_set_command"},
    {"CONFIG_SET_SPD_KP", "_execute_config_set_command"},
    {"CONFIG_SET_SPD_KI", "_execute_config_set_command"},
    {"CONFIG_WRITE_FLASH", "_execute_config_set_command"},
    {"CONFIG_READ_FLASH", "_execute_config_set_command"},
    {"CONFIG_BUAD_RATE", "_execute_config_set_command"},
    {"CONFIG_POS_LPF_LV", "_execute_config_set_command"},
    {"CONFIG_MAX_CUR", "_execute_config_set_command"},
    {"CONFIG_PROTECT_CUR_LIMIT", "_execute_config_set_command"},
    {"CONFIG_PROTECT_CUR_LV1", "_execute_config_set_command"},
    {"CONFIG_CUR_LV1_DELAY", "_execute_config_set_command"},
    {"CONFIG_RECV_CUR", "_execute_config_set_command"},
    {"CONFIG_CUR_RECV_WIN", "_execute_config_set_command"},
    {"CONFIG_COLD_TIME", "_execute_config_set_command"},
    {"CONFIG_PLUS_TIME", "_execute_config_set_command"},
    {"CONFIG_INFO_01_R", "_execute_config_get_command"},
    {"CONFIG_INFO_02_R", "_execute_config_get_command"},
    {"CONFIG_INFO_03_R", "_execute_config_get_command"},
    {"CONFIG_INFO_04_R", "_execute_config_get_command"},
    {"CONFIG_INFO_05_R", "_execute_config_get_command"},
    {"CONFIG_INFO_06_R", "_execute_config_get_command"},
};

// The command this thread is executing through the dispatcher: whose, and
// whether it is an emergency stop. The send routine refuses the frames of any
// other command while a stop is pending, so a command that was in progress
// when the stop came writes nothing more. It counts the frames the command
// has begun to write, and notes when it refused the first one because the
// send worker was told to end: such a command goes back on the queue.
struct Executing {
    PyObject* motor = nullptr;
    bool stop = false;
    std::uint64_t sequence = 0;  // the command's age (stop_lane.cpp); 0 unknown
    int frames = 0;
    bool held_back = false;
    bool cancelled = false;  // a frame was refused because a stop came
};
thread_local Executing t_executing;

class ExecutingScope {
public:
    ExecutingScope(nb::handle motor, bool stop, std::uint64_t sequence) : saved_(t_executing) {
        t_executing = {motor.ptr(), stop, sequence, 0, false, false};
    }
    ~ExecutingScope() { t_executing = saved_; }
    ExecutingScope(const ExecutingScope&) = delete;
    ExecutingScope& operator=(const ExecutingScope&) = delete;

private:
    Executing saved_;
};

// ---------------------------------------------------------------------------
// The send worker's end.
//
// disconnect() clears `running` and wakes the send worker's pause, and so does
// the interpreter's exit: the worker writes no further frame of the command in
// hand, and its pause ends at once, since no frame of this link follows it.
// An emergency stop requested before then is the exception: the worker writes
// it before it returns. The pause of the frame in progress then goes on, for
// at most kStopSpacing more, so that the stop keeps its distance from that
// frame and still goes out well within disconnect's one-second wait.
constexpr double kStopSpacing = 0.5;
constexpr const char* kWorkerEnding = "通信线程正在停止";

std::mutex g_pause_mutex;
std::condition_variable g_pause_wake;
std::atomic<std::uint64_t> g_pause_wakes{0};

// The motor whose send worker runs on this thread (null on other threads).
thread_local PyObject* t_send_worker_of = nullptr;

class SendWorkerScope {
public:
    explicit SendWorkerScope(nb::handle motor) : saved_(t_send_worker_of) { t_send_worker_of = motor.ptr(); }
    ~SendWorkerScope() { t_send_worker_of = saved_; }
    SendWorkerScope(const SendWorkerScope&) = delete;
    SendWorkerScope& operator=(const SendWorkerScope&) = delete;

private:
    PyObject* saved_;
};

bool is_send_worker_of(nb::handle self) { return t_send_worker_of == self.ptr(); }
bool writing_the_stop(nb::handle self) { return t_executing.motor == self.ptr() && t_executing.stop; }
bool told_to_end(nb::handle self) { return pg::exiting() || !truthy(self.attr("running")); }

void write_pending_stops(nb::handle self);

// Set while the send worker writes stops beside what it was doing (before a
// line after a write, between the slices of a response put). The stops so
// written log their own lines without writing further stops first, and leave
// the commands they cancelled to the next report (the next stop written, or
// the worker's next round): a watchdog that stops faster than frames go out
// never makes these writes nest.
thread_local bool t_writing_aside = false;

// The send worker's pause after a frame: `duration` seconds, cut as described
// above once the worker is told to end.
void worker_pause(nb::handle self, double duration) {
    pg::Deadline end(duration);
    bool ending = false;
    for (;;) {
        // Read before `running`, so that a wake given after that read ends the wait below.
        const std::uint64_t wakes = g_pause_wakes.load();
        if (!ending && told_to_end(self)) {
            ending = true;
            if (writing_the_stop(self) || !shared::stop_pending(self)) return;
            end = pg::Deadline(std::min(end.time_left().value_or(kStopSpacing), kStopSpacing));
        }
        if (end.expired()) return;
        pg::released([&] {
            std::unique_lock<std::mutex> hold(g_pause_mutex);
            while (!end.expired() && g_pause_wakes.load() == wakes && (ending || !pg::exiting())) {
                // In waits of at most an hour, so that a pause without end never overflows the clock.
                double left = std::min(end.time_left().value_or(3600.0), 3600.0);
                g_pause_wake.wait_for(hold, std::chrono::duration<double>(left));
            }
        });
    }
}

// Runs the executor of the command's kind; false for a kind without one.
bool dispatch(nb::handle self, nb::handle kinds, nb::handle kind, nb::handle command) {
    for (const Route& route : kRoutes) {
        int equal = PyObject_RichCompareBool(kind.ptr(), kinds.attr(route.kind).ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) {
            self.attr(route.executor)(command);
            return true;
        }
    }
    return false;
}

// A command the send worker took as it was told to end, and of which no frame
// has been written, is kept for the next connection: it goes back to the
// head of the queue, in its place, without an error response. One that has
// begun writes no further frame and fails as before.
//
// A command made before a stop that was accepted never runs: while the stop
// is pending, and after it went out, since it is older (stop_lane.cpp). An
// emergency stop logs its line once its broadcast is written: nothing the
// host controls (a logging handler, a console) comes before the stop's write.
//
// Once a command's outcome is settled, nothing after it fails the command:
// an emergency stop whose broadcast went out, and a command answered as
// cancelled, are settled. What raises after that (a log line of the stop's
// frame, its broadcast, its "执行命令" line, the count of the commands it
// cancelled, a logging filter or handler of the host's) is reported as
// unraisable, never answered as the command's failure. This is the one place
// that rule is kept, so that no line added on the stop's way falls outside it.
void execute_command(nb::handle self, nb::handle command) {
    pg::Logger log = shared::logger();
    const std::uint64_t frames_before = shared::frames_written_here();
    bool stop = false, answered = false;
    auto settled = [&] { return answered || (stop && shared::frames_written_here() != frames_before); };
    std::string line;
    try {
        nb::object kind = command.attr("type");
        nb::object kinds = shared::module().attr("CommandType");
        int is_stop = PyObject_RichCompareBool(kind.ptr(), kinds.attr("EMERGENCY_STOP").ptr(), Py_EQ);
        if (is_stop < 0) throw nb::python_error();
        stop = is_stop != 0;
        const std::uint64_t sequence = shared::sequence_of(command);
        // Cancelled before it runs: answered with the commands the stop took
        // off the queue, once its broadcast is out, and nothing is logged
        // before that.
        if (!stop && (shared::stop_pending(self) || shared::overtaken_by_stop(self, sequence))) {
            answered = true;
            shared::cancel_command(self, command);
            return;
        }
        if (!stop && is_send_worker_of(self) && told_to_end(self)) {
            shared::requeue_first(self, command);
            return;
        }
        line = "执行命令: " + pg::str_of(kind.attr("value"));
        if (!stop) log.info(line);
        ExecutingScope executing(self, stop, sequence);
        bool known = false;
        try {
            known = dispatch(self, kinds, kind, command);
        } catch (nb::python_error& e) {
            if (t_executing.cancelled && pg::ordinary(e)) {
                // A stop came while it was in progress: it wrote no further
                // frame, and is answered as the queued ones are.
                answered = true;
                shared::cancel_command(self, command);
                return;
            }
            if (!t_executing.held_back || !pg::ordinary(e)) throw;
            known = true;
        }
        if (t_executing.held_back) {
            shared::requeue_first(self, command);
            return;
        }
        if (!known) log.info("未知命令类型: " + pg::str_of(kind));
        // The stop's line follows its broadcast, and any stop that came since.
        if (stop) {
            shared::write_stops_aside(self);
            log.info(line);
        }
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        if (settled()) {
            e.discard_as_unraisable(nb::str("hand.tavuhand.motor line after a settled command"));
            return;
        }
        std::string text = pg::error_text(e);
        // A stop that came meanwhile goes out before the failure's lines.
        shared::write_stops_aside(self);
        if (stop) log.info(line);
        log.info("执行命令失败: " + text);
        if (!shared::put_error_response(self, text, command.attr("id"))) shared::report_given_up(1);
    }
}


// How long the send worker waits for work before it looks at its queue on its
// own: a host may put items there directly (a None ends the worker), and
// only the module's own submissions wake it.
constexpr double kIdlePoll = 0.1;

// Waits, with the GIL released, until a wake after `seen`, the interpreter's
// exit or `seconds`.
void wait_for_wake(std::uint64_t seen, double seconds) {
    pg::released([&] {
        std::unique_lock<std::mutex> hold(g_pause_mutex);
        g_pause_wake.wait_for(hold, std::chrono::duration<double>(seconds),
                              [&] { return g_pause_wakes.load() != seen || pg::exiting(); });
    });
}

// Writes the stops still pending on the calling thread, as the send worker
// would, in one broadcast that serves them all: every stop the lane holds is
// gathered onto one, without the queue or its gate, so that neither a lock
// left taken in the command queue nor a send worker stuck in it or in a log
// line keeps them from the wire; the queue is tidied of them only when that
// waits on nothing. The pause owed to the link's last frame is
// kept under the write lock (send_raw). An exception that cuts the run (a
// SystemExit, a KeyboardInterrupt not held back) before the broadcast leaves
// the stops waiting again, for the next disconnect() or the exit step.
void write_pending_stops(nb::handle self) {
    shared::take_queued_stops(self);
    nb::object stop = shared::gather_stops(self);
    if (!stop.is_valid()) return;
    SendWorkerScope as_worker(self);
    self.attr("_execute_command")(stop);
}

// The worker waits on the module's wake, not on the queue: a stop request
// wakes it without touching the queue (stop_lane.cpp). Told to end, it
// writes the emergency stops requested before, once (the stops requested
// after are written by disconnect() or the exit step), and returns true; the
// commands behind them stay queued for the next connection. The host's stop
// marker (None) ends it too: false.
bool serve_commands(nb::handle self) {
    for (;;) {
        try {
            // Commands cancelled by a stop that another writer wrote (a settle
            // that a queue's lock held up finished after it) are answered.
            if (shared::reports_owed(self) && !shared::stop_pending(self)) shared::report_cancelled(self);
            if (told_to_end(self)) {
                write_pending_stops(self);
                return true;
            }
            const std::uint64_t wakes = g_pause_wakes.load();
            nb::object item = shared::take_next_command(self);
            if (!item.is_valid()) {
                wait_for_wake(wakes, kIdlePoll);
                continue;
            }
            if (item.is_none()) return false;
            // A stop handed over with its riders and not written or answered
            // gives its riders back to the lane; left by an exception before
            // its write, it waits again itself too.
            try {
                self.attr("_execute_command")(item);
            } catch (...) {
                shared::release_in_hand(self, item, true);
                throw;
            }
            shared::release_in_hand(self, item, false);
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            shared::logger().error("发送线程错误: " + pg::error_text(e));
            if (told_to_end(self)) return true;
        }
    }
}

// The send worker ends though disconnect() did not end it (the host's stop
// marker, or an exit request a logging handler raised on this thread): the
// link goes down with it, so that no stop is accepted that no worker would
// write, and the stops accepted before are written now. What cuts this is
// dropped: the thread is ending either way, and the stops left wait for
// disconnect() or the exit step.
void unlink_without_worker(nb::handle self) noexcept {
    try {
        shared::close_to_stops(self);
        self.attr("running") = false;
        self.attr("connected") = false;
        write_pending_stops(self);
    } catch (const nb::python_error&) {
    } catch (const std::exception&) {
    }
}

void send_worker(nb::handle self) {
#if defined(__linux__)
    // The pause after each frame is a plain sleep; without the default 50 us
    // timer slack of this thread it ends closer to the send interval.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    SendWorkerScope worker(self);
    bool told = false;
    try {
        told = serve_commands(self);
    } catch (const nb::python_error&) {
        unlink_without_worker(self);
        throw;
    }
    if (!told) unlink_without_worker(self);
}

// The DEBUG line of a frame written.
void log_frame(const nb::bytes& frame) {
    pg::Logger log = shared::logger();
    if (log.enabled(pg::DEBUG)) log.debug("发送数据: " + pg::hex_dump(bytes_span(frame)));
}

// An error a signal made of a blocking call (EINTR): OSError or termios.error,
// whose first argument is the error number.
bool interrupted_call(const nb::python_error& e) {
    if (!pg::ordinary(e)) return false;
    nb::object args = pg::attr_or(e.value(), "args", nb::none());
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0) return false;
    PyObject* number = PyTuple_GET_ITEM(args.ptr(), 0);
    return PyLong_CheckExact(number) && PyLong_AsLong(number) == EINTR;
}

// Writes one frame to the serial port: up to three write-and-flush attempts,
// 20 ms and 40 ms apart, on port errors. The port's output buffer is never
// reset: whatever still waits there is earlier frames of our own (on a
// pseudo-terminal the flush returns before the far side has read them), and a
// reset would throw them away. A flush that a signal interrupts (a Ctrl-C
// held back while a stop is written) is simply done again: the frame went out.
void write_serial(nb::handle port, nb::handle frame) {
    if (port.is_none()) pg::raise(PyExc_RuntimeError, "串口未初始化");
    nb::object serial_error = shared::module().attr("serial").attr("SerialException");
    for (int attempt = 0;; ++attempt) {
        try {
            port.attr("write")(frame);
            for (;;) {
                try {
                    port.attr("flush")();
                    return;
                } catch (nb::python_error& e) {
                    if (!interrupted_call(e)) throw;
                }
            }
        } catch (nb::python_error& e) {
            bool port_error = e.matches(PyExc_OSError) || e.matches(serial_error);
            if (!port_error || attempt == 2) throw;
        }
        pg::sleep_released(0.02 * (attempt + 1));
    }
}

// What is left of the pause owed to the link's last frame before a stop's
// broadcast, counted from that frame's write and cut to kStopSpacing: a
// writer beside the send worker (disconnect(), the exit step) keeps the
// spacing the worker would. Looked at under the write lock.
double owed_before_stop(nb::handle self, nb::handle interval) {
    double spacing = 0.0;
    try {
        spacing = pg::seconds(interval, "send_interval");
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;  // a pause that is no number: none
    }
    return std::clamp(spacing, 0.0, kStopSpacing) - shared::since_last_frame(self);
}

void send_raw(nb::handle self, nb::handle frame_arg) {
    nb::bytes frame;
    if (PyBytes_CheckExact(frame_arg.ptr())) {
        frame = nb::borrow<nb::bytes>(frame_arg);
    } else if (PyByteArray_CheckExact(frame_arg.ptr())) {
        frame = to_bytes(bytearray_span(frame_arg));  // a private copy: the caller may change its array
    } else {
        pg::raise_type(frame_arg, "frame", "bytes or bytearray");
    }
    // A stop accepted is written on any open port: `connected` may have
    // turned false (a disconnect() cut by an exception) while a worker still
    // held it. Whether the port is there is the write's own question.
    const bool stop_frame = writing_the_stop(self);
    if (!stop_frame) shared::require_connected(self);
    const bool executing_here = t_executing.motor == self.ptr();
    // No log line runs under the write lock, so that a console that blocks
    // never holds it, and a frame is logged only once it went out: after the
    // lock, and after any stop that came meanwhile.

    std::optional<std::string> failure;
    {
        pg::HeldLock held(self.attr("lock"));
        // Under the link's write lock, in one step with the write: a command
        // in progress writes no further frame once a stop came (while it is
        // pending, and after it went out, since the command is older), and
        // no other writer's broadcast can come between this look and the frame.
        if (executing_here && !t_executing.stop &&
            (shared::stop_pending(self) || shared::overtaken_by_stop(self, t_executing.sequence))) {
            t_executing.cancelled = true;
            pg::raise(PyExc_RuntimeError, shared::kCancelledByStop);
        }
        if (is_send_worker_of(self) && !stop_frame && told_to_end(self)) {
            if (executing_here && t_executing.frames == 0) t_executing.held_back = true;
            pg::raise(PyExc_RuntimeError, kWorkerEnding);
        }
        if (executing_here) ++t_executing.frames;
        try {
            // A pause that is no number or never ends (the attribute may have
            // been replaced since construction) fails the frame before it is
            // written, not after.
            nb::object interval = self.attr("send_interval");
            pg::finite_seconds(interval, "send_interval");
            if (stop_frame) {
                if (double owed = owed_before_stop(self, interval); owed > 0) pg::sleep_released(owed);
            }
            nb::object bridge = self.attr("can_bridge");
            if (truthy(self.attr("use_slcan")) && !bridge.is_none()) {
                nb::list payload;
                for (std::uint8_t byte : bytes_span(frame)) payload.append(byte);
                nb::list datas, ids;
                datas.append(payload);
                ids.append(self.attr("SLCAN_TX_ID"));
                bridge.attr("send")("datas"_a = datas, "transmit_can_num"_a = 1, "ext_flag"_a = 0, "ids"_a = ids,
                                    "brs"_a = true);
            } else {
                write_serial(self.attr("serial"), frame);
            }
            shared::frame_written(self);
            self.attr("_precise_sleep")(interval);
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            failure = pg::error_text(e);
        }
    }
    if (failure) pg::raise(PyExc_RuntimeError, "发送数据失败: " + *failure);
    // The frame went out: what its line raises fails nothing (a command
    // whose frame is on the wire is not answered failed, nor cut in half).
    shared::write_stops_aside(self);
    pg::line_after_write("hand.tavuhand.motor line after a frame", [&] { log_frame(frame); });
}

void precise_sleep(nb::handle self, nb::handle duration_arg) {
    double duration = pg::seconds(duration_arg, "duration");
    if (!(duration > 0)) return;
    if (duration >= 0.001) {
        if (is_send_worker_of(self)) worker_pause(self, duration);
        else pg::sleep_released(duration);
        return;
    }
    if (pg::exiting()) return;
    // Below a millisecond the system sleep is too coarse: spin on the clock,
    // without the GIL so that other threads keep running.
    pg::Deadline end(duration);
    pg::released([&] {
        while (!end.expired()) {
        }
    });
}

// ---------------------------------------------------------------------------
// Receive side.

void receive_worker(nb::handle self) {
    while (!pg::exiting() && truthy(self.attr("running"))) {
        try {
            // What the link let go of is dropped here, where no signal
            // handler runs (connection.cpp).
            pg::drop_left_behind(self);
            if (!truthy(self.attr("connected"))) {
                pg::sleep_released(0.1);
                continue;
            }
            nb::object bridge = self.attr("can_bridge");
            if (truthy(self.attr("use_slcan")) && !bridge.is_none()) {
                nb::object frames;
                std::optional<std::string> failure;
                try {
                    frames = bridge.attr("receive")();
                } catch (nb::python_error& e) {
                    if (!pg::ordinary(e)) throw;
                    failure = pg::error_text(e);
                }
                // Every failure is logged, then the worker waits 0.1 s, as on
                // a serial link: a lost link is logged until the next connect.
                if (failure) {
                    shared::logger().error("接收线程错误: " + *failure);
                    pg::sleep_released(0.1);
                    continue;
                }
                if (frames.is_none() || nb::len(frames) == 0) {
                    pg::sleep_released(0.001);
                    continue;
                }
                nb::object rx_id = self.attr("SLCAN_RX_ID");
                for (nb::handle frame : frames) {
                    if (!frame.attr("can_id").equal(rx_id)) continue;
                    nb::object data = frame.attr("data");
                    if (data.is_none()) continue;
                    nb::object chunk = nb::module_::import_("builtins").attr("bytes")(data);
                    if (PyBytes_Size(chunk.ptr()) == 0) continue;
                    shared::append_received(self, chunk);
                }
                continue;
            }
            nb::object port = self.attr("serial");
            if (port.is_none()) {
                pg::sleep_released(0.1);
                continue;
            }
            if (nb::object waiting = port.attr("in_waiting"); waiting > nb::int_(0)) {
                nb::object chunk = port.attr("read")(port.attr("in_waiting"));
                if (nb::len(chunk) > 0)
                    shared::append_received(self, nb::module_::import_("builtins").attr("bytes")(chunk));
                continue;
            }
            pg::wait_for_input(port);
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            shared::logger().error("接收线程错误: " + pg::error_text(e));
            pg::sleep_released(0.1);
        }
    }
}

}  // namespace

namespace shared {

void wake_send_workers() {
    {
        std::lock_guard<std::mutex> hold(g_pause_mutex);
        ++g_pause_wakes;
    }
    g_pause_wake.notify_all();
}

bool refused_by_stop() { return t_executing.cancelled; }

void before_line(nb::handle self) {
    if (t_executing.motor == self.ptr() && !t_executing.stop) {
        if (stop_pending(self) || overtaken_by_stop(self, t_executing.sequence)) {
            t_executing.cancelled = true;
            pg::raise(PyExc_RuntimeError, kCancelledByStop);
        }
        return;
    }
    write_stops_aside(self);
}

}  // namespace shared

namespace {

// Writes the stops pending now on the send worker, or on a writer standing in
// for it, unless this thread is already writing stops aside.
void write_aside(nb::handle self) {
    if (t_writing_aside || !is_send_worker_of(self) || !shared::stop_pending(self)) return;
    t_writing_aside = true;
    try {
        write_pending_stops(self);
    } catch (...) {
        t_writing_aside = false;
        throw;
    }
    t_writing_aside = false;
}

}  // namespace

namespace shared {

// Told to end, the send worker writes the stops it has in one broadcast and
// ends, and the teardown writes those accepted after in one broadcast of its
// own: neither writes further stops before its lines or its puts, so a
// watchdog that keeps asking never adds a pause per stop to the teardown.
void write_stops_aside(nb::handle self) {
    if (!told_to_end(self)) write_aside(self);
}

bool writing_aside() { return t_writing_aside; }

void serve_pending_stops(nb::handle self) {
    if (!stop_pending(self) && !reports_owed(self)) return;
    // A Ctrl-C comes once the stops are written (or reported failed).
    pg::HeldInterrupts held;
    // Written here whatever the send worker does: it had its bound to write
    // them. A stop it claimed just before is out within its pause and its
    // write (no log line runs under the write lock, so neither can freeze),
    // and is waited for, so that the port is not closed under it. Stops
    // accepted meanwhile are the next call's (disconnect() makes one once
    // the link is closed to stops).
    write_pending_stops(self);
    const pg::Deadline end(pg::kHoldBound);
    while (!writing_the_stop(self) && stop_being_written(self) && !end.expired()) pg::sleep_released(0.001);
    // Reports an interrupt kept from the commands a stop cancelled; as the
    // send worker would, writing the stops that come while a put waits.
    SendWorkerScope as_worker(self);
    report_cancelled(self);
}

// A queue.Queue (or a subclass): its `mutex` is the queue's own lock.
bool is_standard_queue(nb::handle queue) {
    int is = PyObject_IsInstance(queue.ptr(), pg::import_attr("queue", "Queue").ptr());
    if (is < 0) throw nb::python_error();
    return is != 0;
}

bool queue_lock_free(nb::handle queue, double seconds) {
    if (!is_standard_queue(queue)) return true;
    nb::object mutex = queue.attr("mutex");
    if (!truthy(pg::call_waiting(mutex.attr("acquire"), nb::make_tuple(true, seconds)))) return false;
    mutex.attr("release")();
    return true;
}

// How long one slice of a bounded response put waits: between slices the
// send worker writes the stops that came meanwhile.
constexpr double kPutSlice = 0.02;

// Puts `response` on `queue`, waiting at most until `until`; false when it
// was given up. A queue.Queue's own lock can be left taken for good by an
// exception that cut one of its methods on another thread: it is tried for
// first, in a bounded acquire, and a full queue gets no more than that time
// either. Both waits run in slices, and between them the send worker writes
// the stops pending, so that no stop waits on a response put. A queue of
// another kind gets its plain put.
bool put_within(nb::handle self, nb::handle queue, nb::handle response, const pg::Deadline& until) {
    if (!is_standard_queue(queue)) {
        queue.attr("put")(response);
        return true;
    }
    nb::object full = pg::import_attr("queue", "Full");
    for (;;) {
        const double slice = std::clamp(until.time_left().value_or(kPutSlice), 0.0, kPutSlice);
        if (queue_lock_free(queue, slice)) {
            try {
                pg::call_waiting(queue.attr("put"), nb::make_tuple(response, true, slice));
                return true;
            } catch (nb::python_error& e) {
                if (!e.matches(full)) throw;
            }
        }
        if (until.expired()) return false;
        // A put of the teardown's (disconnect(), the exit step) still writes
        // the stops that come between its slices; told to end, the send
        // worker leaves them to the teardown, which writes them once its wait
        // for the worker ends.
        if (told_to_end(self) && is_worker_thread(self, Worker::send)) continue;
        write_aside(self);
    }
}

void report_given_up(std::size_t count) {
    PyErr_SetString(PyExc_RuntimeError, (std::to_string(count) + " ERROR_RESPONSE(s) not put: the response "
                                         "queue's lock was not free or the queue stayed full").c_str());
    nb::python_error e;
    e.discard_as_unraisable(nb::str("hand.tavuhand.motor response put"));
}

bool put_error_response(nb::handle self, const std::string& text, nb::handle command_id, const pg::Deadline& until,
                        bool stops_first) {
    // The send worker writes every stop pending before it puts a response
    // (or a batch of them), and between the slices of its put: a response
    // queue whose lock was left taken, or that the program keeps full, never
    // stands before a stop.
    if (stops_first) write_stops_aside(self);
    // Nobody reads a response once the program ends.
    if (pg::exiting()) return true;
    // Whole or not at all under a Ctrl-C: the queue's own lock is never left taken.
    pg::HeldInterrupts held;
    nb::dict data;
    data["error"] = nb::str(text.c_str(), text.size());
    data["command_id"] = command_id;
    nb::object response = make_response(response_type("ERROR_RESPONSE"), data, nb::bytes("", 0));
    try {
        if (!put_within(self, self.attr("response_queue"), response, until)) return false;
    } catch (nb::python_error& e) {
        // The program's queue refused it (a queue adapter whose reader went
        // away): that answer is given up and reported once, and the caller
        // goes on with the next, as with one given up on a full queue. Tried
        // again, it would be refused again, without end.
        if (!pg::ordinary(e)) throw;
        e.discard_as_unraisable(nb::str("hand.tavuhand.motor response put"));
        return true;
    }
    response_added();
    return true;
}

}  // namespace shared

void add_worker_members(nb::dict& members) {
    members["_calculate_crc16_ccitt_false"] =
        pg::method(&calculate_crc, "_calculate_crc16_ccitt_false", pg::arg("data"));
    members["_build_frame"] = pg::method(&build_frame, "_build_frame", pg::arg("can_id"), pg::arg("can_data"));

    members["_send_worker"] = pg::method(&send_worker, "_send_worker");
    members["_execute_command"] = pg::method(&execute_command, "_execute_command", pg::arg("command"));
    members["_send_raw"] = pg::method(&send_raw, "_send_raw", pg::arg("frame"));
    members["_precise_sleep"] = pg::method(&precise_sleep, "_precise_sleep", pg::arg("duration"));

    members["_receive_worker"] = pg::method(&receive_worker, "_receive_worker");
}

}  // namespace hand::tavuhand::motor
