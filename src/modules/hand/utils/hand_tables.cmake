hand_add_module(hand_tables PACKAGE hand/utils SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_tables.cpp)
