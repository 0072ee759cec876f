# The pyglue helpers as Python sees them: a probe module built against the same
# sources and checked by pytest (skipped when no Python development files).
find_package(Python 3.11 COMPONENTS Interpreter Development.Module QUIET)
if(Python_FOUND)
  execute_process(COMMAND ${Python_EXECUTABLE} -m nanobind --cmake_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT
                  RESULT_VARIABLE nanobind_missing ERROR_QUIET)
endif()
if(Python_FOUND AND NOT nanobind_missing)
  find_package(nanobind CONFIG REQUIRED)
  nanobind_add_module(pyglue_probe NB_STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pyglue_probe.cpp ${CMAKE_SOURCE_DIR}/src/pyglue/pyglue.cpp)
  target_include_directories(pyglue_probe PRIVATE ${CMAKE_SOURCE_DIR}/src)
  add_test(NAME pyglue_python_face
           COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider --noconftest
                   ${CMAKE_CURRENT_LIST_DIR}/test_pyglue_probe.py)
  set_tests_properties(pyglue_python_face PROPERTIES
                       ENVIRONMENT "PYTHONPATH=$<TARGET_FILE_DIR:pyglue_probe>")
endif()
