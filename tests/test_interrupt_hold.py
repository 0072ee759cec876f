"""The Ctrl-C hold stays the package's own business.

While the main thread is inside one of the package's held steps (here a log line of the tavu
motor's logger, whose handlers run inside the step), SIGINT only is noted. What the host sees of
that must be nothing but a short delay:
- a child forked meanwhile by another thread takes Ctrl-C as the host's SIGINT action says;
- a host that ignores SIGINT is left alone, and so are the programs it starts meanwhile, also when
  its handler switches to ignoring SIGINT as a held step begins;
- a program stuck inside a held step still ends on repeated Ctrl-C;
- a SIGINT handler of the host that installs another one as the hold begins does not end it;
- code that saves SIGINT's action and restores it later (the C library's system(), run by a host
  thread) cannot leave Ctrl-C without the host's action, whatever held steps it overlaps.

Each case runs in a child interpreter: it changes the process's SIGINT action and sends SIGINT.
"""
import json
import signal
import subprocess
import sys

import pytest

from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, child_log_setup

# What every child starts with: the motor logger, with INFO lines let through.
# A child of a run started in the background of a shell would inherit SIGINT ignored: it takes
# Python's own Ctrl-C handler, as an interactive program has.
PREAMBLE = f"""\
import json, logging, multiprocessing, os, select, signal, subprocess, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import hand.tavuhand.motor as motor_module
from hand.tavuhand.motor import Motor
logger = motor_module.logger
logger.setLevel(logging.INFO)
TIMEOUT = {TIMEOUT!r}

# What a SIGINT sent to this process now comes out as on the main thread.
def ctrl_c():
    try:
        os.kill(os.getpid(), signal.SIGINT)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            time.sleep(0.01)
    except KeyboardInterrupt:
        return "KeyboardInterrupt"
    return "nothing"
"""


def run_child(body):
    script = child_log_setup() + PREAMBLE + body
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT)


def last_json(child):
    lines = child.stdout.splitlines()
    assert child.returncode == 0 and lines, (child.returncode, child.stdout, child.stderr[-2000:])
    return json.loads(lines[-1])


# A thread forks (by os.fork() or a 'fork' multiprocessing.Process) while the main thread is in
# Motor()'s init line; the forked process sleeps, and the program sends it SIGINT once it is
# asleep. Its exit code is 7 if the Ctrl-C ended its sleep, 0 if it slept out.
FORK_IN_LINE = """
HOW = {how!r}
ready_r, ready_w = os.pipe()
forked = threading.Event()
child = {{}}

def sleeper():
    try:
        os.write(ready_w, b"r")
        time.sleep(20)
        os._exit(0)
    except KeyboardInterrupt:
        os._exit(7)

def fork():
    if HOW == "os.fork":
        pid = os.fork()
        if pid == 0:
            sleeper()
        child["pid"] = pid
    else:
        process = multiprocessing.get_context("fork").Process(target=sleeper)
        process.start()
        child["process"] = process
        child["pid"] = process.pid
    forked.set()

class ForkInLine(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Motor 初始化"):
            threading.Thread(target=fork).start()
            child["forked in the line"] = forked.wait(TIMEOUT)

logger.addHandler(ForkInLine())
Motor()
ready = bool(select.select([ready_r], [], [], TIMEOUT)[0]) and os.read(ready_r, 1) == b"r"
os.kill(child["pid"], signal.SIGINT)
code = None
deadline = time.monotonic() + 40
if HOW == "os.fork":
    while code is None and time.monotonic() < deadline:
        pid, status = os.waitpid(child["pid"], os.WNOHANG)
        if pid:
            code = os.waitstatus_to_exitcode(status)
        else:
            time.sleep(0.01)
else:
    child["process"].join(40)
    code = child["process"].exitcode
print(json.dumps({{"forked in the line": child["forked in the line"], "ready": ready,
                  "code": code}}))
"""


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_child_forked_by_a_thread_during_a_held_step_ends_on_ctrl_c(how):
    outcome = last_json(run_child(FORK_IN_LINE.format(how=how)))
    assert outcome == {"forked in the line": True, "ready": True, "code": 7}


# A host that ignores SIGINT runs a program from a thread while the main thread is inside a held
# step: the program must start with SIGINT ignored, as the host meant. The host ignores SIGINT
# from the start (the step is Motor()'s init line), or its SIGINT handler switches to ignoring
# it as the step begins: a config write logs two lines back to back, the first line's emit
# raises SIGINT, held back until that line ends, so that the handler runs as the second line's
# hold begins; the program is started from the second line.
EXEC_IN_STEP = """
seen = {{}}
SHOW = "import signal; h = signal.getsignal(signal.SIGINT); print(getattr(h, 'name', h))"

def run():
    seen["program"] = subprocess.run(
        [sys.executable, "-c", SHOW],
        capture_output=True, text=True, timeout=TIMEOUT * 6).stdout.strip()

def start_program():
    thread = threading.Thread(target=run)
    thread.start()
    thread.join(TIMEOUT * 6)
    seen["ran in the step"] = not thread.is_alive()
{host}
print(json.dumps(seen))
"""

IGNORED_FROM_THE_START = """
signal.signal(signal.SIGINT, signal.SIG_IGN)

class ExecInLine(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Motor 初始化"):
            start_program()

logger.addHandler(ExecInLine())
Motor()
"""

IGNORED_AS_THE_STEP_BEGINS = """
def ignore_from_now_on(signum, frame):
    seen["handler ran"] = True
    signal.signal(signal.SIGINT, signal.SIG_IGN)

class Unwired(Motor):
    def _send_raw(self, frame):
        pass

class ExecInSecondLine(logging.Handler):
    def emit(self, record):
        text = record.getMessage()
        if text.startswith("发送配置设置命令"):
            signal.raise_signal(signal.SIGINT)
        elif text.startswith("命令数据"):
            start_program()

motor = Unwired()
motor.connected = True
motor.config_set_pos_kp(1, 100)
command = motor.command_queue.get_nowait()
signal.signal(signal.SIGINT, ignore_from_now_on)
logger.addHandler(ExecInSecondLine())
motor._execute_config_set_command(command)
"""


@pytest.mark.parametrize("host, handler_ran", [
    (IGNORED_FROM_THE_START, {}),
    (IGNORED_AS_THE_STEP_BEGINS, {"handler ran": True}),
], ids=["from the start", "as the step begins"])
def test_a_host_that_ignores_ctrl_c_keeps_it_ignored_in_programs_it_starts_during_a_held_step(
        host, handler_ran):
    outcome = last_json(run_child(EXEC_IN_STEP.format(host=host)))
    assert outcome == {"ran in the step": True, "program": "SIG_IGN", **handler_ran}


# Motor()'s init line blocks for good in a handler writing to a full pipe no one reads. From
# inside that line a thread sends the main thread SIGINT every 0.1 s until the program has
# caught the KeyboardInterrupt (under SIG_DFL the process dies of it). A SIGINT the thread sent
# just before it stopped may still come after the catch: the join below takes it.
STUCK_LINE = """
signal.signal(signal.SIGINT, {action})
r, w = os.pipe()
os.set_blocking(w, False)
for size in (4096, 1):
    try:
        while True:
            os.write(w, b"x" * size)
    except BlockingIOError:
        pass
os.set_blocking(w, True)
main = threading.main_thread().ident
sending = True

def ctrl_c_again_and_again():
    while sending:
        signal.pthread_kill(main, signal.SIGINT)
        time.sleep(0.1)

sender = threading.Thread(target=ctrl_c_again_and_again, daemon=True)

class StuckLine(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Motor 初始化"):
            sender.start()
            os.write(w, (self.format(record) + "\\n").encode())

logger.addHandler(StuckLine())
outcome = "returned"
try:
    Motor()
except KeyboardInterrupt:
    sending = False
    outcome = "KeyboardInterrupt"
sending = False
while True:
    try:
        sender.join(TIMEOUT)
        break
    except KeyboardInterrupt:
        pass
print(outcome)
"""


@pytest.mark.parametrize("action, ends", [
    ("signal.default_int_handler", "KeyboardInterrupt"),
    ("signal.SIG_DFL", -signal.SIGINT),
])
def test_repeated_ctrl_c_ends_a_program_stuck_in_a_held_step(action, ends):
    child = run_child(STUCK_LINE.format(action=action))
    if ends == -signal.SIGINT:
        assert child.returncode == ends, (child.returncode, child.stdout, child.stderr[-2000:])
    else:
        assert child.stdout.splitlines()[-1:] == [ends], (child.returncode, child.stdout,
                                                          child.stderr[-2000:])


# A config write logs two lines back to back. The first line's emit raises SIGINT: noted, and
# raised again as that line ends, so the host's handler runs as the second line's hold begins;
# it installs the default handler. The second line's emit raises SIGINT again: it must still be
# held back until the line is done, and come out of the call as a KeyboardInterrupt.
HANDLER_AT_ENTRY = """
events = []

def on_ctrl_c(signum, frame):
    events.append("handler")
    signal.signal(signal.SIGINT, signal.default_int_handler)

class Unwired(Motor):
    def _send_raw(self, frame):
        pass

class RaiseInLines(logging.Handler):
    def emit(self, record):
        text = record.getMessage()
        if text.startswith("发送配置设置命令"):
            events.append("first line")
            signal.raise_signal(signal.SIGINT)
        elif text.startswith("命令数据"):
            try:
                signal.raise_signal(signal.SIGINT)
                events.append("second line: held")
            except KeyboardInterrupt:
                events.append("second line: KeyboardInterrupt")

motor = Unwired()
motor.connected = True
motor.config_set_pos_kp(1, 100)
command = motor.command_queue.get_nowait()
signal.signal(signal.SIGINT, on_ctrl_c)
logger.addHandler(RaiseInLines())
try:
    motor._execute_config_set_command(command)
    events.append("returned")
except KeyboardInterrupt:
    events.append("KeyboardInterrupt")
print(json.dumps(events))
"""


def test_a_handler_that_installs_another_as_the_hold_begins_does_not_end_it():
    events = last_json(run_child(HANDLER_AT_ENTRY))
    assert events == ["first line", "handler", "second line: held", "KeyboardInterrupt"]


# A host thread runs a command through os.system() (the C library's system(): SIGINT ignored
# while the command runs, the action it found put back after) that starts inside Motor()'s init
# line and ends after it. One more held step follows (another Motor() made), then a Ctrl-C: it
# must reach the host's handler.
SYSTEM_ACROSS_A_STEP = """
running_r, running_w = os.pipe()
os.set_inheritable(running_w, True)
outcome = {}

def run_command():
    outcome["status"] = os.system(f"echo r >&{running_w}; sleep 0.3")

command = threading.Thread(target=run_command)

class CommandInLine(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Motor 初始化") and not command.ident:
            command.start()
            outcome["running in the line"] = bool(select.select([running_r], [], [], TIMEOUT)[0])

logger.addHandler(CommandInLine())
Motor()
command.join(TIMEOUT * 6)
Motor()
outcome["ctrl-c"] = ctrl_c()
print(json.dumps(outcome))
"""


def test_a_command_run_across_a_held_step_leaves_ctrl_c_with_the_host():
    outcome = last_json(run_child(SYSTEM_ACROSS_A_STEP))
    assert outcome == {"running in the line": True, "status": 0, "ctrl-c": "KeyboardInterrupt"}


# A host thread runs 200 commands through os.system() while the main thread makes motors, each
# of which logs a held init line. Afterwards Ctrl-C reaches the host's handler, and Python still
# reports that handler as SIGINT's.
SYSTEM_BESIDE_STEPS = """
done = threading.Event()
statuses = set()

def commands():
    try:
        for _ in range(200):
            statuses.add(os.system("true"))
    finally:
        done.set()

threading.Thread(target=commands, daemon=True).start()
made = 0
deadline = time.monotonic() + TIMEOUT * 8
while not done.is_set() and time.monotonic() < deadline:
    Motor()
    made += 1
print(json.dumps({"commands done": done.is_set(), "statuses": sorted(statuses),
                  "motors made": made > 0, "ctrl-c": ctrl_c(),
                  "handler": signal.getsignal(signal.SIGINT) is signal.default_int_handler}))
"""


def test_commands_run_beside_held_steps_leave_ctrl_c_with_the_host():
    outcome = last_json(run_child(SYSTEM_BESIDE_STEPS))
    assert outcome == {"commands done": True, "statuses": [0], "motors made": True,
                       "ctrl-c": "KeyboardInterrupt", "handler": True}
