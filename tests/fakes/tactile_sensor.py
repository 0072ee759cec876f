"""A fake four-point tactile sensor on a pseudo-terminal.

The viewer's reader opens ``sensor.port`` through pyserial like the real
sensor's USB serial line. The sensor writes text lines of twelve
comma-separated numbers ended by a line feed, or any raw bytes a test wants to
see the reader cope with. The reader never writes to the sensor; what arrives
at the far end anyway is drained and kept in ``received``.

What it does not simulate: the line speed (115200 baud is accepted and
ignored, a pseudo-terminal is as fast as its reader), a sensor that streams on
its own (a test sends each line), and unplugging while open (``close`` ends
the far end, which the reader sees as the end of its input).

Typical use::

    with TactileSensor() as sensor:
        reader.connect(sensor.port)
        sensor.send_frame(range(1, 13))
"""
from __future__ import annotations

import os
import select
import threading
import tty


def frame_line(values, *, line_end: bytes = b"\n") -> bytes:
    """One sensor line: the values joined by commas, as the sensor prints them."""
    return ",".join(str(v) for v in values).encode("ascii") + line_end


class TactileSensor:
    """The far end of a pseudo-terminal playing the sensor."""

    def __init__(self):
        self._master, slave = os.openpty()
        tty.setraw(slave)
        self.port = os.ttyname(slave)
        # The near end stays open here too, so the line does not hang up
        # between the reader's connections.
        self._slave = slave
        self.received = bytearray()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._drain = threading.Thread(target=self._drain_loop, name="tactile-sensor", daemon=True)
        self._drain.start()

    def _drain_loop(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError:
                return
            with self._lock:
                self.received += data

    def send(self, data: bytes) -> None:
        """Writes raw bytes to the line, all of them."""
        view = memoryview(data)
        while view:
            written = os.write(self._master, view)
            view = view[written:]

    def send_frame(self, values, *, line_end: bytes = b"\n") -> None:
        """Writes one well-formed line of the given values."""
        self.send(frame_line(values, line_end=line_end))

    def close(self) -> None:
        self._stop.set()
        self._drain.join(timeout=1.0)
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
