// slcan/commands.cpp: writing a command line and taking the adapter's reply,
// either from the receive thread's hand-over or read on the caller's thread.
#include "common.hpp"

#include <algorithm>

namespace hand::slcan_module {

bool is_port_failure(const nb::python_error& e) {
    if (e.matches(PyExc_OSError)) return true;
    nb::object serial = mod().attr("serial");
    if (pg::has_attr(serial, "SerialException") && e.matches(serial.attr("SerialException"))) return true;
    PyObject* termios = PyImport_ImportModule("termios");
    if (!termios) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();  // not on this platform
        return false;
    }
    nb::object module = nb::steal(termios);
    return e.matches(module.attr("error"));
}

void port_lost(Link& link, CaughtError failure) {
    if (link.first_to_report_down()) logger().error("Serial port lost: " + failure.text);
    link.mark_down(failure.text);
    // A port that the receive thread found gone a moment earlier keeps that cause.
    raise_slcan_caused_by(std::move(failure), "Serial port lost: " + link.cause_of_down());
}

// Reads the reply to a command on the caller's thread: whatever input waits
// is read at once, and the wait for more sleeps on the port. Lines that do not
// answer the command (frame lines above all) are dispatched as the receive
// thread would, and the wait goes on; bytes after the reply line are kept for
// the port's next reader.
nb::object read_response(nb::handle self, nb::handle timeout_value) {
    std::optional<double> timeout = pg::seconds_or_none(timeout_value, "timeout");
    double limit = timeout ? *timeout : pg::real(self.attr("timeout"), "timeout");
    Link& link = link_of(self);
    bool version_query;
    std::string buffer;
    {
        std::lock_guard lock(link.mutex);
        version_query = link.awaiting_version;
        buffer.swap(link.carry);
    }
    nb::object port = self.attr("serial");
    // A limit beyond kLongestWait never expires.
    const pg::Deadline deadline(limit < kLongestWait ? std::optional<double>(limit) : std::nullopt);
    std::size_t looked = 0;  // bytes of `buffer` known to hold no CR
    try {
        while (true) {
            // Every complete line in the buffer, oldest first.
            for (std::size_t cr; (cr = buffer.find(codec::kCR, looked)) != std::string::npos;) {
                std::string line = buffer.substr(0, cr + 1);
                buffer.erase(0, cr + 1);
                looked = 0;
                if (!is_ascii(line)) {
                    logger().warning("Failed to decode response: " + repr_of(nb::bytes(line.data(), line.size())));
                    std::lock_guard lock(link.mutex);
                    link.carry = std::move(buffer);
                    return nb::none();
                }
                if (codec::answers_command(line, version_query)) {
                    std::lock_guard lock(link.mutex);
                    link.carry = std::move(buffer);
                    return text_value(line);
                }
                self.attr("_process_response")(text_value(line));
            }
            looked = buffer.size();
            if (pg::exiting() || deadline.expired() || link.down.load()) break;
            nb::object waiting, chunk;
            std::optional<CaughtError> failure;
            try {
                waiting = port.attr("in_waiting");
                if (waiting > nb::int_(0)) chunk = port.attr("read")(waiting);
            } catch (nb::python_error& e) {
                if (!is_port_failure(e)) throw;
                failure.emplace(e);
            }
            if (failure) port_lost(link, std::move(*failure));
            if (chunk.is_valid()) {
                char* data = nullptr;
                Py_ssize_t size = 0;
                if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw nb::python_error();
                buffer.append(data, std::size_t(size));
                continue;
            }
            // Sleeps on the port's descriptor: input ends the wait at once. A
            // signal handler runs between these waits of a slice each (see
            // kSignalSlice), the last one cut to the time left.
            const double slice = std::chrono::duration<double>(kSignalSlice).count();
            pg::wait_for_input(port, std::min(deadline.time_left().value_or(slice), slice));
            pg::check_signals();
        }
    } catch (...) {
        // Whatever ends the wait (a signal handler's exception, a line's
        // handling) leaves the bytes read past the handled lines to the
        // port's next reader.
        std::lock_guard lock(link.mutex);
        link.carry.insert(0, buffer);
        throw;
    }
    if (!buffer.empty())
        logger().warning("Response timeout, partial response: " + repr_of(nb::bytes(buffer.data(), buffer.size())));
    return nb::none();
}

nb::object send_command(nb::handle self, nb::handle command_arg, nb::handle wait_arg) {
    std::string command = pg::text(command_arg, "command");
    std::optional<bool> wait_feedback = pg::flag_or_none(wait_arg, "wait_feedback");
    nb::object port = self.attr("serial");
    if (!truthy(self.attr("is_connected")) || port.is_none() || !truthy(port.attr("is_open")))
        raise_slcan("Serial port not connected");
    Link& link = link_of(self);
    if (link.down.load()) raise_slcan("Serial port lost: " + link.cause_of_down());
    nb::str line_text = text_value(command + "\r");
    nb::object line = nb::steal(PyUnicode_AsASCIIString(line_text.ptr()));
    if (!line.is_valid()) throw nb::python_error();

    bool wait = wait_feedback ? *wait_feedback : truthy(self.attr("enable_feedback")) && !link.legacy;
    if (command == "C") wait = false;
    // While the receive thread runs it is the port's only reader and hands the
    // reply over; on that thread itself (a callback) the port is read directly.
    const bool routed = wait && link.worker_active.load() && link.worker_id.load() != std::this_thread::get_id();
    if (wait) {
        std::lock_guard lock(link.mutex);
        link.awaiting = routed;
        link.awaiting_version = command == "V";
        link.reply.reset();
    }
    auto forget = [&] {
        std::lock_guard lock(link.mutex);
        link.awaiting = false;
        link.awaiting_version = false;
    };
    std::optional<CaughtError> failure;
    try {
        port.attr("write")(line);
        port.attr("flush")();
    } catch (nb::python_error& e) {
        if (wait) forget();
        if (!is_port_failure(e)) throw;
        failure.emplace(e);
    }
    if (failure) port_lost(link, std::move(*failure));
    pg::Logger log = logger();
    if (log.enabled(pg::DEBUG)) log.debug("Sent command: " + repr_of(line_text));
    if (!wait) return nb::none();

    nb::object reply;
    if (routed) {
        auto text = wait_routed_reply(link, pg::real(self.attr("timeout"), "timeout"));
        reply = text ? nb::object(text_value(*text)) : nb::none();
    } else {
        try {
            reply = self.attr("_read_response")();
        } catch (...) {
            forget();
            throw;
        }
        forget();
    }
    if (reply.is_none()) return reply;
    std::string text = pg::text(reply, "reply");
    if (!text.empty() && text[0] == '#') {
        if (codec::is_ack_reply(text)) {
            if (log.enabled(pg::DEBUG)) log.debug("Command '" + command + "' succeeded");
            return nb::none();
        }
        std::string message = pg::str_of(self.attr("_get_error_message")(reply));
        log.error("Command '" + command + "' failed: " + message);
        raise_slcan("Command failed: " + message);
    }
    return reply;
}

nb::str get_error_message(nb::handle, nb::handle error_code) {
    return text_value(codec::error_message_for_reply(pg::text(error_code, "error_code")));
}

}  // namespace hand::slcan_module
