// tavuhand/motor/motor.hpp: how the sources of hand.tavuhand.motor meet.
//
// Motor is a plain Python class made at module load (pyglue::make_class) from
// one member dict. Each source adds its own methods and class constants to
// that dict before the class is made; methods reach each other only through
// attribute lookup on self (self.attr("_send_raw")(...)), so subclasses such
// as TavuHand can override any of them.
//
// Load order (module.cpp): records (enumerations and records on the module),
// then the class constants and the members of each source in the order below,
// then Motor.
#pragma once

#include "pyglue/pyglue.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hand::tavuhand::motor {

namespace nb = nanobind;
namespace pg = hand::pyglue;

// records.cpp: CommandType, ResponseType, Command and Response, set on the module.
void add_records(nb::module_& m);
// records.cpp: the class constants of Motor (frame heads, CAN ids,
// configuration indexes, control modes, guard keys).
void add_class_constants(nb::dict& members);

// connection.cpp: construction, connect and disconnect, starting and stopping
// the workers, and their brief join at interpreter exit.
void add_connection_members(nb::dict& members);
// workers.cpp: frames and their CRC, the send worker with its command
// dispatch, the send routine and its pacing, and the receive worker.
void add_worker_members(nb::dict& members);
// reassembly.cpp: the receive buffer: appending, trimming, and the pass that
// cuts it into frames and turns them into responses.
void add_reassembly_members(nb::dict& members);
// decoding.cpp: the frame demultiplexer and the split of a byte string into frames.
void add_decoding_members(nb::dict& members);
// responses.cpp: the response queue reads and the response callbacks.
void add_response_members(nb::dict& members);
// commands.cpp: enable, angle, jog, stop, broadcasts, status and angle requests.
void add_command_members(nb::dict& members);
// queue_scans.cpp: status and angle reads from the response queue, and the queries.
void add_queue_scan_members(nb::dict& members);
// telemetry.cpp: angle, speed and current telemetry from information reply 02.
void add_telemetry_members(nb::dict& members);
// config.cpp: configuration set/get commands and the information replies.
void add_config_members(nb::dict& members);

// Helpers every source may use once the module has loaded. They live in a
// namespace of their own so that they never clash with a source's local names.
namespace shared {

constexpr const char* kNotConnected = "未连接到电机控制系统";
// The raw speed value of full speed (100 %).
constexpr double kFullSpeed = 32767.0;

// The module hand.tavuhand.motor itself (valid for the life of the process).
nb::handle module();
// The module's logger (its attribute `logger`, read at each call).
pg::Logger logger();
// A Response record (type, data, raw_data) stamped with the wall clock now;
// `raw_data` is a bytes object; built by Response's own constructor.
nb::object make_response(nb::handle type, nb::handle data, nb::handle raw_data);

// Puts one Command on the command queue and returns its id: `prefix`, "_" and
// the command counter (before the increase, or after it when `count_first`).
// Without a `callback` handle the record keeps its default (None).
nb::str enqueue(nb::handle self, const std::string& prefix, nb::handle kind, nb::dict data,
                nb::handle callback, bool count_first = false);
// The Command enqueue would queue, with its id in `id`; nothing is queued.
nb::object make_command(nb::handle self, const std::string& prefix, nb::handle kind, nb::dict data,
                        nb::handle callback, bool count_first, nb::str& id);

// Appends a bytes object read from the link to the receive buffer, then runs
// self._process_receive_buffer() (reassembly.cpp).
void append_received(nb::handle self, nb::handle chunk);

// A public command method's submission: the connection check, then a command
// named after its kind's text value (commands.cpp).
nb::str submit(nb::handle self, const char* member, nb::dict data, nb::handle callback);

// Wall-clock seconds since the epoch, as time.time() reads them: command and
// response records are stamped with it.
inline double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The emergency stop. A true stop puts the disable-all broadcast ahead of
// every command still queued: the commands queued are taken off the queue and
// cancelled; until the stop has gone out the send worker starts no other
// command and the command in progress writes no further frame. Commands
// cancelled so are reported with this error text.
constexpr const char* kCancelledByStop = "命令已被紧急停止取消";

// The stop lane (stop_lane.cpp): how a stop request reaches the command
// queue without waiting on any lock, also from a signal handler, and the
// queue's gate (`_queue_gate`, a threading.Lock) that every put on the
// command queue, every reordering of it and the send worker's takes run
// under.
//
// A new lane, kept on the motor as `_stop_lane`.
nb::object new_stop_lane();
// Runs `body` with the gate held; the stops recorded meanwhile are put on
// the queue before the gate is let go.
void with_gate(nb::handle self, const std::function<void()>& body);
// Records a stop Command and wakes the send worker; false (nothing recorded)
// once the link is closed to stops. Waits on no lock.
bool request_stop(nb::handle self, nb::handle command);
// True once the link is closed to stops (the port is being closed).
bool stops_refused(nb::handle self);
// From now on stop requests are refused: the port is about to be closed.
// Every stop accepted before is recorded, so the one who writes the pending
// stops next finds it.
void close_to_stops(nb::handle self);
// Stop requests are accepted again (a new connection).
void open_to_stops(nb::handle self);
// True while a stop has been requested whose broadcast has not been written.
bool stop_pending(nb::handle self);
// True while a writer has claimed a stop and not yet done with its write.
bool stop_being_written(nb::handle self);
// The age of commands. Every command made for the link is stamped with the
// next number (kept on the Command as `_sequence`); a stop accepted records
// the newest number made before it. A command no newer than an accepted stop
// is never written after it: the send path answers it as cancelled. Stamping
// runs no Python of the host's; an unstamped command (one the host made) has
// the number 0 and is judged by the queue's order alone.
void stamp(nb::handle self, nb::handle command);
std::uint64_t sequence_of(nb::handle command);
bool overtaken_by_stop(nb::handle self, std::uint64_t sequence);
// Gathers every stop the lane holds (recorded, waiting with its riders, in
// the send worker's hands) onto one, the lane's waiting stop, and returns it
// (an invalid object when none is pending): written, it serves them all.
// Touches neither the command queue nor its gate. A stop so claimed that is
// still on the queue is passed over when it is taken.
nb::object gather_stops(nb::handle self);
// When the gate is free and the command queue's own lock too (a bounded
// look), takes every stop off the queue: the host's own join the lane, ours
// are there already or went out. Otherwise does nothing.
void take_queued_stops(nb::handle self);
// The next item of the command queue, taken under the gate; our waiting stop
// when the queue is empty but the stop is not on it (the host took it off);
// an invalid object when there is nothing to do.
nb::object take_next_command(nb::handle self);
// Puts `command` back at the head of the command queue, ahead of everything
// queued, keeping the order of the rest.
void requeue_first(nb::handle self, nb::handle command);
// A stop take_next_command handed to the send worker and that it let go of
// without writing or answering it: the stops riding on it wait again, and
// with `with_stop` (an exception left the executor) the stop too. Runs no
// Python.
void release_in_hand(nb::handle self, nb::handle stop, bool with_stop) noexcept;
// The executor's part of a stop: `write` writes the broadcast; the stops that
// ride on `command` are served by it (and fail with it), and the commands the
// stops cancelled get their error responses once it is done.
void write_stop(nb::handle self, nb::handle command, const std::function<void()>& write);
// An exception that is no ordinary error (KeyboardInterrupt, SystemExit)
// and cuts it before the broadcast went out leaves the stops waiting again.
// A stop of ours that another writer claimed meanwhile is not written again.
// ERROR_RESPONSEs with `text` for stops[from ...]; cut by an exception, the
// stops not answered yet wait again.
void answer_stops(nb::handle self, const std::vector<nb::object>& stops, std::size_t from, const std::string& text);
// The ERROR_RESPONSEs of the commands the stops cancelled, and one WARNING
// line with their count; true while some are owed (an exception cut a report).
void report_cancelled(nb::handle self);
bool reports_owed(nb::handle self);
// report_cancelled() unless a stop is pending: its writer reports them after
// its broadcast, so that no response is put before a stop's write.
void report_after_stops(nb::handle self);
// A command no newer than a stop, refused as it came to run or to write a
// frame: answered with the commands that stop cancelled, once its broadcast
// is out (at once when it went out already).
void cancel_command(nb::handle self, nb::handle command);
// Stops taken off the queue or out of the lane that were not written: they
// wait again. Runs no Python, so an exception on its way out can call it.
void return_stops(nb::handle self, const std::vector<nb::object>& stops) noexcept;
// A frame of the link went out now; seconds since the last one did; frames
// of any link this thread has written (it tells a section whether its
// frame went out before an exception cut it).
void frame_written(nb::handle self);
double since_last_frame(nb::handle self);
std::uint64_t frames_written_here();

// Writes, on the calling thread, the emergency stops still pending, beside a
// send worker that did not write them within its bound, whatever it is stuck
// in (a queue's lock, a log line): the write lock keeps the order and the
// spacing. Then reports the commands they cancelled (workers.cpp).
void serve_pending_stops(nb::handle self);

// The link's workers, by the package's own record (worker_record.cpp): a
// worker is counted before its thread starts and marks its own end as the
// last act of its thread, so the record never takes a running worker for
// ended (Thread.is_alive() does, after a join cut by an exception on some
// Pythons) and knows every worker that runs, also when an exception cut its
// start.
enum class Worker { send = 0, receive = 1 };
// Makes the daemon thread that runs `self.<loop>()`, sets it as the motor's
// attribute `name` and starts it; cut or failing, no worker runs that the
// record does not count, and an exit request or interrupt that cut the start
// comes out (never a RuntimeError the threading module made of it).
nb::object start_worker(nb::handle self, Worker role, const char* name, const char* loop);
bool worker_running(nb::handle self, Worker role);
// True on the thread of the motor's worker of `role` (a host callback or
// logging handler that runs on it).
bool is_worker_thread(nb::handle self, Worker role);
// Waits up to `seconds` until no worker of `role` runs, with the GIL released
// and signal handlers run every 20 ms; true once none runs. A worker never
// waits for itself (false at once).
bool wait_for_worker(nb::handle self, Worker role, double seconds);
// Both workers run for the link, by the record: a reconnect keeps them.
bool workers_serve(nb::handle self);
// Tells what is left of an earlier pair of workers to end and waits up to a
// second for each, by the record, whatever `running` says: a send worker that
// ended on the host's stop marker leaves a receive worker that has not yet
// seen `running` drop. False while one still runs.
bool previous_workers_ended(nb::handle self);

// Wakes the send workers, in their pauses after a frame and in their waits
// for work: a worker told to end (`running` cleared, or the interpreter's
// exit flag raised) sees it at once, and one waiting for work looks at its
// queue and its stops (workers.cpp).
void wake_send_workers();

// The response queue, from the package's side (responses.cpp): a response
// the package put on a response queue wakes get_response() (response_added);
// a response taken back to the head of the queue, ahead of the others
// (put_back_first); queue.qsize() taken whole under a Ctrl-C (queue_size).
void response_added();
void put_back_first(nb::handle queue, nb::handle response);
nb::object queue_size(nb::handle queue);

// Puts the ERROR_RESPONSE of a failed or cancelled command on the response
// queue: data {"error": text, "command_id": command_id}, raw_data empty
// (workers.cpp). The send worker writes the stops pending first. A put never
// waits past `until`: false when it was given up (the queue's lock left taken,
// or the queue full); the caller reports it (report_given_up). A put the
// queue refuses with an error gives that response up too, reported here as
// unraisable: true, and the caller goes on. Once the program ends no response
// is put.
inline constexpr double kPutBound = 1.0;
// `stops_first` false: the put of a batch after its first, whose put wrote
// the stops pending (a batch is not held up by a stop per response).
bool put_error_response(nb::handle self, const std::string& text, nb::handle command_id,
                        const pg::Deadline& until = pg::Deadline(kPutBound), bool stops_first = true);
// True when a queue.Queue's own lock can be had within `seconds` (it is let
// go at once): an exception that cut one of its methods on another thread
// can leave it taken for good. A queue of another kind: true.
bool queue_lock_free(nb::handle queue, double seconds);
// Reports as unraisable that `count` responses were given up.
void report_given_up(std::size_t count);

// True while the command executing on this thread has had a frame refused
// because of a stop: it ends there and is answered as cancelled (workers.cpp).
bool refused_by_stop();

// Before a line on a command's way to the wire (workers.cpp). On the thread
// executing a command of the motor, a stop pending (or one newer than the
// command) refuses it: RuntimeError "命令已被紧急停止取消", and the command
// is answered as cancelled after the broadcast. Anywhere else (a stop's lines
// after its broadcast), the send worker first writes the stops that came
// meanwhile (write_stops_aside).
void before_line(nb::handle self);
// On the send worker, or a writer standing in for it (disconnect(), the exit
// step): writes the stops pending now, unless this thread is already doing
// so or the worker was told to end (the worker then writes what it has in one
// broadcast, the teardown what comes after in one of its own); the stops so
// written leave their reports to the next one (writing_aside).
void write_stops_aside(nb::handle self);
bool writing_aside();

// RuntimeError "未连接到电机控制系统" unless self.connected is true.
inline void require_connected(nb::handle self) {
    if (!pg::truthy(self.attr("connected"))) pg::raise(PyExc_RuntimeError, kNotConnected);
}

// Lines with frame dumps or whole mappings are built only when they will be written.
inline void log_lazily(pg::Level level, const std::function<std::string()>& line) {
    pg::Logger log = logger();
    if (log.enabled(level)) log.log(level, line());
}

inline void log_debug(const std::function<std::string()>& line) { log_lazily(pg::DEBUG, line); }

}  // namespace shared

}  // namespace hand::tavuhand::motor
