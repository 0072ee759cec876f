"""The CAN link exerciser hand.can_utils.can_bridge_probe: its command line, the
controller it builds, the classic and the threaded CAN FD runs and main, driven
against a fake CAN bus controller, and once end to end through the native SLCAN
engine against the fake adapter on a pseudo-terminal."""
import contextlib
import logging
import os
import subprocess
import sys
import textwrap
import threading
import types
from pathlib import Path

import pytest

import hand
from fakes import can_bridge as fake
from hand.can_utils import can_bridge
from hand.can_utils import can_bridge_probe as probe
from helpers import SUBPROCESS_TIMEOUT, TIMEOUT

PROGRAM = "hand-can-bridge-probe"
RULE = "=" * 60
FRAME_TIME = 1700000000  # timestamp of the frames the fake bridge delivers

ENABLE_BROADCAST = [0x55, 0xB1] + [0x01] * 16 + [0x5D, 0x7F]
INFO_READ = [0x55, 0xAA, 0x00, 0x14, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x01] + [0x00] * 6 + [0x4A, 0xBF, 0x00, 0x00]


class Bridge(fake.CANBridge):
    """The fake controller, delivering the real RecvCanFrame records and
    waiting in `receive` up to its time-out as the SLCAN engines do."""

    receive_failure = None  # raised by receive while connected, when set
    send_failure = None  # raised by send, when set
    preset = {}  # attributes (functions become methods) each new bridge gets

    def __init__(self, **options):
        super().__init__(**options)
        self._arrived = threading.Condition(self._lock)
        self.injected = []
        for name, value in self.preset.items():
            setattr(self, name, value.__get__(self) if isinstance(value, types.FunctionType) else value)

    def inject(self, can_id, data):
        self.injected.append((can_id, list(data)))
        frame = can_bridge.RecvCanFrame(timestamp=FRAME_TIME, can_id=can_id, can_dlc=len(data), eff=0, rtr=0,
                                        data=list(data))
        with self._arrived:
            self._rx.append(frame)
            self._arrived.notify_all()

    def send(self, datas, transmit_can_num=1, ext_flag=0, ids=None, brs=True):
        if self.send_failure is not None:
            raise self.send_failure
        super().send(datas, transmit_can_num, ext_flag, ids, brs)

    def receive(self, timeout=None):
        if not self.is_connected:
            raise fake.CANConnectionError("CAN bus is not connected")
        if self.receive_failure is not None:
            raise self.receive_failure
        with self._arrived:
            self._arrived.wait_for(lambda: self._rx, timeout)
            return [self._rx.popleft()] if self._rx else None


@pytest.fixture
def bridge(monkeypatch):
    """The exerciser's controller class replaced by `Bridge`; `prepare(**attrs)`
    gives the bridge that a run builds these attributes."""
    fake.CANBridge.instances.clear()
    monkeypatch.setattr(probe, "CANBridge", Bridge)
    monkeypatch.setattr(probe, "CANConnectionError", fake.CANConnectionError)

    def prepare(**attrs):
        monkeypatch.setattr(Bridge, "preset", attrs)

    return prepare


@pytest.fixture
def logging_state():
    """Root and controller logger levels, restored after the test."""
    loggers = [logging.getLogger(name) for name in ("", "hand.can_utils.can_bridge", "hand.can_utils.slcan.slcan")]
    saved = [(logger, logger.level) for logger in loggers]
    yield loggers
    for logger, level in saved:
        logger.setLevel(level)


@contextlib.contextmanager
def bare_root_logger():
    """The root logger without handlers (pytest's own included), so that a
    basic configuration applies; what it added is closed afterwards."""
    handlers = logging.root.handlers[:]
    logging.root.handlers.clear()
    try:
        yield
    finally:
        for handler in logging.root.handlers:
            handler.close()
        logging.root.handlers[:] = handlers


def run_main(monkeypatch, *argv):
    monkeypatch.setattr(sys, "argv", [PROGRAM, *argv])
    probe.main()


def only_bridge():
    assert len(fake.CANBridge.instances) == 1
    return fake.CANBridge.instances[0]


def crc16_ccitt_false(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame_text(frame):
    return str(can_bridge.RecvCanFrame(timestamp=FRAME_TIME, can_id=frame[0], can_dlc=len(frame[1]), eff=0, rtr=0,
                                       data=list(frame[1])))


# ---------------------------------------------------------------------------
# module, command line and controller

def test_module_names():
    for name in ("CANBridge", "CANConnectionError", "CAN_BOX_TYPE"):
        assert getattr(probe, name) is getattr(can_bridge, name)
    for name in ("_parse_args", "_make_controller", "run_slcan_can", "run_slcan_canfd_threaded", "main"):
        assert callable(getattr(probe, name))
    assert not hasattr(probe, "_root")


def test_loading_from_the_file_without_the_package():
    """Loaded under a bare name, the module finds the controller through the folder
    that holds the package root, which is not added to the search path twice."""
    script = textwrap.dedent("""
        import sys
        before = sys.path.count(sys.argv[2])
        assert before
        sys.path.append(sys.argv[1])
        import can_bridge_probe as module
        import hand.can_utils.can_bridge as cb
        print(module._root)
        print(sys.path.count(module._root) - before)
        print(module.CANBridge is cb.CANBridge)
        """)
    root = Path(hand.__file__).resolve().parents[1]
    folder = Path(probe.__file__).parent
    result = subprocess.run([sys.executable, "-c", script, str(folder), str(root)], capture_output=True, text=True,
                            timeout=SUBPROCESS_TIMEOUT, env={**os.environ, "PYTHONPATH": str(root)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [str(root), "0", "True"]


DEFAULT_OPTIONS = {"box_type": can_bridge.CAN_BOX_TYPE.SLCAN, "channel": "COM6", "tty_baudrate": 921600,
                   "arbitration_bitrate": 1000000, "data_bitrate": 2000000, "canfd_mode": False,
                   "enable_feedback": True, "slcan_backend": "native"}


@pytest.mark.parametrize("argv, canfd, changed", [
    ([], False, {}),
    ([], True, {"canfd_mode": True}),
    (["--no-feedback"], False, {"enable_feedback": False}),
    (["--channel", "/dev/ttyUSB0", "--tty-baudrate", "115200", "--arbitration-bitrate", "500000",
      "--data-bitrate", "5000000", "--slcan-backend", "python"], True,
     {"channel": "/dev/ttyUSB0", "tty_baudrate": 115200, "arbitration_bitrate": 500000, "data_bitrate": 5000000,
      "slcan_backend": "python", "canfd_mode": True}),
])
def test_make_controller(bridge, monkeypatch, argv, canfd, changed):
    monkeypatch.setattr(sys, "argv", [PROGRAM, *argv])
    controller = probe._make_controller(probe._parse_args(), canfd=canfd)
    assert controller is only_bridge()
    assert list(controller.options.items()) == list({**DEFAULT_OPTIONS, **changed}.items())
    assert controller.is_connected is False


def test_parsed_defaults(monkeypatch):
    monkeypatch.setattr(sys, "argv", [PROGRAM])
    assert vars(probe._parse_args()) == {
        "channel": "COM6", "tty_baudrate": 921600, "arbitration_bitrate": 1000000, "data_bitrate": 2000000,
        "mode": "canfd", "receive_after_send": 1.0, "no_feedback": False, "slcan_backend": "native",
        "verbose": False}


def test_make_controller_needs_canfd_by_keyword(bridge, monkeypatch):
    monkeypatch.setattr(sys, "argv", [PROGRAM])
    args = probe._parse_args()
    with pytest.raises(TypeError):
        probe._make_controller(args)
    with pytest.raises(TypeError):
        probe._make_controller(args, True)
    assert fake.CANBridge.instances == []


def test_help_lists_the_options(monkeypatch, capsys):
    with pytest.raises(SystemExit) as stop:
        run_main(monkeypatch, "--help")
    assert stop.value.code == 0
    text = capsys.readouterr().out
    for fragment in ("SLCAN / CANBridge 测试", "串口名，如 COM6 或 /dev/ttyUSB0", "串口波特率", "CAN 仲裁段波特率",
                  "CANFD 数据段波特率", "can=经典 CAN 8 字节；canfd=CANFD + 收发双线程示例",
                  "canfd 模式下发送结束后继续接收的秒数", "SLCAN enable_feedback=False，避免等待设备回显导致超时",
                  "SLCAN：", "-v, --verbose", "DEBUG 日志"):
        assert fragment in text


@pytest.mark.parametrize("argv", [["--mode", "CAN"], ["--mode", "fd"], ["--slcan-backend", "cpp"],
                                  ["--tty-baudrate", "fast"], ["--receive-after-send", "soon"], ["--bogus"],
                                  ["--receive-after-send", "-1"], ["--receive-after-send", "-0.001"],
                                  ["--receive-after-send", "nan"], ["--receive-after-send", "inf"]])
def test_bad_command_lines_stop_before_anything_runs(bridge, monkeypatch, capsys, argv):
    with pytest.raises(SystemExit) as stop:
        run_main(monkeypatch, *argv)
    assert stop.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("usage: " + PROGRAM)
    assert fake.CANBridge.instances == []


# ---------------------------------------------------------------------------
# main

@pytest.mark.parametrize("argv, verbose", [([], False), (["-v"], True), (["--verbose"], True)])
def test_main_sets_up_logging(monkeypatch, logging_state, capsys, argv, verbose):
    root, bridge_logger, slcan_logger = logging_state
    bridge_logger.setLevel(logging.WARNING)
    slcan_logger.setLevel(logging.ERROR)
    monkeypatch.setattr(probe, "run_slcan_canfd_threaded", lambda args: None)
    with bare_root_logger():
        run_main(monkeypatch, *argv)
        [handler] = root.handlers
        assert handler.stream is sys.stderr
        assert handler.formatter._fmt == "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
    assert root.level == (logging.DEBUG if verbose else logging.INFO)
    assert (bridge_logger.level, slcan_logger.level) == ((logging.DEBUG,) * 2 if verbose
                                                         else (logging.WARNING, logging.ERROR))
    assert capsys.readouterr().out == "\n测试流程结束。\n"


@pytest.mark.parametrize("mode, run", [("can", "run_slcan_can"), ("canfd", "run_slcan_canfd_threaded")])
def test_main_dispatches_on_the_mode(monkeypatch, capsys, mode, run):
    calls = []
    for name in ("run_slcan_can", "run_slcan_canfd_threaded"):
        monkeypatch.setattr(probe, name, lambda args, name=name: calls.append((name, args.mode)))
    run_main(monkeypatch, "--mode", mode)
    assert calls == [(run, mode)]
    assert capsys.readouterr().out == "\n测试流程结束。\n"


@pytest.mark.parametrize("mode, step", [("can", "[1] 连接 …"), ("canfd", "[1] 连接 CANFD …")])
def test_connect_failure_leaves_main(bridge, monkeypatch, capsys, mode, step):
    bridge(fail_connect="could not open port COM6")
    threads = threading.active_count()
    with pytest.raises(fake.CANConnectionError, match="^could not open port COM6$"):
        run_main(monkeypatch, "--mode", mode, "--no-feedback")
    out = capsys.readouterr().out
    assert out.endswith("\n" + step + "\n✗ 连接失败: could not open port COM6\n")
    assert "[2]" not in out and "测试流程结束。" not in out
    controller = only_bridge()
    assert (controller.connect_calls, controller.close_calls) == (1, 0)
    assert threading.active_count() == threads


def test_construction_failure_passes_out(monkeypatch, capsys):
    def refuse(**options):
        raise OSError("slcan_engine library not found")
    monkeypatch.setattr(probe, "CANBridge", refuse)
    with pytest.raises(OSError, match="library not found"):
        run_main(monkeypatch, "--mode", "can")
    assert capsys.readouterr().out == f"\n{RULE}\nSLCAN — 经典 CAN（8 字节）\n{RULE}\n"


# ---------------------------------------------------------------------------
# classic CAN run

CLASSIC_HEAD = f"""
{RULE}
SLCAN — 经典 CAN（8 字节）
{RULE}

[1] 连接 …
✓ 已连接

[2] 发送标准帧 …
✓ 已发: ID=0x123, data=['0x11', '0x22', '0x33', '0x44', '0x55', '0x66', '0x77', '0x88']

[3] 接收（1s 超时）…
"""
CLASSIC_TAIL = "\n[4] ✓ 已关闭\n\n测试流程结束。\n"


@pytest.mark.parametrize("incoming, reported", [
    ([], "⚠ 未收到帧（总线上无其它节点时可忽略）\n"),
    ([(0x321, [1, 2, 3])], "✓ 收到: " + frame_text((0x321, [1, 2, 3])) + "\n"),
    ([(0x7F1, [])], "✓ 收到: " + frame_text((0x7F1, [])) + "\n"),
])
def test_classic_run(bridge, monkeypatch, capsys, incoming, reported):
    def connect(self):
        fake.CANBridge.connect(self)
        for can_id, data in incoming:
            self.inject(can_id, data)
    bridge(connect=connect)
    run_main(monkeypatch, "--mode", "can")
    assert capsys.readouterr().out == CLASSIC_HEAD + reported + CLASSIC_TAIL
    controller = only_bridge()
    assert controller.sent == [{"datas": [[0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88]], "transmit_can_num": 1,
                                "ext_flag": 0, "ids": [0x123], "brs": True}]
    assert controller.options["canfd_mode"] is False
    assert (controller.is_connected, controller.close_calls) == (False, 1)


def test_frame_text_form():
    assert frame_text((0x7F1, [0, 255])) == f"[{FRAME_TIME}]:ts:{FRAME_TIME}, id:2033, len:2, eff:0, rtr:0, data:0 255 "


def test_classic_send_failure_closes_and_passes_out(bridge, monkeypatch, capsys):
    bridge(send_failure=RuntimeError("write failed"))
    with pytest.raises(RuntimeError, match="write failed"):
        run_main(monkeypatch, "--mode", "can")
    out = capsys.readouterr().out
    assert out.endswith("[2] 发送标准帧 …\n")
    controller = only_bridge()
    assert (controller.is_connected, controller.close_calls) == (False, 1)


# ---------------------------------------------------------------------------
# threaded CAN FD run

def canfd_transcript(tail, summary, *, hint=False, extra=""):
    hint_lines = "提示: 若出现发送超时，可重试并加参数 --no-feedback\n\n" if hint else ""
    return (f"\n{RULE}\nSLCAN — CANFD（收发双线程）\n{RULE}\n{hint_lines}"
            "\n[1] 连接 CANFD …\n✓ 已连接\n"
            "\n[2] 启动接收线程 …\n✓ 接收线程已启动\n"
            "\n[3] 发送线程：CANFD 数据帧 …\n✓ 已发: ID=0x7F0, len=20\n✓ 已发: ID=0x7F0, len=20\n"
            f"\n[4] 发送结束，继续接收 {tail}s …\n"
            f"\n[5] 接收汇总:\n{summary}{extra}"
            "\n[6] ✓ 已关闭\n\n测试流程结束。\n")


def test_motor_bus_frames_carry_their_crc():
    assert crc16_ccitt_false(b"123456789") == 0x29B1
    assert crc16_ccitt_false(ENABLE_BROADCAST[2:18]).to_bytes(2, "little") == bytes(ENABLE_BROADCAST[18:])
    assert crc16_ccitt_false(INFO_READ[4:16]).to_bytes(2, "little") == bytes(INFO_READ[16:18])


@pytest.mark.parametrize("argv, hint, tail", [(["--no-feedback", "--receive-after-send", "0"], False, "0.0"),
                                              ([], True, "1.0")])
def test_canfd_run_reports_the_motor_replies(bridge, monkeypatch, capsys, argv, hint, tail):
    run_main(monkeypatch, *argv)
    controller = only_bridge()
    replies = controller.injected
    assert [can_id for can_id, _ in replies] == [fake.SLCAN_RX_ID]  # the read of information block 1 of motor 1
    summary = "".join(f"✓ [{n}] {frame_text(reply)}\n" for n, reply in enumerate(replies, 1))
    assert capsys.readouterr().out == canfd_transcript(tail, summary, hint=hint)
    call = {"transmit_can_num": 1, "ext_flag": 0, "ids": [0x7F0], "brs": True}
    assert controller.sent == [{"datas": [ENABLE_BROADCAST], **call}, {"datas": [INFO_READ], **call}]
    assert controller.options["canfd_mode"] is True
    assert controller.options["enable_feedback"] is hint
    assert (controller.is_connected, controller.close_calls) == (False, 1)


def test_canfd_run_without_replies(bridge, monkeypatch, capsys):
    bridge(answer=False)
    run_main(monkeypatch, "--no-feedback", "--receive-after-send", "0")
    assert capsys.readouterr().out == canfd_transcript("0.0", "⚠ 未收到帧（无对端或未接总线时可忽略）\n")


def test_canfd_receive_failure_is_reported_after_the_summary(bridge, monkeypatch, capsys):
    bridge(receive_failure=RuntimeError("adapter gone"))
    run_main(monkeypatch, "--no-feedback", "--receive-after-send", "0")
    assert capsys.readouterr().out == canfd_transcript(
        "0.0", "⚠ 未收到帧（无对端或未接总线时可忽略）\n", extra="⚠ 接收线程异常: adapter gone\n")


def test_canfd_send_failure_fails_the_run_after_the_summary(bridge, monkeypatch, capsys):
    failure = RuntimeError("write failed")
    bridge(send_failure=failure, answer=False)
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda hook: seen.append((hook.thread.name, hook.exc_value)))
    with pytest.raises(RuntimeError) as raised:
        run_main(monkeypatch, "--no-feedback", "--receive-after-send", "0")
    assert raised.value is failure and seen == []
    out = capsys.readouterr().out
    assert "✓ 已发" not in out
    assert out.endswith("\n[4] 发送结束，继续接收 0.0s …\n\n[5] 接收汇总:\n⚠ 未收到帧（无对端或未接总线时可忽略）\n"
                        "✗ 发送线程异常: write failed\n\n[6] ✓ 已关闭\n")
    assert only_bridge().is_connected is False


@pytest.mark.parametrize("tail", [-1.0, float("nan")])
def test_canfd_bad_tail_from_a_host_stops_the_run_and_closes(bridge, capsys, tail):
    bridge(answer=False)
    args = types.SimpleNamespace(channel="COM6", tty_baudrate=921600, arbitration_bitrate=1000000,
                                 data_bitrate=2000000, no_feedback=True, slcan_backend="native",
                                 receive_after_send=tail)
    with pytest.raises(ValueError, match="receive_after_send"):
        probe.run_slcan_canfd_threaded(args)
    out = capsys.readouterr().out
    assert out.endswith("\n[4] 发送结束，继续接收 " + str(tail) + "s …\n")
    controller = only_bridge()
    assert (controller.is_connected, controller.close_calls) == (False, 1)
    receivers = [t for t in threading.enumerate() if "receive_thread_fn" in t.name]
    for thread in receivers:
        thread.join(TIMEOUT)
        assert not thread.is_alive()


# ---------------------------------------------------------------------------
# end to end: the native SLCAN engine against the fake adapter

@pytest.fixture
def adapter():
    pytest.importorskip("hand.can_utils.slcan.slcan_engine_binding")
    from fakes.slcan_adapter import SlcanAdapter
    with SlcanAdapter() as fake_adapter:
        yield fake_adapter


def test_canfd_run_end_to_end(adapter, monkeypatch, capsys):
    from fakes.slcan_adapter import frame_line
    sent = [frame_line(0x7F0, ENABLE_BROADCAST, fd=True, brs=True), frame_line(0x7F0, INFO_READ, fd=True, brs=True)]
    reply = bytes(range(20))

    def answer():
        adapter.wait_for_command(sent[1], TIMEOUT)
        adapter.send_frame(0x7F1, reply, fd=True, brs=True)

    answering = threading.Thread(target=answer, daemon=True)
    answering.start()
    # The reply comes from another thread once the second frame is in: the
    # receive window after the send leaves it time enough on a busy machine.
    run_main(monkeypatch, "--channel", adapter.port, "--no-feedback", "--receive-after-send", "2")
    answering.join(TIMEOUT)
    assert adapter.frames() == sent
    out = capsys.readouterr().out
    [line] = [line for line in out.splitlines() if line.startswith("✓ [")]
    assert line.startswith("✓ [1] [") and ", id:2033, len:" in line and line.endswith(", eff:0, rtr:0, data:"
                                                        + "".join(f"{b} " for b in reply))
    assert out.endswith("\n[6] ✓ 已关闭\n\n测试流程结束。\n")
