# kel_install_man(PAGE COMPONENT component)
# Installs a roff manual page (its section is its last suffix: zeb-config.1)
# compressed, as Debian ships them, to share/man/man<section>. The build keeps
# the compressed pages in <build>/man/man<section>/, a tree that `man` reads
# with MANPATH=<build>/man (the unit checks do).
function(kel_install_man page)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  get_filename_component(page ${page} ABSOLUTE)
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[^.]+$" section "${name}")
  set(compressed ${PROJECT_BINARY_DIR}/man/man${section}/${name}.gz)
  # -n leaves the name and time out, so the same page gives the same bytes.
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/man${section}
    COMMAND sh -c "gzip -9 -n -c \"$1\" >\"$2\"" gzip ${page} ${compressed}
    DEPENDS ${page}
    COMMENT "Compressing the manual page ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "man_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${arg_COMPONENT})
endfunction()
