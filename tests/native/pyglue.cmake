# The pyglue helpers as Python sees them: a probe module built against the same
# sources and checked by pytest. It needs Python's development files and
# nanobind; a build without them stops here unless the check is switched off.
option(HAND_TEST_PYGLUE "Build the pyglue probe module and run its Python checks" ON)
if(HAND_TEST_PYGLUE)
  find_package(Python 3.11 COMPONENTS Interpreter Development.Module)
  if(Python_FOUND)
    execute_process(COMMAND ${Python_EXECUTABLE} -m nanobind --cmake_dir
                    OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT
                    RESULT_VARIABLE nanobind_missing ERROR_QUIET)
  endif()
  if(NOT Python_FOUND OR nanobind_missing)
    message(FATAL_ERROR
      "The pyglue probe test needs Python 3.11 or newer with its development files and nanobind "
      "(Python: '${Python_EXECUTABLE}'). Pass -DPython_EXECUTABLE=<python with nanobind installed>, "
      "or -DHAND_TEST_PYGLUE=OFF to build the native tests without it.")
  endif()
  find_package(nanobind CONFIG REQUIRED)
  nanobind_add_module(pyglue_probe NB_STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pyglue_probe.cpp ${CMAKE_SOURCE_DIR}/src/pyglue/pyglue.cpp
    ${CMAKE_SOURCE_DIR}/src/pyglue/exit_state.cpp ${CMAKE_SOURCE_DIR}/src/pyglue/interrupt_hold.cpp)
  target_include_directories(pyglue_probe PRIVATE ${CMAKE_SOURCE_DIR}/src)
  add_test(NAME pyglue_python_face
           COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider --noconftest
                   ${CMAKE_CURRENT_LIST_DIR}/test_pyglue_probe.py)
  set_tests_properties(pyglue_python_face PROPERTIES
                       ENVIRONMENT "PYTHONPATH=$<TARGET_FILE_DIR:pyglue_probe>")
endif()
