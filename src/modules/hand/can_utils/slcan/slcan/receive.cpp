// slcan/receive.cpp: the receive thread, the dispatch of received lines to the
// queue and the report callbacks, and the queue's readers.
#include "common.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#define HAND_SLCAN_WAKE_PIPE 1
#endif

namespace hand::slcan_module {

namespace {

nb::object thread_current() { return import("threading").attr("current_thread")(); }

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
    {
        // Thread.start waits on an event whose lock a Ctrl-C can leave as it
        // should not be: the release then fails with a RuntimeError that
        // hides the interrupt and reads as an ordinary failure to connect,
        // while the thread runs without the engine knowing it. A Ctrl-C waits
        // until the thread has started and is known to the exit step; it
        // comes out of this call after that.
        pg::HeldInterrupts held;
        self.attr("receive_running") = true;
        Link& link = link_of(self);
        link.worker_active = true;
        ++link.generation;
        // The thread holds its engine while it runs and lets go of it in its own
        // body: were that the last reference, the engine (and its port) would be
        // freed there, running Python code that may give up the GIL; from a
        // destructor of the thread's closure an exit at that moment would end the
        // process.
        auto engine = std::make_shared<nb::object>(nb::borrow(self));
        pg::set_aside(self, "receive_thread");
        try {
            self.attr("receive_thread") = pg::start_daemon_thread([engine]() {
                nb::object own = std::move(*engine);
                if (!own.is_valid()) return;
                own.attr("_receive_worker")();
                // Let go by hand, not by own's destructor: a thread unwound at
                // exit inside the worker then keeps the engine instead of freeing it.
                Py_DECREF(own.release().ptr());
            });
        } catch (...) {
            // No thread runs: a later start must not take the engine for running.
            link.worker_active = false;
            if (PyObject_SetAttrString(self.ptr(), "receive_running", Py_False) != 0)
                PyErr_Clear();  // the start's own failure is the one that goes on
            throw;
        }
        if (g_live_engines) nb::handle(g_live_engines).attr("add")(self);
    }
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
    pg::set_aside(self, "receive_thread");
    // A closing line: what it raises fails no close.
    pg::line_after_write("hand.can_utils.slcan.slcan closing line", [] { logger().info("Receive thread stopped"); });
}

namespace {

// Builds RecvCanFrame records for the receive thread without going through
// the class's call machinery: the instance is made by the type's own tp_new
// and its nine fields are set under names interned once. A timestamp or an
// identifier equal to the previous frame's reuses that frame's integer.
class RecordBuilder {
public:
    explicit RecordBuilder(nb::handle type)
        : type_(reinterpret_cast<PyTypeObject*>(type.ptr())),
          new_(reinterpret_cast<newfunc>(PyType_GetSlot(type_, Py_tp_new))) {}

    // A new reference, or nullptr with a Python error set.
    PyObject* make(const codec::FrameIn& in, long long millis) {
        if (!new_) {
            PyErr_SetString(PyExc_TypeError, "RecvCanFrame cannot be instantiated");
            return nullptr;
        }
        PyObject* timestamp = timestamp_.get(millis);
        PyObject* can_id = timestamp ? can_id_.get(in.can_id) : nullptr;
        if (!can_id) return nullptr;
        nb::object data = nb::steal(PyList_New(in.size));
        if (!data.is_valid()) return nullptr;
        // Ints 0 to 255 are the runtime's cached small ints: nothing is allocated.
        for (std::size_t i = 0; i < in.size; ++i) PyList_SET_ITEM(data.ptr(), Py_ssize_t(i), PyLong_FromLong(in.data[i]));
        nb::object record = nb::steal(new_(type_, empty_args().ptr(), nullptr));
        if (!record.is_valid()) return nullptr;
        nb::object dlc = nb::int_(in.can_dlc);
        nb::object eff = nb::int_(in.eff ? 1 : 0), rtr = nb::int_(in.rtr ? 1 : 0);
        PyObject* const values[9] = {timestamp, can_id, dlc.ptr(), eff.ptr(), rtr.ptr(), data.ptr(),
                                     in.is_fd ? Py_True : Py_False,
                                     in.brs ? Py_True : Py_False,
                                     in.esi ? Py_True : Py_False};
        for (int i = 0; i < 9; ++i)
            if (PyObject_GenericSetAttr(record.ptr(), field_names()[i], values[i]) != 0) return nullptr;
        return record.release().ptr();
    }

private:
    static nb::handle empty_args() {
        static PyObject* args = PyTuple_New(0);
        return args;
    }
    static PyObject* const* field_names() {
        static PyObject* names[9] = {
            PyUnicode_InternFromString("timestamp"), PyUnicode_InternFromString("can_id"),
            PyUnicode_InternFromString("can_dlc"),   PyUnicode_InternFromString("eff"),
            PyUnicode_InternFromString("rtr"),       PyUnicode_InternFromString("data"),
            PyUnicode_InternFromString("is_fd"),     PyUnicode_InternFromString("brs"),
            PyUnicode_InternFromString("esi")};
        return names;
    }

    PyTypeObject* type_;
    newfunc new_;
    pg::RepeatedInt timestamp_;
    pg::RepeatedInt can_id_;
};

long long wall_millis() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// The bound method `name` of self is still the class's own (neither a
// subclass nor the instance replaced it).
bool own_method(nb::handle self, const char* name, nb::handle function) {
    return pg::attr_or(self.attr(name), "__func__", nb::none()).is(function);
}

// What the receive thread looks up once per chunk read from the port rather
// than once per line: whether frame lines may be decoded here directly
// (dispatch and parser are the class's own, the record type is the module's
// and nothing is logged at debug level), and the frame callback.
struct ChunkView {
    bool direct = false;
    nb::object on_frame;  // None when unset
};

ChunkView view_for_chunk(nb::handle self) {
    ChunkView view;
    nb::object callback = self.attr("on_frame_received");
    view.on_frame = truthy(callback) ? callback : nb::none();
    view.direct = g_record_type && mod().attr("RecvCanFrame").ptr() == g_record_type &&
                  !logger().enabled(pg::DEBUG) &&
                  own_method(self, "_process_response", g_own_process_response) &&
                  own_method(self, "_parse_can_frame", g_own_parse_can_frame);
    return view;
}

}  // namespace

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
    std::optional<RecordBuilder> builder;
    if (g_record_type) builder.emplace(g_record_type);
    // Records decoded from one chunk, queued together when no callback wants
    // each one as it comes.
    std::vector<Link::Queued> batch;
    auto flush = [&] {
        if (batch.empty()) return;
        {
            std::lock_guard lock(link.queue_mutex);
            link.queue.insert(link.queue.end(), batch.begin(), batch.end());
        }
        batch.clear();
        link.queue_cv.notify_all();
    };
    struct DropBatch {
        std::vector<Link::Queued>& batch;
        ~DropBatch() {
            for (Link::Queued& entry : batch) Py_XDECREF(entry.record);
        }
    } drop_batch{batch};

    // Hands a line (CR included) to the command waiting for its reply, if it
    // answers it; true when it was taken.
    auto answers_waiting_command = [&](std::string_view raw) -> bool {
        std::lock_guard lock(link.mutex);
        if (!link.awaiting || link.reply || !codec::answers_command(raw, link.awaiting_version)) return false;
        link.reply = std::string(raw);
        link.cv.notify_all();
        return true;
    };

    // One line (CR included): a reply to the waiting command, a frame decoded
    // here, or whatever _process_response makes of it. Returns whether
    // reading should go on.
    auto on_line = [&](std::string_view raw, const ChunkView& view) -> bool {
        if (!is_ascii(raw)) {
            flush();
            logger().warning("Failed to decode response: " + repr_of(nb::bytes(raw.data(), raw.size())));
            return truthy(self.attr("receive_running"));
        }
        if (answers_waiting_command(raw)) return true;
        std::string_view line = raw;
        while (!line.empty() && line.back() == codec::kCR) line.remove_suffix(1);
        if (line.empty()) return true;
        if (view.direct && codec::is_frame_letter(line[0])) {
            auto decoded = codec::decode_frame_line(line);
            if (!decoded) return true;
            PyObject* record = builder->make(*decoded, wall_millis());
            if (!record) throw nb::python_error();
            batch.push_back(Link::Queued{record, 0, {}});
            if (view.on_frame.is_none()) return true;
            flush();
            view.on_frame(nb::handle(record));
            return truthy(self.attr("receive_running"));
        }
        flush();
        self.attr("_process_response")(text_value(raw));
        return truthy(self.attr("receive_running"));
    };

    // A chunk whose frame lines need nothing of Python (the class's own
    // dispatch and parser, no frame callback, no debug log): lines are split,
    // frames decoded and queued with the GIL released; only the other lines
    // (reports, replies nobody waits for, undecodable bytes) go to Python
    // afterwards, in their order among the frames. Returns whether reading
    // goes on.
    std::vector<Link::Queued> decoded;
    std::vector<std::pair<std::size_t, std::string>> for_python;  // (frames before it, line)
    auto take_chunk_released = [&](std::span<const std::uint8_t> bytes) -> bool {
        decoded.clear();
        for_python.clear();
        pg::released([&] {
            splitter.feed(bytes, [&](std::string_view raw) {
                if (!is_ascii(raw)) {
                    for_python.emplace_back(decoded.size(), std::string(raw));
                    return true;
                }
                if (answers_waiting_command(raw)) return true;
                std::string_view line = raw;
                while (!line.empty() && line.back() == codec::kCR) line.remove_suffix(1);
                if (line.empty()) return true;
                if (!codec::is_frame_letter(line[0])) {
                    for_python.emplace_back(decoded.size(), std::string(raw));
                    return true;
                }
                if (auto frame = codec::decode_frame_line(line))
                    decoded.push_back(Link::Queued{nullptr, wall_millis(), *frame});
                return true;
            });
            if (for_python.empty() && !decoded.empty()) {
                {
                    std::lock_guard lock(link.queue_mutex);
                    for (Link::Queued& entry : decoded) link.queue.push_back(std::move(entry));
                }
                link.queue_cv.notify_all();
                decoded.clear();
            }
        });
        std::size_t queued = 0;
        auto queue_up_to = [&](std::size_t end) {
            if (end <= queued) return;
            {
                std::lock_guard lock(link.queue_mutex);
                for (std::size_t i = queued; i < end; ++i) link.queue.push_back(std::move(decoded[i]));
            }
            link.queue_cv.notify_all();
            queued = end;
        };
        for (auto& [frames_before, raw] : for_python) {
            queue_up_to(frames_before);
            if (!is_ascii(raw))
                logger().warning("Failed to decode response: " + repr_of(nb::bytes(raw.data(), raw.size())));
            else
                self.attr("_process_response")(text_value(raw));
            if (!truthy(self.attr("receive_running"))) return false;
        }
        queue_up_to(decoded.size());
        return true;
    };

    // A port that cannot be read any more takes the link down; logged only
    // while the thread is meant to run (closing the port at disconnect is no fault).
    auto go_down = [&](const std::string& cause) {
        if (truthy(self.attr("receive_running"))) {
            if (link.first_to_report_down()) logger().error("Error in receive thread: " + cause);
            link.mark_down(cause);
        }
    };
    std::vector<char> buffer;  // what one read of the descriptor takes

    try {
        // A sender that found the port gone has taken the link down already.
        while (!pg::exiting() && !link.down.load() && truthy(self.attr("receive_running"))) {
            // What an earlier connection let go of goes here, not on the main thread.
            pg::drop_left_behind(self);
            bool at_port = true;  // an error now comes from the port, not from a line's handling
            std::optional<std::string> error;
            try {
                nb::object port = self.attr("serial");
                if (port.is_none() || !truthy(port.attr("is_open"))) break;
                // pyserial's own POSIX port is read straight from its descriptor
                // (opened non-blocking), with the GIL released for the read;
                // any other port object is read through its read().
                std::optional<int> fd;
#ifdef HAND_SLCAN_WAKE_PIPE
                if (Py_TYPE(port.ptr()) == reinterpret_cast<PyTypeObject*>(mod().attr("serial").attr("Serial").ptr()))
                    fd = pg::descriptor_of(port);
                if (fd && buffer.empty()) buffer.resize(64 * 1024);
#endif
                bool read_any = false;
                bool go_on = true;
                std::string failure;
                while (go_on && !pg::exiting() && !link.down.load() && truthy(self.attr("receive_running"))) {
                    at_port = true;
                    std::string carried;
                    {
                        std::lock_guard lock(link.mutex);
                        carried.swap(link.carry);
                    }
                    nb::object chunk;
                    char* data = nullptr;
                    Py_ssize_t size = 0;
                    if (!carried.empty()) {
                        data = carried.data();
                        size = Py_ssize_t(carried.size());
#ifdef HAND_SLCAN_WAKE_PIPE
                    } else if (fd) {
                        int error = 0;
                        const ssize_t n = pg::released([&] {
                            const ssize_t got = ::read(*fd, buffer.data(), buffer.size());
                            error = errno;
                            return got;
                        });
                        // pyserial's raw mode reads 0 bytes when none wait; a
                        // hang-up is told by the poll that follows.
                        if (n == 0) break;
                        if (n < 0) {
                            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) break;
                            failure = "[Errno " + std::to_string(error) + "] " + std::strerror(error);
                            break;
                        }
                        data = buffer.data();
                        size = Py_ssize_t(n);
#endif
                    } else {
                        nb::object waiting = port.attr("in_waiting");
                        if (!(waiting > nb::int_(0))) break;
                        chunk = port.attr("read")(waiting);
                        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw nb::python_error();
                        if (size == 0) break;
                    }
                    read_any = true;
                    at_port = false;
                    const ChunkView view = view_for_chunk(self);
                    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data),
                                                              std::size_t(size));
                    if (view.direct && view.on_frame.is_none()) {
                        go_on = take_chunk_released(bytes);
                        continue;
                    }
                    // Lines are views into the chunk (kept alive above) or the splitter.
                    splitter.feed(bytes, [&](std::string_view line) { return go_on = on_line(line, view); });
                    flush();
                }
                if (link.down.load()) break;
                if (failure.empty() && !read_any && go_on) failure = wait_for_port(port, link);
                if (!failure.empty()) {
                    go_down(failure);
                    break;
                }
            } catch (nb::python_error& e) {
                if (!pg::ordinary(e)) throw;
                error = pg::error_text(e);
            }
            if (error) {
                // Handled here, outside the handler: logging may give up the
                // GIL, and at exit the runtime may end this thread right then;
                // no error object may be left to destroy on the way out.
                flush();
                // A port that fails is gone for good; a line whose handling
                // failed (a callback, a parser) ends only the thread.
                if (at_port) {
                    go_down(*error);
                } else if (truthy(self.attr("receive_running"))) {
                    logger().error("Error in receive thread: " + *error);
                }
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
    std::optional<std::string> failure;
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
        failure = pg::error_text(e);
    }
    // Logged after the handler (see CaughtError).
    logger().warning("Failed to parse error report: " + line + ", error: " + *failure);
    return nb::none();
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
// Once the queue is empty, a link that went down raises what a send raises.
nb::object receive_frame(nb::handle self, nb::handle timeout_value) {
    std::optional<double> timeout = pg::seconds_or_none(timeout_value, "timeout");
    nb::object capsule = self.attr("_link");  // keeps the Link alive during the wait
    Link& link = link_in(capsule);
    const auto no_wait = [&] {
        return link.down.load() || pg::exiting() || (timeout && !(*timeout > 0)) ||
               (!timeout && !link.worker_active.load());
    };
    // A record is taken only after the signal handlers have run (on the main
    // thread; elsewhere none runs and the look costs next to nothing): a
    // Ctrl-C that came during the wait, or just before the call, then comes
    // out of the call with the record still at the head of the queue, for
    // the next receive. Taken first, it would be the result of a call that
    // the Ctrl-C ends as it returns, and Python drops that result. The
    // queue's mutex is taken with the GIL held: it is only ever held for a
    // few pointer operations.
    std::optional<Link::Queued> oldest;
    const auto take_oldest = [&] {
        pg::check_signals();
        std::lock_guard lock(link.queue_mutex);
        if (link.queue.empty()) return false;  // another reader took it meanwhile
        oldest = std::move(link.queue.front());
        link.queue.pop_front();
        return true;
    };
    bool give_up = false;
    if (!take_oldest()) {
        std::lock_guard lock(link.queue_mutex);
        give_up = link.queue.empty() && no_wait();
    }
    if (!oldest && !give_up) {
        // Sliced on the main thread (see kSignalSlice): a signal handler's
        // exception comes out between slices, with nothing taken off the
        // queue. Most waits end within their first slice, so whose thread
        // this is is asked only after it.
        bool sliced = true;
        bool done = false;
        const auto deadline = deadline_after(timeout.value_or(0.0));
        for (int round = 0; !oldest && !done; ++round) {
            if (round == 1) sliced = signals_run_here();
            const bool queued = pg::released([&] {
                std::unique_lock lock(link.queue_mutex);
                const auto ready = [&] { return !link.queue.empty() || no_wait(); };
                if (sliced) {
                    const auto slice_end = std::chrono::steady_clock::now() + kSignalSlice;
                    link.queue_cv.wait_until(lock, timeout ? std::min(deadline, slice_end) : slice_end, ready);
                } else if (timeout) {
                    link.queue_cv.wait_until(lock, deadline, ready);
                } else {
                    link.queue_cv.wait(lock, ready);
                }
                if (!link.queue.empty()) return true;
                done = !sliced || no_wait() || (timeout && std::chrono::steady_clock::now() >= deadline);
                return false;
            });
            if (queued) {
                // A reader that took the record first leaves this wait to go
                // on, out to its deadline.
                take_oldest();
            } else if (!done) {
                pg::check_signals();
            }
        }
    }
    if (!oldest) {
        if (link.down.load() && !pg::exiting()) raise_slcan("Serial port lost: " + link.cause_of_down());
        return nb::none();
    }
    PyObject* record = record_of(*oldest);
    if (!record) {
        // Back at the head of the queue: a frame is never lost to a failure here.
        {
            std::lock_guard lock(link.queue_mutex);
            link.queue.push_front(std::move(*oldest));
        }
        throw nb::python_error();
    }
    Py_XDECREF(oldest->record);  // the entry's own reference
    return nb::steal(record);
}

PyObject* record_of(Link::Queued& entry) {
    if (!entry.record) {
        // One builder for every engine's consumers: it runs under the GIL,
        // and is never destroyed (it may be needed until the process ends).
        static RecordBuilder* builder = new RecordBuilder(g_record_type);
        entry.record = builder->make(entry.frame, entry.millis);
        if (!entry.record) return nullptr;
    }
    Py_INCREF(entry.record);
    return entry.record;
}

// receive_queue: the queued records, oldest first, as a new list. Frames queued
// decoded get their records now, kept in the queue, so the list shows the
// same objects that receive_frame hands out later.
nb::list receive_queue(nb::handle self) {
    Link& link = link_of(self);
    nb::list out;
    std::lock_guard lock(link.queue_mutex);  // brief: no wait for the GIL under it
    for (Link::Queued& entry : link.queue) {
        PyObject* record = record_of(entry);
        if (!record) throw nb::python_error();
        if (PyList_Append(out.ptr(), record) != 0) {
            Py_DECREF(record);
            throw nb::python_error();
        }
        Py_DECREF(record);
    }
    return out;
}

}  // namespace hand::slcan_module
