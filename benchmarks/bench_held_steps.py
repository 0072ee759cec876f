"""What holding Ctrl-C back costs the main thread.

The tavu motor's steps that a KeyboardInterrupt must not cut (a command
submission under the queue's gate, a response taken off the response queue) run with SIGINT only noted (pyglue's HeldInterrupts): a few
sigaction calls per outermost step on the main thread, nothing on other
threads. Printed: the time per call on the main thread, where the hold is
made, and on a second thread, where it is not; the difference is the hold.
Beside them, the same queue work done in plain Python (queue.Queue.put and
get_nowait) as a yardstick.

Run: PYTHONPATH=build/<dir>/stage python3 benchmarks/bench_held_steps.py
"""
import logging
import queue
import statistics
import threading
import time

import hand.tavuhand.motor as motor_module
from hand.tavuhand.motor import Motor

CALLS = 20000
ROUNDS = 5


class Unlinked(Motor):
    """A Motor marked connected with no workers: submissions only queue."""

    def __init__(self):
        super().__init__()
        self.connected = True


def per_call(work):
    """Median over ROUNDS of the microseconds per call of work(), CALLS calls a round."""
    rounds = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(CALLS):
            work()
        rounds.append((time.perf_counter() - start) / CALLS * 1e6)
    return statistics.median(rounds)


def on_a_thread(measure):
    result = []
    thread = threading.Thread(target=lambda: result.append(measure()))
    thread.start()
    thread.join()
    return result[0]


def main():
    motor_module.logger.handlers[:] = [logging.NullHandler()]
    motor_module.logger.propagate = False
    motor = Unlinked()
    plain_queue = queue.Queue()

    def submit():
        motor.set_motor_angle(1, 0.1)
        if motor.command_queue.qsize() > 1000:
            motor.command_queue.queue.clear()

    def take():
        motor.response_queue.put(1)
        motor.get_response(0)

    def plain_take():
        plain_queue.put(1)
        plain_queue.get_nowait()

    rows = [
        ("submission (set_motor_angle)", submit, lambda: plain_queue.put(1) or plain_queue.get_nowait()),
        ("response put and taken (get_response(0))", take, plain_take),
    ]
    print(f"microseconds per call, median of {ROUNDS} rounds of {CALLS}")
    print(f"{'':44s} {'main thread':>12s} {'other thread':>13s} {'hold':>7s} {'plain Python':>13s}")
    for label, sdk, plain in rows:
        main_thread = per_call(sdk)
        other = on_a_thread(lambda: per_call(sdk))
        print(f"{label:44s} {main_thread:12.2f} {other:13.2f} {main_thread - other:7.2f} {per_call(plain):13.2f}")


if __name__ == "__main__":
    main()
