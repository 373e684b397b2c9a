# Helpers for the per-library test and benchmark folders: every *_test.cpp is
# its own executable, so one broken test file never hides the others.
if(KORVEL_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # Builds the tests labelled tsan (see korvel_add_tests) and nothing else, for
  # the ThreadSanitizer tree that scripts/test runs with `ctest -L tsan`.
  add_custom_target(tsan_tests)
endif()

# A library of code the tests share (fixtures, the test server), of the kind
# korvel's own libraries are built as, with GoogleTest. GoogleTest comes as a
# static library only: a shared support library leaves its references to it
# to the test program that loads it, so a process holds one copy of
# GoogleTest, the program's.
function(korvel_add_test_support name)
  add_library(${name} ${KORVEL_LIBRARY_TYPE} ${ARGN})
  if(KORVEL_LIBRARY_TYPE STREQUAL "SHARED")
    target_link_libraries(${name} INTERFACE GTest::gtest)
    target_include_directories(${name} SYSTEM PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  else()
    target_link_libraries(${name} PUBLIC GTest::gtest)
  endif()
endfunction()

# Every *_test.cpp in `dir` becomes a test executable linked with LIBS. The
# ones named in TSAN (concurrency primitives, and code that threads share)
# get the CTest label tsan: they also run under ThreadSanitizer.
function(korvel_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS;TSAN" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    set(properties ENVIRONMENT "KORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    if(name IN_LIST ARG_TSAN)
      list(APPEND properties LABELS tsan)
      add_dependencies(tsan_tests ${name})
    endif()
    if(KORVEL_TSAN)
      # The suppressions of the false reports that scripts/tsan.supp describes,
      # ahead of whatever options the caller set.
      list(APPEND properties ENVIRONMENT_MODIFICATION
           "TSAN_OPTIONS=string_prepend:suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp:")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endforeach()
  # A name that matches no test file would drop that test from the TSan run
  # without a word.
  foreach(name IN LISTS ARG_TSAN)
    if(NOT TARGET ${name})
      message(FATAL_ERROR "korvel_add_tests: TSAN names ${name}, which is no test in ${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    endif()
  endforeach()
endfunction()

function(korvel_add_benchmarks dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  file(GLOB benches CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src IN LISTS benches)
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  endforeach()
endfunction()
