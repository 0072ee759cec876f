"""A shown viewer window fed by a sensor that streams at a fixed line rate,
with a host's 100 ms timer in the same program.

Run as a program in a display (an X server, as a desktop gives one):

    python -m fakes.tactile_stream RATE SECONDS      (from tests/)

It connects the window to the fake sensor, waits for the zero calibration,
streams RATE lines a second for SECONDS seconds from a thread of its own,
then waits for the window to show the last line. It prints one JSON object:
`sent` (lines streamed), `draws` (draws of the views while streaming),
`ticks` (ticks of the host's timer while streaming), `lag` (seconds from the
last line sent to the first draw that shows it; None if none did within
`LAG_DEADLINE`).

A draw is counted where the window hands its surface new heights, the last
step of a draw; the line shown is read from the first time curve, which each
streamed line sets to a new value.
"""
from __future__ import annotations

import json
import sys
import threading
import time

from PySide6 import QtCore, QtWidgets

from fakes.tactile_sensor import TactileSensor
from hand.sensor import tactile_array as ta

LAG_DEADLINE = 20.0
HOST_TIMER_MS = 100


def line(k: int) -> list:
    """Streamed line k: point 1 pressed (a dent on the surface), its x force
    -k, so that the first curve shows k once the line is drawn."""
    return [-float(k), 3.0, -40.0 - k % 5] + [0.0] * 9


def run(rate: float, seconds: float) -> dict:
    app = QtWidgets.QApplication([])
    sensor = TactileSensor()
    window = ta.TouchViz()
    window.show()
    draws = []  # (time, value on the first curve)
    set_surface = window.surf_item.setData

    def counted(*args, **kwargs):
        y = window.curves[0].getData()[1]
        draws.append((time.monotonic(), None if y is None else float(y[-1])))
        return set_surface(*args, **kwargs)

    window.surf_item.setData = counted
    ticks = []
    timer = QtCore.QTimer()
    timer.timeout.connect(lambda: ticks.append(time.monotonic()))
    timer.start(HOST_TIMER_MS)

    stream = {"start": None, "stop": None, "sent": 0}

    def feed():
        for _ in range(10):
            sensor.send_frame([0.0] * 12)
        deadline = time.monotonic() + LAG_DEADLINE
        while window._zero_baseline is None and time.monotonic() < deadline:
            time.sleep(0.01)
        start = stream["start"] = time.monotonic()
        count = int(rate * seconds)
        for k in range(1, count + 1):
            due = start + k / rate
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            sensor.send_frame(line(k))
        stream["sent"] = count
        stream["stop"] = time.monotonic()

    result = {}

    def watch():
        stop = stream["stop"]
        if stop is None:
            return
        last = float(stream["sent"])
        shown = [t for t, value in draws if value == last]
        if shown or time.monotonic() > stop + LAG_DEADLINE:
            start = stream["start"]
            result.update(sent=stream["sent"], draws=sum(start <= t <= stop for t, _ in draws),
                          ticks=sum(start <= t <= stop for t in ticks),
                          lag=shown[0] - stop if shown else None)
            window.close()
            app.quit()

    watcher = QtCore.QTimer()
    watcher.timeout.connect(watch)
    watcher.start(10)
    window.cmb.clear()  # the machine's own ports, if any
    window.cmb.addItem(sensor.port)
    window.toggle_conn()
    assert window.sc.ser is not None and window.sc.ser.is_open
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    app.exec()
    feeder.join(LAG_DEADLINE)
    sensor.close()
    return result


if __name__ == "__main__":
    print(json.dumps(run(float(sys.argv[1]), float(sys.argv[2]))))
