hand_add_module(slcan PACKAGE hand/can_utils/slcan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slcan.cpp
  LIBS hand_slcan
  DEPENDS hand_log_hub)
