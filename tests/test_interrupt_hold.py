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
  thread) cannot leave Ctrl-C without the host's action, whatever held steps it overlaps;
- a library's SIGINT handler placed before the first held step, kept or gone later, leaves the
  hold working, and a C handler given a Ctrl-C gets a siginfo and a context as the kernel gives
  them.

Each case runs in a child interpreter: it changes the process's SIGINT action and sends SIGINT.
"""
import json
import os
import shutil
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


# Another library's SIGINT handler beside the SDK's. Each case makes a motor (a held step) first,
# so that the SDK's handler is in place, then lets a library place its own handler over it
# (faulthandler's, which chains to the action it displaced when asked to, or forgets it again
# on unregister()), makes more held steps, and presses Ctrl-C: it must come out as Python's
# KeyboardInterrupt, and the process must live.
LIBRARY_OVER_THE_HANDLER = """
import faulthandler
Motor()
{steps}
print(json.dumps([ctrl_c(), ctrl_c()]))
"""


@pytest.mark.parametrize("steps", [
    "faulthandler.register(signal.SIGINT, chain=True)\nMotor()\nMotor()",
    "faulthandler.register(signal.SIGINT)\nMotor()\nfaulthandler.unregister(signal.SIGINT)\nMotor()",
], ids=["chaining", "registered, then unregistered"])
def test_a_handler_placed_over_the_sdks_leaves_ctrl_c_with_the_host(steps):
    outcome = last_json(run_child(LIBRARY_OVER_THE_HANDLER.format(steps=steps)))
    assert outcome == ["KeyboardInterrupt", "KeyboardInterrupt"]


# A C library's signal handler that counts its SIGINT calls, reads what it is given as profilers and
# crash reporters do (the siginfo, and the context's registers and signal mask: a NULL context
# crashes it) and chains to the action it displaced (robot middleware often has one).
# install_on(signal) places it; restore() puts SIGINT's displaced action back.
CHAINING_HANDLER = r"""
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <ucontext.h>
#include <unistd.h>

static struct sigaction saved[NSIG];
static volatile sig_atomic_t calls;
/* What its last call was given: signo, code, sent by this process, a context, SIGINT in the
   context's mask (the mask of the code it interrupted), SIGINT blocked while it runs. */
static volatile sig_atomic_t seen[6];
static volatile unsigned char registers;

static void on_signal(int sig, siginfo_t *info, void *context) {
    const ucontext_t *uc = context;
    const unsigned char *bytes = (const unsigned char *)&uc->uc_mcontext;
    unsigned char sum = 0;
    sigset_t now;
    for (size_t i = 0; i < sizeof uc->uc_mcontext; i++)
        sum ^= bytes[i];
    registers = sum;
    pthread_sigmask(SIG_BLOCK, 0, &now);
    seen[0] = info->si_signo;
    seen[1] = info->si_code;
    seen[2] = info->si_pid == getpid();
    seen[3] = uc != 0;
    seen[4] = sigismember(&uc->uc_sigmask, SIGINT);
    seen[5] = sigismember(&now, SIGINT);
    if (sig == SIGINT)
        calls++;
    if (saved[sig].sa_flags & SA_SIGINFO)
        saved[sig].sa_sigaction(sig, info, context);
    else if (saved[sig].sa_handler != SIG_IGN && saved[sig].sa_handler != SIG_DFL)
        saved[sig].sa_handler(sig);
}

int install_on(int sig) {
    struct sigaction mine = {0};
    mine.sa_sigaction = on_signal;
    mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&mine.sa_mask);
    return sigaction(sig, &mine, &saved[sig]);
}

int install(void) { return install_on(SIGINT); }

int restore(void) { return sigaction(SIGINT, &saved[SIGINT], 0); }

/* As a library that looks at SIGINT's action now and then: where it is not its own, it installs
   itself again on top (saving what it finds there, and chaining to that). */
int reassert(void) {
    struct sigaction now;
    sigaction(SIGINT, 0, &now);
    return (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_signal ? 0 : install();
}

/* SIGINT's action kept in a slot, and put in place again as it was, by hand. */
static struct sigaction kept[2];

int keep(int slot) { return sigaction(SIGINT, 0, &kept[slot]); }

int place(int slot) { return sigaction(SIGINT, &kept[slot], 0); }

int calls_so_far(void) { return calls; }

int seen_at(int i) { return seen[i]; }
"""


@pytest.fixture(scope="module")
def chaining_handler(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("chaining_handler")
    (folder / "handler.c").write_text(CHAINING_HANDLER)
    library = folder / "libhandler.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(folder / "handler.c")],
                   check=True, timeout=SUBPROCESS_TIMEOUT)
    return library


# Each step is a line of the child; `press()` is a Ctrl-C outside any held step, `press_in_step()`
# one raised inside a motor's held init line (it comes out of Motor() once the line is done).
# Each records what came out and how many calls the library's handler has had by then.
CHAINED_BY_A_C_LIBRARY = """
import ctypes
library = ctypes.CDLL({library!r})
seen = []

def press():
    seen.append([ctrl_c(), library.calls_so_far()])

class CtrlCInLine(logging.Handler):
    armed = None

    def emit(self, record):
        if self.armed and record.getMessage().startswith("Motor 初始化"):
            armed, self.armed = self.armed, None
            if armed == "reassert, then press":
                library.reassert()
            signal.raise_signal(signal.SIGINT)
            if armed == "press, then reassert":
                library.reassert()
            seen.append(["held", library.calls_so_far()])

in_line = CtrlCInLine()
logger.addHandler(in_line)

# The library may look at SIGINT's action in the step, before the Ctrl-C or after it.
def press_in_step(how="press"):
    in_line.armed = how
    try:
        Motor()
        seen.append(["returned", library.calls_so_far()])
    except KeyboardInterrupt:
        seen.append(["KeyboardInterrupt", library.calls_so_far()])

{steps}
print(json.dumps(seen))
"""


@pytest.mark.parametrize("steps, seen", [
    # Placed over the SDK's handler: every handler of the chain runs once per Ctrl-C, held or not.
    ("Motor(); library.install(); Motor(); Motor(); press(); press_in_step(); press()",
     [["KeyboardInterrupt", 1], ["held", 2], ["KeyboardInterrupt", 2], ["KeyboardInterrupt", 3]]),
    # The library puts back what it displaced (the SDK's handler): Ctrl-C still reaches Python.
    ("Motor(); library.install(); Motor(); library.restore(); Motor(); press(); press_in_step()",
     [["KeyboardInterrupt", 0], ["held", 0], ["KeyboardInterrupt", 0]]),
    # Placed over Python's own before the SDK's first step: the SDK goes in front of it and holds
    # Ctrl-C in steps, and the library's handler, behind, runs once per Ctrl-C. Then installed
    # again over the SDK's: it now chains to the SDK's, which chains to it. A Ctrl-C goes round
    # that loop once and on to Python's handler.
    ("library.install(); Motor(); press(); press_in_step(); library.install(); Motor(); press()",
     [["KeyboardInterrupt", 1], ["held", 1], ["KeyboardInterrupt", 2], ["KeyboardInterrupt", 3]]),
    # The same loop made inside a held step, after the Ctrl-C came (the library's handler runs
    # as the step ends) or before it (it ran as the Ctrl-C came).
    ("library.install(); Motor(); press_in_step('press, then reassert'); "
     "press_in_step('reassert, then press'); press()",
     [["held", 0], ["KeyboardInterrupt", 1], ["held", 2], ["KeyboardInterrupt", 2],
      ["KeyboardInterrupt", 3]]),
], ids=["over the SDK's", "over it, then restored", "on both sides of it", "made in a step"])
def test_a_chaining_c_handler_runs_once_per_ctrl_c_beside_the_sdks(chaining_handler, steps, seen):
    body = CHAINED_BY_A_C_LIBRARY.format(library=str(chaining_handler),
                                         steps=steps.replace("; ", "\n"))
    assert last_json(run_child(body)) == seen


# A C library's handler placed before the SDK's first held step (the SDK goes in front of it) that,
# finding SIGINT's action is not its own, installs itself again on top, saving the SDK's handler
# and chaining to it: each of the two chains to the other. A Ctrl-C that comes round to the SDK's
# handler goes on to Python's. At five moments, the library reasserting itself just before each,
# a Ctrl-C comes out as KeyboardInterrupt within 0.5 s (the bound the program's own handler is
# owed), having run the library's handler once; a stop that returned its id is written.
LOOPED_BY_A_C_LIBRARY = """
import ctypes
sys.path.insert(0, {tests!r})
from fakes.motor_board import MotorBoard
from helpers import wait_until
library = ctypes.CDLL({library!r})
DISABLE_ALL = bytes.fromhex("55 B1" + " 02" * 15 + " 00 E6 60")
library.install()
board = MotorBoard()
board.__enter__()
motor = Motor(board.port, send_interval=0.002)
assert motor.connect()
main = threading.main_thread().ident
asleep = threading.Event()
sleeper = threading.Thread(target=asleep.wait, daemon=True)
sleeper.start()
seen = []

def wait_out():
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        time.sleep(0.01)

sent = []

def send(to=main):
    sent.append(time.monotonic())
    signal.pthread_kill(to, signal.SIGINT)

# A Ctrl-C sent by a thread `after` seconds into call(), or by call() itself (to=None).
def moment(call, to=main, after=0.0):
    library.reassert()
    sent.clear()
    calling = []

    def send_in_call():
        while not calling:
            time.sleep(0.001)
        time.sleep(after)
        if to:
            send(to)

    sender = threading.Thread(target=send_in_call)
    sender.start()
    try:
        calling.append(True)
        call()
        outcome = "nothing"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    sender.join(TIMEOUT)
    in_time = bool(sent) and time.monotonic() - sent[0] <= 0.5
    seen.append([outcome, in_time, library.calls_so_far()])

def broadcast_after(moment):
    return wait_until(lambda: any(f.raw == DISABLE_ALL and f.time > moment for f in board.frames))

class CtrlCInLine(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Motor 初始化"):
            send()

moment(wait_out)                                             # outside any call
moment(lambda: motor.get_response(TIMEOUT), after=0.1)       # inside get_response()'s wait
stopped = time.monotonic()
stop_id = motor.emergency_stop()
moment(wait_out)                                             # after emergency_stop()
logger.addHandler(CtrlCInLine())
moment(lambda: (Motor(), wait_out()), to=None)              # inside a held step
logger.handlers.pop()
moment(wait_out, to=sleeper.ident)                           # landing on another thread
seen.append([stop_id is not None, broadcast_after(stopped)])
asleep.set()
print(json.dumps(seen), flush=True)
os._exit(0)
"""


def test_a_ctrl_c_that_goes_round_a_c_librarys_loop_reaches_the_program(chaining_handler):
    body = LOOPED_BY_A_C_LIBRARY.format(tests=os.path.dirname(os.path.abspath(__file__)),
                                        library=str(chaining_handler))
    assert last_json(run_child(body)) == [
        ["KeyboardInterrupt", True, n] for n in range(1, 6)] + [[True, True]]


# A C handler given a Ctrl-C reads what the kernel gives (a Ctrl-C raised by the process itself:
# signal number, SI_TKILL, this process's id, a context whose mask is that of the code it came in)
# with SIGINT blocked while it runs; then it chains on and the Ctrl-C comes out as
# KeyboardInterrupt. The Ctrl-C is raised in a motor's held init line.
# - A library's handler placed before the SDK's first held step: the SDK goes in front of it,
#   holds the Ctrl-C in the step, and passes it on to the library's as the step ends.
# - A runtime whose own handler takes a siginfo and a context (the library's handler stands in for
#   it: placed with every handler set through signal.signal(), so that the SDK learns it as the
#   runtime's): the SDK goes in front of it, holds the Ctrl-C in the step, and passes it on as the
#   step ends.
CONTEXT_READ = """
import ctypes
library = ctypes.CDLL({library!r})
{setup}
seen = []

class CtrlCInLine(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Motor 初始化"):
            signal.raise_signal(signal.SIGINT)
            seen.append("held")

logger.addHandler(CtrlCInLine())
try:
    Motor()
    seen.append("returned")
except KeyboardInterrupt:
    seen.append("KeyboardInterrupt")
seen.append([library.calls_so_far()] + [library.seen_at(i) for i in range(6)])
print(json.dumps(seen))
"""

RUNTIME_TAKING_A_CONTEXT = """
set_handler = signal.signal

def set_through_library(signum, handler):
    previous = set_handler(signum, handler)
    if callable(handler):
        library.install_on(signum)
    return previous

signal.signal = set_through_library
signal.signal(signal.SIGINT, signal.default_int_handler)
"""

SI_TKILL = -6
# calls, signal number, code, sent by this process, a context, SIGINT in its mask, SIGINT blocked
AS_THE_KERNEL_GIVES = [1, signal.SIGINT, SI_TKILL, 1, 1, 0, 1]


@pytest.mark.parametrize("setup, seen", [
    ("library.install()", ["held", "KeyboardInterrupt", AS_THE_KERNEL_GIVES]),
    (RUNTIME_TAKING_A_CONTEXT, ["held", "KeyboardInterrupt", AS_THE_KERNEL_GIVES]),
], ids=["a library's, before the SDK's first step", "the runtime's own"])
def test_a_c_handler_given_a_ctrl_c_gets_a_siginfo_and_context_as_the_kernel_gives(
        chaining_handler, setup, seen):
    body = CONTEXT_READ.format(library=str(chaining_handler), setup=setup)
    assert last_json(run_child(body)) == seen


# A library's SIGINT handler placed before the SDK's first held step (the motor's init line):
# faulthandler's (chaining to the action it displaced, by putting that back, raising the signal
# again and placing itself anew) or the C library's. It is kept, and the SDK holds Ctrl-C in front
# of it; or it is gone after that step: removed (faulthandler.unregister(), the C library's
# restore()) or replaced by the program's own with signal.signal(), and the SDK holds Ctrl-C in
# front of Python's own handler. Or it is kept, but Python's own was back in place for a moment
# in which a held step began (as while faulthandler chains a Ctrl-C on, made certain here by
# hand, or as it comes with bursts of Ctrl-C on another thread): the SDK holds Ctrl-C in front of
# the library's again once that is back. Either way:
# - a Ctrl-C raised in a held step waits for the step's end, and runs the C library's handler
#   where that is kept;
# - a Ctrl-C at each Python call of get_response() (three responses queued) loses no response and
#   leaves the queue free;
# - a Ctrl-C at each Python call of emergency_stop() (three moves queued) leaves no lock taken: a
#   watchdog thread's stop and a move after it reach the board; and a stop that returned its id
#   is written.
# The child prints the faults it found.
AFTER_A_LIBRARY = """
import ctypes, faulthandler, queue
sys.path.insert(0, {tests!r})
from fakes.motor_board import MotorBoard
from helpers import InterruptAt, wait_until
LIBRARY, GONE, BURSTS = {library!r}, {gone!r}, {bursts!r}
clib = ctypes.CDLL({clib!r})
DISABLE_ALL = bytes.fromhex("55 B1" + " 02" * 15 + " 00 E6 60")
quiet = GONE == "bursts on a thread"

def on_ctrl_c(signum, frame):
    if not quiet:
        raise KeyboardInterrupt

signal.signal(signal.SIGINT, on_ctrl_c)
if LIBRARY == "faulthandler":
    faulthandler.register(signal.SIGINT, chain=True, file=open(os.devnull, "w"))
else:
    clib.install()
clib.keep(0)
board = MotorBoard()
board.__enter__()
motor = Motor(board.port, send_interval=0.002)
faults, rounds = [], {{}}

# Whether a Ctrl-C raised inside a held step (Motor()'s init line) waits for the step's end, and
# then comes out.
class CtrlCInLine(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Motor 初始化"):
            signal.raise_signal(signal.SIGINT)
            self.held = True

def held_in_a_step():
    in_line = CtrlCInLine()
    in_line.held = False
    logger.addHandler(in_line)
    try:
        Motor()
        time.sleep(TIMEOUT)
        came = False
    except KeyboardInterrupt:
        came = True
    logger.removeHandler(in_line)
    return in_line.held and came

# Bursts of Ctrl-C sent to a thread that sleeps, while the main thread makes held steps: a
# handler that chains on by putting Python's back for a moment (faulthandler's) does so on that
# thread, beside the main thread's steps. After each burst, a Ctrl-C in a step must be held. The
# program's own handler lets the bursts' Ctrl-Cs pass: a KeyboardInterrupt can come anywhere.
def bursts_on_a_thread(count):
    global quiet
    progress = {{"sent": 0, "checked": 0}}

    def send_bursts():
        sleeper = threading.Thread(target=time.sleep, args=(TIMEOUT * 10,), daemon=True)
        sleeper.start()
        for burst in range(count):
            while progress["checked"] < burst:
                time.sleep(0.005)
            for _ in range(100):
                signal.pthread_kill(sleeper.ident, signal.SIGINT)
                time.sleep(0.0005)
            progress["sent"] = burst + 1

    threading.Thread(target=send_bursts, daemon=True).start()
    while progress["checked"] < count:
        if progress["sent"] == progress["checked"]:
            Motor()
            continue
        time.sleep(0.1)
        quiet = False
        held = held_in_a_step()
        quiet = True
        if not held:
            faults.append(["not held after bursts", progress["sent"]])
            break
        progress["checked"] += 1
    quiet = False

if GONE == "kept":
    pass
elif GONE == "Python's for a step":
    # As faulthandler does while it chains a Ctrl-C on, on another thread: Python's handler back
    # in place for a moment in which the main thread makes a held step, then the library's again.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    Motor()
    clib.place(0)
elif GONE == "bursts on a thread":
    # faulthandler walks the threads without the GIL: a dump of every thread's stack, made on
    # another thread while the main thread runs Python, can crash the process. The dumping
    # thread's own stack only; the handler stays in place as it was.
    faulthandler.register(signal.SIGINT, chain=True, file=open(os.devnull, "w"), all_threads=False)
    bursts_on_a_thread(BURSTS)
elif GONE == "signal.signal()":
    signal.signal(signal.SIGINT, signal.default_int_handler)
elif LIBRARY == "faulthandler":
    faulthandler.unregister(signal.SIGINT)
else:
    clib.restore()
# The held Ctrl-C goes on to the handler the SDK's went in front of last: the C library's, where
# that is in place.
in_front = LIBRARY == "C library" and GONE in ("kept", "Python's for a step")
calls = clib.calls_so_far()
if not held_in_a_step():
    faults.append("not held")
if clib.calls_so_far() - calls != in_front:
    faults.append(["the library's handler ran", clib.calls_so_far() - calls])

def in_a_thread(call):
    worker = threading.Thread(target=call, daemon=True)
    worker.start()
    worker.join(TIMEOUT)
    return not worker.is_alive()

def sweep(name, one_round):
    count = InterruptAt()
    one_round(count)
    # The last call counted is the probe's own, after the call has returned.
    rounds[name] = count.calls - 1
    for n in range(1, count.calls):
        fault = one_round(InterruptAt(n))
        if fault:
            faults.append([name, n, fault])
            return

def read_behind_responses(probe):
    motor.clear_response_queue()
    for i in range(3):
        motor.response_queue.put(i)
    outcome = probe.run(lambda: motor.get_response(0))
    left = []

    def drain():
        while True:
            try:
                left.append(motor.response_queue.get_nowait())
            except queue.Empty:
                return

    taken = [outcome] if isinstance(outcome, int) else []
    if not in_a_thread(drain):
        return "the queue's lock is taken"
    if taken + left != [0, 1, 2]:
        return [taken, left]

def broadcast_after(moment, then_a_frame=False):
    def seen():
        raw = [f.raw for f in board.frames if f.time > moment]
        return DISABLE_ALL in raw and (not then_a_frame or raw[-1] != DISABLE_ALL)
    return wait_until(seen)

def watchdog_stop_then_move():
    motor.emergency_stop()
    motor.set_motor_angle(1, 0.5)

def stop_behind_moves(probe):
    for i in range(3):
        motor.set_motor_angle(1, 0.05 * i)
    asked = time.monotonic()
    outcome = probe.run(motor.emergency_stop)
    if isinstance(outcome, str) and not broadcast_after(asked):
        return "the stop is not written"
    asked = time.monotonic()
    if not (in_a_thread(watchdog_stop_then_move) and broadcast_after(asked, then_a_frame=True)):
        return "a watchdog's stop and a move do not reach the board"

sweep("get_response", read_behind_responses)
assert motor.connect()
sweep("emergency_stop", stop_behind_moves)
print(json.dumps({{"rounds": rounds, "faults": faults}}), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("library, gone", [
    (library, gone) for library in ["faulthandler", "C library"]
    for gone in ["kept", "removed", "signal.signal()", "Python's for a step"]
] + [("faulthandler", "bursts on a thread")])
def test_a_library_handler_placed_before_the_first_step_kept_or_gone_leaves_the_hold_working(
        chaining_handler, library, gone):
    body = AFTER_A_LIBRARY.format(tests=os.path.dirname(os.path.abspath(__file__)), library=library,
                                  gone=gone, bursts=6, clib=str(chaining_handler))
    outcome = last_json(run_child(body))
    assert outcome["faults"] == [] and len(outcome["rounds"]) == 2, outcome


# The program asks for blocking calls to be restarted after its SIGINT handler (which does not
# raise) has run: signal.siginterrupt(SIGINT, False), before held steps put the SDK's handler in
# front of it or after (then it sets the flag on the SDK's handler). A blocking read in C on the main thread (Python would retry an interrupted
# os.read by itself) gets a Ctrl-C while it waits, then the data: it returns the data, not EINTR.
# The Ctrl-C is sent once /proc shows the main thread inside that read, and the data once the
# signal is no longer pending for it.
RESTARTED_READ = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
signal.signal(signal.SIGINT, lambda signum, frame: None)
{steps}
r, w = os.pipe()
SIZE = 4093
main = threading.main_thread()
task = f"/proc/self/task/{{main.native_id}}"
seen = {{}}

def reading():
    fields = open(f"{{task}}/syscall").read().split()
    return len(fields) > 3 and fields[1] == hex(r) and fields[3] == hex(SIZE)

def pending():
    for line in open(f"{{task}}/status"):
        if line.startswith("SigPnd:"):
            return int(line.split()[1], 16) & (1 << (signal.SIGINT - 1))

def ctrl_c_then_data():
    deadline = time.monotonic() + TIMEOUT
    while not reading() and time.monotonic() < deadline:
        time.sleep(0.01)
    seen["in the read"] = reading()
    signal.pthread_kill(main.ident, signal.SIGINT)
    while pending() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    os.write(w, b"data")

threading.Thread(target=ctrl_c_then_data).start()
buffer = ctypes.create_string_buffer(SIZE)
seen["read"] = libc.read(r, buffer, SIZE)
seen["errno"] = ctypes.get_errno() if seen["read"] < 0 else 0
print(json.dumps(seen))
"""


@pytest.mark.parametrize("steps", [
    "signal.siginterrupt(signal.SIGINT, False)\nMotor()\nMotor()",
    "Motor()\nsignal.siginterrupt(signal.SIGINT, False)\nMotor()",
], ids=["asked before", "asked after"])
def test_a_program_that_asks_for_restarted_calls_keeps_them_restarted_after_held_steps(steps):
    outcome = last_json(run_child(RESTARTED_READ.format(steps=steps)))
    assert outcome == {"in the read": True, "read": 4, "errno": 0}


# faulthandler's handler (chain=True) is in place from the start, and the SDK went in front of it.
# A Ctrl-C comes inside a held step, and the same step then puts Python's own handler back over
# the SDK's (faulthandler.unregister(), or the program's signal.signal()): as the step ends, the
# held Ctrl-C goes to the handler in place then, and comes out as KeyboardInterrupt.
REMOVED_IN_STEP = """
import faulthandler
faulthandler.register(signal.SIGINT, chain=True, file=open(os.devnull, "w"))
Motor()

class RemovedInLine(logging.Handler):
    armed = False

    def emit(self, record):
        if self.armed and record.getMessage().startswith("Motor 初始化"):
            self.armed = False
            signal.raise_signal(signal.SIGINT)
            {remove}

handler = RemovedInLine()
logger.addHandler(handler)
handler.armed = True
seen = []
try:
    Motor()
    time.sleep(0.5)
    seen.append("returned")
except KeyboardInterrupt:
    seen.append("KeyboardInterrupt")
print(json.dumps(seen))
"""


@pytest.mark.parametrize("remove", ["faulthandler.unregister(signal.SIGINT)",
                                    "signal.signal(signal.SIGINT, signal.default_int_handler)"])
def test_a_held_ctrl_c_reaches_pythons_handler_put_back_during_the_step(remove):
    assert last_json(run_child(REMOVED_IN_STEP.format(remove=remove))) == ["KeyboardInterrupt"]


# A Ctrl-C comes while disconnect() logs "通信线程已停止": the line holds it, and it is passed on
# to Python's handler as the line ends. disconnect() still closes the port, and the
# KeyboardInterrupt comes out after that.
CTRL_C_IN_DISCONNECT_LINE = """
import contextlib
sys.path.insert(0, {tests!r})
from fakes.tavu_motor import open_far_end

class CtrlCInLine(logging.Handler):
    armed = False

    def emit(self, record):
        if self.armed and record.getMessage() == "通信线程已停止":
            self.armed = False
            signal.raise_signal(signal.SIGINT)

handler = CtrlCInLine()
logger.addHandler(handler)
seen = []
with contextlib.ExitStack() as stack:
    options, frames = open_far_end(stack, "serial")
    motor = Motor(**options, send_interval=0.01)
    assert motor.connect()
    port = motor.serial
    handler.armed = True
    try:
        motor.disconnect()
        seen.append("returned")
    except KeyboardInterrupt:
        seen.append("KeyboardInterrupt")
    seen.append(port.is_open)
print(json.dumps(seen))
"""


def test_a_ctrl_c_in_disconnects_own_line_comes_out_after_the_port_closed():
    body = CTRL_C_IN_DISCONNECT_LINE.format(tests=os.path.dirname(os.path.abspath(__file__)))
    assert last_json(run_child(body)) == ["KeyboardInterrupt", False]
