"""Motor state reads: status records from replies, response-queue scans, synchronous reads, the
status and angle queries and the angle/speed/current telemetry."""
import queue
import threading
import time

import pytest

from fakes.motor_board import MotorBoard
from fakes.tavu_motor import RecordingMotor, connected_motor
from hand.tavuhand.motor import CommandType, Motor, Response, ResponseType
from helpers import TIMEOUT, finishes, wait_until

HEAD = b"\x55\xAA\x00\x14"


def reply(kind, raw=b"", **data):
    return Response(type=kind, data=data, timestamp=time.time(), raw_data=raw)


def info01(device_id, **data):
    return reply(ResponseType.CONFIG_INFO_01_RESPONSE, device_id=device_id, **data)


def info02(device_id, **data):
    return reply(ResponseType.CONFIG_INFO_02_RESPONSE, device_id=device_id, **data)


def drain(q):
    items = []
    while not q.empty():
        items.append(q.get_nowait())
    return items


class BusMotor(RecordingMotor):
    """A Motor on an in-process bus: a worker runs queued commands through the dispatcher as
    the send worker does, and the motors listed in `info01` / `info02` answer the information
    reads addressed to them (or to every device) with replies carrying that data."""

    def __init__(self, info01=None, info02=None, **kwargs):
        super().__init__(**kwargs)
        self.answers = {1: (info01 or {}, ResponseType.CONFIG_INFO_01_RESPONSE),
                        2: (info02 or {}, ResponseType.CONFIG_INFO_02_RESPONSE)}
        self._stopping = threading.Event()
        self._worker = threading.Thread(target=self._work, daemon=True)
        self._worker.start()

    def _work(self):
        while not self._stopping.is_set():
            try:
                command = self.command_queue.get(timeout=0.01)
            except queue.Empty:
                continue
            self._execute_command(command)

    def _send_raw(self, frame):
        super()._send_raw(frame)
        if frame[:4] != HEAD or frame[4] != 0xA0 or frame[9] not in self.answers:
            return
        table, kind = self.answers[frame[9]]
        devices = sorted(table) if frame[8] == 0xFF else [frame[8]]
        for device in devices:
            if device in table:
                self.response_queue.put(reply(kind, frame, device_id=device, **table[device]))

    def stop(self):
        self._stopping.set()
        self._worker.join(TIMEOUT)

    def requested(self, index=1):
        return [f[8] for f in self.sent if f[4] == 0xA0 and f[9] == index]


@pytest.fixture
def motor():
    return RecordingMotor()


@pytest.fixture
def bus():
    made = []

    def make(**kwargs):
        m = BusMotor(**kwargs)
        made.append(m)
        return m

    yield make
    for m in made:
        m.stop()


@pytest.fixture
def log_lines(log_capture):
    """(level, message) of every line the motor module logs, DEBUG included."""
    return log_capture("hand.tavuhand.motor")


TIMEOUT_RECORD = {"online": False, "angle": None, "fsm_state": 0, "error_code": 0, "temp": 25.0,
                  "bus_voltage": 24.0}

# --------------------------------------------------------------------------
# Status records


def test_status_record_from_a_full_information_reply(motor):
    data = {"device_id": 3, "fsm_state": 2, "error_code": 7, "soft_version": "1.2", "temp": 41.5,
            "angle": -12.25, "bus_voltage": 23.9, "extra": 1}
    record = motor._config_info_01_to_status_shape(data)
    assert list(record.items()) == [
        ("motor_id", 3), ("online", True), ("fsm_state", 2), ("error_code", 7), ("soft_version", "1.2"),
        ("temp", 41.5), ("angle", -12.25), ("bus_voltage", 23.9)]


@pytest.mark.parametrize("data, expected", [
    ({"device_id": 3}, {"motor_id": 3, "online": False, "fsm_state": 9, "error_code": 0,
                        "soft_version": "", "temp": 25.0, "angle": None, "bus_voltage": 24.0}),
    ({"device_id": 3.9, "fsm_state": 9}, {"motor_id": 3, "online": False}),
    ({"device_id": "15", "fsm_state": 0}, {"motor_id": 15, "online": True}),
    ({"device_id": 0}, None),
    ({"device_id": 16}, None),
    ({"device_id": None}, None),
    ({"device_id": "x"}, None),
    ({}, None),
])
def test_status_record_shapes(motor, data, expected):
    record = motor._config_info_01_to_status_shape(data)
    if expected is None:
        assert record is None
    else:
        assert {k: record[k] for k in expected} == expected


def test_status_record_wants_a_plain_dict(motor):
    with pytest.raises(TypeError, match="data"):
        motor._config_info_01_to_status_shape(None)


@pytest.mark.parametrize("response, is_status", [
    (reply(ResponseType.STATUS_RESPONSE, motor_id=4, online=True), True),
    (reply(ResponseType.STATUS_RESPONSE, online=True), False),
    (reply(ResponseType.STATUS_RESPONSE, motor_id=None), False),
    (reply(ResponseType.STATUS_RESPONSE, motor_id=0), False),
    (reply(ResponseType.STATUS_RESPONSE, motor_id="four"), False),
    (reply(ResponseType.CONFIG_RESPONSE, device_id=4), False),
    (info02(4), False),
    (reply(ResponseType.ERROR_RESPONSE, error="x", command_id="y"), False),
    ("not a response", False),
])
def test_which_responses_are_status_replies(motor, response, is_status):
    record = motor._unified_motor_status_from_response(response)
    if is_status:
        assert record is response.data
    else:
        assert record is None


def test_information_reply_becomes_a_record(motor):
    assert motor._unified_motor_status_from_response(info01(2, fsm_state=1))["online"] is True


# --------------------------------------------------------------------------
# Queue scans


def test_single_scan_takes_the_last_reply_and_leaves_the_rest_in_order(motor, log_lines):
    others = [reply(ResponseType.CONFIG_RESPONSE, device_id=3), info02(3), info01(5, fsm_state=1)]
    for r in others + [info01(3, angle=1.0), info01(3, angle=2.0)]:
        motor.response_queue.put(r)
    record = motor._get_latest_motor_status(3, 1.0)
    assert record["motor_id"] == 3 and record["angle"] == 2.0
    assert drain(motor.response_queue) == others
    assert ("DEBUG", "开始从响应队列获取电机3状态，等待时间: 1000ms") in log_lines
    assert ("DEBUG", "从响应队列获取电机3真实状态: " + str(record)) in log_lines


def test_single_scan_waits_for_a_reply_that_comes_later(motor):
    threading.Timer(0.05, motor.response_queue.put, [info01(3, fsm_state=0)]).start()
    assert motor._get_latest_motor_status(3, TIMEOUT)["online"] is True


@pytest.mark.parametrize("timeout, ms", [(0.2, "200"), (0, "0"), (-1, "-1000")])
def test_single_scan_times_out(motor, log_lines, timeout, ms):
    motor.response_queue.put(info01(16))  # beyond motor_count: never a status reply
    start = time.monotonic()
    assert motor._get_latest_motor_status(3, timeout) == TIMEOUT_RECORD
    assert time.monotonic() - start >= max(timeout, 0)
    assert ("INFO", f"等待{ms}ms后未收到电机3响应，返回默认状态") in log_lines
    assert len(drain(motor.response_queue)) == 1


def test_status_scan_keeps_the_first_reply_and_runs_its_whole_time(motor, log_lines):
    first, second = info01(3, fsm_state=1), info01(3, fsm_state=9)
    for r in (first, second, info01(5, fsm_state=9)):
        motor.response_queue.put(r)
    # A scan whose time-out has passed before its first pass takes nothing, so
    # the time-out leaves room for a thread held up on a busy machine.
    start = time.monotonic()
    result = motor._get_latest_all_motor_status(1.0)
    assert time.monotonic() - start >= 1.0
    assert result == {i: i == 3 for i in range(1, 16)}
    assert drain(motor.response_queue) == [second]
    assert ("INFO", "响应队列状态获取完成，共获取2个电机状态: {3: True, 5: False}") in log_lines
    assert ("DEBUG", "从响应队列获取电机3状态: online=True") in log_lines
    assert ("DEBUG", "批次更新完成，当前已获取2个电机状态") in log_lines


def test_angle_scan_leaves_once_every_motor_answered(motor, log_lines):
    for i in range(1, 16):
        motor.response_queue.put(info01(i) if i == 7 else info01(i, angle=i / 2))
    result = finishes(lambda: motor._get_latest_all_motor_angle(3600))  # leaves long before its time-out
    assert result == {i: None if i == 7 else i / 2 for i in range(1, 16)}
    assert ("INFO", "已收集到所有15个电机角度，提前退出等待") in log_lines
    assert ("DEBUG", "从响应队列获取电机7角度: None") in log_lines
    assert ("DEBUG", "从响应队列获取电机3角度: 1.5000") in log_lines
    assert ("DEBUG", "motor_id = 7, all_angles[motor_id] = None") in log_lines
    assert ("DEBUG", "响应队列角度获取完成============================，共获取15个电机角度") in log_lines


@pytest.mark.parametrize("scan, default, line", [
    ("_get_latest_all_motor_status", False, ("INFO", "等待0ms后未收到电机响应，返回默认状态")),
    ("_get_latest_all_motor_angle", None, ("DEBUG", "等待0ms后未收到电机角度响应，返回默认角度")),
])
def test_all_motor_scans_without_time(motor, log_lines, scan, default, line):
    motor.response_queue.put(info01(1, angle=1.0, fsm_state=0))
    assert getattr(motor, scan)(0) == {i: default for i in range(1, 16)}
    assert line in log_lines
    assert len(drain(motor.response_queue)) == 1


class FailingScanMotor(RecordingMotor):
    """Its status test fails on responses whose data holds `boom`."""

    def _unified_motor_status_from_response(self, response):
        if response.data.get("boom"):
            raise RuntimeError("boom")
        return super()._unified_motor_status_from_response(response)


@pytest.mark.parametrize("call, result, line", [
    (lambda m: m._get_latest_motor_status(3, TIMEOUT), TIMEOUT_RECORD, "获取电机3最新状态失败: boom"),
    (lambda m: m._get_latest_all_motor_status(TIMEOUT), {i: False for i in range(1, 16)},
     "获取所有电机最新状态失败: boom"),
    (lambda m: m._get_latest_all_motor_angle(TIMEOUT), {i: None for i in range(1, 16)},
     "获取所有电机最新角度失败: boom"),
])
def test_a_failing_scan_puts_back_what_it_set_aside(log_lines, call, result, line):
    m = FailingScanMotor()
    kept = [info02(3), reply(ResponseType.CONFIG_RESPONSE, device_id=3)]
    bad = info01(4, boom=True)
    for r in kept + [bad]:
        m.response_queue.put(r)
    assert call(m) == result
    assert ("INFO", line) in log_lines
    # What goes back is marked done as it goes: join() waits only for what the host reads.
    assert m.response_queue.unfinished_tasks == len(kept) + 1
    assert drain(m.response_queue) == kept + [bad]


# --------------------------------------------------------------------------
# Synchronous read


def test_sync_read_clears_the_queue_asks_and_returns_the_reply(bus):
    m = bus(info01={3: {"fsm_state": 1, "angle": 4.5}})
    m.command_counter = 9
    m.response_queue.put(info01(3, angle=-1.0))  # stale: discarded before asking
    record = m._get_motor_status_sync(3, TIMEOUT)
    assert record["angle"] == 4.5 and record["online"] is True
    assert m.requested() == [3] and m.command_counter == 10


def test_sync_read_request_id_and_time_out(motor, log_lines):
    motor.connected = False
    motor.response_queue.put(info01(3))
    assert motor._get_motor_status_sync(3, 0) == TIMEOUT_RECORD
    assert motor.response_queue.empty()
    command = motor.command_queue.get_nowait()
    assert command.id == "get_motor_status_sync_0" and command.type is CommandType.GET_MOTOR_STATUS
    assert command.data == {"motor_id": 3}
    assert ("INFO", "获取电机3状态超时") in log_lines


def test_sync_read_drops_replies_that_are_not_its_own(motor):
    threading.Timer(0.05, lambda: [motor.response_queue.put(r) for r in
                                   (info01(4), info02(3), info01(3, temp=30.0))]).start()
    assert motor._get_motor_status_sync(3, TIMEOUT)["temp"] == 30.0
    assert motor.response_queue.empty()


def test_sync_read_failure_is_logged(log_lines):
    m = FailingScanMotor()
    threading.Timer(0.05, m.response_queue.put, [info01(3, boom=True)]).start()
    assert m._get_motor_status_sync(3, TIMEOUT) == TIMEOUT_RECORD
    assert ("INFO", "同步获取电机3状态失败: boom") in log_lines


# --------------------------------------------------------------------------
# Queries


def test_queries_on_a_closed_link_answer_defaults():
    m = RecordingMotor()
    m.connected = False
    assert list(m.get_motor_status(3).items()) == [
        ("online", False), ("angle", None), ("fsm_state", 0), ("error_code", 0), ("temp", 0.0),
        ("bus_voltage", 0.0)]
    assert m.get_motor_angle(3, sync=True) is None
    assert m.get_all_motor_status() == {i: False for i in range(1, 16)}
    assert m.get_all_motor_angle(sync=True) == {i: None for i in range(1, 16)}
    assert m.command_counter == 0 and m.command_queue.empty()


@pytest.mark.parametrize("call, cid, kind, data", [
    (lambda m: m.get_all_motor_status(timeout=0), "get_all_motor_status_7",
     CommandType.GET_ALL_MOTOR_STATUS, {}),
    (lambda m: m.get_all_motor_angle(timeout=0, use_broadcast=1), "get_all_motor_angle_7",
     CommandType.GET_ALL_MOTOR_ANGLE, {"use_broadcast": True}),
    (lambda m: m.get_motor_status(4.9, timeout=0), "get_motor_status_7",
     CommandType.GET_MOTOR_STATUS, {"motor_id": 4}),
    (lambda m: m.get_motor_angle(5.9, timeout=0), "get_motor_angle_7",
     CommandType.GET_MOTOR_ANGLE, {"motor_id": 5}),
])
def test_queued_queries_queue_their_request(motor, call, cid, kind, data):
    motor.command_counter = 7
    call(motor)
    command = motor.command_queue.get_nowait()
    assert (command.id, command.type, command.data) == (cid, kind, data)
    assert motor.command_counter == 8 and motor.command_queue.empty()


@pytest.mark.parametrize("call, name", [
    (lambda m: m.get_motor_angle("5"), "motor_id"),
    (lambda m: m.get_motor_status(1, timeout="1"), "timeout"),
    (lambda m: m.get_all_motor_angle(timeout=None), "timeout"),
])
def test_query_argument_kinds(motor, call, name):
    with pytest.raises(TypeError, match=name):
        call(motor)
    assert motor.command_queue.empty()


MOTORS = {i: {"fsm_state": 0 if i % 2 else 9, "angle": float(i)} for i in range(1, 16)}


@pytest.mark.parametrize("sync", [False, True])
def test_single_queries_on_the_bus(bus, sync):
    m = bus(info01=MOTORS)
    assert m.get_motor_angle(5, sync=sync, timeout=TIMEOUT) == 5.0
    record = m.get_motor_status(4, sync=sync, timeout=TIMEOUT)
    assert record["motor_id"] == 4 and record["online"] is False


def test_queued_angle_query_by_broadcast(bus):
    m = bus(info01=MOTORS)
    assert m.get_all_motor_angle(timeout=TIMEOUT, use_broadcast=True) == {i: float(i) for i in range(1, 16)}
    assert m.requested() == [0xFF]


def test_queued_status_query_walks_the_motors(bus):
    m = bus(info01=MOTORS)
    assert m.get_all_motor_status(timeout=1.0) == {i: bool(i % 2) for i in range(1, 16)}
    assert sorted(m.requested()) == list(range(1, 16))


def test_sync_all_motor_queries_ask_each_motor_with_a_share_of_the_time(bus):
    m = bus(info01={i: MOTORS[i] for i in (1, 2, 3)}, motor_count=4)
    start = time.monotonic()
    assert m.get_all_motor_angle(sync=True, timeout=2.0, use_broadcast=True) == {1: 1.0, 2: 2.0, 3: 3.0, 4: None}
    assert time.monotonic() - start >= 0.5  # motor 4 waits out its share
    assert m.requested() == [1, 2, 3, 4]
    assert m.get_all_motor_status(sync=True, timeout=2.0) == {1: True, 2: False, 3: True, 4: False}


def test_sync_all_motor_query_with_no_motors(bus):
    m = bus(motor_count=0)
    assert m.get_all_motor_status(sync=True) == {} and m.get_all_motor_angle(sync=True) == {}
    assert m.command_counter == 0


class OneFailingMotor(RecordingMotor):
    def __init__(self):
        super().__init__(motor_count=3)
        self.asked = []

    def _get_motor_status_sync(self, motor_id, timeout=1.0):
        self.asked.append((motor_id, timeout))
        if motor_id == 2:
            raise ValueError("boom")
        return {"online": True, "angle": 1.0}


@pytest.mark.parametrize("call, result, line", [
    (lambda m: m.get_all_motor_status(sync=True, timeout=0.3), {1: True, 2: False, 3: True},
     "获取电机2状态失败: boom"),
    (lambda m: m.get_all_motor_angle(sync=True, timeout=0.3), {1: 1.0, 2: None, 3: 1.0},
     "获取电机2角度失败: boom"),
])
def test_sync_all_motor_query_goes_on_after_a_failing_motor(log_lines, call, result, line):
    m = OneFailingMotor()
    assert call(m) == result
    assert [i for i, _ in m.asked] == [1, 2, 3]
    assert m.asked[0][1] == pytest.approx(0.1)
    assert ("INFO", line) in log_lines


def test_status_query_for_a_motor_beyond_the_count_times_out(bus):
    m = bus(info01={16: {"fsm_state": 0}})
    assert m.get_motor_status(16, timeout=0.2) == TIMEOUT_RECORD
    assert m.requested() == [16]


# --------------------------------------------------------------------------
# Telemetry

EMPTY_ROW = dict.fromkeys(["angle_deg", "speed_rpm", "speed_raw", "speed_percent", "d_current_a",
                           "q_current_a", "current_magnitude_a"])


@pytest.mark.parametrize("data, expected", [
    (None, {}),
    ({}, {}),
    ({"device_id": 1, "speed_raw": -100}, {"speed_raw": -100, "speed_percent": 0.0}),
    ({"speed_raw": 32767}, {"speed_raw": 32767, "speed_percent": 100.0}),
    ({"speed_raw": 16384}, {"speed_raw": 16384, "speed_percent": 50.0015259254738}),
    ({"d_current_a": 3.0, "q_current_a": 4.0}, {"d_current_a": 3.0, "q_current_a": 4.0,
                                                "current_magnitude_a": 5.0}),
    ({"d_current_a": 3.0}, {"d_current_a": 3.0}),
    ({"angle_fb": -10.5, "speed_rpm": 12.0}, {"angle_deg": -10.5, "speed_rpm": 12.0}),
])
def test_telemetry_row(motor, data, expected):
    row = motor._telemetry_from_info02_data(data)
    assert list(row) == list(EMPTY_ROW)
    assert row == {**EMPTY_ROW, **expected}


@pytest.mark.parametrize("call, name", [
    (lambda m: m._telemetry_from_info02_data([]), "data"),
    (lambda m: m._telemetry_map_complete(2, [(1, {})]), "collected"),
    (lambda m: m._enqueue_config_info_02_read(1, 5), "tag"),
    (lambda m: m.get_all_motors_angle_speed_current(total_timeout="1"), "total_timeout"),
])
def test_telemetry_argument_kinds(motor, call, name):
    with pytest.raises(TypeError, match=name):
        call(motor)


@pytest.mark.parametrize("total, per_motor, count, floor, window", [
    (None, 0.01, 15, 0.5, 0.5),
    (None, 0.01, 15, 0.8, 0.8),
    (None, 0.2, 16, 0.5, 3.2),
    (0, 0.2, 16, 0.5, 0),
    (-1.0, 0.2, 16, 0.8, -1.0),
])
def test_collection_window(motor, total, per_motor, count, floor, window):
    assert motor._telemetry_collect_budget(total, per_motor, count, floor) == pytest.approx(window)


def test_empty_rows_are_distinct(motor):
    rows = motor._telemetry_map_complete(2, {})
    assert rows == {1: EMPTY_ROW, 2: EMPTY_ROW}
    rows[1]["angle_deg"] = 1.0
    assert rows[2]["angle_deg"] is None and Motor._empty_telemetry_row() == EMPTY_ROW


def test_collection_keeps_the_latest_reply_per_motor_in_range(motor):
    for r in (info02(0, angle_fb=1.0), info02(16, angle_fb=1.0), info02(1, angle_fb=1.0),
              reply(ResponseType.CONFIG_RESPONSE, device_id=2), info02(1, angle_fb=2.0),
              info02(2.0, angle_fb=3.0), info02(2, angle_fb=4.0)):
        motor.response_queue.put(r)
    collected = motor._drain_config_info_02_to_telemetry(2, TIMEOUT)
    assert {i: row["angle_deg"] for i, row in collected.items()} == {1: 2.0, 2: 3.0}
    assert len(drain(motor.response_queue)) == 1  # it stops once both motors answered


def test_read_ids_count_from_the_increased_counter(motor):
    motor.motor_count = 3
    assert motor._get_config_info_02_sync(1, 0) is None
    assert motor.command_queue.get_nowait().id == "get_config_info_02_sync_1"
    motor.command_counter = 4
    assert motor.enable_motor(1) == "enable_motor_4"
    motor.command_queue.get_nowait()
    motor.get_all_motors_angle_speed_current(sync=False, total_timeout=0)
    commands = drain(motor.command_queue)
    assert [c.id for c in commands] == [f"get_all_telemetry_async_{n}" for n in (6, 7, 8)]
    assert [c.data for c in commands] == [{"device_id": i} for i in (1, 2, 3)]
    assert {c.type for c in commands} == {CommandType.CONFIG_INFO_02_R}


def test_telemetry_on_a_closed_link(motor):
    motor.connected = False
    assert motor.get_all_motors_angle_speed_current() == {i: EMPTY_ROW for i in range(1, 16)}
    assert motor.command_queue.empty()


TELEMETRY = {i: {"angle_fb": float(i), "speed_rpm": 1.0, "speed_raw": 100, "d_current_a": 0.0,
                 "q_current_a": 0.5} for i in (1, 3)}


@pytest.mark.parametrize("kwargs", [
    {"timeout_per_motor": 0.5},
    {"sync": False, "timeout_per_motor": 0.1, "total_timeout": 1.0},
    {"use_broadcast": True, "sync": True, "timeout_per_motor": 0.1, "total_timeout": 1.0},
])
def test_telemetry_strategies(bus, log_lines, kwargs):
    m = bus(info02=TELEMETRY, motor_count=4)
    rows = m.get_all_motors_angle_speed_current(**kwargs)
    assert list(rows) == [1, 2, 3, 4]
    assert rows[2] == rows[4] == EMPTY_ROW
    assert rows[3]["angle_deg"] == 3.0 and rows[1]["current_magnitude_a"] == 0.5
    broadcast = kwargs.get("use_broadcast", False)
    assert m.requested(2) == ([0xFF] if broadcast else [1, 2, 3, 4])
    assert (("INFO", "成功读取所有电机状态包2") in log_lines) == broadcast


def test_sync_telemetry_read_times_out(bus, log_lines):
    m = bus(motor_count=1)
    assert m.get_all_motors_angle_speed_current(timeout_per_motor=0.05, total_timeout=5) == {1: EMPTY_ROW}
    assert ("DEBUG", "CONFIG_INFO_02_R 同步读取 device_id=1 超时") in log_lines


def test_async_telemetry_without_window_leaves_the_replies(bus):
    m = bus(info02=TELEMETRY, motor_count=3)
    assert m.get_all_motors_angle_speed_current(sync=False, total_timeout=0) == {i: EMPTY_ROW for i in (1, 2, 3)}
    assert wait_until(lambda: m.response_queue.qsize() >= 2)
    assert sorted(r.data["device_id"] for r in drain(m.response_queue)) == [1, 3]


# --------------------------------------------------------------------------
# Against the fake motor board: requests on the wire, replies decoded by the link

Q15_AMPERE = 5.625 / 32767


@pytest.fixture
def board_motor():
    """A Motor connected to a fake board whose motor i reports i degrees and, for odd i,
    the offline state."""
    with MotorBoard(motor_ids=range(1, 16)) as board:
        for i, state in board.motors.items():
            state.angle_raw = 128 * i
            state.fsm_state = 9 if i % 2 else 1
            state.d_cur, state.q_cur, state.speed = 30 * i, 40 * i, 100 * i
        # The send path empties the output buffer before each frame; on a
        # pseudo-terminal that drops a request the board's thread has not read
        # yet, so the board gets a roomy pause per frame on a loaded machine.
        with connected_motor(board.port, send_interval=0.02) as m:
            yield board, m


@pytest.mark.parametrize("sync", [False, True])
def test_status_and_angle_from_the_board(board_motor, sync):
    board, m = board_motor
    record = m.get_motor_status(4, sync=sync, timeout=TIMEOUT)
    assert {k: record[k] for k in ("motor_id", "online", "fsm_state", "angle", "bus_voltage")} == {
        "motor_id": 4, "online": True, "fsm_state": 1, "angle": 4.0, "bus_voltage": 24.0}
    assert m.get_motor_angle(7, sync=sync, timeout=TIMEOUT) == 7.0
    assert [f.data[:2] for f in board.frames] == [bytes([4, 1]), bytes([7, 1])]


def test_all_motor_reads_from_the_board(board_motor):
    board, m = board_motor
    angles = {i: float(i) for i in range(1, 16)}
    assert m.get_all_motor_angle(timeout=TIMEOUT, use_broadcast=True) == angles
    assert m.get_all_motor_angle(timeout=TIMEOUT) == angles
    assert m.get_all_motor_status(timeout=1.0) == {i: i % 2 == 0 for i in range(1, 16)}
    assert m.get_all_motor_status(sync=True, timeout=15.0) == {i: i % 2 == 0 for i in range(1, 16)}


@pytest.mark.parametrize("kwargs", [{}, {"sync": False}, {"use_broadcast": True}])
def test_telemetry_from_the_board(board_motor, kwargs):
    board, m = board_motor
    rows = m.get_all_motors_angle_speed_current(timeout_per_motor=1.0, **kwargs)
    assert list(rows) == list(range(1, 16))
    for i, row in rows.items():
        d, q = 30 * i * Q15_AMPERE, 40 * i * Q15_AMPERE
        assert row["angle_deg"] == float(i) and row["speed_raw"] == 100 * i
        assert row["speed_percent"] == pytest.approx(100 * i / 32767 * 100)
        assert row["d_current_a"] == pytest.approx(d) and row["q_current_a"] == pytest.approx(q)
        assert row["current_magnitude_a"] == pytest.approx((d * d + q * q) ** 0.5)
    requests = [f.data[:2] for f in board.frames]
    assert requests == ([bytes([0xFF, 2])] if kwargs.get("use_broadcast")
                        else [bytes([i, 2]) for i in range(1, 16)])
