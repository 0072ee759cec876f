"""Minimal layer standing in for the velmoran hand's own motor module; it can be replaced by it."""
import time
from enum import Enum

import numpy as np

from hand.log_hub import get_logger

logger = get_logger(__name__)


class CMD_TYPE(Enum):
    """Command codes of a finger command's `enable` keyword."""

    CMD_EMERGENCY_STOP = 0
    CMD_ENABLE = 1
    CMD_SET_REF = 2


class FingerState(Enum):
    """State of a finger motor."""

    FSM_INITIAL = 0
    FSM_READY = 1
    FSM_RUN = 2
    FSM_MODE_JOG = 3
    FSM_FAULT = 4


class MOTOR_ERROR_CODE(Enum):
    """Error codes of a finger motor."""

    ERROR_CODE_NONE = 0
    ERROR_CODE_OVER_CURRENT = 1
    ERROR_CODE_COMM = 2
    ERROR_CODE_SENSOR = 3
    ERROR_CODE_ROPE_INIT = 4
    ERROR_CODE_OVER_HEAT = 5
    ERROR_CODE_CONFIG_FLASH = 6


class CONFIG_CMD(Enum):
    """Configuration commands of a finger motor."""

    CONFIG_SAVE = 0
    CONFIG_RESET = 1


class Motor:
    """The velmoran hand's motor bus, without a device.

    No frame goes anywhere: every command is appended to `sent` as
    (method name, positional arguments, keyword arguments) and answered with a
    command id. Joint angles and tactile readings come from `joint_positions`
    (three per finger, None where no angle is known) and `tactile_readings`
    (sensor name to a pair of force rows and magnitude), which a host or a test
    sets.
    """

    def __init__(self, hand_side="right", can_config=None):
        self.hand_side = hand_side
        self.can_config = can_config
        fingers = 10 if str(hand_side).lower() == "double" else 5
        self.connected = False
        self.last_heartbeat = None
        self.heartbeat_timeout = 1.0
        self.finger_status = np.full(fingers, FingerState.FSM_INITIAL.value)
        self.finger_error_code = np.full(fingers, MOTOR_ERROR_CODE.ERROR_CODE_NONE.value)
        self.joint_positions = [0.0] * (3 * fingers)
        self.tactile_readings = {}
        self.sent = []
        self._command_count = 0

    def _record(self, name, *args, **kwargs):
        self.sent.append((name, args, kwargs))
        self._command_count += 1
        return f"{name}_{self._command_count}"

    def connect(self):
        # Nothing is reached, so a "connected" hand must not pass for a real one.
        logger.warning("hand.velmoranhand.motor is a stand-in for the hand's own motor bus module: "
                       "connect() reaches no device and commands are only recorded; "
                       "install the hand's module to drive a hand")
        self._record("connect")
        self.connected = True
        self.last_heartbeat = time.time()
        return True

    def disconnect(self):
        self._record("disconnect")
        self.connected = False

    def is_connected(self):
        return self.connected

    def set_finger_angles(self, finger_id, angles, hand_side="right",
                          enable=CMD_TYPE.CMD_SET_REF.value, callback=None):
        return self._record("set_finger_angles", finger_id, list(angles), hand_side,
                            enable=enable, callback=callback)

    def get_finger_angles(self, finger_id, callback=None):
        return self._record("get_finger_angles", finger_id, callback)

    def emergency_stop(self):
        self._record("emergency_stop")

    def rope_tight(self, finger_id=None):
        if finger_id is None:
            self._record("rope_tight")
        else:
            self._record("rope_tight", finger_id)

    def rope_recv(self, finger_id=None):
        if finger_id is None:
            self._record("rope_recv")
        else:
            self._record("rope_recv", finger_id)

    def initialize_zero_bias_positions(self, finger_id=None):
        self._record("initialize_zero_bias_positions", finger_id)

    def calculate_current_joint_positions(self, finger_id=None):
        values = list(self.joint_positions)
        if finger_id is not None:
            values = values[3 * finger_id:3 * finger_id + 3]
        kind = object if any(v is None for v in values) else float
        return np.array(values, dtype=kind)

    def get_tactile_data_with_baseline(self, name):
        if name not in self.tactile_readings:
            raise KeyError(name)
        return self.tactile_readings[name]
