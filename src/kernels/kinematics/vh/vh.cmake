# Velmoran finger kinematics: closed form, tendon lengths, modified-DH chain,
# inverse kinematics and the admittance step.
add_library(hand_kin_vh STATIC
  ${CMAKE_CURRENT_LIST_DIR}/closed_form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/array_text.cpp)
target_include_directories(hand_kin_vh PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hand_kin_vh PUBLIC Eigen3::Eigen)
