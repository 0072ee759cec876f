"""How soon a stop reaches the wire once it is requested, whatever the send worker is doing.

- No log line of the send worker comes between a stop's request and its broadcast, but the
  one being emitted at that moment: a command frame's line follows its write (and a frame the
  stop refused has none), an executor looks for a pending stop before its own lines, and a
  stop that comes while an earlier stop logs is written before that stop's next line.
- A response put that waits (the response queue's lock taken, a full bounded queue) holds no
  stop back, and the response still goes on the queue once there is room.
- disconnect() closes its link also when a log line on its way raises.
- A watchdog that asks for a stop every 0.5 ms holds back no cancelled command's answer, and
  adds to disconnect() no broadcast but one a wait.
- A response put that raises gives that answer up and the send worker goes on.
"""
import contextlib
import logging
import queue
import sys
import threading
import time

import pytest

import hand.tavuhand.motor as motor_module
from fakes.tavu_motor import LINKS, open_far_end
from hand.tavuhand.motor import Motor
from helpers import TIMEOUT, ended, errors_of, finishes, wait_until
from test_stop_order import CANCELLED, DISABLE_ALL, connected_over

FRAME_LINE = "发送数据: "
MOVE_LINE = "执行命令: set_motor_angle"
WALK_LINE = "获取所有电机状态:"
COUNT_LINE = "紧急停止: 已取消 "


@contextlib.contextmanager
def on_motor_logger(item, level=logging.DEBUG):
    """`item` (a handler or a filter) on the motor's logger, at `level`, for the block."""
    logger = motor_module.logger
    saved = logger.level
    add, remove = ((logger.addFilter, logger.removeFilter) if isinstance(item, logging.Filter)
                   else (logger.addHandler, logger.removeHandler))
    add(item)
    logger.setLevel(level)
    try:
        yield item
    finally:
        remove(item)
        logger.setLevel(saved)


class HeldPause(Motor):
    """The pause after a frame, once armed (`hold` an Event), lasts until that Event is set;
    `pausing` is set as it begins."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.hold, self.pausing = None, threading.Event()

    def _precise_sleep(self, duration):
        hold, self.hold = self.hold, None
        if hold is not None:
            self.pausing.set()
            hold.wait(2 * TIMEOUT)
        return super()._precise_sleep(duration)


# --------------------------------------------------------------------------------------------
# Once a stop is requested, the send worker's next log line follows its broadcast.

class StopWitness(logging.Handler):
    """On the send worker's first record matching `trigger` (a predicate on the message), runs
    `request()` (which asks for a stop) on a thread of its own and returns. Every later record
    of the send worker waits until the far end has seen `broadcasts` disable-all frames; one
    that waited in vain came before the stop's broadcast: it is kept in `early`. The worker is
    held meanwhile, so a broadcast that arrives during the wait was written before the record.
    Records of other threads pass. `frame_lines` keeps the frames named by frame lines."""

    def __init__(self, motor, frames, trigger, request, broadcasts):
        super().__init__(logging.DEBUG)
        self.motor, self.frames, self.trigger, self.request = motor, frames, trigger, request
        self.broadcasts = broadcasts
        self.fired, self.early, self.after, self.frame_lines = False, [], [], []

    def seen(self):
        return self.frames().count(DISABLE_ALL) >= self.broadcasts

    def handle(self, record):
        # Without the handler's lock: a record of another thread never waits behind the held
        # send worker.
        self.emit(record)
        return True

    def emit(self, record):
        text = record.getMessage()
        if text.startswith(FRAME_LINE):
            self.frame_lines.append(bytes.fromhex(text[len(FRAME_LINE):]))
        if threading.current_thread() is not self.motor.send_thread:
            return
        if not self.fired:
            if self.trigger(text):
                self.fired = True
                asking = threading.Thread(target=self.request, daemon=True)
                asking.start()
                asking.join(TIMEOUT)
            return
        self.after.append(text)
        if not (self.seen() or (not self.early and wait_until(self.seen))):
            self.early.append(text)


def queue_moves_then_stop(motor, made):
    made.extend(motor.set_motor_angle(1, angle) for angle in (0.5, 0.75))
    made.append(motor.emergency_stop())


def stop(motor, made):
    made.append(motor.emergency_stop())


# (trigger, what is asked for at it, logger level, disable-alls due by then)
CASES = {
    "a move's command line, more moves queued":
        (lambda text: text == MOVE_LINE, queue_moves_then_stop, logging.DEBUG, 1),
    "a walk's command line, at INFO":
        (lambda text: text == "执行命令: get_all_motor_status", stop, logging.INFO, 1),
    "a walk's own line, at DEBUG": (lambda text: text == WALK_LINE, stop, logging.DEBUG, 1),
    "the count line of a stop that cancelled a move":
        (lambda text: text.startswith(COUNT_LINE), stop, logging.DEBUG, 2),
    "a configuration command's first line, at INFO":
        (lambda text: text.startswith("发送配置设置命令: "), stop, logging.INFO, 1),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("link", LINKS)
def test_a_stop_requested_during_a_log_line_goes_out_before_the_next_one(link, case):
    """The send worker's line in progress asks for a stop: none of its later lines comes before
    the stop's broadcast, no frame line names a frame that was not written, and the commands the
    stop refused are answered as cancelled."""
    trigger, request, level, broadcasts = CASES[case]
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = HeldPause(**options, send_interval=0.01)
        assert motor.connect()
        stack.callback(motor.disconnect)
        made = []
        witness = stack.enter_context(on_motor_logger(
            StopWitness(motor, frames, trigger, lambda: request(motor, made), broadcasts), level))
        if case.startswith("the count line"):
            # A first stop cancels a move queued behind one held in its pause.
            go = threading.Event()
            stack.callback(go.set)
            motor.hold = go
            motor.set_motor_angle(1, 0.25)
            assert motor.pausing.wait(TIMEOUT)
            cancelled = [motor.set_motor_angle(1, 0.5)]
            made.append(motor.emergency_stop())
            go.set()
        elif "walk" in case:
            motor.get_all_motor_status(timeout=0)
            cancelled = ["get_all_motor_status"]
        elif "configuration" in case:
            cancelled = [motor.config_reboot(1)]
        else:
            cancelled = [motor.set_motor_angle(1, 0.25)]
        # (A record that came before the broadcast waits for it in vain for TIMEOUT.)
        assert wait_until(lambda: witness.fired and witness.seen(), 2 * TIMEOUT), frames()
        motor.disconnect()
        assert witness.early == [], (witness.early, witness.after)
        # Every frame named by a frame line reached the far end.
        assert wait_until(lambda: all(f in frames() for f in witness.frame_lines)), \
            [f.hex(" ").upper() for f in witness.frame_lines if f not in frames()]
        if case.startswith("a move"):
            cancelled += made[:2]
        errors = errors_of(motor)
        answered = sorted(e["command_id"] for e in errors if e["error"] == CANCELLED)
        if "walk" in case:
            answered = [name.rsplit("_", 1)[0] for name in answered]
        assert answered == sorted(cancelled), errors
        assert [e for e in errors if e["error"] != CANCELLED] == [], errors


# --------------------------------------------------------------------------------------------
# A response put that waits holds no stop back.

class WatchedLock:
    """A queue's lock that tells (`tried`, an Event) when the send worker tries to take it;
    everything else goes to the real lock, which the queue's conditions share."""

    def __init__(self, lock, motor):
        self.lock, self.motor, self.tried = lock, motor, threading.Event()

    def acquire(self, *args, **kwargs):
        if threading.current_thread() is self.motor.send_thread:
            self.tried.set()
        return self.lock.acquire(*args, **kwargs)

    def release(self):
        self.lock.release()

    def locked(self):
        return self.lock.locked()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.lock.release()


class WatchedQueue(queue.Queue):
    """A response queue that tells (`tried`) when the send worker puts on it while it is full."""

    def __init__(self, motor, maxsize=0):
        super().__init__(maxsize)
        self.motor, self.tried = motor, threading.Event()

    def put(self, item, block=True, timeout=None):
        if threading.current_thread() is self.motor.send_thread and self.full():
            self.tried.set()
        return super().put(item, block, timeout)


@pytest.mark.parametrize("wait", ["its lock taken", "full"])
@pytest.mark.parametrize("link", LINKS)
def test_a_stop_goes_out_while_the_send_worker_waits_to_put_a_response(link, wait, monkeypatch):
    """A first stop cancels a move queued behind one held in its pause, and the send worker
    waits to put the move's answer on the response queue (its lock held by the test, or the
    queue full). A second stop asked for meanwhile reaches the far end while that put still
    waits (it has not given up: nothing reported unraisable), and once the queue is free again
    the cancelled move's answer arrives."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: unraisable.append(str(report.exc_value)))
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = HeldPause(**options, send_interval=0.01)
        responses = motor.response_queue = WatchedQueue(motor, maxsize=0 if "lock" in wait else 1)
        if "lock" in wait:
            responses.mutex = WatchedLock(responses.mutex, motor)
            tried = responses.mutex.tried
        else:
            tried = responses.tried
        assert motor.connect()
        stack.callback(motor.disconnect)
        go = threading.Event()
        stack.callback(go.set)
        motor.hold = go
        motor.set_motor_angle(1, 0.25)
        assert motor.pausing.wait(TIMEOUT)
        move = motor.set_motor_angle(1, 0.5)
        if "lock" in wait:
            responses.mutex.lock.acquire()
            let_go = responses.mutex.lock.release
        else:
            responses.put("taking the only place")
            let_go = responses.get_nowait
        released = []
        stack.callback(lambda: released or let_go())
        stops = [motor.emergency_stop()]
        go.set()
        assert tried.wait(TIMEOUT)                  # the worker waits to put the move's answer
        stops.append(motor.emergency_stop())
        assert wait_until(lambda: frames().count(DISABLE_ALL) == 2), frames()
        assert unraisable == []    # the put still waits
        assert responses.mutex.locked() if "lock" in wait else responses.full()
        released.append(let_go())
        errors = []
        assert wait_until(lambda: errors.extend(errors_of(motor)) or errors), errors
        assert [e for e in errors if e["command_id"] != move] == [], errors
        assert [e["error"] for e in errors] == [CANCELLED]
        assert unraisable == []


# --------------------------------------------------------------------------------------------
# disconnect() closes its link, whatever a log line on its way raises.

class RaiseAtLines(logging.Filter):
    """A filter that raises an ordinary error at every line of the motor's logger that starts
    with `prefix`."""

    def __init__(self, prefix):
        super().__init__()
        self.prefix, self.raised = prefix, 0

    def filter(self, record):
        if record.getMessage().startswith(self.prefix):
            self.raised += 1
            raise ValueError("a log line failed")
        return True


def outcome(call):
    """What call() raised (an ordinary error), or None."""
    try:
        call()
    except Exception as error:      # looked at by the test
        return error
    return None


def link_closed(motor, port):
    """Whether the motor's link is closed: the SLCAN bridge disconnected, or the serial port
    (`port`, the one it had) closed."""
    if motor.use_slcan:
        return motor.can_bridge.is_connected is False
    return not port.is_open


def connected_with_default_pause(stack, link):
    """A Motor with its default send interval connected to a far end of the kind `link`,
    disconnected as `stack` closes, and the far end's frames()."""
    options, frames = open_far_end(stack, link)
    motor = Motor(**options)
    assert motor.connect()
    stack.callback(motor.disconnect)
    return motor, frames


def every(seconds, call, done):
    """A thread that calls call() every `seconds` until `done` is set or call() raises
    RuntimeError (the link is gone)."""
    def run():
        while not done.is_set():
            try:
                call()
            except RuntimeError:
                return
            time.sleep(seconds)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("link", LINKS[1:])
def test_disconnect_beside_a_watchdog_closes_the_bridge_when_a_count_line_raises(link, monkeypatch):
    """A watchdog asks for a stop every 0.5 ms while moves are submitted every 1 ms, and the
    line that counts a stop's cancelled commands raises: disconnect() returns and the bridge is
    closed."""
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    with contextlib.ExitStack() as stack:
        motor, frames = connected_with_default_pause(stack, link)
        raising = stack.enter_context(on_motor_logger(RaiseAtLines(COUNT_LINE), logging.INFO))
        done = threading.Event()
        stack.callback(done.set)
        angles = iter(range(10 ** 9))
        workers = [every(0.0005, motor.emergency_stop, done),
                   every(0.001, lambda: motor.set_motor_angle(1, next(angles) % 100 / 100), done)]
        assert wait_until(lambda: raising.raised)
        raised = outcome(lambda: finishes(motor.disconnect))
        assert link_closed(motor, None), raised
        assert raised is None
        done.set()
        assert all(ended(worker) for worker in workers)


@pytest.mark.parametrize("link", LINKS)
def test_disconnect_closes_the_link_when_its_own_line_raises(link, monkeypatch):
    """The line that says the workers ended raises: disconnect() returns all the same, the error
    is reported unraisable, and the link is closed."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: unraisable.append(str(report.exc_value)))
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, link, 0.01)
        port = motor.serial
        stack.enter_context(on_motor_logger(RaiseAtLines("通信线程已停止"), logging.INFO))
        raised = outcome(motor.disconnect)
        assert link_closed(motor, port), raised
        assert raised is None
        assert unraisable == ["a log line failed"]


@pytest.mark.parametrize("link", LINKS)
def test_a_frame_line_that_raises_fails_nothing_that_was_written(link, monkeypatch):
    """Every frame's DEBUG line raises: a broadcast of two frames still goes out whole, and the
    command is not answered as failed (each error is reported unraisable)."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: unraisable.append(str(report.exc_value)))
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, link, 0.01)
        stack.enter_context(on_motor_logger(RaiseAtLines(FRAME_LINE), logging.DEBUG))
        motor.set_motor_angles_broadcast({motor_id: 0.1 for motor_id in range(1, 16)})
        assert wait_until(lambda: len(unraisable) == 2)
        assert wait_until(lambda: [frame[:2] for frame in frames()] == [b"\x55\xab", b"\x55\xac"]), frames()
        motor.disconnect()
        assert errors_of(motor) == []
        assert unraisable == ["a log line failed"] * 2


class ExitAtLine(logging.Filter):
    """A filter that raises SystemExit at every line that starts with `prefix`."""

    def __init__(self, prefix):
        super().__init__()
        self.prefix = prefix

    def filter(self, record):
        if record.getMessage().startswith(self.prefix):
            raise SystemExit(3)
        return True


def test_an_engine_closing_line_that_raises_an_exit_request_leaves_no_port_open():
    """The in-process engine's "Receive thread stopped" raises SystemExit every time: the
    request comes out of disconnect(), after the engine closed the adapter and its port."""
    engine_logger = logging.getLogger("hand.can_utils.slcan.slcan")
    with contextlib.ExitStack() as stack:
        motor, frames = connected_over(stack, LINKS[1], 0.01)
        engine = motor.can_bridge._impl.slcan
        port = engine.serial
        exit_at = ExitAtLine("Receive thread stopped")
        engine_logger.addFilter(exit_at)
        stack.callback(engine_logger.removeFilter, exit_at)
        with pytest.raises(SystemExit):
            motor.disconnect()
        assert not port.is_open and engine.serial is None
        assert (engine.is_open, engine.is_connected, motor.connected) == (False, False, False)


class CutWait(Motor):
    """disconnect()'s wait for the workers ends in a SIGTERM handler's SystemExit, after it did
    its work."""

    def _stop_communication_threads(self):
        super()._stop_communication_threads()
        raise SystemExit(3)


def test_an_exit_request_before_a_failing_close_still_comes_out_after_it(monkeypatch):
    """The exit request that cut disconnect()'s wait comes out after the port's close was tried;
    the close's own error is reported unraisable instead of replacing it."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: unraisable.append(str(report.exc_value)))
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, LINKS[0])
        motor = CutWait(**options, send_interval=0.01)
        assert motor.connect()
        port = motor.serial
        closing = port.close

        def failing_close():
            closing()
            raise OSError("close failed")

        port.close = failing_close
        with pytest.raises(SystemExit):
            motor.disconnect()
        assert not port.is_open and not motor.connected
        assert unraisable == ["close failed"]


# --------------------------------------------------------------------------------------------
# A watchdog holds no answer back.

class StopInEachPause(Motor):
    """A watchdog always a stop ahead of the send worker: while `on`, each pause after a frame
    first asks for a stop (on a thread of its own)."""

    on = False

    def _precise_sleep(self, duration):
        if self.on:
            asking = threading.Thread(target=self.emergency_stop, daemon=True)
            asking.start()
            asking.join(TIMEOUT)
        return super()._precise_sleep(duration)


@pytest.mark.parametrize("link, watchdog", [
    *((link, "a stop in every pause") for link in LINKS),
    ("serial", "a thread's stop every 0.5 ms")])
def test_cancelled_moves_are_answered_while_a_watchdog_keeps_stopping(link, watchdog):
    """Stops keep coming while a move is submitted every 1 ms and the responses are polled:
    moves the stops cancelled are answered while the stops still come."""
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = StopInEachPause(**options)          # its default send interval
        assert motor.connect()
        stack.callback(motor.disconnect)
        done = threading.Event()
        stack.callback(done.set)
        stack.callback(setattr, motor, "on", False)
        if watchdog == "a stop in every pause":
            motor.on = True
            motor.emergency_stop()
            running = lambda: motor.on          # noqa: E731
        else:
            running = every(0.0005, motor.emergency_stop, done).is_alive
        made, errors = set(), []
        deadline = time.monotonic() + TIMEOUT
        angles = iter(range(10 ** 9))
        while time.monotonic() < deadline and len(errors) < 3:
            made.add(motor.set_motor_angle(1, next(angles) % 100 / 100))
            errors += [e for e in errors_of(motor) if e["command_id"] in made]
            time.sleep(0.001)
        assert running()
        assert len(errors) >= 3 and {e["error"] for e in errors} == {CANCELLED}, errors


# --------------------------------------------------------------------------------------------
# Told to end, the send worker writes the stops it has and ends.

class BroadcastLog(Motor):
    """Keeps which thread wrote each frame and when (`broadcasts`: only stops are asked for),
    from the pause that follows the write; when disconnect() told the workers to end (`told`);
    and the commands run inside another one's run after that (`nested`: stops written aside)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.broadcasts, self.told, self.nested = [], None, []
        self.running_here = threading.local()

    def _precise_sleep(self, duration):
        self.broadcasts.append((threading.current_thread(), time.monotonic()))
        return super()._precise_sleep(duration)

    def _execute_command(self, command):
        depth = getattr(self.running_here, "depth", 0)
        if depth and self.told is not None:
            self.nested.append((threading.current_thread().name, time.monotonic() - self.told))
        self.running_here.depth = depth + 1
        try:
            return super()._execute_command(command)
        finally:
            self.running_here.depth = depth

    def _stop_communication_threads(self):
        self.told = time.monotonic()
        super()._stop_communication_threads()


@pytest.mark.parametrize("interval", [0.1, 0.3])
@pytest.mark.parametrize("link", LINKS)
def test_a_watchdog_through_disconnect_adds_no_broadcast_past_one_a_wait(link, interval):
    """A watchdog asks for a stop every 0.5 ms and keeps asking while disconnect() runs. Once
    told to end, the send worker writes the stops it has in one broadcast (besides one it was
    writing) and ends, and disconnect() writes those accepted later one broadcast a wait (over
    SLCAN one a round while it waits for the receive worker, and one once the link is closed to
    stops): no stop is written aside, before a line or a put, one pause after the other. Every
    accepted stop is written, the last accepted included."""
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = BroadcastLog(**options, send_interval=interval)
        assert motor.connect()
        stack.callback(motor.disconnect)
        done = threading.Event()
        stack.callback(done.set)
        accepted = []
        watchdog = every(0.0005, lambda: accepted.append((motor.emergency_stop(), time.monotonic())),
                         done)
        assert wait_until(lambda: len(motor.broadcasts) >= 2)
        motor.disconnect()
        assert ended(watchdog)
        worker_after = [at for thread, at in motor.broadcasts
                        if thread is motor.send_thread and at > motor.told]
        assert len(worker_after) <= 2, worker_after
        assert motor.nested == []
        assert errors_of(motor) == []
        assert wait_until(lambda: any(frame == DISABLE_ALL and at > accepted[-1][1]
                                      for frame, at in frames(timed=True)))


# --------------------------------------------------------------------------------------------
# A response queue whose put raises.

class GoneReader(queue.Queue):
    """A queue adapter whose reader went away: every put raises; `tries` counts them."""

    def __init__(self):
        super().__init__()
        self.tries = 0

    def put(self, item, block=True, timeout=None):
        self.tries += 1
        raise BrokenPipeError("the reader went away")


@pytest.mark.parametrize("link", LINKS)
def test_a_response_put_that_raises_gives_that_answer_up_and_the_worker_goes_on(link, monkeypatch):
    """Moves are cancelled by two stops, and every answer's put raises: each answer is given
    up, reported unraisable once, the stops go out, a move submitted after them is written, the
    send worker then idles, and disconnect() closes the link without raising."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: unraisable.append(str(report.exc_value)))
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        motor = HeldPause(**options, send_interval=0.01)
        assert motor.connect()
        stack.callback(motor.disconnect)
        responses = motor.response_queue = GoneReader()
        release = threading.Event()
        stack.callback(release.set)
        motor.hold = release
        motor.jog_motor(3, 0)
        assert motor.pausing.wait(TIMEOUT)       # the worker holds the jog's pause
        motor.set_motor_angle(1, 0.5)
        motor.set_motor_angle(2, 0.5)
        motor.emergency_stop()
        motor.emergency_stop()
        release.set()
        assert wait_until(lambda: frames().count(DISABLE_ALL) >= 1)
        assert wait_until(lambda: responses.tries >= 2)
        motor.set_motor_angle(3, 0.25)
        assert wait_until(lambda: len(frames()) >= 3 and frames()[-1] != DISABLE_ALL), frames()
        # Idle: no put is tried again.
        tries = responses.tries
        time.sleep(0.2)
        assert responses.tries == tries == 2
        port = motor.serial
        assert outcome(motor.disconnect) is None
        assert link_closed(motor, port)
        assert unraisable.count("the reader went away") == 2, unraisable
