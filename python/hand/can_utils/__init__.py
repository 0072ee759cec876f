"""The CAN bus controller and the CAN link exerciser."""
