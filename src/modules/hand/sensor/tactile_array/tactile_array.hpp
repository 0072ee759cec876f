// sensor/tactile_array/tactile_array.hpp: how the sources of
// hand.sensor.tactile_array meet.
//
// The classes derive from Qt classes, so they are made by Qt's own metaclass
// (pyglue::make_class) with C++ methods. Signal connections that must run in a
// particular thread name their context object (QObject.connect with a context),
// because Qt cannot find the receiver of a C++ method by itself: frames reach
// the window in the GUI thread. The reader's worker body and its end are
// direct connections, run by the thread that emits (reader_lifetime.cpp).
//
// Every function takes the module `m` and reads what it needs from it when
// called (pyglue::lookup), so tests can replace the module's names.
//
// Load order (module.cpp): the libraries and constants on the module, then
// CH340 (reader.cpp), CustomGLAxisItem (axis_item.cpp), TouchViz (window.cpp,
// with frames.cpp's methods), the readers' exit step (reader_lifetime.cpp) and
// main (program.cpp).
#pragma once

#include "pyglue/pyglue.hpp"

#include <initializer_list>

namespace hand::sensor::tactile_array {

namespace nb = nanobind;
namespace pg = hand::pyglue;

// How many frames each time curve of the window shows.
constexpr int kHistory = 200;
// The shortest time between two draws of the window's views: at most 25 a second.
constexpr int kDrawIntervalMs = 40;

// qt_glue.cpp: Qt's signal connections and virtual functions for C++ methods,
// and small numpy arrays.

// QtCore.QThread and Qt.ConnectionType.DirectConnection of the module's QtCore.
nb::object qt_thread(nb::handle m);
nb::object direct_connection(nb::handle m);
// Connects `signal` of `sender` (a SIGNAL() signature) to the method `name`
// of `receiver`, delivered in the receiver's thread; the connection ends with
// either object, and neither keeps the other alive through it.
void connect_slot(nb::handle m, nb::handle sender, const char* signal, nb::handle receiver, const char* name);
// A class member that Qt's binding takes as an override of a virtual function
// of a Qt base class (closeEvent); `signature` is the method's declaration as
// the stub generator is to write it.
nb::object virtual_override(nb::handle m, nb::object function, const char* signature);
// A new float64 array of `shape` holding `values` in C order.
nb::object float_array(const double* values, std::initializer_list<Py_ssize_t> shape);

// reader_lifetime.cpp: the lifetime of a reader's worker thread: anchoring,
// the reader's end, and the stop of every live reader at exit.

// One connection of a reader: what its worker and its end need without the
// reader itself. Touched only with the GIL held.
struct Link {
    nb::object reader;  // weakref.ref to the reader
    nb::object thread;  // the worker QThread
    nb::object home;    // the QThread the reader lived in before connect, and goes back to
    nb::object port;    // the port connect opened
    bool gone = false;  // the reader's Qt object is being destroyed
};

// Makes the set of live readers and the list of anchored threads, and
// registers the stop of every live reader as an exit function and as an exit
// step of the package.
void init_reader_lifetime();
// The set of readers whose worker thread may still run: membership, adding
// (at connect) and dropping (once the thread has ended or the reader has).
bool is_live(nb::handle reader);
void add_live(nb::handle reader);
void drop_live(nb::handle reader);
// Anchors the worker `thread` while it may run: a child of the Qt thread
// object of the calling thread, so that neither Python nor Qt's binding can
// destroy it.
void anchor(nb::handle m, nb::handle thread);
// Releases `thread` if it is anchored and has ended.
void release(nb::handle thread);
// Releases every anchored thread that has ended.
void release_ended();
// Closes `port` if it is open; an ordinary error is reported as unraisable.
void close_port(nb::handle port);
// The reader's Qt object is being destroyed: its thread ends and its port
// closes (or, in the worker thread itself, its loop does both at its next pass).
// It reaches nothing but the link's own objects: it may run while the runtime
// tears the module down.
void end_link(Link& link);
// The reader's end handler of its latest connection: the one connect replaces
// (its connection over) with the next connection's.
nb::object last_end(nb::handle reader);
void set_last_end(nb::handle reader, nb::handle end);

// reader.cpp: CH340, the serial line reader.

// Adds CH340's members (the `packet` signal and the methods) to `members`.
void add_reader_members(nb::handle m, nb::dict& members);
// Once CH340 is made: what the hook that completes its subclasses needs.
void reader_class_made(nb::handle reader_class);
// CH340.disconnect: ends the worker thread, then closes the port.
void reader_disconnect(nb::handle self);

// axis_item.cpp: CustomGLAxisItem, the coloured axes of the 3-D scene.
void add_axis_members(nb::handle m, nb::dict& members);

// window.cpp: TouchViz, the main window, its layout and its connect button.
void add_window_members(nb::handle m, nb::dict& members);

// frames.cpp: a received frame's numbers (TouchViz.on_packet), the draw of the
// newest one (TouchViz._draw, run by the window's draw timer, which
// schedule_draw starts) and the surface's heights and colours
// (TouchViz._update_surface).
void on_packet(nb::handle m, nb::handle self, nb::handle vals);
void schedule_draw(nb::handle self);
void draw_frame(nb::handle m, nb::handle self);
void update_surface(nb::handle m, nb::handle self, nb::handle z);

// program.cpp: the viewer as a program, ended by its window or Ctrl-C.
void main_program(nb::handle m);

}  // namespace hand::sensor::tactile_array
