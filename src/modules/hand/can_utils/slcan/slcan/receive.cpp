// slcan/receive.cpp: the receive thread, the dispatch of received lines to the
// queue and the report callbacks, and the queue's readers.
#include "common.hpp"

namespace hand::slcan_module {

namespace {

nb::object thread_current() { return import("threading").attr("current_thread")(); }

// Hands one received line (CR included) on: a reply to the waiting command, or
// to _process_response. Returns whether reading should go on.
bool handle_line(nb::handle self, Link& link, std::string_view raw) {
    if (!is_ascii(raw)) {
        logger().warning("Failed to decode response: " + repr_of(nb::bytes(raw.data(), raw.size())));
        return truthy(self.attr("receive_running"));
    }
    {
        std::lock_guard lock(link.mutex);
        if (link.awaiting && !link.reply && codec::answers_command(raw, link.awaiting_version)) {
            link.reply = std::string(raw);
            link.cv.notify_all();
            return true;
        }
    }
    self.attr("_process_response")(text_value(raw));
    return truthy(self.attr("receive_running"));
}

void call_if_set(nb::handle self, const char* name, nb::handle argument) {
    nb::object callback = self.attr(name);
    if (truthy(callback)) callback(argument);
}

bool hex_pair(std::string_view s) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
    return s.size() == 2 && hex(s[0]) && hex(s[1]);
}

}  // namespace

void start_receive_thread(nb::handle self) {
    if (truthy(self.attr("receive_running"))) return;
    self.attr("receive_running") = true;
    Link& link = link_of(self);
    link.worker_active = true;
    ++link.generation;
    nb::object engine = nb::borrow(self);
    try {
        self.attr("receive_thread") = pg::start_daemon_thread([engine]() { engine.attr("_receive_worker")(); });
    } catch (...) {
        link.worker_active = false;
        throw;
    }
    if (g_live_engines) nb::handle(g_live_engines).attr("add")(self);
    logger().info("Receive thread started");
}

void stop_receive_thread(nb::handle self) {
    self.attr("receive_running") = false;
    link_of(self).wake_worker();
    nb::object thread = self.attr("receive_thread");
    if (!thread.is_none()) {
        // Called from a callback the thread cannot join itself; it ends on its
        // own once the callback returns, as the run flag is cleared.
        if (!thread.is(thread_current())) thread.attr("join")(1.0);
    }
    self.attr("receive_thread") = nb::none();
    logger().info("Receive thread stopped");
}

void receive_worker(nb::handle self) {
    nb::object capsule = self.attr("_link");  // keeps the Link alive while the thread runs
    Link& link = link_of(self);
    const std::uint64_t generation = link.generation.load();
    link.worker_id = std::this_thread::get_id();
    struct Leave {
        Link& link;
        std::uint64_t generation;
        ~Leave() {
            if (link.generation.load() == generation) {
                link.worker_active = false;
                link.worker_id = std::thread::id{};
                link.wake_all();  // a receive without a time-out stops waiting
            }
        }
    } leave{link, generation};
    // Keeps an incomplete line between reads; an overlong line is dropped up to its CR.
    codec::LineSplitter splitter;
    try {
        while (!pg::exiting() && truthy(self.attr("receive_running"))) {
            try {
                nb::object port = self.attr("serial");
                if (port.is_none() || !truthy(port.attr("is_open"))) break;
                bool read_any = false;
                bool go_on = true;
                while (go_on && !pg::exiting() && truthy(self.attr("receive_running"))) {
                    nb::object waiting = port.attr("in_waiting");
                    if (!(waiting > nb::int_(0))) break;
                    nb::object chunk = port.attr("read")(waiting);
                    char* data = nullptr;
                    Py_ssize_t size = 0;
                    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw nb::python_error();
                    if (size == 0) break;
                    read_any = true;
                    // The chunk is kept alive by `chunk`; lines are views into it or the splitter.
                    splitter.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                                                std::size_t(size)),
                                  [&](std::string_view line) { return go_on = handle_line(self, link, line); });
                }
                if (!read_any && go_on) wait_for_port(port, link);
            } catch (nb::python_error& e) {
                if (!pg::ordinary(e)) throw;
                if (truthy(self.attr("receive_running")))
                    logger().error("Error in receive thread: " + pg::error_text(e));
                break;
            }
        }
    }
    HAND_PARK_ON_FORCED_UNWIND
}

void process_response(nb::handle self, nb::handle response) {
    std::string raw = pg::text(response, "response");
    std::string_view line = raw;
    while (!line.empty() && line.back() == codec::kCR) line.remove_suffix(1);
    if (line.empty()) return;
    nb::str text = text_value(line);
    switch (line[0]) {
        case 't': case 'T': case 'r': case 'R': case 'd': case 'D': case 'b': case 'B': {
            nb::object frame = self.attr("_parse_can_frame")(text);
            if (frame.is_none()) return;
            push_frame(link_of(self), frame);
            call_if_set(self, "on_frame_received", frame);
            return;
        }
        case 'E': {
            nb::object report = self.attr("_parse_error_report")(text);
            if (!report.is_none()) call_if_set(self, "on_error_received", report);
            return;
        }
        case '>':
            call_if_set(self, "on_debug_message", text_value(line.substr(1)));
            return;
        case 'L': {
            nb::object load = self.attr("_parse_bus_load")(text);
            if (!load.is_none()) call_if_set(self, "on_bus_load", load);
            return;
        }
        case 'M':
            if (line.size() == 4) {
                nb::object marker = self.attr("_parse_tx_echo_marker")(text);
                if (!marker.is_none()) call_if_set(self, "on_tx_echo", marker);
                return;
            }
            break;
        default:
            break;
    }
    pg::Logger log = logger();
    if (log.enabled(pg::DEBUG)) log.debug("Unhandled response: " + std::string(line));
}

nb::object parse_error_report(nb::handle self, nb::handle error_str) {
    (void)self;
    std::string line = pg::text(error_str, "error_str");
    if (line.size() < 9) return nb::none();
    try {
        nb::dict report;
        report["bus_status"] = mod().attr("SLCANStatus")(text_value(line.substr(1, 1)));
        report["protocol_error"] = mod().attr("SLCANProtocolError")(text_value(line.substr(2, 1)));
        auto fields = codec::parse_error_line(line);
        if (!fields) {
            for (int i = 0; i < 3; ++i) {
                std::string field = line.substr(3 + 2 * i, 2);
                if (!hex_pair(field))
                    pg::raise(PyExc_ValueError, "invalid literal for int() with base 16: " + repr_of(text_value(field)));
            }
            pg::raise(PyExc_ValueError, "invalid error report");
        }
        report["firmware_flags"] = fields->firmware_flags;
        report["tx_errors"] = fields->tx_errors;
        report["rx_errors"] = fields->rx_errors;
        return report;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        logger().warning("Failed to parse error report: " + line + ", error: " + pg::error_text(e));
        return nb::none();
    }
}

nb::object parse_bus_load(nb::handle, nb::handle load_str) {
    auto load = codec::parse_bus_load_line(pg::text(load_str, "load_str"));
    return load ? nb::object(nb::int_(*load)) : nb::none();
}

nb::object parse_tx_echo_marker(nb::handle, nb::handle marker_str) {
    // Echo marker lines are "M" and three hex digits; other lengths give None.
    auto marker = codec::parse_echo_marker_line(pg::text(marker_str, "marker_str"));
    return marker ? nb::object(nb::int_(*marker)) : nb::none();
}

// The oldest queued record. Without a time-out it waits until a record comes
// or no receive thread delivers any more (disconnected, or the thread ended
// on an error); with one it waits at most that long (zero or less only looks).
nb::object receive_frame(nb::handle self, nb::handle timeout_value) {
    std::optional<double> timeout = pg::seconds_or_none(timeout_value, "timeout");
    nb::object capsule = self.attr("_link");  // keeps the Link alive during the wait
    Link& link = link_of(self);
    const auto deadline = deadline_after(timeout.value_or(0.0));
    PyObject* frame = pg::released([&]() -> PyObject* {
        std::unique_lock lock(link.queue_mutex);
        const auto ready = [&] {
            return !link.queue.empty() || pg::exiting() || (!timeout && !link.worker_active.load());
        };
        if (timeout)
            link.queue_cv.wait_until(lock, deadline, ready);
        else
            link.queue_cv.wait(lock, ready);
        if (link.queue.empty()) return nullptr;
        PyObject* oldest = link.queue.front();
        link.queue.pop_front();
        return oldest;
    });
    return frame ? nb::steal(frame) : nb::none();
}

// receive_queue: the queued records, oldest first, as a new list.
nb::list receive_queue(nb::handle self) {
    Link& link = link_of(self);
    std::vector<nb::object> frames;
    {
        std::lock_guard lock(link.queue_mutex);
        frames.reserve(link.queue.size());
        for (PyObject* frame : link.queue) frames.push_back(nb::borrow(frame));
    }
    nb::list out;
    for (const nb::object& frame : frames) out.append(frame);
    return out;
}

}  // namespace hand::slcan_module
