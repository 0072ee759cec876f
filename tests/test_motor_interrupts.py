"""Ctrl-C inside the tavu motor's own calls on the main thread: a KeyboardInterrupt, wherever it
lands (a command submission, emergency_stop(), disconnect(), the program's exit step), loses no
accepted stop and no queued command, and still reaches the program.

The interrupt is made certain with a profile hook that raises SIGINT at the main thread's n-th
Python call (of a function written in Python or in C) inside the call under test, for n over the
calls that call makes: by default an even spread of them, more where a round is short than where
it costs an SLCAN link's second-long disconnect() or a child interpreter. HAND_INTERRUPT_SWEEP=all
takes every n; HAND_INTERRUPT_SWEEP=<number> that many, evenly spread (run such sweeps with
`-o timeout=0`: they outlast the suite's time-out per test).
"""
import contextlib
import json
import signal
import subprocess
import sys
import threading
import time

import pytest

from fakes.tavu_motor import LINKS, RecordingMotor, StopDuringPut, open_far_end
from hand.tavuhand.motor import Motor, ResponseType
from helpers import SUBPROCESS_TIMEOUT, InterruptAt, child_log_setup, points, wait_until

DISABLE_ALL = bytes.fromhex("55 B1" + " 02" * 15 + " 00 E6 60")
CANCELLED = "命令已被紧急停止取消"


@pytest.fixture(autouse=True)
def plain_ctrl_c():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture(params=LINKS)
def link(request):
    return request.param


# The frame of each move, as the motor writes it: every move of a round has an angle of its own.
_frames = RecordingMotor()


def move_frame(angle):
    _frames.set_motor_angle(1, angle)
    _frames._execute_command(_frames.command_queue.get_nowait())
    return _frames.sent.pop()


class Round:
    """One round on a connected motor: moves submitted with angles of their own, then the call
    under test. `settled()` is true once every move is accounted for exactly once: its frame
    reached the far end, or it got its ERROR_RESPONSE ("cancelled by the stop"); the move whose
    submission was interrupted may also be missing, never counted twice."""

    def __init__(self, motor, frames):
        self.motor, self.frames = motor, frames
        self.start = len(frames())
        self.moves = {}           # id -> angle
        self.interrupted = None   # (id, angle) of a submission that raised KeyboardInterrupt
        self.errors = []

    def move(self, angle, call=None):
        expected = f"set_motor_angle_{self.motor.command_counter}"
        outcome = (call or InterruptAt()).run(lambda: self.motor.set_motor_angle(1, angle))
        if isinstance(outcome, KeyboardInterrupt):
            self.interrupted = (expected, angle)
        else:
            assert outcome == expected
            self.moves[outcome] = angle
        return outcome

    def _collect(self):
        while (response := self.motor.get_response(0)) is not None:
            if response.type == ResponseType.ERROR_RESPONSE:
                self.errors.append(response.data)

    def tally(self):
        """{move id: times accounted for} and the frames of this round."""
        self._collect()
        sent = self.frames()[self.start:]
        moves = dict(self.moves)
        if self.interrupted:
            moves[self.interrupted[0]] = self.interrupted[1]
        counts = {}
        for command_id, angle in moves.items():
            cancelled = sum(e.get("command_id") == command_id and e.get("error") == CANCELLED
                            for e in self.errors)
            counts[command_id] = sent.count(move_frame(angle)) + cancelled
        return counts, sent

    def settled(self):
        counts, _ = self.tally()
        interrupted = self.interrupted[0] if self.interrupted else None
        return all(c == 1 or (c == 0 and i == interrupted) for i, c in counts.items())

    def check(self, stop_accepted_at=None):
        assert wait_until(self.settled), self.tally()
        counts, _ = self.tally()
        assert all(c <= 1 for c in counts.values()), counts
        assert [e for e in self.errors if e.get("error") != CANCELLED] == []
        if stop_accepted_at is not None:
            assert wait_until(lambda: any(f == DISABLE_ALL and t > stop_accepted_at
                                          for f, t in self.frames(timed=True)))


@contextlib.contextmanager
def connected(link, **options):
    with contextlib.ExitStack() as stack:
        far_options, frames = open_far_end(stack, link)
        motor = Motor(**far_options, **options)
        assert motor.connect()
        try:
            yield motor, frames
        finally:
            motor.disconnect()


def sweep(one_round, spread):
    """one_round(probe) once to count the calls, then at each interrupt point. (A round left
    waiting for ever on a lock that an interrupt kept taken fails by the suite's time-out.)"""
    count = InterruptAt()
    one_round(count)
    assert count.calls > 0
    for n in points(count.calls, spread):
        one_round(InterruptAt(n))


# (a) A move submitted while a watchdog thread's stop comes: the submission settles the stop
# (puts it first and takes the queued moves off) before it lets go of the queue.
def test_a_submission_interrupted_while_it_settles_another_threads_stop_loses_nothing(link):
    with connected(link, send_interval=0.02) as (motor, frames):
        motor.command_queue = StopDuringPut()
        stops = []

        def watchdog():
            stops.append((motor.emergency_stop(), time.monotonic()))

        def one_round(probe):
            stops.clear()
            round_ = Round(motor, frames)
            for i in range(3):
                round_.move(0.05 * i)
            motor.command_queue.watchdog = watchdog
            round_.move(0.3, probe)
            assert probe.fired == (round_.interrupted is not None)
            if not stops:              # interrupted before its put: the watchdog never came
                assert round_.interrupted
                motor.command_queue.watchdog = None
            assert len(stops) <= 1 and all(stop.startswith("emergency_stop_") for stop, _ in stops)
            round_.check(stop_accepted_at=stops[0][1] if stops else None)

        sweep(one_round, 200)


# (b) emergency_stop() itself, with moves queued behind the one in progress.
def test_emergency_stop_interrupted_anywhere_writes_its_stop_and_loses_no_move(link):
    with connected(link, send_interval=0.02) as (motor, frames):
        def one_round(probe):
            round_ = Round(motor, frames)
            for i in range(4):
                round_.move(0.05 * i)
            asked = time.monotonic()
            outcome = probe.run(motor.emergency_stop)
            assert probe.fired == isinstance(outcome, KeyboardInterrupt)
            round_.check(stop_accepted_at=asked if isinstance(outcome, str) else None)

        sweep(one_round, 40)


# (c) disconnect() with a stop waiting behind a move's pause, then a second disconnect() when
# the first one was interrupted: the stop is on the wire once either has returned.
def test_disconnect_interrupted_anywhere_then_again_writes_the_pending_stop(link):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = Motor(**options, send_interval=0.1)

        def one_round(probe):
            assert motor.connect()
            round_ = Round(motor, frames)
            round_.move(0.0)
            assert wait_until(lambda: len(frames()) > round_.start)   # out; its pause runs
            round_.move(0.05)
            asked = time.monotonic()
            motor.emergency_stop()
            outcome = probe.run(motor.disconnect)
            assert probe.fired == isinstance(outcome, KeyboardInterrupt)
            if isinstance(outcome, KeyboardInterrupt):
                motor.disconnect()
            assert not motor.connected
            round_.check(stop_accepted_at=asked)

        sweep(one_round, 40 if "SLCAN" not in link else 8)


# (d) The program's exit step with a stop waiting behind a move's pause: the SIGINT comes at the
# n-th Python call of the step (hand's exit hook runs right after the function below).
AT_EXIT = """import atexit, json, os, signal, sys, time
from hand.tavuhand.motor import Motor
hand = Motor(**{options!r}, send_interval=0.3)
assert hand.connect()
hand.set_motor_angle(1, 0.25)
time.sleep(0.05)                   # the move is out, its pause runs
asked = time.monotonic()
print(json.dumps([hand.emergency_stop(), asked]), flush=True)
calls = 0
def hook(frame, event, arg):
    global calls
    if event in ("call", "c_call"):
        calls += 1
        if calls == {n}:
            sys.setprofile(None)
            signal.raise_signal(signal.SIGINT)
def arm():
    sys.setprofile(hook)
atexit.register(arm)
def count():
    sys.setprofile(None)
    os.write(2, b"calls %d\\n" % calls)
import hand as package
package._exit_steps.insert(0, count)   # the last step
"""


def run_at_exit(options, n):
    script = child_log_setup() + AT_EXIT.format(options=options, n=n)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT)


def test_a_ctrl_c_in_the_exit_step_comes_after_the_pending_stop_is_written(link):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        child = run_at_exit(options, 0)
        assert child.returncode == 0, child.stderr[-2000:]
        calls = int([line for line in child.stderr.splitlines() if line.startswith("calls ")][-1].split()[1])
        spread = 24 if "SLCAN" not in link else 12 if "native" not in link else 6
        for n in points(calls, spread):
            start = len(frames())
            child = run_at_exit(options, n)
            stop_id, asked = json.loads(child.stdout.splitlines()[0])
            assert stop_id.startswith("emergency_stop_"), child.stderr[-2000:]
            # The interrupt comes out of the package's exit hook once it is done, not out of
            # the atexit function after it (logging's shutdown).
            assert "KeyboardInterrupt" in child.stderr, (n, child.stderr[-2000:])
            assert "<function shutdown" not in child.stderr, (n, child.stderr[-2000:])
            assert wait_until(lambda: DISABLE_ALL in frames()[start:]), (n, child.stderr[-2000:])
            sent = frames()[start:]
            assert sent.count(move_frame(0.25)) == 1


# A handler that stops the motors and then raises KeyboardInterrupt, as programs end on Ctrl-C,
# under a storm of Ctrl-C (500, 2 ms apart) while the main thread submits moves and its
# `finally` calls disconnect().
STOP_AND_RAISE = """import os, signal, sys, threading, time
from hand.tavuhand.motor import Motor
hand = Motor(**{options!r}, send_interval=0.01)
assert hand.connect()
def on_interrupt(signum, frame):
    try:
        stop = hand.emergency_stop()
        os.write(1, b"%s %r\\n" % (stop.encode(), time.monotonic()))
    except RuntimeError:
        pass                                 # the link is closing
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_interrupt)
def storm():
    for _ in range(500):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.002)
started = threading.Event()
def start_storm():
    started.wait()
    storm()
threading.Thread(target=start_storm, daemon=True).start()
try:
    i = 0
    while True:
        i += 1
        hand.set_motor_angle(1, (i % 100) / 100)
        started.set()
finally:
    hand.disconnect()
"""


@pytest.mark.parametrize("run", range(3))
def test_a_stop_and_raise_handler_under_a_ctrl_c_storm_loses_no_stop(link, run):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        script = child_log_setup() + STOP_AND_RAISE.format(options=options)
        child = subprocess.run([sys.executable, "-c", script], capture_output=True,
                               timeout=SUBPROCESS_TIMEOUT)
        assert b"KeyboardInterrupt" in child.stderr, child.stderr[-2000:]
        assert b"Fatal" not in child.stderr and b"Abort" not in child.stderr, child.stderr[-2000:]
        accepted = [float(line.split()[1]) for line in child.stdout.splitlines()]
        assert accepted
        assert wait_until(lambda: any(f == DISABLE_ALL and t > max(accepted)
                                      for f, t in frames(timed=True)))


@pytest.mark.parametrize("count, error", [
    (float("nan"), ValueError), (float("inf"), ValueError), (None, TypeError), ("15", TypeError),
])
def test_a_motor_count_that_is_no_whole_number_is_refused_at_construction(count, error):
    with pytest.raises(error, match="motor_count"):
        Motor(motor_count=count)


# Reads on the main thread: a Ctrl-C anywhere in get_response(), clear_response_queue() or a
# synchronous read raises KeyboardInterrupt from the call, leaves the response queue whole (no
# response lost or doubled, in its order) and its lock free.
def queue_is_free(motor):
    """True when another thread can still put on the response queue (its lock is not left taken)."""
    probe = threading.Thread(target=motor.response_queue.put, args=("probe",), daemon=True)
    probe.start()
    probe.join(5)
    if probe.is_alive():
        return False
    motor.clear_response_queue()
    return True


@pytest.mark.parametrize("read", ["get_response", "clear_response_queue"])
def test_a_read_interrupted_anywhere_keeps_the_response_queue_whole(read):
    with contextlib.ExitStack() as stack:
        options, _ = open_far_end(stack, "serial")
        motor = Motor(**options)

        def one_round(probe):
            motor.clear_response_queue()
            queued = [f"response {i}" for i in range(3)]
            for response in queued:
                motor.response_queue.put(response)
            call = (lambda: motor.get_response(0)) if read == "get_response" else motor.clear_response_queue
            outcome = probe.run(call)
            assert probe.fired == isinstance(outcome, KeyboardInterrupt)
            left = []
            while not motor.response_queue.empty():
                left.append(motor.response_queue.get_nowait())
            taken = [outcome] if isinstance(outcome, str) else []
            if read == "get_response" or isinstance(outcome, KeyboardInterrupt):
                assert taken + left == queued[3 - len(taken + left):], (taken, left)
            else:
                assert left == []
            assert queue_is_free(motor)

        sweep(one_round, 400)


def test_a_synchronous_read_or_connect_interrupted_anywhere_raises(link):
    with contextlib.ExitStack() as stack:
        options, _ = open_far_end(stack, link)
        motor = Motor(**options)

        def read_round(probe):
            outcome = probe.run(lambda: motor.get_motor_status(1, sync=True, timeout=0.5))
            assert isinstance(outcome, KeyboardInterrupt) == probe.fired, outcome
            assert queue_is_free(motor)

        def connect_round(probe):
            outcome = probe.run(motor.connect)
            assert (outcome is True) == (not probe.fired), outcome
            motor.disconnect()

        if "in-process" not in link:   # test_interrupt_passthrough.py sweeps that one's connect()
            sweep(connect_round, 60 if "SLCAN" not in link else 10)
        assert motor.connect()
        try:
            sweep(read_round, 60)
        finally:
            motor.disconnect()


# A real Ctrl-C storm (no hook): a thread sends SIGINT to the main thread every 0.2 ms, switch
# interval 1 us, while the main thread empties a full response queue; then a stop and
# disconnect(). No response is taken twice, the queue's lock is free and the stop is on the wire.
READ_STORM = """import json, os, signal, sys, threading, time
from hand.tavuhand.motor import Motor
hand = Motor(**{options!r})
assert hand.connect()
hand.clear_response_queue()
N = 3000
calling, interrupts = False, 0
def on_interrupt(signum, frame):       # KeyboardInterrupt inside the reads, nowhere else
    global interrupts
    if calling:
        interrupts += 1
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_interrupt)
main, done = threading.main_thread().ident, threading.Event()
def storm():
    while not done.is_set():
        signal.pthread_kill(main, signal.SIGINT)
        time.sleep(0.0002)
stormer = threading.Thread(target=storm, daemon=True)
sys.setswitchinterval(1e-6)
stormer.start()
taken = []
# Rounds until some interrupt has landed inside a read (on a loaded core the storm may miss one).
for first in range(0, 50 * N, N):
    for i in range(first, first + N):
        hand.response_queue.put(i)
    while True:
        try:
            calling = True
            if {read!r} == "get_response":
                response = hand.get_response(0)
                calling = False
                if response is None:
                    break
                taken.append(response)
            else:
                hand.clear_response_queue()
                calling = False
                break
        except KeyboardInterrupt:
            calling = False
    if interrupts:
        break
done.set()
stormer.join()
sys.setswitchinterval(0.005)
probe = threading.Thread(target=hand.response_queue.put, args=("probe",), daemon=True)
probe.start()
probe.join(5)
left = []
while not probe.is_alive() and (response := hand.get_response(0)) is not None:
    left.append(response)
print(json.dumps({{"taken": taken, "left": left, "interrupts": interrupts,
                  "free": not probe.is_alive()}}), flush=True)
if not probe.is_alive():
    print(hand.emergency_stop(), time.monotonic(), flush=True)
    hand.disconnect()
"""


@pytest.mark.parametrize("read", ["get_response", "clear_response_queue"])
def test_a_ctrl_c_storm_while_the_response_queue_is_emptied_leaves_it_whole(link, read):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        script = child_log_setup() + READ_STORM.format(options=options, read=read)
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                               timeout=SUBPROCESS_TIMEOUT)
        lines = child.stdout.splitlines()
        assert len(lines) == 2, child.stderr[-2000:]
        outcome = json.loads(lines[0])
        assert outcome["free"] and outcome["interrupts"] > 0, outcome["interrupts"]
        # Taken at most once each, in order (one the host's own code was cut before keeping is
        # missing: an interrupt between a call's return and the next line is the program's).
        taken = outcome["taken"]
        assert taken == sorted(set(taken))
        assert outcome["left"] == ["probe"]
        stop_id, asked = lines[1].split()
        assert stop_id.startswith("emergency_stop_")
        assert wait_until(lambda: any(f == DISABLE_ALL and t > float(asked) for f, t in frames(timed=True)))


# An exception other than a held Ctrl-C that cuts the write of a stop accepted while disconnect()
# runs: the stop is written all the same, by disconnect() called again or by the program's exit
# step. The stop comes when disconnect()'s workers have ended; the exception comes at the stop's
# frame line (a logging handler on the SDK's logger): a SIGTERM handler's SystemExit,
# _thread.interrupt_main(), or a Ctrl-C after a Ctrl-C handler that stopped and then put back
# the default handler ("press again to force quit") as the hold began.
CUT_STOP = """import _thread, logging, os, signal, sys, threading, time
import hand.tavuhand.motor as motor_module
from hand.tavuhand.motor import Motor
hand = Motor(**{options!r}, send_interval=0.05)
assert hand.connect()
case, then = {case!r}, {then!r}
def stop():
    os.write(1, b"stop %s\\n" % hand.emergency_stop().encode())
if case == "sigterm":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
if case == "rearm":
    def on_interrupt(*a):
        stop()
        signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGINT, on_interrupt)
class Trigger(logging.Handler):
    armed = True
    def emit(self, record):
        if threading.current_thread() is not threading.main_thread():
            return
        line = record.getMessage()
        if line == "通信线程已停止":
            if case == "rearm":
                signal.raise_signal(signal.SIGINT)
            else:
                stop()
        elif self.armed and line.startswith("发送数据: 55 B1"):
            self.armed = False
            if case == "sigterm":
                signal.raise_signal(signal.SIGTERM)
            elif case == "interrupt_main":
                _thread.interrupt_main()
            else:
                signal.raise_signal(signal.SIGINT)
motor_module.logger.setLevel(logging.DEBUG)
motor_module.logger.addHandler(Trigger())
hand.set_motor_angle(1, 0.25)
time.sleep(0.2)
try:
    hand.disconnect()
    os.write(1, b"returned\\n")
except BaseException as exc:
    os.write(1, b"raised %s\\n" % type(exc).__name__.encode())
    if then == "end":
        raise
    hand.disconnect()
"""


@pytest.mark.parametrize("then", ["again", "end"])
@pytest.mark.parametrize("case, raised", [
    ("sigterm", "SystemExit"), ("interrupt_main", "KeyboardInterrupt"), ("rearm", "KeyboardInterrupt"),
])
def test_a_stop_whose_write_an_exception_cuts_is_written_later(link, case, raised, then):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        script = child_log_setup() + CUT_STOP.format(options=options, case=case, then=then)
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                               timeout=SUBPROCESS_TIMEOUT)
        lines = child.stdout.splitlines()
        assert lines[0].startswith("stop emergency_stop_") and lines[1:] == [f"raised {raised}"], (
            child.stdout, child.stderr[-2000:])
        assert "Fatal" not in child.stderr and "Abort" not in child.stderr, child.stderr[-2000:]
        assert wait_until(lambda: DISABLE_ALL in frames()), child.stderr[-2000:]
