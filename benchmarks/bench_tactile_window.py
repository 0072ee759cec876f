"""How the tactile viewer's window keeps up with a streaming sensor.

On a fresh Xvfb (a real X server, with Mesa's software OpenGL as a desktop
without a graphics driver has it), a shown window is connected to the test
suite's fake sensor, which streams 50, 100 and 200 lines a second for 3 s,
while a host's 100 ms timer runs in the same program (tests/fakes/
tactile_stream.py). Printed per line rate, over 3 trials: the draws per second
while streaming, the timer's ticks in the 3 s (30 when the event loop is
free), and the lag from the last line sent to the first draw that shows it.

Run: .venv/bin/python benchmarks/bench_tactile_window.py   (needs Xvfb)
"""
import json
import os
import pathlib
import select
import shutil
import statistics
import subprocess
import sys

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
RATES = (50, 100, 200)
SECONDS = 3.0
TRIALS = 3


def start_xvfb():
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        sys.exit("Xvfb is not installed (scripts/setup.sh installs it)")
    ready_read, ready_write = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(ready_write), "-screen", "0", "1600x1200x24",
                               "-nolisten", "tcp"], pass_fds=(ready_write,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(ready_write)
    readable, _, _ = select.select([ready_read], [], [], 30)
    number = os.read(ready_read, 64).decode().strip() if readable else ""
    os.close(ready_read)
    if not number.isdigit():
        server.terminate()
        sys.exit("Xvfb did not start")
    return server, f":{number}"


def trial(display, rate):
    env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = display
    done = subprocess.run([sys.executable, "-m", "fakes.tactile_stream", str(rate), str(SECONDS)], cwd=TESTS,
                          env=env, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(done.stderr[-2000:])
    return json.loads(done.stdout)


def main():
    server, display = start_xvfb()
    try:
        print(f"{'lines/s':>8} {'draws/s':>16} {'timer ticks in 3 s':>20} {'lag, ms':>22}")
        for rate in RATES:
            runs = [trial(display, rate) for _ in range(TRIALS)]
            draws = [r["draws"] / SECONDS for r in runs]
            ticks = [r["ticks"] for r in runs]
            lags = [r["lag"] * 1000 if r["lag"] is not None else float("inf") for r in runs]
            print(f"{rate:>8} {min(draws):>7.1f} to {max(draws):<6.1f} {min(ticks):>9} to {max(ticks):<8}"
                  f" {statistics.median(lags):>8.0f} (worst {max(lags):.0f})")
    finally:
        server.terminate()
        server.wait(30)


if __name__ == "__main__":
    main()
