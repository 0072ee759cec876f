"""A program that dumps its threads' stacks on Ctrl-C (faulthandler.register(SIGINT, chain=True)
at its defaults, every thread) survives a storm of Ctrl-C over the tavu motor's reads and stops.

faulthandler walks every thread's frames from inside the signal handler, without the GIL: a
Ctrl-C that cuts get_response() as it takes a response must not leave the main thread waiting
for another thread that runs Python to put that response back. Each run is a child program on a
link of each kind; the storm comes from this process, as a terminal's Ctrl-C comes from outside.
"""
import contextlib
import json
import os
import random
import select
import signal
import subprocess
import sys
import time

import pytest

from fakes.tavu_motor import LINKS, open_far_end
from helpers import SUBPROCESS_TIMEOUT, child_log_setup, wait_until

DISABLE_ALL = bytes.fromhex("55 B1" + " 02" * 15 + " 00 E6 60")
STORM_SECONDS = 4.0

# The program: its own SIGINT handler (set before faulthandler's, which chains to it) raises
# KeyboardInterrupt once inside each round of calls and nowhere else, so that the loop ends only
# on SIGTERM, whose handler exits with 3. Its response queue holds a few thousand numbers, and
# each round puts one more (outside the round), asks for a stop and reads a response. Every other
# read is cut as its take ends (the queue's get_nowait raises SIGINT then): the SDK puts the
# response back, ahead of the thousands behind it, which takes a while, and the storm's Ctrl-Cs
# land in those put-backs. A stop is counted once its call returned its id. At the end the program
# prints how many stops it counted, when the last was asked for, how many reads were cut and the
# numbers it read, in order.
STORM = """
import faulthandler, json, os, queue, signal, sys, time
from hand.tavuhand.motor import Motor

calling = False

def on_interrupt(signum, frame):
    global calling
    if calling:
        calling = False
        raise KeyboardInterrupt

class CutAfterTake(queue.Queue):
    armed = False

    def get_nowait(self):
        item = super().get_nowait()
        if self.armed:
            self.armed = False
            signal.raise_signal(signal.SIGINT)
        return item

signal.signal(signal.SIGINT, on_interrupt)
faulthandler.register(signal.SIGINT, chain=True, file=open(os.devnull, "w"))
hand = Motor(**{options!r}, send_interval=0.1)
assert hand.connect()
signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(3))
responses = hand.response_queue = CutAfterTake()
for i in range(3000):
    responses.put(i)
stops, last, reads_cut, taken = 0, None, 0, []
print("ready", flush=True)
try:
    while True:
        i += 1
        responses.put(i)
        step = None
        try:
            calling = True
            step, asked = "stop", time.monotonic()
            hand.emergency_stop()
            stops, last = stops + 1, asked
            step = "read"
            responses.armed = i % 2 == 0
            taken.append(hand.get_response(0))
            calling = False
        except KeyboardInterrupt:
            reads_cut += step == "read"
finally:
    print(json.dumps({{"stops": stops, "last": last, "reads_cut": reads_cut, "taken": taken}}), flush=True)
"""


def storm(child):
    """Ctrl-C to the child every 1-20 ms for STORM_SECONDS (or until it ends), then SIGTERM."""
    end = time.monotonic() + STORM_SECONDS
    while time.monotonic() < end and child.poll() is None:
        os.kill(child.pid, signal.SIGINT)
        time.sleep(random.uniform(0.001, 0.02))
    # A Ctrl-C held by the last call is let through as that call's step ends.
    time.sleep(0.1)
    if child.poll() is None:
        os.kill(child.pid, signal.SIGTERM)


@pytest.mark.parametrize("link", LINKS)
def test_a_ctrl_c_storm_with_stack_dumps_never_crashes_and_writes_every_stop(link, tmp_path):
    with contextlib.ExitStack() as stack:
        options, frames = open_far_end(stack, link)
        errors = stack.enter_context(open(tmp_path / "stderr", "w+"))
        child = subprocess.Popen([sys.executable, "-c", child_log_setup() + STORM.format(options=options)],
                                 stdout=subprocess.PIPE, stderr=errors, text=True)
        stack.callback(child.kill)
        ready = select.select([child.stdout], [], [], SUBPROCESS_TIMEOUT)[0] and child.stdout.readline()
        assert ready == "ready\n", (child.poll(), ready)
        storm(child)
        out, _ = child.communicate(timeout=SUBPROCESS_TIMEOUT)
        errors.seek(0)
        assert child.returncode == 3, (child.returncode, out[-2000:], errors.read()[-3000:])
        outcome = json.loads(out.splitlines()[-1])
        taken = outcome.pop("taken")
        assert outcome["stops"] > 0 and outcome["reads_cut"] > 0, outcome
        # Each number read once, in order: the response a cut read took is back at the head of the
        # queue. (One the program's own line lost after get_response() returned is missing.)
        assert taken == sorted(set(taken)), outcome
        assert wait_until(lambda: any(f == DISABLE_ALL and t > outcome["last"]
                                      for f, t in frames(timed=True))), outcome
