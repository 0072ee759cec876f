hand_add_module(can_bridge PACKAGE hand/can_utils
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/can_bridge/module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/can_bridge/slcan_box.cpp
    ${CMAKE_CURRENT_LIST_DIR}/can_bridge/zlg_library.cpp
    ${CMAKE_CURRENT_LIST_DIR}/can_bridge/zlg_box.cpp
  LIBS hand_zlg)
