"""Frames a legacy SLCAN adapter puts on a paced bus, and connect time, per engine.

Bus share: an adapter that acknowledges nothing (the fake's "silent" dialect:
free-text version reply, 64-frame transmit queue drained at the bus's pace) in
front of a 125 kbit/s bus (CAN FD frames switch to 2 Mbit/s) that stuffs bits
as a real one does. Each engine, with default options, sends a burst as fast
as send_frame returns; printed are the frames per second that reached the bus
against the bus's capacity for those frames, stuff bits counted (goal: 90 % or
more), and the frames the adapter dropped (goal: 0). All-zero payloads carry
the most stuff bits; the counting payloads few.

Wire-time cost: the kernel's count of a frame's bits (stuff bits included),
built here with g++ from benchmarks/slcan_wire_time_bench.cpp, in ns per frame
against the frame's own time on the fastest bus the engines set (1 Mbit/s,
8 Mbit/s data phase) and against the fake adapter's plain-Python bit-by-bit
count of the same frame.

Connect: wall-clock time of connect() with default options against each
adapter dialect.

Run from the repository root with the package importable:
    python benchmarks/bench_slcan_pacing.py
"""
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from fakes.slcan_adapter import SlcanAdapter, frame_bits, frame_line, wire_time  # noqa: E402
from hand.can_utils.slcan.slcan import SLCAN  # noqa: E402
from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine  # noqa: E402

ENGINES = {"in-process": SLCAN, "native": SLCANEngine}
BUS_BITRATE = 125000
DATA_BITRATE = 2000000
BURST = 2000
CONNECT_ROUNDS = 5
ROOT = pathlib.Path(__file__).resolve().parent.parent
# name, CAN FD, payload
PAYLOADS = [
    ("classic 8 B zeros", False, [0] * 8),
    ("classic 8 B count", False, list(range(8))),
    ("CAN FD 64 B zeros", True, [0] * 64),
    ("CAN FD 20 B count", True, list(range(20))),
]


def bus_share(engine_class, fd, payload):
    data_bitrate = DATA_BITRATE if fd else None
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


def wire_time_cost():
    with tempfile.TemporaryDirectory() as workdir:
        exe = os.path.join(workdir, "slcan_wire_time_bench")
        subprocess.run(["g++", "-std=c++20", "-O2", "-I" + str(ROOT / "src" / "kernels"), "-o", exe,
                        str(ROOT / "benchmarks" / "slcan_wire_time_bench.cpp"),
                        str(ROOT / "src" / "kernels" / "slcan" / "line.cpp")], check=True)
        out = subprocess.run([exe, "200000"], check=True, capture_output=True, text=True).stdout
    lines = {"classic-0B": frame_line(0x123, b""), "classic-8B-zeros": frame_line(0x123, bytes(8)),
             "fd-64B-zeros": frame_line(0x123, bytes(64), brs=True)}
    print("wire-time count per frame (kernel) against the frame's time at 1 Mbit/s / 8 Mbit/s")
    for row in out.splitlines():
        name, cost, frame_ns = row.split()
        cost, frame_ns = float(cost), int(frame_ns)
        text = f"  {name:18s}: {cost:6.1f} ns of {frame_ns / 1000:6.1f} us ({cost / frame_ns * 100:5.2f} %)"
        if name in lines:
            rounds = 200
            python = min(timeit.repeat(lambda: frame_bits.__wrapped__(lines[name]), number=rounds, repeat=3))
            text += f", plain Python {python / rounds * 1e9 / cost:5.0f}x slower"
        print(text)


def main():
    wire_time_cost()
    print(f"legacy adapter, {BURST}-frame burst, {BUS_BITRATE // 1000} kbit/s bus that stuffs"
          f" (CAN FD data phase {DATA_BITRATE // 1000000} Mbit/s)")
    for kind, fd, payload in PAYLOADS:
        for name, engine_class in ENGINES.items():
            rate, capacity, count, dropped = bus_share(engine_class, fd, payload)
            print(f"  {kind}, {name:10s}: {rate:7.0f} frames/s on the bus of {capacity:7.0f}"
                  f" ({rate / capacity * 100:5.1f} %), {count}/{BURST} on the bus, {dropped} dropped")
    print(f"connect time with default options, median of {CONNECT_ROUNDS}")
    for dialect in ("feedback", "silent", "cr"):
        for name, engine_class in ENGINES.items():
            print(f"  {dialect:8s} adapter, {name:10s}: {connect_time(engine_class, dialect) * 1000:7.1f} ms")


if __name__ == "__main__":
    main()
