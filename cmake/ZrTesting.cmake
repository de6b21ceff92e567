include(GoogleTest)

# zr_add_test(NAME SOURCES a.cpp b.cpp LIBS zr_engine ... [GUI])
# One GoogleTest executable; every test case becomes its own CTest entry so that ctest -j runs
# them in parallel. GUI tests run on Qt's offscreen platform.
function(zr_add_test name)
  cmake_parse_arguments(T "GUI" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(env "ZR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_GUI)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  # gtest_discover_tests flattens a list value; escape the separators so both entries survive.
  string(REPLACE ";" "\\;" env "${env}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
endfunction()
