hand_add_module(fault_system PACKAGE hand/velmoranhand
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_system.cpp
                LIBS hand_supervision
                DEPENDS hand_log_hub)
