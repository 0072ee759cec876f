"""Tavu hand Motors for tests.

`RecordingMotor` starts marked connected, without a port and without workers:
every frame handed to ``_send_raw`` while it is connected is kept, as bytes,
in ``sent``; once a test marks it disconnected, ``_send_raw`` refuses as the
real link does. Nothing runs its queued commands unless the test does.

`connected_motor(port, ...)` is a real Motor connected to a fake board's
port for the length of a ``with`` block.
"""
import contextlib

from hand.tavuhand.motor import Motor


class RecordingMotor(Motor):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.sent = []
        self.connected = True

    def _send_raw(self, frame):
        if not self.connected:
            return super()._send_raw(frame)
        self.sent.append(bytes(frame))


@contextlib.contextmanager
def connected_motor(port, **options):
    """A Motor connected to `port`, disconnected afterwards."""
    motor = Motor(port, **options)
    assert motor.connect()
    try:
        yield motor
    finally:
        motor.disconnect()
