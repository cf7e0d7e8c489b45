# halvenor_gtest(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
#
# Adds one GoogleTest executable and registers its cases with CTest. Label "unit" marks
# tests that need neither a display nor a session bus; they are the ones the sanitizer
# build runs. Other labels: "process" (real child processes, files and locks),
# "display" (needs Xvfb and a session bus), "e2e" (the real console binary), "page".
function(halvenor_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    HALVENOR_BUILD_DIR="${CMAKE_BINARY_DIR}"
    HALVENOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The guard runs both the listing of the cases and each case.
  add_dependencies(${T_NAME} halvenor_test_guard)
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${HALVENOR_TEST_GUARD})
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    DISCOVERY_TIMEOUT 60)
endfunction()
