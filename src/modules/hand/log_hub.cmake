hand_add_module(log_hub PACKAGE hand SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_hub.cpp)
