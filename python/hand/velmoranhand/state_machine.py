"""Minimal layer standing in for the velmoran hand's own state_machine module; it can be replaced by it."""
from datetime import datetime
from enum import Enum


class HandState(Enum):
    """States of the whole hand."""

    DISCONNECTED = "disconnected"
    CONNECTING = "connecting"
    CONNECTED = "connected"
    NOT_READY = "not_ready"
    READY = "ready"
    IDLE = "idle"
    RUNNING = "running"
    MOVING = "moving"
    WARNING = "warning"
    ERROR = "error"
    EMERGENCY_STOP = "emergency_stop"


class HandStateMachine:
    """Holds the hand's current state.

    Every move to another member of HandState is allowed; a request for the
    current state, or for a value that is not a HandState, is refused.
    """

    def __init__(self):
        self.current_state = HandState.DISCONNECTED
        self.previous_state = None
        self.last_reason = None
        self.last_metadata = None
        self.state_entered_at = datetime.now()

    def can_transition_to(self, new_state):
        """True when the machine would move from its current state to new_state."""
        return isinstance(new_state, HandState) and new_state != self.current_state

    def transition_to(self, new_state, reason=None, metadata=None):
        """Moves to new_state when allowed; True when the move took place."""
        if not self.can_transition_to(new_state):
            return False
        self.previous_state = self.current_state
        self.current_state = new_state
        self.last_reason = reason
        self.last_metadata = metadata
        self.state_entered_at = datetime.now()
        return True

    def is_in_state(self, *states):
        """True when the current state is one of states."""
        return self.current_state in states

    def get_state_info(self):
        """A new dict describing the machine."""
        return {
            "current_state": self.current_state.value,
            "previous_state": None if self.previous_state is None else self.previous_state.value,
            "reason": self.last_reason,
            "metadata": self.last_metadata,
            "state_entered_at": self.state_entered_at.isoformat(),
        }
