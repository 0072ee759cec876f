// slcan/common.hpp: what the sources of hand.can_utils.slcan.slcan share.
//
// The class SLCAN keeps its public state in instance attributes; the receive
// queue and the hand-over of command replies live in a Link behind the
// object's `_link` capsule. Every method reaches the others through attribute
// lookup on self, so subclasses and tests can replace them.
//
// What a connection lets go of (its closed port, the thread object of its
// ended receive worker) waits in `_left_behind` until a receive worker drops
// it, where no signal handler runs (pyglue/ports.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pyglue/ports.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"
#include "slcan/line.hpp"

namespace hand::slcan_module {

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace codec = hand::slcan;

// ---------------------------------------------------------------------------
// The module and small helpers (common.cpp).

// The module object, set once at load and kept for the life of the process.
extern PyObject* g_module;
// The module's own RecvCanFrame type and the class's own _process_response
// and _parse_can_frame functions; the receive thread decodes frame lines
// itself only while these are the ones in use.
extern PyObject* g_record_type;
extern PyObject* g_own_process_response;
extern PyObject* g_own_parse_can_frame;
inline nb::handle mod() { return nb::handle(g_module); }
pg::Logger logger();

using hand::pyglue::truthy;

[[noreturn]] void raise_slcan(const std::string& message);

std::string repr_of(nb::handle value);
nb::str text_value(std::string_view s);
nb::object import(const char* name);
// Upper-case hex digits without leading zeros: 0x7F1 -> "7F1".
std::string upper_hex(std::uint64_t value);
// The value of a Python int; one beyond long long reads as -1, which every
// range checked in this module refuses.
long long int_value(nb::handle value);
// Whether every byte of a received line is ASCII (only such lines are text).
bool is_ascii(std::string_view line);

// Waits longer than the package's longest wait are taken as endless, so that
// no clock sum can overflow.
using pg::kLongestWait;
// The monotonic deadline `seconds` from now for a condition-variable wait,
// capped at kLongestWait.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// Ctrl-C. Python runs signal handlers on the main thread only, so there a
// blocking wait (a receive, a command's reply, a pause of the connect) is cut
// into slices of kSignalSlice with the GIL released, and the handlers run
// between slices: what they raise comes out of the call when the slice ends,
// and nothing the wait had taken is lost. On any other thread a wait is one
// piece (a receive's past its first slice).
// The slice is the longest a Ctrl-C waits to be seen, and every slice wakes
// the main thread: 90 ms keeps the reaction within 0.1 s with room for the
// wake-up and the handlers, and an idle wait wakes about 11 times a second.
inline constexpr std::chrono::milliseconds kSignalSlice{90};
// Whether this is the main thread of the main interpreter. GIL held. A wait
// asks it once per call, not once per slice.
bool signals_run_here();
// Sleeps `seconds` with the GIL released (returns early at exit); on the main
// thread in slices, running signal handlers between them.
void pause_for(double seconds);

// ---------------------------------------------------------------------------
// Per-engine state that the Python face does not show (link.cpp).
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
    Link();
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    std::mutex mutex;
    std::condition_variable cv;
    bool awaiting = false;
    bool awaiting_version = false;  // the waiting command is "V"
    std::optional<std::string> reply;
    std::atomic<bool> worker_active{false};  // a receive worker reads the port
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::thread::id> worker_id{};
    // Set by the initialisation when the adapter reported no version of 100
    // or more: such firmware acknowledges nothing, so no command waits.
    std::atomic<bool> legacy{false};

    // The link is down: the port hung up or failed for good. The receive
    // thread has stopped, every wait has been woken, receives return at once
    // and sends fail with `down_cause`, until the next connect.
    std::atomic<bool> down{false};
    std::string down_cause;  // guarded by `mutex`
    void mark_down(std::string cause);
    std::string cause_of_down();
    // True for the first of the receive thread and the senders that finds the
    // port gone, which logs it: a link going down is logged once.
    bool first_to_report_down() { return !down_reported.exchange(true); }
    std::atomic<bool> down_reported{false};

    // Bytes the caller's thread read past a command's reply line; the next
    // reader of the port (the receive thread or the next reply wait) takes them first.
    std::string carry;  // guarded by `mutex`

    // Pacing of frames that no acknowledgement flow-controls: when the last
    // such frame was due to be written.
    std::mutex pace_mutex;
    std::chrono::steady_clock::time_point last_paced_write{};

    // A queued frame: its record, or (record null) the decoded frame and its
    // time stamp, made into a record by the thread that takes it, so that the
    // receive thread decodes and queues frames without the GIL.
    struct Queued {
        PyObject* record = nullptr;
        long long millis = 0;
        codec::FrameIn frame;
    };
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Queued> queue;

    // An idle receive worker sleeps in poll() on the port and on this pipe;
    // a byte written to it ends the wait at once (stop, exit).
    int wake_pipe[2] = {-1, -1};
    void wake_worker();
    // Wakes every waiter of this engine (exit, a worker that ended).
    void wake_all();
};

// The capsule that holds an engine's Link, and the Link of an engine.
nb::object new_link();
Link& link_of(nb::handle self);
// The Link held by an engine's `_link` capsule.
Link& link_in(nb::handle capsule);

// Interpreter exit. The receive workers are daemon threads, and host threads
// may be inside any waiting call of an engine when the interpreter exits. Once
// the package's exit flag is up, this module's exit step wakes every wait of
// every engine and gives running workers a moment to return on their own, so
// that no thread is inside the module's code when the runtime finalizes; waits
// that begin after it return at once.
extern PyObject* g_live_engines;  // weakref.WeakSet of engines whose worker was started
void on_interpreter_exit();

// Waits, with the GIL released, until the port has input or the worker is
// woken, at most a fraction of a second. Returns what makes the port unusable
// for good when poll reports it (hang-up, error, descriptor no longer valid),
// else an empty text.
std::string wait_for_port(nb::handle port, Link& link);
// Waits for the reply that the receive thread hands over, at most `seconds`.
std::optional<std::string> wait_routed_reply(Link& link, double seconds);
// Queues one received record and wakes one waiter.
void push_frame(Link& link, nb::handle frame);
// The record of a queued frame (a new reference), made now if it was queued
// decoded; the entry then holds it. GIL held; nullptr with a Python error set.
PyObject* record_of(Link::Queued& entry);

// ---------------------------------------------------------------------------
// The methods of SLCAN and RecvCanFrame, by concern. Each takes self first.

// connection.cpp: construction, connect and disconnect, the start-up handshake.
void engine_init(nb::handle self, nb::handle port, nb::handle tty_baudrate, nb::handle arbitration_bitrate,
                 nb::handle data_bitrate, nb::handle timeout, nb::handle enable_feedback);
void connect(nb::handle self);
void disconnect(nb::handle self);
void initialize(nb::handle self);
void parse_version_info(nb::handle self, nb::handle version_str);
// Whether the adapter reported a version of 100 or more.
bool version_gate(nb::handle self);

// commands.cpp: writing a command and taking its reply.
nb::object read_response(nb::handle self, nb::handle timeout_value);
nb::object send_command(nb::handle self, nb::handle command_arg, nb::handle wait_arg);
// Whether an error raised by a port call says the port failed: pyserial's
// exceptions, termios.error, OSError.
bool is_port_failure(const nb::python_error& e);
// An error taken out of the handler that caught it: the exception object and
// its text. Whatever runs Python code that may give up the GIL (logging above
// all) runs after the handler, with this: at interpreter exit the runtime may
// end the thread right there, and a caught nb::python_error left to destroy on
// the way out would take the GIL back in its destructor, which ends the
// process (std::terminate) instead of the thread.
struct CaughtError {
    explicit CaughtError(const nb::python_error& e);
    nb::object error;
    std::string text;
};
// Raises SLCANError(message) with `cause` (the caught exception) as its cause.
[[noreturn]] void raise_slcan_caused_by(CaughtError cause, const std::string& message);
// A port that failed under a command takes the link down, as a failed read of
// the receive thread does, logs it once and raises
// SLCANError("Serial port lost: <cause>") from the port's exception. Called
// outside the handler that caught it: logging may give up the GIL.
[[noreturn]] void port_lost(Link& link, CaughtError failure);
nb::str get_error_message(nb::handle self, nb::handle error_code);

// receive.cpp: the receive thread, line dispatch and the frame queue.
void start_receive_thread(nb::handle self);
void stop_receive_thread(nb::handle self);
void receive_worker(nb::handle self);
void process_response(nb::handle self, nb::handle response);
nb::object parse_error_report(nb::handle self, nb::handle error_str);
nb::object parse_bus_load(nb::handle self, nb::handle load_str);
nb::object parse_tx_echo_marker(nb::handle self, nb::handle marker_str);
nb::object receive_frame(nb::handle self, nb::handle timeout_value);
nb::list receive_queue(nb::handle self);

// frames.cpp: RecvCanFrame, and frame lines out and in.
void frame_init(nb::handle self, nb::handle timestamp, nb::handle can_id, nb::handle can_dlc, nb::handle eff,
                nb::handle rtr, nb::handle data, nb::handle is_fd, nb::handle brs, nb::handle esi);
nb::str frame_str(nb::handle self);
void send_frame(nb::handle self, nb::handle can_id_arg, nb::handle data_arg, nb::handle extended_arg,
                nb::handle remote_arg, nb::handle is_fd_arg, nb::handle brs_arg, nb::handle marker_arg);
nb::object parse_can_frame(nb::handle self, nb::handle frame_str);

// settings.cpp: opening the channel, bit rates, filters and report switches.
void open_adapter(nb::handle self, nb::handle mode);
void close_adapter(nb::handle self);
void set_arbitration_bitrate(nb::handle self, nb::handle bitrate);
void set_data_bitrate(nb::handle self, nb::handle bitrate);
void set_custom_arbitration_bitrate(nb::handle self, nb::handle prescaler, nb::handle seg1, nb::handle seg2,
                                    nb::handle sjw);
void set_custom_data_bitrate(nb::handle self, nb::handle prescaler, nb::handle seg1, nb::handle seg2,
                             nb::handle sjw);
void set_filter(nb::handle self, nb::handle filters);
void clear_filter(nb::handle self);
void enable_bus_load_report(nb::handle self, nb::handle interval_arg);
void enable_auto_retransmission(nb::handle self, nb::handle enable);
void enable_debug_messages(nb::handle self, nb::handle enable);
void enable_error_reporting(nb::handle self, nb::handle enable);
void enable_tx_echo_marker(nb::handle self, nb::handle enable);
nb::dict get_version_info(nb::handle self);

}  // namespace hand::slcan_module
