// tavuhand/motor/worker_record.hpp: the link's record of its workers. It is
// kept in the motor's stop lane capsule (`_stop_lane`, stop_lane.cpp), which
// lives as long as the motor and every worker thread's target, and is run by
// worker_record.cpp.
#pragma once

#include "motor.hpp"

#include <condition_variable>
#include <mutex>

namespace hand::tavuhand::motor {

// The link's workers that have not ended, by role (send, receive): the
// package's own record, counted before a thread starts and marked by the
// worker as its last act. Thread.is_alive() is not asked: a join that an
// exception cuts marks a running thread stopped on some Pythons. The mutex is
// held only by C++ code that runs no Python.
struct WorkerRecord {
    std::mutex mutex;
    int running[2] = {0, 0};
    std::condition_variable ended;
};

// The record kept in a motor's stop lane capsule.
WorkerRecord& worker_record_in(nb::handle lane_capsule);

}  // namespace hand::tavuhand::motor
