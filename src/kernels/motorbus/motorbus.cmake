# Motor bus kernels: frame and CRC, frame search, reply decoding, payload builders.
add_library(hand_motorbus STATIC ${CMAKE_CURRENT_LIST_DIR}/frame.cpp)
target_include_directories(hand_motorbus PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_sources(hand_motorbus PRIVATE ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
target_sources(hand_motorbus PRIVATE ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
target_sources(hand_motorbus PRIVATE ${CMAKE_CURRENT_LIST_DIR}/frame_search.cpp ${CMAKE_CURRENT_LIST_DIR}/reply.cpp)
