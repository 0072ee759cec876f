# hand.can_utils.slcan.slcan: the in-process SLCAN engine, one source per concern.
hand_add_module(slcan PACKAGE hand/can_utils/slcan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slcan/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/slcan/common.cpp
          ${CMAKE_CURRENT_LIST_DIR}/slcan/link.cpp
          ${CMAKE_CURRENT_LIST_DIR}/slcan/connection.cpp
          ${CMAKE_CURRENT_LIST_DIR}/slcan/commands.cpp
          ${CMAKE_CURRENT_LIST_DIR}/slcan/receive.cpp
          ${CMAKE_CURRENT_LIST_DIR}/slcan/frames.cpp
          ${CMAKE_CURRENT_LIST_DIR}/slcan/settings.cpp
  LIBS hand_slcan
  DEPENDS hand_log_hub)
