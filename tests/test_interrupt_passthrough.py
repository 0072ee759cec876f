"""Ctrl-C on the way through the SDK's connect path: a KeyboardInterrupt that lands anywhere in
the tavu motor's connect() over the in-process SLCAN engine comes out of connect() as itself,
never as a True or a False, and leaves the link able to connect again.

The interrupt is made certain as in test_motor_interrupts.py: a profile hook raises SIGINT at the
main thread's n-th Python call inside connect(), for an even spread of n over the calls that
connect() makes (HAND_INTERRUPT_SWEEP=all takes every n; run it with `-o timeout=0`).
"""
import contextlib
import signal

import pytest

from fakes.motor_board import build_frame, info_reply_id
from fakes.slcan_adapter import SlcanAdapter
from hand.tavuhand.motor import Motor
from helpers import TIMEOUT, InterruptAt, points, wait_until

# Each round costs the SLCAN link's second-long disconnect(): the points are shared out among
# this many tests, so that each stays well within the suite's time-out per test.
PARTS = 4


@pytest.fixture(autouse=True)
def plain_ctrl_c():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def works_both_ways(motor, adapter):
    """A move reaches the adapter, and a reply the adapter sends reaches get_response()."""
    sent = len(adapter.frames())
    motor.set_motor_angle(1, 0.1)
    assert wait_until(lambda: len(adapter.frames()) > sent)
    reply = build_frame(info_reply_id(1, 3))
    adapter.send_frame(Motor.SLCAN_RX_ID, reply, brs=True)
    response = motor.get_response(TIMEOUT)
    assert response is not None and response.raw_data == reply


@pytest.mark.parametrize("part", range(PARTS))
def test_connect_over_the_in_process_engine_lets_a_ctrl_c_through_wherever_it_lands(part):
    with contextlib.ExitStack() as stack:
        adapter = stack.enter_context(SlcanAdapter())
        motor = Motor(adapter.port, use_slcan=True, slcan_tty_baudrate=115200,
                      slcan_backend="python", send_interval=0)
        stack.callback(motor.disconnect)
        count = InterruptAt()
        assert count.run(motor.connect) is True
        works_both_ways(motor, adapter)
        motor.disconnect()

        for n in points(count.calls, 60)[part::PARTS]:
            probe = InterruptAt(n)
            outcome = probe.run(motor.connect)
            if probe.fired:
                assert isinstance(outcome, KeyboardInterrupt), (n, outcome)
                motor.disconnect()
                assert motor.connect() is True, n
            else:
                assert outcome is True, n
            works_both_ways(motor, adapter)
            motor.disconnect()
