"""Speed of the motor bus frame kernels, through Motor's Python face and alone.

1. Frame build with CRC: Motor._build_frame against a plain-Python
   implementation of the same algorithm (struct packing, table-driven
   CRC-16/CCITT-FALSE), frames per second and their ratio (target >= 50).
   Then the kernel alone: benchmarks/motorbus_frame_bench.cpp, built here with
   the frame kernel (g++, -O2), builds the same frames with
   hand::motorbus::build_frame in a loop; its frames per second against the
   plain-Python figure of this run.
2. Reassembly and decoding: a long stream of valid information-01 reply
   frames in the receive buffer becomes Response records on the response
   queue through Motor._process_receive_buffer, against a plain-Python
   implementation of the same steps (byte-by-byte head scan, cutting,
   identifier routing, payload decoding, Response records on a queue),
   frames per second and their ratio (target >= 10).

Run: PYTHONPATH=build/<dir>/stage python3 benchmarks/bench_motor_frames.py
"""
import logging
import os
import queue
import shutil
import struct
import subprocess
import tempfile
import time

from hand.tavuhand import motor as motor_module
from hand.tavuhand.motor import Motor, Response, ResponseType

HEAD = b"\x55\xAA\x00\x14"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_table():
    table = []
    for i in range(256):
        crc = (i << 8) & 0xFFFF
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
        table.append(crc)
    return table


TABLE = make_table()


def py_crc(data):
    crc = 0xFFFF
    for b in data:
        crc = ((crc << 8) & 0xFF00) ^ TABLE[((crc >> 8) ^ b) & 0xFF]
    return crc & 0xFFFF


def py_build_frame(can_id, can_data):
    frame = HEAD + struct.pack("<I", can_id) + can_data.ljust(8, b"\x00")
    return frame + struct.pack("<H", py_crc(frame[4:])) + b"\x00\x00"


def py_decode_info01(device_id, payload, frame):
    version = payload[2]
    data = {
        "device_id": device_id,
        "fsm_state": payload[0],
        "error_code": payload[1],
        "soft_version": f"v{version // 100}.{version % 100 // 10}.{version % 10}",
        "temp": payload[3] - 50,
        "angle": struct.unpack_from("<h", payload, 4)[0] * 0.0078125,
        "bus_voltage": struct.unpack_from("<h", payload, 6)[0] * 0.0078125,
    }
    return Response(ResponseType.CONFIG_INFO_01_RESPONSE, data, time.time(), frame)


def py_reassemble(buffer, out):
    """The reassembly and decoding steps in plain Python."""
    positions = [p for p in range(len(buffer) - 3) if buffer[p:p + 4] == HEAD]
    frames = []
    for i, s in enumerate(positions):
        e = positions[i + 1] if i + 1 < len(positions) else (s + 20 if s + 20 <= len(buffer) else s)
        if e - s == 20:
            frames.append(bytes(buffer[s:e]))
    for frame in frames:
        can_id = struct.unpack_from("<I", frame, 4)[0]
        if (can_id >> 16) & 0xFF == 1:
            out.put(py_decode_info01((can_id >> 8) & 0xFF, frame[8:16], frame))


def rate(fn, count, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return count / best


def bench_build(motor):
    n = 20000
    ids = [0xA0 + (i & 0xF) for i in range(n)]
    data = [bytes([i & 0xFF, 1, 2, 3, 4, 5, 6, 7]) for i in range(n)]
    build = motor._build_frame
    assert build(ids[5], data[5]) == py_build_frame(ids[5], data[5])
    ours = rate(lambda: [build(c, d) for c, d in zip(ids, data)], n, repeat=10)
    ref = rate(lambda: [py_build_frame(c, d) for c, d in zip(ids, data)], n, repeat=5)
    idle = motor._precise_sleep
    zeros = [0] * n
    floor = rate(lambda: [idle(z) for z in zeros], n)
    print(f"frame build with CRC: {ours:,.0f} frames/s vs plain Python {ref:,.0f} frames/s "
          f"-> ratio {ours / ref:.1f} (target >= 50)")
    print(f"  for scale: a Motor method that returns at once (_precise_sleep(0)) runs at {floor:,.0f} calls/s, "
          f"ratio {floor / ref:.1f} to the plain-Python frame build")
    return ref, py_build_frame(ids[5], data[5])


def bench_build_kernel(ref, sample):
    """The frame kernel alone (C++), against the plain-Python rate `ref` of this run."""
    compiler = shutil.which("g++")
    if compiler is None:
        print("frame kernel alone: skipped (no g++ on PATH)")
        return
    with tempfile.TemporaryDirectory() as workdir:
        exe = os.path.join(workdir, "motorbus_frame_bench")
        subprocess.run([compiler, "-std=c++20", "-O2", "-I" + os.path.join(ROOT, "src", "kernels"),
                        "-o", exe, os.path.join(ROOT, "benchmarks", "motorbus_frame_bench.cpp"),
                        os.path.join(ROOT, "src", "kernels", "motorbus", "frame.cpp")], check=True)
        out = subprocess.run([exe, "1000000", "5"], check=True, capture_output=True, text=True).stdout.split()
    frames, seconds, frame5 = int(out[0]), float(out[1]), bytes.fromhex(out[2])
    assert frame5 == sample, "the kernel and the plain-Python frame differ"
    kernel = frames / seconds
    print(f"frame kernel alone (hand::motorbus::build_frame, C++ loop): {kernel:,.0f} frames/s "
          f"-> ratio {kernel / ref:.1f} to the plain-Python frame build (target >= 50)")


def bench_reassembly():
    n = 2000
    stream = b"".join(py_build_frame((1 << 16) | ((i % 15 + 1) << 8), bytes([1, 0, 123, 75, 0, 2, 0, 12]))
                      for i in range(n))
    motor = Motor("bench", max_receive_buffer_size=len(stream) + 1, receive_buffer_trim_interval=0)

    def ours():
        motor.receive_buffer[:] = stream
        motor._process_receive_buffer()
        assert motor.response_queue.qsize() == n
        motor.response_queue = queue.Queue()

    def ref():
        out = queue.Queue()
        py_reassemble(bytearray(stream), out)
        assert out.qsize() == n

    frames = [stream[i:i + 20] for i in range(0, len(stream), 20)]

    def records_only():
        # The host-side part of the plain-Python steps alone: a dict literal,
        # Response(...) through its __init__ and queue.put, per frame.
        out = queue.Queue()
        for frame in frames:
            out.put(Response(ResponseType.CONFIG_INFO_01_RESPONSE,
                             {"device_id": 1, "fsm_state": 1, "error_code": 0, "soft_version": "v1.2.3",
                              "temp": 25, "angle": 4.0, "bus_voltage": 24.0}, time.time(), frame))

    # Best of many short repeats: the figure of each side is its quietest run.
    ours_rate = rate(ours, n, repeat=25)
    ref_rate = rate(ref, n, repeat=5)
    floor_rate = rate(records_only, n, repeat=10)
    print(f"reassembly and decoding into Response records: {ours_rate:,.0f} frames/s vs plain Python "
          f"{ref_rate:,.0f} frames/s -> ratio {ours_rate / ref_rate:.1f} (target >= 10)")
    print(f"  for scale: in plain Python, making the dict, Response(...) and queue.put alone run at "
          f"{floor_rate:,.0f} frames/s")


def main():
    motor_module.logger.setLevel(logging.WARNING)
    ref, sample = bench_build(Motor("bench"))
    bench_build_kernel(ref, sample)
    bench_reassembly()


if __name__ == "__main__":
    main()
