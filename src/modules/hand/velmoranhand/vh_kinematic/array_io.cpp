// vh_kinematic/array_io.cpp: reading arguments, building results, printing and
// logging for the finger kinematics module.
#include "vh_kinematic/array_io.hpp"

#include "kinematics/vh/array_text.hpp"

#include <algorithm>

namespace hand::vh_kinematic {

// A plain handle that holds no reference of its own; module_global reads it at each lookup, so a
// global the host replaced after load is the one found.
nb::handle g_module_dict;

// PyDict_GetItemString yields a borrowed reference, so nb::borrow takes a new one and the result
// stays valid even if the global is later removed from the dict.
nb::object module_global(const char* name) {
    PyObject* value = PyDict_GetItemString(g_module_dict.ptr(), name);
    if (value == nullptr) pg::raise(PyExc_AttributeError, std::string("module has no ") + name);
    return nb::borrow(value);
}

// Safe casting comes from read_doubles, and only the dimension is checked here: [1, 2] passes,
// while [[1, 2]] raises ValueError naming arg.
pg::FloatArray read_vector(nb::handle value, const char* arg) {
    pg::FloatArray d = read_doubles(value, arg);
    if (d.ndim() != 1) pg::raise(PyExc_ValueError, std::string(arg) + " must be a one-dimensional sequence of numbers");
    return d;
}

// Takes the first three flat entries of any shape, so [[1, 2], [3, 4]] gives (1, 2, 3) and any
// further entries are ignored.
vh::Vec3 first_three(const pg::FloatArray& d, const char* arg) {
    if (d.size() < 3) pg::raise(PyExc_ValueError, std::string(arg) + " must hold at least three values");
    return {d.flat(0), d.flat(1), d.flat(2)};
}

// Matches Python tuple text: a 1-D shape needs the trailing comma, so (4,) becomes "(4,)", (2, 3)
// becomes "(2,3)" and a zero-dimensional array gives "()".
std::string shape_text(const pg::FloatArray& d) {
    std::string text = "(";
    for (int i = 0; i < d.ndim(); ++i) {
        if (i) text += ',';
        text += std::to_string(d.shape(i));
    }
    text += d.ndim() == 1 ? ",)" : ")";
    return text;
}

nb::object as_numpy(nb::handle value) {
    // The function is imported on the first call; release keeps its reference for the life of the
    // process, so the static handle never dangles.
    static nb::handle asanyarray = nb::object(pg::import_attr("numpy", "asanyarray")).release();
    return asanyarray(value);
}

// With n of zero this yields an empty array and copies nothing.
nb::object vector_array(const double* values, Py_ssize_t n) {
    double* data = nullptr;
    nb::object a = pg::new_array<double>({n}, &data);
    std::copy(values, values + n, data);
    return a;
}

void print_line(const std::string& line) {
    // builtins.print is looked up once, so replacing it later has no effect; each call still
    // prints to whatever sys.stdout is at that moment.
    static nb::handle print = nb::object(pg::import_attr("builtins", "print")).release();
    print(nb::str(line.data(), line.size()));
}

namespace {

// numpy's default print options, the ones the kernel's formatter reproduces.
nb::dict numpy_default_options() {
    nb::dict d;
    d["edgeitems"] = 3;
    d["threshold"] = 1000;
    d["floatmode"] = "maxprec";
    d["precision"] = 8;
    d["suppress"] = false;
    d["linewidth"] = 75;
    d["nanstr"] = "nan";
    d["infstr"] = "inf";
    d["sign"] = "-";
    d["formatter"] = nb::none();
    d["legacy"] = false;
    d["override_repr"] = nb::none();
    return d;
}

// True when every option numpy reports has its default value; an option this
// module does not know counts as changed, so numpy then formats.
bool numpy_defaults_in_force() {
    static nb::handle get_printoptions = nb::object(pg::import_attr("numpy", "get_printoptions")).release();
    // The reference dict is built once and kept alive by release, while the options themselves are
    // read anew on each call.
    static nb::handle defaults = numpy_default_options().release();
    nb::dict options = nb::cast<nb::dict>(get_printoptions());
    for (auto [key, value] : options) {
        // A null result can mean a missing key or a failed lookup, and only PyErr_Occurred tells
        // the two apart.
        PyObject* expected = PyDict_GetItemWithError(defaults.ptr(), key.ptr());
        if (expected == nullptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        // A result of -1 means the comparison itself raised, for example from a custom __eq__.
        const int same = PyObject_RichCompareBool(value.ptr(), expected, Py_EQ);
        if (same < 0) throw nb::python_error();
        // False == 0 and None == None hold for other types too; the type must match.
        if (!same || Py_TYPE(value.ptr()) != Py_TYPE(expected)) return false;
    }
    return true;
}

}  // namespace

// Print options are sampled once, at construction; callers build a printer per call, so later
// changes made by the host are still seen.
VectorPrinter::VectorPrinter() : numpy_defaults_(numpy_defaults_in_force()) {}

void VectorPrinter::print(const char* label, std::span<const double> values) const {
    if (numpy_defaults_) {
        // The kernel's formatter may decline by returning nothing; numpy's own str() of a fresh
        // float64 array is then the fallback.
        if (auto text = vh::numpy_vector_text(values)) {
            print_line(label + *text);
            return;
        }
    }
    print_line(label + pg::str_of(vector_array(values.data(), static_cast<Py_ssize_t>(values.size()))));
}

void log_info(const std::string& message) {
    // The logger is fetched from the module on every call, and the message is passed on only when
    // INFO is enabled.
    pg::Logger log(module_global("logger"));
    if (log.enabled(pg::INFO)) log.info(message);
}

void raise_singular() {
    // The error class is imported at each raise, so the error is the one numpy.linalg exports at
    // that time.
    nb::object error = pg::import_attr("numpy.linalg", "LinAlgError");
    pg::raise(error.ptr(), "Singular matrix");
}

}  // namespace hand::vh_kinematic
