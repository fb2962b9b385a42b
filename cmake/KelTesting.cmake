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

# kel_gtest(TARGET SOURCES... [LIBS lib...] [TIMEOUT seconds])
# A GoogleTest program registered test by test with ctest.
function(kel_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LIBS")
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest_main)
  set(properties)
  if(arg_TIMEOUT)
    set(properties PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST ${properties})
endfunction()
