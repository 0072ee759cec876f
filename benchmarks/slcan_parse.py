"""Speed of parsing received SLCAN frame lines into frame records.

Builds benchmarks/slcan_parse_bench.cpp with the codec kernel and the native
engine (g++, -O2), parses the same mix of classic and CAN FD frame lines with
it and with a plain-Python parser that follows the same rules, and prints
frames per second for both and their ratio. Then measures the CPU time that a
connected engine without traffic uses.

    python3 benchmarks/slcan_parse.py [--frames N]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FD_SIZES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]
FD_CHAR_TO_BYTES = {"8": 8, "9": 12, "A": 16, "B": 20, "C": 24, "D": 32, "E": 48, "F": 64}
HEX = set("0123456789abcdefABCDEF")


def make_lines(count, seed=7):
    """A mix like the motor bus traffic: mostly 20-byte CAN FD frames, some classic ones."""
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        kind = rng.random()
        if kind < 0.6:
            data = bytes(rng.randrange(256) for _ in range(20))
            lines.append("b7F1B" + data.hex().upper())
        elif kind < 0.8:
            size = rng.choice(FD_SIZES)
            data = bytes(rng.randrange(256) for _ in range(size))
            code = "0123456789ABCDEF"[FD_SIZES.index(size)]
            lines.append("D%08X%s%s" % (rng.randrange(1 << 29), code, data.hex().upper()))
        else:
            size = rng.randrange(9)
            data = bytes(rng.randrange(256) for _ in range(size))
            lines.append("t%03X%d%s" % (rng.randrange(0x800), size, data.hex().upper()))
    return "".join(line + "\r" for line in lines)


def fd_size_at_least(n):
    for size in FD_SIZES:
        if size >= n:
            return size
    return 64


def parse_line(line):
    """Plain-Python frame line parser: the same rules as the codec kernel."""
    if len(line) < 2 or line[0] not in "tTrRdDbB":
        return None
    c = line[0]
    eff = c.isupper()
    is_fd = c in "dDbB"
    n = 8 if eff else 3
    rest = line[1:]
    if len(rest) < n + 1:
        return None
    ident = rest[:n]
    if any(ch not in HEX for ch in ident):
        return None
    can_id = int(ident, 16)
    lc = rest[n]
    if is_fd:
        if "0" <= lc <= "7":
            expected = int(lc)
        elif lc in FD_CHAR_TO_BYTES:
            expected = FD_CHAR_TO_BYTES[lc]
        else:
            return None
        dlc = FD_SIZES.index(expected)
    else:
        if not "0" <= lc <= "9":
            return None
        dlc = int(lc)
        expected = min(dlc, 8)
    text = rest[n + 1:]
    esi = text.endswith("S")
    if esi:
        text = text[:-1]
    if len(text) == 2 * (expected + 1) and text[-2] in HEX and text[-1] in HEX:
        text = text[:-2]
    data = bytearray()
    for i in range(0, len(text) - 1, 2):
        if len(data) == 64 or text[i] not in HEX or text[i + 1] not in HEX:
            break
        data.append(int(text[i:i + 2], 16))
    if not is_fd:
        data = data[:expected] + bytes(max(0, expected - len(data)))
    elif len(data) != expected:
        size = fd_size_at_least(len(data))
        data += bytes(size - len(data))
        dlc = FD_SIZES.index(size)
    return (can_id, dlc, eff, c in "rR", is_fd, c in "bB", esi, bytes(data))


def python_parse(text):
    frames = []
    for line in text.split("\r")[:-1]:
        frame = parse_line(line.rstrip("\r\n"))
        if frame is not None:
            frames.append(frame)
    return frames


def build(workdir):
    exe = os.path.join(workdir, "slcan_parse_bench")
    sources = [
        os.path.join(ROOT, "benchmarks", "slcan_parse_bench.cpp"),
        os.path.join(ROOT, "src", "kernels", "slcan", "line.cpp"),
        os.path.join(ROOT, "slcan_engine", "slcan.cpp"),
        os.path.join(ROOT, "slcan_engine", "serial_posix.cpp"),
        os.path.join(ROOT, "slcan_engine", "slcan_c_api.cpp"),
    ]
    subprocess.run(["g++", "-std=c++20", "-O2", "-pthread", "-DSLCAN_ENGINE_BUILD",
                    "-I" + os.path.join(ROOT, "src", "kernels"),
                    "-I" + os.path.join(ROOT, "slcan_engine"),
                    "-I" + os.path.join(ROOT, "slcan_engine", "include"),
                    "-o", exe] + sources, check=True)
    return exe


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100000)
    args = parser.parse_args()

    text = make_lines(args.frames)
    with tempfile.TemporaryDirectory() as workdir:
        exe = build(workdir)
        path = os.path.join(workdir, "lines.txt")
        with open(path, "w", newline="") as f:
            f.write(text)
        out = subprocess.run([exe, "parse", path, "20"], check=True, capture_output=True, text=True).stdout.split()
        native_frames, native_s = int(out[0]), float(out[1])

        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            frames = python_parse(text)
            best = min(best, time.perf_counter() - start)
        if len(frames) != native_frames:
            sys.exit("frame counts differ: Python %d, native %d" % (len(frames), native_frames))

        native_rate = native_frames / native_s
        python_rate = len(frames) / best
        print("SLCAN frame lines parsed into records (%d lines, best of repeated runs)" % args.frames)
        print("  native kernel: %12.0f frames/s" % native_rate)
        print("  plain Python:  %12.0f frames/s" % python_rate)
        print("  ratio:         %12.1f x" % (native_rate / python_rate))

        idle = float(subprocess.run([exe, "idle", "3"], check=True, capture_output=True, text=True).stdout)
        print("Connected engine without traffic: %.4f CPU s in 3 s (%.3f %% of one core)" % (idle, idle / 3 * 100))


if __name__ == "__main__":
    main()
