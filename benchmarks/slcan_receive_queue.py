"""The two SLCAN engines' receive queues, measured against a fake adapter.

Backlog drain: the adapter sends a burst of frame lines, the engine queues
them, then the host takes them with receive_frame as fast as it can; printed
as frames per second for each engine and the in-process engine's ratio to the
native one. Connect: wall-clock time of connect() with default options
against each adapter dialect. Idle CPU: a connected engine with no traffic and
one host thread blocked in receive_frame(), as a share of one core.

Run from the repository root: python benchmarks/slcan_receive_queue.py
"""
import pathlib
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from fakes.slcan_adapter import SlcanAdapter, frame_line  # noqa: E402
from hand.can_utils.slcan.slcan import SLCAN  # noqa: E402
from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine  # noqa: E402

BURST = 20000
IDLE_SECONDS = 3.0
ENGINES = {"in-process": SLCAN, "native": SLCANEngine}


def drain_rate(engine_class):
    with SlcanAdapter() as adapter:
        engine = engine_class(adapter.port, enable_feedback=False)
        engine.connect()
        try:
            line = (frame_line(0x7F1, bytes(range(20)), brs=True) + "\r").encode()
            adapter.send(line * BURST)
            first = engine.receive_frame(5.0)  # the burst is arriving
            time.sleep(2.0)  # let the engine queue the rest
            start = time.perf_counter()
            count = 1 if first is not None else 0
            while count < BURST and engine.receive_frame(1.0) is not None:
                count += 1
            elapsed = time.perf_counter() - start
        finally:
            engine.disconnect()
    return count / elapsed, count


def connect_time(engine_class, dialect):
    with SlcanAdapter(dialect=dialect) as adapter:
        engine = engine_class(adapter.port, arbitration_bitrate=1000000)
        start = time.perf_counter()
        engine.connect()
        elapsed = time.perf_counter() - start
        engine.disconnect()
    return elapsed


def idle_cpu(engine_class):
    with SlcanAdapter() as adapter:
        engine = engine_class(adapter.port, enable_feedback=False)
        engine.connect()
        waiter = threading.Thread(target=engine.receive_frame, daemon=True)
        waiter.start()
        time.sleep(0.5)
        cpu, wall = time.process_time(), time.perf_counter()
        time.sleep(IDLE_SECONDS)
        share = (time.process_time() - cpu) / (time.perf_counter() - wall)
        engine.disconnect()
        waiter.join(2.0)
    # The fake adapter's own reader thread idles in select() with a 50 ms time-out.
    return share


def main():
    rates = {}
    for name, engine_class in ENGINES.items():
        rate, count = drain_rate(engine_class)
        rates[name] = rate
        print(f"backlog drain, {name:10s}: {rate:10.0f} frames/s ({count} frames)")
    print(f"backlog drain, in-process / native: {rates['in-process'] / rates['native']:.2f}")
    for dialect in ("feedback", "silent", "cr"):
        for name, engine_class in ENGINES.items():
            print(f"connect, {dialect:8s} adapter, {name:10s}: {connect_time(engine_class, dialect) * 1000:7.1f} ms")
    for name, engine_class in ENGINES.items():
        print(f"idle CPU, {name:10s}: {idle_cpu(engine_class) * 100:.3f} % of a core (fake adapter included)")


if __name__ == "__main__":
    main()
