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
// queue method would leave the stops and commands taken off the queue in
// local lists, lost, or the queue's own lock taken for good. It is raised
// when the section is done, so the call it came in still ends with it.
#include "motor.hpp"
#include "python_values.hpp"
#include "pyglue/worker.hpp"

#include <chrono>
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
    // Stops whose broadcast is being written.
    int writing = 0;
    // Commands a stop took off the queue, not yet reported.
    std::vector<nb::object> cancelled;
    // When the link's last frame went out (steady clock, seconds).
    double last_write = -std::numeric_limits<double>::infinity();
};

constexpr const char* kLaneName = "hand.tavuhand.motor.StopLane";

StopLane& lane(nb::handle self) {
    nb::object capsule = self.attr("_stop_lane");
    void* p = PyCapsule_GetPointer(capsule.ptr(), kLaneName);
    if (!p) throw nb::python_error();
    return *static_cast<StopLane*>(p);  // the capsule lives as long as the motor
}

double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool is_stop_command(nb::handle item) {
    return !item.is_none() && equal(nb::getattr(item, "type", nb::none()), command_type("EMERGENCY_STOP"));
}

// Every item on the command queue, taken off it in order (the gate is held).
std::vector<nb::object> drain_queue(nb::handle self) {
    nb::object take = self.attr("command_queue").attr("get_nowait");
    nb::object empty = pg::import_attr("queue", "Empty");
    std::vector<nb::object> items;
    for (;;) {
        try {
            items.push_back(take());
        } catch (nb::python_error& e) {
            if (e.matches(empty)) return items;
            throw;
        }
    }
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
// on the stop that waits.
void settle(nb::handle self) {
    StopLane& l = lane(self);
    std::vector<nb::object> recorded;
    nb::object waiting;
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        recorded.swap(l.recorded);
        waiting = l.waiting;
    }
    if (recorded.empty()) return;
    std::vector<nb::object> stops, markers, cancelled;
    bool found = false;
    for (nb::object& item : drain_queue(self)) {
        if (item.is_none()) {
            markers.push_back(std::move(item));
        } else if (is_stop_command(item)) {
            found = found || item.ptr() == waiting.ptr();
            stops.push_back(std::move(item));
        } else {
            cancelled.push_back(std::move(item));
        }
    }
    std::size_t riding = 0;
    if (!found) {
        // None of ours waits (the last one has begun, or the host took it
        // off the queue): the first new stop waits now, and the stops that
        // rode on a stop the host took ride on it.
        stops.push_back(recorded.front());
        riding = 1;
    }
    nb::object put = self.attr("command_queue").attr("put");
    for (const nb::object& item : stops) put(item);
    for (const nb::object& item : markers) put(item);
    nb::object replaced;  // let go of after the mutex
    std::lock_guard<std::mutex> hold(l.mutex);
    if (!found) {
        replaced = std::move(l.waiting);
        l.waiting = recorded.front();
    }
    for (std::size_t i = riding; i < recorded.size(); ++i) l.riders.push_back(std::move(recorded[i]));
    for (nb::object& item : cancelled) l.cancelled.push_back(std::move(item));
}

bool try_gate(nb::handle gate) { return pg::truthy(gate.attr("acquire")(false)); }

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

namespace shared {

nb::object new_stop_lane() {
    return nb::capsule(new StopLane(), kLaneName, [](void* p) noexcept { delete static_cast<StopLane*>(p); });
}

void with_gate(nb::handle self, const std::function<void()>& body) {
    pg::HeldInterrupts held;
    nb::object gate = self.attr("_queue_gate");
    pg::call_waiting(gate.attr("acquire"), nb::tuple());
    run_gated(self, gate, body);
}

bool request_stop(nb::handle self, nb::handle command) {
    pg::HeldInterrupts held;
    StopLane& l = lane(self);
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        if (l.closing) return false;
        l.recorded.push_back(nb::borrow(command));
    }
    wake_send_workers();
    nb::object gate = self.attr("_queue_gate");
    if (try_gate(gate)) run_gated(self, gate, nullptr);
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
    return !l.recorded.empty() || l.waiting.is_valid() || l.writing > 0;
}

std::vector<nb::object> take_stop_commands(nb::handle self) {
    std::vector<nb::object> stops;
    with_gate(self, [&] {
        std::vector<nb::object> rest;
        for (nb::object& item : drain_queue(self))
            (is_stop_command(item) ? stops : rest).push_back(std::move(item));
        nb::object put = self.attr("command_queue").attr("put");
        for (const nb::object& item : rest) put(item);
        // Our waiting stop is written also when the host took it off the
        // queue: the stops that ride on it were accepted.
        StopLane& l = lane(self);
        std::lock_guard<std::mutex> hold(l.mutex);
        bool taken = false;
        for (const nb::object& stop : stops) taken = taken || stop.ptr() == l.waiting.ptr();
        if (!taken && l.waiting.is_valid()) stops.push_back(l.waiting);  // written all the same
    });
    return stops;
}

// Puts `command` back at the head of the queue (the gate is held).
void put_first(nb::handle self, nb::handle command) {
    std::vector<nb::object> items = drain_queue(self);
    nb::object put = self.attr("command_queue").attr("put");
    put(command);
    for (const nb::object& item : items) put(item);
}

nb::object take_next_command(nb::handle self) {
    nb::object item;
    nb::object empty = pg::import_attr("queue", "Empty");
    with_gate(self, [&] {
        try {
            item = self.attr("command_queue").attr("get_nowait")();
        } catch (nb::python_error& e) {
            if (!e.matches(empty)) throw;
        }
        // Our waiting stop is queued ahead of every command: when the head
        // is something else, the host took the stop off the queue. It is
        // written all the same, with the stops riding on it, before that.
        nb::object waiting;
        {
            StopLane& l = lane(self);
            std::lock_guard<std::mutex> hold(l.mutex);
            waiting = l.waiting;
        }
        if (!waiting.is_valid() || item.ptr() == waiting.ptr()) return;
        if (item.is_valid() && is_stop_command(item)) return;
        if (item.is_valid()) put_first(self, item);
        item = waiting;
    });
    return item;
}

void requeue_first(nb::handle self, nb::handle command) {
    with_gate(self, [&] { put_first(self, command); });
}

void write_stop(nb::handle self, nb::handle command, const std::function<void()>& write) {
    StopLane& l = lane(self);
    std::vector<nb::object> riders;
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        if (l.waiting.ptr() == command.ptr()) {
            l.waiting = nb::object();
            riders.swap(l.riders);
        }
        ++l.writing;
    }
    auto done = [&] {
        std::lock_guard<std::mutex> hold(l.mutex);
        --l.writing;
    };
    try {
        write();
    } catch (nb::python_error& e) {
        done();
        if (pg::ordinary(e)) {
            // The stops that rode on this one fail with it.
            std::string text = pg::error_text(e);
            for (const nb::object& rider : riders)
                put_error_response(self, text, nb::getattr(rider, "id", nb::none()));
            report_cancelled(self);
        }
        throw;
    } catch (...) {
        done();
        throw;
    }
    done();
    report_cancelled(self);
}

void abandon_stop(nb::handle self, nb::handle command, const std::string& text) {
    StopLane& l = lane(self);
    std::vector<nb::object> stops{nb::borrow(command)};
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        if (l.waiting.ptr() == command.ptr()) {
            l.waiting = nb::object();
            for (nb::object& rider : l.riders) stops.push_back(std::move(rider));
            l.riders.clear();
        }
    }
    for (const nb::object& stop : stops) put_error_response(self, text, nb::getattr(stop, "id", nb::none()));
    report_cancelled(self);
}

void report_cancelled(nb::handle self) {
    StopLane& l = lane(self);
    std::vector<nb::object> cancelled;
    {
        std::lock_guard<std::mutex> hold(l.mutex);
        cancelled.swap(l.cancelled);
    }
    if (cancelled.empty()) return;
    for (const nb::object& item : cancelled)
        put_error_response(self, kCancelledByStop, nb::getattr(item, "id", nb::none()));
    logger().object().attr("warning")("紧急停止: 已取消 %d 条排队中的命令", cancelled.size());
}

void frame_written(nb::handle self) {
    StopLane& l = lane(self);
    double now = steady_now();
    std::lock_guard<std::mutex> hold(l.mutex);
    l.last_write = now;
}

double since_last_frame(nb::handle self) {
    StopLane& l = lane(self);
    double now = steady_now();
    std::lock_guard<std::mutex> hold(l.mutex);
    return now - l.last_write;
}

}  // namespace shared

}  // namespace hand::tavuhand::motor
