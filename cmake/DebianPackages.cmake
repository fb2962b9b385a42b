# Debian packages made by cpack from the install components, one package per
# component, for the architecture of the build (armhf with the board's
# toolchain file). scripts/build-debs builds them; `cpack -B DIR` in a build
# folder does the same by hand.
#
# kel_deb_package(COMPONENT name                    # also the package name
#                 SECTION section SUMMARY line DESCRIPTION text
#                 [DEPENDS relation...]              # beside those of its programs
#                 [UNITS unit...]                    # enabled and started on install
#                 [RESTART_ON_UPGRADE unit...]       # of UNITS: restarted on upgrade
#                 [DISABLED_UNITS unit...]           # installed disabled: restarted on
#                                                    # upgrade when running, stopped on removal
#                 [SHARED_LIBRARY])                  # ships a shared library
# Every package gets the copyright and a compressed changelog in
# /usr/share/doc/<package>; one with units gets maintainer scripts that enable,
# start, stop and forget them through deb-systemd-helper and
# deb-systemd-invoke, as Debian's own daemons do.

set(KEL_DEB_MAINTAINER "KEL device software team <device-software@kel.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(KEL_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(KEL_DEB_VERSION "${PROJECT_VERSION}-${KEL_DEB_RELEASE}")

# The Debian architecture of what this build's compiler makes.
if(CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
                  OUTPUT_VARIABLE KEL_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT KEL_DEB_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE KEL_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kel-device)
set(CPACK_PACKAGE_VENDOR "KEL")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KEL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KEL_DEB_ARCHITECTURE})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_deb_host.cmake)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs' library dependencies come from dpkg-shlibdeps; libVantrel is
# found in the build and named by hand (it is in no package database yet).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENTS_ALL)
set(KEL_DEB_PACKAGE_DIR ${PROJECT_BINARY_DIR}/debian-packages)

function(kel_deb_package)
  cmake_parse_arguments(PARSE_ARGV 0 arg "SHARED_LIBRARY" "COMPONENT;SECTION;SUMMARY;DESCRIPTION"
                        "DEPENDS;UNITS;RESTART_ON_UPGRADE;DISABLED_UNITS")
  set(package ${arg_COMPONENT})
  string(TOUPPER ${package} var)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  set(CPACK_DEBIAN_${var}_DESCRIPTION "${arg_SUMMARY}\n${arg_DESCRIPTION}" PARENT_SCOPE)
  if(arg_DEPENDS)
    list(JOIN arg_DEPENDS ", " depends)
    set(CPACK_DEBIAN_${var}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  endif()

  set(dir ${KEL_DEB_PACKAGE_DIR}/${package})
  set(DEB_PACKAGE ${package})
  set(DEB_VERSION ${KEL_DEB_VERSION})
  set(DEB_MAINTAINER "${KEL_DEB_MAINTAINER}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${dir}/changelog.Debian @ONLY)
  # -n: the same text gives the same bytes.
  execute_process(COMMAND gzip -9 -n -f ${dir}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package} EXCLUDE_FROM_ALL)

  set(control)
  if(arg_UNITS OR arg_DISABLED_UNITS)
    list(JOIN arg_UNITS " " DEB_UNITS)
    list(JOIN arg_RESTART_ON_UPGRADE " " DEB_RESTART_UNITS)
    list(JOIN arg_DISABLED_UNITS " " DEB_DISABLED_UNITS)
    foreach(script postinst prerm postrm)
      configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/${script}.in ${dir}/${script} @ONLY)
      list(APPEND control ${dir}/${script})
    endforeach()
  endif()
  if(arg_SHARED_LIBRARY)
    # (cpack adds scripts that run ldconfig as well.)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/library.triggers ${dir}/triggers COPYONLY)
    list(APPEND control ${dir}/triggers)
  endif()
  set(CPACK_DEBIAN_${var}_PACKAGE_CONTROL_EXTRA "${control}" PARENT_SCOPE)
endfunction()

kel_deb_package(COMPONENT libvantrel1 SECTION libs SHARED_LIBRARY
  SUMMARY "platform library of the kel controller"
  DESCRIPTION "libVantrel gives the daemons and local applications of the device the
platform's functions: network interface queries, IPv4 settings, device
identity and versions, the boot mode, systemd units, systemd-networkd and
the DHCP client."
  # Loaded at run time, so not found in the library's ELF file.
  DEPENDS libsystemd0 libdbus-1-3)
kel_deb_package(COMPONENT libvantrel-dev SECTION libdevel
  SUMMARY "platform library of the kel controller - development files"
  DESCRIPTION "The C header vantrel.h, the link library and the pkg-config file
libVantrel.pc, for building local applications against libVantrel."
  DEPENDS "libvantrel1 (= ${KEL_DEB_VERSION})")
kel_deb_package(COMPONENT libkelgpio1 SECTION libs SHARED_LIBRARY
  SUMMARY "GPIO library of the kel controller"
  DESCRIPTION "libkelgpio sets and reads the direction, edge and value of GPIO pins
through the kernel's sysfs GPIO files, and waits for edges.")
kel_deb_package(COMPONENT libkelgpio-dev SECTION libdevel
  SUMMARY "GPIO library of the kel controller - development files"
  DESCRIPTION "The C header kelgpio.h, the link library and the pkg-config file
libkelgpio.pc, for building applications against libkelgpio."
  DEPENDS "libkelgpio1 (= ${KEL_DEB_VERSION})")
kel_deb_package(COMPONENT zeb-responder SECTION net
  SUMMARY "ZEB discovery and configuration responder of the kel controller"
  DESCRIPTION "zeb-responder answers the configuration tool's ZEB requests on UDP port
4334: it describes the device, changes its IPv4 settings, selects the boot
image and restarts it. The service zeb-responder.service is enabled and
started on installation."
  DEPENDS "libvantrel1 (= ${KEL_DEB_VERSION})"
  UNITS zeb-responder.service
  RESTART_ON_UPGRADE zeb-responder.service)
kel_deb_package(COMPONENT kelusb SECTION admin
  SUMMARY "USB management function of the kel controller"
  DESCRIPTION "kelusb serves the device's vendor-specific USB function through FunctionFS,
and kel-gadget makes the USB gadget around it. The services kel-gadget,
kelusb and kel-gadget-bind are enabled and started on installation."
  DEPENDS "libvantrel1 (= ${KEL_DEB_VERSION})" mount
  UNITS kel-gadget.service kelusb.service kel-gadget-bind.service
  RESTART_ON_UPGRADE kelusb.service)
kel_deb_package(COMPONENT zeb-config SECTION net
  SUMMARY "configuration client for kel controllers"
  DESCRIPTION "zeb-config finds kel controllers on a local network with the ZEB protocol,
reads their identity, versions and IPv4 settings, changes those settings,
selects the boot image and restarts a device.")

kel_deb_package(COMPONENT pwm-ptp-sync SECTION misc
  SUMMARY "PWM output aligned to the PTP clock of the kel controller"
  DESCRIPTION "pwm-ptp-sync runs a square wave on PWM channel 0 and keeps its edges on
whole periods of the PTP hardware clock, from the clock's external
timestamps. The service pwm-ptp-sync.service is installed disabled: only a
board with the timing hardware enables it."
  DISABLED_UNITS pwm-ptp-sync.service)

include(CPack)
