"""Minimal layer standing in for the hand's own ZLG constants module; it can be replaced by it."""

# Device type of the USBCAN-II box: the default of the CAN bus controller.
VCI_USBCAN2 = 41

# Results of the ZCAN functions.
STATUS_OK = 1
INVALID_DEVICE_HANDLE = 0
INVALID_CHANNEL_HANDLE = 0

# Values of the can_type field of the ZCAN channel set-up.
TYPE_CAN = 0
TYPE_CANFD = 1
