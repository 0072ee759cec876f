// hand.can_utils.slcan.slcan: the in-process SLCAN engine. The class SLCAN
// drives a USB serial CAN FD adapter through pyserial: commands and frame lines
// are written from the caller's thread, and one daemon receive thread per
// connection turns the adapter's lines into RecvCanFrame records and report
// callbacks. Line building and parsing are the hand::slcan kernel's.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>


#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"
#include "slcan/line.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#define HAND_SLCAN_WAKE_PIPE 1
#endif

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace codec = hand::slcan;
using namespace nb::literals;

namespace {

// The module object, owned for the process's life. Helpers read `logger`, `SLCANError`, `serial`
// and the record classes from it at call time, so replacing one of those module attributes changes
// what later calls use.
PyObject* g_module = nullptr;

nb::handle mod() { return nb::handle(g_module); }
// Fetches the module's `logger` attribute on each call rather than caching it, so a logger
// replaced on the module takes effect at once.
pg::Logger logger() { return pg::Logger(nb::borrow(mod().attr("logger"))); }

using hand::pyglue::truthy;

// An "ordinary" error: anything but the runtime's exit and interrupt requests.
bool ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// Sets the Python error indicator and throws nb::python_error, which takes it over. Being
// [[noreturn]], callers need no return statement after it.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// SLCANError is looked up on the module at each raise. It is a subclass of Exception, so
// `ordinary` treats it as ordinary.
[[noreturn]] void raise_slcan(const std::string& message) { raise(mod().attr("SLCANError").ptr(), message); }

// Raises SLCANError(message) with the error being handled as its cause.
[[noreturn]] void raise_slcan_from(nb::python_error& cause, const std::string& message) {
    // The new SLCANError carries `cause` as its __cause__, so the original error stays visible in
    // the traceback.
    nb::raise_from(cause, mod().attr("SLCANError"), "%s", message.c_str());
}

// Both helpers call Python's str()/repr() and convert the result to UTF-8, so they can run
// arbitrary __str__/__repr__ code.
std::string str_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }
std::string repr_of(nb::handle value) { return nb::cast<std::string>(nb::repr(value)); }

// Builds a Python str from the bytes of `s`. Lines passed here have been checked to be ASCII
// first, or are built in this file.
nb::str text_value(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::object import(const char* name) { return nb::module_::import_(name); }

// Builds the digits from the lowest nibble upward, inserting each at the front, with no leading
// zeros. Example: 0x1A3 gives "3", then "A3", then "1A3". Because the loop is do-while, 0 still
// yields "0".
std::string upper_hex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// ---------------------------------------------------------------------------
// Interpreter exit. The receive workers are daemon threads, and host threads
// may be inside any waiting call of an engine when the interpreter exits. An
// atexit hook raises this flag, wakes every wait of every engine and gives
// running workers a moment to return on their own, so that no thread is
// inside the module's code when the runtime finalizes; waits that begin after
// it return at once. A thread that is still caught by the runtime's exit
// unwind parks (every method is wrapped by `guarded`).
std::atomic<bool> g_exiting{false};
// Filled by start_receive_thread. Being weak, it lets collected engines drop out, so the exit hook
// joins only workers of live engines. It stays null until module set-up ends.
PyObject* g_live_engines = nullptr;  // weakref.WeakSet of engines whose worker was started

// Per-engine state that is not part of the Python face.
//
// The hand-over of command replies: once the receive thread runs it is the
// port's only reader; a waiting command registers here before it writes, and
// the thread passes it the first line that answers it instead of dispatching it.
//
// The frame queue: owned references to the records, oldest first, waited on
// with the GIL released. Both mutexes are held only for a few pointer
// operations and never by a thread that waits for the GIL, so a thread holding
// the GIL may take them without risk of a deadlock.
struct Link {
    // Creates the wake pipe and adds this Link to g_links; the destructor undoes both.
    Link();
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Guards awaiting, awaiting_version and reply. Commands, the worker and wait_routed_reply all
    // read and change them under it.
    std::mutex mutex;
    std::condition_variable cv;
    // True only while a command on another thread waits for the worker to route its reply. When
    // the port is read directly it stays false, so the worker dispatches everything.
    bool awaiting = false;
    bool awaiting_version = false;  // the waiting command is "V"
    // Filled at most once per wait by handle_line, then taken and reset by wait_routed_reply.
    std::optional<std::string> reply;
    std::atomic<bool> worker_active{false};  // a receive worker reads the port
    // Bumped by each start_receive_thread. A worker that ends clears the shared state only if no
    // newer worker has started since. Example: stop, then start, gives generation 2; the old
    // worker, which saw 1, leaves worker_active alone.
    std::atomic<std::uint64_t> generation{0};
    // Lets send_command see that it runs on the worker itself, inside a callback. There it must
    // read the port directly, since waiting for the worker to route the reply would wait on
    // itself.
    std::atomic<std::thread::id> worker_id{};
    // Set by the initialisation when the adapter reported no version of 100
    // or more: such firmware acknowledges nothing, so no command waits.
    std::atomic<bool> legacy{false};

    // Guards `queue`. queue_cv is signalled by push_frame and wake_all.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    // Each pointer holds one strong reference. receive_frame hands it to its caller, and the
    // destructor drops any that are left.
    std::deque<PyObject*> queue;

    // An idle receive worker sleeps in poll() on the port and on this pipe;
    // a byte written to it ends the wait at once (stop, exit).
    int wake_pipe[2] = {-1, -1};
    // Both pipe ends are non-blocking. If the pipe is full the write fails, but a byte is already
    // pending, so the worker is woken all the same.
    void wake_worker() {
#ifdef HAND_SLCAN_WAKE_PIPE
        if (wake_pipe[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] auto n = ::write(wake_pipe[1], &byte, 1);
        }
#endif
    }

    // Wakes every waiter of this engine (exit, a worker that ended).
    void wake_all() {
        { std::lock_guard lock(mutex); }
        // Taking and releasing each mutex before notifying means any waiter that tested its
        // predicate under the lock is already waiting. A change made outside the lock, such as
        // g_exiting, therefore cannot slip past it.
        cv.notify_all();
        { std::lock_guard lock(queue_mutex); }
        queue_cv.notify_all();
        wake_worker();
    }
};

// g_links_mutex guards g_links, which each Link joins in its constructor and leaves in its
// destructor.
std::mutex g_links_mutex;
std::set<Link*> g_links;  // every engine's Link, for the exit wake-up

// If pipe() fails, both ends stay -1: wake_worker then does nothing and wait_for_port uses
// pyglue's wait. Non-blocking ends let the drain loop in wait_for_port stop once the pipe is
// empty.
Link::Link() {
#ifdef HAND_SLCAN_WAKE_PIPE
    if (::pipe(wake_pipe) == 0) {
        for (int fd : wake_pipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
#endif
    std::lock_guard lock(g_links_mutex);
    g_links.insert(this);
}

// Runs when the engine's capsule is freed, with the GIL held.
Link::~Link() {
    {
        std::lock_guard lock(g_links_mutex);
        g_links.erase(this);
    }
    // Drops the references of records that were never received. This is allowed here because the
    // capsule is freed with the GIL held.
    for (PyObject* frame : queue) Py_DECREF(frame);
#ifdef HAND_SLCAN_WAKE_PIPE
    for (int fd : wake_pipe)
        if (fd >= 0) ::close(fd);
#endif
}

// How long an idle receive worker sleeps between looks at its run flag; input
// and a stop wake it at once.
constexpr int kIdleWaitMs = 200;

// Waits, with the GIL released, until the port has input or the worker is
// woken, at most kIdleWaitMs. A port without a descriptor gets pyglue's wait.
void wait_for_port(nb::handle port, Link& link) {
#ifdef HAND_SLCAN_WAKE_PIPE
    int fd = -1;
    // Only a port that has a wake pipe and a fileno() is polled. An ordinary exception or a
    // non-int result leaves fd at -1 and falls back; exit and interrupt requests propagate.
    if (link.wake_pipe[0] >= 0 && nb::hasattr(port, "fileno")) {
        try {
            fd = nb::cast<int>(port.attr("fileno")());
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        } catch (nb::cast_error&) {
        }
    }
    if (fd >= 0) {
        pg::released([&] {
            pollfd entries[2] = {{fd, POLLIN, 0}, {link.wake_pipe[0], POLLIN, 0}};
            // Both the port and the pipe are watched. After exit has begun the timeout is 0, so
            // the worker never sleeps then.
            const int ready = ::poll(entries, 2, g_exiting ? 0 : kIdleWaitMs);
            // Every pending wake byte is read, so an old one does not make later polls return at
            // once again and again.
            if (ready > 0 && (entries[1].revents & POLLIN)) {
                char drain[64];
                while (::read(link.wake_pipe[0], drain, sizeof drain) > 0) {
                }
            }
            // A port that reports an error or hang-up is not waited on in a tight loop.
            if (ready < 0 || (ready > 0 && (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL))))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        return;
    }
#endif
    pg::wait_for_input(port);
}

// Sets the flag first, so that waits starting later return at once. It then wakes the waits
// already running, and finally gives each live worker up to 0.5 s to return. With three live
// workers this can take up to 1.5 s.
void on_interpreter_exit() {
    g_exiting = true;
    {
        std::lock_guard lock(g_links_mutex);
        for (Link* link : g_links) link->wake_all();
    }
    if (!g_live_engines) return;
    // The list copy holds strong references, so the engines stay alive while their threads are
    // joined.
    nb::object engines = nb::steal(PySequence_List(g_live_engines));
    if (!engines.is_valid()) throw nb::python_error();
    for (nb::handle engine : engines) {
        nb::object thread = nb::getattr(engine, "receive_thread", nb::none());
        if (!thread.is_none() && truthy(thread.attr("is_alive")())) thread.attr("join")(0.5);
    }
}

// Runs a method body; a thread that the runtime's exit unwind catches inside
// it parks instead of letting the unwind reach nanobind's call layer.
template <auto F>
struct Guarded;
// The specialisation takes the return and parameter types from the function pointer, so the
// wrapper has exactly F's signature and can be bound in its place.
template <typename R, typename... A, R (*F)(A...)>
struct Guarded<F> {
    static R call(A... args) {
        try {
            return F(args...);
        }
        HAND_PARK_ON_FORCED_UNWIND
    }
};
template <auto F>
constexpr auto guarded = &Guarded<F>::call;

// Sleeps with the GIL released; at exit it returns at once.
void pause(double seconds) {
    // `!(seconds > 0)` also catches NaN and negative values, which return without sleeping.
    if (g_exiting || !(seconds > 0)) return;
    pg::released([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

// A time-out argument: None or a real number of seconds; NaN is refused.
std::optional<double> timeout_arg(nb::handle value, const char* arg) {
    std::optional<double> seconds = pg::real_or_none(value, arg);
    // Every comparison with NaN is false, so a NaN timeout would otherwise act as zero in
    // deadline_after and in read_response's loop.
    if (seconds && std::isnan(*seconds)) raise(PyExc_ValueError, std::string(arg) + " must not be NaN");
    return seconds;
}

// The monotonic deadline `seconds` from now; very long waits are capped (30
// years) so that the clock cannot overflow.
std::chrono::steady_clock::time_point deadline_after(double seconds) {
    const auto now = std::chrono::steady_clock::now();
    // Zero, a negative value or NaN gives `now`, so a timed wait only checks its condition once.
    // Example: 2.5 gives now + 2.5 s, while 1e12 is cut to 1e9 s.
    if (!(seconds > 0)) return now;
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(std::min(seconds, 1e9)));
}

Link& link_of(nb::handle self) {
    nb::object capsule = self.attr("_link");
    // The capsule's name must match, or PyCapsule_GetPointer sets an error that is thrown here.
    // The reference is not owned: callers that release the GIL keep the capsule alive themselves.
    void* p = PyCapsule_GetPointer(capsule.ptr(), "hand.slcan.Link");
    if (!p) throw nb::python_error();
    return *static_cast<Link*>(p);
}

// Waits for the reply that the receive thread hands over, at most `seconds`.
std::optional<std::string> wait_routed_reply(Link& link, double seconds) {
    const auto deadline = deadline_after(seconds);
    return pg::released([&] {
        std::unique_lock lock(link.mutex);
        // The predicate is checked again after each wake-up, so spurious or unrelated
        // notifications (for example from wake_all) do not end the wait early.
        link.cv.wait_until(lock, deadline, [&] { return link.reply.has_value() || g_exiting.load(); });
        // Clearing the flags under the same lock that handle_line tests means a reply arriving
        // after the deadline is not stored for nobody; it goes to _process_response instead.
        link.awaiting = false;
        link.awaiting_version = false;
        std::optional<std::string> reply = std::move(link.reply);
        link.reply.reset();
        return reply;
    });
}

// Queues one received record and wakes one waiter.
void push_frame(Link& link, nb::handle frame) {
    {
        std::lock_guard lock(link.queue_mutex);
        // The queue takes a new reference. The lock covers only the push, and the notify is sent
        // outside it: one record wakes one waiter.
        link.queue.push_back(frame.inc_ref().ptr());
    }
    link.queue_cv.notify_one();
}

// ---------------------------------------------------------------------------
// RecvCanFrame.

void frame_init(nb::handle self, nb::handle timestamp, nb::handle can_id, nb::handle can_dlc, nb::handle eff,
                nb::handle rtr, nb::handle data, nb::handle is_fd, nb::handle brs, nb::handle esi) {
    // Each argument is stored unchanged, without checks, so a record carries whatever types the
    // caller gives it.
    self.attr("timestamp") = timestamp;
    self.attr("can_id") = can_id;
    self.attr("can_dlc") = can_dlc;
    self.attr("eff") = eff;
    self.attr("rtr") = rtr;
    self.attr("data") = data;
    self.attr("is_fd") = is_fd;
    self.attr("brs") = brs;
    self.attr("esi") = esi;
}

// Example: timestamp 1000, is_fd false, can_id 291, can_dlc 2, eff 0, rtr 0, data [1, 255] give
// "[1000]: CAN, id:0x123, len:2, eff:0, rtr:0, data:['0x1', '0xff']".
nb::str frame_str(nb::handle self) {
    nb::object builtins = import("builtins");
    nb::list items;
    for (nb::handle byte : self.attr("data")) items.append(builtins.attr("hex")(byte));
    std::string out = "[" + str_of(self.attr("timestamp")) + "]: " +
                      (truthy(self.attr("is_fd")) ? "CANFD" : "CAN") + ", id:0x" +
                      str_of(builtins.attr("format")(self.attr("can_id"), "X")) +
                      ", len:" + str_of(self.attr("can_dlc")) + ", eff:" + str_of(self.attr("eff")) +
                      ", rtr:" + str_of(self.attr("rtr")) + ", data:" + str_of(items);
    return text_value(out);
}

// ---------------------------------------------------------------------------
// Construction.

void engine_init(nb::handle self, nb::handle port, nb::handle tty_baudrate, nb::handle arbitration_bitrate,
                 nb::handle data_bitrate, nb::handle timeout, nb::handle enable_feedback) {
    pg::text(port, "port");
    std::int64_t tty = pg::integer(tty_baudrate, "tty_baudrate");
    std::int64_t arbitration = pg::integer(arbitration_bitrate, "arbitration_bitrate");
    std::optional<std::int64_t> data = pg::integer_or_none(data_bitrate, "data_bitrate");
    double seconds = pg::real(timeout, "timeout");
    // The NaN check follows the type conversion, so a non-number is refused with a type error
    // before this.
    if (std::isnan(seconds)) raise(PyExc_ValueError, "timeout must not be NaN");
    bool feedback = truthy(enable_feedback);

    self.attr("port") = port;
    self.attr("tty_baudrate") = nb::int_(tty);
    self.attr("arbitration_bitrate") = nb::int_(arbitration);
    self.attr("data_bitrate") = data ? nb::object(nb::int_(*data)) : nb::none();
    self.attr("timeout") = nb::float_(seconds);
    self.attr("enable_feedback") = nb::bool_(feedback);
    // The connection state starts closed. connect(), _initialize and open_adapter set it, and
    // disconnect() and close_adapter reset it.
    self.attr("serial") = nb::none();
    self.attr("is_connected") = false;
    self.attr("is_open") = false;
    self.attr("slcan_version") = nb::none();
    self.attr("version_info") = nb::dict();
    self.attr("receive_thread") = nb::none();
    // The receive worker's run flag. Clearing it stops the worker at its next check.
    self.attr("receive_running") = false;
    self.attr("receive_lock") = import("threading").attr("Lock")();
    self.attr("on_frame_received") = nb::none();
    self.attr("on_error_received") = nb::none();
    self.attr("on_debug_message") = nb::none();
    self.attr("on_bus_load") = nb::none();
    self.attr("on_tx_echo") = nb::none();
    // The capsule owns the Link. It is deleted only when the last reference to the capsule goes:
    // the engine's, or the one a running worker or a waiting receive_frame holds.
    self.attr("_link") = nb::capsule(new Link(), "hand.slcan.Link",
                                     [](void* p) noexcept { delete static_cast<Link*>(p); });
}

// ---------------------------------------------------------------------------
// Connection lifecycle.

bool version_gate(nb::handle self) {
    // None, zero or any other false version counts as not extended. The check uses a rich
    // comparison because slcan_version is a plain attribute that may hold any object.
    nb::object version = self.attr("slcan_version");
    if (version.is_none() || !truthy(version)) return false;
    int result = PyObject_RichCompareBool(version.ptr(), nb::int_(codec::kExtendedVersion).ptr(), Py_GE);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// The order matters. is_connected is set before _initialize, because _send_command refuses to work
// on an unconnected engine. The worker starts last, so the replies during initialisation are read
// directly by _read_response while worker_active is still false.
void connect(nb::handle self) {
    pg::Logger log = logger();
    try {
        nb::object current = self.attr("serial");
        if (!current.is_none() && truthy(current.attr("is_open"))) {
            log.warning("Serial port already connected, closing first");
            self.attr("disconnect")();
        }
        // serial is looked up on the module, so the port class used here can be replaced there.
        nb::object serial = mod().attr("serial");
        self.attr("serial") = serial.attr("Serial")(
            "port"_a = self.attr("port"), "baudrate"_a = self.attr("tty_baudrate"),
            "bytesize"_a = serial.attr("EIGHTBITS"), "parity"_a = serial.attr("PARITY_NONE"),
            "stopbits"_a = serial.attr("STOPBITS_ONE"), "timeout"_a = self.attr("timeout"),
            "write_timeout"_a = self.attr("timeout"));
        nb::object port = self.attr("serial");
        port.attr("reset_input_buffer")();
        port.attr("reset_output_buffer")();
        pause(0.1);
        self.attr("is_connected") = true;
        log.info("Serial port connected: " + str_of(self.attr("port")) + " @ " + str_of(self.attr("tty_baudrate")));
        self.attr("_initialize")();
        self.attr("_start_receive_thread")();
    } catch (nb::python_error& e) {
        // Exit and interrupt requests propagate unchanged. Any other failure resets is_connected
        // and is raised again as SLCANError, chained to the original error.
        if (!ordinary(e)) throw;
        std::string text = pg::error_text(e);
        log.error("Failed to connect to serial port: " + text);
        self.attr("is_connected") = false;
        raise_slcan_from(e, "Failed to connect: " + text);
    }
}

void disconnect(nb::handle self) {
    try {
        // The worker is stopped before the channel and the port are closed, so it is no longer
        // reading the port when the port closes. If any step fails, the steps after it are skipped
        // and only a warning is logged.
        self.attr("_stop_receive_thread")();
        if (truthy(self.attr("is_open"))) self.attr("close_adapter")();
        nb::object port = self.attr("serial");
        if (!port.is_none() && truthy(port.attr("is_open"))) {
            port.attr("close")();
            logger().info("Serial port closed");
        }
        self.attr("is_connected") = false;
        self.attr("serial") = nb::none();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        logger().warning("Error during disconnect: " + pg::error_text(e));
    }
}

void initialize(nb::handle self) {
    pg::Logger log = logger();
    try {
        // "C" is sent without waiting. Any answer to it is dropped by the buffer reset that
        // follows the short pause.
        self.attr("_send_command")("C", "wait_feedback"_a = false);
        pause(0.05);
        // An adapter still in feedback mode from an earlier session answers
        // "C" with "#"; dropped here so that it is not taken for the version.
        self.attr("serial").attr("reset_input_buffer")();
        Link& link = link_of(self);
        // Reset before "V" because send_command's default wait depends on !legacy. A value left
        // over from an earlier connection would otherwise stop the version reply from being read.
        link.legacy = false;
        nb::object reply = self.attr("_send_command")("V");
        // Only a reply starting with "+" is parsed. A timeout (None), an empty reply or anything
        // else leaves slcan_version as it was.
        if (!reply.is_none() && truthy(reply) && truthy(reply.attr("startswith")("+"))) {
            self.attr("_parse_version_info")(reply);
            log.info("SLCAN version: " + str_of(self.attr("slcan_version")));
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
        // Rates come from the values stored at construction. A rate that is not in the table
        // raises SLCANError, which is raised again below as an initialisation failure.
        self.attr("set_arbitration_bitrate")(self.attr("arbitration_bitrate"));
        nb::object data_bitrate = self.attr("data_bitrate");
        if (!data_bitrate.is_none()) self.attr("set_data_bitrate")(data_bitrate);
        self.attr("open_adapter")(mod().attr("SLCANMode").attr("NORMAL"));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        std::string text = pg::error_text(e);
        log.error("Initialization failed: " + text);
        raise_slcan_from(e, "Initialization failed: " + text);
    }
}

// The parsed fields are merged into the existing version_info dict, which is not cleared first, so
// keys from an earlier reply stay. A line the kernel cannot parse changes nothing.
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
    // Example: "101" becomes 101. Any error the conversion sets is cleared in the else-branch
    // before None is stored.
    PyObject* number = PyUnicode_Check(value.ptr()) ? PyLong_FromUnicodeObject(value.ptr(), 10) : nullptr;
    if (number) {
        self.attr("slcan_version") = nb::steal(number);
    } else {
        PyErr_Clear();
        self.attr("slcan_version") = nb::none();
    }
}

// ---------------------------------------------------------------------------
// Command exchange.

// Reads the reply to a command on the caller's thread, one byte at a time so
// that nothing after the reply line is taken from the port. Lines that do not
// answer the command (frame lines above all) are dispatched as the receive
// thread would, and the wait goes on.
nb::object read_response(nb::handle self, nb::handle timeout_value) {
    std::optional<double> timeout = timeout_arg(timeout_value, "timeout");
    // With no timeout argument the engine's `timeout` attribute is used, so _send_command's direct
    // read waits that long.
    double limit = timeout ? *timeout : pg::real(self.attr("timeout"), "timeout");
    bool version_query;
    {
        Link& link = link_of(self);
        std::lock_guard lock(link.mutex);
        // A snapshot taken under the lock; send_command sets awaiting_version before it calls
        // this.
        version_query = link.awaiting_version;
    }
    nb::object port = self.attr("serial");
    std::string buffer;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    // Polls in_waiting about every millisecond with the GIL released. The loop ends on exit or
    // once `limit` seconds have passed since the start.
    while (!g_exiting && elapsed() < limit) {
        if (port.attr("in_waiting") > nb::int_(0)) {
            nb::object byte = port.attr("read")(1);
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(byte.ptr(), &data, &size) != 0) throw nb::python_error();
            buffer.append(data, std::size_t(size));
            // A line is complete when its last byte is CR. If it contains a non-ASCII byte the
            // whole wait ends with None. Otherwise the line is either returned as the answer or
            // dispatched, and the buffer is cleared so that the next line starts fresh within the
            // same time limit.
            if (size > 0 && data[size - 1] == codec::kCR) {
                bool ascii = std::all_of(buffer.begin(), buffer.end(), [](char c) { return (unsigned char)c < 0x80; });
                if (!ascii) {
                    logger().warning("Failed to decode response: " + repr_of(nb::bytes(buffer.data(), buffer.size())));
                    return nb::none();
                }
                if (codec::answers_command(buffer, version_query)) return text_value(buffer);
                self.attr("_process_response")(text_value(buffer));
                buffer.clear();
                continue;
            }
        }
        pause(0.001);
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
    // ASCII encoding fails for any non-ASCII command, so nothing is written and the error
    // propagates.
    nb::str line_text = text_value(command + "\r");
    nb::object line = nb::steal(PyUnicode_AsASCIIString(line_text.ptr()));
    if (!line.is_valid()) throw nb::python_error();

    Link& link = link_of(self);
    bool wait = wait_feedback ? *wait_feedback : truthy(self.attr("enable_feedback")) && !link.legacy;
    // "C" never waits, even when wait_feedback=True is passed explicitly.
    if (command == "C") wait = false;
    // While the receive thread runs it is the port's only reader and hands the
    // reply over; on that thread itself (a callback) the port is read directly.
    const bool routed = wait && link.worker_active.load() && link.worker_id.load() != std::this_thread::get_id();
    if (wait) {
        std::lock_guard lock(link.mutex);
        // The flags are cleared after the wait (by forget or wait_routed_reply). A direct read
        // sets awaiting to false, so the worker cannot take the reply. awaiting_version is still
        // set, because _read_response reads it.
        link.awaiting = routed;
        link.awaiting_version = command == "V";
        link.reply.reset();
    }
    auto forget = [&] {
        std::lock_guard lock(link.mutex);
        link.awaiting = false;
        link.awaiting_version = false;
    };
    try {
        port.attr("write")(line);
        port.attr("flush")();
    } catch (nb::python_error&) {
        // Without this, a write that failed would leave awaiting set, and the worker would store
        // the next answering line as a reply that nobody collects.
        if (wait) forget();
        throw;
    }
    pg::Logger log = logger();
    if (log.enabled(pg::DEBUG)) log.debug("Sent command: " + repr_of(line_text));
    if (!wait) return nb::none();

    nb::object reply;
    if (routed) {
        // A routed wait always uses the engine timeout and gives None when it expires. The routed
        // path raises no time-out error.
        auto text = wait_routed_reply(link, pg::real(self.attr("timeout"), "timeout"));
        reply = text ? nb::object(text_value(*text)) : nb::none();
    } else {
        try {
            // The read goes through the `_read_response` attribute, so it can be replaced. forget
            // runs on both the normal and the exception path.
            reply = self.attr("_read_response")();
        } catch (...) {
            forget();
            throw;
        }
        forget();
    }
    // A timeout returns None. A "#..." line is either an acknowledgement (None) or an error,
    // raised as SLCANError. Any other reply, such as the version line, is returned as text.
    if (reply.is_none()) return reply;
    std::string text = pg::text(reply, "reply");
    if (!text.empty() && text[0] == '#') {
        if (codec::is_ack_reply(text)) {
            if (log.enabled(pg::DEBUG)) log.debug("Command '" + command + "' succeeded");
            return nb::none();
        }
        std::string message = str_of(self.attr("_get_error_message")(reply));
        log.error("Command '" + command + "' failed: " + message);
        raise_slcan("Command failed: " + message);
    }
    return reply;
}

// Does not use the engine; the message comes from the kernel's table for the reply text.
nb::str get_error_message(nb::handle, nb::handle error_code) {
    return text_value(codec::error_message_for_reply(pg::text(error_code, "error_code")));
}

// ---------------------------------------------------------------------------
// Receive thread and line dispatch.

nb::object thread_current() { return import("threading").attr("current_thread")(); }


void start_receive_thread(nb::handle self) {
    // A second call while receive_running is true does nothing.
    if (truthy(self.attr("receive_running"))) return;
    self.attr("receive_running") = true;
    Link& link = link_of(self);
    // worker_active and generation are set before the thread exists. A command sent right after
    // this is then routed to the worker, and a receive_frame without timeout does not return at
    // once.
    link.worker_active = true;
    ++link.generation;
    // The thread's closure owns a reference to the engine, so the engine lives at least as long as
    // its worker.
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
    // The wake byte ends the worker's poll at once instead of after up to kIdleWaitMs.
    link_of(self).wake_worker();
    nb::object thread = self.attr("receive_thread");
    if (!thread.is_none()) {
        // Called from a callback the thread cannot join itself; it ends on its
        // own once the callback returns, as the run flag is cleared.
        if (!thread.is(thread_current())) thread.attr("join")(1.0);
    }
    // The thread is forgotten even if join timed out. worker_active is cleared only by the worker
    // itself when it leaves.
    self.attr("receive_thread") = nb::none();
    logger().info("Receive thread stopped");
}

// Hands one received line (CR included) on: a reply to the waiting command, or
// to _process_response. Returns whether reading should go on.
bool handle_line(nb::handle self, Link& link, std::string_view raw) {
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (!ascii) {
        logger().warning("Failed to decode response: " + repr_of(nb::bytes(raw.data(), raw.size())));
        // A line that is not ASCII is dropped with a warning. Reading goes on only while the run
        // flag is set.
        return truthy(self.attr("receive_running"));
    }
    {
        std::lock_guard lock(link.mutex);
        // Only the first answering line is taken, and only while a routed command waits. The test
        // and the store happen under the lock that wait_routed_reply uses to end its wait, so the
        // two cannot interleave.
        if (link.awaiting && !link.reply && codec::answers_command(raw, link.awaiting_version)) {
            link.reply = std::string(raw);
            link.cv.notify_all();
            return true;
        }
    }
    // Runs on the worker with the GIL held, so callbacks fired from here run on the receive
    // thread.
    self.attr("_process_response")(text_value(raw));
    return truthy(self.attr("receive_running"));
}

void receive_worker(nb::handle self) {
    nb::object capsule = self.attr("_link");  // keeps the Link alive while the thread runs
    Link& link = link_of(self);
    // The generation this worker belongs to; Leave compares it at exit.
    const std::uint64_t generation = link.generation.load();
    link.worker_id = std::this_thread::get_id();
    // Runs however the worker ends: a stop, a closed port, an error or exit. Clearing
    // worker_active lets later commands read the port directly again.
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
        // The port is looked up again on each pass. A port set to None or closed ends the worker.
        while (!g_exiting && truthy(self.attr("receive_running"))) {
            try {
                nb::object port = self.attr("serial");
                if (port.is_none() || !truthy(port.attr("is_open"))) break;
                bool read_any = false;
                bool go_on = true;
                // Drains everything in_waiting reports, one read per loop. It stops when nothing
                // is waiting, when a read returns no bytes, or when a handler reports that the run
                // flag is cleared.
                while (go_on && !g_exiting && truthy(self.attr("receive_running"))) {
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
                // The worker only sleeps when nothing was read in this pass and no stop was asked
                // for, so a busy port is read again at once.
                if (!read_any && go_on) wait_for_port(port, link);
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
                // The error is logged only while the run flag is still set. An error caused by a
                // requested stop, such as a port closed under a read, ends the worker quietly.
                if (truthy(self.attr("receive_running")))
                    logger().error("Error in receive thread: " + pg::error_text(e));
                break;
            }
        }
    }
    HAND_PARK_ON_FORCED_UNWIND
}

// Any truthy attribute is called with one argument. Its exceptions are not caught here, so an
// ordinary exception from a callback reaches the worker, which logs it and ends.
void call_if_set(nb::handle self, const char* name, nb::handle argument) {
    nb::object callback = self.attr(name);
    if (truthy(callback)) callback(argument);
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
            // The record is queued before the callback runs, so receive_frame still gets it even
            // if the callback raises.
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
            // Only four-character lines ("M" and three hex digits) are echo markers. Other "M"
            // lines are logged as unhandled.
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

bool hex_pair(std::string_view s) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
    return s.size() == 2 && hex(s[0]) && hex(s[1]);
}

// The line is taken as "E", a status character, a protocol-error character, then three hex pairs.
// Shorter than 9 characters gives None.
nb::object parse_error_report(nb::handle self, nb::handle error_str) {
    (void)self;
    std::string line = pg::text(error_str, "error_str");
    if (line.size() < 9) return nb::none();
    try {
        nb::dict report;
        // An unknown status or protocol character makes the enum raise ValueError, which the
        // handler below turns into a warning and None.
        report["bus_status"] = mod().attr("SLCANStatus")(text_value(line.substr(1, 1)));
        report["protocol_error"] = mod().attr("SLCANProtocolError")(text_value(line.substr(2, 1)));
        auto fields = codec::parse_error_line(line);
        if (!fields) {
            // Rebuilds the message int(..., 16) would give for the first bad pair. Example:
            // "E03zz0000" reports 'zz'. If all three pairs are valid hex, a general message is
            // used.
            for (int i = 0; i < 3; ++i) {
                std::string field = line.substr(3 + 2 * i, 2);
                if (!hex_pair(field))
                    raise(PyExc_ValueError, "invalid literal for int() with base 16: " + repr_of(text_value(field)));
            }
            raise(PyExc_ValueError, "invalid error report");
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

// None when the kernel does not accept the load line.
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
    // None means wait without limit. A number is checked for NaN; zero or less only looks at the
    // queue.
    std::optional<double> timeout = timeout_arg(timeout_value, "timeout");
    nb::object capsule = self.attr("_link");  // keeps the Link alive during the wait
    Link& link = link_of(self);
    const auto deadline = deadline_after(timeout.value_or(0.0));
    PyObject* frame = pg::released([&]() -> PyObject* {
        std::unique_lock lock(link.queue_mutex);
        const auto ready = [&] {
            // Without a timeout the wait also ends when no worker is active, so a caller is not
            // left blocked after the worker stops.
            return !link.queue.empty() || g_exiting.load() || (!timeout && !link.worker_active.load());
        };
        if (timeout)
            link.queue_cv.wait_until(lock, deadline, ready);
        else
            link.queue_cv.wait(lock, ready);
        // An empty queue after the wait means a timeout, exit, or no worker, and gives None.
        if (link.queue.empty()) return nullptr;
        PyObject* oldest = link.queue.front();
        link.queue.pop_front();
        return oldest;
    });
    // The queue's reference passes to the caller, so none is added or lost.
    return frame ? nb::steal(frame) : nb::none();
}

// receive_queue: the queued records, oldest first, as a new list.
nb::list receive_queue(nb::handle self) {
    // A snapshot: references are taken under the lock, and the list is built after it is released.
    // Later changes to the queue do not show in the list, and the list does not remove records
    // from the queue.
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

// ---------------------------------------------------------------------------
// Frame lines.

std::vector<std::uint8_t> data_bytes(nb::handle data) {
    // Only an exact list is accepted, not a tuple or a subclass. Each item must be an int subclass
    // (bool included).
    if (!PyList_CheckExact(data.ptr())) pg::raise_type(data, "data", "list");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(PyList_GET_SIZE(data.ptr())));
    for (nb::handle item : nb::borrow<nb::list>(data)) {
        if (!PyLong_Check(item.ptr())) pg::raise_type(item, "data item", "int");
        long long value = PyLong_AsLongLong(item.ptr());
        // An int too large for long long is taken as -1, so it fails the range check below.
        // Example: 300 and 2**70 both give the same ValueError.
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            value = -1;
        }
        if (value < 0 || value > 255) raise(PyExc_ValueError, "data bytes must be between 0 and 255");
        bytes.push_back(std::uint8_t(value));
    }
    return bytes;
}

void send_frame(nb::handle self, nb::handle can_id_arg, nb::handle data_arg, nb::handle extended_arg,
                nb::handle remote_arg, nb::handle is_fd_arg, nb::handle brs_arg, nb::handle marker_arg) {
    std::int64_t can_id = pg::integer(can_id_arg, "can_id");
    // Checks run in this order: id type, data type, adapter open, payload length, then the items.
    // An overlong list of bad items therefore reports its length first.
    if (!PyList_CheckExact(data_arg.ptr())) pg::raise_type(data_arg, "data", "list");
    bool extended = truthy(extended_arg), remote = truthy(remote_arg), is_fd = truthy(is_fd_arg),
         brs = truthy(brs_arg);
    std::optional<std::int64_t> marker = pg::integer_or_none(marker_arg, "marker");
    if (!truthy(self.attr("is_open"))) raise_slcan("CAN adapter is not open");

    const std::size_t n = std::size_t(PyList_GET_SIZE(data_arg.ptr()));
    if (is_fd && n > codec::kMaxFdPayload)
        raise(PyExc_ValueError, std::string(codec::encode_error_text(codec::EncodeError::fd_too_long)));
    if (!is_fd && n > codec::kMaxClassicPayload)
        raise(PyExc_ValueError, std::string(codec::encode_error_text(codec::EncodeError::classic_too_long)));
    std::vector<std::uint8_t> data = data_bytes(data_arg);
    if (can_id < 0) raise(PyExc_ValueError, "CAN id cannot be negative");

    codec::FrameOut frame;
    // Ids above 32 bits are cut down to 0xFFFFFFFF before the kernel sees them.
    frame.can_id = can_id > 0xFFFFFFFFLL ? 0xFFFFFFFFu : std::uint32_t(can_id);
    frame.data = data;
    frame.extended = extended;
    frame.remote = remote;
    frame.is_fd = is_fd;
    frame.brs = brs;
    // Markers outside -1..256 become -1 or 256, which keeps them within int before the kernel
    // checks them.
    if (marker) frame.marker = int(std::clamp<std::int64_t>(*marker, -1, 256));
    std::string line;
    if (auto error = codec::encode_frame_line(frame, line); error != codec::EncodeError::none)
        raise(PyExc_ValueError, std::string(codec::encode_error_text(error)));

    pg::Logger log = logger();
    // `sent` is used only for logging. The line itself comes from encode_frame_line.
    std::size_t sent = n;
    if (is_fd) {
        if (codec::dlc_for_size(n) >= 0) {
            if (log.enabled(pg::DEBUG))
                log.debug("send_frame111111: 数据长度=" + std::to_string(n) +
                          " 字节, 对应 DLC=" + std::to_string(codec::dlc_for_size(n)));
        } else {
            // Padded with zero bytes up to the next valid CAN FD length; no byte is dropped.
            sent = codec::fd_size_at_least(n);
            log.warning("send_frame22222: 数据长度 " + std::to_string(n) + " 不在有效列表中，使用最接近的长度 " +
                        std::to_string(sent));
            if (log.enabled(pg::DEBUG))
                log.debug("send_frame33333: 调整后数据长度=" + std::to_string(sent) +
                          " 字节, 对应 DLC=" + std::to_string(codec::dlc_for_size(sent)));
        }
    } else if (log.enabled(pg::DEBUG)) {
        log.debug("send_frame44444: 数据长度=" + std::to_string(n) + " 字节, 对应 DLC=" + std::to_string(n));
    }
    // The frame line goes through _send_command, so it follows the same wait and acknowledgement
    // rules as any command, and a "#" error raises SLCANError.
    self.attr("_send_command")(text_value(line));
    if (log.enabled(pg::DEBUG))
        log.debug("Sent frame: ID=0x" + upper_hex(std::uint64_t(can_id)) + ", len=" + std::to_string(sent) +
                  ", type=" + line.substr(0, 1));
}

nb::object parse_can_frame(nb::handle, nb::handle frame_str) {
    std::string line = pg::text(frame_str, "frame_str");
    // Lines shorter than two characters, and lines the kernel cannot decode, give None, and
    // process_response then drops them.
    if (line.size() < 2) return nb::none();
    pg::Logger log = logger();
    const bool debug = log.enabled(pg::DEBUG);
    if (debug) log.debug("_parse_can_frame: 收到原始字符串: " + repr_of(text_value(line)));
    auto decoded = codec::decode_frame_line(line);
    if (!decoded) return nb::none();
    const codec::FrameIn& in = *decoded;

    // The length character follows the type letter and the id: 3 hex digits for a standard id
    // (index 4) or 8 for an extended one (index 9). It is only logged.
    const char dlc_char = line[in.eff ? 9 : 4];
    if (debug) {
        if (in.is_fd)
            log.debug(std::string("_parse_can_frame: CAN FD模式, DLC字符='") + dlc_char +
                      "', 数据长度=" + std::to_string(in.size) + " 字节");
        else
            log.debug(std::string("_parse_can_frame: DLC字符='") + dlc_char + "', 解析为 DLC=" + std::to_string(in.can_dlc));
    }

    nb::list data;
    for (std::size_t i = 0; i < in.size; ++i) data.append(in.data[i]);
    // The timestamp is wall-clock milliseconds at parse time, not a time given by the adapter.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // The record is built through the module's RecvCanFrame: eff and rtr as 0/1 ints, the three FD
    // flags as bools.
    return mod().attr("RecvCanFrame")(millis, in.can_id, in.can_dlc, int(in.eff), int(in.rtr), data,
                                      nb::bool_(in.is_fd), nb::bool_(in.brs), nb::bool_(in.esi));
}

// ---------------------------------------------------------------------------
// Adapter settings.

void require_version(nb::handle self, const char* message) {
    if (!version_gate(self)) raise_slcan(message);
}

void open_adapter(nb::handle self, nb::handle mode) {
    nb::object modes = mod().attr("SLCANMode");
    codec::OpenMode open_mode = codec::OpenMode::normal;
    // Compared by equality; any other value, including NORMAL, opens in normal mode.
    if (mode.equal(modes.attr("SILENT")))
        open_mode = codec::OpenMode::silent;
    else if (mode.equal(modes.attr("INTERNAL_LOOPBACK")))
        open_mode = codec::OpenMode::internal_loopback;
    else if (mode.equal(modes.attr("EXTERNAL_LOOPBACK")))
        open_mode = codec::OpenMode::external_loopback;
    // Extended firmware takes one open command with the mode in it. Legacy firmware takes a mode
    // command followed by "O".
    if (version_gate(self)) {
        self.attr("_send_command")(text_value(codec::open_command(open_mode)));
    } else {
        self.attr("_send_command")(text_value(codec::legacy_mode_command(open_mode)));
        self.attr("_send_command")("O");
    }
    // is_open is set only after the commands went through without raising.
    self.attr("is_open") = true;
    // Logs the mode's `value` if it has one, otherwise the mode object itself.
    logger().info("CAN adapter opened in " + str_of(nb::getattr(mode, "value", mode)) + " mode");
}

void close_adapter(nb::handle self) {
    // Never waits, so closing works even when the adapter does not answer.
    self.attr("_send_command")("C", "wait_feedback"_a = false);
    self.attr("is_open") = false;
    logger().info("CAN adapter closed");
}

// A table rate as the kernel's int; a value outside int is in no table.
std::optional<std::string> rate_command(std::int64_t bitrate, bool data_phase) {
    // Checked before the conversion to int, so a huge value is reported as unsupported rather than
    // wrapped around.
    if (bitrate < INT_MIN || bitrate > INT_MAX) return std::nullopt;
    return data_phase ? codec::data_bitrate_command(int(bitrate)) : codec::bitrate_command(int(bitrate));
}

// The attribute is updated only after the command succeeded. Example: 123 raises SLCANError
// "Unsupported arbitration bitrate: 123" and leaves the stored rate unchanged.
void set_bitrate(nb::handle self, nb::handle bitrate_arg, bool data_phase) {
    std::int64_t bitrate = pg::integer(bitrate_arg, "bitrate");
    auto command = rate_command(bitrate, data_phase);
    if (!command)
        raise_slcan(std::string(data_phase ? "Unsupported data bitrate: " : "Unsupported arbitration bitrate: ") +
                    std::to_string(bitrate));
    self.attr("_send_command")(text_value(*command));
    self.attr(data_phase ? "data_bitrate" : "arbitration_bitrate") = nb::int_(bitrate);
    logger().info(std::string(data_phase ? "Set data bitrate to " : "Set arbitration bitrate to ") +
                  std::to_string(bitrate) + " baud (" + *command + ")");
}

// Only the int range is checked here; the values are passed on to the kernel's command builder.
int timing_value(nb::handle value, const char* arg) {
    std::int64_t v = pg::integer(value, arg);
    if (v < INT_MIN || v > INT_MAX) raise(PyExc_ValueError, std::string(arg) + " is out of range");
    return int(v);
}

void set_custom_bitrate(nb::handle self, nb::handle prescaler_arg, nb::handle seg1_arg, nb::handle seg2_arg,
                        nb::handle sjw_arg, bool data_phase) {
    int prescaler = timing_value(prescaler_arg, "prescaler");
    int seg1 = timing_value(seg1_arg, "seg1");
    int seg2 = timing_value(seg2_arg, "seg2");
    int sjw = timing_value(sjw_arg, "sjw");
    // The arguments are converted before the version check, so bad types are reported even on
    // legacy firmware.
    require_version(self, "Custom bitrate setting requires SLCAN version >= 100");
    self.attr("_send_command")(
        text_value(codec::custom_bitrate_command(data_phase ? 'y' : 's', prescaler, seg1, seg2, sjw)));
    logger().info(std::string(data_phase ? "Set custom data bitrate: " : "Set custom arbitration bitrate: ") +
                  "prescaler=" + std::to_string(prescaler) + ", seg1=" + std::to_string(seg1) +
                  ", seg2=" + std::to_string(seg2) + ", sjw=" + std::to_string(sjw));
}

// Requires an int subclass. Example: -1 or 2**32 gives ValueError "filter id must be between 0 and
// 0xFFFFFFFF".
std::uint32_t filter_value(nb::handle value, const char* arg) {
    if (!PyLong_Check(value.ptr())) pg::raise_type(value, arg, "int");
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        v = -1;
    }
    if (v < 0 || v > 0xFFFFFFFFLL) raise(PyExc_ValueError, std::string("filter ") + arg + " must be between 0 and 0xFFFFFFFF");
    return std::uint32_t(v);
}

void set_filter(nb::handle self, nb::handle filters) {
    if (!PyList_CheckExact(filters.ptr())) pg::raise_type(filters, "filters", "list");
    require_version(self, "Filter setting requires SLCAN version >= 100");
    std::vector<codec::FilterPair> pairs;
    for (nb::handle element : nb::borrow<nb::list>(filters)) {
        // The messages copy Python's tuple-unpacking errors. Example: the string "ab" unpacks into
        // two one-character strings, which then fail the int check.
        if (!PyObject_HasAttrString(element.ptr(), "__iter__") && !PySequence_Check(element.ptr()))
            raise(PyExc_TypeError, "cannot unpack non-iterable " + pg::type_name(element) + " object");
        nb::list items = pg::to_list(element);
        if (nb::len(items) > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (nb::len(items) < 2)
            raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(nb::len(items)) + ")");
        pairs.emplace_back(filter_value(items[0], "id"), filter_value(items[1], "mask"));
    }
    // An empty list still sends the kernel's filter command for no pairs, just without the info
    // log.
    self.attr("_send_command")(text_value(codec::filter_command(pairs)));
    if (!pairs.empty()) logger().info("Set " + std::to_string(pairs.size()) + " filter(s)");
}

void clear_filter(nb::handle self) {
    require_version(self, "Filter clearing requires SLCAN version >= 100");
    self.attr("_send_command")("f");
    logger().info("Filters cleared");
}

void enable_bus_load_report(nb::handle self, nb::handle interval_arg) {
    std::int64_t interval = pg::integer(interval_arg, "interval_ms");
    require_version(self, "Bus load report requires SLCAN version >= 100");
    // The kernel clamps to 1..100 tenths of a second; values beyond int clamp the same way.
    int clamped = interval == 0 ? 0 : int(std::clamp<std::int64_t>(interval, -1, 1000000));
    self.attr("_send_command")(text_value(codec::bus_load_command(clamped)));
}

void switch_command(nb::handle self, nb::handle enable, const char* gate, const char* on, const char* off) {
    bool value = truthy(enable);
    // A null gate means no version requirement, so auto-retransmission also works on legacy
    // firmware.
    if (gate) require_version(self, gate);
    self.attr("_send_command")(value ? on : off);
}

// A copy, so changes made by the caller do not reach the engine's version_info.
nb::dict get_version_info(nb::handle self) { return pg::copy_dict(self.attr("version_info")); }

void set_arbitration_bitrate(nb::handle self, nb::handle bitrate) { set_bitrate(self, bitrate, false); }
void set_data_bitrate(nb::handle self, nb::handle bitrate) { set_bitrate(self, bitrate, true); }
void set_custom_arbitration_bitrate(nb::handle self, nb::handle p, nb::handle s1, nb::handle s2, nb::handle j) {
    set_custom_bitrate(self, p, s1, s2, j, false);
}
void set_custom_data_bitrate(nb::handle self, nb::handle p, nb::handle s1, nb::handle s2, nb::handle j) {
    set_custom_bitrate(self, p, s1, s2, j, true);
}
void enable_auto_retransmission(nb::handle self, nb::handle enable) {
    switch_command(self, enable, nullptr, "A1", "A0");
}
void enable_debug_messages(nb::handle self, nb::handle enable) {
    switch_command(self, enable, "Debug messages require SLCAN version >= 100", "MD", "Md");
}
void enable_error_reporting(nb::handle self, nb::handle enable) {
    switch_command(self, enable, "Error reporting requires SLCAN version >= 100", "ME", "Me");
}
void enable_tx_echo_marker(nb::handle self, nb::handle enable) {
    switch_command(self, enable, "Tx echo marker requires SLCAN version >= 100", "MM", "Mm");
}

// ---------------------------------------------------------------------------
// Module set-up.

nb::object make_engine_class(nb::module_& m) {
    nb::dict members;

    // Class tables. The codes come from the line codec; the order is the documented one.
    nb::dict baud_rate_map;
    for (int rate : {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000, 83333})
        baud_rate_map[nb::int_(rate)] = text_value(codec::bitrate_command(rate)->substr(1));
    nb::dict data_rate_map;
    for (int rate : {500000, 1000000, 2000000, 4000000, 5000000, 8000000})
        data_rate_map[nb::int_(rate)] = text_value(codec::data_bitrate_command(rate)->substr(1));
    nb::dict dlc_map, bytes_to_dlc, bytes_to_char, char_to_bytes;
    static constexpr char kCodeChars[] = "0123456789ABCDEF";
    for (int code = 0; code < 16; ++code) dlc_map[nb::int_(code)] = nb::int_(codec::size_for_dlc(code));
    // Codes are visited in insertion order 0..15, so for each size the first code is kept.
    for (auto [code, size] : dlc_map)
        if (!bytes_to_dlc.contains(size)) bytes_to_dlc[size] = code;
    // Only codes 8..15 get a character entry, so the two character tables cover sizes from 8 bytes
    // up.
    for (int code = 8; code < 16; ++code) {
        nb::int_ size(codec::size_for_dlc(code));
        bytes_to_char[size] = text_value(std::string(1, kCodeChars[code]));
        char_to_bytes[text_value(std::string(1, kCodeChars[code]))] = size;
    }
    members["BAUD_RATE_MAP"] = baud_rate_map;
    members["CANFD_DATA_RATE_MAP"] = data_rate_map;
    members["CANFD_DLC_MAP"] = dlc_map;
    members["BYTES_TO_DLC"] = bytes_to_dlc;
    members["CANFD_BYTES_TO_PROTOCOL_CHAR"] = bytes_to_char;
    members["CANFD_PROTOCOL_CHAR_TO_BYTES"] = char_to_bytes;

    members["__init__"] = pg::method(
        &engine_init, "__init__", pg::arg("port"), pg::arg_default("tty_baudrate", 115200),
        pg::arg_default("arbitration_bitrate", 500000), pg::opt("data_bitrate"), pg::arg_default("timeout", 1.0),
        pg::arg_default("enable_feedback", true),
        "初始化 SLCAN 协议对象\n\n"
        "port: 串口路径（Windows: 'COM3', Linux: '/dev/ttyUSB0'）\n"
        "tty_baudrate: 串口波特率（默认 115200）\n"
        "arbitration_bitrate: CAN 仲裁段波特率（默认 500000）\n"
        "data_bitrate: CAN FD 数据段波特率（None 表示标准 CAN 模式）\n"
        "timeout: 命令超时时间（秒）\n"
        "enable_feedback: 是否启用反馈模式");
    // Each method except __init__ is wrapped by guarded, so the exit unwind parks the thread
    // instead of passing through nanobind.
    members["connect"] = pg::method(guarded<&connect>, "connect", "连接到串口设备");
    members["disconnect"] = pg::method(guarded<&disconnect>, "disconnect", "断开串口连接");
    members["_initialize"] = pg::method(guarded<&initialize>, "_initialize", "初始化 SLCAN 适配器（按照文档 3.6 章节的步骤）");
    members["_parse_version_info"] =
        pg::method(guarded<&parse_version_info>, "_parse_version_info", pg::arg("version_str"), "解析版本信息字符串");
    members["_send_command"] =
        pg::method(guarded<&send_command>, "_send_command", pg::arg("command"), pg::opt("wait_feedback"));
    members["_read_response"] = pg::method(guarded<&read_response>, "_read_response", pg::opt("timeout"));
    members["_get_error_message"] = pg::method(guarded<&get_error_message>, "_get_error_message", pg::arg("error_code"));
    members["_start_receive_thread"] = pg::method(guarded<&start_receive_thread>, "_start_receive_thread");
    members["_stop_receive_thread"] = pg::method(guarded<&stop_receive_thread>, "_stop_receive_thread");
    members["_receive_worker"] = pg::method(guarded<&receive_worker>, "_receive_worker");
    members["_process_response"] = pg::method(guarded<&process_response>, "_process_response", pg::arg("response"));
    members["_parse_can_frame"] = pg::method(guarded<&parse_can_frame>, "_parse_can_frame", pg::arg("frame_str"));
    members["_parse_error_report"] = pg::method(guarded<&parse_error_report>, "_parse_error_report", pg::arg("error_str"));
    members["_parse_bus_load"] = pg::method(guarded<&parse_bus_load>, "_parse_bus_load", pg::arg("load_str"));
    members["_parse_tx_echo_marker"] =
        pg::method(guarded<&parse_tx_echo_marker>, "_parse_tx_echo_marker", pg::arg("marker_str"));
    members["open_adapter"] =
        pg::method(guarded<&open_adapter>, "open_adapter", pg::arg_default("mode", m.attr("SLCANMode").attr("NORMAL")));
    members["close_adapter"] = pg::method(guarded<&close_adapter>, "close_adapter");
    members["set_arbitration_bitrate"] =
        pg::method(guarded<&set_arbitration_bitrate>, "set_arbitration_bitrate", pg::arg("bitrate"));
    members["set_custom_arbitration_bitrate"] = pg::method(
        guarded<&set_custom_arbitration_bitrate>, "set_custom_arbitration_bitrate", pg::arg("prescaler"), pg::arg("seg1"), pg::arg("seg2"), pg::arg("sjw"));
    members["set_data_bitrate"] = pg::method(guarded<&set_data_bitrate>, "set_data_bitrate", pg::arg("bitrate"));
    members["set_custom_data_bitrate"] = pg::method(
        guarded<&set_custom_data_bitrate>, "set_custom_data_bitrate", pg::arg("prescaler"), pg::arg("seg1"), pg::arg("seg2"), pg::arg("sjw"));
    members["set_filter"] = pg::method(guarded<&set_filter>, "set_filter", pg::arg("filters"));
    members["clear_filter"] = pg::method(guarded<&clear_filter>, "clear_filter");
    members["send_frame"] = pg::method(guarded<&send_frame>, "send_frame", pg::arg("can_id"), pg::arg("data"),
                                       pg::arg_default("extended", false), pg::arg_default("remote", false),
                                       pg::arg_default("is_fd", false), pg::arg_default("brs", false),
                                       pg::opt("marker"));
    members["receive_frame"] = pg::method(guarded<&receive_frame>, "receive_frame", pg::opt("timeout"));
    // A read-only property: setter and deleter are None, so assigning to receive_queue raises.
    members["receive_queue"] = import("builtins").attr("property")(
        nb::cpp_function(guarded<&receive_queue>, nb::name("receive_queue")), nb::none(), nb::none(),
        "The queued received frames, oldest first (a new list; the queue itself is the engine's).");
    members["get_version_info"] = pg::method(guarded<&get_version_info>, "get_version_info");
    members["enable_auto_retransmission"] = pg::method(guarded<&enable_auto_retransmission>, "enable_auto_retransmission", pg::arg_default("enable", true));
    members["enable_bus_load_report"] =
        pg::method(guarded<&enable_bus_load_report>, "enable_bus_load_report", pg::arg_default("interval_ms", 0));
    members["enable_debug_messages"] = pg::method(guarded<&enable_debug_messages>, "enable_debug_messages", pg::arg_default("enable", true));
    members["enable_error_reporting"] = pg::method(guarded<&enable_error_reporting>, "enable_error_reporting", pg::arg_default("enable", true));
    members["enable_tx_echo_marker"] = pg::method(guarded<&enable_tx_echo_marker>, "enable_tx_echo_marker", pg::arg_default("enable", true));

    return pg::make_class(m, "SLCAN", nb::make_tuple(), members,
                          "SLCAN 协议实现类\n"
                          "支持标准 CAN 和 CAN FD 通信，通过 USB CDC 接口（串口）与 CANable 2.5 适配器通信。");
}

}  // namespace

NB_MODULE(slcan, m) {
    // Kept for the life of the process: workers and helpers reach the module through it.
    g_module = m.inc_ref().ptr();

    // These are module attributes that the engine code looks up by name at call time.
    m.attr("serial") = nb::module_::import_("serial");
    m.attr("time") = nb::module_::import_("time");
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("get_logger") = pg::import_attr("hand.log_hub", "get_logger");
    m.attr("logger") = pg::module_logger("hand.can_utils.slcan.slcan");

    nb::dict error_members;
    // Derived from Exception, so `ordinary` and callers catching Exception both treat it as
    // ordinary.
    pg::make_class(m, "SLCANError", nb::make_tuple(nb::handle(PyExc_Exception)), error_members, "SLCAN 协议错误");

    auto members = [](std::initializer_list<std::pair<const char*, const char*>> items) {
        std::vector<std::pair<std::string, nb::object>> out;
        for (auto [name, value] : items) out.emplace_back(name, nb::str(value));
        return out;
    };
    // Enum values are one-character strings, so parse_error_report can build SLCANStatus and
    // SLCANProtocolError directly from a report's characters.
    pg::make_enum(m, "SLCANMode",
                  members({{"NORMAL", "N"}, {"SILENT", "S"}, {"INTERNAL_LOOPBACK", "I"}, {"EXTERNAL_LOOPBACK", "E"}}),
                  "Enum", "SLCAN 打开模式");
    pg::make_enum(m, "SLCANStatus",
                  members({{"BUS_ACTIVE", "0"}, {"WARNING_LEVEL", "1"}, {"BUS_PASSIVE", "2"}, {"BUS_OFF", "3"}}),
                  "Enum", "CAN 总线状态");
    pg::make_enum(m, "SLCANProtocolError",
                  members({{"NONE", "0"},
                           {"BIT_STUFFING", "1"},
                           {"FRAME_FORMAT", "2"},
                           {"NO_ACK", "3"},
                           {"RECESSIVE_BIT", "4"},
                           {"DOMINANT_BIT", "5"},
                           {"CRC", "6"}}),
                  "Enum", "协议错误类型");

    nb::dict frame_members;
    frame_members["__init__"] =
        pg::method(&frame_init, "__init__", pg::arg("timestamp"), pg::arg("can_id"), pg::arg("can_dlc"),
                   pg::arg("eff"), pg::arg("rtr"), pg::arg("data"), pg::arg_default("is_fd", false),
                   pg::arg_default("brs", false), pg::arg_default("esi", false));
    frame_members["__str__"] = pg::method(&frame_str, "__str__");
    pg::make_class(m, "RecvCanFrame", nb::make_tuple(), frame_members, "接收到的 CAN 帧");

    make_engine_class(m);

    // Set last, so the set exists before any engine can start a worker. Before this,
    // start_receive_thread and the exit hook skip the set.
    g_live_engines = import("weakref").attr("WeakSet")().release().ptr();
    import("atexit").attr("register")(nb::cpp_function(&on_interpreter_exit));
}
