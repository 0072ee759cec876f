# hand.sensor.tactile_array: the tactile viewer, a program (console script
# hand-tactile-array). Its line parsing is the tactile kernel.
hand_add_module(tactile_array PACKAGE hand/sensor
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tactile_array/module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_array/qt_glue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_array/reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_array/reader_lifetime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_array/axis_item.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_array/window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_array/frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_array/program.cpp
  LIBS hand_tactile)
