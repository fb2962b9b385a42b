# kel_install_unit(TEMPLATE PROGRAM)
# Installs a systemd unit whose @SBINDIR@ names where the programs are
# installed, worked out at install time so that `cmake --install --prefix`
# and DESTDIR give a unit that starts the installed program. With the tests,
# a native build also checks the unit as systemd reads it, with its
# programs found beside PROGRAM (a target, or a script's path).
function(kel_install_unit template program)
  get_filename_component(name ${template} NAME_WLE)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    file(READ \"${template}\" text)
    string(REPLACE \"@SBINDIR@\" \"\${prefix}/${CMAKE_INSTALL_SBINDIR}\" text \"\${text}\")
    set(destination \"\$ENV{DESTDIR}\${prefix}/lib/systemd/system\")
    file(MAKE_DIRECTORY \"\${destination}\")
    file(WRITE \"\${destination}/${name}\" \"\${text}\")
    message(STATUS \"Installing: \${destination}/${name}\")")

  if(KEL_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
    string(REPLACE "." "_" test_name ${name})
    if(TARGET ${program})
      set(program $<TARGET_FILE:${program}>)
    endif()
    add_test(NAME ${test_name}_is_valid
      COMMAND ${CMAKE_COMMAND} -DUNIT=${template} -DPROGRAM=${program}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_unit.cmake)
  endif()
endfunction()
