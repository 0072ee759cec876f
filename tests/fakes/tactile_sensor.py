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

from fakes.pty_device import PtyDevice


def frame_line(values, *, line_end: bytes = b"\n") -> bytes:
    """One sensor line: the values joined by commas, as the sensor prints them."""
    return ",".join(str(v) for v in values).encode("ascii") + line_end


class TactileSensor(PtyDevice):
    """The far end of a pseudo-terminal playing the sensor."""

    def __init__(self):
        super().__init__("tactile-sensor")
        self._start()

    def send_frame(self, values, *, line_end: bytes = b"\n") -> None:
        """Writes one well-formed line of the given values."""
        self.send(frame_line(values, line_end=line_end))

    def _take(self) -> list:
        # The sensor answers nothing: what arrives is only kept in `received`.
        self._pending.clear()
        return []

    def _act(self, taken: list) -> None:
        pass
