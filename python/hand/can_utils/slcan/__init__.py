"""The SLCAN engines: in-process (`SLCAN`, module slcan) and native (`SLCANEngine`, module slcan_engine_binding)."""
from .slcan import SLCAN

__all__ = ["SLCAN"]
