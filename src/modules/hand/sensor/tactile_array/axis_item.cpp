// sensor/tactile_array/axis_item.cpp: CustomGLAxisItem, three coloured axis
// segments in the window's 3-D scene, drawn with OpenGL's immediate mode.
#include "tactile_array.hpp"

namespace hand::sensor::tactile_array {

namespace {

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
    if (pg::has_attr(self, "projectionMatrix") && pg::has_attr(self, "modelViewMatrix")) {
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

}  // namespace

void add_axis_members(nb::handle m, nb::dict& members) {
    members["__init__"] = pg::method(
        [m](nb::handle self, nb::handle size, nb::handle colors) { axis_init(m, self, size, colors); },
        "__init__", pg::arg_default("size", nb::make_tuple(1, 1, 1)), pg::opt("colors"));
    members["paint"] = pg::method(&axis_paint, "paint", "绘制 3D 坐标轴");
}

}  // namespace hand::sensor::tactile_array
