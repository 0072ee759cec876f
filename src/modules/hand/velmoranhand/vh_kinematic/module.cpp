// hand.velmoranhand.vh_kinematic: kinematics of one velmoran finger. Closed-form
// forward and inverse kinematics and tendon lengths (here), the modified-DH
// finger model VH_ModifiedKinematics with Jacobians, damped least-squares
// inverse kinematics and the admittance steps (model.cpp), and the self-test
// program (self_test.cpp). Arrays cross the Python edge once (array_io.cpp).
#include "vh_kinematic/array_io.hpp"
#include "vh_kinematic/model.hpp"
#include "vh_kinematic/self_test.hpp"

#include <numbers>

namespace vk = hand::vh_kinematic;
namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace vh = hand::kin::vh;

namespace {

// Each angle goes through pg::real with its own name, so a bad argument's error names theta1,
// theta2 or theta3. The four matrices of the result come back in order as T01, T02, T03 and tip.
nb::tuple vh_fk(nb::handle theta1, nb::handle theta2, nb::handle theta3) {
    const vh::FingerFrames f =
        vh::closed_form_fk(pg::real(theta1, "theta1"), pg::real(theta2, "theta2"), pg::real(theta3, "theta3"));
    return nb::make_tuple(vk::matrix_array(f.T01), vk::matrix_array(f.T02), vk::matrix_array(f.T03),
                          vk::matrix_array(f.tip));
}

// x, y and z from rows 0 to 2 of column 0 of t_end.
nb::tuple vh_ik(nb::handle t_end) {
    // Any two-dimensional array with at least 3 rows and 1 column passes, such as 3x1 or 4x4.
    // Extra rows and columns are never read. A one-dimensional array fails the ndim test and
    // raises IndexError.
    const pg::FloatArray d = vk::read_doubles(t_end, "t_end");
    if (d.ndim() != 2 || d.shape(0) < 3 || d.shape(1) < 1)
        pg::raise(PyExc_IndexError, "t_end must be a two-dimensional array with x, y and z in rows 0 to 2 of column 0");
    const vh::Vec3 p(d(0, 0), d(1, 0), d(2, 0));
    // Each of x, y and z is checked before the solver runs, so NaN or infinity raises ValueError
    // naming t_end.
    for (double v : p) pg::finite(v, "t_end");
    const vh::Vec3 q = vk::translate_errors([&] { return vh::closed_form_ik(p); });
    // The three joint angles come back as a plain tuple of Python floats.
    return nb::make_tuple(q[0], q[1], q[2]);
}

nb::tuple vh_rope_calc(nb::handle theta1, nb::handle theta2, nb::handle theta3) {
    const vh::TendonLengths r =
        vh::tendon_lengths(pg::real(theta1, "theta1"), pg::real(theta2, "theta2"), pg::real(theta3, "theta3"));
    // The order L, R, M gives the tuple the docstring's names rope_L, rope_R and rope_M.
    return nb::make_tuple(r.L, r.R, r.M);
}

nb::object compute_v3(nb::handle v1, nb::handle v2, nb::handle eps) {
    const pg::FloatArray a = vk::read_vector(v1, "v1");
    const pg::FloatArray b = vk::read_vector(v2, "v2");
    // Lengths of 3 and 2, for example, raise here, before eps is even read.
    if (a.size() != b.size()) pg::raise(PyExc_ValueError, "v1 and v2 must have the same length");
    const double e = pg::real(eps, "eps");
    using V = Eigen::VectorXd;
    // The elements are copied into std::vectors, whose storage is contiguous, so Eigen::Map can
    // view them. Assigning each map to V then gives x and y storage of their own.
    const std::vector<double> xs = a.to_vector(), ys = b.to_vector();
    const V x = Eigen::Map<const V>(xs.data(), a.size());
    const V y = Eigen::Map<const V>(ys.data(), b.size());
    const V v3 = vk::translate_errors([&] { return vh::compute_v3(x, y, e); });
    return vk::vector_array(v3);
}

}  // namespace

NB_MODULE(vh_kinematic, m) {
    m.doc() = "Kinematics of one velmoran finger: closed-form and modified-DH models, "
              "inverse kinematics and admittance control.";
    // The namespace dict is stored before any attribute is set. Because it is the same dict
    // object, it also holds every name bound below.
    vk::g_module_dict = m.attr("__dict__");

    // Module-level names, in the order the module binds them.
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("logging") = nb::module_::import_("logging");
    // numpy, logging and scipy.linalg are imported at load, so a missing one makes importing this
    // module fail.
    nb::module_ scipy_linalg = nb::module_::import_("scipy.linalg");
    m.attr("pinv") = scipy_linalg.attr("pinv");
    m.attr("svd") = scipy_linalg.attr("svd");
    // The logger is named by vk::kModule.
    m.attr("logger") = m.attr("logging").attr("getLogger")(vk::kModule);
    m.attr("PI") = nb::float_(std::numbers::pi);

    m.def("vh_fk", &vh_fk, pg::arg("theta1"), pg::arg("theta2"), pg::arg("theta3"),
          "Frames T01, T02, T03 of joints 1 to 3 and the fingertip column [x, y, z, 1].");
    m.def("vh_ik", &vh_ik, pg::arg("t_end"),
          "Joint angles (theta1, theta2, theta3) that put the fingertip on column 0 of t_end.");
    m.def("vh_rope_calc", &vh_rope_calc, pg::arg("theta1"), pg::arg("theta2"), pg::arg("theta3"),
          "Lengths (rope_L, rope_R, rope_M) of the finger's three tendons in mm.");
    // arg_default gives eps the value 1e-9 when the caller leaves it out.
    m.def("compute_v3", &compute_v3, pg::arg("v1"), pg::arg("v2"), pg::arg_default("eps", 1e-9),
          "Part of v1 orthogonal to v2, scaled to the length of v1.");

    // VH_ModifiedKinematics is bound after the free functions. The self-test looks it up by name
    // when it runs, not at load.
    vk::expose_model(m);

    // main is the self-test, run through Python as vh_kinematic.main().
    m.def("main", &vk::self_test, "Runs the kinematics self-test.");
}
