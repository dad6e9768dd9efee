# dovetun_add_gtests(target [SOURCES ... LIBRARIES ...] [DISCOVERY_TIMEOUT s] [PROPERTIES ...]):
# the GoogleTest executable as CTest entries. With SOURCES it is first built from them, with the
# project's warnings, linking LIBRARIES privately (GTest::gtest_main among them unless the test
# has a main of its own). Natively each test is its own entry (gtest_discover_tests).
# Cross-built, listing the tests would start the emulator (wine) once per test at build time, so
# the executable is one entry instead, run through CMAKE_CROSSCOMPILING_EMULATOR.
function(dovetun_add_gtests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISCOVERY_TIMEOUT" "SOURCES;LIBRARIES;PROPERTIES")
  if(arg_SOURCES)
    add_executable(${target} ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
    dovetun_warnings(${target})
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    set(timeout 60)
    if(arg_DISCOVERY_TIMEOUT)
      set(timeout ${arg_DISCOVERY_TIMEOUT})
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT ${timeout} PROPERTIES ${arg_PROPERTIES})
    return()
  endif()
  add_test(NAME ${target} COMMAND ${target})
  if(arg_PROPERTIES)
    set_tests_properties(${target} PROPERTIES ${arg_PROPERTIES})
  endif()
endfunction()
