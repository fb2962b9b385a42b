# kel_program_exports(TARGET EXPORTS list-file)
# A program that exports exactly the names in EXPORTS (one a line) from its
# dynamic symbol table, as the system's programs export their API; with the
# tests, a test checks nm -D against the list. Needs KelLibrary.cmake.
function(kel_program_exports target exports)
  get_filename_component(exports ${exports} ABSOLUTE)
  _kel_export_names(${exports} ";\n  " lines)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${target}.dynamic)
  file(CONFIGURE OUTPUT ${list} CONTENT "{\n  ${lines};\n};\n")
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${list})
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${list})
  _kel_exports_test(${target} ${exports})
endfunction()
