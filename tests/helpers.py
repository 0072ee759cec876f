"""Waits and interrupt probes shared by the test files.

Every wait in the suite has a time-out, and no test bounds how long a call may
take: the machines running the suite are shared and their load varies, so a
time-out here is only how long a test waits for something that is due now
before it fails.
"""
import gc
import os
import signal
import sys
import threading
import time

# How long a test waits for something that is due now (a frame, a reply, a
# worker that was told to stop).
TIMEOUT = 5.0
# How long a test waits for a child interpreter to finish.
SUBPROCESS_TIMEOUT = 60


def child_log_setup():
    """Python lines that point a child interpreter's log hub at the folder this
    process's hub writes to (a folder of the test run, see conftest), so that
    the loggers the child makes write their files there and not into the
    installed package's log folder. They go before the child loads any module
    that logs."""
    from hand.log_hub import log_hub
    return f"import hand.log_hub\nhand.log_hub.log_hub.log_dir = {log_hub.log_dir!r}\n"


def wait_until(condition, timeout=TIMEOUT, *, pump=None):
    """True as soon as condition() holds, False if it still does not after
    `timeout` seconds. `pump`, when given, runs before each check: a GUI
    event loop's processEvents, for example."""
    deadline = time.monotonic() + timeout
    while True:
        if pump is not None:
            pump()
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)


def ended(thread, timeout=TIMEOUT):
    """True once `thread` (a threading.Thread) has ended, False if it still
    runs after `timeout` seconds. A thread told to stop, or woken to find its
    work gone, ends a moment after whoever it woke has returned: a test waits
    for that end rather than looking at once."""
    thread.join(timeout)
    return not thread.is_alive()


def finishes(call, timeout=TIMEOUT):
    """call(), run in a worker thread: its result, or what it raised, once it
    returned. A call still running after `timeout` seconds is a failure (one
    that waits out an hour-long time-out it should not wait for shows up here
    instead of hanging the suite); it is left to finish on its own."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as error:  # handed to the test below
            outcome["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        raise AssertionError(f"the call is still running after {timeout} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


# How many interrupt points a sweep takes (HAND_INTERRUPT_SWEEP): "all" takes every point; a
# number, that many points spread over each call at most.
SWEEP = os.environ.get("HAND_INTERRUPT_SWEEP", "")


def points(count, spread):
    """The interrupt points 1..count, or `spread` of them evenly apart (the first and the last
    among them)."""
    if SWEEP == "all":
        return list(range(1, count + 1))
    if SWEEP.isdigit():
        spread = max(2, int(SWEEP))
    if count <= spread:
        return list(range(1, count + 1))
    return sorted({1 + round(i * (count - 1) / (spread - 1)) for i in range(spread)})


class InterruptAt:
    """A profile hook on the main thread that raises SIGINT at its n-th Python call (n=None only
    counts the calls); `fired` tells whether it came that far. Subclasses may raise another
    signal (`signum`) whose handler raises `caught`."""

    signum = signal.SIGINT
    caught = KeyboardInterrupt

    def __init__(self, n=None):
        self.n, self.calls, self.fired = n, 0, False

    def __call__(self, frame, event, arg):
        if event in ("call", "c_call"):
            self.count()

    def count(self):
        """Counts one call, and raises the signal at the n-th: sent to this thread with the GIL
        held, so that the signal's C-level handlers run while no other thread runs Python, as at
        a Ctrl-C that finds the main thread running (signal.raise_signal() lets the GIL go, and
        a handler that dumps every thread's stack, such as faulthandler's, could then meet a
        thread that runs Python)."""
        self.calls += 1
        if self.calls == self.n:
            sys.setprofile(None)
            self.fired = True
            signal.pthread_kill(threading.get_ident(), self.signum)

    def run(self, call):
        """call()'s result, or the `caught` exception if one came out of it. The cyclic garbage
        collector waits meanwhile: its callbacks (a test plugin's) are Python calls too, and an
        exception raised in one is discarded by the interpreter, never seen by the call."""
        collecting = gc.isenabled()
        gc.disable()
        try:
            sys.setprofile(self)
            try:
                return call()
            finally:
                sys.setprofile(None)
                if collecting:
                    gc.enable()
        except self.caught as interrupt:
            return interrupt


def errors_of(motor):
    """The data of the ERROR_RESPONSEs on a tavu motor's response queue, taken off it."""
    from hand.tavuhand.motor import ResponseType
    errors = []
    while (response := motor.get_response(0)) is not None:
        if response.type == ResponseType.ERROR_RESPONSE:
            errors.append(response.data)
    return errors
