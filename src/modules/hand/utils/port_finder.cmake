# hand.utils.port_finder: serial port discovery; a stand-alone utility.
hand_add_module(port_finder PACKAGE hand/utils SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_finder.cpp)
