// tavuhand/motor/worker_record.cpp: the link's workers by the package's own
// record: starting a worker's thread, its end as the last act of its thread,
// the waits for it, and whether both workers serve the link.
//
// A worker is counted before its thread starts and marks its own end, so the
// record never takes a running worker for ended (Thread.is_alive() does,
// after a join cut by an exception on some Pythons) and knows every worker
// that runs, also when an exception cut its start.
#include "worker_record.hpp"
#include "pyglue/worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace hand::tavuhand::motor {

namespace {

using namespace shared;

WorkerRecord& record(nb::handle self) {
    return worker_record_in(self.attr("_stop_lane"));  // the capsule lives as long as the motor
}

// The worker whose loop runs on this thread: its record and role. A wait for
// the workers of that role never waits for itself.
thread_local const WorkerRecord* t_worker_record = nullptr;
thread_local int t_worker_role = -1;

void worker_ends(WorkerRecord& record, int role) noexcept {
    {
        std::lock_guard<std::mutex> hold(record.mutex);
        --record.running[role];
    }
    record.ended.notify_all();
}

// A worker's start, as its thread and its starter see it: the thread runs
// its loop only if it begins before the starter gives it up (a start() cut
// by an exception), so that no worker runs that the record does not count.
enum StartState : int { kStarting, kBegun, kGivenUp };

}  // namespace

namespace shared {

nb::object start_worker(nb::handle self, Worker role, const char* name, const char* loop) {
    const int r = static_cast<int>(role);
    nb::object capsule = self.attr("_stop_lane");
    WorkerRecord& record = worker_record_in(capsule);
    auto start = std::make_shared<std::atomic<int>>(kStarting);
    // The thread's target holds the motor weakly: a thread that never ran
    // keeps its target, and a strong reference would make the motor, its
    // thread and the target a cycle that nothing frees (the target is no
    // object the collector can see into).
    nb::object motor_ref = nb::module_::import_("weakref").attr("ref")(self);
    nb::object thread = pg::daemon_thread([motor_ref, capsule, start, r, loop] {
        int expected = kStarting;
        if (!start->compare_exchange_strong(expected, kBegun)) return;  // given up: never runs
        WorkerRecord& worker_record = worker_record_in(capsule);
        struct Mark {
            WorkerRecord& record;
            int role;
            Mark(WorkerRecord& rec, int r) : record(rec), role(r) {
                t_worker_record = &record;
                t_worker_role = role;
            }
            // The worker's last act, however its loop ends.
            ~Mark() {
                t_worker_record = nullptr;
                t_worker_role = -1;
                worker_ends(record, role);
            }
        } mark(worker_record, r);
        nb::object motor = motor_ref();
        if (!motor.is_none()) motor.attr(loop)();
    });
    {
        std::lock_guard<std::mutex> hold(record.mutex);
        ++record.running[r];
    }
    try {
        self.attr(name) = thread;
        thread.attr("start")();
    } catch (nb::python_error& e) {
        int expected = kStarting;
        if (start->compare_exchange_strong(expected, kGivenUp)) worker_ends(record, r);
        // An exit request or interrupt that cut Thread.start() can come out
        // of it turned into a RuntimeError of the threading module: the
        // request is what the caller gets.
        pg::raise_request_behind(e);
        throw;
    } catch (...) {
        int expected = kStarting;
        if (start->compare_exchange_strong(expected, kGivenUp)) worker_ends(record, r);
        throw;
    }
    return thread;
}

bool is_worker_thread(nb::handle self, Worker role) {
    return t_worker_record == &record(self) && t_worker_role == static_cast<int>(role);
}

bool worker_running(nb::handle self, Worker role) {
    WorkerRecord& r = record(self);
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.running[static_cast<int>(role)] > 0;
}

// How long a wait for a worker sleeps before a signal handler may run.
constexpr double kWorkerWaitSlice = 0.02;

bool wait_for_worker(nb::handle self, Worker role, double seconds) {
    const int r = static_cast<int>(role);
    WorkerRecord& rec = record(self);
    if (t_worker_record == &rec && t_worker_role == r) return false;  // the worker itself
    const pg::Deadline end(seconds);
    for (;;) {
        const double slice = std::min(end.time_left().value_or(kWorkerWaitSlice), kWorkerWaitSlice);
        const bool ended = pg::released([&] {
            std::unique_lock<std::mutex> hold(rec.mutex);
            return rec.ended.wait_for(hold, std::chrono::duration<double>(slice),
                                      [&] { return rec.running[r] == 0; });
        });
        if (ended) return true;
        if (end.expired()) return false;
        pg::check_signals();
    }
}

bool workers_serve(nb::handle self) {
    return pg::truthy(self.attr("running")) && worker_running(self, Worker::send) &&
           worker_running(self, Worker::receive);
}

bool previous_workers_ended(nb::handle self) {
    self.attr("running") = false;
    wake_send_workers();
    for (Worker role : {Worker::send, Worker::receive})
        if (!wait_for_worker(self, role, 1.0)) return false;
    return true;
}

}  // namespace shared

}  // namespace hand::tavuhand::motor
