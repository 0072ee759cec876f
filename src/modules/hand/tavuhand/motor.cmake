hand_add_module(motor PACKAGE hand/tavuhand
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/motor/module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/config.cpp
  LIBS hand_motorbus
  DEPENDS hand_log_hub)
