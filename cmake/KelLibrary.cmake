# kel_add_c_library(TARGET
#                   OBJECTS objlib | SOURCES file...
#                   EXPORTS list-file          # one exported C name per line
#                   HEADERS header...          # public headers, installed
#                   PKG_CONFIG name DESCRIPTION text
#                   [REQUIRES_PRIVATE module...] [LIBS_PRIVATE flag...]
#                   [LINK_PRIVATE target...])
#
# A shared C library as this project ships them: soname .1, exactly the names
# in EXPORTS visible (a version script, checked by a test against nm -D), a
# pkg-config file, and install rules for the library, its headers and the
# .pc file.
function(kel_add_c_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "OBJECTS;EXPORTS;PKG_CONFIG;DESCRIPTION;OUTPUT_NAME"
    "SOURCES;HEADERS;REQUIRES_PRIVATE;LIBS_PRIVATE;LINK_PRIVATE")

  get_filename_component(exports ${arg_EXPORTS} ABSOLUTE)
  _kel_export_names(${exports} ";\n    " lines)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n    ${lines};\n  local: *;\n};\n")

  if(arg_OBJECTS)
    add_library(${target} SHARED $<TARGET_OBJECTS:${arg_OBJECTS}>)
  else()
    add_library(${target} SHARED ${arg_SOURCES})
  endif()
  set(include_dirs)
  foreach(header IN LISTS arg_HEADERS)
    get_filename_component(header ${header} ABSOLUTE)
    get_filename_component(dir ${header} DIRECTORY)
    list(APPEND include_dirs $<BUILD_INTERFACE:${dir}>)
  endforeach()
  list(REMOVE_DUPLICATES include_dirs)
  target_include_directories(${target} PUBLIC ${include_dirs} $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(arg_LINK_PRIVATE)
    target_link_libraries(${target} PRIVATE ${arg_LINK_PRIVATE})
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1 LINK_DEPENDS ${map})
  if(arg_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME})
  endif()

  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  if(arg_PKG_CONFIG)
    get_target_property(output_name ${target} OUTPUT_NAME)
    if(NOT output_name)
      set(output_name ${target})
    endif()
    set(private_lines "")
    if(arg_REQUIRES_PRIVATE)
      list(JOIN arg_REQUIRES_PRIVATE " " requires_private)
      string(APPEND private_lines "Requires.private: ${requires_private}\n")
    endif()
    if(arg_LIBS_PRIVATE)
      list(JOIN arg_LIBS_PRIVATE " " libs_private)
      string(APPEND private_lines "Libs.private: ${libs_private}\n")
    endif()
    set(pc ${CMAKE_CURRENT_BINARY_DIR}/${arg_PKG_CONFIG}.pc)
    file(CONFIGURE OUTPUT ${pc} @ONLY CONTENT [=[
prefix=@CMAKE_INSTALL_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: @arg_PKG_CONFIG@
Description: @arg_DESCRIPTION@
Version: @PROJECT_VERSION@
Libs: -L${libdir} -l@output_name@
@private_lines@Cflags: -I${includedir}
]=])
    install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endif()

  _kel_exports_test(${target} ${exports})
endfunction()

# The names in an export list (one a line), joined by `separator`.
function(_kel_export_names exports separator variable)
  file(STRINGS ${exports} names)
  list(JOIN names "${separator}" lines)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${exports})
  set(${variable} "${lines}" PARENT_SCOPE)
endfunction()

# With the tests: a test that fails unless TARGET's dynamic symbol table
# defines exactly the names in the export list.
function(_kel_exports_test target exports)
  if(KEL_BUILD_TESTS)
    add_test(NAME ${target}_exports_only_its_api
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:${target}> -DEXPORTS=${exports}
              -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
  endif()
endfunction()
