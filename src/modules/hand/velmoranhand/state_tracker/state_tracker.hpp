// velmoranhand/state_tracker/state_tracker.hpp: how the sources of
// hand.velmoranhand.state_tracker meet.
//
// HandStateTracker keeps, for one velmoran hand, the status record of every
// finger, the hand state (through the hand's state machine), readiness and
// health, monitoring callbacks, and a daemon thread that watches the two CAN
// ids of every finger; FingerStatus is its per-finger record.
//
// The class is a plain Python class made at load (pyglue::make_class) from one
// member dict, to which each source adds its methods. Its state lives in
// ordinary attributes, and its methods reach each other through attribute
// lookup on self, so hosts and subclasses see and replace what the public face
// names. Only the id bookkeeping is guarded, by the tracker's own
// threading.Lock `_lock`; fault reports are made outside it.
//
// Two clocks: the times a caller reads (status records, arrival times, the
// check's start, fault details) are local wall-clock times, while the ages
// and the grace period of the id check are measured on the monotonic clock,
// kept beside them, so that setting the wall clock (time synchronisation at
// boot, a manual change) neither keeps a silent finger online nor takes a
// live one offline.
#pragma once

#include "pyglue/pyglue.hpp"
#include "supervision/supervision.hpp"

#include <cstdint>
#include <string>

namespace hand::velmoranhand::state_tracker {

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace sv = hand::supervision;

// status.cpp: set-up, CAN id tables, monitoring callbacks and fault listeners,
// finger status updates and queries, hand state, readiness, health and summary.
void add_status_members(nb::dict& members);
// id_check.cpp: the finger CAN id liveness check, its thread, and the thread's
// brief join at interpreter exit.
void add_id_check_members(nb::dict& members);
// id_check.cpp: called once at load: the set of trackers whose check thread was
// started, and the exit step that wakes and joins those threads.
void install_id_check_exit_step();

// Helpers every source uses (common.cpp), in a namespace of their own so that
// they never clash with a source's local names.
namespace shared {

inline constexpr const char* kModule = "hand.velmoranhand.state_tracker";
// The two id kinds' keys in the arrival tables.
inline constexpr const char* kStatus = "status_id";
inline constexpr const char* kAngle = "angle_id";

// The module, for the life of the process; set once when it loads.
void set_module(nb::module_& m);
nb::handle mod();
pg::Logger logger();

// The local wall-clock time, from the module's `datetime` at call time (tests
// replace it to move the clock).
nb::object now();
// The monotonic clock in nanoseconds, from the module's `time` at call time
// (tests replace it too), as a Python int to store beside a wall-clock time.
nb::object ticks();
// Seconds from `earlier` to `later`, two readings of ticks().
double seconds_between(nb::handle later, nb::handle earlier);

using hand::pyglue::truthy;
nb::object compare(nb::handle a, nb::handle b, int op);
bool differ(nb::handle a, nb::handle b);
const char* flag_text(bool value);
nb::str py_text(const std::string& text);
nb::object enum_member(const char* enumeration, const char* member);
// mapping[key] when the key is there, else an invalid object.
nb::object item_or_nothing(nb::handle mapping, nb::handle key);
// The health of a finger as Python's `a and b and c` gives it: the first
// false operand of (no motor error, not in the fault state, online), else the
// stored online flag itself.
nb::object finger_health(nb::handle record);

}  // namespace shared

}  // namespace hand::velmoranhand::state_tracker
