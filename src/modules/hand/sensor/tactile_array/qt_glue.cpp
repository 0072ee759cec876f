// sensor/tactile_array/qt_glue.cpp: what the classes share to meet Qt: signal
// connections to C++ methods, the descriptor through which Qt's binding takes
// a C++ method as a virtual override, and small float64 arrays.
#include "tactile_array.hpp"

#include "pyglue/ndarray.hpp"

#include <algorithm>

namespace hand::sensor::tactile_array {

namespace {

nb::object qobject_connect(nb::handle m) { return pg::lookup(m, "QtCore").attr("QObject").attr("connect"); }

nb::object signal_name(nb::handle m, const char* signature) {
    return pg::lookup(m, "QtCore").attr("SIGNAL")(signature);
}

// The method `name` of a receiver as a slot Qt holds only weakly: a plain
// Python method object of the class's function. The binding keeps the
// receiver of such a method by a weak reference, where it would keep any
// other callable (our functions' own bound form included) alive for as long
// as the connection, so that window, reader and their Qt objects would form
// a cycle through C++ that the collector cannot break.
nb::object slot(nb::handle receiver, const char* name) {
    nb::object function = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(receiver.ptr()))).attr(name);
    return nb::module_::import_("types").attr("MethodType")(function, receiver);
}

}  // namespace

nb::object qt_thread(nb::handle m) { return pg::lookup(m, "QtCore").attr("QThread"); }

nb::object direct_connection(nb::handle m) {
    return pg::lookup(m, "QtCore").attr("Qt").attr("ConnectionType").attr("DirectConnection");
}

void connect_slot(nb::handle m, nb::handle sender, const char* signal, nb::handle receiver, const char* name) {
    qobject_connect(m)(sender, signal_name(m, signal), receiver, slot(receiver, name));
}

// The binding takes an override only when the attribute is a genuine method
// object, which a C++ function in the class dict does not give on its own:
// this descriptor hands one out for each instance, and the plain function on
// the class. The stub generator would otherwise take the descriptor for a
// data attribute, hence its own signature.
nb::object virtual_override(nb::handle m, nb::object function, const char* signature) {
    nb::dict members;
    members["__module__"] = m.attr("__name__");
    members["__nb_signature__"] = nb::none();
    members["__get__"] = nb::cpp_function(
        [](nb::handle self, nb::handle instance, nb::handle) -> nb::object {
            nb::object plain = self.attr("__func__");
            if (instance.is_none()) return plain;
            return nb::module_::import_("types").attr("MethodType")(plain, instance);
        },
        nb::arg("self"), pg::arg("instance"), pg::opt("owner"));
    nb::object kind = nb::module_::import_("builtins").attr("type")(
        "VirtualOverride", nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), members);
    nb::object descriptor = kind();
    descriptor.attr("__func__") = function;
    descriptor.attr("__doc__") = function.attr("__doc__");
    descriptor.attr("__nb_signature__") = signature;
    return descriptor;
}

nb::object float_array(const double* values, std::initializer_list<Py_ssize_t> shape) {
    double* data = nullptr;
    nb::object array = pg::new_array<double>(shape, &data);
    Py_ssize_t n = 1;
    for (Py_ssize_t s : shape) n *= s;
    std::copy(values, values + n, data);
    return array;
}

}  // namespace hand::sensor::tactile_array
