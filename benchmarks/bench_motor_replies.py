"""Speed of the motor reply path: received reply frames decoded into Response
records and delivered onto the response queue, against the wire's rate.

A long stream of valid reply frames sits in the receive buffer and
Motor._process_receive_buffer turns it into Response records on the response
queue (a queue.Queue, filled through its own put()). Three loads:
1. the seven reply kinds in turn (information replies 01 .. 06 and the
   configuration reply);
2. information reply 01 only;
3. the seven kinds with a callback registered for information reply 02.
Each prints replies per second and the ratio to the most a motor bus carries:
1 280 frames/s (256 000 baud, 20-byte frames of 10 bits a byte). For scale, it
also prints how many put() calls per second a queue.Queue takes from a plain
Python loop, the floor under any path that puts replies one by one.

Run: PYTHONPATH=build/<dir>/stage python3 benchmarks/bench_motor_replies.py
"""
import logging
import queue
import struct
import time

from hand.tavuhand import motor as motor_module
from hand.tavuhand.motor import Motor, ResponseType

HEAD = b"\x55\xAA\x00\x14"
WIRE_FRAMES_PER_S = 256000 / (20 * 10)
INFO_INDEXES = (1, 2, 12, 17, 24, 25)
PAYLOAD = bytes([1, 0, 123, 75, 0, 2, 0, 12])


def frame(can_id, payload=PAYLOAD):
    # Received frames are not checked against their CRC: zeros stand in for it.
    return HEAD + struct.pack("<I", can_id) + payload + b"\x00\x00\x00\x00"


def info_frame(index, device):
    return frame((index << 16) | (device << 8))


def config_frame():
    # The configuration reply is matched by its whole identifier (0xA0, bit 31 aside).
    return frame(0x800000A0)


def best_rate(fn, count, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return count / best


def replies_per_second(stream, count, callbacks=None, repeat=25):
    motor = Motor("bench", max_receive_buffer_size=len(stream) + 1, receive_buffer_trim_interval=0)
    for kind, callback in (callbacks or {}).items():
        motor.add_response_callback(kind, callback)

    def one_pass():
        motor.receive_buffer[:] = stream
        motor._process_receive_buffer()
        assert motor.response_queue.qsize() == count
        motor.response_queue = queue.Queue()

    return best_rate(one_pass, count, repeat)


def put_floor(count=20000):
    items = [None] * count

    def fill():
        out = queue.Queue()
        put = out.put
        for item in items:
            put(item)

    return best_rate(fill, count, 10)


def report(label, rate):
    print(f"{label}: {rate:,.0f} replies/s -> {rate / WIRE_FRAMES_PER_S:,.0f} x the wire's "
          f"{WIRE_FRAMES_PER_S:,.0f} frames/s")


def main():
    motor_module.logger.setLevel(logging.WARNING)
    rounds = 400
    mixed = [info_frame(index, device % 15 + 1) for device in range(rounds) for index in INFO_INDEXES]
    mixed += [config_frame()] * rounds
    info01 = [info_frame(1, device % 15 + 1) for device in range(7 * rounds)]

    report("seven reply kinds", replies_per_second(b"".join(mixed), len(mixed)))
    report("information reply 01", replies_per_second(b"".join(info01), len(info01)))
    seen = []
    report("seven kinds, a callback on reply 02",
           replies_per_second(b"".join(mixed), len(mixed),
                              {ResponseType.CONFIG_INFO_02_RESPONSE: seen.append}))
    print(f"  for scale: queue.Queue.put from a Python loop takes {put_floor():,.0f} items/s")


if __name__ == "__main__":
    main()
