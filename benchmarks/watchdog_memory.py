"""Memory and stop rhythm while a watchdog stops beside a stream of moves.

A Motor (default send interval) is connected to a far end: the fake motor board
on a serial line, or the fake SLCAN adapter through the in-process or the
native engine. The far end runs in a child process (the test suite's fakes),
so that the frames it records neither grow this process's memory nor compete
for its GIL; both processes share the monotonic clock.

For --seconds (10 by default) a watchdog thread calls emergency_stop() every
0.5 ms while the main thread submits a move every 1 ms and takes every
response waiting (get_response(0)). Printed at 1 s steps: the moves
submitted, the stops accepted, the responses taken, what waits on the command
and response queues, the resident set size and, with --traced, the memory
traced by tracemalloc (current and peak), and at the end the three lines of
this script whose calls hold the most memory traced since the first step.
Flat figures mean nothing piles up.
Then, from the far end: how many disable-all broadcasts arrived while the
watchdog ran, and the median and the largest gap between two of them.

Run: python3 benchmarks/watchdog_memory.py [--link serial|slcan-python|slcan-native]
     [--seconds 10] [--traced]
(with the package importable: the project's .venv, or PYTHONPATH=build/<dir>/stage)
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time
import tracemalloc

from hand.tavuhand.motor import Motor

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
LINKS = {"serial": "serial", "slcan-python": "SLCAN, in-process engine",
         "slcan-native": "SLCAN, native engine"}
DISABLE_ALL = bytes.fromhex("55 B1" + " 02" * 15 + " 00 E6 60")

# The far end: prints the Motor options that reach it, then, once its standard
# input closes, the arrival times of the disable-all broadcasts it received.
FAR_END = f"""
import contextlib, json, sys
sys.path.insert(0, {str(TESTS)!r})
from fakes.tavu_motor import open_far_end
DISABLE_ALL = {DISABLE_ALL!r}
with contextlib.ExitStack() as stack:
    options, frames = open_far_end(stack, sys.argv[1])
    print(json.dumps(options), flush=True)
    sys.stdin.read()
    timed = frames(timed=True)
    print(json.dumps({{"broadcasts": [t for f, t in timed if f == DISABLE_ALL],
                      "frames": len(timed)}}), flush=True)
"""


def rss_mib():
    """This process's resident set size, in MiB (Linux)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--link", choices=LINKS, default="serial")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--traced", action="store_true", help="also trace memory with tracemalloc")
    args = parser.parse_args()

    far_end = subprocess.Popen([sys.executable, "-c", FAR_END, LINKS[args.link]],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    options = json.loads(far_end.stdout.readline())
    if args.traced:
        tracemalloc.start()
    motor = Motor(**options)
    assert motor.connect(), "the far end did not answer"

    done = threading.Event()
    counts = {"stops": 0, "refused": 0}

    def watchdog():
        while not done.is_set():
            try:
                motor.emergency_stop()
                counts["stops"] += 1
            except RuntimeError:
                counts["refused"] += 1
            time.sleep(0.0005)

    print(f"link {args.link}, send interval {motor.send_interval * 1000:g} ms, "
          f"{args.seconds:g} s of a stop every 0.5 ms beside a move every 1 ms")
    print(f"{'s':>4} {'moves':>7} {'stops':>7} {'answers':>8} {'cmd q':>6} {'resp q':>6} "
          f"{'RSS MiB':>8}" + (f" {'traced MiB':>10} {'peak MiB':>9}" if args.traced else ""))
    thread = threading.Thread(target=watchdog, daemon=True)
    began = time.monotonic()
    thread.start()
    moves = answers = 0
    first = None
    next_report = began + 1.0
    angles = 0
    while (now := time.monotonic()) < began + args.seconds:
        motor.set_motor_angle(1, (angles % 100) / 100)
        angles += 1
        moves += 1
        while motor.get_response(0) is not None:
            answers += 1
        if now >= next_report:
            next_report += 1.0
            line = (f"{now - began:4.0f} {moves:7d} {counts['stops']:7d} {answers:8d} "
                    f"{motor.command_queue.qsize():6d} {motor.response_queue.qsize():6d} "
                    f"{rss_mib():8.1f}")
            if args.traced:
                current, peak = tracemalloc.get_traced_memory()
                line += f" {current / 2 ** 20:10.2f} {peak / 2 ** 20:9.2f}"
                first = first or tracemalloc.take_snapshot()
            print(line, flush=True)
        time.sleep(0.001)
    ended = time.monotonic()
    if args.traced and first is not None:
        grown = tracemalloc.take_snapshot().compare_to(first, "lineno")
        for stat in grown[:3]:
            print(f"  held since the first step: {stat.size_diff / 1024:+.0f} KiB "
                  f"({stat.count_diff:+d} blocks) at {stat.traceback}")
    done.set()
    thread.join(5)
    motor.disconnect()
    while motor.get_response(0) is not None:
        answers += 1
    print(f"after disconnect(): {answers} responses taken in all, {counts['refused']} stops refused")

    time.sleep(0.3)   # the far end reads what is still on its way
    out, _ = far_end.communicate(input="", timeout=60)
    seen = json.loads(out.splitlines()[-1])
    during = [t for t in seen["broadcasts"] if began <= t <= ended + 0.05]
    gaps = [(b - a) * 1000 for a, b in zip(during, during[1:])]
    print(f"far end: {seen['frames']} frames, {len(seen['broadcasts'])} disable-all broadcasts, "
          f"{len(during)} while the watchdog ran")
    if gaps:
        print(f"gap between two broadcasts: median {statistics.median(gaps):.2f} ms, "
              f"max {max(gaps):.2f} ms")


if __name__ == "__main__":
    main()
