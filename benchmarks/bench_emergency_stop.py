"""Time from emergency_stop() to the disable-all broadcast on the wire.

A Motor with send_interval 3 ms writes to a pseudo-terminal whose far end is
read by a separate process, which timestamps every 20-byte frame (so the
reader does not compete for this process's GIL; both use the same monotonic
clock). Each trial connects, queues a number of angle commands, lets the send
worker get going, calls emergency_stop() and measures until the broadcast
(head 55 B1) is read. Printed per queue length: the median and worst latency
over the trials, the frames that reached the wire between the call and the
broadcast, and how long the queue in front would have taken to send.

Run: PYTHONPATH=build/<dir>/stage python3 benchmarks/bench_emergency_stop.py
"""
import os
import statistics
import subprocess
import sys
import textwrap
import time
import tty

from hand.tavuhand.motor import Motor

INTERVAL = 0.003
TRIALS = 15
QUEUES = (0, 300)

# Timestamps every frame until the line stays quiet for 0.3 s; prints
# "time first-two-bytes" per frame.
READER = textwrap.dedent("""
    import os, select, sys, time
    fd = int(sys.argv[1])
    buf, out = b"", []
    while select.select([fd], [], [], 0.3)[0]:
        chunk = os.read(fd, 4096)
        now = time.perf_counter()
        buf += chunk
        while len(buf) >= 20:
            out.append(f"{now!r} {buf[:2].hex()}")
            buf = buf[20:]
    print("\\n".join(out))
""")


def trial(queued):
    master, slave = os.openpty()
    tty.setraw(slave)
    reader = subprocess.Popen([sys.executable, "-c", READER, str(master)],
                              pass_fds=[master], stdout=subprocess.PIPE, text=True)
    motor = Motor(os.ttyname(slave), send_interval=INTERVAL)
    assert motor.connect()
    motor.set_motor_angle(1, 0.0)   # the reader starts timing at the first frame
    for i in range(queued):
        motor.set_motor_angle(1, i / 1000)
    time.sleep(0.03)                 # the worker is now in the middle of the queue
    called = time.perf_counter()
    motor.emergency_stop()
    out, _ = reader.communicate(timeout=60)
    motor.disconnect()
    os.close(master)
    os.close(slave)
    frames = [(float(t), head) for t, head in (line.split() for line in out.splitlines())]
    stop_time = next(t for t, head in frames if head == "55b1")
    between = sum(1 for t, head in frames if called < t < stop_time)
    return (stop_time - called) * 1000, between


def main():
    print(f"send_interval {INTERVAL * 1000:.1f} ms, {TRIALS} trials per queue length")
    for queued in QUEUES:
        results = [trial(queued) for _ in range(TRIALS)]
        latencies = sorted(r[0] for r in results)
        frames = max(r[1] for r in results)
        print(f"{queued:4d} queued: call to broadcast median {statistics.median(latencies):6.2f} ms, "
              f"worst {latencies[-1]:6.2f} ms; at most {frames} frame(s) before it "
              f"(the queue alone would take {queued * INTERVAL * 1000:.0f} ms)")


if __name__ == "__main__":
    main()
