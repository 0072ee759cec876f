// hand.sensor.tactile_array: the tactile viewer. Reads a four-point, three-axis
// tactile sensor over a serial line and shows its forces as time curves, flat
// glyphs, 3-D arrows and a dented, colour-mapped surface.
//
// The classes derive from Qt classes, so they are made by Qt's own metaclass
// (pyglue::make_class) with C++ methods. Signal connections that must run in a
// particular thread name their context object (QObject.connect with a context),
// because Qt cannot find the receiver of a C++ method by itself: frames reach
// the window in the GUI thread. The reader's worker body and its end are
// direct connections, run by the thread that emits (see CH340 below).
#include "pyglue/ndarray.hpp"
#include "pyglue/pyglue.hpp"
#include "tactile/line.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

namespace nb = nanobind;
namespace pg = hand::pyglue;
namespace tl = hand::tactile;
using namespace nb::literals;

namespace {

constexpr const char* kCompleted = "✅ 零点基线采集完成！\n";
constexpr int kHistory = 200;
constexpr std::size_t kReadSize = 4096;
constexpr double kPi = 3.14159265358979323846;
// How long the exit step waits for the thread of a reader already gone.
constexpr int kEndWaitMs = 2000;

double degrees(double radians) { return radians * 180.0 / kPi; }

using hand::pyglue::truthy;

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

// Connects `signal` of `sender` to the method `name` of `receiver`, delivered
// in the receiver's thread; the connection ends with either object.
void connect_slot(nb::handle m, nb::handle sender, const char* signal, nb::handle receiver, const char* name) {
    qobject_connect(m)(sender, signal_name(m, signal), receiver, slot(receiver, name));
}

// A C++ method that Qt's binding calls in place of a virtual function of a Qt
// base class (closeEvent). The binding takes an override only when the
// attribute is a genuine method object, which a C++ function in the class
// dict does not give on its own: this descriptor hands one out for each
// instance, and the plain function on the class. `signature` is the method's
// declaration as the stub generator is to write it (it would otherwise take
// the descriptor for a data attribute).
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

// ---------------------------------------------------------------------------
// CH340: the serial line reader.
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
// of its loop at a time, so a reader the host lets go of is freed and ends.

// weakref.WeakSet of the readers whose worker thread may still run: added at
// connect, dropped once disconnect has ended the thread or the reader has
// ended.
PyObject* g_live_readers = nullptr;
// list of the anchored worker QThreads (see above), each released (its parent
// taken away, so that it is freed with its last reference) once it has ended.
PyObject* g_anchored = nullptr;

// One connection of a reader: what its worker and its end need without the
// reader itself. Touched only with the GIL held.
struct Link {
    nb::object reader;  // weakref.ref to the reader
    nb::object thread;  // the worker QThread
    nb::object port;    // the port connect opened
    bool gone = false;  // the reader's Qt object is being destroyed
};

nb::object qt_thread(nb::handle m) { return pg::lookup(m, "QtCore").attr("QThread"); }

nb::object direct_connection(nb::handle m) {
    return pg::lookup(m, "QtCore").attr("Qt").attr("ConnectionType").attr("DirectConnection");
}

void anchor(nb::handle m, nb::handle thread) {
    thread.attr("setParent")(qt_thread(m).attr("currentThread")());
    nb::handle(g_anchored).attr("append")(thread);
}

// Releases `thread` if it is anchored and has ended.
void release(nb::handle thread) {
    nb::list anchored = nb::borrow<nb::list>(g_anchored);
    for (size_t i = 0; i < anchored.size(); ++i) {
        if (!anchored[i].is(thread)) continue;
        if (nb::cast<bool>(thread.attr("isRunning")())) return;
        thread.attr("setParent")(nb::none());
        anchored.attr("pop")(i);
        return;
    }
}

// Releases every anchored thread that has ended: those of readers whose worker
// let go of them, which could not wait for their own thread.
void release_ended() {
    for (nb::handle thread : nb::list(nb::borrow<nb::list>(g_anchored))) release(thread);
}

void close_port(nb::handle port) {
    try {
        if (truthy(port.attr("is_open"))) port.attr("close")();
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        e.discard_as_unraisable(port);
    }
}

void reader_disconnect(nb::handle self);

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

void reader_init(nb::handle m, nb::handle self) {
    pg::lookup(m, "QtCore").attr("QObject").attr("__init__")(self);
    self.attr("ser") = nb::none();
    self.attr("run") = false;
    self.attr("th") = nb::none();
}

nb::list reader_ports(nb::handle m) {
    nb::object entries = pg::lookup(m, "serial").attr("tools").attr("list_ports").attr("comports")();
    nb::list names;
    for (nb::handle entry : entries) names.append(entry.attr("device"));
    return names;
}

// The read loop of the reader behind the weak reference `ref`, until its `run`
// is false. Each pass takes the reader for that pass only. With `link` (the
// loop as the connection's worker), a reader that is gone ends the loop: the
// worker closes the port and ends its thread, the reader's end having left
// that to it (see end_link).
void read_passes(nb::handle ref, Link* link) {
    tl::LineBuffer buffer;
    while (!pg::exiting()) {
        {
            nb::object self = ref();
            if (self.is_none() || (link && link->gone)) break;
            if (!truthy(self.attr("run"))) return;
            // A read error ends the loop here and is reported by Qt's slot dispatch.
            nb::object chunk = self.attr("ser").attr("read")(kReadSize);
            nb::bytes bytes = pg::byte_string(chunk, "data");
            buffer.append({reinterpret_cast<const std::uint8_t*>(bytes.c_str()), bytes.size()});
            nb::object emit;
            while (auto line = buffer.next_line()) {
                const auto frame = tl::parse_line(*line);
                if (!frame) continue;
                nb::list values;
                for (double v : *frame) values.append(nb::float_(v));
                try {
                    if (!emit.is_valid()) emit = self.attr("packet").attr("emit");
                    emit(values);
                } catch (nb::python_error& e) {
                    if (!pg::ordinary(e)) throw;
                }
            }
        }  // the reader is let go here: its last reference may have been this one
        pg::sleep_released(0.001);
    }
    if (link && (link->gone || nb::object(link->reader()).is_none())) {
        close_port(link->port);
        link->thread.attr("quit")();
    }
}

// The reader's Qt object is being destroyed, because the host let go of the
// reader or Qt's binding destroys the objects it owns: its thread ends and its
// port closes now, before anything can destroy the thread. When the worker
// itself let go of the reader's last reference, the loop ends at its next
// pass and does both.
void end_link(nb::handle m, Link& link) {
    link.gone = true;
    if (qt_thread(m).attr("currentThread")().is(link.thread)) return;
    link.thread.attr("quit")();
    link.thread.attr("wait")();
    close_port(link.port);
    nb::object reader = link.reader();
    if (reader.is_none()) {
        release(link.thread);
    } else {
        // Qt destroyed the reader while Python still refers to it (the
        // application was shut down): the reader stays usable as a Python
        // object, so its thread stays anchored until disconnect or exit
        // releases it, and `th` stays valid.
        nb::handle(g_live_readers).attr("discard")(reader);
    }
}

bool reader_connect(nb::handle m, nb::handle self, nb::handle port, nb::handle baud, nb::handle own_loop) {
    // One reader serves one connection: a second connect while its worker runs
    // would reopen the port under the running loop, so it is refused.
    nb::object running = self.attr("th");
    if (!running.is_none() && nb::cast<bool>(running.attr("isRunning")())) return false;
    release_ended();

    nb::object ser;
    try {
        ser = pg::lookup(m, "serial").attr("Serial")(port, baud, "timeout"_a = 0);
        // pyserial makes an unopened port for None and leaves it so: there is
        // nothing to read from, so there is no connection.
        if (!truthy(ser.attr("is_open"))) return false;
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        return false;
    }
    self.attr("ser") = ser;
    nb::handle(g_live_readers).attr("add")(self);
    self.attr("run") = true;
    nb::object thread = qt_thread(m)();
    self.attr("th") = thread;
    // Moved first, so that the reader's queued work and its Qt affinity are
    // the worker thread's when `started` runs the loop there.
    self.attr("moveToThread")(thread);

    auto link = std::make_shared<Link>();
    link->reader = nb::module_::import_("weakref").attr("ref")(self);
    link->thread = thread;
    link->port = ser;
    // The worker's body, run in the worker thread by `started`: the reader's
    // loop. It holds the link only weakly until it runs (the thread's own
    // connection keeps it), or thread and link would keep each other alive.
    std::weak_ptr<Link> weak_link = link;
    nb::object own = nb::borrow(own_loop);
    nb::object body = nb::cpp_function(pg::exit_safe([weak_link, own]() {
        std::shared_ptr<Link> held = weak_link.lock();
        if (!held) return;
        {
            nb::object reader = held->reader();
            if (!reader.is_none()) {
                nb::object loop = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(reader.ptr()))), "loop");
                // A subclass's own loop is the body; it holds its reader while it runs.
                if (!loop.is(own)) {
                    reader.attr("loop")();
                    return;
                }
            }
        }
        read_passes(held->reader, held.get());
    }));
    nb::object on_end = nb::cpp_function(pg::exit_safe([m, link](nb::args) { end_link(m, *link); }));
    nb::object direct = direct_connection(m);
    thread.attr("started").attr("connect")(body, direct);
    self.attr("destroyed").attr("connect")(on_end, direct);
    anchor(m, thread);
    thread.attr("start")();
    return true;
}

void reader_disconnect(nb::handle self) {
    self.attr("run") = false;
    nb::object thread = self.attr("th");
    if (!thread.is_none() && nb::cast<bool>(thread.attr("isRunning")())) {
        thread.attr("quit")();
        thread.attr("wait")();
    }
    nb::handle(g_live_readers).attr("discard")(self);
    if (!thread.is_none()) release(thread);
    nb::object ser = self.attr("ser");
    if (!ser.is_none() && nb::cast<bool>(ser.attr("is_open"))) ser.attr("close")();
}

void reader_loop(nb::handle self) {
    read_passes(nb::module_::import_("weakref").attr("ref")(self), nullptr);
}

// ---------------------------------------------------------------------------
// CustomGLAxisItem: three coloured axis segments in the 3-D scene.

void axis_init(nb::handle m, nb::handle self, nb::handle size, nb::handle colors) {
    pg::lookup(m, "gl").attr("GLGraphicsItem").attr("GLGraphicsItem").attr("__init__")(self);
    self.attr("size") = size;
    if (colors.is_none()) {
        nb::list opaque;
        opaque.append(nb::make_tuple(1, 0, 0, 1));
        opaque.append(nb::make_tuple(0, 1, 0, 1));
        opaque.append(nb::make_tuple(0, 0, 1, 1));
        self.attr("colors") = opaque;
    } else {
        self.attr("colors") = colors;
    }
}

void axis_paint(nb::handle self) {
    nb::object GL = nb::module_::import_("OpenGL.GL");
    nb::object size = self.attr("size"), colors = self.attr("colors");
    nb::object color4f = GL.attr("glColor4f"), vertex3f = GL.attr("glVertex3f");
    // Views that keep their camera and the item transforms in matrices of their
    // own (for their shaders) leave the fixed-function ones alone: the lines are
    // drawn through the item's matrices, as the view would place any item.
    if (nb::hasattr(self, "projectionMatrix") && nb::hasattr(self, "modelViewMatrix")) {
        GL.attr("glMatrixMode")(GL.attr("GL_PROJECTION"));
        GL.attr("glLoadMatrixf")(self.attr("projectionMatrix")().attr("data")());
        GL.attr("glMatrixMode")(GL.attr("GL_MODELVIEW"));
        GL.attr("glLoadMatrixf")(self.attr("modelViewMatrix")().attr("data")());
    }
    GL.attr("glLineWidth")(2);
    GL.attr("glBegin")(GL.attr("GL_LINES"));
    for (int axis = 0; axis < 3; ++axis) {
        nb::object c = colors[axis];
        color4f(c[0], c[1], c[2], c[3]);
        vertex3f(0, 0, 0);
        nb::object end[3] = {nb::int_(0), nb::int_(0), nb::int_(0)};
        end[axis] = size[axis];
        vertex3f(end[0], end[1], end[2]);
    }
    GL.attr("glEnd")();
}

// ---------------------------------------------------------------------------
// TouchViz: the main window.

void window_init(nb::handle m, nb::handle self) {
    nb::object np = pg::lookup(m, "np");
    pg::lookup(m, "QtWidgets").attr("QMainWindow").attr("__init__")(self);
    self.attr("cmap") = pg::lookup(m, "SURF_CMAP");
    self.attr("setWindowTitle")("触觉可视化");
    self.attr("resize")(1500, 960);
    self.attr("_zero_baseline") = nb::none();
    self.attr("_zero_sum") = nb::none();
    self.attr("_zero_count") = 0;
    self.attr("_zero_frames") = 10;
    nb::object grid_n = self.attr("GRID_N");
    self.attr("hist") = np.attr("zeros")(nb::make_tuple(4, 3, kHistory));
    self.attr("grid") = np.attr("linspace")(-1, 1, grid_n);
    self.attr("surface") = np.attr("zeros")(nb::make_tuple(grid_n, grid_n));
    nb::object reader = pg::lookup(m, "CH340")();
    self.attr("sc") = reader;
    connect_slot(m, reader, "packet(QVariantList)", self, "on_packet");
    self.attr("_build_ui")();
    self.attr("refresh_ports")();
}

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
    self.attr("_update_surface")(surface);
    splitter.attr("addWidget")(field);
    splitter.attr("setStretchFactor")(1, 2);
}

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

void refresh_ports(nb::handle self) {
    nb::object cmb = self.attr("cmb");
    cmb.attr("clear")();
    for (nb::handle name : self.attr("sc").attr("ports")()) cmb.attr("addItem")(name);
}

void toggle_conn(nb::handle m, nb::handle self) {
    nb::object reader = self.attr("sc");
    nb::object ser = reader.attr("ser");
    if (!ser.is_none() && nb::cast<bool>(ser.attr("is_open"))) {
        reader.attr("disconnect")();
        self.attr("btn_c").attr("setText")("连接");
        return;
    }
    nb::object port = self.attr("cmb").attr("currentText")();
    if (!truthy(port)) return;
    reader = pg::lookup(m, "CH340")();
    self.attr("sc") = reader;
    connect_slot(m, reader, "packet(QVariantList)", self, "on_packet");
    if (truthy(reader.attr("connect")(port))) {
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
    nb::object reader = nb::getattr(self, "sc", nb::none());
    if (!reader.is_none()) {
        nb::object ser = reader.attr("ser");
        const bool connected = !ser.is_none() && truthy(ser.attr("is_open"));
        reader.attr("disconnect")();
        if (connected && nb::hasattr(self, "btn_c")) self.attr("btn_c").attr("setText")("连接");
    }
    pg::lookup(m, "QtWidgets").attr("QMainWindow").attr("closeEvent")(self, event);
}

void update_surface(nb::handle m, nb::handle self, nb::handle z) {
    nb::object np = pg::lookup(m, "np");
    nb::object heights = pg::float64_array(z, "z");
    pg::FloatArray values(heights, "z");
    const Py_ssize_t n = values.size();
    double high = -INFINITY, low = INFINITY;
    for (Py_ssize_t i = 0; i < n; ++i) {
        high = std::max(high, values.flat(i));
        low = std::min(low, values.flat(i));
    }
    const double span = high - low;
    const double gamma = pg::real(pg::lookup(m, "GAMMA_Z"), "GAMMA_Z");
    double* data = nullptr;
    nb::object levels = pg::new_array<double>({n}, &data);
    for (Py_ssize_t i = 0; i < n; ++i) data[i] = span < 1e-12 ? 0.0 : std::pow((high - values.flat(i)) / span, gamma);
    levels = levels.attr("reshape")(heights.attr("shape")).attr("astype")(np.attr("float32"));
    nb::object cmap = self.attr("cmap");
    nb::object colors = cmap.attr("map")(levels, "mode"_a = cmap.attr("FLOAT"));
    nb::object grid = self.attr("grid");
    self.attr("surf_item").attr("setData")("x"_a = grid, "y"_a = grid, "z"_a = z, "colors"_a = colors);
}

// The received frame in display order: rows are points 1 to 4, columns x, y, z.
std::array<double, 12> map_frame(nb::handle m, nb::handle vals) {
    pg::FloatArray frame(vals, "vals");
    if (frame.size() != 12)
        throw nb::value_error(("cannot reshape array of size " + std::to_string(frame.size()) + " into shape (4,3)").c_str());
    nb::object chip_map = pg::lookup(m, "CHIP_MAP"), axis_order = pg::lookup(m, "AXIS_ORDER");
    pg::FloatArray sign(pg::lookup(m, "SIGN_VEC"), "SIGN_VEC");
    std::array<double, 12> raw{};
    for (int r = 0; r < 4; ++r) {
        const auto row = pg::integer(chip_map[nb::int_(r + 1)], "CHIP_MAP");
        for (int c = 0; c < 3; ++c) {
            const auto column = pg::integer(axis_order[c], "AXIS_ORDER");
            if (row < 0 || row > 3 || column < 0 || column > 2) throw nb::index_error("index out of range");
            raw[3 * r + c] = frame.flat(row * 3 + column) * sign.flat(c);
        }
    }
    return raw;
}

void on_packet(nb::handle m, nb::handle self, nb::handle vals) {
    nb::object np = pg::lookup(m, "np");
    const std::array<double, 12> raw = map_frame(m, vals);
    const long long grid_n = pg::integer(self.attr("GRID_N"), "GRID_N");

    // Zero calibration: the first frames after a connection only build the baseline.
    if (self.attr("_zero_baseline").is_none()) {
        nb::object sum = self.attr("_zero_sum");
        self.attr("_zero_sum") = sum.attr("__iadd__")(float_array(raw.data(), {4, 3}));
        self.attr("_zero_count") = nb::object(self.attr("_zero_count")).attr("__add__")(1);
        nb::object frames = self.attr("_zero_frames");
        int complete = PyObject_RichCompareBool(nb::object(self.attr("_zero_count")).ptr(), frames.ptr(), Py_GE);
        if (complete < 0) throw nb::python_error();
        if (complete) {
            nb::object baseline = nb::object(self.attr("_zero_sum")).attr("__truediv__")(frames);
            self.attr("_zero_baseline") = baseline;
            pg::lookup(m, "logger").attr("info")(std::string(kCompleted) + nb::str(baseline).c_str());
            self.attr("surf_baseline") = np.attr("zeros")(nb::make_tuple(grid_n, grid_n));
        }
        return;
    }

    std::array<double, 12> vec{};
    {
        pg::FloatArray baseline(self.attr("_zero_baseline"), "_zero_baseline");
        for (int k = 0; k < 12; ++k) vec[k] = raw[k] - baseline.flat(k);
    }

    // History: oldest first, the new values in the last slot.
    {
        pg::FloatArray old(self.attr("hist"), "hist");
        double* h = nullptr;
        nb::object hist = pg::new_array<double>({4, 3, kHistory}, &h);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 3; ++j) {
                double* series = h + (3 * i + j) * kHistory;
                for (int t = 0; t + 1 < kHistory; ++t) series[t] = old(i, j, t + 1);
                series[kHistory - 1] = vec[3 * i + j];
            }
        self.attr("hist") = hist;
        nb::object curves = self.attr("curves");
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 3; ++j) curves[3 * i + j].attr("setData")(hist[nb::make_tuple(i, j)]);
    }

    // Flat glyphs: disc size from the normal force, arrow turned with the shear.
    const double full = pg::real(pg::lookup(m, "ADC_FULL"), "ADC_FULL");
    std::array<double, 4> sizes{}, angles{};
    for (int i = 0; i < 4; ++i) {
        sizes[i] = 30.0 + 50.0 * std::clamp(std::fabs(vec[3 * i + 2]) / full, 0.0, 1.0);
        angles[i] = -degrees(std::atan2(vec[3 * i + 1], vec[3 * i]));
    }
    self.attr("scatter").attr("setSize")(float_array(sizes.data(), {4}));
    nb::object arrows = self.attr("arrows");
    for (int i = 0; i < 4; ++i) {
        arrows[i].attr("setRotation")(angles[i]);
        arrows[i].attr("setScale")(sizes[i] / 50.0);
    }

    // Smoothing of the field that the 3-D arrows show.
    std::array<double, 12> smooth = vec;
    if (nb::hasattr(self, "vec_smooth")) {
        pg::FloatArray previous(self.attr("vec_smooth"), "vec_smooth");
        for (int k = 0; k < 12; ++k) smooth[k] = 0.7 * previous.flat(k) + 0.3 * vec[k];
    }
    self.attr("vec_smooth") = float_array(smooth.data(), {4, 3});

    // 3-D arrows: the upright mesh scaled, turned from +z onto the force, moved to its point.
    const double scale = pg::real(pg::lookup(m, "SCALE"), "SCALE");
    pg::FloatArray pos(pg::lookup(m, "POS"), "POS");
    nb::object matrix = pg::lookup(m, "QtGui").attr("QMatrix4x4");
    nb::object vec_items = self.attr("vec_items");
    for (int i = 0; i < 4; ++i) {
        const double* v = &smooth[3 * i];
        const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        double u[3] = {0.0, 0.0, 1.0};
        if (length >= 1e-9)
            for (int k = 0; k < 3; ++k) u[k] = v[k] / length;
        double a[3] = {-u[1], u[0], 0.0};  // (0, 0, 1) x u
        const double angle = degrees(std::acos(std::clamp(u[2], -1.0, 1.0)));
        if (std::hypot(a[0], a[1], a[2]) < 1e-6) a[0] = 1.0, a[1] = 0.0, a[2] = 0.0;
        nb::object transform = matrix();
        transform.attr("translate")(pos(i, 0), pos(i, 1), pos(i, 2));
        transform.attr("rotate")(angle, a[0], a[1], a[2]);
        transform.attr("scale")(std::max(length, 0.01) * scale);
        vec_items[i].attr("setTransform")(transform);
    }

    // Surface: a Gaussian dent under the mean force, sharpened by an unsharp mask.
    double total[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) total[k] += vec[3 * i + k] / 4.0;
    const double x_pos = std::clamp(total[0] / full, -1.0, 1.0) * 1.2;
    const double y_pos = -std::clamp(total[1] / full, -1.0, 1.0) * 1.2;
    const double z_amp_raw = std::clamp(std::fabs(total[2]) / full, 0.0, 1.0);
    const double threshold = pg::real(pg::lookup(m, "PRESS_THR"), "PRESS_THR");
    nb::object field = self.attr("field");
    nb::object resting = nb::getattr(self, "surf_baseline", nb::none());
    if (resting.is_none()) resting = np.attr("zeros")(nb::make_tuple(grid_n, grid_n));
    if (z_amp_raw < threshold) {
        self.attr("_update_surface")(resting.attr("copy")());
        field.attr("update")();
        return;
    }
    const double z_amp = std::sqrt(z_amp_raw);
    const Py_ssize_t n = static_cast<Py_ssize_t>(grid_n);
    double* dent = nullptr;
    nb::object z_base = pg::new_array<double>({n, n}, &dent);
    for (Py_ssize_t r = 0; r < n; ++r) {
        const double y = n > 1 ? -1.2 + 2.4 * static_cast<double>(r) / static_cast<double>(n - 1) : -1.2;
        for (Py_ssize_t c = 0; c < n; ++c) {
            const double x = n > 1 ? -1.2 + 2.4 * static_cast<double>(c) / static_cast<double>(n - 1) : -1.2;
            const double d2 = (x - x_pos) * (x - x_pos) + (y - y_pos) * (y - y_pos);
            dent[r * n + c] = -0.9 * z_amp * std::exp(-d2 / (2 * 0.4 * 0.4));
        }
    }
    nb::object blurred = pg::lookup(m, "gaussian_filter")(z_base, "sigma"_a = 1.0);
    double* surf = nullptr;
    nb::object heights = pg::new_array<double>({n, n}, &surf);
    {
        pg::FloatArray smooth_dent(blurred, "blurred"), rest(resting, "resting");
        for (Py_ssize_t k = 0; k < n * n; ++k) {
            const double s = smooth_dent.flat(k);
            surf[k] = rest.flat(k) + (s + 1.5 * (dent[k] - s));
        }
    }
    self.attr("_update_surface")(heights);
    field.attr("update")();
}

// ---------------------------------------------------------------------------
// Program entry.

// Ctrl-C (SIGINT) ends the viewer as closing its window does. The runtime runs
// a signal handler only when it next runs Python code, and Qt's event loop runs
// none while it waits for events: the runtime's wake-up socket
// (signal.set_wakeup_fd) gets a byte for every signal, and a socket notifier
// in the event loop then has the runtime run the pending handlers. The handler
// itself only asks the event loop to close the window: it may run in the
// middle of any Python code, a paint handler included, and the window system's
// events already queued for the window are handled before it goes.
class CtrlC {
public:
    // Installs the handler; the application must exist. Off the main thread no
    // handler can be installed, and a program started with SIGINT ignored (in
    // the background) keeps it so: then this does nothing.
    explicit CtrlC(nb::handle m) : window_(std::make_shared<nb::object>()) {
        nb::object threading = nb::module_::import_("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        signal_ = nb::module_::import_("signal");
        nb::object sigint = signal_.attr("SIGINT");
        previous_handler_ = signal_.attr("getsignal")(sigint);
        if (previous_handler_.is(signal_.attr("SIG_IGN"))) return;
        nb::object core = pg::lookup(m, "QtCore");
        nb::object pair = nb::module_::import_("socket").attr("socketpair")();
        wake_read_ = pair[0];
        wake_write_ = pair[1];
        wake_read_.attr("setblocking")(false);
        wake_write_.attr("setblocking")(false);

        std::shared_ptr<nb::object> window = window_;
        nb::object close = nb::cpp_function([window, core]() {
            if (window->is_valid()) window->attr("close")();
            core.attr("QCoreApplication").attr("quit")();
        });
        nb::object single_shot = core.attr("QTimer").attr("singleShot");
        signal_.attr("signal")(sigint, nb::cpp_function([single_shot, close](nb::handle, nb::handle) {
            single_shot(0, close);
        }));
        active_ = true;
        try {
            previous_fd_ = signal_.attr("set_wakeup_fd")(wake_write_.attr("fileno")(), "warn_on_full_buffer"_a = false);
            nb::object notifier_class = core.attr("QSocketNotifier");
            notifier_ = notifier_class(wake_read_.attr("fileno")(), notifier_class.attr("Type").attr("Read"));
            nb::object wake = wake_read_;
            notifier_.attr("activated").attr("connect")(nb::cpp_function([wake](nb::args) {
                try {
                    while (nb::len(wake.attr("recv")(512)) > 0) {
                    }
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_OSError)) throw;  // drained: nothing more to read
                }
                if (PyErr_CheckSignals() != 0) throw nb::python_error();
            }));
        } catch (...) {
            restore();
            throw;
        }
    }

    // The window that Ctrl-C closes.
    void close_on_interrupt(nb::object window) { *window_ = std::move(window); }

    // Puts back the handler and the wake-up socket found at the start.
    void restore() {
        if (!active_) return;
        active_ = false;
        *window_ = nb::object();
        if (notifier_.is_valid()) notifier_.attr("setEnabled")(false);
        if (previous_fd_.is_valid()) signal_.attr("set_wakeup_fd")(previous_fd_);
        signal_.attr("signal")(signal_.attr("SIGINT"), previous_handler_);
        wake_read_.attr("close")();
        wake_write_.attr("close")();
    }

private:
    std::shared_ptr<nb::object> window_;
    bool active_ = false;
    nb::object signal_, previous_handler_, previous_fd_, wake_read_, wake_write_, notifier_;
};

void main_program(nb::handle m) {
    pg::lookup(m, "pg").attr("setConfigOptions")("antialias"_a = true);
    nb::object widgets = pg::lookup(m, "QtWidgets");
    nb::object application = widgets.attr("QApplication");
    {
        // Qt 6 always uses high-resolution pixmaps and marks the flag deprecated;
        // setting it stays harmless, its warning would only clutter the console.
        nb::object warnings = nb::module_::import_("warnings");
        nb::object quiet = warnings.attr("catch_warnings")();
        quiet.attr("__enter__")();
        try {
            warnings.attr("simplefilter")("ignore", nb::handle(PyExc_DeprecationWarning));
            application.attr("setAttribute")(pg::lookup(m, "QtCore").attr("Qt").attr("AA_UseHighDpiPixmaps"));
        } catch (...) {
            quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
    nb::object app = application(pg::lookup(m, "sys").attr("argv"));
    m.attr("app") = app;
    CtrlC ctrl_c(m);
    nb::object status;
    try {
        nb::object win = pg::lookup(m, "TouchViz")();
        m.attr("win") = win;
        ctrl_c.close_on_interrupt(win);
        win.attr("show")();
        status = app.attr("exec")();
        // The reader's worker thread must end before Qt and the interpreter go away.
        win.attr("sc").attr("disconnect")();
    } catch (...) {
        ctrl_c.restore();
        throw;
    }
    ctrl_c.restore();
    pg::lookup(m, "sys").attr("exit")(status);
}

void define_constants(nb::module_& m) {
    nb::object np = m.attr("np");
    m.attr("AXIS_ORDER") = nb::make_tuple(0, 1, 2);
    m.attr("SIGN_VEC") = np.attr("array")(nb::make_tuple(-1, -1, -1));
    nb::dict chip_map;
    for (int k = 1; k <= 4; ++k) chip_map[nb::int_(k)] = nb::int_(k - 1);
    m.attr("CHIP_MAP") = chip_map;
    m.attr("GAMMA_Z") = 0.5;
    m.attr("PRESS_THR") = 0.01;
    m.attr("COLOR_LOW") = "#6ccac4";
    m.attr("ADC_FULL") = 80.0;
    m.attr("SCALE") = 1.0 / pg::real(m.attr("ADC_FULL"), "ADC_FULL");
    const double d = 0.5;
    m.attr("d") = d;
    const double pos[12] = {-d, d, 0, d, d, 0, -d, -d, 0, d, -d, 0};
    m.attr("POS") = float_array(pos, {4, 3});
    nb::object pgm = m.attr("pg");
    nb::list colors;
    colors.append(pgm.attr("mkColor")(m.attr("COLOR_LOW")));
    colors.append(pgm.attr("mkColor")("#F69636"));
    const double stops[2] = {0.0, 1.0};
    m.attr("SURF_CMAP") = pgm.attr("ColorMap")(float_array(stops, {2}), colors);
    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(m.attr("__name__"));
}

}  // namespace

NB_MODULE(tactile_array, m) {
    m.attr("sys") = nb::module_::import_("sys");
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
    nb::object core = m.attr("QtCore");

    nb::dict reader;
    reader["packet"] = core.attr("Signal")(nb::handle((PyObject*)&PyList_Type));
    reader["__init__"] = pg::method([mod](nb::handle self) { reader_init(mod, self); }, "__init__");
    reader["ports"] = pg::static_method(nb::cpp_function([mod]() { return reader_ports(mod); }, nb::name("ports"),
                                                         "获取可用串口列表"));
    nb::object own_loop = pg::method(&reader_loop, "loop", "串口数据读取循环");
    reader["connect"] = pg::method(
        [mod, own_loop](nb::handle self, nb::handle port, nb::handle b) {
            return reader_connect(mod, self, port, b, own_loop);
        },
        "connect", pg::arg("port"), pg::arg_default("b", 115200), "连接串口");
    reader["disconnect"] = pg::method(&reader_disconnect, "disconnect", "断开串口连接");
    reader["loop"] = own_loop;
    pg::make_class(m, "CH340", nb::make_tuple(core.attr("QObject")), reader, "CH340 串口通信线程类");

    nb::dict axis;
    axis["__init__"] = pg::method(
        [mod](nb::handle self, nb::handle size, nb::handle colors) { axis_init(mod, self, size, colors); },
        "__init__", pg::arg_default("size", nb::make_tuple(1, 1, 1)), pg::opt("colors"));
    axis["paint"] = pg::method(&axis_paint, "paint", "绘制 3D 坐标轴");
    pg::make_class(m, "CustomGLAxisItem",
                   nb::make_tuple(m.attr("gl").attr("GLGraphicsItem").attr("GLGraphicsItem")), axis,
                   "自定义 3D 坐标轴显示类");

    nb::dict window;
    window["GRID_N"] = 40;
    window["__init__"] = pg::method([mod](nb::handle self) { window_init(mod, self); }, "__init__");
    window["_build_ui"] = pg::method([mod](nb::handle self) { build_ui(mod, self); }, "_build_ui", "构建用户界面");
    window["_arrow_mesh"] =
        pg::method([mod](nb::handle) { return arrow_mesh(mod); }, "_arrow_mesh", "创建 3D 箭头的网格数据");
    window["refresh_ports"] = pg::method(&refresh_ports, "refresh_ports", "刷新可用串口列表");
    window["toggle_conn"] =
        pg::method([mod](nb::handle self) { toggle_conn(mod, self); }, "toggle_conn", "切换串口连接状态");
    window["on_packet"] = pg::method([mod](nb::handle self, nb::handle vals) { on_packet(mod, self, vals); },
                                     "on_packet", pg::arg("vals"), "处理接收到的数据包");
    window["closeEvent"] = virtual_override(
        m,
        pg::method([mod](nb::handle self, nb::handle event) { close_event(mod, self, event); }, "closeEvent",
                   pg::arg("event"), "Ends the reader's connection, then closes the window."),
        "def closeEvent(self, event: object | None) -> None:\n"
        "    \"\"\"Ends the reader's connection, then closes the window.\"\"\"");
    window["_update_surface"] =
        pg::method([mod](nb::handle self, nb::handle z) { update_surface(mod, self, z); }, "_update_surface",
                   pg::arg("Z"), "刷新 GLSurfacePlotItem 的高度和颜色");
    pg::make_class(m, "TouchViz", nb::make_tuple(m.attr("QtWidgets").attr("QMainWindow")), window, "触觉可视化主窗口");

    g_live_readers = nb::module_::import_("weakref").attr("WeakSet")().release().ptr();
    g_anchored = nb::list().release().ptr();
    nb::object stop = nb::cpp_function(&stop_live_readers, nb::name("_stop_live_readers"));
    nb::module_::import_("atexit").attr("register")(stop);
    pg::on_exit(stop);

    m.def("main", [mod]() { main_program(mod); },
          "Runs the tactile viewer: one window, until it is closed or Ctrl-C closes it.");
}
