hand_add_module(motor_tables PACKAGE hand/velmoranhand
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/motor_tables.cpp
                DEPENDS hand_utils_hand_tables)
