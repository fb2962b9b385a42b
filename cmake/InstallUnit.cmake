# kel_install_unit(TEMPLATE PROGRAM COMPONENT component)
# Installs a systemd unit whose @SBINDIR@ names where the programs are
# installed, worked out at install time so that `cmake --install --prefix`
# and DESTDIR give a unit that starts the installed program. With the tests,
# a native build also checks the unit as systemd reads it, with its
# programs found beside PROGRAM (a target, or a script's path) and the
# manual pages it names among those of the build.
function(kel_install_unit template program)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMPONENT" "")
  get_filename_component(name ${template} NAME_WLE)
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/units/${name})
  # The unit is staged in the build (rewritten only when its text changes,
  # so installs that run at once do not disturb each other), then installed.
  install(CODE "
    set(SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    configure_file(\"${template}\" \"${staged}\" @ONLY)
    file(INSTALL \"${staged}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")"
    COMPONENT ${arg_COMPONENT})

  if(KEL_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
    string(REPLACE "." "_" test_name ${name})
    if(TARGET ${program})
      set(program $<TARGET_FILE:${program}>)
    endif()
    add_test(NAME ${test_name}_is_valid
      COMMAND ${CMAKE_COMMAND} -DUNIT=${template} -DPROGRAM=${program}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR} -DMANPATH=${PROJECT_BINARY_DIR}/man
              -P ${PROJECT_SOURCE_DIR}/cmake/check_unit.cmake)
  endif()
endfunction()
