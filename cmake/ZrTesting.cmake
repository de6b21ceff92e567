# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

include(GoogleTest)

# Every test carries one label, so that one set can be run alone (ctest -L quick):
#   quick     unit and in-process tests, and short runs of the tools: the default loop
#   campaign  processes killed, power cut or failing at every write point, and writers racing
#   e2e       the real program in a virtual X server
#   install   the desktop entry, the package, the program without a display or a window manager
#   shared    the register on a distributed file system
#   slow      (with shared) the long runs on a three-server pool; they run when ZR_SLOW=1
set(ZR_TEST_LABELS quick campaign e2e install shared slow)

# zr_add_test(NAME SOURCES a.cpp b.cpp LIBS zr_engine ... [GUI] [LABEL campaign])
# One GoogleTest executable; every test case becomes its own CTest entry so that ctest -j runs
# them in parallel. GUI tests run on Qt's offscreen platform. The label is quick unless given.
function(zr_add_test name)
  cmake_parse_arguments(T "GUI" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL quick)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # gtest_discover_tests splits a list value into separate properties (and so dropped every
  # property after it): one variable each, so the GUI tests name only their platform.
  if(T_GUI)
    set(env "QT_QPA_PLATFORM=offscreen")
  else()
    set(env "ZR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 600 ENVIRONMENT "${env}")
endfunction()
