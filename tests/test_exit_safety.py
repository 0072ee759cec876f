"""Interpreter exit while threads still run: the host program's own daemon
threads inside waiting SDK calls, and the tactile viewer's readers still
connected. Every case must end the process with status 0."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import hand
from helpers import SUBPROCESS_TIMEOUT, child_log_setup

RUNS = 3
TESTS = Path(__file__).resolve().parent
# The child imports the same package as this process, whatever the working
# directory it runs in (a relative PYTHONPATH would miss it there).
PACKAGE_ROOT = Path(hand.__file__).resolve().parent.parent

# Shared prologue: spin(call) starts daemon threads that call `call` over and
# over and returns once each has made its first call.
PROLOGUE = """
import sys, threading
sys.path[:0] = [{root!r}, {tests!r}]

def spin(call, threads=2):
    started = threading.Semaphore(0)
    def run():
        started.release()
        while True:
            try:
                call()
            except Exception:
                pass
    for _ in range(threads):
        threading.Thread(target=run, daemon=True).start()
    for _ in range(threads):
        started.acquire(timeout=10)
"""

CASES = {
    "motor_get_response": """
        from hand.tavuhand.motor import Motor
        m = Motor("/nonexistent")
        spin(lambda: m.get_response(0.001))
        spin(lambda: m.get_response(30))
    """,
    "motor_set_motor_angle": """
        from hand.tavuhand.motor import Motor
        m = Motor("/nonexistent")
        spin(lambda: m.set_motor_angle(1, 10.0))
    """,
    "motor_connected_reads": """
        from fakes.motor_board import MotorBoard
        from hand.tavuhand.motor import Motor
        board = MotorBoard()
        m = Motor(board.port, send_interval=0.0005)
        assert m.connect()
        spin(lambda: m.get_motor_status(1, True, 30))
        spin(lambda: m.set_motor_angle(1, 10.0))
        spin(lambda: m._precise_sleep(0.0005))
        spin(lambda: m.get_all_motors_angle_speed_current(use_broadcast=True, total_timeout=30))
    """,
    "can_bridge_python_slcan": """
        from fakes.slcan_adapter import SlcanAdapter
        from hand.can_utils.can_bridge import CAN_BOX_TYPE, CANBridge
        adapter = SlcanAdapter()
        bridge = CANBridge(box_type=CAN_BOX_TYPE.SLCAN, channel=adapter.port, slcan_backend="python",
                           enable_feedback=False)
        bridge.connect()
        spin(lambda: bridge.send([[1, 2, 3]], ids=[0x123]))
        spin(lambda: bridge.receive(timeout=0.01))
        spin(lambda: adapter.send_frame(0x12, b"ab"), threads=1)
    """,
    "tavu_hand_waits": """
        import math
        from hand.tavuhand.tavu_hand import TavuHand
        h = TavuHand(port="/nonexistent")
        spin(lambda: h.perform_gesture(None, 1.0, math.inf))
        spin(lambda: h.get_motor_angle(1, True, 0.01))
    """,
    "log_hub": """
        from hand.log_hub import get_logger
        log = get_logger("exit_case")
        spin(lambda: log.info("a line from a host thread"), threads=4)
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_interpreter_exit_with_host_threads_inside_waiting_calls(case, tmp_path):
    script = (PROLOGUE.format(root=str(PACKAGE_ROOT), tests=str(TESTS)) + child_log_setup()
              + textwrap.dedent(CASES[case]))
    for _ in range(RUNS):
        done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path,
                              capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
        assert done.returncode == 0, (case, done.returncode, done.stderr[-2000:])


def test_interrupt_in_an_exit_step_still_runs_the_others_and_closes_the_package(tmp_path):
    """Ctrl-C during interpreter exit: the step that raised it is reported, the
    other modules' steps still run, and host threads inside SDK calls do not
    stop the process from ending cleanly."""
    script = PROLOGUE.format(root=str(PACKAGE_ROOT), tests=str(TESTS)) + child_log_setup() + textwrap.dedent("""
        import hand
        from hand.tavuhand.motor import Motor
        m = Motor("/nonexistent")
        spin(lambda: m.get_response(30))
        def interrupt():
            raise KeyboardInterrupt
        # Steps run last added first: the file is written after the interrupt.
        hand._exit_steps.insert(0, lambda: open("step_ran", "w").close())
        hand._exit_steps.append(interrupt)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path,
                          capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "KeyboardInterrupt" in done.stderr
    assert (tmp_path / "step_ran").exists(), done.stderr[-2000:]


# A host program that loads the SDK before PySide6 and ends with a tactile
# reader still connected, or a viewer window whose reader is: Qt's binding
# destroys the Qt objects Python owns at exit, the readers' threads among
# them, which must have ended by then.
QT_PROGRAM = """
import sys
sys.path[:0] = [{root!r}, {tests!r}]
import {first}
from PySide6 import QtWidgets
from fakes.tactile_sensor import TactileSensor
from hand.sensor import tactile_array as ta
sensor = TactileSensor()
"""

# A window on screen whose reader is connected and has had a frame.
QT_WINDOW = """
        from PySide6 import QtTest
        app = QtWidgets.QApplication([])
        window = ta.TouchViz()
        window.show()
        assert QtTest.QTest.qWaitForWindowExposed(window, 60000)
        window.cmb.addItem(sensor.port)
        window.toggle_conn()
        assert window.sc.th.isRunning()
        sensor.send_frame([1.0] * 12)
        app.processEvents()
"""

QT_ENDS = {
    "reader": """
        app = QtWidgets.QApplication([])
        reader = ta.CH340()
        assert reader.connect(sensor.port)
        sensor.send_frame([1.0] * 12)
    """,
    "reader-without-application": """
        reader = ta.CH340()
        assert reader.connect(sensor.port)
        sensor.send_frame([1.0] * 12)
    """,
    "window": QT_WINDOW,
    # QCoreApplication.shutdown destroys every Qt object Python owns at once,
    # the window and its reader among them, while the reader is connected.
    "window-shut-down": QT_WINDOW + """
        app.shutdown()
    """,
}


@pytest.mark.parametrize("first, end", [
    ("hand.log_hub", "reader"),
    ("hand.tavuhand.motor", "reader"),
    ("hand.log_hub", "reader-without-application"),
    ("hand.log_hub", "window"),
    ("hand.tavuhand.motor", "window"),
    ("hand.log_hub", "window-shut-down"),
])
def test_exit_with_a_tactile_reader_connected_when_the_sdk_was_loaded_before_qt(first, end, tmp_path, request):
    script = (child_log_setup() + QT_PROGRAM.format(root=str(PACKAGE_ROOT), tests=str(TESTS), first=first)
              + textwrap.dedent(QT_ENDS[end]))
    env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY")}
    if end.startswith("window"):
        env["DISPLAY"] = request.getfixturevalue("x_server")  # GL views need a real X server
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    for _ in range(RUNS):
        done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
        assert (done.returncode, done.stderr) == (0, ""), done.stderr[-2000:]
