"""The tactile viewer: line reader against a fake sensor, window, frame processing."""
import ctypes
import ctypes.util
import json
import math
import os
import signal
import subprocess
import sys
import sysconfig
import textwrap
import types

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import numpy as np
import pytest

pytest.importorskip("PySide6", reason="the tactile viewer needs the viewer extra (PySide6)")
from scipy.ndimage import gaussian_filter

from fakes.tactile_sensor import TactileSensor, frame_line
from hand.sensor import tactile_array as ta
from helpers import SUBPROCESS_TIMEOUT, child_log_setup, wait_until
from PySide6 import QtCore, QtGui, QtWidgets

LOW = np.array(ta.pg.mkColor("#6ccac4").getRgbF())
HIGH = np.array(ta.pg.mkColor("#F69636").getRgbF())


@pytest.fixture(scope="module")
def app():
    return QtWidgets.QApplication.instance() or QtWidgets.QApplication([])


def wait_until_in_gui(app, condition):
    """wait_until with the GUI event loop running, so that queued signals arrive."""
    return wait_until(condition, pump=app.processEvents)


@pytest.fixture
def sensor():
    with TactileSensor() as s:
        yield s


@pytest.fixture
def reader(app):
    """A reader whose emissions are collected, always disconnected afterwards."""
    r = ta.CH340()
    r.got = []
    r.packet.connect(lambda values: r.got.append(values))
    yield r
    r.disconnect()


@pytest.fixture
def no_ports(monkeypatch):
    monkeypatch.setattr(ta.serial.tools.list_ports, "comports", lambda: [])


def close(window):
    """Disconnects the window's reader and closes the window; dropping the last
    reference then frees both."""
    window.sc.disconnect()
    window.close()


@pytest.fixture
def window(app, no_ports):
    w = ta.TouchViz()
    yield w
    close(w)


# ---------------------------------------------------------------------------
# module


def test_module_defines_its_constants():
    assert ta.AXIS_ORDER == (0, 1, 2) and isinstance(ta.AXIS_ORDER, tuple)
    assert ta.SIGN_VEC.tolist() == [-1, -1, -1] and ta.SIGN_VEC.dtype.kind == "i"
    assert ta.CHIP_MAP == {1: 0, 2: 1, 3: 2, 4: 3}
    assert (ta.GAMMA_Z, ta.PRESS_THR, ta.COLOR_LOW, ta.ADC_FULL) == (0.5, 0.01, "#6ccac4", 80.0)
    assert ta.SCALE == 0.0125 and type(ta.SCALE) is float
    assert ta.POS.dtype == np.float64 and ta.POS.tolist() == [
        [-0.5, 0.5, 0.0], [0.5, 0.5, 0.0], [-0.5, -0.5, 0.0], [0.5, -0.5, 0.0]]
    assert np.allclose(ta.SURF_CMAP.map(np.array([0.0, 1.0], dtype=np.float32), mode="float"),
                       [LOW, HIGH], atol=1e-3)
    assert ta.logger.name == "hand.sensor.tactile_array"
    assert ta.TouchViz.GRID_N == 40
    assert issubclass(ta.CH340, QtCore.QObject) and issubclass(ta.TouchViz, QtWidgets.QMainWindow)
    assert issubclass(ta.CustomGLAxisItem, ta.gl.GLGraphicsItem.GLGraphicsItem)
    assert ta.CH340.__doc__ == "CH340 串口通信线程类"


def test_loading_starts_nothing():
    code = """
        import threading
        from hand.sensor import tactile_array
        from PySide6 import QtWidgets
        assert QtWidgets.QApplication.instance() is None
        assert threading.active_count() == 1, threading.enumerate()
        print("ok")
    """
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# ---------------------------------------------------------------------------
# line reader


def reference_parse(line: bytes):
    """What the reader must emit for one line: float() of each of 12 fields when all
    are finite, or None."""
    if line.count(b",") != 11:
        return None
    try:
        values = [float(field) for field in line.decode("utf-8").split(",")]
    except ValueError:
        return None
    return values if all(math.isfinite(v) for v in values) else None


REST = ",2,3,4,5,6,7,8,9,10,11,12"
FIRST_FIELDS = [
    "1", "1\r", " -1.5e1 ", "+2E+2", ".5", "5.", "1_000", "1e1_0", "inf", "-Infinity", "nan", "1e400", "1e999",
    "-1e-400", "0x10", "1__0", "_1", "1_", "1e", "e1", ".", "", "1 2", "--1", "1,5", "nan1",
    "\t7\x0b\x0c", "\x1f8", "\x1c8",
]


def test_lines_are_parsed_like_float_of_each_field(reader, sensor, app):
    lines = [(first + REST).encode() for first in FIRST_FIELDS]
    lines += [b"", b"1,2,3,4,5,6,7,8,9,10,11", b"1,2,3,4,5,6,7,8,9,10,11,12,13", b"\xff" + REST.encode(),
              b"1,2,3,4,5,6,7,8,9,10,11,-nan", b"1,2,3,4,5,inf,7,8,9,10,11,12"]
    expected = [parsed for parsed in map(reference_parse, lines) if parsed is not None]
    marker = [99.0] * 12  # sent last: once it is in, every line before it was read
    assert reader.connect(sensor.port)
    sensor.send(b"".join(line + b"\n" for line in lines) + frame_line([99] * 12))
    assert wait_until_in_gui(app, lambda: reader.got and reader.got[-1] == marker)
    assert len(reader.got) == len(expected) + 1
    for got, want in zip(reader.got, expected):
        assert type(got) is list and all(type(v) is float for v in got)
        assert got == want


def test_non_ascii_numbers_are_refused(reader, sensor, app):
    assert reader.connect(sensor.port)
    sensor.send("\u0661,\u00a02".encode() + REST[2:].encode() + b"\n")
    sensor.send_frame(range(1, 13))
    assert wait_until_in_gui(app, lambda: reader.got)
    assert reader.got == [[float(v) for v in range(1, 13)]]  # the refused line came first


def test_lines_split_across_reads_and_several_in_one(reader, sensor, app):
    assert reader.connect(sensor.port)
    # The first bytes after opening are a line cut at its start.
    sensor.send(b"5,6,7,8,9,10,11,12\n" + b"9,8,7,6,5,4,3,2,1,0,1,2\n1,2,3,4,5,")
    assert wait_until_in_gui(app, lambda: reader.got)
    sensor.send(b"6,7,8,9,10,11,12\n" + frame_line([1] * 12) + frame_line([2] * 12) + b"3,3,3")
    assert wait_until_in_gui(app, lambda: len(reader.got) >= 4)
    # The unfinished "3,3,3" waits for the rest of its line.
    sensor.send(b"," + b",".join([b"3"] * 9) + b"\n")
    assert wait_until_in_gui(app, lambda: len(reader.got) >= 5)
    assert reader.got == [[9.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0, 0.0, 1.0, 2.0],
                          [float(v) for v in range(1, 13)], [1.0] * 12, [2.0] * 12, [3.0] * 12]


def test_an_endless_line_is_dropped_and_reading_goes_on(reader, sensor, app):
    assert reader.connect(sensor.port)
    # Eleven commas and a valid (huge) number: only its length makes it noise.
    sensor.send(b"1," * 11 + b"7" * 70000)
    sensor.send(b"\n" + frame_line(range(12)))
    assert wait_until_in_gui(app, lambda: reader.got)
    assert reader.got == [[float(v) for v in range(12)]]


@pytest.mark.parametrize("port", ["/dev/no-such-tactile-port", None])
def test_connect_failure_changes_nothing(reader, port):
    # pyserial builds an unopened port for None: nothing to read, no connection.
    assert reader.connect(port) is False
    assert (reader.ser, reader.run, reader.th) == (None, False, None)
    reader.disconnect()
    assert reader.run is False and reader.th is None


class OneFailure(Exception):
    """The failure a test puts into one step of connect."""


class MoveFails(ta.CH340):
    def moveToThread(self, thread):
        if not getattr(self, "failed", False):
            self.failed = True
            raise OneFailure("moveToThread")
        return super().moveToThread(thread)


class StartFails(QtCore.QThread):
    def start(self):
        raise OneFailure("start")


@pytest.mark.parametrize("step", ["thread", "move", "start"])
def test_a_connect_that_fails_closes_its_port_and_leaves_the_reader_as_it_was(step, sensor, app, monkeypatch,
                                                                              capfd):
    opened = []
    real_serial = ta.serial.Serial
    monkeypatch.setattr(ta.serial, "Serial", lambda *args, **kw: opened.append(real_serial(*args, **kw)) or opened[-1])
    if step == "thread":
        monkeypatch.setattr(ta.QtCore, "QThread", lambda: (_ for _ in ()).throw(OneFailure("thread")))
    if step == "start":
        monkeypatch.setattr(ta.QtCore, "QThread", StartFails)
    reader = MoveFails() if step == "move" else ta.CH340()
    got = []
    reader.packet.connect(got.append)
    try:
        with pytest.raises(OneFailure, match=step):
            reader.connect(sensor.port)
        assert len(opened) == 1 and not opened[0].is_open
        assert (reader.ser, reader.run, reader.th) == (None, False, None)
        assert reader.thread() is app.thread()  # where it was, so that it can move again
        monkeypatch.undo()
        # Nothing of the failed attempt is left in the way of the next one.
        assert reader.connect(sensor.port) is True
        sensor.send_frame(range(12))
        assert wait_until_in_gui(app, lambda: got)
    finally:
        reader.disconnect()
    assert got == [[float(v) for v in range(12)]] and not reader.ser.is_open
    assert "moveToThread" not in capfd.readouterr().err


class Reader(ta.CH340):
    pass


class Deeper(Reader):
    pass


class Counting(ta.CH340):
    def connect(self, port, b=115200):
        self.calls = getattr(self, "calls", 0) + 1
        return super().connect(port, b)


class BelowCounting(Counting):
    pass


@pytest.mark.parametrize("kind, calls", [(Reader, None), (Deeper, None), (BelowCounting, 1)],
                         ids=["subclass", "subclass-of-a-subclass", "below-an-own-connect"])
def test_a_subclass_reader_connects_reads_and_disconnects(kind, calls, sensor, app, monkeypatch):
    """Qt's binding answers `connect` and `disconnect` on instances of Python
    subclasses with QObject's own; the reader's (or the subclass's) must win."""
    monkeypatch.setattr(ta.serial.tools.list_ports, "comports", lambda: [types.SimpleNamespace(device="/dev/ttyX")])
    reader = kind()
    got = []
    reader.packet.connect(got.append)
    try:
        assert reader.connect(sensor.port) is True
        sensor.send_frame(range(12))
        assert wait_until_in_gui(app, lambda: got)
        assert reader.ports() == ["/dev/ttyX"]
    finally:
        reader.disconnect()
    assert got == [[float(v) for v in range(12)]]
    assert reader.th.isFinished() and not reader.ser.is_open and reader.run is False
    assert getattr(reader, "calls", None) == calls


class Sink(QtCore.QObject):
    """A host's receiver with a Qt slot: served in the GUI thread."""

    def __init__(self):
        super().__init__()
        self.got = []

    @QtCore.Slot(list)
    def take(self, values):
        self.got.append(values)


@pytest.mark.parametrize("kind", [ta.CH340, Deeper], ids=["reader", "subclass"])
def test_one_reader_connects_again_and_again(kind, sensor, app, capfd):
    """A sensor unplugged and plugged back: the same reader reconnects. Qt's
    binding serves a plain callable in the reader's own thread, so each
    connection must take the reader into its worker and give it back."""
    import gc

    reader = kind()
    plain, sink, ended = [], Sink(), []
    reader.packet.connect(plain.append)
    reader.packet.connect(sink.take)
    reader.destroyed.connect(lambda *_: ended.append(True))
    home = reader.thread()
    for cycle in range(6):
        assert reader.connect(sensor.port) is True
        sensor.send_frame([cycle] * 12)
        want = [float(cycle)] * 12
        assert wait_until_in_gui(app, lambda: want in plain and want in sink.got), (cycle, plain, sink.got)
        reader.disconnect()
        assert reader.thread() is home and reader.th.isFinished() and not reader.ser.is_open
    assert plain == sink.got == [[float(c)] * 12 for c in range(6)]
    del reader
    gc.collect()
    assert wait_until_in_gui(app, lambda: ended)
    assert "moveToThread" not in capfd.readouterr().err


def test_connect_in_another_thread_than_the_readers_opens_nothing(reader, sensor):
    """Qt moves an object only out of the thread it lives in."""
    import threading

    outcome = []

    def connect():
        try:
            outcome.append(reader.connect(sensor.port))
        except RuntimeError as error:
            outcome.append(str(error))

    worker = threading.Thread(target=connect)
    worker.start()
    worker.join(SUBPROCESS_TIMEOUT)
    assert outcome == ["CH340.connect must be called in the thread the reader lives in"]
    assert (reader.ser, reader.run, reader.th) == (None, False, None)


def test_disconnect_waits_for_the_worker_and_closes_the_port(reader, sensor, app):
    assert reader.connect(sensor.port, 115200)
    assert reader.run is True and reader.ser.is_open and reader.ser.baudrate == 115200
    assert reader.ser.timeout == 0
    assert wait_until_in_gui(app, reader.th.isRunning)
    assert reader.connect(sensor.port) is False  # one connection per reader
    sensor.send(frame_line([3] * 12) + b"4,4,4,4")
    assert wait_until_in_gui(app, lambda: reader.got)
    reader.disconnect()
    assert reader.th.isFinished() and not reader.ser.is_open and reader.run is False
    sensor.send(b",4,4,4,4,4,4,4,4\n")  # nobody reads the line any more
    app.processEvents()
    assert reader.got == [[3.0] * 12]


def test_a_read_error_stalls_the_reader_until_disconnect(reader, app, capfd):
    sensor = TactileSensor()
    assert reader.connect(sensor.port)
    sensor.send_frame([1] * 12)
    assert wait_until_in_gui(app, lambda: reader.got)
    failing = types.SimpleNamespace(is_open=True, read=lambda n: (_ for _ in ()).throw(OSError("unplugged")),
                                    close=lambda: None)
    real = reader.ser
    reader.ser = failing
    printed = []

    def error_printed():
        printed.append(capfd.readouterr().err)
        return "unplugged" in "".join(printed)

    assert wait_until_in_gui(app, error_printed)  # the read failed and ended the loop
    assert reader.th.isRunning() and reader.run is True
    assert wait_until_in_gui(app, lambda: reader.thread() is app.thread())  # back home, to connect again
    reader.ser = real
    reader.disconnect()
    assert reader.th.isFinished() and not real.is_open
    sensor.close()


@pytest.mark.parametrize("devices", [[], ["/dev/ttyUSB0", "/dev/ttyACM3"]])
def test_ports_lists_device_names(monkeypatch, devices):
    monkeypatch.setattr(ta.serial.tools.list_ports, "comports",
                        lambda: [types.SimpleNamespace(device=d, description="x") for d in devices])
    assert ta.CH340.ports() == devices
    assert ta.CH340().ports() == devices


# ---------------------------------------------------------------------------
# 3-D axis item


class RecordingGL(types.ModuleType):
    """Stands in for PyOpenGL's GL module and records the calls of a paint."""

    GL_LINES, GL_PROJECTION, GL_MODELVIEW = 1, 0x1701, 0x1700

    def __init__(self):
        super().__init__("OpenGL.GL")
        self.calls = []
        for name in ("glMatrixMode", "glLoadMatrixf", "glLineWidth", "glBegin", "glColor4f", "glVertex3f", "glEnd"):
            setattr(self, name, lambda *args, _name=name: self.calls.append((_name, *args)))


@pytest.mark.parametrize("size, colors", [
    (None, None),
    ((0.4, 0.4, 0.4), [(0.9, 0.3, 0.3, 1.0), (0.3, 0.9, 0.3, 1.0), (0.3, 0.3, 0.9, 1.0)]),
])
def test_axis_item_draws_three_coloured_segments(monkeypatch, size, colors):
    fake = RecordingGL()
    monkeypatch.setitem(sys.modules, "OpenGL.GL", fake)
    item = ta.CustomGLAxisItem() if size is None else ta.CustomGLAxisItem(size, colors=colors)
    sx, sy, sz = size or (1, 1, 1)
    cx, cy, cz = colors or [(1, 0, 0, 1), (0, 1, 0, 1), (0, 0, 1, 1)]
    item.paint()
    identity = QtGui.QMatrix4x4().data()
    assert fake.calls == [
        ("glMatrixMode", fake.GL_PROJECTION), ("glLoadMatrixf", identity),
        ("glMatrixMode", fake.GL_MODELVIEW), ("glLoadMatrixf", identity),
        ("glLineWidth", 2), ("glBegin", 1),
        ("glColor4f", *cx), ("glVertex3f", 0, 0, 0), ("glVertex3f", sx, 0, 0),
        ("glColor4f", *cy), ("glVertex3f", 0, 0, 0), ("glVertex3f", 0, sy, 0),
        ("glColor4f", *cz), ("glVertex3f", 0, 0, 0), ("glVertex3f", 0, 0, sz),
        ("glEnd",),
    ]


def test_axis_item_draws_through_the_view_matrices(monkeypatch):
    """The view keeps camera and item transforms for its shaders; the
    immediate-mode lines must be drawn through them too."""
    fake = RecordingGL()
    monkeypatch.setitem(sys.modules, "OpenGL.GL", fake)
    item = ta.CustomGLAxisItem()
    camera, placed = QtGui.QMatrix4x4(), QtGui.QMatrix4x4()
    camera.perspective(60, 1, 0.1, 100)
    placed.translate(-0.9, -0.9, -0.05)
    item.projectionMatrix = lambda: camera
    item.modelViewMatrix = lambda: placed
    item.paint()
    assert fake.calls[:4] == [("glMatrixMode", fake.GL_PROJECTION), ("glLoadMatrixf", camera.data()),
                              ("glMatrixMode", fake.GL_MODELVIEW), ("glLoadMatrixf", placed.data())]


# ---------------------------------------------------------------------------
# window


def surface_colors(window, z):
    captured = {}
    window.surf_item.setData = lambda **kw: captured.update(kw)
    window._update_surface(z)
    del window.surf_item.setData
    return captured


def test_window_after_construction(window, monkeypatch):
    assert window.windowTitle() == "触觉可视化"
    assert (window.width(), window.height()) == (1500, 960)
    assert window.cmb.count() == 0 and window.btn_c.text() == "连接" and window.btn_r.text() == "刷新"
    assert len(window.curves) == 12 and all(c.getData()[0] is None for c in window.curves)
    assert [c.opts["pen"].style() for c in window.curves[:3]] == [
        QtCore.Qt.PenStyle.SolidLine, QtCore.Qt.PenStyle.DashLine, QtCore.Qt.PenStyle.DotLine]
    assert window.curves[3].opts["pen"].color().name() == "#4ecdc4"
    assert window.scatter.opts["size"] == 50 and len(window.scatter.data) == 4
    assert [(a.pos().x(), a.pos().y(), a.rotation(), a.scale()) for a in window.arrows] == [
        (-0.5, 0.5, 0, 1), (0.5, 0.5, 0, 1), (-0.5, -0.5, 0, 1), (0.5, -0.5, 0, 1)]
    assert len(window.vec_items) == 4 and all(i.transform().isIdentity() for i in window.vec_items)
    assert all(i.opts["meshdata"] is window.mesh for i in window.vec_items)
    assert (window._zero_baseline, window._zero_sum, window._zero_count, window._zero_frames) == (None, None, 0, 10)
    assert window.hist.shape == (4, 3, 200) and not window.hist.any()
    assert np.allclose(window.grid, np.linspace(-1, 1, 40))
    axis = [i for i in window.view.items if isinstance(i, ta.CustomGLAxisItem)]
    assert len(axis) == 1 and axis[0].size == (0.4, 0.4, 0.4)
    assert axis[0].transform().map(QtGui.QVector3D(0, 0, 0)) == QtGui.QVector3D(-0.9, -0.9, -0.05)
    flat = surface_colors(window, window.surface)
    assert np.allclose(flat["colors"].reshape(-1, 4), LOW, atol=1e-3)

    monkeypatch.setattr(ta.serial.tools.list_ports, "comports",
                        lambda: [types.SimpleNamespace(device="/dev/ttyA"), types.SimpleNamespace(device="/dev/ttyB")])
    window.btn_r.click()
    assert [window.cmb.itemText(i) for i in range(window.cmb.count())] == ["/dev/ttyA", "/dev/ttyB"]
    monkeypatch.setattr(ta.serial.tools.list_ports, "comports", lambda: [types.SimpleNamespace(device="/dev/ttyB")])
    window.refresh_ports()
    assert [window.cmb.itemText(i) for i in range(window.cmb.count())] == ["/dev/ttyB"]


def test_closing_the_window_ends_its_readers_connection(window, sensor, app):
    window.cmb.addItem(sensor.port)
    window.toggle_conn()
    reader = window.sc
    assert wait_until_in_gui(app, reader.th.isRunning) and window.btn_c.text() == "断开"
    window.show()
    assert window.close()
    assert reader.th.isFinished() and not reader.ser.is_open and reader.run is False
    assert window.btn_c.text() == "连接"
    assert ta.TouchViz.closeEvent.__name__ == "closeEvent"


def test_arrow_mesh_geometry(window):
    vertexes = window._arrow_mesh().vertexes()
    z, radius = vertexes[:, 2], np.hypot(vertexes[:, 0], vertexes[:, 1])
    assert np.isclose(z.min(), 0) and np.isclose(z.max(), 0.8)
    assert np.isclose(radius.max(), 0.07) and np.allclose(z[np.isclose(radius, 0.07)], 0.6)
    assert np.allclose(radius[z < 0.6 - 1e-9], 0.03)


def test_update_surface_colours_the_deepest_point_high(window):
    z = np.zeros((40, 40))
    z[10, 20] = -0.5
    z[11, 20] = -0.25
    colors = surface_colors(window, z)["colors"]
    assert np.allclose(colors[10, 20], HIGH, atol=1e-3) and np.allclose(colors[0, 0], LOW, atol=1e-3)
    level = np.sqrt(0.25 / 0.5)
    assert np.allclose(colors[11, 20], ta.SURF_CMAP.map(np.float32([level]), mode="float")[0])


def test_connect_button(window, sensor, app):
    window.btn_c.click()  # empty port list
    assert window.btn_c.text() == "连接" and window._zero_sum is None
    window.cmb.addItem("/dev/no-such-tactile-port")
    window._zero_baseline, window._zero_count = "kept", 7
    window.btn_c.click()
    assert window.btn_c.text() == "连接" and (window._zero_baseline, window._zero_count) == ("kept", 7)
    assert window.sc.ser is None

    window.cmb.clear()
    window.cmb.addItem(sensor.port)
    window.btn_c.click()
    assert window.btn_c.text() == "断开" and window.sc.ser.is_open
    assert window._zero_baseline is None and window._zero_count == 0 and not window._zero_sum.any()
    first = window.sc
    window.btn_c.click()
    assert window.btn_c.text() == "连接" and first.th.isFinished() and not first.ser.is_open
    window.btn_c.click()
    assert window.sc is not first and window.btn_c.text() == "断开"


class ThreadCheckingViz(ta.TouchViz):
    def on_packet(self, vals):
        self.threads = getattr(self, "threads", []) + [QtCore.QThread.currentThread()]
        return super().on_packet(vals)


def test_frames_from_the_sensor_calibrate_then_display(app, sensor, no_ports, log_capture):
    logs = log_capture("hand.sensor.tactile_array")
    window = ThreadCheckingViz()
    try:
        window.cmb.addItem(sensor.port)
        window.toggle_conn()
        for k in range(10):
            sensor.send_frame([k] * 12)
        assert wait_until_in_gui(app, lambda: window._zero_baseline is not None)
        assert np.allclose(window._zero_baseline, -4.5)
        assert logs and logs[0][0] == "INFO" and logs[0][1].startswith("✅ 零点基线采集完成！\n")
        assert not window.hist.any() and window.curves[0].getData()[0] is None
        sensor.send_frame([4.5] * 11 + [4.5 - 80])
        assert wait_until_in_gui(app, lambda: window.hist.any())
        assert window.hist[3, 2, -1] == 80 and not window.hist[:3].any()
        # The window's draw timer draws it.
        assert wait_until_in_gui(app, lambda: window.scatter.data["size"].tolist() == [30, 30, 30, 80])
        assert window.curves[11].getData()[1][-1] == 80
        assert set(window.threads) == {app.thread()}
    finally:
        close(window)


# ---------------------------------------------------------------------------
# per-frame processing, frames handed in directly


@pytest.fixture
def running(window, log_capture):
    """A window whose calibration has just completed on ten frames of ones."""
    window._zero_sum = np.zeros((4, 3))
    for _ in range(10):
        window.on_packet([1.0] * 12)
    return window


def frame(points):
    """Line values whose calibrated vectors are `points`: every axis is negated,
    then the baseline of ones (-1 after negation) is taken off."""
    return [1.0 - v for p in points for v in p]


def drawn(window, values):
    """Hands the window one frame and draws at once what its draw timer would
    draw next."""
    window.on_packet(values)
    window._draw()


def arrow_tip(item):
    return item.transform().map(QtGui.QVector3D(0, 0, 0.8))


def test_calibration_uses_the_mean_of_ten_mapped_frames(window):
    window._zero_sum = np.zeros((4, 3))
    sent = [np.random.default_rng(k).normal(size=12) for k in range(10)]
    for k, values in enumerate(sent):
        assert window._zero_baseline is None
        window.on_packet(list(values))
        assert window._zero_count == k + 1
    assert np.allclose(window._zero_baseline, -np.mean(sent, axis=0).reshape(4, 3))
    assert window.surf_baseline.shape == (40, 40) and not window.surf_baseline.any()
    assert not window.hist.any() and not hasattr(window, "vec_smooth")


def test_a_frame_equal_to_the_baseline(running):
    drawn(running, [1.0] * 12)
    assert running.scatter.data["size"].tolist() == [30] * 4
    assert [(a.rotation(), a.scale()) for a in running.arrows] == [(0, 0.6)] * 4
    for item, pos in zip(running.vec_items, ta.POS):
        tip = arrow_tip(item)
        assert np.allclose([tip.x(), tip.y(), tip.z()], pos + [0, 0, 0.8 * 0.01 * ta.SCALE], atol=1e-7)
    colors = surface_colors(running, running.surf_item._z)
    assert not running.surf_item._z.any() and np.allclose(colors["colors"].reshape(-1, 4), LOW, atol=1e-3)


@pytest.mark.parametrize("vector, size, rotation", [
    ((0, 0, 80), 80, 0), ((0, 0, -200), 80, 0), ((0, 0, 40), 55, 0),
    ((0, 5, 0), 30, -90), ((5, 0, 0), 30, 0), ((-5, 0, 0), 30, -180), ((3, -3, 0), 30, 45),
])
def test_glyph_size_and_rotation(running, vector, size, rotation):
    drawn(running, frame([vector, (0, 0, 0), (0, 0, 0), (0, 0, 0)]))
    assert running.scatter.data["size"][0] == pytest.approx(size)
    assert running.arrows[0].rotation() == pytest.approx(rotation)
    assert running.arrows[0].scale() == pytest.approx(size / 50)


def test_arrows_follow_the_smoothed_field(running):
    down = frame([(0, 0, -40)] * 4)
    drawn(running, down)  # the first displayed frame sets vec_smooth
    assert np.allclose(running.vec_smooth, [[0, 0, -40]] * 4)
    tip = arrow_tip(running.vec_items[0])
    assert np.allclose([tip.x(), tip.y(), tip.z()], [-0.5, 0.5, -0.8 * 40 * ta.SCALE], atol=1e-6)
    drawn(running, frame([(10, 0, 0)] * 4))
    expected = 0.7 * np.array([0, 0, -40]) + 0.3 * np.array([10, 0, 0])
    assert np.allclose(running.vec_smooth, [expected] * 4)
    tip = arrow_tip(running.vec_items[3])
    direction = np.array([tip.x(), tip.y(), tip.z()]) - ta.POS[3]
    assert np.allclose(direction, expected / np.linalg.norm(expected) * 0.8 * np.linalg.norm(expected) * ta.SCALE,
                       atol=1e-6)


def reference_surface(mean):
    """The dent for the calibrated mean force `mean`, computed independently."""
    axis = np.linspace(-1.2, 1.2, 40)
    X, Y = np.meshgrid(axis, axis)
    x0 = np.clip(mean[0] / 80, -1, 1) * 1.2
    y0 = -np.clip(mean[1] / 80, -1, 1) * 1.2
    amp = np.clip(abs(mean[2]) / 80, 0, 1)
    if amp < 0.01:
        return np.zeros((40, 40))
    dent = -0.9 * np.sqrt(amp) * np.exp(-((X - x0) ** 2 + (Y - y0) ** 2) / 0.32)
    blurred = gaussian_filter(dent, sigma=1.0)
    return blurred + 1.5 * (dent - blurred)


@pytest.mark.parametrize("mean", [
    (0, 0, 0.01 * 80 * 0.999), (0, 0, 0.01 * 80), (0, 0, 40), (20, -30, 60), (500, 0, 80), (0, -500, -10),
])
def test_surface_dent(running, mean):
    drawn(running, frame([mean] * 4))
    want = reference_surface(mean)
    assert np.allclose(running.surf_item._z, want, atol=1e-12)
    if want.any():
        deepest = np.unravel_index(np.argmin(want), want.shape)
        colors = surface_colors(running, running.surf_item._z)["colors"]
        assert np.allclose(colors[deepest], HIGH, atol=1e-3)


def test_history_holds_the_last_displayed_frames(running):
    for k in range(12):
        running.on_packet(frame([(k, 2 * k, 0), (0, 0, 0), (0, 0, 0), (0, 0, k)]))
    running._draw()  # one draw shows every frame since the last
    x, y = running.curves[0].getData()
    assert x.tolist() == list(range(200))
    assert y[:188].tolist() == [0] * 188 and y[188:].tolist() == list(range(12))
    assert running.curves[1].getData()[1][188:].tolist() == [2 * k for k in range(12)]
    assert running.curves[11].getData()[1][188:].tolist() == list(range(12))


def test_a_new_connection_restarts_calibration_only(running, sensor, app):
    running.on_packet(frame([(1, 2, 3)] * 4))
    smooth = running.vec_smooth.copy()
    running.cmb.addItem(sensor.port)
    running.toggle_conn()
    assert running._zero_baseline is None and running._zero_count == 0
    assert np.array_equal(running.vec_smooth, smooth) and running.hist[0, 0, -1] == 1


# ---------------------------------------------------------------------------
# program entry


def test_main_runs_the_window_until_it_is_closed():
    code = """
        import sys
        from PySide6 import QtCore
        from hand.sensor import tactile_array as ta

        class Closing(ta.TouchViz):
            def __init__(self):
                super().__init__()
                QtCore.QTimer.singleShot(300, self.close)

        ta.TouchViz = Closing
        try:
            ta.main()
        except SystemExit as e:
            print("exit", e.code, type(ta.app).__name__, type(ta.win).__name__, ta.win.windowTitle())
            raise
    """
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "exit 0 QApplication Closing 触觉可视化"


def interrupt_as_at_a_terminal():
    # A suite started in the background (`pytest &`) hands SIGINT on ignored,
    # and the viewer rightly leaves an ignored Ctrl-C alone: start the viewer
    # as a terminal would.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_ctrl_c_ends_main_as_closing_the_window_does(tmp_path):
    """SIGINT while Qt's event loop runs: the window closes, its reader is
    disconnected, main() exits with the loop's status and gives the process
    its previous interrupt handling back."""
    code = f"""
        import signal, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from fakes.tactile_sensor import TactileSensor
        from hand.sensor import tactile_array as ta

        sensor = TactileSensor()

        class Connected(ta.TouchViz):
            def __init__(self):
                super().__init__()
                self.cmb.addItem(sensor.port)
                self.toggle_conn()
                assert self.sc.th.isRunning()
                open("connected", "w").close()

        ta.TouchViz = Connected
        try:
            ta.main()
        except SystemExit as e:
            reader = ta.win.sc
            print("exit", e.code, ta.win.isVisible(), reader.run, reader.th.isRunning(), reader.ser.is_open,
                  signal.getsignal(signal.SIGINT) is signal.default_int_handler, signal.set_wakeup_fd(-1))
            raise
    """
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    viewer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=interrupt_as_at_a_terminal)
    try:
        assert wait_until(lambda: (tmp_path / "connected").exists() or viewer.poll() is not None,
                          SUBPROCESS_TIMEOUT), "the window did not connect within the time-out"
        assert viewer.poll() is None, viewer.communicate()[1][-2000:]
        viewer.send_signal(signal.SIGINT)
        out, err = viewer.communicate(timeout=SUBPROCESS_TIMEOUT)
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.communicate()
    assert viewer.returncode == 0, err[-2000:]
    assert out.split() == ["exit", "0", "False", "False", "False", "False", "True", "-1"], err[-2000:]
    assert "Traceback" not in err, err[-2000:]


# ---------------------------------------------------------------------------
# lifetime


def test_window_and_readers_are_freed_with_their_last_reference(app, sensor, no_ports):
    import gc
    import weakref

    window = ta.TouchViz()
    window.cmb.addItem(sensor.port)
    window.toggle_conn()  # connect: a new reader with its worker thread
    assert window.sc.th.isRunning()
    refs = [weakref.ref(window), weakref.ref(window.sc), weakref.ref(window.btn_c)]
    window.toggle_conn()  # disconnect
    window.close()
    del window
    gc.collect()
    app.processEvents()
    assert [ref() for ref in refs] == [None, None, None]


PROGRAM_HEAD = f"""
    import sys
    sys.path.insert(0, {str(os.path.dirname(os.path.abspath(__file__)))!r})
    from PySide6 import QtWidgets
    from fakes.tactile_sensor import TactileSensor
    from hand.sensor import tactile_array as ta

    app = QtWidgets.QApplication([])
    sensor = TactileSensor()
"""


@pytest.mark.parametrize("program", [
    # A host program that ends while its reader is connected.
    """
    reader = ta.CH340()
    assert reader.connect(sensor.port)
    sensor.send_frame([1.0] * 12)
    """,
    # One that closes a connected window and ends, the window still referenced.
    """
    window = ta.TouchViz()
    window.show()
    window.cmb.addItem(sensor.port)
    window.toggle_conn()
    assert window.sc.th.isRunning()
    window.close()
    """,
], ids=["connected-reader", "closed-window"])
def test_a_program_that_ends_with_a_reader_started_exits_cleanly(program):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    code = textwrap.dedent(PROGRAM_HEAD) + textwrap.dedent(program)
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=SUBPROCESS_TIMEOUT, env=env)
        assert done.returncode == 0, done.stderr[-2000:]
        assert "QThread" not in done.stderr


# Programs that let go of a connected reader, or shut their application down
# with one connected: the reader's thread ends and its port closes at once
# (Qt aborts the process when it destroys a thread that still runs), and the
# program goes on and ends with nothing from Qt.
# A connected reader that has delivered a frame; `port` is its port.
READING = """
        reader = ta.CH340()
        got = []
        reader.packet.connect(got.append)
        assert reader.connect(sensor.port)
        sensor.send_frame([1.0] * 12)
        assert wait_until(lambda: got, pump=app.processEvents)
        port = reader.ser
"""

LET_GO = {
    "returned-right-after-connect": """
        def start():
            reader = ta.CH340()
            assert reader.connect(sensor.port)
            return reader.ser
        port = start()
    """,
    "deleted-right-after-connect": """
        reader = ta.CH340()
        assert reader.connect(sensor.port)
        port = reader.ser
        del reader
    """,
    "deleted-while-reading": READING + """
        del reader
    """,
    # The worker holds the last reference: the host lets go while the worker
    # is inside an emission (a direct slot waiting for the host), so the
    # reader ends in the worker thread, which cannot wait for itself.
    "let-go-inside-the-worker": """
        import threading
        reader = ta.CH340()
        inside, leave = threading.Event(), threading.Event()
        def slot(values):
            inside.set()
            leave.wait(SUBPROCESS_TIMEOUT)
        reader.packet.connect(slot, QtCore.Qt.DirectConnection)
        assert reader.connect(sensor.port)
        sensor.send_frame([1.0] * 12)
        assert inside.wait(SUBPROCESS_TIMEOUT)
        port = reader.ser
        del reader
        leave.set()
    """,
    # A subclass reader (its loop the reader's own) ends as a CH340 does.
    "subclass-deleted-right-after-connect": """
        class Reader(ta.CH340):
            pass
        class Deeper(Reader):
            pass
        reader = Deeper()
        assert reader.connect(sensor.port)
        port = reader.ser
        del reader
    """,
    # QCoreApplication.shutdown destroys every Qt object Python owns, whatever
    # still refers to them; the reader stays usable as a Python object.
    "application-shut-down": READING + """
        app.shutdown()
        assert not port.is_open and reader.th.isFinished()
        reader.disconnect()
    """,
}


@pytest.mark.parametrize("program", sorted(LET_GO))
def test_a_reader_let_go_or_shut_down_with_its_application_stops_and_the_program_goes_on(program):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    code = (child_log_setup() + textwrap.dedent(PROGRAM_HEAD) + textwrap.dedent("""
        from PySide6 import QtCore
        from helpers import SUBPROCESS_TIMEOUT, wait_until
    """) + textwrap.dedent(LET_GO[program]) + textwrap.dedent("""
        assert wait_until(lambda: not port.is_open)
        print("went on")
    """))
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=SUBPROCESS_TIMEOUT, env=env)
        assert (done.returncode, done.stdout, done.stderr) == (0, "went on\n", ""), done.stderr[-2000:]


@pytest.mark.parametrize("before", ["new", "connected"])
def test_a_connect_after_the_application_shut_down_leaves_no_port_open(before):
    """Qt's objects are gone, so connect cannot start a worker: whatever it
    returns, it leaves no descriptor open and the reader as it was."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    code = (child_log_setup() + textwrap.dedent(PROGRAM_HEAD) + textwrap.dedent("""
        import os
        from helpers import wait_until
        reader = ta.CH340()
    """) + textwrap.dedent({"new": "", "connected": READING}[before]) + textwrap.dedent("""
        app.shutdown()
        held = (reader.ser, reader.run, reader.th)
        descriptors = len(os.listdir("/proc/self/fd"))
        try:
            outcome = reader.connect(sensor.port)
        except RuntimeError as error:
            outcome = type(error).__name__
        assert len(os.listdir("/proc/self/fd")) == descriptors, os.listdir("/proc/self/fd")
        assert all(now is then for now, then in zip((reader.ser, reader.run, reader.th), held))
        reader.disconnect()
        print("connect:", outcome)
    """))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT, env=env)
    assert done.returncode == 0 and done.stderr == "", done.stderr[-2000:]
    assert done.stdout.startswith("connect: "), done.stdout


@pytest.mark.parametrize("end", ["connected", "disconnected"])
def test_a_reader_made_after_the_application_shut_down_ends_the_program_cleanly(end):
    """The runtime's teardown collects the reader while it frees the module;
    a host's QObject subclass with a slot changes the order it does so in."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    code = (child_log_setup() + textwrap.dedent(PROGRAM_HEAD) + textwrap.dedent("""
        from PySide6 import QtCore

        class Host(QtCore.QObject):
            @QtCore.Slot()
            def poke(self):
                pass

        app.shutdown()
        reader = ta.CH340()
        assert reader.connect(sensor.port)
    """) + ("reader.disconnect()\n" if end == "disconnected" else "") + 'print("ended")\n')
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=SUBPROCESS_TIMEOUT, env=env)
        assert (done.returncode, done.stdout, done.stderr) == (0, "ended\n", ""), done.stderr[-2000:]


def test_a_program_that_opens_connects_disconnects_and_closes_exits_cleanly():
    code = f"""
        import sys
        sys.path.insert(0, {str(os.path.dirname(os.path.abspath(__file__)))!r})
        from PySide6 import QtWidgets
        from fakes.tactile_sensor import TactileSensor
        from hand.sensor import tactile_array as ta

        app = QtWidgets.QApplication([])
        sensor = TactileSensor()
        window = ta.TouchViz()
        window.show()
        window.cmb.addItem(sensor.port)
        window.toggle_conn()
        sensor.send_frame([1.0] * 12)
        window.toggle_conn()
        window.close()
        del window
        sensor.close()
    """
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=SUBPROCESS_TIMEOUT, env=env)
        assert done.returncode == 0, done.stderr[-2000:]


# ---------------------------------------------------------------------------
# the console program on a real X server


class XDisplay:
    """Just enough of Xlib (through ctypes) to find a mapped top-level window by
    its title and to ask it to close as a window manager's close button does."""

    class _ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class _Event(ctypes.Union):
        pass

    class _Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    _Event._fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]
    _ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    IS_VIEWABLE, CLIENT_MESSAGE = 2, 33

    def __init__(self, name: str):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        p, ul, ptr = ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER
        for function, result, args in [
            ("XOpenDisplay", p, [ctypes.c_char_p]), ("XCloseDisplay", ctypes.c_int, [p]),
            ("XDefaultRootWindow", ul, [p]), ("XInternAtom", ul, [p, ctypes.c_char_p, ctypes.c_int]),
            ("XQueryTree", ctypes.c_int, [p, ul, ptr(ul), ptr(ul), ptr(p), ptr(ctypes.c_uint)]),
            ("XGetWindowProperty", ctypes.c_int, [p, ul, ul, ctypes.c_long, ctypes.c_long, ctypes.c_int, ul,
                                                  ptr(ul), ptr(ctypes.c_int), ptr(ul), ptr(ul), ptr(p)]),
            ("XGetWindowAttributes", ctypes.c_int, [p, ul, p]), ("XSendEvent", ctypes.c_int, [p, ul, ctypes.c_int,
                                                                                               ctypes.c_long, p]),
            ("XFlush", ctypes.c_int, [p]), ("XFree", ctypes.c_int, [p]),
        ]:
            getattr(x, function).restype, getattr(x, function).argtypes = result, args
        # Xlib's default error handler ends the whole process (the test run
        # with it) on any X error, such as a window that the program unmapped
        # and destroyed between two of our requests; ignore errors instead:
        # every request used here has a result that says it failed.
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XSetErrorHandler.argtypes = [self._ERROR_HANDLER]
        self._on_error = self._ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self._on_error)
        self.x = x
        self.display = x.XOpenDisplay(name.encode())
        assert self.display, f"cannot open the X display {name}"

    def close(self):
        self.x.XCloseDisplay(self.display)

    def atom(self, name: str) -> int:
        return self.x.XInternAtom(self.display, name.encode(), 0)

    def _title(self, window: int) -> str:
        kind, size, count, after, data = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(),
                                          ctypes.c_void_p())
        self.x.XGetWindowProperty(self.display, window, self.atom("_NET_WM_NAME"), 0, 1024, 0, 0, ctypes.byref(kind),
                                  ctypes.byref(size), ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
        if not data.value:
            return ""
        title = ctypes.string_at(data.value, count.value).decode("utf-8", "replace")
        self.x.XFree(data)
        return title

    def shown_windows(self, title: str) -> list:
        """The viewable top-level windows with this title."""
        root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
        self.x.XQueryTree(self.display, self.x.XDefaultRootWindow(self.display), ctypes.byref(root),
                          ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
        windows = list(ctypes.cast(children, ctypes.POINTER(ctypes.c_ulong))[:count.value]) if children.value else []
        if children.value:
            self.x.XFree(children)
        found = []
        for window in windows:
            attributes = self._Attributes()
            if (self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes))
                    and attributes.map_state == self.IS_VIEWABLE and self._title(window) == title):
                found.append(window)
        return found

    def ask_to_close(self, window: int) -> None:
        event = self._Event()
        event.xclient.type = self.CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self.atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        assert self.x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.x.XFlush(self.display)


@pytest.mark.parametrize("end", ["close-button", "ctrl-c"])
def test_the_console_program_shows_its_window_on_an_x_server_and_ends_when_it_is_closed(x_server, end):
    program = os.path.join(sysconfig.get_path("scripts"), "hand-tactile-array")
    assert os.access(program, os.X_OK), f"{program} is not installed"
    env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = x_server
    viewer = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=interrupt_as_at_a_terminal)
    display = XDisplay(x_server)
    try:
        shown = []

        def window_shown_or_program_ended():
            shown[:] = display.shown_windows("触觉可视化")
            return bool(shown) or viewer.poll() is not None

        assert wait_until(window_shown_or_program_ended, SUBPROCESS_TIMEOUT), "no window within the time-out"
        assert viewer.poll() is None, viewer.communicate()[1][-2000:]
        assert len(shown) == 1
        if end == "close-button":
            display.ask_to_close(shown[0])
        else:
            viewer.send_signal(signal.SIGINT)
        out, err = viewer.communicate(timeout=SUBPROCESS_TIMEOUT)
    finally:
        display.close()
        if viewer.poll() is None:
            viewer.kill()
            viewer.communicate()
    assert viewer.returncode == 0, err[-2000:]
    assert "Traceback" not in err and "QThread" not in err, err[-2000:]


def test_a_window_fed_200_lines_a_second_leaves_its_event_loop_free(x_server):
    """Drawing every line filled the event loop under software OpenGL: a host's
    100 ms timer ran 0 to 7 times in 3 s, not 30. The window draws the newest line at
    a display rate instead, and still shows the last one soon after the
    stream stops (figures: benchmarks/bench_tactile_window.py)."""
    env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = x_server
    done = subprocess.run([sys.executable, "-m", "fakes.tactile_stream", "200", "3"], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT, env=env, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    assert result["sent"] == 600 and result["draws"] > 0, result
    assert result["ticks"] >= 10, result  # about 30 on an idle machine
    assert result["lag"] is not None and result["lag"] < 0.5, result
