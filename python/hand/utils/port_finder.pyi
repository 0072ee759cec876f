import logging
from typing import Any


logger: logging.Logger = ...

def get_system_type() -> str:
    """获取当前操作系统类型: "windows"、"linux"、"darwin" 或 "unknown\""""

def get_common_ports() -> dict[str, list[str]]:
    """获取各操作系统的常见串口名称"""

def get_linux_serial_ports() -> list[str]:
    """查找Linux系统上可用的USB串口设备（已排序、去重）"""

def get_available_ports() -> list[dict[str, Any]]:
    """获取所有可用串口的信息"""

def quick_detect_ports() -> list[str]:
    """快速检测可用串口名称，不打开串口"""

def check_linux_port_permissions(port: str) -> bool:
    """检查Linux串口的读写权限"""

def test_port_connection(port: str, baudrate: int = 230400, timeout: float = 2) -> bool:
    """测试串口能否打开并关闭"""

def get_default_ports() -> dict[str, str]:
    """获取系统默认的串口配置"""

def suggest_tavu_ports(ports: list[str]) -> dict[str, Any] | None:
    """为 Tavu 手部控制器建议串口配置（跨平台）"""

def find_tavu_hand_ports() -> dict[str, Any]:
    """查找可能的 Tavu 手部控制器串口（跨平台）"""

def auto_detect_tavu_ports() -> dict[str, Any] | None:
    """自动检测 Tavu 手部控制器的串口（跨平台）"""

def get_linux_permission_help() -> str:
    """获取Linux下串口权限设置的帮助信息"""

def print_system_info() -> None:
    """打印系统信息，用于调试"""
