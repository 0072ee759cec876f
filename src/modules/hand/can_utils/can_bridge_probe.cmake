# hand.can_utils.can_bridge_probe: the command-line check of the CAN bus
# controller on an SLCAN channel; imports hand.can_utils.can_bridge at load.
hand_add_module(can_bridge_probe PACKAGE hand/can_utils
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/can_bridge_probe.cpp
  DEPENDS hand_can_utils_can_bridge)
