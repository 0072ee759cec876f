// hand.sensor.tactile_array: the tactile viewer. Reads a four-point, three-axis
// tactile sensor over a serial line and shows its forces as time curves, flat
// glyphs, 3-D arrows and a dented, colour-mapped surface.
//
// This file holds what the module takes when it loads (its libraries and
// display constants) and the order in which its classes are made.
#include "tactile_array.hpp"

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace ta = hand::sensor::tactile_array;

namespace {

// Reads `np` and `pg` back off the module, so it can only run after the imports in the module's
// init have set them.
void define_constants(nb::module_& m) {
    nb::object np = m.attr("np");
    m.attr("AXIS_ORDER") = nb::make_tuple(0, 1, 2);
    // map_frame multiplies axis column c by SIGN_VEC[c], so each of x, y and z flips sign: a raw 5
    // becomes -5.
    m.attr("SIGN_VEC") = np.attr("array")(nb::make_tuple(-1, -1, -1));
    nb::dict chip_map;
    // Display point k (1 to 4) takes row k-1 of the received frame; map_frame rejects any row
    // outside 0 to 3.
    for (int k = 1; k <= 4; ++k) chip_map[nb::int_(k)] = nb::int_(k - 1);
    m.attr("CHIP_MAP") = chip_map;
    m.attr("GAMMA_Z") = 0.5;
    m.attr("PRESS_THR") = 0.01;
    m.attr("COLOR_LOW") = "#6ccac4";
    m.attr("ADC_FULL") = 80.0;
    // 1/80 = 0.0125. A smoothed force of length 80 draws its 3-D arrow at scale 1.0, and one of
    // length 40 at scale 0.5.
    m.attr("SCALE") = 1.0 / pg::real(m.attr("ADC_FULL"), "ADC_FULL");
    const double d = 0.5;
    m.attr("d") = d;
    // Points 1 to 4 sit at (-0.5, 0.5), (0.5, 0.5), (-0.5, -0.5) and (0.5, -0.5) in the plane z =
    // 0, the corners of a unit square.
    const double pos[12] = {-d, d, 0, d, d, 0, -d, -d, 0, d, -d, 0};
    m.attr("POS") = ta::float_array(pos, {4, 3});
    nb::object pgm = m.attr("pg");
    nb::list colors;
    colors.append(pgm.attr("mkColor")(m.attr("COLOR_LOW")));
    colors.append(pgm.attr("mkColor")("#F69636"));
    const double stops[2] = {0.0, 1.0};
    // update_surface maps the highest height to level 0, which gets COLOR_LOW, and the lowest
    // height to level 1, which gets the orange.
    m.attr("SURF_CMAP") = pgm.attr("ColorMap")(ta::float_array(stops, {2}), colors);
    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(m.attr("__name__"));
}

}  // namespace

NB_MODULE(tactile_array, m) {
    m.attr("sys") = nb::module_::import_("sys");
    // Imported so that `serial.tools.list_ports` resolves as an attribute chain in reader_ports.
    nb::module_::import_("serial.tools.list_ports");
    m.attr("serial") = nb::module_::import_("serial");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("QtCore") = nb::module_::import_("PySide6.QtCore");
    m.attr("QtGui") = nb::module_::import_("PySide6.QtGui");
    m.attr("QtWidgets") = nb::module_::import_("PySide6.QtWidgets");
    for (const char* name : {"QGraphicsLineItem", "QGraphicsPolygonItem", "QGraphicsItemGroup"})
        m.attr(name) = pg::from_import("PySide6.QtWidgets", name);
    m.attr("QPolygonF") = pg::from_import("PySide6.QtGui", "QPolygonF");
    m.attr("gaussian_filter") = pg::from_import("scipy.ndimage", "gaussian_filter");
    m.attr("pg") = nb::module_::import_("pyqtgraph");
    m.attr("gl") = nb::module_::import_("pyqtgraph.opengl");
    define_constants(m);

    nb::handle mod = m;

    nb::dict reader;
    ta::add_reader_members(mod, reader);
    // Stores the weak reference that complete_subclass uses for its super() call, so it must run
    // before any CH340 subclass is made.
    ta::reader_class_made(
        pg::make_class(m, "CH340", nb::make_tuple(m.attr("QtCore").attr("QObject")), reader, "CH340 串口通信线程类"));

    nb::dict axis;
    ta::add_axis_members(mod, axis);
    pg::make_class(m, "CustomGLAxisItem",
                   nb::make_tuple(m.attr("gl").attr("GLGraphicsItem").attr("GLGraphicsItem")), axis,
                   "自定义 3D 坐标轴显示类");

    nb::dict window;
    ta::add_window_members(mod, window);
    pg::make_class(m, "TouchViz", nb::make_tuple(m.attr("QtWidgets").attr("QMainWindow")), window, "触觉可视化主窗口");

    ta::init_reader_lifetime();

    m.def("main", [mod]() { ta::main_program(mod); },
          "Runs the tactile viewer: one window, until it is closed or Ctrl-C closes it.");
}
