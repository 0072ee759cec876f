hand_add_module(motor PACKAGE hand/tavuhand
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/motor/module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/workers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/reassembly.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/decoding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/responses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/stop_lane.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/worker_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/queue_scans.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/telemetry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor/config.cpp
  LIBS hand_motorbus
  DEPENDS hand_log_hub)
