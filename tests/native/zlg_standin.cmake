# The ZLG adapter library stand-ins, built with the native tests so that their
# sources stay warning-free; the Python suite builds its own copy.
if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/zlg_standin/standin.cmake)
endif()
