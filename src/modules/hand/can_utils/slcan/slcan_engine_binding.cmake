# hand.can_utils.slcan.slcan_engine_binding: loads the native SLCAN engine by
# path at run time. It does not link the engine; it takes only the prototypes
# from the engine's header, and depends on the engine target so that the host
# build of the library is staged beside it.
hand_add_module(slcan_engine_binding PACKAGE hand/can_utils/slcan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slcan_engine_binding.cpp
  LIBS ${CMAKE_DL_LIBS}
  DEPENDS hand_log_hub slcan_engine)
target_include_directories(hand_can_utils_slcan_slcan_engine_binding PRIVATE
  ${CMAKE_SOURCE_DIR}/slcan_engine/include)
