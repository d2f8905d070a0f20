# Helpers shared by the module folders.

# cv_add_library(NAME SOURCES ... LIBS ...): a static library of one module or platform layer.
function(cv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# cv_add_test_suite(NAME LABEL label SOURCES ... LIBS ...): one GoogleTest executable, its tests
# registered with CTest one by one under the module's label.
function(cv_add_test_suite name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
  set_property(GLOBAL APPEND PROPERTY CV_TEST_TARGETS_${ARG_LABEL} ${name})
endfunction()

# cv_use_mount_stack(TARGET): TARGET starts the whole stack on a kernel mount, so the stack's
# programs are built before it and their paths reach it as CV_<NAME>_PROGRAM.
function(cv_use_mount_stack target)
  add_dependencies(${target} fsmodule-ext filesystem-process broker-service device-daemon hdiutil cv-codesign)
  target_compile_definitions(${target} PRIVATE
    CV_FSMODULE_PROGRAM="$<TARGET_FILE:fsmodule-ext>"
    CV_FILESYSTEM_PROCESS_PROGRAM="$<TARGET_FILE:filesystem-process>"
    CV_BROKER_SERVICE_PROGRAM="$<TARGET_FILE:broker-service>"
    CV_DEVICE_DAEMON_PROGRAM="$<TARGET_FILE:device-daemon>"
    CV_HDIUTIL_PROGRAM="$<TARGET_FILE:hdiutil>"
    CV_CODESIGN_PROGRAM="$<TARGET_FILE:cv-codesign>")
endfunction()

# cv_add_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program (not run by the tests).
function(cv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
