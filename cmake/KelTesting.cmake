# kel_program_command(VARIABLE TARGET)
# The command line that runs TARGET's program from a test: the program
# itself, or under cross-compilation the program behind the emulator, as
# ctest runs the test binaries.
function(kel_program_command variable target)
  set(command "$<TARGET_FILE:${target}>")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    set(command "${emulator} ${command}")
  endif()
  set(${variable} "${command}" PARENT_SCOPE)
endfunction()

# kel_gtest(TARGET SOURCES... [LIBS lib...] [TIMEOUT seconds] [FILTER gtest-filter]
#           [PROPERTIES name value...])
# A GoogleTest program registered test by test with ctest; PROPERTIES are
# ctest properties of every one of its tests (FIXTURES_REQUIRED, say).
function(kel_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;FILTER" "LIBS;PROPERTIES")
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest_main)
  set(properties ${arg_PROPERTIES})
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(properties)
    set(properties PROPERTIES ${properties})
  endif()
  set(filter)
  if(arg_FILTER)
    set(filter TEST_FILTER ${arg_FILTER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST ${filter} ${properties})
endfunction()
