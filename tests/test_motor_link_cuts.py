"""The tavu motor's link under exceptions that come from outside: a SIGTERM handler's SystemExit,
_thread.interrupt_main(), a Ctrl-C.

- The program's exit step writes a stop pending inside a long send pause, whatever exit requests
  come during the step.
- After a connect() or disconnect() cut anywhere, `connected` means a link that writes stops: when
  it is true emergency_stop()'s broadcast reaches the far end, otherwise emergency_stop() raises
  RuntimeError.
- No exit request vanishes inside disconnect() or connect(): one that comes while a port is let go
  comes out of the call. connect() raises only a request that came during its own call, and what
  a connect() failing again and again lets go of does not pile up.

Interrupts are made certain with profile hooks that raise a signal at the main thread's n-th
Python call, as in test_motor_interrupts.py (HAND_INTERRUPT_SWEEP widens the sweeps).
"""
import contextlib
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import hand.tavuhand.motor as motor_module
from fakes.tavu_motor import LINKS, RecordingMotor, open_far_end
from hand.tavuhand.motor import Motor, ResponseType
from helpers import (SUBPROCESS_TIMEOUT, SWEEP, TIMEOUT, InterruptAt, child_log_setup, errors_of, points,
                     wait_until)

DISABLE_ALL = bytes.fromhex("55 B1" + " 02" * 15 + " 00 E6 60")
STANDARD_LOCKS = (os.path.dirname(logging.__file__), threading.__file__)


@pytest.fixture(autouse=True)
def exit_requests():
    """Ctrl-C raises KeyboardInterrupt and SIGTERM calls sys.exit, as programs have them."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    previous_term = signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    yield
    signal.signal(signal.SIGTERM, previous_term)
    signal.signal(signal.SIGINT, previous)


@pytest.fixture(params=LINKS)
def link(request):
    return request.param


def broadcast_after(frames, moment):
    """True once a disable-all broadcast that arrived after `moment` is at the far end."""
    return any(f == DISABLE_ALL and t > moment for f, t in frames(timed=True))


def check_link(motor, frames):
    """`connected` means a link that writes stops."""
    if motor.connected:
        asked = time.monotonic()
        assert motor.emergency_stop().startswith("emergency_stop_")
        assert wait_until(lambda: broadcast_after(frames, asked)), "connected, but the stop is not written"
    else:
        with pytest.raises(RuntimeError):
            motor.emergency_stop()


# ---------------------------------------------------------------------------
# The exit step. The program ends with a stop pending inside a 0.4 s send pause; exit requests
# come while the motor's exit step waits for the send worker to write it:
# - "SIGTERM in the wait": one SIGTERM 20 ms into the step;
# - "interrupt_main before the wait", "SIGTERM before the wait": at the step's first Python call;
# - "SIGTERM storm": a SIGTERM every 20 ms from the start of the program's exit to its end.
# `arm` is an exit step of hand's exit hook that runs right before the motor's (steps run last
# added first; the SLCAN modules, loaded at connect(), add theirs later).
AT_EXIT = """import _thread, atexit, json, signal, sys, threading, time
import hand
from hand.tavuhand.motor import Motor
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
case = {case!r}
main, go = threading.main_thread().ident, threading.Event()
def sigterm(delay, every):
    go.wait()
    time.sleep(delay)
    while True:
        signal.pthread_kill(main, signal.SIGTERM)
        if not every:
            return
        time.sleep(every)
def request(frame, event, arg):
    if event in ("call", "c_call"):
        sys.setprofile(None)
        if case == "interrupt_main before the wait":
            _thread.interrupt_main()
        else:
            signal.raise_signal(signal.SIGTERM)
def arm():
    if case == "SIGTERM in the wait":
        go.set()
    if case.endswith("before the wait"):
        sys.setprofile(request)
hand._exit_steps.append(arm)
if case == "SIGTERM storm":
    atexit.register(go.set)
threading.Thread(target=sigterm, args=(0.02, 0.02 if case == "SIGTERM storm" else None), daemon=True).start()
motor = Motor(**{options!r}, send_interval=0.4)
assert motor.connect()
motor.set_motor_angle(1, 0.25)
time.sleep(0.05)                   # the move is out, its pause runs
print(json.dumps([motor.emergency_stop(), time.monotonic()]), flush=True)
"""


@pytest.mark.parametrize("case", ["SIGTERM in the wait", "interrupt_main before the wait",
                                  "SIGTERM before the wait", "SIGTERM storm"])
def test_the_exit_step_writes_a_pending_stop_whatever_exit_requests_come(link, case):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        script = child_log_setup() + AT_EXIT.format(options=options, case=case)
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                               timeout=SUBPROCESS_TIMEOUT)
        stop_id, asked = json.loads(child.stdout.splitlines()[0])
        assert stop_id.startswith("emergency_stop_"), child.stderr[-2000:]
        assert "Fatal" not in child.stderr and "Abort" not in child.stderr, child.stderr[-2000:]
        assert wait_until(lambda: broadcast_after(frames, asked)), child.stderr[-3000:]


# ---------------------------------------------------------------------------
# connect() and disconnect() cut.

class CtrlCInTheWait:
    """A Ctrl-C 50 ms into a call that waits longer than that for the send worker (a stop pending
    inside a 0.4 s send pause): a Ctrl-C at disconnect()'s wait for the workers."""

    def __init__(self, delay=0.05):
        self.delay = delay
        self.fired = False

    def _fire(self):
        self.fired = True
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    def run(self, call):
        timer = threading.Timer(self.delay, self._fire)
        timer.start()
        try:
            call()
        except BaseException as error:
            return error
        finally:
            timer.join()


# A Ctrl-C at disconnect()'s wait for the workers, with a stop pending in the send pause, then a
# Ctrl-C at each call of connect(): the stop accepted before the cut is written, and after each
# call `connected` means a link that writes stops.
def test_a_cut_disconnect_then_a_cut_connect_leave_the_whole_link_or_none(link):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = Motor(**options, send_interval=0.4)

        def one_round(probe):
            assert motor.connect()
            start = len(frames())
            motor.set_motor_angle(1, 0.25)
            assert wait_until(lambda: len(frames()) > start)       # out; its pause runs
            asked = time.monotonic()
            motor.emergency_stop()
            cut = CtrlCInTheWait()
            assert isinstance(cut.run(motor.disconnect), KeyboardInterrupt) and cut.fired
            assert wait_until(lambda: broadcast_after(frames, asked)), "the stop accepted before the cut"
            check_link(motor, frames)
            outcome = probe.run(motor.connect)
            assert probe.fired == isinstance(outcome, KeyboardInterrupt), outcome
            check_link(motor, frames)
            motor.disconnect()

        count = InterruptAt()
        one_round(count)
        for n in points(count.calls, 40 if "SLCAN" not in link else 6):
            one_round(InterruptAt(n))


class SigtermAt(InterruptAt):
    """InterruptAt with SIGTERM (its handler calls sys.exit) instead of SIGINT. It also notes the
    call numbers at which something let go of runs Python: a port's close() (its finalizer calls
    it again), a weak set's removal callback (a thread object's end). Calls made inside the
    standard library's logging and threading code are not counted: an exception there can leave
    that code's own locks taken or released twice, as in any program (a Ctrl-C is held back
    there; other exceptions are not)."""

    signum = signal.SIGTERM
    caught = SystemExit

    def __init__(self, n=None):
        super().__init__(n)
        self.let_go = []

    def __call__(self, frame, event, arg):
        caller = frame.f_back if event == "call" else frame
        inside = caller is not None and caller.f_code.co_filename.startswith(STANDARD_LOCKS)
        if event in ("call", "c_call") and not inside:
            code = frame.f_code
            if event == "call" and (code.co_name == "close" and "serial" in code.co_filename
                                    or code.co_name == "_remove" and "weakrefset" in code.co_filename):
                self.let_go.append(self.calls + 1)
            self.count()


# A SIGTERM at each Python call of connect(), of connect() on a motor already connected (which
# replaces its port) or of disconnect(), where something is let go of among them: the SystemExit
# always comes out of the call, and `connected` means a link that writes stops.
@pytest.mark.parametrize("call", ["connect", "reconnect", "disconnect"])
def test_an_exit_request_anywhere_in_connect_or_disconnect_comes_out(link, call):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = Motor(**options, send_interval=0.01)

        def one_round(probe):
            if call != "connect":
                assert motor.connect()
            outcome = probe.run(motor.disconnect if call == "disconnect" else motor.connect)
            assert probe.fired == isinstance(outcome, SystemExit), (probe.n, outcome)
            check_link(motor, frames)
            motor.disconnect()

        count = SigtermAt()
        one_round(count)
        spread = 40 if "SLCAN" not in link else 6
        for n in sorted(set(points(count.calls, spread)) | set(count.let_go)):
            one_round(SigtermAt(n))


# ---------------------------------------------------------------------------
# Two SIGTERMs in one cut call. A stop is pending inside a 0.4 s send pause; the first SIGTERM
# cuts disconnect() as it waits for the send worker (or connect() on a connected motor, which
# replaces the port, as it clears its receive buffer), the second cuts the clean-up of that cut as
# it waits again for the send worker to write the stop. The link is marked not connected while
# the worker still holds the stop in its pause: the worker writes it all the same, and then
# nothing more needs to happen, a second disconnect() or the program's end included.

class SendLoops:
    """Counts the send worker loops of `motor` that run (its `_send_worker`, looked up on the
    motor, wrapped): how many run now (`running`) and at most at once (`peak`). The count is
    taken inside the loop's thread, not from Thread.is_alive()."""

    def __init__(self, motor):
        self.lock, self.running, self.peak = threading.Lock(), 0, 0
        loop = type(motor)._send_worker

        def counted():
            with self.lock:
                self.running += 1
                self.peak = max(self.peak, self.running)
            try:
                loop(motor)
            finally:
                with self.lock:
                    self.running -= 1

        motor._send_worker = counted


class SignalsAfter:
    """The signal `signum` sent to the main thread at the given delays (seconds) after start()."""

    def __init__(self, signum, *delays):
        self.signum, self.delays, self.sent = signum, delays, 0
        self.thread = threading.Thread(target=self._send, daemon=True)

    def _send(self):
        started = time.monotonic()
        for delay in self.delays:
            time.sleep(max(0.0, started + delay - time.monotonic()))
            self.sent += 1
            signal.pthread_kill(threading.main_thread().ident, self.signum)

    def start(self):
        self.thread.start()
        return self


def cut_twice(motor, call):
    """Runs `call` ("disconnect" or "reconnect") on `motor` cut by two SIGTERMs as above; what
    came out of it."""
    if call == "disconnect":
        sigterms = SignalsAfter(signal.SIGTERM, 0.05, 0.15).start()
        run = motor.disconnect
    else:
        def first_cut():
            # The new port is in place; the second SIGTERM lands in the clean-up's wait.
            sigterms.start()
            signal.raise_signal(signal.SIGTERM)

        sigterms = SignalsAfter(signal.SIGTERM, 0.1)
        motor.clear_receive_buffer = first_cut
        run = motor.connect
    try:
        run()
    except BaseException as error:
        return error
    finally:
        motor.__dict__.pop("clear_receive_buffer", None)
        sigterms.thread.join()


@pytest.mark.parametrize("then", ["nothing more", "disconnect() again"])
@pytest.mark.parametrize("call", ["disconnect", "reconnect"])
def test_a_stop_pending_through_two_sigterms_in_one_call_is_written(link, call, then):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = Motor(**options, send_interval=0.4)
        loops = SendLoops(motor)
        assert motor.connect()
        stack.callback(motor.disconnect)
        motor.set_motor_angle(1, 0.25)
        assert wait_until(lambda: len(frames()) == 1)               # out; its pause runs
        asked = time.monotonic()
        stop = motor.emergency_stop()
        assert isinstance(cut_twice(motor, call), SystemExit)
        assert not motor.connected
        if then == "disconnect() again":
            motor.disconnect()
        assert wait_until(lambda: broadcast_after(frames, asked)), "the stop accepted before the cuts"
        assert wait_until(lambda: loops.running == 0)
        assert [e for e in errors_of(motor) if e.get("command_id") == stop] == []


# The program prints each ERROR_RESPONSE as it is put on the response queue.
TWO_SIGTERMS_THEN_EXIT = """import json, os, queue, signal, sys, time
sys.path.insert(0, {tests!r})
from test_motor_link_cuts import cut_twice
from hand.tavuhand.motor import Motor, ResponseType
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
class Responses(queue.Queue):
    def put(self, item, block=True, timeout=None):
        if item.type == ResponseType.ERROR_RESPONSE:
            os.write(1, (json.dumps(item.data) + "\\n").encode())
        super().put(item, block, timeout)
motor = Motor(**{options!r}, send_interval=0.4)
motor.response_queue = Responses()
assert motor.connect()
motor.set_motor_angle(1, 0.25)
time.sleep(0.05)                   # the move is out, its pause runs
print(json.dumps([motor.emergency_stop(), time.monotonic()]), flush=True)
raise cut_twice(motor, {call!r})
"""


@pytest.mark.parametrize("call", ["disconnect", "reconnect"])
def test_a_stop_pending_through_two_sigterms_in_one_call_is_written_as_the_program_ends(link, call):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        script = child_log_setup() + TWO_SIGTERMS_THEN_EXIT.format(
            tests=os.path.dirname(os.path.abspath(__file__)), options=options, call=call)
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                               timeout=SUBPROCESS_TIMEOUT)
        assert child.returncode == 0, child.stderr[-3000:]
        (stop_id, asked), *errors = map(json.loads, child.stdout.splitlines())
        assert stop_id.startswith("emergency_stop_"), child.stderr[-2000:]
        assert wait_until(lambda: broadcast_after(frames, asked)), child.stderr[-3000:]
        assert [e for e in errors if e.get("command_id") == stop_id] == [], errors


# ---------------------------------------------------------------------------
# One writer per link. The cut comes in connect()'s or disconnect()'s wait for a send worker that
# is busy in a command (on 3.11 and 3.12 an exception that cuts Thread.join() makes CPython take
# the running thread for ended), or as connect()'s Thread.start() waits for the send worker to
# begin (a Ctrl-C waits there until the workers run; a SystemExit cuts the start). The worker
# busy before lets go 0.2 s into the next connect() (over SLCAN the disconnect() due after a cut
# one). Then: one send loop ran at a time, the exception came out of the call, and in a round of
# three moves, a stop and three moves no move made before the stop follows its broadcast, and
# every move made after it is written, in order.

class SignalInStart:
    """A profile hook on the main thread that raises `signum` as the first Thread.start() waits
    for its thread to begin: in the blocking take of the lock that Event.wait's condition waits
    on, which the signal interrupts."""

    def __init__(self, signum):
        self.signum, self.fired = signum, False

    def __call__(self, frame, event, arg):
        calls = [frame.f_code.co_name]
        while len(calls) < 3 and (frame := frame.f_back) is not None:
            calls.append(frame.f_code.co_name if frame.f_code.co_filename == threading.__file__ else "")
        if event == "c_call" and getattr(arg, "__name__", "") == "acquire" and calls == ["wait", "wait", "start"]:
            sys.setprofile(None)
            self.fired = True
            signal.raise_signal(self.signum)

    def run(self, call):
        sys.setprofile(self)
        try:
            return call()
        except BaseException as error:
            return error
        finally:
            sys.setprofile(None)


def move_frame(angle):
    motor = RecordingMotor()
    motor.set_motor_angle(1, angle)
    motor._execute_command(motor.command_queue.get_nowait())
    return motor.sent[0]


EXCEPTION_OF = {signal.SIGINT: KeyboardInterrupt, signal.SIGTERM: SystemExit}


@pytest.mark.parametrize("where, signum", [
    ("disconnect's wait", signal.SIGINT), ("disconnect's wait", signal.SIGTERM),
    ("connect's wait", signal.SIGINT), ("connect's wait", signal.SIGTERM),
    ("the worker's start", signal.SIGINT), ("the worker's start", signal.SIGTERM)],
    ids=lambda v: v if isinstance(v, str) else signal.Signals(v).name)
def test_a_cut_wait_or_worker_start_never_leaves_two_writers_on_the_link(link, where, signum):
    interval = 0.02
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = Motor(**options, send_interval=interval)
        loops = SendLoops(motor)
        release, inside = threading.Event(), threading.Event()
        stack.callback(release.set)

        def busy(command):
            inside.set()
            release.wait(2 * TIMEOUT)

        motor._execute_jog_motor = busy
        if where == "the worker's start":
            outcome = SignalInStart(signum).run(motor.connect)
        else:
            assert motor.connect()
            motor.jog_motor(1, 1)
            assert inside.wait(TIMEOUT)
            if where == "connect's wait":
                motor.disconnect()                 # waits its second; the worker still runs
            cut = SignalsAfter(signum, 0.05).start()
            try:
                outcome = (motor.disconnect if where == "disconnect's wait" else motor.connect)()
            except BaseException as error:
                outcome = error
            cut.thread.join()
        stack.callback(motor.disconnect)
        assert isinstance(outcome, EXCEPTION_OF[signum]), outcome
        letting_go = threading.Timer(0.2, release.set)
        letting_go.start()
        stack.callback(letting_go.join)
        if where == "disconnect's wait" and "SLCAN" in link:
            motor.disconnect()                     # the bridge stays open after a cut disconnect()
        assert motor.connected or motor.connect()

        start = len(frames())
        for angle in (0.1, 0.2, 0.3):
            motor.set_motor_angle(1, angle)
        motor.emergency_stop()
        for angle in (0.4, 0.5, 0.6):
            motor.set_motor_angle(1, angle)
        later = [move_frame(a) for a in (0.4, 0.5, 0.6)]
        assert wait_until(lambda: all(f in frames()[start:] for f in later)), frames()[start:]
        # One writer: one send loop at a time (the far end's read times are no measure of the
        # spacing on a loaded machine: a late reader takes several frames in one read).
        assert loops.peak == 1
        raw = frames()[start:]
        after_stop = raw[raw.index(DISABLE_ALL) + 1:]
        assert [f for f in after_stop if f in map(move_frame, (0.1, 0.2, 0.3))] == []
        assert after_stop == later


# ---------------------------------------------------------------------------
# A logging handler of the host's raises SystemExit on the send worker's thread: the worker
# ends, and with it the link (`connected` false, emergency_stop() raising), or a stop accepted
# still reaches the far end.

class ExitOnWorkerLine(logging.Handler):
    def __init__(self, motor):
        super().__init__(logging.DEBUG)
        self.motor, self.raised = motor, False

    def emit(self, record):
        if threading.current_thread() is self.motor.send_thread and not self.raised:
            self.raised = True
            raise SystemExit(0)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_logging_handler_ending_the_send_worker_leaves_no_stop_unwritten(link):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = Motor(**options, send_interval=0.01)
        loops = SendLoops(motor)
        assert motor.connect()
        stack.callback(motor.disconnect)
        handler = ExitOnWorkerLine(motor)
        motor_module.logger.addHandler(handler)
        stack.callback(motor_module.logger.removeHandler, handler)
        motor.set_motor_angle(1, 0.25)              # its line on the worker's thread
        assert wait_until(lambda: handler.raised and loops.running == 0)
        check_link(motor, frames)


# ---------------------------------------------------------------------------
# Storms: a 3 s program of moves, stops, reads and reconnects (one every 0.5 s, and whenever a
# cut left the link down) under SIGTERMs every 5-20 ms (the handler exits) or Ctrl-C every
# 0.2-2 ms, each caught by the program's loop. Every move has a target of its own, greater than
# the one before. At the far end: the moves in the order they were made, none written twice, and
# no move made before a stop (that returned its id) after that stop's broadcast. Two programs per
# link and signal by default, ten with HAND_INTERRUPT_SWEEP=all.
STORM = """import json, random, signal, sys, threading, time
from hand.tavuhand.motor import Motor
options, how, seed = json.loads(sys.argv[1])
random.seed(seed)
signum, gaps = (signal.SIGTERM, (0.005, 0.02)) if how == "SIGTERM" else (signal.SIGINT, (0.0002, 0.002))
armed = False
def on_signal(number, frame):          # the exception comes inside the program's calls only
    if armed:
        if signum == signal.SIGTERM:
            sys.exit(0)
        raise KeyboardInterrupt
signal.signal(signum, on_signal)
motor = Motor(**options)
assert motor.connect()
main, done = threading.main_thread().ident, threading.Event()
def storm():
    while not done.is_set():
        signal.pthread_kill(main, signum)
        time.sleep(random.uniform(*gaps))
stormer = threading.Thread(target=storm, daemon=True)
moves, stops, cuts, reconnected = 0, [], 0, time.monotonic()
end = time.monotonic() + 3
stormer.start()
while time.monotonic() < end:
    try:
        try:
            choice = random.random()
            armed = True
            if not motor.connected or time.monotonic() - reconnected > 0.5:
                reconnected = time.monotonic()
                motor.disconnect()
                motor.connect()
            elif choice < 0.7:
                key, moves = moves, moves + 1
                motor.set_motor_angle(1 + key // 4000, (key % 4000) / 1000)
            elif choice < 0.75:
                made = moves - 1
                motor.emergency_stop()
                stops.append(made)
            elif choice < 0.9:
                motor.get_response(0)
            else:
                motor.get_motor_angle(1)
            armed = False
        except (SystemExit, KeyboardInterrupt):
            armed = False
            cuts += 1
        except RuntimeError:           # not connected
            armed = False
        time.sleep(0.001)
    except (SystemExit, KeyboardInterrupt):
        armed = False
done.set()
stormer.join()
motor.disconnect()
print(json.dumps({"moves": moves, "stops": stops, "cuts": cuts}), flush=True)
"""


def storm_faults(sent, moves, stops):
    """Moves out of order or twice, and moves after the broadcast of a stop made later, in the
    frames `sent` (a program's `moves` moves and the stops after the move numbers `stops`)."""
    key_of = {move_frame_of(key): key for key in range(moves)}
    order = [(i, key_of[f]) for i, f in enumerate(sent) if f in key_of]
    faults = [f"move {b} after move {a}" for (_, a), (_, b) in zip(order, order[1:]) if b <= a]
    for made in stops:
        # The stop's broadcast precedes every move made after it: the last broadcast before the
        # first of those is the stop's or a later one.
        first_later = next((i for i, key in order if key > made), len(sent))
        broadcasts = [i for i in range(first_later) if sent[i] == DISABLE_ALL]
        if not broadcasts:
            faults.append(f"no broadcast for the stop after move {made}")
            continue
        faults += [f"move {key} after the broadcast of the stop after move {made}"
                   for i, key in order if broadcasts[-1] < i < first_later and key <= made]
    return faults


def move_frame_of(key):
    motor = RecordingMotor()
    motor.set_motor_angle(1 + key // 4000, (key % 4000) / 1000)
    motor._execute_command(motor.command_queue.get_nowait())
    return motor.sent[0]


@pytest.mark.parametrize("run", range(10 if SWEEP == "all" else 2))
@pytest.mark.parametrize("how", ["SIGTERM", "Ctrl-C"])
def test_a_storm_of_exit_requests_leaves_no_move_out_of_order(link, how, run):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        child = subprocess.run([sys.executable, "-c", child_log_setup() + STORM,
                                json.dumps([options, how, run])],
                               capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
        assert child.returncode == 0, child.stderr[-3000:]
        result = json.loads(child.stdout.splitlines()[-1])
        assert result["cuts"] > 0 and result["moves"] > 0, result
        assert wait_until(lambda: storm_faults(frames(), result["moves"], result["stops"]) == []), \
            (storm_faults(frames(), result["moves"], result["stops"])[:20], result)


# A connect() that fails in an ordinary way after the port (or the SLCAN bridge's port) was
# opened closes it before it returns: no descriptor of this process is left on the far end's
# device.
@pytest.mark.parametrize("failing", ["clear_receive_buffer", "_start_communication_threads"])
def test_a_connect_that_fails_after_opening_closes_the_port_on_every_link(link, failing):
    def descriptors_on(device):
        target, found = os.path.realpath(device), 0
        for fd in os.listdir("/proc/self/fd"):
            with contextlib.suppress(OSError):
                found += os.readlink(f"/proc/self/fd/{fd}") == target
        return found

    def fails():
        raise OSError("gone")

    with contextlib.ExitStack() as stack:
        options, _ = open_far_end(stack, link)
        motor = Motor(**options)
        setattr(motor, failing, fails)
        before = descriptors_on(options["port"])
        assert motor.connect() is False and motor.connected is False
        assert descriptors_on(options["port"]) == before


# ---------------------------------------------------------------------------
# connect() called in the program's own `except KeyboardInterrupt:` when its send worker cannot
# start (no thread to be had): it fails as connect() fails, returning False, and the
# KeyboardInterrupt the program is handling, which the start's error carries as its context, is
# not raised again.
class NoThreadToBeHad(threading.Thread):
    def start(self):
        raise RuntimeError("can't start new thread")


def test_a_connect_inside_the_programs_except_returns_false_when_no_worker_starts(board, monkeypatch):
    motor = Motor(board.port)
    monkeypatch.setattr(threading, "Thread", NoThreadToBeHad)
    try:
        raise KeyboardInterrupt
    except KeyboardInterrupt:
        try:
            outcome = motor.connect()
        except KeyboardInterrupt as again:
            outcome = again
    assert outcome is False and motor.connected is False, outcome


# A connect() that keeps failing on the main thread with no worker running (a hand unplugged and
# tried again and again, or a link that fails after opening its port): what it lets go of stops
# piling up after a few tries, and no descriptor is left open on the device.
@pytest.mark.parametrize("how", ["unplugged", "failing after opening"])
def test_a_connect_failing_again_and_again_keeps_no_more_and_more_ports(board, how):
    def descriptors_on(device):
        return sorted(fd for fd in os.listdir("/proc/self/fd")
                      if os.path.realpath(f"/proc/self/fd/{fd}") == os.path.realpath(device))

    def fails():
        raise OSError("gone")

    motor = Motor(board.port + "-unplugged" if how == "unplugged" else board.port)
    motor.clear_receive_buffer = fails
    before = descriptors_on(board.port)
    kept = []
    for _ in range(12):
        assert motor.connect() is False
        kept.append(len(motor._left_behind))
    assert len(set(kept[-6:])) == 1 and kept[-1] < 10, kept
    assert descriptors_on(board.port) == before
