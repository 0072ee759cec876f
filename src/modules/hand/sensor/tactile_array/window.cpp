// sensor/tactile_array/window.cpp: TouchViz, the main window: its layout
// (time curves, flat glyphs, 3-D arrows, the surface and the port controls),
// the arrows' mesh, the port list, the connect button and the window's close.
// What a received frame changes on it is frames.cpp's.
#include "tactile_array.hpp"

#include <array>
#include <cmath>

namespace hand::sensor::tactile_array {

using namespace nb::literals;

namespace {

// Builds the window's state in an order the later calls rely on: `_build_ui` reads `grid` and
// `surface` and ends with `_update_surface`, and `refresh_ports` fills `cmb`, which only
// `_build_ui` creates. `hist` holds `kHistory` frames of 4 sensors with 3 components each, which
// matches the 4 rows of `sensor_xy` and the 12 curves.
void window_init(nb::handle m, nb::handle self) {
    nb::object np = pg::lookup(m, "np");
    // The Qt base must be initialised before any Qt method, such as `setWindowTitle`, is called on
    // `self`.
    pg::lookup(m, "QtWidgets").attr("QMainWindow").attr("__init__")(self);
    self.attr("cmap") = pg::lookup(m, "SURF_CMAP");
    self.attr("setWindowTitle")("触觉可视化");
    self.attr("resize")(1500, 960);
    self.attr("_zero_baseline") = nb::none();
    self.attr("_zero_sum") = nb::none();
    self.attr("_zero_count") = 0;
    self.attr("_zero_frames") = 10;
    // `GRID_N` is read through `self`, so the class member (40) applies unless an instance or
    // subclass replaces it. `grid` spans -1 to 1 in `GRID_N` steps, and `surface` is a `GRID_N` by
    // `GRID_N` square of zeros.
    nb::object grid_n = self.attr("GRID_N");
    self.attr("hist") = np.attr("zeros")(nb::make_tuple(4, 3, kHistory));
    self.attr("grid") = np.attr("linspace")(-1, 1, grid_n);
    self.attr("surface") = np.attr("zeros")(nb::make_tuple(grid_n, grid_n));
    // A reader exists from the start, so `refresh_ports` can call `sc.ports()` and `toggle_conn`
    // can read `sc.ser` before any connection. Its frames reach `on_packet` in the window's own
    // thread.
    nb::object reader = pg::lookup(m, "CH340")();
    self.attr("sc") = reader;
    connect_slot(m, reader, "packet(QVariantList)", self, "on_packet");
    // The views are drawn by this timer, not by every frame (frames.cpp).
    nb::object timer = pg::lookup(m, "QtCore").attr("QTimer")(self);
    // Single shot: each draw happens only when `schedule_draw` starts the timer again
    // (frames.cpp). `_drawn_at` starts at -INFINITY, which is earlier than any real time.
    timer.attr("setSingleShot")(true);
    connect_slot(m, timer, "timeout()", self, "_draw");
    self.attr("_draw_timer") = timer;
    self.attr("_drawn_at") = -INFINITY;
    self.attr("_build_ui")();
    self.attr("refresh_ports")();
}

// The root column holds a top row, where the curves, glyphs and 3-D arrows share the width 2:1:1,
// and a splitter below it with the port box and the surface.
void build_ui(nb::handle m, nb::handle self) {
    nb::object np = pg::lookup(m, "np"), pgm = pg::lookup(m, "pg"), gl = pg::lookup(m, "gl");
    nb::object widgets = pg::lookup(m, "QtWidgets"), core = pg::lookup(m, "QtCore");

    nb::object central = widgets.attr("QWidget")();
    self.attr("setCentralWidget")(central);
    nb::object root = widgets.attr("QVBoxLayout")(central);
    root.attr("setSpacing")(8);
    nb::object top = widgets.attr("QHBoxLayout")();
    root.attr("addLayout")(top, 1);

    nb::object plot = pgm.attr("PlotWidget")("background"_a = "w");
    self.attr("plot") = plot;
    plot.attr("showGrid")("x"_a = true, "y"_a = true, "alpha"_a = 0.25);
    top.attr("addWidget")(plot, 2);
    // The outer loop picks the colour, one per sensor, and the inner loop picks the style, one per
    // component. So `curves[3*s + c]` is sensor s, component c; for example, the third sensor's
    // second component is `curves[7]`.
    nb::list curves;
    nb::object pen_style = core.attr("Qt").attr("PenStyle");
    for (const char* color : {"#FF6B6B", "#4ECDC4", "#45B7D1", "#A593E0"})
        for (const char* style : {"SolidLine", "DashLine", "DotLine"})
            curves.append(plot.attr("plot")(
                "pen"_a = pgm.attr("mkPen")("color"_a = color, "width"_a = 1.2, "style"_a = pen_style.attr(style))));
    self.attr("curves") = curves;

    nb::object glyph = pgm.attr("PlotWidget")("background"_a = "w");
    self.attr("glyph") = glyph;
    glyph.attr("hideAxis")("bottom");
    glyph.attr("hideAxis")("left");
    glyph.attr("setAspectLocked")(true);
    glyph.attr("setXRange")(-1, 1);
    glyph.attr("setYRange")(-1, 1);
    // The four sensors' x,y pairs are (-0.5,0.5), (0.5,0.5), (-0.5,-0.5) and (0.5,-0.5). The arrow
    // loop reuses them to place each glyph arrow.
    const double xy[8] = {-0.5, 0.5, 0.5, 0.5, -0.5, -0.5, 0.5, -0.5};
    nb::object sensor_xy = float_array(xy, {4, 2});
    self.attr("sensor_xy") = sensor_xy;
    nb::object scatter = pgm.attr("ScatterPlotItem")(
        "pos"_a = sensor_xy, "size"_a = 50, "brush"_a = pgm.attr("mkBrush")(255, 180, 190, 200),
        "pen"_a = pgm.attr("mkPen")(nb::make_tuple(80, 80, 80), "width"_a = 1.5));
    self.attr("scatter") = scatter;
    glyph.attr("addItem")(scatter);
    nb::list arrows;
    nb::object point = core.attr("QPointF");
    // Each arrow is a shaft from -0.075 to 0.075 along x, with a triangular head whose tip sits at
    // the shaft's end. The two are grouped so that one transform moves both. Arrow i sits at
    // sensor i; for example, i=2 is placed at (-0.5,-0.5).
    for (int i = 0; i < 4; ++i) {
        nb::object line = pg::lookup(m, "QGraphicsLineItem")(-0.075, 0, 0.075, 0);
        line.attr("setPen")(pgm.attr("mkPen")("#F78F0F", "width"_a = 3));
        nb::list corners;
        corners.append(point(0.075, 0));
        corners.append(point(0.075 - 0.035, 0.035));
        corners.append(point(0.075 - 0.035, -0.035));
        nb::object head = pg::lookup(m, "QGraphicsPolygonItem")(pg::lookup(m, "QPolygonF")(corners));
        head.attr("setPen")(pgm.attr("mkPen")("#F78F0F", "width"_a = 3));
        head.attr("setBrush")(pgm.attr("mkBrush")("#F78F0F"));
        nb::object group = pg::lookup(m, "QGraphicsItemGroup")();
        group.attr("addToGroup")(line);
        group.attr("addToGroup")(head);
        group.attr("setPos")(xy[2 * i], xy[2 * i + 1]);
        glyph.attr("addItem")(group);
        arrows.append(group);
    }
    self.attr("arrows") = arrows;
    top.attr("addWidget")(glyph, 1);

    nb::object view = gl.attr("GLViewWidget")();
    self.attr("view") = view;
    view.attr("setBackgroundColor")("#f7f9fb");
    // `opts` is the view's camera dictionary; distance is written into it directly, while azimuth
    // and elevation go through `setCameraPosition`.
    view.attr("opts")["distance"] = 3.0;
    view.attr("setCameraPosition")("azimuth"_a = -90, "elevation"_a = 20);
    nb::list axis_colors;
    axis_colors.append(nb::make_tuple(0.9, 0.3, 0.3, 1.0));
    axis_colors.append(nb::make_tuple(0.3, 0.9, 0.3, 1.0));
    axis_colors.append(nb::make_tuple(0.3, 0.3, 0.9, 1.0));
    nb::object axis =
        pg::lookup(m, "CustomGLAxisItem")("size"_a = nb::make_tuple(0.4, 0.4, 0.4), "colors"_a = axis_colors);
    axis.attr("translate")(-0.9, -0.9, -0.05);
    view.attr("addItem")(axis);
    top.attr("addWidget")(view, 1);

    // One mesh is shared by the four mesh items, each with its own sensor colour.
    nb::object mesh = self.attr("_arrow_mesh")();
    self.attr("mesh") = mesh;
    nb::list vec_items;
    for (auto rgba : {std::array{1.0, 0.0, 0.0, 0.9}, std::array{0.0, 0.7, 0.0, 0.9}, std::array{0.0, 0.0, 1.0, 0.9},
                      std::array{0.8, 0.0, 0.8, 0.9}}) {
        nb::object item = gl.attr("GLMeshItem")("meshdata"_a = mesh,
                                                "color"_a = nb::make_tuple(rgba[0], rgba[1], rgba[2], rgba[3]),
                                                "smooth"_a = true, "shader"_a = "shaded", "glOptions"_a = "opaque");
        view.attr("addItem")(item);
        vec_items.append(item);
    }
    self.attr("vec_items") = vec_items;

    nb::object splitter = widgets.attr("QSplitter")();
    root.attr("addWidget")(splitter, 1);
    nb::object box = widgets.attr("QGroupBox")("串口");
    nb::object form = widgets.attr("QFormLayout")(box);
    nb::object cmb = widgets.attr("QComboBox")();
    self.attr("cmb") = cmb;
    form.attr("addRow")("端口:", cmb);
    nb::object btn_r = widgets.attr("QPushButton")("刷新");
    nb::object btn_c = widgets.attr("QPushButton")("连接");
    self.attr("btn_r") = btn_r;
    self.attr("btn_c") = btn_c;
    nb::object buttons = widgets.attr("QHBoxLayout")();
    buttons.attr("addWidget")(btn_r);
    buttons.attr("addWidget")(btn_c);
    form.attr("addRow")(buttons);
    connect_slot(m, btn_r, "clicked()", self, "refresh_ports");
    connect_slot(m, btn_c, "clicked()", self, "toggle_conn");
    splitter.attr("addWidget")(box);

    // Here the camera options are written straight into `opts`, so `update()` asks the view to
    // redraw with them.
    nb::object field = gl.attr("GLViewWidget")();
    self.attr("field") = field;
    field.attr("setBackgroundColor")("w");
    nb::object opts = field.attr("opts");
    opts["azimuth"] = 0;
    opts["elevation"] = 35;
    opts["distance"] = 5.0;
    field.attr("update")();
    nb::object grid = self.attr("grid"), surface = self.attr("surface");
    nb::object surf_item = gl.attr("GLSurfacePlotItem")("x"_a = grid, "y"_a = grid, "z"_a = surface,
                                                        "shader"_a = "balloon", "computeNormals"_a = false,
                                                        "drawEdges"_a = false);
    self.attr("surf_item") = surf_item;
    field.attr("addItem")(surf_item);
    // The zero surface is passed through `_update_surface` at once, so its heights and colours are
    // set before any frame arrives.
    self.attr("_update_surface")(surface);
    splitter.attr("addWidget")(field);
    // Index 1 is the surface view: it takes twice the port box's share of the splitter.
    splitter.attr("setStretchFactor")(1, 2);
}

// The shaft is a cylinder of radius 0.03 and length 0.6. The head is a cone, its radius falling
// from 0.07 to 0, 0.2 long and lifted by 0.6, so the arrow runs from z=0 to z=0.8. The head's
// faces index its own vertexes, so after stacking they are shifted by the shaft's vertex count: if
// the shaft has N vertexes, the head's vertex 0 becomes row N.
nb::object arrow_mesh(nb::handle m) {
    nb::object np = pg::lookup(m, "np");
    nb::object mesh_data = pg::lookup(m, "gl").attr("MeshData");
    nb::object shaft = mesh_data.attr("cylinder")("rows"_a = 2, "cols"_a = 36, "radius"_a = nb::make_tuple(0.03, 0.03),
                                                  "length"_a = 0.6);
    nb::object head = mesh_data.attr("cylinder")("rows"_a = 2, "cols"_a = 36, "radius"_a = nb::make_tuple(0.07, 0.0),
                                                 "length"_a = 0.2);
    const double lift[3] = {0.0, 0.0, 0.6};
    nb::object head_vertexes = head.attr("vertexes")().attr("__add__")(float_array(lift, {3}));
    head.attr("setVertexes")(head_vertexes);
    nb::object shaft_vertexes = shaft.attr("vertexes")();
    nb::object offset = nb::int_(nb::len(shaft_vertexes));
    nb::object vertexes = np.attr("vstack")(nb::make_tuple(shaft_vertexes, head.attr("vertexes")()));
    nb::object faces =
        np.attr("vstack")(nb::make_tuple(shaft.attr("faces")(), head.attr("faces")().attr("__add__")(offset)));
    return mesh_data("vertexes"_a = vertexes, "faces"_a = faces);
}

// Lists the ports the current reader reports, whether or not it is connected. The combo box is
// cleared first, so a refresh never duplicates entries.
void refresh_ports(nb::handle self) {
    nb::object cmb = self.attr("cmb");
    cmb.attr("clear")();
    for (nb::handle name : self.attr("sc").attr("ports")()) cmb.attr("addItem")(name);
}

// An open port means "disconnect". Otherwise a fresh reader is made for every attempt and the
// previous one is let go of. An empty port choice does nothing.
void toggle_conn(nb::handle m, nb::handle self) {
    nb::object reader = self.attr("sc");
    nb::object ser = reader.attr("ser");
    // `ser` is None before the first connection.
    if (!ser.is_none() && nb::cast<bool>(ser.attr("is_open"))) {
        reader.attr("disconnect")();
        self.attr("btn_c").attr("setText")("连接");
        return;
    }
    nb::object port = self.attr("cmb").attr("currentText")();
    if (!pg::truthy(port)) return;
    reader = pg::lookup(m, "CH340")();
    self.attr("sc") = reader;
    connect_slot(m, reader, "packet(QVariantList)", self, "on_packet");
    // If `connect` fails, `sc` is still the new, unconnected reader and the button keeps its
    // label. The zeroing sums are reset only after a successful connect.
    if (pg::truthy(reader.attr("connect")(port))) {
        self.attr("btn_c").attr("setText")("断开");
        self.attr("_zero_sum") = pg::lookup(m, "np").attr("zeros")(nb::make_tuple(4, 3));
        self.attr("_zero_count") = 0;
        self.attr("_zero_baseline") = nb::none();
    }
}

// Closing the window ends its reader's connection: the worker thread must be
// gone before Qt and the runtime destroy the reader, whether the program goes
// on or ends now.
void close_event(nb::handle m, nb::handle self, nb::handle event) {
    // `sc` and `btn_c` are looked up defensively because the window may close before `__init__`
    // has set them. `disconnect` runs even when no port is open; the label is reset only if one
    // was.
    nb::object reader = pg::attr_or(self, "sc", nb::none());
    if (!reader.is_none()) {
        nb::object ser = reader.attr("ser");
        const bool connected = !ser.is_none() && pg::truthy(ser.attr("is_open"));
        reader.attr("disconnect")();
        if (connected && pg::has_attr(self, "btn_c")) self.attr("btn_c").attr("setText")("连接");
    }
    // The base class's `closeEvent` runs last, after the reader's thread has ended.
    pg::lookup(m, "QtWidgets").attr("QMainWindow").attr("closeEvent")(self, event);
}

}  // namespace

// The lambdas capture the module `m`, so each call looks names up in it at call time.
// `refresh_ports` needs only `self`. `closeEvent` goes through `virtual_override` so that Qt calls
// it in place of `QMainWindow`'s.
void add_window_members(nb::handle m, nb::dict& members) {
    members["GRID_N"] = 40;
    members["__init__"] = pg::method([m](nb::handle self) { window_init(m, self); }, "__init__");
    members["_build_ui"] = pg::method([m](nb::handle self) { build_ui(m, self); }, "_build_ui", "构建用户界面");
    members["_arrow_mesh"] =
        pg::method([m](nb::handle) { return arrow_mesh(m); }, "_arrow_mesh", "创建 3D 箭头的网格数据");
    members["refresh_ports"] = pg::method(&refresh_ports, "refresh_ports", "刷新可用串口列表");
    members["toggle_conn"] =
        pg::method([m](nb::handle self) { toggle_conn(m, self); }, "toggle_conn", "切换串口连接状态");
    members["on_packet"] = pg::method([m](nb::handle self, nb::handle vals) { on_packet(m, self, vals); },
                                      "on_packet", pg::arg("vals"), "处理接收到的数据包");
    members["_draw"] = pg::method([m](nb::handle self) { draw_frame(m, self); }, "_draw",
                                  "Draws the newest frame's curves, glyphs, arrows and surface.");
    members["closeEvent"] = virtual_override(
        m,
        pg::method([m](nb::handle self, nb::handle event) { close_event(m, self, event); }, "closeEvent",
                   pg::arg("event"), "Ends the reader's connection, then closes the window."),
        "def closeEvent(self, event: object | None) -> None:\n"
        "    \"\"\"Ends the reader's connection, then closes the window.\"\"\"");
    members["_update_surface"] =
        pg::method([m](nb::handle self, nb::handle z) { update_surface(m, self, z); }, "_update_surface",
                   pg::arg("Z"), "刷新 GLSurfacePlotItem 的高度和颜色");
}

}  // namespace hand::sensor::tactile_array
