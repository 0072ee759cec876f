# Eigen's headers: from PyPI's cmeel-eigen when the build runs in a Python
# environment that has it, else from the system (Debian's libeigen3-dev).
find_package(Python 3.11 COMPONENTS Interpreter QUIET)
if(Python_Interpreter_FOUND)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c
      "import os, sys; print(';'.join(p for p in (os.path.join(d, 'cmeel.prefix') for d in sys.path) if os.path.isdir(p)))"
    OUTPUT_VARIABLE HAND_CMEEL_PREFIXES OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  list(APPEND CMAKE_PREFIX_PATH ${HAND_CMEEL_PREFIXES})
endif()
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
