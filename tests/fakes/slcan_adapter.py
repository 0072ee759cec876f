"""A fake USB serial CAN FD adapter speaking SLCAN, on a pseudo-terminal.

An SLCAN engine (native or in-process) opens ``adapter.port`` like the
adapter's serial port. The fake reads the far end of the pseudo-terminal
continuously in its own thread, cuts what arrives into carriage-return
terminated lines, records every line and answers like the adapter does:

* ``V``: the version reply ``version_reply`` (default
  ``"+Slcan:105\\tHW:fake\\r"``; None sends nothing);
* ``MF``: switches to feedback mode and acknowledges with ``#\\r``;
* in feedback mode every other command it knows is acknowledged with ``#\\r``
  and an unknown one is refused with ``#1\\r`` (the adapter's "invalid
  command"); without feedback mode nothing but ``V`` is answered;
* ``answers[line] = reply`` gives one exact command line a fixed reply in any
  mode (a refusal such as ``"#2\\r"``, or None for no answer at all), in place
  of the above;
* ``answer = False`` silences the adapter completely.

Two further dialects of adapters in the field, chosen with ``dialect``:

* ``"silent"``: acknowledges nothing, ever (no ``#``, no CR), and answers
  ``V`` with free text (a commit id and a URL, no ``+``);
* ``"cr"``: acknowledges every command and frame line the classic way, with a
  bare CR, and answers ``V`` with the classic ``V1013``; ``MF`` does not
  change that.

A real adapter's far side, chosen at construction or called during a test:

* ``bus_bitrate`` (with ``data_bitrate`` for CAN FD frames with bit-rate
  switch) puts a bus behind the adapter: frame lines from the engine go into a
  transmit queue of ``tx_queue_size`` frames (64 by default) that drains onto
  the bus one frame per its time on the wire (its bits as a transmitter sends
  them, stuff bits included: :func:`frame_bits`); a frame that finds the queue full is dropped,
  counted in ``dropped``, as the firmware does without a word. ``bus_frames``
  lists the lines that reached the bus; :meth:`wait_for_bus` waits for them;
* :meth:`hang_up` hangs the line up as an unplugged USB adapter does (every
  open end of the port reads end of file and fails to write, poll reports a
  hang-up); the port can be opened again afterwards, as when the adapter is
  plugged back in. :meth:`close` takes the port away for good.

:func:`ctrl_c_after` presses Ctrl-C as a user at the terminal does, while a
test's main thread waits on the engine.

``frames_on_open`` holds frame lines (without CR) that the adapter sends as
soon as its channel opens, ahead of its answer to the open command, as when
frames are already flowing on the bus.

The fake keeps the adapter's state that the protocol shows: ``feedback``
(switched on by ``MF``, kept across reconnects like the real device),
``channel_open`` (``O``/``ON``/``OS``/``OI``/``OE`` open, ``C`` closes) and
``open_mode`` (the open command's letter: "N", "S", "I", "E" or "" for the
legacy ``O``).

Towards the engine it sends frame lines (:meth:`send_frame`), error reports
(:meth:`send_error`), bus-load lines (:meth:`send_bus_load`), transmit-echo
markers (:meth:`send_echo_marker`), debug lines (:meth:`send_debug`) and any
raw bytes (:meth:`send`); the module-level ``*_line`` functions build the same
lines without sending them, byte-exact, for assertions.

What it does not simulate: a CAN bus unless ``bus_bitrate`` is given (frames
appear only when a test sends them; frames from the engine are recorded, and
with a bus also timed onto it, not delivered anywhere),
arbitration against other nodes, and the timing of a real UART (a pseudo-terminal is as fast as its reader), the
classic BEL refusal (the ``"cr"`` dialect acknowledges whatever it gets), the
adapter's refusals that depend on its channel state (``#3``/``#4``: give them
through ``answers``), and its reports (bus load, errors, echo markers) on its
own initiative.

Typical use::

    with SlcanAdapter() as adapter:
        engine = SLCANEngine(adapter.port, arbitration_bitrate=1000000)
        engine.connect()
        assert adapter.wait_for_commands(5) == ["C", "V", "MF", "S8", "ON"]
        adapter.send_frame(0x7F1, bytes(20), fd=True, brs=True)
        frame = engine.receive_frame(timeout=1.0)
"""
from __future__ import annotations

import collections
import contextlib
import fcntl
import functools
import os
import re
import signal
import termios
import threading
import time

from fakes.pty_device import PtyDevice
from helpers import TIMEOUT

CR = b"\r"
ACK = "#\r"
NACK_INVALID = "#1\r"
DEFAULT_VERSION_REPLY = "+Slcan:105\tHW:fake\r"
FREE_TEXT_VERSION_REPLY = "7c1d2e0 https://example.invalid/slcan-adapter-firmware\r"
CLASSIC_VERSION_REPLY = "V1013\r"
DIALECTS = ("feedback", "silent", "cr")
DEFAULT_TIMEOUT = TIMEOUT

FRAME_LETTERS = "tTrRdDbB"
# Valid CAN FD payload sizes, in the order of their DLC codes 0..15.
FD_SIZES = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)

# Command lines the adapter knows, besides frame lines; anything else is
# refused with "#1" in feedback mode.
_KNOWN_COMMANDS = re.compile(
    r"C|V|MF|O|O[NSIE]|M[01]|S\d|Y\d|[sy]-?\d+(,-?\d+)*|f|F.*|L\d+|M[DdEeMm]|A[01]")

# Linux: hang up every open description of a terminal (needs CAP_SYS_ADMIN).
_TIOCVHANGUP = getattr(termios, "TIOCVHANGUP", 0x5437)

_SPEEDS = {getattr(termios, f"B{rate}"): rate for rate in (
    9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000,
    1152000, 1500000, 2000000, 2500000, 3000000) if hasattr(termios, f"B{rate}")}


def frame_line(can_id: int, data: bytes | list = b"", *, extended: bool = False,
               remote: bool = False, fd: bool = False, brs: bool = False, esi: bool = False,
               marker: int | None = None, length: str | None = None) -> str:
    """One frame line as the adapter sends it (and as an engine writes it), without CR.

    The type letter follows the flags (``t``/``T``, ``r``/``R``, ``d``/``D``,
    ``b``/``B``; ``brs`` implies CAN FD), the identifier is upper-case hex of 3
    digits (8 when extended), the length character is the byte count (classic)
    or the DLC code as one hex digit (CAN FD; ``data`` must then have a valid
    CAN FD size). ``length`` replaces the length character, to send lines whose
    announced length differs from the data. ``marker`` appends an echo marker
    (two or more hex digits), ``esi`` a final ``S``.
    """
    data = bytes(data)
    fd = fd or brs
    if fd:
        letter = "b" if brs else "d"
        if length is None:
            if len(data) not in FD_SIZES:
                raise ValueError(f"{len(data)} bytes is not a CAN FD size")
            length = "%X" % FD_SIZES.index(len(data))
    else:
        letter = "r" if remote else "t"
        if length is None:
            if len(data) > 8:
                raise ValueError("a classic frame carries at most 8 bytes")
            length = str(len(data))
    if extended:
        letter = letter.upper()
    line = letter + ("%08X" if extended else "%03X") % can_id + length + data.hex().upper()
    if marker is not None:
        line += "%02X" % marker
    if esi:
        line += "S"
    return line


def _bits(value: int, count: int) -> list:
    return [(value >> i) & 1 for i in range(count - 1, -1, -1)]


def _crc15(bits: list) -> int:
    """The classic CAN CRC-15 (generator 0x4599, initial value 0) of unstuffed bits."""
    crc = 0
    for bit in bits:
        feedback = bit ^ (crc >> 14)
        crc = (crc << 1) & 0x7FFF
        if feedback:
            crc ^= 0x4599
    return crc


def _stuffed(bits: list) -> list:
    """The bits with a stuff bit of the other value after every five equal ones
    (a stuff bit counts in the run that follows it)."""
    out: list = []
    run = 0
    for bit in bits:
        out.append(bit)
        run = run + 1 if len(out) > 1 and out[-2] == bit else 1
        if run == 5:
            out.append(1 - bit)
            run = 1
    return out


_GRAY = (0b000, 0b001, 0b011, 0b010, 0b110, 0b111, 0b101, 0b100)


@functools.lru_cache(maxsize=4096)
def frame_bits(line: str) -> tuple:
    """The bits of a frame line (without CR) as the bus carries them: (bits at
    the nominal rate, bits of the data phase from BRS to the end of the CRC
    field). The data phase is empty for anything but a CAN FD frame with
    bit-rate switch; a CAN FD frame without it counts all its bits nominal."""
    letter = line[0]
    extended = letter.isupper()
    head = 9 if extended else 4
    can_id = int(line[1:head], 16)
    length = line[head]
    if extended:
        ident = [0] + _bits(can_id >> 18, 11) + [1, 1] + _bits(can_id & 0x3FFFF, 18)
    else:
        ident = [0] + _bits(can_id, 11)
    tail = 1 + 1 + 1 + 7 + 3  # CRC delimiter, ACK slot and delimiter, EOF, intermission
    if letter in "tTrR":
        dlc = min(int(length), 8)
        remote = letter in "rR"
        data = b"" if remote else bytes.fromhex(line[head + 1:head + 1 + 2 * dlc])
        # RTR, then IDE and r0 (11-bit id) or r1 and r0 (29-bit id).
        bits = ident + [1 if remote else 0, 0, 0] + _bits(dlc, 4)
        for byte in data:
            bits += _bits(byte, 8)
        bits += _bits(_crc15(bits), 15)
        return len(_stuffed(bits)) + tail, 0
    code = int(length, 16)
    size = FD_SIZES[code]
    data = bytes.fromhex(line[head + 1:head + 1 + 2 * size])
    brs = letter in "bB"
    esi = line.endswith("S") and len(line) > head + 1 + 2 * size
    arbitration = ident + ([0] if extended else [0, 0]) + [1, 0]  # RRS, (IDE,) FDF, res
    control = [1 if brs else 0, 1 if esi else 0] + _bits(code, 4)
    for byte in data:
        control += _bits(byte, 8)
    stuffed = _stuffed(arbitration + control)
    stuff_count = len(stuffed) - len(arbitration) - len(control)
    # Stuffing runs on across BRS; a stuff bit after the res bit is still
    # sent at the nominal rate.
    nominal = len(_stuffed(arbitration))
    gray = _GRAY[stuff_count % 8]
    field = _bits(gray, 3) + [bin(gray).count("1") % 2] + [0] * (21 if size > 16 else 17)
    fixed = 1 + (len(field) - 1) // 4  # before the stuff count, then after every fourth bit
    fast = len(stuffed) - nominal + len(field) + fixed
    return nominal + tail, fast


def wire_time(line: str, bitrate: int, data_bitrate: int | None = None) -> float:
    """Seconds a frame line (without CR) takes on the bus, its bits counted as
    :func:`frame_bits` does: those of the data phase at ``data_bitrate`` for a
    CAN FD frame with bit-rate switch, all others at ``bitrate``."""
    nominal, fast = frame_bits(line)
    if data_bitrate and line[0] in "bB":
        return nominal / bitrate + fast / data_bitrate
    return (nominal + fast) / bitrate


def error_line(bus_status: str, protocol_error: str, firmware_flags: int = 0,
               tx_errors: int = 0, rx_errors: int = 0) -> str:
    """An error report: "E", two code characters and three hex bytes, without CR."""
    return "E%s%s%02X%02X%02X" % (bus_status, protocol_error, firmware_flags, tx_errors, rx_errors)


def bus_load_line(percent: int) -> str:
    """A bus-load report "L" + decimal value, without CR."""
    return "L%d" % percent


def echo_marker_line(marker: int) -> str:
    """A transmit-echo marker "M" + three hex digits, without CR."""
    return "M%03X" % marker


def debug_line(text: str) -> str:
    """A debug line ">" + text, without CR."""
    return ">" + text


@contextlib.contextmanager
def ctrl_c_after(delay: float, rescue=None, rescue_after: float = DEFAULT_TIMEOUT):
    """Presses Ctrl-C as a user at the terminal does: a SIGINT to the main
    thread `delay` seconds from now. Yields a list that then holds the
    time.monotonic() of the press. `rescue`, when given, is called on a timer
    thread `rescue_after` seconds from now (a disconnect, a frame): it ends a
    wait that the Ctrl-C did not end, so that the test fails instead of
    hanging. Neither timer fires after the block has ended."""
    pressed: list[float] = []

    def press():
        pressed.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    timers = [threading.Timer(delay, press)]
    if rescue is not None:
        timers.append(threading.Timer(rescue_after, rescue))
    for timer in timers:
        timer.start()
    try:
        yield pressed
    finally:
        for timer in timers:
            timer.cancel()
            timer.join(DEFAULT_TIMEOUT)


class SlcanAdapter(PtyDevice):
    """The far end of a pseudo-terminal playing an SLCAN CAN FD adapter.

    :param version_reply: the answer to ``V``, CR included; None for none. The
        dialects ``"silent"`` and ``"cr"`` have their own default answer.
    :param feedback: start in feedback mode (as if ``MF`` had been received).
    :param dialect: ``"feedback"`` (the default), ``"silent"`` or ``"cr"``.
    """

    def __init__(self, version_reply: str | None = DEFAULT_VERSION_REPLY, feedback: bool = False,
                 dialect: str = "feedback", bus_bitrate: int | None = None,
                 data_bitrate: int | None = None, tx_queue_size: int = 64):
        super().__init__("fake-slcan-adapter")
        if dialect not in DIALECTS:
            raise ValueError(f"dialect must be one of {DIALECTS}")
        if version_reply is DEFAULT_VERSION_REPLY and dialect != "feedback":
            version_reply = FREE_TEXT_VERSION_REPLY if dialect == "silent" else CLASSIC_VERSION_REPLY
        self.dialect = dialect
        self.frames_on_open: list[str] = []
        self.version_reply = version_reply
        self.answers: dict[str, str | None] = {}
        self.answer = True
        self.feedback = feedback
        self.channel_open = False
        self.open_mode = ""
        self.commands: list[str] = []  # every line received, without its CR
        self.command_times: list[float] = []  # time.monotonic() when each line was read
        self.bus_bitrate = bus_bitrate
        self.data_bitrate = data_bitrate
        self.tx_queue_size = tx_queue_size
        self.bus_frames: list[str] = []  # frame lines that reached the bus
        self.dropped = 0                 # frame lines lost to a full transmit queue
        self._tx_queue: collections.deque[tuple[str, float]] = collections.deque()  # (line, leaves at)
        self._bus_free_at = 0.0
        if bus_bitrate:
            self._poll_interval = 0.005  # the reader's idle waits bound how early a frame may have come
            threading.Thread(target=self._run_bus, name="fake-can-bus", daemon=True).start()
        self._start()

    # -- towards the engine ---------------------------------------------------

    def send(self, data: bytes | str) -> None:
        """Write raw bytes (a str is encoded as ASCII) towards the engine."""
        if isinstance(data, str):
            data = data.encode("ascii")
        super().send(data)

    def send_line(self, line: str) -> None:
        """Write one line followed by CR."""
        self.send(line.encode("ascii") + CR)

    def send_frame(self, can_id: int, data: bytes | list = b"", **flags) -> str:
        """Send one frame line (arguments of :func:`frame_line`); returns it without CR."""
        line = frame_line(can_id, data, **flags)
        self.send_line(line)
        return line

    def send_error(self, bus_status: str, protocol_error: str, firmware_flags: int = 0,
                   tx_errors: int = 0, rx_errors: int = 0) -> None:
        self.send_line(error_line(bus_status, protocol_error, firmware_flags, tx_errors, rx_errors))

    def send_bus_load(self, percent: int) -> None:
        self.send_line(bus_load_line(percent))

    def send_echo_marker(self, marker: int) -> None:
        self.send_line(echo_marker_line(marker))

    def send_debug(self, text: str) -> None:
        self.send_line(debug_line(text))

    # -- what the engine sent -------------------------------------------------

    def wait_for_commands(self, count: int, timeout: float = DEFAULT_TIMEOUT) -> list[str]:
        """The first `count` lines received; AssertionError after `timeout` s."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.commands) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake SLCAN adapter: {len(self.commands)} of {count} "
                                         f"lines within {timeout} s: {self.commands!r}")
                self._cond.wait(left)
            return list(self.commands[:count])

    def wait_for_command(self, line: str, timeout: float = DEFAULT_TIMEOUT) -> list[str]:
        """Waits until the exact line has been received; returns every line so far."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while line not in self.commands:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake SLCAN adapter: no {line!r} within {timeout} s: "
                                         f"{self.commands!r}")
                self._cond.wait(left)
            return list(self.commands)

    def frames(self) -> list[str]:
        """The frame lines received so far (lines beginning with a type letter)."""
        with self._cond:
            return [line for line in self.commands if line[:1] and line[0] in FRAME_LETTERS]

    def timed_frames(self) -> list[tuple[str, float]]:
        """(line, time.monotonic() when it was read) of each frame line received so far."""
        with self._cond:
            return [(line, t) for line, t in zip(self.commands, self.command_times)
                    if line[:1] and line[0] in FRAME_LETTERS]

    def clear(self) -> None:
        """Forget the lines and bytes received so far (the adapter state stays)."""
        with self._cond:
            self.commands.clear()
            self.command_times.clear()
            self.received.clear()

    def wait_for_bus(self, count: int, timeout: float = DEFAULT_TIMEOUT) -> list[str]:
        """Waits until `count` frames reached the bus, or nothing changed for
        `timeout` s (the queue drained, or frames stopped coming); returns the
        frames on the bus."""
        with self._cond:
            seen, quiet_until = None, 0.0
            while len(self.bus_frames) < count:
                state = (len(self.bus_frames), self.dropped, len(self.commands))
                if state != seen:
                    seen, quiet_until = state, time.monotonic() + timeout
                left = quiet_until - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self.bus_frames)

    def hang_up(self) -> None:
        """Hang the line up as an unplugged USB adapter does. The engine's open
        port reads end of file, fails to write and polls as hung up; opening
        the port again works (the adapter is back)."""
        fcntl.ioctl(self._slave, _TIOCVHANGUP)
        # Our own end was hung up with the rest: open a fresh one so the line
        # stays up for a reconnect.
        hung, self._slave = self._slave, os.open(self.port, os.O_RDWR | os.O_NOCTTY)
        os.close(hung)

    def line_speed(self) -> int | None:
        """The line speed the engine set on its end of the terminal, in bit/s."""
        return _SPEEDS.get(termios.tcgetattr(self._slave)[5])

    # -- the adapter ------------------------------------------------------------

    def _take(self) -> list:
        replies = []
        while (end := self._pending.find(CR)) >= 0:
            line = self._pending[:end].decode("latin-1")
            del self._pending[:end + 1]
            # The state changes before waiters see the line.
            replies.append(self._reply_to(line))
            self.commands.append(line)
            self.command_times.append(time.monotonic())
            if self.bus_bitrate and line[:1] and line[0] in FRAME_LETTERS:
                self._queue_for_bus(line)
        return replies

    # The bus runs on the adapter's own timeline, which this fake's threads can
    # only lag behind: a frame is taken as having arrived as early as it can
    # have (when the reader last saw the input empty), goes on the wire as soon
    # as the bus is free after that, and leaves the queue when its time there
    # has passed. It is dropped only if, even so, the queue is full when the
    # reader holds it; a late bus thread or reader never drops a frame.
    def _queue_for_bus(self, line: str) -> None:
        self._deliver_due(self._read_at)
        if len(self._tx_queue) >= self.tx_queue_size:
            self.dropped += 1
            return
        start = max(self._bus_free_at, self._quiet_at)
        self._bus_free_at = start + wire_time(line, self.bus_bitrate, self.data_bitrate)
        self._tx_queue.append((line, self._bus_free_at))

    def _deliver_due(self, now: float) -> None:
        """Moves the frames whose time on the wire ended by `now` onto the bus."""
        while self._tx_queue and self._tx_queue[0][1] <= now:
            self.bus_frames.append(self._tx_queue.popleft()[0])

    def _act(self, replies: list) -> None:
        for reply in replies:
            if reply:
                self.send(reply)

    def _run_bus(self) -> None:
        while not self._stop:
            with self._cond:
                if not self._tx_queue:
                    self._cond.wait(0.05)
                    continue
                done = self._tx_queue[0][1]
            pause = done - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            with self._cond:
                self._deliver_due(time.monotonic())
                self._cond.notify_all()

    def _reply_to(self, line: str) -> str | None:
        reply = self._answer_to(line)
        if line in ("O", "ON", "OS", "OI", "OE") and self.frames_on_open:
            reply = "".join(frame + "\r" for frame in self.frames_on_open) + (reply or "")
        return reply

    def _answer_to(self, line: str) -> str | None:
        if not self.answer:
            return None
        if line in self.answers:
            return self.answers[line]
        known = bool(line) and (line[0] in FRAME_LETTERS or _KNOWN_COMMANDS.fullmatch(line))
        if line == "C":
            self.channel_open = False
        elif line in ("O", "ON", "OS", "OI", "OE"):
            self.channel_open = True
            self.open_mode = line[1:]
        if line == "V":
            return self.version_reply
        if self.dialect == "silent":
            return None
        if self.dialect == "cr":
            return "\r"
        if line == "MF":
            self.feedback = True
            return ACK
        if not self.feedback:
            return None
        return ACK if known else NACK_INVALID
