import enum
import logging

from hand.log_hub import get_logger as get_logger


logger: logging.Logger = ...

class SLCANError(Exception):
    """SLCAN 协议错误"""

class SLCANMode(enum.Enum):
    """SLCAN 打开模式"""

    NORMAL = 'N'
    """SLCAN 打开模式"""

    SILENT = 'S'
    """SLCAN 打开模式"""

    INTERNAL_LOOPBACK = 'I'
    """SLCAN 打开模式"""

    EXTERNAL_LOOPBACK = 'E'
    """SLCAN 打开模式"""

class SLCANStatus(enum.Enum):
    """CAN 总线状态"""

    BUS_ACTIVE = '0'
    """CAN 总线状态"""

    WARNING_LEVEL = '1'
    """CAN 总线状态"""

    BUS_PASSIVE = '2'
    """CAN 总线状态"""

    BUS_OFF = '3'
    """CAN 总线状态"""

class SLCANProtocolError(enum.Enum):
    """协议错误类型"""

    NONE = '0'
    """协议错误类型"""

    BIT_STUFFING = '1'
    """协议错误类型"""

    FRAME_FORMAT = '2'
    """协议错误类型"""

    NO_ACK = '3'
    """协议错误类型"""

    RECESSIVE_BIT = '4'
    """协议错误类型"""

    DOMINANT_BIT = '5'
    """协议错误类型"""

    CRC = '6'
    """协议错误类型"""

class RecvCanFrame:
    """接收到的 CAN 帧"""

    def __init__(self, timestamp: object | None, can_id: object | None, can_dlc: object | None, eff: object | None, rtr: object | None, data: object | None, is_fd: object | None = False, brs: object | None = False, esi: object | None = False) -> None: ...

    def __str__(self) -> str: ...

class SLCAN:
    """
    SLCAN 协议实现类
    支持标准 CAN 和 CAN FD 通信，通过 USB CDC 接口（串口）与 CANable 2.5 适配器通信。
    """

    BAUD_RATE_MAP: dict = ...

    CANFD_DATA_RATE_MAP: dict = ...

    CANFD_DLC_MAP: dict = ...

    BYTES_TO_DLC: dict = ...

    CANFD_BYTES_TO_PROTOCOL_CHAR: dict = ...

    CANFD_PROTOCOL_CHAR_TO_BYTES: dict = ...

    def __init__(self, port: object | None, tty_baudrate: object | None = 115200, arbitration_bitrate: object | None = 500000, data_bitrate: object | None = None, timeout: object | None = 1.0, enable_feedback: object | None = True) -> None:
        """
        初始化 SLCAN 协议对象

        port: 串口路径（Windows: 'COM3', Linux: '/dev/ttyUSB0'）
        tty_baudrate: 串口波特率（默认 115200）
        arbitration_bitrate: CAN 仲裁段波特率（默认 500000）
        data_bitrate: CAN FD 数据段波特率（None 表示标准 CAN 模式）
        timeout: 命令超时时间（秒）
        enable_feedback: 是否启用反馈模式
        """

    def connect(self) -> None:
        """连接到串口设备"""

    def disconnect(self) -> None:
        """断开串口连接"""

    def open_adapter(self, mode: object | None = SLCANMode.NORMAL) -> None: ...

    def close_adapter(self) -> None: ...

    def set_arbitration_bitrate(self, bitrate: object | None) -> None: ...

    def set_custom_arbitration_bitrate(self, prescaler: object | None, seg1: object | None, seg2: object | None, sjw: object | None) -> None: ...

    def set_data_bitrate(self, bitrate: object | None) -> None: ...

    def set_custom_data_bitrate(self, prescaler: object | None, seg1: object | None, seg2: object | None, sjw: object | None) -> None: ...

    def set_filter(self, filters: object | None) -> None: ...

    def clear_filter(self) -> None: ...

    def send_frame(self, can_id: object | None, data: object | None, extended: object | None = False, remote: object | None = False, is_fd: object | None = False, brs: object | None = False, marker: object | None = None) -> None: ...

    def receive_frame(self, timeout: object | None = None) -> object: ...

    @property
    def receive_queue(self) -> list: ...

    def get_version_info(self) -> dict: ...

    def enable_auto_retransmission(self, enable: object | None = True) -> None: ...

    def enable_bus_load_report(self, interval_ms: object | None = 0) -> None: ...

    def enable_debug_messages(self, enable: object | None = True) -> None: ...

    def enable_error_reporting(self, enable: object | None = True) -> None: ...

    def enable_tx_echo_marker(self, enable: object | None = True) -> None: ...
