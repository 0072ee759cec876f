// pyglue/ports.cpp: letting go of ports and threads (documentation in ports.hpp).
#include "pyglue/ports.hpp"

namespace hand::pyglue {

void close_port(nb::handle port) {
    try {
        port.attr("close")();
    } catch (...) {
        // Never released: no finalizer of this port ever runs close() again.
        port.inc_ref();
        throw;
    }
}

namespace {

// How many of the items that only owner.<list> holds stay there until a
// worker drops them.
constexpr Py_ssize_t kKeptBehind = 4;

// Lets go here, on the calling thread, of the oldest items that only
// owner.<list> holds beyond the newest kKeptBehind of them; those something
// else holds stay. On the main thread the handlers of signals that came
// before run first and what they raise comes out of here, before anything is
// let go of; a Ctrl-C during the clean-up is held until it is done and comes
// out of here then.
void let_go_of_the_oldest(nb::handle owner, const char* list) {
    nb::object items = attr_or(owner, list, nb::none());
    if (!PyList_Check(items.ptr())) return;
    Py_ssize_t only_here = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
        only_here += Py_REFCNT(PyList_GET_ITEM(items.ptr(), i)) == 1;
    if (only_here <= kKeptBehind) return;
    check_signals();
    {
        HeldInterrupts held;
        nb::list kept, going;
        Py_ssize_t to_go = only_here - kKeptBehind;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::handle item(PyList_GET_ITEM(items.ptr(), i));
            if (to_go > 0 && Py_REFCNT(item.ptr()) == 1) {
                going.append(item);
                --to_go;
            } else {
                kept.append(item);
            }
        }
        owner.attr(list) = kept;
        items.reset();
        // As the block ends `going` goes, and with it what only it held:
        // their finalizers and weak-reference callbacks run here, held.
    }
    check_signals();
}

}  // namespace

nb::object open_port(nb::handle owner, nb::handle port_class, nb::dict options, const char* list) {
    let_go_of_the_oldest(owner, list);
    if (!PyType_Check(port_class.ptr())) return port_class(**options);
    nb::object port = nb::steal(PyObject_CallMethod(port_class.ptr(), "__new__", "O", port_class.ptr()));
    if (!port.is_valid()) throw nb::python_error();
    try {
        port.attr("__init__")(**options);
    } catch (nb::python_error&) {
        leave_behind(owner, port, list);
        try {
            close_port(port);
        } catch (nb::python_error&) {  // the first exception is the one that counts
        }
        throw;
    }
    return port;
}

void leave_behind(nb::handle owner, nb::handle item, const char* list) {
    nb::object items = owner.attr(list);
    if (!PyList_Check(items.ptr())) raise(PyExc_TypeError, std::string(list) + " must be a list");
    if (PyList_Append(items.ptr(), item.ptr()) != 0) throw nb::python_error();
}

nb::object set_aside(nb::handle owner, const char* name, const char* list) {
    nb::object item = owner.attr(name);
    if (item.is_none()) return item;
    leave_behind(owner, item, list);
    owner.attr(name) = nb::none();
    return item;
}

void drop_left_behind(nb::handle owner, const char* list) {
    nb::object items = attr_or(owner, list, nb::none());
    if (!PyList_Check(items.ptr()) || PyList_GET_SIZE(items.ptr()) == 0) return;
    nb::list kept;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        if (Py_REFCNT(item) > 1) kept.append(nb::handle(item));
    }
    // The list goes, and the items only it held with it, here.
    owner.attr(list) = kept;
}

}  // namespace hand::pyglue
