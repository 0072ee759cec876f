"""The order an emergency stop keeps, whatever cuts the calls around it.

- A stop cancels every command made before it: none of them is written after its disable-all
  broadcast, also when an exception that is not held back (a SIGTERM handler's SystemExit,
  _thread.interrupt_main()) cuts the section that takes the queued commands off the queue.
- Nothing the host controls stands before the stop's write: its log lines follow the broadcast,
  so a console that blocks (standard error a full pipe no one reads) cannot keep it from the
  motors.
- A stop whose broadcast went out is reported written, also when a stop settled while it was
  on its way fails.
- disconnect() writes a stop accepted after its send worker ended, also when an exception cut
  its first run, and never answers that stop as cancelled by itself.
- get_response() loses no response to a Ctrl-C and a second signal that come while it takes one.

Cases that install a SIGTERM handler or block on a full standard error run in a child
interpreter (SUBPROCESS_TIMEOUT bounds each).
"""
import contextlib
import json
import logging
import os
import queue
import select
import subprocess
import sys
import threading
import time

import pytest

import hand.tavuhand.motor as motor_module
from fakes.tavu_motor import LINKS, open_far_end
from hand.tavuhand.motor import CommandType, Motor, ResponseType
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, child_log_setup, errors_of, wait_until

TESTS = os.path.dirname(os.path.abspath(__file__))
DISABLE_ALL = bytes.fromhex("55 B1" + " 02" * 15 + " 00 E6 60")
CANCELLED = "命令已被紧急停止取消"
STOP_LINE = "执行命令: emergency_stop"


def child_script(body):
    """A child interpreter's script: the suite's log folder, its fakes and helpers importable,
    then `body`, which finds its arguments as JSON in sys.argv[1]."""
    return child_log_setup() + f"import sys\nsys.path.insert(0, {TESTS!r})\n" + body


def run_child(body, *args):
    return subprocess.run([sys.executable, "-c", child_script(body), json.dumps(args)],
                          capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)


def records(child):
    """The JSON records the child printed, one a line; a child that ended badly fails here."""
    assert child.returncode == 0, (child.returncode, child.stdout[-2000:], child.stderr[-3000:])
    return [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]


# --------------------------------------------------------------------------------------------
# A stop cut by an exception that is not held back still cancels every command made before it.
#
# Rounds on a connected motor whose send worker is held in the pause after a first move (its
# _precise_sleep waits for the round's go): three moves and an enable-all are queued behind it,
# then a stop is asked for, and the call that settles it is cut at one of the calls it makes on
# the command queue, from the first one after the stop was accepted: by a SIGTERM whose handler
# exits (SystemExit), or by _thread.interrupt_main() (KeyboardInterrupt). The call is
# emergency_stop() itself ("stop"), or a move submitted on the main thread while a watchdog
# thread's stop comes ("watchdog": the stop finds the queue's gate held by the submission, returns
# its id, and the submission settles it). Inside a queue.Queue method itself such an exception can
# lose the item in hand or leave the queue's lock taken, as in any Python program, so the cuts land
# at the SDK's own calls. Per round the child prints, for each command made before the stop, how
# often its frame went out before and after the disable-all and how often it was answered as
# cancelled.
STOP_CUT = r"""
import _thread, contextlib, functools, json, queue, signal, threading
from fakes.tavu_motor import RecordingMotor, StopDuringPut, open_far_end
from hand.tavuhand.motor import Motor, ResponseType
from helpers import TIMEOUT, points, wait_until

link, how, case, spread = json.loads(sys.argv[1])
DISABLE_ALL = bytes.fromhex("55 B1" + " 02" * 15 + " 00 E6 60")
CANCELLED = "命令已被紧急停止取消"
if how == "sigterm":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
else:   # plain Ctrl-C, also where the child started with SIGINT ignored (a background job)
    signal.signal(signal.SIGINT, signal.default_int_handler)

_frames = RecordingMotor()


def frame_of(submit):
    submit(_frames)
    _frames._execute_command(_frames.command_queue.get_nowait())
    return _frames.sent.pop()


ENABLE_ALL = frame_of(lambda m: m.enable_all_motors_broadcast(True))


class Held(Motor):
    # The pause after a frame, once armed with (pausing, go), lasts until go is set.
    hold = None

    def _precise_sleep(self, duration):
        hold, self.hold = self.hold, None
        if hold is not None:
            hold[0].set()
            hold[1].wait(2 * TIMEOUT)
        return super()._precise_sleep(duration)


def checkpoint():
    pass


class CutAt:
    # A profile hook on the main thread counting its call events; at the n-th it has the call
    # under test cut. `points` are the events that are a call of the SDK's own on the command
    # queue made once armed() holds.
    def __init__(self, n=None):
        self.n, self.armed, self.calls, self.fired, self.points = n, None, 0, False, []

    def __call__(self, frame, event, arg):
        if event not in ("call", "c_call"):
            return
        self.calls += 1
        if (event == "call" and frame.f_back is self.home and self.armed()
                and isinstance(frame.f_locals.get("self"), queue.Queue)):
            self.points.append(self.calls)
        if self.calls == self.n:
            sys.setprofile(None)
            self.fired = True
            if how == "sigterm":
                signal.raise_signal(signal.SIGTERM)
            else:
                _thread.interrupt_main()

    def run(self, call):
        # What came out of call(), and what a handler still pending raised right after it.
        came, after = None, None
        self.home = sys._getframe()
        try:
            sys.setprofile(self)
            try:
                call()
            finally:
                sys.setprofile(None)
        except (SystemExit, KeyboardInterrupt) as exc:
            came = exc
        try:
            checkpoint()
        except (SystemExit, KeyboardInterrupt) as exc:
            after = exc
        return [type(e).__name__ for e in (came, after) if e is not None]


with contextlib.ExitStack() as stack:
    options, frames = open_far_end(stack, link)
    motor = Held(**options, send_interval=0.01)
    assert motor.connect()
    stack.callback(motor.disconnect)
    if case == "watchdog":
        motor.command_queue = StopDuringPut()
    angles = iter(range(1, 10 ** 6))

    def move():
        angle = (next(angles) % 150) / 100
        return motor.set_motor_angle(1, angle), frame_of(lambda r: r.set_motor_angle(1, angle))

    def one_round(probe):
        start = len(frames())
        pausing, go = threading.Event(), threading.Event()
        motor.hold = (pausing, go)
        motor.set_motor_angle(1, 0.0)
        assert pausing.wait(TIMEOUT), "the first move was not written"
        made = dict(move() for _ in range(3))
        made[motor.enable_all_motors_broadcast(True)] = ENABLE_ALL
        stops = []
        probe.armed = (lambda: True) if case == "stop" else (lambda: bool(stops))
        try:
            if case == "stop":
                caught = probe.run(motor.emergency_stop)
            else:
                def watchdog():
                    stops.append(motor.emergency_stop())

                angle = (next(angles) % 150) / 100
                made[f"set_motor_angle_{motor.command_counter}"] = frame_of(
                    lambda r: r.set_motor_angle(1, angle))
                motor.command_queue.watchdog = watchdog
                caught = probe.run(functools.partial(motor.set_motor_angle, 1, angle))
                motor.command_queue.watchdog = None
        finally:
            go.set()
        errors = []

        def tally():
            while (response := motor.get_response(0)) is not None:
                if response.type == ResponseType.ERROR_RESPONSE:
                    errors.append(response.data)
            sent = frames()[start:]
            at = sent.index(DISABLE_ALL) if DISABLE_ALL in sent else None
            counts = {}
            for command_id, frame in made.items():
                before = sent[:at].count(frame) if at is not None else sent.count(frame)
                after = sent[at + 1:].count(frame) if at is not None else 0
                cancelled = sum(e.get("command_id") == command_id and e.get("error") == CANCELLED
                                for e in errors)
                counts[command_id] = [before, after, cancelled]
            return at, counts, sent

        def settled():
            at, counts, _ = tally()
            return (at is not None and motor.command_queue.empty()
                    and all(sum(c) >= 1 for c in counts.values()))

        done = wait_until(settled)
        _, counts, sent = tally()
        print(json.dumps({"n": probe.n, "fired": probe.fired, "caught": caught, "settled": done,
                          "stops": stops, "counts": counts,
                          "disable_alls": sent.count(DISABLE_ALL),
                          "other errors": [e for e in errors if e.get("error") != CANCELLED]}),
              flush=True)

    count = CutAt()
    one_round(count)
    for i in points(len(count.points), spread):
        one_round(CutAt(count.points[i - 1]))
"""

CUTS = [("sigterm", "SystemExit"), ("interrupt_main", "KeyboardInterrupt")]


def check_stop_rounds(child, raised, watchdog):
    rounds = records(child)
    assert len(rounds) > 1, child.stderr[-3000:]
    for r in rounds:
        where = (r["n"], r["counts"], r["other errors"])
        assert r["caught"] == ([raised] if r["n"] else []) and r["fired"] == bool(r["n"]), where
        assert r["settled"] and r["disable_alls"] == 1 and r["other errors"] == [], where
        assert len(r["stops"]) == int(watchdog), where
        # Nothing made before the stop is written after its broadcast, and each command is
        # accounted for once: written before it (none can be, the worker was held) or cancelled.
        assert all(after == 0 for _, after, _ in r["counts"].values()), where
        assert all(before + cancelled == 1 for before, _, cancelled in r["counts"].values()), where


@pytest.mark.parametrize("how, raised", CUTS)
@pytest.mark.parametrize("link", LINKS)
def test_an_emergency_stop_cut_in_its_queue_section_still_cancels_every_command_before_it(
        link, how, raised):
    check_stop_rounds(run_child(STOP_CUT, link, how, "stop", 8), raised, watchdog=False)


@pytest.mark.parametrize("how, raised", CUTS)
@pytest.mark.parametrize("link", LINKS)
def test_a_submission_cut_while_it_settles_a_watchdogs_stop_lets_nothing_older_follow_the_stop(
        link, how, raised):
    check_stop_rounds(run_child(STOP_CUT, link, how, "watchdog", 8), raised, watchdog=True)


# --------------------------------------------------------------------------------------------
# The stop's broadcast is written before any of its log lines.

# The motor's log lines go to standard error, a pipe the parent does not read and that the child
# fills once connected: the first line written blocks for good. The parent watches the far end
# for the stop's broadcast, then ends the child.
BLOCKED_CONSOLE = r"""
import json, logging, os, time
import hand.tavuhand.motor as motor_module
from hand.tavuhand.motor import Motor

options, level = json.loads(sys.argv[1])
console = logging.StreamHandler(sys.stderr)
console.setLevel(level)
motor_module.logger.addHandler(console)
motor_module.logger.setLevel(level)
motor = Motor(**options, send_interval=0.01)
assert motor.connect()
sys.stderr.flush()
os.set_blocking(2, False)
for size in (4096, 1):
    try:
        while True:
            os.write(2, b"x" * size)
    except BlockingIOError:
        pass
os.set_blocking(2, True)
print(motor.emergency_stop(), flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("level", ["INFO", "DEBUG"])
@pytest.mark.parametrize("link", LINKS)
def test_a_console_that_blocks_does_not_keep_the_stop_from_the_motors(link, level):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        child = subprocess.Popen([sys.executable, "-c", child_script(BLOCKED_CONSOLE),
                                  json.dumps([options, level])],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ready, _, _ = select.select([child.stdout], [], [], SUBPROCESS_TIMEOUT)
            line = child.stdout.readline().decode() if ready else ""
            assert line.startswith("emergency_stop_"), (line, child.poll())
            assert wait_until(lambda: DISABLE_ALL in frames()), frames()
        finally:
            child.kill()
            child.communicate(timeout=SUBPROCESS_TIMEOUT)


class Port:
    """A serial port that keeps what is written to it."""
    is_open = True
    in_waiting = 0

    def __init__(self):
        self.writes = []

    def write(self, data):
        self.writes.append(bytes(data))
        return len(data)

    def flush(self):
        pass

    def close(self):
        self.is_open = False


def test_no_line_of_the_stop_is_logged_before_its_broadcast_is_written():
    port = Port()
    motor = Motor("unused", send_interval=0)
    motor.serial, motor.connected = port, True
    lines = []

    class Witness(logging.Handler):
        def emit(self, record):
            lines.append((record.getMessage(), len(port.writes)))

    witness = Witness(logging.DEBUG)
    level = motor_module.logger.level
    motor_module.logger.addHandler(witness)
    motor_module.logger.setLevel(logging.DEBUG)
    try:
        motor.emergency_stop()
        motor._execute_command(motor.command_queue.get_nowait())
    finally:
        motor_module.logger.removeHandler(witness)
        motor_module.logger.setLevel(level)
    assert port.writes == [DISABLE_ALL]
    dump = DISABLE_ALL.hex(" ").upper()
    assert [text for text, _ in lines].count(STOP_LINE) == 1
    assert {"发送数据: " + dump, "广播所有电机使能命令: " + dump} <= {text for text, _ in lines}
    assert [text for text, written in lines if not written] == []


# --------------------------------------------------------------------------------------------
# A stop the send worker took is written as its own: a stop settled meanwhile does not take it
# along as a rider, so the newer one's failed write does not report the older one failed.

class StopsOnCue(Motor):
    """Each stop, once the send worker has taken it, waits for the test's cue before its
    executor writes it: `reached` tells which stop waits."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reached, self.cues = queue.Queue(), queue.Queue()

    def _execute_emergency_stop(self, command):
        self.reached.put(command.id)
        self.cues.get(timeout=2 * TIMEOUT)
        super()._execute_emergency_stop(command)


def test_a_stop_whose_broadcast_went_out_is_not_failed_by_a_later_stop_whose_write_fails(board):
    motor = StopsOnCue(board.port, send_interval=0.01)
    assert motor.connect()
    try:
        first = motor.emergency_stop()
        assert motor.reached.get(timeout=TIMEOUT) == first
        second = motor.emergency_stop()        # settled while the worker holds the first
        motor.cues.put("write")
        assert wait_until(lambda: [f.raw for f in board.frames] == [DISABLE_ALL])
        assert motor.reached.get(timeout=TIMEOUT) == second
        board.hang_up()                         # the port is gone: the second write fails
        motor.cues.put("write")
        errors = []
        assert wait_until(lambda: errors.extend(errors_of(motor)) or
                          any(e["command_id"] == second for e in errors)), errors
        assert [e["command_id"] for e in errors] == [second], errors
    finally:
        for _ in range(2):
            motor.cues.put("write")
        motor.disconnect()


# --------------------------------------------------------------------------------------------
# A stop accepted after disconnect()'s send worker ended (a logging handler asks for it at the
# line that says so) is written by disconnect() itself. A SystemExit at the second get_nowait of
# its take of the stops from the command queue (the stop taken, the queue not yet found empty)
# cuts that run; the next disconnect() writes the stop, and the stop is never answered as a
# command it cancelled.

class StopAtLine(logging.Handler):
    def __init__(self, motor, line):
        super().__init__(logging.DEBUG)
        self.motor, self.line, self.stops = motor, line, []

    def emit(self, record):
        if record.getMessage() == self.line and not self.stops:
            self.stops.append((self.motor.emergency_stop(), time.monotonic()))


class ExitAtTake:
    """A profile hook on the main thread that raises SystemExit at the n-th call of a command
    queue's get_nowait made once `armed()` holds."""

    def __init__(self, armed, n):
        self.armed, self.n, self.takes, self.fired = armed, n, 0, False

    def __call__(self, frame, event, arg):
        if event == "call" and frame.f_code.co_name == "get_nowait" and self.armed() \
                and isinstance(frame.f_locals.get("self"), queue.Queue):
            self.takes += 1
            if self.takes == self.n:
                sys.setprofile(None)
                self.fired = True
                raise SystemExit(0)


@pytest.mark.parametrize("link", LINKS)
def test_a_stop_written_by_disconnect_again_after_a_systemexit_is_not_answered_as_cancelled(link):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = Motor(**options, send_interval=0.01)
        assert motor.connect()
        stopper = StopAtLine(motor, "通信线程已停止")
        motor_module.logger.addHandler(stopper)
        stack.callback(motor_module.logger.removeHandler, stopper)
        hook = ExitAtTake(lambda: bool(stopper.stops), 2)
        try:
            sys.setprofile(hook)
            with pytest.raises(SystemExit):
                motor.disconnect()
        finally:
            sys.setprofile(None)
        assert hook.fired and len(stopper.stops) == 1
        stop_id, accepted = stopper.stops[0]
        motor.disconnect()
        assert not motor.connected
        assert wait_until(lambda: any(f == DISABLE_ALL and t > accepted
                                      for f, t in frames(timed=True)))
        errors = errors_of(motor)
        assert [e for e in errors if e["command_id"] == stop_id] == [], errors


# --------------------------------------------------------------------------------------------
# get_response(): a signal whose handler raises comes while a response is taken. The response goes
# back to the head of the queue from a thread of its own, where no signal handler runs; when no
# thread can start, the main thread puts it back itself, once the handlers of the signals that came
# meanwhile have run. "Refused" runs the child with a preloaded shim whose pthread_create fails with
# EAGAIN while the child's `refuse_threads` is set (as under a cgroup's pids limit).
THREAD_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

int refuse_threads = 0;

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (__atomic_load_n(&refuse_threads, __ATOMIC_SEQ_CST)) return EAGAIN;
    if (!real) real = (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(RTLD_NEXT, "pthread_create");
    return real(thread, attr, start, arg);
}
"""

# Lines for a child: `threads_refused()` is a context in which no thread can start (a no-op when
# the child runs without the shim).
REFUSING = r"""
import contextlib, ctypes, os
@contextlib.contextmanager
def threads_refused():
    if "LD_PRELOAD" not in os.environ:
        yield
        return
    flag = ctypes.c_int.in_dll(ctypes.CDLL(None), "refuse_threads")
    flag.value = 1
    try:
        yield
    finally:
        flag.value = 0
"""


@pytest.fixture(scope="module")
def thread_shim(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(THREAD_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c"), "-ldl"],
                   check=True, capture_output=True, timeout=SUBPROCESS_TIMEOUT)
    return str(folder / "shim.so")


def run_reader(body, threads, shim, *args):
    """run_child(body, *args), with threads refused inside threads_refused() when `threads` is
    "refused"."""
    env = dict(os.environ, LD_PRELOAD=shim) if threads == "refused" else None
    return subprocess.run([sys.executable, "-c", child_script(REFUSING + body), json.dumps(args)],
                          capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT, env=env)


# A Ctrl-C and a SIGTERM whose handler exits both come inside the take itself: the response
# queue's get_nowait is made of C callables only (SIGINT raised, held back by the SDK while the
# response is taken; SIGTERM's handler made pending with _thread.interrupt_main; then the response
# taken off a queue.SimpleQueue), so that no Python line runs between them and the SDK's own look
# at the signals. (A hook written in Python would run SIGTERM's handler at its own next line.) The
# response comes back, or is back at the head of the queue; both exceptions come out: one from the
# call, the other right after it or as its context.
TWO_SIGNALS = r"""
import _thread, functools, itertools, json, operator, queue, signal, types
from fakes.tavu_motor import RecordingMotor

signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))


def checkpoint():
    pass


def response_queue(items):
    real = queue.SimpleQueue()
    for item in items:
        real.put(item)
    signals = itertools.chain(
        zip(map(signal.raise_signal, [signal.SIGINT]), map(_thread.interrupt_main, [signal.SIGTERM])),
        itertools.repeat(None))
    takes = map(operator.itemgetter(1), zip(signals, iter(real.get_nowait, object())))
    return types.SimpleNamespace(get_nowait=functools.partial(next, takes), put=real.put,
                                 empty=real.empty, qsize=real.qsize, real=real)


def name(exc):
    return type(exc).__name__ if exc is not None else None


for count in json.loads(sys.argv[1])[0]:
    items = [f"response {i}" for i in range(count)]
    motor = RecordingMotor()
    motor.response_queue = response_queue(items)
    came, after, taken = None, None, []
    try:
        with threads_refused():
            taken.append(motor.get_response(0))
    except (SystemExit, KeyboardInterrupt) as exc:
        came = exc
    try:
        checkpoint()
    except (SystemExit, KeyboardInterrupt) as exc:
        after = exc
    left = []
    while not motor.response_queue.real.empty():
        left.append(motor.response_queue.real.get_nowait())
    print(json.dumps({"items": items, "taken": taken, "left": left, "came": name(came),
                      "context": name(came and came.__context__), "after": name(after)}), flush=True)
"""


@pytest.mark.parametrize("threads", ["started", "refused"])
def test_a_ctrl_c_and_a_sigterm_while_a_response_is_taken_lose_no_response(threads, thread_shim):
    for r in records(run_reader(TWO_SIGNALS, threads, thread_shim, [1, 3])):
        assert r["taken"] + r["left"] == r["items"], r
        assert r["came"] in ("KeyboardInterrupt", "SystemExit"), r
        # CPython 3.12 runs only the first of two pending handlers when it raises: the other
        # signal is lost there with or without the SDK in between.
        if sys.version_info[:2] != (3, 12):
            assert {r["came"], r["after"] or r["context"]} == {"KeyboardInterrupt", "SystemExit"}, r


# A Ctrl-C lands right after a response is taken off a queue.Queue (its get_nowait raises SIGINT
# once, after the take; the SDK holds it back until the take is done). "full": the queue is bounded
# and full, a host thread waits to put one more, and the program's SIGINT handler raises only once
# that thread has filled the queue again, so that the taken response and every one behind it no
# longer fit. KeyboardInterrupt comes out of the call, the taken response is at the head of the
# queue and no queue's lock is left taken. The newest response, which no longer fits, is reported
# as unraisable (queue.Full) instead of waited for: the put-back runs on the main thread, whether
# threads can start or not.
READ_CUT = r"""
import json, queue, signal, threading, time
from fakes.tavu_motor import RecordingMotor
from helpers import TIMEOUT, wait_until

case = json.loads(sys.argv[1])[0]


class CutAfterTake(queue.Queue):
    armed = False

    def get_nowait(self):
        item = super().get_nowait()
        if self.armed:
            self.armed = False
            signal.raise_signal(signal.SIGINT)
        return item


responses = CutAfterTake(maxsize=3 if case == "full" else 0)
for i in range(3):
    responses.put(f"response {i}")
unraisable = []
sys.unraisablehook = lambda report: unraisable.append(type(report.exc_value).__name__)


def on_interrupt(signum, frame):
    if case == "full":
        wait_until(responses.full)
    raise KeyboardInterrupt


signal.signal(signal.SIGINT, on_interrupt)
if case == "full":
    threading.Thread(target=responses.put, args=("response 3",), daemon=True).start()
    assert wait_until(lambda: responses.full() and threading.active_count() == 2)
motor = RecordingMotor()
motor.response_queue = responses
came = None
try:
    with threads_refused():
        responses.armed = True
        motor.get_response(0)
except BaseException as exc:
    came = type(exc).__name__
left = []
while (item := motor.get_response(0.5)) is not None:
    left.append(item)
print(json.dumps({"came": came, "left": left, "unraisable": unraisable}), flush=True)
"""


@pytest.mark.parametrize("threads", ["started", "refused"])
@pytest.mark.parametrize("case", ["plain", "full"])
def test_a_ctrl_c_right_after_a_response_is_taken_puts_it_back_at_the_head(case, threads, thread_shim):
    (r,) = records(run_reader(READ_CUT, threads, thread_shim, case))
    assert r == {"came": "KeyboardInterrupt", "left": [f"response {i}" for i in range(3)],
                 "unraisable": ["Full"] if case == "full" else []}


# The same cut on a queue that counts tasks: once the program has marked done each response it
# read, response_queue.join() returns. The responses put back are not counted twice, and one
# dropped for want of room (a full bounded queue) is marked done by the SDK.
JOIN_AFTER_READS = r"""
for _ in left:
    responses.task_done()
joined = threading.Thread(target=responses.join, daemon=True)
joined.start()
joined.join(TIMEOUT)
print(json.dumps({"unfinished": responses.unfinished_tasks, "joined": not joined.is_alive()}), flush=True)
"""


@pytest.mark.parametrize("threads", ["started", "refused"])
@pytest.mark.parametrize("case", ["plain", "full"])
def test_a_response_put_back_after_a_ctrl_c_leaves_join_waiting_for_nothing(case, threads, thread_shim):
    read, tasks = records(run_reader(READ_CUT + JOIN_AFTER_READS, threads, thread_shim, case))
    assert read["came"] == "KeyboardInterrupt", read
    assert tasks == {"unfinished": 0, "joined": True}, (read, tasks)


# A second signal whose handler raises an ordinary error (SIGALRM's TimeoutError, the alarm idiom)
# comes while the response taken as the Ctrl-C came goes back. The put-back's first take raises
# it on the main thread; a take on another thread would send it there, then wait until its handler
# has run and until get_response() has let an exception out, at most 0.2 s. The TimeoutError comes
# out of the call, the Ctrl-C as its context, only once the response is back at the head of the
# queue; no response is lost and nothing is reported as unraisable.
ALARM_DURING_PUT_BACK = r"""
import json, queue, signal, threading, time
from fakes.tavu_motor import RecordingMotor
from helpers import TIMEOUT

main = threading.main_thread()
alarmed, came_out = threading.Event(), threading.Event()


def alarm():
    if threading.current_thread() is main:
        signal.raise_signal(signal.SIGALRM)
        return
    deadline = time.monotonic() + TIMEOUT
    while not alarmed.is_set() and time.monotonic() < deadline:
        signal.pthread_kill(main.ident, signal.SIGALRM)
        alarmed.wait(0.01)
    came_out.wait(0.2)


class SecondSignal(queue.Queue):
    takes = 0

    def get_nowait(self):
        self.takes += 1
        if self.takes == 2:
            alarm()
        item = super().get_nowait()
        if self.takes == 1:
            signal.raise_signal(signal.SIGINT)
        return item


def on_alarm(signum, frame):
    if not alarmed.is_set():
        alarmed.set()
        raise TimeoutError("alarm")


signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGALRM, on_alarm)
responses = SecondSignal()
items = [f"response {i}" for i in range(3)]
for item in items:
    responses.put(item)
unraisable = []
sys.unraisablehook = lambda report: unraisable.append(type(report.exc_value).__name__)
motor = RecordingMotor()
motor.response_queue = responses
came, context, head = None, None, None
try:
    with threads_refused():
        motor.get_response(0)
except BaseException as exc:
    with responses.mutex:
        head = list(responses.queue)
    came, context = type(exc).__name__, type(exc.__context__).__name__
came_out.set()
left = []
while (item := motor.get_response(0.5)) is not None:
    left.append(item)
print(json.dumps({"came": came, "context": context, "head": head, "left": left, "unraisable": unraisable}),
      flush=True)
"""


@pytest.mark.parametrize("threads", ["started", "refused"])
def test_an_alarm_handlers_error_during_a_put_back_comes_out_once_the_response_is_back(threads, thread_shim):
    (r,) = records(run_reader(ALARM_DURING_PUT_BACK, threads, thread_shim))
    items = [f"response {i}" for i in range(3)]
    assert r == {"came": "TimeoutError", "context": "KeyboardInterrupt", "head": items, "left": items,
                 "unraisable": []}


# The program's SIGTERM handler exits while the put-back after a Ctrl-C is inside the queue's put
# with the queue's lock taken, and that lock stays taken (the put is cut there; here the put
# takes the lock and raises SystemExit itself). The put-back does not wait for that lock for
# ever: SystemExit comes out of get_response(), the Ctrl-C as its context, and the responses
# still in the SDK's hands are reported as unraisable.
LOCK_LEFT_TAKEN = r"""
import json, queue, signal
from fakes.tavu_motor import RecordingMotor


class CutInPut(queue.Queue):
    takes, armed = 0, False

    def get_nowait(self):
        self.takes += 1
        item = super().get_nowait()
        if self.takes == 1:
            self.armed = True
            signal.raise_signal(signal.SIGINT)
        return item

    def put(self, item, block=True, timeout=None):
        if self.armed:
            self.armed = False
            self.mutex.acquire()
            raise SystemExit(3)
        super().put(item, block, timeout)


signal.signal(signal.SIGINT, signal.default_int_handler)
responses = CutInPut()
for i in range(3):
    responses.put(f"response {i}")
unraisable = []
sys.unraisablehook = lambda report: unraisable.append(str(report.exc_value))
motor = RecordingMotor()
motor.response_queue = responses
came, context = None, None
try:
    motor.get_response(0)
except BaseException as exc:
    came, context = type(exc).__name__, type(exc.__context__).__name__
print(json.dumps({"came": came, "context": context, "unraisable": unraisable}), flush=True)
"""


def test_a_put_back_that_an_exit_request_leaves_with_the_queues_lock_taken_gives_up():
    (r,) = records(run_child(LOCK_LEFT_TAKEN))
    assert r == {"came": "SystemExit", "context": "KeyboardInterrupt",
                 "unraisable": ["3 response(s) not put back on the response queue: its lock was left taken"]}, r


# --------------------------------------------------------------------------------------------
# A stop in the send worker's hands is never dropped, whatever leaves the worker's code with it.

@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("link", LINKS)
def test_a_stop_whose_executor_an_exit_request_leaves_before_its_write_is_written(link):
    """A SystemExit leaves the stop's executor before the write (a handler of the host's on the
    send worker's thread): the send worker ends, and the stop is written all the same, by the
    time disconnect() returns, and never answered failed."""
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = Motor(**options, send_interval=0.01)
        left = []

        def leave_once(command):
            if not left:
                left.append(command.id)
                raise SystemExit(0)
            return Motor._execute_emergency_stop(motor, command)

        motor._execute_emergency_stop = leave_once
        assert motor.connect()
        stack.callback(motor.disconnect)
        stop = motor.emergency_stop()
        assert wait_until(lambda: left == [stop])
        motor.disconnect()
        # Written by the time disconnect() returned; the far end reads it a moment later.
        assert wait_until(lambda: DISABLE_ALL in frames())
        assert [e for e in errors_of(motor) if e["command_id"] == stop] == []


class SettleFailsOnce(queue.Queue):
    """A command queue for `motor`: once armed, the send worker's take of a stop has a watchdog
    thread ask for a second stop (recorded while the worker holds the queue's gate), and the
    worker's next take from the queue, as it lets go of the gate and settles that second stop,
    raises `error` (an exception class)."""

    def __init__(self, motor, error):
        super().__init__()
        self.motor, self.error, self.armed, self.fail = motor, error, False, False
        self.second = []

    def get_nowait(self):
        on_worker = threading.current_thread() is self.motor.send_thread
        if on_worker and self.fail:
            self.fail = False
            raise self.error()
        item = super().get_nowait()
        if on_worker and self.armed and item is not None and item.type == CommandType.EMERGENCY_STOP:
            self.armed = False
            watchdog = threading.Thread(target=lambda: self.second.append(self.motor.emergency_stop()))
            watchdog.start()
            watchdog.join(TIMEOUT)
            self.fail = True
        return item


# (A SystemExit ends the send worker's thread as threads end on one: quietly, outside pytest.)
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.parametrize("error", [SystemExit, RuntimeError], ids=lambda e: e.__name__)
@pytest.mark.parametrize("link", LINKS)
def test_a_settle_that_raises_as_the_worker_lets_go_of_the_gate_leaves_no_stop_pending(link, error):
    """Both stops are written, neither is answered failed, and a command made later is written,
    not answered as cancelled. A SystemExit ends the send worker (the link goes down with it and
    is connected again); an ordinary error is logged and the worker goes on."""
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = Motor(**options, send_interval=0.01)
        commands = motor.command_queue = SettleFailsOnce(motor, error)
        assert motor.connect()
        stack.callback(motor.disconnect)
        commands.armed = True
        first = motor.emergency_stop()
        assert wait_until(lambda: commands.second and DISABLE_ALL in frames())
        if error is SystemExit:
            assert wait_until(lambda: not motor.connected)
            motor.disconnect()
            assert motor.connect()
        motor.set_motor_angle(1, 0.25)
        move = frame_of_move(0.25)
        assert wait_until(lambda: move in frames()), errors_of(motor)
        assert frames().index(move) > frames().index(DISABLE_ALL)
        assert [e for e in errors_of(motor) if e["command_id"] in [first, *commands.second]] == []


def frame_of_move(angle):
    """The frame of set_motor_angle(1, angle), as the motor writes it."""
    motor = Motor("unused", send_interval=0)
    motor.serial, motor.connected = Port(), True
    motor.set_motor_angle(1, angle)
    motor._execute_command(motor.command_queue.get_nowait())
    return motor.serial.writes[0]


def connected_over(stack, link, send_interval):
    """A Motor connected to a far end of the kind `link`, disconnected as `stack` closes, and the
    far end's frames()."""
    options, frames = open_far_end(stack, link)
    motor = Motor(**options, send_interval=send_interval)
    assert motor.connect()
    stack.callback(motor.disconnect)
    return motor, frames


class RaiseAtLine(logging.Filter):
    """A filter that raises an ordinary error at one line of the motor's logger."""

    def __init__(self, line):
        super().__init__()
        self.line, self.raised = line, 0

    def filter(self, record):
        if record.getMessage() == self.line:
            self.raised += 1
            raise ValueError("a log line failed")
        return True


@pytest.mark.parametrize("line", [STOP_LINE, "发送数据: " + DISABLE_ALL.hex(" ").upper(),
                                  "广播所有电机使能命令: " + DISABLE_ALL.hex(" ").upper(),
                                  "紧急停止: 已取消 1 条排队中的命令"],
                         ids=["its command line", "its frame line", "its broadcast line",
                              "its count of cancelled commands"])
@pytest.mark.parametrize("link", LINKS)
def test_a_stop_whose_log_line_raises_after_its_broadcast_is_not_answered_failed(link, line,
                                                                                  monkeypatch):
    """Two stops wait inside the send pause after a move, the second riding on the first, and a
    second move queued before them is cancelled; a line after their broadcast raises: neither
    stop is answered failed, the cancelled move is answered once, and the error is reported as
    unraisable."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, link, 0.3)
        raising = RaiseAtLine(line)
        level = motor_module.logger.level
        motor_module.logger.addFilter(raising)
        motor_module.logger.setLevel(logging.DEBUG)
        stack.callback(motor_module.logger.setLevel, level)
        stack.callback(motor_module.logger.removeFilter, raising)
        motor.set_motor_angle(1, 0.25)
        assert wait_until(lambda: len(frames()) == 1)       # out; its pause runs
        cancelled = motor.set_motor_angle(1, 0.5)
        stops = [motor.emergency_stop(), motor.emergency_stop()]
        assert wait_until(lambda: raising.raised == 1 and DISABLE_ALL in frames())
        motor.disconnect()
        assert [f for f in frames() if f == DISABLE_ALL] == [DISABLE_ALL]
        errors = errors_of(motor)
        assert [e for e in errors if e["command_id"] in stops] == []
        assert [e["command_id"] for e in errors if e["error"] == CANCELLED] == [cancelled]
        assert [str(u.exc_value) for u in unraisable] == ["a log line failed"]


# --------------------------------------------------------------------------------------------
# The stop's path waits on nothing that can freeze: not on a status walk that logs its refused
# requests, not on a queue whose own lock an exception left taken (a SIGTERM handler's SystemExit
# inside a queue.Queue method, Python's own gap), not on a send worker stuck in a log line.
# disconnect() and the exit step write the pending stops themselves once the send worker had its
# bound to write them.

class SlowConsole(logging.Handler):
    """A handler that takes `pause` seconds a record (a remote or slow console)."""

    def __init__(self, pause):
        super().__init__(logging.DEBUG)
        self.pause, self.lines = pause, []

    def emit(self, record):
        time.sleep(self.pause)
        self.lines.append(record.getMessage())


@pytest.mark.parametrize("then", ["nothing", "disconnect"])
@pytest.mark.parametrize("walk", ["get_all_motor_status", "get_all_motor_angle"])
@pytest.mark.parametrize("link", LINKS)
def test_a_status_walk_ends_at_a_stop_and_is_answered_after_its_broadcast(link, walk, then):
    """A stop comes while a walk of status requests is under way, with a console that takes
    0.2 s a record: the walk's next request is refused and ends the walk, which logs no line per
    motor and is answered as cancelled; the broadcast goes out, also when disconnect() follows the
    stop at once."""
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, link, 0.05)
        console = SlowConsole(0.2)
        motor_module.logger.addHandler(console)
        stack.callback(motor_module.logger.removeHandler, console)
        getattr(motor, walk)(timeout=0)
        assert wait_until(lambda: len(frames()) >= 2)        # the walk is under way
        stop = motor.emergency_stop()
        if then == "disconnect":
            motor.disconnect()
        assert wait_until(lambda: DISABLE_ALL in frames())
        assert len(frames()) < 1 + motor.motor_count          # the walk ended early
        motor.disconnect()
        assert [line for line in console.lines if line.startswith("查询电机")] == []
        errors = errors_of(motor)
        assert [e["error"] for e in errors if e["command_id"].startswith(walk)] == [CANCELLED]
        assert [e for e in errors if e["command_id"] == stop] == []


def returns_within(call, seconds):
    """Runs call() on a thread of its own; True once it returned within `seconds`."""
    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(seconds)
    return not thread.is_alive()


@pytest.mark.parametrize("where", ["response_queue", "command_queue"])
@pytest.mark.parametrize("link", LINKS)
def test_a_queue_lock_left_taken_keeps_no_stop_from_the_wire(link, where, monkeypatch):
    """A queue's own lock is left taken (as a SystemExit inside one of its methods leaves it)
    while two moves wait behind one in its pause. The response queue's: the send worker gives up
    the cancelled moves' responses after its bound and reports it as unraisable, and a stop
    accepted meanwhile is written. The command queue's: the stop cannot be settled on the queue;
    the send worker writes it as its move's frame line comes, and ends at disconnect() with the
    moves still queued; they are never written, and are answered as cancelled once the link runs
    again. disconnect() returns either way."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, link, 0.2)
        lock = getattr(motor, where).mutex
        motor.set_motor_angle(1, 0.25)
        assert wait_until(lambda: len(frames()) == 1)       # out; its pause runs
        moves = [motor.set_motor_angle(1, 0.5), motor.set_motor_angle(1, 0.75)]
        lock.acquire()
        let_go = lambda: lock.locked() and lock.release()  # noqa: E731
        stack.callback(let_go)
        if where == "response_queue":
            motor.emergency_stop()                          # cancels the moves
            assert wait_until(lambda: DISABLE_ALL in frames())
            stop = motor.emergency_stop()
        else:
            stop = motor.emergency_stop()
            time.sleep(0.3)                                 # the worker waits on the lock now
        assert returns_within(motor.disconnect, TIMEOUT)
        broadcasts = 2 if where == "response_queue" else 1    # the far end reads them a moment later
        assert wait_until(lambda: frames().count(DISABLE_ALL) == broadcasts), frames()
        if where == "response_queue":   # the worker's puts are given up within its bound
            assert wait_until(lambda: unraisable)
        let_go()
        errors = []
        answered = lambda: [e["command_id"] for e in errors if e["error"] == CANCELLED]  # noqa: E731
        if where == "command_queue":
            assert motor.connect()
            assert wait_until(lambda: errors.extend(errors_of(motor)) or len(answered()) == 2)
            assert frames().count(DISABLE_ALL) == 1 and len(frames()) == 2
        errors += errors_of(motor)
        assert [e for e in errors if e["command_id"] == stop] == []
        if where == "response_queue":
            assert answered() == []
            assert [str(u.exc_value) for u in unraisable] == [
                "2 ERROR_RESPONSE(s) not put: the response queue's lock was not free or the queue "
                "stayed full"]
        else:
            assert answered() == moves


LOCK_LEFT_AT_EXIT = r"""
import json, time
from hand.tavuhand.motor import Motor

options, where = json.loads(sys.argv[1])
motor = Motor(**options, send_interval=0.01)
assert motor.connect()
getattr(motor, where).mutex.acquire()
if where == "command_queue":
    time.sleep(0.3)                  # the send worker waits on the lock now
else:
    motor.set_motor_angle(1, 0.5)
print(motor.emergency_stop(), flush=True)
"""


@pytest.mark.parametrize("where", ["response_queue", "command_queue"])
@pytest.mark.parametrize("link", LINKS)
def test_a_program_that_ends_with_a_queue_lock_left_taken_writes_its_stop_and_exits(link, where):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        child = run_child(LOCK_LEFT_AT_EXIT, options, where)
        assert child.returncode == 0, child.stderr[-3000:]
        assert child.stdout.startswith("emergency_stop_")
        assert wait_until(lambda: DISABLE_ALL in frames())


class BlockAtLine(logging.Handler):
    """A console that blocks in one line on the send worker until it is let go."""

    def __init__(self, line):
        super().__init__(logging.DEBUG)
        self.line, self.inside, self.go = line, threading.Event(), threading.Event()

    def emit(self, record):
        if record.getMessage() == self.line and not self.inside.is_set():
            self.inside.set()
            self.go.wait(2 * TIMEOUT)


@pytest.mark.parametrize("link", LINKS)
def test_disconnect_writes_a_stop_beside_a_send_worker_blocked_in_a_log_line(link):
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, link, 0.01)
        blocking = BlockAtLine("执行命令: set_motor_angle")
        motor_module.logger.addHandler(blocking)
        stack.callback(motor_module.logger.removeHandler, blocking)
        stack.callback(blocking.go.set)
        move = motor.set_motor_angle(1, 0.25)
        assert blocking.inside.wait(TIMEOUT)
        stop = motor.emergency_stop()
        # disconnect()'s own lines wait for the console too (logging's handler lock): it runs
        # on a thread of its own, and the stop is out while the console still blocks.
        ending = threading.Thread(target=motor.disconnect, daemon=True)
        ending.start()
        assert wait_until(lambda: DISABLE_ALL in frames())
        blocking.go.set()
        ending.join(TIMEOUT)
        assert wait_until(lambda: not motor.send_thread.is_alive())
        assert frames() == [DISABLE_ALL]                     # the move was older than the stop
        errors = errors_of(motor)
        assert [e for e in errors if e["command_id"] == stop] == []
        assert [e["error"] for e in errors if e["command_id"] == move] == [CANCELLED]
