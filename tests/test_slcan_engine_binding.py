"""hand.can_utils.slcan.slcan_engine_binding: finding and loading the native
SLCAN engine library, and SLCANEngine driving it over a fake adapter."""
import gc
import itertools
import os
import platform
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from fakes.slcan_adapter import SlcanAdapter, frame_line
from helpers import TIMEOUT, child_log_setup, finishes
from hand.can_utils.slcan import slcan_engine_binding as binding
from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine, _RecvFrame

MODULE = "hand.can_utils.slcan.slcan_engine_binding"
NOT_FOUND = "未找到 slcan_engine（已在 {} 与 cpp/build 中查找）。请在 slcan/cpp 下执行 CMake 构建。"
LOADED = "已加载 slcan_engine: {}"


# ---------------------------------------------------------------------------
# fixtures and helpers

@pytest.fixture(scope="module")
def library_file():
    """The engine library that the package itself loads."""
    return binding._load_slcan_dll().path


@pytest.fixture
def adapter():
    with SlcanAdapter() as a:
        yield a


@pytest.fixture
def engines():
    """make(port, **options) -> SLCANEngine; every engine is finalized afterwards."""
    made = []

    def make(port, **options):
        engine = SLCANEngine(port, **options)
        made.append(engine)
        return engine

    yield make
    for engine in made:
        engine.__del__()


@pytest.fixture
def connected(adapter, engines):
    """An engine connected without feedback (so nothing waits for replies),
    with the adapter's record cleared after the connect."""
    engine = engines(adapter.port, enable_feedback=False)
    engine.connect()
    adapter.wait_for_command("O")
    adapter.clear()
    return engine


@pytest.fixture
def package_dir(tmp_path, monkeypatch):
    """A stand-in folder of the binding module: the search starts from it."""
    folder = tmp_path / "slcan"
    folder.mkdir()
    monkeypatch.setattr(binding, "__file__", str(folder / "slcan_engine_binding.so"))
    monkeypatch.setattr(binding, "_slcan_dll", None)
    return folder


@pytest.fixture
def linux_aarch64(monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Linux")
    monkeypatch.setattr(platform, "machine", lambda: "aarch64")


def place(root, relative, mtime=None, content=b"x"):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


# ---------------------------------------------------------------------------
# platform words and file names

@pytest.mark.parametrize("machine, word", [
    ("  AMD64 ", "x86_64"), ("x64", "x86_64"), ("i686", "x86"), ("arm64", "aarch64"),
    ("ARMv8", "aarch64"), ("armhf", "armv7l"), ("armv7", "armv7l"), ("", "unknown"),
    ("  RiscV64\t", "riscv64"),
])
def test_normalize_arch(machine, word):
    assert binding._normalize_arch(machine) == word


@pytest.mark.parametrize("system, machine, tag, plain, tagged", [
    ("Windows", "AMD64", "windows_x86_64", "slcan_engine.dll", "slcan_engine_windows_x86_64.dll"),
    ("Darwin", "arm64", "macos_aarch64", "libslcan_engine.dylib", "libslcan_engine_macos_aarch64.dylib"),
    ("Linux", "aarch64", "linux_aarch64", "libslcan_engine.so", "libslcan_engine_linux_aarch64.so"),
    ("FreeBSD", " Sparc64 ", "linux_sparc64", "libslcan_engine.so", "libslcan_engine_linux_sparc64.so"),
    ("Linux", "", "linux_unknown", "libslcan_engine.so", "libslcan_engine_linux_unknown.so"),
])
def test_platform_tag_and_file_names(monkeypatch, system, machine, tag, plain, tagged):
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "machine", lambda: machine)
    assert binding._platform_arch_tag() == tag
    assert binding._dll_basenames() == [plain]
    assert binding._with_arch_suffix(plain, tag) == tagged


@pytest.mark.parametrize("name, tagged", [
    ("engine", "engine_t"), ("lib.engine.so", "lib.engine_t.so"), (".so", ".so_t"), ("lib.", "lib._t"),
])
def test_with_arch_suffix_takes_the_last_suffix(name, tagged):
    assert binding._with_arch_suffix(name, "t") == tagged


# ---------------------------------------------------------------------------
# finding the library (names for a Linux aarch64 host)

TAGGED = "libslcan_engine_linux_aarch64.so"
PLAIN = "libslcan_engine.so"


@pytest.mark.parametrize("files, expected", [
    # every direct candidate comes before the search below; tagged before plain
    ({TAGGED: None, PLAIN: None}, TAGGED),
    ({PLAIN: None, f"sub/{TAGGED}": None}, PLAIN),
    # below the folder, the newest copy of the first name that exists anywhere
    ({f"a/{PLAIN}": 1000, f"b/{PLAIN}": 2000, f"c/{PLAIN}": 1500}, f"b/{PLAIN}"),
    ({f"a/{TAGGED}": 1000, f"b/{PLAIN}": 2000}, f"a/{TAGGED}"),
    # the build folder is reached already by the search of the module folder
    ({f"cpp/build/{PLAIN}": None}, f"cpp/build/{PLAIN}"),
])
def test_find_library(package_dir, linux_aarch64, files, expected):
    for relative, mtime in files.items():
        place(package_dir, relative, mtime)
    assert binding._find_slcan_engine_path() == package_dir / expected


def test_find_library_resolves_the_module_folder(tmp_path, monkeypatch, linux_aarch64):
    real = tmp_path / "real"
    place(real, PLAIN)
    (tmp_path / "link").symlink_to(real)
    monkeypatch.setattr(binding, "__file__", str(tmp_path / "link" / "slcan_engine_binding.so"))
    assert binding._find_slcan_engine_path() == real / PLAIN


def test_find_library_fails_with_the_folders_searched(package_dir, linux_aarch64, log_capture):
    lines = log_capture(MODULE)
    place(package_dir, "other/libslcan_engine.so.1")  # a name that is not looked for
    with pytest.raises(FileNotFoundError) as failure:
        binding._find_slcan_engine_path()
    assert str(failure.value) == NOT_FOUND.format(package_dir)
    assert lines == []


# ---------------------------------------------------------------------------
# loading, once per process

def test_library_loads_on_first_construction_only(package_dir, adapter, engines, library_file, log_capture):
    lines = log_capture(MODULE)
    with pytest.raises(FileNotFoundError, match="未找到 slcan_engine"):
        SLCANEngine(adapter.port)
    assert binding._slcan_dll is None and lines == []

    # built into cpp/build afterwards: the next construction finds and loads it
    copy = package_dir / "cpp" / "build" / os.path.basename(library_file)
    copy.parent.mkdir(parents=True)
    shutil.copy(library_file, copy)
    first = engines(adapter.port)
    assert binding._slcan_dll is first._dll and first._dll.path == str(copy)
    assert lines == [("INFO", LOADED.format(copy))]

    copy.unlink()  # loaded for good: no second search, no second line
    second = engines(adapter.port)
    assert second._dll is first._dll and len(lines) == 1
    second.connect()
    assert adapter.wait_for_command("ON")


def test_windows_adds_the_library_folder_before_loading(package_dir, monkeypatch, library_file):
    added = []
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    monkeypatch.setattr(platform, "machine", lambda: "AMD64")
    monkeypatch.setattr(os, "add_dll_directory", added.append, raising=False)
    # the host's own library under the Windows name: only the folder step differs
    target = place(package_dir, "build/slcan_engine_windows_x86_64.dll", content=open(library_file, "rb").read())
    assert binding._load_slcan_dll().path == str(target)
    assert added == [str(target.parent)]


def libm_path():
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith("libm.so"):
                return path
    return None


@pytest.mark.parametrize("kind", ["not a library", "no engine functions"])
def test_failed_load_caches_nothing(package_dir, kind, log_capture):
    lines = log_capture(MODULE)
    target = package_dir / binding._with_arch_suffix(binding._dll_basenames()[0], binding._platform_arch_tag())
    if kind == "not a library":
        target.write_bytes(b"not a shared library")
        error, text = OSError, str(target)
    else:
        source = libm_path()
        if source is None:
            pytest.skip("no libm mapped in this process")
        shutil.copy(source, target)
        error, text = AttributeError, "slcan_create"
    with pytest.raises(error) as failure:
        binding._load_slcan_dll()
    assert text in str(failure.value)
    assert not isinstance(failure.value, FileNotFoundError)
    assert binding._slcan_dll is None and lines == []


# ---------------------------------------------------------------------------
# construction and connect

@pytest.mark.parametrize("options, version, commands", [
    (dict(arbitration_bitrate=1000000, data_bitrate=2000000, tty_baudrate=921600), None,
     ["C", "V", "MF", "S8", "Y2", "ON"]),
    (dict(), None, ["C", "V", "MF", "S6", "ON"]),
    (dict(data_bitrate=4000000.0, enable_feedback=0), None, ["C", "V", "S6", "Y4", "M0", "O"]),
    (dict(arbitration_bitrate=83333, timeout=0.1), "+Slcan:99\r", ["C", "V", "S9", "M0", "O"]),
])
def test_connect_initialises_the_adapter(adapter, engines, options, version, commands):
    if version:
        adapter.version_reply = version
    engine = engines(adapter.port, **options)
    engine.connect()
    assert adapter.wait_for_commands(len(commands)) == commands
    assert adapter.line_speed() == options.get("tty_baudrate", 115200)
    assert adapter.channel_open


@pytest.mark.parametrize("setup, options, message", [
    (None, dict(arbitration_bitrate=12345), "Unsupported arbitration bitrate: 12345"),
    ({"S8": "#2\r"}, dict(arbitration_bitrate=1000000), "Command failed: 命令的某个参数无效"),
    ({"ON": "#=\r"}, dict(), "Command failed: 未知错误: #=\r"),
])
def test_connect_failures_leave_the_engine_usable(adapter, engines, setup, options, message):
    adapter.answers.update(setup or {})
    engine = engines(adapter.port, **options)
    with pytest.raises(RuntimeError) as failure:
        engine.connect()
    assert str(failure.value) == message
    if setup:
        adapter.answers.clear()
        engine.connect()
        adapter.wait_for_command("ON")


def test_connect_to_a_missing_port(engines):
    engine = engines("/nonexistent/tty")
    with pytest.raises(RuntimeError) as failure:
        engine.connect()
    assert str(failure.value) == "Failed to connect: open failed: /nonexistent/tty"


@pytest.mark.parametrize("arguments, error", [
    (dict(port=None), TypeError), (dict(port=b"/dev/ttyACM0"), TypeError), (dict(port=3), TypeError),
    (dict(port="a", tty_baudrate="115200"), TypeError), (dict(port="a", data_bitrate="x"), TypeError),
    (dict(port="a", timeout=None), TypeError), (dict(port="a", arbitration_bitrate=1 << 40), OverflowError),
    (dict(port="/dev/tty\0S0"), ValueError), (dict(port="a", timeout=float("nan")), ValueError),
])
def test_construction_checks_its_arguments(arguments, error):
    with pytest.raises(error) as failure:
        SLCANEngine(**arguments)
    if arguments.get("timeout") is not None:
        assert str(failure.value) == "timeout must not be NaN"


def test_infinite_timeouts_mean_no_limit(adapter, engines):
    # An infinite reply wait: the acknowledging adapter answers, connect goes through.
    engine = engines(adapter.port, timeout=float("inf"))
    engine.connect()
    adapter.wait_for_command("ON")

    def wait():
        return engine.receive_frame(float("inf"))

    adapter.send_frame(0x7F2, b"\x05")
    assert finishes(wait).can_id == 0x7F2


# ---------------------------------------------------------------------------
# sending

FD20 = bytes(range(20))


@pytest.mark.parametrize("args, options, line", [
    ((0x123, b"\x11\x22"), {}, "t12321122"),
    ((0x123, [0x11, 0x22]), dict(extended=True), "T0000012321122"),
    ((0x123, b""), {}, "t1230"),
    ((0x123, []), dict(remote=True), "r1230"),
    ((0x7F0, FD20), dict(is_fd=True, brs=True), "b7F0B" + FD20.hex().upper()),
    ((0x7F0, bytearray(11)), dict(is_fd=1), "d7F09" + "00" * 12),
    ((0x7FF, (x for x in (1, 2)),), {}, "t7FF20102"),
    ((291.9, range(3)), {}, "t1233000102"),
    ((0x1FFFFFFF, [7]), dict(extended=True), "T1FFFFFFF107"),
])
def test_send_frame_writes_the_line(adapter, connected, args, options, line):
    connected.send_frame(*args, **options)
    assert adapter.wait_for_commands(1) == [line]


def test_send_frame_marker_is_logged_and_dropped(adapter, connected, log_capture):
    lines = log_capture(MODULE)
    connected.send_frame(0x7F0, b"\x01", marker=5)
    connected.send_frame(0x7F0, b"\x01")
    assert adapter.wait_for_commands(2) == ["t7F0101", "t7F0101"]
    assert lines == [("DEBUG", "SLCANEngine 忽略 marker=5（C ABI 未暴露）")]


@pytest.mark.parametrize("args, options, message", [
    ((1, bytes(65)), dict(is_fd=True), "slcan_send_frame: invalid data_len"),
    ((1, itertools.repeat(0)), {}, "slcan_send_frame: invalid data_len"),
    ((1, bytes(9)), {}, "CAN frame data length cannot exceed 8 bytes"),
])
def test_send_frame_refused_by_the_engine(adapter, connected, args, options, message):
    with pytest.raises(RuntimeError) as failure:
        connected.send_frame(*args, **options)
    assert str(failure.value) == message
    assert binding._decode_err(connected._dll) == message
    connected.send_frame(2, b"")  # the engine is still usable, and nothing else went out
    assert adapter.wait_for_commands(1) == ["t0020"]
    assert binding._decode_err(connected._dll) == ""


@pytest.mark.parametrize("args, error", [
    ((1, [256]), ValueError), ((1, [-1]), ValueError), ((1, "ab"), TypeError), ((1, 5), TypeError),
    ((1, [1, None]), TypeError), ((-1, b""), ValueError), ((1 << 32, b""), ValueError), (("1", b""), TypeError),
])
def test_send_frame_rejects_bad_input_before_sending(adapter, connected, args, error):
    with pytest.raises(error):
        connected.send_frame(*args)
    connected.send_frame(2, b"")
    assert adapter.wait_for_commands(1) == ["t0020"]


def test_send_frame_before_connect(adapter, engines):
    engine = engines(adapter.port)
    with pytest.raises(RuntimeError) as failure:
        engine.send_frame(0x123, b"\x01")
    assert str(failure.value) == "CAN adapter is not open"


# ---------------------------------------------------------------------------
# receiving

@pytest.mark.parametrize("line, fields", [
    ("t1232AABB", (0x123, 2, 0, 0, [0xAA, 0xBB])),
    ("T012345673" + "010203", (0x1234567, 3, 1, 0, [1, 2, 3])),
    ("r1232", (0x123, 2, 0, 1, [0, 0])),
    (frame_line(0x7F1, bytes(range(64)), brs=True), (0x7F1, 15, 0, 0, list(range(64)))),
    (frame_line(0x7F1, FD20, fd=True, extended=True, esi=True), (0x7F1, 11, 1, 0, list(FD20))),
])
def test_receive_frame_returns_the_record(adapter, connected, line, fields):
    before = time.time_ns() // 1_000_000
    adapter.send_line(line)
    frame = connected.receive_frame(timeout=TIMEOUT)
    after = time.time_ns() // 1_000_000
    assert type(frame) is _RecvFrame
    assert (frame.can_id, frame.can_dlc, frame.eff, frame.rtr, frame.data) == fields
    assert before <= frame.timestamp <= after


def test_receive_frame_times_out_without_holding_the_gil(connected):
    count = 0
    stop = threading.Event()

    def spin():
        nonlocal count
        while not stop.is_set():
            count += 1

    spinner = threading.Thread(target=spin, daemon=True)
    spinner.start()
    start = time.monotonic()
    try:
        assert connected.receive_frame(0.5) is None
    finally:
        stop.set()
        spinner.join(TIMEOUT)
    assert time.monotonic() - start >= 0.45
    assert count > 1000
    assert connected.receive_frame(0) is None


def waiting_in(function):
    """Starts a daemon thread that runs `function` and returns it once the
    thread has reached the function's body (and with it the call it makes)."""
    waiter = threading.Thread(target=function, daemon=True)
    waiter.start()
    deadline = time.monotonic() + TIMEOUT
    while (frame := sys._current_frames().get(waiter.ident)) is None or frame.f_code is not function.__code__:
        assert waiter.is_alive() and time.monotonic() < deadline, "the waiter never reached its call"
        time.sleep(0.001)
    return waiter


def test_receive_without_limit_until_a_frame_or_a_disconnect(adapter, connected):
    results = []

    def wait():
        results.append(connected.receive_frame())

    waiter = waiting_in(wait)
    connected.send_frame(0x100, b"\x01")  # another thread sends meanwhile
    adapter.send_frame(0x101, b"\x02")
    waiter.join(TIMEOUT)
    assert not waiter.is_alive() and results[0].can_id == 0x101
    assert adapter.wait_for_commands(1) == ["t1001" + "01"]

    waiter = waiting_in(wait)
    connected.disconnect()
    waiter.join(TIMEOUT)
    assert not waiter.is_alive() and results[1] is None


def test_frames_queued_before_disconnect_are_still_returned(adapter, engines):
    engine = engines(adapter.port)  # feedback on: a frame sent waits for the adapter's "#"
    engine.connect()
    for can_id in (1, 2, 3):
        adapter.send_frame(can_id, b"")
    first = engine.receive_frame(TIMEOUT)
    # The adapter acknowledges this frame after the three lines above, and the
    # engine reads its port in order: once the send returns, all three are queued.
    engine.send_frame(0x100, b"")
    engine.disconnect()
    assert [first.can_id, engine.receive_frame(None).can_id, engine.receive_frame(0).can_id] == [1, 2, 3]
    assert engine.receive_frame(None) is None


# ---------------------------------------------------------------------------
# an adapter unplugged while in use

def cpu_share(seconds=0.5):
    """CPU seconds this process uses per second of wall-clock time, measured
    over `seconds`: a bound on the use of the CPU, not on elapsed time."""
    cpu, wall = time.process_time(), time.monotonic()
    time.sleep(seconds)
    return (time.process_time() - cpu) / (time.monotonic() - wall)


def test_hang_up_ends_a_waiting_receive_and_the_port_opens_again(adapter, engines, log_capture):
    lines = log_capture(MODULE)
    engine = engines(adapter.port)
    engine.connect()
    adapter.wait_for_command("ON")
    results = []

    def receive():
        try:
            results.append(engine.receive_frame(3600.0))
        except RuntimeError as error:
            results.append(str(error))

    waiter = waiting_in(receive)
    adapter.hang_up()
    waiter.join(TIMEOUT)
    assert not waiter.is_alive(), "a waiting receive was not woken by the hang-up"
    # The loss is raised, as a send raises it, and logged once.
    assert results == ["Link down: end of file"]
    errors = [(level, text) for level, text in lines if level == "ERROR"]
    assert errors == [("ERROR", "Error in receive thread: Link down: end of file")]

    # Later receives and sends raise it at once, the process idles.
    with pytest.raises(RuntimeError, match="^Link down: end of file$"):
        finishes(lambda: engine.receive_frame(3600.0))
    with pytest.raises(RuntimeError, match="^Link down: end of file$"):
        engine.send_frame(0x100, b"\x01")
    assert cpu_share() < 0.3
    assert [level for level, _ in lines].count("ERROR") == 1

    engine.disconnect()
    adapter.clear()
    engine.connect()
    assert adapter.wait_for_command("ON")[-1] == "ON"
    adapter.send_frame(0x101, b"\x02")
    assert engine.receive_frame(TIMEOUT).can_id == 0x101
    engine.send_frame(0x102, b"")
    assert adapter.wait_for_command("t1020")


# ---------------------------------------------------------------------------
# an adapter that acknowledges nothing, in front of a slow bus

@pytest.mark.parametrize("fd", [False, True], ids=["classic", "CAN FD"])
def test_burst_into_a_silent_adapter_reaches_the_bus_whole(engines, fd):
    with SlcanAdapter(dialect="silent", bus_bitrate=125000, data_bitrate=2000000, tx_queue_size=64) as adapter:
        # default options: feedback on, which this adapter does not support
        engine = engines(adapter.port, arbitration_bitrate=125000, data_bitrate=2000000)
        engine.connect()
        adapter.wait_for_command("O")
        sent = []
        for i in range(300):
            payload = bytes([i % 256]) * (64 if fd else 8)
            engine.send_frame(0x100 + i, payload, is_fd=fd, brs=fd)
            sent.append(frame_line(0x100 + i, payload, brs=fd))
        on_bus = adapter.wait_for_bus(300, TIMEOUT)
        assert adapter.dropped == 0
        assert on_bus == sent


def test_receive_frame_timeout_argument(connected):
    assert connected.receive_frame(timeout=0) is None
    with pytest.raises(TypeError):
        connected.receive_frame("0.1")
    with pytest.raises(ValueError, match="timeout"):
        connected.receive_frame(float("nan"))


def test_recv_frame_record():
    frame = _RecvFrame(12.9, True, 3, 0, 1, [1, 2])
    assert (frame.timestamp, frame.can_id, frame.can_dlc, frame.eff, frame.rtr, frame.data) == (12, 1, 3, 0, 1, [1, 2])
    assert type(frame.timestamp) is int and type(frame.can_id) is int
    assert frame == _RecvFrame(timestamp=12, can_id=1, can_dlc=3, eff=0, rtr=1, data=[1, 2])
    with pytest.raises(TypeError):
        _RecvFrame("12", 1, 3, 0, 0, [])
    with pytest.raises(TypeError):
        _RecvFrame(12, 1, 3, 0, 0, (1, 2))
    with pytest.raises(TypeError):
        _RecvFrame(12, 1, 3, 0, 0)


# ---------------------------------------------------------------------------
# finalization

@pytest.mark.parametrize("call, message", [
    (lambda e: e.connect(), "slcan_connect: null handle"),
    (lambda e: e.send_frame(1, b""), "slcan_send_frame: null handle"),
    (lambda e: e.receive_frame(0), "slcan_receive_frame: null handle"),
])
def test_after_finalization_the_engine_refuses(adapter, call, message):
    engine = SLCANEngine(adapter.port)
    engine.__del__()
    assert engine._h is None
    engine.disconnect()  # does nothing
    engine.__del__()  # twice is harmless
    with pytest.raises(RuntimeError) as failure:
        call(engine)
    assert str(failure.value) == message


def test_releasing_a_connected_engine_disconnects_it(adapter):
    engine = SLCANEngine(adapter.port, enable_feedback=False)
    engine.connect()
    adapter.wait_for_command("O")
    adapter.clear()
    del engine
    gc.collect()
    assert adapter.wait_for_commands(1) == ["C"]


def test_finalizing_an_engine_that_was_never_created():
    with pytest.raises(TypeError):
        SLCANEngine(None)
    bare = SLCANEngine.__new__(SLCANEngine)
    bare.__del__()
    assert bare._h is None


# ---------------------------------------------------------------------------
# interpreter exit with a thread waiting in the engine

@pytest.mark.parametrize("traffic", [True, False], ids=["frames arriving", "idle"])
def test_interpreter_exits_while_threads_receive(adapter, traffic):
    code = textwrap.dedent(f"""
        import threading, time
        from hand.can_utils.slcan.slcan_engine_binding import SLCANEngine
        engine = SLCANEngine({adapter.port!r}, enable_feedback=False)
        engine.connect()
        def receive():
            while True:
                engine.receive_frame()
        def poll():
            while True:
                engine.receive_frame(0.001)
        for target in (receive, receive, poll):
            threading.Thread(target=target, daemon=True).start()
        time.sleep(0.2)
        print("receiving")
    """)
    for _ in range(3 if traffic else 1):
        child = subprocess.Popen([sys.executable, "-c", child_log_setup() + code], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        # frames keep arriving while the child ends, so its receiver keeps
        # coming back from the engine during finalization
        deadline = time.monotonic() + 30
        while traffic and child.poll() is None and time.monotonic() < deadline:
            adapter.send_frame(0x7F1, b"\x01\x02")
            time.sleep(0.001)
        out, err = child.communicate(timeout=30)
        assert child.returncode == 0, err
        assert out.strip() == "receiving"
        assert "Fatal" not in err and "terminate" not in err
        assert "leaked" not in err
