# halvenor_gtest(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
#
# Adds one GoogleTest executable and registers its cases with CTest. Label "unit" marks
# tests that need neither a display nor a session bus; they are the ones the sanitizer
# build runs. Other labels: "process" (real child processes, files and locks),
# "display" (needs Xvfb and a session bus), "e2e" (the real console binary), "page".
#
# Target unit_tests builds the unit tests and what they need, nothing else.
if(BUILD_TESTING)
  add_custom_target(unit_tests)
endif()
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
  # A test's own code is not what ships: unoptimised, it compiles in half the time, and the
  # code under test keeps its tree's optimisation.
  target_compile_options(${T_NAME} PRIVATE -O0)
  # The sanitizer tree runs the unit tests only; the others are built there only when named.
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit_tests ${T_NAME})
  elseif(HALVENOR_SANITIZE)
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
    HALVENOR_BUILD_DIR="${CMAKE_BINARY_DIR}"
    HALVENOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # For "support/needs.hpp" and the other shared test pieces.
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The guard runs both the listing of the cases and each case.
  add_dependencies(${T_NAME} halvenor_test_guard)
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${HALVENOR_TEST_GUARD})
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    DISCOVERY_TIMEOUT 60)
endfunction()

# halvenor_missing_test(NAME <name> MISSING <sentence> [LABELS <labels...>])
#
# Registers, in place of a test that cannot be built here, one that prints the sentence naming
# what is missing: CTest reports it skipped, and under CI=true failed.
set(HALVENOR_SKIPPED_CODE 77)
# What the tests that need the AppImage runtime name when it is not built.
set(HALVENOR_APPIMAGE_RUNTIME_MISSING "the AppImage runtime (libsquashfuse-dev, libfuse3-dev, squashfs-tools)")
function(halvenor_missing_test)
  cmake_parse_arguments(T "" "NAME;MISSING" "LABELS" ${ARGN})
  add_test(NAME ${T_NAME}
    COMMAND ${HALVENOR_TEST_GUARD} $<TARGET_FILE:halvenor_test_missing> ${HALVENOR_SKIPPED_CODE} "${T_MISSING}")
  set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE ${HALVENOR_SKIPPED_CODE} LABELS "${T_LABELS}")
endfunction()
