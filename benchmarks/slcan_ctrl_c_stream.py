"""Frames lost to Ctrl-C while an SLCAN client reads a stream.

A program reads with receive(1.0) in a loop on the main thread, catches
KeyboardInterrupt and keeps reading, while the adapter streams frames and
Ctrl-Cs come (SIGINT from another process, as a terminal sends it), unrelated
to the frames' timing: 20 frames a second and a Ctrl-C every 0.3 s, or with
the argument "storm" 1 000 frames a second and a Ctrl-C every millisecond.

The in-process engine (and CANBridge over it) runs the signal handlers before
it takes a frame off its queue, so the Ctrl-C comes out with the frame still
queued for the next receive; only a Ctrl-C that lands in the moments between
that look and the call's return (or in the loop's own lines) still costs a
frame. The native engine's C interface takes a frame in the same call that
waits for it: when a wait ends on a frame with a Ctrl-C pending, the frame is
the result of a call that the Ctrl-C ends as it returns, and Python drops it.
With 90 ms slices and a frame every 50 ms, nearly every Ctrl-C meets a frame
that way.

The fake adapter (tests/fakes/slcan_adapter.py) runs in a child process, so
that its threads do not share this process's runtime. Per client: the
KeyboardInterrupts caught (Ctrl-Cs that come while one is still pending make
one), the frames streamed, received, lost and received out of order or twice,
and the frames lost per Ctrl-C caught.

Run from the repository root: python benchmarks/slcan_ctrl_c_stream.py [storm]
"""
import logging
import os
import pathlib
import subprocess
import sys
import time

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from hand.can_utils import can_bridge  # noqa: E402
from hand.can_utils.can_bridge import CANBridge  # noqa: E402
from hand.can_utils.slcan import slcan, slcan_engine_binding  # noqa: E402
from hand.can_utils.slcan.slcan import SLCAN  # noqa: E402
from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine  # noqa: E402

# (frames a second, seconds between Ctrl-Cs, Ctrl-Cs): the moderate stream,
# and with the argument "storm" a fast stream under a Ctrl-C every millisecond.
MODERATE = (20, 0.3, 30)
STORM = (1000, 0.001, 4000)

# The adapter's process: prints the port, then for every line "count interval"
# read from stdin streams that many frames, numbered in their two data bytes,
# one each interval seconds.
ADAPTER = """
import sys, time
sys.path.insert(0, sys.argv[1])
from fakes.slcan_adapter import SlcanAdapter
with SlcanAdapter() as adapter:
    print(adapter.port, flush=True)
    for line in sys.stdin:
        count, interval = line.split()
        start = time.monotonic()
        for i in range(int(count)):
            time.sleep(max(0.0, start + (i + 1) * float(interval) - time.monotonic()))
            adapter.send_frame(0x100, [i >> 8, i & 0xFF])
"""

# The Ctrl-C's process: SIGINT to the given process, as the terminal sends it
# (at any moment, whoever holds the runtime's lock there), count times, one
# each interval seconds, the first after half an interval.
PRESSER = """
import os, signal, sys, time
pid, interval, count = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
start = time.monotonic() + interval / 2
for k in range(count):
    time.sleep(max(0.0, start + k * interval - time.monotonic()))
    os.kill(pid, signal.SIGINT)
"""


class Adapter:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", ADAPTER, str(TESTS)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = self.process.stdout.readline().strip()

    def stream(self, count, interval):
        self.process.stdin.write(f"{count} {interval}\n")
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


def open_client(kind, port):
    """A connected client: (receive(timeout) as a list of payloads, close())."""
    if kind in ("SLCAN", "SLCANEngine"):
        engine = (SLCAN if kind == "SLCAN" else SLCANEngine)(port)
        engine.connect()

        def receive_one(timeout):
            frame = engine.receive_frame(timeout)
            return [] if frame is None else [frame.data]

        return receive_one, engine.disconnect
    bridge = CANBridge(channel=port, slcan_backend=kind.split("-")[1])
    bridge.connect()

    def receive_list(timeout):
        frames = bridge.receive(timeout)
        return [frame.data for frame in frames or []]

    return receive_list, bridge.close


def run(adapter, receive, frames_per_s, press_interval, presses):
    """(frames streamed, KeyboardInterrupts caught, numbers received in order
    of receipt) for one stream; the Ctrl-Cs end well before the stream."""
    count = int(presses * press_interval * frames_per_s) + frames_per_s
    received, caught = [], 0
    end = time.monotonic() + count / frames_per_s + 2.0

    def read():
        nonlocal caught
        while time.monotonic() < end:
            try:
                for data in receive(1.0):
                    received.append(data[0] << 8 | data[1])
            except KeyboardInterrupt:
                caught += 1

    adapter.stream(count, 1.0 / frames_per_s)
    presser = subprocess.Popen([sys.executable, "-c", PRESSER, str(os.getpid()), str(press_interval), str(presses)])
    # A Ctrl-C can also come out of the loop's own lines, outside the receive:
    # it is caught here and reading goes on.
    while True:
        try:
            read()
            break
        except KeyboardInterrupt:
            caught += 1
    presser.wait(10)
    return count, caught, received


def main():
    frames_per_s, press_interval, presses = STORM if sys.argv[1:] == ["storm"] else MODERATE
    for module in (slcan, slcan_engine_binding, can_bridge):
        module.logger.setLevel(logging.WARNING)  # no connect and disconnect lines
    print(f"{frames_per_s} frames a second, receive(1.0) in a loop on the main thread, "
          f"{presses} Ctrl-Cs {press_interval} s apart caught by the loop:")
    adapter = Adapter()
    try:
        for kind in ("SLCAN", "CANBridge-python", "SLCANEngine", "CANBridge-native"):
            receive, close = open_client(kind, adapter.port)
            try:
                count, caught, received = run(adapter, receive, frames_per_s, press_interval, presses)
            finally:
                close()
            lost = count - len(set(received))
            disorder = len(received) - len(set(received)) + sum(b <= a for a, b in zip(received, received[1:]))
            print(f"  {kind:17s} KeyboardInterrupt caught {caught}; frames streamed {count}, received "
                  f"{len(received)}, lost {lost}, out of order or twice {disorder}; "
                  f"lost per Ctrl-C caught {lost / caught:.3f}")
    finally:
        adapter.close()


if __name__ == "__main__":
    main()
