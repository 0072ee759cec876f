"""The in-process SLCAN engine's connect() and disconnect() under exceptions that come from outside:
a SIGTERM handler's SystemExit, a Ctrl-C.

- The exception always comes out of the call: what the engine lets go of (its closed port, the
  thread object of its ended receive worker) is never dropped on the calling thread, where a
  finalizer or a weak-set callback would swallow what a signal handler raised inside it.
- No descriptor is closed twice: a port whose close() an exception cut (its descriptor closed, the
  number still recorded in the port object) is never closed again, so a descriptor the program
  opens afterwards on that number stays open.
- A connect() that fails after opening its port leaves no descriptor behind once the port is let go,
  and what a connect() failing again and again lets go of does not pile up.

Interrupts are made certain with profile hooks that raise a signal at the main thread's n-th Python
call, as in test_motor_link_cuts.py (HAND_INTERRUPT_SWEEP widens the sweeps).
"""
import contextlib
import gc
import json
import logging
import os
import signal
import subprocess
import sys
import threading

import pytest

from fakes.slcan_adapter import SlcanAdapter
from hand.can_utils.can_bridge import CAN_BOX_TYPE, CANBridge, CANConnectionError
from hand.can_utils.slcan.slcan import SLCAN, SLCANError
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, InterruptAt, child_log_setup, points

# Ctrl-C raises KeyboardInterrupt and SIGTERM calls sys.exit here too (an autouse fixture).
from test_motor_link_cuts import STANDARD_LOCKS, exit_requests  # noqa: E402,F401


@pytest.fixture
def adapter():
    with SlcanAdapter() as fake:
        yield fake


def descriptors_on(path):
    """The program's descriptors open on `path`."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/self/fd/{name}") == path:
                found.append(int(name))
    return found


@contextlib.contextmanager
def spare_descriptor():
    """A descriptor of the program's own, opened now on the lowest free number (the one a cut close
    has just freed, if any); yields a check that it is still open and still this one. Closed
    afterwards only if it is: a number something else closed may be in use by another owner."""
    spare = os.open(os.devnull, os.O_RDONLY)
    mark = os.fstat(spare)

    def still_open():
        try:
            now = os.fstat(spare)
        except OSError:
            return False
        return (now.st_dev, now.st_ino) == (mark.st_dev, mark.st_ino)

    try:
        yield still_open
    finally:
        if still_open():
            os.close(spare)


class SigtermAt(InterruptAt):
    """InterruptAt with SIGTERM (its handler calls sys.exit). It counts the return of os.close as a
    point too: the moment a port's descriptor is closed and the port object still records its
    number. It notes the points at which something let go of runs Python (a port's close(), which its
    finalizer calls again; a weak set's removal callback, run as a thread object goes) and the
    returns of os.close. Calls made inside the standard library's logging and threading code are not
    counted: an exception there can leave that code's own locks taken, as in any program."""

    signum = signal.SIGTERM
    caught = SystemExit

    def __init__(self, n=None):
        super().__init__(n)
        self.let_go = []

    def __call__(self, frame, event, arg):
        caller = frame.f_back if event == "call" else frame
        if caller is not None and caller.f_code.co_filename.startswith(STANDARD_LOCKS):
            return
        code = frame.f_code
        closed = event == "c_return" and arg is os.close
        if closed or event == "call" and (code.co_name == "close" and "serial" in code.co_filename
                                          or code.co_name == "_remove" and "weakrefset" in code.co_filename):
            self.let_go.append(self.calls + 1)
        if closed or event in ("call", "c_call"):
            self.count()


# A SIGTERM at each Python call of connect(), of connect() on a connected engine (which closes its
# port first) or of disconnect(), and right after each descriptor they close: the SystemExit comes
# out of the call, none is discarded as unraisable, and a descriptor opened after the cut survives
# a reconnect and a collection. (A cut inside pyserial's constructor, before the port object has
# its attributes, makes that object's finalizer fail with an ordinary error, which CPython 3.13
# reports as unraisable: the object never reached the engine.)
@pytest.mark.parametrize("call", ["connect", "reconnect", "disconnect"])
def test_an_exit_request_anywhere_in_connect_or_disconnect_comes_out_and_closes_no_other_descriptor(
        adapter, monkeypatch, call):
    engine = SLCAN(adapter.port, timeout=TIMEOUT)
    discarded = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: discarded.append(type(unraisable.exc_value)))

    def one_round(probe):
        if call != "connect":
            engine.connect()
        outcome = probe.run(engine.disconnect if call == "disconnect" else engine.connect)
        assert probe.fired == isinstance(outcome, SystemExit), (probe.n, outcome)
        assert SystemExit not in discarded, probe.n
        with spare_descriptor() as still_open:
            engine.connect()
            engine.disconnect()
            gc.collect()
            assert still_open(), f"a descriptor opened after the cut at {probe.n} was closed"

    try:
        count = SigtermAt()
        one_round(count)
        for n in sorted(set(points(count.calls, 6)) | set(count.let_go)):
            one_round(SigtermAt(n))
    finally:
        engine.disconnect()


# A real Ctrl-C storm (no hook): a thread sends SIGINT to the main thread every 0.2 to 2 ms while it
# connects and disconnects an engine for 3 s; the handler raises KeyboardInterrupt inside the
# engine's calls only. Each round opens a descriptor of its own first, on the lowest free number.
CTRL_C_STORM = """import gc, json, os, random, signal, sys, threading, time
from hand.can_utils.slcan.slcan import SLCAN, SLCANError
engine = SLCAN({port!r}, timeout={timeout!r})
calling, interrupts, rounds, lost = False, 0, 0, []
def on_interrupt(signum, frame):       # KeyboardInterrupt inside the engine's calls, nowhere else
    global interrupts
    if calling:
        interrupts += 1
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_interrupt)
main, done = threading.main_thread().ident, threading.Event()
def storm():
    pause = random.Random(55)
    while not done.is_set():
        signal.pthread_kill(main, signal.SIGINT)
        time.sleep(pause.uniform(0.0002, 0.002))
def same(fd, mark):
    try:
        now = os.fstat(fd)
    except OSError:
        return False
    return (now.st_dev, now.st_ino) == (mark.st_dev, mark.st_ino)
threading.Thread(target=storm, daemon=True).start()
end = time.monotonic() + 3
while time.monotonic() < end and not lost:
    spare = os.open(os.devnull, os.O_RDONLY)
    mark = os.fstat(spare)
    for call in (engine.connect, engine.disconnect, engine.disconnect):
        try:
            calling = True
            call()
            calling = False
        except (KeyboardInterrupt, SLCANError):
            calling = False
    gc.collect()
    rounds += 1
    if same(spare, mark):
        os.close(spare)
    else:
        lost.append(rounds)
done.set()
print(json.dumps({{"rounds": rounds, "interrupts": interrupts, "lost": lost}}), flush=True)
"""


def test_a_ctrl_c_storm_over_reconnects_closes_no_descriptor_of_the_program(adapter):
    script = child_log_setup() + CTRL_C_STORM.format(port=adapter.port, timeout=TIMEOUT)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=SUBPROCESS_TIMEOUT)
    assert child.returncode == 0, child.stderr[-3000:]
    outcome = json.loads(child.stdout)
    assert outcome["interrupts"] > 0 and outcome["rounds"] > 0
    assert outcome["lost"] == [], child.stderr[-3000:]


# The engine keeps the port of a failed connect() open in `serial` until disconnect(); the CAN
# bridge closes its box when the engine's connect() fails. Either way no descriptor is left open
# on the adapter's port.
@pytest.mark.parametrize("via", ["engine", "bridge"])
def test_a_connect_that_fails_after_opening_leaves_no_descriptor(adapter, via):
    adapter.answers["V"] = "#6\r"
    before = descriptors_on(adapter.port)  # the fake's own
    if via == "engine":
        engine = SLCAN(adapter.port, timeout=TIMEOUT)
        with pytest.raises(SLCANError, match="^Failed to connect: Initialization failed: "):
            engine.connect()
        assert engine.serial.is_open and descriptors_on(adapter.port) == sorted(before + [engine.serial.fileno()])
        engine.disconnect()
    else:
        bridge = CANBridge(box_type=CAN_BOX_TYPE.SLCAN, channel=adapter.port, enable_feedback=True)
        with pytest.raises(CANConnectionError):
            bridge.connect()
    gc.collect()
    assert descriptors_on(adapter.port) == before


# A connect() that keeps failing on the main thread with no receive worker running (an adapter
# unplugged and tried again and again, or one that fails after its port opened, which the next
# connect() closes): what the engine lets go of stops piling up after a few tries, and no
# descriptor is left open on the adapter's port.
@pytest.mark.parametrize("how", ["unplugged", "failing after opening"])
def test_a_connect_failing_again_and_again_keeps_no_more_and_more_ports(adapter, how):
    adapter.answers["V"] = "#6\r"
    before = descriptors_on(adapter.port)
    engine = SLCAN(adapter.port + "-unplugged" if how == "unplugged" else adapter.port, timeout=TIMEOUT)
    kept = []
    for _ in range(12):
        with pytest.raises(SLCANError):
            engine.connect()
        kept.append(len(engine._left_behind))
    engine.disconnect()
    assert len(set(kept[-6:])) == 1 and kept[-1] < 10, kept
    assert descriptors_on(adapter.port) == before
