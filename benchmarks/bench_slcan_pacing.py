"""Frames a legacy SLCAN adapter puts on a paced bus, and connect time, per engine.

Bus share: an adapter that acknowledges nothing (the fake's "silent" dialect:
free-text version reply, 64-frame transmit queue drained at the bus's pace) in
front of a 125 kbit/s bus (CAN FD frames switch to 2 Mbit/s). Each engine,
with default options, sends a burst as fast as send_frame returns; printed are
the frames per second that reached the bus against the bus's capacity for
those frames (goal: 90 % or more) and the frames the adapter dropped (goal: 0).

Connect: wall-clock time of connect() with default options against each
adapter dialect.

Run from the repository root with the package importable:
    python benchmarks/bench_slcan_pacing.py
"""
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from fakes.slcan_adapter import SlcanAdapter, frame_line, wire_time  # noqa: E402
from hand.can_utils.slcan.slcan import SLCAN  # noqa: E402
from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine  # noqa: E402

ENGINES = {"in-process": SLCAN, "native": SLCANEngine}
BUS_BITRATE = 125000
DATA_BITRATE = 2000000
BURST = 1000
CONNECT_ROUNDS = 5


def bus_share(engine_class, fd):
    data_bitrate = DATA_BITRATE if fd else None
    payload = list(range(20)) if fd else list(range(8))
    line = frame_line(0x100, bytes(payload), fd=fd, brs=fd)
    capacity = 1.0 / wire_time(line, BUS_BITRATE, data_bitrate)
    with SlcanAdapter(dialect="silent", bus_bitrate=BUS_BITRATE, data_bitrate=data_bitrate) as adapter:
        engine = engine_class(adapter.port, arbitration_bitrate=BUS_BITRATE, data_bitrate=data_bitrate)
        engine.connect()
        try:
            start = time.perf_counter()
            for _ in range(BURST):
                engine.send_frame(can_id=0x100, data=payload, is_fd=fd, brs=fd)
            on_bus = adapter.wait_for_bus(BURST, timeout=2.0)
            # The first frame starts the bus; the last one's end is when the
            # bus had carried the whole burst.
            elapsed = time.perf_counter() - start
        finally:
            engine.disconnect()
    rate = len(on_bus) / elapsed
    return rate, capacity, len(on_bus), adapter.dropped


def connect_time(engine_class, dialect):
    times = []
    for _ in range(CONNECT_ROUNDS):
        with SlcanAdapter(dialect=dialect) as adapter:
            engine = engine_class(adapter.port, arbitration_bitrate=1000000)
            start = time.perf_counter()
            engine.connect()
            times.append(time.perf_counter() - start)
            engine.disconnect()
    return statistics.median(times)


def main():
    print(f"legacy adapter, {BURST}-frame burst, {BUS_BITRATE // 1000} kbit/s bus"
          f" (CAN FD data phase {DATA_BITRATE // 1000000} Mbit/s)")
    for fd in (False, True):
        kind = "CAN FD 20 B" if fd else "classic 8 B"
        for name, engine_class in ENGINES.items():
            rate, capacity, count, dropped = bus_share(engine_class, fd)
            print(f"  {kind}, {name:10s}: {rate:7.0f} frames/s on the bus of {capacity:7.0f}"
                  f" ({rate / capacity * 100:5.1f} %), {count}/{BURST} on the bus, {dropped} dropped")
    print(f"connect time with default options, median of {CONNECT_ROUNDS}")
    for dialect in ("feedback", "silent", "cr"):
        for name, engine_class in ENGINES.items():
            print(f"  {dialect:8s} adapter, {name:10s}: {connect_time(engine_class, dialect) * 1000:7.1f} ms")


if __name__ == "__main__":
    main()
