"""Time from emergency_stop() to the disable-all broadcast on the wire.

A Motor writes to a pseudo-terminal whose far end is read by a separate
process, which timestamps every 20-byte frame (so the reader does not compete
for this process's GIL; both use the same monotonic clock).

Behind a queue: with send_interval 3 ms, each trial connects, queues a number
of angle commands, lets the send worker get going, calls emergency_stop() and
measures until the broadcast (head 55 B1) is read. Printed per queue length:
the median and worst latency over the trials, the frames that reached the wire
between the call and the broadcast, and how long the queue in front would
have taken to send.

Followed at once by the end: per send interval, a move is put on the wire (the
worker is then in its pause after it) and emergency_stop() is followed at once
by disconnect(), or is a program's last act (a child interpreter that ends
right after the call). Printed: the median and worst time from the call to the
broadcast on the wire, and from the call to disconnect()'s return or to the
child's end.

Then the link's end on each kind of link (a serial line to the fake motor
board; an SLCAN adapter, played by the test suite's fake, through the
in-process and the native engine), 5 trials each: how long disconnect() takes
with nothing pending, and with a stop requested inside a 1.5 s pause after a
move; how long after emergency_stop() from a second thread, 0.2 s into
disconnect(), the broadcast reaches the far end (seen by a thread polling it
every millisecond) and when disconnect() returns; and how long a program that
ends with a Motor still connected takes from its last statement to its exit.
Over SLCAN also the same stop 0.3 s into disconnect() with a send interval of
0.5 s. Last, a watchdog thread that calls emergency_stop() every 0.5 ms,
then disconnect() while it keeps calling: how many stops were accepted, how
many broadcasts went out, how many stops failed, and how long disconnect()
took.

With a slow console (a logging handler that takes a fixed time a record), over
the serial line: a second stop asked for as soon as a first one's broadcast is
on the wire waits for the first stop's log lines (0.4 s a record, at INFO and
at DEBUG); a stop during a status walk (0.2 s a record) waits for no line of
the walk. Last, disconnect() with the send worker stuck in the response
queue's lock (left taken) and a stop pending.

Run: PYTHONPATH=build/<dir>/stage python3 benchmarks/bench_emergency_stop.py
"""
import contextlib
import logging
import os
import pathlib
import statistics
import subprocess
import sys
import textwrap
import threading
import time
import tty

import hand.tavuhand.motor as motor_module
from hand.tavuhand.motor import Motor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from fakes.tavu_motor import LINKS, open_far_end  # noqa: E402

INTERVAL = 0.003
TRIALS = 15
QUEUES = (0, 300)

# Timestamps every frame until the line stays quiet for argv[2] seconds;
# prints "time first-two-bytes" per frame.
READER = textwrap.dedent("""
    import os, select, sys, time
    fd = int(sys.argv[1])
    buf, out = b"", []
    while select.select([fd], [], [], float(sys.argv[2]))[0]:
        chunk = os.read(fd, 4096)
        now = time.perf_counter()
        buf += chunk
        while len(buf) >= 20:
            out.append(f"{now!r} {buf[:2].hex()}")
            buf = buf[20:]
    print("\\n".join(out))
""")


def open_wire(quiet):
    """A raw pseudo-terminal and the reader process timestamping its far end,
    which ends once the line stays quiet for `quiet` seconds."""
    master, slave = os.openpty()
    tty.setraw(slave)
    reader = subprocess.Popen([sys.executable, "-c", READER, str(master), str(quiet)],
                              pass_fds=[master], stdout=subprocess.PIPE, text=True)
    return master, slave, reader


def frames_read(reader):
    """(time, first two bytes in hex) of every frame the reader saw."""
    out, _ = reader.communicate(timeout=60)
    return [(float(t), head) for t, head in (line.split() for line in out.splitlines())]


def stop_time(frames):
    return next(t for t, head in frames if head == "55b1")


def spread(values):
    """Median and worst of `values`."""
    return statistics.median(values), max(values)


def trial(queued):
    master, slave, reader = open_wire(0.3)
    motor = Motor(os.ttyname(slave), send_interval=INTERVAL)
    assert motor.connect()
    motor.set_motor_angle(1, 0.0)   # the reader starts timing at the first frame
    for i in range(queued):
        motor.set_motor_angle(1, i / 1000)
    time.sleep(0.03)                 # the worker is now in the middle of the queue
    called = time.perf_counter()
    motor.emergency_stop()
    frames = frames_read(reader)
    motor.disconnect()
    os.close(master)
    os.close(slave)
    stop = stop_time(frames)
    between = sum(1 for t, head in frames if called < t < stop)
    return (stop - called) * 1000, between


END_INTERVALS = (0.003, 0.05, 0.5, 1.5, 3.0)
END_TRIALS = 5
# Longer than the longest pause before the stop: the reader waits for it.
END_QUIET = 1.5

# A program whose last act is the stop: prints the clock at the call.
STOP_AND_END = textwrap.dedent("""
    import sys, time
    from hand.tavuhand.motor import Motor
    motor = Motor(sys.argv[1], send_interval=float(sys.argv[2]))
    assert motor.connect()
    motor.set_motor_angle(1, 0.1)
    motor.set_motor_angle(1, 0.2)
    time.sleep(0.02)                 # the first move is on the wire, the worker pauses after it
    print(time.perf_counter(), flush=True)
    motor.emergency_stop()
""")


def trial_then_disconnect(interval):
    master, slave, reader = open_wire(END_QUIET)
    motor = Motor(os.ttyname(slave), send_interval=interval)
    assert motor.connect()
    motor.set_motor_angle(1, 0.1)
    motor.set_motor_angle(1, 0.2)
    time.sleep(0.02)
    called = time.perf_counter()
    motor.emergency_stop()
    motor.disconnect()
    returned = time.perf_counter()
    stop = stop_time(frames_read(reader))
    os.close(master)
    os.close(slave)
    return (stop - called) * 1000, (returned - called) * 1000


def trial_then_exit(interval):
    master, slave, reader = open_wire(END_QUIET)
    child = subprocess.Popen([sys.executable, "-c", STOP_AND_END, os.ttyname(slave), str(interval)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out, _ = child.communicate(timeout=60)
    ended = time.perf_counter()
    called = float(out.split()[0])
    stop = stop_time(frames_read(reader))
    os.close(master)
    os.close(slave)
    return (stop - called) * 1000, (ended - called) * 1000


LINK_TRIALS = 5
DISABLE_ALL_HEAD = b"\x55\xb1"


def connected_over(stack, link, **options):
    link_options, frames = open_far_end(stack, link)
    motor = Motor(**link_options, **options)
    assert motor.connect()
    return motor, frames


def wait_for(condition, timeout=10.0):
    deadline = time.perf_counter() + timeout
    while not condition():
        assert time.perf_counter() < deadline, "the far end saw nothing"
        time.sleep(0.001)


def disconnect_idle(link):
    with contextlib.ExitStack() as stack:
        motor, _ = connected_over(stack, link)
        time.sleep(0.05)
        start = time.perf_counter()
        motor.disconnect()
        return (time.perf_counter() - start) * 1000


def disconnect_with_a_stop_pending(link):
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, link, send_interval=1.5)
        motor.set_motor_angle(1, 0.1)
        motor.set_motor_angle(1, 0.2)
        wait_for(lambda: len(frames()) == 1)      # the worker pauses 1.5 s after it
        motor.emergency_stop()
        start = time.perf_counter()
        motor.disconnect()
        return (time.perf_counter() - start) * 1000


def stop_during_disconnect(link, delay=0.2, **options):
    """(call to broadcast at the far end, call to disconnect()'s return) in ms."""
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, link, **options)
        ending = threading.Thread(target=motor.disconnect)
        ending.start()
        time.sleep(delay)
        called = time.perf_counter()
        try:
            motor.emergency_stop()
        except RuntimeError:
            ending.join()
            return None                            # the link had already closed
        wait_for(lambda: any(f[:2] == DISABLE_ALL_HEAD for f in frames()))
        seen = time.perf_counter()
        ending.join()
        return (seen - called) * 1000, (time.perf_counter() - called) * 1000


# The send intervals of the watchdog's runs: the default, and longer pauses, where
# each broadcast disconnect() waits for shows.
WATCHDOG_INTERVALS = (0.003, 0.02, 0.1, 0.3, 0.5)


def watchdog_flood(link, accepted_before_disconnect=3000, send_interval=0.003):
    """A thread calls emergency_stop() every 0.5 ms; once it has had
    `accepted_before_disconnect` accepted, disconnect() comes while it keeps
    calling. (stops accepted, broadcasts on the wire, stops that failed,
    disconnect() in ms)."""
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, link, send_interval=send_interval)
        accepted, refused = [], threading.Event()

        def watchdog():
            while not refused.is_set():
                try:
                    motor.emergency_stop()
                    accepted.append(time.perf_counter())
                except RuntimeError:
                    refused.set()
                time.sleep(0.0005)

        thread = threading.Thread(target=watchdog)
        thread.start()
        wait_for(lambda: len(accepted) >= accepted_before_disconnect, 60)
        start = time.perf_counter()
        motor.disconnect()
        took = (time.perf_counter() - start) * 1000
        thread.join()
        failed = 0
        while (response := motor.get_response(0)) is not None:
            failed += str(response.data.get("command_id")).startswith("emergency_stop")
        time.sleep(0.2)                            # the far end reads the last frames
        broadcasts = [f for f in frames() if f[:2] == DISABLE_ALL_HEAD]
        return len(accepted), len(broadcasts), failed, took


# A program that ends with its Motor connected: prints the clock at its last statement.
END_CONNECTED = textwrap.dedent("""
    import sys, time
    from hand.tavuhand.motor import Motor
    motor = Motor(**eval(sys.argv[1]))
    assert motor.connect()
    time.sleep(0.05)
    print(time.perf_counter(), flush=True)
""")


def exit_connected(link):
    with contextlib.ExitStack() as stack:
        options, _ = open_far_end(stack, link)
        child = subprocess.run([sys.executable, "-c", END_CONNECTED, repr(options)],
                               capture_output=True, text=True, timeout=60)
        ended = time.perf_counter()
        assert child.returncode == 0, child.stderr[-2000:]
        return (ended - float(child.stdout.split()[0])) * 1000


def print_link_ends():
    print(f"the link's end per link, {LINK_TRIALS} trials each (median / worst, ms)")
    for link in LINKS:
        idle = spread([disconnect_idle(link) for _ in range(LINK_TRIALS)])
        pending = spread([disconnect_with_a_stop_pending(link) for _ in range(LINK_TRIALS)])
        during = [r for r in (stop_during_disconnect(link) for _ in range(LINK_TRIALS)) if r]
        end = spread([exit_connected(link) for _ in range(LINK_TRIALS)])
        print(f"  {link}:")
        print(f"    disconnect(), nothing pending:             {idle[0]:7.1f} / {idle[1]:7.1f}")
        print(f"    disconnect(), a stop pending, 1.5 s pause: {pending[0]:7.1f} / {pending[1]:7.1f}")
        if during:
            wire, back = spread([r[0] for r in during]), spread([r[1] for r in during])
            print(f"    stop 0.2 s into disconnect() ({len(during)} accepted): call to far end "
                  f"{wire[0]:6.1f} / {wire[1]:6.1f}, call to return {back[0]:7.1f} / {back[1]:7.1f}")
        else:
            print("    stop 0.2 s into disconnect(): refused every time (the link had closed)")
        print(f"    program end with the Motor connected:      {end[0]:7.1f} / {end[1]:7.1f}")
        if "SLCAN" in link:
            late = [stop_during_disconnect(link, 0.3, send_interval=0.5) for _ in range(LINK_TRIALS)]
            wire, back = spread([r[0] for r in late]), spread([r[1] for r in late])
            print(f"    stop 0.3 s into disconnect(), send_interval 0.5 s: call to far end "
                  f"{wire[0]:6.1f} / {wire[1]:6.1f}, call to return {back[0]:7.1f} / {back[1]:7.1f}")
        for interval in WATCHDOG_INTERVALS:
            accepted, broadcasts, failed, took = watchdog_flood(link, send_interval=interval)
            print(f"    watchdog every 0.5 ms, then disconnect(), send_interval {interval * 1000:.0f} ms: "
                  f"{accepted} stops accepted, {broadcasts} broadcasts, {failed} failed; "
                  f"disconnect() {took:.1f}")


class SlowConsole(logging.Handler):
    def __init__(self, pause):
        super().__init__(logging.DEBUG)
        self.pause = pause

    def emit(self, record):
        time.sleep(self.pause)


@contextlib.contextmanager
def slow_console(pause, level):
    console, before = SlowConsole(pause), motor_module.logger.level
    motor_module.logger.addHandler(console)
    motor_module.logger.setLevel(level)
    try:
        yield
    finally:
        motor_module.logger.removeHandler(console)
        motor_module.logger.setLevel(before)


def broadcasts(frames):
    return sum(f[:2] == DISABLE_ALL_HEAD for f in frames())


def stop_behind_a_stops_lines(level):
    """ms from a second emergency_stop(), asked for once the first one's broadcast is on the
    wire, to its own broadcast, with a console that takes 0.4 s a record."""
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, "serial", send_interval=0.01)
        stack.callback(motor.disconnect)
        stack.enter_context(slow_console(0.4, level))
        motor.emergency_stop()
        wait_for(lambda: broadcasts(frames) == 1)
        called = time.perf_counter()
        motor.emergency_stop()
        wait_for(lambda: broadcasts(frames) == 2)
        return (time.perf_counter() - called) * 1000


def stop_during_a_status_walk():
    """ms from emergency_stop(), during get_all_motor_status()'s walk, to the broadcast, with a
    console that takes 0.2 s a record."""
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, "serial", send_interval=0.01)
        stack.callback(motor.disconnect)
        stack.enter_context(slow_console(0.2, logging.INFO))
        motor.get_all_motor_status(timeout=0)
        wait_for(lambda: len(frames()) >= 2)
        called = time.perf_counter()
        motor.emergency_stop()
        wait_for(lambda: broadcasts(frames) == 1)
        return (time.perf_counter() - called) * 1000


def disconnect_beside_a_stuck_worker():
    """ms disconnect() takes with the send worker stuck taking its next command (the command
    queue's lock left taken) and a stop pending; and whether the stop reached the wire."""
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, "serial", send_interval=0.01)
        lock = motor.command_queue.mutex
        lock.acquire()
        time.sleep(0.3)                          # the worker waits on the lock now
        motor.emergency_stop()
        start = time.perf_counter()
        motor.disconnect()
        took = (time.perf_counter() - start) * 1000
        wait_for(lambda: broadcasts(frames) == 1)
        lock.release()
        return took


def print_slow_consoles():
    print(f"slow consoles and a stuck send worker, serial line, {LINK_TRIALS} trials each "
          "(median / worst, ms)")
    for level in (logging.INFO, logging.DEBUG):
        behind = spread([stop_behind_a_stops_lines(level) for _ in range(LINK_TRIALS)])
        print(f"  a stop behind an earlier stop's lines, 0.4 s a record, "
              f"{logging.getLevelName(level)}: {behind[0]:7.1f} / {behind[1]:7.1f}")
    walk = spread([stop_during_a_status_walk() for _ in range(LINK_TRIALS)])
    print(f"  a stop during a status walk, 0.2 s a record:        {walk[0]:7.1f} / {walk[1]:7.1f}")
    stuck = spread([disconnect_beside_a_stuck_worker() for _ in range(LINK_TRIALS)])
    print(f"  disconnect() beside a stuck worker, a stop pending:  {stuck[0]:7.1f} / {stuck[1]:7.1f}")


def main():
    print(f"send_interval {INTERVAL * 1000:.1f} ms, {TRIALS} trials per queue length")
    for queued in QUEUES:
        results = [trial(queued) for _ in range(TRIALS)]
        median, worst = spread([r[0] for r in results])
        frames = max(r[1] for r in results)
        print(f"{queued:4d} queued: call to broadcast median {median:6.2f} ms, worst {worst:6.2f} ms; "
              f"at most {frames} frame(s) before it "
              f"(the queue alone would take {queued * INTERVAL * 1000:.0f} ms)")
    print(f"emergency_stop() followed at once by the end, {END_TRIALS} trials each")
    for label, trial_of, until in (("then disconnect()", trial_then_disconnect, "return"),
                                   ("then the program ends", trial_then_exit, "exit")):
        for interval in END_INTERVALS:
            results = [trial_of(interval) for _ in range(END_TRIALS)]
            stop, end = spread([r[0] for r in results]), spread([r[1] for r in results])
            print(f"  {label:22s} send_interval {interval * 1000:6.0f} ms: call to broadcast "
                  f"median {stop[0]:6.1f} ms, worst {stop[1]:6.1f} ms; call to {until} "
                  f"median {end[0]:6.1f} ms, worst {end[1]:6.1f} ms")
    print_link_ends()
    print_slow_consoles()


if __name__ == "__main__":
    main()
