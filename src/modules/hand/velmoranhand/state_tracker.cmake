hand_add_module(state_tracker PACKAGE hand/velmoranhand
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/state_tracker/module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/state_tracker/common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/state_tracker/status.cpp
    ${CMAKE_CURRENT_LIST_DIR}/state_tracker/id_check.cpp
  LIBS hand_supervision
  DEPENDS hand_velmoranhand_fault_system hand_log_hub)
