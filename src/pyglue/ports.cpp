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

nb::object open_port(nb::handle owner, nb::handle port_class, nb::dict options, const char* list) {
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
