// pyglue/ports.hpp: letting go of a link's ports and threads so that an
// exception from outside (a signal handler's) neither repeats a close nor
// vanishes.
//
// On the main thread any Python call can raise what a signal handler raises
// (a Ctrl-C's KeyboardInterrupt, a SIGTERM handler's SystemExit,
// _thread.interrupt_main()). Two places where a link lets go of something
// run Python code, and each needs its own answer:
//
// - A port's close(). pyserial closes its descriptor with os.close(fd) and
//   only then forgets the number; an exception between the two leaves a port
//   that still counts as open. Closed again (a second disconnect(), or its
//   finalizer when the object goes), it would close that number again, which
//   by then may be any other descriptor of the host program. So a port whose
//   close() an exception left is never closed again: close_port() keeps it for
//   the life of the process (an intentional leaked reference, so its finalizer
//   never runs) and lets the exception go on. Its descriptor may stay open; a
//   leak is the lesser fault.
//
// - The last reference to what a link let go of (a closed port, the thread
//   object of an ended worker). Dropped on the main thread it runs Python
//   there (a port's finalizer calls close() again, a thread's end runs a
//   weak-set callback of the threading module), and what a signal handler
//   raises inside a finalizer or callback is discarded instead of coming out
//   of the call. The owner keeps such items in a list attribute instead
//   (leave_behind, set_aside), and one of its worker threads, where no signal
//   handler ever runs, drops them (drop_left_behind). So that an owner with
//   no worker running (a connect() that keeps failing on the main thread)
//   does not keep ever more, open_port() lets go of all but the newest few
//   on the calling thread, where the handlers of signals that came before
//   run first and a Ctrl-C is held: what another signal's handler raises
//   inside one of their finalizers is still lost.
//
// All of these run with the GIL held.
#pragma once

#include "pyglue/pyglue.hpp"

namespace hand::pyglue {

// The owner's list attribute of what it let go of.
inline constexpr const char* kLeftBehind = "_left_behind";

// Calls port.close(). The caller has taken the port off its owner first, so
// that no later call of the owner finds it. Should any exception leave
// close(), the port object is kept alive for the life of the process and the
// exception goes on: a close cut half-way is never repeated by number. Runs
// no Python beyond close() itself.
void close_port(nb::handle port);

// Makes a port: port_class(**options). First it lets go, here, of the oldest
// items that only owner.<list> holds, all but the newest four: what the
// handlers of signals that came before raise comes out of it before that,
// and a Ctrl-C during their clean-up once it is done. A port class is made
// in two steps, as the runtime makes it, so that a construction an exception
// cuts leaves the half-made port in hand instead of dropped on this thread,
// where its finalizer would close it (what a signal handler raised there is
// lost) or fail on a port not made far enough to know it is not open. It is
// closed at once (close_port: kept for good when that fails) and left behind
// in owner.<list>; the exception goes on.
nb::object open_port(nb::handle owner, nb::handle port_class, nb::dict options, const char* list = kLeftBehind);

// Appends `item` to owner.<list> (a list). Runs no Python.
void leave_behind(nb::handle owner, nb::handle item, const char* list = kLeftBehind);

// Takes owner.<name> off its owner: the value goes into owner.<list>, the
// attribute becomes None, and the value is returned (None when it was None,
// which is not kept). Runs no Python.
nb::object set_aside(nb::handle owner, const char* name, const char* list = kLeftBehind);

// Drops the items of owner.<list> that nothing else holds, where they are let
// go of now (their finalizers and weak-reference callbacks run here). Called
// by a worker thread of the owner, never on the main thread. An item something
// else still holds (a thread still running, the call that is closing a port)
// stays for a later call: the last reference to go is the list's. Does
// nothing when owner has no such list.
void drop_left_behind(nb::handle owner, const char* list = kLeftBehind);

}  // namespace hand::pyglue
