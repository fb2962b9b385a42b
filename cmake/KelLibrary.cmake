# kel_add_c_library(TARGET
#                   OBJECTS objlib | SOURCES file...
#                   EXPORTS list-file          # one exported C name per line
#                   HEADERS header...          # public headers, installed
#                   PKG_CONFIG name DESCRIPTION text
#                   [OUTPUT_NAME name]
#                   [REQUIRES_PRIVATE module...] [LIBS_PRIVATE flag...]
#                   [LINK_PRIVATE target...])
#
# A shared C library as this project ships them: soname .1, exactly the names
# in EXPORTS visible (a version script, checked by a test against nm -D), a
# pkg-config file, and install rules for the library, its headers and the
# .pc file. The installed files fall into two components named as Debian
# names the packages: lib<name>1 (the .so.1 and its versioned file) and
# lib<name>-dev (the .so link, the headers and the .pc file), <name> being the
# output name in lower case without its "lib".
function(kel_add_c_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "OBJECTS;EXPORTS;PKG_CONFIG;DESCRIPTION;OUTPUT_NAME"
    "SOURCES;HEADERS;REQUIRES_PRIVATE;LIBS_PRIVATE;LINK_PRIVATE")

  get_filename_component(exports ${arg_EXPORTS} ABSOLUTE)
  _kel_export_names(${exports} ";\n    " lines)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n    ${lines};\n  local: *;\n};\n")

  if(arg_OBJECTS)
    # Linked rather than listed as objects, so that what the objects link
    # (privately too) comes along.
    add_library(${target} SHARED)
    target_link_libraries(${target} PRIVATE ${arg_OBJECTS})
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
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()

  string(TOLOWER "${output_name}" package)
  string(REGEX REPLACE "^lib" "" package "${package}")
  set(runtime lib${package}1)
  set(dev lib${package}-dev)
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT ${runtime} NAMELINK_COMPONENT ${dev})
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${dev})

  if(arg_PKG_CONFIG)
    _kel_install_pkg_config(${arg_PKG_CONFIG} "${arg_DESCRIPTION}" ${output_name} ${dev}
                            "${arg_REQUIRES_PRIVATE}" "${arg_LIBS_PRIVATE}")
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

# The .pc file finds the prefix from its own folder (${pcfiledir}), so it is
# right whatever prefix and DESTDIR the build is installed with, and in a
# sysroot. The way up from its folder to the prefix is worked out at install
# time, when both are known (the library folder may be absolute).
function(_kel_install_pkg_config name description output_name component requires_private libs_private)
  set(private_lines "")
  if(requires_private)
    list(JOIN requires_private " " requires_private)
    string(APPEND private_lines "Requires.private: ${requires_private}\n")
  endif()
  if(libs_private)
    list(JOIN libs_private " " libs_private)
    string(APPEND private_lines "Libs.private: ${libs_private}\n")
  endif()
  # A folder below the prefix is named from ${prefix}; an absolute one as it is.
  set(libdir_value "${CMAKE_INSTALL_LIBDIR}")
  if(NOT IS_ABSOLUTE "${libdir_value}")
    set(libdir_value "\${prefix}/${libdir_value}")
  endif()
  set(includedir_value "${CMAKE_INSTALL_INCLUDEDIR}")
  if(NOT IS_ABSOLUTE "${includedir_value}")
    set(includedir_value "\${prefix}/${includedir_value}")
  endif()

  # Left for the install step to fill in.
  set(up "@KEL_PC_UP@")
  set(template ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc.in)
  file(CONFIGURE OUTPUT ${template} @ONLY CONTENT [=[
prefix=${pcfiledir}/@up@
libdir=@libdir_value@
includedir=@includedir_value@

Name: @name@
Description: @description@
Version: @PROJECT_VERSION@
Libs: -L${libdir} -l@output_name@
@private_lines@Cflags: -I${includedir}
]=])

  set(staged ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc)
  install(CODE "
    set(pc_dir \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
    if(NOT IS_ABSOLUTE \"\${pc_dir}\")
      set(pc_dir \"\${CMAKE_INSTALL_PREFIX}/\${pc_dir}\")
    endif()
    file(RELATIVE_PATH KEL_PC_UP \"\${pc_dir}\" \"\${CMAKE_INSTALL_PREFIX}\")
    string(REGEX REPLACE \"/\$\" \"\" KEL_PC_UP \"\${KEL_PC_UP}\")
    configure_file(\"${template}\" \"${staged}\" @ONLY)
    file(INSTALL \"${staged}\" DESTINATION \"\${pc_dir}\")"
    COMPONENT ${component})
endfunction()
