"""Motor parameter configuration: setters, information reads, configuration frames and the
decoding of configuration and information replies."""
import random
import struct
import time

import pytest

from fakes.motor_board import MotorBoard, build_frame
from fakes.tavu_motor import RecordingMotor, connected_motor
from hand.tavuhand.motor import Command, CommandType, Motor, Response, ResponseType
from helpers import TIMEOUT, wait_until

HEAD = bytes.fromhex("55AA0014")


@pytest.fixture
def motor():
    return RecordingMotor()


@pytest.fixture
def log_lines(log_capture):
    """(level, message) of every line the motor module logs, DEBUG included."""
    return log_capture("hand.tavuhand.motor")


def config_frame(payload_hex):
    return build_frame(0xA0, bytes.fromhex(payload_hex))


def command(kind, data, cid="cmd_7"):
    return Command(id=cid, type=kind, data=data, timestamp=0.0)


def drain(queue):
    items = []
    while not queue.empty():
        items.append(queue.get_nowait())
    return items


# --------------------------------------------------------------------------
# Payloads and frames


@pytest.mark.parametrize("kind, data, payload", [
    ("config_set_id", {"device_id": 1, "new_id": 5}, "01 04 00 00 80 02 00 00"),
    ("config_set_id", {"device_id": 2, "new_id": 254}, "02 04 00 00 00 7F 00 00"),
    ("config_set_id", {"device_id": 1}, "01 04 00 00 80 00 00 00"),
    ("config_set_pos_kp", {"device_id": 1, "kp": 300}, "01 08 00 00 2C 01 00 00"),
    ("config_set_pos_kd", {"kd": -1}, "01 09 00 00 FF FF 00 00"),
    ("config_set_spd_kp", {"kp": -32768}, "01 0A 00 00 00 80 00 00"),
    ("config_set_spd_ki", {"ki": 65535}, "01 0B 00 00 FF FF 00 00"),
    ("config_update_fin_zero", {"device_id": 255}, "FF 03 00 00 00 00 00 00"),
    ("config_update_enc_zero", {}, "01 05 00 00 00 00 00 00"),
    ("config_comm_silent", {"device_id": 4}, "04 06 00 00 00 00 00 00"),
    ("config_ctrl_mode_sw", {"device_id": 1}, "01 07 00 00 02 00 00 00"),
    ("config_ctrl_mode_sw", {"mode": 0}, "01 07 00 00 00 00 00 00"),
    ("config_read_flash", {"device_id": 9}, "09 0E 00 00 00 00 00 00"),
    ("config_baud_rate", {"device_id": 1}, "01 0F 00 00 01 00 00 00"),
    ("config_pos_lpf_lv", {"device_id": 1}, "01 10 00 00 00 00 00 00"),
    ("config_max_cur", {"max_cur": 65535}, "01 12 00 00 FF FF 00 00"),
    ("config_protect_cur_limit", {"limit_cur": 0x1234}, "01 13 00 00 34 12 00 00"),
    ("config_protect_cur_lv1", {"lv1_cur": 1}, "01 14 00 00 01 00 00 00"),
    ("config_cur_lv1_delay", {"delay": 1000}, "01 15 00 00 E8 03 00 00"),
    ("config_recv_cur", {"recv_cur": 256}, "01 16 00 00 00 01 00 00"),
    ("config_cur_recv_win", {"window": 0}, "01 17 00 00 00 00 00 00"),
    ("config_cold_time", {"cold_time": 255}, "01 1A 00 00 FF 00 00 00"),
    ("config_plus_time", {"device_id": 0, "plus_time": 40}, "00 1B 00 00 28 00 00 00"),
    # Read kinds and other texts give eight zero bytes.
    ("config_info_01_r", {"device_id": 1}, "00 00 00 00 00 00 00 00"),
    ("no_such_kind", {"device_id": 1}, "00 00 00 00 00 00 00 00"),
])
def test_set_payloads(motor, kind, data, payload):
    built = motor._build_config_set_data(kind, data)
    assert type(built) is bytes and built == bytes.fromhex(payload)


@pytest.mark.parametrize("kind, index", [
    ("config_info_01_r", 1), ("config_info_02_r", 2), ("config_info_03_r", 12),
    ("config_info_04_r", 17), ("config_info_05_r", 24), ("config_info_06_r", 25),
    ("config_reboot", None), ("config_set_id", None),
])
def test_get_payloads(motor, kind, index):
    expected = bytes(8) if index is None else bytes([7, index]) + bytes(6)
    assert motor._build_config_get_data(kind, {"device_id": 7, "new_id": 9}) == expected
    if index is not None:
        assert motor._build_config_get_data(kind, {})[0] == Motor.TARGET_DEVICE_ID


def test_guard_bytes_come_from_the_class_constants():
    class Keyed(RecordingMotor):
        REBOOT_KEY_0 = 0x12
        REBOOT_KEY_1 = 0x34
        UART_WRITE_FLASH_KEY = 0x56

    m = Keyed()
    assert m._build_config_set_data("config_reboot", {}) == bytes.fromhex("0100123400000000")
    assert m._build_config_set_data("config_write_flash", {}) == bytes.fromhex("010D000056000000")
    for name in ("REBOOT_KEY_0", "REBOOT_KEY_1", "UART_WRITE_FLASH_KEY"):
        assert 0 <= getattr(Motor, name) <= 255


@pytest.mark.parametrize("kind, data, text", [
    ("config_cold_time", {"cold_time": 300}, "value too large to convert to unsigned char"),
    ("config_plus_time", {"plus_time": -1}, "can't convert negative value to unsigned char"),
    ("config_baud_rate", {"baud_level": 256}, "value too large to convert to unsigned char"),
    ("config_update_fin_zero", {"device_id": 256}, "value too large to convert to unsigned char"),
    ("config_set_pos_kp", {"device_id": -1, "kp": 1}, "can't convert negative value to unsigned char"),
    ("config_info_02_r", {"device_id": 256}, "value too large to convert to unsigned char"),
    ("config_info_05_r", {"device_id": -1}, "can't convert negative value to unsigned char"),
    # 16-bit fields refuse what does not fit instead of sending its low bits.
    ("config_max_cur", {"max_cur": 70000}, "value too large to convert to unsigned short"),
    ("config_cur_lv1_delay", {"delay": 65536}, "value too large to convert to unsigned short"),
    ("config_recv_cur", {"recv_cur": -1}, "can't convert negative value to unsigned short"),
    ("config_cur_recv_win", {"window": 2**70}, "value too large to convert to unsigned short"),
    ("config_set_pos_kp", {"kp": 70000}, "value too large to convert to unsigned short"),
    ("config_set_spd_ki", {"ki": -32769}, "value too small to convert to short"),
])
def test_values_that_do_not_fit_are_refused(motor, kind, data, text):
    build = motor._build_config_get_data if kind.endswith("_r") else motor._build_config_set_data
    with pytest.raises(OverflowError) as info:
        build(kind, data)
    assert str(info.value) == text


def test_identity_encoding_masks_any_integer(motor):
    for new_id in (511, 512, -1, 2**70 + 3):
        expected = struct.pack("<H", (new_id * 128) & 0xFFFF)
        assert motor._build_config_set_data("config_set_id", {"new_id": new_id})[4:6] == expected


@pytest.mark.parametrize("args, name", [
    ((b"config_reboot", {}), "config_type"),
    (("config_reboot", None), "data"),
    (("config_reboot", type("D", (dict,), {})()), "data"),
    (("config_max_cur", {"max_cur": 1.5}), "max_cur"),
    (("config_max_cur", {"device_id": "1"}), "device_id"),
])
def test_builder_argument_types(motor, args, name):
    with pytest.raises(TypeError, match=name):
        motor._build_config_set_data(*args)


# --------------------------------------------------------------------------
# Executors


def test_set_executor_sends_one_frame_and_logs_at_info(motor, log_lines):
    motor._execute_config_set_command(command(CommandType.CONFIG_SET_POS_KP, {"device_id": 1, "kp": 300}))
    frame = bytes.fromhex("55 AA 00 14 A0 00 00 00 01 08 00 00 2C 01 00 00 CA DB 00 00")
    assert motor.sent == [frame]
    assert log_lines == [("INFO", "发送配置设置命令: config_set_pos_kp"),
                         ("INFO", "命令数据: 55 AA 00 14 A0 00 00 00 01 08 00 00 2C 01 00 00 CA DB 00 00")]


@pytest.mark.parametrize("kind, data, frame", [
    (CommandType.CONFIG_SET_ID, {"device_id": 1, "new_id": 5},
     "55 AA 00 14 A0 00 00 00 01 04 00 00 80 02 00 00 B5 75 00 00"),
    (CommandType.CONFIG_UPDATE_FIN_ZERO, {"device_id": 255},
     "55 AA 00 14 A0 00 00 00 FF 03 00 00 00 00 00 00 35 0C 00 00"),
    (CommandType.CONFIG_BUAD_RATE, {"device_id": 3, "baud_level": 4}, "03 0F 00 00 04 00 00 00"),
    (CommandType.CONFIG_COMM_SILENT, {"device_id": 3}, "03 06 00 00 00 00 00 00"),
    (CommandType.CONFIG_REBOOT, {"device_id": 2}, "02 00 {k0:02X} {k1:02X} 00 00 00 00"),
])
def test_set_executor_frames(motor, kind, data, frame):
    motor._execute_config_set_command(command(kind, data))
    text = frame.format(k0=Motor.REBOOT_KEY_0, k1=Motor.REBOOT_KEY_1)
    expected = bytes.fromhex(text) if len(text) > 30 else config_frame(text)
    assert motor.sent == [expected]


def test_get_executor_logs_only_at_debug(motor, log_lines):
    motor._execute_config_get_command(command(CommandType.CONFIG_INFO_02_R, {"device_id": 1}))
    frame = "55 AA 00 14 A0 00 00 00 01 02 00 00 00 00 00 00 C8 67 00 00"
    assert motor.sent == [bytes.fromhex(frame)]
    assert log_lines == [("DEBUG", "发送配置获取命令: config_info_02_r"), ("DEBUG", "命令数据: " + frame)]


@pytest.mark.parametrize("run, kind, data, line", [
    ("_execute_config_set_command", CommandType.CONFIG_COLD_TIME, {"cold_time": 300},
     "执行配置设置命令失败: value too large to convert to unsigned char"),
    ("_execute_config_get_command", CommandType.CONFIG_INFO_03_R, {"device_id": -1},
     "执行配置获取命令失败: can't convert negative value to unsigned char"),
    ("_execute_config_set_command", CommandType.CONFIG_MAX_CUR, {"max_cur": 70000},
     "执行配置设置命令失败: value too large to convert to unsigned short"),
])
def test_executor_failure_is_logged_and_raised_with_nothing_sent(motor, log_lines, run, kind, data, line):
    with pytest.raises(OverflowError):
        getattr(motor, run)(command(kind, data))
    assert motor.sent == []
    assert log_lines == [("INFO", line)]


def test_send_failure_passes_through_the_executor(motor, log_lines):
    motor.connected = False
    with pytest.raises(RuntimeError, match="^未连接到电机控制系统$"):
        motor._execute_config_set_command(command(CommandType.CONFIG_READ_FLASH, {}))
    assert log_lines[-1] == ("INFO", "执行配置设置命令失败: 未连接到电机控制系统")


def test_failed_setting_becomes_an_error_response(motor, log_lines):
    cid = motor.config_cold_time(1, 300)
    motor._execute_command(motor.command_queue.get_nowait())
    (reply,) = drain(motor.response_queue)
    assert reply.type is ResponseType.ERROR_RESPONSE
    assert reply.data == {"error": "value too large to convert to unsigned char", "command_id": cid}
    assert reply.raw_data == b"" and motor.sent == []
    assert ("INFO", "执行配置设置命令失败: value too large to convert to unsigned char") in log_lines


# --------------------------------------------------------------------------
# Reply decoders

A = 5.625 / 32767


def reference_info(kind, payload):
    """An independent reading of the six information payloads."""
    b = payload
    u16 = struct.unpack("<4H", b)
    s16 = struct.unpack("<4h", b)
    if kind == 1:
        return {"fsm_state": b[0], "error_code": b[1],
                "soft_version": f"v{b[2] // 100}.{b[2] % 100 // 10}.{b[2] % 10}",
                "temp": b[3] - 50, "angle": s16[2] / 128, "bus_voltage": s16[3] / 128}
    if kind == 2:
        return {"d_cur_raw": u16[0], "q_cur_raw": u16[1], "d_current_a": u16[0] * A,
                "q_current_a": u16[1] * A, "angle_fb": s16[3] / 128, "speed_raw": s16[2],
                "speed_rpm": s16[2] * (50000 / 32767) / 568.81, "d_current": u16[0],
                "q_current": u16[1], "speed": s16[2], "position": s16[3] / 128}
    if kind == 3:
        return dict(zip(("pos_kp", "pos_kd", "spd_kp", "spd_ki"), s16))
    if kind == 4:
        return {"pos_lpf_level": b[0], "baud_rate_level": b[1], "param_ver": b[2], "reserved": b[3],
                "max_current": u16[2], "protect_limit_cur": u16[3], "max_current_a": u16[2] * A,
                "protect_limit_cur_a": u16[3] * A}
    if kind == 5:
        return {"protect_cur_lv1": u16[0], "protect_delay_lv1": u16[1], "recv_cur": u16[2],
                "recover_delay": u16[3], "protect_cur_lv1_a": u16[0] * A, "recv_cur_a": u16[2] * A}
    return {"cold_dt": b[0], "plus_t": b[1], "cold_dt_ms": b[0] * 25, "plus_t_ms": b[1] * 25,
            "protect_blast_dt": b[0], "protect_cmd_plus": b[1], "reserved1": s16[1],
            "reserved2": s16[2], "reserved3": s16[3]}


def decode(motor, kind, payload, device_id=3):
    frame = HEAD + bytes(4) + payload + bytes(4)
    return getattr(motor, f"_parse_config_info_0{kind}_response")(device_id, payload, frame), frame


@pytest.mark.parametrize("kind", range(1, 7))
def test_information_decoders_match_a_reference(motor, kind):
    rng = random.Random(kind)
    payloads = [bytes(8), b"\xff" * 8, bytes.fromhex("00800080FF7FFF7F")]
    payloads += [bytes(rng.randrange(256) for _ in range(8)) for _ in range(40)]
    for payload in payloads:
        reply, frame = decode(motor, kind, payload)
        assert type(reply) is Response
        assert reply.type is ResponseType[f"CONFIG_INFO_0{kind}_RESPONSE"]
        assert reply.raw_data == frame
        expected = {"device_id": 3, **reference_info(kind, payload)}
        assert list(reply.data) == list(expected)
        assert reply.data == expected


@pytest.mark.parametrize("kind, payload, expected", [
    (1, "03 00 7B 4B 00 2D 00 0C", {"fsm_state": 3, "error_code": 0, "soft_version": "v1.2.3",
                                    "temp": 25, "angle": 90.0, "bus_voltage": 24.0}),
    (1, "00 00 00 00 00 00 00 00", {"soft_version": "v0.0.0", "temp": -50, "angle": 0.0}),
    (1, "00 00 63 FF 00 F0 00 00", {"soft_version": "v0.9.9", "temp": 205, "angle": -32.0}),
    (1, "00 00 FF 00 00 00 00 00", {"soft_version": "v2.5.5"}),
    (2, "00 80 FF 7F 30 F8 00 2D", {"d_cur_raw": 32768, "d_current_a": 5.6251716666158025,
                                    "q_cur_raw": 32767, "q_current_a": 5.625, "speed_raw": -2000,
                                    "speed_rpm": -5.365325763611257, "angle_fb": 90.0,
                                    "position": 90.0}),
    (2, "FF FF 00 00 FF 7F 00 00", {"d_cur_raw": 65535, "d_current_a": 11.250171666615802,
                                    "speed_raw": 32767, "speed_rpm": 87.90281464812504}),
    (3, "FF FF 40 9C 00 00 00 00", {"pos_kp": -1, "pos_kd": -25536}),
    (4, "00 00 00 00 FF FF 00 00", {"max_current": 65535, "max_current_a": 11.250171666615802}),
    (5, "00 00 FF FF 00 00 00 00", {"protect_delay_lv1": 65535}),
    (6, "28 FF 00 00 FF FF 01 00", {"cold_dt": 40, "cold_dt_ms": 1000, "plus_t": 255,
                                    "plus_t_ms": 6375, "reserved1": 0, "reserved2": -1,
                                    "reserved3": 1}),
])
def test_worked_information_replies(motor, kind, payload, expected):
    reply, _ = decode(motor, kind, bytes.fromhex(payload), device_id=1)
    assert reply.data["device_id"] == 1
    assert {key: reply.data[key] for key in expected} == expected


def test_generic_configuration_reply(motor):
    payload = bytes.fromhex("0100000000000000")
    frame = HEAD + bytes.fromhex("A0000080") + payload + bytes(4)
    reply = motor._parse_config_response(0, 0, payload, frame)
    assert reply.type is ResponseType.CONFIG_RESPONSE
    assert reply.data == {"device_id": 0, "config_index": 0, "result": 1, "raw_data": payload}
    assert list(reply.data) == ["device_id", "config_index", "result", "raw_data"]
    assert reply.raw_data == frame
    assert motor._parse_config_response(0, 0, b"", frame).data["result"] == 0


def test_identical_frames_differ_only_in_timestamp(motor):
    (first, _), (second, _) = decode(motor, 4, bytes(range(8))), decode(motor, 4, bytes(range(8)))
    assert (first.type, first.data, first.raw_data) == (second.type, second.data, second.raw_data)
    assert first.timestamp <= second.timestamp


@pytest.mark.parametrize("args, error, match", [
    ((1, bytes(7), bytes(20)), IndexError, "config_data"),
    ((1, bytearray(8), bytes(20)), TypeError, "config_data"),
    ((1, bytes(8), bytearray(20)), TypeError, "frame_data"),
    (("1", bytes(8), bytes(20)), TypeError, "device_id"),
])
def test_decoder_argument_errors(motor, args, error, match):
    for kind in range(1, 7):
        with pytest.raises(error, match=match):
            getattr(motor, f"_parse_config_info_0{kind}_response")(*args)


# --------------------------------------------------------------------------
# Setters and information reads

SETTERS = [
    # method, value argument, CommandType member, sample value
    ("config_reboot", None, "CONFIG_REBOOT", None),
    ("config_set_id", "new_id", "CONFIG_SET_ID", 7),
    ("config_update_fin_zero", None, "CONFIG_UPDATE_FIN_ZERO", None),
    ("config_update_enc_zero", None, "CONFIG_UPDATE_ENC_ZERO", None),
    ("config_ctrl_mode_sw", "mode", "CONFIG_CTRL_MODE_SW", 1),
    ("config_set_pos_kp", "kp", "CONFIG_SET_POS_KP", 0),
    ("config_set_pos_kd", "kd", "CONFIG_SET_POS_KD", -5),
    ("config_set_spd_kp", "kp", "CONFIG_SET_SPD_KP", 12),
    ("config_set_spd_ki", "ki", "CONFIG_SET_SPD_KI", 70000),
    ("config_write_flash", None, "CONFIG_WRITE_FLASH", None),
    ("config_read_flash", None, "CONFIG_READ_FLASH", None),
    ("config_baud_rate", "baud_level", "CONFIG_BUAD_RATE", 4),
    ("config_pos_lpf_lv", "level", "CONFIG_POS_LPF_LV", 5),
    ("config_max_cur", "max_cur", "CONFIG_MAX_CUR", -3),
    ("config_protect_cur_limit", "limit_cur", "CONFIG_PROTECT_CUR_LIMIT", 70000),
    ("config_protect_cur_lv1", "lv1_cur", "CONFIG_PROTECT_CUR_LV1", 100),
    ("config_cur_lv1_delay", "delay", "CONFIG_CUR_LV1_DELAY", 0),
    ("config_recv_cur", "recv_cur", "CONFIG_RECV_CUR", 1),
    ("config_cur_recv_win", "window", "CONFIG_CUR_RECV_WIN", 2),
    ("config_cold_time", "cold_time", "CONFIG_COLD_TIME", 300),
    ("config_plus_time", "plus_time", "CONFIG_PLUS_TIME", 3),
] + [(f"config_get_info_0{n}", None, f"CONFIG_INFO_0{n}_R", None) for n in range(1, 7)]


@pytest.mark.parametrize("method, arg, kind, value", SETTERS)
def test_setters_queue_one_command(motor, method, arg, kind, value):
    motor.command_counter = 41
    callback = object()
    args = (255,) if arg is None else (255, value)
    cid = getattr(motor, method)(*args, callback=callback)
    assert cid == f"{method}_41" and motor.command_counter == 42
    (queued,) = drain(motor.command_queue)
    assert queued.id == cid and queued.type is CommandType[kind]
    assert queued.data == ({"device_id": 255} if arg is None else {"device_id": 255, arg: value})
    assert list(queued.data)[0] == "device_id"
    assert queued.callback is callback and queued.timeout == 5.0
    assert isinstance(queued.timestamp, float)


@pytest.mark.parametrize("device_id, expected", [(None, 1), (0, 1), (False, 1), (0.5, 1), (255, 255),
                                                 (3.9, 3), (300, 300), (-1, -1)])
def test_device_id_defaults_to_the_target(motor, device_id, expected):
    motor.config_get_info_05(device_id)
    motor.config_baud_rate(device_id, 2)
    assert [c.data["device_id"] for c in drain(motor.command_queue)] == [expected, expected]


@pytest.mark.parametrize("method, value, stored", [
    ("config_baud_rate", 4.9, 4), ("config_baud_rate", -0.5, 0), ("config_baud_rate", True, 1),
    ("config_pos_lpf_lv", 5.9, 5), ("config_set_pos_kd", 2.9, 2), ("config_set_id", 254, 254),
    ("config_set_id", 1, 1), ("config_ctrl_mode_sw", 0, 0), ("config_ctrl_mode_sw", 2, 2),
    ("config_pos_lpf_lv", 0, 0), ("config_baud_rate", 0, 0),
])
def test_values_are_taken_as_integers(motor, method, value, stored):
    getattr(motor, method)(None, value)
    (queued,) = drain(motor.command_queue)
    assert list(queued.data.values())[1] == stored and type(list(queued.data.values())[1]) is int


@pytest.mark.parametrize("method, args, error, text", [
    ("config_set_id", (1, None), ValueError, "new_id参数不能为空"),
    ("config_ctrl_mode_sw", (1,), ValueError, "mode参数不能为空"),
    ("config_set_pos_kp", (), ValueError, "kp参数不能为空"),
    ("config_set_spd_kp", (), ValueError, "kp参数不能为空"),
    ("config_set_pos_kd", (), ValueError, "kd参数不能为空"),
    ("config_set_spd_ki", (), ValueError, "ki参数不能为空"),
    ("config_baud_rate", (), ValueError, "baud_level参数不能为空"),
    ("config_pos_lpf_lv", (), ValueError, "level参数不能为空"),
    ("config_max_cur", (), ValueError, "max_cur参数不能为空"),
    ("config_protect_cur_limit", (), ValueError, "limit_cur参数不能为空"),
    ("config_protect_cur_lv1", (), ValueError, "lv1_cur参数不能为空"),
    ("config_cur_lv1_delay", (), ValueError, "delay参数不能为空"),
    ("config_recv_cur", (), ValueError, "recv_cur参数不能为空"),
    ("config_cur_recv_win", (), ValueError, "window参数不能为空"),
    ("config_cold_time", (), ValueError, "cold_time参数不能为空"),
    ("config_plus_time", (), ValueError, "plus_time参数不能为空"),
    ("config_set_id", (1, 0), ValueError, "设备ID必须在1-254范围内"),
    ("config_set_id", (1, 255), ValueError, "设备ID必须在1-254范围内"),
    ("config_set_id", (1, -1), ValueError, "设备ID必须在1-254范围内"),
    ("config_ctrl_mode_sw", (1, 3), ValueError, "无效的控制模式"),
    ("config_ctrl_mode_sw", (1, -1), ValueError, "无效的控制模式"),
    ("config_baud_rate", (1, -1), ValueError, "波特率等级必须在0-4范围内"),
    ("config_baud_rate", (1, 5), ValueError, "波特率等级必须在0-4范围内"),
    ("config_pos_lpf_lv", (1, -1), ValueError, "位置平滑等级必须在0-5范围内"),
    ("config_pos_lpf_lv", (1, 6), ValueError, "位置平滑等级必须在0-5范围内"),
    ("config_set_pos_kd", (1, "2"), TypeError, "kd must be int, not str"),
    ("config_baud_rate", (1, "2"), TypeError, "baud_level must be int, not str"),
    ("config_get_info_01", ("1",), TypeError, "device_id must be int, not str"),
    ("config_reboot", ([1],), TypeError, "device_id must be int, not list"),
    ("config_max_cur", (1, float("nan")), ValueError, "cannot convert float NaN to integer"),
])
def test_refused_calls_queue_nothing(motor, method, args, error, text):
    motor.command_counter = 5
    with pytest.raises(error) as info:
        getattr(motor, method)(*args)
    assert str(info.value) == text
    assert motor.command_counter == 5 and motor.command_queue.empty()


@pytest.mark.parametrize("method, arg, kind, value", SETTERS)
def test_not_connected_comes_before_the_value_checks(motor, method, arg, kind, value):
    motor.connected = False
    with pytest.raises(RuntimeError) as info:
        getattr(motor, method)()
    assert str(info.value) == "未连接到电机控制系统"
    assert motor.command_counter == 0 and motor.command_queue.empty()
    if arg is not None:
        with pytest.raises(TypeError):
            getattr(motor, method)(1, "x")


def test_counter_is_shared_and_refusals_use_no_number(motor):
    assert motor.config_get_info_04() == "config_get_info_04_0"
    with pytest.raises(ValueError):
        motor.config_set_id(1, 0)
    assert motor.config_get_info_01() == "config_get_info_01_1"
    assert motor.config_max_cur(max_cur=5) == "config_max_cur_2"


def test_queued_settings_reach_the_bus_in_order(motor):
    motor.config_set_id(1, 5)
    motor.config_max_cur(1, 70000)
    motor.config_get_info_02(255)
    for queued in drain(motor.command_queue):
        motor._execute_command(queued)
    assert motor.sent == [config_frame("0104000080020000"), config_frame("FF02000000000000")]
    (error,) = drain(motor.response_queue)
    assert error.data == {"error": "value too large to convert to unsigned short",
                          "command_id": "config_max_cur_1"}


# --------------------------------------------------------------------------
# Against the fake motor board, over a pseudo-terminal


@pytest.fixture
def board():
    with MotorBoard(motor_ids=(1, 3, 7)) as b:
        yield b


@pytest.fixture
def linked(board):
    # A pause that leaves the fake time to read: the serial send path discards
    # unread output before each write, which a pseudo-terminal does not forgive.
    with connected_motor(board.port, send_interval=0.01) as m:
        yield m


def wait_response(m, kind):
    """The first response of `kind` within TIMEOUT; others are dropped."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        reply = m.get_response(timeout=0.1)
        if reply is not None and reply.type is kind:
            return reply
    raise AssertionError(f"no {kind} within {TIMEOUT} s")


WIRE = [
    # call, payload of the frame on the wire
    (lambda m: m.config_reboot(3), "03 00 {k0:02X} {k1:02X} 00 00 00 00"),
    (lambda m: m.config_set_id(3, 9), "03 04 00 00 80 04 00 00"),
    (lambda m: m.config_update_fin_zero(255), "FF 03 00 00 00 00 00 00"),
    (lambda m: m.config_update_enc_zero(), "01 05 00 00 00 00 00 00"),
    (lambda m: m.config_ctrl_mode_sw(3, 1), "03 07 00 00 01 00 00 00"),
    (lambda m: m.config_set_pos_kp(3, 300), "03 08 00 00 2C 01 00 00"),
    (lambda m: m.config_set_pos_kd(3, -2), "03 09 00 00 FE FF 00 00"),
    (lambda m: m.config_set_spd_kp(3, 65535), "03 0A 00 00 FF FF 00 00"),
    (lambda m: m.config_set_spd_ki(3, 1), "03 0B 00 00 01 00 00 00"),
    (lambda m: m.config_write_flash(3), "03 0D 00 00 {fk:02X} 00 00 00"),
    (lambda m: m.config_read_flash(3), "03 0E 00 00 00 00 00 00"),
    (lambda m: m.config_baud_rate(3, 2), "03 0F 00 00 02 00 00 00"),
    (lambda m: m.config_pos_lpf_lv(3, 5), "03 10 00 00 05 00 00 00"),
    (lambda m: m.config_max_cur(3, 32767), "03 12 00 00 FF 7F 00 00"),
    (lambda m: m.config_protect_cur_limit(3, 20000), "03 13 00 00 20 4E 00 00"),
    (lambda m: m.config_protect_cur_lv1(3, 1), "03 14 00 00 01 00 00 00"),
    (lambda m: m.config_cur_lv1_delay(3, 500), "03 15 00 00 F4 01 00 00"),
    (lambda m: m.config_recv_cur(3, 2), "03 16 00 00 02 00 00 00"),
    (lambda m: m.config_cur_recv_win(3, 3), "03 17 00 00 03 00 00 00"),
    (lambda m: m.config_cold_time(3, 40), "03 1A 00 00 28 00 00 00"),
    (lambda m: m.config_plus_time(3, 8), "03 1B 00 00 08 00 00 00"),
    (lambda m: m.config_get_info_01(3), "03 01 00 00 00 00 00 00"),
    (lambda m: m.config_get_info_02(3), "03 02 00 00 00 00 00 00"),
    (lambda m: m.config_get_info_03(3), "03 0C 00 00 00 00 00 00"),
    (lambda m: m.config_get_info_04(3), "03 11 00 00 00 00 00 00"),
    (lambda m: m.config_get_info_05(3), "03 18 00 00 00 00 00 00"),
    (lambda m: m.config_get_info_06(3), "03 19 00 00 00 00 00 00"),
]


def test_every_setting_and_read_on_the_wire(board, linked):
    for call, _ in WIRE:
        call(linked)
    frames = board.wait_for_frames(len(WIRE))
    keys = {"k0": Motor.REBOOT_KEY_0, "k1": Motor.REBOOT_KEY_1, "fk": Motor.UART_WRITE_FLASH_KEY}
    expected = [build_frame(0xA0, bytes.fromhex(payload.format(**keys))) for _, payload in WIRE]
    assert [f.raw for f in frames] == expected


def test_information_replies_reach_the_queue_and_callbacks(board, linked):
    board.motors[7].extra_info[12] = bytes.fromhex("FFFF409C01000200")
    board.motors[7].extra_info[25] = bytes.fromhex("28FF0000FFFF0100")
    seen = []
    linked.add_response_callback(ResponseType.CONFIG_INFO_03_RESPONSE, seen.append)
    linked.config_get_info_03(7)
    reply = wait_response(linked, ResponseType.CONFIG_INFO_03_RESPONSE)
    assert reply.data == {"device_id": 7, "pos_kp": -1, "pos_kd": -25536, "spd_kp": 1, "spd_ki": 2}
    assert reply.raw_data == build_frame((12 << 16) | (7 << 8) | 0xA0, bytes.fromhex("FFFF409C01000200"))
    # The receive worker queues a response before it calls the callbacks.
    assert wait_until(lambda: seen) and seen == [reply]
    linked.config_get_info_06(7)
    reply = wait_response(linked, ResponseType.CONFIG_INFO_06_RESPONSE)
    assert (reply.data["cold_dt_ms"], reply.data["plus_t_ms"], reply.data["reserved2"]) == (1000, 6375, -1)
    linked.config_get_info_01(255)
    replies = [wait_response(linked, ResponseType.CONFIG_INFO_01_RESPONSE) for _ in range(3)]
    assert [r.data["device_id"] for r in replies] == [1, 3, 7]
    assert replies[0].data["soft_version"] == "v1.2.3" and replies[0].data["temp"] == 25


def test_settings_are_acknowledged_with_a_config_response(board, linked):
    board.config_result = 5
    linked.config_write_flash(3)
    reply = wait_response(linked, ResponseType.CONFIG_RESPONSE)
    assert reply.data == {"device_id": 0, "config_index": 0, "result": 5,
                          "raw_data": bytes([5]) + bytes(7)}


def test_a_value_that_does_not_fit_sends_nothing(board, linked):
    cid = linked.config_recv_cur(3, 65536)
    linked.config_read_flash(3)  # queued behind the refused command: the first frame on the wire
    reply = wait_response(linked, ResponseType.ERROR_RESPONSE)
    assert reply.data == {"error": "value too large to convert to unsigned short", "command_id": cid}
    (frame,) = board.wait_for_frames(1)
    assert frame.data[:2] == bytes([3, 14])
