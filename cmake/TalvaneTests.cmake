find_package(GTest REQUIRED)
include(GoogleTest)

# Tests that open the endpoint's fixed ports share them with every program on
# the machine. Where a network namespace can be made (as root), each such test
# runs in one of its own, with its own loopback, so that nothing else can take
# its ports or make it skip, and such tests run side by side. Elsewhere they run
# one at a time under a resource lock, and a test that finds its ports taken
# shows as skipped in CTest's summary.
execute_process(COMMAND unshare -n true RESULT_VARIABLE netns_refused OUTPUT_QUIET ERROR_QUIET)
if(netns_refused)
  set(netns_default OFF)
else()
  set(netns_default ON)
endif()
option(TALVANE_TEST_NETNS "Run the endpoint's tests in network namespaces of their own (needs root)"
       ${netns_default})
set(TALVANE_ENDPOINT_LAUNCHER "")
if(TALVANE_TEST_NETNS)
  set(TALVANE_ENDPOINT_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/support/in-own-netns.sh)
endif()

# GoogleTest's mark of a skipped test, for CTest to count it as skipped.
set(TALVANE_GTEST_SKIPPED "\\[  SKIPPED \\]")

# talvane_endpoint_tests(test...): the properties of tests that open the
# endpoint's ports. Their command starts with ${TALVANE_ENDPOINT_LAUNCHER}.
function(talvane_endpoint_tests)
  if(NOT TALVANE_TEST_NETNS)
    set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK endpoint_ports)
  endif()
endfunction()

# talvane_add_tests(FILES a_test.cpp b_test.cpp [LIBS target...] [LABELS l...] [ENDPOINT] [NETNS])
# One executable per test file on the test toolbox, its tests discovered by
# CTest. ENDPOINT marks tests that open the endpoint's fixed ports; NETNS, tests
# that want a namespace's own socket tables where one can be made.
function(talvane_add_tests)
  cmake_parse_arguments(T "ENDPOINT;NETNS" "" "FILES;LIBS;LABELS" ${ARGN})
  foreach(file ${T_FILES})
    get_filename_component(name ${file} NAME_WE)
    add_executable(${name} ${file})
    talvane_warnings(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} talvane_test_support)
    set(props SKIP_REGULAR_EXPRESSION "${TALVANE_GTEST_SKIPPED}")
    if(T_LABELS)
      # The discovery step splits a list of labels into property names, so a
      # discovered test keeps only the first: one label a file.
      list(LENGTH T_LABELS label_count)
      if(label_count GREATER 1)
        message(FATAL_ERROR "talvane_add_tests: one label for ${file}, not ${T_LABELS}")
      endif()
      list(APPEND props LABELS "${T_LABELS}")
    endif()
    if(T_ENDPOINT OR T_NETNS)
      if(TALVANE_TEST_NETNS)
        # gtest_discover_tests lists and runs the tests through the emulator.
        set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${TALVANE_ENDPOINT_LAUNCHER})
      elseif(T_ENDPOINT)
        list(APPEND props RESOURCE_LOCK endpoint_ports)
      endif()
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endforeach()
endfunction()
