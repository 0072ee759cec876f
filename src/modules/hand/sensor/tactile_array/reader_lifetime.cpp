// sensor/tactile_array/reader_lifetime.cpp: the lifetime of a reader's worker
// thread: its anchor while it may run, the reader's end, and the stop of every
// live reader at exit.
//
// Qt aborts the process when a QThread object is destroyed while its thread
// runs. Three things destroy a reader's Qt objects: the runtime, when the host
// lets go of the reader (the reader's attributes go with it, its `th` among
// them); Qt's binding, whose clean-up destroys every Qt object Python owns, at
// exit (an exit function registered when PySide6.QtCore is loaded) and when
// the host shuts the application down early (QCoreApplication.shutdown), in no
// particular order and whatever Python still refers to them; and the
// runtime's teardown. So, while its thread may run, the worker QThread is
// anchored: it is made a child of the Qt thread object of the thread that
// connected, which neither Python nor the binding owns, so that neither can
// destroy it; and the reader's end (its Qt object's `destroyed`) stops the
// thread and closes the port. The worker holds the reader only for one pass
// of its loop at a time (reader.cpp), so a reader the host lets go of is
// freed and ends.
#include "tactile_array.hpp"

namespace hand::sensor::tactile_array {

namespace {

// How long the exit step waits for the thread of a reader already gone.
constexpr int kEndWaitMs = 2000;

// weakref.WeakSet of the readers whose worker thread may still run: added at
// connect, dropped once disconnect has ended the thread or the reader has
// ended.
PyObject* g_live_readers = nullptr;
// list of the anchored worker QThreads, each released (its parent taken away,
// so that it is freed with its last reference) once it has ended.
PyObject* g_anchored = nullptr;
// weakref.WeakKeyDictionary from a reader to the end handler of its latest
// connection.
PyObject* g_last_end = nullptr;
// shiboken6.isValid: whether a Qt object's C++ side still exists. Taken at
// load, because a reader's end may run while the runtime tears modules down.
PyObject* g_is_valid = nullptr;

// A Qt object whose C++ side Qt's binding has destroyed (at exit, or at
// app.shutdown()) has no thread left to stop and nothing to release.
bool qt_alive(nb::handle object) { return pg::truthy(nb::handle(g_is_valid)(object)); }

// Ends every live reader's worker thread and closes its port, then waits for
// the threads of readers already gone and releases every anchored thread. Run
// by an exit function of its own, registered when this module is loaded and
// so after Qt's binding registered its clean-up: exit functions run last
// registered first, so this one runs before Qt destroys any object, whichever
// of the package and PySide6 the host imported first. The package's exit step
// runs it too, for a reader connected by a later exit function; a reader
// already stopped is no longer in the set, so nothing touches the Qt objects
// Qt has destroyed.
void stop_live_readers() {
    nb::object live = nb::steal(PySequence_List(g_live_readers));
    if (!live.is_valid()) throw nb::python_error();
    for (nb::handle reader : live) {
        try {
            reader_disconnect(reader);
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            e.discard_as_unraisable(reader);
        }
    }
    // Their loops end within a pass; a thread still running after the wait
    // stays anchored, so nothing destroys it while it runs.
    for (nb::handle thread : nb::list(nb::borrow<nb::list>(g_anchored))) {
        thread.attr("quit")();
        thread.attr("wait")(kEndWaitMs);
        release(thread);
    }
}

}  // namespace

void init_reader_lifetime() {
    g_live_readers = nb::module_::import_("weakref").attr("WeakSet")().release().ptr();
    g_anchored = nb::list().release().ptr();
    g_last_end = nb::module_::import_("weakref").attr("WeakKeyDictionary")().release().ptr();
    g_is_valid = nb::object(nb::module_::import_("shiboken6").attr("isValid")).release().ptr();
    nb::object stop = nb::cpp_function(&stop_live_readers, nb::name("_stop_live_readers"));
    nb::module_::import_("atexit").attr("register")(stop);
    pg::on_exit(stop);
}

bool is_live(nb::handle reader) {
    const int found = PySequence_Contains(g_live_readers, reader.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

void add_live(nb::handle reader) { nb::handle(g_live_readers).attr("add")(reader); }

void drop_live(nb::handle reader) { nb::handle(g_live_readers).attr("discard")(reader); }

nb::object last_end(nb::handle reader) { return nb::handle(g_last_end).attr("get")(reader); }

void set_last_end(nb::handle reader, nb::handle end) {
    nb::object ends = nb::borrow(g_last_end);
    ends[reader] = end;
}

void anchor(nb::handle m, nb::handle thread) {
    thread.attr("setParent")(qt_thread(m).attr("currentThread")());
    nb::handle(g_anchored).attr("append")(thread);
}

void release(nb::handle thread) {
    nb::list anchored = nb::borrow<nb::list>(g_anchored);
    for (size_t i = 0; i < anchored.size(); ++i) {
        if (!anchored[i].is(thread)) continue;
        if (qt_alive(thread)) {
            if (nb::cast<bool>(thread.attr("isRunning")())) return;
            thread.attr("setParent")(nb::none());
        }
        anchored.attr("pop")(i);
        return;
    }
}

// Those of readers whose worker let go of them, which could not wait for
// their own thread.
void release_ended() {
    for (nb::handle thread : nb::list(nb::borrow<nb::list>(g_anchored))) release(thread);
}

void close_port(nb::handle port) {
    try {
        if (pg::truthy(port.attr("is_open"))) port.attr("close")();
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        e.discard_as_unraisable(port);
    }
}

// The reader's Qt object is being destroyed, because the host let go of the
// reader or Qt's binding destroys the objects it owns: its thread ends and its
// port closes now, before anything can destroy the thread. When the worker
// itself let go of the reader's last reference, the loop ends at its next
// pass and does both. The runtime's teardown may collect a reader while it
// frees the module: this reaches only the link's own objects, never the module.
void end_link(Link& link) {
    link.gone = true;
    if (qt_alive(link.thread)) {
        nb::handle thread_class(reinterpret_cast<PyObject*>(Py_TYPE(link.thread.ptr())));
        if (thread_class.attr("currentThread")().is(link.thread)) return;
        link.thread.attr("quit")();
        link.thread.attr("wait")();
    }
    close_port(link.port);
    nb::object reader = link.reader();
    if (reader.is_none()) {
        release(link.thread);
    } else {
        // Qt destroyed the reader while Python still refers to it (the
        // application was shut down): the reader stays usable as a Python
        // object, so its thread stays anchored until disconnect or exit
        // releases it, and `th` stays valid.
        drop_live(reader);
    }
}

}  // namespace hand::sensor::tactile_array
