# Fails unless systemd-analyze accepts the unit without a word, with its
# programs (@SBINDIR@) found in the folder of the built PROGRAM and the
# manual pages of its Documentation= lines in MANPATH (the build's pages).
file(READ ${UNIT} text)
get_filename_component(program_dir ${PROGRAM} DIRECTORY)
string(REPLACE "@SBINDIR@" "${program_dir}" text "${text}")
get_filename_component(name ${UNIT} NAME_WLE)
file(WRITE ${WORK_DIR}/${name} "${text}")
set(ENV{MANPATH} ${MANPATH})
execute_process(COMMAND systemd-analyze verify ${WORK_DIR}/${name}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${name}:\n${output}")
endif()
