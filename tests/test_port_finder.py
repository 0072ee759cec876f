"""hand.utils.port_finder: port lists, permission checks, port tests, hand port suggestions."""
import os
import pty
import subprocess
import sys
import textwrap
import types

import numpy as np

import pytest
import serial
import serial.tools.list_ports

from hand.utils import port_finder as pf
from helpers import SUBPROCESS_TIMEOUT

LOGGER = "hand.utils.port_finder"

ADVICE = ["建议:", "1. 检查USB设备是否正确连接", "2. 运行 'lsusb' 查看USB设备",
          "3. 运行 'ls -la /dev/ttyUSB* /dev/ttyACM*' 查看串口设备", "4. 检查用户权限: 'groups $USER'"]


@pytest.fixture
def lines(log_capture):
    return log_capture(LOGGER)


def texts(lines, level=None):
    return [m for lv, m in lines if level is None or lv == level]


@pytest.fixture
def system(monkeypatch):
    """system(name): the platform facility reports `name`."""
    def set_system(name):
        monkeypatch.setattr(pf.platform, "system", lambda: name)
    return set_system


def entry(device, description="n/a", manufacturer=None, product=None, vid=None, pid=None):
    return types.SimpleNamespace(device=device, description=description, manufacturer=manufacturer,
                                 product=product, vid=vid, pid=pid)


@pytest.fixture
def listing(monkeypatch):
    """listing(entries or an exception): what pyserial's comports returns or raises."""
    def set_listing(value):
        def comports():
            if isinstance(value, BaseException):
                raise value
            return list(value)
        monkeypatch.setattr(serial.tools.list_ports, "comports", comports)
    return set_listing


@pytest.fixture
def devices(monkeypatch, tmp_path):
    """devices({pattern: [names]}, denied={name: "r" or "w"}): device nodes found by
    the Linux search, made as links to a real character device in a temp dir.
    Returns name -> path."""
    def make(found, denied=None):
        paths, by_pattern = {}, {}
        for pattern, names in found.items():
            by_pattern[pattern] = []
            for name in names:
                path = str(tmp_path / name)
                if not os.path.lexists(path):
                    os.symlink("/dev/null", path)
                paths[name] = path
                by_pattern[pattern].append(path)
        real_access = os.access
        refused = {paths[n]: kind for n, kind in (denied or {}).items()}

        def access(path, mode):
            kind = refused.get(path)
            if (kind == "r" and mode == os.R_OK) or (kind == "w" and mode == os.W_OK):
                return False
            return real_access(path, mode)

        monkeypatch.setattr(pf.glob, "glob", lambda pattern: list(by_pattern.get(pattern, [])))
        monkeypatch.setattr(pf.os, "access", access)
        return paths
    return make


# ---------------------------------------------------------------------------
# System name and common ports

@pytest.mark.parametrize("reported, name", [
    ("Windows", "windows"), ("Linux", "linux"), ("Darwin", "darwin"), ("", "unknown"), ("Java", "unknown"),
])
def test_system_type_follows_the_platform_name(system, reported, name):
    system(reported)
    assert pf.get_system_type() == name


def test_common_ports_are_a_new_table_every_call():
    table = pf.get_common_ports()
    assert list(table) == ["windows", "linux", "darwin", "unknown"]
    assert table["windows"] == ["COM%d" % i for i in range(1, 9)]
    assert table["linux"] == ["/dev/ttyUSB%d" % i for i in range(4)] + ["/dev/ttyACM%d" % i for i in range(4)]
    assert table["darwin"] == ["/dev/tty.usbserial-*", "/dev/tty.usbmodem*", "/dev/tty.usb*"]
    assert table["unknown"] == []
    table["linux"].clear()
    assert pf.get_common_ports()["linux"][0] == "/dev/ttyUSB0"


# ---------------------------------------------------------------------------
# Linux search and port records

def test_linux_search_sorts_filters_and_logs(devices, lines):
    paths = devices({
        "/dev/ttyUSB*": ["ttyUSB2", "ttyUSB10", "ttyUSB3"],
        "/dev/ttyACM*": ["ttyACM0", "ttyUSB2"],
        "/dev/tty.usbmodem*": ["tty.usbmodem1"],
    }, denied={"ttyUSB3": "w"})
    found = pf.get_linux_serial_ports()
    expected = sorted({paths[n] for n in ["ttyUSB2", "ttyUSB10", "ttyACM0", "tty.usbmodem1"]})
    assert found == expected
    assert found.index(paths["tty.usbmodem1"]) < found.index(paths["ttyACM0"]) < found.index(paths["ttyUSB10"])
    assert found.index(paths["ttyUSB10"]) < found.index(paths["ttyUSB2"])
    info = texts(lines, "INFO")
    assert info[0] == "检测USB串口设备..."
    assert [t for t in info if t.startswith("找到")] == [
        "找到USB串口: " + paths[n] for n in ["ttyUSB2", "ttyUSB10", "ttyACM0", "ttyUSB2", "tty.usbmodem1"]]
    assert info[-1] == "Linux串口检测完成，找到 4 个可用串口: " + str(expected)
    assert ("WARNING", "串口 %s 没有写入权限" % paths["ttyUSB3"]) in lines


def test_linux_search_without_devices_gives_advice(devices, lines):
    devices({})
    assert pf.get_linux_serial_ports() == []
    assert lines == [("INFO", "检测USB串口设备..."), ("WARNING", "Linux串口检测完成，未找到可用串口")] + [
        ("INFO", a) for a in ADVICE]


def test_linux_search_keeps_going_after_a_failing_pattern(devices, monkeypatch, lines):
    paths = devices({"/dev/ttyUSB*": ["ttyUSB0"], "/dev/tty.usbserial*": ["tty.usbserial9"]})
    found_by = pf.glob.glob

    def glob(pattern):
        if pattern == "/dev/ttyACM*":
            raise OSError("磁盘坏了")
        return found_by(pattern)

    monkeypatch.setattr(pf.glob, "glob", glob)
    assert pf.get_linux_serial_ports() == sorted([paths["ttyUSB0"], paths["tty.usbserial9"]])
    assert ("DEBUG", "搜索模式 /dev/ttyACM* 失败: 磁盘坏了") in lines


def test_linux_records_join_the_listing(system, devices, listing):
    system("Linux")
    paths = devices({"/dev/ttyUSB*": ["ttyUSB0", "ttyUSB1"], "/dev/ttyACM*": ["ttyACM0"]})
    listing([
        entry(paths["ttyUSB0"], "old", "x", "y", 1, 2),
        entry(paths["ttyUSB0"], "CP2102", None, "", 0x10C4, 0xEA60),
        entry(paths["ttyACM0"], "", "maker", "board", 7, None),
        entry("/dev/ttyS0", "not searched"),
    ])
    assert pf.get_available_ports() == [
        {"port": paths["ttyACM0"], "description": "", "manufacturer": "maker", "product": "board",
         "vid": 7, "pid": None},
        {"port": paths["ttyUSB0"], "description": "CP2102", "manufacturer": "", "product": "",
         "vid": 0x10C4, "pid": 0xEA60},
        {"port": paths["ttyUSB1"], "description": "", "manufacturer": "", "product": "", "vid": None, "pid": None},
    ]
    assert list(pf.get_available_ports()[0]) == ["port", "description", "manufacturer", "product", "vid", "pid"]


def test_linux_records_check_rights_again(system, devices, listing, monkeypatch):
    system("Linux")
    paths = devices({"/dev/ttyUSB*": ["ttyUSB0", "ttyUSB1"]})
    listing([])
    monkeypatch.setattr(pf, "get_linux_serial_ports", lambda: [paths["ttyUSB0"], paths["ttyUSB1"]])
    refused = paths["ttyUSB1"]
    checked = pf.check_linux_port_permissions
    monkeypatch.setattr(pf, "check_linux_port_permissions", lambda p: p != refused and checked(p))
    assert [r["port"] for r in pf.get_available_ports()] == [paths["ttyUSB0"]]


@pytest.mark.parametrize("name", ["Windows", "Darwin", ""])
def test_other_systems_take_the_listing_as_it_is(system, listing, lines, name):
    system(name)
    ports = [entry("COM7", "USB", None, None, 1, 2), entry("COM3", "BT", "m", "p"), entry("COM7", "again")]
    listing(ports)
    records = pf.get_available_ports()
    assert [r["port"] for r in records] == ["COM7", "COM3", "COM7"]
    assert records[0] == {"port": "COM7", "description": "USB", "manufacturer": None, "product": None,
                          "vid": 1, "pid": 2}
    assert pf.quick_detect_ports() == ["COM7", "COM3", "COM7"]
    assert texts(lines) == ["检测到的串口:", "  COM7", "  COM3", "  COM7", "可用串口: ['COM7', 'COM3', 'COM7']"]


def test_listing_failures_are_logged_and_give_empty_lists(system, listing, lines):
    system("Windows")
    listing(RuntimeError("没有驱动"))
    assert pf.get_available_ports() == []
    assert pf.quick_detect_ports() == []
    assert lines == [("ERROR", "获取串口列表失败: 没有驱动"), ("ERROR", "串口检测失败: 没有驱动")]


def test_interrupts_pass_through_the_guards(system, listing):
    system("Windows")
    listing(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        pf.quick_detect_ports()


def test_quick_detect_on_linux_without_devices(system, devices, lines):
    system("Linux")
    devices({})
    assert pf.quick_detect_ports() == []
    assert texts(lines)[-2:] == ["检测到的串口:", "未检测到任何串口"]
    assert lines[-1][0] == "WARNING"


# ---------------------------------------------------------------------------
# Permission check

@pytest.fixture
def nodes(tmp_path):
    regular = tmp_path / "plain"
    regular.write_text("x")
    broken = tmp_path / "broken"
    broken.symlink_to(tmp_path / "nowhere")
    return {"missing": str(tmp_path / "missing"), "broken": str(broken), "regular": str(regular),
            "dir": str(tmp_path), "device": "/dev/null"}


@pytest.mark.parametrize("node, result, expected", [
    ("missing", False, [("DEBUG", "串口 {} 不存在")]),
    ("broken", False, [("DEBUG", "串口 {} 不存在")]),
    ("regular", False, [("DEBUG", "串口 {} 不是字符设备")]),
    ("dir", False, [("DEBUG", "串口 {} 不是字符设备")]),
    ("device", True, []),
])
def test_permission_check_by_node_kind(nodes, lines, node, result, expected):
    path = nodes[node]
    assert pf.check_linux_port_permissions(path) is result
    assert lines == [(lv, m.format(path)) for lv, m in expected]


@pytest.mark.parametrize("refused, expected", [
    ({os.R_OK, os.W_OK}, [("WARNING", "串口 /dev/null 没有读取权限"), ("INFO", "  解决方法: sudo chmod 644 /dev/null")]),
    ({os.R_OK}, [("WARNING", "串口 /dev/null 没有读取权限"), ("INFO", "  解决方法: sudo chmod 644 /dev/null")]),
    ({os.W_OK}, [("WARNING", "串口 /dev/null 没有写入权限"), ("INFO", "  解决方法: sudo chmod 666 /dev/null")]),
])
def test_permission_check_access_refusals(monkeypatch, lines, refused, expected):
    monkeypatch.setattr(pf.os, "access", lambda path, mode: mode not in refused)
    assert pf.check_linux_port_permissions("/dev/null") is False
    assert lines == expected


def test_permission_check_errors_and_arguments(monkeypatch, lines):
    real_stat = os.stat

    def stat(path, *args, **kwargs):
        if path == "/dev/null":
            raise RuntimeError("拒绝访问")
        return real_stat(path, *args, **kwargs)
    monkeypatch.setattr(pf.os, "stat", stat)
    assert pf.check_linux_port_permissions("/dev/null") is False
    assert lines == [("DEBUG", "检查串口 /dev/null 权限失败: 拒绝访问")]
    for bad in [None, b"/dev/null", 3]:
        with pytest.raises(TypeError, match="port"):
            pf.check_linux_port_permissions(bad)
    assert pf.check_linux_port_permissions(port="/dev/null") is False


# ---------------------------------------------------------------------------
# Connection test

@pytest.fixture
def pseudo_terminal():
    controller, device = pty.openpty()
    yield os.ttyname(device)
    os.close(device)
    os.close(controller)


def test_connection_test_opens_a_real_terminal(pseudo_terminal, lines):
    assert pf.test_port_connection(pseudo_terminal) is True
    assert pf.test_port_connection(pseudo_terminal, 115200, 0.5) is True
    assert lines == []


def test_connection_test_passes_truncated_settings(monkeypatch, system):
    system("Windows")
    opened = []

    class FakeSerial:
        def __init__(self, *args, **kwargs):
            opened.append((args, kwargs))

        def close(self):
            opened.append("closed")

    monkeypatch.setattr(serial, "Serial", FakeSerial)
    assert pf.test_port_connection("COM9", baudrate=9600.9, timeout=2.9) is True
    assert pf.test_port_connection("COM9") is True
    assert opened == [(("COM9", 9600), {"timeout": 2}), "closed", (("COM9", 230400), {"timeout": 2}), "closed"]
    assert all(type(v) is int for v in opened[0][0][1:] + tuple(opened[0][1].values()))
    # An infinite time-out is pyserial's "no limit"; a huge one stays a whole number.
    opened.clear()
    for timeout in (float("inf"), 1e300, 10**30):
        assert pf.test_port_connection("COM9", 9600, timeout) is True
    assert [o[1]["timeout"] for o in opened[::2]] == [None, int(1e300), 10**30]


@pytest.mark.parametrize("args, error", [
    ((None,), TypeError), (("COM1", "fast"), TypeError), (("COM1", 9600, None), TypeError),
    (("COM1", 9600, float("nan")), ValueError), (("COM1", 9600, float("-inf")), ValueError),
])
def test_connection_test_argument_errors(monkeypatch, args, error):
    monkeypatch.setattr(serial, "Serial", lambda *a, **k: pytest.fail("opened"))
    with pytest.raises(error, match="port|baudrate|timeout"):
        pf.test_port_connection(*args)


def test_connection_test_failures(system, monkeypatch, tmp_path, lines):
    system("Windows")
    missing = str(tmp_path / "COM42")
    assert pf.test_port_connection(missing) is False
    assert lines[-1][0] == "WARNING" and lines[-1][1].startswith("串口 %s 连接测试失败: " % missing)
    assert len(lines[-1][1]) > len("串口 %s 连接测试失败: " % missing)

    system("Linux")
    lines.clear()
    monkeypatch.setattr(serial, "Serial", lambda *a, **k: pytest.fail("opened"))
    assert pf.test_port_connection(missing) is False
    assert lines == [("DEBUG", "串口 %s 不存在" % missing),
                     ("WARNING", "串口 %s 权限不足，可能需要sudo权限或添加用户到dialout组" % missing)]


# ---------------------------------------------------------------------------
# Hand port assignment

@pytest.mark.parametrize("name, left, right", [
    ("Windows", "COM5", "COM4"), ("Linux", "/dev/ttyUSB1", "/dev/ttyUSB0"), ("Darwin", "COM5", "COM4"),
    ("Plan9", "COM5", "COM4"),
])
def test_default_ports(system, name, left, right):
    system(name)
    assert pf.get_default_ports() == {"left": left, "right": right}


@pytest.mark.parametrize("name, ports, left, right", [
    ("Windows", ["COM8"], "COM8", "COM8"),
    ("Linux", ["COM8"], "COM8", "COM8"),
    ("Windows", ["COM3", "COM4", "COM5"], "COM5", "COM4"),
    ("Windows", ["COM7", "COM8"], "COM8", "COM7"),
    ("Windows", ["COM7", "COM4"], "COM7", "COM4"),
    ("Windows", ["COM5", "COM9"], "COM5", "COM9"),
    ("Windows", ["COM9", "COM9"], "COM9", "COM9"),
    ("Linux", ["/dev/ttyUSB1", "/dev/ttyACM0"], "/dev/ttyUSB1", "/dev/ttyACM0"),
    ("Linux", ["/dev/ttyUSB0", "/dev/ttyUSB1"], "/dev/ttyUSB1", "/dev/ttyUSB0"),
    ("Linux", ["/dev/ttyACM0", "/dev/ttyACM1"], "/dev/ttyACM1", "/dev/ttyACM0"),
])
def test_suggested_ports(system, name, ports, left, right):
    system(name)
    result = pf.suggest_tavu_ports(ports)
    assert result == {"left": left, "right": right, "available": ports}
    assert list(result) == ["left", "right", "available"] and result["available"] is ports


def test_suggested_ports_argument_rules(monkeypatch):
    monkeypatch.setattr(pf, "get_default_ports", lambda: pytest.fail("called"))
    assert pf.suggest_tavu_ports([]) is None
    assert pf.suggest_tavu_ports(ports=[]) is None
    for bad in [None, ("COM1", "COM2"), "COM1"]:
        with pytest.raises(TypeError, match="ports"):
            pf.suggest_tavu_ports(bad)

    class PortList(list):
        pass
    monkeypatch.setattr(pf, "get_default_ports", lambda: {"left": "COM5", "right": "COM4"})
    assert pf.suggest_tavu_ports(PortList(["COM1"]))["left"] == "COM1"


class Unequal:
    """A port entry whose comparison fails."""

    def __eq__(self, other):
        raise LookupError("cannot compare")

    __hash__ = None


@pytest.mark.parametrize("ports, error", [
    ([1, np.zeros(3)], ValueError), (["COM9", Unequal()], LookupError), ([Unequal(), "COM4"], LookupError),
])
def test_suggested_ports_raise_the_error_of_an_element(system, ports, error):
    system("Windows")
    with pytest.raises(error):
        pf.suggest_tavu_ports(ports)


def record(port, description="USB Serial", manufacturer="", product=""):
    return {"port": port, "description": description, "manufacturer": manufacturer, "product": product}


@pytest.mark.parametrize("name, records, left, right", [
    ("Windows", [], None, None),
    ("Windows", [record("COM9")], None, None),
    ("Windows", [record("COM9", "Left hand")], "COM9", None),
    ("Windows", [record("COM4"), record("COM7")], "COM7", "COM4"),
    ("Windows", [record("COM7", "RIGHT"), record("COM8")], "COM8", "COM7"),
    ("Windows", [record("COM5", "right"), record("COM8")], "COM8", "COM5"),
    ("Windows", [record("COM5", "right")], "COM5", "COM5"),
    ("Windows", [record("COM1", "left and right"), record("COM2", "Right")], "COM1", "COM2"),
    ("Windows", [record("COM1", "left"), record("COM2", "LEFT"), record("COM6")], "COM2", "COM1"),
    ("Windows", [record("COM9", "right"), record("COM5", "right")], "COM9", "COM5"),
    ("Darwin", [record("/dev/tty.usbserial-A1", "right")], "/dev/tty.usbserial-A1", None),
    ("Darwin", [record("/dev/tty.usbmodem2")], None, None),
    ("Darwin", [record("/dev/cu.Bluetooth-Incoming-Port", "n/a"), record("/dev/tty.usbmodem2", "n/a")],
     "/dev/cu.Bluetooth-Incoming-Port", "/dev/tty.usbmodem2"),
    ("Linux", [record("/dev/ttyACM0"), record("/dev/ttyUSB0")], "/dev/ttyACM0", "/dev/ttyUSB0"),
])
def test_find_tavu_hand_ports(system, monkeypatch, lines, name, records, left, right):
    system(name)
    monkeypatch.setattr(pf, "get_available_ports", lambda: [dict(r) for r in records])
    result = pf.find_tavu_hand_ports()
    assert result == {"left": left, "right": right, "available": [r["port"] for r in records]}
    assert texts(lines)[0] == "检测到的串口 (%s):" % pf.get_system_type().upper()


def test_find_tavu_hand_ports_logs_each_record(system, monkeypatch, lines):
    system("Windows")
    monkeypatch.setattr(pf, "get_available_ports", lambda: [
        record("COM3", "CH340", "wch.cn", "USB-SERIAL"), record("COM4", "BT", None, "")])
    pf.find_tavu_hand_ports()
    assert texts(lines) == ["检测到的串口 (WINDOWS):", "  COM3: CH340", "    制造商: wch.cn", "    产品: USB-SERIAL",
                            "  COM4: BT"]
    monkeypatch.setattr(pf, "get_available_ports", lambda: [{"port": "COM3", "description": "x"}])
    with pytest.raises(KeyError):
        pf.find_tavu_hand_ports()


# ---------------------------------------------------------------------------
# Detection report

@pytest.fixture
def detection(system, monkeypatch):
    """detection(system, listed, passing): the report over fixed ports and test results."""
    def run(name, listed, passing):
        system(name)
        tested = []
        monkeypatch.setattr(pf, "quick_detect_ports", lambda: list(listed))

        def test_port(port, *rest):
            tested.append((port,) + rest)
            return port in passing
        monkeypatch.setattr(pf, "test_port_connection", test_port)
        return pf.auto_detect_tavu_ports(), tested
    return run


HELP_A = ["Linux系统诊断建议:", "1. 检查USB设备连接:", "   lsusb", "   dmesg | tail", "", "2. 检查串口设备:",
          "   ls -la /dev/ttyUSB* /dev/ttyACM*", "   ls -la /dev/ttyS* | head -5", "", "3. 检查用户权限:",
          "   groups $USER", "   sudo usermod -a -G dialout $USER", "", "4. 临时解决权限问题:",
          "   sudo chmod 666 /dev/ttyUSB* /dev/ttyACM*", "", "5. 运行调试脚本:",
          "   chmod +x tools/linux_debug && ./tools/linux_debug"]
HELP_B = ["Windows系统建议:", "1. 确保设备已连接", "2. 检查设备管理器中的串口设备", "3. 安装必要的USB驱动"]
HELP_C = ["Linux系统额外建议:", "1. 检查设备是否被其他程序占用:", "   lsof | grep tty", "2. 检查串口配置:",
          "   stty -F /dev/ttyUSB0", "3. 尝试不同的波特率"]


@pytest.mark.parametrize("name, tail", [("Linux", HELP_A), ("Windows", HELP_B), ("Darwin", [])])
def test_report_without_ports(detection, lines, name, tail):
    result, tested = detection(name, [], [])
    assert result is None and tested == []
    assert lines[0] == ("INFO", "=== 自动检测 Tavu 手部控制器串口 (%s) ===" % name.upper())
    assert lines[1] == ("ERROR", "未检测到任何可用串口")
    assert lines[2:] == [("INFO", t) for t in tail]


@pytest.mark.parametrize("name, tail", [("Linux", HELP_C), ("Windows", [])])
def test_report_when_every_test_fails(detection, lines, name, tail):
    result, tested = detection(name, ["COM1", "COM2"], [])
    assert result is None and tested == [("COM1",), ("COM2",)]
    assert texts(lines)[1:] == ["可用串口数量: 2", "可用串口列表: ['COM1', 'COM2']", "测试串口 COM1...",
                                "串口 COM1 连接测试失败", "测试串口 COM2...", "串口 COM2 连接测试失败",
                                "所有串口连接测试都失败"] + tail


def test_report_with_working_ports(detection, lines):
    result, _ = detection("Windows", ["COM4", "COM5"], ["COM4"])
    assert result == {"left": "COM4", "right": "COM4", "available": ["COM4"]}
    assert texts(lines)[-14:] == [
        "检测结果:", "  左手串口: COM4", "  右手串口: COM4", "  工作串口: ['COM4']", "使用示例:", "```python",
        "from src.core.hand import create_hand", "", "# 单手模式", "hand = create_hand('tavu', 'right', port='COM4')",
        "", "# 双手模式", "hand = create_hand('tavu', 'double', left_port='COM4', right_port='COM4')", "```"]
    assert ("WARNING", "串口 COM5 连接测试失败") in lines and ("INFO", "串口 COM4 连接测试成功") in lines


# ---------------------------------------------------------------------------
# Help text and system information

def test_linux_permission_help_text(system):
    text = pf.get_linux_permission_help()
    system("Windows")
    assert pf.get_linux_permission_help() == text
    assert len(text) == 638 and text.startswith("\n") and text.endswith("\n")
    body = text[1:-1].split("\n")
    assert len(body) == 31
    assert body[0] == "Linux系统串口权限设置帮助:" and body[2] == "1. 临时解决方案（需要每次重启后重新设置）:"
    assert [body[i] for i in (9, 11, 19, 23)] == ["   "] * 4
    assert body[21] == '      SUBSYSTEM=="tty", ATTRS{idVendor}=="xxxx", ATTRS{idProduct}=="yyyy", MODE="0666"'
    assert body[30] == "   udevadm info -a -n /dev/ttyUSB0"


@pytest.fixture
def commands(monkeypatch):
    """Replaces subprocess.run; outcome(argv) gives (returncode, stdout) or raises."""
    calls = []

    def install(outcome):
        def run(argv, **kwargs):
            calls.append((argv, kwargs))
            code, out = outcome(argv)
            return subprocess.CompletedProcess(argv, code, out, "stderr text")
        monkeypatch.setattr(subprocess, "run", run)
        return calls
    return install


def test_system_info_elsewhere_logs_three_records(system, commands, lines):
    calls = commands(lambda argv: pytest.fail("ran a command"))
    system("Darwin")
    assert pf.print_system_info() is None
    v = sys.version_info
    assert lines == [("INFO", "操作系统: DARWIN"), ("INFO", "Python版本: %d.%d.%d" % v[:3]),
                     ("INFO", "pyserial版本: " + serial.VERSION)]
    assert calls == []


@pytest.mark.parametrize("release, listing, logged", [
    ((0, "Release: 12\n"), (2, "crw-rw---- /dev/ttyUSB0\n"), ["Release: 12\n", "crw-rw---- /dev/ttyUSB0\n"]),
    ((1, "Release: 12\n"), (0, "crw-rw---- /dev/ttyUSB0\n"), ["crw-rw---- /dev/ttyUSB0\n"]),
    ((0, "Release: 12\n"), (2, ""), ["Release: 12\n"]),
])
def test_system_info_on_linux_runs_commands_without_a_shell(system, commands, monkeypatch, lines, release,
                                                             listing, logged):
    system("Linux")
    monkeypatch.setattr(pf.glob, "glob", lambda p: ["/dev/ttyUSB1", "/dev/ttyUSB0"] if "USB" in p else [])
    calls = commands(lambda argv: release if argv[0] == "lsb_release" else listing)
    pf.print_system_info()
    assert [c[0] for c in calls] == [["lsb_release", "-a"], ["ls", "-la", "/dev/ttyUSB0", "/dev/ttyUSB1",
                                                             "/dev/ttyACM*"]]
    for _, kwargs in calls:
        assert kwargs.pop("timeout") > 0
        assert kwargs == {"capture_output": True, "text": True}
    assert [t for t in texts(lines)[3:] if t not in ("Linux系统信息:", "串口设备:")] == logged


def test_system_info_listing_shows_real_devices(system, monkeypatch, tmp_path, lines):
    system("Linux")
    device = tmp_path / "ttyUSB0"
    device.symlink_to("/dev/null")
    monkeypatch.setattr(pf.glob, "glob", lambda p: [str(device)] if "USB" in p else [])
    pf.print_system_info()
    listing = texts(lines)[texts(lines).index("串口设备:") + 1:]
    assert len(listing) == 1 and str(device) in listing[0]


@pytest.mark.parametrize("failure", [FileNotFoundError("lsb_release"),
                                     subprocess.TimeoutExpired(["lsb_release", "-a"], 5)])
def test_system_info_swallows_command_failures(system, commands, lines, failure):
    system("Linux")

    def outcome(argv):
        if argv[0] == "lsb_release":
            raise failure
        return 0, "crw-rw---- 1 root dialout /dev/ttyUSB0\n"
    commands(outcome)
    pf.print_system_info()
    assert texts(lines)[3:] == ["Linux系统信息:", "串口设备:", "crw-rw---- 1 root dialout /dev/ttyUSB0\n"]


def test_interpreter_exits_with_a_host_thread_inside_a_command_run():
    code = textwrap.dedent("""
        import subprocess, threading, time
        from hand.utils import port_finder as pf
        pf.platform.system = lambda: "Linux"
        inside = threading.Event()

        def run(argv, **kwargs):
            inside.set()
            while True:
                time.sleep(0.001)
        subprocess.run = run
        threading.Thread(target=pf.print_system_info, daemon=True).start()
        inside.wait(10)
        print("inside", inside.is_set())
    """)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=SUBPROCESS_TIMEOUT)
        assert (result.returncode, result.stdout.strip()) == (0, "inside True"), result.stderr
