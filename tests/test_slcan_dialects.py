"""Both SLCAN engines, and CANBridge over either, against the adapter dialects
met in the field: the adapter that acknowledges with "#" (feedback mode), the
one that acknowledges nothing and answers "V" with free text, and the one that
acknowledges with a bare CR. Default options throughout (feedback on)."""

import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

from fakes.slcan_adapter import SlcanAdapter, frame_line
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT, child_log_setup, finishes, wait_until
from hand.can_utils.can_bridge import CANBridge
from hand.can_utils.slcan.slcan import SLCAN, SLCANError
from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine

# The engines' reply time-out in these tests. A call that waited out even one
# reply time-out would still be running when WAIT has passed.
REPLY_TIMEOUT = 60.0
WAIT = 10.0

LEGACY = ["C", "V", "S8", "Y2", "M0", "O"]
EXTENDED = ["C", "V", "MF", "S8", "Y2", "ON"]
# dialect, answer to "V" (None: the dialect's own), commands the adapter gets
DIALECTS = [
    ("silent", None, LEGACY),
    ("cr", None, LEGACY),
    ("cr", "+Slcan:105\r", EXTENDED),  # a modern version that still acknowledges with a bare CR
    ("feedback", "+Slcan:105\r", EXTENDED),
]
ENGINES = [SLCAN, SLCANEngine]
FD20 = bytes(range(20))


@pytest.fixture
def engines():
    made = []

    def make(engine_class, port, **options):
        engine = engine_class(port, arbitration_bitrate=1000000, data_bitrate=2000000, **options)
        made.append(engine)
        return engine

    yield make
    for engine in made:
        engine.disconnect()


def adapter_for(dialect, version_reply):
    if version_reply is None:
        return SlcanAdapter(dialect=dialect)
    return SlcanAdapter(dialect=dialect, version_reply=version_reply)


def frame_fields(frame):
    return frame.can_id, frame.can_dlc, frame.eff, frame.rtr, list(frame.data)


@pytest.mark.parametrize("engine_class", ENGINES)
@pytest.mark.parametrize("dialect, version_reply, commands", DIALECTS)
def test_connect_and_frames_both_ways_without_waiting_for_replies(engines, engine_class, dialect, version_reply,
                                                                    commands):
    with adapter_for(dialect, version_reply) as adapter:
        engine = engines(engine_class, adapter.port, timeout=REPLY_TIMEOUT)
        finishes(engine.connect, WAIT)
        assert adapter.wait_for_commands(len(commands)) == commands

        adapter.clear()
        sent = [(0x100 + n, bytes([n]) * (n % 9)) for n in range(12)]
        finishes(lambda: [engine.send_frame(can_id, list(data)) for can_id, data in sent], WAIT)
        finishes(lambda: engine.send_frame(0x7F1, list(FD20), is_fd=True, brs=True), WAIT)
        expected = [frame_line(can_id, data) for can_id, data in sent] + [frame_line(0x7F1, FD20, brs=True)]
        assert adapter.wait_for_commands(len(expected)) == expected

        for can_id, data in sent:
            adapter.send_frame(can_id, data, extended=True)
        adapter.send_frame(0x7F1, FD20, brs=True)
        received = [frame_fields(engine.receive_frame(TIMEOUT)) for _ in range(len(sent) + 1)]
        assert received == [(can_id, len(data), 1, 0, list(data)) for can_id, data in sent] + [
            (0x7F1, 11, 0, 0, list(FD20))]


@pytest.mark.parametrize("engine_class", ENGINES)
@pytest.mark.parametrize("dialect, version_reply, commands", DIALECTS)
def test_frame_lines_during_connect_are_all_delivered(engines, engine_class, dialect, version_reply, commands):
    with adapter_for(dialect, version_reply) as adapter:
        adapter.frames_on_open = [frame_line(0x200 + n, bytes([n, n])) for n in range(5)]
        engine = engines(engine_class, adapter.port, timeout=REPLY_TIMEOUT)
        finishes(engine.connect, WAIT)
        received = [frame_fields(engine.receive_frame(TIMEOUT)) for _ in range(5)]
        assert received == [(0x200 + n, 2, 0, 0, [n, n]) for n in range(5)]


def test_free_text_version_reply_selects_legacy_mode(engines, log_capture):
    lines = log_capture("hand.can_utils.slcan.slcan")
    with SlcanAdapter(dialect="silent") as adapter:
        engine = engines(SLCAN, adapter.port, timeout=REPLY_TIMEOUT)
        finishes(engine.connect, WAIT)
        assert engine.slcan_version is None and engine.version_info == {}
        assert ("WARNING", "Failed to get version info, using legacy mode") in lines
        assert ("WARNING", "Feedback mode not supported in legacy firmware") in lines


@pytest.mark.parametrize("engine_class", ENGINES)
def test_malformed_frame_lines_are_dropped(engines, engine_class):
    with SlcanAdapter() as adapter:
        engine = engines(engine_class, adapter.port, enable_feedback=False)
        engine.connect()
        for line in ["t1238AABB", "b1238" + "0" * 200, "t1232AABBCCDD", "d123C" + "11" * 20]:
            adapter.send_line(line)
        adapter.send_frame(0x321, b"\x01\x02")
        assert frame_fields(engine.receive_frame(TIMEOUT)) == (0x321, 2, 0, 0, [1, 2])
        assert engine.receive_frame(0) is None  # nothing came of the malformed lines before it


@pytest.mark.parametrize("backend", ["python", "native"])
@pytest.mark.parametrize("dialect, version_reply, commands", DIALECTS)
def test_bridge_over_the_dialects(backend, dialect, version_reply, commands):
    with adapter_for(dialect, version_reply) as adapter:
        bridge = CANBridge(channel=adapter.port, canfd_mode=True, data_bitrate=2000000, slcan_backend=backend)
        bridge.connect()
        try:
            assert adapter.wait_for_commands(len(commands))[-1] == commands[-1]
            adapter.clear()
            bridge.send([list(FD20), list(range(8))], 2, 0, [0x123, 0x124], True)
            assert adapter.wait_for_commands(2) == [frame_line(0x123, FD20, brs=True),
                                                    frame_line(0x124, bytes(range(8)), brs=True)]
            adapter.send_frame(0x7F1, FD20, brs=True)
            frames = bridge.receive(timeout=TIMEOUT)
            assert [(f.can_id, f.can_dlc, list(f.data)) for f in frames] == [(0x7F1, 11, list(FD20))]
        finally:
            bridge.close()


# ---------------------------------------------------------------------------
# The link's last mile, on both engines and on CANBridge over either: a bus
# that stuffs bits, a send that meets the unplug, a program that ends right
# after its adapter went away.

LINKS = ["SLCAN", "SLCANEngine", "bridge-python", "bridge-native"]


class Link:
    """One of the four ways a host sends frames: an engine, or CANBridge over one."""

    def __init__(self, kind, port, fd=False, **options):
        self.kind = kind
        if kind.startswith("bridge"):
            self.bridge = CANBridge(channel=port, canfd_mode=fd, slcan_backend=kind.split("-")[1], **options)
            self.bridge.connect()
        else:
            self.engine = {"SLCAN": SLCAN, "SLCANEngine": SLCANEngine}[kind](port, **options)
            self.engine.connect()

    def send(self, can_id, data, fd=False):
        if self.kind.startswith("bridge"):
            self.bridge.send([data], ids=[can_id], brs=fd)
        else:
            self.engine.send_frame(can_id, data, is_fd=fd, brs=fd)

    def own_error(self):
        """The error type and text that a link that went down raises on a send."""
        native = self.kind in ("SLCANEngine", "bridge-native")
        return (RuntimeError, "^Link down: ") if native else (SLCANError, "^Serial port lost: ")

    def close(self):
        if self.kind.startswith("bridge"):
            self.bridge.close()
        else:
            self.engine.disconnect()


# All-zero payloads have the longest runs of equal bits, so the most stuff
# bits: paced by their bits without stuffing, such a burst outruns the bus and
# overflows the adapter's queue.
@pytest.mark.parametrize("fd", [False, True], ids=["classic", "fd"])
@pytest.mark.parametrize("kind", LINKS)
def test_bursts_of_zeros_onto_a_bus_that_stuffs_reach_it_whole(kind, fd):
    count = 2000
    with SlcanAdapter(dialect="silent", bus_bitrate=125000, data_bitrate=2000000, tx_queue_size=64) as adapter:
        link = Link(kind, adapter.port, fd, arbitration_bitrate=125000, data_bitrate=2000000)
        try:
            data = [0] * (64 if fd else 8)
            for i in range(count):
                link.send(i, data, fd)
            on_bus = adapter.wait_for_bus(count, timeout=TIMEOUT)
            assert adapter.dropped == 0
            assert [int(line[1:4], 16) for line in on_bus] == list(range(count))
        finally:
            link.close()


@pytest.mark.parametrize("kind", LINKS)
def test_a_send_that_meets_the_unplug_raises_the_links_own_error(kind):
    for trial in range(15):
        # Acknowledged frames and paced ones (an adapter that acknowledges nothing).
        with SlcanAdapter(dialect="silent" if trial % 2 else "feedback") as adapter:
            link = Link(kind, adapter.port)
            try:
                raised = []

                def send_until_it_fails():
                    try:
                        while True:
                            link.send(0x123, [0] * 8)
                    except BaseException as error:  # judged below
                        raised.append(error)

                sender = threading.Thread(target=send_until_it_fails, daemon=True)
                sender.start()
                assert wait_until(lambda: adapter.commands.count(frame_line(0x123, bytes(8))) >= 3)
                adapter.hang_up()
                sender.join(TIMEOUT)
                assert not sender.is_alive() and len(raised) == 1
                error_type, text = link.own_error()
                assert type(raised[0]) is error_type and re.match(text, str(raised[0])), \
                    f"trial {trial}: {raised[0]!r}"
                # Later sends fail the same way at once.
                with pytest.raises(error_type, match=text):
                    link.send(0x124, [1])
            finally:
                link.close()


# A program that ends at any moment after its adapter went away, with a thread
# still sending and one receiving, and without disconnecting.
EXIT_AFTER_UNPLUG = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, sys.argv[1])
    from fakes.slcan_adapter import SlcanAdapter
    from test_slcan_dialects import Link
    kind, pause = sys.argv[2], float(sys.argv[3])
    adapter = SlcanAdapter()
    link = Link(kind, adapter.port)
    receive = (lambda: link.bridge.receive(timeout=3600.0)) if kind.startswith("bridge") \\
        else (lambda: link.engine.receive_frame(3600.0))
    def loop(call):
        try:
            while True:
                call()
        except Exception:
            pass
    threading.Thread(target=loop, args=(lambda: link.send(0x123, [0] * 8),), daemon=True).start()
    threading.Thread(target=loop, args=(receive,), daemon=True).start()
    deadline = time.monotonic() + 10
    while adapter.commands.count("t1238" + "00" * 8) < 3 and time.monotonic() < deadline:
        time.sleep(0.001)
    adapter.hang_up()
    time.sleep(pause)
""")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d [\d:,]+ - hand\.[\w.]+ - (INFO|WARNING|ERROR) - ")


@pytest.mark.parametrize("kind", LINKS)
def test_programs_that_end_right_after_the_unplug_end_cleanly(kind):
    tests_folder = os.path.dirname(os.path.abspath(__file__))
    pauses = [0, 0, 0.001, 0.002, 0.005, 0.01] * 2
    program = child_log_setup() + EXIT_AFTER_UNPLUG
    children = [subprocess.Popen([sys.executable, "-c", program, tests_folder, kind, str(pause)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for pause in pauses]
    for pause, child in zip(pauses, children):
        out, err = child.communicate(timeout=SUBPROCESS_TIMEOUT)
        foreign = [line for line in err.splitlines() if not LOG_LINE.match(line)]
        assert (child.returncode, foreign) == (0, []), f"ended {pause} s after the unplug:\n{err}"
