// slcan/connection.cpp: construction of an engine, connect and disconnect, and
// the start-up handshake that reads the adapter's version and sets it up.
#include "common.hpp"

#include <cmath>
#include <functional>
#include <optional>

namespace hand::slcan_module {

using namespace nb::literals;

void engine_init(nb::handle self, nb::handle port, nb::handle tty_baudrate, nb::handle arbitration_bitrate,
                 nb::handle data_bitrate, nb::handle timeout, nb::handle enable_feedback) {
    pg::text(port, "port");
    std::int64_t tty = pg::integer(tty_baudrate, "tty_baudrate");
    std::int64_t arbitration = pg::integer(arbitration_bitrate, "arbitration_bitrate");
    std::optional<std::int64_t> data = pg::integer_or_none(data_bitrate, "data_bitrate");
    double seconds = pg::seconds(timeout, "timeout");
    bool feedback = truthy(enable_feedback);

    self.attr("port") = port;
    self.attr("tty_baudrate") = nb::int_(tty);
    self.attr("arbitration_bitrate") = nb::int_(arbitration);
    self.attr("data_bitrate") = data ? nb::object(nb::int_(*data)) : nb::none();
    self.attr("timeout") = nb::float_(seconds);
    self.attr("enable_feedback") = nb::bool_(feedback);
    self.attr("serial") = nb::none();
    self.attr("is_connected") = false;
    self.attr("is_open") = false;
    self.attr("slcan_version") = nb::none();
    self.attr("version_info") = nb::dict();
    self.attr("receive_thread") = nb::none();
    self.attr("receive_running") = false;
    self.attr("receive_lock") = import("threading").attr("Lock")();
    self.attr("on_frame_received") = nb::none();
    self.attr("on_error_received") = nb::none();
    self.attr("on_debug_message") = nb::none();
    self.attr("on_bus_load") = nb::none();
    self.attr("on_tx_echo") = nb::none();
    self.attr("_link") = new_link();
    self.attr("_left_behind") = nb::list();
}

bool version_gate(nb::handle self) {
    nb::object version = self.attr("slcan_version");
    if (version.is_none() || !truthy(version)) return false;
    int result = PyObject_RichCompareBool(version.ptr(), nb::int_(codec::kExtendedVersion).ptr(), Py_GE);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

void connect(nb::handle self) {
    pg::Logger log = logger();
    std::optional<CaughtError> failure;
    try {
        nb::object current = self.attr("serial");
        if (!current.is_none() && truthy(current.attr("is_open"))) {
            log.warning("Serial port already connected, closing first");
            self.attr("disconnect")();
        }
        nb::object serial = mod().attr("serial");
        // An endless time-out is pyserial's None (no limit); pyserial cannot
        // count with an infinite number of seconds.
        nb::object port_timeout = self.attr("timeout");
        if (std::isinf(pg::real(port_timeout, "timeout"))) port_timeout = nb::none();
        nb::dict options;
        options["port"] = self.attr("port");
        options["baudrate"] = self.attr("tty_baudrate");
        options["bytesize"] = serial.attr("EIGHTBITS");
        options["parity"] = serial.attr("PARITY_NONE");
        options["stopbits"] = serial.attr("STOPBITS_ONE");
        options["timeout"] = port_timeout;
        options["write_timeout"] = port_timeout;
        // A construction cut by an exception is let go of as pyglue/ports.hpp says.
        nb::object port = pg::open_port(self, serial.attr("Serial"), options);
        // The port it replaces (closed, or left open by a disconnect that
        // failed) is let go of by the receive worker.
        pg::set_aside(self, "serial");
        self.attr("serial") = port;
        {
            // A new port: whatever took the last one down is history.
            Link& link = link_of(self);
            std::lock_guard lock(link.mutex);
            link.down = false;
            link.down_reported = false;
            link.down_cause.clear();
            link.carry.clear();
        }
        port.attr("reset_input_buffer")();
        port.attr("reset_output_buffer")();
        pause_for(0.1);
        self.attr("is_connected") = true;
        log.info("Serial port connected: " + pg::str_of(self.attr("port")) + " @ " + pg::str_of(self.attr("tty_baudrate")));
        self.attr("_initialize")();
        self.attr("_start_receive_thread")();
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        failure.emplace(e);
    }
    if (failure) {
        log.error("Failed to connect to serial port: " + failure->text);
        self.attr("is_connected") = false;
        const std::string message = "Failed to connect: " + failure->text;
        raise_slcan_caused_by(std::move(*failure), message);
    }
}

void disconnect(nb::handle self) {
    std::optional<std::string> failure;
    // An exit request or interrupt (from a closing line's logging handler, or
    // a signal handler) does not keep the adapter and the port open: the
    // close goes on, and the first such request comes out after it.
    std::optional<nb::python_error> request;
    auto step = [&](const std::function<void()>& body) {
        try {
            body();
        } catch (nb::python_error& e) {
            if (pg::ordinary(e)) {
                if (!failure) failure = pg::error_text(e);
            } else if (!request) {
                request.emplace(std::move(e));
            }
        }
    };
    step([&] { self.attr("_stop_receive_thread")(); });
    step([&] {
        if (!truthy(self.attr("is_open"))) return;
        // An adapter whose port went down cannot be told to close its
        // channel; it closed with the port.
        if (link_of(self).down.load())
            self.attr("is_open") = false;
        else
            self.attr("close_adapter")();
    });
    step([&] {
        nb::object port = self.attr("serial");
        if (!port.is_none() && truthy(port.attr("is_open"))) {
            // Off the engine before its close: a close that an exception cuts
            // is never repeated, by this engine or by the port's finalizer.
            self.attr("serial") = nb::none();
            pg::close_port(port);
            pg::leave_behind(self, port);
            // A closing line: what it raises fails no close.
            pg::line_after_write("hand.can_utils.slcan.slcan closing line", [] { logger().info("Serial port closed"); });
        }
    });
    step([&] {
        self.attr("is_connected") = false;
        pg::set_aside(self, "serial");
    });
    if (failure)
        step([&] {
            pg::line_after_write("hand.can_utils.slcan.slcan closing line",
                                 [&] { logger().warning("Error during disconnect: " + *failure); });
        });
    if (request) throw std::move(*request);
}

void initialize(nb::handle self) {
    pg::Logger log = logger();
    std::optional<CaughtError> failure;
    try {
        self.attr("_send_command")("C", "wait_feedback"_a = false);
        pause_for(0.05);
        // An adapter still in feedback mode from an earlier session answers
        // "C" with "#"; dropped here so that it is not taken for the version.
        self.attr("serial").attr("reset_input_buffer")();
        Link& link = link_of(self);
        link.legacy = false;
        nb::object reply = self.attr("_send_command")("V");
        if (!reply.is_none() && truthy(reply) && truthy(reply.attr("startswith")("+"))) {
            self.attr("_parse_version_info")(reply);
            log.info("SLCAN version: " + pg::str_of(self.attr("slcan_version")));
        } else {
            log.warning("Failed to get version info, using legacy mode");
        }
        // Without a usable version the adapter is taken for legacy firmware,
        // which acknowledges nothing: from here on nothing waits for a reply.
        link.legacy = !version_gate(self);
        if (truthy(self.attr("enable_feedback"))) {
            if (!link.legacy)
                self.attr("_send_command")("MF");
            else
                log.warning("Feedback mode not supported in legacy firmware");
        }
        self.attr("set_arbitration_bitrate")(self.attr("arbitration_bitrate"));
        nb::object data_bitrate = self.attr("data_bitrate");
        if (!data_bitrate.is_none()) self.attr("set_data_bitrate")(data_bitrate);
        self.attr("open_adapter")(mod().attr("SLCANMode").attr("NORMAL"));
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        failure.emplace(e);
    }
    if (failure) {
        log.error("Initialization failed: " + failure->text);
        const std::string message = "Initialization failed: " + failure->text;
        raise_slcan_caused_by(std::move(*failure), message);
    }
}

void parse_version_info(nb::handle self, nb::handle version_str) {
    std::string line = pg::text(version_str, "version_str");
    auto parsed = codec::parse_version_reply(line);
    if (!parsed) return;
    nb::object info = self.attr("version_info");
    for (const auto& [key, value] : parsed->fields) info[text_value(key)] = text_value(value);
    nb::str key("Slcan");
    if (!truthy(info.attr("__contains__")(key))) return;
    // The version is the field read as a decimal integer, as the runtime's
    // int() reads it; anything else (such as "1.5") means no usable version.
    nb::object value = info[key];
    PyObject* number = PyUnicode_Check(value.ptr()) ? PyLong_FromUnicodeObject(value.ptr(), 10) : nullptr;
    if (number) {
        self.attr("slcan_version") = nb::steal(number);
    } else {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
        }
        self.attr("slcan_version") = nb::none();
    }
}

}  // namespace hand::slcan_module
