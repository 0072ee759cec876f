// tavuhand/motor/stop_lane.cpp: the emergency stop's way to the command
// queue, and the queue's gate.
//
// emergency_stop() may run in a signal handler on the main thread, and the
// code it interrupted may be anywhere: inside a queue.Queue method that holds
// that queue's own lock, inside a log line, inside this module with the
// queue's gate held. So a stop request touches neither queue and logs
// nothing. It records its Command in the motor's stop lane (below) and wakes
// the send worker; then, if the gate is free, it settles the stop itself.
// Otherwise whoever holds the gate settles it before letting go of the gate.
//
// Settling a stop puts it on the queue ahead of every command still queued:
// those commands are taken off and kept for their error responses, which the
// stop's executor reports once the broadcast is out (or has failed), with one
// WARNING line. When a stop of ours is already on the queue, waiting to be
// written, the new one rides on it: one disable-all broadcast serves every
// stop that waits for it, so a flood of requests never leaves more than one
// broadcast waiting.
//
// The lane's mutex is held only by C++ code that runs no Python, so no signal
// handler can run while it is held and none ever waits for it. The gate is a
// plain threading.Lock that every reordering and every put on the command
// queue runs under (and the send worker's takes from it); a stop request only
// tries it, never waits for it.
//
// A Ctrl-C is held back while the gate is held, and while a stop is recorded
// and settled (pyglue's HeldInterrupts): a KeyboardInterrupt raised inside a
// queue method could leave the queue's own lock taken for good. It is raised
// when the section is done, so the call it came in still ends with it.
//
// The order rests on an age, not on that reordering: every command made for
// the link is stamped with a number as it is made, and an accepted stop
// records the newest number made before it. A command no newer than a stop
// accepted is never written after it: the send path answers it as cancelled
// (workers.cpp), whatever cut the section that would have taken it off the
// queue.
//
// Other exceptions are not held back (a SIGTERM handler's SystemExit,
// _thread.interrupt_main(), a logging handler's own): every section that
// holds stops taken out of the lane or off the queue hands them back to the
// lane when an exception leaves it (return_stops), and commands it took off
// the queue go to the cancelled list, answered later, so that no accepted
// stop and no queued command is lost without a word. Handing back runs no
// Python, so it cannot be cut itself.
#include "motor.hpp"
#include "python_values.hpp"
#include "worker_record.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace hand::tavuhand::motor {

namespace {

using namespace shared;

struct StopLane {
    std::mutex mutex;
    // The port is being closed (or was closed): stop requests are refused.
    bool closing = false;
    // Stop Commands accepted but not yet on the queue.
    std::vector<nb::object> recorded;
    // Our stop Command on the queue whose broadcast has not begun, and the
    // stops served by it.
    nb::object waiting;
    std::vector<nb::object> riders;
    // Stops the send worker took off the queue to write, each with the stops
    // that ride on it: from the take on, no later stop can make one of them
    // its rider.
    std::vector<std::pair<nb::object, std::vector<nb::object>>> in_hand;
    // Stops whose broadcast is being written.
    int writing = 0;
    // Commands a stop took off the queue, not yet reported.
    std::vector<nb::object> cancelled;
    // When the link's last frame went out (steady clock, seconds).
    double last_write = -std::numeric_limits<double>::infinity();
    // The number of the newest command made, and of the newest made before
    // a stop that was accepted.
    std::uint64_t made = 0;
    std::uint64_t stopped_after = 0;
    // The link's workers, kept beside the lane (worker_record.cpp).
    WorkerRecord workers;
};

// Where a command keeps the number it was made with.
constexpr const char* kSequence = "_sequence";

// Frames of any link written by this thread: a section that writes a stop
// tells by it whether the broadcast went out before an exception cut it.
thread_local std::uint64_t t_frames_written = 0;

bool holds(const std::vector<nb::object>& items, nb::handle item) {
    return std::any_of(items.begin(), items.end(), [&](const nb::object& o) { return o.ptr() == item.ptr(); });
}

bool in_hand(const StopLane& l, nb::handle item) {
    return std::any_of(l.in_hand.begin(), l.in_hand.end(), [&](const auto& e) { return e.first.ptr() == item.ptr(); });
}

// True when `item` is a stop the lane holds (recorded, waiting, riding, in
// hand). The mutex is held.
bool lane_holds_stop(const StopLane& l, nb::handle item) {
    return item.ptr() == l.waiting.ptr() || holds(l.riders, item) || holds(l.recorded, item) || in_hand(l, item);
}

// `stop` and the stops riding on it, taken over by whoever writes or answers
// it now: the waiting stop's riders, or those it had when the send worker
// took it; counted as being written until the writer is done. Empty when
// `stop` is one of ours (`ours`: made and numbered by emergency_stop()) that
// the lane no longer holds: another writer claimed it (disconnect() or the
// exit step, beside a stuck send worker), and it is left on the queue only as
// a stale item. Runs no Python.
std::vector<nb::object> claim(StopLane& l, nb::handle stop, bool ours) {
    std::vector<nb::object> stops;
    std::lock_guard<std::mutex> hold(l.mutex);
    std::vector<nb::object>* riders = nullptr;
    auto entry = std::find_if(l.in_hand.begin(), l.in_hand.end(), [&](const auto& e) { return e.first.ptr() == stop.ptr(); });
    if (l.waiting.ptr() == stop.ptr()) riders = &l.riders;
    else if (entry != l.in_hand.end()) riders = &entry->second;
    const auto same = [&](const nb::object& o) { return o.ptr() == stop.ptr(); };
    const bool held = riders || std::erase_if(l.riders, same) + std::erase_if(l.recorded, same) > 0;
    if (ours && !held) return stops;
    stops.push_back(nb::borrow(stop));
    if (riders) {
        for (nb::object& rider : *riders) stops.push_back(std::move(rider));
        riders->clear();
    }
    if (l.waiting.ptr() == stop.ptr()) l.waiting = nb::object();
    if (entry != l.in_hand.end()) l.in_hand.erase(entry);
    ++l.writing;  // pending until its writer is done with it
    return stops;
}

// Stops taken out of the lane or off the queue, handed back by a section that
// an exception leaves before they were written: they wait again (on the
// waiting stop, or as it), so that the next to write the pending stops
// (the send worker, disconnect() or the exit step) writes them. A stop the
// lane still holds is not handed back twice. Runs no Python.
void return_stops(StopLane& l, const std::vector<nb::object>& stops) noexcept {
    bool returned = false;
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        for (const nb::object& stop : stops) {
            if (!stop.is_valid() || lane_holds_stop(l, stop)) continue;
            if (!l.waiting.is_valid()) l.waiting = stop;
            else l.riders.push_back(stop);
            returned = true;
        }
    }
    if (returned) shared::wake_send_workers();
}

// Commands taken off the queue that an exception kept from going back: they
// are answered with the cancelled stop's error once a stop is written or
// reported. Runs no Python.
void return_commands(StopLane& l, std::vector<nb::object>::const_iterator first,
                     std::vector<nb::object>::const_iterator last) noexcept {
    std::lock_guard<std::mutex> hold(l.mutex);
    for (; first != last; ++first)
        if (first->is_valid() && !first->is_none()) l.cancelled.push_back(*first);
}

constexpr const char* kLaneName = "hand.tavuhand.motor.StopLane";

StopLane& lane_in(nb::handle capsule) {
    void* p = PyCapsule_GetPointer(capsule.ptr(), kLaneName);
    if (!p) throw nb::python_error();
    return *static_cast<StopLane*>(p);
}

StopLane& lane(nb::handle self) {
    return lane_in(self.attr("_stop_lane"));  // the capsule lives as long as the motor
}

double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool is_stop_command(nb::handle item) {
    return !item.is_none() && equal(pg::attr_or(item, "type", nb::none()), command_type("EMERGENCY_STOP"));
}

// A stop command that asks for the broadcast (stop_signal true): what the
// lane writes. One with a false signal sends nothing and runs as any command.
bool is_signalled_stop(nb::handle item) {
    if (!is_stop_command(item)) return false;
    try {
        return pg::truthy(get(pg::attr_or(item, "data", nb::none()), "stop_signal", nb::bool_(false)));
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        return true;  // no readable signal: written, as the executor decides
    }
}

// Takes every item off the command queue, in order, onto `items` (the gate
// is held). Cut by an exception, `items` holds what was taken so far.
void drain_queue(nb::handle self, std::vector<nb::object>& items) {
    nb::object take = self.attr("command_queue").attr("get_nowait");
    nb::object empty = pg::import_attr("queue", "Empty");
    for (;;) {
        try {
            items.push_back(take());
        } catch (nb::python_error& e) {
            if (e.matches(empty)) return;
            throw;
        }
    }
}

std::vector<nb::object> drain_queue(nb::handle self) {
    std::vector<nb::object> items;
    drain_queue(self, items);
    return items;
}

// What a section took off the command queue and holds until it is back on
// the queue or handed over. Items are sorted as they come; an exception that
// leaves the section hands the stops back to the lane and keeps the commands
// (and what it had not sorted yet) for their reports (hand_back).
struct Taken {
    std::vector<nb::object> items;  // taken, in the queue's order
    std::vector<char> kinds;        // for items[0 .. kinds.size()): kStop, kMarker or kCommand
    static constexpr char kStop = 's', kMarker = 'm', kCommand = 'c';

    // Takes the queue's items and sorts them: a stop is one that `stop` says is.
    template <typename IsStop>
    void take_all(nb::handle self, IsStop&& stop) {
        drain_queue(self, items);
        for (const nb::object& item : items)
            kinds.push_back(item.is_none() ? kMarker : stop(item) ? kStop : kCommand);
    }

    // Runs no Python.
    void hand_back(StopLane& l, std::size_t from = 0) const noexcept {
        std::vector<nb::object> stops;
        try {
            for (std::size_t i = from; i < items.size(); ++i)
                if (i < kinds.size() && kinds[i] == kStop) stops.push_back(items[i]);
        } catch (...) {  // no memory: nothing more can be kept
        }
        return_stops(l, stops);
        // An item taken before it was sorted is a command unless the lane
        // knows it as one of its stops: a stop is never answered as
        // cancelled by itself.
        std::lock_guard<std::mutex> hold(l.mutex);
        for (std::size_t i = from; i < items.size(); ++i) {
            const bool command = i < kinds.size() ? kinds[i] == kCommand : !lane_holds_stop(l, items[i]);
            if (command && !items[i].is_none()) l.cancelled.push_back(items[i]);
        }
    }
};

// Keeps of `stops` those still recorded in the lane and takes them out of
// it; the others were claimed meanwhile. The mutex is held.
void unrecord(StopLane& l, std::vector<nb::object>& stops) {
    std::erase_if(stops, [&](const nb::object& stop) {
        return std::erase_if(l.recorded, [&](const nb::object& o) { return o.ptr() == stop.ptr(); }) == 0;
    });
}

bool has_recorded(nb::handle self) {
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    return !l.recorded.empty();
}

// Puts the recorded stops on the queue (the gate is held): the commands
// queued are taken off and kept for their reports, earlier stops and the
// worker's stop markers (None) stay, the first new stop goes behind the
// earlier stops unless one of ours already waits there, and the others ride
// on the stop that waits. Cut by an exception, the recorded stops and the
// stops taken off wait in the lane again, and the commands taken off are
// kept for their reports.
//
// The recorded stops stay in the lane until they have their place: a writer
// that does not wait for the gate (disconnect() or the exit step, beside a
// send worker stuck in the queue's lock) finds them there and claims them,
// and a stop claimed so meanwhile is no longer placed here.
void settle(nb::handle self) {
    StopLane& l = lane(self);
    std::vector<nb::object> recorded;
    nb::object waiting;
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        recorded = l.recorded;
        waiting = l.waiting;
    }
    if (recorded.empty()) return;
    Taken taken;
    std::size_t put_back = 0;  // items of `back` on the queue again
    std::vector<nb::object> back;
    try {
        taken.take_all(self, [](nb::handle item) { return is_stop_command(item); });
        bool found = false;
        for (std::size_t i = 0; i < taken.items.size(); ++i)
            if (taken.kinds[i] == Taken::kStop) {
                found = found || taken.items[i].ptr() == waiting.ptr();
                back.push_back(taken.items[i]);
            }
        // None of ours waits (the last one has begun, or the host took it
        // off the queue): the first new stop waits now.
        if (!found) back.push_back(recorded.front());
        for (std::size_t i = 0; i < taken.items.size(); ++i)
            if (taken.kinds[i] == Taken::kMarker) back.push_back(taken.items[i]);
        nb::object put = self.attr("command_queue").attr("put");
        for (; put_back < back.size(); ++put_back) put(back[put_back]);
        nb::object replaced;  // let go of after the mutex
        std::lock_guard<std::mutex> hold(l.mutex);
        unrecord(l, recorded);
        std::size_t riding = 0;
        if (!found && !recorded.empty()) {
            // The stop that waited before, taken off the queue by the host,
            // rides on the new one with its riders.
            replaced = std::move(l.waiting);
            if (replaced.is_valid()) l.riders.push_back(replaced);
            l.waiting = recorded.front();
            riding = 1;
        }
        for (std::size_t i = riding; i < recorded.size(); ++i) l.riders.push_back(std::move(recorded[i]));
        for (std::size_t i = 0; i < taken.items.size(); ++i)
            if (taken.kinds[i] == Taken::kCommand) l.cancelled.push_back(taken.items[i]);
    } catch (...) {
        {
            std::lock_guard<std::mutex> hold(l.mutex);
            unrecord(l, recorded);
        }
        return_stops(l, recorded);
        if (back.empty()) {
            taken.hand_back(l);
        } else {
            // Some are back on the queue: only the stops not yet put back,
            // and the commands (never put back), are handed over.
            std::vector<nb::object> stops(back.begin() + std::ptrdiff_t(put_back), back.end());
            std::erase_if(stops, [](const nb::object& o) { return o.is_none(); });
            return_stops(l, stops);
            std::vector<nb::object> commands;
            for (std::size_t i = 0; i < taken.items.size(); ++i)
                if (taken.kinds[i] == Taken::kCommand) commands.push_back(taken.items[i]);
            return_commands(l, commands.begin(), commands.end());
        }
        throw;
    }
}

bool try_gate(nb::handle gate) { return pg::truthy(gate.attr("acquire")(false)); }

// How long a look at the command queue waits for the queue's own lock.
constexpr double kQueueLookBound = 0.05;

// Takes the gate when it is free and the command queue's own lock is too
// (looked at for up to `seconds`, before anything is settled on the queue):
// true with the gate held.
bool try_gate_over_free_queue(nb::handle self, nb::handle gate, double seconds) {
    if (!try_gate(gate)) return false;
    bool free = false;
    try {
        free = queue_lock_free(self.attr("command_queue"), seconds);
    } catch (...) {
        gate.attr("release")();
        throw;
    }
    if (!free) gate.attr("release")();
    return free;
}

// How long a wait for the gate lasts before it tries again under the hold.
constexpr double kGateSlice = 0.05;

// Lets go of the gate once the recorded stops are settled. A stop recorded
// after the last look is settled here once more, unless another thread took
// the gate meanwhile: that one settles it before it lets go.
void release_gate(nb::handle self, nb::handle gate) {
    for (;;) {
        try {
            settle(self);
        } catch (...) {
            gate.attr("release")();
            throw;
        }
        gate.attr("release")();
        if (!has_recorded(self) || !try_gate(gate)) return;
    }
}

// Runs `body` with the gate held (acquired by the caller), the recorded stops
// settled before it and after it.
void run_gated(nb::handle self, nb::handle gate, const std::function<void()>& body) {
    try {
        settle(self);
        if (body) body();
    } catch (...) {
        gate.attr("release")();
        throw;
    }
    release_gate(self, gate);
}

}  // namespace

WorkerRecord& worker_record_in(nb::handle lane_capsule) { return lane_in(lane_capsule).workers; }

namespace shared {

nb::object new_stop_lane() {
    return nb::capsule(new StopLane(), kLaneName, [](void* p) noexcept { delete static_cast<StopLane*>(p); });
}

void with_gate(nb::handle self, const std::function<void()>& body) {
    nb::object gate = self.attr("_queue_gate");
    for (;;) {
        {
            // Signal handlers pending run as the hold begins, before the gate
            // is ours: one may itself submit or stop.
            pg::HeldInterrupts held;
            if (try_gate(gate)) {
                run_gated(self, gate, body);
                return;
            }
        }
        // Another thread holds the gate: waited for outside the hold, so that
        // a Ctrl-C ends the wait (one held back meanwhile comes first). The
        // lock's acquire either takes the gate or raises, never both; taken
        // here, it is let go at once and tried again under the hold.
        pg::check_signals();
        if (pg::truthy(pg::call_waiting(gate.attr("acquire"), nb::make_tuple(true, kGateSlice))))
            gate.attr("release")();
    }
}

bool request_stop(nb::handle self, nb::handle command) {
    pg::HeldInterrupts held;
    StopLane& l = lane(self);
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        if (l.closing) return false;
        l.recorded.push_back(nb::borrow(command));
        l.stopped_after = std::max(l.stopped_after, l.made);
    }
    wake_send_workers();
    // Settled here only when neither the gate nor the queue's own lock is
    // held (by the code this interrupted, or left taken by an exception):
    // otherwise the gate's holder or the send worker settles it, and
    // disconnect() or the exit step write it without either.
    nb::object gate = self.attr("_queue_gate");
    if (try_gate_over_free_queue(self, gate, 0.0)) run_gated(self, gate, nullptr);
    return true;
}

bool stops_refused(nb::handle self) {
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    return l.closing;
}

void close_to_stops(nb::handle self) {
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    l.closing = true;
}

void open_to_stops(nb::handle self) {
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    l.closing = false;
}

bool stop_pending(nb::handle self) {
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    return !l.recorded.empty() || l.waiting.is_valid() || !l.in_hand.empty() || l.writing > 0;
}

bool stop_being_written(nb::handle self) {
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    return l.writing > 0;
}

void stamp(nb::handle self, nb::handle command) {
    StopLane& l = lane(self);
    std::uint64_t number = 0;
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        number = ++l.made;
    }
    nb::int_ value(number);
    nb::str name(kSequence);
    // Set in the instance's own dict, around any __setattr__ of the record's
    // class: nothing of the host's runs here. A record without a dict stays
    // unstamped, and a stop then takes it off the queue only by its reorder.
    if (PyObject_GenericSetAttr(command.ptr(), name.ptr(), value.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
}

std::uint64_t sequence_of(nb::handle command) {
    nb::object value = pg::attr_or(command, kSequence, nb::none());
    if (!PyLong_CheckExact(value.ptr())) return 0;
    unsigned long long number = PyLong_AsUnsignedLongLong(value.ptr());
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // not ours: an int that fits no number we give
        return 0;
    }
    return number;
}

bool overtaken_by_stop(nb::handle self, std::uint64_t sequence) {
    if (sequence == 0) return false;
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    return sequence <= l.stopped_after;
}

void release_in_hand(nb::handle self, nb::handle stop, bool with_stop) noexcept {
    try {
        StopLane& l = lane(self);
        std::vector<nb::object> stops;
        {
            std::lock_guard<std::mutex> hold(l.mutex);
            auto entry = std::find_if(l.in_hand.begin(), l.in_hand.end(),
                                      [&](const auto& e) { return e.first.ptr() == stop.ptr(); });
            if (entry == l.in_hand.end()) return;
            if (with_stop) stops.push_back(std::move(entry->first));
            for (nb::object& rider : entry->second) stops.push_back(std::move(rider));
            l.in_hand.erase(entry);
        }
        return_stops(l, stops);
    } catch (...) {  // a motor without its lane has nothing to release
    }
}

void take_queued_stops(nb::handle self) {
    StopLane& l = lane(self);
    nb::object gate = self.attr("_queue_gate");
    std::vector<nb::object> stops;
    pg::HeldInterrupts held;
    if (!try_gate_over_free_queue(self, gate, kQueueLookBound)) return;
    auto body = [&] {
        Taken taken;
        std::size_t put_back = 0;
        std::vector<nb::object> rest;
        try {
            taken.take_all(self, [](nb::handle item) { return is_signalled_stop(item); });
            for (std::size_t i = 0; i < taken.items.size(); ++i)
                (taken.kinds[i] == Taken::kStop ? stops : rest).push_back(taken.items[i]);
            nb::object put = self.attr("command_queue").attr("put");
            for (; put_back < rest.size(); ++put_back) put(rest[put_back]);
        } catch (...) {
            if (rest.empty() && stops.empty()) taken.hand_back(l);
            else return_commands(l, rest.begin() + std::ptrdiff_t(put_back), rest.end());
            throw;  // the stops are handed over below
        }
    };
    try {
        run_gated(self, gate, body);
    } catch (...) {
        return_stops(l, stops);
        throw;
    }
    // Ours are in the lane, or went out with whoever claimed them.
    std::erase_if(stops, [](const nb::object& stop) { return sequence_of(stop) != 0; });
    return_stops(l, stops);
}

nb::object gather_stops(nb::handle self) {
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    std::vector<nb::object> stops;
    for (nb::object& stop : l.recorded) stops.push_back(std::move(stop));
    l.recorded.clear();
    for (auto& [stop, riders] : l.in_hand) {
        stops.push_back(std::move(stop));
        for (nb::object& rider : riders) stops.push_back(std::move(rider));
    }
    l.in_hand.clear();
    if (!l.waiting.is_valid()) {
        if (stops.empty()) return nb::object();
        l.waiting = stops.front();
        stops.erase(stops.begin());
    }
    for (nb::object& stop : stops) l.riders.push_back(std::move(stop));
    return l.waiting;
}

// A stop of ours (numbered when it was made) that the lane no longer holds:
// its broadcast went out, or is being written, by whoever claimed it.
bool is_stale_stop(nb::handle self, nb::handle item) {
    if (item.is_none() || sequence_of(item) == 0 || !is_signalled_stop(item)) return false;
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    return !lane_holds_stop(l, item);
}

// Puts `command` back at the head of the queue (the gate is held).
void put_first(nb::handle self, nb::handle command) {
    std::vector<nb::object> items = drain_queue(self);
    nb::object put = self.attr("command_queue").attr("put");
    put(command);
    for (const nb::object& item : items) put(item);
}

// take_next_command under the gate: `item` is what was taken.
static void take_next_gated(nb::handle self, nb::object& item, nb::handle empty) {
    with_gate(self, [&] {
        // A stop of ours that another writer claimed is left on the queue as
        // a stale item: it went out already, and is passed over.
        do {
            item = nb::object();
            try {
                item = self.attr("command_queue").attr("get_nowait")();
            } catch (nb::python_error& e) {
                if (!e.matches(empty)) throw;
            }
        } while (item.is_valid() && is_stale_stop(self, item));
        // Our waiting stop is queued ahead of every command: when the head
        // is something else, the host took the stop off the queue. It is
        // written all the same, with the stops riding on it, before that.
        nb::object waiting;
        {
            StopLane& l = lane(self);
            std::lock_guard<std::mutex> hold(l.mutex);
            waiting = l.waiting;
        }
        if (!waiting.is_valid()) return;
        if (item.ptr() != waiting.ptr()) {
            if (item.is_valid() && is_stop_command(item)) return;
            if (item.is_valid()) put_first(self, item);
            item = waiting;
        }
        // Taken to be written: from now on it is the worker's, with its
        // riders, and a stop settled meanwhile waits on its own.
        StopLane& l = lane(self);
        std::lock_guard<std::mutex> hold(l.mutex);
        if (l.waiting.ptr() != item.ptr()) return;
        l.in_hand.emplace_back(std::move(l.waiting), std::move(l.riders));
        l.waiting = nb::object();
        l.riders.clear();
    });
}

nb::object take_next_command(nb::handle self) {
    nb::object item;
    nb::object empty = pg::import_attr("queue", "Empty");
    try {
        take_next_gated(self, item, empty);
    } catch (...) {
        // Cut after the take (letting go of the gate settles a stop, which
        // can raise): the stop taken waits again with its riders, and a
        // command taken is older than the stop being settled, so it is
        // answered as cancelled once that stop is written.
        if (item.is_valid() && !item.is_none()) {
            StopLane& l = lane(self);
            bool stop_in_hand = false;
            {
                std::lock_guard<std::mutex> hold(l.mutex);
                stop_in_hand = in_hand(l, item);
            }
            std::vector<nb::object> taken{item};
            if (stop_in_hand) release_in_hand(self, item, true);
            else if (is_signalled_stop(item)) return_stops(l, taken);
            else return_commands(l, taken.begin(), taken.end());
        }
        throw;
    }
    return item;
}

void requeue_first(nb::handle self, nb::handle command) {
    with_gate(self, [&] { put_first(self, command); });
}

// After a stop's write (or its failure): the commands cancelled so far are
// answered now, also while later stops are pending (each put writes those
// first), so that a watchdog that stops without pause holds no answer back.
// A stop written aside leaves them to the next one.
void report_written(nb::handle self) {
    if (!writing_aside()) report_cancelled(self);
}

void write_stop(nb::handle self, nb::handle command, const std::function<void()>& write) {
    StopLane& l = lane(self);
    // This one, then those riding on it; none when another writer claimed it.
    std::vector<nb::object> stops = claim(l, command, sequence_of(command) != 0);
    if (stops.empty()) return;
    auto done = [&] {
        std::lock_guard<std::mutex> hold(l.mutex);
        --l.writing;
    };
    const std::uint64_t frames_before = t_frames_written;
    try {
        write();
    } catch (nb::python_error& e) {
        done();
        const bool ordinary = pg::ordinary(e);
        if (t_frames_written != frames_before) {
            // The broadcast is out: every stop on it is served. Commands it
            // cancelled that an interrupt keeps from their reports now get
            // them from the next stop written or reported.
            if (ordinary) report_written(self);
            throw;
        }
        if (!ordinary) {
            // Cut before the broadcast went out: the stops wait again.
            return_stops(l, stops);
            throw;
        }
        // The stops that rode on this one fail with it.
        answer_stops(self, stops, 1, pg::error_text(e));
        report_written(self);
        throw;
    } catch (...) {
        done();
        if (t_frames_written == frames_before) return_stops(l, stops);
        throw;
    }
    done();
    report_written(self);
}

void answer_stops(nb::handle self, const std::vector<nb::object>& stops, std::size_t from, const std::string& text) {
    std::size_t next = from;
    const pg::Deadline until(kPutBound);
    try {
        for (; next < stops.size(); ++next) {
            if (!put_error_response(self, text, pg::attr_or(stops[next], "id", nb::none()), until, next == from)) {
                report_given_up(stops.size() - next);
                return;
            }
        }
    } catch (...) {
        // Cut: the stops not answered yet wait in the lane again.
        return_stops(lane(self), std::vector<nb::object>(stops.begin() + std::ptrdiff_t(next), stops.end()));
        throw;
    }
}

void report_cancelled(nb::handle self) {
    StopLane& l = lane(self);
    std::vector<nb::object> cancelled;
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        cancelled.swap(l.cancelled);
    }
    if (cancelled.empty()) return;
    std::size_t next = 0;
    const pg::Deadline until(kPutBound);
    try {
        for (; next < cancelled.size(); ++next) {
            if (!put_error_response(self, kCancelledByStop, pg::attr_or(cancelled[next], "id", nb::none()), until,
                                    next == 0)) {
                report_given_up(cancelled.size() - next);
                break;
            }
        }
    } catch (...) {
        // Cut: the commands not answered yet are answered by the next report.
        return_commands(l, cancelled.begin() + std::ptrdiff_t(next), cancelled.end());
        throw;
    }
    // A line after a write: the stops that came meanwhile go out first, and
    // what the line raises fails nothing.
    write_stops_aside(self);
    pg::HeldInterrupts held;
    pg::line_after_write("hand.tavuhand.motor line after a stop", [&] {
        logger().object().attr("warning")("紧急停止: 已取消 %d 条排队中的命令", cancelled.size());
    });
}

void report_after_stops(nb::handle self) {
    if (!stop_pending(self)) report_cancelled(self);
}

void cancel_command(nb::handle self, nb::handle command) {
    StopLane& l = lane(self);
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        l.cancelled.push_back(nb::borrow(command));
    }
    // A stop still pending reports it after its broadcast; whichever reports
    // first takes the whole list, so it is answered once.
    report_after_stops(self);
}

void return_stops(nb::handle self, const std::vector<nb::object>& stops) noexcept {
    if (stops.empty()) return;
    try {
        return_stops(lane(self), stops);
    } catch (...) {  // a motor without its lane has nothing to hand back to
    }
}

bool reports_owed(nb::handle self) {
    StopLane& l = lane(self);
    std::lock_guard<std::mutex> hold(l.mutex);
    return !l.cancelled.empty();
}

void frame_written(nb::handle self) {
    StopLane& l = lane(self);
    double now = steady_now();
    ++t_frames_written;
    std::lock_guard<std::mutex> hold(l.mutex);
    l.last_write = now;
}

std::uint64_t frames_written_here() { return t_frames_written; }

double since_last_frame(nb::handle self) {
    StopLane& l = lane(self);
    double now = steady_now();
    std::lock_guard<std::mutex> hold(l.mutex);
    return now - l.last_write;
}

}  // namespace shared

}  // namespace hand::tavuhand::motor
