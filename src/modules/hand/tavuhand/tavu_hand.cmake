hand_add_module(tavu_hand PACKAGE hand/tavuhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tavu_hand.cpp
  LIBS hand_tavu
  DEPENDS hand_tavuhand_motor hand_utils_hand_tables hand_log_hub)
