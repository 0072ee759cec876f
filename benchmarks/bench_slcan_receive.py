"""SLCAN receive through a pseudo-terminal: both engines beside a plain-Python reader.

Streamed receive: a writer process pushes CAN FD frame lines (20 bytes, bit-rate
switch) into the master side of a pseudo-terminal as fast as the terminal takes
them; the reader on the other side takes every frame:

* plain Python: pyserial read(in_waiting), split on CR, each line parsed into a
  tuple (identifier, DLC code, payload bytes);
* SLCANEngine (the native engine through its binding): receive_frame();
* SLCAN (the in-process engine): receive_frame().

Each reader runs ROUNDS times in the same run; the median frames/s and the
ratios to the plain-Python reader are printed. Backlog drain: a burst queued
before the host takes it, then taken as fast as receive_frame returns. Idle
CPU: a connected engine with no traffic and a host thread blocked in
receive_frame(), as a share of one core.

Run from the repository root: python benchmarks/bench_slcan_receive.py
"""
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time
import tty

import serial

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from fakes.slcan_adapter import SlcanAdapter, frame_line  # noqa: E402
from hand.can_utils.slcan.slcan import SLCAN  # noqa: E402
from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine  # noqa: E402

FRAMES = 100_000
ROUNDS = 5
BURST = 20_000
IDLE_SECONDS = 2.0
LINE = (frame_line(0x7F1, bytes(range(20)), brs=True) + "\r").encode()

# The writer: everything at once into the master side; it blocks while the
# terminal is full, so the reader sets the pace.
WRITER = """
import os, sys
fd, count = int(sys.argv[1]), int(sys.argv[2])
data = memoryview(sys.stdin.buffer.read() * count)
while data:
    data = data[os.write(fd, data):]
"""


class Terminal:
    """A pseudo-terminal pair in raw mode; readers open `path`."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def stream(self, count):
        """Starts the writer of `count` lines; returns its process."""
        writer = subprocess.Popen([sys.executable, "-c", WRITER, str(self.master), str(count)],
                                  stdin=subprocess.PIPE, pass_fds=[self.master])
        writer.stdin.write(LINE)
        writer.stdin.close()
        return writer

    def drain(self):
        """Drops what the engines wrote towards the adapter (commands)."""
        os.set_blocking(self.master, False)
        try:
            while os.read(self.master, 65536):
                pass
        except BlockingIOError:
            pass
        os.set_blocking(self.master, True)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def parse_line(line):
    """The plain-Python reader's parse of a CAN FD frame line with an 11-bit id."""
    dlc = int(line[4:5], 16)
    return int(line[1:4], 16), dlc, bytes.fromhex(line[5:].decode())


def plain_python(terminal, count):
    port = serial.Serial(terminal.path, 115200, timeout=1.0)
    try:
        writer = terminal.stream(count)
        start = time.perf_counter()
        frames = 0
        pending = b""
        while frames < count:
            data = port.read(port.in_waiting or 1)
            if not data:
                break
            *lines, pending = (pending + data).split(b"\r")
            for line in lines:
                if line:
                    parse_line(line)
                    frames += 1
        elapsed = time.perf_counter() - start
        writer.wait()
    finally:
        port.close()
    return frames / elapsed


def engine_reader(engine_class):
    def run(terminal, count):
        engine = engine_class(terminal.path, enable_feedback=False)
        engine.connect()
        try:
            terminal.drain()
            writer = terminal.stream(count)
            start = time.perf_counter()
            frames = 0
            receive = engine.receive_frame
            while frames < count and receive(1.0) is not None:
                frames += 1
            elapsed = time.perf_counter() - start
            writer.wait()
        finally:
            engine.disconnect()
        return frames / elapsed
    return run


READERS = {
    "plain Python": plain_python,
    "SLCANEngine": engine_reader(SLCANEngine),
    "SLCAN": engine_reader(SLCAN),
}


def streamed():
    terminal = Terminal()
    rates = {name: [] for name in READERS}
    try:
        for _ in range(ROUNDS):
            for name, reader in READERS.items():
                rates[name].append(reader(terminal, FRAMES))
                terminal.drain()
    finally:
        terminal.close()
    medians = {name: statistics.median(values) for name, values in rates.items()}
    base = medians["plain Python"]
    print(f"streamed receive through a pty, {FRAMES} CAN FD frames of 20 bytes, median of {ROUNDS}:")
    for name, rate in medians.items():
        print(f"  {name:13s} {rate:10.0f} frames/s   {rate / base:5.2f} x plain Python")


def drain_rate(engine_class):
    with SlcanAdapter() as adapter:
        engine = engine_class(adapter.port, enable_feedback=False)
        engine.connect()
        try:
            adapter.send(LINE * BURST)
            first = engine.receive_frame(5.0)  # the burst is arriving
            time.sleep(2.0)  # let the engine queue the rest
            start = time.perf_counter()
            count = 1 if first is not None else 0
            while count < BURST and engine.receive_frame(1.0) is not None:
                count += 1
            elapsed = time.perf_counter() - start
        finally:
            engine.disconnect()
    return count / elapsed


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
    return share


def main():
    streamed()
    engines = {"SLCANEngine": SLCANEngine, "SLCAN": SLCAN}
    for name, engine_class in engines.items():
        print(f"backlog drain, {name:11s}: {drain_rate(engine_class):10.0f} frames/s ({BURST} frames queued)")
    for name, engine_class in engines.items():
        # the fake adapter's own reader thread is included
        print(f"idle CPU, {name:11s}: {idle_cpu(engine_class) * 100:.3f} % of a core")


if __name__ == "__main__":
    main()
