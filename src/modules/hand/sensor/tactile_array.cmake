# hand.sensor.tactile_array: the tactile viewer, a program (console script
# hand-tactile-array). Its line parsing is the tactile kernel.
hand_add_module(tactile_array PACKAGE hand/sensor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tactile_array.cpp
  LIBS hand_tactile)
