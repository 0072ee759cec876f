"""Tavu hand Motors for tests.

`RecordingMotor` starts marked connected, without a port and without workers:
every frame handed to ``_send_raw`` while it is connected is kept, as bytes,
in ``sent``; once a test marks it disconnected, ``_send_raw`` refuses as the
real link does. Nothing runs its queued commands unless the test does.

`connected_motor(port, ...)` is a real Motor connected to a fake board's
port for the length of a ``with`` block.

`StopDuringPut` is a command queue whose next put, once armed, first lets a
watchdog thread ask for an emergency stop.

`open_far_end(stack, link)` puts a fake board or SLCAN adapter at the far end
of a link of each kind in `LINKS`.
"""
import contextlib
import queue
import threading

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


class StopDuringPut(queue.Queue):
    """A command queue whose next put, once armed (`watchdog` set to a callable), first runs the
    watchdog in a thread of its own and waits for it: a stop it asks for finds the queue's gate
    held by the submitting thread."""

    def __init__(self):
        super().__init__()
        self.watchdog = None

    def put(self, item, block=True, timeout=None):
        if self.watchdog:
            thread, self.watchdog = threading.Thread(target=self.watchdog), None
            thread.start()
            thread.join()
        super().put(item, block, timeout)


@contextlib.contextmanager
def connected_motor(port, **options):
    """A Motor connected to `port`, disconnected afterwards."""
    motor = Motor(port, **options)
    assert motor.connect()
    try:
        yield motor
    finally:
        motor.disconnect()


# The kinds of link a Motor drives: a serial line, or an SLCAN adapter through
# either engine.
LINKS = ("serial", "SLCAN, in-process engine", "SLCAN, native engine")


def open_far_end(stack, link):
    """(options, frames) for a link of the kind `link` (one of LINKS): the
    Motor keyword arguments, port included, that reach a fake board or SLCAN
    adapter entered on `stack` (a contextlib.ExitStack), and frames() listing
    the 20-byte frames it has received, in order; frames(timed=True) pairs
    each with the time.monotonic() it arrived at (the clock every process of
    the machine shares). The native engine must be importable
    (hand.can_utils.slcan.slcan_engine_binding)."""
    if "SLCAN" not in link:
        from fakes.motor_board import MotorBoard
        board = stack.enter_context(MotorBoard())
        return {"port": board.port}, lambda timed=False: [(f.raw, f.time) if timed else f.raw
                                                          for f in board.frames]
    from fakes.slcan_adapter import SlcanAdapter
    adapter = stack.enter_context(SlcanAdapter())

    def frames(timed=False):   # b7F0B: CAN FD with bit-rate switch, id 0x7F0, 20 bytes
        return [(bytes.fromhex(line[5:]), t) if timed else bytes.fromhex(line[5:])
                for line, t in adapter.timed_frames() if line.startswith("b7F0B")]

    return {"port": adapter.port, "use_slcan": True, "slcan_tty_baudrate": 115200,
            "slcan_backend": "native" if "native" in link else "python"}, frames
