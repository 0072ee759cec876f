from collections.abc import Callable
import dataclasses
import enum
import logging
import queue
from typing import Any, TypeAlias

from hand.can_utils.can_bridge import (
    CANBridge as CANBridge,
    CANConnectionError as CANConnectionError,
    CAN_BOX_TYPE as CAN_BOX_TYPE
)
from hand.log_hub import get_logger as get_logger


logger: logging.Logger = ...

# A command's callback: kept on its record, never called by the SDK.
_Callback: TypeAlias = Callable[..., object] | None

class CommandType(enum.Enum):
    """命令类型枚举"""

    ENABLE_MOTOR = 'enable_motor'
    """命令类型枚举"""

    ENABLE_ALL_MOTORS = 'enable_all_motors'
    """命令类型枚举"""

    ENABLE_MOTORS_BROADCAST = 'enable_motors_broadcast'
    """命令类型枚举"""

    ENABLE_ALL_MOTORS_BROADCAST = 'enable_all_motors_broadcast'
    """命令类型枚举"""

    SET_MOTOR_ANGLE = 'set_motor_angle'
    """命令类型枚举"""

    GET_MOTOR_ANGLE = 'get_motor_angle'
    """命令类型枚举"""

    JOG_MOTOR = 'jog_motor'
    """命令类型枚举"""

    EMERGENCY_STOP = 'emergency_stop'
    """命令类型枚举"""

    GET_MOTOR_STATUS = 'get_motor_status'
    """命令类型枚举"""

    GET_ALL_MOTOR_STATUS = 'get_all_motor_status'
    """命令类型枚举"""

    GET_ALL_MOTOR_ANGLE = 'get_all_motor_angle'
    """命令类型枚举"""

    SET_MOTOR_ANGLES_BROADCAST = 'set_motor_angles_broadcast'
    """命令类型枚举"""

    SET_MOTOR_SPEEDS_BROADCAST = 'set_motor_speeds_broadcast'
    """命令类型枚举"""

    SET_MOTOR_CURRENTS_BROADCAST = 'set_motor_currents_broadcast'
    """命令类型枚举"""

    CONFIG_REBOOT = 'config_reboot'
    """命令类型枚举"""

    CONFIG_SET_ID = 'config_set_id'
    """命令类型枚举"""

    CONFIG_UPDATE_FIN_ZERO = 'config_update_fin_zero'
    """命令类型枚举"""

    CONFIG_UPDATE_ENC_ZERO = 'config_update_enc_zero'
    """命令类型枚举"""

    CONFIG_COMM_SILENT = 'config_comm_silent'
    """命令类型枚举"""

    CONFIG_CTRL_MODE_SW = 'config_ctrl_mode_sw'
    """命令类型枚举"""

    CONFIG_SET_POS_KP = 'config_set_pos_kp'
    """命令类型枚举"""

    CONFIG_SET_POS_KD = 'config_set_pos_kd'
    """命令类型枚举"""

    CONFIG_SET_SPD_KP = 'config_set_spd_kp'
    """命令类型枚举"""

    CONFIG_SET_SPD_KI = 'config_set_spd_ki'
    """命令类型枚举"""

    CONFIG_WRITE_FLASH = 'config_write_flash'
    """命令类型枚举"""

    CONFIG_READ_FLASH = 'config_read_flash'
    """命令类型枚举"""

    CONFIG_BUAD_RATE = 'config_baud_rate'
    """命令类型枚举"""

    CONFIG_POS_LPF_LV = 'config_pos_lpf_lv'
    """命令类型枚举"""

    CONFIG_MAX_CUR = 'config_max_cur'
    """命令类型枚举"""

    CONFIG_PROTECT_CUR_LIMIT = 'config_protect_cur_limit'
    """命令类型枚举"""

    CONFIG_PROTECT_CUR_LV1 = 'config_protect_cur_lv1'
    """命令类型枚举"""

    CONFIG_CUR_LV1_DELAY = 'config_cur_lv1_delay'
    """命令类型枚举"""

    CONFIG_RECV_CUR = 'config_recv_cur'
    """命令类型枚举"""

    CONFIG_CUR_RECV_WIN = 'config_cur_recv_win'
    """命令类型枚举"""

    CONFIG_COLD_TIME = 'config_cold_time'
    """命令类型枚举"""

    CONFIG_PLUS_TIME = 'config_plus_time'
    """命令类型枚举"""

    CONFIG_INFO_01_R = 'config_info_01_r'
    """命令类型枚举"""

    CONFIG_INFO_02_R = 'config_info_02_r'
    """命令类型枚举"""

    CONFIG_INFO_03_R = 'config_info_03_r'
    """命令类型枚举"""

    CONFIG_INFO_04_R = 'config_info_04_r'
    """命令类型枚举"""

    CONFIG_INFO_05_R = 'config_info_05_r'
    """命令类型枚举"""

    CONFIG_INFO_06_R = 'config_info_06_r'
    """命令类型枚举"""

class ResponseType(enum.Enum):
    """响应类型枚举"""

    STATUS_RESPONSE = 'status_response'
    """响应类型枚举"""

    ANGLE_BROADCAST = 'angle_broadcast'
    """响应类型枚举"""

    SPEED_BROADCAST = 'speed_broadcast'
    """响应类型枚举"""

    CURRENT_BROADCAST = 'current_broadcast'
    """响应类型枚举"""

    ENABLE_BROADCAST = 'enable_broadcast'
    """响应类型枚举"""

    ERROR_RESPONSE = 'error_response'
    """响应类型枚举"""

    CONFIG_RESPONSE = 'config_response'
    """响应类型枚举"""

    CONFIG_INFO_01_RESPONSE = 'config_info_01_response'
    """响应类型枚举"""

    CONFIG_INFO_02_RESPONSE = 'config_info_02_response'
    """响应类型枚举"""

    CONFIG_INFO_03_RESPONSE = 'config_info_03_response'
    """响应类型枚举"""

    CONFIG_INFO_04_RESPONSE = 'config_info_04_response'
    """响应类型枚举"""

    CONFIG_INFO_05_RESPONSE = 'config_info_05_response'
    """响应类型枚举"""

    CONFIG_INFO_06_RESPONSE = 'config_info_06_response'
    """响应类型枚举"""

@dataclasses.dataclass
class Command:
    """命令数据结构"""

    id: str
    type: CommandType
    data: dict[str, Any]
    timestamp: float
    callback: _Callback = None
    timeout: float = 5.0

@dataclasses.dataclass
class Response:
    """响应数据结构"""

    type: ResponseType
    data: dict[str, Any]
    timestamp: float
    raw_data: bytes

class Motor:
    """电机控制基类"""

    FRAME_HEAD: bytes = ...

    STD_FRAME_LEN: int = 20

    ANGLE_BROADCAST_HEAD1: bytes = ...

    ANGLE_BROADCAST_HEAD2: bytes = ...

    SPEED_BROADCAST_HEAD1: bytes = ...

    SPEED_BROADCAST_HEAD2: bytes = ...

    CURRENT_BROADCAST_HEAD1: bytes = ...

    CURRENT_BROADCAST_HEAD2: bytes = ...

    ENABLE_BROADCAST_HEAD: bytes = ...

    ENABLE_BROADCAST_HEAD1: bytes = ...

    ENABLE_BROADCAST_HEAD2: bytes = ...

    TARGET_DEVICE_ID: int = 1

    DEVICE_BOARDCASE_ID: int = 255

    JOG_ID: int = 240

    STATUS_PULL_ID: int = 160

    CONFIG_FUNC_ID: int = 160

    ENABLE_MOTOR_ID: int = 176

    ENABLE_ALL_MOTORS_ID: int = 177

    SLCAN_TX_ID: int = 2032

    SLCAN_RX_ID: int = 2033

    CONFIG_REBOOT: int = 0

    CONFIG_INFO_01_R: int = 1

    CONFIG_INFO_02_R: int = 2

    CONFIG_UPDATE_FIN_ZERO: int = 3

    CONFIG_SET_ID: int = 4

    CONFIG_UPDATE_ENC_ZERO: int = 5

    CONFIG_COMM_SILENT: int = 6

    CONFIG_CTRL_MODE_SW: int = 7

    CONFIG_SET_POS_KP: int = 8

    CONFIG_SET_POS_KD: int = 9

    CONFIG_SET_SPD_KP: int = 10

    CONFIG_SET_SPD_KI: int = 11

    CONFIG_INFO_03_R: int = 12

    CONFIG_WRITE_FLASH: int = 13

    CONFIG_READ_FLASH: int = 14

    CONFIG_BUAD_RATE: int = 15

    CONFIG_POS_LPF_LV: int = 16

    CONFIG_INFO_04_R: int = 17

    CONFIG_MAX_CUR: int = 18

    CONFIG_PROTECT_CUR_LIMIT: int = 19

    CONFIG_PROTECT_CUR_LV1: int = 20

    CONFIG_CUR_LV1_DELAY: int = 21

    CONFIG_RECV_CUR: int = 22

    CONFIG_CUR_RECV_WIN: int = 23

    CONFIG_INFO_05_R: int = 24

    CONFIG_INFO_06_R: int = 25

    CONFIG_COLD_TIME: int = 26

    CONFIG_PLUS_TIME: int = 27

    CONFIG_MODE_NONE: int = 0

    CONFIG_MODE_SPD: int = 1

    CONFIG_MODE_POS: int = 2

    REBOOT_KEY_0: int = 0

    REBOOT_KEY_1: int = 0

    UART_WRITE_FLASH_KEY: int = 0

    # The link's public state.
    port: str
    baudrate: int
    serial: Any
    connected: bool
    use_slcan: bool
    can_bridge: CANBridge | None
    command_queue: queue.Queue[Command]
    response_queue: queue.Queue[Response]
    response_callbacks: dict[ResponseType, list[Callable[[Response], object]]]
    command_counter: int
    send_interval: float
    motor_count: int
    max_receive_buffer_size: int
    receive_buffer_trim_interval: float

    def __init__(self, port: str = 'COM4', baudrate: int = 256000, **options: Any) -> None:
        """
        The motor bus link, not yet connected. Options read: send_interval (seconds between frames,
        default 0.003), motor_count (default 15), max_receive_buffer_size (bytes),
        receive_buffer_trim_interval (seconds), receive_buffer_debug_preview (bytes), use_slcan and
        the slcan_* settings.
        """

    def connect(self) -> bool: ...

    def disconnect(self) -> None:
        """
        Stops the send and receive workers and closes the port. Every emergency stop accepted
        before the port starts to close is written first; other queued commands, and one the
        send worker had taken but not begun to write, stay queued in their order for the next
        connect(). A connect() from another thread waits for it.
        """

    def clear_receive_buffer(self) -> None: ...

    def get_buffer_status(self) -> dict[str, Any]: ...

    def configure_receive_buffer(self, max_size: int | None = None, trim_interval_sec: float | None = None, debug_preview_bytes: int | None = None) -> None:
        """
        Sets the receive buffer's limit (bytes, at least 256), its resynchronisation interval
        (seconds; 0 switches it off) and the length of its debug previews (bytes).
        """

    def add_response_callback(self, response_type: ResponseType, callback: Callable[[Response], object]) -> None: ...

    def remove_response_callback(self, response_type: ResponseType, callback: Callable[[Response], object]) -> None: ...

    def get_response(self, timeout: float = 1.0) -> Response | None:
        """The next reply or error on the response queue, waiting up to timeout seconds; None if none came."""

    def clear_response_queue(self) -> None: ...

    def get_queue_status(self) -> dict[str, int]: ...

    def enable_motor(self, motor_id: int, enable: bool = True, callback: _Callback = None) -> str: ...

    def enable_all_motors(self, enable: bool = True, callback: _Callback = None) -> str: ...

    def enable_motors_broadcast(self, enable_states: dict[int, bool], callback: _Callback = None) -> str: ...

    def enable_all_motors_broadcast(self, enable: bool = True, callback: _Callback = None) -> str: ...

    def set_motor_angle(self, motor_id: int, angle: float, speed: float = 0.5, callback: _Callback = None) -> str:
        """
        Queues a move of one motor to angle in radians, at speed as a fraction of full speed
        (0 to 1; clamped). Returns the command id. Radians, unlike get_motor_angle's degrees:
        send back an angle read from a motor as math.radians(angle).
        """

    def jog_motor(self, motor_id: int, direction: int, callback: _Callback = None) -> str:
        """
        Queues a jog of one motor: direction 0 stops, 1 turns clockwise, 2 counter-clockwise.
        Returns the command id.
        """

    def emergency_stop(self, stop_signal: bool = True, callback: _Callback = None) -> str:
        """
        Queues one disable-all broadcast ahead of every queued command and drops those
        commands (stop_signal false sends nothing); stops waiting together share one broadcast.
        A disconnect() or the program's end, also one already under way, still writes it. Waits
        on no lock, so a signal handler may call it. Returns the command id.

        :raise RuntimeError: not connected, or the port is being closed.
        """

    def set_motor_angles_broadcast(self, angles: dict[int, float], callback: _Callback = None) -> str:
        """
        Queues target angles in degrees (motor id to degrees, above -256.0078125 and below 256;
        sent in 1/128 degree) for every motor in two broadcast frames; motors left out get 0.
        Returns the command id.
        """

    def set_motor_speeds_broadcast(self, speeds: dict[int, float], callback: _Callback = None) -> str:
        """
        Queues speeds in percent of full speed (motor id to 0 to 100) for every motor in two
        broadcast frames; motors left out get 0. Returns the command id.
        """

    def set_motor_currents_broadcast(self, currents: dict[int, int], callback: _Callback = None) -> str:
        """
        Queues currents in mA (motor id to an integer, 0 to 3000) for every motor in two
        broadcast frames; motors left out get 0. Returns the command id.
        """

    def get_motor_status(self, motor_id: int, sync: bool = False, timeout: float = 1.0) -> dict[str, Any] | None:
        """
        The motor's status record, waiting up to timeout seconds: motor_id, online, fsm_state,
        error_code, soft_version, temp (degrees Celsius), angle (degrees, or None) and
        bus_voltage (volts); without a reply, the record with online False and angle None.
        """

    def get_motor_angle(self, motor_id: int, sync: bool = False, timeout: float = 0.2) -> float | None:
        """
        The motor's output angle in degrees, waiting up to timeout seconds; None if no reply came.
        Not the radians that set_motor_angle takes.
        """

    def get_all_motor_status(self, sync: bool = False, timeout: float = 0.5) -> dict[int, bool]:
        """Motor id (1 to motor_count) to online flag, waiting up to timeout seconds in all."""

    def get_all_motor_angle(self, sync: bool = False, timeout: float = 0.5, use_broadcast: bool = False) -> dict[int, float | None]:
        """
        Motor id (1 to motor_count) to output angle in degrees, or None where no reply came,
        waiting up to timeout seconds in all.
        """

    def get_all_motors_angle_speed_current(self, sync: bool = True, timeout_per_motor: float = 0.2, total_timeout: float | None = None, use_broadcast: bool = False) -> dict[int, dict[str, float | None]]:
        """
        Motor id (1 to motor_count) to a telemetry row: angle_deg (degrees), speed_rpm
        (revolutions per minute), speed_raw (the motor's signed count), speed_percent (percent of
        full speed, 0 to 100), d_current_a, q_current_a and current_magnitude_a (amperes); None
        where no value came. timeout_per_motor and total_timeout are seconds.
        """

    def config_reboot(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """Queues a restart of the motor (device_id None or 0: motor 1; 255: every motor)."""

    def config_set_id(self, device_id: int | None = None, new_id: int | None = None, callback: _Callback = None) -> str:
        """Queues a new device id, 1 to 254, for the motor."""

    def config_update_fin_zero(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """Queues: the motor takes the present angle of its output end as zero."""

    def config_update_enc_zero(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """Queues: the motor updates the zero position of its encoder."""

    def config_ctrl_mode_sw(self, device_id: int | None = None, mode: int | None = None, callback: _Callback = None) -> str:
        """Queues a control mode: CONFIG_MODE_NONE, CONFIG_MODE_SPD or CONFIG_MODE_POS."""

    def config_set_pos_kp(self, device_id: int | None = None, kp: int | None = None, callback: _Callback = None) -> str:
        """Queues the position loop's proportional gain (an integer in the motor's own scale)."""

    def config_set_pos_kd(self, device_id: int | None = None, kd: int | None = None, callback: _Callback = None) -> str:
        """Queues the position loop's derivative gain (an integer in the motor's own scale)."""

    def config_set_spd_kp(self, device_id: int | None = None, kp: int | None = None, callback: _Callback = None) -> str:
        """Queues the speed loop's proportional gain (an integer in the motor's own scale)."""

    def config_set_spd_ki(self, device_id: int | None = None, ki: int | None = None, callback: _Callback = None) -> str:
        """Queues the speed loop's integral gain (an integer in the motor's own scale)."""

    def config_write_flash(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """Queues: the motor writes its parameters to flash."""

    def config_read_flash(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """Queues: the motor reads its parameters from flash."""

    def config_baud_rate(self, device_id: int | None = None, baud_level: int | None = None, callback: _Callback = None) -> str:
        """Queues the baud-rate level, 0 to 4, of the motor's own link."""

    def config_pos_lpf_lv(self, device_id: int | None = None, level: int | None = None, callback: _Callback = None) -> str:
        """Queues the position smoothing level, 0 to 5."""

    def config_max_cur(self, device_id: int | None = None, max_cur: int | None = None, callback: _Callback = None) -> str:
        """Queues the maximum current as a Q15 count: 32767 stands for 5.625 A (not mA)."""

    def config_protect_cur_limit(self, device_id: int | None = None, limit_cur: int | None = None, callback: _Callback = None) -> str:
        """Queues the protection current limit as a Q15 count: 32767 stands for 5.625 A."""

    def config_protect_cur_lv1(self, device_id: int | None = None, lv1_cur: int | None = None, callback: _Callback = None) -> str:
        """Queues the level-1 protection current as a Q15 count: 32767 stands for 5.625 A."""

    def config_cur_lv1_delay(self, device_id: int | None = None, delay: int | None = None, callback: _Callback = None) -> str:
        """Queues the level-1 protection delay in milliseconds."""

    def config_recv_cur(self, device_id: int | None = None, recv_cur: int | None = None, callback: _Callback = None) -> str:
        """Queues the recovery current as a Q15 count: 32767 stands for 5.625 A."""

    def config_cur_recv_win(self, device_id: int | None = None, window: int | None = None, callback: _Callback = None) -> str:
        """Queues the current recovery window in milliseconds."""

    def config_cold_time(self, device_id: int | None = None, cold_time: int | None = None, callback: _Callback = None) -> str:
        """Queues the cooling time after a current burst in units of 25 ms (0 to 255)."""

    def config_plus_time(self, device_id: int | None = None, plus_time: int | None = None, callback: _Callback = None) -> str:
        """Queues the duration of a current burst in units of 25 ms (0 to 255)."""

    def config_get_info_01(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """
        Queues an information-01 read; the reply (CONFIG_INFO_01_RESPONSE) gives temp in
        degrees Celsius, angle in degrees and bus_voltage in volts.
        """

    def config_get_info_02(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """
        Queues an information-02 read; the reply (CONFIG_INFO_02_RESPONSE) gives the D and Q
        currents as Q15 counts and in amperes (d_current_a, q_current_a), angle_fb in degrees and
        speed_rpm in revolutions per minute.
        """

    def config_get_info_03(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """Queues an information-03 read; the reply (CONFIG_INFO_03_RESPONSE) gives the four gains."""

    def config_get_info_04(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """
        Queues an information-04 read; the reply (CONFIG_INFO_04_RESPONSE) gives the levels and
        the maximum and protection currents as Q15 counts and in amperes (the *_a keys).
        """

    def config_get_info_05(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """
        Queues an information-05 read; the reply (CONFIG_INFO_05_RESPONSE) gives the protection
        and recovery currents as Q15 counts and in amperes, and their delays in milliseconds.
        """

    def config_get_info_06(self, device_id: int | None = None, callback: _Callback = None) -> str:
        """
        Queues an information-06 read; the reply (CONFIG_INFO_06_RESPONSE) gives the cooling
        time and burst duration in units of 25 ms and in milliseconds (cold_dt_ms, plus_t_ms).
        """
