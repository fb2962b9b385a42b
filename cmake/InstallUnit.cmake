# kel_install_unit(TEMPLATE PROGRAM_DIR_VARIABLE)
# Installs a systemd unit whose @SBINDIR@ names where the programs are
# installed, worked out at install time so that `cmake --install --prefix`
# and DESTDIR give a unit that starts the installed program.
function(kel_install_unit template)
  get_filename_component(name ${template} NAME_WLE)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    file(READ \"${template}\" text)
    string(REPLACE \"@SBINDIR@\" \"\${prefix}/${CMAKE_INSTALL_SBINDIR}\" text \"\${text}\")
    set(destination \"\$ENV{DESTDIR}\${prefix}/lib/systemd/system\")
    file(MAKE_DIRECTORY \"\${destination}\")
    file(WRITE \"\${destination}/${name}\" \"\${text}\")
    message(STATUS \"Installing: \${destination}/${name}\")")
endfunction()
