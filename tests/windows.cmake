# The Windows tests: two programs (linking is slow under mingw), run through
# Wine when cross-built. GoogleTest is built from Debian's source package.
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

set(QAVIX_WINDOWS_TEST_DEFS
  QAVIX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")

# The unit tests that do not depend on the operating system, and the Windows layer's own.
set(QAVIX_WINDOWS_UNIT_SOURCES
  unit/crypto_test.cpp unit/conformance_test.cpp unit/codec_test.cpp unit/json_reader_test.cpp
  unit/json_value_test.cpp unit/session_test.cpp unit/log_filter_test.cpp
  windows/platform_test.cpp)

add_library(qavix_windows_test_support STATIC windows/win_test_support.cpp windows/main.cpp)
target_link_libraries(qavix_windows_test_support PUBLIC qavix_daemon_core gtest)
target_include_directories(qavix_windows_test_support PUBLIC windows)

# Prints the arguments it receives: what a program started through cmd gets.
add_executable(argdump windows/argdump.cpp)
target_link_options(argdump PRIVATE -municode)
target_link_libraries(argdump PRIVATE shell32)
set_target_properties(argdump PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Prints the console's code page before and after the command it runs
# (tests/windows/console.sh).
add_executable(console_cp windows/console_cp.cpp)
target_link_options(console_cp PRIVATE -municode)
set_target_properties(console_cp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

foreach(name windows_unit_tests it_windows_test)
  if(name STREQUAL "windows_unit_tests")
    add_executable(${name} ${QAVIX_WINDOWS_UNIT_SOURCES})
    add_dependencies(${name} argdump)
  else()
    add_executable(${name} windows/daemon_test.cpp)
    add_dependencies(${name} qavix-daemon qavix argdump console_cp)
  endif()
  target_link_libraries(${name} PRIVATE qavix_windows_test_support)
  qavix_warnings(${name})
  target_compile_definitions(${name} PRIVATE ${QAVIX_WINDOWS_TEST_DEFS})
  # Beside the programs, so the tests find qavix.exe and qavix-daemon.exe.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # Discovered when ctest runs, so the build itself needs no Wine.
  if(name STREQUAL "it_windows_test")
    # Every daemon keeps its development state in the one profile folder the
    # system names, and only one daemon may use a folder: one at a time.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS windows RESOURCE_LOCK windows_profile)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS windows)
  endif()
endforeach()
