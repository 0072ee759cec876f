// velmoran_hand/common.hpp: what the sources of hand.velmoranhand.velmoran_hand share.
//
// Collaborators (the motor bus base class, the tables, the state tracker's
// classes, time and numpy) are read from the module's dict when used, so tests
// can replace them; the controller's own methods are reached through attribute
// lookup on self, so subclasses can override them.
#pragma once

#include "pyglue/pyglue.hpp"
#include "pyglue/worker.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hand::velmoran_hand {

namespace nb = nanobind;
namespace pg = hand::pyglue;

inline constexpr const char* kModule = "hand.velmoranhand.velmoran_hand";

// module.<name> as it is now.
nb::object module_attr(const char* name);
pg::Logger logger();
// Logs the text that make_text() builds, building it only when the line will be written.
template <typename MakeText>
void log_built(pg::Level level, MakeText&& make_text) {
    pg::Logger log = logger();
    if (log.enabled(level)) log.log(level, make_text());
}

// super(VelmoranHand, self): the base class's versions of the replaced methods.
nb::object base_of(nb::handle self);

using hand::pyglue::truthy;
// str(value) and the `value` of an enumeration member, as log texts write them.
std::string str(nb::handle value);
std::string value_text(nb::handle member);
// A Python bool / float object.
nb::object py_bool(bool value);
nb::object py_float(double value);

// A HandState member / the value of a CMD_TYPE member, looked up now.
nb::object hand_state(const char* member);
nb::object command_code(const char* member);

// `a, b, ... = value` with Python's own errors for the wrong count of items.
std::vector<nb::object> unpack(nb::handle value, std::size_t count);

// list(value), through value.tolist() when it has one (numpy arrays give plain numbers).
nb::object as_list(nb::handle value);
// value[start:stop]
nb::object slice(nb::handle value, Py_ssize_t start, Py_ssize_t stop);
// int(number) of a Python float with Python's errors for NaN and infinity.
std::int64_t truncate_float(double value);

// Results of a callee declared str / dict / int: None or that kind, else TypeError.
nb::object text_result(nb::object value, const char* what);
nb::object dict_result(nb::object value, const char* what);
nb::object int_result(nb::object value, const char* what);

// A dict / list argument that must be exactly of that kind.
nb::dict exact_dict(nb::handle value, const char* arg);
nb::list exact_list(nb::handle value, const char* arg);

// Runs body; an ordinary exception (Python's Exception and its kinds, or one
// of nanobind's built-in errors) goes to on_error with its text. Interrupts and
// exit requests pass through.
template <typename Body, typename OnError>
auto guarded(Body&& body, OnError&& on_error) -> decltype(body()) {
    try {
        return body();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string text = pg::error_text(e);
        return on_error(text);
    } catch (const nb::builtin_exception& e) {
        return on_error(std::string(e.what()));
    }
}

// Waiting. Intervals and time-outs are measured on the module's time.monotonic,
// and pauses are the module's time.sleep (both read at call time, so tests can
// replace them). A host's daemon thread may be inside a waiting call when the
// interpreter exits: the runtime then ends it by unwinding it from the point
// where it takes the GIL back, and that unwind must not reach nanobind's call
// layer (the process would abort), so the thread parks instead.
double monotonic_now();
void pause(double seconds);
// Methods are made by pg::method, which parks a thread on the exit unwind
// wherever in the method it starts (a logging handler's write, the motor bus),
// so the waits here need no wrapper of their own.


// The state tracker and its fault registry.
nb::object tracker(nb::handle self);
int num_fingers(nb::handle self);
// Range text of finger ids: "无效的手指ID: <id>，有效范围: 0-<n-1>".
std::string finger_range_text(const std::string& id, int fingers);
// Index 0..4 of a FingerType member by equality with the kinds in order; -1 when none.
int finger_kind_index(nb::handle finger);

// Members of the class, added in the order of the class definition.
using Members = std::vector<std::pair<std::string, nb::object>>;
void add_lifecycle(Members& members, nb::handle module);   // construction, connection, positions
void add_enabling(Members& members);                       // enabling, zeroing, tendons
void add_angles(Members& members);                         // angle commands and reads
void add_lookups(Members& members);                        // finger, joint and motor lookups
void add_moves(Members& members);                          // gestures, interpolation, planar model
void add_reports(Members& members);                        // state, health and readiness
void add_admittance(Members& members);                     // admittance steps and their demo

}  // namespace hand::velmoran_hand
