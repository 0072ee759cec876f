# hand.velmoranhand.velmoran_hand: the velmoran hand controller, one source per area.
hand_add_module(velmoran_hand PACKAGE hand/velmoranhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/velmoran_hand/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/velmoran_hand/common.cpp
          ${CMAKE_CURRENT_LIST_DIR}/velmoran_hand/lifecycle.cpp
          ${CMAKE_CURRENT_LIST_DIR}/velmoran_hand/enabling.cpp
          ${CMAKE_CURRENT_LIST_DIR}/velmoran_hand/angles.cpp
          ${CMAKE_CURRENT_LIST_DIR}/velmoran_hand/moves.cpp
          ${CMAKE_CURRENT_LIST_DIR}/velmoran_hand/reports.cpp
          ${CMAKE_CURRENT_LIST_DIR}/velmoran_hand/admittance.cpp
  LIBS hand_velmoran
  DEPENDS hand_velmoranhand_state_tracker hand_velmoranhand_fault_system hand_velmoranhand_vh_kinematic
          hand_velmoranhand_motor_tables hand_utils_hand_tables hand_log_hub)
