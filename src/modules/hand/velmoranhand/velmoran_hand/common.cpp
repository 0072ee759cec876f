// velmoran_hand/common.cpp: documentation see common.hpp.
#include "common.hpp"

#include <cmath>

namespace hand::velmoran_hand {

// The module is imported again at each call and the attribute is read then, so a replaced
// attribute takes effect on the next use.
nb::object module_attr(const char* name) {
    return pg::lookup(nb::module_::import_(kModule), name);
}

pg::Logger logger() { return pg::Logger(module_attr("logger")); }

// VelmoranHand is read from the module at call time, and the builtin super binds it to self.
nb::object base_of(nb::handle self) {
    return nb::module_::import_("builtins").attr("super")(module_attr("VelmoranHand"), self);
}

std::string str(nb::handle value) { return pg::str_of(value); }
std::string value_text(nb::handle member) { return str(member.attr("value")); }

// Borrows a new reference to the interpreter's True or False singleton.
nb::object py_bool(bool value) { return nb::borrow(value ? Py_True : Py_False); }
nb::object py_float(double value) { return nb::float_(value); }

nb::object hand_state(const char* member) { return module_attr("HandState").attr(member); }
nb::object command_code(const char* member) {
    return module_attr("CMD_TYPE").attr(member).attr("value");
}

std::vector<nb::object> unpack(nb::handle value, std::size_t count) {
    // A failed iter() that is not a TypeError propagates as is. A TypeError is replaced with
    // Python's own unpacking message.
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        pg::raise(PyExc_TypeError, "cannot unpack non-iterable " + pg::type_name(value) + " object");
    }
    std::vector<nb::object> items;
    // At most count+1 items are read, so an endless iterator still ends. For count 2, a 3-tuple
    // reads three items and raises "too many values".
    while (items.size() <= count) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
            // An error raised while iterating propagates; a plain end of iteration only stops the
            // loop.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        items.push_back(std::move(item));
    }
    const std::string expected = std::to_string(count);
    if (items.size() > count) pg::raise(PyExc_ValueError, "too many values to unpack (expected " + expected + ")");
    if (items.size() < count) {
        pg::raise(PyExc_ValueError, "not enough values to unpack (expected " + expected + ", got " +
                          std::to_string(items.size()) + ")");
    }
    return items;
}

nb::object as_list(nb::handle value) {
    // tolist is preferred because it turns numpy scalars into plain Python numbers.
    if (pg::has_attr(value, "tolist")) return value.attr("tolist")();
    return pg::to_list(value);
}

nb::object slice(nb::handle value, Py_ssize_t start, Py_ssize_t stop) {
    // A new slice object with no step. Indexing then uses the value's own __getitem__, so numpy
    // arrays and lists both work.
    nb::object range = nb::steal(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
    if (!range.is_valid()) throw nb::python_error();
    return value[range];
}

std::int64_t truncate_float(double value) {
    // Python's int() of a float raises ValueError for NaN and OverflowError for infinity. The
    // result is then read as a 64-bit integer.
    nb::object number = nb::steal(PyNumber_Long(nb::float_(value).ptr()));
    if (!number.is_valid()) throw nb::python_error();
    return pg::integer(number, "value");
}

nb::object text_result(nb::object value, const char* what) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) pg::raise_type(value, what, "str or None");
    return value;
}

nb::object dict_result(nb::object value, const char* what) {
    if (!value.is_none() && !PyDict_Check(value.ptr())) pg::raise_type(value, what, "dict or None");
    return value;
}

nb::object int_result(nb::object value, const char* what) {
    // None passes through. Any other real is converted by pg::integer and returned as a new Python
    // int.
    if (value.is_none()) return value;
    if (!pg::is_real(value)) pg::raise_type(value, what, "int or None");
    return nb::int_(pg::integer(value, what));
}

nb::dict exact_dict(nb::handle value, const char* arg) { return pg::map(value, arg); }

nb::list exact_list(nb::handle value, const char* arg) {
    // Subclasses of list are refused too; only an exact list is accepted.
    if (!PyList_CheckExact(value.ptr())) pg::raise_type(value, arg, "list");
    return nb::borrow<nb::list>(value);
}

double monotonic_now() { return pg::real(module_attr("time").attr("monotonic")(), "time.monotonic()"); }

void pause(double seconds) {
    // The module's time.sleep, read now so tests can replace it; a thread the
    // runtime ends inside it at exit parks there.
    pg::call_waiting(module_attr("time").attr("sleep"), nb::make_tuple(seconds));
}


nb::object tracker(nb::handle self) { return self.attr("state_tracker"); }

int num_fingers(nb::handle self) {
    // num_fingers is read from self at each call and narrowed to int.
    return static_cast<int>(pg::integer(self.attr("num_fingers"), "num_fingers"));
}

// With 5 fingers the text ends in "0-4".
std::string finger_range_text(const std::string& id, int fingers) {
    return "无效的手指ID: " + id + "，有效范围: 0-" + std::to_string(fingers - 1);
}

int finger_kind_index(nb::handle finger) {
    nb::object kinds = module_attr("FingerType");
    static constexpr const char* kNames[] = {"THUMB", "INDEX", "MIDDLE", "RING", "LITTLE"};
    // The five kinds are compared in order and the first equal one wins, so THUMB gives 0 and
    // LITTLE gives 4.
    for (int i = 0; i < 5; ++i) {
        if (finger.equal(kinds.attr(kNames[i]))) return i;
    }
    return -1;
}

}  // namespace hand::velmoran_hand
