// sensor/tactile_array/frames.cpp: a received frame's way onto the window
// (TouchViz.on_packet): its mapping to points and axes, the zero calibration,
// the time curves, the flat glyphs, the smoothed 3-D arrows and the surface's
// dent; and the surface's heights and colours (TouchViz._update_surface).
#include "tactile_array.hpp"

#include "pyglue/ndarray.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>

namespace hand::sensor::tactile_array {

using namespace nb::literals;

namespace {

constexpr const char* kCompleted = "✅ 零点基线采集完成！\n";
constexpr double kPi = 3.14159265358979323846;

double degrees(double radians) { return radians * 180.0 / kPi; }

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

}  // namespace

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
    }

    // Smoothing of the field that the 3-D arrows show: every frame counts.
    std::array<double, 12> smooth = vec;
    if (pg::has_attr(self, "vec_smooth")) {
        pg::FloatArray previous(self.attr("vec_smooth"), "vec_smooth");
        for (int k = 0; k < 12; ++k) smooth[k] = 0.7 * previous.flat(k) + 0.3 * vec[k];
    }
    self.attr("vec_smooth") = float_array(smooth.data(), {4, 3});

    // The views show the newest field at the next draw.
    self.attr("_vec") = float_array(vec.data(), {4, 3});
    schedule_draw(self);
}

namespace {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The views from the newest frame: curves from `hist`, glyphs and surface
// from `_vec`, 3-D arrows from `vec_smooth`.
void draw_views(nb::handle m, nb::handle self, nb::handle shown) {
    nb::object np = pg::lookup(m, "np");
    const long long grid_n = pg::integer(self.attr("GRID_N"), "GRID_N");
    std::array<double, 12> vec{}, smooth{};
    {
        pg::FloatArray newest(shown, "_vec"), smoothed(self.attr("vec_smooth"), "vec_smooth");
        for (int k = 0; k < 12; ++k) vec[k] = newest.flat(k), smooth[k] = smoothed.flat(k);
    }

    // Curves: the last kHistory calibrated values of each point and axis.
    {
        nb::object hist = self.attr("hist"), curves = self.attr("curves");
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
    nb::object resting = pg::attr_or(self, "surf_baseline", nb::none());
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

}  // namespace

// Frames may come far faster than the views can be drawn (a draw and the
// paint after it take some 30 ms with software OpenGL): a single-shot timer
// draws the newest frame at most every kDrawIntervalMs, counted from the end
// of the last draw, so the frames of a burst are drawn once and the event
// loop stays free between draws for timers, input and the host's slots.
void schedule_draw(nb::handle self) {
    nb::object timer = self.attr("_draw_timer");
    if (pg::truthy(timer.attr("isActive")())) return;
    const double since_ms = (monotonic_seconds() - pg::real(self.attr("_drawn_at"), "_drawn_at")) * 1000.0;
    timer.attr("start")(static_cast<int>(std::ceil(std::clamp(kDrawIntervalMs - since_ms, 0.0, double(kDrawIntervalMs)))));
}

void draw_frame(nb::handle m, nb::handle self) {
    nb::object shown = pg::attr_or(self, "_vec", nb::none());
    if (shown.is_none()) return;  // no frame displayed yet
    draw_views(m, self, shown);
    self.attr("_drawn_at") = monotonic_seconds();
}

}  // namespace hand::sensor::tactile_array
