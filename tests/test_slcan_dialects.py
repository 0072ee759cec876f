"""Both SLCAN engines, and CANBridge over either, against the adapter dialects
met in the field: the adapter that acknowledges with "#" (feedback mode), the
one that acknowledges nothing and answers "V" with free text, and the one that
acknowledges with a bare CR. Default options throughout (feedback on)."""

import pytest

from fakes.slcan_adapter import SlcanAdapter, frame_line
from helpers import TIMEOUT, finishes
from hand.can_utils.can_bridge import CANBridge
from hand.can_utils.slcan.slcan import SLCAN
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
