"""Pacing of the motor bus send worker, and the cost of an idle link.

1. Pacing: a Motor with send_interval 3 ms sends a stream of single-frame
   commands to a pseudo-terminal while a host thread spins in pure Python.
   A separate process reads the far end of the terminal and timestamps each
   20-byte frame, so the reader itself does not compete for this process's
   GIL. Printed: median and 99th percentile of the gaps between frames and
   their distance from 3 ms, with and without the spinning thread.
2. Idle cost: a connected Motor without traffic; the CPU time of its two
   worker threads over 5 s, as a share of one core.

Run: PYTHONPATH=build/<dir>/stage python3 benchmarks/bench_motor_pacing.py
"""
import os
import statistics
import subprocess
import sys
import textwrap
import threading
import time
import tty

from hand.tavuhand.motor import Command, CommandType, Motor

INTERVAL = 0.003
FRAMES = 400

# Reads frames until `count` arrived or the line stayed quiet for 2 s.
READER = textwrap.dedent("""
    import os, select, sys, time
    fd, count = int(sys.argv[1]), int(sys.argv[2])
    buf, stamps = b"", []
    while len(stamps) < count and select.select([fd], [], [], 2.0)[0]:
        chunk = os.read(fd, 4096)
        now = time.perf_counter()
        buf += chunk
        while len(buf) >= 20:
            buf = buf[20:]
            stamps.append(now)
    print(" ".join(repr(t) for t in stamps))
""")


def spin(stop):
    x = 0
    while not stop.is_set():
        x += 1


def measure_pacing(with_spinner):
    master, slave = os.openpty()
    tty.setraw(slave)
    reader = subprocess.Popen([sys.executable, "-c", READER, str(master), str(FRAMES)],
                              pass_fds=[master], stdout=subprocess.PIPE, text=True)
    motor = Motor(os.ttyname(slave), send_interval=INTERVAL)
    frame = motor._build_frame(0xF0, b"\x01\x00\x00")
    # A subclass-free way to get single-frame commands: the jog executor sends one frame.
    motor._execute_jog_motor = lambda command: motor._send_raw(frame)
    assert motor.connect()
    stop = threading.Event()
    spinner = threading.Thread(target=spin, args=(stop,), daemon=True)
    if with_spinner:
        spinner.start()
    for i in range(FRAMES):
        motor.command_queue.put(Command(f"jog_motor_{i}", CommandType.JOG_MOTOR, {}, time.time()))
    out, _ = reader.communicate(timeout=60)
    stop.set()
    motor.disconnect()
    os.close(master)
    os.close(slave)
    stamps = [float(t) for t in out.split()]
    gaps = sorted((b - a) * 1000 for a, b in zip(stamps, stamps[1:]))
    return statistics.median(gaps), gaps[int(len(gaps) * 0.99) - 1]


def thread_cpu_seconds(native_id):
    with open(f"/proc/self/task/{native_id}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def measure_idle(seconds=5.0):
    master, slave = os.openpty()
    tty.setraw(slave)
    motor = Motor(os.ttyname(slave))
    assert motor.connect()
    ids = [motor.send_thread.native_id, motor.receive_thread.native_id]
    time.sleep(0.2)
    before = [thread_cpu_seconds(i) for i in ids]
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    after = [thread_cpu_seconds(i) for i in ids]
    motor.disconnect()
    os.close(master)
    os.close(slave)
    return sum(after) - sum(before), elapsed


def main():
    for spinner in (False, True):
        median, p99 = measure_pacing(spinner)
        label = "with a spinning host thread" if spinner else "quiet host"
        print(f"pacing, {label}: median gap {median:.3f} ms (off by {median - INTERVAL * 1000:+.3f} ms), "
              f"99th percentile {p99:.3f} ms (off by {p99 - INTERVAL * 1000:+.3f} ms); "
              f"target: median within 0.2 ms, p99 within 1 ms of {INTERVAL * 1000:.0f} ms")
    print(f"  (the interpreter's switch interval is {sys.getswitchinterval() * 1000:.0f} ms: a thread that "
          f"gives up the GIL while another spins in Python waits that long to get it back)")
    cpu, elapsed = measure_idle()
    print(f"idle connected Motor: workers used {cpu * 1000:.1f} ms of CPU in {elapsed:.1f} s "
          f"= {100 * cpu / elapsed:.2f} % of one core (target < 2 %)")


if __name__ == "__main__":
    main()
