"""CPU cost of an idle SLCAN receive on the main thread, and its Ctrl-C reaction.

On the main thread every SLCAN client (the in-process SLCAN, the native
engine's SLCANEngine, CANBridge over either) waits in slices and runs Python's
signal handlers between them, so that Ctrl-C ends the wait. Each slice wakes
the main thread; this script measures what those wake-ups cost while nothing
arrives, and how soon a Ctrl-C ends the wait.

The fake adapter (tests/fakes/slcan_adapter.py) runs in a child process, so
that its reader thread's CPU is not counted: this process holds only the
client and its own receive thread. Per client, connected, each figure the
median of ROUNDS runs of IDLE_SECONDS:

* asleep: the main thread in time.sleep(), the client idle. What the client's
  receive thread costs on its own, the floor of the figures below;
* receive(None): a receive without time-out on the main thread, ended by one
  frame that the adapter sends IDLE_SECONDS after the call began (the frame's
  own handling is a one-off, a few microseconds of the total);
* receive(2 s): a receive with a time-out of IDLE_SECONDS, nothing arriving.

Each is printed as milliseconds of process CPU (time.process_time) per second
of waiting; "main" is the main thread's share alone (time.thread_time), the
part that the slices cost. Then the Ctrl-C reaction: SIGINT to the main
thread at a random moment of a receive(None), PRESSES times; the median and
the longest time from the signal to the KeyboardInterrupt.

What one wake-up of a thread costs differs widely between machines (a virtual
machine's timers cost far more than bare metal's), so the script first prints
the CPU of one wake-up of a bare time.sleep() loop here: an idle wait costs
about its wake-ups per second times that.

Run from the repository root: python benchmarks/slcan_idle_wait.py
"""
import logging
import pathlib
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from hand.can_utils import can_bridge  # noqa: E402
from hand.can_utils.can_bridge import CANBridge  # noqa: E402
from hand.can_utils.slcan import slcan, slcan_engine_binding  # noqa: E402
from hand.can_utils.slcan.slcan import SLCAN  # noqa: E402
from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine  # noqa: E402

IDLE_SECONDS = 2.0
ROUNDS = 3
PRESSES = 10

# The adapter's process: prints the port, then sends one frame for every line
# it reads from stdin, that line's number of seconds after reading it.
ADAPTER = """
import sys, time
sys.path.insert(0, sys.argv[1])
from fakes.slcan_adapter import SlcanAdapter
with SlcanAdapter() as adapter:
    print(adapter.port, flush=True)
    for line in sys.stdin:
        time.sleep(float(line))
        adapter.send_frame(0x100, [1])
"""


class Adapter:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", ADAPTER, str(TESTS)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = self.process.stdout.readline().strip()

    def frame_after(self, seconds):
        self.process.stdin.write(f"{seconds}\n")
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


def open_client(kind, port):
    """A connected client: (receive(timeout), close())."""
    if kind in ("SLCAN", "SLCANEngine"):
        engine = (SLCAN if kind == "SLCAN" else SLCANEngine)(port)
        engine.connect()
        return engine.receive_frame, engine.disconnect
    bridge = CANBridge(channel=port, slcan_backend=kind.split("-")[1])
    bridge.connect()
    return bridge.receive, bridge.close


def cpu_per_second(wait):
    """Milliseconds of process and of main-thread CPU per second of wait()."""
    process, thread, wall = time.process_time(), time.thread_time(), time.perf_counter()
    wait()
    wall = time.perf_counter() - wall
    return ((time.process_time() - process) * 1e3 / wall, (time.thread_time() - thread) * 1e3 / wall)


def idle_costs(adapter, receive):
    def forever():
        adapter.frame_after(IDLE_SECONDS)
        assert receive(None) is not None

    waits = {
        "asleep": lambda: time.sleep(IDLE_SECONDS),
        "receive(None)": forever,
        "receive(2 s)": lambda: receive(IDLE_SECONDS),
    }
    costs = {}
    for name, wait in waits.items():
        runs = [cpu_per_second(wait) for _ in range(ROUNDS)]
        costs[name] = tuple(statistics.median(run[i] for run in runs) for i in range(2))
    return costs


def ctrl_c_reaction(receive):
    """Seconds from SIGINT to KeyboardInterrupt, one per press."""
    main = threading.main_thread().ident
    pressed = []

    def press():
        pressed.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)

    lateness = []
    for _ in range(PRESSES):
        timer = threading.Timer(0.2 + random.random() * 0.3, press)
        timer.start()
        try:
            receive(None)
        except KeyboardInterrupt:
            lateness.append(time.monotonic() - pressed[-1])
        finally:
            timer.join()
    return lateness


def wake_up_cost():
    """Seconds of CPU that one wake-up of a bare time.sleep(0.01) loop costs."""
    count = 100
    cpu = time.process_time()
    for _ in range(count):
        time.sleep(0.01)
    return (time.process_time() - cpu) / count


def main():
    for module in (slcan, slcan_engine_binding, can_bridge):
        module.logger.setLevel(logging.WARNING)  # no connect and disconnect lines
    print(f"one wake-up of a bare time.sleep() loop: {wake_up_cost() * 1e6:.0f} us of CPU")
    adapter = Adapter()
    try:
        print(f"idle wait of {IDLE_SECONDS:.0f} s on the main thread, ms of CPU per s "
              f"(process / main thread), median of {ROUNDS}:")
        for kind in ("SLCAN", "SLCANEngine", "CANBridge-python", "CANBridge-native"):
            receive, close = open_client(kind, adapter.port)
            try:
                costs = idle_costs(adapter, receive)
                lateness = ctrl_c_reaction(receive)
            finally:
                close()
            shown = "   ".join(f"{name} {process:6.3f} / {thread:6.3f}" for name, (process, thread) in costs.items())
            print(f"  {kind:17s} {shown}")
            print(f"  {'':17s} Ctrl-C to KeyboardInterrupt over {len(lateness)} presses: median "
                  f"{statistics.median(lateness) * 1e3:.1f} ms, longest {max(lateness) * 1e3:.1f} ms")
    finally:
        adapter.close()


if __name__ == "__main__":
    main()
