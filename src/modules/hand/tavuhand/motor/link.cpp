// tavuhand/motor/link.cpp: Motor's bus link: construction, connection, the
// send and receive workers, frames and their CRC, command dispatch, frame
// reassembly, reply decoding, the response queue and the response callbacks.
#include "motor_parts.hpp"
#include "reply_data.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "motorbus/config.hpp"
#include "motorbus/frame.hpp"
#include "motorbus/frame_search.hpp"
#include "motorbus/reply.hpp"

namespace hand::tavuhand::motor {

namespace {

namespace mb = hand::motorbus;
using namespace nb::literals;

// Message of the RuntimeError that send_raw raises when the motor is not marked connected.
constexpr const char* kNotConnected = "未连接到电机控制系统";

// The longest single wait of get_response on the response queue.
constexpr double kResponseSlice = 0.05;

// ---------------------------------------------------------------------------
// Small helpers.

nb::handle mod() { return shared::module(); }

using hand::pyglue::truthy;

// Sets the pending Python exception first and then throws nb::python_error, which captures it, so
// callers can catch it like any error raised by Python code.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// An "ordinary" error: anything but the runtime's exit and interrupt requests.
bool ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// Imports the named module, or returns it when it is already loaded, raising on failure.
nb::object import(const char* name) { return nb::module_::import_(name); }

// Views the storage of a bytes object without copying. Bytes are immutable, so the view stays
// valid for as long as the object is referenced.
std::span<const std::uint8_t> bytes_span(nb::handle bytes) {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(bytes.ptr())),
            std::size_t(PyBytes_Size(bytes.ptr()))};
}

// Views a bytearray's storage directly. The view dangles once the array is resized or has a slice
// deleted, so callers copy what they need before calling drop_front.
std::span<const std::uint8_t> bytearray_span(nb::handle array) {
    return {reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(array.ptr())),
            std::size_t(PyByteArray_Size(array.ptr()))};
}

// Copies the span into a new bytes object, so the result no longer depends on the buffer it came
// from.
nb::bytes to_bytes(std::span<const std::uint8_t> data) {
    return nb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// The span helpers call the bytearray C API directly, so receive_buffer must really be a
// bytearray. Any other type raises a TypeError here instead of reaching those calls.
nb::bytearray receive_buffer_of(nb::handle self) {
    nb::object buffer = self.attr("receive_buffer");
    if (!PyByteArray_Check(buffer.ptr())) pg::raise_type(buffer, "receive_buffer", "bytearray");
    return nb::borrow<nb::bytearray>(buffer);
}

// Deletes the first `count` bytes in place, keeping the same bytearray object. A count of zero
// makes no call at all.
void drop_front(nb::handle buffer, std::size_t count) {
    if (count && PySequence_DelSlice(buffer.ptr(), 0, Py_ssize_t(count)) != 0) throw nb::python_error();
}

// Seconds on the steady clock. They are only compared with other readings of the same clock, such
// as the last trim timestamp, so the epoch does not matter.
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Interpreter exit. Workers are daemon threads; at exit an atexit hook raises
// the package's exit flag and gives running workers a moment to return on
// their own, so that none of them is inside the module's code when the
// runtime finalizes.
PyObject* g_live_motors = nullptr;  // weakref.WeakSet of motors whose workers were started

// The exit flag is raised before any join, so workers that check pg::exiting() leave their loops,
// and each live thread is given at most 0.5 s to return.
void on_interpreter_exit() {
    pg::set_exiting();
    if (!g_live_motors) return;
    // The WeakSet is copied into a list first, so that motors collected during the joins cannot
    // change the set while it is being iterated.
    nb::object motors = nb::steal(PySequence_List(g_live_motors));
    if (!motors.is_valid()) throw nb::python_error();
    for (nb::handle motor : motors) {
        for (const char* name : {"send_thread", "receive_thread"}) {
            nb::object thread = nb::getattr(motor, name, nb::none());
            if (!thread.is_none() && truthy(thread.attr("is_alive")())) thread.attr("join")(0.5);
        }
    }
}

// ---------------------------------------------------------------------------
// Construction and connection.

void motor_init(nb::handle self, nb::handle port, nb::handle baudrate, nb::kwargs options) {
    // Only checks that port is text. The port object itself is stored unchanged below.
    pg::text(port, "port");
    std::int64_t baud = pg::integer(baudrate, "baudrate");
    // Reads a keyword option, or the fallback when the caller left it out. The fallback object is
    // used as given.
    auto option = [&](const char* name, nb::object fallback) -> nb::object {
        return options.contains(name) ? nb::borrow(options[name]) : fallback;
    };
    nb::handle m = mod();

    self.attr("port") = port;
    self.attr("baudrate") = nb::int_(baud);
    self.attr("serial") = nb::none();
    self.attr("connected") = false;
    // Serialises whole frame sends in send_raw across all threads that send.
    self.attr("lock") = import("threading").attr("Lock")();

    // SLCAN mode replaces the serial port with a CAN bridge. Every option below only takes effect
    // when it is truthy.
    nb::object use_slcan = option("use_slcan", nb::bool_(false));
    self.attr("use_slcan") = use_slcan;
    self.attr("can_bridge") = nb::none();
    if (truthy(use_slcan)) {
        // The bridge classes come from an optional import. Without them, SLCAN mode fails here at
        // construction and not at the first send.
        if (!truthy(m.attr("_CAN_BRIDGE_AVAILABLE")))
            raise(PyExc_ImportError, "SLCAN 模式需要 can_utils.can_bridge，请确保已安装 python-can");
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

    // command_queue feeds the send worker. response_queue receives every decoded reply and every
    // execution error.
    nb::object queue_class = import("queue").attr("Queue");
    self.attr("command_queue") = queue_class();
    self.attr("response_queue") = queue_class();
    self.attr("send_thread") = nb::none();
    self.attr("receive_thread") = nb::none();
    self.attr("running") = false;

    nb::object interval = option("send_interval", nb::float_(0.003));
    self.attr("send_interval") = interval;
    // For the log line only. The default 0.003 s shows as "3.00ms".
    nb::object millis = nb::str("{:.2f}").attr("format")(interval * nb::int_(1000));
    shared::logger().info("Motor 初始化 - 发送间隔: " + nb::cast<std::string>(nb::str(interval)) + "s (" +
                          nb::cast<std::string>(millis) + "ms)");

    self.attr("command_counter") = 0;
    self.attr("response_callbacks") = nb::dict();
    self.attr("receive_buffer") = nb::bytearray();
    self.attr("buffer_lock") = import("threading").attr("Lock")();
    // Sizes below 256 are raised to 256. For example, max_receive_buffer_size=100 gives a cap of
    // 256.
    std::int64_t cap = pg::integer(option("max_receive_buffer_size", nb::int_(1024)), "max_receive_buffer_size");
    self.attr("max_receive_buffer_size") = std::max<std::int64_t>(256, cap);
    self.attr("receive_buffer_trim_interval") =
        pg::real(option("receive_buffer_trim_interval", nb::float_(5.0)), "receive_buffer_trim_interval");
    std::int64_t preview =
        pg::integer(option("receive_buffer_debug_preview", nb::int_(64)), "receive_buffer_debug_preview");
    // Debug previews show at least 8 bytes, so 0 or a negative value becomes 8.
    self.attr("_receive_buffer_debug_preview") = std::max<std::int64_t>(8, preview);
    self.attr("_last_receive_buffer_trim_ts") = 0.0;
    self.attr("motor_count") = option("motor_count", nb::int_(15));

    // The CRC table is exposed as a Python list of 16-bit entries for Python code on the motor.
    // calculate_crc itself uses the C++ routine.
    nb::list table;
    for (std::uint16_t entry : mb::make_crc16_table()) table.append(entry);
    self.attr("crc16_table") = table;
}

// Missing attributes read as None, so this works before __init__ has set the thread fields.
nb::object thread_of(nb::handle self, const char* name) { return nb::getattr(self, name, nb::none()); }

bool alive(nb::handle thread) { return !thread.is_none() && truthy(thread.attr("is_alive")()); }

// Returns False and logs on every ordinary error. Only exit or interrupt requests propagate out of
// connect.
bool connect(nb::handle self) {
    nb::handle m = mod();
    pg::Logger log = shared::logger();
    try {
        // A worker of an earlier connection that outlived its join must end
        // before a new pair starts, or two pairs would share the link.
        if (!truthy(self.attr("running"))) {
            // Each leftover thread gets up to 1 s. One that is still alive afterwards makes
            // connect fail, rather than letting two worker pairs share the link.
            for (const char* name : {"send_thread", "receive_thread"}) {
                nb::object thread = thread_of(self, name);
                if (alive(thread)) thread.attr("join")(1.0);
                if (alive(thread)) {
                    log.info("连接失败: 上一次连接的通信线程仍未结束");
                    self.attr("connected") = false;
                    return false;
                }
            }
        }
        // In SLCAN mode, serial is cleared; in serial mode, can_bridge is cleared. This way
        // send_raw and receive_worker see only one live transport.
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
            // The 0.05 s read and write timeouts keep a blocked read or write short, so the
            // workers can notice that running was cleared.
            self.attr("serial") = serial_class("port"_a = self.attr("port"), "baudrate"_a = self.attr("baudrate"),
                                               "timeout"_a = 0.05, "write_timeout"_a = 0.05);
            self.attr("can_bridge") = nb::none();
        }
        // connected must be true before the threads start, or the receive worker would only sleep.
        // The buffer is cleared first, so bytes from an earlier link are not parsed as replies.
        self.attr("connected") = true;
        self.attr("clear_receive_buffer")();
        self.attr("_start_communication_threads")();
        return true;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        std::string text = pg::error_text(e);
        // CANConnectionError is only looked up when the bridge import succeeded. The and-condition
        // keeps the missing attribute from being touched.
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

// The workers are stopped before the transport closes, so neither of them is reading or writing
// the port while it goes away.
void disconnect(nb::handle self) {
    self.attr("_stop_communication_threads")();
    nb::object bridge = self.attr("can_bridge");
    if (truthy(self.attr("use_slcan")) && !bridge.is_none()) {
        try {
            bridge.attr("close")();
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            shared::logger().warning("关闭 SLCAN 连接时出错: " + pg::error_text(e));
        }
    } else {
        nb::object port = self.attr("serial");
        if (!port.is_none() && truthy(port.attr("is_open"))) port.attr("close")();
    }
    self.attr("serial") = nb::none();
    self.attr("connected") = false;
}

// Calling this twice has no effect while running is true, so only one pair of workers exists per
// motor.
void start_communication_threads(nb::handle self) {
    if (truthy(self.attr("running"))) return;
    // running must be true before the threads start, because each worker loop exits as soon as it
    // reads it false.
    self.attr("running") = true;
    // Each lambda holds its own reference to the motor, so the motor stays alive while its workers
    // run.
    nb::object motor = nb::borrow(self);
    self.attr("send_thread") = pg::start_daemon_thread([motor]() { motor.attr("_send_worker")(); });
    self.attr("receive_thread") = pg::start_daemon_thread([motor]() { motor.attr("_receive_worker")(); });
    // Registers the motor for the atexit hook, which joins its workers at interpreter exit.
    if (g_live_motors) nb::handle(g_live_motors).attr("add")(self);
    shared::logger().info("通信线程已启动");
}

// Clearing running ends both loops within about one wait. The send worker waits at most 0.1 s on
// its queue. A thread that is still alive after 1 s is left running.
void stop_communication_threads(nb::handle self) {
    self.attr("running") = false;
    for (const char* name : {"send_thread", "receive_thread"}) {
        nb::object thread = thread_of(self, name);
        if (alive(thread)) thread.attr("join")(1.0);
    }
    shared::logger().info("通信线程已停止");
}

// ---------------------------------------------------------------------------
// Frames.

int calculate_crc(nb::handle, nb::handle data) {
    // The self argument is unused. The checksum is computed over the bytes of data only.
    nb::bytes bytes = pg::byte_string(data, "data");
    return mb::crc16_ccitt_false(bytes_span(bytes));
}

nb::bytes build_frame(nb::handle, nb::handle can_id, nb::handle can_data) {
    // Stays -1 when the integer does not fit in 64 bits, so a huge id falls into the same range
    // error as a negative one.
    std::int64_t id = -1;
    try {
        id = pg::integer(can_id, "can_id");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OverflowError)) throw;  // beyond 64 bits: out of range like any other
    }
    nb::bytes data = pg::byte_string(can_data, "can_data");
    // The identifier is packed as an unsigned 32-bit number; outside that range
    // the packing fails as struct does.
    if (id < 0 || id > 0xFFFFFFFFLL) raise(import("struct").attr("error").ptr(), "argument out of range");
    std::vector<std::uint8_t> frame = mb::build_frame(std::uint32_t(id), bytes_span(data));
    return to_bytes(frame);
}

// ---------------------------------------------------------------------------
// Send side.

// Executor of each command kind, in the order the dispatcher compares them.
struct Route {
    // Attribute name on the module's CommandType.
    const char* kind;
    // Name of the motor method called with the command. Several kinds share the config set and
    // config get executors.
    const char* executor;
};
// The first equal entry wins, so the order only matters if two CommandType members compare equal.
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

// Looks up the executor for the command's type and calls it. An unknown type is only logged. An
// ordinary error becomes an ERROR_RESPONSE carrying the message and the command's id.
void execute_command(nb::handle self, nb::handle command) {
    pg::Logger log = shared::logger();
    try {
        nb::object kind = command.attr("type");
        log.info("执行命令: " + nb::cast<std::string>(nb::str(kind.attr("value"))));
        nb::object kinds = mod().attr("CommandType");
        for (const Route& route : kRoutes) {
            // Uses Python equality, so any object equal to a CommandType member is dispatched. A
            // comparison that raises is handled like an executor failure.
            int equal = PyObject_RichCompareBool(kind.ptr(), kinds.attr(route.kind).ptr(), Py_EQ);
            if (equal < 0) throw nb::python_error();
            if (equal) {
                self.attr(route.executor)(command);
                return;
            }
        }
        log.info("未知命令类型: " + nb::cast<std::string>(nb::str(kind)));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        std::string text = pg::error_text(e);
        log.info("执行命令失败: " + text);
        nb::dict data;
        data["error"] = nb::str(text.c_str(), text.size());
        data["command_id"] = command.attr("id");
        nb::object kinds = mod().attr("ResponseType");
        // The error response has empty raw bytes, because no frame produced it.
        self.attr("response_queue").attr("put")(
            shared::make_response(kinds.attr("ERROR_RESPONSE"), data, nb::bytes("", 0)));
    }
}

// Runs on its own daemon thread until running is cleared, the interpreter exits or a None item
// arrives.
void send_worker(nb::handle self) {
#if defined(__linux__)
    // The pause after each frame is a plain sleep; without the default 50 us
    // timer slack of this thread it ends closer to the send interval.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    try {
        nb::object empty = import("queue").attr("Empty");
        while (!pg::exiting() && truthy(self.attr("running"))) {
            try {
                nb::object item;
                try {
                    // Blocks for at most 0.1 s, so the loop condition is checked again at least
                    // that often.
                    item = pg::call_waiting(self.attr("command_queue").attr("get"), nb::make_tuple(true, 0.1));
                } catch (nb::python_error& e) {
                    if (e.matches(empty)) continue;
                    throw;
                }
                // None on command_queue ends this worker at once, even while running is still
                // true.
                if (item.is_none()) return;  // the stop marker
                self.attr("_execute_command")(item);
            } catch (nb::python_error& e) {
                // Execution failures are logged and the loop goes on with the next command. Only
                // exit or interrupt requests leave the loop.
                if (!ordinary(e)) throw;
                shared::logger().error("发送线程错误: " + pg::error_text(e));
            }
        }
    }
    HAND_PARK_ON_FORCED_UNWIND
}

// Writes one frame to the serial port: reset the output buffer once, then up
// to three write-and-flush attempts, 20 ms and 40 ms apart, on port errors.
void write_serial(nb::handle port, nb::handle frame) {
    // A motor in serial mode whose port was never opened fails here with a RuntimeError, without
    // touching the port.
    if (port.is_none()) raise(PyExc_RuntimeError, "串口未初始化");
    nb::object serial_error = mod().attr("serial").attr("SerialException");
    port.attr("reset_output_buffer")();
    // attempt 0 fails, then a 0.02 s wait; attempt 1 fails, then a 0.04 s wait; attempt 2
    // rethrows. Errors other than OSError or SerialException rethrow at once.
    for (int attempt = 0;; ++attempt) {
        try {
            port.attr("write")(frame);
            port.attr("flush")();
            return;
        } catch (nb::python_error& e) {
            bool port_error = e.matches(PyExc_OSError) || e.matches(serial_error);
            if (!port_error || attempt == 2) throw;
        }
        pg::sleep_released(0.02 * (attempt + 1));
    }
}

// Sends one already built frame through the active transport, then waits send_interval while still
// holding the send lock.
void send_raw(nb::handle self, nb::handle frame_arg) {
    nb::bytes frame;
    // Only exact bytes or bytearray are accepted. Subclasses and other buffers get a TypeError.
    if (PyBytes_CheckExact(frame_arg.ptr())) {
        frame = nb::borrow<nb::bytes>(frame_arg);
    } else if (PyByteArray_CheckExact(frame_arg.ptr())) {
        frame = to_bytes(bytearray_span(frame_arg));  // a private copy: the caller may change its array
    } else {
        pg::raise_type(frame_arg, "frame", "bytes or bytearray");
    }
    if (!truthy(self.attr("connected"))) raise(PyExc_RuntimeError, kNotConnected);

    // The error text is kept and raised only after the lock scope ends, so the send lock is
    // released before the RuntimeError leaves.
    std::optional<std::string> failure;
    {
        // Held over the write and the send_interval pause, so frames from different threads go out
        // at least send_interval apart.
        pg::HeldLock held(self.attr("lock"));
        try {
            pg::Logger log = shared::logger();
            if (log.enabled(pg::DEBUG)) log.debug("发送数据: " + pg::hex_dump(bytes_span(frame)));
            nb::object bridge = self.attr("can_bridge");
            if (truthy(self.attr("use_slcan")) && !bridge.is_none()) {
                // The bridge takes the frame as a list of byte values, sent as one standard-id
                // frame with bit-rate switching, to SLCAN_TX_ID.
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
            // Called through the attribute, so a replacement of _precise_sleep on the class or
            // instance applies here.
            self.attr("_precise_sleep")(self.attr("send_interval"));
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            failure = pg::error_text(e);
        }
    }
    if (failure) raise(PyExc_RuntimeError, "发送数据失败: " + *failure);
}

// Does nothing for zero, negative or NaN durations, or once the interpreter is exiting.
void precise_sleep(nb::handle, nb::handle duration_arg) {
    double duration = pg::seconds(duration_arg, "duration");
    if (!(duration > 0) || pg::exiting()) return;
    // For 1 ms and longer, a sleep that releases the GIL. For example, 0.003 s sleeps.
    if (duration >= 0.001) {
        pg::sleep_released(duration);
        return;
    }
    // Below a millisecond the system sleep is too coarse: spin on the clock,
    // without the GIL so that other threads keep running.
    PyThreadState* state = PyEval_SaveThread();
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
    while (std::chrono::steady_clock::now() < end) {
    }
    pg::restore_thread(state);
}

// ---------------------------------------------------------------------------
// Receive side.

void handle_chunk(nb::handle self, nb::handle chunk) {
    pg::Logger log = shared::logger();
    if (log.enabled(pg::DEBUG)) log.debug("接收数据: " + pg::hex_dump(bytes_span(chunk)));
    {
        pg::HeldLock held(self.attr("buffer_lock"));
        nb::bytearray buffer = receive_buffer_of(self);
        // Grows the array by the chunk's length. The array may reallocate, so its storage pointer
        // is read only after the resize.
        if (PyByteArray_Resize(buffer.ptr(), PyByteArray_Size(buffer.ptr()) + PyBytes_Size(chunk.ptr())) != 0)
            throw nb::python_error();
        auto data = bytes_span(chunk);
        std::copy(data.begin(), data.end(),
                  PyByteArray_AsString(buffer.ptr()) + (PyByteArray_Size(buffer.ptr()) - Py_ssize_t(data.size())));
    }
    // Called through the attribute, so a subclass's _process_receive_buffer receives every chunk.
    self.attr("_process_receive_buffer")();
}


// Polls the active transport until running is cleared or the interpreter exits. Every non-empty
// chunk goes through handle_chunk.
void receive_worker(nb::handle self) {
    try {
        while (!pg::exiting() && truthy(self.attr("running"))) {
            try {
                // While disconnected, it sleeps in 0.1 s steps instead of touching a transport
                // that may be closed.
                if (!truthy(self.attr("connected"))) {
                    pg::sleep_released(0.1);
                    continue;
                }
                nb::object bridge = self.attr("can_bridge");
                if (truthy(self.attr("use_slcan")) && !bridge.is_none()) {
                    nb::object frames = bridge.attr("receive")();
                    // No frames: a 1 ms pause, so the bridge is not polled in a tight loop.
                    if (frames.is_none() || nb::len(frames) == 0) {
                        pg::sleep_released(0.001);
                        continue;
                    }
                    nb::object rx_id = self.attr("SLCAN_RX_ID");
                    for (nb::handle frame : frames) {
                        // Frames with any other identifier are skipped, so only replies addressed
                        // to SLCAN_RX_ID reach the buffer.
                        if (!frame.attr("can_id").equal(rx_id)) continue;
                        nb::object data = frame.attr("data");
                        if (data.is_none()) continue;
                        nb::object chunk = import("builtins").attr("bytes")(data);
                        if (PyBytes_Size(chunk.ptr()) == 0) continue;
                        handle_chunk(self, chunk);
                    }
                    continue;
                }
                nb::object port = self.attr("serial");
                if (port.is_none()) {
                    pg::sleep_released(0.1);
                    continue;
                }
                // Reads exactly what the port reports as waiting. Otherwise it blocks in
                // wait_for_input until data arrives.
                if (nb::object waiting = port.attr("in_waiting"); waiting > nb::int_(0)) {
                    nb::object chunk = port.attr("read")(port.attr("in_waiting"));
                    if (nb::len(chunk) > 0) handle_chunk(self, import("builtins").attr("bytes")(chunk));
                    continue;
                }
                pg::wait_for_input(port);
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                shared::logger().error("接收线程错误: " + pg::error_text(e));
                // The pause after a logged error keeps a persistent failure, such as a lost port,
                // from filling the log in a tight loop.
                pg::sleep_released(0.1);
            }
        }
    }
    HAND_PARK_ON_FORCED_UNWIND
}

// Runs at most once per trim interval, and only with buffer_lock held. An interval of zero, a
// negative one or NaN turns it off.
void periodic_resync_locked(nb::handle self) {
    double interval = pg::real(self.attr("receive_buffer_trim_interval"), "receive_buffer_trim_interval");
    if (!(interval > 0)) return;
    double now = monotonic_now();
    if (now - pg::real(self.attr("_last_receive_buffer_trim_ts"), "_last_receive_buffer_trim_ts") < interval) return;
    // The timestamp moves even when the buffer is empty, so the next trim waits a full interval.
    self.attr("_last_receive_buffer_trim_ts") = now;
    nb::bytearray buffer = receive_buffer_of(self);
    auto data = bytearray_span(buffer);
    if (data.empty()) return;
    auto head = mb::find_head(data);
    std::int64_t cap = pg::integer(self.attr("max_receive_buffer_size"), "max_receive_buffer_size");
    nb::object log = shared::logger().object();
    // Garbage before the first frame head is removed, so the buffer starts at a head.
    if (head && *head > 0) {
        drop_front(buffer, *head);
        log.attr("debug")("接收缓冲区定期清理: 丢弃帧头前 %d 字节无效前缀", *head);
    } else if (!head && std::int64_t(data.size()) > cap) {
        std::int64_t frame_len = pg::integer(self.attr("STD_FRAME_LEN"), "STD_FRAME_LEN");
        // Without any head, the tail kept is max(4 × STD_FRAME_LEN, 512), limited to cap. For
        // example, with a frame length of 20 and cap 1024, 512 bytes are kept and a 2000-byte
        // buffer drops 1488.
        std::int64_t keep = std::min(std::max<std::int64_t>(4 * frame_len, 512), cap);
        std::int64_t dropped = std::int64_t(data.size()) - keep;
        drop_front(buffer, std::size_t(dropped));
        log.attr("warning")("接收缓冲区无有效帧头且超过上限，定期丢弃最旧 %d 字节，保留尾部 %d 字节", dropped, keep);
    }
}

// Keeps the buffer from exceeding max_receive_buffer_size. It expects buffer_lock to be held by
// the caller.
void enforce_max_locked(nb::handle self) {
    nb::bytearray buffer = receive_buffer_of(self);
    auto data = bytearray_span(buffer);
    std::int64_t n = std::int64_t(data.size());
    std::int64_t cap = pg::integer(self.attr("max_receive_buffer_size"), "max_receive_buffer_size");
    if (n <= cap) return;
    nb::object log = shared::logger().object();
    // For n = 1500 and cap = 1024, the search bound is 476. A head found there is where the kept
    // part begins; without one, exactly the last 1024 bytes stay.
    auto head = mb::find_last_head(data, std::size_t(n - cap));
    if (head) {
        drop_front(buffer, *head);
        log.attr("warning")("接收缓冲区长度 %d 超过上限 %d，已截断至 %d 字节", n, cap, n - std::int64_t(*head));
    } else {
        drop_front(buffer, std::size_t(n - cap));
        log.attr("warning")("接收缓冲区长度 %d 超过上限 %d 且无帧头，已保留尾部 %d 字节", n, cap, cap);
    }
}

// ---------------------------------------------------------------------------
// Delivering the replies of one reassembly pass.
//
// A pass may turn hundreds of frames into Response records. What a host sees
// stays as it was; the work per frame is kept small:
// - the response queue, the callback map and the decoders are looked up once
//   per pass;
// - while a decoder on the motor is still Motor's own, the reply record is
//   built here directly from the decoded header, with the data dict layout the
//   decoders use themselves (reply_data.hpp), so the record is the one the
//   decoder makes. A decoder or frame demultiplexer that a subclass or the
//   instance replaces is called as before;
// - a response queue whose type is exactly queue.Queue, without a size limit,
//   is filled the way Queue.put fills it, without running put's Python code:
//   the responses are put in batches, each under one hold of the queue's
//   mutex, as that many put() calls would (append in order, count the
//   unfinished tasks, wake up to that many waiting readers). A batch goes in
//   before any code of the host runs (a callback, a replaced decoder, a log
//   handler) and at the end of the pass, so the host always finds every
//   response made so far in the queue. Any other queue object gets .put()
//   for each response, as before.

// Names looked up on every frame, interned once at load (the module lives for
// the whole process, so they are never released).
struct Names {
    // Interned once, so the per-frame attribute and method lookups in ResponseSink skip creating
    // the name strings.
    PyObject* acquire;
    PyObject* release;
    PyObject* extend;
    PyObject* notify;
    PyObject* unfinished_tasks;
    PyObject* is_shutdown;
};
Names g_names{};

// queue.Queue and its put/_put, threading.Condition, the lock type and
// collections.deque: what the queue fast path requires of a response queue.
struct QueueTypes {
    PyObject* queue_class;
    // Queue.put and Queue._put as defined on queue.Queue. The fast path only runs when the queue's
    // own bound methods are these functions.
    PyObject* put;
    PyObject* put_item;
    PyObject* condition_class;
    // Taken from a lock instance, so it matches the type of the lock objects a Queue's mutex
    // really has.
    PyObject* lock_type;
    PyObject* deque_type;
};
QueueTypes g_queue_types{};

// Motor's own member functions, by name (the class dict's source, kept alive).
PyObject* g_motor_members = nullptr;

// Fills g_names and g_queue_types. The references are released from their owners, so they live for
// the rest of the process.
void load_delivery_names() {
    g_names = {PyUnicode_InternFromString("acquire"), PyUnicode_InternFromString("release"),
               PyUnicode_InternFromString("extend"), PyUnicode_InternFromString("notify"),
               PyUnicode_InternFromString("unfinished_tasks"), PyUnicode_InternFromString("is_shutdown")};
    nb::object queue_class = import("queue").attr("Queue");
    nb::object threading = import("threading");
    nb::object lock = threading.attr("Lock")();
    g_queue_types.queue_class = nb::object(queue_class).release().ptr();
    g_queue_types.put = nb::object(queue_class.attr("put")).release().ptr();
    g_queue_types.put_item = nb::object(queue_class.attr("_put")).release().ptr();
    g_queue_types.condition_class = nb::object(threading.attr("Condition")).release().ptr();
    g_queue_types.lock_type = nb::borrow(nb::handle((PyObject*)Py_TYPE(lock.ptr()))).release().ptr();
    g_queue_types.deque_type = nb::object(import("collections").attr("deque")).release().ptr();
    // PyUnicode_InternFromString returns null on failure, so a single check after all six calls is
    // enough to report it.
    for (PyObject* name : {g_names.acquire, g_names.release, g_names.extend, g_names.notify,
                           g_names.unfinished_tasks, g_names.is_shutdown})
        if (!name) throw nb::python_error();
}

bool exact_type(nb::handle value, PyObject* type) { return (PyObject*)Py_TYPE(value.ptr()) == type; }

// True when `bound` is `function` bound to `self` (a method found on the class).
bool bound_to(nb::handle bound, nb::handle self, PyObject* function) {
    nb::object func = nb::steal(PyObject_GetAttrString(bound.ptr(), "__func__"));
    nb::object owner = func.is_valid() ? nb::steal(PyObject_GetAttrString(bound.ptr(), "__self__")) : nb::object();
    if (!owner.is_valid()) {
        PyErr_Clear();
        return false;
    }
    return func.ptr() == function && owner.ptr() == self.ptr();
}

// Calls a method of a lock or container found by interned name; a new reference.
nb::object call_method(nb::handle target, PyObject* name, nb::handle arg = nb::handle()) {
    // args[0] is the receiver, as PyObject_VectorcallMethod needs. The offset flag lets it reuse
    // the slot before the array.
    PyObject* args[2] = {target.ptr(), arg.ptr()};
    PyObject* result = PyObject_VectorcallMethod(name, args, (arg ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Collects the responses of one pass for the response queue. With a plain unbounded queue.Queue,
// they are batched and put under the queue's own mutex; with anything else, each one goes through
// .put().
class ResponseSink {
public:
    explicit ResponseSink(nb::handle queue) : queue_(nb::borrow(queue)), put_(queue.attr("put")) {
        try {
            fast_ = fast_path_applies();
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            // Any ordinary error while checking means the queue does not fit the fast path, so
            // every response goes through its put method.
            fast_ = false;  // an attribute the fast path needs is missing: .put() it is
        }
    }

    // Queues `response`. On the fast path it waits in a batch until flush(),
    // which the caller runs before any Python code of its own (a callback)
    // that could look at the queue, and at the end of the pass.
    void add(nb::handle response) {
        // Slow path: the response enters the queue at once through its own put().
        if (!fast_) {
            put_(response);
            return;
        }
        if (PyList_Append(pending_.ptr(), response.ptr()) != 0) throw nb::python_error();
    }

    // Puts the batch as that many Queue.put calls would, under one hold of
    // the queue's mutex: append in order, count the unfinished tasks, wake up
    // to that many waiting readers.
    void flush() {
        if (!fast_) return;
        Py_ssize_t count = PyList_Size(pending_.ptr());
        if (count == 0) return;
        nb::object batch = pending_;
        // A fresh list replaces the batch before the lock is taken, so responses added afterwards
        // start a new batch.
        pending_ = nb::steal(checked(PyList_New(0)));
        call_method(mutex_, g_names.acquire);
        bool queued = false;
        try {
            // A queue that was shut down (Python 3.13 and later) refuses the
            // items in put(), which raises the documented error.
            if (!check_shutdown_ || !truthy(nb::steal(checked(PyObject_GetAttr(queue_.ptr(), g_names.is_shutdown))))) {
                call_method(items_, g_names.extend, batch);
                nb::object tasks = nb::steal(checked(PyObject_GetAttr(queue_.ptr(), g_names.unfinished_tasks)));
                // The unfinished-task count grows by the batch size. For example, 3 pending tasks
                // plus a batch of 5 becomes 8, as five put() calls would leave it.
                nb::object added = nb::int_(count);
                nb::object more = nb::steal(checked(PyNumber_Add(tasks.ptr(), added.ptr())));
                if (PyObject_SetAttr(queue_.ptr(), g_names.unfinished_tasks, more.ptr()) != 0) throw nb::python_error();
                // Condition.notify() does nothing while no thread waits.
                Py_ssize_t waiting = PyObject_Size(waiters_.ptr());
                if (waiting < 0) throw nb::python_error();
                // notify(count) wakes at most count waiting readers, the same as count separate
                // puts.
                if (waiting > 0) call_method(not_empty_, g_names.notify, added);
                queued = true;
            }
        } catch (...) {
            // The mutex is released on every exit path, including failures partway through, so
            // readers of the queue never block on it afterwards.
            release_mutex();
            throw;
        }
        release_mutex();
        if (!queued)
            for (nb::handle response : batch) put_(response);
    }

private:
    static PyObject* checked(PyObject* result) {
        if (!result) throw nb::python_error();
        return result;
    }

    // The fast path needs all of these: exactly queue.Queue with its own put and _put, an int
    // maxsize of zero or less (unbounded), a real lock, deque and Condition, not_empty built on
    // that same mutex, and its waiters kept in a deque.
    bool fast_path_applies() {
        if (!exact_type(queue_, g_queue_types.queue_class)) return false;
        if (!bound_to(put_, queue_, g_queue_types.put)) return false;
        if (!bound_to(queue_.attr("_put"), queue_, g_queue_types.put_item)) return false;
        nb::object limit = queue_.attr("maxsize");
        if (!PyLong_CheckExact(limit.ptr())) return false;
        int overflow = 0;
        long long size = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (size == -1 && PyErr_Occurred()) throw nb::python_error();
        // A positive maxsize, or one beyond long long, means put() may block, so those queues take
        // the slow path.
        if (overflow != 0 || size > 0) return false;
        mutex_ = queue_.attr("mutex");
        items_ = queue_.attr("queue");
        not_empty_ = queue_.attr("not_empty");
        if (!exact_type(mutex_, g_queue_types.lock_type) || !exact_type(items_, g_queue_types.deque_type) ||
            !exact_type(not_empty_, g_queue_types.condition_class))
            return false;
        // not_empty must share the queue's mutex; otherwise notify() under this lock would not be
        // valid.
        if (!nb::object(not_empty_.attr("_lock")).is(mutex_)) return false;
        waiters_ = not_empty_.attr("_waiters");
        if (!exact_type(waiters_, g_queue_types.deque_type)) return false;
        check_shutdown_ = nb::hasattr(queue_, "is_shutdown");
        pending_ = nb::steal(checked(PyList_New(0)));
        return true;
    }

    // A failed release is reported as unraisable and not thrown, so it cannot replace an exception
    // already on its way out of flush().
    void release_mutex() {
        PyObject* args[1] = {mutex_.ptr()};
        PyObject* result =
            PyObject_VectorcallMethod(g_names.release, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (result) Py_DECREF(result);
        else PyErr_WriteUnraisable(mutex_.ptr());
    }

    nb::object queue_, put_;
    // Decided once, when the sink is built. It holds for the whole pass.
    bool fast_ = false;
    bool check_shutdown_ = false;
    // The queue's internals, read only when the fast path applies.
    nb::object mutex_, items_, not_empty_, waiters_;
    nb::object pending_;  // responses added since the last flush
};

// Hands one response to the queue, then to the callbacks registered for its
// kind (the queue holds it, and everything before it, when they run).
void deliver(ResponseSink& sink, nb::handle callbacks, nb::handle response, nb::handle kind, pg::Logger& log) {
    sink.add(response);
    nb::object registered;
    if (PyDict_Check(callbacks.ptr())) {
        // Nothing registered: skip the lookup (it would run the kind's Python __hash__).
        if (PyDict_Size(callbacks.ptr()) == 0) return;
        // Borrowed reference. It is turned into an owned one before any callback runs that could
        // change the dict.
        PyObject* found = PyDict_GetItemWithError(callbacks.ptr(), kind.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return;
        }
        registered = nb::borrow(found);
    } else {
        // A non-dict mapping runs Python code for the lookup, so the batch is flushed first.
        sink.flush();
        if (!truthy(callbacks.attr("__contains__")(kind))) return;
        registered = callbacks[kind];
    }
    // A copy: registrations made from other threads during the calls take
    // effect with the next response.
    nb::list calls = nb::steal<nb::list>(PySequence_List(registered.ptr()));
    if (!calls.is_valid()) throw nb::python_error();
    // Flushed only when there are callbacks to run, so a pass without callbacks puts its responses
    // in one batch.
    if (calls.size()) sink.flush();
    for (nb::handle callback : calls) {
        try {
            callback(response);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log.info("响应回调错误: " + pg::error_text(e));
        }
    }
}

// Reply decoders by reply kind (info01 .. info06, then the configuration reply).
constexpr const char* kReplyDecoders[] = {
    "_parse_config_info_01_response", "_parse_config_info_02_response", "_parse_config_info_03_response",
    "_parse_config_info_04_response", "_parse_config_info_05_response", "_parse_config_info_06_response",
    "_parse_config_response"};

// The data dict Motor's own decoder of reply kind `index` makes for `h`: the
// layout the decoders use (reply_data.hpp), filled from the decoded header.
nb::object own_reply_data(int index, const mb::ReplyHeader& h) {
    // Info kinds build their dict from the raw payload span. The config kind also passes the
    // config index and a bytes copy of the payload.
    int device = h.device_id;
    if (index != shared::kConfigReply) return shared::info_reply_data(index, device, h.payload);
    return shared::config_reply_data(device, int(h.config_index), to_bytes(h.payload));
}

int reply_index(mb::ReplyKind kind) {
    // For example, info01 gives 0 and info06 gives 5, while config gives 6, the last entry of
    // kReplyDecoders and of decoders_.
    return kind == mb::ReplyKind::config ? 6 : int(kind) - int(mb::ReplyKind::info01);
}

// Turns the frames of one pass into responses, as _parse_single_frame and the
// reply decoders would, looking each decoder up on the motor once.
class PassDecoder {
public:
    // A _parse_single_frame that is not Motor's own is kept in demux_, and decode then sends every
    // frame through it.
    PassDecoder(nb::handle self, ResponseSink& sink, pg::Logger& log) : self_(self), sink_(sink), log_(log) {
        nb::object demux = self.attr("_parse_single_frame");
        if (!bound_to(demux, self, motor_member("_parse_single_frame"))) demux_ = demux;
    }

    // Calls emit(response, its kind) for each response the frame gives.
    template <typename Emit>
    void decode(const nb::bytes& frame, Emit&& emit) {
        if (demux_.is_valid()) {
            // The replacement demultiplexer is host code, so everything queued so far must reach
            // the queue before it runs.
            sink_.flush();
            nb::object responses = demux_(frame);
            for (nb::handle response : responses) emit(response, nb::object(response.attr("type")));
            return;
        }
        nb::object response, kind;
        try {
            auto header = mb::decode_reply_header(bytes_span(frame));
            // An undecodable frame or one of kind none gives no response and no log line.
            if (!header || header->kind == mb::ReplyKind::none) return;
            int index = reply_index(header->kind);
            Decoder& decoder = decoder_of(index);
            // Motor's own decoder: the record is built here from the header, and the ResponseType
            // member is looked up once per pass.
            if (decoder.own) {
                if (!decoder.kind.is_valid())
                    decoder.kind = mod().attr("ResponseType").attr(shared::reply_kind_name(index));
                kind = decoder.kind;
                response = shared::make_response(kind, own_reply_data(index, *header), frame);
            } else {
                // A replaced decoder is host code, so the batch is flushed before the call. Its
                // arguments match what _parse_single_frame passes.
                sink_.flush();
                nb::bytes payload = to_bytes(header->payload);
                nb::int_ device_id(header->device_id);
                response = header->kind == mb::ReplyKind::config
                    ? decoder.bound(device_id, nb::int_(header->config_index), payload, frame)
                    : decoder.bound(device_id, payload, frame);
            }
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            sink_.flush();
            // Logging may run host handlers, so the flush comes first. A failed frame is skipped
            // and the pass goes on.
            log_.info("解析单个数据帧失败: " + pg::error_text(e));
            return;
        }
        // When a replacement made the response, its kind is read from the response's type
        // attribute.
        if (!kind.is_valid()) kind = response.attr("type");
        emit(response, kind);
    }

private:
    struct Decoder {
        // Set on first use in a pass, so each decoder name is looked up on the motor at most once
        // per pass.
        bool resolved = false;
        bool own = false;
        nb::object bound;  // the replacement decoder, when not own
        nb::object kind;   // the ResponseType member, when own
    };

    static PyObject* motor_member(const char* name) {
        // A name missing from Motor's members yields None, which no bound method's __func__ can
        // be, so such a decoder counts as replaced.
        PyObject* member = PyDict_GetItemString(g_motor_members, name);
        return member ? member : Py_None;
    }

    // Resolves the decoder for a reply index in 0..6 on first use, and keeps either "own" or the
    // bound replacement.
    Decoder& decoder_of(int index) {
        Decoder& d = decoders_[index];
        if (!d.resolved) {
            const char* name = kReplyDecoders[index];
            nb::object bound = self_.attr(name);
            d.own = bound_to(bound, self_, motor_member(name));
            if (!d.own) d.bound = bound;
            d.resolved = true;
        }
        return d;
    }

    nb::handle self_;
    ResponseSink& sink_;  // flushed before the host's own code runs
    pg::Logger& log_;
    nb::object demux_;  // a replacement _parse_single_frame
    Decoder decoders_[7];
};

void process_receive_buffer(nb::handle self) {
    // The lock is held for the whole pass, including decoding and callbacks. A handle_chunk from
    // the receive worker waits until the pass ends.
    pg::HeldLock held(self.attr("buffer_lock"));
    pg::Logger log = shared::logger();
    bool debug = log.enabled(pg::DEBUG);

    // The resync and the cap run before and after the cut, both through attributes with
    // buffer_lock already held.
    self.attr("_receive_buffer_periodic_resync_locked")();
    nb::bytearray buffer = receive_buffer_of(self);
    auto data = bytearray_span(buffer);
    // The cut yields the offsets of whole frames, the malformed ranges, the offset where the kept
    // data begins and a flag that no head was seen.
    mb::FrameCut cut = mb::cut_frames(data);

    std::vector<nb::bytes> frames;
    frames.reserve(cut.frames.size());
    // Frames are copied out of the bytearray now, because drop_front below invalidates `data`.
    for (std::size_t offset : cut.frames) frames.push_back(to_bytes(data.subspan(offset, mb::kFrameSize)));
    if (debug) {
        for (auto [begin, end] : cut.dropped)
            log.debug("丢弃长度异常的数据段 (" + std::to_string(end - begin) +
                      " 字节): " + pg::hex_dump(data.subspan(begin, end - begin)));
    }

    std::size_t keep_from = cut.keep_from;
    // With no head seen and the buffer over the cap, only its last cap bytes stay. For example,
    // 1300 bytes with cap 1024 drops 276.
    if (cut.no_head) {
        std::int64_t cap = pg::integer(self.attr("max_receive_buffer_size"), "max_receive_buffer_size");
        if (std::int64_t(data.size()) > cap) {
            keep_from = data.size() - std::size_t(cap);
            log.object().attr("warning")("接收缓冲区无帧头且超过上限，仅保留最后 %d 字节", cap);
        }
    }
    // Everything before keep_from is removed; the rest waits for the next chunk.
    drop_front(buffer, keep_from);
    self.attr("_receive_buffer_enforce_max_locked")();

    if (!frames.empty()) {
        // One sink and one PassDecoder per pass, so queue checks and decoder lookups happen once,
        // not once per frame.
        ResponseSink sink(self.attr("response_queue"));
        nb::object callbacks = self.attr("response_callbacks");
        PassDecoder decoder(self, sink, log);
        try {
            for (const nb::bytes& frame : frames) {
                if (debug) {
                    // The debug line can run log handlers, so the responses made so far reach the
                    // queue first.
                    sink.flush();  // logging runs the host's handlers
                    log.debug("处理完整帧: " + pg::hex_dump(bytes_span(frame)));
                }
                decoder.decode(frame, [&](nb::handle response, nb::handle kind) {
                    deliver(sink, callbacks, response, kind, log);
                });
            }
        } catch (...) {
            // The responses made before the failure still reach the queue.
            try {
                sink.flush();
            } catch (nb::python_error& e) {
                e.discard_as_unraisable("flushing the response queue");
            }
            throw;
        }
        sink.flush();
    }

    if (debug) {
        // The buffer is read again after the drops and the cap, so the preview shows what really
        // remains.
        buffer = receive_buffer_of(self);
        auto rest = bytearray_span(buffer);
        std::int64_t preview = pg::integer(self.attr("_receive_buffer_debug_preview"), "_receive_buffer_debug_preview");
        if (!rest.empty()) {
            // For example, 100 bytes left with a preview of 64 shows the first 64 bytes followed
            // by "...".
            std::size_t shown = std::min<std::size_t>(rest.size(), std::size_t(std::max<std::int64_t>(preview, 0)));
            std::string head_hex = pg::hex_dump(rest.first(shown));
            if (std::int64_t(rest.size()) > preview)
                log.object().attr("debug")("缓冲区剩余不完整数据: %s ... (共 %d 字节)", head_hex, rest.size());
            else
                log.object().attr("debug")("缓冲区剩余不完整数据: %s (长度: %d)", head_hex, rest.size());
        }
    }
}

// Information reply decoders by reply kind (info01 .. info06).
constexpr const char* kInfoDecoders[] = {
    "_parse_config_info_01_response", "_parse_config_info_02_response", "_parse_config_info_03_response",
    "_parse_config_info_04_response", "_parse_config_info_05_response", "_parse_config_info_06_response"};

// Returns a list of at most one response: [] for an undecodable frame, a kind of none, or an
// ordinary error (logged).
nb::list parse_single_frame(nb::handle self, nb::handle frame_data) {
    nb::bytes frame = pg::byte_string(frame_data, "frame_data");
    nb::list result;
    try {
        auto header = mb::decode_reply_header(bytes_span(frame));
        if (!header || header->kind == mb::ReplyKind::none) return result;
        nb::bytes payload = to_bytes(header->payload);
        nb::int_ device_id(header->device_id);
        if (header->kind == mb::ReplyKind::config) {
            result.append(self.attr("_parse_config_response")(device_id, nb::int_(header->config_index), payload, frame));
        } else {
            // info01..info06 map to 0..5 in kInfoDecoders.
            int index = int(header->kind) - int(mb::ReplyKind::info01);
            result.append(self.attr(kInfoDecoders[index])(device_id, payload, frame));
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        shared::logger().info("解析单个数据帧失败: " + pg::error_text(e));
    }
    return result;
}

// Splits data at each frame head and hands each piece, from one head up to the next head or the
// end, to _parse_single_frame. Bytes before the first head are ignored, and data with no head
// gives [].
nb::list parse_response_data(nb::handle self, nb::handle data_arg) {
    nb::bytes data = pg::byte_string(data_arg, "data");
    auto bytes = bytes_span(data);
    std::vector<std::size_t> heads;
    for (auto head = mb::find_head(bytes); head; head = mb::find_head(bytes, *head + 1)) heads.push_back(*head);
    nb::list result;
    for (std::size_t i = 0; i < heads.size(); ++i) {
        std::size_t end = i + 1 < heads.size() ? heads[i + 1] : bytes.size();
        // Called through the attribute, so a replaced _parse_single_frame decides what each piece
        // yields.
        nb::object records = self.attr("_parse_single_frame")(to_bytes(bytes.subspan(heads[i], end - heads[i])));
        for (nb::handle record : records) result.append(record);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Buffer operations.

void clear_receive_buffer(nb::handle self) {
    pg::HeldLock held(self.attr("buffer_lock"));
    nb::bytearray buffer = receive_buffer_of(self);
    // Deletes every byte in place, so any span held by another thread must be outside buffer_lock
    // for this to be reached.
    drop_front(buffer, std::size_t(PyByteArray_Size(buffer.ptr())));
    shared::logger().info("接收缓冲区已清空");
}

nb::dict get_buffer_status(nb::handle self) {
    pg::HeldLock held(self.attr("buffer_lock"));
    nb::dict status;
    // All values are read under buffer_lock, so the buffer size matches the settings read with it.
    status["receive_buffer_size"] = nb::len(nb::object(self.attr("receive_buffer")));
    status["max_receive_buffer_size"] = self.attr("max_receive_buffer_size");
    status["receive_buffer_trim_interval"] = self.attr("receive_buffer_trim_interval");
    status["command_queue_size"] = self.attr("command_queue").attr("qsize")();
    status["response_queue_size"] = self.attr("response_queue").attr("qsize")();
    return status;
}

void configure_receive_buffer(nb::handle self, nb::handle max_size, nb::handle trim_interval_sec,
                              nb::handle debug_preview_bytes) {
    // None leaves a setting unchanged. Arguments are converted before the lock is taken, so a bad
    // type raises without holding it.
    auto cap = pg::integer_or_none(max_size, "max_size");
    auto interval = pg::real_or_none(trim_interval_sec, "trim_interval_sec");
    auto preview = pg::integer_or_none(debug_preview_bytes, "debug_preview_bytes");
    pg::HeldLock held(self.attr("buffer_lock"));
    // Same floors as __init__: a cap under 256 becomes 256, and a preview under 8 becomes 8.
    if (cap) self.attr("max_receive_buffer_size") = std::max<std::int64_t>(*cap, 256);
    if (interval) self.attr("receive_buffer_trim_interval") = *interval;
    if (preview) self.attr("_receive_buffer_debug_preview") = std::max<std::int64_t>(*preview, 8);
}

// ---------------------------------------------------------------------------
// Response queue and callbacks.

void add_response_callback(nb::handle self, nb::handle response_type, nb::handle callback) {
    nb::object callbacks = self.attr("response_callbacks");
    // setdefault creates the list for a new response type. The same callback can be registered
    // more than once.
    nb::object registered = callbacks.attr("setdefault")(response_type, nb::list());
    registered.attr("append")(callback);
}

void remove_response_callback(nb::handle self, nb::handle response_type, nb::handle callback) {
    nb::object callbacks = self.attr("response_callbacks");
    if (!truthy(callbacks.attr("__contains__")(response_type))) return;
    nb::object registered = callbacks[response_type];
    // Only the first entry equal to callback is removed. A callback registered twice needs two
    // removals.
    Py_ssize_t count = PySequence_Size(registered.ptr());
    if (count < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(registered.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        int equal = PyObject_RichCompareBool(item.ptr(), callback.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) {
            if (PySequence_DelItem(registered.ptr(), i) != 0) throw nb::python_error();
            return;
        }
    }
}

// Waits in slices, so that a host thread inside this call returns once the
// interpreter exits (as for a time-out) instead of waiting on into finalisation.
nb::object get_response(nb::handle self, nb::handle timeout_arg) {
    // A negative timeout raises ValueError. Zero waits for one slice of at most 0.05 s.
    double timeout = pg::seconds(timeout_arg, "timeout");
    if (timeout < 0) raise(PyExc_ValueError, "'timeout' must be a non-negative number");
    nb::object get = self.attr("response_queue").attr("get");
    nb::object empty = import("queue").attr("Empty");
    pg::Deadline deadline(timeout);
    for (;;) {
        // For a 0.12 s timeout, the waits are 0.05, 0.05 and 0.02 s. When time_left gives no
        // value, each wait is a full slice.
        double slice = std::min(deadline.time_left().value_or(kResponseSlice), kResponseSlice);
        try {
            return pg::call_waiting(get, nb::make_tuple(true, slice));
        } catch (nb::python_error& e) {
            if (!e.matches(empty)) throw;
        }
        // A timeout or interpreter exit returns None, never queue.Empty.
        if (deadline.expired() || pg::exiting()) return nb::none();
    }
}

void clear_response_queue(nb::handle self) {
    nb::object queue = self.attr("response_queue");
    nb::object empty = import("queue").attr("Empty");
    // Another reader may empty the queue between empty() and get_nowait(). The Empty that follows
    // ends the loop.
    while (!truthy(queue.attr("empty")())) {
        try {
            queue.attr("get_nowait")();
        } catch (nb::python_error& e) {
            if (e.matches(empty)) return;
            throw;
        }
    }
}

nb::dict get_queue_status(nb::handle self) {
    nb::dict status;
    status["command_queue_size"] = self.attr("command_queue").attr("qsize")();
    status["response_queue_size"] = self.attr("response_queue").attr("qsize")();
    status["receive_buffer_size"] = nb::len(nb::object(self.attr("receive_buffer")));
    return status;
}

}  // namespace

// Registers the link methods in the class member dict, keeps that dict for the decoder checks,
// loads the lookup tables, and sets up the live-motor set and its exit hook.
void add_link_members(nb::module_& m, nb::dict& members) {
    (void)m;
    // port defaults to "COM4" and baudrate to 256000. Every other setting arrives through the
    // keyword options.
    members["__init__"] = pg::method(&motor_init, "__init__", pg::arg_default("port", "COM4"),
                                     pg::arg_default("baudrate", 256000), nb::arg("options"));
    members["connect"] = pg::method(&connect, "connect");
    members["disconnect"] = pg::method(&disconnect, "disconnect");
    members["_start_communication_threads"] =
        pg::method(&start_communication_threads, "_start_communication_threads");
    members["_stop_communication_threads"] = pg::method(&stop_communication_threads, "_stop_communication_threads");

    members["_calculate_crc16_ccitt_false"] =
        pg::method(&calculate_crc, "_calculate_crc16_ccitt_false", pg::arg("data"));
    members["_build_frame"] = pg::method(&build_frame, "_build_frame", pg::arg("can_id"), pg::arg("can_data"));

    members["_send_worker"] = pg::method(&send_worker, "_send_worker");
    members["_execute_command"] = pg::method(&execute_command, "_execute_command", pg::arg("command"));
    members["_send_raw"] = pg::method(&send_raw, "_send_raw", pg::arg("frame"));
    members["_precise_sleep"] = pg::method(&precise_sleep, "_precise_sleep", pg::arg("duration"));

    members["_receive_worker"] = pg::method(&receive_worker, "_receive_worker");
    members["_receive_buffer_periodic_resync_locked"] =
        pg::method(&periodic_resync_locked, "_receive_buffer_periodic_resync_locked");
    members["_receive_buffer_enforce_max_locked"] =
        pg::method(&enforce_max_locked, "_receive_buffer_enforce_max_locked");
    members["clear_receive_buffer"] = pg::method(&clear_receive_buffer, "clear_receive_buffer");
    members["get_buffer_status"] = pg::method(&get_buffer_status, "get_buffer_status");
    members["configure_receive_buffer"] =
        pg::method(&configure_receive_buffer, "configure_receive_buffer", pg::opt("max_size"),
                   pg::opt("trim_interval_sec"), pg::opt("debug_preview_bytes"));
    members["_process_receive_buffer"] = pg::method(&process_receive_buffer, "_process_receive_buffer");
    members["_parse_single_frame"] = pg::method(&parse_single_frame, "_parse_single_frame", pg::arg("frame_data"));
    members["_parse_response_data"] = pg::method(&parse_response_data, "_parse_response_data", pg::arg("data"));

    members["add_response_callback"] = pg::method(&add_response_callback, "add_response_callback",
                                                  pg::arg("response_type"), pg::arg("callback"));
    members["remove_response_callback"] = pg::method(&remove_response_callback, "remove_response_callback",
                                                     pg::arg("response_type"), pg::arg("callback"));
    members["get_response"] = pg::method(&get_response, "get_response", pg::arg_default("timeout", 1.0));
    members["clear_response_queue"] = pg::method(&clear_response_queue, "clear_response_queue");
    members["get_queue_status"] = pg::method(&get_queue_status, "get_queue_status");

    // PassDecoder and the pass decoder compare methods found on a motor against this dict, to tell
    // Motor's own functions from replacements.
    g_motor_members = nb::object(members).release().ptr();
    load_delivery_names();
    shared::load_reply_layouts();
    // Weak references, so the set never keeps a motor alive; only motors whose workers started are
    // added.
    g_live_motors = import("weakref").attr("WeakSet")().release().ptr();
    import("atexit").attr("register")(nb::cpp_function(&on_interpreter_exit));
}

}  // namespace hand::tavuhand::motor
