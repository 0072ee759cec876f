# ZLG adapter libraries: record layouts, classic CAN timing bytes, loading by path.
add_library(hand_zlg STATIC ${CMAKE_CURRENT_LIST_DIR}/timing.cpp ${CMAKE_CURRENT_LIST_DIR}/library.cpp)
target_include_directories(hand_zlg PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_features(hand_zlg PUBLIC cxx_std_20)
target_link_libraries(hand_zlg PUBLIC ${CMAKE_DL_LIBS})
